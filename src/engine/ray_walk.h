// The part of one voxel walk that lies in a slab of planes, shared by the
// scalar and the SIMD walks of ray_kernel.
//
// The plain walk (WalkVoxels) steps `big` times along its driving axis (the
// longest); a following axis of length a starts with the error term
// e = (a - big) >> 1 and at every step first takes a step of its own when
// e >= 0 (e -= big), then adds a. After k steps it has therefore taken
//   taken(k) = (q + k * a) div big,   q = (big - a) >> 1,
// steps, and its error term is e(k) = ((a - big) >> 1) + k * a - taken(k) * big.
// (Every step ends with -big <= e - a < 0, which pins the count down.) The
// voxel visited at step k is the start moved by k along the driving axis and
// by taken(k) along each following axis.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/ray_kernel.h"

namespace varnock::ray_walk {

// Ceiling of num / den for den > 0 and any num (32-bit: the walks' numbers
// stay below 2^23).
inline int32_t CeilDiv(int32_t num, int32_t den) {
  return num >= 0 ? (num + den - 1) / den : -((-num) / den);
}

// One walk clipped to a slab: steps k_lo <= k < k_hi of the walk that starts
// at `start`, with the driving axis of length big (the step stride_major
// per step) and following axes of lengths l1, l2 (strides stride1, stride2).
struct Piece {
  int32_t* start;
  int32_t k_lo, k_hi;
  int32_t big, l1, l2;
  ptrdiff_t stride_major, stride1, stride2;
};

// Error term and steps taken after k steps for a following axis of length a.
struct Follow {
  int32_t taken;
  int32_t error;
};
inline Follow FollowAt(int32_t k, int32_t a, int32_t big) {
  const int64_t taken = (int64_t{(big - a) >> 1} + int64_t{k} * a) / big;
  return Follow{static_cast<int32_t>(taken),
                static_cast<int32_t>(((a - big) >> 1) + int64_t{k} * a - taken * big)};
}

// Narrows [k_lo, k_hi) to the steps whose coordinate on one axis lies in
// [begin, end): the walk starts at `from` on that axis and moves len in all
// (in the direction of d); it is the driving axis or follows it.
inline void NarrowSteps(int32_t from, int32_t d, int32_t len, bool driving, int32_t big,
                        int32_t begin, int32_t end, int32_t* k_lo, int32_t* k_hi) {
  // The steps [m_lo, m_hi) along the axis, counted from `from`, that land inside.
  int32_t m_lo, m_hi;
  if (d >= 0) {
    m_lo = begin - from;
    m_hi = end - from;
  } else {
    m_lo = from - end + 1;
    m_hi = from - begin + 1;
  }
  int32_t lo, hi;
  if (driving) {
    lo = m_lo;
    hi = m_hi;
  } else {
    // taken(k) >= m  <=>  q + k * a >= m * big  <=>  k >= ceil((m * big - q) / a);
    // a > 0 here, since a walk constant on the axis lies wholly in or out.
    // No step has taken more than a, so m_hi > a keeps the whole rest; the
    // products stay within 2^22 (|m| <= n <= 2048, big < 2048).
    const int32_t q = (big - len) >> 1;
    lo = m_lo <= 0 ? 0 : CeilDiv(m_lo * big - q, len);
    hi = m_hi > len ? big : CeilDiv(m_hi * big - q, len);
  }
  *k_lo = std::max(*k_lo, lo);
  *k_hi = std::min(*k_hi, hi);
}

// Clips walk w to the region of the n^3 buffer; false when no voxel of the
// walk lies there. Inlined into every walk: it runs once per walk and region.
[[gnu::always_inline]] inline bool Clip(const RayWalk& w, int n, const RayRegion& region,
                                        int32_t* buffer, Piece* piece) {
  const int32_t zlo = std::min(w.z0, w.z1), zhi = std::max(w.z0, w.z1);
  if (zhi < region.z_begin || zlo >= region.z_end) return false;
  const int32_t b0 = region.axis == 0 ? w.x0 : w.y0, b1 = region.axis == 0 ? w.x1 : w.y1;
  const int32_t blo = std::min(b0, b1), bhi = std::max(b0, b1);
  if (bhi < region.begin || blo >= region.end) return false;
  const int32_t d[3] = {w.x1 - w.x0, w.y1 - w.y0, w.z1 - w.z0};
  const ptrdiff_t stride[3] = {1, n, static_cast<ptrdiff_t>(n) * n};
  int32_t len[3];
  ptrdiff_t step[3];
  for (int a = 0; a < 3; ++a) {
    len[a] = std::abs(d[a]);
    step[a] = static_cast<ptrdiff_t>((d[a] > 0) - (d[a] < 0)) * stride[a];
  }
  // The driving axis as the plain walk picks it.
  int major = 2, m1 = 0, m2 = 1;
  if (len[0] >= len[1] && len[0] >= len[2]) {
    major = 0, m1 = 1, m2 = 2;
  } else if (len[1] >= len[0] && len[1] >= len[2]) {
    major = 1, m1 = 0, m2 = 2;
  }
  const int32_t big = len[major];
  if (big == 0) return false;
  int32_t k_lo = 0, k_hi = big;
  if (zlo < region.z_begin || zhi >= region.z_end) {
    NarrowSteps(w.z0, d[2], len[2], major == 2, big, region.z_begin, region.z_end, &k_lo, &k_hi);
  }
  if (blo < region.begin || bhi >= region.end) {
    const int a = region.axis;
    NarrowSteps(b0, d[a], len[a], major == a, big, region.begin, region.end, &k_lo, &k_hi);
  }
  if (k_lo >= k_hi) return false;
  piece->start = buffer + (static_cast<ptrdiff_t>(w.z0) * n + w.y0) * n + w.x0;
  piece->k_lo = k_lo;
  piece->k_hi = k_hi;
  piece->big = big;
  piece->l1 = len[m1];
  piece->l2 = len[m2];
  piece->stride_major = step[major];
  piece->stride1 = step[m1];
  piece->stride2 = step[m2];
  return true;
}

}  // namespace varnock::ray_walk
