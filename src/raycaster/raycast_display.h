// Putting the rendered image on screen: the front buffer through the gamma
// table into a 24-bit grey picture (positive or negative display), with the
// optional overlays of the clipping box outline and the x, y, z axes,
// projected with the camera of the last rendered request.
#pragma once

#include <cstdint>

#include "platform/image.h"
#include "setup/raycast_state.h"

namespace varnock {

constexpr uint32_t kOverlayBlue = 0x0000FF;

// A point in overlay coordinates: voxel units of the byte volume (0..n on each
// axis), the second axis mirrored against the render's voxel y.
struct OverlayPoint {
  float a = 0, b = 0, c = 0;
};

struct ProjectedPoint {
  float x = 0, y = 0;
  bool inside = false;  // 0 <= x < image_width and 0 <= y < image_height
};

// Projects p with the camera of request (single precision, first-order
// perspective) for a byte volume of edge n.
ProjectedPoint ProjectOverlayPoint(const RaycastRequest& request, int32_t n, const OverlayPoint& p);

// Projects both points and draws the line with the image's pen.
void DrawOverlayLine(Rgb24Image* image, const RaycastRequest& request, int32_t n,
                     const OverlayPoint& p1, const OverlayPoint& p2, int pen_width,
                     uint32_t colour);

// The clipping box outline (twelve edges, lime, pen 2) and the three axes
// from the centre (x lime, y blue, z red, pen 3).
void DrawOverlayBounds(Rgb24Image* image, const RaycastRequest& request, int32_t n);
void DrawOverlayAxes(Rgb24Image* image, const RaycastRequest& request, int32_t n);

// Draws the front buffer into image (resized to the buffers' size) under the
// display token, through the gamma table, positive or negative after
// postfilt_mode, then the overlays asked for. Returns 0, or 1 leaving image
// unchanged when no render buffers exist. Call on the thread that sets the
// gamma table (the user-interface thread).
[[nodiscard]] int ShowRaycast(Rgb24Image* image, bool draw_bounds, bool draw_axes);

}  // namespace varnock
