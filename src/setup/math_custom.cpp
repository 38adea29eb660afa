#include "setup/math_custom.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace varnock {
namespace {

// Real to integer, truncating toward zero. Values beyond the int32 range are
// pinned to its ends and a NaN gives 0, so no input can reach an undefined
// conversion; every in-range value converts exactly as a plain cast would.
int32_t TruncToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The stage loops of the transform. Products and sums are formed in 64 bits
// and narrowed at the end; whenever the 32-bit products of the classic
// formulation do not overflow, the results are the same to the bit.
void ForwardStages(int n, FixedComplex* out, const int32_t* twiddles) {
  for (int d = 1, m = n / 2; d < n; d *= 2, m /= 2) {
    const int span = 2 * d;
    for (int i = 0; i < d; ++i) {
      const int64_t s = twiddles[2 * (i * m)];
      const int64_t c = twiddles[2 * (i * m) + 1];
      FixedComplex* a = out + i;
      for (int j = 0; j < m; ++j, a += span) {
        FixedComplex* b = a + d;
        const int64_t b_re = b->re;
        const int64_t b_im = b->im;
        const int64_t t_re = (b_re * c + b_im * s) / 2048;
        const int64_t t_im = (b_im * c - b_re * s) / 2048;
        const int64_t h_re = a->re / 2;
        const int64_t h_im = a->im / 2;
        b->re = static_cast<int32_t>(h_re - t_re);
        b->im = static_cast<int32_t>(h_im - t_im);
        a->re = static_cast<int32_t>(h_re + t_re);
        a->im = static_cast<int32_t>(h_im + t_im);
      }
    }
  }
}

void InverseStages(int n, FixedComplex* out, const int32_t* twiddles) {
  for (int d = 1, m = n / 2; d < n; d *= 2, m /= 2) {
    const int span = 2 * d;
    for (int i = 0; i < d; ++i) {
      const int64_t s = twiddles[2 * (i * m)];
      const int64_t c = twiddles[2 * (i * m) + 1];
      FixedComplex* a = out + i;
      for (int j = 0; j < m; ++j, a += span) {
        FixedComplex* b = a + d;
        const int64_t b_re = b->re;
        const int64_t b_im = b->im;
        const int64_t t_re = (b_re * c - b_im * s) / 1024;
        const int64_t t_im = (b_im * c + b_re * s) / 1024;
        const int64_t a_re = a->re;
        const int64_t a_im = a->im;
        b->re = static_cast<int32_t>(a_re - t_re);
        b->im = static_cast<int32_t>(a_im - t_im);
        a->re = static_cast<int32_t>(a_re + t_re);
        a->im = static_cast<int32_t>(a_im + t_im);
      }
    }
  }
}

}  // namespace

void BuildBitReversal(int log2n, int32_t* table) {
  const int n = 1 << log2n;
  for (int i = 0; i < n; ++i) {
    int32_t reversed = 0;
    for (int j = 0; j < log2n; ++j) {
      if (i & (1 << j)) reversed |= 1 << (log2n - 1 - j);
    }
    table[i] = reversed;
  }
}

void BuildTwiddles(int log2n, int32_t* table) {
  const int n = 1 << log2n;
  for (int i = 0; i < n / 2; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n) * 2.0 * std::numbers::pi;
    table[2 * i] = TruncToInt32(std::sin(x) * 1023.0);
    table[2 * i + 1] = TruncToInt32(std::cos(x) * 1023.0);
  }
}

void BuildFilterResponse(int log2n, int enabled, double pwr, double freq, int32_t* table) {
  const int n = 1 << log2n;
  if (enabled == 0) {
    for (int i = 0; i < n; ++i) table[i] = 1024;
    return;
  }
  // Frequency index of every bin, mirrored so that bin n-1 faces bin 0.
  for (int i = 0; i < n / 2; ++i) {
    const int32_t f = static_cast<int32_t>(static_cast<int64_t>(i) * 2048 / n);
    table[i] = f;
    table[n - 1 - i] = f;
  }
  for (int j = 0; j < n; ++j) {
    const double angle = table[j] * freq * std::numbers::pi * (1.0 / 1024.0);
    table[j] = TruncToInt32(std::pow(std::sin(angle), pwr) * 1024.0);
  }
}

void BuildEdgeWindow(int log2n, int enabled, int ramp, int32_t* table) {
  const int n = 1 << log2n;
  if (enabled == 0) ramp = 0;
  if (2 * static_cast<int64_t>(ramp) > n) ramp = n / 2;
  for (int i = 0; i < n; ++i) table[i] = 255;
  for (int i = 0; i < ramp; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(ramp) * std::numbers::pi;
    const int32_t w = TruncToInt32(127.5 - std::cos(x) * 127.5);
    table[i] = w;
    if (i > 0) table[n - i] = w;
  }
}

void FixedFft(int direction, int log2n, int stride, const FixedComplex* input, FixedComplex* output,
              const int32_t* bitrev, const int32_t* twiddles) {
  const int n = 1 << log2n;
  const int64_t step = stride;
  for (int k = 0; k < n; ++k) output[k] = input[step * bitrev[k]];
  if (direction > 0) {
    ForwardStages(n, output, twiddles);
  } else {
    InverseStages(n, output, twiddles);
  }
}

}  // namespace varnock
