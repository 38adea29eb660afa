/*
 * Builds the main window's controls at fixed design positions and connects them to a model, for
 * which the window also acts as the view: the model reads texts and positions from the controls
 * and writes pictures, labels and enabled states back. One event filter sorts the keys of the
 * edits, lists and bars into menu shortcuts, pastes, live tuning and per-control rules. Job events
 * and queued tasks arrive through the window's event queue. The order of construction matters:
 * menu and status bar give the design height, and the controls must exist before the model that
 * uses them.
 */
#include "gui/qt/main_form.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <algorithm>
#include <cstdio>

#include "gui/qt/ab_form.h"
#include "gui/qt/image_box.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/slice_look.h"
#include "gui/qt/thread_count_list.h"
#include "gui/qt/ui_hooks.h"
#include "gui/qt/vv_form.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/filtering.h"

using namespace varnock;

TMForm* MForm = nullptr;

// Contents:
//   helpers
//   client area with anchors
//   construction (menu, the four groups, the slice pictures, buttons, status
//   bar, dialogs)
//   window messages, keys and close
//   buttons and menu that stay with the window
//   MainWindowView: the controls the model reads and writes

namespace {

// Job events go through the main window's event queue: posted from any
// thread, handled one at a time in posting order on the window's thread.
class WindowEventSink : public JobEventSink {
 public:
  // The window is not owned and must outlive the sink; TMForm owns its sink and passes itself.
  explicit WindowEventSink(QObject* window) : window_(window) {}
  void Post(JobEvent event, int value) override {
    // Qt takes over the new event and deletes it after delivery. TMForm::event receives it and
    // hands its two values to HandleJobEvent.
    QCoreApplication::postEvent(window_, new TJobEvent(event, value));
  }

 private:
  QObject* window_;
};

bool IsEnter(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// The key as the edit rules see it: the character a line edit would type
// for it. A line edit types with Alt, Meta or Ctrl+Alt held too (Alt+X types
// an x); only Ctrl and Ctrl+Shift make a key a command that types nothing.
TypedKey TypedKeyOf(const QKeyEvent* event) {
  TypedKey key;
  key.enter = IsEnter(event);
  if (event->text().isEmpty()) return key;
  // Keys of the numeric pad carry an extra modifier. It is masked out so that Ctrl with a keypad
  // key still compares equal to plain Ctrl.
  const Qt::KeyboardModifiers held = event->modifiers() & ~Qt::KeypadModifier;
  if (held == Qt::ControlModifier || held == (Qt::ControlModifier | Qt::ShiftModifier)) return key;
  const QChar c = event->text().at(0);
  // Keys such as Backspace also deliver a text, a control character. It is left out, so the rules
  // do not take it for typed input.
  if (c.isPrint()) key.character = c.unicode();
  return key;
}

QString Separator() {
  return QString(QChar::fromLatin1(DecimalSeparator()));
}

// Both overloads convert as UTF-8, so text with other than ASCII letters, such as a path, survives
// the way from control to model and back.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}
std::string Text(const QLineEdit* edit) {
  return edit->text().toStdString();
}

// Escape puts a slice viewer bar back to its rest position; true when it did.
bool EscapeResets(QSlider* bar, const QKeyEvent* event, SliceBar which) {
  if (event->key() != Qt::Key_Escape) return false;
  // Setting the value emits valueChanged when the bar moves, so the bar's normal change handler
  // runs as if the user had dragged it. A bar already at rest emits nothing, but the key still
  // counts as handled.
  bar->setValue(SliceBarRest(which));
  return true;
}

// "description|pattern|description|pattern" as the dialog's name filters.
QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList filters;
  // "Setup|*.ini;*.cfg|All files (*.*)|*.*" gives "Setup (*.ini *.cfg)" and "All files (*.*)". A
  // description that ends with a bracket is used as it is and its separate pattern is dropped, so
  // the bracket must hold the patterns. A last part without a partner is skipped.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    const QString pattern = QString(parts[i + 1]).replace(';', ' ');
    filters << (description.endsWith(")") ? description : description + " (" + pattern + ")");
  }
  return filters;
}

QIcon StandardIcon(QStyle::StandardPixmap which) {
  return QApplication::style()->standardIcon(which);
}

}  // namespace

// Tasks for the window's thread, queued behind the events already posted;
// dropped unrun when the window goes away.
class TMForm::Dispatcher : public UiDispatcher {
 public:
  explicit Dispatcher(QObject* window) : window_(window) {}
  void Post(std::function<void()> task) override {
    // The queued connection makes a task wait even when it is posted from the window's own thread,
    // so the poster finishes its current work before the task runs.
    QMetaObject::invokeMethod(window_, std::move(task), Qt::QueuedConnection);
  }

 private:
  QObject* window_;
};

// ---------------------------------------------------------------------------
// Client area with anchors

TClientArea::TClientArea(QWidget* parent, QSize design_size) : QWidget(parent) {
  resize(design_size);
}

void TClientArea::resizeEvent(QResizeEvent* event) {
  // FitLayout may already have moved the children for the size it asked for; this brings them to
  // the size the area really got.
  FollowAnchors(size());
  QWidget::resizeEvent(event);
}

// ---------------------------------------------------------------------------
// Construction

TMForm::TMForm(QWidget* parent, int processor_count)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setWindowTitle("Varnock tool by Dremholt");
  QFont font("Tahoma");
  // The size is given in pixels because the controls stand at fixed pixel positions; a size in
  // points would change with the screen's resolution and outgrow them.
  font.setPixelSize(11);
  setFont(font);

  // Real numbers are shown and written with the user's decimal separator.
  const QString point = QLocale().decimalPoint();
  // Only a single comma or dot is taken over. A locale with another sign, or with more than one
  // character, falls back to the dot.
  SetDecimalSeparator(
      point.size() == 1 && (point[0] == ',' || point[0] == '.') ? point[0].toLatin1() : '.');

  BuildMenu();
  BuildControls();
  BuildStatusBar();
  BuildDialogs();

  // Design size: client area 818 x 585 below the menu, status bar included
  // (taller when its font needs more than 19 pixels).
  design_width_ = 818;
  // With a menu 22 pixels high and a status bar of 19, the height is 607 and the chrome 41.
  // FitLayout later subtracts the chrome to get from a window height to the height of the client
  // area. The bars must therefore be built before this point.
  design_height_ = MM->sizeHint().height() + 566 + SB->height();
  chrome_height_ = design_height_ - 566;
  layout_min_ = QSize(design_width_, design_height_);
  resize(FittedToScreen(layout_min_));
  setMinimumSize(FittedToScreen(layout_min_));

  // The model keeps working with the dispatcher, the sink and this window, so they are made before
  // it and must outlive it.
  dispatcher_ = std::make_unique<Dispatcher>(this);
  sink_ = std::make_unique<WindowEventSink>(this);
  auto ask = [this](const std::string& text, const std::string& caption) {
    return Hooks().ask_yes_no(this, Text(text), Text(caption), QMessageBox::Question);
  };
  MainWindowView& view = *this;
  model_ = std::make_unique<MainWindowModel>(
      view, *dispatcher_, *sink_, ask, MainWindowModel::Design{design_height_, imga->width()});
  imga->SetPicture(ToQImage(model_->SliceImage()));
  imgb->SetPicture(ToQImage(model_->OrientationImage()));
  // Look comes after the model and the first pictures. Code that may run earlier, such as
  // ShowSlicePictures, checks it for null.
  Look = new TSliceLook(this);

  // A positive count passed to the constructor replaces the detected number of processors.
  FillThreadCountList(CBcore, processor_count > 0 ? processor_count : ProcessorCount());
}

// The model is released by hand before anything else is torn down, while the controls, the
// dispatcher and the sink are still alive for whatever it does on its way out.
TMForm::~TMForm() {
  // Answers a waiting question No, stops and waits for a running job.
  model_.reset();
  // Only the window that the global points to clears it; destroying another instance leaves the
  // pointer as it is.
  if (MForm == this) MForm = nullptr;
}

void TMForm::BuildMenu() {
  MM = menuBar();
  QMenu* file = MM->addMenu("&File");
  // Every item has its mnemonic (the underlined letter); F10 opens the menu.
  MMopen = file->addAction(StandardIcon(QStyle::SP_DialogOpenButton), "&Load setup");
  MMopen->setShortcut(QKeySequence("Ctrl+O"));
  MMopenVolume = file->addAction(StandardIcon(QStyle::SP_DirOpenIcon), "Open &volume...");
  MMopenScan = file->addAction(StandardIcon(QStyle::SP_DialogOpenButton), "Open s&can...");
  MMsave = file->addAction(StandardIcon(QStyle::SP_DialogSaveButton), "&Save setup");
  MMsave->setShortcut(QKeySequence("Ctrl+S"));
  MMsaveAs = file->addAction(StandardIcon(QStyle::SP_DriveFDIcon), "Save setup &as");
  MMsaveAs->setShortcut(QKeySequence("Ctrl+Alt+S"));
  file->addSeparator();
  MMexport = file->addAction(StandardIcon(QStyle::SP_DirIcon), "&Export volume");
  MMexport->setShortcut(QKeySequence("Alt+S"));
  MMexportAs = file->addAction(StandardIcon(QStyle::SP_DriveHDIcon), "Ex&port volume as...");
  file->addSeparator();
  MMexit = file->addAction(StandardIcon(QStyle::SP_DialogCloseButton), "E&xit");
  MMexit->setShortcut(QKeySequence("Alt+F4"));

  QMenu* action = MM->addMenu("&Action");
  MMrefresh = action->addAction(StandardIcon(QStyle::SP_BrowserReload), "&Refresh");
  MMrefresh->setShortcut(QKeySequence("Ctrl+R"));
  MMstop = action->addAction(StandardIcon(QStyle::SP_BrowserStop), "&Stop");
  MMfindAxis = action->addAction(StandardIcon(QStyle::SP_ArrowRight), "&Find axis");

  QMenu* view = MM->addMenu("&View");
  MMviewProj =
      view->addAction(StandardIcon(QStyle::SP_FileDialogContentsView), "View &projections");
  MMviewProj->setShortcut(QKeySequence("Ctrl+P"));
  MMraycast = view->addAction(StandardIcon(QStyle::SP_DesktopIcon), "&Raycast volume");
  MMraycast->setShortcut(QKeySequence("Ctrl+V"));
  MMortho = view->addAction("&Orthogonal views");
  // Look does not exist yet while the menu is built, so the handler reads the pointer at the time
  // of the click.
  connect(MMortho, &QAction::triggered, this, [this] {
    if (Look != nullptr) Look->ShowOrthoViews();
  });

  QMenu* help = MM->addMenu("&Help");
  MMhelp = help->addAction(StandardIcon(QStyle::SP_DialogHelpButton), "&Help");
  MMhelp->setShortcut(QKeySequence("F1"));
  MMabout = help->addAction(StandardIcon(QStyle::SP_MessageBoxInformation), "&About");
  MMlastMessage = help->addAction(StandardIcon(QStyle::SP_MessageBoxWarning), "&Last message");
  MMabout->setShortcut(QKeySequence("Ctrl+A"));

  connect(MMopen, &QAction::triggered, this, [this] { BtnOpenClick(true); });
  connect(MMsave, &QAction::triggered, this, [this] { MMsaveClick(); });
  connect(MMsaveAs, &QAction::triggered, this, [this] { MMsaveAsClick(true); });
  connect(MMexport, &QAction::triggered, this, [this] { BtnSaveVolClick(); });
  connect(MMopenScan, &QAction::triggered, this, [this] { MMopenScanClick(); });
  connect(MMopenVolume, &QAction::triggered, this, [this] { MMopenVolumeClick(); });
  connect(MMexportAs, &QAction::triggered, this, [this] { MMexportVolumeAsClick(); });
  connect(MMexit, &QAction::triggered, this, [this] { MMexitClick(); });
  connect(MMrefresh, &QAction::triggered, this, [this] { BtnRefrClick(); });
  connect(MMstop, &QAction::triggered, this, [this] { BtnStopClick(); });
  connect(MMviewProj, &QAction::triggered, this, [this] { BtnVPClick(); });
  connect(MMraycast, &QAction::triggered, this, [this] { BtnVVClick(); });
  connect(MMhelp, &QAction::triggered, this, [this] { MMhelpClick(); });
  connect(MMabout, &QAction::triggered, this, [this] { MMaboutClick(); });
  connect(MMfindAxis, &QAction::triggered, this, [this] { MMfindAxisClick(); });
  connect(MMlastMessage, &QAction::triggered, this, [this] { MMlastMessageClick(); });
  auto* menu_key = new QShortcut(QKeySequence(Qt::Key_F10), this);
  connect(menu_key, &QShortcut::activated, this,
          [this] { MM->setActiveAction(MM->actions().first()); });
}

QLineEdit* TMForm::AddEdit(QWidget* parent, const char* name, int x, int y, int width,
                           const QString& text) {
  auto* edit = new QLineEdit(text, parent);
  // The name is the key under which eventFilter and KeyOnControl find the control's key rules.
  // Renaming an edit here without changing that table would leave it without its rules.
  edit->setObjectName(name);
  edit->setGeometry(x, y, width, 21);
  // Pasted text goes through the key filter (FilterPaste); dropped text
  // would not, so the edits take no drops.
  edit->setAcceptDrops(false);
  edit->installEventFilter(this);
  return edit;
}

QLabel* TMForm::AddLabel(QWidget* parent, int x, int y, const QString& text) {
  auto* label = new QLabel(text, parent);
  // No layout manages these labels, so they must be sized to their text by hand.
  label->adjustSize();
  label->move(x, y);
  return label;
}

QComboBox* TMForm::AddList(QWidget* parent, const char* name, int x, int y, int width,
                           const QStringList& items, int selected) {
  auto* list = new QComboBox(parent);
  list->setObjectName(name);
  list->setEditable(false);
  list->addItems(items);
  // An index of -1 selects nothing. CBcore starts that way, empty, and is filled at the end of the
  // constructor.
  list->setCurrentIndex(selected);
  list->setGeometry(x, y, width, 21);
  list->installEventFilter(this);
  return list;
}

QFrame* TMForm::AddLine(QWidget* parent, QRect rect, bool vertical) {
  auto* line = new QFrame(parent);
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setGeometry(rect);
  return line;
}

void TMForm::BuildControls() {
  // The client area keeps the size its layout needs; where the screen is
  // smaller, it scrolls (on a screen that holds it, no scroll bar shows).
  ClientScroll = new QScrollArea(this);
  ClientScroll->setFrameShape(QFrame::NoFrame);
  // A resizable widget stretches with the window, but not below its minimum size; from there on
  // the scroll bars take over. FitLayout has to raise that minimum along with the layout.
  ClientScroll->setWidgetResizable(true);
  Client = new TClientArea(nullptr, QSize(818, 566));
  Client->setMinimumSize(818, 566);
  // The scroll area becomes the owner here, which is why the client area was created without a
  // parent.
  ClientScroll->setWidget(Client);
  setCentralWidget(ClientScroll);
  Client->Anchors().Add(AddLine(Client, QRect(0, 0, 818, 2), false),
                        TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight);
  BuildGeometryGroup();
  BuildSliceGroup();
  BuildFilterGroup();
  BuildVolumeGroup();
  BuildSlicePictures();
  BuildButtons();
}

void TMForm::BuildGeometryGroup() {
  GBsetup = new QGroupBox(" Scene geometry setup: ", Client);
  GBsetup->setGeometry(4, 8, 536, 124);
  Client->Anchors().Add(GBsetup, TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight);
  // The labels are set 3 pixels below the top of their row, which brings their text level with
  // that of the 21-pixel edits.
  const int rows[4] = {20, 45, 70, 95};
  AddLabel(GBsetup, 10, rows[0] + 3, "Focus to detector:");
  Exdist = AddEdit(GBsetup, "Exdist", 118, rows[0], 50, "");
  AddLabel(GBsetup, 10, rows[1] + 3, "Detector to center:");
  Esdist = AddEdit(GBsetup, "Esdist", 118, rows[1], 50, "");
  AddLabel(GBsetup, 10, rows[2] + 3, "Detector width:");
  Eswdt = AddEdit(GBsetup, "Eswdt", 118, rows[2], 50, "");
  AddLabel(GBsetup, 10, rows[3] + 3, "Voxel volume size:");
  Evsize = AddEdit(GBsetup, "Evsize", 118, rows[3], 50, "");
  AddLine(GBsetup, QRect(176, 16, 2, 100), true);

  AddLabel(GBsetup, 184, rows[0] + 3, "Rel. u-shift:");
  Exshift = AddEdit(GBsetup, "Exshift", 256, rows[0], 50, "");
  AddLabel(GBsetup, 184, rows[1] + 3, "Rel. v-shift:");
  Eyshift = AddEdit(GBsetup, "Eyshift", 256, rows[1], 50, "");
  AddLabel(GBsetup, 184, rows[2] + 3, "w-axis dev.:");
  Eydev = AddEdit(GBsetup, "Eydev", 256, rows[2], 50, "");
  AddLabel(GBsetup, 310, rows[2] + 3, "deg");
  AddLine(GBsetup, QRect(340, 16, 2, 100), true);

  AddLabel(GBsetup, 352, rows[0] + 3, "Initial angle:");
  Eiang = AddEdit(GBsetup, "Eiang", 426, rows[0], 50, "");
  AddLabel(GBsetup, 480, rows[0] + 3, "deg");
  AddLabel(GBsetup, 352, rows[1] + 3, "Angle step:");
  Esang = AddEdit(GBsetup, "Esang", 426, rows[1], 50, "");
  AddLabel(GBsetup, 480, rows[1] + 3, "deg");
  AddLabel(GBsetup, 352, rows[2] + 3, "Max angle:");
  Emang = AddEdit(GBsetup, "Emang", 426, rows[2], 50, "");
  AddLabel(GBsetup, 480, rows[2] + 3, "deg");

  // Live tuning: fine sliders around the applied u-shift and tilt; the slice
  // picture previews the value while they move (so do Up and Down in the
  // edits). Enter or REFRESH reconstructs.
  auto tuning_slider = [this](int x, int width, const char* name, TuningEdit edit,
                              const char* tip) {
    auto* bar = new QSlider(Qt::Horizontal, GBsetup);
    bar->setObjectName(name);
    bar->setRange(-kTuningSliderSteps, kTuningSliderSteps);
    bar->setValue(0);
    bar->setGeometry(x, 95, width, 22);
    bar->setToolTip(tip);
    // Connected after the value is set: model_ is still null while the controls are built, so no
    // signal may reach it yet. The slot reads model_ when the slider moves.
    connect(bar, &QSlider::valueChanged, this,
            [this, edit](int position) { model_->TuningSliderMoved(edit, position); });
    return bar;
  };
  AddLabel(GBsetup, 184, 98, "Fine u:");
  TBtuneU = tuning_slider(226, 110, "TBtuneU", TuningEdit::kExshift,
                          "u-shift in steps of 0.05 pixel: preview slice");
  AddLabel(GBsetup, 352, 98, "Fine w-axis:");
  TBtuneW = tuning_slider(426, 100, "TBtuneW", TuningEdit::kEydev,
                          "w-axis deviation in steps of 0.01 deg: preview slice");
}

void TMForm::ResetTuningSliders() {
  for (QSlider* bar : {TBtuneU, TBtuneW}) {
    // Without the blocker, the return to 0 would reach the model as a move of the slider and ask
    // for a preview.
    const QSignalBlocker quiet(bar);
    bar->setValue(0);
  }
}

QSlider* TMForm::AddSliceBar(int x, int y, int min, int max, int value, int tick) {
  auto* bar = new QSlider(Qt::Horizontal, GBslice);
  // The range goes first, because a slider clamps its value to the range it has at that moment;
  // -100 set before the range would end up as 0.
  bar->setRange(min, max);
  bar->setValue(value);
  bar->setPageStep(2);
  if (tick > 0) {
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setTickInterval(tick);
  }
  bar->setGeometry(x, y, 250, 28);
  bar->installEventFilter(this);
  return bar;
}

void TMForm::BuildSliceGroup() {
  GBslice = new QGroupBox(" Slice viewer: ", Client);
  GBslice->setGeometry(4, 135, 536, 158);
  Client->Anchors().Add(GBslice, TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight);
  LblSang = AddLabel(GBslice, 10, 18, "Slice angle (0deg):");
  TBsang = AddSliceBar(8, 34, -180, 180, 0, 2);
  LblPos = AddLabel(GBslice, 10, 72, "Slice ofset (0):");
  TByps = AddSliceBar(8, 88, -75, 75, 0, 2);
  LblTrs = AddLabel(GBslice, 276, 18, "Treshold (0):");
  TBtrs = AddSliceBar(274, 34, 0, 254, 0, 2);
  LblGma = AddLabel(GBslice, 276, 72, "Gamma (1.00):");
  TBgma = AddSliceBar(274, 88, 2, 50, 10, 1);
  // AddLabel sized the labels to their first texts. The fixed width leaves room for longer values
  // written later, which would otherwise be cut off.
  for (QLabel* label : {LblSang, LblPos, LblTrs, LblGma}) label->setFixedWidth(200);
  CBmax = new QCheckBox("Main axis mode", GBslice);
  CBmax->adjustSize();
  CBmax->move(10, 128);
  connect(TBsang, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TByps, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TBtrs, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TBgma, &QSlider::valueChanged, this, [this] { TBgmaChange(); });
  // clicked is sent for the user's clicks and not when code sets the box, so a handler connected
  // to it does not answer the program's own changes.
  connect(CBmax, &QCheckBox::clicked, this, [this] { CBmaxClick(); });
}

void TMForm::BuildFilterGroup() {
  GBfilter = new QGroupBox(" Filter: ", Client);
  GBfilter->setGeometry(4, 296, 536, 115);
  Client->Anchors().Add(GBfilter, TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight);
  const FilterEdits design = DesignFilterEdits();
  auto add_axis_box = [this](const char* name, const char* caption, bool checked, int x) {
    auto* box = new QCheckBox(caption, GBfilter);
    box->setObjectName(name);
    box->setChecked(checked);
    box->adjustSize();
    box->move(x, 16);
    box->installEventFilter(this);
    return box;
  };
  CBfxax = add_axis_box("CBfxax", "u-axis", design.CBfxax, 106);
  CBfyax = add_axis_box("CBfyax", "v-axis", design.CBfyax, 162);
  AddLabel(GBfilter, 10, 40, "Filter freq.:");
  Effx = AddEdit(GBfilter, "Effx", 106, 37, 50, Text(design.Effx));
  Effy = AddEdit(GBfilter, "Effy", 162, 37, 50, Text(design.Effy));
  AddLabel(GBfilter, 10, 64, "Filter sharpness:");
  Efshx = AddEdit(GBfilter, "Efshx", 106, 61, 50, Text(design.Efshx));
  Efshy = AddEdit(GBfilter, "Efshy", 162, 61, 50, Text(design.Efshy));
  AddLabel(GBfilter, 10, 88, "Normalize:");
  Epnorm = AddEdit(GBfilter, "Epnorm", 106, 85, 50, Text(design.Epnorm));
  CBpnormi = AddList(GBfilter, "CBpnormi", 162, 85, 78, {"common", "individual"}, design.CBpnormi);
  AddLine(GBfilter, QRect(246, 14, 2, 94), true);

  AddLabel(GBfilter, 256, 16, "Treshold:");
  Epftrs = AddEdit(GBfilter, "Epftrs", 336, 13, 50, Text(design.Epftrs));
  AddLabel(GBfilter, 256, 40, "Saturation:");
  Epfsat = AddEdit(GBfilter, "Epfsat", 336, 37, 50, Text(design.Epfsat));
  AddLabel(GBfilter, 256, 64, "Window mode:");
  CBpfwm =
      AddList(GBfilter, "CBpfwm", 336, 61, 74, {"none", "x-axis", "y-axis", "both"}, design.CBpfwm);
  AddLabel(GBfilter, 256, 88, "Window ramp:");
  Epfwr = AddEdit(GBfilter, "Epfwr", 336, 85, 50, Text(design.Epfwr));
  // Live tuning: a flipped box or list previews the slice with the new
  // setting (Up and Down in the edits do too); Enter applies as ever.
  for (QCheckBox* box : {CBfxax, CBfyax}) {
    // clicked here and activated below come from the user only. ShowFilterEdits can therefore fill
    // in a whole set of values without starting a preview for each box and list.
    connect(box, &QCheckBox::clicked, this, [this] { model_->PreviewTuning(); });
  }
  for (QComboBox* list : {CBpnormi, CBpfwm}) {
    connect(list, &QComboBox::activated, this, [this] { model_->PreviewTuning(); });
  }
  QFrame* line = AddLine(GBfilter, QRect(420, 14, 2, 94), true);

  imgf = new TImageBox(GBfilter);
  // The left edge works out at 435, which leaves 8 pixels between the picture and the group's
  // right side.
  imgf->setGeometry(536 - 93 - 8, 15, 93, 93);
  // The response picture and its line keep to the group's right edge.
  Client->Anchors().Add(line, TAnchors::kTop | TAnchors::kRight);
  Client->Anchors().Add(imgf, TAnchors::kTop | TAnchors::kRight);
  // The line and the picture are children of the group, not of the client area. The filter watches
  // for the group's Resize events and moves them then.
  GBfilter->installEventFilter(this);
}

void TMForm::BuildVolumeGroup() {
  GBvol = new QGroupBox(" Voxel volume: ", Client);
  GBvol->setGeometry(4, 414, 536, 74);
  Client->Anchors().Add(GBvol, TAnchors::kLeft | TAnchors::kTop | TAnchors::kRight);
  AddLabel(GBvol, 10, 21, "Volume size:");
  Evoln = AddEdit(GBvol, "Evoln", 84, 18, 50, "");
  AddLabel(GBvol, 10, 47, "Decimate:");
  QStringList times;
  // Entry n - 1 reads "nx": index 0 is "1x" and index 9 is "10x". CBdec and CBms both start from
  // this list, but ShowModeList can replace the entries of CBms.
  for (int n = 1; n <= 10; ++n) times << QString::number(n) + "x";
  CBdec = AddList(GBvol, "CBdec", 84, 44, 60, times, 0);
  AddLabel(GBvol, 156, 21, "Mode:");
  CBbmode = AddList(GBvol, "CBbmode", 230, 18, 100, {"Ray driven", "Voxel driven"}, 0);
  LblMs = AddLabel(GBvol, 156, 47, "Multisample:");
  LblMs->setFixedWidth(72);
  CBms = AddList(GBvol, "CBms", 230, 44, 100, times, 0);
  GBvol->installEventFilter(this);
  auto* update_label = AddLabel(GBvol, 344, 21, "Update rate:");
  // ReadJobChoices passes on the index and not the text, so the order of these entries carries
  // meaning and must stay in step with the code that reads it.
  CBupdr = AddList(GBvol, "CBupdr", 430, 18, 96, {"500 ms", "1 s", "2 s", "5 s", "never"}, 2);
  auto* threads_label = AddLabel(GBvol, 344, 47, "Threads count:");
  CBcore = AddList(GBvol, "CBcore", 430, 44, 96, {}, -1);
  // The update rate and the thread count keep to the group's right edge.
  for (QWidget* right : {static_cast<QWidget*>(update_label), static_cast<QWidget*>(CBupdr),
                         static_cast<QWidget*>(threads_label), static_cast<QWidget*>(CBcore)}) {
    Client->Anchors().Add(right, TAnchors::kTop | TAnchors::kRight);
  }
  connect(CBbmode, &QComboBox::activated, this, [this] { CBbmodeChange(); });
  LblMethod = new QLabel(GBvol);
  LblMethod->setObjectName("LblMethod");
  // The note lies over the group's top frame line, beside the caption. Without a filled background
  // the line would run through the text.
  LblMethod->setAutoFillBackground(true);
  LblMethod->move(100, 0);
  LblMethod->hide();
}

void TMForm::BuildSlicePictures() {
  GBsimg = new QGroupBox(" Slice: ", Client);
  GBsimg->setGeometry(546, 8, 268, 276);
  Client->Anchors().Add(GBsimg, TAnchors::kTop | TAnchors::kRight);
  imga = new TImageBox(GBsimg);
  // Margins of 6 pixels at the sides and bottom and 14 at the top make the group 268 by 276.
  // FitLayout grows the groups by the same amount in both directions, so the margins hold for
  // other square sizes.
  imga->setGeometry(6, 14, 256, 256);
  GBsoimg = new QGroupBox(" Slice orientation: ", Client);
  GBsoimg->setGeometry(546, 287, 268, 276);
  Client->Anchors().Add(GBsoimg, TAnchors::kTop | TAnchors::kRight);
  imgb = new TImageBox(GBsoimg);
  imgb->setGeometry(6, 14, 256, 256);
  connect(imga, &TImageBox::DoubleClicked, this, [this] { imgaDblClick(); });
  connect(imgb, &TImageBox::DoubleClicked, this, [this] { imgbDblClick(); });
}

void TMForm::BuildButtons() {
  TAnchors& anchors = Client->Anchors();
  auto add_button = [this, &anchors](int x, int y, const QString& caption,
                                     QStyle::StandardPixmap icon) {
    auto* button = new QPushButton(StandardIcon(icon), caption, Client);
    button->setGeometry(x, y, 128, 25);
    button->setIconSize(QSize(16, 16));
    anchors.Add(button, TAnchors::kLeft | TAnchors::kBottom);
    return button;
  };
  BtnRefr = add_button(4, 498, "REFRESH", QStyle::SP_BrowserReload);
  BtnStop = add_button(4, 529, "STOP", QStyle::SP_BrowserStop);
  BtnVP = add_button(146, 498, "View projections", QStyle::SP_FileDialogContentsView);
  BtnVV = add_button(146, 529, "Raycast volume", QStyle::SP_DesktopIcon);
  BtnOpen = add_button(288, 498, "Load setup", QStyle::SP_DialogOpenButton);
  BtnSaveVol = add_button(288, 529, "Save volume", QStyle::SP_DialogSaveButton);
  anchors.Add(AddLine(Client, QRect(138, 498, 2, 56), true), TAnchors::kLeft | TAnchors::kBottom);
  anchors.Add(AddLine(Client, QRect(280, 498, 2, 56), true), TAnchors::kLeft | TAnchors::kBottom);
  // The buttons call the same handlers as their menu items, so a change to a handler acts on both.
  connect(BtnRefr, &QPushButton::clicked, this, [this] { BtnRefrClick(); });
  connect(BtnStop, &QPushButton::clicked, this, [this] { BtnStopClick(); });
  connect(BtnVP, &QPushButton::clicked, this, [this] { BtnVPClick(); });
  connect(BtnVV, &QPushButton::clicked, this, [this] { BtnVVClick(); });
  connect(BtnOpen, &QPushButton::clicked, this, [this] { BtnOpenClick(true); });
  connect(BtnSaveVol, &QPushButton::clicked, this, [this] { BtnSaveVolClick(); });
}

void TMForm::BuildStatusBar() {
  SB = new QStatusBar(this);
  SB->setSizeGripEnabled(true);
  setStatusBar(SB);
  const char* fixed[4] = {"SETUP:", "", "STATUS:", ""};
  const int widths[3] = {50, 200, 60};
  for (int i = 0; i < 4; ++i) {
    auto* panel = new QLabel(fixed[i], SB);
    const bool raised = i == 0 || i == 2;
    panel->setFrameStyle(QFrame::Panel | (raised ? QFrame::Raised : QFrame::Sunken));
    panel->setLineWidth(1);
    panel->setAlignment((raised ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    // The last panel takes what is left; it never holds the window wider.
    if (i < 3) {
      panel->setFixedWidth(widths[i]);
    } else {
      panel->setMinimumWidth(60);
    }
    SB->addWidget(panel, i == 3 ? 1 : 0);
    SBPanel[i] = panel;
  }
  PBjob = new QProgressBar(SB);
  PBjob->setRange(0, 100);
  PBjob->setTextVisible(true);
  PBjob->setFixedWidth(120);
  // Capped at the panels' height, as the bar is hidden when the status bar's height is fixed below
  // and should not need more room once it shows.
  PBjob->setMaximumHeight(SBPanel[3]->sizeHint().height());
  PBjob->hide();
  SBmark = new QLabel(SB);
  SBmark->setObjectName("SBmark");
  SBmark->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  SBmark->setStyleSheet("color: #a00000;");
  SBmark->hide();
  SB->addPermanentWidget(SBmark);
  SB->addPermanentWidget(PBjob);
  // 19 pixels, or as high as the panels' font needs: the status bar's own
  // spacing, the panel frames and a whole line of text, descenders and
  // underscores included.
  SB->setFixedHeight(std::max(19, SB->sizeHint().height()));
}

void TMForm::BuildDialogs() {
  OD = new QFileDialog(this);
  OD->setAcceptMode(QFileDialog::AcceptOpen);
  OD->setFileMode(QFileDialog::ExistingFile);
  OD->setNameFilters(NameFilters("Projection setup file (*.ini)|*.ini|All files (*.*)|*.*"));
  // This one gets its title and filters from PrepareSaveDialog, which therefore has to run before
  // RunSaveDialog.
  SD = NewSaveDialog();
  OVD = new QFileDialog(this, "Open volume");
  OVD->setAcceptMode(QFileDialog::AcceptOpen);
  OVD->setFileMode(QFileDialog::ExistingFile);
  OVD->setNameFilters(NameFilters(kVolumeOpenFilter));
  OSD = new QFileDialog(this, "Open scan");
  OSD->setAcceptMode(QFileDialog::AcceptOpen);
  OSD->setFileMode(QFileDialog::ExistingFile);
  OSD->setNameFilters(NameFilters(kScanOpenFilter));
}

QFileDialog* TMForm::NewSaveDialog() {
  auto* dialog = new QFileDialog(this);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // The program asks its own overwrite questions.
  dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  return dialog;
}

// ---------------------------------------------------------------------------
// Window messages, keys and close

bool TMForm::event(QEvent* event) {
  if (event->type() == kMsgOpenLastSetup) {
    // PostOpenLastSetup sent this event. The menu item and the button call the same handler with
    // true.
    BtnOpenClick(false);
    return true;
  }
  if (event->type() == kMsgJobEvent) {
    // The cast is unchecked, so whatever is posted with this event type must be a TJobEvent.
    const auto* job_event = static_cast<TJobEvent*>(event);
    HandleJobEvent(job_event->job_event, job_event->value);
    return true;
  }
  return QMainWindow::event(event);
}

void TMForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events come again whenever the window is hidden and shown; the flag lets FormShow run for
  // the first one only.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TMForm::closeEvent(QCloseEvent* event) {
  FormClose(event);
}

void TMForm::resizeEvent(QResizeEvent* event) {
  // A resize has arrived, so the size that FitLayout asked for is no longer outstanding.
  pending_size_ = QSize();
  QMainWindow::resizeEvent(event);
}

void TMForm::FormClose(QCloseEvent* event) {
  // The model decides. A refusal keeps the window open, and a repeated close is accepted in
  // silence, so Closed goes out only for a close the model reports as new. The program ends on
  // that signal, since main switches off quitting with the last window.
  switch (model_->FormClose()) {
    case MainWindowModel::CloseResult::kRefused:
      event->ignore();
      return;
    case MainWindowModel::CloseResult::kAlreadyClosed:
      event->accept();
      return;
    case MainWindowModel::CloseResult::kClosed:
      event->accept();
      emit Closed();
      return;
  }
}

// Returning true keeps the event from the watched control, false lets it through. The order of the
// tests matters: shortcuts and pastes come first, then the tuning keys, then the rules from the
// table and last the slice bars. A key caught by an earlier test does not reach the later ones.
bool TMForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && (watched == GBfilter || watched == GBvol)) {
    // Parts of these groups keep to their right edge.
    auto* box = static_cast<QGroupBox*>(watched);
    // The group's new size is passed on to the controls anchored inside it. The event itself goes
    // on to the group, which still has to lay itself out.
    Client->Anchors().FollowFor(box, box->size());
    return false;
  }
  // The menu's shortcuts act wherever the focus is: in an edit too, Ctrl+A
  // opens the About box and Ctrl+V the raycaster. Text is still pasted with
  // Shift+Insert, the middle button and the context menu.
  if (event->type() == QEvent::ShortcutOverride && qobject_cast<QLineEdit*>(watched) != nullptr) {
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QAction* item : MM->findChildren<QAction*>()) {
      if (!item->shortcut().isEmpty() && item->shortcut() == pressed) {
        // A line edit would accept this event for keys it uses itself, such as Ctrl+A, and Qt
        // would then deliver them as edit keys. Leaving it ignored and hiding it from the edit
        // lets the menu shortcut fire.
        event->ignore();
        return true;
      }
    }
  }
  if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
    if (const ControlKeys* keys = FindControlKeys(edit->objectName().toStdString())) {
      if (FilterPaste(edit, *keys, event)) return true;
    }
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
    return QMainWindow::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const bool release = event->type() == QEvent::KeyRelease;
  if ((watched == Exshift || watched == Eydev) &&
      (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
    // Live tuning: one fine step and a preview slice.
    if (!release) {
      // Up counts as +1 and Down as -1. Holding the key repeats the press and so goes on stepping;
      // the release is swallowed without a step.
      model_->TuningKey(watched == Exshift ? TuningEdit::kExshift : TuningEdit::kEydev,
                        key->key() == Qt::Key_Up ? 1 : -1);
    }
    return true;
  }
  if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) &&
      qobject_cast<QLineEdit*>(watched) != nullptr && watched->parent() == GBfilter) {
    // Live tuning of a filter setting: one step and a preview slice.
    if (release) return true;
    // When the model answers false, the key is not a tuning key for this edit and goes on to the
    // rules below.
    if (model_->FilterTuningKey(watched->objectName().toStdString(),
                                key->key() == Qt::Key_Up ? 1 : -1)) {
      return true;
    }
  }
  if (const ControlKeys* keys = FindControlKeys(watched->objectName().toStdString())) {
    // A table entry acts either on the press or on the release. For the other of the two this
    // returns false and the control handles the key itself.
    return keys->on_release == release && ControlKeyEvent(*keys, watched, key);
  }
  if (release) return false;
  // The slice bars react only to Escape here; other keys return false and move the slider in the
  // usual way.
  if (watched == TBsang) return TBsangKeyPress(key);
  if (watched == TByps) return TBypsKeyPress(key);
  if (watched == TBtrs) return TBtrsKeyPress(key);
  if (watched == TBgma) return TBgmaKeyPress(key);
  return false;
}

bool TMForm::FilterPaste(QLineEdit* edit, const ControlKeys& keys, QEvent* event) {
  // Pasted text is filtered as typed text is, whichever way it comes: the
  // paste keys, the middle button (the selection) or the context menu.
  auto paste = [edit, &keys](QClipboard::Mode mode) {
    const std::string text = QGuiApplication::clipboard()->text(mode).toStdString();
    const std::string kept = FilterPastedText(keys, text);
    // insert() also changes a read-only edit, so that is checked first. It replaces a selection as
    // well; when the filter leaves nothing of the text, it is not called and the selected text
    // stays.
    if (!kept.empty() && !edit->isReadOnly()) edit->insert(Text(kept));
  };
  switch (event->type()) {
    case QEvent::KeyPress:
      if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return false;
      paste(QClipboard::Clipboard);
      return true;
    case QEvent::MouseButtonRelease:
      // A line edit pastes the selection when the middle button is released, so this is the event
      // to replace. Platforms without a selection clipboard leave the release to the edit.
      if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton ||
          !QGuiApplication::clipboard()->supportsSelection()) {
        return false;
      }
      paste(QClipboard::Selection);
      return true;
    case QEvent::ContextMenu: {
      QMenu* menu = edit->createStandardContextMenu();
      // The menu's "Paste" is the item connected to the edit's paste().
      for (QAction* item : menu->actions()) {
        // disconnect() tells whether there was such a connection, which makes it both the test for
        // the paste item and the removal of its unfiltered action. Both forms are tried because a
        // connection made in one style cannot be removed in the other.
        if (!QObject::disconnect(item, SIGNAL(triggered()), edit, SLOT(paste())) &&
            !QObject::disconnect(item, &QAction::triggered, edit, &QLineEdit::paste)) {
          continue;
        }
        // The menu outlives this call and its action holds a copy of the function, which still
        // refers to keys. The rules must therefore live in a lasting table and not in a temporary
        // object.
        connect(item, &QAction::triggered, edit, [paste] { paste(QClipboard::Clipboard); });
      }
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
      return true;
    }
    default:
      return false;
  }
}

bool TMForm::ControlKeyEvent(const ControlKeys& keys, QObject* watched, QKeyEvent* event) {
  // Null for lists and check boxes. The handlers that receive it read its name without a check, so
  // the table may assign them to line edits only.
  auto* edit = qobject_cast<QLineEdit*>(watched);
  switch (keys.handler) {
    case KeyHandler::kExdistKeyPress:
      return ExdistKeyPress(edit, event);
    case KeyHandler::kEvolnKeyPress:
      return EvolnKeyPress(event);
    case KeyHandler::kCBmsKeyUp:
      return CBmsKeyUp(event);
    case KeyHandler::kEpftrsKeyPress:
      return EpftrsKeyPress(edit, event);
    case KeyHandler::kEfshxKeyPress:
      return EfshxKeyPress(edit, event);
    case KeyHandler::kCBfyaxKeyPress:
      return CBfyaxKeyPress(event);
    case KeyHandler::kEpnormKeyPress:
      return EpnormKeyPress(event);
    case KeyHandler::kCBpnormiKeyUp:
      return CBpnormiKeyUp(event);
  }
  return false;
}

bool TMForm::KeyOnControl(const QString& control, QLineEdit* edit, QKeyEvent* event) {
  const ControlKeys* keys = FindControlKeys(control.toStdString());
  if (keys == nullptr) return false;
  // The model judges the key by the control's rules. Only kPass lets the control see it; any other
  // verdict swallows it, including the ones the model has already acted on.
  const KeyVerdict verdict = model_->ControlKey(*keys, TypedKeyOf(event));
  // The typed key is dropped and the decimal separator in use goes in at the cursor instead. Lists
  // and check boxes pass null for the edit and have nowhere to insert it.
  if (verdict == KeyVerdict::kTypeSeparator && edit != nullptr) edit->insert(Separator());
  return verdict != KeyVerdict::kPass;
}

// Several edits can share this handler, so the rules are looked up by the name of the edit that
// got the key.
bool TMForm::ExdistKeyPress(QLineEdit* edit, QKeyEvent* event) {
  return KeyOnControl(edit->objectName(), edit, event);
}

bool TMForm::EvolnKeyPress(QKeyEvent* event) {
  return KeyOnControl("Evoln", Evoln, event);
}

bool TMForm::CBmsKeyUp(QKeyEvent* event) {
  return KeyOnControl("CBms", nullptr, event);
}

bool TMForm::EpftrsKeyPress(QLineEdit* edit, QKeyEvent* event) {
  return KeyOnControl(edit->objectName(), edit, event);
}

bool TMForm::EfshxKeyPress(QLineEdit* edit, QKeyEvent* event) {
  return KeyOnControl(edit->objectName(), edit, event);
}

bool TMForm::CBfyaxKeyPress(QKeyEvent* event) {
  return KeyOnControl("CBfyax", nullptr, event);
}

bool TMForm::EpnormKeyPress(QKeyEvent* event) {
  return KeyOnControl("Epnorm", Epnorm, event);
}

bool TMForm::CBpnormiKeyUp(QKeyEvent* event) {
  return KeyOnControl("CBpnormi", nullptr, event);
}

bool TMForm::TBsangKeyPress(QKeyEvent* event) {
  return EscapeResets(TBsang, event, SliceBar::kTBsang);
}

bool TMForm::TBypsKeyPress(QKeyEvent* event) {
  return EscapeResets(TByps, event, SliceBar::kTByps);
}

bool TMForm::TBtrsKeyPress(QKeyEvent* event) {
  return EscapeResets(TBtrs, event, SliceBar::kTBtrs);
}

bool TMForm::TBgmaKeyPress(QKeyEvent* event) {
  return EscapeResets(TBgma, event, SliceBar::kTBgma);
}

// ---------------------------------------------------------------------------
// Buttons and menu that stay with the window

void TMForm::BtnVPClick() {
  if (PVForm == nullptr) return;
  PVForm->show();
  // show() does nothing for a window that is already visible, so raise() is needed to bring it out
  // from behind others.
  PVForm->raise();
}

void TMForm::BtnVVClick() {
  if (VVForm == nullptr) return;
  VVForm->show();
  VVForm->raise();
}

void TMForm::MMaboutClick() {
  if (AForm != nullptr) Hooks().run_modal(*AForm);
}

std::optional<std::string> TMForm::RunDialog(QFileDialog* dialog) {
  std::optional<QString> chosen = Hooks().run_file_dialog(*dialog);
  // A cancelled dialog and an empty choice look the same to the caller: no value. A returned path
  // is therefore not empty.
  if (!chosen || chosen->isEmpty()) return std::nullopt;
  return chosen->toStdString();
}

void TMForm::MMlastMessageClick() {
  const std::string& text = model_->LastMessage();
  // Status texts begin with a blank.
  Hooks().show_message(this, text.empty() ? QString("No message yet.") : Text(text).trimmed(),
                       "Last message", QMessageBox::Information);
}

void TMForm::SetPanel(int index, const QString& text) {
  // The whole status text, however narrow the panel.
  if (index == 3) SBPanel[index]->setToolTip(text.trimmed());
  SBPanel[index]->setText(text);
  // repaint() draws at once instead of waiting for the event loop, so a text set just before long
  // work on this thread is still seen. The index is not checked and must be 0 to 3.
  SBPanel[index]->repaint();
}

// ---------------------------------------------------------------------------
// MainWindowView: the controls the model reads and writes

FilterEdits TMForm::ReadFilterEdits() const {
  // The texts go out as typed, without being parsed, and the lists as indexes; checking the
  // numbers is left to the reader of the structure.
  FilterEdits e;
  e.Epftrs = Text(Epftrs);
  e.Epfsat = Text(Epfsat);
  e.Epfwr = Text(Epfwr);
  e.CBpfwm = CBpfwm->currentIndex();
  e.Efshx = Text(Efshx);
  e.Effx = Text(Effx);
  e.CBfxax = CBfxax->isChecked();
  e.Efshy = Text(Efshy);
  e.Effy = Text(Effy);
  e.CBfyax = CBfyax->isChecked();
  e.Epnorm = Text(Epnorm);
  e.CBpnormi = CBpnormi->currentIndex();
  return e;
}

// The counterpart of ReadFilterEdits. A new filter control has to be added to both, or its value
// is lost between reading and showing.
void TMForm::ShowFilterEdits(const FilterEdits& e) {
  Epftrs->setText(Text(e.Epftrs));
  Epfsat->setText(Text(e.Epfsat));
  Epfwr->setText(Text(e.Epfwr));
  CBpfwm->setCurrentIndex(e.CBpfwm);
  Efshx->setText(Text(e.Efshx));
  Effx->setText(Text(e.Effx));
  CBfxax->setChecked(e.CBfxax);
  Efshy->setText(Text(e.Efshy));
  Effy->setText(Text(e.Effy));
  CBfyax->setChecked(e.CBfyax);
  Epnorm->setText(Text(e.Epnorm));
  CBpnormi->setCurrentIndex(e.CBpnormi);
}

GeometryEdits TMForm::ReadGeometryEdits() const {
  GeometryEdits e;
  // Evoln stands in the volume group on screen but travels with the geometry values.
  e.Evoln = Text(Evoln);
  e.Exdist = Text(Exdist);
  e.Esdist = Text(Esdist);
  e.Eswdt = Text(Eswdt);
  e.Evsize = Text(Evsize);
  e.Exshift = Text(Exshift);
  e.Eyshift = Text(Eyshift);
  e.Eiang = Text(Eiang);
  e.Esang = Text(Esang);
  e.Eydev = Text(Eydev);
  e.Emang = Text(Emang);
  return e;
}

// Only the edits are written. The fine sliders keep their positions until ResetTuningSliders is
// called.
void TMForm::ShowGeometryEdits(const GeometryEdits& e) {
  Evoln->setText(Text(e.Evoln));
  Exdist->setText(Text(e.Exdist));
  Esdist->setText(Text(e.Esdist));
  Eswdt->setText(Text(e.Eswdt));
  Evsize->setText(Text(e.Evsize));
  Exshift->setText(Text(e.Exshift));
  Eyshift->setText(Text(e.Eyshift));
  Eiang->setText(Text(e.Eiang));
  Esang->setText(Text(e.Esang));
  Eydev->setText(Text(e.Eydev));
  Emang->setText(Text(e.Emang));
}

VolumeLists TMForm::ReadVolumeLists() const {
  // The values are matched to the fields by position and are all integers, so a changed order
  // would still compile and mix up the lists. The same holds for ReadJobChoices and the bar values
  // in ReadSliceControls.
  return {CBms->currentIndex(), CBdec->currentIndex(), CBbmode->currentIndex()};
}

void TMForm::SelectVolumeMode(int index) {
  // Setting the index from code does not send activated, so CBbmodeChange does not run; the caller
  // must update whatever depends on the mode.
  CBbmode->setCurrentIndex(index);
}

void TMForm::ShowModeList(const ModeList& list) {
  LblMs->setText(Text(list.label));
  // Without items only the label changes, and the list keeps its entries and selection.
  if (!list.items) return;
  CBms->clear();
  for (const std::string& item : *list.items) CBms->addItem(Text(item));
  // The old index is not carried over, because the same position may mean something else in the
  // new list.
  CBms->setCurrentIndex(0);
}

JobChoices TMForm::ReadJobChoices() const {
  return {CBcore->currentIndex(), CBupdr->currentIndex()};
}

SliceControls TMForm::ReadSliceControls() const {
  return {TBsang->value(), TByps->value(), TBtrs->value(), TBgma->value(), CBmax->isChecked()};
}

void TMForm::SetSliceBars(int trs, int gma, int yps, int sang) {
  // A bar that really moves calls its change handler at once, while the bars further down still
  // hold their old values. Values outside a bar's range are clamped, so a new offset range must be
  // set with SetSliceOffsetRange before an offset that needs it.
  TBtrs->setValue(trs);
  TBgma->setValue(gma);
  TByps->setValue(yps);
  TBsang->setValue(sang);
}

void TMForm::SetSliceOffsetRange(BarRange range) {
  // A position outside the new range is pulled to the nearest end and reported as a change: an
  // offset of 60 becomes 50 when the range shrinks to -50..50, and TBypsChange runs.
  TByps->setRange(range.min, range.max);
}

void TMForm::ShowSliceLabels(const SliceLabels& labels) {
  LblTrs->setText(Text(labels.LblTrs));
  LblPos->setText(Text(labels.LblPos));
  LblSang->setText(Text(labels.LblSang));
}

void TMForm::ShowGammaLabel(const std::string& text) {
  LblGma->setText(Text(text));
}

void TMForm::ShowSlicePictures(const Indexed8Image& slice, const Rgb24Image& orientation,
                               bool orientation_drawn) {
  imga->SetPicture(ToQImage(slice));
  // The control takes the picture's size, so in the rest state one image pixel falls on one widget
  // pixel.
  imga->resize(slice.width, slice.height);
  // When the orientation was not drawn, the previous picture stays, although its control is still
  // resized to the new dimensions.
  if (orientation_drawn) imgb->SetPicture(ToQImage(orientation));
  imgb->resize(orientation.width, orientation.height);
  // Told only after both controls have their new sizes, and before the repaints, so what it
  // changes can show in the same pass.
  if (Look != nullptr) Look->PicturesShown();
  imga->repaint();
  imgb->repaint();
}

int TMForm::SliceImageWidth() const {
  return imga->width();
}

void TMForm::FitLayout(int d, int height) {
  // Kept before the anchors act: the four groups on the left are anchored to both sides and would
  // widen with the client area. At the end they get this width back, so the extra room goes to the
  // pictures.
  const int setup_width = GBsetup->width();
  // The children follow the new client size at once, whenever the window
  // system gets round to the resize itself.
  setMinimumSize(0, 0);
  // A window held to the screen grows from the layout's width; one that
  // was not, from its own (which the user may have widened).
  const int base_width = screen_limited_ ? layout_min_.width() : Client->AnchorSize().width();
  layout_min_ = QSize(layout_min_.width() + d, height);
  const QSize client(base_width + d, height - chrome_height_);
  // Both steps use the layout's full height, even if the window gets less on a small screen; the
  // scroll area then shows a part of it.
  Client->setMinimumSize(layout_min_.width(), height - chrome_height_);
  Client->FollowAnchors(client);
  const QSize wanted(client.width(), height);
  const QSize target = FittedToScreen(wanted);
  // Remembered for the next call. A window cut down to the screen has a width that says nothing
  // about the layout, so the next growth must not start from it.
  screen_limited_ = target != wanted;
  // The window system may grant the size later. Until resizeEvent comes, this holds the size asked
  // for; if the window already has it, no event may follow, so it is cleared by hand below.
  pending_size_ = target;
  resize(target);
  if (size() == target) pending_size_ = QSize();
  // Set after the resize and limited to the screen, as a minimum larger than the screen would push
  // the window past its edges. The old minimum was lifted at the start so that a negative d can
  // shrink the window.
  setMinimumSize(FittedToScreen(layout_min_));
  if (isVisible()) {
    // Where the window grew past the screen's edge, it moves back.
    if (const QScreen* screen = this->screen()) {
      const QRect room = screen->availableGeometry();
      const QSize frame = frameGeometry().size() - geometry().size();
      // Uses the size asked for and not the present one, since the resize may still be under way.
      QRect outer(frameGeometry().topLeft(), target + frame);
      // Right and bottom are corrected first, left and top last. If the window does not fit at
      // all, its top-left corner with the title bar stays in view.
      if (outer.right() > room.right()) outer.moveRight(room.right());
      if (outer.bottom() > room.bottom()) outer.moveBottom(room.bottom());
      if (outer.left() < room.left()) outer.moveLeft(room.left());
      if (outer.top() < room.top()) outer.moveTop(room.top());
      if (outer.topLeft() != frameGeometry().topLeft()) move(outer.topLeft());
    }
  }

  for (QGroupBox* box : {GBsetup, GBslice, GBfilter, GBvol}) {
    box->resize(setup_width, box->height());
  }
  QRect r = GBsimg->geometry();
  // With d = 44 in a client area grown from 818 to 862, the right anchor has moved the group from
  // 546 to 590. Taking d off again puts it back at 546 and widens it from 268 to 312, room for a
  // picture of 300. The lower group also moves down by d, as the upper one has grown by that much.
  GBsimg->setGeometry(r.x() - d, r.y(), r.width() + d, r.height() + d);
  r = GBsoimg->geometry();
  GBsoimg->setGeometry(r.x() - d, r.y() + d, r.width() + d, r.height() + d);
}

QSize TMForm::FittedToScreen(QSize wanted) const {
  const QScreen* screen = this->screen();
  if (screen == nullptr) return wanted;
  // The frame is what the window system adds around the window. It counts against the free screen
  // area, because resize() sets the size without it.
  const QSize frame = frameGeometry().size() - geometry().size();
  const QSize room = screen->availableGeometry().size() - frame;
  QSize fitted = wanted.boundedTo(room);
  // A scroll bar along one side takes room from the other.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // 818 x 1000 wanted in a room of 1280 x 700 with a bar of 16 pixels gives 834 x 700: the
  // vertical scroll bar gets its own width and a horizontal one is not needed.
  if (fitted.height() < wanted.height()) {
    fitted.setWidth(std::min(room.width(), wanted.width() + bar));
  }
  // Compared after the first correction. 1500 x 600 wanted in the same room gives 1280 x 616. If
  // both sides are too large, the result stays at the room's size.
  if (fitted.width() < wanted.width()) {
    fitted.setHeight(std::min(room.height(), fitted.height() + bar));
  }
  return fitted;
}

void TMForm::ShowWindowTitle(const std::string& title) {
  setWindowTitle(Text(title));
}

void TMForm::ShowLoadMark(const std::string& mark, const std::string& detail) {
  SBmark->setText(Text(mark));
  SBmark->setToolTip(Text(detail));
  // An empty mark hides the label, so its frame does not remain as an empty box in the status bar.
  SBmark->setVisible(!mark.empty());
}

// Combines the two flags in one place, so that ShowScanEditsEnabled and ShowMethodNote cannot undo
// each other's effect. Both store their flag first and then call this. The thread count, the
// update rate and the slice viewer are left out and stay usable.
void TMForm::EnableScanControls() {
  for (QLineEdit* edit : {Exdist, Esdist, Eswdt, Evsize, Exshift, Eyshift, Eydev, Eiang, Esang,
                          Emang, Evoln, Efshx, Effx, Efshy, Effy, Epnorm, Epftrs, Epfsat, Epfwr}) {
    edit->setEnabled(scan_edits_enabled_);
  }
  for (QWidget* control :
       std::initializer_list<QWidget*>{TBtuneU, TBtuneW, CBfxax, CBfyax, CBpnormi, CBpfwm, CBdec}) {
    control->setEnabled(scan_edits_enabled_);
  }
  // The volume modes do not apply to the FDK method.
  for (QComboBox* list : {CBbmode, CBms}) {
    list->setEnabled(scan_edits_enabled_ && !method_note_shown_);
  }
}

void TMForm::ShowScanEditsEnabled(bool enabled) {
  scan_edits_enabled_ = enabled;
  EnableScanControls();
}

void TMForm::ShowMethodNote(const std::string& note) {
  const QString text = note.empty() ? QString() : " " + Text(note) + " ";
  // Returns early when neither the text nor the state has changed, which spares the resizing and
  // the pass over all the controls.
  if (text == LblMethod->text() && method_note_shown_ == !note.empty()) return;
  LblMethod->setText(text);
  LblMethod->adjustSize();
  LblMethod->setVisible(!note.empty());
  CBbmode->setToolTip(Text(note));
  // Must be set before the call below, which reads it to decide about the two mode lists.
  method_note_shown_ = !note.empty();
  EnableScanControls();
}

void TMForm::ShowPanel(int panel, const std::string& text) {
  SetPanel(panel, Text(text));
}

void TMForm::ShowFilterResponse() {
  // The picture is made in the control's own size, so it is shown without scaling.
  filter_image_.Reset(imgf->width(), imgf->height());
  DrawFilterResponse(filter_image_);
  imgf->SetPicture(ToQImage(filter_image_));
  imgf->repaint();
}

void TMForm::ShowJobBusy(bool busy) {
  // Set back at the start and at the end, so a new job does not begin with the last percentage of
  // the one before.
  PBjob->setValue(0);
  PBjob->setVisible(busy);
  for (TImageBox* image : {imga, imgb}) {
    if (busy) {
      image->setCursor(Qt::BusyCursor);
    } else {
      image->unsetCursor();
    }
  }
}

void TMForm::ShowJobProgress(int percent) {
  PBjob->setValue(percent);
}

void TMForm::LoadStarted() {
  // The viewers are separate windows reached through global pointers. This window can exist
  // without them, so the pointers are tested before use here and in the methods that follow.
  if (VVForm != nullptr) VVForm->LoadStarted();
}

void TMForm::RefreshRaycaster() {
  if (VVForm != nullptr) VVForm->ApplyView();
}

void TMForm::RefreshViewersAfterLoad() {
  if (PVForm != nullptr) PVForm->RefreshProjectionViewer();
  // A loaded setup resets the raycaster to the configuration, whereas RefreshRaycaster only
  // applies its view again.
  if (VVForm != nullptr) VVForm->ResetToConfig(true);
}

void TMForm::CloseViewers() {
  if (VVForm != nullptr) VVForm->close();
  if (PVForm != nullptr) PVForm->close();
}

void TMForm::ReadMoreSettings(const IniFile& ini) {
  if (VVForm != nullptr) VVForm->ReadSettings(ini);
}

int TMForm::WriteMoreSettings(IniFile& ini) {
  // Without a raycast window nothing is written and the result is 0.
  return VVForm != nullptr ? VVForm->WriteSettings(ini) : 0;
}

void TMForm::PostOpenLastSetup() {
  // Posted and not called directly, so the caller and the event being handled finish first. Qt
  // deletes the event after event() has handled it.
  QCoreApplication::postEvent(this, new QEvent(kMsgOpenLastSetup));
}

std::optional<std::string> TMForm::RunOpenDialog() {
  return RunDialog(OD);
}

void TMForm::SetOpenDialog(const std::string& folder, const std::string& file) {
  // The folder goes first, because a plain file name is looked up in the dialog's current folder.
  OD->setDirectory(Text(folder));
  OD->selectFile(Text(file));
}

void TMForm::PrepareSaveDialog(const SaveDialogSetup& setup) {
  if (setup.clear_file_name) {
    // A file dialog keeps the name chosen in it last and cannot be told to
    // forget it (it ignores an empty name): a new one opens empty, in the
    // folder the old one was in.
    const QUrl folder = SD->directoryUrl();
    // The pointer changes here, so code must read SD afresh for each use and not keep a copy
    // across this call.
    delete SD;
    SD = NewSaveDialog();
    SD->setDirectoryUrl(folder);
  }
  SD->setWindowTitle(Text(setup.title));
  // Set on each call, and after the possible replacement, since a new dialog starts without
  // filters.
  SD->setNameFilters(NameFilters(Text(setup.filter)));
  // Without a folder in the setup the dialog stays where it was; a replaced one got the old folder
  // above.
  if (setup.folder) SD->setDirectory(Text(*setup.folder));
}

std::optional<std::string> TMForm::RunSaveDialog() {
  return RunDialog(SD);
}

void TMForm::SetSaveDialogFolder(const std::string& folder) {
  SD->setDirectory(Text(folder));
}

void TMForm::OpenDocument(const std::string& path) {
  Hooks().open_url(QUrl::fromLocalFile(Text(path)));
}

bool TMForm::AskWarning(const std::string& text, const std::string& caption) {
  return Hooks().ask_yes_no(this, Text(text), Text(caption), QMessageBox::Warning);
}

void TMForm::ShowWarning(const std::string& text, const std::string& caption) {
  Hooks().show_message(this, Text(text), Text(caption), QMessageBox::Warning);
}

void TMForm::ShowCommandStates(const CommandStates& states) {
  MMexportAs->setEnabled(states.export_volume_as);
  MMopenVolume->setEnabled(states.open_volume);
  // Menu item and button for the same command are switched together, so a command cannot stay
  // reachable by one of the two.
  for (QAction* item : {MMrefresh, MMviewProj}) item->setEnabled(states.projections);
  for (QPushButton* button : {BtnRefr, BtnVP}) button->setEnabled(states.projections);
}

int TMForm::SaveDialogFilterIndex() const {
  // Counts in the order of the filter string given to PrepareSaveDialog, so the second description
  // returns 1. A filter that is not found gives -1, which becomes 0, the first one.
  return std::max(0, static_cast<int>(SD->nameFilters().indexOf(SD->selectedNameFilter())));
}

std::optional<std::string> TMForm::RunOpenVolumeDialog() {
  return RunDialog(OVD);
}

std::optional<std::string> TMForm::RunOpenScanDialog() {
  return RunDialog(OSD);
}

void TMForm::RefreshViewersAfterVolumeOpen() {
  // Unlike after loading a setup, the projection viewer is closed rather than refreshed, and the
  // raycaster applies its view without a reset to the configuration.
  if (PVForm != nullptr) PVForm->close();
  if (VVForm != nullptr) VVForm->ApplyView();
}
