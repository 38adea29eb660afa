// The fast forward projection: the exact transpose of the FDK column
// kernel's bilinear backprojection (fdk_column_kernel.h), one tile of voxel
// columns along z and one projection at a time.
//
// Without a tilted axis a column's detector column u, its distance weight
// and the step of its detector row per plane are fixed, so the column adds
// into two neighbouring detector columns, gu and fu times one line along the
// rows: row r takes every plane z whose row position v_z = v0 + z dv lies
// within one pixel of r, weighted 1 - (v_z - r) when v_z >= r and v_z - (r -
// 1) below, the backprojection's own bilinear weights. Under one row per
// plane the planes on the detector fall into runs of equal floor(v_z), one
// run per row: every plane's two weighted values are computed once (lanes
// hold neighbouring planes), each run's sums taken in plane order, and the
// sums packed into the line, row after row. Steeper steps gather the line
// row by row (lanes hold neighbouring rows). Either way every value is the
// same on every SIMD target. With a tilted axis the column moves across
// detector columns along z and every voxel is spread over its four pixels
// one at a time.
#pragma once

#include <cstdint>

#include "engine/fdk_column_kernel.h"

namespace varnock {

// Splats the tile of columns x_begin .. x_begin + x_count - 1 of row y
// (x_count <= kFdkTileColumns), planes z_begin .. z_end - 1 (acc[i *
// acc_stride + z - z_begin] is voxel (x_begin + i, y, z)), into a transposed
// detector: padded column c (the image column c - 1) at detector[c *
// detector_stride + row + 1] for image rows 0 .. height - 1. Terms outside
// those rows are dropped or land in rows -1, height .. height + 16 of the
// column, which the caller ignores (detector_stride >= height + 18). The
// constants p are those AddFdkTile takes (images and transposed copies are
// not read).
void SplatFdkTile(const FdkTileProjection& p, int height, int x_begin, int x_count, int z_begin,
                  int z_end, const float* acc, int acc_stride, float* detector,
                  int detector_stride);

// Extra rows a transposed detector column needs beyond height + 2.
constexpr int kSplatColumnSlack = 16;

}  // namespace varnock
