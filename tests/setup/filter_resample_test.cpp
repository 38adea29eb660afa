// The filter's resampling kernels on every instruction set this processor
// runs, against the one-value-at-a-time formulas in 64-bit arithmetic, over
// the whole int16 range of the images and the whole int32 range of the grid.
#include "setup/filter_resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/simd_target.h"
#include "setup/math_custom.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

// Each test draws a geometry, builds the tap tables once with BuildResampleTaps and hands them to
// a kernel, then works out every position and weight again from the step alone, so a wrong table
// and a wrong kernel both show up. Positions are in 1/256 of a sample: the high part picks the
// lower neighbour, the low 8 bits weigh the upper one. The target has to be forced before the
// kernel runs, which is why it is the outermost loop. The first test pins the tables themselves to
// fixed numbers.
class FilterResampleTest : public testing::RandomKernelTest<20261216u> {};

// The smallest power of two that holds size, but never below 2: 140 gives 256, and 1 gives 2, so a
// single sample is still stretched, at step 128.
int GridOf(int size) {
  int n = 2;
  while (n < size) n *= 2;
  return n;
}

struct Taps {
  std::vector<int32_t> lo, hi, frac;
  // The view only points into these vectors, so the Taps object must outlive it. A nonzero offset
  // makes entry 0 of the view describe output column offset.
  ResampleTaps View(int offset = 0) const {
    ResampleTaps taps;
    taps.lo = lo.data() + offset;
    taps.hi = hi.data() + offset;
    taps.frac = frac.data() + offset;
    taps.contiguous = true;
    for (size_t i = 0; i < lo.size(); ++i) {
      // Judged over the whole table, not from offset on: a view at 10 into an identity table
      // starts with lo 10 and still counts as contiguous.
      if (lo[i] != static_cast<int32_t>(i) || frac[i] != 0) taps.contiguous = false;
    }
    return taps;
  }
};

Taps MakeTaps(int count, int size, int step) {
  Taps taps{std::vector<int32_t>(count), std::vector<int32_t>(count), std::vector<int32_t>(count)};
  BuildResampleTaps(count, size, step, taps.lo.data(), taps.hi.data(), taps.frac.data());
  return taps;
}

TEST_F(FilterResampleTest, TapsFollowThePositions) {
  // 300 image columns onto 512 grid columns: positions grow by 150/256.
  const Taps forward = MakeTaps(512, 300, 150);
  EXPECT_EQ(forward.lo[1], 0);
  EXPECT_EQ(forward.frac[1], 150);
  EXPECT_EQ(forward.lo[2], 1);
  EXPECT_EQ(forward.frac[2], 44);
  // Position 511 x 150 = 76650 is 299 x 256 + 106, so the upper neighbour would be 300, one past
  // the end.
  EXPECT_EQ(forward.lo[511], 299);
  EXPECT_EQ(forward.hi[511], 299);  // clamped to the last column
  EXPECT_FALSE(forward.View().contiguous);
  // Equal lengths read every sample at its own place.
  const Taps same = MakeTaps(512, 512, 256);
  EXPECT_TRUE(same.View().contiguous);
  EXPECT_EQ(same.hi[511], 511);
}

TEST_F(FilterResampleTest, ForwardRowMatchesTheFormulaOnEveryTarget) {
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 40; ++round) {
      // Every fifth width a power of two (no resampling), the rest any size.
      const int width = round % 5 == 0 ? 1 << Pick(0, 8) : Pick(1, 140);
      const int n_u = GridOf(width);
      const int step = width * 256 / n_u;
      const Taps taps = MakeTaps(n_u, width, step);
      std::vector<int16_t> row_a(width), row_b(width);
      for (int16_t& v : row_a) v = Value<int16_t>();
      for (int16_t& v : row_b) v = Value<int16_t>();
      std::vector<int32_t> window_u(n_u);
      for (int32_t& v : window_u) v = Pick(0, 255);
      const int32_t fy = Pick(0, 255), window_r = round % 3 == 0 ? 255 : Pick(0, 255);

      std::vector<int32_t> blend(width);
      // Filled with -1 so that an entry the kernel skips, or an imaginary part it leaves unset,
      // fails the comparison.
      std::vector<FixedComplex> out(n_u, FixedComplex{-1, -1});
      ResampleForwardRow(row_a.data(), row_b.data(), width, fy, window_r, window_u.data(),
                         taps.View(), n_u, blend.data(), out.data());
      int64_t xpos = 0;
      for (int c = 0; c < n_u; ++c, xpos += step) {
        // The last position stays below width x 256, so xa is always a valid column and only xb
        // needs the clamp.
        const int xa = static_cast<int>(xpos >> 8), xb = std::min(xa + 1, width - 1);
        const int64_t fx = xpos & 255;
        const int64_t top = row_a[xa] * (255 - fx) + row_a[xb] * fx;
        const int64_t bottom = row_b[xa] * (255 - fx) + row_b[xb] * fx;
        // The weights add up to 255, not 256: a flat 100 becomes 100 x 255 x 255 = 6502500, then
        // 406406 after the shift. The largest magnitude here, 32768 x 255 x 255, still fits in 32
        // bits, but the window products below can exceed them. Each shift drops low bits, so
        // merging the steps would change the result.
        int64_t s = (top * (255 - fy) + bottom * fy) >> 4;
        s = (window_r * s) >> 8;
        s = (s * window_u[c]) >> 8;
        ASSERT_EQ(out[c].re, static_cast<int32_t>(s))
            << SimdTargetName(target) << ", width " << width << ", column " << c;
        ASSERT_EQ(out[c].im, 0);
      }
    }
  }
}

TEST_F(FilterResampleTest, InverseStripMatchesTheFormulaOnEveryTarget) {
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 40; ++round) {
      const int width = round % 5 == 0 ? 1 << Pick(0, 8) : Pick(1, 140);
      const int n_u = GridOf(width);
      const int log2_v = Pick(1, 5), n_v = 1 << log2_v;
      // The step is rounded down, 256 x 256 / 140 = 468, which keeps the last position inside the
      // grid.
      const Taps taps = MakeTaps(width, n_u, n_u * 256 / width);
      std::vector<int32_t> bitrev(n_v);
      BuildBitReversal(log2_v, bitrev.data());
      std::vector<FixedComplex> work(static_cast<size_t>(n_u) * n_v);
      for (FixedComplex& v : work) v = {Value<int32_t>(), Value<int32_t>()};
      // A strip anywhere in the row, as wide as the kernel takes.
      const int x0 = Pick(0, width - 1);
      const int columns = std::min(Pick(1, kMaxResampleStrip), width - x0);

      std::vector<FixedComplex> strip(static_cast<size_t>(columns) * n_v);
      ResampleInverseStrip(work.data(), n_u, bitrev.data(), n_v, taps.View(x0), columns,
                           strip.data());
      for (int k = 0; k < n_v; ++k) {
        // The strip's rows come out in bit-reversed order: with n_v 8, strip row 1 is read from
        // work row 4.
        const FixedComplex* row = work.data() + static_cast<size_t>(bitrev[k]) * n_u;
        for (int j = 0; j < columns; ++j) {
          // Counted from the start of the image row, not of the strip, to match the view that
          // starts at x0.
          const int64_t upos = static_cast<int64_t>(x0 + j) * (n_u * 256 / width);
          const int ua = static_cast<int>(upos >> 8), ub = std::min(ua + 1, n_u - 1);
          const int64_t fu = upos & 255;
          const FixedComplex got = strip[static_cast<size_t>(k) * columns + j];
          ASSERT_EQ(got.re, static_cast<int32_t>((row[ua].re * (255 - fu) + row[ub].re * fu) >> 8))
              << SimdTargetName(target) << ", width " << width << ", x " << x0 + j;
          ASSERT_EQ(got.im, static_cast<int32_t>((row[ua].im * (255 - fu) + row[ub].im * fu) >> 8))
              << SimdTargetName(target) << ", width " << width << ", x " << x0 + j;
        }
      }
    }
  }
}

TEST_F(FilterResampleTest, InverseColumnsMatchTheFormulaAndStayInTheStrip) {
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 40; ++round) {
      const int height = round % 5 == 0 ? 1 << Pick(0, 7) : Pick(1, 140);
      const int n_v = GridOf(height);
      const int columns = Pick(1, kMaxResampleStrip);
      // Up to three columns stay free to the left of the strip. As the rows are contiguous,
      // writing past a strip's right edge hits the next row's free columns.
      const int width = columns + Pick(0, 3);
      const int x0 = width - columns;
      const Taps taps = MakeTaps(height, n_v, n_v * 256 / height);
      std::vector<FixedComplex> strip(static_cast<size_t>(columns) * n_v);
      for (FixedComplex& v : strip) v = {Value<int32_t>(), Value<int32_t>()};
      constexpr int16_t kUntouched = 0x5A5A;
      std::vector<int16_t> image(static_cast<size_t>(width) * height, kUntouched);

      ResampleInverseColumns(strip.data(), columns, taps.View(), height, image.data() + x0, width);
      int64_t vpos = 0;
      for (int y = 0; y < height; ++y, vpos += n_v * 256 / height) {
        const int va = static_cast<int>(vpos >> 8), vb = std::min(va + 1, n_v - 1);
        const int64_t fv = vpos & 255;
        // Runs over the full row, so the free columns are checked for the fill value as well.
        for (int x = 0; x < width; ++x) {
          int16_t expected = kUntouched;
          if (x >= x0) {
            const int64_t a = strip[static_cast<size_t>(va) * columns + x - x0].re;
            const int64_t b = strip[static_cast<size_t>(vb) * columns + x - x0].re;
            // Only the low 16 bits are kept, so large values wrap instead of saturating: with a
            // and b both 1100000 the shift gives 34240, stored as -31296.
            expected = static_cast<int16_t>(
                static_cast<uint16_t>(((a * (255 - fv) + fv * b) >> 13) & 0xFFFF));
          }
          ASSERT_EQ(image[static_cast<size_t>(y) * width + x], expected)
              << SimdTargetName(target) << ", height " << height << ", columns " << columns
              << ", x " << x << ", y " << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace varnock
