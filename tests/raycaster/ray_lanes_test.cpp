#include "raycaster/ray_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/simd_target.h"
#include "raycaster/raycasting.h"
#include "tests/raycaster/random_scenes.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

using testing::PerSimdTarget;

// n^3 bytes, then padding that is not zero: a lane that kept more than its
// own byte would add it.
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes) {
  bytes.insert(bytes.end(), kVoxelReadPadding, 0xA5);
  return bytes;
}

// Random volumes, sizes and cameras in every ray mode: every pixel of every
// row is CastRow's, on every target.
TEST(LaneCasterTest, GivesTheSumsOfTheSteppingCaster) {
  std::mt19937 rng(20261217);
  const testing::Fill fills[] = {testing::Fill::kZero, testing::Fill::kFull, testing::Fill::kSparse,
                                 testing::Fill::kBlobs, testing::Fill::kNoise};
  int64_t pixels = 0, lit = 0;
  PerSimdTarget targets;
  for (int round = 0; round < 400; ++round) {
    const int n = round < 5 ? 1 + round : std::uniform_int_distribution<int>(1, 70)(rng);
    const std::vector<uint8_t> bytes = Padded(testing::RandomVolume(rng, n, fills[round % 5]));
    for (int view = 0; view < 4; ++view) {
      const RaycastRequest r = testing::RandomRequest(rng);
      RayCamera camera;
      SetupRayCamera(r, &camera);
      std::vector<int32_t> expected(static_cast<size_t>(r.image_width)),
          got(static_cast<size_t>(r.image_width), -1);
      for (int32_t row = 0; row < r.image_height; ++row) {
        CastRow(camera, bytes.data(), n, row, expected.data());
        targets.ForEach([&](SimdTarget) {
          CastRowLanes(camera, bytes.data(), n, row, got.data());
          ASSERT_EQ(got, expected) << "round " << round << " view " << view << " n " << n
                                   << " mode " << r.mode << " row " << row;
        });
        if (HasFatalFailure()) return;
        pixels += r.image_width;
        lit += std::count_if(expected.begin(), expected.end(), [](int32_t v) { return v != 0; });
      }
    }
  }
  EXPECT_GT(lit, pixels / 20) << "the cameras should see the volume often enough";
}

// Cameras along the axes and the diagonals, whose rays meet the box on its
// edges and corners, where the two faces of an edge both give a hit and
// only the first two found count: every pixel is CastRow's, on every target.
TEST(LaneCasterTest, RaysThroughTheEdgesOfTheBox) {
  const int n = 16;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(1 + i % 251);
  bytes = Padded(bytes);
  PerSimdTarget targets;
  int64_t lit = 0;
  for (float angle : {0.0f, 90.0f, -90.0f, 180.0f, 45.0f, -45.0f, 135.0f}) {
    for (float scale : {0.25f, 0.5f, 1.0f, 2.0f}) {
      for (int size : {8, 9, 16, 17}) {
        for (int clip : {0, 1, 2}) {
          RaycastRequest r = testing::DefaultRequest(size, size, scale);
          r.camera_z_ang = angle;
          r.camera_x_ang = clip == 2 ? angle : 0.0f;
          if (clip == 1) r.clipper_x_min = r.clipper_y_min = r.clipper_z_min = 50;
          if (clip == 2) r.clipper_x_max = r.clipper_z_max = 50;
          RayCamera camera;
          SetupRayCamera(r, &camera);
          std::vector<int32_t> expected(static_cast<size_t>(size)), got(expected.size());
          for (int32_t row = 0; row < size; ++row) {
            CastRow(camera, bytes.data(), n, row, expected.data());
            lit += std::count_if(expected.begin(), expected.end(), [](int32_t v) { return v; });
            targets.ForEach([&](SimdTarget) {
              CastRowLanes(camera, bytes.data(), n, row, got.data());
              ASSERT_EQ(got, expected) << "angle " << angle << " scale " << scale << " size "
                                       << size << " clip " << clip << " row " << row;
            });
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  EXPECT_GT(lit, 0);
}

// Single walks: along each axis both ways, diagonally, entering on a far face
// (index n, whose offset wraps into the next row), past the last plane (an
// index beyond n: the stepping walk takes it), with gates and depths from
// the int32 ends to beyond the walk.
TEST(LaneCasterTest, WalksAsTheSteppingWalk) {
  const int n = 24;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n);
  std::mt19937 rng(7);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 256 : 0);
  bytes = Padded(bytes);
  struct Walk {
    int64_t from[3], to[3];
    bool fits;
  };
  const Walk walks[] = {
      {{0, 5, 7}, {24, 5, 7}, true},   {{23, 5, 7}, {0, 5, 7}, true},
      {{3, 0, 9}, {3, 24, 9}, true},   {{3, 9, 24}, {3, 9, 0}, true},
      {{0, 0, 0}, {24, 24, 24}, true}, {{24, 3, 20}, {1, 19, 2}, true},
      {{24, 24, 24}, {0, 0, 0}, true}, {{2, 2, 2}, {2, 2, 2}, true},
      {{3, 3, 17}, {4, 4, 30}, false}, {{-2, 5, 5}, {10, 6, 5}, false},
  };
  const int32_t depths[] = {std::numeric_limits<int32_t>::min(), -5, 0, 1, 2, 3, 7, 30,
                            std::numeric_limits<int32_t>::max()};
  PerSimdTarget targets;
  targets.ForEach([&](SimdTarget) {
    for (const Walk& w : walks) {
      LaneWalk lane;
      EXPECT_EQ(StartLaneWalk(w.from, w.to, n, &lane), w.fits) << "from x " << w.from[0];
      for (int mode : {0, 1, 2}) {
        for (int value : {std::numeric_limits<int32_t>::min(), 0, 1, 100, 256}) {
          for (int32_t depth : depths) {
            RayCamera camera;
            camera.mode = mode;
            camera.mode_value = value;
            camera.mode_depth = depth;
            ASSERT_EQ(WalkSumLanes(camera, bytes.data(), n, w.from, w.to),
                      WalkSum(camera, bytes.data(), n, w.from, w.to))
                << "from " << w.from[0] << "," << w.from[1] << "," << w.from[2] << " mode " << mode
                << " value " << value << " depth " << depth;
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace varnock
