#include "setup/raycast_state.h"

#include <utility>

namespace varnock {
namespace {

struct ViewState {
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

}  // namespace varnock
