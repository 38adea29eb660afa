// The FDK method's parts: windows, the discrete ramp and its zero padding,
// the geometry derived from a setup, the vectorised row kernel against its
// plain reference on every instruction set, and the independence of the
// result from the number of threads and the cut of the work items.
#include "engine/fdk.h"

#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/backprojection.h"
#include "engine/fdk_kernel.h"
#include "engine/phantom.h"
#include "engine/phantom_float.h"
#include "platform/numeric.h"
#include "tests/engine/fdk_support.h"

namespace varnock {
namespace {

// ---- windows and the ramp -----------------------------------------------------------

struct WindowCase {
  FdkWindow window;
  double f, cutoff, expected;
};

// Textbook values: at the cut-off Shepp-Logan is 2/pi, Hamming 0.08, Hann
// and cosine 0; half way Shepp-Logan is sin(pi/4)/(pi/4), cosine cos(pi/4),
// Hamming 0.54, Hann 0.5; a cut-off of 0.5 stretches the window to end at
// half the Nyquist frequency and leaves zero above it.
const WindowCase kWindowCases[] = {
    {FdkWindow::kRamLak, 0.0, 1.0, 1.0},
    {FdkWindow::kRamLak, 1.0, 1.0, 1.0},
    {FdkWindow::kRamLak, 0.81, 0.8, 0.0},
    {FdkWindow::kSheppLogan, 0.0, 1.0, 1.0},
    {FdkWindow::kSheppLogan, 0.5, 1.0, 0.90031631615710606},
    {FdkWindow::kSheppLogan, 1.0, 1.0, 2.0 / kPi},
    {FdkWindow::kCosine, 0.5, 1.0, 0.70710678118654752},
    {FdkWindow::kCosine, 1.0, 1.0, 0.0},
    {FdkWindow::kHamming, 0.0, 1.0, 1.0},
    {FdkWindow::kHamming, 0.5, 1.0, 0.54},
    {FdkWindow::kHamming, 1.0, 1.0, 0.08},
    {FdkWindow::kHann, 0.5, 1.0, 0.5},
    {FdkWindow::kHann, 1.0, 1.0, 0.0},
    {FdkWindow::kHann, 0.25, 0.5, 0.5},
    {FdkWindow::kHann, 0.6, 0.5, 0.0},
    {FdkWindow::kSheppLogan, 0.5, 0.5, 2.0 / kPi},
};

TEST(FdkWindowTest, KnownValues) {
  for (const WindowCase& c : kWindowCases) {
    EXPECT_NEAR(FdkWindowValue(c.window, c.f, c.cutoff), c.expected, 1e-12)
        << FdkWindowName(c.window) << " at " << c.f << " cut-off " << c.cutoff;
  }
}

TEST(FdkWindowTest, NamesRoundTrip) {
  for (int i = 0; i < 5; ++i) {
    FdkWindow parsed = FdkWindow::kRamLak;
    ASSERT_TRUE(ParseFdkWindow(FdkWindowName(static_cast<FdkWindow>(i)), &parsed));
    EXPECT_EQ(static_cast<int>(parsed), i);
  }
  FdkWindow unchanged = FdkWindow::kHann;
  EXPECT_FALSE(ParseFdkWindow("hanning", &unchanged));
  EXPECT_EQ(unchanged, FdkWindow::kHann);
}

FdkGeometry SmallGeometry(int width, int height, int n) {
  BackprojectionSetup setup = test_support::PhantomSetup(36, n);
  FdkGeometry geometry;
  std::string error;
  EXPECT_EQ(MakeFdkGeometry(setup, 36, width, height, n, &geometry, &error), 0) << error;
  return geometry;
}

// The discrete ramp comes from the band-limited spatial kernel, so its zero
// bin holds the kernel's small positive sum over one period (a naive |f|
// gives exactly 0 there, which loses the mean and cups the image), and away
// from zero it follows |f| = k / L closely.
TEST(FdkFilterTest, RampResponseFromTheSpatialKernel) {
  const FdkGeometry geometry = SmallGeometry(100, 8, 32);
  std::string error;
  auto filter = FdkFilter::Create(geometry, FdkFilterOptions{}, &error);
  ASSERT_NE(filter, nullptr) << error;
  const int length = filter->padded_length();
  EXPECT_EQ(length, 256);  // the smallest power of two of at least 2 x 100
  const std::vector<double>& h = filter->response();
  ASSERT_EQ(h.size(), static_cast<size_t>(length / 2 + 1));
  double dc = 0.25;
  for (int m = 1; m < length / 2; m += 2) dc -= 2.0 / (kPi * kPi * m * m);
  EXPECT_NEAR(h[0], dc, 1e-12);
  EXPECT_GT(h[0], 0.0);
  // Nyquist: 1/4 + (2/pi^2) * sum over odd m of 1/m^2, nearly 1/2.
  EXPECT_NEAR(h[static_cast<size_t>(length / 2)], 0.5, 2e-3);
  for (int k = 8; k <= length / 2; k += 8) {
    EXPECT_NEAR(h[static_cast<size_t>(k)], static_cast<double>(k) / length, 2e-3) << k;
  }
}

TEST(FdkFilterTest, WindowsShapeTheRamp) {
  const FdkGeometry geometry = SmallGeometry(64, 8, 32);
  std::string error;
  auto ram_lak = FdkFilter::Create(geometry, FdkFilterOptions{}, &error);
  ASSERT_NE(ram_lak, nullptr) << error;
  for (int w = 0; w < 5; ++w) {
    for (double cutoff : {1.0, 0.6}) {
      FdkFilterOptions options;
      options.window = static_cast<FdkWindow>(w);
      options.cutoff = cutoff;
      auto filter = FdkFilter::Create(geometry, options, &error);
      ASSERT_NE(filter, nullptr) << error;
      const int half = filter->padded_length() / 2;
      for (int k = 0; k <= half; ++k) {
        const double expected =
            ram_lak->response()[static_cast<size_t>(k)] *
            FdkWindowValue(options.window, static_cast<double>(k) / half, cutoff);
        EXPECT_DOUBLE_EQ(filter->response()[static_cast<size_t>(k)], expected);
      }
    }
  }
}

TEST(FdkFilterTest, PaddedToAtLeastTwiceTheWidth) {
  for (int width : {2, 3, 64, 65, 300, 512, 4096}) {
    const FdkGeometry geometry = SmallGeometry(width, 4, 16);
    std::string error;
    auto filter = FdkFilter::Create(geometry, FdkFilterOptions{}, &error);
    ASSERT_NE(filter, nullptr) << error;
    const int length = filter->padded_length();
    EXPECT_GE(length, 2 * width) << width;
    EXPECT_LT(length, 4 * width + 8) << width;
    EXPECT_EQ(length & (length - 1), 0) << width;
  }
}

TEST(FdkFilterTest, RejectsACutoffOutOfRange) {
  const FdkGeometry geometry = SmallGeometry(16, 16, 16);
  for (double cutoff : {0.0, -0.5, 1.01}) {
    FdkFilterOptions options;
    options.cutoff = cutoff;
    std::string error;
    EXPECT_EQ(FdkFilter::Create(geometry, options, &error), nullptr) << cutoff;
    EXPECT_NE(error.find("cut-off"), std::string::npos);
  }
}

// A constant projection: with the row padded by zeros to at least twice its
// width, the FFT's circular convolution equals the linear convolution of the
// cosine-weighted row with the infinite ramp kernel, so the result carries no
// error in its mean level (a row filtered without padding, or with a ramp of
// zero DC, is shifted by a constant). Compared in double precision to the
// direct sum; float FFTs of 256 points keep about 1e-6 of the largest value.
TEST(FdkFilterTest, ConstantProjectionMatchesTheLinearConvolution) {
  const int w = 100, h = 6;
  const FdkGeometry geometry = SmallGeometry(w, h, 32);
  std::string error;
  auto filter = FdkFilter::Create(geometry, FdkFilterOptions{}, &error);
  ASSERT_NE(filter, nullptr) << error;
  auto scratch = filter->NewScratch();
  ASSERT_NE(scratch, nullptr);
  const std::vector<float> projection(static_cast<size_t>(w) * h, 0.7f);
  std::vector<float> filtered(static_cast<size_t>(FdkFilteredSize(w, h)), -1.0f);
  filter->Filter(projection.data(), scratch.get(), filtered.data());
  const double tau = geometry.pixel_u * geometry.scd / geometry.sdd;
  const double scale = geometry.angle_weight / tau;
  const int stride = FdkFilteredStride(w);
  double largest = 0.0, worst = 0.0;
  for (int i = 0; i < h; ++i) {
    const double v = (i - geometry.center_v) * geometry.pixel_v;
    std::vector<double> weighted(static_cast<size_t>(w));
    for (int j = 0; j < w; ++j) {
      const double u = (j - geometry.center_u) * geometry.pixel_u;
      weighted[static_cast<size_t>(j)] =
          0.7f *
          static_cast<float>(geometry.sdd / std::sqrt(geometry.sdd * geometry.sdd + u * u + v * v));
    }
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      for (int m = 0; m < w; ++m) {
        const int d = j - m;
        const double kernel = d == 0 ? 0.25 : (d % 2 != 0 ? -1.0 / (kPi * kPi * d * d) : 0.0);
        sum += kernel * weighted[static_cast<size_t>(m)];
      }
      const double expected = sum * scale;
      const double got = filtered[static_cast<size_t>((i + 1) * stride + j + 1)];
      largest = std::max(largest, std::abs(expected));
      worst = std::max(worst, std::abs(got - expected));
    }
  }
  EXPECT_LT(worst, 2e-6 * largest);
  // The border of the layout is zero.
  for (int j = 0; j < stride; ++j) {
    EXPECT_EQ(filtered[static_cast<size_t>(j)], 0.0f);
    EXPECT_EQ(filtered[static_cast<size_t>((h + 1) * stride + j)], 0.0f);
    EXPECT_EQ(filtered[static_cast<size_t>((h + 2) * stride + j)], 0.0f);
  }
  for (int i = 1; i <= h; ++i) {
    EXPECT_EQ(filtered[static_cast<size_t>(i * stride)], 0.0f);
    EXPECT_EQ(filtered[static_cast<size_t>(i * stride + w + 1)], 0.0f);
    EXPECT_EQ(filtered[static_cast<size_t>(i * stride + w + 2)], 0.0f);
  }
}

// ---- geometry --------------------------------------------------------------------------

TEST(FdkGeometryTest, UsesTheProjectionsAndAnglesOfTheOtherModes) {
  BackprojectionSetup setup;
  setup.angle_initial = 12.5f;
  setup.angle_step = 1.0f;
  setup.angle_max = 360.0f;
  setup.decimation = 3;
  FdkGeometry g;
  std::string error;
  // 400 loaded, 360 candidates, every third used.
  ASSERT_EQ(MakeFdkGeometry(setup, 400, 64, 48, 32, &g, &error), 0) << error;
  ASSERT_EQ(g.used_count(), 120);
  EXPECT_EQ(g.projection[1], 3);
  EXPECT_EQ(g.projection[119], 357);
  EXPECT_EQ(g.angle[119], static_cast<float>((357.0 * 1.0 + 12.5) * kPi / 180.0));
  EXPECT_NEAR(g.angle_weight * g.used_count(), kPi, 1e-12);  // half of a full turn
  // Fewer loaded than the turn needs: the loaded count limits P.
  ASSERT_EQ(MakeFdkGeometry(setup, 100, 64, 48, 32, &g, &error), 0);
  EXPECT_EQ(g.used_count(), 34);  // 0, 3, ..., 99
  // A negative step or a turn shorter than a step: nothing is used.
  setup.angle_step = -1.0f;
  ASSERT_EQ(MakeFdkGeometry(setup, 400, 64, 48, 32, &g, &error), 0);
  EXPECT_EQ(g.used_count(), 0);
  setup.angle_step = 5.0f;
  setup.angle_max = 4.0f;
  ASSERT_EQ(MakeFdkGeometry(setup, 400, 64, 48, 32, &g, &error), 0);
  EXPECT_EQ(g.used_count(), 0);
}

// The detector frame in units of the voxel side: default setup (SDD 100,
// DCD 20, Wu 20, Vs 10) with shifts: the principal point moves against the
// u shift by su * width, and along v by the focus height and the v shift.
TEST(FdkGeometryTest, DetectorFrame) {
  BackprojectionSetup setup;
  setup.angle_step = 1.0f;
  setup.angle_max = 360.0f;
  setup.proj_shift_u = 0.125f;
  setup.proj_shift_v = -0.25f;
  FdkGeometry g;
  std::string error;
  ASSERT_EQ(MakeFdkGeometry(setup, 360, 80, 40, 32, &g, &error), 0) << error;
  EXPECT_DOUBLE_EQ(g.scd, 8.0);
  EXPECT_DOUBLE_EQ(g.sdd, 10.0);
  EXPECT_DOUBLE_EQ(g.pixel_u, 2.0 * 20.0 / 80.0 / 10.0);
  EXPECT_DOUBLE_EQ(g.pixel_v, 2.0 * 10.0 / 40.0 / 10.0);  // Wv = 40 * 20 / 80
  EXPECT_DOUBLE_EQ(g.center_u, 40.0 - 10.0);
  // zs = -(sv Wv) SCD / DCD = 10, one unit of the voxel side.
  EXPECT_DOUBLE_EQ(g.focus_z, 1.0);
  // Row of the focus height: h/2 + (zs - 2 sv Wv) / dv = 20 + (10 + 5) / 0.5.
  EXPECT_DOUBLE_EQ(g.center_v, 50.0);
  EXPECT_FALSE(g.tilted);
}

TEST(FdkGeometryTest, RefusesWhatItCannotReconstruct) {
  struct Case {
    const char* name;
    void (*change)(BackprojectionSetup&);
    int width, n;
    const char* message;
  };
  const Case cases[] = {
      {"focus behind the axis", [](BackprojectionSetup& s) { s.proj_screen_dist = 100.0f; }, 64, 32,
       "focus"},
      {"v shift on the axis",
       [](BackprojectionSetup& s) {
         s.proj_screen_dist = 0.0f;
         s.proj_shift_v = 0.1f;
       },
       64, 32, "v shift"},
      {"volume of 0", [](BackprojectionSetup&) {}, 64, 0, "volume size"},
      {"volume too large", [](BackprojectionSetup&) {}, 64, kFdkMaxVolumeSize + 1, "volume size"},
      {"one pixel wide", [](BackprojectionSetup&) {}, 1, 32, "projection size"},
  };
  for (const Case& c : cases) {
    BackprojectionSetup setup;
    setup.angle_step = 1.0f;
    setup.angle_max = 360.0f;
    c.change(setup);
    FdkGeometry g;
    std::string error;
    EXPECT_EQ(MakeFdkGeometry(setup, 360, c.width, 64, c.n, &g, &error), 1) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

// ---- the row kernel --------------------------------------------------------------------

// Every instruction set Highway built the kernel for gives the bits of the
// plain reference: rows through the detector, past its edges, and reaching
// behind the focus.
TEST(FdkKernelTest, EveryTargetMatchesTheReference) {
  const int w = 37, h = 29, stride = FdkFilteredStride(w);
  std::vector<float> image(static_cast<size_t>(FdkFilteredSize(w, h)), 0.0f);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      image[static_cast<size_t>((i + 1) * stride + j + 1)] =
          std::sin(0.37f * j) * std::cos(0.21f * i) + 0.01f * (i * w + j);
    }
  }
  std::vector<FdkRow> rows;
  for (int k = 0; k < 40; ++k) {
    FdkRow r{};
    r.image = image.data();
    r.stride = stride;
    r.u_max = static_cast<float>(w);
    r.v_max = static_cast<float>(h);
    r.t0 = (k % 5 == 0) ? -0.3f + 0.01f * k : 3.0f + 0.05f * k;  // some start behind the focus
    r.dt = 0.031f * ((k % 3) - 1) + 0.013f;
    r.l0 = -1.2f + 0.06f * k;
    r.dl = 0.02f - 0.001f * k;
    r.ku = 20.0f + k;
    r.cu = w * 0.5f + 0.37f * (k % 7 - 3);
    r.kv = -30.0f + 2.5f * k;
    r.cv = h * 0.5f - 0.11f * k;
    r.scd = 2.75f;
    rows.push_back(r);
  }
  const int n = 101;
  std::vector<float> expected(static_cast<size_t>(n + kFdkRowSlack), 0.5f);
  for (const FdkRow& r : rows) AddFdkRowScalar(r, n, expected.data());
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    std::vector<float> got(static_cast<size_t>(n + kFdkRowSlack), 0.5f);
    for (const FdkRow& r : rows) AddFdkRow(r, n, got.data());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), sizeof(float) * n), 0)
        << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// ---- work split ---------------------------------------------------------------------------

// The same scan reconstructed on 1 to 4 threads, with different slab depths
// and rounds of projections, gives the same bits as the single-threaded
// ReconstructFdk: every voxel adds its projections in index order.
TEST(FdkWorkTest, ResultIndependentOfThreadsAndItems) {
  const int n = 40, count = 30, w = 40, h = 36;
  BackprojectionSetup setup = test_support::PhantomSetup(count, n);
  setup.proj_shift_u = 0.03f;
  setup.angle_w_dev = 1.5f;
  const std::vector<float> scan = test_support::MakeFloatScan(setup, count, w, h, 1, 2);
  std::vector<float> reference;
  std::string error;
  ASSERT_EQ(
      ReconstructFdk(setup, scan.data(), count, w, h, n, FdkFilterOptions{}, &reference, &error), 0)
      << error;
  struct Cut {
    int threads, slab_depth, block;
  };
  const Cut cuts[] = {{1, 40, 30}, {1, 1, 1}, {2, 3, 7}, {3, 8, 16}, {4, 5, 4}, {4, 1, 30}};
  for (const Cut& cut : cuts) {
    test_support::FdkRunOptions run;
    run.threads = cut.threads;
    run.slab_depth = cut.slab_depth;
    run.block = cut.block;
    std::vector<float> volume;
    ASSERT_EQ(test_support::RunFdkThreaded(setup, scan, count, w, h, n, FdkFilterOptions{}, run,
                                           &volume, &error),
              0)
        << error;
    ASSERT_EQ(volume.size(), reference.size());
    EXPECT_EQ(std::memcmp(volume.data(), reference.data(), sizeof(float) * volume.size()), 0)
        << cut.threads << " threads, slabs of " << cut.slab_depth << ", rounds of " << cut.block;
  }
}

// A slab item writes its own planes and nothing else.
TEST(FdkWorkTest, SlabWritesOnlyItsPlanes) {
  const int n = 24;
  const FdkGeometry geometry = SmallGeometry(24, 24, n);
  std::vector<float> filtered(static_cast<size_t>(FdkFilteredSize(24, 24)), 0.0f);
  for (int i = 1; i <= 24; ++i) {
    for (int j = 1; j <= 24; ++j)
      filtered[static_cast<size_t>(i * FdkFilteredStride(24) + j)] = 1.0f;
  }
  const float* image = filtered.data();
  std::vector<float> volume(static_cast<size_t>(n) * n * n, 0.0f);
  BackprojectFdkSlab(geometry, 5, 9, 0, 1, &image, volume.data());
  for (int z = 0; z < n; ++z) {
    double sum = 0.0;
    for (int i = 0; i < n * n; ++i) sum += std::abs(volume[static_cast<size_t>(z) * n * n + i]);
    if (z >= 5 && z < 9) {
      EXPECT_GT(sum, 0.0) << z;
    } else {
      EXPECT_EQ(sum, 0.0) << z;
    }
  }
}

// ---- float phantom projections --------------------------------------------------------------

// Without shifts or tilt the float projections are the demo scan's: rounded
// to grey levels they give PhantomProjection's pixels (a sum in another
// order may round a value lying on a half grey level the other way).
TEST(PhantomFloatTest, MatchesTheDemoScan) {
  PhantomOptions options;
  options.volume_size = 32;
  options.projection_count = 12;
  options.width = 40;
  options.height = 32;
  options.supersample = 2;
  const BackprojectionSetup setup = test_support::PhantomSetup(12, 32);
  int differing = 0, pixels = 0;
  for (int g : {0, 5, 11}) {
    const std::vector<uint8_t> grey = PhantomProjection(options, g);
    const std::vector<float> line = PhantomLineIntegrals(setup, 40, 32, g, 2);
    for (size_t i = 0; i < grey.size(); ++i) {
      const int mine = PhantomGrey(line[i]);
      EXPECT_LE(std::abs(mine - grey[i]), 1) << i;
      differing += mine != grey[i];
      ++pixels;
    }
  }
  EXPECT_LE(differing, pixels / 1000);
}

}  // namespace
}  // namespace varnock
