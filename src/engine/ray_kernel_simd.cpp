// The SIMD slab walk of ray_kernel, compiled for SSE4, AVX2 and AVX-512 and
// picked at run time.
//
// Instead of stepping the error terms (a chain of dependent selects per
// voxel), each vector of lanes holds the offsets of consecutive steps k of
// one walk, from the closed form taken(k) = (q + k * a) div big (see
// ray_walk.h) for the first vector and by whole-vector increments after it,
// and the sums are then added lane by lane: the voxels of one walk are all
// different, so the additions of a vector never collide.
//
// The first vector's division is done in single precision and is exact: q + k * a stays
// below 2^23 (big, a < 2048), so it converts without rounding, and the true
// quotient lies below 2048, where a float's half ulp (2^-14 at most) is
// smaller than the distance 1 / big >= 2^-11 from any quotient that is not
// whole to the next integer; so truncating the rounded quotient gives the
// integer quotient. Offsets from the walk's first voxel are kept in 32 bits,
// so these walks take volumes up to kMaxSimdVolume voxels on an edge.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ray_kernel_simd.cpp"
// The targets: AVX-512, AVX2 and SSE4 (the baseline is compiled as well but
// not used: the scalar walk is plain C++).
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <cstdlib>

#include "engine/ray_kernel.h"
#include "engine/ray_setup.h"
#include "engine/ray_walk.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void WalkRegionSimd(const RayWalk* walks, int64_t count, int n, const RayRegion& region,
                    int32_t* buffer) {
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<float, decltype(di)> df;
  // Fixed-width targets only: Lanes equals MaxLanes.
  constexpr int32_t lanes = static_cast<int32_t>(hn::MaxLanes(di));
  HWY_ALIGN int32_t offsets[lanes];
  const auto iota = hn::Iota(di, 0);
  for (int64_t i = 0; i < count; ++i) {
    ray_walk::Piece piece;
    if (!ray_walk::Clip(walks[i], n, region, buffer, &piece)) continue;
    const int32_t v = walks[i].v;
    const int32_t big = piece.big, l1 = piece.l1, l2 = piece.l2;
    const int32_t s_major = static_cast<int32_t>(piece.stride_major);
    const int32_t s1 = static_cast<int32_t>(piece.stride1);
    const int32_t s2 = static_cast<int32_t>(piece.stride2);
    // The first vector: steps k_lo .. k_lo + lanes - 1 from the closed form,
    // each following axis as steps taken t and remainder r of q + k * a.
    const auto big_i = hn::Set(di, big);
    const auto big_f = hn::Set(df, static_cast<float>(big));
    const auto k = hn::Add(hn::Set(di, piece.k_lo), iota);
    const auto num1 = hn::Add(hn::Set(di, (big - l1) >> 1), hn::Mul(k, hn::Set(di, l1)));
    const auto num2 = hn::Add(hn::Set(di, (big - l2) >> 1), hn::Mul(k, hn::Set(di, l2)));
    const auto t1 = hn::ConvertTo(di, hn::Div(hn::ConvertTo(df, num1), big_f));
    const auto t2 = hn::ConvertTo(di, hn::Div(hn::ConvertTo(df, num2), big_f));
    auto r1 = hn::Sub(num1, hn::Mul(t1, big_i));
    auto r2 = hn::Sub(num2, hn::Mul(t2, big_i));
    const auto step1 = hn::Set(di, s1), step2 = hn::Set(di, s2);
    auto offset =
        hn::Add(hn::Mul(k, hn::Set(di, s_major)), hn::Add(hn::Mul(t1, step1), hn::Mul(t2, step2)));
    // Each further vector is lanes steps on: lanes * a adds (lanes * a) div
    // big steps and (lanes * a) mod big to the remainder, plus one step where
    // the remainder reaches big. No division and no multiplication per vector.
    const int32_t across1 = lanes * l1, across2 = lanes * l2;
    const auto rest1 = hn::Set(di, across1 % big), rest2 = hn::Set(di, across2 % big);
    const auto advance = hn::Set(di, lanes * s_major + across1 / big * s1 + across2 / big * s2);
    int32_t* const start = piece.start;
    for (int32_t at = piece.k_lo; at < piece.k_hi; at += lanes) {
      hn::Store(offset, di, offsets);
      if (piece.k_hi - at >= lanes) {
        for (int32_t j = 0; j < lanes; ++j) AccumulateRelaxed(start + offsets[j], v);
      } else {
        for (int32_t j = 0; j < piece.k_hi - at; ++j) AccumulateRelaxed(start + offsets[j], v);
      }
      r1 = hn::Add(r1, rest1);
      r2 = hn::Add(r2, rest2);
      const auto carry1 = hn::Not(hn::Lt(r1, big_i));
      const auto carry2 = hn::Not(hn::Lt(r2, big_i));
      r1 = hn::IfThenElse(carry1, hn::Sub(r1, big_i), r1);
      r2 = hn::IfThenElse(carry2, hn::Sub(r2, big_i), r2);
      offset = hn::Add(hn::Add(offset, advance), hn::Add(hn::IfThenElseZero(carry1, step1),
                                                         hn::IfThenElseZero(carry2, step2)));
    }
  }
}

// ---- set-up --------------------------------------------------------------------------
//
// The entry and exit points of up to kSetupBlock rays at once, in double
// lanes, with exactly the operations of FindRayEntryExit: the same divisions,
// products, sums and square roots in the same order, each correctly rounded,
// and the same truncation and saturation. The oracle forms squared distances
// as sums of 64-bit integer squares; here they are double sums, which are the
// same exact integers as long as every difference stays below 2^26, that is
// for a focus within 2^25 volume units of the centre (a focus farther away
// takes the scalar set-up).

constexpr int kSetupBlock = 128;
constexpr double kMaxSimdFocus = 33554432.0;  // 2^25

struct SetupBlock {
  // Inputs per ray.
  HWY_ALIGN float t_h[kSetupBlock];
  HWY_ALIGN float rise[kSetupBlock];
  HWY_ALIGN float rise_axial[kSetupBlock];
  HWY_ALIGN float t_v[kSetupBlock];  // filled only where the top or bottom face is needed
  const RaySample* ray[kSetupBlock];
  int32_t v[kSetupBlock];
  // Outputs: 1 where two points were found, and their voxels.
  HWY_ALIGN int32_t found[kSetupBlock];
  HWY_ALIGN int32_t voxel[6][kSetupBlock];
};

// Points of the rays in block[0 .. count) (count a multiple of the lanes).
void FindPointsOfBlock(SetupBlock& b, int count, const RayProjectionSetup& projection, int n) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  const hn::Rebind<int32_t, decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  using M = hn::Mask<decltype(d)>;
  constexpr int lanes = static_cast<int>(hn::MaxLanes(d));
  const V ox = hn::Set(d, static_cast<double>(projection.ox));
  const V oy = hn::Set(d, static_cast<double>(projection.oy));
  const V oz = hn::Set(d, static_cast<double>(projection.oz));
  const V zero = hn::Zero(d);
  const V low = hn::Set(d, -1024.0), high = hn::Set(d, 1022.0);
  const V limit = hn::Set(d, 1099511627776.0);  // 2^40, the oracle's coordinate limit
  const V one = hn::Set(d, 1.0), minus_one = hn::Set(d, -1.0);
  const V voxels_per_unit = hn::Set(d, static_cast<double>(n) / 2048.0);
  // TruncSaturate(x, 2^40): NaN gives 0, the rest truncates and is held
  // within +-2^40 (truncating first gives the same, the limit being whole).
  auto saturate = [&](V x) {
    return hn::IfThenElse(hn::IsNaN(x), zero,
                          hn::Min(hn::Max(hn::Trunc(x), hn::Neg(limit)), limit));
  };
  auto inside = [&](V c) { return hn::And(c >= low, c < high); };
  const double theta = projection.theta;
  for (int i = 0; i < count; i += lanes) {
    const V t_h = hn::PromoteTo(d, hn::Load(df, b.t_h + i));
    const V t = hn::PromoteTo(d, hn::Load(df, b.rise + i));
    const V rise_axial = hn::PromoteTo(d, hn::Load(df, b.rise_axial + i));
    // Accepted points, first and second, in the order of the faces.
    V p0x = zero, p0y = zero, p0z = zero, p1x = zero, p1y = zero, p1z = zero;
    M have0 = hn::Lt(one, zero), have1 = have0;
    auto accept = [&](M ok, V x, V y, V z) {
      const M first = hn::AndNot(have0, ok);
      const M second = hn::AndNot(have1, hn::And(ok, have0));
      p0x = hn::IfThenElse(first, x, p0x);
      p0y = hn::IfThenElse(first, y, p0y);
      p0z = hn::IfThenElse(first, z, p0z);
      p1x = hn::IfThenElse(second, x, p1x);
      p1y = hn::IfThenElse(second, y, p1y);
      p1z = hn::IfThenElse(second, z, p1z);
      have0 = hn::Or(have0, ok);
      have1 = hn::Or(have1, second);
    };
    // Faces y = -1024 and y = 1022, not for a ray parallel to x.
    const M oblique = t_h != zero;
    for (const double face : {-1024.0, 1022.0}) {
      const V y = hn::Set(d, face);
      const V dy = hn::Sub(y, oy);
      const V x = hn::Add(saturate(hn::Div(dy, t_h)), ox);
      const V dx = hn::Sub(x, ox);
      const V dist = hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)));
      const V z = saturate(hn::Add(hn::Mul(dist, t), oz));
      accept(hn::And(oblique, hn::And(inside(x), inside(z))), x, y, z);
    }
    // Faces x = -1024 and x = 1022.
    for (const double face : {-1024.0, 1022.0}) {
      const V x = hn::Set(d, face);
      const V dx = hn::Sub(x, ox);
      const V y = hn::Add(saturate(hn::Mul(dx, t_h)), oy);
      const V dy = hn::Sub(y, oy);
      const V dist = hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)));
      const V z = saturate(hn::Add(hn::Mul(dist, t), oz));
      accept(hn::And(inside(y), inside(z)), x, y, z);
    }
    // Faces z = -1024 and z = 1022, for rays still short of two points and
    // not level. Their tangent is formed only for the rays whose x lands on
    // a face (it is only used then).
    const M level = rise_axial == zero;
    V face_x[2];
    M face_x_inside[2];
    M needed = hn::Lt(one, zero);
    for (int f = 0; f < 2; ++f) {
      const V dz = hn::Sub(hn::Set(d, f == 0 ? -1024.0 : 1022.0), oz);
      face_x[f] = hn::Add(saturate(hn::Div(dz, rise_axial)), ox);
      face_x_inside[f] = hn::AndNot(level, hn::AndNot(have1, inside(face_x[f])));
      needed = hn::Or(needed, face_x_inside[f]);
    }
    if (!hn::AllFalse(d, needed)) {
      HWY_ALIGN double need_bits[lanes];
      hn::Store(hn::IfThenElseZero(needed, one), d, need_bits);
      for (int j = 0; j < lanes; ++j) {
        b.t_v[i + j] = need_bits[j] != 0.0
                           ? static_cast<float>(
                                 std::tan(static_cast<double>(b.ray[i + j]->fan_angle_v) + theta))
                           : 0.0f;
      }
      const V t_v = hn::PromoteTo(d, hn::Load(df, b.t_v + i));
      const V sign_t = hn::IfThenElse(t < zero, minus_one, one);
      for (int f = 0; f < 2; ++f) {
        const double face = f == 0 ? -1024.0 : 1022.0;
        const V z = hn::Set(d, face);
        const V dz = hn::Sub(z, oz);
        const V dx = hn::Sub(face_x[f], ox);
        const V dist = hn::Sqrt(hn::Add(hn::Mul(dx, dx), hn::Mul(dz, dz)));
        const V s = hn::Mul(sign_t, hn::IfThenElse(dz < zero, minus_one, one));
        const V y = saturate(hn::Add(hn::Mul(hn::Mul(dist, s), t_v), oy));
        // A point is only accepted while fewer than two are found.
        accept(hn::AndNot(have1, hn::And(face_x_inside[f], inside(y))), face_x[f], y, z);
      }
    }
    // Voxel indices ((c + 1024) * n) >> 11 of whole c in -1024 .. 1021: exact
    // in double, the division by 2048 being a power of two.
    auto voxel = [&](V c) {
      return hn::DemoteTo(di, hn::Trunc(hn::Mul(hn::Add(c, hn::Set(d, 1024.0)), voxels_per_unit)));
    };
    hn::Store(hn::DemoteTo(di, hn::IfThenElseZero(have1, one)), di, b.found + i);
    hn::Store(voxel(p0x), di, b.voxel[0] + i);
    hn::Store(voxel(p0y), di, b.voxel[1] + i);
    hn::Store(voxel(p0z), di, b.voxel[2] + i);
    hn::Store(voxel(p1x), di, b.voxel[3] + i);
    hn::Store(voxel(p1y), di, b.voxel[4] + i);
    hn::Store(voxel(p1z), di, b.voxel[5] + i);
  }
}

int64_t PrepareRayWalksSimd(const RaySample* table, int64_t columns, int64_t row_begin,
                            int64_t row_end, const RayProjectionSetup& projection, int n,
                            const int16_t* img, RayWalk* out, uint32_t* tangents) {
  if (std::abs(static_cast<double>(projection.ox)) > kMaxSimdFocus ||
      std::abs(static_cast<double>(projection.oy)) > kMaxSimdFocus ||
      std::abs(static_cast<double>(projection.oz)) > kMaxSimdFocus) {
    return PrepareRayWalks(table, columns, row_begin, row_end, projection, n, img, out, tangents);
  }
  constexpr int lanes = static_cast<int>(hn::MaxLanes(hn::ScalableTag<double>()));
  static_assert(kSetupBlock % lanes == 0, "whole vectors per block");
  ray_setup::TangentMemo memo(tangents, columns, projection.theta);
  SetupBlock b;
  int filled = 0;
  RayWalk* w = out;
  auto flush = [&] {
    if (filled == 0) return;
    // Pad to whole vectors with rays that find nothing (their results are not read).
    const int count = (filled + lanes - 1) / lanes * lanes;
    for (int j = filled; j < count; ++j) {
      b.t_h[j] = 1.0f;
      b.rise[j] = 0.0f;
      b.rise_axial[j] = 0.0f;
      b.ray[j] = b.ray[0];
    }
    FindPointsOfBlock(b, count, projection, n);
    for (int j = 0; j < filled; ++j) {
      if (b.found[j] == 0) continue;
      const RayWalk walk{static_cast<int16_t>(b.voxel[0][j]),
                         static_cast<int16_t>(b.voxel[1][j]),
                         static_cast<int16_t>(b.voxel[2][j]),
                         static_cast<int16_t>(b.voxel[3][j]),
                         static_cast<int16_t>(b.voxel[4][j]),
                         static_cast<int16_t>(b.voxel[5][j]),
                         b.v[j]};
      // Equal end voxels: no step along the driving axis, nothing visited.
      if (walk.x0 == walk.x1 && walk.y0 == walk.y1 && walk.z0 == walk.z1) continue;
      *w++ = walk;
    }
    filled = 0;
  };
  for (int64_t row = row_begin; row < row_end; ++row) {
    const RaySample* rays = table + row * columns;
    for (int64_t c = 0; c < columns; ++c) {
      const RaySample& ray = rays[c];
      const int32_t v = ray_setup::SampleValue(ray, img);
      if (v == 0) continue;
      b.t_h[filled] = memo.Get(c, ray.fan_angle);
      b.rise[filled] = ray.rise;
      b.rise_axial[filled] = ray.rise_axial;
      b.ray[filled] = &ray;
      b.v[filled] = v;
      if (++filled == kSetupBlock) flush();
    }
  }
  flush();
  return w - out;
}

}  // namespace HWY_NAMESPACE
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {

RayPrepareFunction RaySimdPrepare(RaySimdTarget target) {
  switch (target) {
#if HWY_TARGETS & HWY_AVX3
    case RaySimdTarget::kAvx3:
      return &N_AVX3::PrepareRayWalksSimd;
#endif
#if HWY_TARGETS & HWY_AVX2
    case RaySimdTarget::kAvx2:
      return &N_AVX2::PrepareRayWalksSimd;
#endif
#if HWY_TARGETS & HWY_SSE4
    case RaySimdTarget::kSse4:
      return &N_SSE4::PrepareRayWalksSimd;
#endif
    default:
      return nullptr;
  }
}

// The compiled SIMD walk for a target and its Highway target bit; null when
// the target was not compiled.
RayWalkFunction RaySimdWalk(RaySimdTarget target, int64_t* bit) {
  switch (target) {
#if HWY_TARGETS & HWY_AVX3
    case RaySimdTarget::kAvx3:
      *bit = HWY_AVX3;
      return &N_AVX3::WalkRegionSimd;
#endif
#if HWY_TARGETS & HWY_AVX2
    case RaySimdTarget::kAvx2:
      *bit = HWY_AVX2;
      return &N_AVX2::WalkRegionSimd;
#endif
#if HWY_TARGETS & HWY_SSE4
    case RaySimdTarget::kSse4:
      *bit = HWY_SSE4;
      return &N_SSE4::WalkRegionSimd;
#endif
    default:
      *bit = 0;
      return nullptr;
  }
}

bool RaySimdTargetSupported(RaySimdTarget target) {
  if (target == RaySimdTarget::kScalar) return true;
  int64_t bit = 0;
  if (RaySimdWalk(target, &bit) == nullptr) return false;
  return (hwy::SupportedTargets() & bit) != 0;
}

}  // namespace varnock
#endif  // HWY_ONCE
