// Projection filtering: grid sizes, the filter run on its worker threads,
// normalisation and the drawing of the frequency responses.
#include "setup/filtering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "platform/image.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"
#include "setup/math_custom.h"
#include "setup/prefilter.h"
#include "setup/projections.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using test_support::ByteNoise;
using test_support::InstallProjections;
using test_support::WorkingImage;
using testing::EngineStateTest;

using Images = std::vector<std::vector<int16_t>>;

Images AllWorkingImages() {
  Images images;
  for (int p = 0; p < GetEngineData().projections.count; ++p) images.push_back(WorkingImage(p));
  return images;
}

int MaxMagnitude(const std::vector<int16_t>& values) {
  int largest = 0;
  for (int16_t v : values) largest = std::max(largest, std::abs(static_cast<int>(v)));
  return largest;
}

// Settings under which the filter changes nothing but the scale: both
// responses flat, no edge window.
void FlatFilterSettings() {
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.filter_u_enabled = 0;
  setup.filter_v_enabled = 0;
  setup.prefilter_window_mode = 0;
}

// Settings that use every table: both responses, both windows.
void ShapedFilterSettings() {
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.filter_u_enabled = 1;
  setup.filter_u_pwr = 0.7f;
  setup.filter_u_freq = 0.8f;
  setup.filter_v_enabled = 1;
  setup.filter_v_pwr = 1.5f;
  setup.filter_v_freq = 1.0f;
  setup.prefilter_window_mode = 3;
  setup.prefilter_window_ramp = 5;
  setup.filter_norm_level = 2000;
}

// Noise projections of a size that needs resampling both ways.
void InstallNoise(int count, int width, int height, uint32_t seed) {
  ByteNoise noise(seed);
  std::vector<uint8_t> values(static_cast<size_t>(count) * width * height);
  for (uint8_t& v : values) v = noise.Next();
  InstallProjections(count, width, height, [&](int p, int x, int y) {
    return values[(static_cast<size_t>(p) * height + y) * width + x];
  });
}

// A plain reading of the filter's steps, one projection at a time, with the
// column transforms read at stride n_u straight out of the work grid. Every
// intermediate value is checked to fit in 32 bits, the width the steps are
// written for.
int32_t Fit32(int64_t value) {
  EXPECT_GE(value, INT32_MIN);
  EXPECT_LE(value, INT32_MAX);
  return static_cast<int32_t>(value);
}

int GridLog2Of(int size) {
  int log2n = 1;
  while ((1 << log2n) < size) ++log2n;
  return log2n;
}

void ReferenceFilterOne(std::vector<int16_t>& image, int width, int height,
                        const BackprojectionSetup& setup) {
  const int lu = GridLog2Of(width), lv = GridLog2Of(height);
  const int nu = 1 << lu, nv = 1 << lv;
  const int step_u = width * 256 / nu, step_v = height * 256 / nv;
  const int back_u = nu * 256 / width, back_v = nv * 256 / height;
  std::vector<int32_t> bitrev_u(nu), bitrev_v(nv), tw_u(nu), tw_v(nv), fu(nu), fv(nv), wu(nu),
      wv(nv);
  BuildBitReversal(lu, bitrev_u.data());
  BuildBitReversal(lv, bitrev_v.data());
  BuildTwiddles(lu, tw_u.data());
  BuildTwiddles(lv, tw_v.data());
  BuildFilterResponse(lu, setup.filter_u_enabled, setup.filter_u_pwr, setup.filter_u_freq,
                      fu.data());
  BuildFilterResponse(lv, setup.filter_v_enabled, setup.filter_v_pwr, setup.filter_v_freq,
                      fv.data());
  BuildEdgeWindow(lu, setup.prefilter_window_mode & 1, setup.prefilter_window_ramp, wu.data());
  BuildEdgeWindow(lv, setup.prefilter_window_mode & 2, setup.prefilter_window_ramp, wv.data());

  auto P = [&](int y, int x) -> int64_t { return image[static_cast<size_t>(y) * width + x]; };
  std::vector<FixedComplex> work(static_cast<size_t>(nu) * nv), s1(4096), s2(4096);
  int ypos = 0;
  for (int r = 0; r < nv; ++r, ypos += step_v) {
    const int ya = ypos >> 8;
    const int yb = ya + 1 == height ? ya : ya + 1;
    const int64_t fy = ypos & 255;
    int xpos = 0;
    for (int c = 0; c < nu; ++c, xpos += step_u) {
      const int xa = xpos >> 8;
      const int xb = std::min(xa + 1, width - 1);
      const int64_t fx = xpos & 255;
      int64_t s = Fit32((Fit32(P(ya, xa) * (255 - fx) + P(ya, xb) * fx) * (255 - fy) +
                         Fit32(P(yb, xa) * (255 - fx) + P(yb, xb) * fx) * fy)) >>
                  4;
      s = Fit32(wv[r] * s) >> 8;
      s = Fit32(s * wu[c]) >> 8;
      s1[c] = {Fit32(s), 0};
    }
    FixedFft(1, lu, 1, s1.data(), work.data() + static_cast<size_t>(r) * nu, bitrev_u.data(),
             tw_u.data());
  }
  for (int c = 0; c < nu; ++c) {
    FixedFft(1, lv, nu, work.data() + c, s2.data(), bitrev_v.data(), tw_v.data());
    for (int r = 0; r < nv; ++r) work[static_cast<size_t>(r) * nu + c] = s2[r];
  }
  for (int r = 0; r < nv; ++r) {
    for (int c = 0; c < nu; ++c) {
      FixedComplex& z = work[static_cast<size_t>(r) * nu + c];
      z.re = Fit32(static_cast<int64_t>(Fit32(int64_t{z.re} * fu[c]) >> 10) * fv[r]) >> 10;
      z.im = Fit32(static_cast<int64_t>(Fit32(int64_t{z.im} * fu[c]) >> 10) * fv[r]) >> 10;
    }
  }
  for (int r = 0; r < nv; ++r) {
    std::copy_n(work.data() + static_cast<size_t>(r) * nu, nu, s1.data());
    FixedFft(-1, lu, 1, s1.data(), work.data() + static_cast<size_t>(r) * nu, bitrev_u.data(),
             tw_u.data());
  }
  int upos = 0;
  for (int x = 0; x < width; ++x, upos += back_u) {
    const int ua = upos >> 8;
    const int ub = std::min(ua + 1, nu - 1);
    const int64_t f = upos & 255;
    for (int r = 0; r < nv; ++r) {
      const FixedComplex a = work[static_cast<size_t>(r) * nu + ua];
      const FixedComplex b = work[static_cast<size_t>(r) * nu + ub];
      s1[r].re = Fit32(Fit32(a.re * (255 - f)) + Fit32(b.re * f)) >> 8;
      s1[r].im = Fit32(Fit32(a.im * (255 - f)) + Fit32(b.im * f)) >> 8;
    }
    FixedFft(-1, lv, 1, s1.data(), s2.data(), bitrev_v.data(), tw_v.data());
    int vpos = 0;
    for (int y = 0; y < height; ++y, vpos += back_v) {
      const int va = vpos >> 8;
      const int vb = std::min(va + 1, nv - 1);
      const int64_t g = vpos & 255;
      const int32_t value = Fit32(Fit32(s2[va].re * (255 - g)) + Fit32(g * s2[vb].re)) >> 13;
      image[static_cast<size_t>(y) * width + x] =
          static_cast<int16_t>(static_cast<uint16_t>(value));
    }
  }
}

// The installed working images filtered by ReferenceFilterOne and
// normalised as the setup says: the largest magnitude, of each image or of all
// of them, scaled to the level.
Images PlainFilterAndNormalise(int width, int height, const BackprojectionSetup& setup) {
  Images expected = AllWorkingImages();
  for (auto& image : expected) ReferenceFilterOne(image, width, height, setup);
  const int64_t level = setup.filter_norm_level;
  auto scale = [](std::vector<int16_t>& image, int64_t k) {
    for (int16_t& v : image) v = static_cast<int16_t>((v * k) >> 10);
  };
  int64_t common = 0;
  for (auto& image : expected) {
    int64_t largest = 0;
    for (int16_t v : image) largest = std::max<int64_t>(largest, std::abs(int64_t{v}));
    common = std::max(common, largest);
    if (setup.filter_norm_individual != 0 && largest != 0) scale(image, level * 1024 / largest);
  }
  if (setup.filter_norm_individual == 0 && common != 0) {
    for (auto& image : expected) scale(image, level * 1024 / common);
  }
  return expected;
}

class FilteringTest : public EngineStateTest {};

TEST(FilterGrid, AxisSizesAndSteps) {
  struct Case {
    int size, log2n, n, step, back;
  };
  const Case cases[] = {
      {300, 9, 512, 150, 436},    {512, 9, 512, 256, 256}, {513, 10, 1024, 128, 511},
      {1, 1, 2, 128, 512},        {2, 1, 2, 256, 256},     {3, 2, 4, 192, 341},
      {4096, 12, 4096, 256, 256},
  };
  for (const Case& c : cases) {
    const FilterGridAxis axis = ComputeFilterGridAxis(c.size);
    EXPECT_EQ(axis.log2n, c.log2n) << c.size;
    EXPECT_EQ(axis.n, c.n) << c.size;
    EXPECT_EQ(axis.step, c.step) << c.size;
    EXPECT_EQ(axis.back, c.back) << c.size;
  }
}

TEST(NormalizeSamples, ScalesTheLargestMagnitudeToTheLevel) {
  struct Case {
    std::vector<int16_t> in;
    int level;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      // k = 1024 x 1024 / 1000 = 1048.
      {{-500, 250, 1000}, 1024, {-512, 255, 1023}},
      // The magnitude of -32768 is 32768: a positive factor of 32.
      {{-32768}, 1024, {-1024}},
      {{-32768, 7, 32767}, 1024, {-1024, 0, 1023}},
      // Shifts round toward minus infinity.
      {{-3, 3, 1000}, 100, {-1, 0, 99}},
      // Small values grow.
      {{1, -2, 0}, 16383, {8191, -16383, 0}},
      // All zero: nothing changes.
      {{0, 0, 0}, 1024, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> values = c.in;
    NormalizeSamples(values.data(), static_cast<int64_t>(values.size()), c.level);
    EXPECT_EQ(values, c.out) << "level " << c.level;
  }
  NormalizeSamples(nullptr, 0, 1024);  // an empty run is fine
}

// Four by four pixels of 100, both filters off, no window: the fixed-point
// losses make a gentle slope from the top-left to the bottom-right.
TEST_F(FilteringTest, FourByFourConstantImage) {
  InstallProjections(1, 4, 4, [](int, int, int) { return uint8_t{100}; });
  FlatFilterSettings();
  // With the level equal to the largest value the normalisation factor is
  // exactly 1024, which shows the values before normalisation.
  GetEngineData().setup.filter_norm_level = 12502;
  ASSERT_EQ(FilterProjections(1), 0);
  // Each step along a row or down a column from the top-left corner costs 12
  // for every set bit of the coordinate (the twiddled paths of the transform).
  const std::vector<int16_t> raw = {
      12502, 12490, 12490, 12478,  //
      12490, 12478, 12478, 12466,  //
      12490, 12478, 12478, 12466,  //
      12478, 12466, 12466, 12454,  //
  };
  EXPECT_EQ(WorkingImage(0), raw);

  // A common normalisation to 1024 (k = 83) gives 1013 down to 1009.
  InstallProjections(1, 4, 4, [](int, int, int) { return uint8_t{100}; });
  GetEngineData().setup.filter_norm_level = 1024;
  ASSERT_EQ(FilterProjections(1), 0);
  std::vector<int16_t> expected;
  for (int16_t v : raw) expected.push_back(static_cast<int16_t>(v * 83 >> 10));
  EXPECT_EQ(WorkingImage(0), expected);
  EXPECT_EQ(WorkingImage(0).front(), 1013);
  EXPECT_EQ(WorkingImage(0).back(), 1009);
}

TEST_F(FilteringTest, ConstantImageWithBothFiltersComesOutZero) {
  // Both responses are 0 at the zero frequency.
  InstallProjections(2, 8, 8,
                     [](int p, int, int) { return static_cast<uint8_t>(p == 0 ? 200 : 37); });
  ASSERT_EQ(GetEngineData().setup.filter_u_enabled, 1);
  ASSERT_EQ(GetEngineData().setup.filter_v_enabled, 1);
  ASSERT_EQ(FilterProjections(2), 0);
  for (const auto& image : AllWorkingImages()) EXPECT_EQ(image, std::vector<int16_t>(64, 0));
}

TEST_F(FilteringTest, FlatFilterKeepsThePicture) {
  // On a power-of-two grid nothing is interpolated: with flat responses and
  // no window the filtered image is the input scaled, give or take the
  // fixed-point losses.
  InstallNoise(1, 16, 8, 7);
  FlatFilterSettings();
  GetEngineData().setup.filter_norm_level = 1020;
  const std::vector<int16_t> input = WorkingImage(0);
  ASSERT_EQ(FilterProjections(1), 0);
  const std::vector<int16_t> output = WorkingImage(0);
  const double scale = 1020.0 / MaxMagnitude(input);
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_NEAR(output[i], input[i] * scale, 0.05 * 1020) << "pixel " << i;
  }
}

TEST_F(FilteringTest, ResultsDoNotDependOnTheWorkerCount) {
  // Ten projections: with three workers, worker 0 takes 0, 3, 6, 9, worker 1
  // takes 1, 4, 7 and worker 2 takes 2, 5, 8. Any projection missed or filtered
  // twice would change the result.
  Images reference;
  for (int threads : {1, 2, 3, 4}) {
    InstallNoise(10, 37, 23, 99);
    ShapedFilterSettings();
    ASSERT_EQ(FilterProjections(threads), 0) << threads;
    if (threads == 1) {
      reference = AllWorkingImages();
      // Not trivially zero or unchanged.
      EXPECT_GT(MaxMagnitude(reference[0]), 1500);
    } else {
      EXPECT_EQ(AllWorkingImages(), reference) << threads << " threads";
    }
  }
  // The plain transform loops give the same bits as the vector ones.
  {
    ScopedTestHook plain(kFftPlainLoopsHook, Fire(-1));
    InstallNoise(10, 37, 23, 99);
    ShapedFilterSettings();
    ASSERT_EQ(FilterProjections(2), 0);
  }
  EXPECT_EQ(AllWorkingImages(), reference) << "plain transform loops";
}

TEST_F(FilteringTest, MatchesAPlainReadingOfEveryStep) {
  // The worker's blocked column passes and the normalisation against a
  // direct, one-value-at-a-time reading of the steps, on sizes that resample
  // both ways, on power-of-two grids and on the smallest grids.
  struct Case {
    int count, width, height;
    int u_enabled, v_enabled;
    float u_pwr, u_freq, v_pwr, v_freq;
    int window_mode, ramp;
    int individual, threads;
  };
  const Case cases[] = {
      {3, 37, 23, 1, 1, 0.7f, 0.8f, 1.5f, 1.0f, 3, 5, 0, 2},
      {2, 300, 5, 1, 0, 1.0f, 0.5f, 1.0f, 1.0f, 1, 40, 1, 2},
      {2, 5, 300, 0, 1, 1.0f, 1.0f, 5.0f, 0.1f, 2, 256, 0, 1},
      {1, 16, 8, 0, 0, 1.0f, 1.0f, 1.0f, 1.0f, 0, 6, 0, 1},
      {2, 1, 1, 1, 1, 0.01f, 0.1f, 0.01f, 0.1f, 3, 1, 1, 2},
      {1, 3, 2, 1, 1, 2.0f, 0.9f, 0.5f, 0.3f, 3, 1, 0, 1},
      {4, 64, 9, 1, 1, 0.01f, 1.0f, 3.0f, 0.5f, 2, 100, 1, 3},
  };
  for (const Case& c : cases) {
    InstallNoise(c.count, c.width, c.height, 1234u + static_cast<uint32_t>(c.width));
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.filter_u_enabled = c.u_enabled;
    setup.filter_u_pwr = c.u_pwr;
    setup.filter_u_freq = c.u_freq;
    setup.filter_v_enabled = c.v_enabled;
    setup.filter_v_pwr = c.v_pwr;
    setup.filter_v_freq = c.v_freq;
    setup.prefilter_window_mode = c.window_mode;
    setup.prefilter_window_ramp = c.ramp;
    setup.filter_norm_individual = c.individual;
    setup.filter_norm_level = 1500;

    const Images expected = PlainFilterAndNormalise(c.width, c.height, setup);
    ASSERT_EQ(FilterProjections(c.threads), 0);
    EXPECT_EQ(AllWorkingImages(), expected) << c.width << " x " << c.height;
  }
}

TEST_F(FilteringTest, RandomScansMatchThePlainReadingOnEverySimdTarget) {
  // Random sizes (several column strips, a part strip, single rows and
  // columns), settings and worker counts, on every instruction set this
  // processor runs; then working values over the whole int16 range, where
  // the transforms wrap, on which every target must agree with the scalar one.
  std::mt19937 random(20261216);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  auto real = [&](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(random));
  };
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 9; ++round) {
      // The last rounds have widths of a power of two, which the grid takes
      // as they are.
      const int count = pick(1, 3);
      const int width = round < 6 ? pick(1, 140) : 1 << pick(0, 7), height = pick(1, 140);
      InstallNoise(count, width, height, static_cast<uint32_t>(pick(1, 1 << 30)));
      BackprojectionSetup& setup = GetEngineData().setup;
      setup.filter_u_enabled = pick(0, 1);
      setup.filter_u_pwr = real(0.01, 4.0);
      setup.filter_u_freq = real(0.05, 1.0);
      setup.filter_v_enabled = pick(0, 1);
      setup.filter_v_pwr = real(0.01, 4.0);
      setup.filter_v_freq = real(0.05, 1.0);
      setup.prefilter_window_mode = pick(0, 3);
      setup.prefilter_window_ramp = pick(1, 80);
      setup.filter_norm_individual = pick(0, 1);
      setup.filter_norm_level = pick(1, 16383);
      const Images expected = PlainFilterAndNormalise(width, height, setup);
      ASSERT_EQ(FilterProjections(pick(1, 3)), 0);
      ASSERT_EQ(AllWorkingImages(), expected)
          << SimdTargetName(target) << ", " << width << " x " << height;
    }
  }
  Images first;
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    InstallProjections(2, 70, 45);
    std::mt19937 values(7);
    for (int p = 0; p < 2; ++p) {
      std::vector<int16_t> image(70 * 45);
      for (int16_t& v : image) {
        v = static_cast<int16_t>(std::uniform_int_distribution<int>(INT16_MIN, INT16_MAX)(values));
      }
      test_support::SetWorkingImage(p, image);
    }
    ShapedFilterSettings();
    ASSERT_EQ(FilterProjections(2), 0);
    if (first.empty()) {
      first = AllWorkingImages();
    } else {
      EXPECT_EQ(AllWorkingImages(), first) << SimdTargetName(target);
    }
  }
  ResetSimdTarget();
}

TEST_F(FilteringTest, EachProjectionIsFilteredByItself) {
  // With individual normalisation a projection filters the same alone as
  // within a set.
  InstallNoise(3, 21, 34, 5);
  ShapedFilterSettings();
  GetEngineData().setup.filter_norm_individual = 1;
  ASSERT_EQ(FilterProjections(2), 0);
  const Images together = AllWorkingImages();
  for (int p = 0; p < 3; ++p) {
    ByteNoise noise(5);
    std::vector<uint8_t> values(3 * 21 * 34);
    for (uint8_t& v : values) v = noise.Next();
    InstallProjections(1, 21, 34, [&](int, int x, int y) {
      return values[(static_cast<size_t>(p) * 34 + y) * 21 + x];
    });
    ASSERT_EQ(FilterProjections(1), 0);
    EXPECT_EQ(WorkingImage(0), together[p]) << "projection " << p;
  }
}

TEST_F(FilteringTest, CommonAndIndividualNormalisation) {
  // One bright projection and one dim one.
  auto install = [] {
    InstallProjections(2, 16, 16, [](int p, int x, int y) {
      return static_cast<uint8_t>(p == 0 ? 100 + 9 * x + 2 * y : 10 + (x + y) % 5);
    });
    ShapedFilterSettings();
    GetEngineData().setup.filter_norm_level = 1024;
  };
  install();
  GetEngineData().setup.filter_norm_individual = 0;
  ASSERT_EQ(FilterProjections(1), 0);
  const Images common = AllWorkingImages();
  install();
  GetEngineData().setup.filter_norm_individual = 1;
  ASSERT_EQ(FilterProjections(1), 0);
  const Images individual = AllWorkingImages();

  // The bright projection sets the common factor, so it comes out the same.
  EXPECT_EQ(common[0], individual[0]);
  EXPECT_LE(MaxMagnitude(common[0]), 1024);
  EXPECT_GE(MaxMagnitude(common[0]), 1024 - 40);
  // The dim one shares the small factor in common, and reaches the level by itself.
  EXPECT_LT(MaxMagnitude(common[1]), 1024 / 3);
  EXPECT_LE(MaxMagnitude(individual[1]), 1024);
  EXPECT_GE(MaxMagnitude(individual[1]), 1024 - 40);
}

TEST_F(FilteringTest, ValuesBeyondSixteenBitsWrap) {
  // Working values far above the pre-filter's range push the result past
  // 32767; only its low 16 bits are kept, so it turns negative instead of
  // sticking at the top.
  InstallProjections(1, 4, 4);
  test_support::FillWorkingImages(1000);
  FlatFilterSettings();
  GetEngineData().setup.filter_norm_individual = 1;
  ASSERT_EQ(FilterProjections(1), 0);
  for (int16_t v : WorkingImage(0)) EXPECT_LT(v, 0);
}

TEST_F(FilteringTest, StopEndsEveryWorkerAfterItsFirstProjection) {
  InstallNoise(6, 20, 12, 3);
  ShapedFilterSettings();
  GetEngineData().setup.filter_norm_individual = 1;
  ASSERT_EQ(FilterProjections(2), 0);
  const Images filtered = AllWorkingImages();

  InstallNoise(6, 20, 12, 3);
  Images expected = AllWorkingImages();
  const int level = GetEngineData().setup.filter_norm_level;
  for (auto& image : expected) {
    NormalizeSamples(image.data(), static_cast<int64_t>(image.size()), level);
  }
  expected[0] = filtered[0];
  expected[1] = filtered[1];
  RequestStop();
  // A stopped run still counts as run, and still normalises every projection.
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_EQ(AllWorkingImages(), expected);

  // With one factor for all, the projections left unfiltered count towards it
  // and are scaled by it too.
  InstallNoise(6, 20, 12, 3);
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.filter_norm_individual = 0;
  Images common = AllWorkingImages();
  ReferenceFilterOne(common[0], 20, 12, setup);
  ReferenceFilterOne(common[1], 20, 12, setup);
  int64_t largest = 0;
  for (const auto& image : common) largest = std::max<int64_t>(largest, MaxMagnitude(image));
  ASSERT_GT(largest, 0);
  for (auto& image : common) {
    for (int16_t& v : image) v = static_cast<int16_t>((v * (level * 1024 / largest)) >> 10);
  }
  RequestStop();
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_EQ(AllWorkingImages(), common);
}

TEST_F(FilteringTest, TheSetKnowsWhetherEveryProjectionWasFiltered) {
  const ProjectionSet& set = GetEngineData().projections;
  InstallNoise(6, 20, 12, 3);
  RequestStop();
  // Two workers, one projection each: four of six stay pre-filtered only.
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_FALSE(set.filtering_complete);
  ClearStop();
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_TRUE(set.filtering_complete);
  // Pre-filtering anew overwrites the filtered images.
  PrefilterProjections();
  EXPECT_FALSE(set.filtering_complete);

  // A stop that comes after each worker's last projection leaves none out.
  InstallNoise(2, 20, 12, 3);
  RequestStop();
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_TRUE(set.filtering_complete);
  FreeProjectionSet();
  EXPECT_FALSE(set.filtering_complete);
}

TEST_F(FilteringTest, ProgressText) {
  InstallNoise(6, 8, 8, 11);
  ASSERT_EQ(FilterProjections(2), 0);
  EXPECT_EQ(TakeStatus(), " Filtering projection images ... 100%  ()");

  InstallNoise(6, 8, 8, 11);
  RequestStop();
  ASSERT_EQ(FilterProjections(1), 0);
  EXPECT_EQ(TakeStatus(), " Filtering projection images ...  16%  (proj_001.bmp)");
}

TEST_F(FilteringTest, ThreadThatCannotBeCreatedLeavesTheImagesUntouched) {
  for (int limit : {0, 1, 2}) {
    InstallNoise(5, 12, 9, 21);
    const Images before = AllWorkingImages();
    SetTestHook(kFilterWorkerThreadHook, FireFrom(limit));
    EXPECT_EQ(FilterProjections(3), 1) << limit;
    EXPECT_EQ(AllWorkingImages(), before) << limit;
  }
  SetTestHook(kFilterWorkerThreadHook, FireFrom(3));
  InstallNoise(5, 12, 9, 21);
  EXPECT_EQ(FilterProjections(3), 0);
}

TEST_F(FilteringTest, RefusesSizesBeyondTheGrid) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{4097, 1}, Case{1, 4097}}) {
    InstallProjections(1, c.width, c.height, [](int, int x, int) { return uint8_t(x & 255); });
    const Images before = AllWorkingImages();
    EXPECT_EQ(FilterProjections(1), 1) << c.width << " x " << c.height;
    EXPECT_EQ(AllWorkingImages(), before);
  }
  // Nothing loaded: no size at all.
  ResetEngineState();
  EXPECT_EQ(FilterProjections(1), 1);
}

TEST_F(FilteringTest, ExtremeSizesRun) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{1, 1}, Case{1, 5}, Case{4096, 1}, Case{2, 4096}}) {
    InstallNoise(2, c.width, c.height, 17);
    FlatFilterSettings();
    EXPECT_EQ(FilterProjections(2), 0) << c.width << " x " << c.height;
  }
  // A single pixel stays itself, scaled to about the level.
  InstallProjections(1, 1, 1, [](int, int, int) { return uint8_t{50}; });
  FlatFilterSettings();
  ASSERT_EQ(FilterProjections(1), 0);
  EXPECT_GE(WorkingImage(0)[0], 1000);
  EXPECT_LE(WorkingImage(0)[0], 1024);
}

class DrawFilterResponseTest : public EngineStateTest {
 protected:
  // Only the size of the projections matters here.
  void SetSize(int width, int height) {
    GetEngineData().projections.width = width;
    GetEngineData().projections.height = height;
  }
  Rgb24Image Draw(int width = 93, int height = 93) {
    Rgb24Image image;
    image.Reset(width, height, kRed);  // cleared by the drawing
    image.pen_width = 1;
    DrawFilterResponse(image);
    return image;
  }
  static int Count(const Rgb24Image& image, uint32_t colour) {
    int n = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) n += image.Pixel(x, y) == colour;
    }
    return n;
  }
};

TEST_F(DrawFilterResponseTest, FlatResponseRunsAlongTheTopRow) {
  // u only (a height of 2 leaves no v curve): the disabled response is 1024
  // everywhere, a rise at x 0 and then the top row up to x 92, whose end
  // point is not drawn.
  SetSize(512, 2);
  GetEngineData().setup.filter_u_enabled = 0;
  const Rgb24Image image = Draw();
  ASSERT_EQ(image.width, 93);
  ASSERT_EQ(image.height, 93);
  for (int y = 0; y < 93; ++y) {
    for (int x = 0; x < 93; ++x) {
      const bool on_curve = (y == 0 && x <= 91) || (x == 0 && y >= 1);
      ASSERT_EQ(image.Pixel(x, y), on_curve ? kLime : kBlack) << x << ", " << y;
    }
  }
  // 256 points 93/256 pixel apart: the curve ends at x 92.
  EXPECT_EQ(image.pen_x, 92);
  EXPECT_EQ(image.pen_y, 0);
}

TEST_F(DrawFilterResponseTest, CurvesOfBothAxes) {
  SetSize(512, 512);
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.filter_u_freq = 0.5f;  // rising to the top at the highest frequency
  setup.filter_v_freq = 1.0f;  // 1024 at a quarter of the sampling rate
  const Rgb24Image image = Draw();
  EXPECT_EQ(Count(image, kLime) + Count(image, kRed) + Count(image, kBlack), 93 * 93);
  EXPECT_GT(Count(image, kLime), 50);
  EXPECT_GT(Count(image, kRed), 50);
  // The v curve is drawn last: its peak in the top row at x 46 and its start
  // at the bottom-left corner.
  EXPECT_EQ(image.Pixel(46, 0), kRed);
  EXPECT_EQ(image.Pixel(0, 92), kRed);
  // It ends near the bottom, at x 92: 1024 x sin(pi x 1020/1024) = 12, 1 pixel.
  EXPECT_EQ(image.pen_x, 92);
  EXPECT_EQ(image.pen_y, 91);
  // The u curve climbs to the top right.
  int top_right_lime = 0;
  for (int y = 0; y < 10; ++y) {
    for (int x = 80; x < 93; ++x) top_right_lime += image.Pixel(x, y) == kLime;
  }
  EXPECT_GT(top_right_lime, 0);
}

TEST_F(DrawFilterResponseTest, NarrowProjectionsSkipTheirAxis) {
  struct Case {
    int width, height;
    bool lime, red;
  };
  const Case cases[] = {
      {2, 2, false, false},
      {1, 64, false, true},
      {64, 0, true, false},
      {0, 0, false, false},
      {4, 2, true, false},
      // Grids of 4: a single line from the bottom-left to the top-right
      // corner, the v curve over the u curve.
      {4, 4, false, true},
  };
  for (const Case& c : cases) {
    SetSize(c.width, c.height);
    const Rgb24Image image = Draw();
    EXPECT_EQ(Count(image, kLime) > 0, c.lime) << c.width << " x " << c.height;
    EXPECT_EQ(Count(image, kRed) > 0, c.red) << c.width << " x " << c.height;
  }
}

TEST_F(DrawFilterResponseTest, OtherImageSizes) {
  SetSize(100, 100);  // n 128
  const Rgb24Image image = Draw(200, 40);
  EXPECT_EQ(image.width, 200);
  EXPECT_EQ(image.height, 40);
  // x step 200 x 256 / 63 = 812: the last point lands at x 199.
  EXPECT_EQ(image.pen_x, 63 * 812 >> 8);
  const Rgb24Image empty = Draw(0, 0);
  EXPECT_EQ(empty.width, 0);
}

}  // namespace
}  // namespace varnock
