#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace varnock {
namespace {

int ThreadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Times the calling thread gave up the processor by blocking (a sleep or a
// wait; a yield or a preemption does not count); -1 where the system does
// not tell.
long VoluntarySwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw;
}

TEST(MilliClock, AdvancesWithSleep) {
  const auto outer_start = std::chrono::steady_clock::now();
  const uint32_t start = MilliClock();
  SleepMs(20);
  const uint32_t elapsed = MilliClock() - start;  // unsigned: correct across the wrap
  const auto outer = std::chrono::steady_clock::now() - outer_start;
  EXPECT_GE(elapsed, 19u);
  // Milliseconds, no finer unit: never more than the time measured around
  // both readings, however long a loaded machine took over the sleep.
  const auto outer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(outer).count();
  EXPECT_LE(elapsed, static_cast<uint32_t>(outer_ms) + 1u);
}

TEST(SleepMs, ZeroAndNegativeOnlyYield) {
  // Whether a call slept is told by the thread's count of blocking switches,
  // not by the clock: on a loaded machine even a yield can take a while.
  const long before_one = VoluntarySwitches();
  SleepMs(1);
  const bool switches_counted = before_one >= 0 && VoluntarySwitches() > before_one;
  const uint32_t start = MilliClock();
  const long before = VoluntarySwitches();
  for (int i = 0; i < 100; ++i) {
    SleepMs(0);
    SleepMs(-5);
  }
  const long after = VoluntarySwitches();
  if (switches_counted) {
    EXPECT_EQ(after, before);
  }
  // No call waits for long (a negative time taken as a huge unsigned one).
  EXPECT_LT(MilliClock() - start, 30000u);
}

TEST(ProcessorCount, AtLeastOne) {
  EXPECT_GE(ProcessorCount(), 1);
  const unsigned reported = std::thread::hardware_concurrency();
  if (reported > 0) {
    EXPECT_EQ(ProcessorCount(), static_cast<int>(reported));
  }
}

TEST(LowerCurrentThreadPriority, OnlyTheCallingThreadMovesOneStep) {
  const int main_before = ThreadNice();
  int before = 0, after = 0;
  std::thread worker([&] {
    before = ThreadNice();
    LowerCurrentThreadPriority();
    after = ThreadNice();
  });
  worker.join();
  if (before < 19) {
    EXPECT_EQ(after, before + 1);
  } else {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(ThreadNice(), main_before);
}

}  // namespace
}  // namespace varnock
