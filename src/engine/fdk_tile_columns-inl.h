// The constants of a tile's columns for one projection, computed lane by lane:
// the detector column, the row at plane 0 and its step per plane, the weight,
// and whether the column lies in front of the focus. The FDK column kernel and
// the forward projector (its exact transpose) both take them from here, so the
// two always see the same detector positions and weights. Included once per
// SIMD target, like the kernels that use it.
#if defined(VARNOCK_ENGINE_FDK_TILE_COLUMNS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VARNOCK_ENGINE_FDK_TILE_COLUMNS_INL_H_
#undef VARNOCK_ENGINE_FDK_TILE_COLUMNS_INL_H_
#else
#define VARNOCK_ENGINE_FDK_TILE_COLUMNS_INL_H_
#endif

#include <hwy/highway.h>

#include "engine/fdk_column_kernel.h"
#include "engine/fdk_kernel.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace fdk_tile_detail {
namespace HWY_NAMESPACE {

// Room for a whole tile plus the lanes of the last vector.
struct TileColumns {
  HWY_ALIGN float u[kFdkTileColumns + 16];      // detector column
  HWY_ALIGN float v0[kFdkTileColumns + 16];     // detector row at plane 0
  HWY_ALIGN float dv[kFdkTileColumns + 16];     // row step per plane
  HWY_ALIGN float w[kFdkTileColumns + 16];      // distance weight
  HWY_ALIGN float front[kFdkTileColumns + 16];  // 1 in front of the focus, else 0
};

// Columns x_begin .. x_begin + x_count - 1 of the tile's row for projection p.
HWY_INLINE void ComputeTileColumns(const FdkTileProjection& p, int x_begin, int x_count,
                                   TileColumns* cols) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  const auto min_depth = hn::Set(d, kFdkMinDepth);
  const auto iota = hn::Iota(d, 0.0f);
  for (int i = 0; i < x_count; i += lanes) {
    const auto xf = hn::Add(iota, hn::Set(d, static_cast<float>(x_begin + i)));
    auto t = hn::Add(hn::Set(d, p.t0), hn::Mul(xf, hn::Set(d, p.dt)));
    const auto l = hn::Add(hn::Set(d, p.l0), hn::Mul(xf, hn::Set(d, p.dl)));
    const auto in_front = t > min_depth;
    t = hn::Max(t, min_depth);
    const auto inv = hn::Div(one, t);
    const auto u = hn::Add(hn::Mul(hn::Mul(l, inv), hn::Set(d, p.ku)), hn::Set(d, p.cu));
    const auto v0 = hn::Add(hn::Mul(hn::Set(d, p.kv0), inv), hn::Set(d, p.cv));
    const auto dv = hn::Mul(hn::Set(d, p.kvz), inv);
    const auto a = hn::Mul(hn::Set(d, p.scd), inv);
    hn::Store(u, d, cols->u + i);
    hn::Store(v0, d, cols->v0 + i);
    hn::Store(dv, d, cols->dv + i);
    hn::Store(hn::Mul(a, a), d, cols->w + i);
    hn::Store(hn::IfThenElseZero(in_front, one), d, cols->front + i);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace fdk_tile_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#endif  // VARNOCK_ENGINE_FDK_TILE_COLUMNS_INL_H_
