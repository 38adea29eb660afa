// The main window: setup editing, the slice viewer, the status bar and the
// job control that runs every long task (load, process, export) on one
// background thread, one job at a time. Jobs report only through posted job
// events, handled here one at a time in posting order, and the status line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QEvent>
#include <QMainWindow>

#include "core/job_control.h"
#include "engine/process_job.h"
#include "gui/qt/anchors.h"
#include "gui/model/program_settings.h"
#include "platform/image.h"
#include "setup/loading_job.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QSlider;
class QStatusBar;
class TImageBox;

// Window messages of the main window, delivered through its event queue.
constexpr QEvent::Type kMsgOpenLastSetup = static_cast<QEvent::Type>(QEvent::User + 24);
constexpr QEvent::Type kMsgJobEvent = static_cast<QEvent::Type>(QEvent::User + 25);

class TJobEvent : public QEvent {
 public:
  TJobEvent(int job_event, int value) : QEvent(kMsgJobEvent), job_event(job_event), value(value) {}
  const int job_event;
  const int value;
};

// The client area below the menu: its children follow their anchors when it
// changes size (left groups stretch, slice groups keep to the right edge,
// buttons to the bottom-left corner). The anchors of the controls inside the
// groups are kept here too.
class TClientArea : public QWidget {
  Q_OBJECT

 public:
  explicit TClientArea(QWidget* parent, QSize design_size);
  TAnchors& Anchors() { return anchors_; }
  // Moves the anchored children as for a client area of `size`; the next
  // resize to that size then changes nothing.
  void FollowAnchors(QSize size) { anchors_.FollowFor(this, size); }
  // The client size the children were last placed for.
  QSize AnchorSize() const { return anchors_.PlacedFor(this); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  TAnchors anchors_;
};

// The bodies of the three jobs, replaceable for tests of the job control.
struct JobBodies {
  std::function<int(const varnock::LoadJobParams&)> load;
  std::function<int(const varnock::ProcessJobParams&)> process;
  std::function<int(const std::string&)> export_volume;
};

class TMForm : public QMainWindow {
  Q_OBJECT

 public:
  // processor_count 0 asks the system.
  explicit TMForm(QWidget* parent = nullptr, int processor_count = 0);
  ~TMForm() override;

  // ---- job control ----
  void HandleJobEvent(int event, int value);
  void BtnStopClick();
  bool JobRunning() const { return job_running_; }
  bool CloseRequested() const { return close_requested_; }
  // Replaces the job bodies (the real jobs by default).
  void SetJobBodies(JobBodies bodies) { job_bodies_ = std::move(bodies); }
  const varnock::LoadJobParams& LoadParams() const { return load_job_params_; }
  const varnock::ProcessJobParams& ProcessParams() const { return process_job_params_; }
  const std::string& ExportPrefix() const { return export_prefix_; }

  // ---- setup editing ----
  int ParseIntEdit(QLineEdit* edit, int min, int max, int default_value);
  // decimals: 3 for the format "0.000", 2 for "0.00", 0 for "0".
  double ParseRealEdit(QLineEdit* edit, double min, double max, double default_value,
                       int decimals);
  // Filter one typed key of an edit. Returns true when the key was consumed
  // (swallowed or replaced); *apply is set when it was Enter.
  static bool IntKeyFilter(QLineEdit* edit, QKeyEvent* event, bool* apply);
  static bool RealKeyFilter(QLineEdit* edit, QKeyEvent* event, bool* apply);
  void ApplyFilterSettings(int reload);
  void ApplyGeometrySettings(bool start);
  void FillControlsFromSetup();
  void CBbmodeChange();
  void FitLayoutToVolumeSize(int size);

  // ---- handlers ----
  void BtnOpenClick(bool with_sender);
  void BtnRefrClick();
  void BtnSaveVolClick();
  void BtnVPClick();
  void BtnVVClick();
  void MMsaveClick();
  void MMsaveAsClick(bool with_sender);
  void MMexitClick();
  void MMhelpClick();
  void MMaboutClick();
  bool ExdistKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool EvolnKeyPress(QKeyEvent* event);
  bool CBmsKeyUp(QKeyEvent* event);
  bool EpftrsKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool EfshxKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool CBfyaxKeyPress(QKeyEvent* event);
  bool EpnormKeyPress(QKeyEvent* event);
  bool CBpnormiKeyUp(QKeyEvent* event);

  // ---- slice viewer ----
  void TBypsChange();
  void TBgmaChange();
  void CBmaxClick();
  bool TBsangKeyPress(QKeyEvent* event);
  bool TBypsKeyPress(QKeyEvent* event);
  bool TBtrsKeyPress(QKeyEvent* event);
  bool TBgmaKeyPress(QKeyEvent* event);
  void imgaDblClick();
  void imgbDblClick();
  const varnock::Indexed8Image& SliceImage() const { return slice_image_; }
  const varnock::Rgb24Image& OrientationImage() const { return orientation_image_; }

  // ---- program settings ----
  const std::string& ProgramFolder() const { return settings_.program_folder; }
  const std::string& LastPath() const { return settings_.last_path; }
  void SetLastPath(const std::string& path) { settings_.last_path = path; }
  const std::string& HelpPath() const { return settings_.help_path; }
  const std::string& ExportPath() const { return settings_.export_path; }
  bool ConfigFileOpen() const { return settings_.config_file != nullptr; }
  QSize DesignSize() const { return QSize(design_width_, design_height_); }

  // ---- controls, named as on the form ----
  QMenuBar* MM = nullptr;
  TClientArea* Client = nullptr;
  QGroupBox* GBsetup = nullptr;
  QLineEdit* Exdist = nullptr;
  QLineEdit* Esdist = nullptr;
  QLineEdit* Eswdt = nullptr;
  QLineEdit* Evsize = nullptr;
  QLineEdit* Exshift = nullptr;
  QLineEdit* Eyshift = nullptr;
  QLineEdit* Eydev = nullptr;
  QLineEdit* Eiang = nullptr;
  QLineEdit* Esang = nullptr;
  QLineEdit* Emang = nullptr;

  QGroupBox* GBslice = nullptr;
  QLabel* LblSang = nullptr;
  QSlider* TBsang = nullptr;
  QLabel* LblPos = nullptr;
  QSlider* TByps = nullptr;
  QLabel* LblTrs = nullptr;
  QSlider* TBtrs = nullptr;
  QLabel* LblGma = nullptr;
  QSlider* TBgma = nullptr;
  QCheckBox* CBmax = nullptr;

  QGroupBox* GBfilter = nullptr;
  QCheckBox* CBfxax = nullptr;
  QCheckBox* CBfyax = nullptr;
  QLineEdit* Effx = nullptr;
  QLineEdit* Effy = nullptr;
  QLineEdit* Efshx = nullptr;
  QLineEdit* Efshy = nullptr;
  QLineEdit* Epnorm = nullptr;
  QComboBox* CBpnormi = nullptr;
  QLineEdit* Epftrs = nullptr;
  QLineEdit* Epfsat = nullptr;
  QComboBox* CBpfwm = nullptr;
  QLineEdit* Epfwr = nullptr;
  TImageBox* imgf = nullptr;

  QGroupBox* GBvol = nullptr;
  QLineEdit* Evoln = nullptr;
  QComboBox* CBbmode = nullptr;
  QComboBox* CBdec = nullptr;
  QLabel* LblMs = nullptr;
  QComboBox* CBms = nullptr;
  QComboBox* CBupdr = nullptr;
  QComboBox* CBcore = nullptr;

  QGroupBox* GBsimg = nullptr;
  TImageBox* imga = nullptr;
  QGroupBox* GBsoimg = nullptr;
  TImageBox* imgb = nullptr;

  QPushButton* BtnRefr = nullptr;
  QPushButton* BtnStop = nullptr;
  QPushButton* BtnVP = nullptr;
  QPushButton* BtnVV = nullptr;
  QPushButton* BtnOpen = nullptr;
  QPushButton* BtnSaveVol = nullptr;

  QStatusBar* SB = nullptr;
  QLabel* SBPanel[4] = {};

  QFileDialog* OD = nullptr;
  QFileDialog* SD = nullptr;

  QAction* MMopen = nullptr;
  QAction* MMsave = nullptr;
  QAction* MMsaveAs = nullptr;
  QAction* MMexport = nullptr;
  QAction* MMexit = nullptr;
  QAction* MMrefresh = nullptr;
  QAction* MMstop = nullptr;
  QAction* MMviewProj = nullptr;
  QAction* MMraycast = nullptr;
  QAction* MMhelp = nullptr;
  QAction* MMabout = nullptr;

 signals:
  // The window has closed for good (the program ends).
  void Closed();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class JobKind { kNone, kLoad, kProcess, kExport };

  void BuildMenu();
  void BuildControls();
  void BuildStatusBar();
  void FormShow();
  void FormClose(QCloseEvent* event);
  void CloseCheck();
  // Starts body on the job thread; false when the thread could not be made.
  // 0, or 1 when the thread could not be made.
  [[nodiscard]] int StartJob(JobKind kind, std::function<int()> body);
  [[nodiscard]] int WaitForJobThread();
  void SetPanel(int index, const QString& text);
  void RefreshSlicePictures();
  void SaveSlicePicture(bool orientation);
  void ConfigureSaveDialog(const QString& title, const QString& filter);
  std::optional<QString> RunDialog(QFileDialog* dialog);
  void ShowSaveFailure(const QString& what, const std::string& file);
  QLineEdit* AddEdit(QWidget* parent, int x, int y, int width, const QString& text);
  QLabel* AddLabel(QWidget* parent, int x, int y, const QString& text);
  QComboBox* AddList(QWidget* parent, int x, int y, int width, const QStringList& items,
                     int selected);
  QFrame* AddLine(QWidget* parent, QRect rect, bool vertical);

  varnock::ProgramSettings settings_;
  varnock::LoadJobParams load_job_params_;
  varnock::ProcessJobParams process_job_params_;
  std::string export_prefix_;
  JobBodies job_bodies_;
  bool job_running_ = false;
  JobKind job_kind_ = JobKind::kNone;
  bool close_requested_ = false;
  bool shown_ = false;
  bool closed_ = false;
  // The file last chosen in SD.
  QString sd_file_name_;

  int last_mode_index_ = 0;
  int design_width_ = 0;
  int design_height_ = 0;
  int design_imga_width_ = 256;
  int slice_size_ = 0;
  // The window size last asked for, until the window system has applied it.
  QSize pending_size_;

  varnock::Indexed8Image slice_image_;
  varnock::Rgb24Image orientation_image_;
  varnock::Rgb24Image filter_image_;

  std::vector<QLineEdit*> geometry_edits_;
  std::vector<QLineEdit*> filter_real_edits_;
  std::vector<QLineEdit*> prefilter_edits_;
};

extern TMForm* MForm;
