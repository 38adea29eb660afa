// The geometry of the fast voxel-driven kernel (exactly the reference's
// operations, in scalar code so that every SIMD target sees the same numbers),
// the transposed projections, the per-worker scratch, and the item loop that
// fills the private accumulator and adds it to the shared buffer.
#include "engine/voxel_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/system.h"

namespace varnock {
namespace {

// The reference's bound on detector positions and steps (1/1024 pixel).
constexpr int64_t kPositionLimit = int64_t{1} << 50;
constexpr int kMaxSide = 1 << 20;
constexpr int64_t kMaxTransposed = int64_t{1} << 30;
// Bands of rows the publication copies one at a time.
constexpr int kPublicationBands = 16;

// Floor and ceiling of a / b for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t CeilDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

int RoundUp(int value, int multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

size_t TransposedProjectionSize(int pw, int ph) {
  return static_cast<size_t>(pw + 1) * static_cast<size_t>(ph) + kTransposedTail;
}

void TransposeProjection(const int16_t* image, int pw, int ph, int16_t* transposed) {
  // In tiles of 32 x 32, so that both sides stay in cache.
  constexpr int kTile = 32;
  for (int v0 = 0; v0 < ph; v0 += kTile) {
    const int v1 = std::min(v0 + kTile, ph);
    for (int u0 = 0; u0 < pw; u0 += kTile) {
      const int u1 = std::min(u0 + kTile, pw);
      for (int u = u0; u < u1; ++u) {
        int16_t* out = transposed + static_cast<size_t>(u) * ph;
        const int16_t* in = image + u;
        for (int v = v0; v < v1; ++v) out[v] = in[static_cast<size_t>(v) * pw];
      }
    }
  }
  std::memset(transposed + static_cast<size_t>(pw) * ph, 0,
              (static_cast<size_t>(ph) + kTransposedTail) * sizeof(int16_t));
}

VoxelAngle MakeVoxelAngle(const VoxelConstants& k, int index) {
  // As the reference: the angle held in single precision, its sine and cosine
  // truncated to 1/1024.
  const float theta =
      static_cast<float>((static_cast<double>(index) * static_cast<double>(k.angle_step) +
                          static_cast<double>(k.angle_initial)) *
                         kPi / 180.0);
  VoxelAngle angle;
  angle.s = TruncToInt32(std::sin(-static_cast<double>(theta)) * 1024.0);
  angle.c = TruncToInt32(std::cos(-static_cast<double>(theta)) * 1024.0);
  return angle;
}

void ValidZRange(int64_t q0, int64_t step, int64_t limit, int n, int32_t* begin, int32_t* end) {
  int64_t lo;
  int64_t hi;
  if (step == 0) {
    const bool inside = q0 >= 0 && q0 < limit;
    lo = 0;
    hi = inside ? n : 0;
  } else if (q0 >= 0 && q0 < limit && q0 + (n - 1) * step >= 0 && q0 + (n - 1) * step < limit) {
    lo = 0;  // the whole column (the usual case): no division needed
    hi = n;
  } else if (step > 0) {
    lo = CeilDiv(-q0, step);                  // first z with q0 + z * step >= 0
    hi = FloorDiv(limit - 1 - q0, step) + 1;  // last z with q0 + z * step < limit, + 1
  } else {
    const int64_t t = -step;
    lo = CeilDiv(q0 - (limit - 1), t);
    hi = FloorDiv(q0, t) + 1;
  }
  lo = std::max<int64_t>(lo, 0);
  hi = std::min<int64_t>(hi, n);
  if (lo >= hi) lo = hi = 0;
  *begin = static_cast<int32_t>(lo);
  *end = static_cast<int32_t>(hi);
}

VoxelPositions MakeVoxelPositions(const VoxelConstants& k, VoxelAngle angle, int c, int y) {
  // The reference's perspective, operation for operation.
  const double a = k.a;
  const double bu = k.bu;
  const double cv = k.cv;
  const double s_psi = k.s_psi;
  const double c_psi = k.c_psi;
  const int32_t xc = c - k.h;
  const int32_t yc = y - k.h;
  const int32_t s_t = angle.s;
  const int32_t c_t = angle.c;
  const float xd = static_cast<float>(static_cast<double>(xc * c_t - yc * s_t) / 1024.0);
  const float yl = static_cast<float>(static_cast<double>(yc * c_t + xc * s_t) / 1024.0);
  const float mf = xd == k.a ? 1.0f : static_cast<float>(1.0 / (static_cast<double>(xd) - a));
  const double mfd = mf;
  const float ui = static_cast<float>((static_cast<double>(yl) * bu * mfd + k.e) * 1024.0);
  const float vi =
      static_cast<float>(((static_cast<double>(-k.h) - k.dz) * cv * mfd + k.f) * 1024.0);
  const float dv = static_cast<float>(1024.0 * cv * mfd);
  VoxelPositions p;
  p.step_x = TruncSaturate(-static_cast<double>(dv) * s_psi, kPositionLimit);
  p.step_y = TruncSaturate(static_cast<double>(dv) * c_psi, kPositionLimit);
  p.qx = TruncSaturate(k.m + static_cast<double>(ui) * c_psi - static_cast<double>(vi) * s_psi,
                       kPositionLimit);
  p.qy = TruncSaturate(k.o + static_cast<double>(vi) * c_psi + static_cast<double>(ui) * s_psi,
                       kPositionLimit);
  return p;
}

namespace {

// A column with 64-bit positions, before they are narrowed.
struct WideColumn {
  int32_t z_begin = 0;
  int32_t z_end = 0;
  int64_t qx = 0, qy = 0;  // at z_begin
  int64_t step_x = 0, step_y = 0;
};

WideColumn MakeWideColumn(const VoxelConstants& k, const VoxelPositions& p) {
  // The voxel is sampled where 0 <= qx >> 3 < pw * 128 and 0 <= qy >> 3 <
  // ph * 128, that is where 0 <= qx < pw * 1024 and 0 <= qy < ph * 1024.
  int32_t x_begin, x_end, y_begin, y_end;
  ValidZRange(p.qx, p.step_x, int64_t{k.pw} * 1024, k.n, &x_begin, &x_end);
  ValidZRange(p.qy, p.step_y, int64_t{k.ph} * 1024, k.n, &y_begin, &y_end);
  WideColumn column;
  column.z_begin = std::max(x_begin, y_begin);
  column.z_end = std::min(x_end, y_end);
  if (column.z_begin >= column.z_end) {
    column.z_begin = column.z_end = 0;
    return column;
  }
  column.qx = p.qx + column.z_begin * p.step_x;
  column.qy = p.qy + column.z_begin * p.step_y;
  column.step_x = p.step_x;
  column.step_y = p.step_y;
  return column;
}

// Scalar sampling straight from the transposed image with 64-bit positions,
// for images too large for the 32-bit index arithmetic of the fast kernels.
void SampleColumnWide(const VoxelConstants& k, VoxelAngle angle, int c, int y, int z_lo, int z_hi,
                      const int16_t* transposed, int32_t* acc) {
  WideColumn col = MakeWideColumn(k, MakeVoxelPositions(k, angle, c, y));
  // Only the planes z_lo .. z_hi - 1; the positions are linear in z.
  if (col.z_begin < z_lo) {
    col.qx += (z_lo - col.z_begin) * col.step_x;
    col.qy += (z_lo - col.z_begin) * col.step_y;
    col.z_begin = z_lo;
  }
  col.z_end = std::min(col.z_end, z_hi);
  const int64_t ph = k.ph;
  int64_t qx = col.qx;
  int64_t qy = col.qy;
  for (int z = col.z_begin; z < col.z_end; ++z, qx += col.step_x, qy += col.step_y) {
    int32_t sample;
    if (k.resampling != 2) {
      sample = transposed[(qx >> 10) * ph + (qy >> 10)];
    } else {
      const int64_t a2 = std::min<int64_t>(qx >> 3, int64_t{k.pw - 1} * 128);
      const int64_t b2 = std::min<int64_t>(qy >> 3, int64_t{k.ph - 1} * 128);
      const int32_t fx = static_cast<int32_t>(a2 & 127);
      const int32_t fy = static_cast<int32_t>(b2 & 127);
      // Transposed: the pixel below is the next value, the right-hand one a
      // column further. A neighbour beyond the edge has weight 0 and lies in
      // the zero column or tail.
      const int16_t* p0 = transposed + (a2 >> 7) * ph + (b2 >> 7);
      const int32_t p00 = p0[0];
      const int32_t p10 = p0[1];
      const int32_t p01 = p0[ph];
      const int32_t p11 = p0[ph + 1];
      sample =
          ((p00 * (127 - fx) + p01 * fx) * (127 - fy) + (p10 * (127 - fx) + p11 * fx) * fy) >> 14;
    }
    acc[z] = static_cast<int32_t>(static_cast<uint32_t>(acc[z]) + static_cast<uint32_t>(sample));
  }
}

}  // namespace

void NarrowVoxelColumn(int z_lo, int z_hi, VoxelColumn* column) {
  VoxelColumn& c = *column;
  if (c.z_begin >= z_lo && c.z_end <= z_hi) return;
  const int32_t begin = std::max(c.z_begin, z_lo);
  const int32_t end = std::min(c.z_end, z_hi);
  if (begin >= end) {
    c = VoxelColumn();
    return;
  }
  // Every position of the range lies on the image, so the moved ones fit.
  c.qx += (begin - c.z_begin) * c.step_x;
  c.qy += (begin - c.z_begin) * c.step_y;
  c.z_begin = begin;
  c.z_end = end;
  if (end - begin < 2) c.step_x = c.step_y = 0;
}

VoxelColumn MakeVoxelColumn(const VoxelConstants& k, VoxelAngle angle, int c, int y) {
  return ColumnFromPositions(k, MakeVoxelPositions(k, angle, c, y));
}

VoxelColumn ColumnFromPositions(const VoxelConstants& k, const VoxelPositions& positions) {
  const WideColumn wide = MakeWideColumn(k, positions);
  VoxelColumn column;
  column.z_begin = wide.z_begin;
  column.z_end = wide.z_end;
  if (wide.z_begin >= wide.z_end) return column;
  // Inside the range every position lies on the image, so it fits 32 bits
  // (sides up to 2^20 pixels); with two or more voxels in it, so does the step.
  column.qx = static_cast<int32_t>(wide.qx);
  column.qy = static_cast<int32_t>(wide.qy);
  if (wide.z_end - wide.z_begin >= 2) {
    column.step_x = static_cast<int32_t>(wide.step_x);
    column.step_y = static_cast<int32_t>(wide.step_y);
  }
  return column;
}

bool VoxelKernelSupports(const VoxelConstants& k) {
  return k.n >= 1 && k.pw >= 1 && k.ph >= 1 && k.pw <= kMaxSide && k.ph <= kMaxSide &&
         static_cast<int64_t>(TransposedProjectionSize(k.pw, k.ph)) <= kMaxTransposed;
}

void VoxelKernelScratch::FreeAligned::operator()(void* p) const {
  std::free(p);
}

size_t VoxelKernelScratch::BytesFor(int n, int block) {
  const size_t stride = static_cast<size_t>(RoundUp(n + 15, 16));
  return stride * kVoxelSlabWidth * kVoxelFlushRows * sizeof(int32_t) +
         kVoxelSlabWidth * sizeof(VoxelColumn) + static_cast<size_t>(block) * sizeof(VoxelAngle);
}

bool VoxelKernelScratch::Reserve(int n, int block) {
  if (n <= n_ && block <= block_) return true;
  n = std::max(n, n_);
  block = std::max(block, block_);
  const int stride = RoundUp(n + 15, 16);
  const size_t bytes =
      static_cast<size_t>(stride) * kVoxelSlabWidth * kVoxelFlushRows * sizeof(int32_t);
  std::unique_ptr<int32_t[], FreeAligned> acc(static_cast<int32_t*>(std::aligned_alloc(64, bytes)));
  std::unique_ptr<VoxelColumn[]> columns(new (std::nothrow) VoxelColumn[kVoxelSlabWidth]);
  std::unique_ptr<VoxelAngle[]> angles(new (std::nothrow) VoxelAngle[static_cast<size_t>(block)]);
  if (!acc || !columns || !angles) return false;
  accumulator_ = std::move(acc);
  columns_ = std::move(columns);
  angles_ = std::move(angles);
  n_ = n;
  block_ = block;
  row_stride_ = stride;
  return true;
}

bool BackprojectVoxelSlab(const VoxelConstants& k, const VoxelProjectionBlock& block, int c0,
                          int width, VoxelKernelScratch& scratch, int32_t* buffer,
                          const VoxelItemContext& context) {
  ApplySimdEnvironmentOnce();
  const int n = k.n;
  const bool fast = VoxelKernelSupports(k);
  int32_t* acc = scratch.accumulator();
  const int stride = scratch.row_stride();
  VoxelColumn* columns = scratch.columns();
  VoxelAngle* angles = scratch.angles();
  for (int i = 0; i < block.count; ++i) angles[i] = MakeVoxelAngle(k, block.index[i]);
  const voxel_kernel_detail::FillRowFn fill = voxel_kernel_detail::FillRowForActiveTarget();
  const voxel_kernel_detail::FlushRowsFn flush = voxel_kernel_detail::FlushRowsForActiveTarget();
  const ptrdiff_t acc_rows = static_cast<ptrdiff_t>(kVoxelSlabWidth) * stride;
  const int z_lo = std::clamp(context.z_begin, 0, n);
  const int z_hi = context.z_end > 0 ? std::clamp(context.z_end, z_lo, n) : n;
  std::memset(acc, 0, static_cast<size_t>(acc_rows) * kVoxelFlushRows * sizeof(int32_t));
  for (int y0 = 0; y0 < n; y0 += kVoxelFlushRows) {
    const int rows = std::min(kVoxelFlushRows, n - y0);
    for (int r = 0; r < rows; ++r) {
      int32_t* row_acc = acc + r * acc_rows;
      if (fast) {
        fill(k, angles, block.transposed, block.count, c0, width, y0 + r, z_lo, z_hi, columns,
             row_acc, stride);
        continue;
      }
      for (int i = 0; i < block.count; ++i) {
        for (int j = 0; j < width; ++j) {
          SampleColumnWide(k, angles[i], c0 + j, y0 + r, z_lo, z_hi, block.transposed[i],
                           row_acc + j * stride);
        }
      }
    }
    // One read-modify-write per voxel of these rows, leaving the accumulator
    // zero for the next ones.
    if (context.guard != nullptr) context.guard->EnterRows(context.worker, y0);
    flush(acc, stride, n, y0, rows, c0, width, z_lo, z_hi, buffer);
    if (context.guard != nullptr) context.guard->LeaveRows(context.worker);
    if (context.stop != nullptr && y0 + rows < n && context.stop()) return false;
  }
  return true;
}

VoxelPublicationGuard::VoxelPublicationGuard(int n, int workers)
    : n_(n), workers_(workers), slots_(new Slot[static_cast<size_t>(std::max(workers, 1))]) {
  // Bands of a multiple of kVoxelFlushRows rows, so that the rows a worker
  // adds at once lie in one band.
  const int per_band = (n + kPublicationBands - 1) / kPublicationBands;
  band_rows_ = std::max(1, (per_band + kVoxelFlushRows - 1) / kVoxelFlushRows) * kVoxelFlushRows;
  bands_ = std::max(1, (n + band_rows_ - 1) / band_rows_);
}

void VoxelPublicationGuard::EnterRows(int worker, int y0) {
  const int band = y0 / band_rows_;
  std::atomic<int>& mine = slots_[static_cast<size_t>(worker)].band;
  for (;;) {
    // Announce first, then look (both sequentially consistent): either this
    // worker sees the publication in the band and steps back, or the
    // publication sees the worker and waits for it to leave.
    mine.store(band, std::memory_order_seq_cst);
    if (reading_.load(std::memory_order_seq_cst) != band) return;
    mine.store(-1, std::memory_order_release);
    while (reading_.load(std::memory_order_acquire) == band) SleepMs(0);
  }
}

void VoxelPublicationGuard::LeaveRows(int worker) {
  slots_[static_cast<size_t>(worker)].band.store(-1, std::memory_order_release);
}

void VoxelPublicationGuard::Copy(const int32_t* buffer, int32_t* out) {
  const size_t row = static_cast<size_t>(n_);
  for (int band = bands_ - 1; band >= 0; --band) {
    reading_.store(band, std::memory_order_seq_cst);
    for (int w = 0; w < workers_; ++w) {
      while (slots_[static_cast<size_t>(w)].band.load(std::memory_order_seq_cst) == band) {
        SleepMs(0);
      }
    }
    const int y0 = band * band_rows_;
    const int y1 = std::min(n_, y0 + band_rows_);
    for (size_t z = 0; z < row; ++z) {
      const size_t first = (z * row + static_cast<size_t>(y0)) * row;
      std::memcpy(out + first, buffer + first,
                  static_cast<size_t>(y1 - y0) * row * sizeof(int32_t));
    }
  }
  reading_.store(-1, std::memory_order_release);
}

SimdTarget VoxelKernelTarget() {
  ApplySimdEnvironmentOnce();
  return voxel_kernel_detail::CompiledTargetOfActive();
}

}  // namespace varnock
