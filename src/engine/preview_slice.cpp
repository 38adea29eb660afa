#include "engine/preview_slice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "engine/volume.h"
#include "engine/voxel_kernel.h"
#include "platform/numeric.h"
#include "setup/filter_scale.h"
#include "setup/filtering.h"

namespace varnock {
namespace {

constexpr int kMaxPreviewSize = 4096;
// Slice columns per work item.
constexpr int kPreviewBlock = 16;
// Positions are held within 2^50 (1/1024 pixel), as the backprojection holds them.
constexpr double kPositionLimit = 1125899906842624.0;

// One point of the slice in voxel units (the renderer's sample point): its
// two coordinates in the slice plane's axes, x and y of the volume in normal
// mode, y and z in main axis mode.
struct SlicePoint {
  bool valid = false;
  double u = 0.0;
  double v = 0.0;
};

// The renderer's column table: the same stepping in 1/1024 voxel, the same
// test, the point where its bilinear weights put the sample.
std::vector<SlicePoint> SlicePoints(int n, int offset, int angle_deg) {
  std::vector<SlicePoint> points(static_cast<size_t>(n));
  const double beta = angle_deg * kPi / 180.0;
  const double sn = std::sin(beta), cs = std::cos(beta);
  double x = sn * offset * 1024 - ((n - 1) * 0.5 * cs * 1024 - n * 512.0);
  double y = cs * offset * 1024 - ((n - 1) * 0.5 * (-sn * 1024) - n * 512.0);
  const double dx = cs * 1024, dy = -sn * 1024;
  const double limit = (n - 1) * 1024.0;
  for (int i = 0; i < n; ++i) {
    if (x >= 0 && x < limit && y >= 0 && y < limit) {
      points[i].valid = true;
      points[i].u = static_cast<int32_t>(x) / 1024.0;
      points[i].v = static_cast<int32_t>(y) / 1024.0;
    }
    x += dx;
    y += dy;
  }
  return points;
}

// The detector position of the point (xc, yc, z = 0) of the centred volume
// for one projection and its change per z step, in 1/1024 pixel, by the
// voxel-driven backprojection's perspective (MakeVoxelPositions) at a point
// between voxels.
struct PointPositions {
  double qx = 0.0, step_x = 0.0, qy = 0.0, step_y = 0.0;
};
PointPositions PositionsAt(const VoxelConstants& k, VoxelAngle angle, double xc, double yc) {
  const double a = k.a;
  const double s_psi = k.s_psi;
  const double c_psi = k.c_psi;
  const float xd = static_cast<float>((xc * angle.c - yc * angle.s) / 1024.0);
  const float yl = static_cast<float>((yc * angle.c + xc * angle.s) / 1024.0);
  const float mf = xd == k.a ? 1.0f : static_cast<float>(1.0 / (static_cast<double>(xd) - a));
  const double mfd = mf;
  const float ui = static_cast<float>((static_cast<double>(yl) * k.bu * mfd + k.e) * 1024.0);
  const float vi =
      static_cast<float>(((static_cast<double>(-k.h) - k.dz) * k.cv * mfd + k.f) * 1024.0);
  const float dv = static_cast<float>(1024.0 * k.cv * mfd);
  PointPositions p;
  p.step_x = -static_cast<double>(dv) * s_psi;
  p.step_y = static_cast<double>(dv) * c_psi;
  p.qx = k.m + static_cast<double>(ui) * c_psi - static_cast<double>(vi) * s_psi;
  p.qy = k.o + static_cast<double>(vi) * c_psi + static_cast<double>(ui) * s_psi;
  return p;
}

int64_t Trunc(double v) {
  return TruncSaturate(v, static_cast<int64_t>(kPositionLimit));
}

// The sample at detector position (qx, qy) in 1/1024 pixel, which lies on
// the image, as the voxel-driven backprojection takes it, from the
// transposed image t (column u at u * ph). Neighbours beyond the last column
// or row carry weight 0; the transposed image's zero column and tail make
// reading them harmless.
inline int32_t SampleLinear(const int16_t* t, int pw, int ph, int32_t qx, int32_t qy) {
  const int32_t a = std::min(qx >> 3, (pw - 1) * 128);
  const int32_t b = std::min(qy >> 3, (ph - 1) * 128);
  const int32_t col = a >> 7, row = b >> 7;
  const int32_t fx = a & 127, fy = b & 127;
  const int16_t* p0 = t + static_cast<ptrdiff_t>(col) * ph + row;
  const int32_t p00 = p0[0], p10 = p0[1], p01 = p0[ph], p11 = p0[ph + 1];
  return ((p00 * (127 - fx) + p01 * fx) * (127 - fy) + (p10 * (127 - fx) + p11 * fx) * fy) >> 14;
}
inline int32_t SampleNearest(const int16_t* t, int ph, int32_t qx, int32_t qy) {
  return t[static_cast<ptrdiff_t>(qx >> 10) * ph + (qy >> 10)];
}

// Normal mode: the columns i0 .. i0 + width - 1 of the slice, each a voxel
// column at (u, v), summed over the projections into acc (j * n + z).
// False when cancelled.
bool SumColumnsNormal(const VoxelConstants& k, const std::vector<int>& used,
                      const PreviewProjections& projections, const SlicePoint* points, int width,
                      const std::function<bool()>& cancelled, int32_t* acc) {
  const int pw = k.pw, ph = k.ph;
  for (const int index : used) {
    if (cancelled && cancelled()) return false;
    const VoxelAngle angle = MakeVoxelAngle(k, index);
    const int16_t* img = projections.Image(index);
    for (int j = 0; j < width; ++j) {
      if (!points[j].valid) continue;
      const PointPositions p = PositionsAt(k, angle, points[j].u - k.h, points[j].v - k.h);
      VoxelPositions q;
      q.qx = Trunc(p.qx);
      q.qy = Trunc(p.qy);
      q.step_x = Trunc(p.step_x);
      q.step_y = Trunc(p.step_y);
      const VoxelColumn c = ColumnFromPositions(k, q);
      int32_t* out = acc + static_cast<ptrdiff_t>(j) * k.n;
      int32_t qx = c.qx, qy = c.qy;
      if (k.resampling == 2) {
        for (int z = c.z_begin; z < c.z_end; ++z, qx += c.step_x, qy += c.step_y) {
          out[z] += SampleLinear(img, pw, ph, qx, qy);
        }
      } else {
        for (int z = c.z_begin; z < c.z_end; ++z, qx += c.step_x, qy += c.step_y) {
          out[z] += SampleNearest(img, ph, qx, qy);
        }
      }
    }
  }
  return true;
}

// The same sums as SumColumnsNormal, with the fast voxel kernel's sampling
// loops (SIMD, the target chosen at run time): per projection the columns of
// the block are found first, then sampled together. acc rows are `stride`
// apart (room for whole vectors past the last row).
bool SumColumnsNormalFast(const VoxelConstants& k, const std::vector<int>& used,
                          const PreviewProjections& projections, const SlicePoint* points,
                          int width, const std::function<bool()>& cancelled, int32_t* acc,
                          int stride) {
  const voxel_kernel_detail::SampleColumnsFn sample =
      voxel_kernel_detail::SampleColumnsForActiveTarget();
  VoxelColumn columns[kPreviewBlock];
  for (const int index : used) {
    if (cancelled && cancelled()) return false;
    const VoxelAngle angle = MakeVoxelAngle(k, index);
    for (int j = 0; j < width; ++j) {
      if (!points[j].valid) {
        columns[j] = VoxelColumn{};
        continue;
      }
      const PointPositions p = PositionsAt(k, angle, points[j].u - k.h, points[j].v - k.h);
      VoxelPositions q;
      q.qx = Trunc(p.qx);
      q.qy = Trunc(p.qy);
      q.step_x = Trunc(p.step_x);
      q.step_y = Trunc(p.step_y);
      columns[j] = ColumnFromPositions(k, q);
    }
    sample(columns, width, projections.Image(index), k.pw, k.ph, k.resampling == 2, acc, stride);
  }
  return true;
}

// Main axis mode: row r of column j is the point x = r, y = u, z = v; every
// pixel takes its own perspective. acc as above, r in place of z.
bool SumColumnsMainAxis(const VoxelConstants& k, const std::vector<int>& used,
                        const PreviewProjections& projections, const SlicePoint* points, int width,
                        const std::function<bool()>& cancelled, int32_t* acc) {
  const int pw = k.pw, ph = k.ph;
  const int64_t x_limit = int64_t{pw} * 1024, y_limit = int64_t{ph} * 1024;
  for (const int index : used) {
    if (cancelled && cancelled()) return false;
    const VoxelAngle angle = MakeVoxelAngle(k, index);
    const int16_t* img = projections.Image(index);
    for (int j = 0; j < width; ++j) {
      if (!points[j].valid) continue;
      int32_t* out = acc + static_cast<ptrdiff_t>(j) * k.n;
      for (int r = 0; r < k.n; ++r) {
        const PointPositions p = PositionsAt(k, angle, r - k.h, points[j].u - k.h);
        const int64_t qx = Trunc(p.qx + points[j].v * p.step_x);
        const int64_t qy = Trunc(p.qy + points[j].v * p.step_y);
        if (qx < 0 || qx >= x_limit || qy < 0 || qy >= y_limit) continue;
        out[r] +=
            k.resampling == 2
                ? SampleLinear(img, pw, ph, static_cast<int32_t>(qx), static_cast<int32_t>(qy))
                : SampleNearest(img, ph, static_cast<int32_t>(qx), static_cast<int32_t>(qy));
      }
    }
  }
  return true;
}

}  // namespace

PreviewResult PreviewProjections::Prepare(const ProjectionSet& projections, int threads,
                                          const std::function<bool()>& cancelled) {
  Clear();
  const int count = projections.count, pw = projections.width, ph = projections.height;
  if (count < 1 || pw < 1 || ph < 1) return PreviewResult::kFailed;
  for (int i = 0; i < count; ++i) {
    if (projections.filtered_image[static_cast<size_t>(i)] == nullptr) {
      return PreviewResult::kFailed;
    }
  }
  const size_t stride = TransposedProjectionSize(pw, ph);
  std::unique_ptr<int16_t[]> block(new (std::nothrow) int16_t[stride * count]);
  if (!block) return PreviewResult::kFailed;
  std::atomic<bool> stopped{false};
  WorkerGroup group;
  auto body = [&](int) {
    for (;;) {
      const int64_t i = group.Claim();
      if (i >= count) return 0;
      if (cancelled && cancelled()) {
        stopped.store(true, std::memory_order_relaxed);
        return 0;
      }
      TransposeProjection(projections.filtered_image[static_cast<size_t>(i)], pw, ph,
                          block.get() + stride * i);
    }
  };
  if (group.Start(std::clamp(threads, 1, count), body) != 0) return PreviewResult::kFailed;
  group.Join();
  if (stopped.load()) return PreviewResult::kCancelled;
  block_ = std::move(block);
  stride_ = stride;
  count_ = count;
  width_ = pw;
  height_ = ph;
  return PreviewResult::kDone;
}

PreviewResult PreviewProjections::PrepareFiltered(const ProjectionSet& projections,
                                                  const BackprojectionSetup& settings, int threads,
                                                  const std::function<bool()>& cancelled) {
  Clear();
  const int count = projections.count, pw = projections.width, ph = projections.height;
  if (count < 1 || pw < 1 || ph < 1) return PreviewResult::kFailed;
  for (int i = 0; i < count; ++i) {
    if (projections.original_image[static_cast<size_t>(i)] == nullptr) {
      return PreviewResult::kFailed;
    }
  }
  const size_t stride = TransposedProjectionSize(pw, ph);
  std::unique_ptr<int16_t[]> block(new (std::nothrow) int16_t[stride * count]);
  if (!block) return PreviewResult::kFailed;
  const int64_t pixels = int64_t{pw} * ph;
  const bool individual = settings.filter_norm_individual != 0;
  const int level = settings.filter_norm_level;
  const int workers = std::clamp(threads, 1, count);
  std::vector<int32_t> magnitude(static_cast<size_t>(workers), 0);
  std::atomic<bool> stopped{false}, failed{false};
  WorkerGroup group;
  auto body = [&](int worker) {
    ProjectionFilter filter;
    std::unique_ptr<int16_t[]> image(new (std::nothrow) int16_t[static_cast<size_t>(pixels)]);
    if (!image || !filter.Init(settings, pw, ph)) {
      failed.store(true, std::memory_order_relaxed);
      return 0;
    }
    for (;;) {
      const int64_t i = group.Claim();
      if (i >= count || failed.load(std::memory_order_relaxed)) return 0;
      if (cancelled && cancelled()) {
        stopped.store(true, std::memory_order_relaxed);
        return 0;
      }
      filter.Run(projections.original_image[static_cast<size_t>(i)], image.get());
      if (individual) {
        NormalizeSamples(image.get(), pixels, level);
      } else {
        magnitude[static_cast<size_t>(worker)] = std::max(magnitude[static_cast<size_t>(worker)],
                                                          FilteredMagnitude(image.get(), pixels));
      }
      TransposeProjection(image.get(), pw, ph, block.get() + stride * i);
    }
  };
  if (group.Start(workers, body) != 0) return PreviewResult::kFailed;
  group.Join();
  if (failed.load()) return PreviewResult::kFailed;
  if (stopped.load()) return PreviewResult::kCancelled;
  if (!individual) {
    // One factor for all, as the load's normalisation; the zero column and
    // tail of the transposed copies stay 0.
    const int32_t largest = *std::max_element(magnitude.begin(), magnitude.end());
    ScaleSamplesInPlace(block.get(), static_cast<int64_t>(stride) * count,
                        CommonNormalizationFactor(level, largest));
  }
  block_ = std::move(block);
  stride_ = stride;
  count_ = count;
  width_ = pw;
  height_ = ph;
  return PreviewResult::kDone;
}

void PreviewProjections::Clear() {
  block_.reset();
  stride_ = 0;
  count_ = width_ = height_ = 0;
}

PreviewResult ComputePreviewSlice(const PreviewSliceRequest& request,
                                  const PreviewProjections& projections,
                                  const std::function<bool()>& cancelled, PreviewSlice* out) {
  const int n = request.n;
  if (n < 1 || n > kMaxPreviewSize || !projections.Ready()) return PreviewResult::kFailed;
  BackprojectionSetup setup = request.setup;
  setup.proj_screen_size_v = static_cast<float>(static_cast<double>(projections.height()) *
                                                setup.proj_screen_size_u / projections.width());
  // Linear sampling unless the voxel-driven mode is set to nearest.
  if (setup.vol_mode == 0) setup.multisample = 2;
  const VoxelConstants k = MakeVoxelConstants(setup, n, projections.width(), projections.height());
  if (!VoxelKernelSupports(k)) return PreviewResult::kFailed;

  // The projections the reconstruction uses: 0, D, 2D, ... below P.
  const int32_t p = ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count());
  const int d = std::clamp(setup.decimation, 1, 10);
  std::vector<int> used;
  for (int32_t i = 0; i < p; i += d) used.push_back(i);

  const std::vector<SlicePoint> points = SlicePoints(n, request.offset, request.angle_deg);
  out->n = n;
  out->values.assign(static_cast<size_t>(n) * n, 0);
  out->valid.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) out->valid[i] = points[i].valid ? 1 : 0;

  const int blocks = (n + kPreviewBlock - 1) / kPreviewBlock;
  std::atomic<bool> stopped{false};
  WorkerGroup group;
  int32_t* values = out->values.data();
  // Accumulator rows with room for whole vectors past the last row.
  const int stride = request.main_axis || request.reference ? n : (n + 31) / 16 * 16;
  auto body = [&](int) {
    std::vector<int32_t> acc(static_cast<size_t>(kPreviewBlock) * stride);
    for (;;) {
      const int64_t b = group.Claim();
      if (b >= blocks || stopped.load(std::memory_order_relaxed)) return 0;
      const int i0 = static_cast<int>(b) * kPreviewBlock;
      const int width = std::min(kPreviewBlock, n - i0);
      std::fill(acc.begin(), acc.end(), 0);
      bool whole;
      if (request.main_axis) {
        whole = SumColumnsMainAxis(k, used, projections, points.data() + i0, width, cancelled,
                                   acc.data());
      } else if (request.reference) {
        whole = SumColumnsNormal(k, used, projections, points.data() + i0, width, cancelled,
                                 acc.data());
      } else {
        whole = SumColumnsNormalFast(k, used, projections, points.data() + i0, width, cancelled,
                                     acc.data(), stride);
      }
      if (!whole) {
        stopped.store(true, std::memory_order_relaxed);
        return 0;
      }
      for (int j = 0; j < width; ++j) {
        for (int r = 0; r < n; ++r) {
          values[static_cast<size_t>(r) * n + i0 + j] = acc[static_cast<size_t>(j) * stride + r];
        }
      }
    }
  };
  const int threads = std::clamp(request.thread_count, 1, blocks);
  if (group.Start(threads, body) != 0) return PreviewResult::kFailed;
  group.Join();
  return stopped.load() ? PreviewResult::kCancelled : PreviewResult::kDone;
}

void NormalisePreviewSlice(PreviewSlice* slice) {
  const int n = slice->n;
  int32_t low = std::numeric_limits<int32_t>::max();
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (!slice->valid[i]) continue;
    any = true;
    for (int r = 0; r < n; ++r) low = std::min(low, slice->values[static_cast<size_t>(r) * n + i]);
  }
  if (!any) {
    std::fill(slice->values.begin(), slice->values.end(), 0);
    return;
  }
  // Invalid columns take the lowest valid value, so that they widen nothing,
  // and are set to 0 afterwards.
  for (int i = 0; i < n; ++i) {
    if (slice->valid[i]) continue;
    for (int r = 0; r < n; ++r) slice->values[static_cast<size_t>(r) * n + i] = low;
  }
  NormaliseVolume(slice->values.data(), static_cast<int64_t>(slice->values.size()));
  for (int i = 0; i < n; ++i) {
    if (slice->valid[i]) continue;
    for (int r = 0; r < n; ++r) slice->values[static_cast<size_t>(r) * n + i] = 0;
  }
}

}  // namespace varnock
