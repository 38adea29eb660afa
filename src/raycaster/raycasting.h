// The work of one render pass: the pre-filter window that turns the 32-bit
// volume into the byte volume, and the perspective ray casting through the
// clipping box with an integer line walk through the voxels.
#pragma once

#include <cstdint>

#include "setup/raycast_state.h"

namespace varnock {

// Pre-filter window: values strictly between treshold and cutoff spread over
// 0..254, everything else 0. A cutoff at or below the threshold becomes
// threshold + 1, so nothing passes.
struct PrefilterWindow {
  uint32_t lo = 0;
  uint32_t hi = 1;
  uint32_t k = 0;  // 1044480 div (hi - lo)
};
PrefilterWindow MakePrefilterWindow(int32_t treshold, int32_t cutoff);
inline uint8_t PrefilterValue(const PrefilterWindow& w, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  if (w.lo < v && v < w.hi) return static_cast<uint8_t>(((v - w.lo) * w.k) >> 12);
  return 0;
}
// bytes[i] = PrefilterValue(values[i]) for i in 0..count-1.
void PrefilterValues(const PrefilterWindow& w, const int32_t* values, uint8_t* bytes,
                     int64_t count);

// Everything about the camera and the clipping box that is the same for every
// pixel of a request. Built identically by every worker.
struct RayCamera {
  bool valid = false;  // false when the pixel scale S is below 1: nothing is rendered
  int32_t width = 0, height = 0;
  int32_t s = 0;                    // pixels per 1024 scene units
  int32_t hw = 0, hh = 0;           // half sizes
  int32_t px = 0, pz = 0;           // camera shift in scene units
  int32_t cz = 1024, sz = 0;        // rotation of (x, y) by -camera_z_ang, scaled by 1024
  int32_t cy = 1024, sy = 0;        // rotation of (x, z) by -camera_y_ang
  int32_t cx = 1024, sx = 0;        // rotation of (y, z) by -camera_x_ang
  int32_t ex = 0, ey = 0, ez = 0;   // eye
  float exf = 0, eyf = 0, ezf = 0;  // eye in single precision
  float bx0 = 0, bx1 = 0, by0 = 0, by1 = 0, bz0 = 0, bz1 = 0;        // clipping box
  float ax0 = 0, ax1 = 0, ay0 = 0, ay1 = 0, az0 = 0, az1 = 0;        // box minus eye
  float ax0q = 0, ax1q = 0, ay0q = 0, ay1q = 0, az0q = 0, az1q = 0;  // their squares
  int32_t mode = 0, mode_value = 0, mode_depth = 0;
};
void SetupRayCamera(const RaycastRequest& request, RayCamera* camera);

// Camera-to-scene rotation of an integer point, as the render uses it.
void RotateToScene(const RayCamera& camera, int32_t* x, int32_t* y, int32_t* z);

// A pixel's point on the picture plane, before the rotation: x of column x and
// z of row `row` (its y is 0).
inline int32_t PicturePlaneX(const RayCamera& camera, int32_t x) {
  return static_cast<int32_t>((static_cast<int64_t>(x) - camera.hw) * 1024 / camera.s - camera.px);
}
inline int32_t PicturePlaneZ(const RayCamera& camera, int32_t row) {
  return static_cast<int32_t>((static_cast<int64_t>(row) - camera.hh) * 1024 / camera.s -
                              camera.pz);
}

// The walk's ends from the two points where a pixel's ray meets the clipping
// box, in the order they were found: the entry c0 and the exit c1 as voxel
// indices of a cube of edge n.
void SpanFromHits(const RayCamera& camera, int32_t n, const float first[3], const float second[3],
                  int64_t c0[3], int64_t c1[3]);

// The part of one pixel's ray inside the clipping box, as voxel indices of a
// cube of edge n: the entry c0 (the walk visits it) and the exit c1 (it does
// not). false when the ray misses the box (the pixel stays 0).
bool PixelSpan(const RayCamera& camera, int32_t n, int32_t x, int32_t row, int64_t c0[3],
               int64_t c1[3]);
// The sum of the walk from c0 to c1 in the camera's ray mode, stepping voxel
// by voxel; offsets outside 0 .. n^3 - 1 read nothing.
uint32_t WalkSum(const RayCamera& camera, const uint8_t* voxels, int32_t n, const int64_t c0[3],
                 const int64_t c1[3]);
// One pixel's sum through the n^3 byte volume (voxel (x, y, z) at z n^2 + y n + x).
uint32_t CastPixel(const RayCamera& camera, const uint8_t* voxels, int32_t n, int32_t x,
                   int32_t row);
// A whole row: out[x] for x = 0 .. width - 1 (cleared first).
void CastRow(const RayCamera& camera, const uint8_t* voxels, int32_t n, int32_t row, int32_t* out);
// The whole image on the calling thread (width x height sums), for tests and
// measurements; the render job spreads the rows over its workers instead.
void CastImage(const RaycastRequest& request, const uint8_t* voxels, int32_t n, int32_t* sums);

}  // namespace varnock
