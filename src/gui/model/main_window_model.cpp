/*
 * Turns user actions and job events into engine jobs, and their results into what the window
 * shows. An action such as ApplyFilterSettings writes the edits into the engine's setup and posts
 * a start event; HandleJobEvent starts the job, and the matching done event waits for the thread
 * and updates the window. A successful load that was not stopped leads on to processing through
 * ApplyGeometrySettings. The setup record is shared with the jobs, so edits are applied to it only
 * while no job runs. Slice previews run beside this, on copies of the setup, and are cancelled
 * before a job starts.
 */
#include "gui/model/main_window_model.h"

#include <algorithm>
#include <utility>

#include "engine/export_job.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "setup/engine_data.h"
#include "setup/projections.h"
#include "setup/scanner_files.h"
#include "setup/setup_file.h"
#include "setup/slice_state.h"
#include "viewing/slice_renderer.h"

namespace varnock {
namespace {

// The folder stays unset, so a caller names one only when it has a path to take it from.
SaveDialogSetup SaveDialog(const char* title, const char* filter, bool clear_file_name) {
  SaveDialogSetup dialog;
  dialog.title = title;
  dialog.filter = filter;
  dialog.clear_file_name = clear_file_name;
  return dialog;
}

}  // namespace

// Walks back from the first '%' over the digits before it: "Processing ...  42%" gives 42. Later
// percent signs are not looked at, so a text whose first '%' has no digit before it gives nothing.
std::optional<int> StatusPercent(const std::string& text) {
  const size_t sign = text.find('%');
  if (sign == std::string::npos) return std::nullopt;
  size_t first = sign;
  while (first > 0 && text[first - 1] >= '0' && text[first - 1] <= '9') --first;
  // Nine digits at most keep std::stoi in range: 999999999 fits a 32-bit int, while ten digits
  // could overflow it and throw.
  if (first == sign || sign - first > 9) return std::nullopt;
  const int percent = std::stoi(text.substr(first, sign - first));
  // Only the upper end can take effect, because a minus sign is not among the digits taken: "250%"
  // becomes 100.
  return std::clamp(percent, 0, 100);
}

JobBodies RealJobBodies() {
  JobBodies bodies;
  bodies.load = SetupLoadingJob;
  bodies.process = ProcessJob;
  bodies.export_volume = ExportVolumeJob;
  bodies.open_volume = OpenVolumeJob;
  bodies.export_volume_file = ExportVolumeFileJob;
  bodies.find_axis = FindAxisJob;
  return bodies;
}

// ---- construction -------------------------------------------------------------

MainWindowModel::MainWindowModel(MainWindowView& view, UiDispatcher& ui, JobEventSink& sink,
                                 QuestionChannel::Ask ask, Design design)
    : view_(view), questions_(ui, std::move(ask)), bodies_(RealJobBodies()), design_(design) {
  // The volume store has to exist before ShowCommandStates looks for a volume in it. The sink and
  // the asker are installed before any job can start, since a start needs an event handled by this
  // model.
  settings_.last_path.clear();
  settings_.export_path.clear();
  settings_.program_folder = StartFolder();
  InitVolumeStore();
  ForgetSetup();
  slice_image_.Reset(256, 256);
  orientation_image_.Reset(256, 256);
  ResetStatusLine();
  SetJobEventSink(&sink);
  SetQuestionAsker(&questions_);
  ShowCommandStates();
  // The callback holds this model, so the preview must not outlive the members it uses; being
  // declared last, it is destroyed first.
  preview_ = std::make_unique<SlicePreview>(
      ui, [this](uint64_t id, const PreviewSlice& slice) { OnPreviewReady(id, slice); });
}

// The workers end before the sink and the asker go, because a job still running may post an event
// or ask a question until its thread has finished.
MainWindowModel::~MainWindowModel() {
  StopWorkers();
  SetJobEventSink(nullptr);
  SetQuestionAsker(nullptr);
}

// ---- job control ----------------------------------------------------------------

void MainWindowModel::StopWorkers() {
  // A job waiting for an answer would never see the stop flag.
  questions_.Close();
  // The pointer is still null if this runs before the constructor has made the preview.
  if (preview_) preview_->CancelAndWait();
  runner_.StopAndWait();
}

// The one place where jobs start and finish. A start counts only while no job runs, and a done
// only while the runner still reports one, which it does until the Finish method has waited for
// the thread. Whatever the event was, the command states and the title are brought up to date
// afterwards.
void MainWindowModel::HandleJobEvent(int event, int value) {
  // Read once, before any branch: the Start and Finish methods change the runner's state, and the
  // tests below must all see the state the event arrived in.
  const bool running = runner_.Running();
  const bool starts = event == LoadStart || event == ProcessStart || event == ExportStart ||
                      event == VolumeOpenStart || event == VolumeExportStart ||
                      event == FindAxisStart;
  if (starts && !running) {
    // No preview reads the projections while a job runs.
    preview_->CancelAndWait();
    // With the flag cleared, a slider moved during the job does not ask for another preview
    // through TBypsChange.
    preview_shown_ = false;
    if (event == LoadStart || event == VolumeOpenStart) preview_->Forget();
  }
  if (event == StatusChanged) {
    OnStatusChanged();
  } else if (event == ViewsRefresh) {
    OnViewsRefresh();
  } else if (event == LoadStart && !running) {
    StartLoad(value, settings_.last_path);
  } else if (event == LoadDone && running) {
    FinishLoad();
  } else if (event == ProcessStart && !running) {
    StartProcess();
  } else if (event == ProcessDone && running) {
    FinishProcess();
  } else if (event == ExportStart && !running) {
    StartExport();
  } else if (event == ExportDone && running) {
    FinishExport();
  } else if (event == VolumeOpenStart && !running) {
    StartVolumeOpen();
  } else if (event == VolumeOpenDone && running) {
    FinishVolumeOpen();
  } else if (event == VolumeExportStart && !running) {
    StartVolumeExport();
  } else if (event == VolumeExportDone && running) {
    FinishVolumeExport();
  } else if (event == FindAxisStart && !running) {
    StartFindAxis();
  } else if (event == FindAxisDone && running) {
    FinishFindAxis();
  } else {
    // Another code, a start while a job runs, a done while none runs.
    CloseCheck();
  }
  ShowCommandStates();
  ShowWhatIsLoaded();
}

// While a job runs, the volume is reported as not present and its lock is not asked for. Otherwise
// the read lock is held just for the test and released before the view is called.
void MainWindowModel::ShowCommandStates() {
  if (closed_) return;
  const bool running = runner_.Running();
  bool present = false;
  if (!running) {
    const VolumeLockGuard lock(1, VolumeLockGuard::kIfPresent, VolumeLockGuard::kReadOnly);
    present = lock.present();
  }
  view_.ShowCommandStates(CommandStatesFor(present, running, volume_from_file_));
}

// Callers must return at once on true; the status text has then been shown already.
bool MainWindowModel::RefusedWithoutProjections() {
  if (!volume_from_file_) return false;
  ShowStatus(kNoProjectionsText);
  return true;
}

void MainWindowModel::ShowStatus(const std::string& text) {
  last_message_ = text;
  view_.ShowPanel(3, text);
}

void MainWindowModel::TakeSavedValues() {
  saved_values_ = SetupEditValuesOf(GetEngineData().setup);
}

// Both sides of the comparison are values as the edits show them, so a difference too small for an
// edit to show does not mark the setup as changed. Without saved values, or with a volume from a
// file, nothing counts as modified.
void MainWindowModel::ShowWhatIsLoaded() {
  // A running load writes the setup record; what it shows waits for its end.
  if (closed_ || runner_.Running()) return;
  const BackprojectionSetup& setup = GetEngineData().setup;
  setup_modified_ =
      !volume_from_file_ && saved_values_.has_value() && SetupEditValuesOf(setup) != *saved_values_;
  view_.ShowWindowTitle(MainWindowTitle(title_file_, setup_modified_));
  const bool scan = !volume_from_file_ && !setup.setup_file.empty();
  view_.ShowMethodNote(scan ? MethodNote(setup) : std::string());
}

// Closing is refused while a job runs and only noted in the runner. This check carries it out
// later: CloseWindow runs FormClose again, which succeeds once the job has ended.
void MainWindowModel::CloseCheck() {
  if (runner_.CloseRequested()) view_.CloseWindow();
}

// Any result but 0 means that no thread was made. The busy display then stays off, which matters
// because no done event would come to take it away.
bool MainWindowModel::Started(int start_result) {
  if (start_result != 0) return false;
  view_.ShowJobBusy(true);
  return true;
}

// Takes the result of WaitForJob as its argument, so the thread has been waited for before the
// busy display goes.
int MainWindowModel::JobEnded(int result) {
  view_.ShowJobBusy(false);
  return result;
}

// An empty text leaves the panel and the last message as they are. The percentage is passed on
// only while a job runs, so a text handled after the end does not move a bar that is already gone.
void MainWindowModel::OnStatusChanged() {
  const std::string text = TakeStatus();
  if (!text.empty()) {
    ShowStatus(text);
    if (runner_.Running()) {
      if (const std::optional<int> percent = StatusPercent(text)) view_.ShowJobProgress(*percent);
    }
  }
  CloseCheck();
}

void MainWindowModel::OnViewsRefresh() {
  TBgmaChange();
  view_.RefreshRaycaster();
  CloseCheck();
}

// Reached from a LoadStart event with the path chosen last, and from StartProcess with the path of
// the loaded setup, when its projections have to be filtered again.
void MainWindowModel::StartLoad(int reload, const std::string& setup_path) {
  preview_->Forget();  // also when a processing start turns into a load
  ClearStop();
  view_.ShowPanel(1, std::string());
  // The mark of a load that stopped early lasts until the next load.
  view_.ShowLoadMark(std::string(), std::string());
  // Kept because the job may replace the name in the setup record; FinishLoad compares the two to
  // tell whether another setup was read.
  setup_file_before_load_ = GetEngineData().setup.setup_file;
  load_params_.setup_path = setup_path;
  // The list index counts from 0 and the threads from 1: the first entry means one thread.
  load_params_.thread_count = view_.ReadJobChoices().thread_index + 1;
  load_params_.reload = reload;
  load_params_.ask_to_save = 1;
  // The job gets copies of the body and the parameters, so its thread reads neither bodies_ nor
  // load_params_, which belong to the user-interface thread.
  const LoadJobParams params = load_params_;
  auto body = bodies_.load;
  // A job thread that cannot be made leaves everything as it was, without
  // a close check.
  if (!Started(runner_.Start(JobKind::kLoad, LoadDone, [body, params] { return body(params); }))) {
    return;
  }
  view_.LoadStarted();
  CloseCheck();
}

// Waits for the load, shows its mark and, on success, fills the controls and posts the processing.
// A load that was stopped still fills the controls but starts no processing.
void MainWindowModel::FinishLoad() {
  const int result = JobEnded(runner_.WaitForJob());
  const EngineData& data = GetEngineData();
  // The projections still loaded (a failed load may keep the old ones).
  view_.ShowLoadMark(LoadStopMark(data.projections), data.projections.load_note);
  if (result != 0) {
    // A failed load has told the user why; it touches nothing more. A setup
    // it had to give up is no longer named.
    if (data.setup.setup_file.empty() && !volume_from_file_) {
      title_file_.clear();
      saved_values_.reset();
    }
    return;
  }
  // Must be cleared before ApplyGeometrySettings(true) below, which refuses to start processing
  // while the volume counts as one from a file.
  volume_from_file_ = false;
  view_.ShowScanEditsEnabled(true);
  view_.ShowFilterResponse();
  view_.ShowPanel(1, " " + FileNameOf(settings_.last_path));
  // Runs before the saved values are taken. It parses the edits back into the setup and may clamp
  // or round them, and a setup just loaded should not appear changed because of that.
  FillControlsFromSetup();
  // A load that read the setup file (not only filtered the projections
  // again) starts without changes to save.
  if (load_params_.reload == 1 || data.setup.setup_file != setup_file_before_load_ ||
      !saved_values_) {
    TakeSavedValues();
  }
  title_file_ = FileNameOf(data.setup.setup_file);
  // The stop flag also guards against a loop: after a stopped load, a processing start could find
  // the filtering incomplete and load again at once.
  if (StopRequested() == 0) ApplyGeometrySettings(true);
  CloseCheck();
}

void MainWindowModel::StartProcess() {
  // A load stopped while it filtered has left projections pre-filtered only.
  // They are filtered again first, by a load of the same setup with the
  // settings it was loaded with; that load ends in this processing.
  const EngineData& data = GetEngineData();
  if (data.projections.count > 0 && !data.projections.filtering_complete) {
    // Passes 0 for a reload of the same file. On success FinishLoad posts a new ProcessStart,
    // which then finds the filtering complete and goes past this test.
    StartLoad(0, data.setup.setup_file);
    return;
  }
  ClearStop();
  const JobChoices choices = view_.ReadJobChoices();
  process_params_.thread_count = choices.thread_index + 1;
  // The clamp keeps the index inside the table even if the list has no selection: -1 reads entry
  // 0, and 7 would read entry 4.
  process_params_.update_period_ms = kUpdatePeriodsMs[std::clamp(choices.update_rate_index, 0, 4)];
  const ProcessJobParams params = process_params_;
  auto body = bodies_.process;
  if (!Started(
          runner_.Start(JobKind::kProcess, ProcessDone, [body, params] { return body(params); }))) {
    return;
  }
  CloseCheck();
}

void MainWindowModel::FinishProcess() {
  if (JobEnded(runner_.WaitForJob()) != 0) {
    // The StatusChanged so posted shows the text and runs the close check.
    ReportStatus(" Processing failed (not enough memory)!");
    return;
  }
  // The volume is now a reconstruction, so a later volume export takes its voxel side from the
  // setup. After a failed run this line is not reached and the side of an opened volume stays.
  opened_voxel_side_.reset();
  view_.RefreshRaycaster();
  TBgmaChange();
  CloseCheck();
}

void MainWindowModel::StartExport() {
  // The stop flag stays as it is: an export always runs to its end.
  export_prefix_ = ExportPrefixFor(export_file_name_, settings_.program_folder);
  const std::string prefix = export_prefix_;
  auto body = bodies_.export_volume;
  if (!Started(
          runner_.Start(JobKind::kExport, ExportDone, [body, prefix] { return body(prefix); }))) {
    return;
  }
  CloseCheck();
}

void MainWindowModel::FinishExport() {
  // A failed export has told the user through the status line.
  (void)JobEnded(runner_.WaitForJob());
  CloseCheck();
}

void MainWindowModel::StartVolumeOpen() {
  ClearStop();
  volume_outcome_ = VolumeJobOutcome();
  const std::string path = volume_file_path_;
  // The job writes its outcome straight into this member. It is therefore reset before the start,
  // read only after WaitForJob, and must stay in place while the job runs; the destructor waits
  // for the thread for the same reason.
  VolumeJobOutcome* outcome = &volume_outcome_;
  auto body = bodies_.open_volume;
  if (!Started(runner_.Start(JobKind::kOpenVolume, VolumeOpenDone,
                             [body, path, outcome] { return body(path, outcome); }))) {
    return;
  }
  CloseCheck();
}

// Two results are handled apart. scan_closed says that the scan is gone, which can be true even
// when the opening failed; kVolumeJobDone says that there is a new volume. A failure with the scan
// still open leaves the title, the edits and the saved values alone.
void MainWindowModel::FinishVolumeOpen() {
  const int result = JobEnded(runner_.WaitForJob());
  if (result == kVolumeJobFailed && !volume_outcome_.message.empty()) {
    view_.ShowWarning(volume_outcome_.message, "Error ...");
  }
  if (volume_outcome_.scan_closed) {
    // No setup and no projections from here on, whatever became of the volume.
    volume_from_file_ = true;
    view_.ShowPanel(1, std::string());
    view_.ShowLoadMark(std::string(), std::string());
    view_.ShowScanEditsEnabled(false);
    title_file_.clear();
    saved_values_.reset();
  }
  if (result == kVolumeJobDone) {
    // StartVolumeExport prefers this value to the setup's voxel side until a processing run
    // succeeds.
    opened_voxel_side_ = volume_outcome_.voxel_side;
    // The volume size is the opened volume's: the edit shows it, and the
    // raycaster's bars reach its diagonal.
    GetEngineData().setup.vol_size = volume_outcome_.edge;
    GeometryEdits edits = view_.ReadGeometryEdits();
    edits.Evoln = std::to_string(volume_outcome_.edge);
    view_.ShowGeometryEdits(edits);
    title_file_ = FileNameOf(volume_file_path_);
    FitLayoutToVolumeSize(volume_outcome_.edge);
    view_.SetSliceOffsetRange(SliceOffsetRange(volume_outcome_.edge));
  }
  if (volume_outcome_.scan_closed) {
    // Comes after the size, the layout and the offset range are set, so the viewers draw with the
    // new values. It also runs when the opening failed, because the old pictures no longer belong
    // to anything loaded.
    view_.RefreshViewersAfterVolumeOpen();
    TBgmaChange();
  }
  CloseCheck();
}

void MainWindowModel::StartVolumeExport() {
  ClearStop();
  volume_outcome_ = VolumeJobOutcome();
  const std::string path = volume_file_path_;
  // A volume from a file keeps its own spacing; a reconstruction the setup's.
  const float voxel_side =
      opened_voxel_side_ ? *opened_voxel_side_ : GetEngineData().setup.proj_voxel_side;
  VolumeJobOutcome* outcome = &volume_outcome_;
  auto body = bodies_.export_volume_file;
  if (!Started(runner_.Start(
          JobKind::kExportVolume, VolumeExportDone,
          [body, path, voxel_side, outcome] { return body(path, voxel_side, outcome); }))) {
    return;
  }
  CloseCheck();
}

void MainWindowModel::FinishVolumeExport() {
  if (JobEnded(runner_.WaitForJob()) == kVolumeJobFailed && !volume_outcome_.message.empty()) {
    view_.ShowWarning(volume_outcome_.message, "Error ...");
  }
  CloseCheck();
}

// The job fills axis_outcome_ through a pointer, under the same rules as volume_outcome_: reset
// before the start and read after the wait.
void MainWindowModel::StartFindAxis() {
  ClearStop();
  axis_outcome_ = AxisJobOutcome();
  const int threads = view_.ReadJobChoices().thread_index + 1;
  AxisJobOutcome* outcome = &axis_outcome_;
  auto body = bodies_.find_axis;
  if (!Started(runner_.Start(JobKind::kFindAxis, FindAxisDone,
                             [body, threads, outcome] { return body(threads, outcome); }))) {
    return;
  }
  CloseCheck();
}

void MainWindowModel::FinishFindAxis() {
  if (JobEnded(runner_.WaitForJob()) == kAxisJobFound) {
    // The edits show what was found, and the slice picture its preview;
    // Enter or REFRESH applies it.
    const AxisEstimate& found = axis_outcome_.estimate;
    // Starts from the edits as they are, so values typed but not applied survive. The tilt edit is
    // replaced only when a tilt was found.
    GeometryEdits edits = view_.ReadGeometryEdits();
    edits.Exshift = TuningText(TuningEdit::kExshift, found.shift_u);
    if (found.tilt_found) edits.Eydev = TuningText(TuningEdit::kEydev, found.tilt_degrees);
    view_.ShowGeometryEdits(edits);
    // The slider positions were offsets for the old edit values and would not match the values
    // just written.
    view_.ResetTuningSliders();
    PreviewTuning();
  }
  CloseCheck();
}

// ---- start and close ------------------------------------------------------------

void MainWindowModel::FormShow() {
  // The open dialog is preset only when the settings could be read, but the message to open the
  // last setup is posted in either case.
  const bool read =
      ReadProgramSettings(settings_, settings_.program_folder + "config.ini",
                          [this](const IniFile& ini) { view_.ReadMoreSettings(ini); }) == 0;
  if (read) view_.SetOpenDialog(FolderOf(settings_.last_path), settings_.last_path);
  view_.PostOpenLastSetup();
}

MainWindowModel::CloseResult MainWindowModel::FormClose() {
  // The stop is requested first, even when the close is then refused, so that the running job ends
  // early and its done event can close the window.
  RequestStop();
  if (closed_) return CloseResult::kAlreadyClosed;
  if (runner_.Running()) {
    // The job sees the stop flag and ends; the close check of its done event
    // (or of a later event) closes the window.
    runner_.RequestClose();
    return CloseResult::kRefused;
  }
  // The viewers go before the setup data and the volume store, so no open viewer is left to draw
  // from freed data.
  view_.CloseViewers();
  CloseSetupData(1);
  FreeVolumeStore();
  // config.ini is written as far as it can be; the program ends either way.
  (void)WriteProgramSettings(settings_,
                             [this](IniFile& ini) { return view_.WriteMoreSettings(ini); });
  ResetStatusLine();
  // From here on ShowCommandStates and ShowWhatIsLoaded do nothing, so an event handled late does
  // not read data that has been given up.
  closed_ = true;
  return CloseResult::kClosed;
}

// ---- setup editing -----------------------------------------------------------------

void MainWindowModel::ApplyFilterSettings(int reload) {
  if (runner_.Running()) return;
  // Re-filtering needs projections; loading a setup (reload 1) does not.
  if (reload == 0 && RefusedWithoutProjections()) return;
  FilterEdits edits = view_.ReadFilterEdits();
  // Writes the accepted values back into the edits as well, which is why they are shown again
  // afterwards. The setup changes at once; the filtering follows when the posted event is handled.
  ApplyFilterEdits(edits, GetEngineData().setup);
  view_.ShowFilterEdits(edits);
  ShowWhatIsLoaded();
  PostJobEvent(LoadStart, reload);
}

// Puts the geometry edits and the volume lists into the setup and shows the result. With start
// false it only brings the setup, edits and layout into line, as FillControlsFromSetup needs; with
// start true it also posts a processing run.
void MainWindowModel::ApplyGeometrySettings(bool start) {
  if (runner_.Running()) return;
  if (start && RefusedWithoutProjections()) return;
  BackprojectionSetup& setup = GetEngineData().setup;
  GeometryEdits edits = view_.ReadGeometryEdits();
  ApplyGeometryEdits(edits, view_.ReadVolumeLists(), setup);
  view_.ShowGeometryEdits(edits);
  FitLayoutToVolumeSize(setup.vol_size);
  view_.SetSliceOffsetRange(SliceOffsetRange(setup.vol_size));
  // A slider position counts from the applied value, which has just changed. With a step of 0.1,
  // say, an applied 1.0 and the slider at 5 show 1.5; once 1.5 is applied, position 5 would stand
  // for 2.0.
  view_.ResetTuningSliders();
  ShowWhatIsLoaded();
  if (start) PostJobEvent(ProcessStart, 0);
}

void MainWindowModel::FillControlsFromSetup() {
  const BackprojectionSetup& setup = GetEngineData().setup;
  view_.ShowGeometryEdits(GeometryEditsFromSetup(setup));
  view_.SelectVolumeMode(setup.vol_mode);
  // Called by hand because SelectVolumeMode runs no change handler, and the mode list would
  // otherwise still be that of the previous mode.
  CBbmodeChange();
  view_.ShowFilterEdits(FilterEditsFromSetup(setup));
  // The gamma bar counts in tenths and the cast cuts off the rest: a gamma of 1.25 puts the bar at
  // 12. Offset and angle go back to 0.
  view_.SetSliceBars(SliceThreshold(), static_cast<int>(SliceGamma() * 10), 0, 0);
  view_.RefreshViewersAfterLoad();
  // The geometry edits are parsed back, clamped and shown in their formats,
  // and the window fits the volume size; no job starts.
  ApplyGeometrySettings(false);
}

void MainWindowModel::CBbmodeChange() {
  const int index = view_.ReadVolumeLists().CBbmode;
  view_.ShowModeList(ModeListFor(index, last_mode_index_));
  // Stored after the call, so ModeListFor sees both the new index and the one before it.
  last_mode_index_ = index;
}

void MainWindowModel::FitLayoutToVolumeSize(int size) {
  size = std::clamp(size, 64, 400);
  // 0 means that nothing has been fitted yet; the first call takes the width the image really has.
  if (slice_size_ == 0) slice_size_ = view_.SliceImageWidth();
  if (size == slice_size_) return;
  // The width change is relative to the last fit, the height absolute. With a design image width
  // of 256, going from 256 to 320 gives d = 64 and the design height plus 128; going on to 128
  // gives d = -192 and the design height itself, which is the lower limit.
  const int d = size - slice_size_;
  slice_size_ = size;
  const int height = std::max(design_.window_height,
                              design_.window_height + 2 * (size - design_.slice_image_width));
  view_.FitLayout(d, height);
}

// Geometry edits lead straight to processing. Filter edits start a load with reload 0, which
// filters the projections again and is followed by processing.
KeyVerdict MainWindowModel::ControlKey(const ControlKeys& keys, const TypedKey& key) {
  bool apply = false;
  const KeyVerdict verdict = ControlKeyVerdict(keys, key, &apply);
  if (apply) {
    if (keys.applies == EnterApplies::kGeometry) {
      ApplyGeometrySettings(true);
    } else {
      ApplyFilterSettings(0);
    }
  }
  return verdict;
}

// ---- buttons and menu ------------------------------------------------------------------

void MainWindowModel::BtnOpenClick(bool with_sender) {
  if (runner_.Running()) return;
  if (with_sender) {
    const std::optional<std::string> chosen = view_.RunOpenDialog();
    if (!chosen) return;
    settings_.last_path = *chosen;
  }
  // Without a sender no dialog runs and the path stays as it was, so the same setup is filtered
  // again. ApplyFilterSettings tests for a running job once more, since one may have started while
  // the dialog was open.
  ApplyFilterSettings(with_sender ? 1 : 0);
}

void MainWindowModel::MMopenScanClick() {
  if (runner_.Running()) return;
  const std::optional<std::string> chosen = view_.RunOpenScanDialog();
  if (!chosen) return;
  settings_.last_path = *chosen;
  ApplyFilterSettings(1);
}

void MainWindowModel::ShowSaveFailure(const std::string& what, const std::string& file) {
  view_.ShowWarning(what + "\n" + file, "Error ...");
}

void MainWindowModel::MMsaveAsClick(bool with_sender) {
  if (SetupFilePresent() == 0) return;
  // A running load writes the setup record and the setup file name: saving
  // then could store a half-read setup, so it is refused.
  if (LoadRunning()) return;
  // A scan read from a scanner file is saved as a new setup file only.
  if (IsScannerFile(GetEngineData().setup.setup_file)) with_sender = true;
  // Like every save dialog it opens without a file name, never with the
  // name chosen last in another one.
  SaveDialogSetup dialog =
      SaveDialog("Save backprojection setup as:", "Backprojection setup (*.ini)|*.ini", true);
  if (!settings_.last_path.empty()) dialog.folder = FolderOf(settings_.last_path);
  view_.PrepareSaveDialog(dialog);
  if (!with_sender) {
    const std::string target = GetEngineData().setup.setup_file;
    // Clears the answer of an earlier question. An old "no" would otherwise be taken for a
    // declined overwrite and hide a real failure.
    questions_.ResetAnswer();
    // Declining the overwrite question is no failure; anything else is.
    if (SaveSetup(1) == 0) {
      TakeSavedValues();
      ShowWhatIsLoaded();
    } else if (questions_.LastAnswer() != 0) {
      ShowSaveFailure("Saving the setup failed!", target);
    }
    return;
  }
  const std::optional<std::string> chosen = view_.RunSaveDialog();
  if (!chosen) return;
  // Tested again because events can be handled while the dialog is open, and a load may have
  // started meanwhile.
  if (LoadRunning()) return;
  const std::string name = SetupSaveName(*chosen);
  questions_.ResetAnswer();
  if (SaveSetup(1, name) == 0) {
    settings_.last_path = name;
    TakeSavedValues();
    title_file_ = FileNameOf(GetEngineData().setup.setup_file);
    ShowWhatIsLoaded();
  } else if (questions_.LastAnswer() != 0) {
    ShowSaveFailure("Saving the setup failed!", name);
  }
}

void MainWindowModel::BtnSaveVolClick() {
  SaveDialogSetup dialog =
      SaveDialog("Select folder and file name prefix (results will be stored as 'prefix_###.bmp')",
                 "8-bit indexed bitmaps (*.bmp)|*.bmp", true);
  if (!settings_.export_path.empty()) dialog.folder = settings_.export_path;
  view_.PrepareSaveDialog(dialog);
  if (runner_.Running()) return;
  const std::optional<std::string> chosen = view_.RunSaveDialog();
  if (!chosen) return;
  // Stored before the post: the event carries only a number, so StartExport gets the file name
  // from this member.
  export_file_name_ = *chosen;
  PostJobEvent(ExportStart, 0);
  settings_.export_path = ExportFolderOf(*chosen);
  view_.SetSaveDialogFolder(settings_.export_path);
}

void MainWindowModel::MMopenVolumeClick() {
  if (runner_.Running()) return;
  const std::optional<std::string> chosen = view_.RunOpenVolumeDialog();
  if (!chosen) return;
  volume_file_path_ = *chosen;
  PostJobEvent(VolumeOpenStart, 0);
}

void MainWindowModel::MMexportVolumeAsClick() {
  if (runner_.Running()) return;
  SaveDialogSetup dialog = SaveDialog("Export volume as:", kVolumeExportFilter, true);
  if (!settings_.export_path.empty()) dialog.folder = settings_.export_path;
  view_.PrepareSaveDialog(dialog);
  const std::optional<std::string> chosen = view_.RunSaveDialog();
  if (!chosen) return;
  // The name is completed from the selected filter and the path settled before FileExists, so the
  // file the question is about is the one the job writes.
  std::string name = VolumeExportName(*chosen, view_.SaveDialogFilterIndex());
  JoinPath(name, nullptr, &settings_.program_folder);
  if (FileExists(name) &&
      !view_.AskWarning("File already exists! Owerwrite?", "Overwrite file ...")) {
    return;
  }
  volume_file_path_ = name;
  PostJobEvent(VolumeExportStart, 0);
  settings_.export_path = ExportFolderOf(name);
  view_.SetSaveDialogFolder(settings_.export_path);
}

void MainWindowModel::MMfindAxisClick() {
  if (runner_.Running()) return;
  const ProjectionSet& set = GetEngineData().projections;
  // PreviewTuning asks for the same three things: a scan, at least one projection, and filtering
  // that ran to its end.
  if (volume_from_file_ || set.count < 1 || !set.filtering_complete) {
    ShowStatus(kFindAxisNeedsProjections);
    return;
  }
  PostJobEvent(FindAxisStart, 0);
}

void MainWindowModel::MMhelpClick() {
  if (!settings_.help_path.empty() && FileExists(settings_.help_path)) {
    view_.OpenDocument(settings_.help_path);
    return;
  }
  view_.ShowWarning("Missing help file!", "Error ...");
}

// ---- slice viewer -----------------------------------------------------------------------

void MainWindowModel::TBypsChange() {
  // Redraws the slice after a change of threshold, offset, angle or axis. The threshold is stored
  // first, because the labels and the picture read it back from the engine.
  const SliceControls controls = view_.ReadSliceControls();
  SetSliceThreshold(controls.TBtrs);
  view_.ShowSliceLabels(SliceLabelsFor(SliceThreshold(), controls.TByps, controls.TBsang));
  // While a preview shows, the slice moved is previewed too.
  const bool tuning = preview_shown_;
  RefreshSlicePictures(controls);
  if (tuning) PreviewTuning();
}

void MainWindowModel::TBgmaChange() {
  const double gamma = SliceGammaOf(view_.ReadSliceControls().TBgma);
  view_.ShowGammaLabel(SliceGammaLabel(gamma));
  // Stored before TBypsChange, which redraws the slice.
  SetSliceGamma(gamma);
  TBypsChange();
}

void MainWindowModel::RefreshSlicePictures(const SliceControls& controls) {
  const SliceResult result = RenderSlice(&slice_image_, &orientation_image_, controls.TByps,
                                         controls.TBsang, controls.CBmax);
  // With no volume the picture and the preview flag stay as they are, so a preview shown before
  // any reconstruction remains.
  if (result == SliceResult::kNoVolume) return;
  preview_shown_ = false;
  view_.ShowSlicePictures(slice_image_, orientation_image_, result == SliceResult::kBoth);
}

// ---- live tuning ----------------------------------------------------------------------

void MainWindowModel::TuningSliderMoved(TuningEdit edit, int position) {
  if (runner_.Running()) return;
  const EngineData& data = GetEngineData();
  // Counted from the applied value and not from the edit, so moves do not add up: position 3 and
  // then 5 end five steps from the applied value, not eight.
  const double applied =
      edit == TuningEdit::kExshift ? data.setup.proj_shift_u : data.setup.angle_w_dev;
  SetTuningValue(edit, applied + position * TuningStep(edit, data.projections.width));
}

void MainWindowModel::TuningKey(TuningEdit edit, int steps) {
  if (runner_.Running()) return;
  const GeometryEdits edits = view_.ReadGeometryEdits();
  // Counted from the edit, unlike the slider, so repeated keys add up.
  const double now =
      TuningValueOf(edit, edit == TuningEdit::kExshift ? edits.Exshift : edits.Eydev);
  SetTuningValue(edit, now + steps * TuningStep(edit, GetEngineData().projections.width));
}

// Steps one filter edit by way of a setup copy: parse all edits, change one field, format it and
// parse it again to clamp it. The applied setup is not touched.
bool MainWindowModel::FilterTuningKey(const std::string& control, int steps) {
  struct Step {
    const char* name;
    std::string FilterEdits::*text;
  };
  static const Step kSteps[] = {{"Efshx", &FilterEdits::Efshx},   {"Effx", &FilterEdits::Effx},
                                {"Efshy", &FilterEdits::Efshy},   {"Effy", &FilterEdits::Effy},
                                {"Epftrs", &FilterEdits::Epftrs}, {"Epfsat", &FilterEdits::Epfsat},
                                {"Epfwr", &FilterEdits::Epfwr},   {"Epnorm", &FilterEdits::Epnorm}};
  const Step* step = nullptr;
  for (const Step& s : kSteps) {
    if (control == s.name) step = &s;
  }
  if (step == nullptr) return false;
  // True although nothing is stepped: the control is one of the table's, and the result tells just
  // that.
  if (runner_.Running()) return true;
  FilterEdits edits = view_.ReadFilterEdits();
  // The values the edits give now, clamped as their apply clamps them.
  FilterEdits parsed = edits;
  BackprojectionSetup s = GetEngineData().setup;
  ApplyFilterEdits(parsed, s);
  const float real_step = 0.01f * static_cast<float>(steps);
  // Keeps integers within 0 and 1048576: 0 stepped down stays 0. The two uint8_t settings are also
  // cut at 255 before the cast, since 255 + 1 would otherwise wrap round to 0.
  auto int_step = [steps](int32_t v) { return std::clamp(v + steps, 0, 1 << 20); };
  if (control == "Efshx") s.filter_u_pwr += real_step;
  if (control == "Effx") s.filter_u_freq += real_step;
  if (control == "Efshy") s.filter_v_pwr += real_step;
  if (control == "Effy") s.filter_v_freq += real_step;
  if (control == "Epftrs") {
    s.prefilter_treshold = static_cast<uint8_t>(std::min(int_step(s.prefilter_treshold), 255));
  }
  if (control == "Epfsat") {
    s.prefilter_saturation = static_cast<uint8_t>(std::min(int_step(s.prefilter_saturation), 255));
  }
  if (control == "Epfwr") s.prefilter_window_ramp = int_step(s.prefilter_window_ramp);
  if (control == "Epnorm") s.filter_norm_level = int_step(s.filter_norm_level);
  FilterEdits stepped = FilterEditsFromSetup(s);
  ApplyFilterEdits(stepped, s);
  // Only the stepped edit gets a new text; the others keep what was typed, even where parsing
  // would have changed it.
  edits.*(step->text) = stepped.*(step->text);
  view_.ShowFilterEdits(edits);
  PreviewTuning();
  return true;
}

void MainWindowModel::SetTuningValue(TuningEdit edit, double value) {
  GeometryEdits edits = view_.ReadGeometryEdits();
  (edit == TuningEdit::kExshift ? edits.Exshift : edits.Eydev) = TuningText(edit, value);
  view_.ShowGeometryEdits(edits);
  // PreviewTuning reads the edit back, so the preview uses the value as rounded in the text, the
  // same one that Enter would apply.
  PreviewTuning();
}

void MainWindowModel::PreviewTuning() {
  if (runner_.Running() || volume_from_file_) return;
  const EngineData& data = GetEngineData();
  if (data.projections.count < 1 || !data.projections.filtering_complete) return;
  const GeometryEdits edits = view_.ReadGeometryEdits();
  const SliceControls controls = view_.ReadSliceControls();
  PreviewSliceRequest request;
  request.setup = data.setup;
  // Filter settings the edits show but that are not applied yet are
  // previewed too: the preview filters copies of the originals with them.
  // Compared with the applied settings as the edits show them (a setup
  // file's value may have more decimals than an edit shows).
  BackprojectionSetup tuned = data.setup, applied = data.setup;
  FilterEdits filter_edits = view_.ReadFilterEdits();
  ApplyFilterEdits(filter_edits, tuned);
  FilterEdits applied_edits = FilterEditsFromSetup(data.setup);
  ApplyFilterEdits(applied_edits, applied);
  if (!SameFilterSettings(tuned, applied)) {
    request.setup = tuned;
    request.refilter = true;
  }
  // Set after the filter test, because the assignment there replaces the whole setup and would
  // undo the shift and the tilt.
  request.setup.proj_shift_u =
      static_cast<float>(TuningValueOf(TuningEdit::kExshift, edits.Exshift));
  request.setup.angle_w_dev = static_cast<float>(TuningValueOf(TuningEdit::kEydev, edits.Eydev));
  request.n = data.setup.vol_size;
  request.offset = controls.TByps;
  request.angle_deg = controls.TBsang;
  request.main_axis = controls.CBmax;
  request.thread_count = view_.ReadJobChoices().thread_index + 1;
  preview_->Request(request);
}

void MainWindowModel::OnPreviewReady(uint64_t id, const PreviewSlice& slice) {
  // A job has started since, or a newer preview is on its way.
  if (runner_.Running() || id != preview_->Latest()) return;
  const int n = slice.n;
  slice_image_.Reset(n, n);
  // If the image could not take the new size, nothing is drawn and the preview does not count as
  // shown.
  if (slice_image_.width != n || slice_image_.height != n) return;
  uint8_t gamma[256];
  CopySliceGammaTable(gamma);
  // Uses the viewer's own threshold and gamma, so a preview can be compared with a slice rendered
  // from the volume.
  BuildSlicePalette(SliceThreshold(), gamma, slice_image_.palette);
  for (size_t i = 0; i < slice.values.size(); ++i) {
    slice_image_.pixels[i] = PreviewPixel(slice.values[i]);
  }
  preview_shown_ = true;
  shown_preview_ = id;
  // The orientation image is passed along unchanged and marked as not drawn.
  view_.ShowSlicePictures(slice_image_, orientation_image_, false);
}

void MainWindowModel::SaveSlicePicture(bool orientation) {
  SaveDialogSetup dialog =
      orientation
          ? SaveDialog("Save slice orientation image ...", "24-bit bitmap (*.bmp)|*.bmp", true)
          : SaveDialog("Save slice image ...", "8-bit indexed bitmap (*.bmp)|*.bmp", true);
  if (!settings_.export_path.empty()) dialog.folder = settings_.export_path;
  view_.PrepareSaveDialog(dialog);
  const std::optional<std::string> chosen = view_.RunSaveDialog();
  if (!chosen) return;
  std::string name;
  const PictureSaved saved = SavePicture(
      *chosen, "Error ...",
      [this, orientation](const std::string& file) {
        // slice_image_ holds what was drawn last, so while a preview shows, the preview is what
        // gets saved.
        return orientation ? orientation_image_.SaveBmp(file) : slice_image_.SaveBmp(file);
      },
      view_, &name);
  if (saved == PictureSaved::kDeclined) return;
  // A declined save leaves the export folder as it was; any other outcome makes this folder the
  // start of the next export dialog.
  settings_.export_path = FolderOf(name);
  view_.SetSaveDialogFolder(settings_.export_path);
}

}  // namespace varnock
