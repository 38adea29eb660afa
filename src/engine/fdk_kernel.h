// The inner loop of the FDK backprojection: one row of voxels (fixed y and
// z, x = 0 .. n-1) and one filtered projection. Vectorised with Highway and
// dispatched at run time to the best instruction set of the machine; every
// target does the same single-precision operations in the same order (no
// fused multiply-add, exact division), so all give the same bits.
#pragma once

#include <cstdint>

namespace varnock {

struct FdkRow {
  const float* image;  // filtered projection: first float of its padded layout
  int32_t stride;      // floats per padded row
  float u_max, v_max;  // width and height: positions are held in -1 .. max
  float t0, dt;        // depth from the focus at x = 0 and its step per voxel
  float l0, dl;        // lateral position at x = 0 and its step per voxel
  float ku, cu;        // column position = (l / t) * ku + cu
  float kv, cv;        // row position = (1 / t) * kv + cv
  float scd;           // distance weight = (scd / t)^2
  // A tilted axis: the position (u, v) found above is on the untilted
  // detector; the image holds it turned by psi about its centre (cx, cy):
  // column cx + (u - cx) cos - (v - cy) sin, row cy + (v - cy) cos + (u - cx) sin.
  bool tilted = false;
  float cos_psi = 1.0f, sin_psi = 0.0f;
  float cx = 0.0f, cy = 0.0f;
};

// Depths below this (units of the voxel side) count as at or behind the
// focus: such voxels get nothing.
constexpr float kFdkMinDepth = 1e-3f;

// Extra room a row buffer needs beyond n floats: the loop runs in whole
// vectors and computes (and discards) up to one vector past the end.
constexpr int kFdkRowSlack = 64;

// row[x] += term(x) for x = 0 .. n-1, where term is (scd / t)^2 times the
// bilinear sample of the image at (column, row) position, 0 where t <
// kFdkMinDepth. row must hold n + kFdkRowSlack floats; the values past n are
// overwritten with garbage.
void AddFdkRow(const FdkRow& r, int n, float* row);

// The same, one voxel at a time in plain C++: the reference for tests.
void AddFdkRowScalar(const FdkRow& r, int n, float* row);

}  // namespace varnock
