// The projection viewer: one loaded projection at a time, either the original
// 8-bit image or the filtered image mapped to grey levels, at one screen pixel
// per image pixel. A small stay-on-top tool window; closing it only hides it.
#pragma once

#include <QWidget>

#include "gui/qt/anchors.h"
#include "gui/qt/image_box.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QSlider;

class TPVForm : public QWidget {
  Q_OBJECT

 public:
  explicit TPVForm(QWidget* parent = nullptr);
  ~TPVForm() override;

  // After every setup load: the track bar covers the loaded projections, the
  // window is fitted to their size and the current one is drawn.
  void RefreshProjectionViewer();
  // Makes the picture w x h, growing the window as needed; a narrow picture
  // keeps the design width, a short one shrinks the window below its design
  // height.
  void FitToProjectionSize(int w, int h);

  void TBangChange();
  void CBoimgClick();
  // Draws projection `index` (sorted position) into picture; 0 drawn,
  // 1 nothing drawn (no such projection), the picture then keeps its content.
  [[nodiscard]] int ShowProjection(TImageBox* picture, bool unfiltered, bool common_gain,
                                   int index);

  // Controls, named as on the form.
  QGroupBox* GBimg = nullptr;
  TImageBox* img = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* LblAng = nullptr;
  QSlider* TBang = nullptr;
  QCheckBox* CBoimg = nullptr;
  QCheckBox* CBgainm = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // GBimg takes the size w x h, the picture following its anchors.
  void SetImageBoxSize(int w, int h);
  // The mouse over the picture: its pixel and grey value (and the filtered
  // value) in the main window's readout panel.
  void ImgMouseMove(QPointF image_point);

  TAnchors anchors_;
  bool placed_ = false;
};

extern TPVForm* PVForm;
