#include "platform/system.h"

#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace varnock {
namespace {

int ThreadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(MilliClock, AdvancesWithSleep) {
  const uint32_t start = MilliClock();
  SleepMs(20);
  const uint32_t elapsed = MilliClock() - start;  // unsigned: correct across the wrap
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(SleepMs, ZeroAndNegativeOnlyYield) {
  const uint32_t start = MilliClock();
  for (int i = 0; i < 100; ++i) {
    SleepMs(0);
    SleepMs(-5);
  }
  EXPECT_LT(MilliClock() - start, 1000u);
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
