/*
 * Keeps the display token as a 1-or-0 flag tested and written under the render lock, so the mutex
 * is held for a moment only, however long the token stays taken.
 */
#include "core/display_token.h"

#include <cstdint>

#include "core/engine_state.h"
#include "platform/system.h"

namespace varnock {
namespace {

struct DisplayTokenState {
  static constexpr StateLayer kLayer = StateLayer::kCore;
  std::mutex render_lock;
  int32_t display_token = 1;  // 1 free, 0 held; under the render lock

  void Reset() {
    std::lock_guard<std::mutex> guard(render_lock);
    display_token = 1;
  }
};

DisplayTokenState& State() {
  static DisplayTokenState& state = EngineRecord<DisplayTokenState>();
  return state;
}

}  // namespace

std::mutex& RenderLock() {
  return State().render_lock;
}

void TakeDisplayToken(int wait_ms) {
  DisplayTokenState& state = State();
  for (;;) {
    {
      // The guard ends with this inner block, before SleepMs, so the holder can get the lock in
      // SetDisplayToken and give the token back.
      std::lock_guard<std::mutex> guard(state.render_lock);
      if (state.display_token == 1) {
        state.display_token = 0;
        return;
      }
    }
    SleepMs(wait_ms);
  }
}

void SetDisplayToken(int value) {
  DisplayTokenState& state = State();
  std::lock_guard<std::mutex> guard(state.render_lock);
  state.display_token = value;
}

}  // namespace varnock
