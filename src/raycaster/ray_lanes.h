// Ray casting with neighbouring pixels' walks side by side on the lanes of
// one vector. A group of pixels of a row is set up one pixel at a time (the
// pixel's span through the box, the walk's start), then all walks of the
// group step together: each lane reads its byte with a gather, adds it or
// gates it, and moves on through its own error terms. Every lane does what
// the stepping walk does, so the sums are CastRow's to the bit.
//
// The lanes are 32 bits wide: a walk whose voxel indices leave 0..n, or a
// volume too large for 32-bit offsets, is walked one pixel at a time instead.
#pragma once

#include <cstdint>

#include "raycaster/raycasting.h"

namespace varnock {

// The lanes read four bytes at a byte offset and keep the first, so the byte
// volume must be readable this many bytes beyond its n^3 bytes.
constexpr int64_t kVoxelReadPadding = 3;

// One pixel's walk as a lane takes it: the offset of the first voxel, the
// step count (along the major axis), the minor axes' lengths and errors, and
// the offset steps of the three axes.
struct LaneWalk {
  int32_t offset = 0, steps = 0;
  int32_t l1 = 0, l2 = 0, e1 = 0, e2 = 0;
  int32_t step_major = 0, step1 = 0, step2 = 0;
};
// The walk from c0 to c1 through an n^3 cube, set up as the stepping walk sets
// itself up; false when it does not fit the lanes (an index outside 0..n, or
// n^3 + n^2 + n beyond 32 bits).
bool StartLaneWalk(const int64_t c0[3], const int64_t c1[3], int32_t n, LaneWalk* walk);

// One row, out[x] for x = 0 .. width - 1 (cleared first), with the sums of
// CastRow. voxels must have kVoxelReadPadding readable bytes after its n^3.
void CastRowLanes(const RayCamera& camera, const uint8_t* voxels, int32_t n, int32_t row,
                  int32_t* out);
// One walk as a lane takes it (a group of one), with WalkSum's result.
uint32_t WalkSumLanes(const RayCamera& camera, const uint8_t* voxels, int32_t n,
                      const int64_t c0[3], const int64_t c1[3]);

}  // namespace varnock
