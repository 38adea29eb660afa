#include "gui/qt/image_box.h"

#include <QMouseEvent>
#include <QPainter>
#include <cstring>

TImageBox::TImageBox(QWidget* parent) : QWidget(parent) {}

void TImageBox::SetPicture(QImage picture) {
  picture_ = std::move(picture);
  update();
}

void TImageBox::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, picture_);
}

void TImageBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit DoubleClicked();
  QWidget::mouseDoubleClickEvent(event);
}

QImage ToQImage(const varnock::Indexed8Image& image) {
  if (image.width <= 0 || image.height <= 0) return QImage();
  QImage result(image.width, image.height, QImage::Format_Indexed8);
  QList<QRgb> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = 0xFF000000u | image.palette[i];
  result.setColorTable(colours);
  for (int y = 0; y < image.height; ++y) {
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
