// The voxel-driven worker's item claims and the accumulation of one item.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/backprojection.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

std::vector<std::pair<int, int>> ClaimAll(int n, int32_t p, int d) {
  std::vector<std::pair<int, int>> items;
  int32_t counter = 0;
  int k = 0, c = 0;
  int32_t next = 0;
  while (ClaimVoxelItem(counter, n, p, d, &k, &c, &next)) {
    items.emplace_back(k, c);
    counter = next;
    if (items.size() > 10000) break;
  }
  return items;
}

TEST(ClaimVoxelItem, HandsOutEveryXSliceOfEveryProjection) {
  const auto items = ClaimAll(3, 2, 1);
  const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {0, 2},
                                                     {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(items, expected);
}

TEST(ClaimVoxelItem, DecimationSkipsToXSliceZeroOfProjectionKPlusD) {
  const auto items = ClaimAll(4, 5, 2);
  std::vector<std::pair<int, int>> expected;
  for (int k : {0, 2, 4}) {
    for (int c = 0; c < 4; ++c) expected.emplace_back(k, c);
  }
  EXPECT_EQ(items, expected);
}

TEST(ClaimVoxelItem, NoItemsForZeroOrNegativeCounts) {
  EXPECT_TRUE(ClaimAll(4, 0, 1).empty());
  EXPECT_TRUE(ClaimAll(4, -3, 1).empty());
}

// N = 4, 8 x 8 pixels, focus 50 before the axis and detector 50 behind it,
// both detector sides 10, voxel side 10: at angle 0 the central x-slice (depth
// 0) is magnified twice, so each voxel step (5 units) is 4 pixels (2.5 units
// each). Voxel (2, y, z) lands on column 4 (y - 2) + 4 and row 4 (z - 2) + 4.
BackprojectionSetup SmallGeometry(int resampling) {
  BackprojectionSetup setup;
  setup.proj_source_screen_dist = 100.0f;
  setup.proj_screen_dist = 50.0f;
  setup.proj_screen_size_u = 10.0f;
  setup.proj_screen_size_v = 10.0f;
  setup.proj_voxel_side = 10.0f;
  setup.angle_step = 90.0f;
  setup.multisample = resampling;
  return setup;
}

std::vector<int16_t> NumberedImage() {
  std::vector<int16_t> img(64);
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      img[static_cast<size_t>(row * 8 + col)] = static_cast<int16_t>(10 * row + col + 1);
    }
  }
  return img;
}

int32_t At(const std::vector<int32_t>& buffer, int n, int x, int y, int z) {
  return buffer[static_cast<size_t>((z * n + y) * n + x)];
}

TEST(BackprojectVoxelSlice, NearestAddsRawPixelsAndNothingOutsideTheImage) {
  const VoxelConstants k = MakeVoxelConstants(SmallGeometry(1), 4, 8, 8);
  const std::vector<int16_t> img = NumberedImage();
  std::vector<int32_t> buffer(64, 0);
  BackprojectVoxelSlice(k, 0, 2, img.data(), buffer.data());
  // y = 1, 2 reach columns 0 and 4; z = 1, 2 rows 0 and 4; y, z = 0 or 3 fall
  // beside the image.
  EXPECT_EQ(At(buffer, 4, 2, 1, 1), 1);   // row 0, column 0
  EXPECT_EQ(At(buffer, 4, 2, 2, 1), 5);   // row 0, column 4
  EXPECT_EQ(At(buffer, 4, 2, 1, 2), 41);  // row 4, column 0
  EXPECT_EQ(At(buffer, 4, 2, 2, 2), 45);  // row 4, column 4
  int nonzero = 0;
  for (int32_t v : buffer) nonzero += v != 0;
  EXPECT_EQ(nonzero, 4);
}

TEST(BackprojectVoxelSlice, LinearScalesPixelCentresBy127SquaredOver2To14) {
  const VoxelConstants k = MakeVoxelConstants(SmallGeometry(2), 4, 8, 8);
  const std::vector<int16_t> img = NumberedImage();
  std::vector<int32_t> buffer(64, 0);
  BackprojectVoxelSlice(k, 0, 2, img.data(), buffer.data());
  // (p * 127 * 127) >> 14
  EXPECT_EQ(At(buffer, 4, 2, 1, 1), 0);
  EXPECT_EQ(At(buffer, 4, 2, 2, 1), 4);
  EXPECT_EQ(At(buffer, 4, 2, 1, 2), 40);
  EXPECT_EQ(At(buffer, 4, 2, 2, 2), 44);
}

TEST(BackprojectVoxelSlice, LinearInterpolatesBetweenNeighbours) {
  // A horizontal ramp: half a pixel to the right gives the mean of the pair.
  BackprojectionSetup setup = SmallGeometry(2);
  setup.proj_shift_u = -1.0f / 16.0f;  // E = Pw / 16 = half a pixel
  const VoxelConstants k = MakeVoxelConstants(setup, 4, 8, 8);
  std::vector<int16_t> img(64);
  for (int i = 0; i < 64; ++i) img[static_cast<size_t>(i)] = static_cast<int16_t>((i % 8) * 128);
  std::vector<int32_t> buffer(64, 0);
  BackprojectVoxelSlice(k, 0, 2, img.data(), buffer.data());
  // Columns 0.5 and 4.5 (weight 64 of 127 on the right neighbour), row 4 exactly.
  EXPECT_EQ(At(buffer, 4, 2, 1, 2), ((0 * 63 + 128 * 64) * 127) >> 14);
  EXPECT_EQ(At(buffer, 4, 2, 2, 2), ((512 * 63 + 640 * 64) * 127) >> 14);
}

TEST(BackprojectVoxelSlice, QuarterTurnLooksAlongY) {
  // At 90 degrees the depth axis is y and the detector's columns run along -x.
  const VoxelConstants k = MakeVoxelConstants(SmallGeometry(1), 4, 8, 8);
  const std::vector<int16_t> img = NumberedImage();
  std::vector<int32_t> buffer(64, 0);
  for (int c = 0; c < 4; ++c) BackprojectVoxelSlice(k, 1, c, img.data(), buffer.data());
  // The voxel column at depth 0 (y = 2): x = 3 is lateral -1 (column 0),
  // x = 2 lateral 0 (column 4).
  EXPECT_EQ(At(buffer, 4, 3, 2, 1), 1);
  EXPECT_EQ(At(buffer, 4, 2, 2, 1), 5);
  EXPECT_EQ(At(buffer, 4, 3, 2, 2), 41);
  EXPECT_EQ(At(buffer, 4, 2, 2, 2), 45);
}

TEST(BackprojectVoxelSlice, ColumnAtTheFocusDepthUsesFactorOne) {
  // Focus at depth A = (99 - 100) * 20 / 10 * 0.5 = -1 voxel steps: the
  // x-slice c = 9 (xc = -1) lies there at angle 0.
  BackprojectionSetup setup = SmallGeometry(1);
  setup.proj_screen_dist = 99.0f;
  setup.proj_screen_size_u = 2000.0f;
  setup.proj_screen_size_v = 2000.0f;
  const int n = 20;
  const VoxelConstants k = MakeVoxelConstants(setup, n, 64, 64);
  ASSERT_EQ(k.a, -1.0f);
  std::vector<int16_t> img(64 * 64, 7);
  std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
  BackprojectVoxelSlice(k, 0, 9, img.data(), buffer.data());
  // The perspective factor is 1 rather than a division by zero: the central
  // voxel of the slice samples the image (Bu = Cv = 1.6 pixels per step).
  EXPECT_EQ(At(buffer, n, 9, n / 2, n / 2), 7);
}

}  // namespace
}  // namespace varnock
