#include "gui/qt/pvi_form.h"

#include "gui/qt/window_placement.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QSlider>

#include <algorithm>
#include <cstdint>

#include "platform/text_format.h"
#include "setup/engine_data.h"

TPVForm* PVForm = nullptr;

namespace {

// Design geometry of the client area and its controls.
constexpr int kClientWidth = 331;
constexpr int kClientHeight = 420;
const QRect kImageBoxRect(8, 4, 315, 326);
const QRect kPictureRect(8, 18, 300, 300);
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
  setMinimumWidth(0);
  // The window is as much larger than the picture as in the design.
  const int new_width = std::max(w + kClientWidth - kPictureRect.width(), kClientWidth);
  resize(new_width, height());
  anchors_.Follow();
  SetImageBoxSize(GBimg->width() + w - img->width(), GBimg->height());
  setMinimumWidth(new_width);

  setMinimumHeight(0);
  const int new_height = h + kClientHeight - kPictureRect.height();
  resize(width(), new_height);
  anchors_.Follow();
  setMinimumHeight(new_height);
  SetImageBoxSize(GBimg->width(), GBimg->height() + h - img->height());
}

void TPVForm::RefreshProjectionViewer() {
  const varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  TBang->setMaximum(std::max(set.count - 1, 0));
  FitToProjectionSize(set.width, set.height);
  TBangChange();
}

void TPVForm::CBoimgClick() { TBangChange(); }

void TPVForm::TBangChange() {
  CBgainm->setEnabled(!CBoimg->isChecked());
  const double angle =
      static_cast<double>(TBang->value()) * static_cast<double>(varnock::GetEngineData().setup.angle_step);
  LblAng->setText(QString::fromStdString(varnock::StringPrintf("Projection (%.2f deg):", angle)));
  // Without such a projection the picture keeps what it showed.
  (void)ShowProjection(img, CBoimg->isChecked(), CBgainm->isChecked(), TBang->value());
}

int TPVForm::ShowProjection(TImageBox* picture, bool unfiltered, bool common_gain, int index) {
  const varnock::EngineData& data = varnock::GetEngineData();
  const varnock::ProjectionSet& set = data.projections;
  if (picture == nullptr || index < 0 || index >= set.count || index >= varnock::kMaxProjections ||
      set.original_image[index] == nullptr || set.width <= 0 || set.height <= 0) {
    return 1;
  }
  if (!unfiltered && set.filtered_image[index] == nullptr) return 1;
  const int pw = set.width, ph = set.height;

  // The picture control takes the projection's size; its new distances to
  // the box edges are what its anchors keep from now on.
  picture->resize(pw, ph);

  QImage image(pw, ph, QImage::Format_Indexed8);
  if (image.isNull()) return 1;
  QList<QRgb> grey(256);
  for (int i = 0; i < 256; ++i) grey[i] = qRgb(i, i, i);
  image.setColorTable(grey);

  const size_t row_pixels = static_cast<size_t>(pw);
  if (unfiltered) {
    const uint8_t* source = set.original_image[index];
    for (int y = 0; y < ph; ++y) {
      std::copy_n(source + row_pixels * y, row_pixels, image.scanLine(y));
    }
  } else {
    const int16_t* source = set.filtered_image[index];
    int32_t hi, lo;
    if (common_gain) {
      const int16_t level = static_cast<int16_t>(data.setup.filter_norm_level);
      hi = level;
      lo = -static_cast<int32_t>(level);
    } else {
      hi = -32768;
      lo = 32767;
      const size_t total = row_pixels * static_cast<size_t>(ph);
      for (size_t i = 0; i < total; ++i) {
        hi = std::max<int32_t>(hi, source[i]);
        lo = std::min<int32_t>(lo, source[i]);
      }
    }
    if (hi == lo) hi = lo + 256;
    const int64_t scale = 1044480 / (static_cast<int64_t>(hi) - lo);  // 255 * 4096 / (hi - lo)
    for (int y = 0; y < ph; ++y) {
      const int16_t* row = source + row_pixels * y;
      uint8_t* out = image.scanLine(y);
      for (int x = 0; x < pw; ++x) {
        // Values beyond the common gain's range show black or white rather
        // than wrapping round to the other end of the grey scale.
        const int64_t index_value = ((static_cast<int64_t>(row[x]) - lo) * scale) >> 12;
        out[x] = static_cast<uint8_t>(std::clamp<int64_t>(index_value, 0, 255));
      }
    }
  }
  picture->SetPicture(std::move(image));
  return 0;
}
