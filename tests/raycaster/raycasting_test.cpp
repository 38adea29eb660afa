#include "raycaster/raycasting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "tests/raycaster/raycaster_test_util.h"

namespace varnock {
namespace {

using testing::DefaultRequest;

std::vector<uint8_t> Bytes(int n, const std::function<uint8_t(int, int, int)>& f) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * n * n);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) b[(static_cast<size_t>(z) * n + y) * n + x] = f(x, y, z);
  return b;
}

std::vector<int32_t> Cast(const RaycastRequest& r, const std::vector<uint8_t>& bytes, int n) {
  std::vector<int32_t> sums(static_cast<size_t>(r.image_width) * r.image_height, -1);
  CastImage(r, bytes.data(), n, sums.data());
  return sums;
}

// First and last non-zero column of a row (-1 when the row is black).
std::pair<int, int> RowExtent(const std::vector<int32_t>& img, int width, int row) {
  int first = -1, last = -1;
  for (int x = 0; x < width; ++x) {
    if (img[static_cast<size_t>(row) * width + x] != 0) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return {first, last};
}

bool AllZero(const std::vector<int32_t>& img) {
  for (int32_t v : img)
    if (v != 0) return false;
  return true;
}

TEST(PrefilterTest, WindowSpreadsTheValuesBetweenTheBounds) {
  const PrefilterWindow w = MakePrefilterWindow(0, 256);
  EXPECT_EQ(PrefilterValue(w, 0), 0);
  EXPECT_EQ(PrefilterValue(w, 256), 0);
  EXPECT_EQ(PrefilterValue(w, 255), 254);
  EXPECT_EQ(PrefilterValue(w, 1), 0);  // (1 x 4080) >> 12
  EXPECT_EQ(PrefilterValue(w, 128), 127);
  EXPECT_EQ(PrefilterValue(w, -5), 0);  // negative values are far above in unsigned terms
  EXPECT_EQ(PrefilterValue(w, 100000), 0);

  const PrefilterWindow narrow = MakePrefilterWindow(100, 110);
  EXPECT_EQ(PrefilterValue(narrow, 100), 0);
  EXPECT_EQ(PrefilterValue(narrow, 110), 0);
  EXPECT_EQ(PrefilterValue(narrow, 109), (9 * (1044480 / 10)) >> 12);
}

// The pass over the volume is vector code written without branches; it must
// give the bytes of the one-value window for every window, also those with
// bounds that wrap in unsigned terms, on every value near the bounds and the
// int32 limits, at any start and length (the vector tails).
TEST(PrefilterTest, PassOverTheVolumeGivesTheBytesOfTheWindowForEveryValue) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::pair<int32_t, int32_t> windows[] = {
      {0, 256},  {100, 110}, {50, 50},     {200, 100}, {-5, 10},         {-1, -1},
      {-10, -3}, {-1, 0},    {kMin, kMax}, {0, kMax},  {kMax - 1, kMax}, {kMin, kMin + 3}};
  std::mt19937 random(20261216);
  for (const auto& [treshold, cutoff] : windows) {
    std::vector<int32_t> values;
    for (int32_t base : {treshold, cutoff, 0, 256, kMin, kMax}) {
      for (int64_t delta = -3; delta <= 3; ++delta) {
        const int64_t v = static_cast<int64_t>(base) + delta;
        if (v >= kMin && v <= kMax) values.push_back(static_cast<int32_t>(v));
      }
    }
    for (int i = 0; i < 600; ++i) values.push_back(static_cast<int32_t>(random()));
    for (int i = 0; i < 600; ++i) values.push_back(static_cast<int32_t>(random() % 300) - 20);
    const PrefilterWindow w = MakePrefilterWindow(treshold, cutoff);
    for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
      const size_t count = values.size() - start - 2;
      std::vector<uint8_t> bytes(count + 1, 0xA5);
      PrefilterValues(w, values.data() + start, bytes.data(), static_cast<int64_t>(count));
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(bytes[i], PrefilterValue(w, values[start + i]))
            << "window " << treshold << ".." << cutoff << ", value " << values[start + i];
      }
      EXPECT_EQ(bytes[count], 0xA5) << "written past the end";
    }
  }
}

TEST(PrefilterTest, CutoffAtOrBelowTheThresholdPassesNothing) {
  for (auto [lo, hi] : {std::pair{100, 100}, std::pair{100, 50}, std::pair{254, 2}}) {
    const PrefilterWindow w = MakePrefilterWindow(lo, hi);
    for (int v = -2; v <= 258; ++v)
      ASSERT_EQ(PrefilterValue(w, v), 0) << lo << " " << hi << " " << v;
  }
  std::vector<int32_t> values = {0, 50, 100, 101, 150, 256};
  std::vector<uint8_t> bytes(values.size(), 9);
  PrefilterValues(MakePrefilterWindow(100, 100), values.data(), bytes.data(), 6);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

TEST(RayCameraTest, PixelScale) {
  RayCamera cam;
  SetupRayCamera(DefaultRequest(300, 300, 0.25f), &cam);
  EXPECT_TRUE(cam.valid);
  EXPECT_EQ(cam.s, 75);
  EXPECT_EQ(cam.hw, 150);
  EXPECT_EQ(cam.ex, 0);
  EXPECT_EQ(cam.ey, -8192);
  EXPECT_EQ(cam.ez, 0);
  // 0.35 is not exact in single precision: one pixel is lost.
  SetupRayCamera(DefaultRequest(300, 300, 0.35f), &cam);
  EXPECT_EQ(cam.s, 104);
  SetupRayCamera(DefaultRequest(300, 200, 0.5f), &cam);
  EXPECT_EQ(cam.s, 100);  // the shorter side counts
}

TEST(RayCameraTest, ScaleBelowOnePixelRendersBlack) {
  const int n = 8;
  const std::vector<uint8_t> bytes = Bytes(n, [](int, int, int) { return 100; });
  for (float scale : {0.1f, 0.0f, -1.0f}) {
    RaycastRequest r = DefaultRequest(5, 5, scale);
    r.camera_x_pos = 100;  // would divide by a zero scale
    RayCamera cam;
    SetupRayCamera(r, &cam);
    EXPECT_FALSE(cam.valid) << scale;
    EXPECT_TRUE(AllZero(Cast(r, bytes, n))) << scale;
  }
}

class FullCubeTest : public ::testing::Test {
 protected:
  static constexpr int kN = 64;
  std::vector<uint8_t> cube = Bytes(kN, [](int, int, int) { return 100; });
};

TEST_F(FullCubeTest, FrontAndBackFaceExtents) {
  // Scale 0.25 on 300 x 300: S = 75. The front face (y = -1024) reaches
  // 75 x 8192 / 7168 = 85.7 pixels to each side, the back face 75 x 8192 / 9216 = 66.7.
  RaycastRequest r = DefaultRequest(300, 300, 0.25f);
  const std::vector<int32_t> whole = Cast(r, cube, kN);
  auto [first, last] = RowExtent(whole, 300, 150);
  EXPECT_NEAR(first, 150 - 85, 1);
  EXPECT_NEAR(last, 150 + 85, 1);
  EXPECT_EQ(whole[0], 0);  // a ray that misses the box

  r.clipper_y_min = 0;  // a slab at the front
  r.clipper_y_max = 5;
  auto front = RowExtent(Cast(r, cube, kN), 300, 150);
  EXPECT_NEAR(front.first, 150 - 85, 1);
  EXPECT_NEAR(front.second, 150 + 85, 1);

  r.clipper_y_min = 95;  // a slab at the back
  r.clipper_y_max = 100;
  auto back = RowExtent(Cast(r, cube, kN), 300, 150);
  EXPECT_NEAR(back.first, 150 - 67, 1);
  EXPECT_NEAR(back.second, 150 + 67, 1);
}

TEST_F(FullCubeTest, EqualClipBoundsGiveABlackImage) {
  for (int axis = 0; axis < 3; ++axis) {
    RaycastRequest r = DefaultRequest(60, 60, 0.5f);
    float* mins[] = {&r.clipper_x_min, &r.clipper_y_min, &r.clipper_z_min};
    float* maxs[] = {&r.clipper_x_max, &r.clipper_y_max, &r.clipper_z_max};
    *mins[axis] = 40;
    *maxs[axis] = 40;
    EXPECT_TRUE(AllZero(Cast(r, cube, kN))) << axis;
  }
}

TEST_F(FullCubeTest, ZPercentagesCountFromThePlusZEnd) {
  RaycastRequest r = DefaultRequest(300, 300, 0.25f);
  r.clipper_z_min = 0;
  r.clipper_z_max = 30;
  const std::vector<int32_t> img = Cast(r, cube, kN);
  int nonzero = 0;
  for (int row = 0; row < 300; ++row) {
    for (int x = 0; x < 300; ++x) {
      if (img[row * 300 + x] == 0) continue;
      ++nonzero;
      // z = 409.6 seen at the back face lies 409.6 x 8192 / 9216 x 75 / 1024 = 26.7
      // rows below the centre; nothing above it remains.
      ASSERT_GT(row, 150 + 25) << "only the bottom of the image (high z) remains";
    }
  }
  EXPECT_GT(nonzero, 0);
  // In voxel planes the box keeps z from 64 x 0.7 = 44.8 up: planes below 44
  // never show, planes from 45 do.
  const std::vector<uint8_t> low = Bytes(kN, [](int, int, int z) { return z < 44 ? 100 : 0; });
  EXPECT_TRUE(AllZero(Cast(r, low, kN)));
  const std::vector<uint8_t> high = Bytes(kN, [](int, int, int z) { return z >= 45 ? 100 : 0; });
  EXPECT_FALSE(AllZero(Cast(r, high, kN)));
}

TEST_F(FullCubeTest, CameraShiftAndRotation) {
  RaycastRequest r = DefaultRequest(300, 300, 0.25f);
  r.camera_x_pos = 256;  // px = 1024: the cube's left edge moves to the centre
  auto [first, last] = RowExtent(Cast(r, cube, kN), 300, 150);
  EXPECT_NEAR(first, 150, 1);
  EXPECT_EQ(last, 299);

  // Half the cube along x filled: looking along +y the centre ray (x = 32)
  // misses it; turned by 90 degrees about z the eye sits at -x and the centre
  // ray runs along x through the 16 filled voxels.
  const std::vector<uint8_t> half = Bytes(kN, [](int x, int, int) { return x < 16 ? 10 : 0; });
  RaycastRequest turned = DefaultRequest(300, 300, 0.25f);
  EXPECT_EQ(Cast(turned, half, kN)[150 * 300 + 150], 0);
  turned.camera_z_ang = 90;
  EXPECT_EQ(Cast(turned, half, kN)[150 * 300 + 150], 160);
}

class RayModeTest : public ::testing::Test {
 protected:
  static constexpr int kN = 64;
  int32_t Centre(const RaycastRequest& r, const std::vector<uint8_t>& bytes) {
    return Cast(r, bytes, kN)[150 * 300 + 150];
  }
  RaycastRequest Mode(int mode, int value, int depth) {
    RaycastRequest r = DefaultRequest(300, 300, 0.25f);
    r.mode = mode;
    r.mode_value = value;
    r.mode_depth = depth;
    return r;
  }
  // The centre ray runs along +y through x = 32, z = 32, sampling y = 0..63.
  std::vector<uint8_t> layers = Bytes(kN, [](int, int y, int) { return y < 32 ? 49 : 199; });
};

TEST_F(RayModeTest, FullRaycastSumsTheWholeRay) {
  EXPECT_EQ(Centre(Mode(0, 0, 1), layers), 32 * 49 + 32 * 199);
}

TEST_F(RayModeTest, DepthOneGivesTheFirstVoxelReachingTheThreshold) {
  EXPECT_EQ(Centre(Mode(1, 100, 1), layers), 199);
  EXPECT_EQ(Centre(Mode(2, 100, 1), layers), 199);
  EXPECT_EQ(Centre(Mode(1, 0, 1), layers), 49);
  EXPECT_EQ(Centre(Mode(2, 100, 3), layers), 3 * 199);
}

TEST_F(RayModeTest, ThresholdAboveEveryByteGivesABlackImage) {
  for (int mode : {1, 2}) EXPECT_TRUE(AllZero(Cast(Mode(mode, 200, 5), layers, kN))) << mode;
}

TEST_F(RayModeTest, ZeroBytesAreAcceptedButDoNotStartTheDepthCount) {
  const std::vector<uint8_t> gap = Bytes(kN, [](int, int y, int) { return y < 32 ? 0 : 199; });
  EXPECT_EQ(Centre(Mode(1, 0, 2), gap), 2 * 199);
  EXPECT_EQ(Centre(Mode(2, 0, 2), gap), 2 * 199);
}

TEST_F(RayModeTest, ModeOneAddsOnlyBytesAtTheThresholdModeTwoEveryByte) {
  const std::vector<uint8_t> mixed = Bytes(kN, [](int, int y, int) -> uint8_t {
    if (y < 32) return 0;
    return y == 33 ? 49 : 199;
  });
  EXPECT_EQ(Centre(Mode(1, 100, 3), mixed), 199 + 199);
  EXPECT_EQ(Centre(Mode(2, 100, 3), mixed), 199 + 49 + 199);
}

// Settings that no window produces must still give a defined result (the
// sanitizer run checks that nothing overflows or reads outside the volume).
TEST(RayCastingRobustnessTest, OddSettingsStayDefined) {
  const int n = 16;
  const std::vector<uint8_t> bytes = Bytes(n, [](int x, int y, int z) { return (x + y + z) * 5; });
  std::vector<RaycastRequest> requests;
  auto add = [&](auto change) {
    RaycastRequest r = DefaultRequest(9, 7, 0.5f);
    change(r);
    requests.push_back(r);
  };
  add([](RaycastRequest& r) {
    r.camera_scale = 20;
    r.camera_x_pos = 1024;
    r.camera_z_pos = -1024;
  });
  add([](RaycastRequest& r) {
    r.camera_scale = 0.12f;
    r.camera_x_pos = 1e9f;
  });
  add([](RaycastRequest& r) {
    r.camera_x_ang = 180;
    r.camera_y_ang = -180;
    r.camera_z_ang = 180;
  });
  add([](RaycastRequest& r) {
    r.clipper_x_min = 90;
    r.clipper_x_max = 10;
  });  // unordered: empty
  add([](RaycastRequest& r) {
    r.clipper_x_min = -300;
    r.clipper_x_max = 400;
    r.clipper_z_max = 250;
  });
  add([](RaycastRequest& r) {
    r.mode = 5;
    r.mode_depth = 0;
  });
  add([](RaycastRequest& r) {
    r.mode = 1;
    r.mode_depth = -7;
    r.mode_value = -3;
  });
  add([](RaycastRequest& r) { r.camera_scale = 1e30f; });
  for (const RaycastRequest& r : requests) {
    std::vector<int32_t> sums = Cast(r, bytes, n);
    EXPECT_EQ(sums.size(), 63u);
    NormaliseRaycast(sums.data(), 63, 5, 0);
    for (int32_t v : sums) EXPECT_TRUE(v >= 0 && v <= 255);
  }
  const PrefilterWindow w = MakePrefilterWindow(-20, 2000000000);
  EXPECT_EQ(PrefilterValue(w, -25), 0);
  (void)PrefilterValue(w, 5);
}

}  // namespace
}  // namespace varnock
