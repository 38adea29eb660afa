// The resampling steps of the projection filter, between the image grid and
// the power-of-two transform grid, built once per SIMD target (AVX-512, AVX2,
// SSE4, scalar) through Highway and chosen at run time. Every target gives
// the values of the one-value-at-a-time formulas below, bit for bit, for any
// int16 image and any int32 grid values; products the formulas form in 64
// bits are split into an 8-bit low part and the rest, so that the vector
// lanes stay 32 bits wide and still end with the same integer.
#pragma once

#include <cstdint>

#include "setup/math_custom.h"

namespace varnock {

// Where each output sample of one axis reads its two neighbours: lo and hi
// are the sample positions, frac the weight of hi (0..255, lo weighing
// 255 - frac). `contiguous` when lo[i] = i and frac[i] = 0 throughout, as
// on an axis whose length is already the grid's.
struct ResampleTaps {
  const int32_t* lo = nullptr;
  const int32_t* hi = nullptr;
  const int32_t* frac = nullptr;
  bool contiguous = false;
};

// Fills taps for `count` output samples read from `size` input samples with
// positions growing by `step` (8.8 fixed point) from 0: lo = pos >> 8,
// hi = lo + 1 but at most size - 1, frac = pos & 255. lo, hi and frac hold
// count entries each.
void BuildResampleTaps(int count, int size, int step, int32_t* lo, int32_t* hi, int32_t* frac);

// One grid row of the forward pass: the image rows row_a and row_b (width
// values) blended with the weights 255 - fy and fy, each grid column c then
// taken from the blend at the taps (n_u columns), shifted right by 4,
// windowed by window_r and by window_u[c] (each product shifted right by 8)
// and stored as (value, 0) in out[c]. blend holds width int32 values of
// scratch.
void ResampleForwardRow(const int16_t* row_a, const int16_t* row_b, int width, int32_t fy,
                        int32_t window_r, const int32_t* window_u, const ResampleTaps& taps,
                        int n_u, int32_t* blend, FixedComplex* out);

// The widest strip ResampleInverseStrip takes.
constexpr int kMaxResampleStrip = 64;

// The first step of the inverse pass over a strip of `columns` image
// columns (1 to kMaxResampleStrip): block row k (columns values) := grid row bitrev_v[k] of work
// (n_u values a row) resampled at the taps, both parts alike:
// (a * (255 - f) + b * f) >> 8. taps start at the strip's first column.
void ResampleInverseStrip(const FixedComplex* work, int n_u, const int32_t* bitrev_v, int n_v,
                          const ResampleTaps& taps, int columns, FixedComplex* strip);

// The last step of the inverse pass: image row y of the strip (columns
// values at out + y * width) := the low 16 bits of
// (re(a) * (255 - f) + f * re(b)) >> 13, a and b the strip rows at the taps
// of y (height entries).
void ResampleInverseColumns(const FixedComplex* strip, int columns, const ResampleTaps& taps,
                            int height, int16_t* out, int width);

}  // namespace varnock
