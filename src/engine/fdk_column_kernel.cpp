// The fast FDK backprojection kernel (see fdk_column_kernel.h), built once
// per SIMD target (AVX-512, AVX2, SSE4, scalar) through Highway and chosen at
// run time.
#ifndef VARNOCK_FDK_COLUMN_KERNEL_ONCE
#define VARNOCK_FDK_COLUMN_KERNEL_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/fdk_column_kernel.cpp"
#include "engine/fdk_column_kernel.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/fdk_kernel.h"
#include "engine/fdk_tile_columns-inl.h"
#include "platform/simd_target.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace fdk_column_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;

// Truncation toward zero of values far inside the int32 range: ConvertTo
// without its fix-up of values beyond the range (the same results here).
HWY_INLINE VI TruncateInRange(DI di, V v) {
#if HWY_TARGET == HWY_AVX3
  (void)di;
  return VI{_mm512_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_AVX2
  (void)di;
  return VI{_mm256_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_SSE4
  (void)di;
  return VI{_mm_cvttps_epi32(v.raw)};
#else
  return hn::ConvertTo(di, v);
#endif
}

// Lane 0 of v in every lane.
HWY_INLINE VI FirstInEveryLane(DI di, VI v) {
#if HWY_TARGET == HWY_AVX3
  (void)di;
  return VI{_mm512_broadcastd_epi32(_mm512_castsi512_si128(v.raw))};
#elif HWY_TARGET == HWY_AVX2
  (void)di;
  return VI{_mm256_broadcastd_epi32(_mm256_castsi256_si128(v.raw))};
#elif HWY_TARGET == HWY_SSE4
  (void)di;
  return VI{_mm_shuffle_epi32(v.raw, 0)};
#else
  return hn::Set(di, hn::GetLane(v));
#endif
}

// Lane i of the 2 x lanes table (lo, hi) at index[i] (0 .. 2 lanes - 1).
#if HWY_TARGET != HWY_SCALAR
HWY_INLINE V LookupTwo(D d, V lo, V hi, VI index) {
#if HWY_TARGET == HWY_AVX3
  (void)d;
  return V{_mm512_permutex2var_ps(lo.raw, index.raw, hi.raw)};
#else
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto low_bits = hn::And(index, hn::Set(di, lanes - 1));
  const auto table = hn::IndicesFromVec(d, low_bits);
  const auto in_lo = hn::RebindMask(d, index < hn::Set(di, lanes));
  return hn::IfThenElse(in_lo, hn::TableLookupLanes(lo, table), hn::TableLookupLanes(hi, table));
#endif
}
#endif

// The column's samples by gathers from the padded image: u_fixed without
// tilt (then the column position is fixed), otherwise both positions per
// lane, turned as the row kernel turns them.
template <bool kTilted>
void GatherColumn(const FdkTileProjection& p, float u, float v0, float dv, float w, int z_begin,
                  int z_end, V first_planes, float* HWY_RESTRICT acc) {
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  const auto minus_one = hn::Set(d, -1.0f);
  const auto u_max = hn::Set(d, p.u_max);
  const auto v_max = hn::Set(d, p.v_max);
  const auto stride = hn::Set(di, p.stride);
  const auto origin = hn::Set(di, p.stride + 1);
  const auto right = hn::Set(di, 1);
  const auto below = hn::Set(di, p.stride);
  const auto below_right = hn::Set(di, p.stride + 1);
  const auto uu = hn::Set(d, u);
  const auto vv0 = hn::Set(d, v0);
  const auto vdv = hn::Set(d, dv);
  const auto weight = hn::Set(d, w);
  const auto cos_psi = hn::Set(d, p.cos_psi);
  const auto sin_psi = hn::Set(d, p.sin_psi);
  const auto cx = hn::Set(d, p.cx);
  const auto cy = hn::Set(d, p.cy);
  const float* HWY_RESTRICT image = p.image;
  // Plane numbers are integers far below 2^24: exact in every lane.
  const auto lane_step = hn::Set(d, static_cast<float>(lanes));
  auto zf = first_planes;
  for (int z = z_begin; z < z_end; z += lanes, zf = hn::Add(zf, lane_step)) {
    auto v = hn::Add(vv0, hn::Mul(zf, vdv));
    auto uv = uu;
    if (kTilted) {
      const auto du = hn::Sub(uu, cx);
      const auto dvv = hn::Sub(v, cy);
      uv = hn::Add(cx, hn::Sub(hn::Mul(du, cos_psi), hn::Mul(dvv, sin_psi)));
      v = hn::Add(cy, hn::Add(hn::Mul(dvv, cos_psi), hn::Mul(du, sin_psi)));
    }
    uv = hn::Min(hn::Max(uv, minus_one), u_max);
    v = hn::Min(hn::Max(v, minus_one), v_max);
    const auto uf = hn::Floor(uv);
    const auto vf = hn::Floor(v);
    const auto fu = hn::Sub(uv, uf);
    const auto fv = hn::Sub(v, vf);
    const auto index =
        hn::Add(hn::Add(hn::Mul(TruncateInRange(di, vf), stride), TruncateInRange(di, uf)), origin);
    const auto p00 = hn::GatherIndex(d, image, index);
    const auto p01 = hn::GatherIndex(d, image, hn::Add(index, right));
    const auto p10 = hn::GatherIndex(d, image, hn::Add(index, below));
    const auto p11 = hn::GatherIndex(d, image, hn::Add(index, below_right));
    const auto gu = hn::Sub(one, fu);
    const auto top = hn::Add(hn::Mul(p00, gu), hn::Mul(p01, fu));
    const auto bottom = hn::Add(hn::Mul(p10, gu), hn::Mul(p11, fu));
    const auto sample = hn::Add(hn::Mul(top, hn::Sub(one, fv)), hn::Mul(bottom, fv));
    const int at = z - z_begin;
    hn::StoreU(hn::Add(hn::LoadU(d, acc + at), hn::Mul(weight, sample)), d, acc + at);
  }
}

#if HWY_TARGET != HWY_SCALAR
// The loop of WindowColumn. kClamp: some plane's row leaves -1 .. v_max and
// is held there (rows outside that only clamping would change stay as they
// are). kOneTable: the row step is under one pixel per plane, so lane i's
// row lies within i rows of lane 0's: one permute of the rows from lane 0's
// on gives the upper samples, one of the rows from the next on the lower.
// Otherwise two vectors of rows hold the 2 x lanes rows a vector can reach.
// All ways do the same operations on the same values.
template <bool kClamp, bool kOneTable>
HWY_INLINE void WindowLoop(const float* HWY_RESTRICT left, const float* HWY_RESTRICT right,
                           float fu_s, float v0, float dv, float w, float v_max_s, int z_begin,
                           int z_end, V first_planes, float* HWY_RESTRICT acc) {
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  const auto minus_one = hn::Set(d, -1.0f);
  const auto v_max = hn::Set(d, v_max_s);
  const auto fu = hn::Set(d, fu_s);
  const auto gu = hn::Sub(one, fu);
  const auto vv0 = hn::Set(d, v0);
  const auto vdv = hn::Set(d, dv);
  const auto weight = hn::Set(d, w);
  const auto one_i = hn::Set(di, 1);
  const auto lane_step = hn::Set(d, static_cast<float>(lanes));
  auto zf = first_planes;
  for (int z = z_begin; z < z_end; z += lanes, zf = hn::Add(zf, lane_step)) {
    auto v = hn::Add(vv0, hn::Mul(zf, vdv));
    if (kClamp) v = hn::Min(hn::Max(v, minus_one), v_max);
    const auto vf = hn::Floor(v);
    const auto fv = hn::Sub(v, vf);
    // Padded rows are one below the row positions: left and right start one
    // float on.
    const auto row = TruncateInRange(di, vf);
    const int base = hn::GetLane(row);
    const auto rel = hn::Sub(row, FirstInEveryLane(di, row));
    V top, bottom;
    if (kOneTable) {
      const auto h_top =
          hn::Add(hn::Mul(hn::LoadU(d, left + base), gu), hn::Mul(hn::LoadU(d, right + base), fu));
      const auto h_bottom = hn::Add(hn::Mul(hn::LoadU(d, left + base + 1), gu),
                                    hn::Mul(hn::LoadU(d, right + base + 1), fu));
      const auto table = hn::IndicesFromVec(d, rel);
      top = hn::TableLookupLanes(h_top, table);
      bottom = hn::TableLookupLanes(h_bottom, table);
    } else {
      const auto h_lo =
          hn::Add(hn::Mul(hn::LoadU(d, left + base), gu), hn::Mul(hn::LoadU(d, right + base), fu));
      const auto h_hi = hn::Add(hn::Mul(hn::LoadU(d, left + base + lanes), gu),
                                hn::Mul(hn::LoadU(d, right + base + lanes), fu));
      top = LookupTwo(d, h_lo, h_hi, rel);
      bottom = LookupTwo(d, h_lo, h_hi, hn::Add(rel, one_i));
    }
    const auto sample = hn::Add(hn::Mul(top, hn::Sub(one, fv)), hn::Mul(bottom, fv));
    const int at = z - z_begin;
    hn::StoreU(hn::Add(hn::LoadU(d, acc + at), hn::Mul(weight, sample)), d, acc + at);
  }
}
#endif

// A column's way through the transposed copy of one projection, without
// tilt: where its two detector columns start, the column weight fu, the row
// at plane 0 and its step, the distance weight, and the loop it takes.
struct WindowPlan {
  const float* left = nullptr;
  const float* right = nullptr;
  float fu = 0.0f, v0 = 0.0f, dv = 0.0f, w = 0.0f, v_max = 0.0f;
  bool clamp = false;
  bool one_table = false;
};

// How each column of a tile takes one projection, for all columns at once.
enum ColumnWay : int32_t { kSkip = 0, kWindow = 1, kGather = 2 };
struct TilePlan {
  HWY_ALIGN int32_t way[kFdkTileColumns + 16];
  // kWindow: the left detector column's start in the transposed copy
  // (relative to the rows' start, one float on: padded rows are one below
  // the row positions), its weight, and the loop (bit 0: some row needs
  // holding on the detector, bit 1: the row step is under a pixel).
  HWY_ALIGN int32_t offset[kFdkTileColumns + 16];
  HWY_ALIGN float fu[kFdkTileColumns + 16];
  HWY_ALIGN int32_t loop[kFdkTileColumns + 16];
};
constexpr int32_t kClampLoop = 1, kOneTableLoop = 2;

// A column behind the focus takes nothing; without tilt, a column off the
// detector reads only the zero border, and one whose planes reach only rows
// of the transposed copy, with a row step under 2 pixels per plane (the
// samples of a vector then span at most 2 lanes - 1 rows), takes the copy;
// all others gather.
void PlanTile(const FdkTileProjection& p, const fdk_tile_detail::HWY_NAMESPACE::TileColumns& c,
              int x_count, int z_begin, int z_end, TilePlan* plan) {
#if HWY_TARGET == HWY_SCALAR
  (void)z_begin, (void)z_end;
  for (int i = 0; i < x_count; ++i) {
    const bool on = c.front[i] != 0.0f && (p.tilted || (c.u[i] > -1.0f && c.u[i] < p.u_max));
    plan->way[i] = on ? kGather : kSkip;
  }
#else
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto zero = hn::Zero(d);
  const auto minus_one = hn::Set(d, -1.0f);
  const auto u_max = hn::Set(d, p.u_max);
  const auto v_max = hn::Set(d, p.v_max);
  const auto z_first = hn::Set(d, static_cast<float>(z_begin));
  const auto z_last = hn::Set(d, static_cast<float>(z_end - 1));
  const auto one_i = hn::Set(di, 1);
  const auto skip = hn::Set(di, kSkip);
  const auto window = hn::Set(di, kWindow);
  const auto gather = hn::Set(di, kGather);
  for (int i = 0; i < x_count; i += lanes) {
    const auto front = hn::RebindMask(di, hn::Load(d, c.front + i) != zero);
    if (p.tilted) {
      hn::Store(hn::IfThenElse(front, gather, skip), di, plan->way + i);
      continue;
    }
    const auto u = hn::Load(d, c.u + i);
    const auto v0 = hn::Load(d, c.v0 + i);
    const auto dv = hn::Load(d, c.dv + i);
    const auto on = hn::And(front, hn::RebindMask(di, hn::And(u > minus_one, u < u_max)));
    const auto v_first = hn::Add(v0, hn::Mul(z_first, dv));
    const auto v_last = hn::Add(v0, hn::Mul(z_last, dv));
    const auto first_row =
        hn::Add(TruncateInRange(di, hn::Floor(hn::Min(hn::Max(v_first, minus_one), v_max))), one_i);
    const auto last_row =
        hn::Add(TruncateInRange(di, hn::Floor(hn::Min(hn::Max(v_last, minus_one), v_max))), one_i);
    auto takes_copy =
        hn::And(hn::RebindMask(di, dv < hn::Set(d, 1.99f)),
                hn::And(first_row > hn::Set(di, p.row_lo - 1), last_row < hn::Set(di, p.row_hi)));
    if (!p.columns) takes_copy = hn::RebindMask(di, zero != zero);
    hn::Store(hn::IfThenElse(on, hn::IfThenElse(takes_copy, window, gather), skip), di,
              plan->way + i);
    const auto uc = hn::Min(hn::Max(u, minus_one), u_max);
    const auto ufl = hn::Floor(uc);
    hn::Store(hn::Sub(uc, ufl), d, plan->fu + i);
    const auto column = hn::Add(TruncateInRange(di, ufl), one_i);
    hn::Store(hn::Add(hn::Mul(column, hn::Set(di, p.column_stride)), hn::Set(di, 1 - p.row_lo)), di,
              plan->offset + i);
    // The row moves monotonically with the plane: the first and last planes
    // tell whether any row needs holding on the detector. Lane i's row is
    // at most i rows above lane 0's when the step is under a pixel
    // (rounding is far below the margin).
    const auto inside =
        hn::And(hn::Min(v_first, v_last) >= minus_one, hn::Max(v_first, v_last) <= v_max);
    const auto one_table = hn::And(dv >= zero, dv < hn::Set(d, 0.995f));
    hn::Store(hn::Or(hn::IfThenZeroElse(hn::RebindMask(di, inside), one_i),
                     hn::IfThenElseZero(hn::RebindMask(di, one_table), hn::Set(di, kOneTableLoop))),
              di, plan->loop + i);
  }
#endif
}

#if HWY_TARGET != HWY_SCALAR
void WindowColumn(const WindowPlan& q, int z_begin, int z_end, V first_planes,
                  float* HWY_RESTRICT acc) {
  if (q.clamp) {
    if (q.one_table) {
      WindowLoop<true, true>(q.left, q.right, q.fu, q.v0, q.dv, q.w, q.v_max, z_begin, z_end,
                             first_planes, acc);
    } else {
      WindowLoop<true, false>(q.left, q.right, q.fu, q.v0, q.dv, q.w, q.v_max, z_begin, z_end,
                              first_planes, acc);
    }
  } else if (q.one_table) {
    WindowLoop<false, true>(q.left, q.right, q.fu, q.v0, q.dv, q.w, q.v_max, z_begin, z_end,
                            first_planes, acc);
  } else {
    WindowLoop<false, false>(q.left, q.right, q.fu, q.v0, q.dv, q.w, q.v_max, z_begin, z_end,
                             first_planes, acc);
  }
}

// Planes of a column that WindowLoops takes at a time.
constexpr int kWindowChunk = 256;

// kJ projections' terms, in their order, in one pass over the column: each
// of them one-table and unclamped. The column's sums are loaded and stored
// once for all of them. A chunk of planes at a time, each projection's two
// detector columns are first blended into one column of rows (the rows the
// chunk's vectors reach), which the planes' vectors then pick from: every
// term and every sum is the one WindowLoop forms, so the values are the same
// as kJ passes of it.
template <int kJ>
HWY_INLINE void WindowLoops(const WindowPlan* plans, int z_begin, int z_end, V first_planes,
                            float* HWY_RESTRICT acc) {
  const D d;
  const DI di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  const auto lane_step = hn::Set(d, static_cast<float>(lanes));
  HWY_ALIGN float blended[kJ][kWindowChunk + 64];
  V fu[kJ], gu[kJ], vv0[kJ], vdv[kJ], weight[kJ];
  HWY_UNROLL(8)
  for (int j = 0; j < kJ; ++j) {
    fu[j] = hn::Set(d, plans[j].fu);
    gu[j] = hn::Sub(one, fu[j]);
    vv0[j] = hn::Set(d, plans[j].v0);
    vdv[j] = hn::Set(d, plans[j].dv);
    weight[j] = hn::Set(d, plans[j].w);
  }
  for (int z0 = z_begin; z0 < z_end; z0 += kWindowChunk) {
    const int z1 = std::min(z_end, z0 + kWindowChunk);
    // Lane 0's row of the chunk's first and last vectors: the rows move
    // monotonically, and a vector's lanes reach at most lanes rows further.
    const int z_last = z0 + (z1 - z0 - 1) / lanes * lanes;
    const float* HWY_RESTRICT rows[kJ];
    int first_row[kJ];
    HWY_UNROLL(8)
    for (int j = 0; j < kJ; ++j) {
      const WindowPlan& q = plans[j];
      first_row[j] = static_cast<int>(std::floor(q.v0 + static_cast<float>(z0) * q.dv));
      const int last_row = static_cast<int>(std::floor(q.v0 + static_cast<float>(z_last) * q.dv));
      const int count = last_row - first_row[j] + lanes + 1;
      const float* HWY_RESTRICT left = q.left + first_row[j];
      const float* HWY_RESTRICT right = q.right + first_row[j];
      for (int r = 0; r < count; r += lanes) {
        hn::Store(hn::Add(hn::Mul(hn::LoadU(d, left + r), gu[j]),
                          hn::Mul(hn::LoadU(d, right + r), fu[j])),
                  d, blended[j] + r);
      }
      rows[j] = blended[j] - first_row[j];
    }
    // Plane numbers are integers far below 2^24: exact in every lane.
    auto zf = hn::Add(first_planes, hn::Set(d, static_cast<float>(z0 - z_begin)));
    for (int z = z0; z < z1; z += lanes, zf = hn::Add(zf, lane_step)) {
      const int at = z - z_begin;
      auto sum = hn::LoadU(d, acc + at);
      HWY_UNROLL(8)
      for (int j = 0; j < kJ; ++j) {
        const auto v = hn::Add(vv0[j], hn::Mul(zf, vdv[j]));
        const auto vf = hn::Floor(v);
        const auto fv = hn::Sub(v, vf);
        const auto row = TruncateInRange(di, vf);
        const int base = hn::GetLane(row);
        const auto rel = hn::Sub(row, FirstInEveryLane(di, row));
        const auto table = hn::IndicesFromVec(d, rel);
        const auto top = hn::TableLookupLanes(hn::LoadU(d, rows[j] + base), table);
        const auto bottom = hn::TableLookupLanes(hn::LoadU(d, rows[j] + base + 1), table);
        const auto sample = hn::Add(hn::Mul(top, hn::Sub(one, fv)), hn::Mul(bottom, fv));
        sum = hn::Add(sum, hn::Mul(weight[j], sample));
      }
      hn::StoreU(sum, d, acc + at);
    }
  }
}

// WindowLoops<run> for 2 <= run <= kJ.
template <int kJ>
HWY_INLINE void WindowRun(const WindowPlan* plans, int run, int z_begin, int z_end, V first_planes,
                          float* HWY_RESTRICT acc) {
  if constexpr (kJ >= 2) {
    if (run == kJ) {
      WindowLoops<kJ>(plans, z_begin, z_end, first_planes, acc);
    } else {
      WindowRun<kJ - 1>(plans, run, z_begin, z_end, first_planes, acc);
    }
  }
}

// The runs of plans, in order: each run of one-table unclamped plans in one
// pass of up to kFdkTileGroup projections, the others one by one.
void WindowColumns(const WindowPlan* plans, int count, int z_begin, int z_end, V first_planes,
                   float* HWY_RESTRICT acc) {
  int j = 0;
  while (j < count) {
    int run = 0;
    while (j + run < count && run < kFdkTileGroup && plans[j + run].one_table &&
           !plans[j + run].clamp) {
      ++run;
    }
    if (run == 0) {
      WindowColumn(plans[j], z_begin, z_end, first_planes, acc);
      run = 1;
    } else if (run == 1) {
      WindowLoops<1>(plans + j, z_begin, z_end, first_planes, acc);
    } else {
      WindowRun<kFdkTileGroup>(plans + j, run, z_begin, z_end, first_planes, acc);
    }
    j += run;
  }
}
#endif

void AddTiles(const FdkTileProjection* const* ps, int count, int x_begin, int x_count, int z_begin,
              int z_end, float* HWY_RESTRICT acc, int acc_stride) {
  const D d;
  using fdk_tile_detail::HWY_NAMESPACE::TileColumns;
  TileColumns cols[kFdkTileGroup];
  TilePlan tile_plans[kFdkTileGroup];
  for (int j = 0; j < count; ++j) {
    fdk_tile_detail::HWY_NAMESPACE::ComputeTileColumns(*ps[j], x_begin, x_count, &cols[j]);
    PlanTile(*ps[j], cols[j], x_count, z_begin, z_end, &tile_plans[j]);
  }
  const auto iota = hn::Iota(d, 0.0f);
  // Plane numbers z_begin .. z_begin + lanes - 1.
  const V first_planes = hn::Add(iota, hn::Set(d, static_cast<float>(z_begin)));
  for (int i = 0; i < x_count; ++i) {
    float* column_acc = acc + static_cast<ptrdiff_t>(i) * acc_stride;
    // The projections' terms in their order: the runs that take the
    // transposed copies are collected and added together.
    WindowPlan plans[kFdkTileGroup];
    int planned = 0;
    for (int j = 0; j < count; ++j) {
      const FdkTileProjection& p = *ps[j];
      const TileColumns& c = cols[j];
      const TilePlan& t = tile_plans[j];
      const int32_t way = t.way[i];
      if (way == kSkip) continue;
      if (way == kWindow) {
        WindowPlan& q = plans[planned++];
        q.left = p.columns + t.offset[i];
        q.right = q.left + p.column_stride;
        q.fu = t.fu[i];
        q.v0 = c.v0[i];
        q.dv = c.dv[i];
        q.w = c.w[i];
        q.v_max = p.v_max;
        q.clamp = (t.loop[i] & kClampLoop) != 0;
        q.one_table = (t.loop[i] & kOneTableLoop) != 0;
        continue;
      }
      // The terms collected so far go first.
#if HWY_TARGET != HWY_SCALAR
      WindowColumns(plans, planned, z_begin, z_end, first_planes, column_acc);
#endif
      planned = 0;
      if (p.tilted) {
        GatherColumn<true>(p, c.u[i], c.v0[i], c.dv[i], c.w[i], z_begin, z_end, first_planes,
                           column_acc);
      } else {
        GatherColumn<false>(p, c.u[i], c.v0[i], c.dv[i], c.w[i], z_begin, z_end, first_planes,
                            column_acc);
      }
    }
#if HWY_TARGET != HWY_SCALAR
    WindowColumns(plans, planned, z_begin, z_end, first_planes, column_acc);
#endif
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace fdk_column_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace fdk_column_detail {
HWY_EXPORT(AddTiles);
}  // namespace fdk_column_detail

void AddFdkTile(const FdkTileProjection& p, int x_begin, int x_count, int z_begin, int z_end,
                float* acc, int acc_stride) {
  const FdkTileProjection* one = &p;
  AddFdkTiles(&one, 1, x_begin, x_count, z_begin, z_end, acc, acc_stride);
}

void AddFdkTiles(const FdkTileProjection* const* p, int count, int x_begin, int x_count,
                 int z_begin, int z_end, float* acc, int acc_stride) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(fdk_column_detail::AddTiles)
  (p, count, x_begin, x_count, z_begin, z_end, acc, acc_stride);
}

}  // namespace varnock
#endif  // HWY_ONCE
