/*
 * Shows the volume as a ray-cast picture in a tool window and turns track bars, lists and mouse
 * gestures into render requests. Most control changes run ApplyView, which adapts bar ranges,
 * reads the controls and hands them to model_. A finished render comes back from the job's thread
 * through RenderNotice as a queued RenderDone, which refills the image's bitmap, repaints it and
 * emits ImageShown. Gamma, display mode and the overlay boxes make no request and just queue a
 * redraw. The constructor has to create the controls before it places and connects them, and the
 * destructor stops the job before anything is destroyed.
 */
#include "gui/qt/vv_form.h"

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

#include "core/display_token.h"
#include "gui/model/picture_saving.h"
#include "gui/qt/thread_count_list.h"
#include "gui/qt/ui_hooks.h"
#include "gui/qt/window_placement.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "raycaster/raycast_display.h"
#include "raycaster/render_job.h"
#include "setup/engine_data.h"

TVVForm* VVForm = nullptr;

namespace {

// Design geometry. The client area is 326 x 646 at first; the page control
// is 310 wide and its pages hold rows of a label above a track bar.
constexpr int kClientWidth = 326;
constexpr int kClientHeight = 646;
constexpr int kMinClientWidth = 226;  // outer size at least 234 x 569
constexpr int kMinClientHeight = 538;
constexpr int kMargin = 8;
constexpr int kPageControlWidth = varnock::kPageControlDesignWidth;
constexpr int kRowPitch = 46;
constexpr int kLabelHeight = 16;
constexpr int kBarHeight = 24;
constexpr int kPageHeight = 5 * kRowPitch + 6;
constexpr int kBarLeft = 4;
constexpr int kBarWidth = 296;  // a bar across the page
constexpr int kStripHeight = 44;
// With these the image is 300 x 300 in the first client area.
constexpr int kImageBoxTitle = 20;
constexpr int kImageBoxSide = 5;
// What is left after the strip and the image box: 646 - 44 - 4 - (4 + 20 + 300 + 5 + 4) = 265.
// CreatePages takes a larger height when the tab bar and kPageHeight (5 * 46 + 6 = 236) need it.
constexpr int kPageControlHeight =
    kClientHeight - kStripHeight - 4 - (4 + kImageBoxTitle + 300 + kImageBoxSide + 4);

// The swatches mark the axes alike on the clipping and camera pages: lime for X, blue for Y, red
// for Z.
const QColor kLimeSwatch(0, 255, 0);
const QColor kBlueSwatch(0, 0, 255);
const QColor kRedSwatch(255, 0, 0);

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

QStringList Items(const std::vector<std::string>& items) {
  QStringList list;
  for (const std::string& item : items) list << Text(item);
  return list;
}

// Translates Qt's button flags into the model's bits. Buttons other than left and right are
// dropped, so a middle button alone gives 0.
int ButtonsOf(Qt::MouseButtons buttons) {
  return ((buttons & Qt::LeftButton) ? varnock::kLeftButton : 0) |
         ((buttons & Qt::RightButton) ? varnock::kRightButton : 0);
}

QSlider* MakeBar(QWidget* page, const char* name, int minimum, int maximum, int position,
                 int tick_step) {
  auto* bar = new QSlider(Qt::Horizontal, page);
  bar->setObjectName(name);
  // The range has to come before the position: a new slider goes from 0 to 99 and would clamp, for
  // example, TBcut's 256 to 99.
  bar->setRange(minimum, maximum);
  bar->setValue(position);
  bar->setTickPosition(QSlider::TicksBelow);
  bar->setTickInterval(tick_step);
  // The page step keeps this value; LayoutPageControls later adapts just the tick interval of the
  // paired bars.
  bar->setPageStep(std::max(tick_step, 1));
  bar->setFocusPolicy(Qt::StrongFocus);
  return bar;
}

QLabel* MakeLabel(QWidget* page, const char* name, const QString& caption, int left, int top,
                  int width) {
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

int RowTop(int row) {
  return 4 + row * kRowPitch;
}
int BarTop(int row) {
  return RowTop(row) + kLabelHeight;
}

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
      // The token is held just for the copy and released at the end of this block, before the call
      // is posted to the window.
      varnock::DisplayTokenGuard token(0);
      rendered = varnock::LastRenderedRequest();
    }
    // The lambda takes the time and the request by value, because it runs after this function has
    // returned. With form as the context object, Qt drops a call still queued when the window is
    // destroyed.
    QMetaObject::invokeMethod(
        form,
        [form, ms, rendered] {
          // Counter and request are updated before RenderDone, so that whoever receives ImageShown
          // already finds the values of this render.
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
  // Move events have to arrive with no button pressed too; without tracking Qt sends them just
  // during a drag.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Has to be called after each change of the bitmap's contents, since painting uses the converted
// copy in shown_ and not the bitmap itself.
void TRaycastImage::BitmapChanged() {
  // Three bytes per pixel with no padding between rows: 300 x 300 pixels need 270000 bytes. The
  // cast comes first so that the product is formed in size_t and cannot overflow int. A bitmap
  // with a zero size or too few bytes becomes a null image.
  if (bitmap_.width > 0 && bitmap_.height > 0 &&
      bitmap_.bgr.size() >= static_cast<size_t>(bitmap_.width) * bitmap_.height * 3) {
    // The first QImage merely wraps the bitmap's bytes. Converting it to another format makes a
    // copy of its own, so shown_ stays valid when the bitmap is refilled or resized.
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
  MIresetView =
      PMimg->addAction(style()->standardIcon(QStyle::SP_ArrowBack), "Reset to default view");
  MIresetConfig =
      PMimg->addAction(style()->standardIcon(QStyle::SP_BrowserReload), "Reset to initial config");

  // Needs the tab widget, the strip and the image box to exist, and PC1 to have the height given
  // by CreatePages.
  PlaceAtDesignSize();

  // The bottom strip must stay readable, which with wider fonts than the
  // design's needs a little more than the design minimum.
  setMinimumSize(std::max(kMinClientWidth, strip_->layout()->minimumSize().width() + 2 * kMargin),
                 kMinClientHeight);
  // The controls are connected once they all exist. Handlers can run from here on, also for the
  // position changes made by code below.
  ConnectEvents();

  // Creation order: double buffering (Qt paints double-buffered), the range of
  // the position bars, the side-by-side layout, the mouse state, the render
  // job, the 24-bit bitmap, the post-filter, the thread list.
  TBcXpos->setRange(-1024, 1024);
  // The wider range has to be set before LayoutPageControls, which derives the tick interval of
  // these two bars from their maximum.
  TBcZpos->setRange(-1024, 1024);
  LayoutPageControls();
  model_.Mouse() = varnock::RaycastMouse();
  // The sink must exist before the job starts, because the job is given a bare pointer to it;
  // notice_ keeps the ownership.
  notice_ = std::make_unique<RenderNotice>(this);
  varnock::InitRenderJob();
  // A return of 0 from StartRenderJob counts as started; the outcome is kept in
  // render_job_started_ and the window is built either way.
  render_job_started_ = varnock::StartRenderJob(notice_.get()) == 0;
  img->Bitmap().Reset(0, 0);
  PostFilterChanged();
  FillCoreList();
  anchors_.Follow();
}

// The job is stopped in the body, while notice_ and the controls still exist, since members and
// child widgets are destroyed after it.
TVVForm::~TVVForm() {
  // Waits for the controller and the workers; no notice arrives after this.
  varnock::StopRenderJob(true);
  // The global pointer is cleared just when it names this window, so destroying another instance
  // leaves it alone.
  if (VVForm == this) VVForm = nullptr;
}

// The order of creation is free, but all pages must exist before the loop over AllBars at the end,
// which would otherwise meet pointers not yet set. The order of the addTab calls decides the order
// on screen.
void TVVForm::CreatePages() {
  CreatePreFilterPage();
  CreateClippingPage();
  CreateCameraPage();
  CreateModePage();
  CreatePostFilterPage();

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
  // From now on a change of size of the tab widget reaches eventFilter, which lays out the page
  // controls again; the pages have no Qt layouts of their own.
  PC1->installEventFilter(this);

  for (QSlider* bar : AllBars()) bar->installEventFilter(this);
}

void TVVForm::CreatePreFilterPage() {
  TSprefilter = new QWidget;
  LblTrs = MakeLabel(TSprefilter, "LblTrs", "Treshold ():", 6, RowTop(0), kBarWidth);
  TBtrs = MakeBar(TSprefilter, "TBtrs", 0, 254, 0, 2);
  LblCut = MakeLabel(TSprefilter, "LblCut", "Cutoff ():", 6, RowTop(1), kBarWidth);
  TBcut = MakeBar(TSprefilter, "TBcut", 2, 256, 256, 2);
}

void TVVForm::CreateClippingPage() {
  // Three pairs of side-by-side bars.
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
}

void TVVForm::CreateCameraPage() {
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
  // This range is provisional for both position bars; the constructor widens it to -1024..1024.
  TBcXpos = MakeBar(TScamera, "TBcXpos", -100, 100, 0, 5);
  TBcZpos = MakeBar(TScamera, "TBcZpos", -100, 100, 0, 5);
}

void TVVForm::CreateModePage() {
  TSmode = new QWidget;
  LblMode = MakeLabel(TSmode, "LblMode", "Ray mode:", 6, RowTop(0), kBarWidth);
  CBmode = new QComboBox(TSmode);
  CBmode->setObjectName("CBmode");
  CBmode->addItems(Items(varnock::RayModeItems()));
  CBmode->setCurrentIndex(0);
  LblMdTrs = MakeLabel(TSmode, "LblMdTrs", "Treshold ():", 6, RowTop(1) + 6, kBarWidth);
  TBmdTrs = MakeBar(TSmode, "TBmdTrs", 0, 255, 0, 2);
  LblMdDepth = MakeLabel(TSmode, "LblMdDepth", "Depth ():", 6, RowTop(2) + 6, kBarWidth);
  // The maximum of 2 is a start value; FollowVolumeDiagonal raises it to suit the volume.
  TBmdDepth = MakeBar(TSmode, "TBmdDepth", 1, 2, 1, 5);
}

void TVVForm::CreatePostFilterPage() {
  TSpostfilter = new QWidget;
  LblGma = MakeLabel(TSpostfilter, "LblGma", "Gamma ():", 6, RowTop(0), kBarWidth);
  TBgma = MakeBar(TSpostfilter, "TBgma", 1, 50, 10, 1);
  LblPfSat = MakeLabel(TSpostfilter, "LblPfSat", "Saturation ():", 6, RowTop(1), kBarWidth);
  // With minimum and maximum both 2 the bar cannot move until FollowVolumeDiagonal gives it a
  // larger maximum.
  TBpfSat = MakeBar(TSpostfilter, "TBpfSat", 2, 2, 2, 5);
  CBpfSatFix = new QCheckBox("Fixed", TSpostfilter);
  CBpfSatFix->setObjectName("CBpfSatFix");
  // The filter lets Escape clear the box, see eventFilter.
  CBpfSatFix->installEventFilter(this);
  LblPfMode = MakeLabel(TSpostfilter, "LblPfMode", "Display mode:", 6, RowTop(2) + 6, kBarWidth);
  CBpfMode = new QComboBox(TSpostfilter);
  CBpfMode->setObjectName("CBpfMode");
  CBpfMode->addItems(Items(varnock::DisplayModeItems()));
  CBpfMode->setCurrentIndex(0);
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
  // Eight entries give the list some content while the constructor measures the strip for the
  // minimum window width. FillCoreList replaces them afterwards with one entry per processor.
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

// The order is a contract: a bar's index here is its varnock::RaycastBar value, which Bar and
// TrackBarEscape convert in opposite directions. TBtrs is 0, TBcScl is 11 and TBpfSat is 17.
// Moving an entry without changing the enumeration would make both address the wrong bar.
std::vector<QSlider*> TVVForm::AllBars() const {
  return {TBtrs, TBcut, TBclXmin, TBclXmax, TBclYmin, TBclYmax, TBclZmin,  TBclZmax, TBcXa,
          TBcYa, TBcZa, TBcScl,   TBcXpos,  TBcZpos,  TBmdTrs,  TBmdDepth, TBgma,    TBpfSat};
}

QSlider* TVVForm::Bar(varnock::RaycastBar bar) const {
  return AllBars()[static_cast<size_t>(bar)];
}

void TVVForm::ConnectEvents() {
  // Track bars raise their change event for code changes too (whenever the
  // position really changes); check boxes their click event on every state
  // change; the lists only when the user picks an entry.
  for (QSlider* bar : AllBars()) {
    // Gamma works on the finished picture, so its bar needs a redraw but no new render request.
    if (bar == TBgma) {
      connect(bar, &QSlider::valueChanged, this, [this] { PostFilterChanged(); });
    } else {
      connect(bar, &QSlider::valueChanged, this, [this] { ApplyView(); });
    }
  }
  // The activated signal is not sent for setCurrentIndex, so code that changes this list or
  // CBpfMode has to call the handler itself, as ResetToConfig does.
  connect(CBmode, &QComboBox::activated, this, [this] { ApplyView(); });
  connect(CBpfSatFix, &QCheckBox::toggled, this, [this] { ApplyView(); });
  connect(CBpfMode, &QComboBox::activated, this, [this] { PostFilterChanged(); });
  // The overlays are drawn by ShowRaycast during a redraw, so toggling them does not start a
  // render.
  connect(CBdbnd, &QCheckBox::toggled, this, [this] { PostRedraw(); });
  connect(CBxyz, &QCheckBox::toggled, this, [this] { PostRedraw(); });
  connect(BtnRst, &QPushButton::clicked, this, [this] { ResetToConfig(false); });
  connect(MIresetConfig, &QAction::triggered, this, [this] { ResetToConfig(false); });
  connect(MIresetView, &QAction::triggered, this, [this] { ResetToDefaultView(); });
  connect(MIexport, &QAction::triggered, this, [this] { ExportImage(); });
}

// ---- layout -------------------------------------------------------------------

void TVVForm::PlaceAtDesignSize() {
  // Works upwards from the bottom edge. With a tab widget 265 high, the strip starts at 646 - 44 =
  // 602, the tab widget at 602 - 4 - 265 = 333, and the image box gets 333 - 4 - 4 = 325. Less 20
  // and 5 for its margins, the image is 300 high. A taller tab widget takes its extra height from
  // the image.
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
  // The strip and the tab widget hold to the bottom edge and keep their height; the box and the
  // image hold to all four sides and so take up a change of window height.
  anchors_.Add(strip_, A::kLeft | A::kRight | A::kBottom, design);
  anchors_.Add(PC1, A::kLeft | A::kRight | A::kBottom, design);
  anchors_.Add(GBimg, A::kLeft | A::kTop | A::kRight | A::kBottom, design);
  anchors_.Add(img, A::kLeft | A::kTop | A::kRight | A::kBottom);
}

// Places the controls on all pages for the present width of PC1. It runs once in the constructor
// and again on each resize event of PC1, so positions set by hand elsewhere would not last.
void TVVForm::LayoutPageControls() {
  const varnock::PageLayout layout = varnock::PageLayoutFor(PC1->width());
  const struct {
    QSlider* left;
    QSlider* right;
    int row;
  } pairs[] = {{TBclXmin, TBclXmax, 0},
               {TBclYmin, TBclYmax, 1},
               {TBclZmin, TBclZmax, 2},
               {TBcXpos, TBcZpos, 4}};
  for (const auto& pair : pairs) {
    pair.left->setGeometry(kBarLeft, BarTop(pair.row), layout.half_width, kBarHeight);
    pair.right->setGeometry(layout.right_left, BarTop(pair.row), layout.half_width, kBarHeight);
    for (QSlider* bar : {pair.left, pair.right}) {
      // Depends on the new width, so it has to follow setGeometry.
      bar->setTickInterval(varnock::BarTickStep(bar->maximum(), bar->width()));
    }
  }

  // Bars and lists anchored to both sides of their page.
  const int full = layout.full_width;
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
  // Leaves room for the "Fixed" box and a gap of 4. With full = 296 the bar is 228 wide and ends
  // at 232, and the box runs from 236 to 300, the right end of a full bar.
  TBpfSat->setGeometry(kBarLeft, BarTop(1), std::max(full - kFixedWidth - 4, 0), kBarHeight);
  CBpfSatFix->setGeometry(kBarLeft + full - kFixedWidth, BarTop(1), kFixedWidth, kBarHeight);
  CBpfMode->setGeometry(kBarLeft, BarTop(2) + 6, 140, 24);
  for (QLabel* label : {LblTrs, LblCut, LblCscl, LblCxpos, LblMode, LblMdTrs, LblMdDepth, LblGma,
                        LblPfSat, LblPfMode}) {
    label->resize(full, kLabelHeight);
  }
  for (QLabel* label : {LblXlim, LblYlim, LblZlim, LblCxa, LblCya, LblCza}) {
    // These labels start at 20, to the right of their swatch. With full = 296 they are 280 wide
    // and also end at 300.
    label->resize(std::max(full - 16, 0), kLabelHeight);
  }
}

void TVVForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window is centred on its first showing; after that it keeps the place the user gave it.
  if (!placed_) {
    placed_ = true;
    CentreOnMainWindow(this);
  }
  // Changes made while the window was hidden sent no request to the render job, so the present
  // state is sent now. Qt already reports the window as visible here.
  ApplyView();
}

void TVVForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The anchors come first: they resize the image, whose new size ReadControls then puts into the
  // request.
  anchors_.Follow();
  ApplyView();
}

// ---- view state -------------------------------------------------------------------

varnock::BarState TVVForm::BarStateOf(const QSlider* bar) {
  return {bar->minimum(), bar->maximum(), bar->value()};
}

// The position on such a bar is not its value: the model works the value out from minimum, maximum
// and position together.
int TVVForm::PowerBarValue(const QSlider* bar) {
  return varnock::PowerBarValue(BarStateOf(bar));
}

// The position found depends on the bar's present range, so the range must be up to date before
// this call.
void TVVForm::SetPowerBarPosition(QSlider* bar, int value) {
  bar->setValue(varnock::PowerBarPosition(BarStateOf(bar), value));
}

// Lets the saturation and depth bars follow the size of the volume; a bar for which the model
// returns no maximum is left alone. Lowering a maximum below the position moves the bar and
// thereby runs ApplyView from inside ApplyView. This nesting ends, because setting a maximum that
// a bar already has raises no signal.
void TVVForm::FollowVolumeDiagonal() {
  const varnock::DiagonalMaxima maxima = varnock::FollowVolumeDiagonal(
      varnock::GetEngineData().setup.vol_size, BarStateOf(TBpfSat), BarStateOf(TBmdDepth));
  if (maxima.TBpfSat) TBpfSat->setMaximum(*maxima.TBpfSat);
  if (maxima.TBmdDepth) TBmdDepth->setMaximum(*maxima.TBmdDepth);
}

// Collects the raw positions and list indexes without converting them. The two power-curve bars
// are passed with their whole range, because the position alone does not give their value.
varnock::RaycastControls TVVForm::ReadControls() const {
  varnock::RaycastControls c;
  c.CBmode = CBmode->currentIndex();
  c.TBmdTrs = TBmdTrs->value();
  c.TBmdDepth = BarStateOf(TBmdDepth);
  // Index 0 is one thread. No handler is connected to this list, so a new choice is read at the
  // next ApplyView.
  c.CBcore = CBcore->currentIndex();
  c.image_width = img->width();
  c.image_height = img->height();
  c.TBtrs = TBtrs->value();
  c.TBcut = TBcut->value();
  c.TBcXa = TBcXa->value();
  c.TBcYa = TBcYa->value();
  c.TBcZa = TBcZa->value();
  c.TBcXpos = TBcXpos->value();
  c.TBcZpos = TBcZpos->value();
  c.TBcScl = TBcScl->value();
  c.TBclXmin = TBclXmin->value();
  c.TBclXmax = TBclXmax->value();
  c.TBclYmin = TBclYmin->value();
  c.TBclYmax = TBclYmax->value();
  c.TBclZmin = TBclZmin->value();
  c.TBclZmax = TBclZmax->value();
  c.TBpfSat = BarStateOf(TBpfSat);
  c.CBpfSatFix = CBpfSatFix->isChecked();
  return c;
}

// LblGma is not among these; PostFilterChanged sets it.
void TVVForm::ShowLabels(const varnock::RaycastLabels& l) {
  GBimg->setTitle(Text(l.GBimg));
  LblCxa->setText(Text(l.LblCxa));
  LblCya->setText(Text(l.LblCya));
  LblCza->setText(Text(l.LblCza));
  LblCxpos->setText(Text(l.LblCxpos));
  LblCscl->setText(Text(l.LblCscl));
  LblTrs->setText(Text(l.LblTrs));
  LblCut->setText(Text(l.LblCut));
  LblXlim->setText(Text(l.LblXlim));
  LblYlim->setText(Text(l.LblYlim));
  LblZlim->setText(Text(l.LblZlim));
  LblMdTrs->setText(Text(l.LblMdTrs));
  LblMdDepth->setText(Text(l.LblMdDepth));
  LblPfSat->setText(Text(l.LblPfSat));
}

void TVVForm::ApplyView() {
  // The power-curve bars reach up to the volume diagonal; then the request
  // from the controls, the saturation, the request to the render job (only
  // from a visible window) and the labels.
  FollowVolumeDiagonal();
  ShowLabels(model_.ApplyView(ReadControls(), isVisible()).labels);
}

// Hands gamma position and display mode to the model, which returns the caption, and redraws the
// finished picture with them. No request goes to the render job.
void TVVForm::PostFilterChanged() {
  LblGma->setText(Text(model_.PostFilterChanged(TBgma->value(), CBpfMode->currentIndex())));
  PostRedraw();
}

// The redraw runs after the current handler has returned to the event loop. Calls are not merged:
// when ResetToConfig moves the gamma bar, both that change and its own PostFilterChanged queue
// one.
void TVVForm::PostRedraw() {
  QMetaObject::invokeMethod(
      this, [this] { RenderDone(0, 0); }, Qt::QueuedConnection);
}

// Common end of both ways to a new picture, a render notice (lparam is its time in ms) and
// PostRedraw (lparam 0). It has to run on the user-interface thread, since it changes widgets;
// both callers see to that by queueing it. A wparam other than 0 is ignored.
void TVVForm::RenderDone(int wparam, uint32_t lparam) {
  if (wparam != 0) return;
  // Before the first render the bitmap stays as it is.
  (void)varnock::ShowRaycast(&img->Bitmap(), CBdbnd->isChecked(), CBxyz->isChecked());
  // Has to follow ShowRaycast, because it copies the bitmap as it is at this moment.
  img->BitmapChanged();
  ++redraws_;
  // When the model gives no caption the title stays as it was.
  if (const std::optional<std::string> caption = varnock::RenderCaption(lparam)) {
    setWindowTitle(Text(*caption));
  }
  // Sent last, so that receivers find bitmap, redraw count and title already updated.
  emit ImageShown();
}

// Puts the controls back to the positions the model derives from its snapshot. With take_snapshot
// the snapshot is taken anew first; the button and the menu entry pass false and so return to the
// one already held.
void TVVForm::ResetToConfig(bool take_snapshot) {
  if (take_snapshot) model_.TakeSnapshot();
  // The power-curve bars take the range of the loaded volume first, so that
  // the stored depth and saturation find their positions on it.
  FollowVolumeDiagonal();
  const varnock::ResetPositions p =
      model_.ResetPositionsFor(BarStateOf(TBmdDepth), BarStateOf(TBpfSat));
  // Each bar that really moves runs its handler at once, so in a visible window ApplyView is
  // called with part new and part old positions. The calls at the end work from the complete set.
  TBtrs->setValue(p.TBtrs);
  TBcut->setValue(p.TBcut);
  TBclXmin->setValue(p.TBclXmin);
  TBclXmax->setValue(p.TBclXmax);
  TBclYmin->setValue(p.TBclYmin);
  TBclYmax->setValue(p.TBclYmax);
  TBclZmin->setValue(p.TBclZmin);
  TBclZmax->setValue(p.TBclZmax);
  TBcXa->setValue(p.TBcXa);
  TBcYa->setValue(p.TBcYa);
  TBcZa->setValue(p.TBcZa);
  TBcScl->setValue(p.TBcScl);
  TBcXpos->setValue(p.TBcXpos);
  TBcZpos->setValue(p.TBcZpos);
  CBmode->setCurrentIndex(p.CBmode);
  TBmdTrs->setValue(p.TBmdTrs);
  TBmdDepth->setValue(p.TBmdDepth);
  TBgma->setValue(p.TBgma);
  TBpfSat->setValue(p.TBpfSat);
  CBpfSatFix->setChecked(p.CBpfSatFix);
  CBpfMode->setCurrentIndex(p.CBpfMode);
  // Needed although the bars have handlers: the two lists raise no signal when set from code, and
  // bars already in place raise none either.
  PostFilterChanged();
  ApplyView();
}

void TVVForm::ResetToDefaultView() {
  // Which bars are zeroed is the model's choice. Each bar clamps the 0 to its own range.
  for (varnock::RaycastBar bar : varnock::DefaultViewBars()) Bar(bar)->setValue(0);
  ApplyView();
}

// ---- settings and export ---------------------------------------------------------

void TVVForm::ReadSettings(const varnock::IniFile& ini) {
  export_folder_ = QString::fromStdString(
      varnock::NormalizeSeparators(ini.ReadString("PATH", "export_raycast_path", "")));
}

// Section and key must match those in ReadSettings, or the folder would not be found again. The
// result of the write is passed on.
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

// Returns 0 when the file was written and 1 otherwise. SavePicture talks to the user through
// boxes, writes with the given function and leaves the file name in name. The folder is remembered
// just after a successful write.
int TVVForm::ExportImageTo(const QString& chosen_name) {
  // Exactly what the window shows, overlays included.
  const varnock::Rgb24Image& bitmap = img->Bitmap();
  std::string name;
  HookMessageBoxes boxes(this);
  const varnock::PictureSaved saved = varnock::SavePicture(
      QFile::encodeName(chosen_name).toStdString(), "Export image",
      [&bitmap](const std::string& file) { return bitmap.SaveBmp(file); }, boxes, &name);
  if (saved != varnock::PictureSaved::kWritten) return 1;
  // Takes the folder from the name SavePicture returned and not from chosen_name. For /data/a.bmp
  // this is /data. decodeName reverses the encodeName above.
  export_folder_ = QFileInfo(QFile::decodeName(name.c_str())).absolutePath();
  return 0;
}

// ---- mouse and keyboard ------------------------------------------------------------

bool TVVForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == img) {
    switch (event->type()) {
      case QEvent::Enter:
        // Entering and leaving are noted for the mouse state and not consumed.
        model_.Mouse().Enter();
        break;
      case QEvent::Leave:
        model_.Mouse().Leave();
        break;
      case QEvent::MouseButtonPress:
        imgMouseDown(static_cast<QMouseEvent*>(event));
        return true;
      case QEvent::MouseButtonDblClick:
        // Qt sends the second press of a double click as this event instead of a press, so the
        // mouse state needs its Down here as well before the release arrives.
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
        // Consumed even for a sideways scroll. Otherwise the event could travel up to the window,
        // and wheelEvent would zoom a second time.
        return true;
      default:
        break;
    }
    return QWidget::eventFilter(watched, event);
  }
  // The handler runs before the tab widget has processed its own resize, which is then passed on.
  if (watched == PC1 && event->type() == QEvent::Resize) {
    LayoutPageControls();
    return QWidget::eventFilter(watched, event);
  }
  // The check box reacts when Escape is released, the track bars below when it is pressed.
  if (watched == CBpfSatFix && event->type() == QEvent::KeyRelease &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    CBpfSatFix->setChecked(false);
    return true;
  }
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // PC1 and the check box are watched too, so the cast picks out the bars; for others the key is
    // passed on.
    if (auto* bar = qobject_cast<QSlider*>(watched)) {
      TrackBarEscape(bar);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Finds the bar's index in AllBars and uses it as its enumeration value, so TBcScl becomes 11. The
// model decides what Escape means for that bar: a new position, clearing "Fixed", both or neither.
// A slider not in the list is ignored.
void TVVForm::TrackBarEscape(QSlider* bar) {
  const std::vector<QSlider*> bars = AllBars();
  const auto found = std::find(bars.begin(), bars.end(), bar);
  if (found == bars.end()) return;
  const auto which = static_cast<varnock::RaycastBar>(found - bars.begin());
  const varnock::EscapeAction action = varnock::TrackBarEscape(which, BarStateOf(bar));
  if (action.position) bar->setValue(*action.position);
  if (action.clear_fixed) CBpfSatFix->setChecked(false);
}

void TVVForm::imgMouseDown(QMouseEvent* event) {
  // The group box takes the focus, so that the wheel does not move a focused
  // track bar.
  GBimg->setFocus(Qt::MouseFocusReason);
  const QPoint at = event->position().toPoint();
  // Gives the model the point the drag starts from; imgMouseMove and imgMouseUp go through the
  // same mouse state.
  model_.Mouse().Down(at.x(), at.y());
}

// The values are matched by place and share one type, so a swapped pair would still compile. The
// order must stay that of the fields in CameraBars: the two positions, then the X, Y and Z angles.
varnock::CameraBars TVVForm::ReadCameraBars() const {
  return {BarStateOf(TBcXpos), BarStateOf(TBcZpos), BarStateOf(TBcXa), BarStateOf(TBcYa),
          BarStateOf(TBcZa)};
}

void TVVForm::imgMouseMove(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  // The model decides from the buttons, the Ctrl key and the image size whether this move shifts
  // or turns the camera; with neither flag set nothing changes here.
  const varnock::DragStep step = model_.Mouse().Move(
      at.x(), at.y(), ButtonsOf(event->buttons()), (event->modifiers() & Qt::ControlModifier) != 0,
      ReadCameraBars(), img->width(), img->height());
  if (step.shift) {
    TBcXpos->setValue(step.TBcXpos);
    TBcZpos->setValue(step.TBcZpos);
    // Each setValue that moves a bar has already run ApplyView, the first one with the other bar
    // still at its old position. This call covers both, also when a bar stood at its limit and did
    // not move.
    ApplyView();
  }
  if (step.turn) {
    // Without tilt the drag changes the Z angle alone.
    if (step.tilt) {
      TBcYa->setValue(step.TBcYa);
      TBcXa->setValue(step.TBcXa);
    }
    TBcZa->setValue(step.TBcZa);
    ApplyView();
  }
}

void TVVForm::imgMouseUp(QMouseEvent* event) {
  // On a release event button() names the button let go, while buttons() no longer contains it.
  // The model's answer decides whether the menu opens.
  if (model_.Mouse().Up(ButtonsOf(event->button())))
    PMimg->popup(event->globalPosition().toPoint());
}

// Takes wheel turns that no child control has used; those over the image are consumed in
// eventFilter. A purely sideways scroll is ignored, so that Qt may offer it to the parent.
void TVVForm::wheelEvent(QWheelEvent* event) {
  if (event->angleDelta().y() == 0) {
    event->ignore();
    return;
  }
  FormMouseWheel(event->angleDelta().y());
  event->accept();
}

void TVVForm::FormMouseWheel(int wheel_delta) {
  // No value means that the scale bar stays where it is; the view is applied in either case.
  if (const std::optional<int> scale = model_.Mouse().WheelScale(wheel_delta, BarStateOf(TBcScl))) {
    TBcScl->setValue(*scale);
  }
  ApplyView();
}
