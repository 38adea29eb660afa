/*
 * Thin wrappers over the C++ clock and thread library and over Linux system calls. They share no
 * state, and the two that tune the system drop failures instead of reporting them.
 */
#include "platform/system.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace varnock {

uint32_t MilliClock() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  // Keep the low 32 bits, like a 32-bit tick counter that wraps.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void SleepMs(int ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  if (count == 0) return 1;
  if (count > 0x7fffffffu) return 0x7fffffff;
  return static_cast<int>(count);
}

void LowerCurrentThreadPriority() {
  // On Linux the nice value belongs to the thread (its kernel task id).
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  // -1 is a valid nice value as well as the error result, so errno is cleared first to tell the
  // two apart.
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, tid);
  if (nice_value == -1 && errno != 0) return;
  if (nice_value >= 19) return;  // already the lowest
  (void)setpriority(PRIO_PROCESS, tid, nice_value + 1);
}

void AdviseLargePages(void* start, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kBlock = uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB: 6 MiB starting at 3 MiB gives 4 to 8 MiB. A
  // range without a whole block leaves end at or below begin and is skipped before the unsigned
  // subtraction could wrap.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + kBlock - 1) & ~(kBlock - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(kBlock - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start, (void)bytes;
#endif
}

}  // namespace varnock
