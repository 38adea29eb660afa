// The resampling steps of the projection filter on every SIMD target. The
// vector loops run whole vectors and leave the last few values of a row to
// the plain formulas, which are also the whole of the scalar target.
//
// Two identities keep the lanes 32 bits wide:
// - The bilinear blend (a (255 - fx) + b fx) (255 - fy) + (c (255 - fx) +
//   d fx) fy equals (a (255 - fy) + c fy) (255 - fx) + (b (255 - fy) + d fy) fx,
//   and for int16 values every partial sum stays below 255 * 255 * 32768 in
//   magnitude; so the rows are blended first, contiguously, and the columns
//   then read from the blend.
// - For x = 256 h + l (h = x >> 8, l = x & 255) and weights w, v >= 0:
//   (x w + y v) >> 8 = h w + g v + ((l w + k v) >> 8), with y = 256 g + k.
//   The left side fits in 32 bits wherever it is kept, and the right side
//   is then the same value in wrapping 32-bit arithmetic.
#ifndef VARNOCK_FILTER_RESAMPLE_ONCE
#define VARNOCK_FILTER_RESAMPLE_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback, as the other kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)

#include "setup/filter_resample.h"

#include <algorithm>
#include <cstdint>

namespace varnock {
namespace filter_resample_plain {

// Grid columns c_begin .. c_end - 1 of the forward row, from the blend.
inline void ForwardColumns(const int32_t* blend, int32_t window_r, const int32_t* window_u,
                           const ResampleTaps& taps, int c_begin, int c_end, FixedComplex* out) {
  for (int c = c_begin; c < c_end; ++c) {
    const int64_t fx = taps.frac[c];
    int64_t s = (blend[taps.lo[c]] * (255 - fx) + blend[taps.hi[c]] * fx) >> 4;
    s = (window_r * s) >> 8;
    s = (s * window_u[c]) >> 8;
    out[c].re = static_cast<int32_t>(s);
    out[c].im = 0;
  }
}

// Values x_begin .. x_end - 1 of the blend of two image rows.
inline void Blend(const int16_t* row_a, const int16_t* row_b, int32_t fy, int x_begin, int x_end,
                  int32_t* blend) {
  for (int x = x_begin; x < x_end; ++x) blend[x] = row_a[x] * (255 - fy) + row_b[x] * fy;
}

// Strip columns j_begin .. j_end - 1 of one block row.
inline void InverseStripRow(const FixedComplex* row, const ResampleTaps& taps, int j_begin,
                            int j_end, FixedComplex* out) {
  for (int j = j_begin; j < j_end; ++j) {
    const FixedComplex a = row[taps.lo[j]];
    const FixedComplex b = row[taps.hi[j]];
    const int64_t f = taps.frac[j];
    out[j].re = static_cast<int32_t>((a.re * (255 - f) + b.re * f) >> 8);
    out[j].im = static_cast<int32_t>((a.im * (255 - f) + b.im * f) >> 8);
  }
}

// Columns j_begin .. j_end - 1 of one image row.
inline void InverseImageRow(const FixedComplex* row_a, const FixedComplex* row_b, int32_t fv,
                            int j_begin, int j_end, int16_t* out) {
  const int64_t f = fv;
  for (int j = j_begin; j < j_end; ++j) {
    const int64_t value = (row_a[j].re * (255 - f) + f * row_b[j].re) >> 13;
    // Only the low 16 bits are kept, as a signed value.
    out[j] = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
  }
}

}  // namespace filter_resample_plain
}  // namespace varnock
#endif  // VARNOCK_FILTER_RESAMPLE_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "setup/filter_resample.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "platform/simd_target.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace filter_resample_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
namespace plain = filter_resample_plain;

#if HWY_TARGET != HWY_SCALAR

using D32 = hn::ScalableTag<int32_t>;

// (x w + y v) >> 8 as the header comment spells it, in wrapping lanes.
template <class V>
HWY_INLINE V WeightedShift8(V x, V y, V w, V v) {
  const D32 d;
  const auto low = hn::Set(d, 255);
  const auto high_part =
      hn::Add(hn::Mul(hn::ShiftRight<8>(x), w), hn::Mul(hn::ShiftRight<8>(y), v));
  const auto low_part = hn::Add(hn::Mul(hn::And(x, low), w), hn::Mul(hn::And(y, low), v));
  return hn::Add(high_part, hn::ShiftRight<8>(low_part));
}

// (x w) >> 8 for w >= 0, in wrapping lanes.
template <class V>
HWY_INLINE V ScaleShift8(V x, V w) {
  const D32 d;
  const auto low = hn::Set(d, 255);
  return hn::Add(hn::Mul(hn::ShiftRight<8>(x), w), hn::ShiftRight<8>(hn::Mul(hn::And(x, low), w)));
}

void ForwardRow(const int16_t* HWY_RESTRICT row_a, const int16_t* HWY_RESTRICT row_b, int width,
                int32_t fy, int32_t window_r, const int32_t* HWY_RESTRICT window_u,
                const ResampleTaps& taps, int n_u, int32_t* HWY_RESTRICT blend,
                FixedComplex* HWY_RESTRICT out) {
  const D32 d;
  const hn::Rebind<int16_t, D32> d16;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto wa = hn::Set(d, 255 - fy);
  const auto wb = hn::Set(d, fy);
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto a = hn::PromoteTo(d, hn::LoadU(d16, row_a + x));
    const auto b = hn::PromoteTo(d, hn::LoadU(d16, row_b + x));
    hn::StoreU(hn::Add(hn::Mul(a, wa), hn::Mul(b, wb)), d, blend + x);
  }
  plain::Blend(row_a, row_b, fy, x, width, blend);

  const auto wr = hn::Set(d, window_r);
  const auto zero = hn::Zero(d);
  const auto full = hn::Set(d, 255);
  int32_t* const out_lanes = reinterpret_cast<int32_t*>(out);
  int c = 0;
  for (; c + lanes <= n_u; c += lanes) {
    hn::Vec<D32> s;
    if (taps.contiguous) {
      s = hn::ShiftRight<4>(hn::Mul(hn::LoadU(d, blend + c), full));
    } else {
      const auto a = hn::GatherIndex(d, blend, hn::LoadU(d, taps.lo + c));
      const auto b = hn::GatherIndex(d, blend, hn::LoadU(d, taps.hi + c));
      const auto f = hn::LoadU(d, taps.frac + c);
      s = hn::ShiftRight<4>(hn::Add(hn::Mul(a, hn::Sub(full, f)), hn::Mul(b, f)));
    }
    s = ScaleShift8(s, wr);
    s = ScaleShift8(s, hn::LoadU(d, window_u + c));
    hn::StoreInterleaved2(s, zero, d, out_lanes + 2 * c);
  }
  plain::ForwardColumns(blend, window_r, window_u, taps, c, n_u, out);
}

void InverseStrip(const FixedComplex* HWY_RESTRICT work, int n_u,
                  const int32_t* HWY_RESTRICT bitrev_v, int n_v, const ResampleTaps& taps,
                  int columns, FixedComplex* HWY_RESTRICT strip) {
  const D32 d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int values = 2 * columns;  // (re, im) lanes of a block row
  const int vector_values = values / lanes * lanes;
  // Lane l of a block row reads lane 2 lo + (l & 1) of the grid row, and the
  // weight of its column.
  int32_t index_a[2 * kMaxResampleStrip], index_b[2 * kMaxResampleStrip];
  int32_t weight[2 * kMaxResampleStrip];
  for (int j = 0; j < columns; ++j) {
    index_a[2 * j] = 2 * taps.lo[j];
    index_a[2 * j + 1] = 2 * taps.lo[j] + 1;
    index_b[2 * j] = 2 * taps.hi[j];
    index_b[2 * j + 1] = 2 * taps.hi[j] + 1;
    weight[2 * j] = weight[2 * j + 1] = taps.frac[j];
  }
  const auto full = hn::Set(d, 255);
  const int32_t first = 2 * taps.lo[0];
  for (int k = 0; k < n_v; ++k) {
    const FixedComplex* row = work + static_cast<int64_t>(bitrev_v[k]) * n_u;
    const int32_t* row_lanes = reinterpret_cast<const int32_t*>(row);
    FixedComplex* out = strip + static_cast<int64_t>(k) * columns;
    int32_t* out_lanes = reinterpret_cast<int32_t*>(out);
    for (int l = 0; l < vector_values; l += lanes) {
      hn::Vec<D32> value;
      if (taps.contiguous) {
        const auto a = hn::LoadU(d, row_lanes + first + l);
        value = ScaleShift8(a, full);
      } else {
        const auto a = hn::GatherIndex(d, row_lanes, hn::LoadU(d, index_a + l));
        const auto b = hn::GatherIndex(d, row_lanes, hn::LoadU(d, index_b + l));
        const auto f = hn::LoadU(d, weight + l);
        value = WeightedShift8(a, b, hn::Sub(full, f), f);
      }
      hn::StoreU(value, d, out_lanes + l);
    }
    plain::InverseStripRow(row, taps, vector_values / 2, columns, out);
  }
}

void InverseColumns(const FixedComplex* HWY_RESTRICT strip, int columns, const ResampleTaps& taps,
                    int height, int16_t* HWY_RESTRICT out, int width) {
  const D32 d;
  const hn::Rebind<uint16_t, D32> d16;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int vector_columns = columns / lanes * lanes;
  const auto full = hn::Set(d, 255);
  const auto low16 = hn::Set(d, 0xFFFF);
  for (int y = 0; y < height; ++y) {
    const int32_t fv = taps.frac[y];
    const FixedComplex* row_a = strip + static_cast<int64_t>(taps.lo[y]) * columns;
    const FixedComplex* row_b = strip + static_cast<int64_t>(taps.hi[y]) * columns;
    const int32_t* a_lanes = reinterpret_cast<const int32_t*>(row_a);
    const int32_t* b_lanes = reinterpret_cast<const int32_t*>(row_b);
    int16_t* image_row = out + static_cast<int64_t>(y) * width;
    const auto wb = hn::Set(d, fv);
    const auto wa = hn::Sub(full, wb);
    for (int j = 0; j < vector_columns; j += lanes) {
      // The real parts of columns j .. j + lanes - 1.
      const auto a =
          hn::ConcatEven(d, hn::LoadU(d, a_lanes + 2 * j + lanes), hn::LoadU(d, a_lanes + 2 * j));
      const auto b =
          hn::ConcatEven(d, hn::LoadU(d, b_lanes + 2 * j + lanes), hn::LoadU(d, b_lanes + 2 * j));
      // Bits 13 to 28 of the sum are all that the result keeps, and wrapping
      // 32-bit products and sums leave them as they are.
      const auto shifted = hn::ShiftRight<13>(hn::Add(hn::Mul(a, wa), hn::Mul(b, wb)));
      // Masked to 16 bits, the demotion cannot saturate.
      const auto bits = hn::DemoteTo(d16, hn::And(shifted, low16));
      hn::StoreU(bits, d16, reinterpret_cast<uint16_t*>(image_row + j));
    }
    plain::InverseImageRow(row_a, row_b, fv, vector_columns, columns, image_row);
  }
}

#else  // HWY_SCALAR: the plain formulas throughout.

void ForwardRow(const int16_t* row_a, const int16_t* row_b, int width, int32_t fy, int32_t window_r,
                const int32_t* window_u, const ResampleTaps& taps, int n_u, int32_t* blend,
                FixedComplex* out) {
  plain::Blend(row_a, row_b, fy, 0, width, blend);
  plain::ForwardColumns(blend, window_r, window_u, taps, 0, n_u, out);
}

void InverseStrip(const FixedComplex* work, int n_u, const int32_t* bitrev_v, int n_v,
                  const ResampleTaps& taps, int columns, FixedComplex* strip) {
  for (int k = 0; k < n_v; ++k) {
    plain::InverseStripRow(work + static_cast<int64_t>(bitrev_v[k]) * n_u, taps, 0, columns,
                           strip + static_cast<int64_t>(k) * columns);
  }
}

void InverseColumns(const FixedComplex* strip, int columns, const ResampleTaps& taps, int height,
                    int16_t* out, int width) {
  for (int y = 0; y < height; ++y) {
    plain::InverseImageRow(strip + static_cast<int64_t>(taps.lo[y]) * columns,
                           strip + static_cast<int64_t>(taps.hi[y]) * columns, taps.frac[y], 0,
                           columns, out + static_cast<int64_t>(y) * width);
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace filter_resample_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace filter_resample_detail {
HWY_EXPORT(ForwardRow);
HWY_EXPORT(InverseStrip);
HWY_EXPORT(InverseColumns);
}  // namespace filter_resample_detail

void BuildResampleTaps(int count, int size, int step, int32_t* lo, int32_t* hi, int32_t* frac) {
  int32_t pos = 0;
  for (int i = 0; i < count; ++i, pos += step) {
    lo[i] = pos >> 8;
    hi[i] = std::min(lo[i] + 1, size - 1);
    frac[i] = pos & 255;
  }
}

void ResampleForwardRow(const int16_t* row_a, const int16_t* row_b, int width, int32_t fy,
                        int32_t window_r, const int32_t* window_u, const ResampleTaps& taps,
                        int n_u, int32_t* blend, FixedComplex* out) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(filter_resample_detail::ForwardRow)
  (row_a, row_b, width, fy, window_r, window_u, taps, n_u, blend, out);
}

void ResampleInverseStrip(const FixedComplex* work, int n_u, const int32_t* bitrev_v, int n_v,
                          const ResampleTaps& taps, int columns, FixedComplex* strip) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(filter_resample_detail::InverseStrip)
  (work, n_u, bitrev_v, n_v, taps, columns, strip);
}

void ResampleInverseColumns(const FixedComplex* strip, int columns, const ResampleTaps& taps,
                            int height, int16_t* out, int width) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(filter_resample_detail::InverseColumns)
  (strip, columns, taps, height, out, width);
}

}  // namespace varnock
#endif  // HWY_ONCE
