#include "gui/qt/pvi_form.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QSlider>
#include <cmath>
#include <optional>

#include "gui/model/projection_viewer.h"
#include "gui/model/volume_view.h"
#include "gui/qt/main_form.h"
#include "gui/qt/slice_look.h"
#include "gui/qt/window_placement.h"
#include "setup/engine_data.h"

TPVForm* PVForm = nullptr;

namespace {

// Design geometry of the client area and its controls.
constexpr int kClientWidth = varnock::kProjectionViewerWidth;
constexpr int kClientHeight = varnock::kProjectionViewerHeight;
const QRect kImageBoxRect(8, 4, 315, 326);
const QRect kPictureRect(8, 18, varnock::kProjectionPictureSide, varnock::kProjectionPictureSide);
const QRect kSetupBoxRect(8, 334, 315, 80);
const QRect kAngleLabelRect(10, 18, 295, 16);
const QRect kAngleBarRect(6, 34, 303, 24);
const QRect kOriginalBoxRect(10, 58, 130, 18);
const QRect kGainBoxRect(160, 58, 130, 18);

}  // namespace

TPVForm::TPVForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint) {
  setWindowTitle("Projection image viewer");
  resize(kClientWidth, kClientHeight);

  GBimg = new QGroupBox(" Projection image: ", this);
  GBimg->setGeometry(kImageBoxRect);
  img = new TImageBox(GBimg);
  img->setGeometry(kPictureRect);
  img->SetViewControls(true);
  img->setToolTip("Wheel: zoom; middle button: pan; F or right click: fit; 1: actual size");
  connect(img, &TImageBox::MouseMovedOver, this, [this](QPointF at) { ImgMouseMove(at); });
  // Fitted, the picture fills its box; back at one pixel per pixel it takes
  // the projection's size again.
  connect(img, &TImageBox::ViewChanged, this, [this] {
    if (img->Fit()) {
      img->setGeometry(GBimg->rect().adjusted(kPictureRect.left(), kPictureRect.top(), -7, -8));
    } else if (!img->Picture().isNull()) {
      img->resize(img->Picture().size());
    }
  });
  connect(img, &TImageBox::MouseLeft, this, [] {
    if (MForm != nullptr && MForm->Look != nullptr) MForm->Look->ShowReadout(QString());
  });

  GroupBox2 = new QGroupBox(" Setup: ", this);
  GroupBox2->setGeometry(kSetupBoxRect);
  LblAng = new QLabel("Projection (0 deg):", GroupBox2);
  LblAng->setGeometry(kAngleLabelRect);
  TBang = new QSlider(Qt::Horizontal, GroupBox2);
  TBang->setObjectName("TBang");
  TBang->setGeometry(kAngleBarRect);
  TBang->setRange(0, 0);
  TBang->setTickPosition(QSlider::TicksBelow);
  CBoimg = new QCheckBox("Original image", GroupBox2);
  CBoimg->setGeometry(kOriginalBoxRect);
  CBgainm = new QCheckBox("Common gain", GroupBox2);
  CBgainm->setGeometry(kGainBoxRect);

  // The setup box sticks to the bottom and both sides, the picture to all
  // four sides of its box, the track bar to both sides of the setup box.
  anchors_.Add(GroupBox2, TAnchors::kLeft | TAnchors::kRight | TAnchors::kBottom);
  anchors_.Add(TBang, TAnchors::kLeft | TAnchors::kRight);
  anchors_.Add(img, TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight | TAnchors::kBottom);

  // The track bar's change event fires for code changes too; a check box's
  // click event fires whenever its state changes.
  connect(TBang, &QSlider::valueChanged, this, [this] { TBangChange(); });
  connect(CBoimg, &QCheckBox::toggled, this, [this] { CBoimgClick(); });
  connect(CBgainm, &QCheckBox::toggled, this, [this] { CBoimgClick(); });

  // The design size is the smallest size.
  setMinimumSize(kClientWidth, kClientHeight);
}

TPVForm::~TPVForm() {
  if (PVForm == this) PVForm = nullptr;
}

void TPVForm::SetImageBoxSize(int w, int h) {
  GBimg->resize(std::max(w, 0), std::max(h, 0));
  anchors_.Follow();
}

void TPVForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  anchors_.Follow();
}

void TPVForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  CentreOnMainWindow(this);
}

void TPVForm::FitToProjectionSize(int w, int h) {
  const varnock::WindowSize fitted = varnock::ProjectionViewerSize(w, h);
  setMinimumWidth(0);
  resize(fitted.width, height());
  anchors_.Follow();
  SetImageBoxSize(GBimg->width() + w - img->width(), GBimg->height());
  setMinimumWidth(fitted.width);

  setMinimumHeight(0);
  resize(width(), fitted.height);
  anchors_.Follow();
  setMinimumHeight(fitted.height);
  SetImageBoxSize(GBimg->width(), GBimg->height() + h - img->height());
}

void TPVForm::RefreshProjectionViewer() {
  const varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  TBang->setMaximum(varnock::ProjectionBarMaximum(set.count));
  FitToProjectionSize(set.width, set.height);
  TBangChange();
}

void TPVForm::CBoimgClick() {
  TBangChange();
}

void TPVForm::TBangChange() {
  CBgainm->setEnabled(varnock::CommonGainEnabled(CBoimg->isChecked()));
  LblAng->setText(QString::fromStdString(
      varnock::ProjectionAngleLabel(TBang->value(), varnock::GetEngineData().setup.angle_step)));
  // Without such a projection the picture keeps what it showed.
  (void)ShowProjection(img, CBoimg->isChecked(), CBgainm->isChecked(), TBang->value());
}

int TPVForm::ShowProjection(TImageBox* picture, bool unfiltered, bool common_gain, int index) {
  const varnock::EngineData& data = varnock::GetEngineData();
  if (picture == nullptr || !varnock::ProjectionDrawable(data.projections, unfiltered, index)) {
    return 1;
  }
  // The picture control takes the projection's size; its new distances to
  // the box edges are what its anchors keep from now on.
  // In the fit state the picture fills what its anchors give it instead.
  if (!picture->Fit()) picture->resize(data.projections.width, data.projections.height);
  varnock::Indexed8Image drawn;
  if (varnock::RenderProjection(data.projections, data.setup.filter_norm_level, unfiltered,
                                common_gain, index, &drawn) != 0) {
    return 1;
  }
  picture->SetPicture(ToQImage(drawn));
  return 0;
}

void TPVForm::ImgMouseMove(QPointF image_point) {
  if (MForm == nullptr || MForm->Look == nullptr) return;
  const QImage& shown = img->Picture();
  const int x = static_cast<int>(std::floor(image_point.x()));
  const int y = static_cast<int>(std::floor(image_point.y()));
  if (shown.isNull() || x < 0 || y < 0 || x >= shown.width() || y >= shown.height()) {
    MForm->Look->ShowReadout(QString());
    return;
  }
  // The grey level shown, and for the filtered picture the filtered value.
  std::optional<int> filtered;
  const varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  const int index = TBang->value();
  if (!CBoimg->isChecked() && index >= 0 && index < set.count && set.width == shown.width() &&
      set.height == shown.height() && set.filtered_image[index] != nullptr) {
    filtered = set.filtered_image[index][static_cast<size_t>(y) * set.width + x];
  }
  MForm->Look->ShowReadout(
      QString::fromStdString(varnock::PixelReadout({x, y}, shown.pixelIndex(x, y), filtered)));
}
