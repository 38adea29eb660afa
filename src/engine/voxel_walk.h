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

// Visits the voxels from `from` (visited) to `to` (not visited), given as
// voxel indices x, y, z of a cube with `n` voxels along each edge. visit(offset)
// is called with each voxel's offset x + n y + n^2 z (as far as the walk leaves
// the cube, the offset does too: the visitor decides what to do there) and
// returns false to end the walk early. Inlined, so that the visitor's work
// compiles into the loop.
template <typename Visit>
inline void WalkVoxelLine(const int64_t from[3], const int64_t to[3], int64_t n, Visit&& visit) {
  const int64_t stride[3] = {1, n, n * n};
  int64_t len[3];
  int64_t step[3];
  for (int a = 0; a < 3; ++a) {
    const int64_t d = to[a] - from[a];
    len[a] = d < 0 ? -d : d;
    step[a] = ((d > 0) - (d < 0)) * stride[a];
  }
  int major = 2, m1 = 0, m2 = 1;
  if (len[0] >= len[1] && len[0] >= len[2]) {
    major = 0, m1 = 1, m2 = 2;
  } else if (len[1] >= len[0] && len[1] >= len[2]) {
    major = 1, m1 = 0, m2 = 2;
  }
  const int64_t steps = len[major], l1 = len[m1], l2 = len[m2];
  const int64_t step_major = step[major], step1 = step[m1], step2 = step[m2];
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
