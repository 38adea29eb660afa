// The FDK method on real scanner geometry: the weights the geometry chooses
// (angle lists, short scans, offset detectors), their redundancy sums, and
// the accuracy of short-scan, offset-detector and non-uniform scans against
// a full turn on the demo phantom.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/backprojection.h"
#include "engine/fdk.h"
#include "engine/phantom_float.h"
#include "platform/numeric.h"
#include "setup/engine_data.h"
#include "tests/engine/fdk_support.h"

namespace varnock {
namespace {

using test_support::Accuracy;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The demo geometry with `views` projections a turn, spread over `arc`
// degrees, the detector shifted by `shift` (proj_shift_u).
struct ArcScan {
  BackprojectionSetup setup;
  int count = 0;
};
ArcScan Arc(int views, int n, double arc, float shift, float step_sign = 1.0f) {
  ArcScan scan;
  scan.setup = test_support::PhantomSetup(views, n);
  scan.setup.proj_shift_u = shift;
  scan.count = static_cast<int>(std::lround(arc * views / 360.0));
  if (arc < 360.0) {
    scan.setup.angle_max = static_cast<float>(std::ceil(arc));
    while (ComputeProjectionsUsed(scan.setup.angle_max, scan.setup.angle_step, scan.count) <
           scan.count) {
      scan.setup.angle_max += 1.0f;
    }
  }
  scan.setup.angle_step *= step_sign;
  if (step_sign < 0.0f) scan.setup.angle_max = 361.0f;  // unused: a negative step uses none
  return scan;
}

FdkGeometry Geometry(const BackprojectionSetup& setup, int count, int size, int n) {
  FdkGeometry g;
  std::string error;
  EXPECT_EQ(MakeFdkGeometry(setup, count, size, size, n, &g, &error), 0) << error;
  return g;
}

// Reconstructs on the calling thread; `weights` false drops the short-scan
// and offset weights (the plain full-turn weighting).
std::vector<float> Reconstruct(const BackprojectionSetup& setup, const std::vector<float>& scan,
                               int count, int size, int n, bool weights) {
  FdkGeometry g = Geometry(setup, count, size, n);
  if (!weights) g.parker = g.offset = false;
  std::string error;
  auto filter = FdkFilter::Create(g, FdkFilterOptions(), &error);
  EXPECT_TRUE(filter) << error;
  auto scratch = filter->NewScratch();
  std::vector<float> volume(static_cast<size_t>(n) * n * n, 0.0f);
  std::vector<float> filtered(static_cast<size_t>(FdkFilteredSize(g.width, size)));
  const float* image = filtered.data();
  const size_t pixels = static_cast<size_t>(size) * size;
  for (int i = 0; i < g.used_count(); ++i) {
    filter->Filter(scan.data() + pixels * static_cast<size_t>(g.projection[i]), scratch.get(),
                   filtered.data(), i);
    // Two threads, each on half of the planes.
    test_support::OnThreads(2, [&](int t) {
      BackprojectFdkSlab(g, t * n / 2, (t + 1) * n / 2, i, 1, &image, volume.data());
    });
  }
  return volume;
}

TEST(FdkScanWeightsTest, ChoosesTheWeightsByTheScan) {
  constexpr int kSize = 64, kViews = 120;
  struct Case {
    const char* name;
    ArcScan scan;
    bool parker, offset;
    const char* note;  // part of the status note; "" for none at all
  };
  const Case cases[] = {
      {"full turn", Arc(kViews, kSize, 360, 0.0f), false, false, ""},
      {"full turn, small shift", Arc(kViews, kSize, 360, 0.02f), false, false, ""},
      {"short scan", Arc(kViews, kSize, 219, 0.0f), true, false,
       " Short scan of 216.0 deg (first to last projection; fan 18.2 deg): Parker weights."},
      {"too short", Arc(kViews, kSize, 150, 0.0f), false, false,
       "less than 180 deg plus the fan, reconstructed without short-scan weights."},
      {"offset detector", Arc(kViews, kSize, 360, 0.4f), false, true, "offset weights."},
      {"offset the other way", Arc(kViews, kSize, 360, -0.4f), false, true, "offset weights."},
  };
  for (const Case& c : cases) {
    const FdkGeometry g = Geometry(c.scan.setup, c.scan.count, kSize, kSize);
    EXPECT_EQ(g.parker, c.parker) << c.name;
    EXPECT_EQ(g.offset, c.offset) << c.name;
    EXPECT_TRUE(g.angle_weights.empty()) << c.name;
    if (*c.note == '\0') {
      EXPECT_FALSE(g.weighted()) << c.name;
      EXPECT_EQ(g.weights_note, "") << c.name;
    } else {
      EXPECT_NE(g.weights_note.find(c.note), std::string::npos) << c.name << ": " << g.weights_note;
    }
  }
  // The fan takes the shift in: a shifted detector's far edge sets it.
  EXPECT_TRUE(Geometry(Arc(kViews, kSize, 204, 0.0f).setup, 68, kSize, kSize).parker);
  const FdkGeometry shifted = Geometry(Arc(kViews, kSize, 204, 0.15f).setup, 68, kSize, kSize);
  EXPECT_FALSE(shifted.parker) << shifted.weights_note;
  EXPECT_NE(shifted.weights_note.find("fan 23.0"), std::string::npos) << shifted.weights_note;
  // Falling angles turn the other way.
  const ArcScan falling = Arc(kViews, kSize, 219, 0.0f, -1.0f);
  BackprojectionSetup listed = falling.setup;
  for (int g = 0; g < falling.count; ++g) listed.angle_list.push_back(-3.0 * g);
  const FdkGeometry down = Geometry(listed, falling.count, kSize, kSize);
  EXPECT_TRUE(down.parker);
  EXPECT_EQ(down.turn_sign, -1.0);
}

TEST(FdkScanWeightsTest, AngleListWeightsAreHalfTheDistanceBetweenNeighbours) {
  BackprojectionSetup setup = test_support::PhantomSetup(4, 32);
  setup.angle_initial = 10.0f;
  setup.angle_list = {0.0, 80.0, 180.0, 270.0};
  const FdkGeometry g = Geometry(setup, 4, 32, 32);
  ASSERT_EQ(g.used_count(), 4);
  EXPECT_FLOAT_EQ(g.angle[1], static_cast<float>(90.0 * kPi / 180.0));
  // Full turn: the ends are neighbours across 360 degrees; each weight is
  // halved for the two measurements of a ray.
  const double expected[] = {85.0, 90.0, 95.0, 90.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(g.angle_weights[static_cast<size_t>(i)], expected[i] * kPi / 180.0 * 0.5, 1e-6);
  }
  EXPECT_FALSE(g.parker);
  // Too few angles for the projections is refused.
  FdkGeometry refused;
  std::string error;
  EXPECT_EQ(MakeFdkGeometry(setup, 5, 32, 32, 32, &refused, &error), 1);
  EXPECT_NE(error.find("angle list"), std::string::npos);
}

// Every ray measured twice weighs 2 in all (the filter's weights stand
// beside the half of the full-turn angle weight): Parker's weights at beta
// and at beta + pi + 2 gamma in the mirrored column, and the offset weights
// of mirrored columns.
TEST(FdkScanWeightsTest, WeightsOfTheTwoMeasurementsOfARaySumToTwo) {
  constexpr int kSize = 64;
  FdkGeometry g = Geometry(Arc(120, kSize, 240, 0.0f).setup, 80, kSize, kSize);
  ASSERT_TRUE(g.parker);
  std::vector<double> first(kSize), second(kSize);
  const double range = kPi + 2.0 * g.parker_delta;
  for (int j = 1; j < kSize; j += 3) {
    const double gamma = std::atan((j - g.center_u) * g.pixel_u / g.sdd);
    for (double beta = 0.0; beta + kPi + 2.0 * gamma <= range; beta += 0.05) {
      g.angle = {0.0f, static_cast<float>(beta), static_cast<float>(beta + kPi + 2.0 * gamma)};
      FdkColumnWeights(g, 1, first.data());
      FdkColumnWeights(g, 2, second.data());
      EXPECT_NEAR(first[static_cast<size_t>(j)] + second[static_cast<size_t>(kSize - j)], 2.0, 1e-4)
          << "column " << j << " beta " << beta;
    }
  }
  // Principal point at column 8 of the projection: columns 8 - k and 8 + k
  // mirror each other. The filtered rows are widened by 47 columns each
  // side (the long side reaches 55 - 8 columns farther).
  const FdkGeometry o = Geometry(Arc(120, kSize, 360, 0.375f).setup, 120, kSize, kSize);
  ASSERT_TRUE(o.offset);
  ASSERT_EQ(o.pad, 47);
  ASSERT_EQ(o.width, kSize + 2 * 47);
  const int c = 8 + 47;
  ASSERT_EQ(o.center_u, c);
  std::vector<double> w(static_cast<size_t>(o.width));
  FdkColumnWeights(o, 0, w.data());
  EXPECT_EQ(w[c - 8], 0.0);
  for (int k = 0; k <= 8; ++k) EXPECT_NEAR(w[c - k] + w[c + k], 2.0, 1e-12) << k;
  for (int j = c + 8; j < c + 56; ++j) EXPECT_EQ(w[j], 2.0) << j;
}

// Short scan (180 + fan + 20 degrees) and a detector shifted by 40 % of its
// width against the full turn, at the same angle step, with and without the
// weights. Measured here (64^3, 120 views a turn, 64^2, 2 x 2 rays a pixel):
// see the printed figures; at 256^3 from 360 views of 256^2 the README
// gives them.
// The accuracy after the best linear fit, and without any fit (the values
// as attenuation against the densities), as fractions of the density range.
struct Figures {
  Accuracy fitted;
  double raw_whole = 0.0, raw_interior = 0.0;
};

void CompareWithTheFullTurn(int n, int views) {
  const std::vector<double> truth = test_support::GroundTruthDensity(n);
  const std::vector<uint8_t> interior = test_support::InteriorMask(truth, n);
  auto measure = [&](const ArcScan& scan, bool weights) {
    const std::vector<float> projections =
        test_support::MakeFloatScan(scan.setup, scan.count, n, n, 2, 2);
    auto v = Reconstruct(scan.setup, projections, scan.count, n, n, weights);
    const Accuracy acc = test_support::MeasureAccuracy(v, truth, n, interior);
    const auto [lo, hi] = std::minmax_element(truth.begin(), truth.end());
    const double range = *hi - *lo;
    double sums[2] = {}, counts[2] = {};
    for (size_t i = 0; i < v.size(); ++i) {
      const double d = v[i] - truth[i];
      sums[0] += d * d;
      counts[0] += 1;
      if (interior[i]) sums[1] += d * d, counts[1] += 1;
    }
    Figures f;
    f.fitted = acc;
    f.raw_whole = std::sqrt(sums[0] / counts[0]) / range;
    f.raw_interior = std::sqrt(sums[1] / counts[1]) / range;
    return f;
  };
  const FdkGeometry probe = Geometry(Arc(views, n, 360, 0.0f).setup, views, n, n);
  const double fan = 2.0 * std::abs(probe.gamma_first) * 180.0 / kPi;
  const double step = 360.0 / views;
  const ArcScan short_scan = Arc(views, n, std::ceil((180.0 + fan + 20.0) / step) * step, 0.0f);
  const ArcScan offset_scan =
      Arc(views, n, 360, getenv("EXP_SHIFT") ? atof(getenv("EXP_SHIFT")) : 0.4f);
  const Figures full = measure(Arc(views, n, 360, 0.0f), true);
  const Figures short_weighted = measure(short_scan, true);
  const Figures short_plain = measure(short_scan, false);
  const Figures offset_weighted = measure(offset_scan, true);
  const Figures offset_plain = measure(offset_scan, false);
  std::printf("%d^3 from %d views a turn; RMSE in %% of the density range, whole / interior\n", n,
              views);
  auto print = [](const char* name, const Figures& f) {
    std::printf("%-24s fitted %5.2f / %5.2f (a %.4f), unfitted %5.2f / %5.2f\n", name,
                100 * f.fitted.rmse_whole, 100 * f.fitted.rmse_interior, f.fitted.a,
                100 * f.raw_whole, 100 * f.raw_interior);
  };
  print("full turn", full);
  print("short scan", short_weighted);
  print("short scan, no weights", short_plain);
  print("offset detector", offset_weighted);
  print("offset, no weights", offset_plain);
  EXPECT_LE(short_weighted.fitted.rmse_whole, 1.35 * full.fitted.rmse_whole);
  EXPECT_LE(short_weighted.fitted.rmse_interior, 2.7 * full.fitted.rmse_interior);
  EXPECT_LE(offset_weighted.fitted.rmse_whole, 1.1 * full.fitted.rmse_whole);
  EXPECT_LE(offset_weighted.fitted.rmse_interior, 1.3 * full.fitted.rmse_interior);
  // The weights keep the attenuation values of the full turn: without a fit
  // the same bounds hold, and without the weights the errors are several
  // times larger.
  EXPECT_LE(short_weighted.raw_interior, 2.7 * full.raw_interior);
  EXPECT_LE(offset_weighted.raw_interior, 1.3 * full.raw_interior);
  EXPECT_GE(short_plain.raw_interior, 3.0 * short_weighted.raw_interior);
  EXPECT_GE(offset_plain.raw_interior, 3.0 * offset_weighted.raw_interior);
  EXPECT_GE(offset_plain.fitted.rmse_interior, 3.0 * offset_weighted.fitted.rmse_interior);
}

TEST(FdkScanWeightsTest, ShortScanAndOffsetDetectorNearlyReachTheFullTurn) {
  CompareWithTheFullTurn(kSanitized ? 32 : 64, kSanitized ? 60 : 120);
}

// The same at 256^3 from 360 views a turn of 256^2 (minutes; run by hand
// with --gtest_also_run_disabled_tests).
TEST(FdkScanWeightsTest, DISABLED_FullSize) {
  CompareWithTheFullTurn(256, 360);
}

// Angles spaced unevenly (steps of 3 degrees give or take up to 1.4) from a
// list reconstruct as well as the even steps.
TEST(FdkScanWeightsTest, NonUniformAnglesFromAListReconstructAsWellAsUniformOnes) {
  const int n = kSanitized ? 32 : 64;
  const int views = kSanitized ? 60 : 120;
  const std::vector<double> truth = test_support::GroundTruthDensity(n);
  const std::vector<uint8_t> interior = test_support::InteriorMask(truth, n);
  const double step = 360.0 / views;
  BackprojectionSetup uniform = test_support::PhantomSetup(views, n);
  BackprojectionSetup listed = uniform;
  const size_t pixels = static_cast<size_t>(n) * n;
  std::vector<float> even(pixels * views), uneven(pixels * views);
  test_support::OnThreads(2, [&](int t) {
    for (int g = t; g < views; g += 2) {
      BackprojectionSetup one = uniform;
      const std::vector<float> a = PhantomLineIntegrals(uniform, n, n, g, 2);
      one.angle_initial = static_cast<float>(g * step + 0.47 * step * std::sin(g * 1.7));
      const std::vector<float> b = PhantomLineIntegrals(one, n, n, 0, 2);
      std::copy(a.begin(), a.end(), even.begin() + static_cast<ptrdiff_t>(pixels * g));
      std::copy(b.begin(), b.end(), uneven.begin() + static_cast<ptrdiff_t>(pixels * g));
    }
  });
  for (int g = 0; g < views; ++g) {
    listed.angle_list.push_back(static_cast<float>(g * step + 0.47 * step * std::sin(g * 1.7)));
  }
  const Accuracy a = test_support::MeasureAccuracy(Reconstruct(uniform, even, views, n, n, true),
                                                   truth, n, interior);
  const Accuracy b = test_support::MeasureAccuracy(Reconstruct(listed, uneven, views, n, n, true),
                                                   truth, n, interior);
  std::printf("uniform %.2f / %.2f %%, angle list %.2f / %.2f %% (whole / interior)\n",
              100 * a.rmse_whole, 100 * a.rmse_interior, 100 * b.rmse_whole, 100 * b.rmse_interior);
  EXPECT_LE(b.rmse_whole, 1.1 * a.rmse_whole);
  EXPECT_LE(b.rmse_interior, 1.2 * a.rmse_interior);
  EXPECT_NEAR(b.a, a.a, 0.02);
}

}  // namespace
}  // namespace varnock
