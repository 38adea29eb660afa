#include "raycaster/raycast_display.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/raycaster/raycaster_test_util.h"

namespace varnock {
namespace {

using testing::DefaultRequest;
using testing::FrontCopy;
using testing::PublishVolume;
using testing::RenderJobFixture;

uint32_t Grey(uint32_t g) {
  return (g << 16) | (g << 8) | g;
}

TEST(GammaTableTest, RebuiltFromTheStoredGamma) {
  SetPostFilterGamma(2.0);
  EXPECT_EQ(PostFilter().postfilt_gamma, 2.0f);
  EXPECT_EQ(PostFilter().gamma_table[0], 0);
  EXPECT_EQ(PostFilter().gamma_table[191], 221);  // trunc((191/255)^0.5 x 255 + 0.5)
  EXPECT_EQ(PostFilter().gamma_table[255], 255);
  SetPostFilterGamma(1.0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(PostFilter().gamma_table[i], i);
}

TEST(OverlayProjectionTest, CentreAndCornersOfTheWholeBox) {
  const int n = 64;
  const RaycastRequest r = DefaultRequest(300, 300, 0.25f);  // S = 75
  ProjectedPoint p = ProjectOverlayPoint(r, n, {32, 32, 32});
  EXPECT_FLOAT_EQ(p.x, 150);
  EXPECT_FLOAT_EQ(p.y, 150);
  EXPECT_TRUE(p.inside);
  // Corner with b = 0 (the render's back face): perspective factor 7168 / 8192.
  p = ProjectOverlayPoint(r, n, {0, 0, 0});
  EXPECT_NEAR(p.x, 150 - 1024 * 0.875f * 75 / 1024, 1e-3);
  EXPECT_NEAR(p.y, 150 - 1024 * 0.875f * 75 / 1024, 1e-3);
  // Corner with b = N (the render's front face): factor 9216 / 8192, drawn larger.
  p = ProjectOverlayPoint(r, n, {64, 64, 64});
  EXPECT_NEAR(p.x, 150 + 1024 * 1.125f * 75 / 1024, 1e-3);
  EXPECT_NEAR(p.y, 150 + 1024 * 1.125f * 75 / 1024, 1e-3);
  // A point far to the side is outside the picture.
  RaycastRequest shifted = r;
  shifted.camera_x_pos = 1024;
  EXPECT_FALSE(ProjectOverlayPoint(shifted, n, {64, 0, 32}).inside);
  // The scale 0.35 loses a pixel exactly as the render does (S' = 104).
  const RaycastRequest r35 = DefaultRequest(300, 300, 0.35f);
  p = ProjectOverlayPoint(r35, n, {64, 32, 32});
  EXPECT_NEAR(p.x, 150 + 104.0f, 1e-3);
}

TEST(OverlayProjectionTest, CameraAngleTurnsTheAxes) {
  const int n = 64;
  RaycastRequest r = DefaultRequest(300, 300, 0.25f);
  // At angle 0 the y axis points into the screen and projects onto the centre.
  ProjectedPoint p = ProjectOverlayPoint(r, n, {32, 12, 32});
  EXPECT_NEAR(p.x, 150, 1e-3);
  EXPECT_NEAR(p.y, 150, 1e-3);
  // Turned 90 degrees about z, it lies along the picture's x.
  r.camera_z_ang = 90;
  p = ProjectOverlayPoint(r, n, {32, 12, 32});
  EXPECT_GT(std::abs(p.x - 150), 40);
  EXPECT_NEAR(p.y, 150, 1e-3);
}

TEST(OverlayDrawTest, BoundsAndAxesWithTheirPens) {
  const int n = 64;
  const RaycastRequest r = DefaultRequest(300, 300, 0.25f);
  Rgb24Image image;
  image.Reset(300, 300);
  DrawOverlayBounds(&image, r, n);
  // The front face's top edge: from (65.6, 65.6) to (234.4, 65.6), pen 2.
  EXPECT_EQ(image.Pixel(150, 65), kLime);
  // The back face's top edge at y = 84.4.
  EXPECT_EQ(image.Pixel(150, 84), kLime);
  EXPECT_EQ(image.Pixel(150, 150), kBlack);
  EXPECT_EQ(image.pen_width, 2);

  image.Reset(300, 300);
  DrawOverlayAxes(&image, r, n);
  EXPECT_EQ(image.Pixel(170, 150), kLime);  // x axis to the right
  EXPECT_EQ(image.Pixel(150, 120), kRed);   // z axis upwards (towards 100 % of the z bars)
  EXPECT_EQ(image.Pixel(150, 180), kBlack);
  EXPECT_EQ(image.pen_width, 3);
  EXPECT_EQ(image.pen_colour, kRed);  // drawn last
}

TEST(OverlayDrawTest, AxisColoursAndPenWidthsAcrossTheLines) {
  const int n = 64;
  RaycastRequest r = DefaultRequest(300, 300, 0.25f);  // S = 75
  // Turned 90 degrees about x: the y axis (to b = 12) points down the picture
  // from (150, 150) to (150, 196.9); the x axis runs right to (194.5, 150);
  // the z axis points into the screen and draws nothing.
  r.camera_x_ang = 90;
  Rgb24Image image;
  image.Reset(300, 300);
  DrawOverlayAxes(&image, r, n);
  // Three pixels wide: columns 149..151 across the y axis, rows 149..151
  // across the x axis.
  for (int x = 149; x <= 151; ++x) EXPECT_EQ(image.Pixel(x, 180), 0x0000FFu) << x;
  EXPECT_EQ(image.Pixel(148, 180), kBlack);
  EXPECT_EQ(image.Pixel(152, 180), kBlack);
  for (int y = 149; y <= 151; ++y) EXPECT_EQ(image.Pixel(175, y), 0x00FF00u) << y;
  EXPECT_EQ(image.Pixel(175, 148), kBlack);
  EXPECT_EQ(image.Pixel(175, 152), kBlack);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) ASSERT_NE(image.Pixel(x, y), 0xFF0000u) << x << "," << y;

  // The bounds at angle 0: the front face's top edge at y = 65.6 is two rows wide.
  image.Reset(300, 300);
  DrawOverlayBounds(&image, DefaultRequest(300, 300, 0.25f), n);
  EXPECT_EQ(image.Pixel(150, 65), 0x00FF00u);
  EXPECT_EQ(image.Pixel(150, 66), 0x00FF00u);
  EXPECT_EQ(image.Pixel(150, 64), kBlack);
  EXPECT_EQ(image.Pixel(150, 67), kBlack);
}

class ShowRaycastTest : public RenderJobFixture {
 protected:
  void RenderSomething() {
    PublishVolume(32, [](int x, int y, int z) { return (x * 9 + y * 5 + z * 3) % 257; });
    Render(DefaultRequest(64, 48, 0.6f, 2));
  }
};

TEST_F(ShowRaycastTest, NothingBeforeTheFirstRender) {
  Rgb24Image image;
  image.Reset(5, 5, kLime);
  EXPECT_NE(ShowRaycast(&image, true, true), 0);
  EXPECT_EQ(image.width, 5);
  EXPECT_EQ(image.Pixel(2, 2), kLime);
}

TEST_F(ShowRaycastTest, PositiveAndNegativeDisplayThroughTheGammaTable) {
  RenderSomething();
  const std::vector<int32_t> front = FrontCopy();
  Rgb24Image image;
  ASSERT_EQ(ShowRaycast(&image, false, false), 0);
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 48);
  for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(image.Pixel(i % 64, i / 64), Grey(front[i]));

  SetPostFilterMode(1);
  ASSERT_EQ(ShowRaycast(&image, false, false), 0);
  for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(image.Pixel(i % 64, i / 64), Grey(255 - front[i]));

  // Gamma 2 in negative display: the curve is applied to the inverted value,
  // so a front value of 64 shows as table[191] = 221.
  SetPostFilterGamma(2.0);
  ASSERT_EQ(ShowRaycast(&image, false, false), 0);
  const uint8_t* table = PostFilter().gamma_table;
  for (int i = 0; i < 64 * 48; ++i)
    ASSERT_EQ(image.Pixel(i % 64, i / 64), Grey(table[255 - front[i]]));
  EXPECT_EQ(table[255 - 64], 221);
  // The redraw came from the unchanged front buffer: no new render.
  EXPECT_EQ(sink.done(), 1);
  EXPECT_EQ(FrontCopy(), front);
}

TEST_F(ShowRaycastTest, OverlaysAreDrawnOnTopOnlyWhenAsked) {
  RenderSomething();
  Rgb24Image plain, overlaid;
  ASSERT_EQ(ShowRaycast(&plain, false, false), 0);
  ASSERT_EQ(ShowRaycast(&overlaid, true, true), 0);
  int lime = 0, red = 0, differing = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (overlaid.Pixel(x, y) == kLime) ++lime;
      if (overlaid.Pixel(x, y) == kRed) ++red;
      if (overlaid.Pixel(x, y) != plain.Pixel(x, y)) ++differing;
    }
  }
  EXPECT_GT(lime, 0);
  EXPECT_GT(red, 0);
  EXPECT_EQ(differing > 0, true);
}

}  // namespace
}  // namespace varnock
