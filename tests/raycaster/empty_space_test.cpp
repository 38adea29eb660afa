#include "raycaster/empty_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "raycaster/raycasting.h"
#include "tests/raycaster/random_scenes.h"
#include "tests/raycaster/raycaster_test_util.h"

namespace varnock {
namespace {

using testing::DefaultRequest;
using testing::Fill;
using testing::RandomRequest;
using testing::RandomVolume;

// The walk's minor axis stepped one step at a time from error e0 = (l - steps) >> 1,
// against the closed form from every state it passes through.
TEST(WalkJumpTest, ClosedFormMatchesTheSteppingWalk) {
  for (int64_t steps = 1; steps <= 37; ++steps) {
    for (int64_t l = 0; l <= steps; ++l) {
      // State after j steps of the stepping walk: error e[j], moves so far m[j].
      std::vector<int64_t> e(static_cast<size_t>(steps) + 1), m(static_cast<size_t>(steps) + 1);
      e[0] = (l - steps) >> 1;
      m[0] = 0;
      for (int64_t j = 0; j < steps; ++j) {
        int64_t err = e[j], moves = m[j];
        if (err >= 0) {
          ++moves;
          err -= steps;
        }
        e[j + 1] = err + l;
        m[j + 1] = moves;
      }
      for (int64_t j = 0; j <= steps; ++j) {
        for (int64_t k = 0; j + k <= steps; ++k) {
          const int64_t moves = WalkMovesAfter(e[j], l, steps, k);
          ASSERT_EQ(moves, m[j + k] - m[j]) << "steps " << steps << " l " << l << " j " << j;
          ASSERT_EQ(e[j] + k * l - steps * moves, e[j + k]);
        }
      }
      EXPECT_EQ(m[steps], l) << "a whole walk moves each minor axis its full length";
    }
  }
}

// Brute force: the Chebyshev distance in bricks to the nearest occupied brick.
std::vector<uint8_t> SlowDistances(const std::vector<uint8_t>& occupied, int nb) {
  std::vector<uint8_t> d(occupied.size(), kFarBrick);
  for (int z = 0; z < nb; ++z)
    for (int y = 0; y < nb; ++y)
      for (int x = 0; x < nb; ++x) {
        int best = kFarBrick;
        for (int qz = 0; qz < nb; ++qz)
          for (int qy = 0; qy < nb; ++qy)
            for (int qx = 0; qx < nb; ++qx)
              if (occupied[(static_cast<size_t>(qz) * nb + qy) * nb + qx]) {
                best = std::min(best,
                                std::max({std::abs(x - qx), std::abs(y - qy), std::abs(z - qz)}));
              }
        d[(static_cast<size_t>(z) * nb + y) * nb + x] = static_cast<uint8_t>(best);
      }
  return d;
}

TEST(BrickDistanceTest, ChebyshevDistanceToTheNearestOccupiedBrick) {
  std::mt19937 rng(7);
  struct Case {
    int nb;
    double fill;  // share of occupied bricks
  };
  const Case cases[] = {{1, 0.0}, {1, 1.0},   {2, 0.3}, {5, 0.0}, {6, 0.02},
                        {7, 0.1}, {9, 0.005}, {9, 0.5}, {11, 1.0}};
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      const size_t grid = static_cast<size_t>(c.nb) * c.nb * c.nb;
      std::vector<uint8_t> occupied(grid);
      std::bernoulli_distribution on(c.fill);
      for (uint8_t& o : occupied) o = on(rng) ? 1 : 0;
      if (round == 3 && grid > 1) {
        std::fill(occupied.begin(), occupied.end(), 0);
        occupied[grid - 1] = 1;  // one corner
      }
      std::vector<uint8_t> fast(grid, 99);
      const int64_t empty = BrickDistances(occupied.data(), c.nb, fast.data());
      ASSERT_EQ(fast, SlowDistances(occupied, c.nb)) << "nb " << c.nb << " round " << round;
      EXPECT_EQ(empty, std::count(occupied.begin(), occupied.end(), 0));
    }
  }
}

std::vector<uint8_t> SlowOccupied(const std::vector<uint8_t>& bytes, int n) {
  const int nb = BrickCount(n);
  std::vector<uint8_t> occupied(static_cast<size_t>(nb) * nb * nb, 0);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (bytes[(static_cast<size_t>(z) * n + y) * n + x]) {
          occupied[((static_cast<size_t>(z) / kBrickEdge) * nb + y / kBrickEdge) * nb +
                   x / kBrickEdge] = 1;
        }
  return occupied;
}

// The pre-filter in arbitrary shares (as the workers split the volume) gives
// the pre-filter's bytes and marks exactly the bricks with a non-zero byte.
TEST(BrickDistanceTest, PrefilterSharesMarkTheBricksWithNonZeroBytes) {
  std::mt19937 rng(11);
  for (const int n : {1, 7, 8, 13, 24, 29}) {
    const int64_t count = static_cast<int64_t>(n) * n * n;
    std::vector<int32_t> values(static_cast<size_t>(count));
    std::uniform_int_distribution<int> value(0, 256);
    std::bernoulli_distribution sparse(0.01);
    for (int32_t& v : values) v = sparse(rng) ? value(rng) : 0;
    values[static_cast<size_t>(count - 1)] = 200;  // the far corner's brick
    const PrefilterWindow w = MakePrefilterWindow(0, 256);
    std::vector<uint8_t> expected(static_cast<size_t>(count));
    PrefilterValues(w, values.data(), expected.data(), count);

    for (const int shares : {1, 2, 3, 5}) {
      const int nb = BrickCount(n);
      std::vector<uint8_t> occupied(static_cast<size_t>(nb) * nb * nb, 0);
      std::vector<uint8_t> bytes(static_cast<size_t>(count), 77);
      const int64_t share = count / shares;
      for (int i = 0; i < shares; ++i) {
        const int64_t begin = i * share;
        const int64_t size = i == shares - 1 ? count - begin : share;
        PrefilterAndMarkBricks(w, values.data(), bytes.data(), n, begin, size, occupied.data());
      }
      ASSERT_EQ(bytes, expected) << "n " << n << " shares " << shares;
      ASSERT_EQ(occupied, SlowOccupied(expected, n)) << "n " << n << " shares " << shares;
      std::vector<uint8_t> distances(occupied.size());
      BrickDistances(occupied.data(), nb, distances.data());
      EXPECT_EQ(distances, BrickDistancesOf(expected.data(), n));
    }
  }
}

// Only the steps inside the cube are jumped over a brick that claims to be far
// from every non-zero byte; steps outside it are stepped and read what the
// stepping walk reads there. Lying distances make both visible.
TEST(SkippingWalkTest, JumpsOnlyTheStepsInsideTheCube) {
  const int n = 20;
  const std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n, 3);
  const int nb = BrickCount(n);
  const std::vector<uint8_t> lying(static_cast<size_t>(nb) * nb * nb, kFarBrick);
  const SkipVolume volume{bytes.data(), n, lying.data()};
  RayCamera camera;  // mode 0
  const int64_t inside_from[3] = {1, 2, 3}, inside_to[3] = {19, 7, 15};
  EXPECT_EQ(WalkSum(camera, bytes.data(), n, inside_from, inside_to), 18u * 3);
  EXPECT_EQ(WalkSumSkipping(camera, volume, inside_from, inside_to), 0u);
  // The last visited voxel has x = n: its offset wraps into row y + 1.
  const int64_t leaving_from[3] = {5, 5, 5}, leaving_to[3] = {21, 6, 5};
  EXPECT_EQ(WalkSum(camera, bytes.data(), n, leaving_from, leaving_to), 16u * 3);
  EXPECT_EQ(WalkSumSkipping(camera, volume, leaving_from, leaving_to), 3u);
  // Entry on the far face (index n), as a hit on the +1024 face gives.
  const int64_t entering_from[3] = {20, 4, 4}, entering_to[3] = {2, 4, 4};
  EXPECT_EQ(WalkSumSkipping(camera, volume, entering_from, entering_to), 3u);
  // Past the last plane, the offsets leave the volume and read nothing.
  const int64_t beyond_from[3] = {3, 3, 17}, beyond_to[3] = {4, 4, 25};
  EXPECT_EQ(WalkSum(camera, bytes.data(), n, beyond_from, beyond_to), 3u * 3);
  EXPECT_EQ(WalkSumSkipping(camera, volume, beyond_from, beyond_to), 0u);
}

// The gated modes count depth through the zero bytes a jump passes over: a
// depth that runs out inside a jump (or exactly at its end) ends the walk
// there. Walks along an axis and diagonally, both ways, past a lone voxel, a
// long empty stretch and a full block, with every depth up to beyond the walk.
TEST(SkippingWalkTest, DepthRunsOutInsideAJumpAsStepByStep) {
  const int n = 64;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n, 0);
  auto at = [&](int x, int y, int z) -> uint8_t& {
    return bytes[(static_cast<size_t>(z) * n + y) * n + x];
  };
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y) {
      at(2, y, z) = 9;
      at(61, y, z) = 9;
      for (int x = 40; x < 48; ++x) at(x, y, z) = static_cast<uint8_t>(100 + x);
    }
  const std::vector<uint8_t> distances = BrickDistancesOf(bytes.data(), n);
  const SkipVolume volume{bytes.data(), n, distances.data()};
  struct Walk {
    int64_t from[3], to[3];
  };
  const Walk walks[] = {{{0, 20, 20}, {63, 20, 20}},
                        {{63, 20, 20}, {0, 20, 20}},
                        {{0, 3, 60}, {63, 50, 1}},
                        {{63, 60, 10}, {1, 2, 62}}};
  for (const Walk& w : walks) {
    for (int mode : {1, 2}) {
      for (int value : {0, 9, 120}) {
        for (int depth = 1; depth <= 70; ++depth) {
          RayCamera camera;
          camera.mode = mode;
          camera.mode_value = value;
          camera.mode_depth = depth;
          ASSERT_EQ(WalkSumSkipping(camera, volume, w.from, w.to),
                    WalkSum(camera, bytes.data(), n, w.from, w.to))
              << "from x " << w.from[0] << " mode " << mode << " value " << value << " depth "
              << depth;
        }
      }
    }
  }
}

// A byte read outside the cube (the entry on the far face wraps into the next
// row) starts the depth count before the first jump: the count runs through
// the jumped zero bytes, and a depth that runs out inside the jump ends the
// walk there.
TEST(SkippingWalkTest, DepthCountStartedOutsideTheCubeRunsThroughTheJump) {
  const int n = 32;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n, 0);
  auto at = [&](int x, int y, int z) -> uint8_t& {
    return bytes[(static_cast<size_t>(z) * n + y) * n + x];
  };
  for (int z = 0; z < n; ++z) at(0, 7, z) = 5;  // read by the first step below
  for (int x = 5; x < 9; ++x) at(x, 6, 10) = 80;
  const std::vector<uint8_t> distances = BrickDistancesOf(bytes.data(), n);
  const SkipVolume volume{bytes.data(), n, distances.data()};
  const int64_t from[3] = {32, 6, 10}, to[3] = {0, 6, 10};
  int ended_early = 0;
  for (int mode : {1, 2}) {
    for (int value : {0, 5, 6, 80}) {
      for (int depth = 0; depth <= 40; ++depth) {
        RayCamera camera;
        camera.mode = mode;
        camera.mode_value = value;
        camera.mode_depth = depth;
        const uint32_t expected = WalkSum(camera, bytes.data(), n, from, to);
        ended_early += value <= 5 && expected == 5;
        ASSERT_EQ(WalkSumSkipping(camera, volume, from, to), expected)
            << "mode " << mode << " value " << value << " depth " << depth;
      }
    }
  }
  EXPECT_GT(ended_early, 0) << "some depths should end the walk before the block";
}

// Random volumes, sizes and cameras: the skipping caster gives CastPixel's
// sums to the bit, for every pixel.
TEST(SkippingCasterTest, GivesTheSumsOfTheSteppingCaster) {
  std::mt19937 rng(20261216);
  const Fill fills[] = {Fill::kZero,   Fill::kFull,   Fill::kSparse, Fill::kBlobs,
                        Fill::kBricks, Fill::kBricks, Fill::kNoise};
  int64_t pixels = 0, lit = 0;
  for (int round = 0; round < 1200; ++round) {
    const int n = round < 5 ? 1 + round : std::uniform_int_distribution<int>(1, 70)(rng);
    const Fill fill = fills[round % 7];
    const std::vector<uint8_t> bytes = RandomVolume(rng, n, fill);
    const std::vector<uint8_t> distances = BrickDistancesOf(bytes.data(), n);
    const SkipVolume volume{bytes.data(), n, distances.data()};
    for (int view = 0; view < 8; ++view) {
      const RaycastRequest r = RandomRequest(rng);
      RayCamera camera;
      SetupRayCamera(r, &camera);
      std::vector<int32_t> expected(static_cast<size_t>(r.image_width)),
          got(static_cast<size_t>(r.image_width), -1);
      for (int32_t row = 0; row < r.image_height; ++row) {
        CastRow(camera, bytes.data(), n, row, expected.data());
        CastRowSkipping(camera, volume, row, got.data());
        ASSERT_EQ(got, expected) << "round " << round << " view " << view << " n " << n << " mode "
                                 << r.mode << " row " << row;
        pixels += r.image_width;
        lit += std::count_if(expected.begin(), expected.end(), [](int32_t v) { return v != 0; });
      }
    }
  }
  EXPECT_GT(lit, pixels / 20) << "the cameras should see the volume often enough";
}

using SkippingRenderTest = testing::RenderJobFixture;

// The render job's image of sparse volumes (pre-filter shares, brick marks
// merged at the barrier, brick distances kept for a view-only change and
// rebuilt for a new volume or window) is the stepping caster's.
TEST_F(SkippingRenderTest, RenderJobGivesTheSteppingCastersImage) {
  const int n = 45;
  auto corner = [](int x, int y, int z) { return x < 10 && y > 33 && z < 10 ? 200 : 0; };
  auto centre = [](int x, int y, int z) {
    return (x - 22) * (x - 22) + (y - 22) * (y - 22) + (z - 22) * (z - 22) < 30 ? 120 : 0;
  };
  // A faint block (hidden by a threshold of 50) and a bright one.
  auto two_blocks = [](int x, int y, int z) {
    if (x > 30 && y < 10 && z > 20 && z < 30) return 30;
    return x < 12 && y > 30 && z > 35 ? 200 : 0;
  };
  RaycastRequest r = DefaultRequest(50, 44, 0.3f, 2);
  r.camera_x_ang = 25;
  r.camera_y_ang = -40;
  r.camera_z_ang = 33;
  struct Step {
    const char* name;
    std::function<int32_t(int, int, int)> publish;  // empty: keep the volume
    std::function<void(RaycastRequest&)> change;
  };
  const Step steps[] = {
      {"corner blob", corner, [](RaycastRequest&) {}},
      {"turned", nullptr, [](RaycastRequest& q) { q.camera_z_ang += 17; }},
      {"centre blob, three workers", centre, [](RaycastRequest& q) { q.thread_count = 3; }},
      {"turned again", nullptr, [](RaycastRequest& q) { q.camera_x_ang -= 60; }},
      {"two blocks", two_blocks, [](RaycastRequest& q) { q.mode = 2, q.mode_depth = 9; }},
      {"faint block cut off", nullptr, [](RaycastRequest& q) { q.prefilt_treshold = 50; }},
      {"faint block back, one worker", nullptr,
       [](RaycastRequest& q) { q.prefilt_treshold = 0, q.thread_count = 1; }},
  };
  for (const Step& step : steps) {
    if (step.publish) testing::PublishVolume(n, step.publish);
    step.change(r);
    std::vector<int32_t> expected = testing::ReferenceSums(r);
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](int32_t v) { return v != 0; }))
        << step.name;
    NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 1000, 0);
    Render(r);
    EXPECT_EQ(testing::FrontCopy(), expected) << step.name;
  }
}

}  // namespace
}  // namespace varnock
