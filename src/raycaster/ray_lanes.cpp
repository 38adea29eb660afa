// The lane walk on every SIMD target; the scalar target casts pixel by pixel
// with the stepping walk.
#ifndef VARNOCK_RAY_LANES_ONCE
#define VARNOCK_RAY_LANES_ONCE
// AVX-512 (AVX3), AVX2, SSE4 and the scalar fallback, as the other kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)

#include "raycaster/ray_lanes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/voxel_walk.h"

namespace varnock {

bool StartLaneWalk(const int64_t c0[3], const int64_t c1[3], int32_t n, LaneWalk* walk) {
  *walk = LaneWalk();
  const int64_t nn = n;
  // Every offset the walk visits then lies in 0 .. n^3 + n^2 + n.
  if (nn < 1 || nn * nn * nn + nn * nn + nn > std::numeric_limits<int32_t>::max()) return false;
  for (int a = 0; a < 3; ++a) {
    if (c0[a] < 0 || c0[a] > nn || c1[a] < 0 || c1[a] > nn) return false;
  }
  const int64_t stride[3] = {1, nn, nn * nn};
  const VoxelLineAxes axes = LineAxes(c0, c1);
  const int64_t* len = axes.len;
  const int major = axes.major, m1 = axes.m1, m2 = axes.m2;
  const int64_t steps = len[major];
  walk->offset = static_cast<int32_t>(c0[2] * stride[2] + c0[1] * stride[1] + c0[0]);
  walk->steps = static_cast<int32_t>(steps);
  walk->l1 = static_cast<int32_t>(len[m1]);
  walk->l2 = static_cast<int32_t>(len[m2]);
  walk->e1 = static_cast<int32_t>((len[m1] - steps) >> 1);
  walk->e2 = static_cast<int32_t>((len[m2] - steps) >> 1);
  walk->step_major = static_cast<int32_t>(axes.dir[major] * stride[major]);
  walk->step1 = static_cast<int32_t>(axes.dir[m1] * stride[m1]);
  walk->step2 = static_cast<int32_t>(axes.dir[m2] * stride[m2]);
  return true;
}

}  // namespace varnock
#endif  // VARNOCK_RAY_LANES_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raycaster/ray_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "platform/simd_target.h"

HWY_BEFORE_NAMESPACE();
namespace varnock {
namespace ray_lanes_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

using D32 = hn::ScalableTag<int32_t>;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(int32_t);
// How many steps ahead a group asks for the voxels it will read (a power of
// two: the ring of offsets between the walk and the reads). 8 to 64 measured
// the same on the benchmark's 400^3 volume; without it a view-only frame took
// half as long again.
constexpr int32_t kAhead = 16;
static_assert((kAhead & (kAhead - 1)) == 0);

// The walks of one group, one array per field, lane by lane. A lane without a
// walk has 0 steps and never reads.
struct Group {
  HWY_ALIGN int32_t offset[kMaxLanes];
  HWY_ALIGN int32_t steps[kMaxLanes];
  HWY_ALIGN int32_t l1[kMaxLanes];
  HWY_ALIGN int32_t l2[kMaxLanes];
  HWY_ALIGN int32_t e1[kMaxLanes];
  HWY_ALIGN int32_t e2[kMaxLanes];
  HWY_ALIGN int32_t step_major[kMaxLanes];
  HWY_ALIGN int32_t step1[kMaxLanes];
  HWY_ALIGN int32_t step2[kMaxLanes];
  HWY_ALIGN int32_t sum[kMaxLanes];

  void Set(size_t lane, const LaneWalk& w) {
    offset[lane] = w.offset;
    steps[lane] = w.steps;
    l1[lane] = w.l1;
    l2[lane] = w.l2;
    e1[lane] = w.e1;
    e2[lane] = w.e2;
    step_major[lane] = w.step_major;
    step1[lane] = w.step1;
    step2[lane] = w.step2;
  }
};

// Walks every lane of g for `longest` steps (the longest walk of the group)
// and leaves the sums in g.sum. kGated: the modes with a gate and a depth.
template <bool kGated>
HWY_NOINLINE void WalkGroup(const RayCamera& cam, const uint8_t* voxels, uint32_t voxel_count,
                            int32_t longest, Group& g) {
  const D32 d;
  const hn::RebindToUnsigned<D32> du;
  const int32_t* base = reinterpret_cast<const int32_t*>(voxels);
  const auto zero = hn::Zero(d);
  const auto one = hn::Set(d, 1);
  const auto low_byte = hn::Set(d, 0xFF);
  const auto count = hn::Set(du, voxel_count);
  const auto steps = hn::Load(d, g.steps);
  const auto l1 = hn::Load(d, g.l1);
  const auto l2 = hn::Load(d, g.l2);
  const auto step_major = hn::Load(d, g.step_major);
  const auto step1 = hn::Load(d, g.step1);
  const auto step2 = hn::Load(d, g.step2);
  auto sum = zero;
  // The gated modes: the gate, the gate after the first byte that passes it,
  // and the depth count. The count wraps at 32 bits but still reaches 0 just
  // when the stepping walk's does: a walk has far fewer than 2^31 steps.
  auto gate = hn::Set(d, cam.mode_value);
  const auto gate_after = hn::Set(d, cam.mode == 1 ? cam.mode_value : 0);
  auto depth = hn::Set(d, cam.mode_depth);
  auto live = hn::Gt(steps, zero);

  // One step of a walk: the major axis, then each minor axis whose error has
  // reached 0. Lanes past their walk step on unread; their offsets may wrap,
  // which the vector instructions do without harm.
  auto step = [&](auto& offset, auto& e1, auto& e2) {
    // All ones where the error has reached 0.
    const auto move1 = hn::Not(hn::ShiftRight<31>(e1));
    const auto move2 = hn::Not(hn::ShiftRight<31>(e2));
    offset =
        hn::Add(hn::Add(offset, step_major), hn::Add(hn::And(move1, step1), hn::And(move2, step2)));
    e1 = hn::Add(hn::Sub(e1, hn::And(move1, steps)), l1);
    e2 = hn::Add(hn::Sub(e2, hn::And(move2, steps)), l2);
  };
  // The walk runs kAhead steps ahead of the reads: its offsets wait in a
  // ring until their turn, and meanwhile the cache lines of the first, middle
  // and last lane are asked for. A walk's consecutive voxels are often a row
  // or a plane apart, on another page, where the processor's own prefetching
  // does not follow; the lanes of a group are neighbouring pixels, whose
  // voxels lie close together. Reading the offsets back from the ring also
  // spares the reads a second walk of their own.
  auto ahead = hn::Load(d, g.offset);
  auto e1 = hn::Load(d, g.e1);
  auto e2 = hn::Load(d, g.e2);
  HWY_ALIGN int32_t ring[kAhead][kMaxLanes];
  const int32_t lead = std::min(kAhead, longest);
  for (int32_t i = 0; i < lead; ++i) {
    hn::Store(ahead, d, ring[i]);
    step(ahead, e1, e2);
  }
  const size_t last = hn::Lanes(d) - 1;
  const uintptr_t voxels_at = reinterpret_cast<uintptr_t>(voxels);
  // A prefetch never faults, so any offset will do.
  auto prefetch = [voxels_at](int32_t lane_offset) {
    __builtin_prefetch(reinterpret_cast<const void*>(
        voxels_at + static_cast<uintptr_t>(static_cast<uint32_t>(lane_offset))));
  };

  auto index = zero;  // i in every lane
  for (int32_t i = 0; i < longest; ++i) {
    // Step i's offsets out of the ring, step i + kAhead's in (unused when
    // the walks end before it).
    int32_t* slot = ring[i & (kAhead - 1)];
    const auto offset = hn::Load(d, slot);
    hn::Store(ahead, d, slot);
    prefetch(slot[0]);
    prefetch(slot[last / 2]);
    prefetch(slot[last]);
    step(ahead, e1, e2);
    const auto on = kGated ? hn::And(live, hn::Lt(index, steps)) : hn::Lt(index, steps);
    index = hn::Add(index, one);
    if (kGated && hn::AllFalse(d, on)) break;
    // Offsets outside 0 .. n^3 - 1 read nothing; the others read four bytes
    // (the padding covers the last) and keep the first.
    const auto read = hn::And(on, hn::RebindMask(d, hn::Lt(hn::BitCast(du, offset), count)));
    const auto byte =
        hn::And(hn::GatherOffset(d, base, hn::IfThenElseZero(read, offset)), low_byte);
    if constexpr (kGated) {
      const auto pass = hn::AndNot(hn::Lt(byte, gate), read);
      sum = hn::Add(sum, hn::IfThenElseZero(pass, byte));
      gate = hn::IfThenElse(pass, gate_after, gate);
      const auto counts = hn::AndNot(hn::Eq(sum, zero), on);
      depth = hn::Sub(depth, hn::IfThenElseZero(counts, one));
      live = hn::AndNot(hn::And(counts, hn::Eq(depth, zero)), on);
    } else {
      sum = hn::Add(sum, hn::IfThenElseZero(read, byte));
    }
  }
  hn::Store(sum, d, g.sum);
}

// Where the rays of `count` pixels of a row meet the clipping box, as the
// pixel-by-pixel geometry finds them, on vectors of doubles and floats:
// hits[k][a][lane] is axis a of the lane's k-th hit, found[lane] how many it
// has (0 to 2). The integer steps are done in doubles, exactly as long as
// the numbers stay within 2^53; false (nothing filled) when some lane's
// might not, and the caller takes the pixel-by-pixel geometry.
using D64 = hn::ScalableTag<double>;
using DF = hn::Rebind<float, D64>;

struct GroupHits {
  HWY_ALIGN float hits[2][3][kMaxLanes];
  HWY_ALIGN int32_t found[kMaxLanes];
};

inline float SignOf(float v) {
  return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
}

bool FindHits(const RayCamera& cam, const int32_t* plane_x, int32_t plane_z, int32_t count,
              GroupHits& out) {
  // The picture-plane points are at most 2^29 in size: each rotation at most
  // doubles them (no int32 wrap), and the rays' deltas stay below 2^31.
  constexpr int32_t kPlaneLimit = 1 << 29;
  if (plane_z <= -kPlaneLimit || plane_z >= kPlaneLimit) return false;
  for (int32_t j = 0; j < count; ++j) {
    if (plane_x[j] <= -kPlaneLimit || plane_x[j] >= kPlaneLimit) return false;
  }
  const D64 d;
  const DF df;
  const hn::Rebind<int32_t, D64> di;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  HWY_ALIGN int32_t px[kMaxLanes];
  for (int32_t j0 = 0; j0 < count; j0 += lanes) {
    for (int32_t j = 0; j < lanes; ++j) px[j] = plane_x[std::min(j0 + j, count - 1)];
    auto x = hn::PromoteTo(d, hn::Load(di, px));
    auto y = hn::Zero(d);
    auto z = hn::Set(d, static_cast<double>(plane_z));
    // (u, v) -> ((c u - s v) >> 10, (c v + s u) >> 10): the products and
    // differences are below 2^42, and flooring a division by 1024 is the shift.
    const auto shift = hn::Set(d, 1.0 / 1024.0);
    auto rotate = [&](int32_t c, int32_t s_, auto& u, auto& v) {
      const auto vc = hn::Set(d, static_cast<double>(c));
      const auto vs = hn::Set(d, static_cast<double>(s_));
      const auto nu = hn::Floor(hn::Mul(hn::Sub(hn::Mul(vc, u), hn::Mul(vs, v)), shift));
      const auto nv = hn::Floor(hn::Mul(hn::Add(hn::Mul(vc, v), hn::Mul(vs, u)), shift));
      u = nu;
      v = nv;
    };
    rotate(cam.cz, cam.sz, x, y);
    rotate(cam.cy, cam.sy, x, z);
    rotate(cam.cx, cam.sx, y, z);
    const auto dx = hn::Sub(x, hn::Set(d, static_cast<double>(cam.ex)));
    const auto dy = hn::Sub(y, hn::Set(d, static_cast<double>(cam.ey)));
    const auto dz = hn::Sub(z, hn::Set(d, static_cast<double>(cam.ez)));
    // Squares and their sums are exact below 2^26.
    const auto limit = hn::Set(d, static_cast<double>(1 << 26));
    const auto big = hn::Or(hn::Or(hn::Ge(hn::Abs(dx), limit), hn::Ge(hn::Abs(dy), limit)),
                            hn::Ge(hn::Abs(dz), limit));
    if (!hn::AllFalse(d, big)) return false;
    const auto dx2 = hn::Mul(dx, dx), dy2 = hn::Mul(dy, dy), dz2 = hn::Mul(dz, dz);
    const auto r_yx = hn::DemoteTo(df, hn::Div(dy, dx));
    const auto r_zxy = hn::DemoteTo(df, hn::Div(dz, hn::Sqrt(hn::Add(dx2, dy2))));
    const auto r_yxz = hn::DemoteTo(df, hn::Div(dy, hn::Sqrt(hn::Add(dx2, dz2))));
    const auto r_zx = hn::DemoteTo(df, hn::Div(dz, dx));
    auto sign = [&](auto v) {
      const auto zero = hn::Zero(d);
      return hn::DemoteTo(df,
                          hn::IfThenElse(hn::Gt(v, zero), hn::Set(d, 1.0),
                                         hn::IfThenElse(hn::Lt(v, zero), hn::Set(d, -1.0), zero)));
    };
    const auto sdx = sign(dx), sdy = sign(dy), sdz = sign(dz);

    // The six faces in order; a lane keeps its first two hits.
    auto found = hn::Zero(df);
    const auto one = hn::Set(df, 1.0f);
    const auto two = hn::Set(df, 2.0f);
    auto h = hn::Zero(df);
    hn::Vec<DF> hit[2][3] = {{h, h, h}, {h, h, h}};
    const auto ex = hn::Set(df, cam.exf), ey = hn::Set(df, cam.eyf), ez = hn::Set(df, cam.ezf);
    auto within = [&](float lo, auto v, float hi) {
      return hn::And(hn::Le(hn::Set(df, lo), v), hn::Lt(v, hn::Set(df, hi)));
    };
    auto keep = [&](auto ok, const hn::Vec<DF>(&p)[3]) {
      ok = hn::And(ok, hn::Lt(found, two));
      const auto first = hn::And(ok, hn::Eq(found, hn::Zero(df)));
      const auto second = hn::And(ok, hn::Eq(found, one));
      for (int a = 0; a < 3; ++a) {
        hit[0][a] = hn::IfThenElse(first, p[a], hit[0][a]);
        hit[1][a] = hn::IfThenElse(second, p[a], hit[1][a]);
      }
      found = hn::Add(found, hn::IfThenElseZero(ok, one));
    };
    // The far coordinate of a face: h times the signs times the slope, plus the eye's.
    auto along = [&](auto t, float aq, float sign_a, auto s, auto r, auto e) {
      const auto hh = hn::Sqrt(hn::Add(hn::Mul(t, t), hn::Set(df, aq)));
      return hn::Add(hn::Mul(hn::Mul(hn::Mul(hh, hn::Set(df, sign_a)), s), r), e);
    };
    auto face_x = [&](float b, float a, float aq) {
      const auto t = hn::Mul(hn::Set(df, a), r_yx);
      const auto hy = hn::Add(ey, t);
      const auto hz = along(t, aq, SignOf(a), sdx, r_zxy, ez);
      const hn::Vec<DF> p[3] = {hn::Set(df, b), hy, hz};
      keep(hn::And(within(cam.by0, hy, cam.by1), within(cam.bz0, hz, cam.bz1)), p);
    };
    auto face_y = [&](float b, float a, float aq) {
      const auto t = hn::Div(hn::Set(df, a), r_yx);
      const auto hx = hn::Add(ex, t);
      const auto hz = along(t, aq, SignOf(a), sdy, r_zxy, ez);
      const hn::Vec<DF> p[3] = {hx, hn::Set(df, b), hz};
      keep(hn::AndNot(hn::Eq(r_yx, hn::Zero(df)),
                      hn::And(within(cam.bx0, hx, cam.bx1), within(cam.bz0, hz, cam.bz1))),
           p);
    };
    auto face_z = [&](float b, float a, float aq) {
      const auto t = hn::Div(hn::Set(df, a), r_zx);
      const auto hx = hn::Add(ex, t);
      const auto hy = along(t, aq, SignOf(a), sdz, r_yxz, ey);
      const hn::Vec<DF> p[3] = {hx, hy, hn::Set(df, b)};
      keep(hn::AndNot(hn::Eq(r_zx, hn::Zero(df)),
                      hn::And(within(cam.bx0, hx, cam.bx1), within(cam.by0, hy, cam.by1))),
           p);
    };
    face_x(cam.bx0, cam.ax0, cam.ax0q);
    face_x(cam.bx1, cam.ax1, cam.ax1q);
    face_y(cam.by0, cam.ay0, cam.ay0q);
    face_y(cam.by1, cam.ay1, cam.ay1q);
    face_z(cam.bz0, cam.az0, cam.az0q);
    face_z(cam.bz1, cam.az1, cam.az1q);
    for (int k = 0; k < 2; ++k) {
      for (int a = 0; a < 3; ++a) hn::StoreU(hit[k][a], df, out.hits[k][a] + j0);
    }
    hn::StoreU(hn::ConvertTo(di, found), di, out.found + j0);
  }
  return true;
}

// The summing mode with eight lanes or fewer: the walks run kAhead steps
// ahead as in WalkGroup and leave in the ring the offset each lane reads at
// that step, or -1 where it reads nothing (past its walk, or outside 0 ..
// n^3 - 1). The reads are then plain byte loads, lane by lane: on the AVX2
// path of the AMD processor measured, eight loads and additions made the
// ray casting of a 400^3 view about a fifth faster than a gather with its
// masking. Wider vectors keep the gather.
HWY_NOINLINE void SumGroup(const uint8_t* voxels, uint32_t voxel_count, int32_t longest, Group& g) {
  const D32 d;
  const hn::RebindToUnsigned<D32> du;
  constexpr size_t kLanes = hn::MaxLanes(D32());
  const auto one = hn::Set(d, 1);
  const auto none = hn::Set(d, -1);
  const auto count = hn::Set(du, voxel_count);
  const auto steps = hn::Load(d, g.steps);
  const auto l1 = hn::Load(d, g.l1);
  const auto l2 = hn::Load(d, g.l2);
  const auto step_major = hn::Load(d, g.step_major);
  const auto step1 = hn::Load(d, g.step1);
  const auto step2 = hn::Load(d, g.step2);
  auto ahead = hn::Load(d, g.offset);
  auto e1 = hn::Load(d, g.e1);
  auto e2 = hn::Load(d, g.e2);
  auto index = hn::Zero(d);  // the step the walks stand at, in every lane
  // The offsets read at the walks' current step; then one step on.
  auto next = [&]() {
    const auto on = hn::Lt(index, steps);
    const auto read = hn::And(on, hn::RebindMask(d, hn::Lt(hn::BitCast(du, ahead), count)));
    const auto reads = hn::IfThenElse(read, ahead, none);
    const auto move1 = hn::Not(hn::ShiftRight<31>(e1));
    const auto move2 = hn::Not(hn::ShiftRight<31>(e2));
    ahead =
        hn::Add(hn::Add(ahead, step_major), hn::Add(hn::And(move1, step1), hn::And(move2, step2)));
    e1 = hn::Add(hn::Sub(e1, hn::And(move1, steps)), l1);
    e2 = hn::Add(hn::Sub(e2, hn::And(move2, steps)), l2);
    index = hn::Add(index, one);
    return reads;
  };
  HWY_ALIGN int32_t ring[kAhead][kMaxLanes];
  const int32_t lead = std::min(kAhead, longest);
  for (int32_t i = 0; i < lead; ++i) hn::Store(next(), d, ring[i]);
  const uintptr_t voxels_at = reinterpret_cast<uintptr_t>(voxels);
  auto prefetch = [voxels_at](int32_t lane_offset) {
    __builtin_prefetch(reinterpret_cast<const void*>(
        voxels_at + static_cast<uintptr_t>(static_cast<uint32_t>(lane_offset))));
  };
  static const uint8_t kNothing = 0;
  uint32_t sum[kLanes] = {};
  for (int32_t i = 0; i < longest; ++i) {
    int32_t* slot = ring[i & (kAhead - 1)];
    int32_t reads[kLanes];
#pragma GCC unroll 16
    for (size_t lane = 0; lane < kLanes; ++lane) reads[lane] = slot[lane];
    hn::Store(next(), d, slot);
    prefetch(slot[0]);
    prefetch(slot[(kLanes - 1) / 2]);
    prefetch(slot[kLanes - 1]);
#pragma GCC unroll 16
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const uint8_t* at = reads[lane] >= 0 ? voxels + reads[lane] : &kNothing;
      sum[lane] += *at;
    }
  }
  for (size_t lane = 0; lane < kLanes; ++lane) g.sum[lane] = static_cast<int32_t>(sum[lane]);
}

void Walk(const RayCamera& cam, const uint8_t* voxels, int32_t n, int32_t longest, Group& g) {
  // StartLaneWalk admits a walk only when n^3 fits 32 bits.
  const auto voxel_count = static_cast<uint32_t>(static_cast<int64_t>(n) * n * n);
  if (cam.mode == 0 && hn::MaxLanes(D32()) <= 8) {
    SumGroup(voxels, voxel_count, longest, g);
  } else if (cam.mode == 0) {
    WalkGroup<false>(cam, voxels, voxel_count, longest, g);
  } else {
    WalkGroup<true>(cam, voxels, voxel_count, longest, g);
  }
}

void CastRow(const RayCamera& cam, const uint8_t* voxels, int32_t n, int32_t row, int32_t* out) {
  std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(cam.width));
  if (!cam.valid || n <= 0) return;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(D32()));
  const int32_t plane_z = PicturePlaneZ(cam, row);
  Group g;
  GroupHits hits;
  HWY_ALIGN int32_t plane_x[kMaxLanes];
  for (int32_t x0 = 0; x0 < cam.width; x0 += lanes) {
    const int32_t count = std::min(lanes, cam.width - x0);
    for (int32_t lane = 0; lane < count; ++lane) plane_x[lane] = PicturePlaneX(cam, x0 + lane);
    const bool vector_hits = FindHits(cam, plane_x, plane_z, count, hits);
    int32_t longest = 0;
    for (int32_t lane = 0; lane < lanes; ++lane) {
      const int32_t x = x0 + lane;
      LaneWalk walk;
      int64_t c0[3], c1[3];
      bool spans = false;
      if (lane < count) {
        if (!vector_hits) {
          spans = PixelSpan(cam, n, x, row, c0, c1);
        } else if (hits.found[lane] == 2) {
          const float first[3] = {hits.hits[0][0][lane], hits.hits[0][1][lane],
                                  hits.hits[0][2][lane]};
          const float second[3] = {hits.hits[1][0][lane], hits.hits[1][1][lane],
                                   hits.hits[1][2][lane]};
          SpanFromHits(cam, n, first, second, c0, c1);
          spans = true;
        }
      }
      if (spans) {
        if (StartLaneWalk(c0, c1, n, &walk)) {
          longest = std::max(longest, walk.steps);
        } else {
          out[x] = static_cast<int32_t>(WalkSum(cam, voxels, n, c0, c1));
        }
      }
      g.Set(static_cast<size_t>(lane), walk);
    }
    if (longest == 0) continue;
    Walk(cam, voxels, n, longest, g);
    for (int32_t lane = 0; lane < count; ++lane) {
      if (g.steps[lane] > 0) out[x0 + lane] = g.sum[lane];
    }
  }
}

uint32_t WalkOne(const RayCamera& cam, const uint8_t* voxels, int32_t n, const int64_t c0[3],
                 const int64_t c1[3]) {
  LaneWalk walk;
  if (!StartLaneWalk(c0, c1, n, &walk)) return WalkSum(cam, voxels, n, c0, c1);
  Group g;
  for (size_t lane = 0; lane < kMaxLanes; ++lane) g.Set(lane, LaneWalk());
  g.Set(0, walk);
  Walk(cam, voxels, n, walk.steps, g);
  return static_cast<uint32_t>(g.sum[0]);
}

#else  // HWY_SCALAR: the stepping walk, pixel by pixel.

void CastRow(const RayCamera& cam, const uint8_t* voxels, int32_t n, int32_t row, int32_t* out) {
  ::varnock::CastRow(cam, voxels, n, row, out);
}

uint32_t WalkOne(const RayCamera& cam, const uint8_t* voxels, int32_t n, const int64_t c0[3],
                 const int64_t c1[3]) {
  return WalkSum(cam, voxels, n, c0, c1);
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace ray_lanes_detail
}  // namespace varnock
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace varnock {
namespace ray_lanes_detail {
HWY_EXPORT(CastRow);
HWY_EXPORT(WalkOne);
}  // namespace ray_lanes_detail

void CastRowLanes(const RayCamera& camera, const uint8_t* voxels, int32_t n, int32_t row,
                  int32_t* out) {
  ApplySimdEnvironmentOnce();
  HWY_DYNAMIC_DISPATCH(ray_lanes_detail::CastRow)(camera, voxels, n, row, out);
}

uint32_t WalkSumLanes(const RayCamera& camera, const uint8_t* voxels, int32_t n,
                      const int64_t c0[3], const int64_t c1[3]) {
  ApplySimdEnvironmentOnce();
  return HWY_DYNAMIC_DISPATCH(ray_lanes_detail::WalkOne)(camera, voxels, n, c0, c1);
}

}  // namespace varnock
#endif  // HWY_ONCE
