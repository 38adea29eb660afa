// Looking closer at the main window's slice pictures: zoom, pan and fit of
// both pictures, the slice drawn at device pixels whenever it is not shown one
// pixel per pixel, window/level beside threshold and gamma (the check box
// "Window/level" with its width and level fields, or a right-button drag on
// the slice), the value under the mouse in a status-bar panel, and the
// orthogonal views window. The main window owns one and tells it when it has
// shown new slice pictures.
#pragma once

#include <QObject>
#include <QPointF>
#include <QString>

#include "gui/model/volume_view.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class TMForm;
class TImageBox;
class TOrthoForm;

class TSliceLook : public QObject {
  Q_OBJECT

 public:
  explicit TSliceLook(TMForm* form);
  ~TSliceLook() override;

  // The main window has shown new slice pictures (a control moved, a
  // publication of the volume, the end of processing).
  void PicturesShown();
  // Places a slice picture control (imga, imgb): in the fit state it fills
  // its group box (call again after the group has changed size), otherwise
  // it takes the picture's size.
  void PlacePicture(TImageBox* box);
  // View > "Orthogonal views".
  void ShowOrthoViews();
  TOrthoForm* OrthoViews() const { return ortho_; }

  // Window/level, shared by the slice and the orthogonal views.
  const varnock::WindowLevel& Window() const { return window_; }
  // Switches window/level on (the whole range of the volume's values when it
  // has none yet) or off.
  void SetWindowOn(bool on);
  void SetWindow(double width, double level);
  // A right-button drag of delta widget pixels since its start.
  void DragWindow(QPoint delta, bool finished);
  // The range of the shown volume's values (units) and whether they are
  // attenuation; false when no volume is published.
  bool UnitsRange(double* low, double* high, bool* attenuation) const;
  // The FDK method is the setup's method (intermediate volumes carry
  // attenuation).
  static bool FdkMethod();

  // Texts of the readout panel (hidden while empty).
  void ShowReadout(const QString& text);

  QCheckBox* CBwl = nullptr;     // "Window/level"
  QLineEdit* EWwidth = nullptr;  // window width, units
  QLineEdit* EWlevel = nullptr;  // window level, units
  QLabel* SBreadout = nullptr;   // status-bar panel: the value under the mouse

 private:
  void WindowChanged();
  void ShowWindowFields();
  void ApplyWindowFields();
  void SliceMouseMoved(QPointF image_point);
  void OrientationMouseMoved(QPointF image_point);

  TMForm* form_;
  TOrthoForm* ortho_ = nullptr;
  varnock::WindowLevel window_;
  bool window_attenuation_ = false;  // the units window_ was set in
  varnock::WindowLevel drag_start_;
  bool dragging_ = false;
};
