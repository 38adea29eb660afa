// The butterfly stages of the fixed-point transform run down many columns at
// once, built once per SIMD target (AVX-512, AVX2, SSE4, scalar) through
// Highway and chosen at run time. A row of the block holds the same point of
// every column, (re, im) interleaved, and every butterfly of a stage pairs two
// whole rows with one twiddle, so the vectors run along the row: no shuffles
// between points, no bit-reversal per column, and the lanes do exactly what
// FixedButterfly does, value by value.
#ifndef VARNOCK_FFT_COLUMNS_ONCE
#define VARNOCK_FFT_COLUMNS_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback, as the other kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "setup/fft_columns.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>

#include "platform/simd_target.h"
#include "setup/math_custom.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace fft_columns_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Rows a and b (lanes int32 values each, an even number) through one
// butterfly with the twiddle (s, c).
template <bool kForward>
HWY_INLINE void ButterflyRows(int32_t* HWY_RESTRICT a, int32_t* HWY_RESTRICT b, int64_t lanes,
                              int32_t s, int32_t c) {
  int64_t x = 0;
#if HWY_TARGET != HWY_SCALAR  // one lane cannot hold a complex value
  const hn::ScalableTag<int32_t> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const int64_t step = static_cast<int64_t>(hn::Lanes(d));
  const auto vs = hn::Set(d, s);
  const auto vc = hn::Set(d, c);
  constexpr int kShift = kForward ? 11 : 10;
  for (; x + step <= lanes; x += step) {
    const auto va = hn::LoadU(d, a + x);
    const auto vb = hn::LoadU(d, b + x);
    const auto with_c = hn::Mul(vb, vc);                   // (re c, im c)
    const auto with_s = hn::Mul(hn::Shuffle2301(vb), vs);  // (im s, re s)
    // Forward: (re c + im s, im c - re s); inverse: (re c - im s, im c + re s).
    auto t = kForward ? hn::Add(with_c, hn::OddEven(hn::Neg(with_s), with_s))
                      : hn::Add(with_c, hn::OddEven(with_s, hn::Neg(with_s)));
    // Division by 2^k truncating toward zero: add 2^k - 1 to negative values.
    const auto round_t = hn::ShiftRight<32 - kShift>(hn::BitCast(du, hn::BroadcastSignBit(t)));
    t = hn::ShiftRight<kShift>(hn::Add(t, hn::BitCast(d, round_t)));
    auto h = va;
    if constexpr (kForward) {
      const auto round_a = hn::ShiftRight<31>(hn::BitCast(du, va));
      h = hn::ShiftRight<1>(hn::Add(va, hn::BitCast(d, round_a)));
    }
    hn::StoreU(hn::Add(h, t), d, a + x);
    hn::StoreU(hn::Sub(h, t), d, b + x);
  }
#endif
  for (; x < lanes; x += 2) {
    FixedButterfly<kForward>(reinterpret_cast<FixedComplex*>(a + x),
                             reinterpret_cast<FixedComplex*>(b + x), s, c);
  }
}

template <bool kForward>
void Stages(int n, FixedComplex* rows, int64_t stride, int width, const int32_t* twiddles) {
  int32_t* const base = reinterpret_cast<int32_t*>(rows);
  const int64_t row_lanes = 2 * stride;
  const int64_t lanes = 2 * static_cast<int64_t>(width);
  for (int d = 1, m = n / 2; d < n; d *= 2, m /= 2) {
    const int span = 2 * d;
    for (int i = 0; i < d; ++i) {
      const int32_t s = twiddles[2 * (i * m)];
      const int32_t c = twiddles[2 * (i * m) + 1];
      for (int a = i; a < n; a += span) {
        ButterflyRows<kForward>(base + a * row_lanes, base + (a + d) * row_lanes, lanes, s, c);
      }
    }
  }
}

void ForwardStages(int n, FixedComplex* rows, int64_t stride, int width, const int32_t* twiddles) {
  Stages<true>(n, rows, stride, width, twiddles);
}

void InverseStages(int n, FixedComplex* rows, int64_t stride, int width, const int32_t* twiddles) {
  Stages<false>(n, rows, stride, width, twiddles);
}

}  // namespace HWY_NAMESPACE
}  // namespace fft_columns_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace fft_columns_detail {
HWY_EXPORT(ForwardStages);
HWY_EXPORT(InverseStages);
}  // namespace fft_columns_detail

void FixedFftColumns(int direction, int log2n, FixedComplex* rows, int64_t stride, int width,
                     const int32_t* twiddles) {
  ApplySimdEnvironmentOnce();
  const int n = 1 << log2n;
  if (direction > 0) {
    HWY_DYNAMIC_DISPATCH(fft_columns_detail::ForwardStages)(n, rows, stride, width, twiddles);
  } else {
    HWY_DYNAMIC_DISPATCH(fft_columns_detail::InverseStages)(n, rows, stride, width, twiddles);
  }
}

}  // namespace varnock
#endif  // HWY_ONCE
