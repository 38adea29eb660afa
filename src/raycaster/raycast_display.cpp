/*
 * Turns the front render buffer into a grey 24-bit picture and draws the clipping box and axes
 * over it. ShowRaycast does this in order: pixels through the gamma table first, then the overlays
 * on top. The overlays use the last rendered request, and both end in DrawOverlayLine, which
 * projects its two end points before drawing.
 */
#include "raycaster/raycast_display.h"

#include <algorithm>
#include <cmath>

#include "core/display_token.h"
#include "platform/numeric.h"
#include "raycaster/render_job.h"

namespace varnock {
namespace {

void RotatePair(float angle, float* p, float* q) {
  const float c = std::cos(angle), s = std::sin(angle);
  // Both inputs are copied first because *p is overwritten before *q is computed.
  const float p0 = *p, q0 = *q;
  *p = c * p0 - s * q0;
  *q = c * q0 + s * p0;
}

// The pixel scale of the render: trunc(min(width, height) x scale), the
// product formed in double precision exactly as the ray casting forms it,
// so that the outline meets the rendered box.
int32_t PixelScale(const RaycastRequest& r) {
  const double scaled =
      std::min(r.image_width, r.image_height) * static_cast<double>(r.camera_scale);
  // The negated test also sends NaN to 0. Truncation matters here: 300 x 0.35f is just under 105
  // in double and gives 104.
  if (!(scaled >= 1.0)) return 0;
  if (scaled >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(scaled);
}

}  // namespace

ProjectedPoint ProjectOverlayPoint(const RaycastRequest& r, int32_t n, const OverlayPoint& p) {
  // Without a volume or a scale there is no projection.
  if (n <= 0 || r.camera_scale == 0.0f) return ProjectedPoint();
  const float nf = static_cast<float>(n);
  // Maps 0..n onto -1024..1024: with n = 256, a = 64 becomes -512.
  float u = p.a / nf * 2048.0f - 1024.0f;
  float v = p.b / nf * 2048.0f - 1024.0f;
  float w = p.c / nf * 2048.0f - 1024.0f;
  // The render turns picture points into the scene by z, y, x with negated angles; this undoes it
  // in the order x, y, z with positive ones. The mirrored second axis, v, flips the sign again for
  // the two turns that involve it, x and z.
  const float ax = -r.camera_x_ang * (1.0f / 180.0f) * kPiF;
  const float ay = r.camera_y_ang * (1.0f / 180.0f) * kPiF;
  const float az = -r.camera_z_ang * (1.0f / 180.0f) * kPiF;
  RotatePair(ax, &v, &w);
  RotatePair(ay, &u, &w);
  RotatePair(az, &u, &v);
  // The shift follows the turns because the camera position is measured along the picture's axes.
  u = u + r.camera_x_pos / r.camera_scale;
  w = w + r.camera_z_pos / r.camera_scale;
  // Stands in for the exact 8192 / (8192 - v): v = 1024 gives 1.125 where the exact factor is
  // about 1.143.
  const float f = (v + 8192.0f) * (1.0f / 8192.0f);
  u = u * f;
  w = w * f;
  const float s = static_cast<float>(PixelScale(r));
  ProjectedPoint out;
  // The integer half is the same centre the render uses, so odd widths stay aligned.
  out.x = u * s / 1024.0f + static_cast<float>(r.image_width / 2);
  out.y = w * s / 1024.0f + static_cast<float>(r.image_height / 2);
  out.inside = out.x >= 0 && out.x < r.image_width && out.y >= 0 && out.y < r.image_height;
  return out;
}

void DrawOverlayLine(Rgb24Image* image, const RaycastRequest& r, int32_t n, const OverlayPoint& p1,
                     const OverlayPoint& p2, int pen_width, uint32_t colour) {
  const ProjectedPoint a = ProjectOverlayPoint(r, n, p1);
  const ProjectedPoint b = ProjectOverlayPoint(r, n, p2);
  // The pen is not restored afterwards, so every line sets its own.
  image->pen_colour = colour;
  image->pen_width = pen_width;
  image->MoveTo(TruncToInt32(a.x), TruncToInt32(a.y));
  image->LineTo(TruncToInt32(b.x), TruncToInt32(b.y));
}

void DrawOverlayBounds(Rgb24Image* image, const RaycastRequest& r, int32_t n) {
  const float nf = static_cast<float>(n);
  // Limits are percentages, with y and z counted from the far end: at n = 256 a minimum of 10
  // gives 25 for x but 230 for y and z.
  const float a = static_cast<float>(TruncToInt32(nf * 0.01f * r.clipper_x_min));
  const float d = static_cast<float>(TruncToInt32(nf * 0.01f * r.clipper_x_max));
  const float b = static_cast<float>(TruncToInt32(nf - nf * 0.01f * r.clipper_y_min));
  const float e = static_cast<float>(TruncToInt32(nf - nf * 0.01f * r.clipper_y_max));
  const float c = static_cast<float>(TruncToInt32((1.0f - 0.01f * r.clipper_z_min) * nf));
  const float f = static_cast<float>(TruncToInt32((1.0f - 0.01f * r.clipper_z_max) * nf));
  // Four edges of the face at c, four of the face at f, then the four joining them.
  const OverlayPoint edges[12][2] = {
      {{a, b, c}, {d, b, c}}, {{d, b, c}, {d, e, c}}, {{d, e, c}, {a, e, c}},
      {{a, e, c}, {a, b, c}}, {{a, b, f}, {d, b, f}}, {{d, b, f}, {d, e, f}},
      {{d, e, f}, {a, e, f}}, {{a, e, f}, {a, b, f}}, {{a, b, c}, {a, b, f}},
      {{d, b, c}, {d, b, f}}, {{d, e, c}, {d, e, f}}, {{a, e, c}, {a, e, f}},
  };
  for (const auto& edge : edges) DrawOverlayLine(image, r, n, edge[0], edge[1], 2, kLime);
}

void DrawOverlayAxes(Rgb24Image* image, const RaycastRequest& r, int32_t n) {
  const float h = static_cast<float>(n / 2);
  const OverlayPoint centre{h, h, h};
  // With n = 256 the centre is 128; x runs up to 204, while y and z run down to 51 because their
  // axes are reversed.
  DrawOverlayLine(image, r, n, centre, {static_cast<float>((4 * n) / 5), h, h}, 3, kLime);
  DrawOverlayLine(image, r, n, centre, {h, static_cast<float>(n / 5), h}, 3, kOverlayBlue);
  DrawOverlayLine(image, r, n, centre, {h, h, static_cast<float>(n / 5)}, 3, kRed);
}

int ShowRaycast(Rgb24Image* image, bool draw_bounds, bool draw_axes) {
  // Held until return, early returns included, as the front buffer is read in place.
  DisplayTokenGuard token(0);
  const FrontImage front = FrontBufferLocked();
  if (!front.values) return 1;
  image->Reset(front.width, front.height);
  // The loop below indexes by the front buffer's size, so a picture of another size must not reach
  // it.
  if (image->width != front.width || image->height != front.height) return 1;
  const PostFilterSettings& pf = PostFilter();
  const bool negative = pf.postfilt_mode == 1;
  const size_t count = static_cast<size_t>(front.width) * static_cast<size_t>(front.height);
  uint8_t* px = image->bgr.data();
  for (size_t i = 0; i < count; ++i) {
    // Sums can exceed 255; clamping before the inversion keeps the table index in 0..255. A sum of
    // 300 reads entry 255, or entry 0 in negative display.
    const int32_t v = std::clamp(front.values[i], 0, 255);
    const uint8_t g = pf.gamma_table[negative ? 255 - v : v];
    px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = g;
  }
  // Overlays only where the render itself defined pixel points.
  const RaycastRequest& r = LastRenderedRequest();
  if (front.volume_size > 0 && PixelScale(r) >= 1) {
    if (draw_bounds) DrawOverlayBounds(image, r, front.volume_size);
    if (draw_axes) DrawOverlayAxes(image, r, front.volume_size);
  }
  return 0;
}

}  // namespace varnock
