/*
 * Checks hooks that make a named point in the code fire on demand, and the ways to arm and disarm
 * them. Firing asks one point about rising indexes and collects those that fire, so a hook's index
 * condition and its count both show up as a list. Hooks are armed directly, for a scope, or from
 * an environment variable, and an engine reset disarms them.
 */
#include "core/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using testing::EngineStateTest;

constexpr char kPoint[] = "test.point";

// Which of indexes 0..count-1 fire, asked in order.
std::vector<int> Firing(int count) {
  std::vector<int> fired;
  for (int i = 0; i < count; ++i) {
    // Asking is not free of effects: a fire uses up one of a counted hook's fires.
    if (TestHookFires(kPoint, i)) fired.push_back(i);
  }
  return fired;
}

class TestHooksTest : public EngineStateTest {};

TEST_F(TestHooksTest, AnUnarmedPointNeverFires) {
  EXPECT_EQ(Firing(3), std::vector<int>{});
  SetTestHook("another.point", Fire(-1));
  EXPECT_EQ(Firing(3), std::vector<int>{});
}

TEST_F(TestHooksTest, ReadyMadeHooks) {
  struct Case {
    const char* name;
    TestHook hook;
    std::vector<int> fired;  // over two rounds of indexes 0..3
  };
  // Without a count, Fire and FireAt fire once, so FireAt(2) is spent by the second round; -1
  // lifts the limit. FireFrom(1) fires in both rounds as it is.
  const Case cases[] = {
      {"fire once", Fire(), {0}},
      {"fire twice", Fire(2), {0, 1}},
      {"fire always", Fire(-1), {0, 1, 2, 3, 0, 1, 2, 3}},
      {"fire at 2", FireAt(2), {2}},
      {"fire at 2 always", FireAt(2, -1), {2, 2}},
      {"fire from 1", FireFrom(1), {1, 2, 3, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    // Arming a point again replaces its hook, so a fire-always case does not spill into the next.
    SetTestHook(kPoint, c.hook);
    std::vector<int> fired = Firing(4);
    // The second round runs without arming again, which shows whether the count carries over.
    for (int i : Firing(4)) fired.push_back(i);
    EXPECT_EQ(fired, c.fired) << c.name;
  }
}

TEST_F(TestHooksTest, AScopedHookAndTheEngineResetDisarm) {
  {
    ScopedTestHook hook(kPoint, Fire(-1));
    EXPECT_TRUE(TestHookFires(kPoint));
  }
  EXPECT_FALSE(TestHookFires(kPoint));
  SetTestHook(kPoint, Fire(-1));
  ResetEngineState();
  EXPECT_FALSE(TestHookFires(kPoint));
}

TEST_F(TestHooksTest, HoldUntilStopReturnsOnceStopped) {
  // Stopped beforehand, so that the hold returns without waiting out its limit; false means that
  // the point does not fire.
  RequestStop();
  EXPECT_FALSE(HoldUntilStop(60000)(0));
}

TEST_F(TestHooksTest, ArmedFromTheEnvironment) {
  setenv("VARNOCK_TEST_HOOKS_UNDER_TEST", "test.point=fire-at:1,test.other=fire-always", 1);
  ASSERT_EQ(ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS_UNDER_TEST"), 0);
  EXPECT_EQ(Firing(3), std::vector<int>{1});
  EXPECT_TRUE(TestHookFires("test.other"));
  // Disarms test.point, or the checks below would find the hook armed above rather than one from a
  // bad entry.
  ResetEngineState();
  // In turn: no action, an unknown action, no point name, and an index that is not a number.
  for (const char* bad : {"test.point", "test.point=sometimes", "=fire", "test.point=fire-at:x"}) {
    setenv("VARNOCK_TEST_HOOKS_UNDER_TEST", bad, 1);
    EXPECT_NE(ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS_UNDER_TEST"), 0) << bad;
    EXPECT_FALSE(TestHookFires(kPoint)) << bad;
  }
  unsetenv("VARNOCK_TEST_HOOKS_UNDER_TEST");
  // An unset variable is no error.
  EXPECT_EQ(ArmTestHooksFromEnvironment("VARNOCK_TEST_HOOKS_UNDER_TEST"), 0);
}

}  // namespace
}  // namespace varnock
