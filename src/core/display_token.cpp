#include "core/display_token.h"

#include <cstdint>

#include "platform/system.h"

namespace varnock {
namespace {

struct DisplayTokenState {
  std::mutex render_lock;
  int32_t display_token = 1;
};

DisplayTokenState& State() {
  static DisplayTokenState state;
  return state;
}

}  // namespace

std::mutex& RenderLock() { return State().render_lock; }

void TakeDisplayToken(int wait_ms) {
  DisplayTokenState& state = State();
  for (;;) {
    {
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
