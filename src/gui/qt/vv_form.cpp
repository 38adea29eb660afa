#include "gui/qt/vv_form.h"

#include "core/display_token.h"
#include "gui/qt/thread_count_list.h"
#include "gui/qt/window_placement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/qt/picture_saving.h"
#include "gui/qt/ui_hooks.h"
#include "platform/ini_file.h"
#include "platform/numeric.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "raycaster/raycast_display.h"
#include "raycaster/render_job.h"
#include "setup/engine_data.h"
#include "setup/setup_file.h"

TVVForm* VVForm = nullptr;

namespace {

// Design geometry. The client area is 326 x 646 at first; the page control
// is 310 wide and its pages hold rows of a label above a track bar.
constexpr int kClientWidth = 326;
constexpr int kClientHeight = 646;
constexpr int kMinClientWidth = 226;   // outer size at least 234 x 569
constexpr int kMinClientHeight = 538;
constexpr int kMargin = 8;
constexpr int kPageControlWidth = 310;
constexpr int kRowPitch = 46;
constexpr int kLabelHeight = 16;
constexpr int kBarHeight = 24;
constexpr int kPageHeight = 5 * kRowPitch + 6;
constexpr int kBarLeft = 4;
constexpr int kBarWidth = 296;      // a bar across the page
constexpr int kHalfBarWidth = 146;  // the side-by-side bars at the design width
constexpr int kRightBarLeft = 152;
constexpr int kStripHeight = 44;
// With these the image is 300 x 300 in the first client area.
constexpr int kImageBoxTitle = 20;
constexpr int kImageBoxSide = 5;
constexpr int kPageControlHeight =
    kClientHeight - kStripHeight - 4 - (4 + kImageBoxTitle + 300 + kImageBoxSide + 4);

constexpr double kPowerBarExponent = 1.4;

const QColor kLimeSwatch(0, 255, 0);
const QColor kBlueSwatch(0, 0, 255);
const QColor kRedSwatch(255, 0, 0);

// Nearest integer, halves upward.
int RoundHalfUp(double value) { return varnock::TruncToInt32(std::floor(value + 0.5)); }

QString Num(int64_t value) { return QString::number(value); }

QString Fixed(double value, int decimals) {
  return QString::fromStdString(varnock::FormatFixed(value, decimals));
}

QString Percent(double value) { return QString::fromStdString(varnock::FormatPattern("0%", value)); }

QSlider* MakeBar(QWidget* page, const char* name, int minimum, int maximum, int position, int tick_step) {
  auto* bar = new QSlider(Qt::Horizontal, page);
  bar->setObjectName(name);
  bar->setRange(minimum, maximum);
  bar->setValue(position);
  bar->setTickPosition(QSlider::TicksBelow);
  bar->setTickInterval(tick_step);
  bar->setPageStep(std::max(tick_step, 1));
  bar->setFocusPolicy(Qt::StrongFocus);
  return bar;
}

QLabel* MakeLabel(QWidget* page, const char* name, const QString& caption, int left, int top, int width) {
  auto* label = new QLabel(caption, page);
  label->setObjectName(name);
  label->setGeometry(left, top, width, kLabelHeight);
  return label;
}

void MakeSwatch(QWidget* page, const QColor& colour, int top) {
  auto* swatch = new QFrame(page);
  swatch->setGeometry(6, top + 3, 10, 10);
  swatch->setFrameShape(QFrame::Box);
  swatch->setAutoFillBackground(true);
  QPalette palette = swatch->palette();
  palette.setColor(QPalette::Window, colour);
  swatch->setPalette(palette);
}

int RowTop(int row) { return 4 + row * kRowPitch; }
int BarTop(int row) { return RowTop(row) + kLabelHeight; }

}  // namespace

// The render job's notice arrives on its controller thread; the window gets it
// as a queued call on the user-interface thread.
class TVVForm::RenderNotice : public varnock::RenderDoneSink {
 public:
  explicit RenderNotice(TVVForm* form) : form_(form) {}
  void RenderDone(int elapsed_ms) override {
    TVVForm* form = form_;
    const uint32_t ms = static_cast<uint32_t>(elapsed_ms);
    // Which render this notice is about: the controller renders nothing else
    // before it returns from here.
    varnock::RaycastRequest rendered;
    {
      varnock::DisplayTokenGuard token(0);
      rendered = varnock::LastRenderedRequest();
    }
    QMetaObject::invokeMethod(
        form,
        [form, ms, rendered] {
          ++form->renders_received_;
          form->last_noticed_render_ = rendered;
          form->RenderDone(0, ms);
        },
        Qt::QueuedConnection);
  }

 private:
  TVVForm* form_;
};

// ---- image control ----------------------------------------------------------

TRaycastImage::TRaycastImage(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TRaycastImage::BitmapChanged() {
  if (bitmap_.width > 0 && bitmap_.height > 0 &&
      bitmap_.bgr.size() >= static_cast<size_t>(bitmap_.width) * bitmap_.height * 3) {
    shown_ = QImage(bitmap_.bgr.data(), bitmap_.width, bitmap_.height, bitmap_.width * 3,
                    QImage::Format_BGR888)
                 .convertToFormat(QImage::Format_RGB32);
  } else {
    shown_ = QImage();
  }
  update();
}

void TRaycastImage::paintEvent(QPaintEvent*) {
  if (shown_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, shown_);
}

// ---- creation -------------------------------------------------------------------

TVVForm::TVVForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Voxel volume raycaster");
  resize(kClientWidth, kClientHeight);

  GBimg = new QGroupBox(" Voxel volume: ", this);
  GBimg->setFocusPolicy(Qt::ClickFocus);
  img = new TRaycastImage(GBimg);
  img->installEventFilter(this);

  PC1 = new QTabWidget(this);
  CreatePages();
  CreateBottomStrip();

  PMimg = new QMenu(this);
  MIexport = PMimg->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), "Export image");
  PMimg->addSeparator();
  MIresetView = PMimg->addAction(style()->standardIcon(QStyle::SP_ArrowBack), "Reset to default view");
  MIresetConfig =
      PMimg->addAction(style()->standardIcon(QStyle::SP_BrowserReload), "Reset to initial config");

  PlaceAtDesignSize();

  // The bottom strip must stay readable, which with wider fonts than the
  // design's needs a little more than the design minimum.
  setMinimumSize(std::max(kMinClientWidth, strip_->layout()->minimumSize().width() + 2 * kMargin),
                 kMinClientHeight);
  ConnectEvents();

  // Creation order: double buffering (Qt paints double-buffered), the range of
  // the position bars, the side-by-side layout, the mouse state, the render
  // job, the 24-bit bitmap, the post-filter, the thread list.
  TBcXpos->setRange(-1024, 1024);
  TBcZpos->setRange(-1024, 1024);
  LayoutPageControls();
  mouse_over_image_ = button_down_ = dragged_ = false;
  last_x_ = last_y_ = 0;
  notice_ = std::make_unique<RenderNotice>(this);
  varnock::InitRenderJob();
  render_job_started_ = varnock::StartRenderJob(notice_.get()) == 0;
  img->Bitmap().Reset(0, 0);
  PostFilterChanged();
  FillCoreList();
  anchors_.Follow();
}

TVVForm::~TVVForm() {
  // Waits for the controller and the workers; no notice arrives after this.
  varnock::StopRenderJob(true);
  if (VVForm == this) VVForm = nullptr;
}

void TVVForm::CreatePages() {
  // Pre-filter.
  TSprefilter = new QWidget;
  LblTrs = MakeLabel(TSprefilter, "LblTrs", "Treshold ():", 6, RowTop(0), kBarWidth);
  TBtrs = MakeBar(TSprefilter, "TBtrs", 0, 254, 0, 2);
  LblCut = MakeLabel(TSprefilter, "LblCut", "Cutoff ():", 6, RowTop(1), kBarWidth);
  TBcut = MakeBar(TSprefilter, "TBcut", 2, 256, 256, 2);

  // Clipping: three pairs of side-by-side bars.
  TSclipping = new QWidget;
  MakeSwatch(TSclipping, kLimeSwatch, RowTop(0));
  LblXlim = MakeLabel(TSclipping, "LblXlim", "Volume X limits ():", 20, RowTop(0), kBarWidth - 16);
  TBclXmin = MakeBar(TSclipping, "TBclXmin", 0, 100, 0, 4);
  TBclXmax = MakeBar(TSclipping, "TBclXmax", 0, 100, 100, 4);
  MakeSwatch(TSclipping, kBlueSwatch, RowTop(1));
  LblYlim = MakeLabel(TSclipping, "LblYlim", "Volume Y limits ():", 20, RowTop(1), kBarWidth - 16);
  TBclYmin = MakeBar(TSclipping, "TBclYmin", 0, 100, 0, 4);
  TBclYmax = MakeBar(TSclipping, "TBclYmax", 0, 100, 100, 4);
  MakeSwatch(TSclipping, kRedSwatch, RowTop(2));
  LblZlim = MakeLabel(TSclipping, "LblZlim", "Volume Z limits ():", 20, RowTop(2), kBarWidth - 16);
  TBclZmin = MakeBar(TSclipping, "TBclZmin", 0, 100, 0, 4);
  TBclZmax = MakeBar(TSclipping, "TBclZmax", 0, 100, 100, 4);

  // Camera.
  TScamera = new QWidget;
  MakeSwatch(TScamera, kLimeSwatch, RowTop(0));
  LblCxa = MakeLabel(TScamera, "LblCxa", "Camera X angle ():", 20, RowTop(0), kBarWidth - 16);
  TBcXa = MakeBar(TScamera, "TBcXa", -180000, 180000, 0, 3000);
  MakeSwatch(TScamera, kBlueSwatch, RowTop(1));
  LblCya = MakeLabel(TScamera, "LblCya", "Camera Y angle ():", 20, RowTop(1), kBarWidth - 16);
  TBcYa = MakeBar(TScamera, "TBcYa", -180000, 180000, 0, 3000);
  MakeSwatch(TScamera, kRedSwatch, RowTop(2));
  LblCza = MakeLabel(TScamera, "LblCza", "Camera Z angle ():", 20, RowTop(2), kBarWidth - 16);
  TBcZa = MakeBar(TScamera, "TBcZa", -180000, 180000, 0, 3000);
  LblCscl = MakeLabel(TScamera, "LblCscl", "Scale ():", 6, RowTop(3), kBarWidth);
  TBcScl = MakeBar(TScamera, "TBcScl", 10, 200, 35, 2);
  LblCxpos = MakeLabel(TScamera, "LblCxpos", "Camera position ():", 6, RowTop(4), kBarWidth);
  TBcXpos = MakeBar(TScamera, "TBcXpos", -100, 100, 0, 5);
  TBcZpos = MakeBar(TScamera, "TBcZpos", -100, 100, 0, 5);

  // Ray mode.
  TSmode = new QWidget;
  LblMode = MakeLabel(TSmode, "LblMode", "Ray mode:", 6, RowTop(0), kBarWidth);
  CBmode = new QComboBox(TSmode);
  CBmode->setObjectName("CBmode");
  CBmode->addItems({"Full raycast", "Start ray at x>treshold, cast until max depth",
                    "Start ray at x>treshold, cast only x>treshold"});
  CBmode->setCurrentIndex(0);
  LblMdTrs = MakeLabel(TSmode, "LblMdTrs", "Treshold ():", 6, RowTop(1) + 6, kBarWidth);
  TBmdTrs = MakeBar(TSmode, "TBmdTrs", 0, 255, 0, 2);
  LblMdDepth = MakeLabel(TSmode, "LblMdDepth", "Depth ():", 6, RowTop(2) + 6, kBarWidth);
  TBmdDepth = MakeBar(TSmode, "TBmdDepth", 1, 2, 1, 5);

  // Post-filter.
  TSpostfilter = new QWidget;
  LblGma = MakeLabel(TSpostfilter, "LblGma", "Gamma ():", 6, RowTop(0), kBarWidth);
  TBgma = MakeBar(TSpostfilter, "TBgma", 1, 50, 10, 1);
  LblPfSat = MakeLabel(TSpostfilter, "LblPfSat", "Saturation ():", 6, RowTop(1), kBarWidth);
  TBpfSat = MakeBar(TSpostfilter, "TBpfSat", 2, 2, 2, 5);
  CBpfSatFix = new QCheckBox("Fixed", TSpostfilter);
  CBpfSatFix->setObjectName("CBpfSatFix");
  CBpfSatFix->installEventFilter(this);
  LblPfMode = MakeLabel(TSpostfilter, "LblPfMode", "Display mode:", 6, RowTop(2) + 6, kBarWidth);
  CBpfMode = new QComboBox(TSpostfilter);
  CBpfMode->setObjectName("CBpfMode");
  CBpfMode->addItems({"Positive", "Negative"});
  CBpfMode->setCurrentIndex(0);

  PC1->addTab(TScamera, "Camera");
  PC1->addTab(TSclipping, "Clipping");
  PC1->addTab(TSprefilter, "Pre-filter");
  PC1->addTab(TSmode, "Mode");
  PC1->addTab(TSpostfilter, "Post-filter");
  PC1->setCurrentWidget(TSpostfilter);
  // All five tabs in the design width.
  PC1->tabBar()->setStyleSheet("QTabBar::tab { padding: 4px 5px; }");
  PC1->setUsesScrollButtons(true);
  PC1->setGeometry(kMargin, 0, kPageControlWidth,
                   std::max(kPageControlHeight, PC1->tabBar()->sizeHint().height() + kPageHeight));
  PC1->installEventFilter(this);

  for (QSlider* bar : AllBars()) bar->installEventFilter(this);
}

void TVVForm::CreateBottomStrip() {
  strip_ = new QWidget(this);
  auto* row = new QHBoxLayout(strip_);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(4);

  auto* boxes = new QVBoxLayout;
  boxes->setSpacing(2);
  CBdbnd = new QCheckBox("Draw bounds", strip_);
  CBdbnd->setObjectName("CBdbnd");
  CBxyz = new QCheckBox("Draw [x,y,z]", strip_);
  CBxyz->setObjectName("CBxyz");
  boxes->addWidget(CBdbnd);
  boxes->addWidget(CBxyz);
  row->addLayout(boxes);

  auto bevel = [this] {
    auto* line = new QFrame(strip_);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
  };
  row->addWidget(bevel());

  auto* threads = new QVBoxLayout;
  threads->setSpacing(1);
  LblCore = new QLabel("Threads count:", strip_);
  CBcore = new QComboBox(strip_);
  CBcore->setObjectName("CBcore");
  CBcore->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  CBcore->addItems(ThreadCountItems(8));
  threads->addWidget(LblCore);
  threads->addWidget(CBcore);
  row->addLayout(threads);
  row->addWidget(bevel());
  row->addStretch(1);

  BtnRst = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), "Reset", strip_);
  BtnRst->setObjectName("BtnRst");
  row->addWidget(BtnRst);
}

void TVVForm::FillCoreList() {
  // Setting the selection from code runs no handler.
  FillThreadCountList(CBcore, varnock::ProcessorCount());
}

std::vector<QSlider*> TVVForm::AllBars() const {
  return {TBtrs,  TBcut,   TBclXmin, TBclXmax, TBclYmin, TBclYmax, TBclZmin, TBclZmax,
          TBcXa,  TBcYa,   TBcZa,    TBcScl,   TBcXpos,  TBcZpos,  TBmdTrs,  TBmdDepth,
          TBgma,  TBpfSat};
}

void TVVForm::ConnectEvents() {
  // Track bars raise their change event for code changes too (whenever the
  // position really changes); check boxes their click event on every state
  // change; the lists only when the user picks an entry.
  for (QSlider* bar : AllBars()) {
    if (bar == TBgma) {
      connect(bar, &QSlider::valueChanged, this, [this] { PostFilterChanged(); });
    } else {
      connect(bar, &QSlider::valueChanged, this, [this] { ApplyView(); });
    }
  }
  connect(CBmode, &QComboBox::activated, this, [this] { ApplyView(); });
  connect(CBpfSatFix, &QCheckBox::toggled, this, [this] { ApplyView(); });
  connect(CBpfMode, &QComboBox::activated, this, [this] { PostFilterChanged(); });
  connect(CBdbnd, &QCheckBox::toggled, this, [this] { PostRedraw(); });
  connect(CBxyz, &QCheckBox::toggled, this, [this] { PostRedraw(); });
  connect(BtnRst, &QPushButton::clicked, this, [this] { ResetToConfig(false); });
  connect(MIresetConfig, &QAction::triggered, this, [this] { ResetToConfig(false); });
  connect(MIresetView, &QAction::triggered, this, [this] { ResetToDefaultView(); });
  connect(MIexport, &QAction::triggered, this, [this] { ExportImage(); });
}

// ---- layout -------------------------------------------------------------------

void TVVForm::PlaceAtDesignSize() {
  const QSize design(kClientWidth, kClientHeight);
  const int width = kClientWidth - 2 * kMargin;
  const int strip_top = kClientHeight - kStripHeight;
  strip_->setGeometry(kMargin, strip_top, width, kStripHeight);
  const int page_control_height = PC1->height();
  const int page_control_top = strip_top - 4 - page_control_height;
  PC1->setGeometry(kMargin, page_control_top, width, page_control_height);
  const int box_top = 4;
  GBimg->setGeometry(kMargin, box_top, width, std::max(page_control_top - 4 - box_top, 0));
  // The image fills the group box with margins.
  img->setGeometry(kImageBoxSide, kImageBoxTitle, std::max(GBimg->width() - 2 * kImageBoxSide, 0),
                   std::max(GBimg->height() - kImageBoxTitle - kImageBoxSide, 0));

  using A = TAnchors;
  anchors_.Add(strip_, A::kLeft | A::kRight | A::kBottom, design);
  anchors_.Add(PC1, A::kLeft | A::kRight | A::kBottom, design);
  anchors_.Add(GBimg, A::kLeft | A::kTop | A::kRight | A::kBottom, design);
  anchors_.Add(img, A::kLeft | A::kTop | A::kRight | A::kBottom);
}

void TVVForm::LayoutPageControls() {
  // The page control is created at its design width; each side-by-side bar
  // takes half of what it has grown since.
  const int grow = PC1->width() - kPageControlWidth;
  const int e = grow / 2;  // integer division truncating towards zero

  const int half_width = std::max(kHalfBarWidth + e, 0);
  const int right_left = kRightBarLeft + e;
  const struct {
    QSlider* left;
    QSlider* right;
    int row;
  } pairs[] = {{TBclXmin, TBclXmax, 0}, {TBclYmin, TBclYmax, 1}, {TBclZmin, TBclZmax, 2},
               {TBcXpos, TBcZpos, 4}};
  for (const auto& pair : pairs) {
    pair.left->setGeometry(kBarLeft, BarTop(pair.row), half_width, kBarHeight);
    pair.right->setGeometry(right_left, BarTop(pair.row), half_width, kBarHeight);
    for (QSlider* bar : {pair.left, pair.right}) {
      bar->setTickInterval(bar->width() > 0 ? varnock::TruncToInt32(bar->maximum() * 5.0 / bar->width()) : 0);
    }
  }

  // Bars and lists anchored to both sides of their page.
  const int full = std::max(kBarWidth + grow, 0);
  TBtrs->setGeometry(kBarLeft, BarTop(0), full, kBarHeight);
  TBcut->setGeometry(kBarLeft, BarTop(1), full, kBarHeight);
  TBcXa->setGeometry(kBarLeft, BarTop(0), full, kBarHeight);
  TBcYa->setGeometry(kBarLeft, BarTop(1), full, kBarHeight);
  TBcZa->setGeometry(kBarLeft, BarTop(2), full, kBarHeight);
  TBcScl->setGeometry(kBarLeft, BarTop(3), full, kBarHeight);
  CBmode->setGeometry(kBarLeft, BarTop(0), full, 24);
  TBmdTrs->setGeometry(kBarLeft, BarTop(1) + 6, full, kBarHeight);
  TBmdDepth->setGeometry(kBarLeft, BarTop(2) + 6, full, kBarHeight);
  TBgma->setGeometry(kBarLeft, BarTop(0), full, kBarHeight);
  constexpr int kFixedWidth = 64;
  TBpfSat->setGeometry(kBarLeft, BarTop(1), std::max(full - kFixedWidth - 4, 0), kBarHeight);
  CBpfSatFix->setGeometry(kBarLeft + full - kFixedWidth, BarTop(1), kFixedWidth, kBarHeight);
  CBpfMode->setGeometry(kBarLeft, BarTop(2) + 6, 140, 24);
  for (QLabel* label : {LblTrs, LblCut, LblCscl, LblCxpos, LblMode, LblMdTrs, LblMdDepth, LblGma,
                        LblPfSat, LblPfMode}) {
    label->resize(full, kLabelHeight);
  }
  for (QLabel* label : {LblXlim, LblYlim, LblZlim, LblCxa, LblCya, LblCza}) {
    label->resize(std::max(full - 16, 0), kLabelHeight);
  }
}

void TVVForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!placed_) {
    placed_ = true;
    CentreOnMainWindow(this);
  }
  ApplyView();
}

void TVVForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  anchors_.Follow();
  ApplyView();
}

// ---- view state -------------------------------------------------------------------

int TVVForm::PowerBarValue(const QSlider* bar) {
  const double m = bar->minimum(), big_m = bar->maximum(), p = bar->value();
  if (m == big_m || big_m == 0) return bar->minimum();
  const double a = std::pow(m / big_m, kPowerBarExponent);
  const double scale = (big_m - m) / (1 - a);
  const double offset = m - a * scale;
  const int v = varnock::TruncToInt32(std::pow(p / big_m, kPowerBarExponent) * scale + offset + 0.5);
  return std::clamp(v, bar->minimum(), bar->maximum());
}

void TVVForm::SetPowerBarPosition(QSlider* bar, int value) {
  const double m = bar->minimum(), big_m = bar->maximum();
  if (m == big_m || big_m == 0) {
    bar->setValue(bar->minimum());
    return;
  }
  const double a = std::pow(m / big_m, kPowerBarExponent);
  const double scale = (big_m - m) / (1 - a);
  const double offset = m - a * scale;
  const double ratio = (value - offset) / scale;
  if (!(ratio >= 0)) {  // below the minimum (or undefined)
    bar->setValue(bar->minimum());
    return;
  }
  bar->setValue(varnock::TruncToInt32(std::pow(ratio, 1 / kPowerBarExponent) * big_m + 0.5));
}

void TVVForm::FollowVolumeDiagonal() {
  // A maximum below a bar's minimum is ignored, so with no setup loaded
  // (vol_size 0) both bars keep their design ranges.
  const int diagonal = varnock::VolumeDiagonal(varnock::GetEngineData().setup.vol_size);
  if (TBpfSat->maximum() == diagonal) return;
  if (diagonal >= TBpfSat->minimum()) TBpfSat->setMaximum(diagonal);
  if (diagonal >= TBmdDepth->minimum()) TBmdDepth->setMaximum(diagonal);
}

void TVVForm::ApplyView() {
  // 1. The power-curve bars reach up to the volume diagonal.
  FollowVolumeDiagonal();

  // 2. The request from the controls.
  varnock::RaycastRequest request{};
  request.pending = 0;
  request.mode = std::max(CBmode->currentIndex(), 0);
  request.mode_value = TBmdTrs->value();
  request.mode_depth = PowerBarValue(TBmdDepth);
  request.thread_count = std::max(CBcore->currentIndex(), 0) + 1;
  request.image_width = img->width();
  request.image_height = img->height();
  request.prefilt_treshold = TBtrs->value();
  request.prefilt_cutoff = TBcut->value();
  request.camera_z_ang = static_cast<float>(TBcZa->value() * 0.001);
  request.camera_y_ang = static_cast<float>(TBcYa->value() * 0.001);
  request.camera_x_ang = static_cast<float>(TBcXa->value() * 0.001);
  request.camera_x_pos = static_cast<float>(TBcXpos->value());
  request.camera_z_pos = static_cast<float>(TBcZpos->value());
  request.camera_scale = static_cast<float>(TBcScl->value() * 0.01);
  request.clipper_x_min = static_cast<float>(TBclXmin->value());
  request.clipper_x_max = static_cast<float>(TBclXmax->value());
  request.clipper_y_min = static_cast<float>(TBclYmin->value());
  request.clipper_y_max = static_cast<float>(TBclYmax->value());
  request.clipper_z_min = static_cast<float>(TBclZmin->value());
  request.clipper_z_max = static_cast<float>(TBclZmax->value());
  varnock::OrderClipperLimits(&request);

  // 3. The saturation.
  const int saturation = PowerBarValue(TBpfSat);
  varnock::SetPostFilterSaturation(saturation, CBpfSatFix->isChecked() ? 1 : 0);

  // 4. Only a visible window renders.
  if (isVisible()) {
    varnock::SubmitRequest(request);
    ++submitted_requests_;
    last_submitted_ = request;
  }

  // 5. The labels.
  GBimg->setTitle(" Voxel volume (" + Num(request.image_width) + "x" + Num(request.image_height) + "):");
  LblCxa->setText("Camera X angle (" + Fixed(request.camera_x_ang, 0) + " deg):");
  LblCya->setText("Camera Y angle (" + Fixed(request.camera_y_ang, 0) + " deg):");
  LblCza->setText("Camera Z angle (" + Fixed(request.camera_z_ang, 0) + " deg):");
  LblCxpos->setText("Camera position (x=" + Fixed(request.camera_x_pos * 100.0 / 1024.0, 0) +
                    "%, z=" + Fixed(request.camera_z_pos * 100.0 / 1024.0, 0) + "%):");
  LblCscl->setText("Camera scale (" + Fixed(request.camera_scale, 2) + "):");
  LblTrs->setText("Treshold (" + Num(request.prefilt_treshold) + "):");
  LblCut->setText("Cutoff (" + Num(request.prefilt_cutoff) + "):");
  LblXlim->setText("Volume X limits (" + Percent(request.clipper_x_min) + " to " +
                   Percent(request.clipper_x_max) + "):");
  LblYlim->setText("Volume Y limits (" + Percent(request.clipper_y_min) + " to " +
                   Percent(request.clipper_y_max) + "):");
  LblZlim->setText("Volume Z limits (" + Percent(request.clipper_z_min) + " to " +
                   Percent(request.clipper_z_max) + "):");
  LblMdTrs->setText("Treshold (" + Num(request.mode_value) + "):");
  LblMdDepth->setText("Depth (" + Num(request.mode_depth) + "):");
  LblPfSat->setText("Saturation (" + Num(saturation) + "):");
}

void TVVForm::PostFilterChanged() {
  const double gamma = TBgma->value() * 0.1;
  LblGma->setText("Gamma (" + Fixed(gamma, 2) + "):");
  varnock::SetPostFilterGamma(gamma);
  varnock::SetPostFilterMode(std::max(CBpfMode->currentIndex(), 0));
  PostRedraw();
}

void TVVForm::PostRedraw() {
  QMetaObject::invokeMethod(this, [this] { RenderDone(0, 0); }, Qt::QueuedConnection);
}

void TVVForm::RenderDone(int wparam, uint32_t lparam) {
  if (wparam != 0) return;
  // Before the first render the bitmap stays as it is.
  (void)varnock::ShowRaycast(&img->Bitmap(), CBdbnd->isChecked(), CBxyz->isChecked());
  img->BitmapChanged();
  ++redraws_;
  if (lparam != 0) setWindowTitle("Voxel volume raycaster (" + Num(lparam) + "ms)");
  emit ImageShown();
}

void TVVForm::ResetToConfig(bool take_snapshot) {
  if (take_snapshot) {
    varnock::PostFilterSettings settings;
    varnock::SnapshotViewState(&config_request_, &settings);
    config_gamma_ = settings.postfilt_gamma;
    config_saturation_ = settings.postfilt_saturation;
    config_saturation_fixed_ = settings.postfilt_saturation_fixed;
    config_mode_ = settings.postfilt_mode;
  }
  // The power-curve bars take the range of the loaded volume first, so that
  // the stored depth and saturation find their positions on it.
  FollowVolumeDiagonal();

  const varnock::RaycastRequest& c = config_request_;
  TBtrs->setValue(c.prefilt_treshold);
  TBcut->setValue(c.prefilt_cutoff);
  TBclXmin->setValue(RoundHalfUp(c.clipper_x_min));
  TBclXmax->setValue(RoundHalfUp(c.clipper_x_max));
  TBclYmin->setValue(RoundHalfUp(c.clipper_y_min));
  TBclYmax->setValue(RoundHalfUp(c.clipper_y_max));
  TBclZmin->setValue(RoundHalfUp(c.clipper_z_min));
  TBclZmax->setValue(RoundHalfUp(c.clipper_z_max));
  TBcXa->setValue(RoundHalfUp(static_cast<double>(c.camera_x_ang) * 1000));
  TBcYa->setValue(RoundHalfUp(static_cast<double>(c.camera_y_ang) * 1000));
  TBcZa->setValue(RoundHalfUp(static_cast<double>(c.camera_z_ang) * 1000));
  TBcScl->setValue(RoundHalfUp(static_cast<double>(c.camera_scale) * 100));
  TBcXpos->setValue(RoundHalfUp(c.camera_x_pos));
  TBcZpos->setValue(RoundHalfUp(c.camera_z_pos));
  CBmode->setCurrentIndex(std::clamp(c.mode, 0, CBmode->count() - 1));
  TBmdTrs->setValue(c.mode_value);
  SetPowerBarPosition(TBmdDepth, c.mode_depth);
  TBgma->setValue(RoundHalfUp(static_cast<double>(config_gamma_) * 10));
  SetPowerBarPosition(TBpfSat, config_saturation_);
  CBpfSatFix->setChecked(config_saturation_fixed_ != 0);
  CBpfMode->setCurrentIndex(std::clamp(config_mode_, 0, CBpfMode->count() - 1));
  PostFilterChanged();
  ApplyView();
}

void TVVForm::ResetToDefaultView() {
  TBcXpos->setValue(0);
  TBcZpos->setValue(0);
  TBcZa->setValue(0);
  TBcYa->setValue(0);
  TBcXa->setValue(0);
  ApplyView();
}

// ---- settings and export ---------------------------------------------------------

void TVVForm::ReadSettings(const varnock::IniFile& ini) {
  export_folder_ = QString::fromStdString(
      varnock::NormalizeSeparators(ini.ReadString("PATH", "export_raycast_path", "")));
}

int TVVForm::WriteSettings(varnock::IniFile& ini) {
  return ini.WriteString("PATH", "export_raycast_path", export_folder_.toStdString());
}

void TVVForm::ExportImage() {
  QFileDialog dialog(this, "Export image", export_folder_, "24-bit bitmap (*.bmp)");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The overwrite question is the program's own.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  const std::optional<QString> chosen = Hooks().run_file_dialog(dialog);
  if (!chosen || chosen->isEmpty()) return;
  // A failed write has been reported to the user.
  (void)ExportImageTo(*chosen);
}

int TVVForm::ExportImageTo(const QString& chosen_name) {
  // Exactly what the window shows, overlays included.
  const varnock::Rgb24Image& bitmap = img->Bitmap();
  std::string name;
  const PictureSaved saved = SavePicture(
      this, QFile::encodeName(chosen_name).toStdString(), "Export image",
      [&bitmap](const std::string& file) { return bitmap.SaveBmp(file); }, &name);
  if (saved != PictureSaved::kWritten) return 1;
  export_folder_ = QFileInfo(QFile::decodeName(name.c_str())).absolutePath();
  return 0;
}

// ---- mouse and keyboard ------------------------------------------------------------

bool TVVForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == img) {
    switch (event->type()) {
      case QEvent::Enter:
        mouse_over_image_ = true;
        break;
      case QEvent::Leave:
        mouse_over_image_ = false;
        break;
      case QEvent::MouseButtonPress:
        imgMouseDown(static_cast<QMouseEvent*>(event));
        return true;
      case QEvent::MouseButtonDblClick:
        imgMouseDown(static_cast<QMouseEvent*>(event));
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) ResetToDefaultView();
        return true;
      case QEvent::MouseMove:
        imgMouseMove(static_cast<QMouseEvent*>(event));
        return true;
      case QEvent::MouseButtonRelease:
        imgMouseUp(static_cast<QMouseEvent*>(event));
        return true;
      case QEvent::Wheel:
        // Only the vertical wheel zooms; a sideways scroll is no wheel turn.
        if (const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y(); delta != 0) {
          FormMouseWheel(delta);
        }
        return true;
      default:
        break;
    }
    return QWidget::eventFilter(watched, event);
  }
  if (watched == PC1 && event->type() == QEvent::Resize) {
    LayoutPageControls();
    return QWidget::eventFilter(watched, event);
  }
  if (watched == CBpfSatFix && event->type() == QEvent::KeyRelease &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    CBpfSatFix->setChecked(false);
    return true;
  }
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    if (auto* bar = qobject_cast<QSlider*>(watched)) {
      TrackBarEscape(bar);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TVVForm::TrackBarEscape(QSlider* bar) {
  if (bar == TBtrs || bar == TBclXmin || bar == TBclYmin || bar == TBclZmin) {
    bar->setValue(bar->minimum());
  } else if (bar == TBcut || bar == TBclXmax || bar == TBclYmax || bar == TBclZmax) {
    bar->setValue(bar->maximum());
  } else if (bar == TBcXa || bar == TBcYa || bar == TBcZa || bar == TBcXpos || bar == TBcZpos) {
    bar->setValue(0);
  } else if (bar == TBcScl) {
    bar->setValue(45);
  } else if (bar == TBgma) {
    bar->setValue(10);
  } else if (bar == TBpfSat) {
    bar->setValue(bar->maximum());
    CBpfSatFix->setChecked(false);
  }
  // TBmdTrs and TBmdDepth have no Escape action.
}

void TVVForm::imgMouseDown(QMouseEvent* event) {
  // The group box takes the focus, so that the wheel does not move a focused
  // track bar.
  GBimg->setFocus(Qt::MouseFocusReason);
  button_down_ = true;
  const QPoint at = event->position().toPoint();
  last_x_ = at.x();
  last_y_ = at.y();
  dragged_ = false;
}

namespace {

// Brings an angle position that left the bar's range back by one turn.
int WrapAngle(const QSlider* bar, int64_t position) {
  if (position < bar->minimum()) {
    position += 360000;
  } else if (position > bar->maximum()) {
    position -= 360000;
  }
  return static_cast<int>(std::clamp<int64_t>(position, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

}  // namespace

void TVVForm::imgMouseMove(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const int dx = at.x() - last_x_, dy = at.y() - last_y_;
  last_x_ = at.x();
  last_y_ = at.y();
  if (button_down_) dragged_ = true;
  const int c = std::min(img->width(), img->height());
  if (!button_down_ || c <= 0) return;

  const Qt::MouseButtons buttons = event->buttons();
  if (buttons & Qt::RightButton) {
    // A drag over the whole image shifts the volume by as many pixels.
    TBcXpos->setValue(varnock::TruncToInt32(TBcXpos->value() + dx * 1024.0 / c));
    TBcZpos->setValue(varnock::TruncToInt32(TBcZpos->value() + dy * 1024.0 / c));
    ApplyView();
  }
  if (buttons & Qt::LeftButton) {
    if (event->modifiers() & Qt::ControlModifier) {
      // One pixel up or down tilts by one degree about the horizontal screen axis.
      const double z = TBcZa->value() * varnock::kPi / 180000.0;
      TBcYa->setValue(WrapAngle(TBcYa, int64_t{TBcYa->value()} - varnock::TruncToInt32(std::sin(z) * dy * 1000)));
      TBcXa->setValue(WrapAngle(TBcXa, int64_t{TBcXa->value()} - varnock::TruncToInt32(std::cos(z) * dy * 1000)));
    }
    // A drag over the whole width turns by 200 degrees.
    TBcZa->setValue(WrapAngle(TBcZa, int64_t{TBcZa->value()} + int64_t{dx} * 200000 / c));
    ApplyView();
  }
}

void TVVForm::imgMouseUp(QMouseEvent* event) {
  button_down_ = false;
  if (event->button() == Qt::RightButton && !dragged_) {
    PMimg->popup(event->globalPosition().toPoint());
  }
}

void TVVForm::wheelEvent(QWheelEvent* event) {
  if (event->angleDelta().y() == 0) {
    event->ignore();
    return;
  }
  FormMouseWheel(event->angleDelta().y());
  event->accept();
}

void TVVForm::FormMouseWheel(int wheel_delta) {
  if (mouse_over_image_) {
    const int before = TBcScl->value();
    TBcScl->setValue(varnock::TruncToInt32((wheel_delta * 0.0005 + 1) * before));
    if (TBcScl->value() == before) TBcScl->setValue(before + (wheel_delta > 0 ? 1 : -1));
  }
  ApplyView();
}
