/*
 * Keeps one ViewState record in the engine's store and hands out references into it, so what one
 * caller writes through them is there for the next.
 */
#include "setup/raycast_state.h"

#include <utility>

#include "core/engine_state.h"

namespace varnock {
namespace {

struct ViewState {
  static constexpr StateLayer kLayer = StateLayer::kSetup;
  RaycastRequest last_rendered;
  PostFilterSettings post_filter;
  void Reset() {
    last_rendered = RaycastRequest();
    post_filter = PostFilterSettings();
  }
};

ViewState& State() {
  // The static keeps the looked-up reference, so later calls skip EngineRecord.
  static ViewState& state = EngineRecord<ViewState>();
  return state;
}

}  // namespace

// Each axis is ordered on its own: x limits 0.8 and 0.2 become 0.2 and 0.8.
void OrderClipperLimits(RaycastRequest* request) {
  if (request->clipper_x_min > request->clipper_x_max)
    std::swap(request->clipper_x_min, request->clipper_x_max);
  if (request->clipper_y_min > request->clipper_y_max)
    std::swap(request->clipper_y_min, request->clipper_y_max);
  if (request->clipper_z_min > request->clipper_z_max)
    std::swap(request->clipper_z_min, request->clipper_z_max);
}

RaycastRequest& LastRenderedRequest() {
  return State().last_rendered;
}
PostFilterSettings& PostFilter() {
  return State().post_filter;
}

}  // namespace varnock
