// A picture control: shows one image and reports double clicks. With its view
// controls on, the wheel zooms about the mouse, a middle-button drag pans, and
// the keys F (fit) and 1 (one pixel per pixel) or the right-click menu choose
// the fit state; the mouse position over the picture and right-button drags
// are reported. The rest state draws the image at its top-left corner, one
// widget pixel per image pixel, as the control always did. Also the
// conversions of the engine's in-memory pictures into images the window
// system can draw.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "gui/model/view_transform.h"
#include "platform/image.h"

class TImageBox : public QWidget {
  Q_OBJECT

 public:
  explicit TImageBox(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  void SetPicture(QImage picture);

  // Zoom, pan and fit by mouse and keys; off by default.
  void SetViewControls(bool on);
  // The wheel steps (WheelStepped) instead of zooming; Ctrl+wheel zooms.
  void SetWheelSteps(bool on) { wheel_steps_ = on; }
  // The view for the control's present size (a hidden control gets its
  // resize events only when shown).
  const varnock::ViewTransform& View() const;
  // The fit state: the picture fills the control, centred (off: the rest
  // state, 1:1 at the corner).
  void SetFit(bool fit);
  bool Fit() const { return view_.Fit(); }
  // Zoom and pan as another view's (shared zoom); emits nothing.
  void SetScaleAndOffset(double scale, varnock::ViewPoint offset);

  // Draws the picture at device pixels: given the view and the device pixel
  // ratio, returns an image of the grid's size (SampleGridFor) or a null
  // image, when the picture itself is to be drawn (scaled). Asked again only
  // after InvalidateDetail, SetPicture or a change of the grid.
  using DetailSource = std::function<QImage(const varnock::ViewTransform&, double dpr)>;
  void SetDetailSource(DetailSource source);
  void InvalidateDetail();
  // Marks drawn over the picture, in image coordinates (a cross-hair).
  void SetCrossHair(bool on, QPointF image_point = QPointF());

 signals:
  void DoubleClicked();
  // The user zoomed, panned or changed the fit state.
  void ViewChanged();
  // The mouse moved over the control: the image position under it (may lie
  // off the picture); Left when it left the control.
  void MouseMovedOver(QPointF image_point);
  void MouseLeft();
  // A left click (press and release without a drag) at an image position.
  void Clicked(QPointF image_point);
  // A right-button drag: the move since its start, in widget pixels;
  // finished at the release.
  void RightDragged(QPoint delta, bool finished);
  // Wheel notches (positive away from the user) when the wheel steps.
  void WheelStepped(int steps);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void ShowViewMenu(const QPoint& global);
  QPointF ImagePoint(const QPointF& widget) const;

  QImage picture_;
  mutable varnock::ViewTransform view_;
  bool view_controls_ = false;
  bool wheel_steps_ = false;
  int wheel_rest_ = 0;  // wheel units not yet a whole notch

  DetailSource detail_source_;
  QImage detail_;  // the last detail image
  bool detail_valid_ = false;
  varnock::SampleGrid detail_grid_;
  double detail_dpr_ = 0.0;

  bool cross_hair_ = false;
  QPointF cross_point_;

  // Mouse state: the button held and where it went down.
  Qt::MouseButton held_ = Qt::NoButton;
  QPointF press_at_;
  QPointF last_at_;
  bool dragged_ = false;
};

// 8-bit palettised and 24-bit pictures as images of the same size and colours.
QImage ToQImage(const varnock::Indexed8Image& image);
QImage ToQImage(const varnock::Rgb24Image& image);
// A grey picture (top row first) as an 8-bit grey image.
QImage GreyQImage(int width, int height, const uint8_t* grey);
