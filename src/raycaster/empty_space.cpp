#include "raycaster/empty_space.h"

#include <algorithm>
#include <cstring>

#include "engine/voxel_walk.h"

namespace varnock {
namespace {

// occupied_row[bx] = 1 for every brick of the row that holds a non-zero byte
// among row[xa .. xb).
void MarkRow(const uint8_t* row, int64_t xa, int64_t xb, uint8_t* occupied_row) {
  for (int64_t bx = xa >> kBrickShift; bx <= (xb - 1) >> kBrickShift; ++bx) {
    const int64_t lo = std::max<int64_t>(xa, bx << kBrickShift);
    const int64_t hi = std::min<int64_t>(xb, (bx + 1) << kBrickShift);
    bool any;
    if (hi - lo == kBrickEdge) {
      uint64_t eight;
      static_assert(kBrickEdge == sizeof(eight));
      std::memcpy(&eight, row + lo, sizeof(eight));
      any = eight != 0;
    } else {
      uint8_t bits = 0;
      for (int64_t x = lo; x < hi; ++x) bits |= row[x];
      any = bits != 0;
    }
    occupied_row[bx] |= any;
  }
}

// Rows of one brick row (the same y / kBrickEdge and z) are gathered into
// one row of ORed bytes, which is marked once: the pre-filter pass looks at
// each byte once, while it is in cache, and tests each brick once per plane.
class BrickRowMarker {
 public:
  BrickRowMarker(int32_t n, uint8_t* occupied)
      : n_(n), nb_(BrickCount(n)), occupied_(occupied), acc_(static_cast<size_t>(n), 0) {}
  ~BrickRowMarker() { Flush(); }
  BrickRowMarker(const BrickRowMarker&) = delete;
  BrickRowMarker& operator=(const BrickRowMarker&) = delete;

  // bytes[xa .. xb) of row y of plane z (bytes points at the row's start).
  void Add(const uint8_t* __restrict row, int64_t y, int64_t z, int64_t xa, int64_t xb) {
    const int64_t group = z * nb_ + (y >> kBrickShift);
    if (group != group_) {
      Flush();
      group_ = group;
    }
    xa_ = std::min(xa_, xa);
    xb_ = std::max(xb_, xb);
    uint8_t* __restrict acc = acc_.data();
    for (int64_t x = xa; x < xb; ++x) acc[x] |= row[x];
  }

 private:
  void Flush() {
    if (group_ >= 0 && xa_ < xb_) {
      const int64_t z = group_ / nb_, by = group_ % nb_;
      MarkRow(acc_.data(), xa_, xb_, occupied_ + ((z >> kBrickShift) * nb_ + by) * nb_);
      std::fill(acc_.begin() + xa_, acc_.begin() + xb_, 0);
    }
    group_ = -1;
    xa_ = n_;
    xb_ = 0;
  }

  const int64_t n_;
  const int64_t nb_;
  uint8_t* const occupied_;
  std::vector<uint8_t> acc_;
  int64_t group_ = -1;  // z nb + y / kBrickEdge of the rows gathered
  int64_t xa_ = n_, xb_ = 0;
};

uint8_t PlusOne(uint8_t d) {
  return static_cast<uint8_t>(d + (d != kFarBrick));
}

// best[x] = min(best[x], src[x - 1], src[x], src[x + 1]) within the row.
void MinOfThree(const uint8_t* __restrict src, int32_t nb, uint8_t* __restrict best) {
  if (nb == 1) {
    best[0] = std::min(best[0], src[0]);
    return;
  }
  best[0] = std::min(best[0], std::min(src[0], src[1]));
  for (int32_t x = 1; x + 1 < nb; ++x) {
    best[x] = std::min(best[x], std::min(src[x - 1], std::min(src[x], src[x + 1])));
  }
  best[nb - 1] = std::min(best[nb - 1], std::min(src[nb - 2], src[nb - 1]));
}

// The two raster sweeps of the 26-neighbour distance: the forward one takes
// each brick's neighbours that come before it, the backward one those after.
// With unit steps to all 26 neighbours this is the Chebyshev distance.
void Sweep(uint8_t* d, int32_t nb, bool forward, uint8_t* best) {
  const int64_t plane = static_cast<int64_t>(nb) * nb;
  const int32_t dir = forward ? 1 : -1;
  for (int32_t zi = 0; zi < nb; ++zi) {
    const int32_t z = forward ? zi : nb - 1 - zi;
    for (int32_t yi = 0; yi < nb; ++yi) {
      const int32_t y = forward ? yi : nb - 1 - yi;
      std::fill(best, best + nb, kFarBrick);
      const int32_t zp = z - dir;
      if (zp >= 0 && zp < nb) {
        for (int32_t yy = std::max(0, y - 1); yy <= std::min(nb - 1, y + 1); ++yy) {
          MinOfThree(d + zp * plane + static_cast<int64_t>(yy) * nb, nb, best);
        }
      }
      const int32_t yp = y - dir;
      if (yp >= 0 && yp < nb) MinOfThree(d + z * plane + static_cast<int64_t>(yp) * nb, nb, best);
      uint8_t* row = d + z * plane + static_cast<int64_t>(y) * nb;
      for (int32_t xi = 0; xi < nb; ++xi) {
        const int32_t x = forward ? xi : nb - 1 - xi;
        uint8_t m = std::min(row[x], PlusOne(best[x]));
        const int32_t xp = x - dir;
        if (xp >= 0 && xp < nb) m = std::min(m, PlusOne(row[xp]));
        row[x] = m;
      }
    }
  }
}

// The longest a dense run grows beyond its brick.
constexpr int64_t kMaxDenseExtra = 56;

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The walk from c0 to c1 in three parts: the steps before it enters the cube
// and after it leaves it go voxel by voxel with the offset checked, as the
// stepping walk does (a coordinate outside 0..n-1 makes the offset wrap into
// another voxel or leave the volume); the steps in between, whose voxels all
// lie inside, jump the all-zero boxes. kGated: the modes with a gate and a
// depth count; otherwise every byte adds.
template <bool kGated>
uint32_t SkipWalk(const RayCamera& cam, const SkipVolume& vol, const int64_t c0[3],
                  const int64_t len[3], const int64_t dir[3], int major, int m1, int m2) {
  const int64_t n = vol.n;
  const int64_t nb = BrickCount(vol.n);
  const uint64_t voxel_count = static_cast<uint64_t>(n) * static_cast<uint64_t>(n * n);
  const int64_t stride[3] = {1, n, n * n};
  const int64_t steps = len[major], l1 = len[m1], l2 = len[m2];
  const int64_t step_major = dir[major] * stride[major];
  const int64_t step1 = dir[m1] * stride[m1], step2 = dir[m2] * stride[m2];
  int64_t e1 = (l1 - steps) >> 1;
  int64_t e2 = (l2 - steps) >> 1;
  int64_t c[3] = {c0[0], c0[1], c0[2]};
  int64_t p = c[2] * stride[2] + c[1] * stride[1] + c[0];
  const uint8_t* voxels = vol.voxels;

  uint32_t sum = 0;
  int32_t gate = cam.mode_value;
  const int32_t gate_after = cam.mode == 1 ? cam.mode_value : 0;
  // A depth below 1 never counts down to 0: the walk runs to its end.
  int64_t depth = cam.mode_depth >= 1 ? cam.mode_depth : INT64_MAX;

  // One sample of a byte known to be read; false when the walk ends there.
  auto sample = [&](uint32_t byte) {
    if constexpr (kGated) {
      if (static_cast<int32_t>(byte) >= gate) {
        sum += byte;
        gate = gate_after;
      }
      if (sum != 0 && --depth == 0) return false;
    } else {
      sum += byte;
    }
    return true;
  };
  // One step voxel by voxel with the offset checked; false when the walk ends.
  auto checked_step = [&] {
    if (static_cast<uint64_t>(p) < voxel_count) {
      if (!sample(voxels[p])) return false;
    } else if (kGated && sum != 0 && --depth == 0) {
      return false;
    }
    p += step_major;
    c[major] += dir[major];
    if (e1 >= 0) {
      p += step1;
      c[m1] += dir[m1];
      e1 -= steps;
    }
    e1 += l1;
    if (e2 >= 0) {
      p += step2;
      c[m2] += dir[m2];
      e2 -= steps;
    }
    e2 += l2;
    return true;
  };
  auto inside = [&] {
    return c[0] >= 0 && c[0] < n && c[1] >= 0 && c[1] < n && c[2] >= 0 && c[2] < n;
  };

  int64_t done = 0;
  // Before the cube. Each axis moves monotonically, so once inside, the walk
  // stays inside until it leaves for good.
  while (done < steps && !inside()) {
    if (!checked_step()) return sum;
    ++done;
  }
  if (done == steps) return sum;

  // How many steps from here stay inside: the major axis leaves after its
  // distance to the face; a minor axis with error e after the first k whose
  // moves floor((e + (k - 1) l) / steps) + 1 reach its distance t to the face.
  int64_t body = std::min(steps - done, dir[major] > 0 ? n - c[major] : c[major] + 1);
  const int64_t minors[2][2] = {{m1, e1}, {m2, e2}};
  for (const auto& [m, e] : minors) {
    if (dir[m] == 0) continue;
    const int64_t t = dir[m] > 0 ? n - c[m] : c[m] + 1;
    body = std::min(body, -FloorDiv(e - (t - 1) * steps, len[m]) + 1);
  }
  const int64_t body_end = done + body;
  int64_t dense_extra = 0;  // extra steps of the next dense run

  while (done < body_end) {
    const uint8_t d = vol.distances[((c[2] >> kBrickShift) * nb + (c[1] >> kBrickShift)) * nb +
                                    (c[0] >> kBrickShift)];
    if (d > 0) {
      // The all-zero box around this brick, and how many steps stay in it.
      int64_t k = body_end - done;
      for (int a = 0; a < 3; ++a) {
        const int64_t brick = c[a] >> kBrickShift;
        if (dir[a] > 0) {
          k = std::min(k, (brick + d) * kBrickEdge - c[a]);
        } else if (dir[a] < 0) {
          k = std::min(k, c[a] - (brick - (d - 1)) * kBrickEdge + 1);
        }
      }
      if constexpr (kGated) {
        if (sum != 0) {
          if (depth <= k) return sum;
          depth -= k;
        }
      }
      const int64_t moves1 = WalkMovesAfter(e1, l1, steps, k);
      const int64_t moves2 = WalkMovesAfter(e2, l2, steps, k);
      e1 += k * l1 - steps * moves1;
      e2 += k * l2 - steps * moves2;
      c[major] += dir[major] * k;
      c[m1] += dir[m1] * moves1;
      c[m2] += dir[m2] * moves2;
      p += k * step_major + moves1 * step1 + moves2 * step2;
      done += k;
      dense_extra = 0;
      continue;
    }

    // Step voxel by voxel until the major axis leaves this brick, and on
    // through more bricks the longer the walk has found no zero box: a walk
    // through dense bytes then looks at the grid only every few dozen steps.
    const int64_t in_brick = c[major] & (kBrickEdge - 1);
    const int64_t run = std::min(
        body_end - done, (dir[major] > 0 ? kBrickEdge - in_brick : in_brick + 1) + dense_extra);
    dense_extra = std::min<int64_t>(2 * dense_extra + kBrickEdge, kMaxDenseExtra);
    const int64_t e1_start = e1, e2_start = e2;
    // The loop works on copies, so that they stay in registers.
    int64_t q = p, f1 = e1, f2 = e2;
    uint32_t total = sum;
    for (int64_t i = 0; i < run; ++i) {
      const uint32_t byte = voxels[q];
      if constexpr (kGated) {
        if (static_cast<int32_t>(byte) >= gate) {
          total += byte;
          gate = gate_after;
        }
        if (total != 0 && --depth == 0) return total;
      } else {
        total += byte;
      }
      q += step_major;
      if (f1 >= 0) {
        q += step1;
        f1 -= steps;
      }
      f1 += l1;
      if (f2 >= 0) {
        q += step2;
        f2 -= steps;
      }
      f2 += l2;
    }
    p = q;
    e1 = f1;
    e2 = f2;
    sum = total;
    // The moves follow from the errors: e' = e + run l - steps moves.
    c[major] += dir[major] * run;
    c[m1] += dir[m1] * ((e1_start + run * l1 - e1) / steps);
    c[m2] += dir[m2] * ((e2_start + run * l2 - e2) / steps);
    done += run;
  }

  // After the cube.
  while (done < steps) {
    if (!checked_step()) return sum;
    ++done;
  }
  return sum;
}

}  // namespace

void PrefilterAndMarkBricks(const PrefilterWindow& window, const int32_t* values, uint8_t* bytes,
                            int32_t n, int64_t begin, int64_t count, uint8_t* occupied) {
  if (n <= 0 || count <= 0) return;
  const int64_t nn = n;
  const int64_t end = begin + count;
  int64_t pos = begin;
  int64_t row = pos / nn;  // z n + y
  int64_t x = pos % nn;
  BrickRowMarker marker(n, occupied);
  // One row piece at a time, so that the bytes are looked at while in cache.
  while (pos < end) {
    const int64_t piece = std::min(end - pos, nn - x);
    PrefilterValues(window, values + pos, bytes + pos, piece);
    marker.Add(bytes + (pos - x), row % nn, row / nn, x, x + piece);
    pos += piece;
    x = 0;
    ++row;
  }
}

int64_t BrickDistances(const uint8_t* occupied, int32_t nb, uint8_t* distances) {
  if (nb <= 0) return 0;
  const int64_t total = static_cast<int64_t>(nb) * nb * nb;
  int64_t empty = 0;
  for (int64_t i = 0; i < total; ++i) {
    distances[i] = occupied[i] != 0 ? 0 : kFarBrick;
    empty += occupied[i] == 0;
  }
  if (empty == 0) return 0;  // a dense volume: nothing to sweep
  std::vector<uint8_t> best(static_cast<size_t>(nb));
  Sweep(distances, nb, true, best.data());
  Sweep(distances, nb, false, best.data());
  return empty;
}

std::vector<uint8_t> BrickDistancesOf(const uint8_t* bytes, int32_t n) {
  const int32_t nb = BrickCount(n);
  const size_t grid = static_cast<size_t>(nb) * nb * nb;
  std::vector<uint8_t> occupied(grid, 0), distances(grid, kFarBrick);
  const int64_t nn = n;
  {
    BrickRowMarker marker(n, occupied.data());
    for (int64_t row = 0; row < nn * nn; ++row)
      marker.Add(bytes + row * nn, row % nn, row / nn, 0, nn);
  }
  BrickDistances(occupied.data(), nb, distances.data());
  return distances;
}

uint32_t WalkSumSkipping(const RayCamera& cam, const SkipVolume& vol, const int64_t c0[3],
                         const int64_t c1[3]) {
  // The axes as the stepping walk orders them.
  const VoxelLineAxes axes = LineAxes(c0, c1);
  if (axes.len[axes.major] == 0) return 0;
  if (cam.mode == 0) {
    return SkipWalk<false>(cam, vol, c0, axes.len, axes.dir, axes.major, axes.m1, axes.m2);
  }
  return SkipWalk<true>(cam, vol, c0, axes.len, axes.dir, axes.major, axes.m1, axes.m2);
}

uint32_t CastPixelSkipping(const RayCamera& cam, const SkipVolume& vol, int32_t x, int32_t row) {
  int64_t c0[3], c1[3];
  if (!PixelSpan(cam, vol.n, x, row, c0, c1)) return 0;
  return WalkSumSkipping(cam, vol, c0, c1);
}

void CastRowSkipping(const RayCamera& cam, const SkipVolume& vol, int32_t row, int32_t* out) {
  std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(cam.width));
  if (!cam.valid) return;
  for (int32_t x = 0; x < cam.width; ++x) {
    out[x] = static_cast<int32_t>(CastPixelSkipping(cam, vol, x, row));
  }
}

}  // namespace varnock
