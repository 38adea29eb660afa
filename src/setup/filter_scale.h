// The scaling steps of the projection filter, built once per SIMD target
// (AVX-512, AVX2, SSE4, scalar) through Highway and chosen at run time: the
// separable frequency response and the normalisation. Every target gives the
// values of the one-value-at-a-time formulas below, bit for bit.
#pragma once

#include <cstdint>

#include "setup/math_custom.h"

namespace varnock {

// Multiplies row k of `count` rows (rows + k * stride, `width` complex
// values each) by the responses, both parts alike:
// v := ((((v * response_u[j]) >> 10) * response_v[k]) >> 10), formed in 64
// bits and kept as its low 32 bits.
void ApplyFilterResponse(FixedComplex* rows, int64_t stride, int width, int count,
                         const int32_t* response_u, const int32_t* response_v);

// Largest magnitude of count int16 values, 0 to 32768.
int32_t LargestSampleMagnitude(const int16_t* values, int64_t count);

// v := the low 16 bits, as a signed value, of (v * k) >> 10 (formed in 64
// bits), for count int16 values.
void ScaleSamplesInPlace(int16_t* values, int64_t count, int32_t k);

}  // namespace varnock
