// The fast FDK backprojection: voxel columns along the rotation axis (z).
// For a fixed (x, y) and projection the depth from the focus, the distance
// weight and, without a tilted axis, the detector column are the same for the
// whole column, and the detector row advances linearly with z. So the kernel
// works on a tile of neighbouring columns of one row y (x fastest) and one
// projection at a time:
//   - the column constants (depth, weight, detector column, row position at
//     z = 0 and its step per plane) are computed once per column and
//     projection, vectorised across the tile, with the row kernel's
//     single-precision operations (fdk_kernel.h) for the depth and column;
//   - along z the vectors hold neighbouring planes; without tilt, when the
//     row step is under 2 pixels per plane, the samples of one vector lie in
//     2 x lanes rows of two detector columns: the kernel loads those rows of
//     a transposed copy of the image (columns contiguous), blends the two
//     columns and picks every lane's two rows with permutes. Otherwise
//     (tilted axis, steeper steps, columns whose rows leave the copy) it
//     gathers the four pixels from the filtered image itself.
// Both ways do the same single-precision operations in the same order and
// every lane's result depends only on its voxel and projection, so the
// values do not depend on the tile, on the planes a call covers, on the path
// taken or on the SIMD target.
#pragma once

#include <cstdint>

namespace varnock {

// Columns of one tile along x, and the rows y of the tiles a slab item
// works on at a time.
constexpr int kFdkTileColumns = 16;
constexpr int kFdkTileRows = 16;

// One projection's part of a tile: the row y's constants as the row kernel
// takes them, the planes and columns of the tile and where to read.
struct FdkTileProjection {
  // Filtered image in the padded layout of fdk.h.
  const float* image = nullptr;
  int32_t stride = 0;  // floats per padded row
  float u_max = 0.0f;  // width: positions are held in -1 .. width
  float v_max = 0.0f;  // height
  float t0 = 0.0f;     // depth from the focus at x = 0 and its step per voxel
  float dt = 0.0f;
  float l0 = 0.0f;  // lateral position at x = 0 and its step per voxel
  float dl = 0.0f;
  float ku = 0.0f;  // column position = (l / t) * ku + cu
  float cu = 0.0f;
  float kv0 = 0.0f;  // row position = (kv0 + z * kvz) / t + cv on the untilted detector
  float kvz = 0.0f;
  float cv = 0.0f;
  float scd = 0.0f;     // distance weight = (scd / t)^2
  bool tilted = false;  // the row kernel's turn by psi about (cx, cy)
  float cos_psi = 1.0f, sin_psi = 0.0f;
  float cx = 0.0f, cy = 0.0f;
  // Transposed copy of the padded rows row_lo .. row_hi (nullptr: none):
  // padded pixel (column c, row r) at columns[c * column_stride + r - row_lo];
  // every column followed by at least 2 x 16 floats of slack.
  const float* columns = nullptr;
  int32_t column_stride = 0;
  int32_t row_lo = 0, row_hi = -1;
};

// Slack each transposed column needs after its rows.
constexpr int kFdkColumnSlack = 32;

// Adds projection p's terms to the tile of columns x_begin .. x_begin +
// x_count - 1 (x_count <= kFdkTileColumns) of row y, planes z_begin ..
// z_end - 1: acc[i * acc_stride + z - z_begin] is voxel (x_begin + i, y, z).
// Each term is the row kernel's: (scd / t)^2 times the bilinear sample, none
// where t < kFdkMinDepth. acc_stride must be at least z_end - z_begin + 16;
// the floats between are overwritten with garbage.
void AddFdkTile(const FdkTileProjection& p, int x_begin, int x_count, int z_begin, int z_end,
                float* acc, int acc_stride);

// Projections added to a tile in one call at most.
constexpr int kFdkTileGroup = 4;

// The terms of p[0] .. p[count - 1] (count <= kFdkTileGroup), in that order,
// as count calls of AddFdkTile would add them (the same values): columns
// that take the transposed copies in all of them are passed over once.
void AddFdkTiles(const FdkTileProjection* const* p, int count, int x_begin, int x_count,
                 int z_begin, int z_end, float* acc, int acc_stride);

}  // namespace varnock
