// How a picture sits in its viewport: zoom, pan and fit. A picture of w x h
// image pixels is drawn at `scale` widget pixels per image pixel with its
// top-left corner at `offset`: widget = image * scale + offset. The rest
// state is 1:1 at the top-left corner, the picture drawn as it is; the fit
// state scales the whole picture into the viewport, centred, and keeps doing
// so when either size changes. Zooming or panning leaves the fit state.
//
// Pan is clamped: along an axis where the scaled picture is larger than the
// viewport it covers the viewport (no empty border appears); along one where
// it is smaller it stays wholly inside.
//
// Pictures are drawn at device pixels (the screen's device pixel ratio
// `dpr`): SampleGridFor gives the image positions of the device pixels the
// picture covers, for renderers that draw the picture at that resolution.
#pragma once

#include <optional>

namespace varnock {

struct ViewPoint {
  double x = 0.0;
  double y = 0.0;
};

struct PixelIndex {
  int x = 0;
  int y = 0;
  bool operator==(const PixelIndex&) const = default;
};

// The device pixels a picture covers in its viewport, and where each one's
// centre lies in the picture: device pixel (i, j) of the grid shows image
// position (x0 + (i + 0.5) * step, y0 + (j + 0.5) * step). The grid's first
// device pixel is (left, top) of the viewport.
struct SampleGrid {
  int left = 0, top = 0;      // device pixels from the viewport's corner
  int width = 0, height = 0;  // device pixels; 0 when nothing is visible
  double x0 = 0.0, y0 = 0.0;  // image position of the grid's corner
  double step = 1.0;          // image pixels per device pixel
};

class ViewTransform {
 public:
  // Zoom limits in widget pixels per image pixel.
  static constexpr double kMinScale = 1.0 / 16.0;
  static constexpr double kMaxScale = 64.0;
  // One wheel notch (120 units) zooms by this factor.
  static constexpr double kWheelFactor = 1.25;

  // The picture's and the viewport's sizes (pixels; not negative). In the fit
  // state the view follows; otherwise the pan is clamped again.
  void SetPicture(int width, int height);
  void SetViewport(int width, int height);
  int PictureWidth() const { return picture_w_; }
  int PictureHeight() const { return picture_h_; }
  int ViewportWidth() const { return view_w_; }
  int ViewportHeight() const { return view_h_; }

  // Back to the rest state: 1:1 at the top-left corner, not fitted.
  void Reset();
  // The fit state on, or off (back to the rest state).
  void SetFit(bool fit);
  bool Fit() const { return fit_; }
  // 1:1 at the top-left corner: the picture is drawn as it is.
  bool AtRest() const { return !fit_ && scale_ == 1.0 && offset_.x == 0.0 && offset_.y == 0.0; }

  // Zooms by factor keeping the image point under `at` (widget pixels) in
  // place; the scale stays within kMinScale..kMaxScale. Leaves the fit state.
  void ZoomAt(double factor, ViewPoint at);
  // A wheel turn of `delta` units (120 a notch, positive away from the user:
  // zoom in) at `at`.
  void WheelAt(int delta, ViewPoint at);
  // Moves the picture by (dx, dy) widget pixels, clamped. Leaves the fit
  // state when it moves anything.
  void PanBy(double dx, double dy);
  // Sets scale and offset as given (clamped), leaving the fit state: for
  // views that share one zoom.
  void SetScaleAndOffset(double scale, ViewPoint offset);

  double Scale() const { return scale_; }
  ViewPoint Offset() const { return offset_; }

  ViewPoint ToImage(ViewPoint widget) const;
  ViewPoint ToWidget(ViewPoint image) const;
  // The image pixel under a widget point, when it lies on the picture.
  std::optional<PixelIndex> PixelAt(ViewPoint widget) const;

  // The device pixels of the viewport the picture covers, at dpr device
  // pixels per widget pixel.
  SampleGrid SampleGridFor(double dpr) const;

 private:
  void ApplyFit();
  void Clamp();

  int picture_w_ = 0, picture_h_ = 0;
  int view_w_ = 0, view_h_ = 0;
  bool fit_ = false;
  double scale_ = 1.0;
  ViewPoint offset_;
};

}  // namespace varnock
