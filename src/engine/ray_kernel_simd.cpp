// The SIMD slab walk of ray_kernel, compiled for SSE4, AVX2 and AVX-512 and
// picked at run time.
//
// Instead of stepping the error terms (a chain of dependent selects per
// voxel), each vector of lanes computes the offsets of consecutive steps
// k of one walk from the closed form taken(k) = (q + k * a) div big (see
// ray_walk.h), and the sums are then added lane by lane: the voxels of one
// walk are all different, so the additions of a vector never collide.
//
// The division is done in single precision and is exact: q + k * a stays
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
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ray_kernel.h"
#include "engine/ray_walk.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void WalkSlabSimd(const RayWalk* walks, int64_t count, int n, int z_begin, int z_end,
                  int32_t* buffer) {
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<float, decltype(di)> df;
  // Fixed-width targets only: Lanes equals MaxLanes.
  constexpr int32_t lanes = static_cast<int32_t>(hn::MaxLanes(di));
  HWY_ALIGN int32_t offsets[lanes];
  const auto iota = hn::Iota(di, 0);
  for (int64_t i = 0; i < count; ++i) {
    ray_walk::Piece piece;
    if (!ray_walk::Clip(walks[i], n, z_begin, z_end, buffer, &piece)) continue;
    const int32_t v = walks[i].v;
    const int32_t big = piece.big;
    const auto big_f = hn::Set(df, static_cast<float>(big));
    const auto s_major = hn::Set(di, static_cast<int32_t>(piece.stride_major));
    const auto s1 = hn::Set(di, static_cast<int32_t>(piece.stride1));
    const auto s2 = hn::Set(di, static_cast<int32_t>(piece.stride2));
    // num = q + k * a for the lanes' steps k, advanced by lanes * a.
    const auto k0 = hn::Add(hn::Set(di, piece.k_lo), iota);
    auto num1 = hn::Add(hn::Set(di, (big - piece.l1) >> 1), hn::Mul(k0, hn::Set(di, piece.l1)));
    auto num2 = hn::Add(hn::Set(di, (big - piece.l2) >> 1), hn::Mul(k0, hn::Set(di, piece.l2)));
    auto major = hn::Mul(k0, s_major);
    const auto num1_step = hn::Set(di, piece.l1 * lanes);
    const auto num2_step = hn::Set(di, piece.l2 * lanes);
    const auto major_step = hn::Set(di, static_cast<int32_t>(piece.stride_major) * lanes);
    int32_t* const start = piece.start;
    for (int32_t k = piece.k_lo; k < piece.k_hi; k += lanes) {
      const auto taken1 = hn::ConvertTo(di, hn::Div(hn::ConvertTo(df, num1), big_f));
      const auto taken2 = hn::ConvertTo(di, hn::Div(hn::ConvertTo(df, num2), big_f));
      const auto offset = hn::Add(major, hn::Add(hn::Mul(taken1, s1), hn::Mul(taken2, s2)));
      hn::Store(offset, di, offsets);
      if (piece.k_hi - k >= lanes) {
        for (int32_t j = 0; j < lanes; ++j) {
          AccumulateRelaxed(start + offsets[j], v);
        }
      } else {
        for (int32_t j = 0; j < piece.k_hi - k; ++j) AccumulateRelaxed(start + offsets[j], v);
      }
      num1 = hn::Add(num1, num1_step);
      num2 = hn::Add(num2, num2_step);
      major = hn::Add(major, major_step);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {

using WalkSlabFunction = void (*)(const RayWalk*, int64_t, int, int, int, int32_t*);

// The compiled SIMD walk for a target and its Highway target bit; null when
// the target was not compiled.
WalkSlabFunction RaySimdWalk(RaySimdTarget target, int64_t* bit) {
  switch (target) {
#if HWY_TARGETS & HWY_AVX3
    case RaySimdTarget::kAvx3:
      *bit = HWY_AVX3;
      return &N_AVX3::WalkSlabSimd;
#endif
#if HWY_TARGETS & HWY_AVX2
    case RaySimdTarget::kAvx2:
      *bit = HWY_AVX2;
      return &N_AVX2::WalkSlabSimd;
#endif
#if HWY_TARGETS & HWY_SSE4
    case RaySimdTarget::kSse4:
      *bit = HWY_SSE4;
      return &N_SSE4::WalkSlabSimd;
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
