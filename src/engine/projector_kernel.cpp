// The fast forward projection kernel (see projector_kernel.h), built once per
// SIMD target (AVX-512, AVX2, SSE4, scalar) through Highway and chosen at run
// time.
#ifndef VARNOCK_PROJECTOR_KERNEL_ONCE
#define VARNOCK_PROJECTOR_KERNEL_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/projector_kernel.cpp"
#include "engine/projector_kernel.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/fdk.h"
#include "engine/fdk_kernel.h"
#include "engine/fdk_tile_columns-inl.h"
#include "platform/simd_target.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace projector_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;

// Planes a row's run may hold at most for SegmentColumn.
constexpr int kSegmentMaxTaps = 8;
// SegmentColumn's working lines for up to kFdkMaxVolumeSize planes, with
// room for the look-ahead and the lanes of the last vector.
struct SegmentScratch {
  static constexpr int kRoom = kFdkMaxVolumeSize + kSegmentMaxTaps + 2 * 64;
  HWY_ALIGN float top[kRoom];
  HWY_ALIGN float bottom[kRoom];
  HWY_ALIGN int32_t rows[kRoom];
  HWY_ALIGN float run_top[kRoom];
  HWY_ALIGN float run_bottom[kRoom];
};

// Every voxel of the column on its own: its four pixels, as the
// backprojection's gather reads them (tilted axis, or a row step too small
// for the rows' way).
void PushColumn(const FdkTileProjection& p, float u, float v0, float dv, float w, int z_begin,
                int z_end, const float* HWY_RESTRICT column, float* HWY_RESTRICT detector,
                int detector_stride) {
  for (int z = z_begin; z < z_end; ++z) {
    const float value = column[z - z_begin];
    if (value == 0.0f) continue;
    float v = v0 + static_cast<float>(z) * dv;
    float uv = u;
    if (p.tilted) {
      const float du = u - p.cx;
      const float dvv = v - p.cy;
      uv = p.cx + (du * p.cos_psi - dvv * p.sin_psi);
      v = p.cy + (dvv * p.cos_psi + du * p.sin_psi);
    }
    uv = std::min(std::max(uv, -1.0f), p.u_max);
    v = std::min(std::max(v, -1.0f), p.v_max);
    const float uf = std::floor(uv);
    const float vf = std::floor(v);
    const float fu = uv - uf;
    const float fv = v - vf;
    const float gu = 1.0f - fu;
    const float a = w * value;
    float* at = detector + static_cast<ptrdiff_t>(static_cast<int>(uf) + 1) * detector_stride +
                (static_cast<int>(vf) + 1);
    at[0] += a * (gu * (1.0f - fv));
    at[1] += a * (gu * fv);
    at[detector_stride] += a * (fu * (1.0f - fv));
    at[detector_stride + 1] += a * (fu * fv);
  }
}

// Without tilt: the column's line along the detector rows, gathered row by
// row, added gu and fu times to the two detector columns. False (nothing
// done) when the rows are too few for the planes (a tiny row step).
bool PullColumn(float v0, float dv, float w, float fu_s, int height, int z_begin, int z_end,
                const float* HWY_RESTRICT column, float* HWY_RESTRICT left,
                float* HWY_RESTRICT right) {
  const int depth = z_end - z_begin;
  if (!(dv > 0.0f) || !(2.0f / dv < static_cast<float>(depth))) return false;
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const float v_first = v0 + static_cast<float>(z_begin) * dv;
  const float v_last = v0 + static_cast<float>(z_end - 1) * dv;
  if (!(v_last > -1.0f) || !(v_first < static_cast<float>(height))) return true;
  const int r_lo = std::max(0, static_cast<int>(std::floor(std::max(v_first, -1.0f))));
  const int r_hi = std::min(
      height - 1, static_cast<int>(std::floor(std::min(v_last, static_cast<float>(height)))) + 1);
  // Planes within one pixel of a row: at most 2 / dv of them, from the first
  // below (r - 1 - v0) / dv on.
  const int taps = static_cast<int>(2.0f / dv) + 2;
  const float gu_s = 1.0f - fu_s;
  const auto one = hn::Set(d, 1.0f);
  const auto zero = hn::Zero(d);
  const auto vv0 = hn::Set(d, v0);
  const auto vdv = hn::Set(d, dv);
  const auto inv_dv = hn::Set(d, 1.0f / dv);
  const auto z_lo_f = hn::Set(d, static_cast<float>(z_begin - taps - 1));
  const auto z_hi_f = hn::Set(d, static_cast<float>(z_end));
  const auto z_min = hn::Set(di, z_begin);
  const auto z_max = hn::Set(di, z_end - 1);
  const auto base = hn::Set(di, z_begin);
  const auto z_below = hn::Set(di, z_begin - 1);
  const auto z_past = hn::Set(di, z_end);
  const auto left_weight = hn::Set(d, w * gu_s);
  const auto right_weight = hn::Set(d, w * fu_s);
  const auto iota = hn::Iota(d, 0.0f);
  for (int r = r_lo; r <= r_hi; r += lanes) {
    const auto rf = hn::Add(iota, hn::Set(d, static_cast<float>(r)));
    const auto below = hn::Sub(rf, one);
    auto start = hn::Floor(hn::Mul(hn::Sub(below, vv0), inv_dv));
    start = hn::Min(hn::Max(start, z_lo_f), z_hi_f);
    auto z = hn::ConvertTo(di, start);
    auto sum = zero;
    for (int k = 0; k < taps; ++k, z = hn::Add(z, hn::Set(di, 1))) {
      const auto inside = hn::RebindMask(d, hn::And(z > z_below, z < z_past));
      const auto zc = hn::Min(hn::Max(z, z_min), z_max);
      // The row position as the backprojection computes it.
      const auto v = hn::Add(vv0, hn::Mul(hn::ConvertTo(d, zc), vdv));
      const auto t = hn::Sub(v, rf);
      const auto weight =
          hn::Max(hn::IfThenElse(t >= zero, hn::Sub(one, t), hn::Sub(v, below)), zero);
      const auto value = hn::GatherIndex(d, column, hn::Sub(zc, base));
      sum = hn::Add(sum, hn::IfThenElseZero(inside, hn::Mul(value, weight)));
    }
    float* to_left = left + r + 1;
    float* to_right = right + r + 1;
    hn::StoreU(hn::Add(hn::LoadU(d, to_left), hn::Mul(left_weight, sum)), d, to_left);
    hn::StoreU(hn::Add(hn::LoadU(d, to_right), hn::Mul(right_weight, sum)), d, to_right);
  }
  return true;
}

// Whole numbers far inside the int32 range to int32: ConvertTo without its
// fix-up of values beyond the range (the same results here).
HWY_INLINE hn::Vec<DI> WholeToInt(DI di, hn::Vec<D> v) {
#if HWY_TARGET == HWY_AVX3
  (void)di;
  return hn::Vec<DI>{_mm512_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_AVX2
  (void)di;
  return hn::Vec<DI>{_mm256_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_SSE4
  (void)di;
  return hn::Vec<DI>{_mm_cvttps_epi32(v.raw)};
#else
  return hn::ConvertTo(di, v);
#endif
}

#if HWY_TARGET == HWY_AVX2
// The lanes' order for packing the true lanes of an 8-lane mask first, one
// row per mask.
struct PackTable {
  alignas(32) int32_t lanes[256][8];
};
constexpr PackTable MakePackTable() {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if (m & (1 << i)) t.lanes[m][k++] = i;
  }
  return t;
}
constexpr PackTable kPackTable = MakePackTable();
#endif

// Stores the lanes of a and b where m is true, packed, at pa and pb (up to a
// whole vector each may be written); returns how many.
template <class M>
HWY_INLINE size_t CompressBoth(D d, hn::Vec<D> a, hn::Vec<D> b, M m, float* HWY_RESTRICT pa,
                               float* HWY_RESTRICT pb) {
#if HWY_TARGET == HWY_AVX2
  (void)d;
  const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(m.raw));
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackTable.lanes[bits]));
  _mm256_storeu_ps(pa, _mm256_permutevar8x32_ps(a.raw, order));
  _mm256_storeu_ps(pb, _mm256_permutevar8x32_ps(b.raw, order));
  return static_cast<size_t>(__builtin_popcount(bits));
#else
  hn::CompressStore(a, m, d, pa);
  return hn::CompressStore(b, m, d, pb);
#endif
}

// Without tilt and with a row step under one pixel per plane: the column's
// rows by segments. The planes whose rows lie on the detector (no clamping)
// fall into runs of equal row floor(v_z), one run per row, the rows rising
// one at a time. Row r takes the run of row r with weights 1 - fv and the run
// of row r - 1 with weights fv, each summed in plane order (the same sums on
// every target), so every plane's value is loaded and weighted once and the
// runs' sums are packed into a line along the rows. Planes off the detector
// add only to rows -1 and height (dropped) or with weight 0. False (nothing
// done) when the step does not suit this way.
bool SegmentColumn(float v0, float dv, float w, float fu_s, float v_max, int z_begin, int z_end,
                   const float* HWY_RESTRICT column, float* HWY_RESTRICT left,
                   float* HWY_RESTRICT right, SegmentScratch* scratch) {
  if (!(dv > 0.0f) || !(dv < 0.99f)) return false;
  // Planes per row: n planes span (n - 1) dv, under one row plus the
  // rounding of v (far below 0.01 pixels), so n <= 1.01 / dv + 1; the sums
  // look that far ahead.
  const int taps = static_cast<int>(1.01f / dv) + 1;
  if (taps > kSegmentMaxTaps) return false;
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  // The row position as the backprojection computes it.
  const auto at = [v0, dv](int z) { return v0 + static_cast<float>(z) * dv; };
  // Planes za .. zb - 1 have -1 <= v <= v_max; v rises with z.
  auto first_at_least = [&](float bound) {
    int z = static_cast<int>(std::ceil((bound - v0) / dv));
    z = std::min(std::max(z, z_begin), z_end);
    while (z > z_begin && at(z - 1) >= bound) --z;
    while (z < z_end && at(z) < bound) ++z;
    return z;
  };
  auto first_above = [&](float bound) {
    int z = static_cast<int>(std::floor((bound - v0) / dv)) + 1;
    z = std::min(std::max(z, z_begin), z_end);
    while (z > z_begin && at(z - 1) > bound) --z;
    while (z < z_end && !(at(z) > bound)) ++z;
    return z;
  };
  const int za = first_at_least(-1.0f);
  const int zb = first_above(v_max);
  if (zb <= za) return true;
  const int depth = zb - za;
  float* HWY_RESTRICT top = scratch->top;
  float* HWY_RESTRICT bottom = scratch->bottom;
  int32_t* HWY_RESTRICT rows = scratch->rows + 1;  // rows[-1]: before the first plane
  const auto one = hn::Set(d, 1.0f);
  const auto vv0 = hn::Set(d, v0);
  const auto vdv = hn::Set(d, dv);
  const auto lane_step = hn::Set(d, static_cast<float>(lanes));
  auto zf = hn::Add(hn::Iota(d, 0.0f), hn::Set(d, static_cast<float>(za)));
  // Every plane's row and its two weighted values.
  for (int i = 0; i < depth; i += lanes, zf = hn::Add(zf, lane_step)) {
    const auto v = hn::Add(vv0, hn::Mul(zf, vdv));
    const auto vf = hn::Floor(v);
    const auto fv = hn::Sub(v, vf);
    const auto value = hn::LoadU(d, column + za + i);
    hn::StoreU(hn::Mul(value, hn::Sub(one, fv)), d, top + i);
    hn::StoreU(hn::Mul(value, fv), d, bottom + i);
    hn::StoreU(WholeToInt(di, vf), di, rows + i);
  }
  // Past the last plane: no row, no value.
  rows[-1] = std::numeric_limits<int32_t>::min();
  const auto no_row = hn::Set(di, std::numeric_limits<int32_t>::max());
  const auto zero = hn::Zero(d);
  for (int i = depth; i < depth + taps + lanes; i += lanes) {
    hn::StoreU(no_row, di, rows + i);
    hn::StoreU(zero, d, top + i);
    hn::StoreU(zero, d, bottom + i);
  }
  // The runs' sums, one per row from the first plane's row on.
  float* HWY_RESTRICT run_top = scratch->run_top;
  float* HWY_RESTRICT run_bottom = scratch->run_bottom + 1;
  // kTaps: the planes a run may hold, 0 when given by `taps`.
  const auto sum_runs = [&](auto fixed) HWY_ATTR {
    constexpr int kTaps = decltype(fixed)::value;
    const int look = kTaps > 0 ? kTaps : taps;
    size_t found = 0;
    for (int i = 0; i < depth; i += lanes) {
      const auto row = hn::LoadU(di, rows + i);
      const auto starts = hn::RebindMask(d, hn::Ne(row, hn::LoadU(di, rows + i - 1)));
      if (hn::AllFalse(d, starts)) continue;
      auto sum_top = hn::LoadU(d, top + i);
      auto sum_bottom = hn::LoadU(d, bottom + i);
      for (int k = 1; k < look; ++k) {
        const auto same = hn::RebindMask(d, hn::Eq(hn::LoadU(di, rows + i + k), row));
        sum_top = hn::Add(sum_top, hn::IfThenElseZero(same, hn::LoadU(d, top + i + k)));
        sum_bottom = hn::Add(sum_bottom, hn::IfThenElseZero(same, hn::LoadU(d, bottom + i + k)));
      }
      found += CompressBoth(d, sum_top, sum_bottom, starts, run_top + found, run_bottom + found);
    }
    return found;
  };
  size_t runs;
  if (taps == 2) {
    runs = sum_runs(std::integral_constant<int, 2>());
  } else if (taps == 3) {
    runs = sum_runs(std::integral_constant<int, 3>());
  } else {
    runs = sum_runs(std::integral_constant<int, 0>());
  }
  // Row first + j takes run j's top part and run j - 1's bottom part.
  run_bottom[-1] = 0.0f;
  hn::StoreU(zero, d, run_top + runs);
  hn::StoreU(zero, d, run_bottom + runs);
  const int first = rows[0];
  const auto left_weight = hn::Set(d, w * (1.0f - fu_s));
  const auto right_weight = hn::Set(d, w * fu_s);
  float* to_left = left + first + 1;
  float* to_right = right + first + 1;
  for (size_t j = 0; j < runs + 1; j += static_cast<size_t>(lanes)) {
    const auto sum = hn::Add(hn::LoadU(d, run_top + j), hn::LoadU(d, run_bottom + j - 1));
    hn::StoreU(hn::Add(hn::LoadU(d, to_left + j), hn::Mul(left_weight, sum)), d, to_left + j);
    hn::StoreU(hn::Add(hn::LoadU(d, to_right + j), hn::Mul(right_weight, sum)), d, to_right + j);
  }
  return true;
}

void SplatTile(const FdkTileProjection& p, int height, int x_begin, int x_count, int z_begin,
               int z_end, const float* HWY_RESTRICT acc, int acc_stride,
               float* HWY_RESTRICT detector, int detector_stride) {
  fdk_tile_detail::HWY_NAMESPACE::TileColumns cols;
  fdk_tile_detail::HWY_NAMESPACE::ComputeTileColumns(p, x_begin, x_count, &cols);
  SegmentScratch scratch;
  for (int i = 0; i < x_count; ++i) {
    if (cols.front[i] == 0.0f) continue;
    const float* column = acc + static_cast<ptrdiff_t>(i) * acc_stride;
    const float u = cols.u[i];
    if (!p.tilted) {
      // A column off the detector reads only the zero border.
      if (!(u > -1.0f && u < p.u_max)) continue;
      const float ufl = std::floor(u);
      float* left = detector + static_cast<ptrdiff_t>(static_cast<int>(ufl) + 1) * detector_stride;
      if (SegmentColumn(cols.v0[i], cols.dv[i], cols.w[i], u - ufl, p.v_max, z_begin, z_end, column,
                        left, left + detector_stride, &scratch) ||
          PullColumn(cols.v0[i], cols.dv[i], cols.w[i], u - ufl, height, z_begin, z_end, column,
                     left, left + detector_stride)) {
        continue;
      }
    }
    PushColumn(p, u, cols.v0[i], cols.dv[i], cols.w[i], z_begin, z_end, column, detector,
               detector_stride);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace projector_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace projector_detail {
HWY_EXPORT(SplatTile);
}  // namespace projector_detail

void SplatFdkTile(const FdkTileProjection& p, int height, int x_begin, int x_count, int z_begin,
                  int z_end, const float* acc, int acc_stride, float* detector,
                  int detector_stride) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(projector_detail::SplatTile)
  (p, height, x_begin, x_count, z_begin, z_end, acc, acc_stride, detector, detector_stride);
}

}  // namespace varnock
#endif  // HWY_ONCE
