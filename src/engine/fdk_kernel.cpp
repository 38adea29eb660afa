// The FDK backprojection row kernel (see fdk_kernel.h). Highway compiles the
// body below once per instruction set and picks one at run time.
#include "engine/fdk_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further instruction set, so the
// path must keep naming this very file.
#define HWY_TARGET_INCLUDE "engine/fdk_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The same operations as AddFdkRowScalar, lane by lane.
template <bool kTilted>
void AddRow(const FdkRow& r, int n, float* HWY_RESTRICT row) {
  const hn::ScalableTag<float> d;
  // GatherIndex needs signed integer indices of the same width and lane count as the float vector,
  // which this tag guarantees on each target.
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  const auto minus_one = hn::Set(d, -1.0f);
  const auto t0 = hn::Set(d, r.t0);
  const auto dt = hn::Set(d, r.dt);
  const auto l0 = hn::Set(d, r.l0);
  const auto dl = hn::Set(d, r.dl);
  const auto ku = hn::Set(d, r.ku);
  const auto cu = hn::Set(d, r.cu);
  const auto kv = hn::Set(d, r.kv);
  const auto cv = hn::Set(d, r.cv);
  const auto scd = hn::Set(d, r.scd);
  const auto u_max = hn::Set(d, r.u_max);
  const auto v_max = hn::Set(d, r.v_max);
  const auto min_depth = hn::Set(d, kFdkMinDepth);
  const auto stride = hn::Set(di, r.stride);
  // Position -1 is the first float of the padded layout.
  const auto origin = hn::Set(di, r.stride + 1);
  const auto right = hn::Set(di, 1);
  const auto below = hn::Set(di, r.stride);
  const auto below_right = hn::Set(di, r.stride + 1);
  const auto cos_psi = hn::Set(d, r.cos_psi);
  const auto sin_psi = hn::Set(d, r.sin_psi);
  const auto cx = hn::Set(d, r.cx);
  const auto cy = hn::Set(d, r.cy);
  const float* HWY_RESTRICT image = r.image;
  // With n = 10 and 8 lanes the second pass starts at x = 8 and writes row[8] to row[15], which is
  // why the caller's buffer needs the slack.
  for (int x = 0; x < n; x += lanes) {
    const auto xf = hn::Add(hn::Iota(d, 0.0f), hn::Set(d, static_cast<float>(x)));
    auto t = hn::Add(t0, hn::Mul(xf, dt));
    const auto l = hn::Add(l0, hn::Mul(xf, dl));
    // The mask has to be taken before t is clamped. The clamp then bounds inv by 1 / kFdkMinDepth,
    // so masked lanes still divide by a positive depth.
    const auto in_front = t > min_depth;
    t = hn::Max(t, min_depth);
    const auto inv = hn::Div(one, t);
    auto u = hn::Add(hn::Mul(hn::Mul(l, inv), ku), cu);
    auto v = hn::Add(hn::Mul(inv, kv), cv);
    if (kTilted) {
      // Both offsets are taken before u is overwritten, since the new v depends on the old u. With
      // cos 0 and sin 1, the offset (10, 0) becomes (0, 10).
      const auto du = hn::Sub(u, cx);
      const auto dv = hn::Sub(v, cy);
      u = hn::Add(cx, hn::Sub(hn::Mul(du, cos_psi), hn::Mul(dv, sin_psi)));
      v = hn::Add(cy, hn::Add(hn::Mul(dv, cos_psi), hn::Mul(du, sin_psi)));
    }
    // The clamp bounds the gather index. At u_max or v_max the fraction is 0, yet the neighbour to
    // the right or below is still read, so the padded layout must have memory there.
    u = hn::Min(hn::Max(u, minus_one), u_max);
    v = hn::Min(hn::Max(v, minus_one), v_max);
    // Floor, not truncation, handles positions between -1 and 0: -0.25 gives column -1 and
    // fraction 0.75, where truncation would give column 0.
    const auto uf = hn::Floor(u);
    const auto vf = hn::Floor(v);
    const auto fu = hn::Sub(u, uf);
    const auto fv = hn::Sub(v, vf);
    const auto index =
        hn::Add(hn::Add(hn::Mul(hn::ConvertTo(di, vf), stride), hn::ConvertTo(di, uf)), origin);
    const auto p00 = hn::GatherIndex(d, image, index);
    const auto p01 = hn::GatherIndex(d, image, hn::Add(index, right));
    const auto p10 = hn::GatherIndex(d, image, hn::Add(index, below));
    const auto p11 = hn::GatherIndex(d, image, hn::Add(index, below_right));
    const auto gu = hn::Sub(one, fu);
    const auto top = hn::Add(hn::Mul(p00, gu), hn::Mul(p01, fu));
    const auto bottom = hn::Add(hn::Mul(p10, gu), hn::Mul(p11, fu));
    const auto sample = hn::Add(hn::Mul(top, hn::Sub(one, fv)), hn::Mul(bottom, fv));
    const auto a = hn::Mul(scd, inv);
    const auto term = hn::Mul(hn::Mul(a, a), sample);
    // Lanes that are not in front add 0, leaving their voxel's sum as it was. The unaligned load
    // and store let row start at any float.
    const auto sum = hn::Add(hn::LoadU(d, row + x), hn::IfThenElseZero(in_front, term));
    hn::StoreU(sum, d, row + x);
  }
}

void AddFdkRowImpl(const FdkRow& r, int n, float* HWY_RESTRICT row) {
  // Testing the tilt once per row keeps the branch out of the voxel loop.
  if (r.tilted) {
    AddRow<true>(r, n, row);
  } else {
    AddRow<false>(r, n, row);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {

// The table of per-target functions may be defined only once, hence its place inside HWY_ONCE.
HWY_EXPORT(AddFdkRowImpl);

void AddFdkRow(const FdkRow& r, int n, float* row) {
  HWY_DYNAMIC_DISPATCH(AddFdkRowImpl)(r, n, row);
}

void AddFdkRowScalar(const FdkRow& r, int n, float* row) {
  for (int x = 0; x < n; ++x) {
    // Adding 0.0f mirrors the Iota plus Set of AddRow. Order and grouping of the operations here
    // must change together with AddRow, or the results stop matching bit for bit.
    const float xf = 0.0f + static_cast<float>(x);
    float t = r.t0 + xf * r.dt;
    const float l = r.l0 + xf * r.dl;
    const bool in_front = t > kFdkMinDepth;
    t = std::max(t, kFdkMinDepth);
    const float inv = 1.0f / t;
    float u = (l * inv) * r.ku + r.cu;
    float v = inv * r.kv + r.cv;
    if (r.tilted) {
      const float du = u - r.cx;
      const float dv = v - r.cy;
      u = r.cx + (du * r.cos_psi - dv * r.sin_psi);
      v = r.cy + (dv * r.cos_psi + du * r.sin_psi);
    }
    u = std::min(std::max(u, -1.0f), r.u_max);
    v = std::min(std::max(v, -1.0f), r.v_max);
    const float uf = std::floor(u);
    const float vf = std::floor(v);
    const float fu = u - uf;
    const float fv = v - vf;
    // With stride 10, u = 2.25 and v = 3.5 the index is 3 * 10 + 2 + 11 = 43, with fu = 0.25 and
    // fv = 0.5.
    const int32_t index =
        static_cast<int32_t>(vf) * r.stride + static_cast<int32_t>(uf) + (r.stride + 1);
    const float* p = r.image + index;
    const float gu = 1.0f - fu;
    const float top = p[0] * gu + p[1] * fu;
    const float bottom = p[r.stride] * gu + p[r.stride + 1] * fu;
    const float sample = top * (1.0f - fv) + bottom * fv;
    // With scd = 500 and t = 250, a is 2 and the sample counts four times.
    const float a = r.scd * inv;
    const float term = (a * a) * sample;
    row[x] = row[x] + (in_front ? term : 0.0f);
  }
}

}  // namespace varnock
#endif  // HWY_ONCE
