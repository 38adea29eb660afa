// Fixed-point FFT and the tables of the projection filter: bit reversal,
// twiddles scaled to 1023, the sine-power frequency response scaled to 1024
// and the raised-cosine edge window scaled to 255.
//
// Every table is built for a length n = 2^log2n (log2n >= 1) into int32
// storage the caller provides. The filter uses n up to 4096.
#pragma once

#include <cstdint>

namespace varnock {

// Longest transform the filter tables and scratch buffers are made for.
constexpr int kMaxFftLog2 = 12;
constexpr int kMaxFftLength = 1 << kMaxFftLog2;

// A complex sample: real part first, imaginary part second.
struct FixedComplex {
  int32_t re;
  int32_t im;
};
static_assert(sizeof(FixedComplex) == 2 * sizeof(int32_t));

// n entries: entry i is i with its log2n low bits reversed.
void BuildBitReversal(int log2n, int32_t* table);

// n/2 entries of two int32 each, (sine, cosine) of i/n turns, times 1023 and
// truncated: table[2i] is the sine, table[2i + 1] the cosine. n int32 in all.
void BuildTwiddles(int log2n, int32_t* table);

// n entries, 0..1024, indexed by FFT bin: |sin(pi * freq * f / 1024)|^pwr
// scaled to 1024, f being the bin's mirrored frequency index. With enabled 0
// every entry is 1024.
void BuildFilterResponse(int log2n, int enabled, double pwr, double freq, int32_t* table);

// n entries, 0..255, indexed by sample position: a raised-cosine ramp of
// `ramp` samples at each edge (at most n/2), flat 255 between. With enabled 0
// every entry is 255.
void BuildEdgeWindow(int log2n, int enabled, int ramp, int32_t* table);

// Radix-2 transform of n complex values read from input at element positions
// 0, stride, 2*stride, ... (in bit-reversed order) into n consecutive values
// of output. direction > 0: forward, halving at every stage so magnitudes
// never grow (about 1/n of the plain sum, negative exponent); otherwise
// inverse, unscaled, positive exponent. input and output must not overlap.
// Products and sums are 32-bit two's-complement: they would wrap rather than
// misbehave, though inputs below about 2^20 never come near that.
void FixedFft(int direction, int log2n, int stride, const FixedComplex* input, FixedComplex* output,
              const int32_t* bitrev, const int32_t* twiddles);

// One butterfly of the pair a, b with the twiddle (s, c). The forward
// direction halves (divisor 2048 against twiddles of 1023), the inverse one
// does not scale (divisor 1024). Divisions truncate toward zero; products and
// sums wrap as 32-bit two's-complement values, spelled out through uint32_t
// so that no step is undefined.
template <bool kForward>
inline void FixedButterfly(FixedComplex* a, FixedComplex* b, int32_t s, int32_t c) {
  auto add = [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
  };
  auto sub = [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
  };
  auto mul = [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
  };
  int32_t t_re, t_im, a_re, a_im;
  if constexpr (kForward) {
    t_re = add(mul(b->re, c), mul(b->im, s)) / 2048;
    t_im = sub(mul(b->im, c), mul(b->re, s)) / 2048;
    a_re = a->re / 2;
    a_im = a->im / 2;
  } else {
    t_re = sub(mul(b->re, c), mul(b->im, s)) / 1024;
    t_im = add(mul(b->im, c), mul(b->re, s)) / 1024;
    a_re = a->re;
    a_im = a->im;
  }
  b->re = sub(a_re, t_re);
  b->im = sub(a_im, t_im);
  a->re = add(a_re, t_re);
  a->im = add(a_im, t_im);
}

// The butterfly stages of FixedFft, run down `width` neighbouring columns at
// once: point k of every column's transform is row k, the `width` values at
// rows + k * stride. The rows must already stand in bit-reversed order (the
// first step of FixedFft). Each column comes out exactly as FixedFft would
// make it, on every SIMD target (platform/simd_target.h).
void FixedFftColumns(int direction, int log2n, FixedComplex* rows, int64_t stride, int width,
                     const int32_t* twiddles);

// The transform runs four butterflies at a time on processors with AVX2, with
// results identical to the plain loops; whether this processor has them.
bool FixedFftHasVectorPath();
// Test hook point (core/test_hooks.h); fires: the transform takes the plain
// loops even where the vector path exists.
constexpr char kFftPlainLoopsHook[] = "fft.plain_loops";

}  // namespace varnock
