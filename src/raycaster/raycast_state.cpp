/*
 * Holds the viewer's shared state in one object reached through accessor functions. The display
 * token is a flag guarded by the render lock: 1 means free, and TakeDisplayToken waits for that
 * and sets 0. Whoever takes it must set it back to 1, or later takers wait forever.
 */
#include "raycaster/raycast_state.h"

#include <utility>

#include "platform/system.h"

namespace varnock {
namespace {

struct ViewState {
  std::mutex render_lock;
  int32_t display_token = 1;
  RaycastRequest last_rendered;
  PostFilterSettings post_filter;
};

ViewState& State() {
  static ViewState state;
  return state;
}

}  // namespace

void OrderClipperLimits(RaycastRequest* request) {
  if (request->clipper_x_min > request->clipper_x_max) std::swap(request->clipper_x_min, request->clipper_x_max);
  if (request->clipper_y_min > request->clipper_y_max) std::swap(request->clipper_y_min, request->clipper_y_max);
  if (request->clipper_z_min > request->clipper_z_max) std::swap(request->clipper_z_min, request->clipper_z_max);
}

RaycastRequest& LastRenderedRequest() { return State().last_rendered; }
PostFilterSettings& PostFilter() { return State().post_filter; }
std::mutex& RenderLock() { return State().render_lock; }

void TakeDisplayToken(int wait_ms) {
  ViewState& state = State();
  for (;;) {
    {
      // The inner scope drops the lock before sleeping, so SetDisplayToken can get in. A caller
      // already holding RenderLock would deadlock here.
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
  ViewState& state = State();
  std::lock_guard<std::mutex> guard(state.render_lock);
  state.display_token = value;
}

}  // namespace varnock
