/*
 * Shows one picture in a widget and turns mouse, wheel and key input into changes of a view
 * transform or into signals. Painting prefers an image from the detail source, cached with the
 * sample grid and pixel ratio it was made for, and falls back to the stored picture drawn at the
 * view's scale and offset. Painting, position lookup and input share the one view, so its viewport
 * must match the widget's size before positions are converted. The converters at the end copy
 * in-memory pictures into QImages row by row.
 */
#include "gui/qt/image_box.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>
#include <cstring>

namespace {

bool SameGrid(const varnock::SampleGrid& a, const varnock::SampleGrid& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
         a.x0 == b.x0 && a.y0 == b.y0 && a.step == b.step;
}

// A move of more than this many pixels makes a press a drag.
constexpr double kDragSlack = 3.0;

}  // namespace

TImageBox::TImageBox(QWidget* parent) : QWidget(parent) {}

void TImageBox::SetPicture(QImage picture) {
  picture_ = std::move(picture);
  // The sizes come from the member, since the parameter has been moved from.
  view_.SetPicture(picture_.width(), picture_.height());
  detail_valid_ = false;
  update();
}

const varnock::ViewTransform& TImageBox::View() const {
  // The view is mutable so that this const getter can update it; the bare (void)View() calls are
  // made for this effect alone.
  if (view_.ViewportWidth() != width() || view_.ViewportHeight() != height()) {
    view_.SetViewport(width(), height());
  }
  return view_;
}

void TImageBox::SetViewControls(bool on) {
  view_controls_ = on;
  // Without tracking, Qt sends moves only while a button is down, and MouseMovedOver would stop
  // between drags.
  setMouseTracking(on);
  setFocusPolicy(on ? Qt::ClickFocus : Qt::NoFocus);
}

void TImageBox::SetFit(bool fit) {
  view_.SetViewport(width(), height());
  view_.SetFit(fit);
  update();
}

void TImageBox::SetScaleAndOffset(double scale, varnock::ViewPoint offset) {
  (void)View();
  view_.SetScaleAndOffset(scale, offset);
  update();
}

void TImageBox::SetDetailSource(DetailSource source) {
  detail_source_ = std::move(source);
  InvalidateDetail();
}

void TImageBox::InvalidateDetail() {
  detail_valid_ = false;
  update();
}

void TImageBox::SetCrossHair(bool on, QPointF image_point) {
  cross_hair_ = on;
  cross_point_ = image_point;
  update();
}

QPointF TImageBox::ImagePoint(const QPointF& widget) const {
  const varnock::ViewPoint p = View().ToImage({widget.x(), widget.y()});
  return QPointF(p.x, p.y);
}

void TImageBox::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  (void)View();  // the viewport follows the control's size
  const double dpr = devicePixelRatioF();
  bool drawn = false;
  if (detail_source_) {
    const varnock::SampleGrid grid = view_.SampleGridFor(dpr);
    if (!detail_valid_ || dpr != detail_dpr_ || !SameGrid(grid, detail_grid_)) {
      detail_ = detail_source_(view_, dpr);
      if (!detail_.isNull()) detail_.setDevicePixelRatio(dpr);
      // A null answer is cached too, so a source that declines is not asked again at every
      // repaint.
      detail_valid_ = true;
      detail_grid_ = grid;
      detail_dpr_ = dpr;
    }
    if (!detail_.isNull()) {
      // The grid counts device pixels and the painter widget units: a left of 30 at ratio 2 is
      // drawn at 15.
      painter.drawImage(QPointF(grid.left / dpr, grid.top / dpr), detail_);
      drawn = true;
    }
  }
  if (!drawn) {
    if (view_.AtRest() && dpr == 1.0) {
      painter.drawImage(0, 0, picture_);
    } else {
      // Magnified a few device pixels per pixel the picture is interpolated
      // (no blocks of equal pixels); further in, its pixels show as squares.
      const double device_scale = view_.Scale() * dpr;
      // A view scale of 2 at ratio 1.5 gives 3 and is smoothed; at ratio 2 it gives 4 and shows
      // squares. Reductions are smoothed too.
      painter.setRenderHint(QPainter::SmoothPixmapTransform,
                            device_scale < 4.0 && device_scale != 1.0);
      painter.save();
      painter.translate(view_.Offset().x, view_.Offset().y);
      painter.scale(view_.Scale(), view_.Scale());
      painter.drawImage(0, 0, picture_);
      painter.restore();
    }
  }
  if (cross_hair_) {
    const varnock::ViewPoint at = view_.ToWidget({cross_point_.x(), cross_point_.y()});
    QPen pen(QColor(255, 200, 0));
    pen.setCosmetic(true);
    painter.setPen(pen);
    // Across the picture only.
    const varnock::ViewPoint a = view_.ToWidget({0.0, 0.0});
    const varnock::ViewPoint b = view_.ToWidget(
        {static_cast<double>(picture_.width()), static_cast<double>(picture_.height())});
    painter.setClipRect(QRectF(QPointF(a.x, a.y), QPointF(b.x, b.y)));
    painter.drawLine(QPointF(a.x, at.y), QPointF(b.x, at.y));
    painter.drawLine(QPointF(at.x, a.y), QPointF(at.x, b.y));
  }
}

void TImageBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  view_.SetViewport(width(), height());
}

void TImageBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit DoubleClicked();
  // The base handler calls mousePressEvent, so the second press counts as held and its release can
  // emit Clicked again.
  QWidget::mouseDoubleClickEvent(event);
}

void TImageBox::mousePressEvent(QMouseEvent* event) {
  // The first button down owns the gesture; others pressed meanwhile are ignored until it is
  // released.
  if (held_ == Qt::NoButton) {
    held_ = event->button();
    press_at_ = event->position();
    last_at_ = press_at_;
    dragged_ = false;
  }
  QWidget::mousePressEvent(event);
}

void TImageBox::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (held_ != Qt::NoButton) {
    const QPointF moved = at - press_at_;
    // The flag stays set until the next gesture: a move of 4 pixels and back is still a drag, not
    // a click.
    if (std::abs(moved.x()) > kDragSlack || std::abs(moved.y()) > kDragSlack) dragged_ = true;
    if (held_ == Qt::MiddleButton && view_controls_) {
      (void)View();
      // Panning adds the move since the last event, while a right drag reports the whole move
      // since the press.
      view_.PanBy(at.x() - last_at_.x(), at.y() - last_at_.y());
      update();
      emit ViewChanged();
    } else if (held_ == Qt::RightButton && dragged_) {
      emit RightDragged(moved.toPoint(), false);
    }
    last_at_ = at;
  }
  emit MouseMovedOver(ImagePoint(at));
  QWidget::mouseMoveEvent(event);
}

void TImageBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == held_) {
    const QPointF at = event->position();
    if (held_ == Qt::RightButton) {
      if (dragged_) {
        emit RightDragged((at - press_at_).toPoint(), true);
      } else if (view_controls_) {
        ShowViewMenu(event->globalPosition().toPoint());
      }
    } else if (held_ == Qt::LeftButton && !dragged_) {
      emit Clicked(ImagePoint(at));
    }
    held_ = Qt::NoButton;
  }
  QWidget::mouseReleaseEvent(event);
}

void TImageBox::wheelEvent(QWheelEvent* event) {
  if (!view_controls_) {
    QWidget::wheelEvent(event);
    return;
  }
  const int delta = event->angleDelta().y();
  if (wheel_steps_ && !(event->modifiers() & Qt::ControlModifier)) {
    wheel_rest_ += delta;
    // Division truncates towards zero, so both directions work alike: three deltas of -50 add up
    // to -150, which emits -1 step and keeps -30.
    const int steps = wheel_rest_ / 120;
    wheel_rest_ -= steps * 120;
    if (steps != 0) emit WheelStepped(steps);
  } else {
    const QPointF at = event->position();
    (void)View();
    view_.WheelAt(delta, {at.x(), at.y()});
    update();
    emit ViewChanged();
  }
  event->accept();
}

void TImageBox::keyPressEvent(QKeyEvent* event) {
  if (view_controls_ && event->modifiers() == Qt::NoModifier &&
      (event->key() == Qt::Key_F || event->key() == Qt::Key_1)) {
    // F toggles the fit state, while 1 makes the argument false and so turns it off. SetFit emits
    // nothing itself, so the user's change is announced here.
    SetFit(event->key() == Qt::Key_F && !Fit());
    emit ViewChanged();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TImageBox::leaveEvent(QEvent* event) {
  emit MouseLeft();
  QWidget::leaveEvent(event);
}

void TImageBox::ShowViewMenu(const QPoint& global) {
  auto* menu = new QMenu(this);
  QAction* fit = menu->addAction("Fit");
  fit->setCheckable(true);
  fit->setChecked(Fit());
  QAction* actual = menu->addAction("Actual size");
  connect(fit, &QAction::triggered, this, [this](bool on) {
    SetFit(on);
    emit ViewChanged();
  });
  connect(actual, &QAction::triggered, this, [this] {
    SetFit(false);
    emit ViewChanged();
  });
  // popup() returns at once, so the menu lives on the heap and deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(global);
}

QImage ToQImage(const varnock::Indexed8Image& image) {
  if (image.width <= 0 || image.height <= 0) return QImage();
  QImage result(image.width, image.height, QImage::Format_Indexed8);
  QList<QRgb> colours(256);
  // The top byte is forced to full alpha, whatever the palette entry holds there.
  for (int i = 0; i < 256; ++i) colours[i] = 0xFF000000u | image.palette[i];
  result.setColorTable(colours);
  for (int y = 0; y < image.height; ++y) {
    // Source rows are packed, but QImage pads its rows to 4 bytes (a width of 93 takes 96), so one
    // copy of the whole block would skew the picture.
    std::memcpy(result.scanLine(y), image.pixels.data() + static_cast<size_t>(y) * image.width,
                static_cast<size_t>(image.width));
  }
  return result;
}

QImage ToQImage(const varnock::Rgb24Image& image) {
  if (image.width <= 0 || image.height <= 0) return QImage();
  QImage result(image.width, image.height, QImage::Format_BGR888);
  const size_t row_bytes = static_cast<size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(result.scanLine(y), image.bgr.data() + static_cast<size_t>(y) * row_bytes,
                row_bytes);
  }
  return result;
}

// The buffer must hold width times height bytes; the result is a copy and does not refer to it
// afterwards.
QImage GreyQImage(int width, int height, const uint8_t* grey) {
  if (width <= 0 || height <= 0) return QImage();
  QImage result(width, height, QImage::Format_Grayscale8);
  for (int y = 0; y < height; ++y) {
    std::memcpy(result.scanLine(y), grey + static_cast<size_t>(y) * width,
                static_cast<size_t>(width));
  }
  return result;
}
