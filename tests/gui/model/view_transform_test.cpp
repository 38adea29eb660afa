// Zoom, pan and fit of a picture in its viewport: the rest state draws the
// picture as it is, the fit state fills the viewport, zooming keeps the point
// under the mouse, pan is clamped, and the device-pixel grid covers exactly
// the picture's visible part.
#include "gui/model/view_transform.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

ViewTransform Make(int pw, int ph, int vw, int vh) {
  ViewTransform view;
  view.SetPicture(pw, ph);
  view.SetViewport(vw, vh);
  return view;
}

TEST(ViewTransform, TheRestStateDrawsThePictureAsItIs) {
  const ViewTransform view = Make(64, 64, 256, 256);
  EXPECT_TRUE(view.AtRest());
  EXPECT_FALSE(view.Fit());
  const ViewPoint p = view.ToImage({10.5, 3.25});
  EXPECT_DOUBLE_EQ(p.x, 10.5);
  EXPECT_DOUBLE_EQ(p.y, 3.25);
  const SampleGrid grid = view.SampleGridFor(1.0);
  EXPECT_EQ(grid.left, 0);
  EXPECT_EQ(grid.width, 64);
  EXPECT_EQ(grid.height, 64);
  EXPECT_DOUBLE_EQ(grid.step, 1.0);
  EXPECT_DOUBLE_EQ(grid.x0, 0.0);
}

TEST(ViewTransform, FitFillsTheViewportCentredAndFollowsItsSize) {
  ViewTransform view = Make(64, 32, 256, 256);
  view.SetFit(true);
  EXPECT_DOUBLE_EQ(view.Scale(), 4.0);
  EXPECT_DOUBLE_EQ(view.Offset().x, 0.0);
  EXPECT_DOUBLE_EQ(view.Offset().y, 64.0);  // (256 - 128) / 2
  view.SetViewport(128, 400);
  EXPECT_DOUBLE_EQ(view.Scale(), 2.0);
  EXPECT_DOUBLE_EQ(view.Offset().y, 168.0);
  view.SetPicture(256, 256);  // a larger picture shrinks to fit
  EXPECT_DOUBLE_EQ(view.Scale(), 0.5);
  // At two device pixels per widget pixel the grid has a device pixel for
  // every quarter image pixel, from the picture's corner.
  const SampleGrid grid = view.SampleGridFor(2.0);
  EXPECT_EQ(grid.width, 256);
  EXPECT_EQ(grid.height, 256);
  EXPECT_EQ(grid.top, 2 * 136);  // (400 - 128) / 2 widget pixels down
  EXPECT_DOUBLE_EQ(grid.step, 1.0);
  EXPECT_DOUBLE_EQ(grid.x0, 0.0);
  EXPECT_DOUBLE_EQ(grid.y0, 0.0);
  view.SetFit(false);
  EXPECT_TRUE(view.AtRest());
}

TEST(ViewTransform, ZoomKeepsThePointUnderTheMouseAndLeavesFit) {
  ViewTransform view = Make(256, 256, 256, 256);
  view.SetFit(true);
  const ViewPoint at{100.0, 50.0};
  const ViewPoint before = view.ToImage(at);
  view.ZoomAt(2.0, at);
  EXPECT_FALSE(view.Fit());
  EXPECT_DOUBLE_EQ(view.Scale(), 2.0);
  const ViewPoint after = view.ToWidget(before);
  EXPECT_NEAR(after.x, at.x, 1e-9);
  EXPECT_NEAR(after.y, at.y, 1e-9);
  // A notch away from the user zooms in by the wheel factor, one toward the
  // user back out.
  view.WheelAt(120, at);
  EXPECT_DOUBLE_EQ(view.Scale(), 2.0 * ViewTransform::kWheelFactor);
  view.WheelAt(-120, at);
  EXPECT_DOUBLE_EQ(view.Scale(), 2.0);
  view.ZoomAt(1e6, at);
  EXPECT_DOUBLE_EQ(view.Scale(), ViewTransform::kMaxScale);
  view.ZoomAt(1e-9, at);
  EXPECT_DOUBLE_EQ(view.Scale(), ViewTransform::kMinScale);
}

TEST(ViewTransform, PanIsClampedSoThePictureCoversOrStaysInside) {
  struct Case {
    double zoom;      // from the rest state, at the corner
    double dx;        // pan
    double offset_x;  // result
  } cases[] = {
      {2.0, 1000.0, 0.0},  // a large picture never leaves an empty border
      {2.0, -10000.0, -256.0}, {2.0, -30.0, -30.0},
      {0.5, 1000.0, 128.0},  // a small one stays wholly inside
      {0.5, -5.0, 0.0},
  };
  for (const Case& c : cases) {
    ViewTransform view = Make(256, 256, 256, 256);
    view.ZoomAt(c.zoom, {0.0, 0.0});
    view.PanBy(c.dx, 0.0);
    EXPECT_DOUBLE_EQ(view.Offset().x, c.offset_x) << c.zoom << " " << c.dx;
  }
  // A pan that moves nothing keeps the fit state.
  ViewTransform fitted = Make(64, 64, 64, 64);
  fitted.SetFit(true);
  fitted.PanBy(10.0, 10.0);
  EXPECT_TRUE(fitted.Fit());
}

TEST(ViewTransform, PixelUnderTheMouseAndTheGridOfAZoomedView) {
  ViewTransform view = Make(64, 64, 100, 100);
  view.ZoomAt(4.0, {0.0, 0.0});
  view.PanBy(-10.0, -6.0);  // image x 2.5 at the left edge
  EXPECT_EQ(view.PixelAt({0.0, 0.0}), (PixelIndex{2, 1}));
  EXPECT_EQ(view.PixelAt({1.9, 1.9}), (PixelIndex{2, 1}));
  EXPECT_EQ(view.PixelAt({2.0, 2.0}), (PixelIndex{3, 2}));
  ViewTransform small = Make(8, 8, 100, 100);
  EXPECT_FALSE(small.PixelAt({8.0, 1.0}).has_value());
  EXPECT_FALSE(small.PixelAt({-0.1, 1.0}).has_value());
  // The grid of the zoomed view covers the whole viewport at 1.5 device
  // pixels per widget pixel; its first device pixel's centre is at image
  // position 2.5 + 0.5 / 6.
  const SampleGrid grid = view.SampleGridFor(1.5);
  EXPECT_EQ(grid.width, 150);
  EXPECT_EQ(grid.height, 150);
  EXPECT_DOUBLE_EQ(grid.step, 1.0 / 6.0);
  EXPECT_NEAR(grid.x0 + 0.5 * grid.step, 2.5 + 0.5 / 6.0, 1e-12);
  EXPECT_NEAR(grid.y0, 1.5, 1e-12);
}

}  // namespace
}  // namespace varnock
