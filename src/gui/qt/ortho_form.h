// View > "Orthogonal views": the three axis-aligned planes through one point
// of the volume, linked by a cross-hair. A left click on a plane moves the
// point there, the wheel steps through that plane's axis, Ctrl+wheel zooms
// (all three planes share zoom and pan), a right-button drag sets
// window/level (shared with the main window's slice). Follows the volume while
// a reconstruction publishes it. The value under the mouse shows in the
// window's status bar.
#pragma once

#include <QWidget>

#include "gui/model/volume_view.h"

class QCheckBox;
class QLabel;
class QStatusBar;
class TImageBox;
class TSliceLook;

class TOrthoForm : public QWidget {
  Q_OBJECT

 public:
  TOrthoForm(TSliceLook* look, QWidget* parent);

  // Draws the three planes from the published volume (nothing without one).
  void Refresh();
  const varnock::OrthoViews& Model() const { return model_; }

  // Controls: the planes axial, coronal, sagittal (OrthoPlane order).
  TImageBox* Plane[3] = {};
  QLabel* Caption[3] = {};
  QCheckBox* CBfit = nullptr;
  QLabel* LblPoint = nullptr;
  QLabel* LblWindow = nullptr;  // the window/level in use
  QStatusBar* SB = nullptr;
  QLabel* SBreadout = nullptr;

 private:
  void ShareView(int from);
  void MouseOver(int plane, QPointF image_point);

  TSliceLook* look_;
  varnock::OrthoViews model_;
};
