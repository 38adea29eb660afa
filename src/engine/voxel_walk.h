// The voxel walk: a three-dimensional Bresenham line through a cube of voxels
// laid out x fastest, then y, then z. One voxel per step along the longest
// axis (the first of x, y, z among equals), the two others following through
// their error terms, all in integers. The walk is kept apart from what
// happens at each voxel: the ray-driven backprojection adds a value there,
// the raycaster sums or gates the bytes it meets. Both rely on the same steps
// to the bit.
#pragma once

#include <cstdint>

namespace varnock {

// The axes of the walk from `from` to `to`: each axis's length and direction
// (-1, 0 or 1), the major axis (the longest, the first of x, y, z among
// equals) and the two minor ones in order.
struct VoxelLineAxes {
  int64_t len[3];
  int64_t dir[3];
  int major, m1, m2;
};
inline VoxelLineAxes LineAxes(const int64_t from[3], const int64_t to[3]) {
  VoxelLineAxes axes;
  for (int a = 0; a < 3; ++a) {
    const int64_t d = to[a] - from[a];
    axes.len[a] = d < 0 ? -d : d;
    axes.dir[a] = (d > 0) - (d < 0);
  }
  const int64_t* len = axes.len;
  axes.major = 2, axes.m1 = 0, axes.m2 = 1;
  if (len[0] >= len[1] && len[0] >= len[2]) {
    axes.major = 0, axes.m1 = 1, axes.m2 = 2;
  } else if (len[1] >= len[0] && len[1] >= len[2]) {
    axes.major = 1, axes.m1 = 0, axes.m2 = 2;
  }
  return axes;
}

// Visits the voxels from `from` (visited) to `to` (not visited), given as
// voxel indices x, y, z of a cube with `n` voxels along each edge. visit(offset)
// is called with each voxel's offset x + n y + n^2 z (as far as the walk leaves
// the cube, the offset does too: the visitor decides what to do there) and
// returns false to end the walk early. Inlined, so that the visitor's work
// compiles into the loop.
template <typename Visit>
inline void WalkVoxelLine(const int64_t from[3], const int64_t to[3], int64_t n, Visit&& visit) {
  const int64_t stride[3] = {1, n, n * n};
  const VoxelLineAxes axes = LineAxes(from, to);
  const int64_t steps = axes.len[axes.major], l1 = axes.len[axes.m1], l2 = axes.len[axes.m2];
  const int64_t step_major = axes.dir[axes.major] * stride[axes.major];
  const int64_t step1 = axes.dir[axes.m1] * stride[axes.m1];
  const int64_t step2 = axes.dir[axes.m2] * stride[axes.m2];
  int64_t e1 = (l1 - steps) >> 1;
  int64_t e2 = (l2 - steps) >> 1;
  int64_t offset = from[2] * stride[2] + from[1] * stride[1] + from[0];
  for (int64_t i = 0; i < steps; ++i) {
    if (!visit(offset)) return;
    offset += step_major;
    if (e1 >= 0) {
      offset += step1;
      e1 -= steps;
    }
    e1 += l1;
    if (e2 >= 0) {
      offset += step2;
      e2 -= steps;
    }
    e2 += l2;
  }
}

}  // namespace varnock
