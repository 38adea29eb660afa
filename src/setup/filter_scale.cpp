// The scaling steps of the projection filter on every SIMD target. The
// vector loops keep 32-bit lanes:
// - A response r from 0 to 1024 gives (v r) >> 10 = (v >> 10) r +
//   (((v & 1023) r) >> 10), a value no larger in magnitude than v, so the
//   wrapping 32-bit sum is the exact value. Responses outside that range
//   (the settings never give them) take the plain formula.
// - The normalisation keeps bits 10 to 25 of v k, which wrapping 32-bit
//   products leave as they are.
// The last values of a row, and the whole of the scalar target, take the
// plain formulas.
#ifndef VARNOCK_FILTER_SCALE_ONCE
#define VARNOCK_FILTER_SCALE_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback, as the other kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)

#include "setup/filter_scale.h"

#include <algorithm>
#include <cstdint>

namespace varnock {
namespace filter_scale_plain {

inline void ResponseRow(int32_t* lanes, int l_begin, int l_end, const int32_t* response_u,
                        int64_t response_v) {
  for (int l = l_begin; l < l_end; ++l) {
    const int64_t v = lanes[l];
    lanes[l] = static_cast<int32_t>((((v * response_u[l / 2]) >> 10) * response_v) >> 10);
  }
}

inline void Extremes(const int16_t* values, int64_t begin, int64_t end, int32_t* largest,
                     int32_t* smallest) {
  for (int64_t i = begin; i < end; ++i) {
    *largest = std::max<int32_t>(*largest, values[i]);
    *smallest = std::min<int32_t>(*smallest, values[i]);
  }
}

inline void Scale(int16_t* values, int64_t begin, int64_t end, int32_t k) {
  for (int64_t i = begin; i < end; ++i) {
    const int64_t v = (static_cast<int64_t>(values[i]) * k) >> 10;
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
  }
}

inline bool IsUnitResponse(int32_t r) {
  return r >= 0 && r <= 1024;
}

}  // namespace filter_scale_plain
}  // namespace varnock
#endif  // VARNOCK_FILTER_SCALE_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "setup/filter_scale.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "platform/simd_target.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace filter_scale_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
namespace plain = filter_scale_plain;

#if HWY_TARGET != HWY_SCALAR

using D32 = hn::ScalableTag<int32_t>;

// (v r) >> 10 for r from 0 to 1024.
template <class V>
HWY_INLINE V Response(V v, V r) {
  const D32 d;
  const auto low = hn::Set(d, 1023);
  return hn::Add(hn::Mul(hn::ShiftRight<10>(v), r),
                 hn::ShiftRight<10>(hn::Mul(hn::And(v, low), r)));
}

void ApplyResponse(FixedComplex* rows, int64_t stride, int width, int count,
                   const int32_t* response_u, const int32_t* response_v) {
  const D32 d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // Columns a chunk at a time, each response of the chunk twice, for the
  // real and the imaginary part.
  constexpr int kChunk = 64;
  int32_t twice[2 * kChunk];
  for (int j0 = 0; j0 < width; j0 += kChunk) {
    const int columns = std::min(kChunk, width - j0);
    bool unit = true;
    for (int j = 0; j < columns; ++j) {
      twice[2 * j] = twice[2 * j + 1] = response_u[j0 + j];
      unit = unit && plain::IsUnitResponse(response_u[j0 + j]);
    }
    const int values = 2 * columns;
    for (int k = 0; k < count; ++k) {
      int32_t* row = reinterpret_cast<int32_t*>(rows + k * stride + j0);
      int l = 0;
      if (unit && plain::IsUnitResponse(response_v[k])) {
        const auto rv = hn::Set(d, response_v[k]);
        for (; l + lanes <= values; l += lanes) {
          const auto v = Response(hn::LoadU(d, row + l), hn::LoadU(d, twice + l));
          hn::StoreU(Response(v, rv), d, row + l);
        }
      }
      plain::ResponseRow(row, l, values, response_u + j0, response_v[k]);
    }
  }
}

int32_t LargestMagnitude(const int16_t* HWY_RESTRICT values, int64_t count) {
  const D32 d;
  const hn::Rebind<int16_t, D32> d16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
  auto largest = hn::Zero(d);
  auto smallest = hn::Zero(d);
  int64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto v = hn::PromoteTo(d, hn::LoadU(d16, values + i));
    largest = hn::Max(largest, v);
    smallest = hn::Min(smallest, v);
  }
  int32_t top = hn::GetLane(hn::MaxOfLanes(d, largest));
  int32_t bottom = hn::GetLane(hn::MinOfLanes(d, smallest));
  plain::Extremes(values, i, count, &top, &bottom);
  return std::max(top, -bottom);
}

void Scale(int16_t* HWY_RESTRICT values, int64_t count, int32_t k) {
  const D32 d;
  const hn::Rebind<int16_t, D32> d16;
  const hn::Rebind<uint16_t, D32> du16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
  const auto factor = hn::Set(d, k);
  const auto low16 = hn::Set(d, 0xFFFF);
  int64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto v = hn::PromoteTo(d, hn::LoadU(d16, values + i));
    // Masked to 16 bits, the demotion cannot saturate.
    const auto bits = hn::And(hn::ShiftRight<10>(hn::Mul(v, factor)), low16);
    hn::StoreU(hn::DemoteTo(du16, bits), du16, reinterpret_cast<uint16_t*>(values + i));
  }
  plain::Scale(values, i, count, k);
}

#else  // HWY_SCALAR: the plain formulas throughout.

void ApplyResponse(FixedComplex* rows, int64_t stride, int width, int count,
                   const int32_t* response_u, const int32_t* response_v) {
  for (int k = 0; k < count; ++k) {
    plain::ResponseRow(reinterpret_cast<int32_t*>(rows + k * stride), 0, 2 * width, response_u,
                       response_v[k]);
  }
}

int32_t LargestMagnitude(const int16_t* values, int64_t count) {
  int32_t top = 0, bottom = 0;
  plain::Extremes(values, 0, count, &top, &bottom);
  return std::max(top, -bottom);
}

void Scale(int16_t* values, int64_t count, int32_t k) {
  plain::Scale(values, 0, count, k);
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace filter_scale_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace filter_scale_detail {
HWY_EXPORT(ApplyResponse);
HWY_EXPORT(LargestMagnitude);
HWY_EXPORT(Scale);
}  // namespace filter_scale_detail

void ApplyFilterResponse(FixedComplex* rows, int64_t stride, int width, int count,
                         const int32_t* response_u, const int32_t* response_v) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(filter_scale_detail::ApplyResponse)
  (rows, stride, width, count, response_u, response_v);
}

int32_t LargestSampleMagnitude(const int16_t* values, int64_t count) {
  ApplySimdEnvironmentOnce();
  return HWY_DYNAMIC_DISPATCH(filter_scale_detail::LargestMagnitude)(values, count);
}

void ScaleSamplesInPlace(int16_t* values, int64_t count, int32_t k) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(filter_scale_detail::Scale)(values, count, k);
}

}  // namespace varnock
#endif  // HWY_ONCE
