/*
 * Checks the slice and orientation images against values worked out apart from the renderer: first
 * the gamma table and palette, then the sample points of the trace, then whole renders of small
 * volumes given by a formula. Each render draws from the published volume and the shared threshold
 * and gamma. All of these are engine state, so the fixture resets it around its tests. The last
 * two tests cover a missing volume and the volume lock.
 */
#include "viewing/slice_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "core/engine_state.h"
#include "engine/volume.h"
#include "platform/numeric.h"
#include "setup/slice_state.h"
#include "tests/engine/volume_fixture.h"

namespace varnock {
namespace {

using testing::PublishVolume;
using testing::UnpublishVolume;

uint8_t GammaEntry(int i) {
  uint8_t table[256];
  CopySliceGammaTable(table);
  return table[i];
}

constexpr uint32_t kGreen = 0x00FF00;

uint32_t Grey(uint32_t g) {
  return (g << 16) | (g << 8) | g;
}

// The three weights differ, so swapped axes change the values. Results stay within 0 to 256; even
// 256 on both sides of a sample would give (256 x 1023 x 1023) >> 20 = 255, which fits a pixel.
int32_t Pattern(int x, int y, int z) {
  return (x * 7 + y * 3 + z * 11) % 257;
}

class SliceRendererTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }
  Indexed8Image slice;
  Rgb24Image orientation;
};

TEST(SliceStateTest, GammaTableAndThresholdLimits) {
  SetSliceGamma(2.0);
  EXPECT_EQ(GammaEntry(0), 0);
  EXPECT_EQ(GammaEntry(191), 221);  // trunc(sqrt(191/255) x 255 + 0.5)
  EXPECT_EQ(GammaEntry(255), 255);
  SetSliceGamma(1.0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(GammaEntry(i), i);

  // The limit of 254 keeps 255 - T, the divisor in the threshold factor, at 1 or more.
  SetSliceThreshold(300);
  EXPECT_EQ(SliceThreshold(), 254);
  SetSliceThreshold(-4);
  EXPECT_EQ(SliceThreshold(), 0);
  SetSliceThreshold(17);
  EXPECT_EQ(SliceThreshold(), 17);
  // This test has no fixture, so it restores the start-up threshold itself; gamma is already back
  // at 1.0.
  SetSliceThreshold(0);
}

TEST(SliceStateTest, GammaThatIsNotPositiveGivesTheLimitCurve) {
  uint8_t table[256];
  // As gamma falls to 0, (i/255)^(1/gamma) tends to 0 for i below 255 and stays 1 at 255. Negative
  // values and NaN must give that same curve.
  for (double g : {0.0, -1.0, std::nan("")}) {
    BuildGammaTable(g, table);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[254], 0);
    EXPECT_EQ(table[255], 255);
  }
}

TEST(SlicePaletteTest, ThresholdZeroGammaOne) {
  uint8_t g[256];
  BuildGammaTable(1.0, g);
  uint32_t palette[256];
  BuildSlicePalette(0, g, palette);
  // The factor 65535/65536 takes one grey off each entry but 0: (100 x 65535) >> 16 = 99.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(palette[i], Grey((i * 65535) >> 16)) << i;
  EXPECT_EQ(palette[255], Grey(254));  // the brightest entry is 254, not 255
}

TEST(SlicePaletteTest, Threshold254LeavesOnlyTheLastEntry) {
  for (double gamma : {1.0, 2.0}) {
    uint8_t g[256];
    BuildGammaTable(gamma, g);
    uint32_t palette[256];
    BuildSlicePalette(254, g, palette);
    for (int i = 0; i < 255; ++i) EXPECT_EQ(palette[i], 0u) << i;
    // With gamma 2.0, G[128] is 181 and the entry becomes 180.
    EXPECT_EQ(palette[255], Grey((g[128] * 65535u) >> 16));
  }
  uint8_t g1[256];
  BuildGammaTable(1.0, g1);
  uint32_t palette[256];
  BuildSlicePalette(254, g1, palette);
  EXPECT_EQ(palette[255], Grey(127));  // G[128] = 128, slightly darkened
}

TEST(SliceColumnsTest, SamplePointsFollowTheTrace) {
  struct Case {
    int n, offset, angle;
  } cases[] = {{32, 5, 30}, {32, -7, -120}, {16, 0, 90}, {40, 3, 179}};
  for (const Case& c : cases) {
    const double beta = c.angle * kPi / 180.0;
    const std::vector<SliceColumn> cols = BuildSliceColumns(c.n, c.offset, c.angle);
    int valid = 0;
    for (int i = 0; i < c.n; ++i) {
      // The column's distance from the slice's middle is turned by beta, then shifted by the
      // offset and to the volume's middle. For n = 16, offset 0 and 90 degrees, ex is 8 and ey is
      // 15.5 - i, so column 0 is outside and columns 1 to 15 are inside.
      const double ex =
          c.offset * std::sin(beta) + (i - (c.n - 1) / 2.0) * std::cos(beta) + c.n / 2.0;
      const double ey =
          c.offset * std::cos(beta) - (i - (c.n - 1) / 2.0) * std::sin(beta) + c.n / 2.0;
      // The end is n - 1, not n, because interpolation also needs the neighbour at x0 + 1 or y0 +
      // 1.
      const bool inside = ex >= 0 && ex < c.n - 1 && ey >= 0 && ey < c.n - 1;
      // On a whole number, rounding may put the point on either side of a border, so validity is
      // compared only away from them.
      if (std::abs(ex - std::round(ex)) > 1e-6 && std::abs(ey - std::round(ey)) > 1e-6) {
        EXPECT_EQ(cols[i].valid, inside) << c.angle << " column " << i;
      }
      if (!cols[i].valid) continue;
      ++valid;
      EXPECT_EQ(cols[i].x1, cols[i].x0 + 1);
      EXPECT_EQ(cols[i].y1, cols[i].y0 + 1);
      EXPECT_NEAR(cols[i].x0 + cols[i].fx / 1024.0, ex, 2e-3) << c.angle << " column " << i;
      EXPECT_NEAR(cols[i].y0 + cols[i].fy / 1024.0, ey, 2e-3) << c.angle << " column " << i;
    }
    EXPECT_GT(valid, 0);
  }
}

TEST_F(SliceRendererTest, AngleZeroOffsetZeroIsThePlaneThroughTheMiddle) {
  const int n = 16;
  PublishVolume(n, Pattern);
  ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, false), SliceResult::kBoth);
  ASSERT_EQ(slice.width, n);
  ASSERT_EQ(slice.height, n);
  for (int r = 0; r < n; ++r) {
    // Here ex = i + 0.5, so column 15 lies at 15.5, past the end. The weights of a pair add up to
    // 1023 while the shift counts on 1024, so a flat 200 would read 199.
    for (int i = 0; i < n - 1; ++i) {
      // fy = 0: only row y = N/2; fx = 512: halfway between x = i and i + 1.
      const int expected =
          ((Pattern(i, n / 2, r) * 511 + Pattern(i + 1, n / 2, r) * 512) * 1023) >> 20;
      EXPECT_EQ(slice.pixels[r * n + i], expected) << r << "," << i;
    }
    EXPECT_EQ(slice.pixels[r * n + n - 1], 0) << "last column is invalid";
  }
  // The trace: row y0 = N/2, every valid column.
  ASSERT_EQ(orientation.width, n);
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(orientation.Pixel(i, n / 2), kGreen) << i;
  EXPECT_NE(orientation.Pixel(n - 1, n / 2), kGreen);
  // The palette carries threshold and gamma.
  EXPECT_EQ(slice.palette[255], Grey(254));
}

TEST_F(SliceRendererTest, MainAxisModeIsThePlaneZHalfWithXAlongRows) {
  const int n = 16;
  PublishVolume(n, Pattern);
  ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, true), SliceResult::kBoth);
  for (int r = 0; r < n; ++r) {
    for (int i = 0; i < n - 1; ++i) {
      // Row r is now x and column i is y, where the plain mode has z and x.
      const int expected =
          ((Pattern(r, i, n / 2) * 511 + Pattern(r, i + 1, n / 2) * 512) * 1023) >> 20;
      EXPECT_EQ(slice.pixels[r * n + i], expected) << r << "," << i;
    }
    EXPECT_EQ(slice.pixels[r * n + n - 1], 0);
  }
}

TEST_F(SliceRendererTest, TraceOutsideTheVolumeGivesABlackSliceAndNoGreen) {
  const int n = 16;
  PublishVolume(n, [](int, int, int) { return 200; });
  // At angle 0 the plane lies at y = offset + 8, thus 24 or -8, and no column is valid. The flat
  // 200 would make a wrongly sampled pixel show.
  for (int offset : {n, -n}) {
    ASSERT_EQ(RenderSlice(&slice, &orientation, offset, 0, false), SliceResult::kBoth);
    for (uint8_t p : slice.pixels) ASSERT_EQ(p, 0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) ASSERT_NE(orientation.Pixel(x, y), kGreen);
  }
}

TEST_F(SliceRendererTest, OrientationSumNormalisedTo256ShowsWhiteNotDarkGrey) {
  const int n = 64;
  // One column of 64 voxels of 64 sums to 4096; every other sum is 0. The
  // range is a power of two, so that sum normalises to 256.
  for (bool main_axis : {false, true}) {
    PublishVolume(n, [&](int x, int y, int z) {
      if (!main_axis) return (x == 0 && y == 0) ? 64 : 0;
      return (z == 5 && y == 3) ? 64 : 0;
    });
    // Both thresholds push the index past the table: (256 x 4112) >> 12 = 257 and ((256 - 127) x
    // 8192) >> 12 = 258. It has to stop at 255.
    for (int threshold : {0, 127}) {
      SetSliceThreshold(threshold);
      ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, main_axis), SliceResult::kBoth);
      // Main-axis mode sums along x and shows y across and z down.
      const int col = main_axis ? 3 : 0, row = main_axis ? 5 : 0;
      EXPECT_EQ(orientation.Pixel(col, row), Grey(255)) << main_axis << " T " << threshold;
      EXPECT_EQ(orientation.Pixel(col + 1, row + 1), Grey(0));
    }
  }
}

TEST_F(SliceRendererTest, OrientationGreysFollowThresholdAndGamma) {
  const int n = 32;
  // Sums along z: 32 x value, the value depending on x only.
  PublishVolume(n, [](int x, int, int) { return x * 8; });
  SetSliceGamma(2.0);
  SetSliceThreshold(0);
  ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, false), SliceResult::kBoth);
  uint8_t g[256];
  CopySliceGammaTable(g);
  // Sums 0 .. 31 x 256 normalise to 0 .. 255 steps of x; row 0 holds no trace.
  int previous = -1;
  for (int x = 0; x < n; ++x) {
    const uint32_t p = orientation.Pixel(x, 0);
    EXPECT_EQ(p & 0xFF, (p >> 8) & 0xFF);
    EXPECT_GE(static_cast<int>(p & 0xFF), previous);
    previous = static_cast<int>(p & 0xFF);
  }
  EXPECT_EQ(orientation.Pixel(0, 0), Grey(g[0]));
  EXPECT_EQ(orientation.Pixel(n - 1, 0), Grey(255));
  // A threshold blacks out the low sums.
  SetSliceThreshold(128);
  ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, false), SliceResult::kBoth);
  // x = 15 normalises to about 123, still below 128.
  for (int x = 0; x < n / 2; ++x) EXPECT_EQ(orientation.Pixel(x, 0), Grey(0)) << x;
  EXPECT_NE(orientation.Pixel(n - 1, 0), Grey(0));
}

// Sums along z of 16 x value(x), one sum of 256 so that the sums keep their
// values through the normalisation. Grey = G[((max(S - T, 0) x fo) >> 12)]
// with fo = 2^20 div (255 - T), worked by hand.
TEST_F(SliceRendererTest, OrientationGreyFollowsTheThresholdFactorExactly) {
  const int n = 16;
  // The corner's 16 x 16 = 256 is the largest sum. Pixels are read from row 0, away from both the
  // corner and the green trace in row 8.
  PublishVolume(n, [](int x, int y, int) { return (x == 15 && y == 15) ? 16 : x; });
  struct Case {
    int threshold, x, grey;
  } cases[] = {
      {0, 10, 160},   // 160 x 4112 >> 12 = 160.6
      {0, 15, 240},   // 240 x 4112 >> 12 = 240.9
      {100, 10, 99},  // 60 x 6765 >> 12 = 99.1
      {100, 7, 19},   // 12 x 6765 >> 12 = 19.8
      {100, 6, 0},    // 96 is below the threshold
  };
  for (const Case& c : cases) {
    SetSliceThreshold(c.threshold);
    ASSERT_EQ(RenderSlice(&slice, &orientation, 0, 0, false), SliceResult::kBoth);
    // Gamma is at its start-up 1.0, so G leaves the index unchanged.
    EXPECT_EQ(orientation.Pixel(c.x, 0), Grey(c.grey)) << c.threshold << " x " << c.x;
  }
}

TEST_F(SliceRendererTest, WithoutAVolumeNothingIsDrawnAndTheLockStaysFree) {
  UnpublishVolume();
  slice.Reset(3, 3);
  slice.pixels[4] = 77;
  orientation.Reset(2, 2, kGreen);
  EXPECT_EQ(RenderSlice(&slice, &orientation, 0, 0, false), SliceResult::kNoVolume);
  EXPECT_EQ(slice.width, 3);
  EXPECT_EQ(slice.pixels[4], 77);
  EXPECT_EQ(orientation.width, 2);
  EXPECT_EQ(orientation.Pixel(1, 1), kGreen);
  // The lock is free: a processing job could take it at once.
  EXPECT_FALSE(VolumeLockGuard(0).present());
}

TEST_F(SliceRendererTest, WaitsForTheVolumeLockAndGivesItBack) {
  const int n = 16;
  PublishVolume(n, Pattern);
  VolumeLockGuard publication(0);  // a publication in progress
  std::atomic<bool> finished{false};
  std::thread viewer([&] {
    RenderSlice(&slice, &orientation, 0, 0, false);
    finished = true;
  });
  // A render that ignored the lock would normally be over by then. A slow machine can only hide
  // that, not fail the test wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(finished.load());
  // Must come before the join, or this thread would wait for a viewer that waits for its lock.
  publication.Release();
  viewer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(slice.width, n);
  // Given back: the next taker gets it at once.
  EXPECT_TRUE(VolumeLockGuard(0).present());
}

}  // namespace
}  // namespace varnock
