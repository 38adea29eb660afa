// The main window: setup editing, the slice viewer, the status bar and the
// job control that runs every long task (load, process, export) on one
// background thread, one job at a time. Jobs report only through posted job
// events, delivered here one at a time in posting order, and the status line.
// The window is wiring: its handlers read the controls and call its model
// (gui/model/main_window_model.h), which decides and tells the window what to
// show through the MainWindowView it implements.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <memory>
#include <optional>
#include <string>

#include "core/job_control.h"
#include "gui/model/main_window_model.h"
#include "gui/qt/anchors.h"
#include "platform/image.h"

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
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QStatusBar;
class TImageBox;
class TSliceLook;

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

class TMForm : public QMainWindow, private varnock::MainWindowView {
  Q_OBJECT

 public:
  // processor_count 0 asks the system.
  explicit TMForm(QWidget* parent = nullptr, int processor_count = 0);
  ~TMForm() override;

  // ---- job control ----
  void HandleJobEvent(int event, int value) { model_->HandleJobEvent(event, value); }
  void BtnStopClick() { model_->BtnStopClick(); }
  bool JobRunning() const { return model_->JobRunning(); }
  bool CloseRequested() const { return model_->CloseRequested(); }
  // Stops the job thread and waits for it (the program is ending).
  void StopWorkers() { model_->StopWorkers(); }
  // Replaces the job bodies (the real jobs by default).
  void SetJobBodies(varnock::JobBodies bodies) { model_->SetJobBodies(std::move(bodies)); }
  const varnock::LoadJobParams& LoadParams() const { return model_->LoadParams(); }
  const varnock::ProcessJobParams& ProcessParams() const { return model_->ProcessParams(); }
  const std::string& ExportPrefix() const { return model_->ExportPrefix(); }

  // ---- setup editing ----
  void ApplyFilterSettings(int reload) { model_->ApplyFilterSettings(reload); }
  void ApplyGeometrySettings(bool start) { model_->ApplyGeometrySettings(start); }
  void FillControlsFromSetup() { model_->FillControlsFromSetup(); }
  void CBbmodeChange() { model_->CBbmodeChange(); }
  void FitLayoutToVolumeSize(int size) { model_->FitLayoutToVolumeSize(size); }

  // ---- handlers ----
  void BtnOpenClick(bool with_sender) { model_->BtnOpenClick(with_sender); }
  void BtnRefrClick() { model_->BtnRefrClick(); }
  void BtnSaveVolClick() { model_->BtnSaveVolClick(); }
  void BtnVPClick();
  void BtnVVClick();
  void MMsaveClick() { model_->MMsaveClick(); }
  void MMsaveAsClick(bool with_sender) { model_->MMsaveAsClick(with_sender); }
  void MMexitClick() { close(); }
  void MMhelpClick() { model_->MMhelpClick(); }
  void MMopenVolumeClick() { model_->MMopenVolumeClick(); }
  void MMopenScanClick() { model_->MMopenScanClick(); }
  void MMexportVolumeAsClick() { model_->MMexportVolumeAsClick(); }
  bool VolumeFromFile() const { return model_->VolumeFromFile(); }
  void MMfindAxisClick() { model_->MMfindAxisClick(); }
  // "Last message" (Help menu): the latest status text in full.
  void MMlastMessageClick();
  bool SetupModified() const { return model_->SetupModified(); }
  void MMaboutClick();
  // Key handlers of the edits, lists and check boxes: true when the key was
  // consumed (swallowed, or replaced by the decimal separator).
  bool ExdistKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool EvolnKeyPress(QKeyEvent* event);
  bool CBmsKeyUp(QKeyEvent* event);
  bool EpftrsKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool EfshxKeyPress(QLineEdit* edit, QKeyEvent* event);
  bool CBfyaxKeyPress(QKeyEvent* event);
  bool EpnormKeyPress(QKeyEvent* event);
  bool CBpnormiKeyUp(QKeyEvent* event);

  // ---- slice viewer ----
  void TBypsChange() { model_->TBypsChange(); }
  void TBgmaChange() { model_->TBgmaChange(); }
  void CBmaxClick() { model_->CBmaxClick(); }
  bool TBsangKeyPress(QKeyEvent* event);
  bool TBypsKeyPress(QKeyEvent* event);
  bool TBtrsKeyPress(QKeyEvent* event);
  bool TBgmaKeyPress(QKeyEvent* event);
  void imgaDblClick() { model_->imgaDblClick(); }
  void imgbDblClick() { model_->imgbDblClick(); }
  const varnock::Indexed8Image& SliceImage() const { return model_->SliceImage(); }
  bool LatestPreviewShown() const { return model_->LatestPreviewShown(); }
  const varnock::Rgb24Image& OrientationImage() const { return model_->OrientationImage(); }
  // The slice picture shows a live tuning preview rather than the volume.
  bool PreviewShown() const { return model_->PreviewShown(); }
  // Zoom, window/level, the value readout and the orthogonal views.
  TSliceLook* Look = nullptr;

  // ---- program settings ----
  const std::string& ProgramFolder() const { return model_->Settings().program_folder; }
  const std::string& LastPath() const { return model_->Settings().last_path; }
  void SetLastPath(const std::string& path) { model_->Settings().last_path = path; }
  const std::string& HelpPath() const { return model_->Settings().help_path; }
  const std::string& ExportPath() const { return model_->Settings().export_path; }
  bool ConfigFileOpen() const { return model_->Settings().config_file != nullptr; }
  QSize DesignSize() const { return QSize(design_width_, design_height_); }

  // ---- controls, named as on the form ----
  QMenuBar* MM = nullptr;
  // The client area scrolls where the screen cannot hold the window.
  QScrollArea* ClientScroll = nullptr;
  TClientArea* Client = nullptr;
  QGroupBox* GBsetup = nullptr;
  QLineEdit* Exdist = nullptr;
  QLineEdit* Esdist = nullptr;
  QLineEdit* Eswdt = nullptr;
  QLineEdit* Evsize = nullptr;
  QLineEdit* Exshift = nullptr;
  QLineEdit* Eyshift = nullptr;
  QLineEdit* Eydev = nullptr;
  // Live tuning: fine sliders for the u-shift and the axis tilt.
  QSlider* TBtuneU = nullptr;
  QSlider* TBtuneW = nullptr;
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
  // Beside the group's title while the FDK method reconstructs the setup.
  QLabel* LblMethod = nullptr;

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
  // Beside the status text while a job runs: the percentage of its progress.
  QProgressBar* PBjob = nullptr;
  // A load that stopped at a file it could not read: how many projections
  // it kept and where it stopped, until the next load (hidden otherwise).
  QLabel* SBmark = nullptr;

  QFileDialog* OD = nullptr;
  QFileDialog* OSD = nullptr;  // "Open scan..."
  QFileDialog* SD = nullptr;
  QFileDialog* OVD = nullptr;  // "Open volume..."

  QAction* MMopen = nullptr;
  QAction* MMsave = nullptr;
  QAction* MMsaveAs = nullptr;
  QAction* MMopenVolume = nullptr;
  QAction* MMopenScan = nullptr;
  QAction* MMexport = nullptr;
  QAction* MMexportAs = nullptr;
  QAction* MMexit = nullptr;
  QAction* MMrefresh = nullptr;
  QAction* MMstop = nullptr;
  QAction* MMviewProj = nullptr;
  QAction* MMraycast = nullptr;
  QAction* MMortho = nullptr;  // "Orthogonal views"
  QAction* MMhelp = nullptr;
  QAction* MMabout = nullptr;
  QAction* MMfindAxis = nullptr;
  QAction* MMlastMessage = nullptr;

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
  class Dispatcher;

  // ---- building the window ----
  void BuildMenu();
  void BuildControls();
  void BuildGeometryGroup();
  void BuildSliceGroup();
  void BuildFilterGroup();
  void BuildVolumeGroup();
  void BuildSlicePictures();
  void BuildButtons();
  void BuildStatusBar();
  void BuildDialogs();
  QFileDialog* NewSaveDialog();
  QLineEdit* AddEdit(QWidget* parent, const char* name, int x, int y, int width,
                     const QString& text);
  QLabel* AddLabel(QWidget* parent, int x, int y, const QString& text);
  QComboBox* AddList(QWidget* parent, const char* name, int x, int y, int width,
                     const QStringList& items, int selected);
  QFrame* AddLine(QWidget* parent, QRect rect, bool vertical);
  QSlider* AddSliceBar(int x, int y, int min, int max, int value, int tick);

  // ---- window messages and keys ----
  void FormShow() { model_->FormShow(); }
  void FormClose(QCloseEvent* event);
  bool ControlKeyEvent(const varnock::ControlKeys& keys, QObject* watched, QKeyEvent* event);
  // Pastes into an edit of the key table, filtered; true when the event was one.
  bool FilterPaste(QLineEdit* edit, const varnock::ControlKeys& keys, QEvent* event);
  // The key on the control named `control`, as the model rules; true when consumed.
  bool KeyOnControl(const QString& control, QLineEdit* edit, QKeyEvent* event);
  void SetPanel(int index, const QString& text);
  // The window size for `wanted` on the screen it is on: smaller where the
  // screen cannot hold it (the client area then scrolls).
  QSize FittedToScreen(QSize wanted) const;
  // The edits and lists that apply to a scan, as the model last said.
  void EnableScanControls();
  std::optional<std::string> RunDialog(QFileDialog* dialog);

  // ---- MainWindowView: what the model reads and shows ----
  varnock::FilterEdits ReadFilterEdits() const override;
  void ShowFilterEdits(const varnock::FilterEdits& edits) override;
  varnock::GeometryEdits ReadGeometryEdits() const override;
  void ShowGeometryEdits(const varnock::GeometryEdits& edits) override;
  varnock::VolumeLists ReadVolumeLists() const override;
  void SelectVolumeMode(int index) override;
  void ShowModeList(const varnock::ModeList& list) override;
  varnock::JobChoices ReadJobChoices() const override;
  varnock::SliceControls ReadSliceControls() const override;
  void SetSliceBars(int trs, int gma, int yps, int sang) override;
  void SetSliceOffsetRange(varnock::BarRange range) override;
  void ShowSliceLabels(const varnock::SliceLabels& labels) override;
  void ShowGammaLabel(const std::string& text) override;
  void ShowSlicePictures(const varnock::Indexed8Image& slice,
                         const varnock::Rgb24Image& orientation, bool orientation_drawn) override;
  void ResetTuningSliders() override;
  int SliceImageWidth() const override;
  void FitLayout(int d, int height) override;
  void ShowPanel(int panel, const std::string& text) override;
  void ShowFilterResponse() override;
  void ShowJobBusy(bool busy) override;
  void ShowJobProgress(int percent) override;
  void LoadStarted() override;
  void RefreshRaycaster() override;
  void RefreshViewersAfterLoad() override;
  void CloseViewers() override;
  void ReadMoreSettings(const varnock::IniFile& ini) override;
  [[nodiscard]] int WriteMoreSettings(varnock::IniFile& ini) override;
  void PostOpenLastSetup() override;
  void CloseWindow() override { close(); }
  std::optional<std::string> RunOpenDialog() override;
  void SetOpenDialog(const std::string& folder, const std::string& file) override;
  void PrepareSaveDialog(const varnock::SaveDialogSetup& setup) override;
  std::optional<std::string> RunSaveDialog() override;
  void SetSaveDialogFolder(const std::string& folder) override;
  void OpenDocument(const std::string& path) override;
  bool AskWarning(const std::string& text, const std::string& caption) override;
  void ShowWarning(const std::string& text, const std::string& caption) override;
  void ShowCommandStates(const varnock::CommandStates& states) override;
  int SaveDialogFilterIndex() const override;
  std::optional<std::string> RunOpenVolumeDialog() override;
  std::optional<std::string> RunOpenScanDialog() override;
  void RefreshViewersAfterVolumeOpen() override;
  void ShowWindowTitle(const std::string& title) override;
  void ShowLoadMark(const std::string& mark, const std::string& detail) override;
  void ShowScanEditsEnabled(bool enabled) override;
  void ShowMethodNote(const std::string& note) override;

  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<varnock::JobEventSink> sink_;
  std::unique_ptr<varnock::MainWindowModel> model_;
  bool shown_ = false;

  int design_width_ = 0;
  int design_height_ = 0;
  // The window size last asked for, until the window system has applied it.
  QSize pending_size_;
  // The smallest window the layout needs for the volume size (the window
  // itself may be smaller on a small screen), and the height of the menu
  // and the status bar together.
  QSize layout_min_;
  int chrome_height_ = 0;
  bool screen_limited_ = false;  // the last fit was held to the screen

  varnock::Rgb24Image filter_image_;
  bool scan_edits_enabled_ = true;
  bool method_note_shown_ = false;
};

extern TMForm* MForm;
