/*
 * Manages how the slice is shown: window/level, zoomed detail, mouse readouts and the orthogonal
 * views. The check box, the number fields and right drags lead to SetWindowOn() or SetWindow(),
 * which update window_, rewrite the fields and end in WindowChanged() to redraw.
 * window_attenuation_ records the units window_ was set in, so PicturesShown() can start over when
 * a volume in other units appears. Volume data is read under a short VolumeReadLock, and code that
 * maps picture pixels to voxels first checks that the volume still has the picture's size.
 */
#include "gui/qt/slice_look.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSlider>
#include <QStatusBar>
#include <cmath>

#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "gui/qt/ortho_form.h"
#include "setup/engine_data.h"
#include "setup/slice_state.h"

using varnock::GreyMap;
using varnock::GreyPicture;
using varnock::SliceGeometry;
using varnock::ViewTransform;
using varnock::VolumeReadLock;

namespace {

// Six significant digits, so a field can show a rounded value: 1234567 reads 1.23457e+06.
// ApplyWindowFields() then takes the rounded text as the new value.
QString Number(double value) {
  return QString::number(value, 'g', 6);
}

// A real number typed with either separator; nullopt for any other text.
std::optional<double> ParseNumber(const QString& text) {
  QString t = text.trimmed();
  t.replace(',', '.');
  bool ok = false;
  const double v = t.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

TSliceLook::TSliceLook(TMForm* form) : QObject(form), form_(form) {
  // Window/level on the row of "Main axis mode", under threshold and gamma.
  CBwl = new QCheckBox("Window/level", form->GBslice);
  CBwl->setObjectName("CBwl");
  CBwl->adjustSize();
  CBwl->move(276, 128);
  auto* width_label = new QLabel("W:", form->GBslice);
  width_label->move(376, 130);
  EWwidth = new QLineEdit(form->GBslice);
  EWwidth->setObjectName("EWwidth");
  EWwidth->setGeometry(392, 126, 60, 21);
  auto* level_label = new QLabel("L:", form->GBslice);
  level_label->move(458, 130);
  EWlevel = new QLineEdit(form->GBslice);
  EWlevel->setObjectName("EWlevel");
  EWlevel->setGeometry(472, 126, 60, 21);
  const QString tip =
      "Window/level: values from level - width/2 (black) to level + width/2 (white).\n"
      "Drag with the right mouse button on the slice: right/left widens/narrows,\n"
      "down/up raises/lowers the level. With the FDK method in attenuation units.";
  for (QWidget* w : {static_cast<QWidget*>(CBwl), static_cast<QWidget*>(EWwidth),
                     static_cast<QWidget*>(EWlevel)}) {
    w->setToolTip(tip);
  }
  connect(CBwl, &QCheckBox::toggled, this, [this](bool on) { SetWindowOn(on); });
  connect(EWwidth, &QLineEdit::returnPressed, this, [this] { ApplyWindowFields(); });
  connect(EWlevel, &QLineEdit::returnPressed, this, [this] { ApplyWindowFields(); });

  SBreadout = new QLabel(form->SB);
  SBreadout->setObjectName("SBreadout");
  SBreadout->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  SBreadout->setLineWidth(1);
  SBreadout->hide();
  form->SB->addPermanentWidget(SBreadout);

  const QString view_tip = "Wheel: zoom; middle button: pan; F or right click: fit; 1: actual size";
  for (TImageBox* box : {form->imga, form->imgb}) {
    box->SetViewControls(true);
    box->setToolTip(view_tip);
    connect(box, &TImageBox::ViewChanged, this, [this, box] { PlacePicture(box); });
    connect(box, &TImageBox::MouseLeft, this, [this] { ShowReadout(QString()); });
  }
  connect(form->imga, &TImageBox::MouseMovedOver, this, [this](QPointF p) { SliceMouseMoved(p); });
  connect(form->imgb, &TImageBox::MouseMovedOver, this,
          [this](QPointF p) { OrientationMouseMoved(p); });
  connect(form->imga, &TImageBox::RightDragged, this,
          [this](QPoint delta, bool finished) { DragWindow(delta, finished); });

  // The slice at device pixels: whenever it is not drawn one pixel per pixel
  // as the slice renderer made it, or window/level is on.
  form->imga->SetDetailSource([this](const ViewTransform& view, double dpr) -> QImage {
    if (view.AtRest() && dpr == 1.0 && !window_.on) return QImage();
    if (form_->PreviewShown()) return QImage();  // the picture is not the volume's
    const int n = form_->imga->Picture().width();
    const SliceGeometry slice{n, form_->TByps->value(), form_->TBsang->value(),
                              form_->CBmax->isChecked()};
    const varnock::SampleGrid grid = view.SampleGridFor(dpr);
    GreyPicture picture;
    {
      const VolumeReadLock lock(FdkMethod());
      // A volume of another size no longer matches the picture on screen, so no detail is drawn
      // for it.
      if (lock.Samples().n != n || n <= 0) return QImage();
      GreyMap map;
      varnock::BuildGreyMap(varnock::SliceThreshold(), varnock::SliceGamma(), window_, &map);
      varnock::SampleSlice(lock.Samples(), slice, grid, map, &picture);
    }
    return GreyQImage(picture.width, picture.height, picture.grey.data());
  });
}

TSliceLook::~TSliceLook() = default;

// Goes into each VolumeReadLock here and in TOrthoForm, so the readers agree on the method
// currently set up.
bool TSliceLook::FdkMethod() {
  return varnock::GetEngineData().setup.method == 1;
}

// Returns false without a volume and leaves all three outputs untouched, so callers preset the
// range they want to fall back on, such as 0 to 256.
bool TSliceLook::UnitsRange(double* low, double* high, bool* attenuation) const {
  const VolumeReadLock lock(FdkMethod());
  const varnock::VolumeSamples& s = lock.Samples();
  if (s.n <= 0) return false;
  *attenuation = s.Attenuation();
  *low = s.Attenuation() ? s.lo : 0.0;
  *high = s.Attenuation() ? s.hi : 256.0;
  return true;
}

void TSliceLook::SetWindowOn(bool on) {
  // A click has already changed CBwl when this runs, so both the box and window_.on must match
  // before returning; testing the box alone would ignore clicks.
  if (on == window_.on && CBwl->isChecked() == on) return;
  if (on) {
    double low = 0.0, high = 256.0;
    bool attenuation = false;
    (void)UnitsRange(&low, &high, &attenuation);
    const bool fields_empty = EWwidth->text().isEmpty() || EWlevel->text().isEmpty();
    // Switching on again brings back the previous window. An empty field, as at first use, or a
    // change of units starts from the volume's full range.
    if (fields_empty || attenuation != window_attenuation_) {
      window_ = varnock::FullRangeWindow(low, high);
      window_attenuation_ = attenuation;
    }
    window_.on = true;
  } else {
    window_.on = false;
  }
  if (CBwl->isChecked() != on) {
    const QSignalBlocker block(CBwl);
    CBwl->setChecked(on);
  }
  ShowWindowFields();
  WindowChanged();
}

// A width of zero or less keeps the old one, while level is taken as given. Setting values also
// switches window/level on.
void TSliceLook::SetWindow(double width, double level) {
  window_.width = width > 0.0 ? width : window_.width;
  window_.level = level;
  if (!window_.on) {
    // Just the units are wanted here; the range is discarded. Recording them keeps PicturesShown()
    // from taking the new values for those of another kind of volume.
    double low = 0.0, high = 0.0;
    (void)UnitsRange(&low, &high, &window_attenuation_);
    window_.on = true;
    const QSignalBlocker block(CBwl);
    CBwl->setChecked(true);
  }
  ShowWindowFields();
  WindowChanged();
}

// Enter in either field applies both, each checked on its own: "abc" for W and "40" for L keeps
// the width and sets the level to 40.
void TSliceLook::ApplyWindowFields() {
  const std::optional<double> width = ParseNumber(EWwidth->text());
  const std::optional<double> level = ParseNumber(EWlevel->text());
  // Text that is not a number keeps the value in use.
  SetWindow(width && *width > 0.0 ? *width : window_.width, level ? *level : window_.level);
}

void TSliceLook::DragWindow(QPoint delta, bool finished) {
  if (!dragging_) {
    if (!window_.on) SetWindowOn(true);
    drag_start_ = window_;
    dragging_ = true;
  }
  double low = 0.0, high = 256.0;
  bool attenuation = false;
  if (!UnitsRange(&low, &high, &attenuation)) high = 256.0, low = 0.0;
  // delta is applied to the window saved at the start, not to the current one, so it has to be the
  // whole distance dragged: 10 and then 15 pixels means 15 in total.
  const varnock::WindowLevel w =
      varnock::DragWindowLevel(drag_start_, delta.x(), delta.y(), high - low);
  SetWindow(w.width, w.level);
  if (finished) dragging_ = false;
}

void TSliceLook::ShowWindowFields() {
  EWwidth->setText(Number(window_.width));
  EWlevel->setText(Number(window_.level));
}

// A hidden orthogonal window is skipped, because ShowOrthoViews() refreshes it when it is shown
// again.
void TSliceLook::WindowChanged() {
  form_->imga->InvalidateDetail();
  if (ortho_ != nullptr && ortho_->isVisible()) ortho_->Refresh();
}

void TSliceLook::PlacePicture(TImageBox* box) {
  if (box->Fit()) {
    // The group's inner area, from the picture's design place in it.
    const QRect inner = box->parentWidget()->rect().adjusted(6, 14, -6, -6);
    box->setGeometry(inner);
  } else if (box->size() != box->Picture().size() && !box->Picture().isNull()) {
    box->resize(box->Picture().size());
  }
}

void TSliceLook::PicturesShown() {
  if (window_.on) {
    // A volume of other units (a run of another method, an opened file)
    // starts again from its whole range.
    double low = 0.0, high = 256.0;
    bool attenuation = false;
    // UnitsRange() has to succeed first: without a volume, attenuation stays false and could look
    // like a change of units.
    if (UnitsRange(&low, &high, &attenuation) && attenuation != window_attenuation_) {
      window_ = varnock::FullRangeWindow(low, high);
      window_attenuation_ = attenuation;
      ShowWindowFields();
    }
  }
  for (TImageBox* box : {form_->imga, form_->imgb}) {
    if (box->Fit()) PlacePicture(box);
  }
  if (ortho_ != nullptr && ortho_->isVisible()) ortho_->Refresh();
}

// The window is created at first use and then kept; form_, as its parent, deletes it.
void TSliceLook::ShowOrthoViews() {
  if (ortho_ == nullptr) ortho_ = new TOrthoForm(this, form_);
  ortho_->show();
  ortho_->raise();
  ortho_->Refresh();
}

// Empty text hides the panel. The projection viewer shares it with the two pictures of the main
// form.
void TSliceLook::ShowReadout(const QString& text) {
  SBreadout->setText(text);
  SBreadout->setVisible(!text.isEmpty());
}

void TSliceLook::SliceMouseMoved(QPointF image_point) {
  TImageBox* box = form_->imga;
  if (form_->PreviewShown() || box->Picture().isNull()) {
    ShowReadout(QString());
    return;
  }
  const int n = box->Picture().width();
  const SliceGeometry slice{n, form_->TByps->value(), form_->TBsang->value(),
                            form_->CBmax->isChecked()};
  const std::optional<varnock::PixelIndex> pixel =
      box->View().PixelAt(box->View().ToWidget({image_point.x(), image_point.y()}));
  std::optional<varnock::VoxelIndex> voxel;
  // Looks up the pixel's middle, so pixel (10, 20) is taken at (10.5, 20.5). Without a pixel or a
  // voxel, text stays empty and the readout is cleared.
  if (pixel) {
    voxel =
        varnock::NearestVoxel(varnock::SlicePointAt(slice, {pixel->x + 0.5, pixel->y + 0.5}), n);
  }
  QString text;
  if (voxel) {
    const VolumeReadLock lock(FdkMethod());
    const varnock::VolumeSamples& s = lock.Samples();
    if (s.n == n) {
      text = QString::fromStdString(
          varnock::VoxelReadout(*voxel, s.Value(voxel->x, voxel->y, voxel->z), s.Attenuation()));
    }
  }
  ShowReadout(text);
}

// Reads the grey value from the picture itself, so no volume lock is needed.
void TSliceLook::OrientationMouseMoved(QPointF image_point) {
  const QImage& shown = form_->imgb->Picture();
  const int c = static_cast<int>(std::floor(image_point.x()));
  const int r = static_cast<int>(std::floor(image_point.y()));
  if (shown.isNull() || c < 0 || r < 0 || c >= shown.width() || r >= shown.height()) {
    ShowReadout(QString());
    return;
  }
  // Rows are y and columns x, summed over z; in main axis mode rows are z
  // and columns y, summed over x.
  ShowReadout(QString::fromStdString(
      varnock::OrientationReadout({c, r}, form_->CBmax->isChecked(), qGray(shown.pixel(c, r)))));
}
