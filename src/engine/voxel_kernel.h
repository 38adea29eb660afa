// The fast voxel-driven backprojection: the same sums as BackprojectVoxelSlice,
// bit for bit, reorganised for the memory system and for SIMD.
//
// A work item is a slab of up to kVoxelSlabWidth neighbouring x-slices and a
// block of projections. For each row y of the slab the worker fills a small
// private accumulator laid out [x][z] (z contiguous) from every projection
// of the block; every kVoxelFlushRows rows it adds the accumulator to the
// shared n^3 buffer. The buffer thus sees one read-modify-write per voxel and
// block instead of one per voxel and projection, and each of those writes is
// a vector of 16 neighbouring x values, a whole cache line.
//
// Per voxel column (x, y) and projection the detector position and its step
// along z are evaluated exactly as the reference does, in the same operations
// and precision; the range of z whose position falls on the detector is then
// found with exact integer arithmetic, so the sampling loop runs without
// bounds tests. The projections are read from a transposed copy (one detector
// column after another): along z the position moves down a detector column,
// so the samples of 16 neighbouring voxels lie in a short contiguous piece of
// memory.
//
// Sums are 32-bit and wrap, so the order of the additions changes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/backprojection.h"
#include "platform/simd_target.h"

namespace varnock {

// x-slices per work item: 16 int32 values fill one 64-byte cache line of the
// shared buffer.
constexpr int kVoxelSlabWidth = 16;

// Rows y the accumulator holds before they are added to the shared buffer:
// the rows of one plane lie n values apart, so adding four at a time turns
// four scattered cache-line updates into one short burst (twice the speed of
// one row at a time, measured at n = 400).
constexpr int kVoxelFlushRows = 4;

// Projections per block. The private accumulator is added to the shared
// buffer once per block, a pass over the whole n^3 buffer that is bound by
// memory, so larger blocks make it cheaper; but the driver holds the
// block's transposed images (about 0.5 MiB each at 512 x 512) within a tight
// memory budget. Measured with BM_VoxelKernelBlock (n = 400, 512 x 512,
// AVX-512, giga updates per CPU second, nearest / linear): block 4:
// 3.2 / 2.3, 8: 4.3 / 2.7, 16: 6.0 / 3.3, 32: 7.3 / 4.3, 64: 8.1 / 4.7,
// 128: 6.9 / 5.1. 32 reaches 90 % (nearest) and 85 % (linear) of the best
// for 16 MiB of transposed images; 64 would double that memory for the last
// 10 to 15 %. An item then takes about 20 ms at n = 400.
constexpr int kVoxelBlockProjections = 32;

// Transposed copy of a filtered projection: value (column u, row v) at
// u * ph + v; a zero column after the last one and a zero tail of
// kTransposedTail values, so that the kernels may read whole vectors at any
// row of any column and the right-hand neighbour of the last column.
constexpr int kTransposedTail = 64;
size_t TransposedProjectionSize(int pw, int ph);
void TransposeProjection(const int16_t* image, int pw, int ph, int16_t* transposed);

// The projections of one block, each with its index k (which gives the angle)
// and its transposed image.
struct VoxelProjectionBlock {
  int count = 0;
  const int* index = nullptr;
  const int16_t* const* transposed = nullptr;
};

// Detector geometry of one voxel column for one projection: z_begin..z_end-1
// is the range of z whose detector position lies on the image (empty when
// z_begin >= z_end); qx, qy are the position at z_begin in 1/1024 pixel
// (0 <= qx < pw * 1024, 0 <= qy < ph * 1024) and step_x, step_y its change
// per z step (0 when the range holds a single voxel).
struct VoxelColumn {
  int32_t z_begin = 0;
  int32_t z_end = 0;
  int32_t qx = 0;
  int32_t qy = 0;
  int32_t step_x = 0;
  int32_t step_y = 0;
};

// sin and cos of projection k's angle in 1/1024, as the reference takes them.
struct VoxelAngle {
  int32_t s = 0;
  int32_t c = 1024;
};
VoxelAngle MakeVoxelAngle(const VoxelConstants& constants, int k);

// The detector position of voxel (c, y, 0) of projection `angle` and its
// step per z, in 1/1024 pixel, held within +/- 2^50 as the reference holds
// them: the reference's floating-point perspective, operation for operation.
struct VoxelPositions {
  int64_t qx = 0;
  int64_t step_x = 0;
  int64_t qy = 0;
  int64_t step_y = 0;
};
VoxelPositions MakeVoxelPositions(const VoxelConstants& constants, VoxelAngle angle, int c, int y);

// The column those positions give (the valid z range, narrowed positions).
VoxelColumn ColumnFromPositions(const VoxelConstants& constants, const VoxelPositions& positions);

// Narrows a column to the planes z_lo <= z < z_hi, its positions moved to
// the new first voxel (exactly: they are linear in z).
void NarrowVoxelColumn(int z_lo, int z_hi, VoxelColumn* column);

// The column (c, y) of projection `angle`.
VoxelColumn MakeVoxelColumn(const VoxelConstants& constants, VoxelAngle angle, int c, int y);

// The valid range of z in 0..n-1 for positions q0 + z * step (both within
// +/- 2^50) with 0 <= position < limit, exactly.
void ValidZRange(int64_t q0, int64_t step, int64_t limit, int n, int32_t* begin, int32_t* end);

// Whether the fast kernels handle this geometry (every projection side up to
// 2^20 pixels and the transposed image within 2^30 values); otherwise
// BackprojectVoxelSlab uses the reference.
bool VoxelKernelSupports(const VoxelConstants& constants);

// Per-worker working memory of the kernel, reused across items.
class VoxelKernelScratch {
 public:
  VoxelKernelScratch() = default;
  VoxelKernelScratch(const VoxelKernelScratch&) = delete;
  VoxelKernelScratch& operator=(const VoxelKernelScratch&) = delete;

  // Room for volumes of size n and blocks of up to `block` projections;
  // false when the memory cannot be had.
  bool Reserve(int n, int block);
  // Bytes this scratch holds for volume size n and block size `block`.
  static size_t BytesFor(int n, int block);

  int32_t* accumulator() { return accumulator_.get(); }
  int row_stride() const { return row_stride_; }
  VoxelColumn* columns() { return columns_.get(); }  // kVoxelSlabWidth
  VoxelAngle* angles() { return angles_.get(); }

 private:
  struct FreeAligned {
    void operator()(void* p) const;
  };
  std::unique_ptr<int32_t[], FreeAligned> accumulator_;
  std::unique_ptr<VoxelColumn[]> columns_;
  std::unique_ptr<VoxelAngle[]> angles_;
  int n_ = 0;
  int block_ = 0;
  int row_stride_ = 0;
};

// Lets the publication read the shared buffer while workers add to it, with
// plain (vector) loads and stores on both sides. The rows y are split into
// bands (of a multiple of kVoxelFlushRows rows); a worker announces the rows
// it adds to, the publication copies one
// band at a time and keeps the workers out of that band meanwhile (a
// worker's write and the publication's read of a voxel are then always
// ordered). Workers add rows in increasing y and the publication copies the
// bands from the last to the first, so a worker meets it about once per
// publication and waits for one band's copy at most.
class VoxelPublicationGuard {
 public:
  // For an n^3 buffer and workers 0 .. workers-1.
  VoxelPublicationGuard(int n, int workers);
  VoxelPublicationGuard(const VoxelPublicationGuard&) = delete;
  VoxelPublicationGuard& operator=(const VoxelPublicationGuard&) = delete;

  // Worker side: around the addition of rows y0 .. y0 + kVoxelFlushRows - 1
  // (y0 a multiple of kVoxelFlushRows; they lie in one band).
  void EnterRows(int worker, int y0);
  void LeaveRows(int worker);

  // Publication side (one reader at a time): copies the n^3 values of
  // `buffer` to `out`, band by band, while no worker adds to the band.
  void Copy(const int32_t* buffer, int32_t* out);

 private:
  struct alignas(64) Slot {
    std::atomic<int> band{-1};  // the band this worker adds to, -1 none
  };
  int n_ = 0;
  int band_rows_ = 1;
  int bands_ = 1;
  int workers_ = 0;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<int> reading_{-1};  // the band being copied, -1 none
};

// What a worker passes with each item, all optional: the guard of a
// publication that may read the buffer meanwhile (with this worker's index),
// and a stop request, asked after every kVoxelFlushRows rows y; when it
// answers true the item ends there, the rows before added whole and the
// others not at all.
struct VoxelItemContext {
  VoxelPublicationGuard* guard = nullptr;
  int worker = 0;
  bool (*stop)() = nullptr;
  // The planes added: z_begin <= z < z_end (z_end 0: up to n). The buffer
  // then holds these planes only, plane z_begin first; a slab of planes gets
  // exactly the sums the same planes of the whole buffer get.
  int z_begin = 0;
  int z_end = 0;
};

// Adds the samples of every projection of `block` to the x-slices
// c0 .. c0 + width - 1 (width 1..kVoxelSlabWidth) of the n^3 buffer (x
// fastest), with the resampling the constants name. The scratch must have
// been reserved for n and at least block.count projections. No other thread
// may add to the same x-slices at the same time; another thread may read the
// buffer only through the context's guard. True when the whole item was
// added, false when a stop request ended it.
bool BackprojectVoxelSlab(const VoxelConstants& constants, const VoxelProjectionBlock& block,
                          int c0, int width, VoxelKernelScratch& scratch, int32_t* buffer,
                          const VoxelItemContext& context = {});

// The SIMD target BackprojectVoxelSlab dispatches to now.
SimdTarget VoxelKernelTarget();

// ---- the per-target parts (voxel_kernel_simd.cpp) ------------------------------------

// The per-target parts of BackprojectVoxelSlab: for row y of the slab
// c0 .. c0 + width - 1, the columns of each projection of the block (into
// `columns`, width entries, narrowed to z_lo <= z < z_hi) and their samples,
// added to the accumulator rows acc + j * stride (z contiguous).
namespace voxel_kernel_detail {
using FillRowFn = void (*)(const VoxelConstants& constants, const VoxelAngle* angles,
                           const int16_t* const* transposed, int count, int c0, int width, int y,
                           int z_lo, int z_hi, VoxelColumn* columns, int32_t* acc, int stride);
FillRowFn FillRowForActiveTarget();
// Adds planes z_lo .. z_hi - 1 of rows y0 .. y0 + rows - 1 of the slab to the
// buffer (which holds planes z_lo .. of n^2 values each) and leaves the
// accumulator zero there: row y0 + r, x = c0 + j, at acc + (r *
// kVoxelSlabWidth + j) * stride, z contiguous.
using FlushRowsFn = void (*)(int32_t* acc, int stride, int n, int y0, int rows, int c0, int width,
                             int z_lo, int z_hi, int32_t* buffer);
FlushRowsFn FlushRowsForActiveTarget();
// The positions of voxels (c0 + j, y, 0), j = 0..width-1 (at most
// kVoxelSlabWidth), as the active target computes them.
void MakeVoxelPositionsRow(const VoxelConstants& constants, VoxelAngle angle, int c0, int width,
                           int y, VoxelPositions* out);
SimdTarget CompiledTargetOfActive();
// Adds the samples of `count` columns of one transposed image to the
// accumulator rows acc + j * stride (z contiguous; each row holds at least
// z_end + 15 values, since whole vectors are read and written).
using SampleColumnsFn = void (*)(const VoxelColumn* columns, int count, const int16_t* transposed,
                                 int pw, int ph, bool linear, int32_t* acc, int stride);
SampleColumnsFn SampleColumnsForActiveTarget();
}  // namespace voxel_kernel_detail

}  // namespace varnock
