// What the main window decides, without Qt. The window (a MainWindowView)
// reads and writes its controls, draws and runs dialogs when told; this
// model holds the rest:
//
//   job control   HandleJobEvent, the one job at a time (JobRunner), STOP,
//                 the close check, the question channel of the jobs
//   start, close  FormShow (config.ini, the first load), FormClose
//   setup edits   ApplyFilterSettings, ApplyGeometrySettings,
//                 FillControlsFromSetup, CBbmodeChange, the key rules, the
//                 layout that follows the volume size
//   commands      load, save, save as, export, help; opening a volume file
//                 and exporting the volume as one (volume_files.h)
//   slice viewer  the labels, the slice pictures and saving them
//
// Every call comes on the user-interface thread; jobs report only by posted
// job events (handled here, one at a time in posting order) and the status
// line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/job_control.h"
#include "engine/process_job.h"
#include "gui/model/axis_search.h"
#include "gui/model/job_runner.h"
#include "gui/model/loaded_state.h"
#include "gui/model/picture_saving.h"
#include "gui/model/program_settings.h"
#include "gui/model/setup_edits.h"
#include "gui/model/slice_preview.h"
#include "gui/model/slice_viewer.h"
#include "gui/model/volume_files.h"
#include "platform/image.h"
#include "platform/ini_file.h"
#include "setup/loading_job.h"

namespace varnock {

// The bodies of the three jobs; the real jobs by default, replaceable for tests.
struct JobBodies {
  std::function<int(const LoadJobParams&)> load;
  std::function<int(const ProcessJobParams&)> process;
  std::function<int(const std::string&)> export_volume;
  // The volume file jobs: the path, then (export) the voxel side written.
  std::function<int(const std::string&, VolumeJobOutcome*)> open_volume;
  std::function<int(const std::string&, float, VolumeJobOutcome*)> export_volume_file;
  // "Find axis": the worker count, then what it found.
  std::function<int(int, AxisJobOutcome*)> find_axis;
};
JobBodies RealJobBodies();

// The selections a job start reads: CBcore and CBupdr.
struct JobChoices {
  int thread_index = 0;
  int update_rate_index = 2;
};

// How the shared save dialog SD is set up before a use.
struct SaveDialogSetup {
  std::string title;
  std::string filter;  // "description|pattern|description|pattern"
  bool clear_file_name = false;
  std::optional<std::string> folder;  // the folder it opens in, when given
};

// The percentage in a progress text (" Processing ...  42%  (proj_041.bmp)"),
// held to 0..100; nothing for a text without one.
std::optional<int> StatusPercent(const std::string& text);

class MainWindowView : public MessageBoxes {
 public:
  // ---- controls ----
  virtual FilterEdits ReadFilterEdits() const = 0;
  virtual void ShowFilterEdits(const FilterEdits& edits) = 0;
  virtual GeometryEdits ReadGeometryEdits() const = 0;
  virtual void ShowGeometryEdits(const GeometryEdits& edits) = 0;
  virtual VolumeLists ReadVolumeLists() const = 0;
  virtual void SelectVolumeMode(int index) = 0;         // CBbmode, no handler runs
  virtual void ShowModeList(const ModeList& list) = 0;  // LblMs, then CBms
  virtual JobChoices ReadJobChoices() const = 0;
  virtual SliceControls ReadSliceControls() const = 0;
  // TBtrs, TBgma, TByps, TBsang in this order; each bar's change handler
  // runs when its position changes.
  virtual void SetSliceBars(int trs, int gma, int yps, int sang) = 0;
  // A position outside the new range moves to the nearer end (and the
  // bar's change handler runs).
  virtual void SetSliceOffsetRange(BarRange range) = 0;
  virtual void ShowSliceLabels(const SliceLabels& labels) = 0;
  virtual void ShowGammaLabel(const std::string& text) = 0;
  // The slice image, and the orientation image when drawn; both pictures
  // take the images' sizes.
  virtual void ShowSlicePictures(const Indexed8Image& slice, const Rgb24Image& orientation,
                                 bool orientation_drawn) = 0;
  virtual int SliceImageWidth() const = 0;  // imga
  // The window grows by d in width (its minimum width too) and becomes
  // `height` high (also its minimum); the left groups keep their width, the
  // slice groups grow by d.
  virtual void FitLayout(int d, int height) = 0;

  // ---- screen ----
  // Status bar panel 1 (setup) or 3 (status), redrawn at once.
  virtual void ShowPanel(int panel, const std::string& text) = 0;
  virtual void ShowFilterResponse() = 0;  // DrawFilterResponse into imgf
  // A job has started (true) or ended (false): the progress bar beside the
  // status text and the busy cursor over the images come and go with it.
  virtual void ShowJobBusy(bool busy) = 0;
  // The percentage of the latest status text that carries one, 0..100.
  virtual void ShowJobProgress(int percent) = 0;

  // ---- the other windows and the window itself ----
  virtual void RefreshRaycaster() = 0;         // the raycaster's ApplyView
  virtual void RefreshViewersAfterLoad() = 0;  // projection viewer, raycaster reset with snapshot
  virtual void LoadStarted() = 0;              // the raycaster keeps the saturation the load reads
  virtual void CloseViewers() = 0;             // the raycaster window, then the projection viewer
  virtual void ReadMoreSettings(const IniFile& ini) = 0;  // the raycaster's export folder
  [[nodiscard]] virtual int WriteMoreSettings(IniFile& ini) = 0;
  virtual void PostOpenLastSetup() = 0;  // MSG_OPEN_LAST_SETUP
  virtual void CloseWindow() = 0;        // close the window again (runs FormClose)

  // ---- dialogs ----
  virtual std::optional<std::string> RunOpenDialog() = 0;  // nothing when cancelled
  virtual void SetOpenDialog(const std::string& folder, const std::string& file) = 0;
  virtual void PrepareSaveDialog(const SaveDialogSetup& setup) = 0;
  virtual std::optional<std::string> RunSaveDialog() = 0;
  virtual void SetSaveDialogFolder(const std::string& folder) = 0;
  virtual void OpenDocument(const std::string& path) = 0;

  // ---- volume files ----
  // The menu items and buttons the model enables (after every job event).
  virtual void ShowCommandStates(const CommandStates&) {}
  // The index of the filter selected in SD at its last use.
  virtual int SaveDialogFilterIndex() const { return 0; }
  // The open dialog for volume files; nothing when cancelled.
  virtual std::optional<std::string> RunOpenVolumeDialog() { return std::nullopt; }
  // The open dialog of "Open scan..." (filter kScanOpenFilter); nothing when
  // cancelled.
  virtual std::optional<std::string> RunOpenScanDialog() { return std::nullopt; }
  // A volume was opened from a file: the projection viewer has nothing to
  // show (it closes), the raycaster renders the new volume.
  virtual void RefreshViewersAfterVolumeOpen() {}

  // ---- live tuning ----
  // The fine sliders beside Exshift and Eydev back to 0 (the value applied),
  // without their change handlers.
  virtual void ResetTuningSliders() {}

  // ---- what is loaded ----
  // The window title (MainWindowTitle).
  virtual void ShowWindowTitle(const std::string&) {}
  // The lasting mark of a load that stopped at a file it could not read
  // (LoadStopMark), with the whole load note as its detail; an empty mark
  // takes it away.
  virtual void ShowLoadMark(const std::string& /*mark*/, const std::string& /*detail*/) {}
  // The edits of the setup and the volume lists take effect (false while a
  // volume opened from a file is shown: no scan to apply them to).
  virtual void ShowScanEditsEnabled(bool) {}
  // The note of the reconstruction method beside the volume mode
  // (MethodNote); empty hides it, and the mode lists apply again.
  virtual void ShowMethodNote(const std::string&) {}
};

class MainWindowModel {
 public:
  // Design sizes the layout starts from: the window's height and the width
  // of the slice image imga.
  struct Design {
    int window_height = 0;
    int slice_image_width = 256;
  };

  // At construction of the main window, after its controls: the settings'
  // paths empty and the program folder taken, the volume store created, the
  // setup cleared, the status line emptied, the job event sink and the
  // question channel installed (ask puts a question to the user).
  MainWindowModel(MainWindowView& view, UiDispatcher& ui, JobEventSink& sink,
                  QuestionChannel::Ask ask, Design design);
  // Answers waiting questions No, stops and waits for a job still running,
  // and takes the sink and the asker away.
  ~MainWindowModel();
  MainWindowModel(const MainWindowModel&) = delete;
  MainWindowModel& operator=(const MainWindowModel&) = delete;

  // ---- job control ----
  void HandleJobEvent(int event, int value);
  void BtnStopClick() { RequestStop(); }
  bool JobRunning() const { return runner_.Running(); }
  bool CloseRequested() const { return runner_.CloseRequested(); }
  // Answers waiting questions No, and stops and waits for a job still
  // running: what every way out of the program does, the window's
  // destruction as well as an end the window system forces.
  void StopWorkers();
  void SetJobBodies(JobBodies bodies) { bodies_ = std::move(bodies); }
  const LoadJobParams& LoadParams() const { return load_params_; }
  const ProcessJobParams& ProcessParams() const { return process_params_; }
  const std::string& ExportPrefix() const { return export_prefix_; }
  QuestionChannel& Questions() { return questions_; }

  // ---- start and close ----
  void FormShow();
  enum class CloseResult { kRefused, kClosed, kAlreadyClosed };
  CloseResult FormClose();

  // ---- setup editing ----
  void ApplyFilterSettings(int reload);
  void ApplyGeometrySettings(bool start);
  void FillControlsFromSetup();
  void CBbmodeChange();
  void FitLayoutToVolumeSize(int size);
  // A key on a control of the key table; Enter applies its group.
  KeyVerdict ControlKey(const ControlKeys& keys, const TypedKey& key);

  // ---- buttons and menu ----
  void BtnOpenClick(bool with_sender);
  void BtnRefrClick() { ApplyGeometrySettings(true); }
  void BtnSaveVolClick();
  // "Open scan..." (File menu): a setup or a scanner geometry file
  // (setup/scanner_files.h), loaded as "Load setup" loads a setup.
  void MMopenScanClick();
  // "Save setup": into the setup file, or, for a scan opened from a scanner
  // file, as a new setup file chosen in the dialog (the scanner file is
  // never written).
  void MMsaveClick() { MMsaveAsClick(false); }
  void MMsaveAsClick(bool with_sender);
  void MMhelpClick();
  // "Open volume..." and "Export volume as..." (File menu).
  void MMopenVolumeClick();
  void MMexportVolumeAsClick();
  // Whether the volume shown came from a file, with no projections loaded
  // since: REFRESH, processing and re-filtering are refused then.
  bool VolumeFromFile() const { return volume_from_file_; }
  const std::string& VolumeFilePath() const { return volume_file_path_; }
  // "Find axis" (Action menu): the axis estimated from the loaded
  // projections as a job; the u-shift edit (and the w-axis deviation edit
  // when the tilt was found) then show the values found, previewed in the
  // slice picture; Enter or REFRESH reconstructs with them.
  void MMfindAxisClick();
  // The latest status text in full ("Last message", Help menu).
  const std::string& LastMessage() const { return last_message_; }
  // Whether the setup has applied changes that are not saved.
  bool SetupModified() const { return setup_modified_; }

  // ---- slice viewer ----
  void TBypsChange();
  void TBgmaChange();
  void CBmaxClick() { TBypsChange(); }
  void imgaDblClick() { SaveSlicePicture(false); }
  void imgbDblClick() { SaveSlicePicture(true); }
  const Indexed8Image& SliceImage() const { return slice_image_; }
  const Rgb24Image& OrientationImage() const { return orientation_image_; }

  // ---- live tuning ----
  // The fine slider beside Exshift or Eydev moved to `position` steps from
  // the value applied last: the edit shows the new value and the slice
  // picture, soon after, its preview slice. Nothing while a job runs.
  void TuningSliderMoved(TuningEdit edit, int position);
  // Up (+1) or Down (-1) in Exshift or Eydev: one fine step from the value
  // the edit shows, then as above.
  void TuningKey(TuningEdit edit, int steps);
  // Up (+1) or Down (-1) in a filter or pre-filter edit (`control`: Efshx,
  // Effx, Efshy, Effy in steps of 0.01; Epftrs, Epfsat, Epfwr, Epnorm in
  // steps of 1): the edit shows the stepped value and the slice picture its
  // preview slice. False for another control.
  bool FilterTuningKey(const std::string& control, int steps);
  // Asks for the preview slice of the shift, tilt and filter settings the
  // edits show (at the slice viewer's angle, offset and mode), when
  // projections are loaded and filtered and no job runs. The window calls it
  // too when the user flips a filter check box or list. Enter or REFRESH then reconstructs as ever.
  void PreviewTuning();
  // The preview requests made so far, and whether the slice picture shows
  // a preview (until the next rendering of the volume).
  uint64_t PreviewRequests() const { return preview_ ? preview_->Latest() : 0; }
  bool PreviewShown() const { return preview_shown_; }
  // Whether the slice picture shows the preview of the newest request.
  bool LatestPreviewShown() const {
    return preview_shown_ && preview_ && shown_preview_ == preview_->Latest();
  }

  // ---- program settings ----
  ProgramSettings& Settings() { return settings_; }
  const ProgramSettings& Settings() const { return settings_; }

 private:
  // Job events, one step each.
  void OnStatusChanged();
  void OnViewsRefresh();
  void StartLoad(int reload, const std::string& setup_path);
  void FinishLoad();
  void StartProcess();
  void FinishProcess();
  void StartExport();
  void FinishExport();
  void StartVolumeOpen();
  void FinishVolumeOpen();
  void StartVolumeExport();
  void FinishVolumeExport();
  void StartFindAxis();
  void FinishFindAxis();
  // The title, the unsaved-changes mark and the method note, as the setup
  // and the shown volume are now (nothing while a job runs).
  void ShowWhatIsLoaded();
  // The setup as the file holds it now (after a load or a save).
  void TakeSavedValues();
  void ShowStatus(const std::string& text);
  void CloseCheck();
  // The commands' enabled states, as the job state and the volume are now.
  void ShowCommandStates();
  // Refuses an action that needs projections while a volume from a file is
  // shown, with a status text; true when refused.
  bool RefusedWithoutProjections();
  // A job thread has started (0 from JobRunner::Start): its feedback shows.
  bool Started(int start_result);
  int JobEnded(int result);

  void RefreshSlicePictures(const SliceControls& controls);
  void SetTuningValue(TuningEdit edit, double value);
  void OnPreviewReady(uint64_t id, const PreviewSlice& slice);
  void SaveSlicePicture(bool orientation);
  void ShowSaveFailure(const std::string& what, const std::string& file);
  bool LoadRunning() const { return runner_.Running() && runner_.Kind() == JobKind::kLoad; }

  MainWindowView& view_;
  JobRunner runner_;
  QuestionChannel questions_;
  JobBodies bodies_;
  ProgramSettings settings_;
  LoadJobParams load_params_;
  ProcessJobParams process_params_;
  std::string export_prefix_;
  // The file last chosen in the save dialog for an export.
  std::string export_file_name_;
  bool closed_ = false;

  // Volume files: the file of the running (or last) open or export job, what
  // that job reported, whether the volume shown came from a file (until a
  // scan is loaded) and its voxel side (until a scan is processed).
  std::string volume_file_path_;
  VolumeJobOutcome volume_outcome_;
  bool volume_from_file_ = false;
  std::optional<float> opened_voxel_side_;

  // What is loaded: the file the title names, the setup values as last
  // loaded or saved, whether the applied ones differ, the latest status text,
  // the setup file before the running load, what "Find axis" found.
  std::string title_file_;
  std::optional<SetupEditValues> saved_values_;
  bool setup_modified_ = false;
  std::string last_message_;
  std::string setup_file_before_load_;
  AxisJobOutcome axis_outcome_;

  int last_mode_index_ = 0;
  Design design_;
  int slice_size_ = 0;  // taken from imga at the first fit

  Indexed8Image slice_image_;
  Rgb24Image orientation_image_;

  // Live tuning; last, so that it ends first.
  bool preview_shown_ = false;
  uint64_t shown_preview_ = 0;  // the request whose slice shows last
  std::unique_ptr<SlicePreview> preview_;
};

}  // namespace varnock
