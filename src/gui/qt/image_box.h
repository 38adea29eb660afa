// A picture control of the main window: shows one image at its top-left
// corner and reports double clicks. Also the conversions of the engine's
// in-memory pictures into images the window system can draw.
#pragma once

#include <QImage>
#include <QWidget>

#include "platform/image.h"

class TImageBox : public QWidget {
  Q_OBJECT

 public:
  explicit TImageBox(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  void SetPicture(QImage picture);

 signals:
  void DoubleClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
};

// 8-bit palettised and 24-bit pictures as images of the same size and colours.
QImage ToQImage(const varnock::Indexed8Image& image);
QImage ToQImage(const varnock::Rgb24Image& image);
