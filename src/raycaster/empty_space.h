// Empty-space skipping for the ray casting. The byte volume is covered by a
// coarse grid of bricks (kBrickEdge voxels along each edge); each brick holds
// its Chebyshev distance, in bricks, to the nearest brick with a non-zero
// byte. A walk standing in a brick of distance d >= 1 is inside a box of
// all-zero bytes that reaches (d - 1) bricks beyond its own brick on every
// side, and since a walk step moves at most one voxel along each axis, it
// can jump the steps that stay in that box in one go. A zero byte never
// changes a sum, in any ray mode; only the depth count of the gated modes
// runs on through them, and the jump takes the skipped steps off it.
//
// The skipping caster gives exactly the sums of CastPixel. The steps of a
// walk outside the cube (where its offsets wrap into other voxels, or fall
// outside the volume) go voxel by voxel as in the stepping walk; only the
// steps inside the cube are jumped.
#pragma once

#include <cstdint>
#include <vector>

#include "raycaster/raycasting.h"

namespace varnock {

constexpr int kBrickShift = 3;
constexpr int32_t kBrickEdge = 1 << kBrickShift;
// The distance of a brick farther than this from every non-zero byte (or of
// every brick when all bytes are zero).
constexpr uint8_t kFarBrick = 255;

// Bricks along each edge of an n^3 volume (the last ones may be partial).
inline int32_t BrickCount(int32_t n) {
  return n <= 0 ? 0 : (n + kBrickEdge - 1) >> kBrickShift;
}

// The pre-filter of values[begin .. begin + count) of an n^3 volume into the
// same offsets of bytes (as PrefilterValues), marking every brick that gets a
// non-zero byte: occupied[(bz nb + by) nb + bx] = 1 with nb = BrickCount(n).
// Nothing is ever cleared in occupied.
void PrefilterAndMarkBricks(const PrefilterWindow& window, const int32_t* values, uint8_t* bytes,
                            int32_t n, int64_t begin, int64_t count, uint8_t* occupied);

// distances[b] = the Chebyshev distance (in bricks) from brick b of an nb^3
// grid to the nearest brick with occupied != 0, capped at kFarBrick. Returns
// the number of empty bricks (those with distance >= 1).
int64_t BrickDistances(const uint8_t* occupied, int32_t nb, uint8_t* distances);

// The brick distances of a whole n^3 byte volume, on the calling thread.
std::vector<uint8_t> BrickDistancesOf(const uint8_t* bytes, int32_t n);

// The voxel walk's minor axis in closed form. With `steps` steps along the
// major axis, a minor axis of length l (0 <= l <= steps) and error e (as the
// walk keeps it, always in l - steps .. l - 1), the axis moves
//   floor((e + (k - 1) l) / steps) + 1
// times in the next k >= 0 steps, and the error then is e + k l - steps moves.
inline int64_t WalkMovesAfter(int64_t e, int64_t l, int64_t steps, int64_t k) {
  // e + (k - 1) l + steps >= l - steps + steps - l = 0 for k >= 0: plain division floors.
  return (e + (k - 1) * l + steps) / steps;
}

// What the skipping caster reads: the n^3 byte volume and its brick
// distances (BrickCount(n)^3 of them).
struct SkipVolume {
  const uint8_t* voxels = nullptr;
  int32_t n = 0;
  const uint8_t* distances = nullptr;
};

// The sum of the walk from c0 to c1, as WalkSum gives it.
uint32_t WalkSumSkipping(const RayCamera& camera, const SkipVolume& volume, const int64_t c0[3],
                         const int64_t c1[3]);
// One pixel and one row, as CastPixel and CastRow give them.
uint32_t CastPixelSkipping(const RayCamera& camera, const SkipVolume& volume, int32_t x,
                           int32_t row);
void CastRowSkipping(const RayCamera& camera, const SkipVolume& volume, int32_t row, int32_t* out);

}  // namespace varnock
