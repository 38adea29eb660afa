#include "core/display_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace varnock {
namespace {

// Takes the token on another thread; true when that succeeded within 30
// seconds (it is then given back). A free token is taken at once.
bool TokenIsFree() {
  auto taken = std::async(std::launch::async, [] {
    DisplayTokenGuard token(1);
    return true;
  });
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    SetDisplayToken(1);  // let the waiting thread finish
    taken.get();
    return false;
  }
  return taken.get();
}

int ReadUnderTheToken(bool leave_early) {
  DisplayTokenGuard token(0);
  if (leave_early) return 1;
  return 2;
}

TEST(DisplayToken, TheGuardGivesTheTokenBackOnEveryReturn) {
  EXPECT_EQ(ReadUnderTheToken(true), 1);
  EXPECT_TRUE(TokenIsFree());
  EXPECT_EQ(ReadUnderTheToken(false), 2);
  EXPECT_TRUE(TokenIsFree());
}

TEST(DisplayToken, AHeldTokenKeepsOthersWaitingUntilItIsGivenBack) {
  std::promise<void> waiting;
  std::atomic<bool> got{false};
  std::future<void> other;
  {
    DisplayTokenGuard token(0);
    other = std::async(std::launch::async, [&] {
      waiting.set_value();
      DisplayTokenGuard mine(1);
      got = true;
    });
    waiting.get_future().wait();
    EXPECT_FALSE(got.load());
  }
  other.get();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace varnock
