// Per-ray set-up pieces shared by the scalar and the SIMD set-up of
// ray_kernel: the sample value, the tangent memo and the voxel index, each
// exactly as the per-projection tracing computes them.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/backprojection.h"
#include "engine/ray_kernel.h"

namespace varnock::ray_setup {

// The bilinear sample of the ray's four pixels, in signed 32-bit
// arithmetic; its magnitude stays below 2^15.
inline int32_t SampleValue(const RaySample& ray, const int16_t* img) {
  const int32_t fx = ray.frac_x;
  const int32_t fy = ray.frac_y;
  return ((img[ray.pixel00] * (127 - fx) + img[ray.pixel01] * fx) * (127 - fy) +
          (img[ray.pixel10] * (127 - fx) + img[ray.pixel11] * fx) * fy) >>
         14;
}

inline int32_t VoxelIndex(int32_t c, int n) {
  return ((c + 1024) * n) >> 11;
}

// The walk between the voxels of two entry and exit points.
inline RayWalk MakeWalk(VolumePoint a, VolumePoint b, int n, int32_t v) {
  return RayWalk{static_cast<int16_t>(VoxelIndex(a.x, n)),
                 static_cast<int16_t>(VoxelIndex(a.y, n)),
                 static_cast<int16_t>(VoxelIndex(a.z, n)),
                 static_cast<int16_t>(VoxelIndex(b.x, n)),
                 static_cast<int16_t>(VoxelIndex(b.y, n)),
                 static_cast<int16_t>(VoxelIndex(b.z, n)),
                 v};
}

// The horizontal tangent single(tan(fan_angle + theta)), remembered per
// column: rays with the same fan angle get the same tangent, bit for bit
// (without a detector tilt every ray of a column has the same fan angle).
// memo holds 2 values per column: the fan angle's bits and the tangent's.
class TangentMemo {
 public:
  TangentMemo(uint32_t* memo, int64_t columns, double theta) : memo_(memo), theta_(theta) {
    for (int64_t c = 0; c < columns; ++c) memo_[2 * c] = kNone;
  }
  float Get(int64_t column, float fan_angle) {
    const uint32_t bits = std::bit_cast<uint32_t>(fan_angle);
    uint32_t* entry = memo_ + 2 * column;
    if (bits == entry[0] && bits != kNone) return std::bit_cast<float>(entry[1]);
    const float t_h = static_cast<float>(std::tan(static_cast<double>(fan_angle) + theta_));
    entry[0] = bits;
    entry[1] = std::bit_cast<uint32_t>(t_h);
    return t_h;
  }

 private:
  // A fan angle with this bit pattern is never taken from the memo (the
  // memo starts filled with it).
  static constexpr uint32_t kNone = 0x7fc0beefu;
  uint32_t* memo_;
  double theta_;
};

}  // namespace varnock::ray_setup
