/*
 * Keeps the scale and offset that place a picture in its viewport and converts points between the
 * two. Changes of size, zoom or pan end in ApplyFit or Clamp, which bring the offset back within
 * its limits. ToImage divides by scale_, so the scale has to stay positive, as the clamping to
 * kMinScale..kMaxScale ensures. SampleGridFor carries the same mapping on to device pixels.
 */
#include "gui/model/view_transform.h"

#include <algorithm>
#include <cmath>

namespace varnock {

void ViewTransform::SetPicture(int width, int height) {
  picture_w_ = std::max(width, 0);
  picture_h_ = std::max(height, 0);
  if (fit_) {
    ApplyFit();
  } else {
    Clamp();
  }
}

void ViewTransform::SetViewport(int width, int height) {
  view_w_ = std::max(width, 0);
  view_h_ = std::max(height, 0);
  if (fit_) {
    ApplyFit();
  } else {
    Clamp();
  }
}

void ViewTransform::Reset() {
  fit_ = false;
  scale_ = 1.0;
  offset_ = ViewPoint{};
  Clamp();
}

void ViewTransform::SetFit(bool fit) {
  if (!fit) {
    Reset();
    return;
  }
  fit_ = true;
  ApplyFit();
}

void ViewTransform::ApplyFit() {
  // Avoids dividing by an empty size; fit_ stays set, so the fit takes effect once both sizes are
  // known.
  if (picture_w_ <= 0 || picture_h_ <= 0 || view_w_ <= 0 || view_h_ <= 0) {
    scale_ = 1.0;
    offset_ = ViewPoint{};
    return;
  }
  // The smaller ratio lets the whole picture in: 800 x 600 in a 400 x 400 viewport gives 0.5 and
  // the offset (0, 50).
  scale_ = std::clamp(std::min(static_cast<double>(view_w_) / picture_w_,
                               static_cast<double>(view_h_) / picture_h_),
                      kMinScale, kMaxScale);
  offset_.x = (view_w_ - picture_w_ * scale_) / 2.0;
  offset_.y = (view_h_ - picture_h_ * scale_) / 2.0;
}

void ViewTransform::Clamp() {
  auto clamp_axis = [](double offset, double picture, double view) {
    const double free = view - picture;  // negative when the picture is larger
    // The bounds swap with the sign of free: a picture of 300 in a view of 200 may sit at -100..0,
    // one of 150 at 0..50.
    return free >= 0.0 ? std::clamp(offset, 0.0, free) : std::clamp(offset, free, 0.0);
  };
  offset_.x = clamp_axis(offset_.x, picture_w_ * scale_, view_w_);
  offset_.y = clamp_axis(offset_.y, picture_h_ * scale_, view_h_);
}

void ViewTransform::ZoomAt(double factor, ViewPoint at) {
  // Written as a negation so that NaN is refused too.
  if (!(factor > 0.0) || !std::isfinite(factor)) return;
  // Must be taken before scale_ changes, as ToImage uses the old scale.
  const ViewPoint image = ToImage(at);
  fit_ = false;
  scale_ = std::clamp(scale_ * factor, kMinScale, kMaxScale);
  // Solves widget = image * scale + offset for the offset: doubling from rest at x = 100 gives 100
  // - 200 = -100. Clamp may then shift the point near an edge.
  offset_.x = at.x - image.x * scale_;
  offset_.y = at.y - image.y * scale_;
  Clamp();
}

void ViewTransform::WheelAt(int delta, ViewPoint at) {
  if (delta == 0) return;
  // Part notches add up: a delta of 60 zooms by the square root of 1.25, so two of them make one
  // notch.
  ZoomAt(std::pow(kWheelFactor, delta / 120.0), at);
}

void ViewTransform::PanBy(double dx, double dy) {
  const ViewPoint before = offset_;
  offset_.x += dx;
  offset_.y += dy;
  Clamp();
  // Compared after clamping, so a pan that the limits undo keeps the fit state.
  if (offset_.x != before.x || offset_.y != before.y) fit_ = false;
}

void ViewTransform::SetScaleAndOffset(double scale, ViewPoint offset) {
  fit_ = false;
  scale_ = std::isfinite(scale) ? std::clamp(scale, kMinScale, kMaxScale) : 1.0;
  offset_ = offset;
  Clamp();
}

ViewPoint ViewTransform::ToImage(ViewPoint widget) const {
  return {(widget.x - offset_.x) / scale_, (widget.y - offset_.y) / scale_};
}

ViewPoint ViewTransform::ToWidget(ViewPoint image) const {
  return {image.x * scale_ + offset_.x, image.y * scale_ + offset_.y};
}

std::optional<PixelIndex> ViewTransform::PixelAt(ViewPoint widget) const {
  const ViewPoint image = ToImage(widget);
  // Floor, not truncation, which would turn -0.5 into pixel 0.
  const double x = std::floor(image.x), y = std::floor(image.y);
  if (x < 0.0 || y < 0.0 || x >= picture_w_ || y >= picture_h_) return std::nullopt;
  return PixelIndex{static_cast<int>(x), static_cast<int>(y)};
}

SampleGrid ViewTransform::SampleGridFor(double dpr) const {
  SampleGrid grid;
  if (!(dpr > 0.0) || picture_w_ <= 0 || picture_h_ <= 0) return grid;
  // The picture's extent in the viewport, widget pixels, then device pixels
  // (whole pixels the picture reaches into).
  const double left = std::max(0.0, offset_.x);
  const double top = std::max(0.0, offset_.y);
  const double right = std::min<double>(view_w_, offset_.x + picture_w_ * scale_);
  const double bottom = std::min<double>(view_h_, offset_.y + picture_h_ * scale_);
  if (right <= left || bottom <= top) return grid;
  // A small tolerance keeps exact products (2 x 128.0) from rounding outward.
  constexpr double kEps = 1e-9;
  const int d_left = static_cast<int>(std::floor(left * dpr + kEps));
  const int d_top = static_cast<int>(std::floor(top * dpr + kEps));
  const int d_right = static_cast<int>(std::ceil(right * dpr - kEps));
  const int d_bottom = static_cast<int>(std::ceil(bottom * dpr - kEps));
  grid.left = d_left;
  grid.top = d_top;
  grid.width = std::max(0, d_right - d_left);
  grid.height = std::max(0, d_bottom - d_top);
  grid.step = 1.0 / (scale_ * dpr);
  // Taken from the rounded device pixel, so it can lie just outside the picture: offset 1, dpr 1.5
  // and scale 1 give d_left 1 and x0 = 1 / 1.5 - 1 = -0.33.
  grid.x0 = (d_left / dpr - offset_.x) / scale_;
  grid.y0 = (d_top / dpr - offset_.y) / scale_;
  return grid;
}

}  // namespace varnock
