// The filter's response and normalisation kernels on every instruction set
// this processor runs, against the one-value-at-a-time formulas in 64-bit
// arithmetic, over the whole int32 range of the grid and the int16 range of
// the images.
#include "setup/filter_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "platform/simd_target.h"
#include "setup/math_custom.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

class FilterScaleTest : public testing::RandomKernelTest<7u> {};

TEST_F(FilterScaleTest, ResponseMatchesTheFormulaOnEveryTarget) {
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 40; ++round) {
      const int width = Pick(1, 140), count = Pick(1, 9);
      const int stride = width + Pick(0, 3);
      // Responses as the settings make them, 0 to 1024; every fourth round
      // also some the settings never make, which must still come out right.
      const bool odd = round % 4 == 3;
      auto response = [&] {
        if (odd && Pick(0, 9) == 0) return Pick(0, 1) ? Pick(-2048, -1) : Pick(1025, 1 << 20);
        return Pick(0, 5) == 0 ? 1024 : Pick(0, 1024);
      };
      std::vector<int32_t> response_u(width), response_v(count);
      for (int32_t& r : response_u) r = response();
      for (int32_t& r : response_v) r = response();
      std::vector<FixedComplex> rows(static_cast<size_t>(stride) * count);
      for (FixedComplex& v : rows) v = {Value<int32_t>(), Value<int32_t>()};
      const std::vector<FixedComplex> before = rows;

      ApplyFilterResponse(rows.data(), stride, width, count, response_u.data(), response_v.data());
      for (int k = 0; k < count; ++k) {
        for (int j = 0; j < stride; ++j) {
          const size_t at = static_cast<size_t>(k) * stride + j;
          FixedComplex expected = before[at];
          if (j < width) {
            auto scaled = [&](int64_t v) {
              return static_cast<int32_t>((((v * response_u[j]) >> 10) * response_v[k]) >> 10);
            };
            expected = {scaled(before[at].re), scaled(before[at].im)};
          }
          ASSERT_EQ(rows[at].re, expected.re)
              << SimdTargetName(target) << ", row " << k << ", " << j;
          ASSERT_EQ(rows[at].im, expected.im)
              << SimdTargetName(target) << ", row " << k << ", " << j;
        }
      }
    }
  }
}

TEST_F(FilterScaleTest, NormalisationMatchesTheFormulaOnEveryTarget) {
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 40; ++round) {
      const int count = Pick(0, 300);
      std::vector<int16_t> values(count);
      for (int16_t& v : values)
        v = round % 5 == 0 ? static_cast<int16_t>(Pick(-9, 9)) : Value<int16_t>();
      int32_t largest = 0;
      for (int16_t v : values) largest = std::max(largest, std::abs(static_cast<int32_t>(v)));
      ASSERT_EQ(LargestSampleMagnitude(values.data(), count), largest) << SimdTargetName(target);

      // Factors from the level 16383 on a magnitude of 1 down to small ones.
      const int32_t k = round % 3 == 0 ? 16383 * 1024 : Pick(0, 1 << 20);
      std::vector<int16_t> scaled = values;
      ScaleSamplesInPlace(scaled.data(), count, k);
      for (int i = 0; i < count; ++i) {
        const int64_t v = (static_cast<int64_t>(values[i]) * k) >> 10;
        ASSERT_EQ(scaled[i], static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)))
            << SimdTargetName(target) << ", " << values[i] << " x " << k;
      }
    }
    // The one value whose magnitude int16 cannot hold, in the vector part
    // and in the last values.
    std::vector<int16_t> lowest(67, 32767);
    for (int at : {3, 66}) {
      lowest[at] = -32768;
      EXPECT_EQ(LargestSampleMagnitude(lowest.data(), 67), 32768) << SimdTargetName(target);
      lowest[at] = 0;
    }
  }
}

}  // namespace
}  // namespace varnock
