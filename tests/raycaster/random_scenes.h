// Random byte volumes and raycast requests for the differential tests of the
// casters: volumes empty, full, sparse, with blobs at faces and corners, with
// whole bricks or noise; cameras near an axis or at any angle, shifted, with
// clipping boxes inside, thin, empty or beyond the cube, in every ray mode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "raycaster/empty_space.h"
#include "setup/raycast_state.h"
#include "tests/raycaster/raycaster_test_util.h"

namespace varnock::testing {

// How the random volumes are filled.
enum class Fill { kZero, kFull, kSparse, kBlobs, kBricks, kNoise };

inline std::vector<uint8_t> RandomVolume(std::mt19937& rng, int n, Fill fill) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * n * n, 0);
  std::uniform_int_distribution<int> byte(1, 255);
  auto at = [&](int x, int y, int z) -> uint8_t& {
    return b[(static_cast<size_t>(z) * n + y) * n + x];
  };
  switch (fill) {
    case Fill::kZero:
      break;
    case Fill::kFull:
      std::fill(b.begin(), b.end(), 255);
      break;
    case Fill::kSparse: {
      std::uniform_int_distribution<size_t> where(0, b.size() - 1);
      const int count = std::uniform_int_distribution<int>(1, 12)(rng);
      for (int i = 0; i < count; ++i) b[where(rng)] = static_cast<uint8_t>(byte(rng));
      break;
    }
    case Fill::kBlobs: {
      // Small boxes, most of them at a face, an edge or a corner.
      const int count = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < count; ++i) {
        int lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
          const int size = std::uniform_int_distribution<int>(1, std::max(1, n / 4))(rng);
          const int where = std::uniform_int_distribution<int>(0, 2)(rng);
          lo[a] = where == 0   ? 0
                  : where == 1 ? n - size
                               : std::uniform_int_distribution<int>(0, n - size)(rng);
          hi[a] = lo[a] + size;
        }
        const uint8_t v = static_cast<uint8_t>(byte(rng));
        for (int z = lo[2]; z < hi[2]; ++z)
          for (int y = lo[1]; y < hi[1]; ++y)
            for (int x = lo[0]; x < hi[0]; ++x) at(x, y, z) = v;
      }
      break;
    }
    case Fill::kBricks: {
      // Whole bricks of non-zero bytes: a jump one voxel too far lands in one.
      const int nb = BrickCount(n);
      const int count = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < count; ++i) {
        int lo[3];
        for (int& l : lo) l = std::uniform_int_distribution<int>(0, nb - 1)(rng) * kBrickEdge;
        for (int z = lo[2]; z < std::min(n, lo[2] + kBrickEdge); ++z)
          for (int y = lo[1]; y < std::min(n, lo[1] + kBrickEdge); ++y)
            for (int x = lo[0]; x < std::min(n, lo[0] + kBrickEdge); ++x)
              at(x, y, z) = static_cast<uint8_t>(byte(rng));
      }
      break;
    }
    case Fill::kNoise: {
      std::uniform_int_distribution<int> any(0, 255);
      for (uint8_t& v : b) v = static_cast<uint8_t>(any(rng));
      break;
    }
  }
  return b;
}

inline RaycastRequest RandomRequest(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RaycastRequest r = DefaultRequest(pick(1, 40), pick(1, 40), 0.1f + 1.5f * unit(rng));
  // Near-axis views, with small turns, and any angle at all.
  const bool any_angle = pick(0, 2) > 0;
  r.camera_z_ang = any_angle ? -180 + 360 * unit(rng) : static_cast<float>(pick(-3, 3));
  r.camera_y_ang = any_angle ? -180 + 360 * unit(rng) : static_cast<float>(pick(-3, 3));
  r.camera_x_ang = any_angle ? -180 + 360 * unit(rng) : static_cast<float>(pick(-3, 3));
  if (pick(0, 3) == 0) {
    // Shifted, up to far outside the cube.
    const float reach = pick(0, 1) ? 600.0f : 5000.0f;
    r.camera_x_pos = reach * (2 * unit(rng) - 1);
    r.camera_z_pos = reach * (2 * unit(rng) - 1);
  }
  float* limits[3][2] = {{&r.clipper_x_min, &r.clipper_x_max},
                         {&r.clipper_y_min, &r.clipper_y_max},
                         {&r.clipper_z_min, &r.clipper_z_max}};
  for (auto& axis : limits) {
    switch (pick(0, 5)) {
      case 0: {  // any box inside
        const float a = 100 * unit(rng), b = 100 * unit(rng);
        *axis[0] = std::min(a, b);
        *axis[1] = std::max(a, b);
        break;
      }
      case 1:  // empty
        *axis[0] = *axis[1] = static_cast<float>(pick(0, 100));
        break;
      case 2: {  // thin
        *axis[0] = 100 * unit(rng);
        *axis[1] = *axis[0] + 2 * unit(rng);
        break;
      }
      case 3:  // beyond the cube
        *axis[0] = -50 * unit(rng);
        *axis[1] = 100 + 50 * unit(rng);
        break;
      default:  // the whole cube
        break;
    }
  }
  r.mode = pick(0, 2);
  r.mode_value = pick(0, 3) == 0 ? 0 : pick(0, 255);
  const int depth_kind = pick(0, 3);
  r.mode_depth = depth_kind == 0 ? 1 : depth_kind == 1 ? pick(2, 40) : 1000000;
  return r;
}

}  // namespace varnock::testing
