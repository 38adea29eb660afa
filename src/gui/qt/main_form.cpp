#include "gui/qt/main_form.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <system_error>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QThread>

#include "engine/export_job.h"
#include "engine/volume.h"
#include "gui/qt/ab_form.h"
#include "gui/qt/image_box.h"
#include "gui/qt/picture_saving.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/thread_count_list.h"
#include "gui/qt/ui_hooks.h"
#include "gui/qt/vv_form.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "setup/setup_file.h"
#include "setup/slice_state.h"
#include "viewing/slice_renderer.h"

using namespace varnock;

TMForm* MForm = nullptr;

namespace {

// The one job thread and the result its body returned (its exit code).
std::thread g_job_thread;
std::atomic<int> g_job_result{0};

// Job events go through the main window's event queue: posted from any
// thread, handled one at a time in posting order on the window's thread.
class WindowEventSink : public JobEventSink {
 public:
  explicit WindowEventSink(QObject* window) : window_(window) {}
  void Post(JobEvent event, int value) override {
    QCoreApplication::postEvent(window_, new TJobEvent(event, value));
  }

 private:
  QObject* window_;
};

// Questions of the setup file. A job thread waits while the window's thread
// shows the box; asked on the window's thread itself, the box is shown at once.
class WindowQuestionAsker : public QuestionAsker {
 public:
  explicit WindowQuestionAsker(QWidget* window)
      : window_(window), channel_(std::make_shared<Channel>()) {}

  bool AskYesNo(const std::string& text, const std::string& caption) override {
    QWidget* window = window_;
    const QString q_text = QString::fromStdString(text);
    const QString q_caption = QString::fromStdString(caption);
    auto ask = [window, q_text, q_caption]() -> bool {
      return Hooks().ask_yes_no(window, q_text, q_caption, QMessageBox::Question);
    };
    const bool answer =
        QThread::currentThread() == window->thread() ? ask() : AskFromOtherThread(ask);
    last_answer_.store(answer ? 1 : 0);
    return answer;
  }

  // From now on every waiting or later question from another thread is
  // answered No at once (the window is going away).
  void Close() {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->closed = true;
    channel_->answered.notify_all();
  }

  // -1 when nothing was asked since the last reset.
  void ResetAnswer() { last_answer_.store(-1); }
  int LastAnswer() const { return last_answer_.load(); }

 private:
  struct Channel {
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
  };
  struct Reply {
    bool done = false;
    bool answer = false;
  };
  // Ends the wait when the queued call is dropped without running.
  struct DropGuard {
    DropGuard(std::shared_ptr<Channel> c, std::shared_ptr<Reply> r)
        : channel(std::move(c)), reply(std::move(r)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<Reply> reply;
    ~DropGuard() {
      std::lock_guard<std::mutex> lock(channel->mutex);
      reply->done = true;
      channel->answered.notify_all();
    }
  };

  bool AskFromOtherThread(const std::function<bool()>& ask) {
    const std::shared_ptr<Channel> channel = channel_;
    auto reply = std::make_shared<Reply>();
    {
      auto guard = std::make_shared<DropGuard>(channel, reply);
      QMetaObject::invokeMethod(
          window_,
          [ask, channel, reply, guard] {
            const bool answer = ask();
            std::lock_guard<std::mutex> lock(channel->mutex);
            reply->answer = answer;
            reply->done = true;
            channel->answered.notify_all();
          },
          Qt::QueuedConnection);
    }
    std::unique_lock<std::mutex> lock(channel->mutex);
    channel->answered.wait(lock, [&] { return reply->done || channel->closed; });
    return reply->done && reply->answer;
  }

  QWidget* window_;
  std::shared_ptr<Channel> channel_;
  std::atomic<int> last_answer_{-1};
};

std::unique_ptr<WindowEventSink> g_sink;
std::unique_ptr<WindowQuestionAsker> g_asker;

bool IsEnter(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// The character a key press types, when it types a printable one. Keys held
// with Ctrl, Alt or Meta are commands, not typing.
bool TypedCharacter(const QKeyEvent* event, QChar* c) {
  if (event->text().isEmpty()) return false;
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    return false;
  }
  *c = event->text().at(0);
  return c->isPrint();
}

QString Separator() { return QString(QChar::fromLatin1(DecimalSeparator())); }

// Escape puts a slice viewer bar back to its rest position; true when it did.
bool EscapeResets(QSlider* bar, const QKeyEvent* event, int rest) {
  if (event->key() != Qt::Key_Escape) return false;
  bar->setValue(rest);
  return true;
}

// The shortest text of a real (up to 15 significant digits) with the
// locale's decimal separator.
QString ShortestRealText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  QString result = QString::fromLatin1(text);
  result.replace('.', Separator());
  return result;
}

// "description|pattern|description|pattern" as the dialog's name filters.
QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList filters;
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

// ---------------------------------------------------------------------------
// Client area with anchors

TClientArea::TClientArea(QWidget* parent, QSize design_size) : QWidget(parent) {
  resize(design_size);
}

void TClientArea::resizeEvent(QResizeEvent* event) {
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
  font.setPixelSize(11);
  setFont(font);

  // Real numbers are shown and written with the user's decimal separator.
  const QString point = QLocale().decimalPoint();
  SetDecimalSeparator(point.size() == 1 && (point[0] == ',' || point[0] == '.')
                          ? point[0].toLatin1()
                          : '.');

  job_bodies_.load = SetupLoadingJob;
  job_bodies_.process = ProcessJob;
  job_bodies_.export_volume = ExportVolumeJob;

  BuildMenu();
  BuildControls();
  BuildStatusBar();

  OD = new QFileDialog(this);
  OD->setAcceptMode(QFileDialog::AcceptOpen);
  OD->setFileMode(QFileDialog::ExistingFile);
  OD->setNameFilters(NameFilters("Projection setup file (*.ini)|*.ini|All files (*.*)|*.*"));
  SD = new QFileDialog(this);
  SD->setAcceptMode(QFileDialog::AcceptSave);
  SD->setFileMode(QFileDialog::AnyFile);
  // The program asks its own overwrite questions.
  SD->setOption(QFileDialog::DontConfirmOverwrite, true);

  // Design size: client area 818 x 585 below the menu, status bar included.
  resize(818, MM->sizeHint().height() + 566 + 19);
  design_width_ = width();
  design_height_ = height();
  setMinimumSize(design_width_, design_height_);
  design_imga_width_ = imga->width();

  settings_.last_path.clear();
  settings_.export_path.clear();
  settings_.program_folder = StartFolder();
  job_running_ = false;
  close_requested_ = false;

  InitVolumeStore();
  ForgetSetup();

  FillThreadCountList(CBcore, processor_count > 0 ? processor_count : ProcessorCount());

  ResetStatusLine();
  g_sink = std::make_unique<WindowEventSink>(this);
  g_asker = std::make_unique<WindowQuestionAsker>(this);
  SetJobEventSink(g_sink.get());
  SetQuestionAsker(g_asker.get());
}

TMForm::~TMForm() {
  if (g_asker) g_asker->Close();
  if (g_job_thread.joinable()) {
    RequestStop();
    g_job_thread.join();
  }
  if (MForm == this) MForm = nullptr;
  SetJobEventSink(nullptr);
  SetQuestionAsker(nullptr);
  g_sink.reset();
  g_asker.reset();
}

void TMForm::BuildMenu() {
  MM = menuBar();
  QMenu* file = MM->addMenu("File");
  MMopen = file->addAction(StandardIcon(QStyle::SP_DialogOpenButton), "Load setup");
  MMopen->setShortcut(QKeySequence("Ctrl+O"));
  MMsave = file->addAction(StandardIcon(QStyle::SP_DialogSaveButton), "Save setup");
  MMsave->setShortcut(QKeySequence("Ctrl+S"));
  MMsaveAs = file->addAction(StandardIcon(QStyle::SP_DriveFDIcon), "Save setup as");
  MMsaveAs->setShortcut(QKeySequence("Ctrl+Alt+S"));
  file->addSeparator();
  MMexport = file->addAction(StandardIcon(QStyle::SP_DirIcon), "Export volume");
  MMexport->setShortcut(QKeySequence("Alt+S"));
  file->addSeparator();
  MMexit = file->addAction(StandardIcon(QStyle::SP_DialogCloseButton), "Exit");
  MMexit->setShortcut(QKeySequence("Alt+F4"));

  QMenu* action = MM->addMenu("Action");
  MMrefresh = action->addAction(StandardIcon(QStyle::SP_BrowserReload), "Refresh");
  MMrefresh->setShortcut(QKeySequence("Ctrl+R"));
  MMstop = action->addAction(StandardIcon(QStyle::SP_BrowserStop), "Stop");

  QMenu* view = MM->addMenu("View");
  MMviewProj = view->addAction(StandardIcon(QStyle::SP_FileDialogContentsView), "View projections");
  MMviewProj->setShortcut(QKeySequence("Ctrl+P"));
  MMraycast = view->addAction(StandardIcon(QStyle::SP_DesktopIcon), "Raycast volume");
  MMraycast->setShortcut(QKeySequence("Ctrl+V"));

  QMenu* help = MM->addMenu("Help");
  MMhelp = help->addAction(StandardIcon(QStyle::SP_DialogHelpButton), "Help");
  MMhelp->setShortcut(QKeySequence("F1"));
  MMabout = help->addAction(StandardIcon(QStyle::SP_MessageBoxInformation), "About");
  MMabout->setShortcut(QKeySequence("Ctrl+A"));

  connect(MMopen, &QAction::triggered, this, [this] { BtnOpenClick(true); });
  connect(MMsave, &QAction::triggered, this, [this] { MMsaveClick(); });
  connect(MMsaveAs, &QAction::triggered, this, [this] { MMsaveAsClick(true); });
  connect(MMexport, &QAction::triggered, this, [this] { BtnSaveVolClick(); });
  connect(MMexit, &QAction::triggered, this, [this] { MMexitClick(); });
  connect(MMrefresh, &QAction::triggered, this, [this] { BtnRefrClick(); });
  connect(MMstop, &QAction::triggered, this, [this] { BtnStopClick(); });
  connect(MMviewProj, &QAction::triggered, this, [this] { BtnVPClick(); });
  connect(MMraycast, &QAction::triggered, this, [this] { BtnVVClick(); });
  connect(MMhelp, &QAction::triggered, this, [this] { MMhelpClick(); });
  connect(MMabout, &QAction::triggered, this, [this] { MMaboutClick(); });
}

QLineEdit* TMForm::AddEdit(QWidget* parent, int x, int y, int width, const QString& text) {
  auto* edit = new QLineEdit(text, parent);
  edit->setGeometry(x, y, width, 21);
  edit->installEventFilter(this);
  return edit;
}

QLabel* TMForm::AddLabel(QWidget* parent, int x, int y, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->adjustSize();
  label->move(x, y);
  return label;
}

QComboBox* TMForm::AddList(QWidget* parent, int x, int y, int width, const QStringList& items,
                           int selected) {
  auto* list = new QComboBox(parent);
  list->setEditable(false);
  list->addItems(items);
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
  Client = new TClientArea(this, QSize(818, 566));
  setCentralWidget(Client);
  TAnchors& anchors = Client->Anchors();
  using A = TAnchors;
  anchors.Add(AddLine(Client, QRect(0, 0, 818, 2), false), A::kLeft | A::kTop | A::kRight);

  // ---- scene geometry ----
  GBsetup = new QGroupBox(" Scene geometry setup: ", Client);
  GBsetup->setGeometry(4, 8, 536, 124);
  anchors.Add(GBsetup, A::kLeft | A::kTop | A::kRight);
  {
    const int rows[4] = {20, 45, 70, 95};
    AddLabel(GBsetup, 10, rows[0] + 3, "Focus to detector:");
    Exdist = AddEdit(GBsetup, 118, rows[0], 50, "");
    AddLabel(GBsetup, 10, rows[1] + 3, "Detector to center:");
    Esdist = AddEdit(GBsetup, 118, rows[1], 50, "");
    AddLabel(GBsetup, 10, rows[2] + 3, "Detector width:");
    Eswdt = AddEdit(GBsetup, 118, rows[2], 50, "");
    AddLabel(GBsetup, 10, rows[3] + 3, "Voxel volume size:");
    Evsize = AddEdit(GBsetup, 118, rows[3], 50, "");
    AddLine(GBsetup, QRect(176, 16, 2, 100), true);

    AddLabel(GBsetup, 184, rows[0] + 3, "Rel. u-shift:");
    Exshift = AddEdit(GBsetup, 256, rows[0], 50, "");
    AddLabel(GBsetup, 184, rows[1] + 3, "Rel. v-shift:");
    Eyshift = AddEdit(GBsetup, 256, rows[1], 50, "");
    AddLabel(GBsetup, 184, rows[2] + 3, "w-axis dev.:");
    Eydev = AddEdit(GBsetup, 256, rows[2], 50, "");
    AddLabel(GBsetup, 310, rows[2] + 3, "deg");
    AddLine(GBsetup, QRect(340, 16, 2, 100), true);

    AddLabel(GBsetup, 352, rows[0] + 3, "Initial angle:");
    Eiang = AddEdit(GBsetup, 426, rows[0], 50, "");
    AddLabel(GBsetup, 480, rows[0] + 3, "deg");
    AddLabel(GBsetup, 352, rows[1] + 3, "Angle step:");
    Esang = AddEdit(GBsetup, 426, rows[1], 50, "");
    AddLabel(GBsetup, 480, rows[1] + 3, "deg");
    AddLabel(GBsetup, 352, rows[2] + 3, "Max angle:");
    Emang = AddEdit(GBsetup, 426, rows[2], 50, "");
    AddLabel(GBsetup, 480, rows[2] + 3, "deg");
  }
  geometry_edits_ = {Exdist, Esdist, Eswdt, Evsize, Exshift, Eyshift, Eiang, Esang, Eydev, Emang};

  // ---- slice viewer ----
  GBslice = new QGroupBox(" Slice viewer: ", Client);
  GBslice->setGeometry(4, 135, 536, 158);
  anchors.Add(GBslice, A::kLeft | A::kTop | A::kRight);
  auto add_slider = [this](int x, int y, int min, int max, int value, int tick) {
    auto* bar = new QSlider(Qt::Horizontal, GBslice);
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
  };
  LblSang = AddLabel(GBslice, 10, 18, "Slice angle (0deg):");
  TBsang = add_slider(8, 34, -180, 180, 0, 2);
  LblPos = AddLabel(GBslice, 10, 72, "Slice ofset (0):");
  TByps = add_slider(8, 88, -75, 75, 0, 2);
  LblTrs = AddLabel(GBslice, 276, 18, "Treshold (0):");
  TBtrs = add_slider(274, 34, 0, 254, 0, 2);
  LblGma = AddLabel(GBslice, 276, 72, "Gamma (1.00):");
  TBgma = add_slider(274, 88, 2, 50, 10, 1);
  for (QLabel* label : {LblSang, LblPos, LblTrs, LblGma}) label->setFixedWidth(200);
  CBmax = new QCheckBox("Main axis mode", GBslice);
  CBmax->adjustSize();
  CBmax->move(10, 128);
  connect(TBsang, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TByps, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TBtrs, &QSlider::valueChanged, this, [this] { TBypsChange(); });
  connect(TBgma, &QSlider::valueChanged, this, [this] { TBgmaChange(); });
  connect(CBmax, &QCheckBox::clicked, this, [this] { CBmaxClick(); });

  // ---- filter ----
  GBfilter = new QGroupBox(" Filter: ", Client);
  GBfilter->setGeometry(4, 296, 536, 115);
  anchors.Add(GBfilter, A::kLeft | A::kTop | A::kRight);
  {
    CBfxax = new QCheckBox("u-axis", GBfilter);
    CBfxax->setChecked(true);
    CBfxax->adjustSize();
    CBfxax->move(106, 16);
    CBfyax = new QCheckBox("v-axis", GBfilter);
    CBfyax->setChecked(true);
    CBfyax->adjustSize();
    CBfyax->move(162, 16);
    CBfxax->installEventFilter(this);
    CBfyax->installEventFilter(this);
    AddLabel(GBfilter, 10, 40, "Filter freq.:");
    Effx = AddEdit(GBfilter, 106, 37, 50, "1.0");
    Effy = AddEdit(GBfilter, 162, 37, 50, "1.0");
    AddLabel(GBfilter, 10, 64, "Filter sharpness:");
    Efshx = AddEdit(GBfilter, 106, 61, 50, "0.5");
    Efshy = AddEdit(GBfilter, 162, 61, 50, "0.5");
    AddLabel(GBfilter, 10, 88, "Normalize:");
    Epnorm = AddEdit(GBfilter, 106, 85, 50, "1024");
    CBpnormi = AddList(GBfilter, 162, 85, 78, {"common", "individual"}, 0);
    AddLine(GBfilter, QRect(246, 14, 2, 94), true);

    AddLabel(GBfilter, 256, 16, "Treshold:");
    Epftrs = AddEdit(GBfilter, 336, 13, 50, "1.0");
    AddLabel(GBfilter, 256, 40, "Saturation:");
    Epfsat = AddEdit(GBfilter, 336, 37, 50, "1.0");
    AddLabel(GBfilter, 256, 64, "Window mode:");
    CBpfwm = AddList(GBfilter, 336, 61, 74, {"none", "x-axis", "y-axis", "both"}, 0);
    AddLabel(GBfilter, 256, 88, "Window ramp:");
    Epfwr = AddEdit(GBfilter, 336, 85, 50, "6");
    QFrame* line = AddLine(GBfilter, QRect(420, 14, 2, 94), true);

    imgf = new TImageBox(GBfilter);
    imgf->setGeometry(536 - 93 - 8, 15, 93, 93);
    // The response picture and its line keep to the group's right edge.
    anchors.Add(line, A::kTop | A::kRight);
    anchors.Add(imgf, A::kTop | A::kRight);
    GBfilter->installEventFilter(this);
  }
  filter_real_edits_ = {Efshx, Effx, Effy, Efshy};
  prefilter_edits_ = {Epftrs, Epfsat, Epfwr};

  // ---- voxel volume ----
  GBvol = new QGroupBox(" Voxel volume: ", Client);
  GBvol->setGeometry(4, 414, 536, 74);
  anchors.Add(GBvol, A::kLeft | A::kTop | A::kRight);
  {
    AddLabel(GBvol, 10, 21, "Volume size:");
    Evoln = AddEdit(GBvol, 84, 18, 50, "");
    AddLabel(GBvol, 10, 47, "Decimate:");
    QStringList times;
    for (int n = 1; n <= 10; ++n) times << QString::number(n) + "x";
    CBdec = AddList(GBvol, 84, 44, 60, times, 0);
    AddLabel(GBvol, 156, 21, "Mode:");
    CBbmode = AddList(GBvol, 230, 18, 100, {"Ray driven", "Voxel driven"}, 0);
    LblMs = AddLabel(GBvol, 156, 47, "Multisample:");
    LblMs->setFixedWidth(72);
    CBms = AddList(GBvol, 230, 44, 100, times, 0);
    GBvol->installEventFilter(this);
    auto* update_label = AddLabel(GBvol, 344, 21, "Update rate:");
    CBupdr = AddList(GBvol, 430, 18, 96, {"500 ms", "1 s", "2 s", "5 s", "never"}, 2);
    auto* threads_label = AddLabel(GBvol, 344, 47, "Threads count:");
    CBcore = AddList(GBvol, 430, 44, 96, {}, -1);
    // The update rate and the thread count keep to the group's right edge.
    anchors.Add(update_label, A::kTop | A::kRight);
    anchors.Add(CBupdr, A::kTop | A::kRight);
    anchors.Add(threads_label, A::kTop | A::kRight);
    anchors.Add(CBcore, A::kTop | A::kRight);
  }
  connect(CBbmode, &QComboBox::activated, this, [this] { CBbmodeChange(); });

  // ---- slice pictures ----
  GBsimg = new QGroupBox(" Slice: ", Client);
  GBsimg->setGeometry(546, 8, 268, 276);
  anchors.Add(GBsimg, A::kTop | A::kRight);
  imga = new TImageBox(GBsimg);
  imga->setGeometry(6, 14, 256, 256);
  GBsoimg = new QGroupBox(" Slice orientation: ", Client);
  GBsoimg->setGeometry(546, 287, 268, 276);
  anchors.Add(GBsoimg, A::kTop | A::kRight);
  imgb = new TImageBox(GBsoimg);
  imgb->setGeometry(6, 14, 256, 256);
  slice_image_.Reset(256, 256);
  orientation_image_.Reset(256, 256);
  imga->SetPicture(ToQImage(slice_image_));
  imgb->SetPicture(ToQImage(orientation_image_));
  connect(imga, &TImageBox::DoubleClicked, this, [this] { imgaDblClick(); });
  connect(imgb, &TImageBox::DoubleClicked, this, [this] { imgbDblClick(); });

  // ---- buttons ----
  auto add_button = [this, &anchors](int x, int y, const QString& caption, QStyle::StandardPixmap icon) {
    auto* button = new QPushButton(StandardIcon(icon), caption, Client);
    button->setGeometry(x, y, 128, 25);
    button->setIconSize(QSize(16, 16));
    anchors.Add(button, A::kLeft | A::kBottom);
    return button;
  };
  BtnRefr = add_button(4, 498, "REFRESH", QStyle::SP_BrowserReload);
  BtnStop = add_button(4, 529, "STOP", QStyle::SP_BrowserStop);
  BtnVP = add_button(146, 498, "View projections", QStyle::SP_FileDialogContentsView);
  BtnVV = add_button(146, 529, "Raycast volume", QStyle::SP_DesktopIcon);
  BtnOpen = add_button(288, 498, "Load setup", QStyle::SP_DialogOpenButton);
  BtnSaveVol = add_button(288, 529, "Save volume", QStyle::SP_DialogSaveButton);
  anchors.Add(AddLine(Client, QRect(138, 498, 2, 56), true), A::kLeft | A::kBottom);
  anchors.Add(AddLine(Client, QRect(280, 498, 2, 56), true), A::kLeft | A::kBottom);
  connect(BtnRefr, &QPushButton::clicked, this, [this] { BtnRefrClick(); });
  connect(BtnStop, &QPushButton::clicked, this, [this] { BtnStopClick(); });
  connect(BtnVP, &QPushButton::clicked, this, [this] { BtnVPClick(); });
  connect(BtnVV, &QPushButton::clicked, this, [this] { BtnVVClick(); });
  connect(BtnOpen, &QPushButton::clicked, this, [this] { BtnOpenClick(true); });
  connect(BtnSaveVol, &QPushButton::clicked, this, [this] { BtnSaveVolClick(); });
}

void TMForm::BuildStatusBar() {
  SB = new QStatusBar(this);
  SB->setFixedHeight(19);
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
}

// ---------------------------------------------------------------------------
// Window messages and job control

bool TMForm::event(QEvent* event) {
  if (event->type() == kMsgOpenLastSetup) {
    BtnOpenClick(false);
    return true;
  }
  if (event->type() == kMsgJobEvent) {
    const auto* job_event = static_cast<TJobEvent*>(event);
    HandleJobEvent(job_event->job_event, job_event->value);
    return true;
  }
  return QMainWindow::event(event);
}

void TMForm::SetPanel(int index, const QString& text) {
  SBPanel[index]->setText(text);
  SBPanel[index]->repaint();
}

int TMForm::StartJob(JobKind kind, std::function<int()> body) {
  JobEvent done = kind == JobKind::kLoad      ? LoadDone
                  : kind == JobKind::kProcess ? ProcessDone
                                              : ExportDone;
  try {
    g_job_thread = std::thread([body = std::move(body), done] {
      int result = 1;
      try {
        result = body();
      } catch (...) {
        // A job that fails by an exception still ends as a failed job, so
        // the window does not wait for a done event that never comes.
        result = 1;
        PostJobEvent(done, 1);
      }
      g_job_result.store(result);
    });
  } catch (const std::system_error&) {
    return 1;
  }
  job_running_ = true;
  job_kind_ = kind;
  return 0;
}

int TMForm::WaitForJobThread() {
  // The job posts its done event as its very last act, so this is short.
  if (g_job_thread.joinable()) g_job_thread.join();
  job_kind_ = JobKind::kNone;
  return g_job_result.load();
}

void TMForm::CloseCheck() {
  if (close_requested_) close();
}

void TMForm::HandleJobEvent(int event, int value) {
  if (event == StatusChanged) {
    const std::string text = TakeStatus();
    if (!text.empty()) SetPanel(3, QString::fromStdString(text));
    CloseCheck();
    return;
  }
  if (event == ViewsRefresh) {
    TBgmaChange();
    if (VVForm != nullptr) VVForm->ApplyView();
    CloseCheck();
    return;
  }
  if (event == LoadStart && !job_running_) {
    ClearStop();
    SetPanel(1, QString());
    load_job_params_.setup_path = settings_.last_path;
    load_job_params_.thread_count = CBcore->currentIndex() + 1;
    load_job_params_.reload = value;
    load_job_params_.ask_to_save = 1;
    const LoadJobParams params = load_job_params_;
    auto body = job_bodies_.load;
    if (StartJob(JobKind::kLoad, [body, params] { return body(params); }) != 0) return;
    CloseCheck();
    return;
  }
  if (event == LoadDone && job_running_) {
    const int code = WaitForJobThread();
    job_running_ = false;
    if (code != 0) return;
    filter_image_.Reset(imgf->width(), imgf->height());
    DrawFilterResponse(filter_image_);
    imgf->SetPicture(ToQImage(filter_image_));
    imgf->repaint();
    SetPanel(1, " " + QString::fromStdString(FileNameOf(settings_.last_path)));
    FillControlsFromSetup();
    if (StopRequested() == 0) ApplyGeometrySettings(true);
    CloseCheck();
    return;
  }
  if (event == ProcessStart && !job_running_) {
    ClearStop();
    process_job_params_.thread_count = CBcore->currentIndex() + 1;
    const int rate = std::clamp(CBupdr->currentIndex(), 0, 4);
    process_job_params_.update_period_ms = kUpdatePeriodsMs[rate];
    const ProcessJobParams params = process_job_params_;
    auto body = job_bodies_.process;
    if (StartJob(JobKind::kProcess, [body, params] { return body(params); }) != 0) return;
    CloseCheck();
    return;
  }
  if (event == ProcessDone && job_running_) {
    const int code = WaitForJobThread();
    job_running_ = false;
    if (code != 0) {
      ReportStatus(" Processing failed (not enough memory)!");
      return;
    }
    if (VVForm != nullptr) VVForm->ApplyView();
    TBgmaChange();
    CloseCheck();
    return;
  }
  if (event == ExportStart && !job_running_) {
    export_prefix_ = ExportPrefixFor(sd_file_name_.toStdString(), settings_.program_folder);
    const std::string prefix = export_prefix_;
    auto body = job_bodies_.export_volume;
    if (StartJob(JobKind::kExport, [body, prefix] { return body(prefix); }) != 0) return;
    CloseCheck();
    return;
  }
  if (event == ExportDone && job_running_) {
    // A failed export has told the user through the status line.
    (void)WaitForJobThread();
    job_running_ = false;
    CloseCheck();
    return;
  }
  CloseCheck();
}

void TMForm::BtnStopClick() { RequestStop(); }

void TMForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TMForm::FormShow() {
  const bool read = ReadProgramSettings(settings_, settings_.program_folder + "config.ini",
                                        [](const IniFile& ini) {
                                          if (VVForm != nullptr) VVForm->ReadSettings(ini);
                                        }) == 0;
  if (read) {
    OD->setDirectory(QString::fromStdString(FolderOf(settings_.last_path)));
    OD->selectFile(QString::fromStdString(settings_.last_path));
  }
  QCoreApplication::postEvent(this, new QEvent(kMsgOpenLastSetup));
}

void TMForm::closeEvent(QCloseEvent* event) { FormClose(event); }

void TMForm::resizeEvent(QResizeEvent* event) {
  pending_size_ = QSize();
  QMainWindow::resizeEvent(event);
}

void TMForm::FormClose(QCloseEvent* event) {
  RequestStop();
  if (closed_) {
    event->accept();
    return;
  }
  if (job_running_) {
    close_requested_ = true;
    event->ignore();
    return;
  }
  if (VVForm != nullptr) VVForm->close();
  if (PVForm != nullptr) PVForm->close();
  CloseSetupData(1);
  FreeVolumeStore();
  // config.ini is written as far as it can be; the program ends either way.
  (void)WriteProgramSettings(settings_, [](IniFile& ini) {
    return VVForm != nullptr ? VVForm->WriteSettings(ini) : 0;
  });
  ResetStatusLine();
  closed_ = true;
  event->accept();
  emit Closed();
}

void TMForm::MMexitClick() { close(); }

// ---------------------------------------------------------------------------
// Setup editing

int TMForm::ParseIntEdit(QLineEdit* edit, int min, int max, int default_value) {
  int v = 0;
  if (ParseInt(edit->text().toStdString(), &v) != 0) v = default_value;
  if (v < min) {
    v = min;
  } else if (v > max) {
    v = max;
  }
  edit->setText(QString::number(v));
  return v;
}

double TMForm::ParseRealEdit(QLineEdit* edit, double min, double max, double default_value,
                             int decimals) {
  // ParseReal takes '.' and ',' alike.
  double v = 0.0;
  if (ParseReal(edit->text().toStdString(), &v) != 0) v = default_value;
  if (!(v >= min)) {
    v = min;
  } else if (v > max) {
    v = max;
  }
  edit->setText(QString::fromStdString(FormatFixed(v, decimals)));
  return v;
}

bool TMForm::IntKeyFilter(QLineEdit*, QKeyEvent* event, bool* apply) {
  *apply = false;
  if (IsEnter(event)) {
    *apply = true;
    return true;
  }
  QChar c;
  if (!TypedCharacter(event, &c)) return false;  // backspace, arrows, commands
  if ((c >= '0' && c <= '9') || c == '-') return false;
  return true;
}

bool TMForm::RealKeyFilter(QLineEdit* edit, QKeyEvent* event, bool* apply) {
  *apply = false;
  if (IsEnter(event)) {
    *apply = true;
    return true;
  }
  QChar c;
  if (!TypedCharacter(event, &c)) return false;
  if (c == '.' || c == ',') {
    edit->insert(Separator());
    return true;
  }
  if ((c >= '0' && c <= '9') || c == '-') return false;
  return true;
}

void TMForm::ApplyFilterSettings(int reload) {
  if (job_running_) return;
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.prefilter_treshold = static_cast<uint8_t>(ParseIntEdit(Epftrs, 0, 254, 0));
  setup.prefilter_saturation =
      static_cast<uint8_t>(ParseIntEdit(Epfsat, setup.prefilter_treshold + 1, 255, 255));
  setup.prefilter_window_ramp = ParseIntEdit(Epfwr, 0, 256, 6);
  setup.prefilter_window_mode = CBpfwm->currentIndex();
  setup.filter_u_pwr = static_cast<float>(ParseRealEdit(Efshx, 0.01, 5, 0.5, 3));
  setup.filter_u_freq = static_cast<float>(ParseRealEdit(Effx, 0.1, 1, 1, 3));
  setup.filter_u_enabled = CBfxax->isChecked() ? 1 : 0;
  setup.filter_v_pwr = static_cast<float>(ParseRealEdit(Efshy, 0.01, 5, 0.5, 3));
  setup.filter_v_freq = static_cast<float>(ParseRealEdit(Effy, 0.1, 1, 1, 3));
  setup.filter_v_enabled = CBfyax->isChecked() ? 1 : 0;
  setup.filter_norm_level = ParseIntEdit(Epnorm, 64, 16383, 1024);
  setup.filter_norm_individual = CBpnormi->currentIndex();
  PostJobEvent(LoadStart, reload);
}

void TMForm::ApplyGeometrySettings(bool start) {
  if (job_running_) return;
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.vol_size = ParseIntEdit(Evoln, 64, 400, 200);
  constexpr double kHuge = 10000000000.0;
  auto real = [this](QLineEdit* edit, double min, double max, double def, int decimals) {
    return static_cast<float>(ParseRealEdit(edit, min, max, def, decimals));
  };
  setup.proj_source_screen_dist = real(Exdist, 0.001, kHuge, 100, 3);
  setup.proj_screen_dist = real(Esdist, 0.001, kHuge, 20, 3);
  setup.proj_screen_size_u = real(Eswdt, 0.001, kHuge, 20, 3);
  setup.proj_voxel_side = real(Evsize, 0.001, kHuge, 10, 3);
  setup.proj_shift_u = real(Exshift, -0.5, 0.5, 0, 3);
  setup.proj_shift_v = real(Eyshift, -0.5, 0.5, 0, 3);
  setup.angle_initial = real(Eiang, -360, 360, 0, 2);
  setup.angle_step = real(Esang, -360, 360, 1, 2);
  setup.angle_w_dev = real(Eydev, -360, 360, 0, 2);
  setup.angle_max = real(Emang, 0, kHuge, 360, 0);
  setup.multisample = CBms->currentIndex() + 1;
  setup.decimation = CBdec->currentIndex() + 1;
  setup.vol_mode = CBbmode->currentIndex();
  FitLayoutToVolumeSize(setup.vol_size);
  // The offset bar spans the volume; a position outside moves to the nearer end.
  TByps->setRange(1 - setup.vol_size / 2, setup.vol_size / 2 - 1);
  if (start) PostJobEvent(ProcessStart, 0);
}

void TMForm::FillControlsFromSetup() {
  const BackprojectionSetup& setup = GetEngineData().setup;
  Evoln->setText(QString::number(setup.vol_size));
  CBbmode->setCurrentIndex(setup.vol_mode);
  CBbmodeChange();
  Epftrs->setText(QString::number(setup.prefilter_treshold));
  Epfsat->setText(QString::number(setup.prefilter_saturation));
  Epfwr->setText(QString::number(setup.prefilter_window_ramp));
  CBpfwm->setCurrentIndex(setup.prefilter_window_mode);
  Efshx->setText(QString::fromStdString(FormatFixed(setup.filter_u_pwr, 3)));
  Effx->setText(QString::fromStdString(FormatFixed(setup.filter_u_freq, 3)));
  CBfxax->setChecked(setup.filter_u_enabled != 0);
  Efshy->setText(QString::fromStdString(FormatFixed(setup.filter_v_pwr, 3)));
  Effy->setText(QString::fromStdString(FormatFixed(setup.filter_v_freq, 3)));
  CBfyax->setChecked(setup.filter_v_enabled != 0);
  Epnorm->setText(QString::number(setup.filter_norm_level));
  CBpnormi->setCurrentIndex(setup.filter_norm_individual != 0 ? 1 : 0);
  Exdist->setText(ShortestRealText(setup.proj_source_screen_dist));
  Esdist->setText(ShortestRealText(setup.proj_screen_dist));
  Eswdt->setText(ShortestRealText(setup.proj_screen_size_u));
  Evsize->setText(ShortestRealText(setup.proj_voxel_side));
  Exshift->setText(ShortestRealText(setup.proj_shift_u));
  Eyshift->setText(ShortestRealText(setup.proj_shift_v));
  Eiang->setText(ShortestRealText(setup.angle_initial));
  Esang->setText(ShortestRealText(setup.angle_step));
  Eydev->setText(ShortestRealText(setup.angle_w_dev));
  Emang->setText(ShortestRealText(setup.angle_max));
  TBtrs->setValue(SliceThreshold());
  TBgma->setValue(static_cast<int>(SliceGamma() * 10));
  TByps->setValue(0);
  TBsang->setValue(0);
  if (PVForm != nullptr) PVForm->RefreshProjectionViewer();
  if (VVForm != nullptr) VVForm->ResetToConfig(true);
  ApplyGeometrySettings(false);
}

void TMForm::CBbmodeChange() {
  const int index = CBbmode->currentIndex();
  LblMs->setText(index != 0 ? "Resampling:" : "Multisample:");
  if (index != last_mode_index_) {
    CBms->clear();
    if (index == 0) {
      for (int n = 1; n <= 10; ++n) CBms->addItem(QString::number(n) + "x");
    } else {
      CBms->addItems({"nearest", "linear"});
    }
    CBms->setCurrentIndex(0);
  }
  last_mode_index_ = index;
}

void TMForm::FitLayoutToVolumeSize(int size) {
  size = std::clamp(size, 64, 400);
  if (slice_size_ == 0) slice_size_ = imga->width();
  if (size == slice_size_) return;
  const int d = size - slice_size_;
  slice_size_ = size;

  const int setup_width = GBsetup->width();
  const int old_min_width = minimumWidth();
  const int new_height =
      std::max(design_height_, design_height_ + 2 * (size - design_imga_width_));
  // The children follow the new client size at once, whenever the window
  // system gets round to the resize itself.
  setMinimumSize(0, 0);
  const QSize current = pending_size_.isValid() ? pending_size_ : this->size();
  const QSize target(current.width() + d, new_height);
  Client->FollowAnchors(Client->AnchorSize() + (target - current));
  pending_size_ = target;
  resize(target);
  if (this->size() == target) pending_size_ = QSize();
  setMinimumSize(old_min_width + d, new_height);

  for (QGroupBox* box : {GBsetup, GBslice, GBfilter, GBvol}) {
    box->resize(setup_width, box->height());
  }
  QRect r = GBsimg->geometry();
  GBsimg->setGeometry(r.x() - d, r.y(), r.width() + d, r.height() + d);
  r = GBsoimg->geometry();
  GBsoimg->setGeometry(r.x() - d, r.y() + d, r.width() + d, r.height() + d);
}

// ---------------------------------------------------------------------------
// Key handlers

bool TMForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && (watched == GBfilter || watched == GBvol)) {
    // Parts of these groups keep to their right edge.
    auto* box = static_cast<QGroupBox*>(watched);
    Client->Anchors().FollowFor(box, box->size());
    return false;
  }
  if (event->type() == QEvent::ShortcutOverride && qobject_cast<QLineEdit*>(watched) != nullptr) {
    // The menu's shortcuts stay the menu's while an edit has the focus:
    // Ctrl+A opens the About box and Ctrl+V the raycaster window there too,
    // instead of selecting or pasting text.
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QAction* item : {MMopen, MMsave, MMsaveAs, MMexport, MMexit, MMrefresh, MMviewProj,
                          MMraycast, MMhelp, MMabout}) {
      if (item->shortcut() == pressed) {
        event->ignore();
        return true;
      }
    }
    return false;
  }
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit != nullptr) {
      if (std::find(geometry_edits_.begin(), geometry_edits_.end(), edit) !=
          geometry_edits_.end()) {
        return ExdistKeyPress(edit, key);
      }
      if (edit == Evoln) return EvolnKeyPress(key);
      if (std::find(prefilter_edits_.begin(), prefilter_edits_.end(), edit) !=
          prefilter_edits_.end()) {
        return EpftrsKeyPress(edit, key);
      }
      if (std::find(filter_real_edits_.begin(), filter_real_edits_.end(), edit) !=
          filter_real_edits_.end()) {
        return EfshxKeyPress(edit, key);
      }
      if (edit == Epnorm) return EpnormKeyPress(key);
      return false;
    }
    if (watched == CBfxax || watched == CBfyax) return CBfyaxKeyPress(key);
    if (watched == TBsang) return TBsangKeyPress(key);
    if (watched == TByps) return TBypsKeyPress(key);
    if (watched == TBtrs) return TBtrsKeyPress(key);
    if (watched == TBgma) return TBgmaKeyPress(key);
    return false;
  }
  if (event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == CBms || watched == CBbmode || watched == CBdec) return CBmsKeyUp(key);
    if (watched == CBpnormi || watched == CBpfwm) return CBpnormiKeyUp(key);
  }
  return QMainWindow::eventFilter(watched, event);
}

bool TMForm::ExdistKeyPress(QLineEdit* edit, QKeyEvent* event) {
  bool apply = false;
  const bool consumed = RealKeyFilter(edit, event, &apply);
  if (apply) ApplyGeometrySettings(true);
  return consumed;
}

bool TMForm::EvolnKeyPress(QKeyEvent* event) {
  bool apply = false;
  const bool consumed = IntKeyFilter(Evoln, event, &apply);
  if (apply) ApplyGeometrySettings(true);
  return consumed;
}

bool TMForm::CBmsKeyUp(QKeyEvent* event) {
  if (IsEnter(event)) ApplyGeometrySettings(true);
  return false;
}

bool TMForm::EpftrsKeyPress(QLineEdit* edit, QKeyEvent* event) {
  bool apply = false;
  const bool consumed = IntKeyFilter(edit, event, &apply);
  if (apply) ApplyFilterSettings(0);
  return consumed;
}

bool TMForm::EfshxKeyPress(QLineEdit* edit, QKeyEvent* event) {
  bool apply = false;
  const bool consumed = RealKeyFilter(edit, event, &apply);
  if (apply) ApplyFilterSettings(0);
  return consumed;
}

bool TMForm::CBfyaxKeyPress(QKeyEvent* event) {
  if (!IsEnter(event)) return false;
  ApplyFilterSettings(0);
  return true;
}

bool TMForm::EpnormKeyPress(QKeyEvent* event) {
  bool apply = false;
  const bool consumed = IntKeyFilter(Epnorm, event, &apply);
  if (apply) ApplyFilterSettings(0);
  return consumed;
}

bool TMForm::CBpnormiKeyUp(QKeyEvent* event) {
  if (IsEnter(event)) ApplyFilterSettings(0);
  return false;
}

// ---------------------------------------------------------------------------
// Buttons and menu

std::optional<QString> TMForm::RunDialog(QFileDialog* dialog) {
  std::optional<QString> chosen = Hooks().run_file_dialog(*dialog);
  if (chosen && chosen->isEmpty()) chosen.reset();
  return chosen;
}

void TMForm::ConfigureSaveDialog(const QString& title, const QString& filter) {
  SD->setWindowTitle(title);
  SD->setNameFilters(NameFilters(filter));
}

void TMForm::ShowSaveFailure(const QString& what, const std::string& file) {
  Hooks().show_message(this, what + "\n" + QString::fromStdString(file), "Error ...",
                       QMessageBox::Warning);
}

void TMForm::BtnOpenClick(bool with_sender) {
  if (job_running_) return;
  if (with_sender) {
    const std::optional<QString> chosen = RunDialog(OD);
    if (!chosen) return;
    settings_.last_path = chosen->toStdString();
  }
  ApplyFilterSettings(with_sender ? 1 : 0);
}

void TMForm::BtnRefrClick() { ApplyGeometrySettings(true); }

void TMForm::MMsaveClick() { MMsaveAsClick(false); }

void TMForm::MMsaveAsClick(bool with_sender) {
  if (SetupFilePresent() == 0) return;
  // A running load writes the setup record and the setup file name: saving
  // then could store a half-read setup, so it is refused.
  if (job_running_ && job_kind_ == JobKind::kLoad) return;
  ConfigureSaveDialog("Save backprojection setup as:", "Backprojection setup (*.ini)|*.ini");
  if (!settings_.last_path.empty()) {
    SD->selectFile(QString());
    SD->setDirectory(QString::fromStdString(FolderOf(settings_.last_path)));
  }
  if (!with_sender) {
    const std::string target = GetEngineData().setup.setup_file;
    g_asker->ResetAnswer();
    // Declining the overwrite question is no failure; anything else is.
    if (SaveSetup(1) != 0 && g_asker->LastAnswer() != 0) {
      ShowSaveFailure("Saving the setup failed!", target);
    }
    return;
  }
  const std::optional<QString> chosen = RunDialog(SD);
  if (!chosen) return;
  if (job_running_ && job_kind_ == JobKind::kLoad) return;
  const std::string name = SetupSaveName(chosen->toStdString());
  g_asker->ResetAnswer();
  if (SaveSetup(1, name) == 0) {
    settings_.last_path = name;
  } else if (g_asker->LastAnswer() != 0) {
    ShowSaveFailure("Saving the setup failed!", name);
  }
}

void TMForm::BtnSaveVolClick() {
  ConfigureSaveDialog(
      "Select folder and file name prefix (results will be stored as 'prefix_###.bmp')",
      "8-bit indexed bitmaps (*.bmp)|*.bmp");
  SD->selectFile(QString());
  if (!settings_.export_path.empty()) {
    SD->setDirectory(QString::fromStdString(settings_.export_path));
  }
  if (job_running_) return;
  const std::optional<QString> chosen = RunDialog(SD);
  if (!chosen) return;
  sd_file_name_ = *chosen;
  PostJobEvent(ExportStart, 0);
  settings_.export_path = ExportFolderOf(chosen->toStdString());
  SD->setDirectory(QString::fromStdString(settings_.export_path));
}

void TMForm::BtnVPClick() {
  if (PVForm == nullptr) return;
  PVForm->show();
  PVForm->raise();
}

void TMForm::BtnVVClick() {
  if (VVForm == nullptr) return;
  VVForm->show();
  VVForm->raise();
}

void TMForm::MMhelpClick() {
  if (!settings_.help_path.empty() && FileExists(settings_.help_path)) {
    Hooks().open_url(QUrl::fromLocalFile(QString::fromStdString(settings_.help_path)));
    return;
  }
  Hooks().show_message(this, "Missing help file!", "Error ...", QMessageBox::Warning);
}

void TMForm::MMaboutClick() {
  if (AForm != nullptr) Hooks().run_modal(*AForm);
}

// ---------------------------------------------------------------------------
// Slice viewer

void TMForm::RefreshSlicePictures() {
  const SliceResult result = RenderSlice(&slice_image_, &orientation_image_, TByps->value(),
                                         TBsang->value(), CBmax->isChecked());
  if (result == SliceResult::kNoVolume) return;
  imga->SetPicture(ToQImage(slice_image_));
  imga->resize(slice_image_.width, slice_image_.height);
  if (result == SliceResult::kBoth) imgb->SetPicture(ToQImage(orientation_image_));
  imgb->resize(orientation_image_.width, orientation_image_.height);
  imga->repaint();
  imgb->repaint();
}

void TMForm::TBypsChange() {
  SetSliceThreshold(TBtrs->value());
  LblTrs->setText("Treshold (" + QString::number(SliceThreshold()) + "):");
  LblPos->setText("Slice ofset (" + QString::number(TByps->value()) + "):");
  LblSang->setText("Slice angle (" + QString::number(TBsang->value()) + "deg):");
  RefreshSlicePictures();
}

void TMForm::TBgmaChange() {
  const double g = TBgma->value() * 0.1;
  LblGma->setText(QString::fromStdString(FormatPattern("Gamma (0.00):", g)));
  SetSliceGamma(g);
  TBypsChange();
}

void TMForm::CBmaxClick() { TBypsChange(); }

bool TMForm::TBsangKeyPress(QKeyEvent* event) { return EscapeResets(TBsang, event, 0); }

bool TMForm::TBypsKeyPress(QKeyEvent* event) { return EscapeResets(TByps, event, 0); }

bool TMForm::TBtrsKeyPress(QKeyEvent* event) { return EscapeResets(TBtrs, event, 0); }

bool TMForm::TBgmaKeyPress(QKeyEvent* event) { return EscapeResets(TBgma, event, 10); }

void TMForm::imgaDblClick() { SaveSlicePicture(false); }

void TMForm::imgbDblClick() { SaveSlicePicture(true); }

void TMForm::SaveSlicePicture(bool orientation) {
  if (orientation) {
    ConfigureSaveDialog("Save slice orientation image ...", "24-bit bitmap (*.bmp)|*.bmp");
  } else {
    ConfigureSaveDialog("Save slice image ...", "8-bit indexed bitmap (*.bmp)|*.bmp");
  }
  SD->selectFile(QString());
  if (!settings_.export_path.empty()) {
    SD->setDirectory(QString::fromStdString(settings_.export_path));
  }
  const std::optional<QString> chosen = RunDialog(SD);
  if (!chosen) return;
  std::string name;
  const PictureSaved saved = SavePicture(
      this, chosen->toStdString(), "Error ...",
      [this, orientation](const std::string& file) {
        return orientation ? orientation_image_.SaveBmp(file) : slice_image_.SaveBmp(file);
      },
      &name);
  if (saved == PictureSaved::kDeclined) return;
  settings_.export_path = FolderOf(name);
  SD->setDirectory(QString::fromStdString(settings_.export_path));
}
