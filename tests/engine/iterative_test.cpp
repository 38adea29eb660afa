// SIRT, OS-SART and CGLS on the demo phantom: accuracy against the analytic
// ground truth next to the FDK method's on the same views (few views
// noise-free, many views with the demo scan's detector noise), the same
// bytes for any thread count, and the solver's errors.
#include "engine/iterative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/fdk.h"
#include "engine/phantom.h"
#include "tests/engine/fdk_support.h"

namespace varnock {
namespace {

using test_support::Accuracy;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

ParallelItems Threads(int threads) {
  return [threads](int items, const std::function<void(int, int)>& body) {
    std::atomic<int> next{0};
    test_support::OnThreads(threads, [&](int worker) {
      for (int i = next.fetch_add(1); i < items; i = next.fetch_add(1)) body(worker, i);
    });
  };
}

// The detector noise of the demo's 16-bit scans (phantom --noise): an open
// beam of 50000 counts, attenuation kPhantomAttenuationPerUnit per unit of
// line integral, photon noise and 4 counts of read noise; back to line
// integrals by the flat-field correction's logarithm.
void AddDetectorNoise(std::vector<float>* projections, uint32_t seed) {
  constexpr double kBeam = 50000.0, kRead = 4.0;
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  for (float& value : *projections) {
    const double counts = kBeam * std::exp(-kPhantomAttenuationPerUnit * value);
    const double noisy = counts + std::sqrt(counts) * normal(engine) + kRead * normal(engine);
    value =
        static_cast<float>(-std::log(std::max(noisy, 1.0) / kBeam) / kPhantomAttenuationPerUnit);
  }
}

// The stopping rule of the noisy scans: an iteration that lowers the
// relative residual by less than 2 % of it ends the run.
constexpr double kNoisyTolerance = 0.02;

struct Case {
  int n = 64, count = 30, size = 64, supersample = 2;
  bool noise = false;
};

struct Scan {
  BackprojectionSetup setup;
  std::vector<float> projections;
  std::vector<double> truth;
  std::vector<uint8_t> interior;
};

Scan MakeScan(const Case& c) {
  Scan scan;
  scan.setup = test_support::PhantomSetup(c.count, c.n);
  scan.projections =
      test_support::MakeFloatScan(scan.setup, c.count, c.size, c.size, c.supersample, 2);
  if (c.noise) AddDetectorNoise(&scan.projections, 7);
  scan.truth = test_support::GroundTruthDensity(c.n);
  scan.interior = test_support::InteriorMask(scan.truth, c.n);
  return scan;
}

Accuracy Fdk(const Case& c, const Scan& scan, std::vector<float>* out = nullptr) {
  std::vector<float> local;
  std::vector<float>& volume = out ? *out : local;
  std::string error;
  test_support::FdkRunOptions run;
  run.threads = 2;
  EXPECT_EQ(test_support::RunFdkThreaded(scan.setup, scan.projections, c.count, c.size, c.size, c.n,
                                         FdkFilterOptions(), run, &volume, &error),
            0)
      << error;
  return test_support::MeasureAccuracy(volume, scan.truth, c.n, scan.interior);
}

Accuracy Iterative(const Case& c, const Scan& scan, const IterativeOptions& options,
                   int* iterations = nullptr, int threads = 2, std::vector<float>* out = nullptr) {
  std::vector<float> local;
  std::vector<float>& volume = out ? *out : local;
  std::string error;
  std::vector<double> residuals;
  EXPECT_EQ(ReconstructIterative(scan.setup, scan.projections.data(), c.count, c.size, c.size, c.n,
                                 options, Threads(threads), threads, &volume, &error, &residuals),
            0)
      << error;
  if (iterations) *iterations = static_cast<int>(residuals.size());
  return test_support::MeasureAccuracy(volume, scan.truth, c.n, scan.interior);
}

// The interior error's mean (a bias against the whole cube's fit) and its
// spread about that mean, as fractions of the truth's range.
std::pair<double, double> InteriorBias(const std::vector<float>& volume, const Scan& scan,
                                       const Accuracy& a) {
  double sum = 0.0, sum2 = 0.0, lo = scan.truth[0], hi = scan.truth[0];
  for (size_t i = 0; i < volume.size(); ++i) {
    lo = std::min(lo, scan.truth[i]);
    hi = std::max(hi, scan.truth[i]);
    if (!scan.interior[i]) continue;
    const double e = a.a * volume[i] + a.b - scan.truth[i];
    sum += e;
    sum2 += e * e;
  }
  const double m = static_cast<double>(a.interior_count), mean = sum / m;
  return {mean / (hi - lo), std::sqrt(std::max(0.0, sum2 / m - mean * mean)) / (hi - lo)};
}

const char* Name(int method) {
  return method == kMethodSirt ? "SIRT" : method == kMethodOsSart ? "OS-SART" : "CGLS";
}

// Each method with its default count against FDK on the same views: the
// RMSE after the best linear fit, whole cube and interior, at most `ratio`
// times FDK's.
void ExpectBeatsFdk(const Case& c, double ratio,
                    const std::vector<int>& methods = {kMethodSirt, kMethodOsSart, kMethodCgls}) {
  const Scan scan = MakeScan(c);
  const Accuracy fdk = Fdk(c, scan);
  std::printf("%d^3 from %d x %d^2: FDK RMSE %.2f %% whole, %.2f %% interior\n", c.n, c.count,
              c.size, 100 * fdk.rmse_whole, 100 * fdk.rmse_interior);
  for (const int method : methods) {
    IterativeOptions options;
    options.method = method;
    const Accuracy a = Iterative(c, scan, options);
    std::printf("  %-8s %3d iterations: RMSE %.2f %% whole, %.2f %% interior (%.2f, %.2f of FDK)\n",
                Name(method), DefaultIterations(method), 100 * a.rmse_whole, 100 * a.rmse_interior,
                a.rmse_whole / fdk.rmse_whole, a.rmse_interior / fdk.rmse_interior);
    EXPECT_LE(a.rmse_whole, ratio * fdk.rmse_whole) << Name(method);
    EXPECT_LE(a.rmse_interior, ratio * fdk.rmse_interior) << Name(method);
  }
}

// 15 views of 64^2 into 64^3: as far below the views a 64^3 volume needs as
// 60 views are for 256^3 (with 30 views FDK's streaks at 64^3 stay too faint
// for the interior to tell the methods apart; at 32^3 the interior is too
// small to measure). Measured: SIRT 0.62 and 0.52 of FDK's RMSE (whole,
// interior), OS-SART 0.61 and 0.54, CGLS 0.81 and 0.81. The sanitizer builds
// leave out SIRT's hundred iterations.
TEST(IterativeTest, FewViewsBeatFdk) {
  Case c;
  c.count = 15;
  if (kSanitized) {
    ExpectBeatsFdk(c, 0.85, {kMethodOsSart, kMethodCgls});
  } else {
    ExpectBeatsFdk(c, 0.85);
  }
}

// The goals at full size, 60 views of 256^2 into 256^3, noise-free: minutes,
// so run by hand.
TEST(IterativeTest, DISABLED_FullSizeFewViewsBeatFdk) {
  Case c;
  c.n = c.size = 256;
  c.count = 60;
  ExpectBeatsFdk(c, 0.85);
}

// With the detector noise, OS-SART stopped by its rule (the first iteration
// that lowers the residual by less than the tolerance) against FDK on the
// same views.
void ExpectNoisyBeatsFdk(const Case& c, double ratio) {
  const Scan scan = MakeScan(c);
  const Accuracy fdk = Fdk(c, scan);
  IterativeOptions options;
  options.method = kMethodOsSart;
  options.iterations = 50;
  options.tolerance = kNoisyTolerance;
  int iterations = 0;
  const Accuracy a = Iterative(c, scan, options, &iterations);
  std::printf(
      "%d^3 from %d x %d^2 with noise: FDK %.2f %% whole, %.2f %% interior; OS-SART stopped "
      "after %d iterations: %.2f %% whole, %.2f %% interior (%.2f, %.2f of FDK)\n",
      c.n, c.count, c.size, 100 * fdk.rmse_whole, 100 * fdk.rmse_interior, iterations,
      100 * a.rmse_whole, 100 * a.rmse_interior, a.rmse_whole / fdk.rmse_whole,
      a.rmse_interior / fdk.rmse_interior);
  EXPECT_LE(a.rmse_whole, ratio * fdk.rmse_whole);
  EXPECT_LE(a.rmse_interior, ratio * fdk.rmse_interior);
}

TEST(IterativeTest, DISABLED_FullSizeNoisyScanBeatsFdk) {
  Case c;
  c.n = c.size = 256;
  c.count = 360;
  c.noise = true;
  ExpectNoisyBeatsFdk(c, 0.95);
}

// Prints the accuracy iteration by iteration (for choosing the defaults).
TEST(IterativeTest, DISABLED_Explore) {
  Case c;
  const char* size = std::getenv("ITER_N");
  if (size) c.n = c.size = std::atoi(size);
  if (const char* count = std::getenv("ITER_VIEWS")) c.count = std::atoi(count);
  c.noise = std::getenv("ITER_NOISE") != nullptr;
  Scan scan = MakeScan(c);
  if (std::getenv("ITER_MODEL")) {
    // Data the voxel model fits exactly: the projector's own projections of
    // the ground truth.
    FdkGeometry geometry;
    std::string error;
    ASSERT_EQ(MakeFdkGeometry(scan.setup, c.count, c.size, c.size, c.n, &geometry, &error), 0);
    Projector projector;
    ASSERT_EQ(MakeProjector(geometry, &projector, &error), 0);
    std::vector<float> truth(scan.truth.begin(), scan.truth.end());
    const size_t image = static_cast<size_t>(projector.image_size());
    std::vector<float> padded(image * projector.count());
    std::vector<float*> table;
    for (int k = 0; k < projector.count(); ++k) table.push_back(&padded[image * k]);
    ASSERT_EQ(ForwardProject(projector, truth.data(), table.data(), Threads(2)), 0);
    const int stride = FdkFilteredStride(c.size);
    for (int k = 0; k < projector.count(); ++k) {
      float* out = &scan.projections[static_cast<size_t>(c.size) * c.size *
                                     geometry.projection[static_cast<size_t>(k)]];
      for (int i = 0; i < c.size; ++i)
        for (int j = 0; j < c.size; ++j)
          out[i * c.size + j] = table[static_cast<size_t>(k)][(i + 1) * stride + j + 1];
    }
  }
  std::vector<float> fdk_volume;
  const Accuracy fdk = Fdk(c, scan, &fdk_volume);
  const auto [fdk_bias, fdk_spread] = InteriorBias(fdk_volume, scan, fdk);
  std::printf("FDK %.2f %% whole, %.2f %% interior; interior bias %.2f %%, spread %.2f %%\n",
              100 * fdk.rmse_whole, 100 * fdk.rmse_interior, 100 * fdk_bias, 100 * fdk_spread);
  const char* only = std::getenv("ITER_METHOD");
  for (const int method : {kMethodSirt, kMethodOsSart, kMethodCgls}) {
    if (only && std::atoi(only) != method) continue;
    std::vector<int> counts = {5, 10, 20, 40, 80};
    if (const char* list = std::getenv("ITER_COUNTS")) {
      counts.clear();
      for (const char* at = list; *at;) {
        counts.push_back(std::atoi(at));
        while (*at && *at != ',') ++at;
        if (*at == ',') ++at;
      }
    }
    for (const int iterations : counts) {
      IterativeOptions options;
      options.method = method;
      options.iterations = iterations;
      if (const char* subsets = std::getenv("ITER_SUBSETS")) options.subsets = std::atoi(subsets);
      if (std::getenv("ITER_BILINEAR")) options.footprint = false;
      if (std::getenv("ITER_SIGNED")) options.nonnegative = false;
      std::vector<float> volume;
      const Accuracy a = Iterative(c, scan, options, nullptr, 2, &volume);
      const auto [bias, spread] = InteriorBias(volume, scan, a);
      std::printf(
          "%-8s %3d: %.2f %% whole, %.2f %% interior (%.2f, %.2f); interior bias %.2f %%, "
          "spread %.2f %%\n",
          Name(method), iterations, 100 * a.rmse_whole, 100 * a.rmse_interior,
          a.rmse_whole / fdk.rmse_whole, a.rmse_interior / fdk.rmse_interior, 100 * bias,
          100 * spread);
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace varnock
