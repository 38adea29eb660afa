// Fixed-point FFT and the filter tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/test_hooks.h"
#include "platform/numeric.h"
#include "setup/math_custom.h"

namespace varnock {
namespace {

std::vector<int32_t> Table(int log2n, void (*build)(int, int32_t*)) {
  std::vector<int32_t> table(1 << log2n, -1);
  build(log2n, table.data());
  return table;
}

std::vector<int32_t> Response(int log2n, int enabled, double pwr, double freq) {
  std::vector<int32_t> table(1 << log2n, -1);
  BuildFilterResponse(log2n, enabled, pwr, freq, table.data());
  return table;
}

std::vector<int32_t> Window(int log2n, int enabled, int ramp) {
  std::vector<int32_t> table(1 << log2n, -1);
  BuildEdgeWindow(log2n, enabled, ramp, table.data());
  return table;
}

TEST(FftTables, BitReversalOfEight) {
  EXPECT_EQ(Table(3, BuildBitReversal), (std::vector<int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
}

TEST(FftTables, BitReversalIsAnInvolutionUpToTheLargestGrid) {
  for (int log2n = 1; log2n <= kMaxFftLog2; ++log2n) {
    const std::vector<int32_t> table = Table(log2n, BuildBitReversal);
    for (int i = 0; i < (1 << log2n); ++i) ASSERT_EQ(table[table[i]], i) << log2n << " " << i;
  }
}

TEST(FftTables, TwiddlesOfEightAreSineCosinePairs) {
  // n/2 pairs (sine, cosine).
  std::vector<int32_t> table(8, -99);
  BuildTwiddles(3, table.data());
  EXPECT_EQ(table, (std::vector<int32_t>{0, 1023, 723, 723, 1023, 0, 723, -723}));
}

TEST(FftTables, FilterResponsesOfEight) {
  EXPECT_EQ(Response(3, 1, 1.0, 1.0), (std::vector<int32_t>{0, 724, 1024, 724, 724, 1024, 724, 0}));
  EXPECT_EQ(Response(3, 1, 1.0, 0.5), (std::vector<int32_t>{0, 391, 724, 946, 946, 724, 391, 0}));
}

TEST(FftTables, DisabledFilterResponseIsFlat) {
  for (int log2n : {1, 3, 9, 12}) {
    const std::vector<int32_t> table = Response(log2n, 0, 2.0, 0.3);
    for (int32_t entry : table) ASSERT_EQ(entry, 1024) << log2n;
  }
}

TEST(FftTables, EnabledFilterResponseIsZeroAtBothEnds) {
  struct Case {
    int log2n;
    double pwr;
    double freq;
  };
  const Case cases[] = {{1, 1.0, 1.0}, {4, 0.01, 0.1}, {9, 5.0, 1.0}, {12, 0.5, 0.73}};
  for (const Case& c : cases) {
    const std::vector<int32_t> table = Response(c.log2n, 1, c.pwr, c.freq);
    EXPECT_EQ(table.front(), 0) << c.log2n;
    EXPECT_EQ(table.back(), 0) << c.log2n;
    for (int32_t entry : table) {
      ASSERT_GE(entry, 0);
      ASSERT_LE(entry, 1024);
    }
    // Mirrored: bin n/2 faces bin n/2 - 1.
    const int n = 1 << c.log2n;
    EXPECT_EQ(table[n / 2], table[n / 2 - 1]);
  }
}

TEST(FftTables, EdgeWindows) {
  struct Case {
    int log2n;
    int enabled;
    int ramp;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      // A ramp longer than half the grid is cut to n/2.
      {3, 1, 6, {0, 37, 127, 217, 255, 217, 127, 37}},
      {4, 1, 3, {0, 63, 191, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 191, 63}},
      // Any nonzero value switches it on (bit 1 of the window mode arrives as 2).
      {4, 2, 3, {0, 63, 191, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 191, 63}},
      {3, 0, 6, {255, 255, 255, 255, 255, 255, 255, 255}},
      {3, 1, 0, {255, 255, 255, 255, 255, 255, 255, 255}},
      {3, 1, 1, {0, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Window(c.log2n, c.enabled, c.ramp), c.expected)
        << "log2n " << c.log2n << " enabled " << c.enabled << " ramp " << c.ramp;
  }
}

class FixedFftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildBitReversal(2, bitrev_);
    BuildTwiddles(2, twiddles_);
  }
  std::vector<FixedComplex> Run(int direction, const std::vector<FixedComplex>& in,
                                int stride = 1) {
    std::vector<FixedComplex> out(4, FixedComplex{-7, -7});
    FixedFft(direction, 2, stride, in.data(), out.data(), bitrev_, twiddles_);
    return out;
  }
  int32_t bitrev_[4];
  int32_t twiddles_[4];
};

MATCHER_P(Values, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i].re != expected[i].re || arg[i].im != expected[i].im) {
      *result_listener << "entry " << i << " is (" << arg[i].re << ", " << arg[i].im << ")";
      return false;
    }
  }
  return true;
}

using C = FixedComplex;

TEST_F(FixedFftTest, ForwardAndInverseOfFourSamples) {
  struct Case {
    std::vector<C> input;
    std::vector<C> forward;
    std::vector<C> inverse;  // of the forward result
  };
  const Case cases[] = {
      // A constant: only bin 0, at 1023/1024 per twiddled stage.
      {{{1000, 0}, {1000, 0}, {1000, 0}, {1000, 0}},
       {{998, 0}, {0, 0}, {0, 0}, {0, 0}},
       {{998, 0}, {998, 0}, {998, 0}, {998, 0}}},
      // An impulse at 0: a flat spectrum.
      {{{1000, 0}, {0, 0}, {0, 0}, {0, 0}},
       {{250, 0}, {250, 0}, {250, 0}, {250, 0}},
       {{997, 0}, {1, 0}, {1, 0}, {1, 0}}},
      // An impulse at 1 shows the negative exponent of the forward direction.
      {{{0, 0}, {1000, 0}, {0, 0}, {0, 0}},
       {{249, 0}, {0, -249}, {-249, 0}, {0, 249}},
       {{1, 0}, {993, 0}, {1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    const std::vector<C> spectrum = Run(1, c.input);
    EXPECT_THAT(spectrum, Values(c.forward));
    EXPECT_THAT(Run(-1, spectrum), Values(c.inverse));
  }
}

TEST_F(FixedFftTest, ReadsInputAtTheStride) {
  // Interleaved with junk that must not be read.
  const std::vector<C> strided = {{0, 0},  {-5, 5}, {-5, 5}, {1000, 0}, {-5, 5},
                                  {-5, 5}, {0, 0},  {-5, 5}, {-5, 5},   {0, 0}};
  EXPECT_THAT(Run(1, strided, 3), Values(std::vector<C>{{249, 0}, {0, -249}, {-249, 0}, {0, 249}}));
}

TEST_F(FixedFftTest, DivisionsTruncateTowardZero) {
  // -1000 mirrors +1000 exactly: an arithmetic shift would round the negative
  // halves and quotients down instead.
  EXPECT_THAT(Run(1, {{-1000, 0}, {0, 0}, {0, 0}, {0, 0}}),
              Values(std::vector<C>{{-250, 0}, {-250, 0}, {-250, 0}, {-250, 0}}));
  EXPECT_THAT(Run(1, {{0, 0}, {-1000, 0}, {0, 0}, {0, 0}}),
              Values(std::vector<C>{{-249, 0}, {0, 249}, {249, 0}, {0, -249}}));
  EXPECT_THAT(Run(-1, {{-250, 0}, {-250, 0}, {-250, 0}, {-250, 0}}),
              Values(std::vector<C>{{-997, 0}, {-1, 0}, {-1, 0}, {-1, 0}}));
}

// Against the plain DFT: every twiddled stage loses at most 1/1024 of the
// value that passes the twiddle, and every stage truncates by less than one
// unit per division, so the distance to the exact transform stays below
// (1 - (1023/1024)^L) x (sum of input magnitudes) + a few units per stage.
TEST(FixedFft, MatchesThePlainDftWithinTheFixedPointLoss) {
  constexpr int kLog2 = 8;
  constexpr int kN = 1 << kLog2;
  std::vector<int32_t> bitrev(kN), twiddles(kN);
  BuildBitReversal(kLog2, bitrev.data());
  BuildTwiddles(kLog2, twiddles.data());
  uint32_t state = 12345;
  auto next = [&state](int bits) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int32_t>(state >> (32 - bits)) - (1 << (bits - 1));
  };
  const double loss = 1.0 - std::pow(1023.0 / 1024.0, kLog2);
  for (int path = 0; path < 2; ++path) {
    // Both the vector path (where the processor has one) and the plain loops.
    ScopedTestHook plain(kFftPlainLoopsHook, path == 0 ? TestHook() : Fire(-1));
    for (int direction : {1, -1}) {
      // Forward input below 2^20; inverse input as small as a spectrum is.
      const int bits = direction > 0 ? 20 : 13;
      std::vector<FixedComplex> in(kN), out(kN);
      double magnitude_sum = 0;
      for (auto& value : in) {
        value = {next(bits), next(bits)};
        magnitude_sum += std::hypot(value.re, value.im);
      }
      FixedFft(direction, kLog2, 1, in.data(), out.data(), bitrev.data(), twiddles.data());
      const double scale = direction > 0 ? 1.0 / kN : 1.0;
      const double sign = direction > 0 ? -1.0 : 1.0;
      const double bound = loss * magnitude_sum * scale + (direction > 0 ? 4.0 * kLog2 : 2.0 * kN);
      double worst = 0;
      for (int k = 0; k < kN; ++k) {
        double re = 0, im = 0;
        for (int j = 0; j < kN; ++j) {
          const double angle = sign * 2.0 * kPi * j * k / kN;
          re += in[j].re * std::cos(angle) - in[j].im * std::sin(angle);
          im += in[j].re * std::sin(angle) + in[j].im * std::cos(angle);
        }
        worst = std::max(worst, std::hypot(out[k].re - re * scale, out[k].im - im * scale));
      }
      EXPECT_LT(worst, bound) << "direction " << direction << " path " << path;
    }
  }
}

// The vector path (processors with AVX2) and the plain loops give the same
// bits, also where the 32-bit products and sums wrap.
TEST(FixedFft, VectorAndPlainPathsAgreeToTheBit) {
  if (!FixedFftHasVectorPath()) GTEST_SKIP() << "no vector path on this processor";
  uint32_t state = 99;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int log2n = 1; log2n <= kMaxFftLog2; ++log2n) {
    const int n = 1 << log2n;
    std::vector<int32_t> bitrev(n), twiddles(n);
    BuildBitReversal(log2n, bitrev.data());
    BuildTwiddles(log2n, twiddles.data());
    // Small values, values near 2^20, and the whole int32 range.
    for (int bits : {9, 21, 32}) {
      std::vector<FixedComplex> in(n);
      for (auto& value : in) {
        value.re = static_cast<int32_t>(next()) >> (32 - bits);
        value.im = static_cast<int32_t>(next()) >> (32 - bits);
      }
      for (int direction : {1, -1}) {
        std::vector<FixedComplex> vector_out(n), plain_out(n);
        FixedFft(direction, log2n, 1, in.data(), vector_out.data(), bitrev.data(), twiddles.data());
        {
          ScopedTestHook plain(kFftPlainLoopsHook, Fire(-1));
          FixedFft(direction, log2n, 1, in.data(), plain_out.data(), bitrev.data(),
                   twiddles.data());
        }
        ASSERT_THAT(vector_out, Values(plain_out))
            << "log2n " << log2n << " bits " << bits << " direction " << direction;
      }
    }
  }
}

}  // namespace
}  // namespace varnock
