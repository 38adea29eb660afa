// Test hooks: named points in the code where a test can step in, to make an
// allocation or the creation of a thread fail, to hold workers back, or to
// choose the plain loops of the FFT. The code asks TestHookFires(point,
// index) at the point; a test arms the point with a hook, a callable that
// takes the point's index (a worker number, or 0) and answers whether the
// point fires. Where a point only observes (a worker has started), the hook
// is called and its answer ignored. An unarmed point costs one relaxed
// atomic load. The hooks are engine state: ResetEngineState disarms them.
// Each point's name is a constant beside the code that asks it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnock {

using TestHook = std::function<bool(int index)>;

// Arms point with hook; an empty hook disarms it.
void SetTestHook(std::string_view point, TestHook hook);
// At a point: whether an armed hook fires for index. The hook runs on the
// asking thread, without any lock held.
[[nodiscard]] bool TestHookFires(std::string_view point, int index = 0);

// Ready-made hooks. times: how often the hook fires before it stops firing
// (-1: every time).
TestHook Fire(int times = 1);
// Fires when asked with index, times times.
TestHook FireAt(int index, int times = 1);
// Fires for index and every later one, every time.
TestHook FireFrom(int index);
// Waits until a stop is requested (checking every millisecond, max_ms at
// most); never fires.
TestHook HoldUntilStop(int max_ms);

// Arms the points that an environment variable names, for a program run by a
// test: "point=hook[,point=hook...]" with the hooks "fire", "fire-always",
// "fire-at:N", "fire-from:N" and "hold-until-stop" (a minute at most).
// Nothing is armed when the variable is missing or empty. Returns 0, or 1
// (arming nothing) for text it does not understand.
[[nodiscard]] int ArmTestHooksFromEnvironment(const char* variable);

// Arms a point for the lifetime of the object.
class ScopedTestHook {
 public:
  ScopedTestHook(std::string_view point, TestHook hook) : point_(point) {
    SetTestHook(point_, std::move(hook));
  }
  ~ScopedTestHook() { SetTestHook(point_, nullptr); }
  ScopedTestHook(const ScopedTestHook&) = delete;
  ScopedTestHook& operator=(const ScopedTestHook&) = delete;

 private:
  std::string point_;
};

}  // namespace varnock
