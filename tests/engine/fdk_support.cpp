/*
 * Builds synthetic scans, reconstructs them on several threads and scores the resulting volumes
 * against ground truth. A setup from PhantomSetup feeds MakeFloatScan, whose projections go
 * through RunFdkThreaded to give a float volume that MeasureAccuracy compares with a density cube.
 * OnThreads is the only place threads are started, and it joins them before returning, so callers
 * can share local buffers by reference. Projections, filtered images and z-slabs are split into
 * ranges that do not overlap, so the writes need no locks. Cubes are stored with x fastest, then
 * y, then z.
 */
#include "tests/engine/fdk_support.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "engine/backprojection.h"
#include "engine/phantom.h"

namespace varnock::test_support {

BackprojectionSetup PhantomSetup(int count, int n) {
  const PhantomGeometry geometry;
  BackprojectionSetup setup;
  setup.vol_size = n;
  setup.proj_source_screen_dist = static_cast<float>(geometry.source_screen_dist);
  setup.proj_screen_dist = static_cast<float>(geometry.screen_dist);
  setup.proj_screen_size_u = static_cast<float>(geometry.screen_size_u);
  setup.proj_voxel_side = static_cast<float>(geometry.voxel_side);
  setup.angle_initial = 0.0f;
  setup.angle_step = static_cast<float>(360.0 / count);
  // As the demo scan's setup: 360, or 361 when the single-precision step
  // came out a hair above 360 / count.
  setup.angle_max = 360.0f;
  if (ComputeProjectionsUsed(setup.angle_max, setup.angle_step, count) < count) {
    setup.angle_max = 361.0f;
  }
  return setup;
}

void OnThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> pool;
  // t is captured by value because the loop changes it while earlier threads may already be
  // running; body can be a reference because the join below outlasts every use.
  for (int t = 0; t < threads; ++t) pool.emplace_back([&body, t] { body(t); });
  for (std::thread& thread : pool) thread.join();
}

std::vector<float> MakeFloatScan(const BackprojectionSetup& setup, int count, int width, int height,
                                 int supersample, int threads,
                                 const LineIntegralFunction& integral) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<float> scan(pixels * static_cast<size_t>(count));
  OnThreads(threads, [&](int t) {
    // Thread t takes every threads-th projection: with 3 threads and 8 projections, thread 1 makes
    // 1, 4 and 7.
    for (int g = t; g < count; g += threads) {
      const std::vector<float> image =
          PhantomLineIntegrals(setup, width, height, g, supersample, integral);
      std::copy(image.begin(), image.end(), scan.begin() + static_cast<ptrdiff_t>(pixels * g));
    }
  });
  return scan;
}

// If the geometry or filter is refused, *volume is left as it was. If scratch memory runs out in a
// later round, it holds the sums of the rounds already finished.
int RunFdkThreaded(const BackprojectionSetup& setup, const std::vector<float>& projections,
                   int count, int width, int height, int n, const FdkFilterOptions& filter_options,
                   const FdkRunOptions& run, std::vector<float>* volume, std::string* error) {
  FdkGeometry geometry;
  if (MakeFdkGeometry(setup, count, width, height, n, &geometry, error) != 0) return 1;
  std::unique_ptr<FdkFilter> filter = FdkFilter::Create(geometry, filter_options, error);
  if (!filter) return 1;
  const int threads = std::max(1, run.threads);
  // The lower bounds matter for termination: a block of 0 would never advance the round loop, and
  // a depth of 0 would never advance the slab counter.
  const int block = std::max(1, run.block);
  const int depth = std::max(1, run.slab_depth);
  const size_t pixels = static_cast<size_t>(width) * height;
  const size_t filtered_size = static_cast<size_t>(FdkFilteredSize(geometry.width, height));
  std::vector<float> filtered(filtered_size * static_cast<size_t>(block));
  std::vector<const float*> images(static_cast<size_t>(block));
  // The pointers are set once and stay valid because filtered is never resized; each round
  // overwrites the same slots.
  for (int k = 0; k < block; ++k) images[static_cast<size_t>(k)] = &filtered[filtered_size * k];
  volume->assign(static_cast<size_t>(n) * n * n, 0.0f);
  const int used = geometry.used_count();
  // With 30 used projections and a block of 7, rounds start at 0, 7, 14, 21 and 28, and the last
  // holds 2. With none used, the volume stays zero and the call succeeds.
  for (int first = 0; first < used; first += block) {
    const int round = std::min(block, used - first);
    std::atomic<bool> scratch_failed{false};
    OnThreads(threads, [&](int t) {
      auto scratch = filter->NewScratch();
      if (!scratch) {
        scratch_failed = true;
        return;
      }
      for (int k = t; k < round; k += threads) {
        // first + k counts used projections, while g is the index in the loaded scan; they differ
        // under decimation, where a step of 3 maps used projection 1 to loaded projection 3.
        const int g = geometry.projection[static_cast<size_t>(first + k)];
        filter->Filter(projections.data() + pixels * static_cast<size_t>(g), scratch.get(),
                       &filtered[filtered_size * k], first + k);
      }
    });
    // Checked after the join and before backprojection, since a thread without scratch leaves its
    // slots unfilled or holding the previous round's images.
    if (scratch_failed) {
      *error = "not enough memory";
      return 1;
    }
    std::atomic<int> next_slab{0};
    OnThreads(threads, [&](int) {
      for (;;) {
        // Each fetch_add hands out a distinct first plane. With n = 40 and depth 3 the last slab
        // starts at 39 and is cut to one plane. The join after this loop completes the round
        // before its images are overwritten, which also keeps each voxel's additions in projection
        // order.
        const int z = next_slab.fetch_add(depth);
        if (z >= n) return;
        BackprojectFdkSlab(geometry, z, std::min(n, z + depth), first, round, images.data(),
                           volume->data());
      }
    });
  }
  return 0;
}

std::vector<double> GroundTruthDensity(int n) {
  const std::vector<int32_t> truth = PhantomGroundTruth(n);
  std::vector<double> density(truth.size());
  // The integer truth is in thousandths, so 1020 becomes 1.02.
  for (size_t i = 0; i < truth.size(); ++i) density[i] = truth[i] / 1000.0;
  return density;
}

const std::vector<Ball>& ScatteredBalls() {
  static const std::vector<Ball> balls = {
      {0.45, 0.3, 0.55, 0.12, 1.0},  {-0.4, 0.35, 0.5, 0.1, 0.8},  {0.3, -0.45, -0.55, 0.14, 0.6},
      {-0.35, -0.3, -0.6, 0.1, 1.0}, {0.0, 0.5, 0.05, 0.15, 0.5},  {0.55, 0.0, -0.2, 0.1, 0.7},
      {-0.5, -0.1, 0.25, 0.12, 0.9}, {0.05, -0.05, 0.0, 0.2, 0.4},
  };
  return balls;
}

// Sums density times chord length over the balls, counting only the part of each chord between a
// and b. From (-2,0,0) to (2,0,0) through a ball of radius 0.5 and density 0.8 at the origin, p =
// -2, q = 3.75 and disc = 0.25, so t runs from 1.5 to 2.5 and adds 0.8.
double BallsLineIntegral(const std::vector<Ball>& balls, const double a[3], const double b[3]) {
  const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (length == 0.0) return 0.0;
  double sum = 0.0;
  for (const Ball& ball : balls) {
    // |a - c + t d / length|^2 = r^2 for the distance t along the segment.
    const double o[3] = {a[0] - ball.x, a[1] - ball.y, a[2] - ball.z};
    const double p = (o[0] * d[0] + o[1] * d[1] + o[2] * d[2]) / length;
    const double q = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - ball.radius * ball.radius;
    const double disc = p * p - q;
    // A line that misses or just touches the ball has no chord, and a negative disc must not reach
    // the square root.
    if (disc <= 0.0) continue;
    const double t1 = std::max(0.0, -p - std::sqrt(disc));
    const double t2 = std::min(length, -p + std::sqrt(disc));
    if (t2 > t1) sum += ball.density * (t2 - t1);
  }
  return sum;
}

std::vector<double> BallsGroundTruth(const std::vector<Ball>& balls, int n) {
  std::vector<double> truth(static_cast<size_t>(n) * n * n);
  const double step = 2.0 / n;
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        double sum = 0.0;
        for (int s = 0; s < 8; ++s) {
          // The low three bits of s pick the quarter or three-quarter point on each axis; for n =
          // 2 and x = 0, px is -0.75 or -0.25.
          const double px = -1.0 + (x + 0.25 + 0.5 * (s & 1)) * step;
          const double py = -1.0 + (y + 0.25 + 0.5 * ((s >> 1) & 1)) * step;
          const double pz = -1.0 + (z + 0.25 + 0.5 * ((s >> 2) & 1)) * step;
          for (const Ball& ball : balls) {
            const double dx = px - ball.x, dy = py - ball.y, dz = pz - ball.z;
            if (dx * dx + dy * dy + dz * dz <= ball.radius * ball.radius) sum += ball.density;
          }
        }
        truth[(static_cast<size_t>(z) * n + y) * n + x] = sum / 8.0;
      }
    }
  }
  return truth;
}

std::vector<uint8_t> InteriorMask(const std::vector<double>& truth, int n) {
  std::vector<uint8_t> mask(truth.size(), 0);
  auto at = [&](int x, int y, int z) { return truth[(static_cast<size_t>(z) * n + y) * n + x]; };
  // Half axes and centre of the skull's outer ellipsoid, in voxel-side units.
  constexpr double kA = 0.69, kB = 0.92, kC = 0.81;
  // The margin of 2 keeps the block's reads inside the cube; voxels in the margin stay 0, and so
  // does the whole mask when n is below 5.
  for (int z = 2; z < n - 2; ++z) {
    for (int y = 2; y < n - 2; ++y) {
      for (int x = 2; x < n - 2; ++x) {
        const double value = at(x, y, z);
        bool flat = true;
        for (int dz = -2; dz <= 2 && flat; ++dz) {
          for (int dy = -2; dy <= 2 && flat; ++dy) {
            for (int dx = -2; dx <= 2 && flat; ++dx) {
              // Exact comparison works for densities from GroundTruthDensity, because equal
              // integers divided by 1000 give identical doubles.
              flat = at(x + dx, y + dy, z + dz) == value;
            }
          }
        }
        if (!flat) continue;
        // Every corner of the block inside the head.
        bool inside = true;
        for (int corner = 0; corner < 8 && inside; ++corner) {
          // Voxel x spans x to x + 1, so the block reaches from x - 2 to x + 3. An ellipsoid is
          // convex, so eight corners inside put the whole block inside.
          const double px = (x + ((corner & 1) ? 3.0 : -2.0)) * 2.0 / n - 1.0;
          const double py = (y + ((corner & 2) ? 3.0 : -2.0)) * 2.0 / n - 1.0;
          const double pz = (z + ((corner & 4) ? 3.0 : -2.0)) * 2.0 / n - 1.0;
          inside = (px * px) / (kA * kA) + (py * py) / (kB * kB) + (pz * pz) / (kC * kC) < 1.0;
        }
        mask[(static_cast<size_t>(z) * n + y) * n + x] = inside ? 1 : 0;
      }
    }
  }
  return mask;
}

// The first pass gathers sums for the fit, the second measures what the fit leaves. A volume of
// exactly twice the truth gives a = 0.5 and b = 0 with no error, so overall scale and offset are
// not penalised. truth must not be empty, and both cubes need n^3 values.
Accuracy MeasureAccuracy(const std::vector<float>& volume, const std::vector<double>& truth, int n,
                         const std::vector<uint8_t>& interior) {
  Accuracy result;
  const size_t count = static_cast<size_t>(n) * n * n;
  double sv = 0, st = 0, svv = 0, stt = 0, svt = 0;
  double lo = truth[0], hi = truth[0];
  for (size_t i = 0; i < count; ++i) {
    const double v = volume[i], t = truth[i];
    sv += v;
    st += t;
    svv += v * v;
    stt += t * t;
    svt += v * t;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  const double m = static_cast<double>(count);
  const double cov = svt - sv * st / m;
  const double var_v = svv - sv * sv / m;
  const double var_t = stt - st * st / m;
  // A constant volume has no slope to fit; a = 0 then makes b the mean of the truth.
  result.a = var_v > 0 ? cov / var_v : 0.0;
  result.b = (st - result.a * sv) / m;
  result.correlation = var_v > 0 && var_t > 0 ? cov / std::sqrt(var_v * var_t) : 0.0;
  double sum_whole = 0, sum_interior = 0;
  int64_t interior_count = 0;
  for (size_t i = 0; i < count; ++i) {
    const double e = result.a * volume[i] + result.b - truth[i];
    sum_whole += e * e;
    if (!interior.empty() && interior[i]) {
      sum_interior += e * e;
      ++interior_count;
    }
  }
  // A constant truth has no range, so its errors are reported undivided.
  const double range = hi > lo ? hi - lo : 1.0;
  result.rmse_whole = std::sqrt(sum_whole / m) / range;
  result.rmse_interior = interior_count > 0
                             ? std::sqrt(sum_interior / static_cast<double>(interior_count)) / range
                             : 0.0;
  result.interior_count = interior_count;
  return result;
}

}  // namespace varnock::test_support
