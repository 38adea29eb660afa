// The main window's model without a window: job events through stand-in
// jobs on the real job thread (status texts, progress refreshes, a load that
// is followed by processing, failures, dropped and stray events, STOP, close
// while a job runs, the export prefix), a question of the loading job asked
// over the question channel, the layout that follows the volume size, and
// volume files: opened without a scan, exported in the chosen format.
#include "gui/model/main_window_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "tests/gui/model/ui_queue.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::JobGate;
using testing::UiQueue;

constexpr int kDesignHeight = 585;

// The window as the model sees it: controls that hold what was set, and a
// log of what the model had it do.
class FakeView : public MainWindowView {
 public:
  MainWindowModel* model = nullptr;

  FilterEdits filter = DesignFilterEdits();
  GeometryEdits geometry;
  VolumeLists lists;
  JobChoices choices;
  SliceControls slice;
  BarRange offset_range{-99, 99};
  std::string panels[4];
  int panel3_writes = 0;
  std::vector<std::string> log;  // the calls that matter for order
  std::vector<std::pair<int, int>> fits;
  std::vector<std::string> warnings;
  std::optional<std::string> save_choice;

  FilterEdits ReadFilterEdits() const override { return filter; }
  void ShowFilterEdits(const FilterEdits& edits) override { filter = edits; }
  GeometryEdits ReadGeometryEdits() const override { return geometry; }
  void ShowGeometryEdits(const GeometryEdits& edits) override { geometry = edits; }
  VolumeLists ReadVolumeLists() const override { return lists; }
  void SelectVolumeMode(int index) override { lists.CBbmode = index; }
  void ShowModeList(const ModeList&) override {}
  JobChoices ReadJobChoices() const override { return choices; }
  SliceControls ReadSliceControls() const override { return slice; }
  void SetSliceBars(int trs, int gma, int yps, int sang) override {
    slice.TBtrs = trs;
    slice.TBgma = gma;
    slice.TByps = yps;
    slice.TBsang = sang;
  }
  void SetSliceOffsetRange(BarRange range) override { offset_range = range; }
  void ShowSliceLabels(const SliceLabels&) override {}
  void ShowGammaLabel(const std::string& text) override { log.push_back("gamma " + text); }
  void ShowSlicePictures(const Indexed8Image& image, const Rgb24Image&, bool) override {
    ++slice_pictures;
    slice_picture_width = image.width;
  }
  int slice_pictures = 0;
  int slice_picture_width = 0;
  void ResetTuningSliders() override { ++tuning_resets; }
  int tuning_resets = 0;
  int SliceImageWidth() const override { return 256; }
  void FitLayout(int d, int height) override { fits.push_back({d, height}); }

  void ShowPanel(int panel, const std::string& text) override {
    panels[panel] = text;
    if (panel == 3) ++panel3_writes;
  }
  void ShowFilterResponse() override { log.push_back("filter response"); }
  void ShowJobBusy(bool on) override {
    busy = on;
    log.push_back(on ? "busy" : "idle");
  }
  void ShowJobProgress(int percent) override { progress.push_back(percent); }
  void LoadStarted() override { log.push_back("load started"); }
  bool busy = false;
  std::vector<int> progress;
  void RefreshRaycaster() override { log.push_back("raycaster"); }
  void RefreshViewersAfterLoad() override { log.push_back("viewers"); }
  void CloseViewers() override { log.push_back("close viewers"); }
  void ReadMoreSettings(const IniFile&) override {}
  int WriteMoreSettings(IniFile&) override { return 0; }
  void PostOpenLastSetup() override {}
  void CloseWindow() override {
    log.push_back("close window");
    closed = model->FormClose() == MainWindowModel::CloseResult::kClosed;
  }
  bool closed = false;

  std::optional<std::string> RunOpenDialog() override { return open_choice; }
  void SetOpenDialog(const std::string&, const std::string&) override {}
  void PrepareSaveDialog(const SaveDialogSetup& setup) override {
    save_dialog = setup;
    save_dialogs.push_back(setup);
  }
  std::vector<SaveDialogSetup> save_dialogs;
  std::optional<std::string> RunSaveDialog() override { return save_choice; }
  void SetSaveDialogFolder(const std::string&) override {}
  void OpenDocument(const std::string&) override {}
  bool AskWarning(const std::string& text, const std::string&) override {
    asked_warnings.push_back(text);
    return warning_answer;
  }
  void ShowWarning(const std::string& text, const std::string&) override {
    warnings.push_back(text);
  }

  // Volume files.
  std::optional<std::string> open_choice;
  std::optional<std::string> open_volume_choice;
  SaveDialogSetup save_dialog;
  int save_filter = 0;
  bool warning_answer = false;
  std::vector<std::string> asked_warnings;
  CommandStates commands;
  void ShowCommandStates(const CommandStates& states) override { commands = states; }
  int SaveDialogFilterIndex() const override { return save_filter; }
  std::optional<std::string> RunOpenVolumeDialog() override { return open_volume_choice; }
  std::optional<std::string> open_scan_choice;
  std::optional<std::string> RunOpenScanDialog() override { return open_scan_choice; }
  void RefreshViewersAfterVolumeOpen() override { log.push_back("viewers after volume"); }

  int Count(const std::string& entry) const {
    int n = 0;
    for (const std::string& e : log) n += e == entry ? 1 : 0;
    return n;
  }
};

// Stand-in jobs with the contract of the real ones: they report through the
// status line and post their done event, with their result, as their last act.
struct StandInJobs {
  std::atomic<int> loads{0}, processes{0}, exports{0};
  std::vector<LoadJobParams> load_params;        // job thread, read after the job
  std::vector<ProcessJobParams> process_params;  // job thread, read after the job
  std::string export_prefix;                     // job thread, read after the job
  int load_result = 0;
  int process_result = 0;
  int progress_steps = 0;        // ViewsRefresh events the processing job posts
  bool ask_before_load = false;  // the load offers to save the old setup
  std::atomic<int> answer{-1};   // what the user answered, on the job thread
  bool load_waits_for_stop = false;
  JobGate* process_gate = nullptr;  // where the processing job waits, when set
  int loaded_vol_size = 128;
  int loaded_count = 0;  // projections a load leaves, when not 0
  bool loaded_filtering_complete = true;

  JobBodies Bodies() {
    JobBodies bodies;
    bodies.load = [this](const LoadJobParams& params) {
      ++loads;
      load_params.push_back(params);
      if (ask_before_load) {
        answer = AskYesNo("Dou you want to save current setup changes?", "Confirm") ? 1 : 0;
      }
      if (load_waits_for_stop) {
        while (StopRequested() == 0) std::this_thread::yield();
      }
      if (loaded_count > 0) {
        GetEngineData().projections.count = loaded_count;
        GetEngineData().projections.filtering_complete = loaded_filtering_complete;
      }
      if (load_result == 0) {
        GetEngineData().setup.vol_size = loaded_vol_size;
        GetEngineData().setup.angle_step = 0.5f;
        ReportStatus(" Setup loaded!");
      } else {
        ReportStatus(" Loading failed!");
      }
      PostJobEvent(LoadDone, load_result);
      return load_result;
    };
    bodies.process = [this](const ProcessJobParams& params) {
      ++processes;
      process_params.push_back(params);
      if (process_gate != nullptr) process_gate->Wait();
      for (int i = 1; i <= progress_steps; ++i) {
        ReportStatus(" Processing ... " + std::to_string(100 * i / progress_steps) + "%");
        PostJobEvent(ViewsRefresh, 0);
      }
      PostJobEvent(ProcessDone, process_result);
      return process_result;
    };
    bodies.export_volume = [this](const std::string& prefix) {
      ++exports;
      export_prefix = prefix;
      ReportStatus(" Exporting done.");
      PostJobEvent(ExportDone, 0);
      return 0;
    };
    // The volume file jobs are the real ones.
    bodies.open_volume = OpenVolumeJob;
    bodies.export_volume_file = ExportVolumeFileJob;
    return bodies;
  }
};

class MainWindowModelTest : public testing::EngineStateTest {
 protected:
  void SetUp() override {
    EngineStateTest::SetUp();
    model_.emplace(
        view_, ui_, ui_,
        [this](const std::string& text, const std::string& caption) {
          asked_.push_back(caption + ": " + text);
          asked_on_ui_thread_ = std::this_thread::get_id() == ui_thread_;
          return user_says_yes_;
        },
        MainWindowModel::Design{kDesignHeight, 256});
    view_.model = &*model_;
    ui_.on_event = [this](JobEvent event, int value) {
      handled_.push_back(event);
      model_->HandleJobEvent(event, value);
    };
    model_->SetJobBodies(jobs_.Bodies());
    model_->Settings().last_path = "/scans/head.ini";
  }
  void TearDown() override {
    if (gate_) gate_->Open();
    model_.reset();
    EngineStateTest::TearDown();
  }

  // Pumps until the job event has been handled `times` times in all and no
  // job runs.
  void RunUntilHandled(JobEvent event, int times = 1) {
    ui_.RunUntil([&] {
      int n = 0;
      for (JobEvent e : handled_) n += e == event ? 1 : 0;
      return n >= times && !model_->JobRunning();
    });
    ui_.RunPending();
  }
  int Handled(JobEvent event) const {
    int n = 0;
    for (JobEvent e : handled_) n += e == event ? 1 : 0;
    return n;
  }

  const std::thread::id ui_thread_ = std::this_thread::get_id();
  UiQueue ui_;
  FakeView view_;
  StandInJobs jobs_;
  std::optional<JobGate> gate_;
  bool user_says_yes_ = false;
  std::vector<std::string> asked_;
  bool asked_on_ui_thread_ = false;
  std::vector<JobEvent> handled_;
  std::optional<MainWindowModel> model_;
};

TEST_F(MainWindowModelTest, ASuccessfulLoadShowsTheSetupAndIsFollowedByProcessing) {
  view_.choices = {1, 3};  // "2 threads", "5 s"
  jobs_.progress_steps = 2;
  jobs_.ask_before_load = true;
  user_says_yes_ = true;
  model_->BtnOpenClick(false);  // as at start: no dialog, reload 0
  RunUntilHandled(ProcessDone);

  // The load's question went over the question channel to the user.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], "Confirm: Dou you want to save current setup changes?");
  EXPECT_TRUE(asked_on_ui_thread_);
  EXPECT_EQ(jobs_.answer.load(), 1);

  ASSERT_EQ(jobs_.loads.load(), 1);
  EXPECT_EQ(jobs_.load_params[0].setup_path, "/scans/head.ini");
  EXPECT_EQ(jobs_.load_params[0].thread_count, 2);
  EXPECT_EQ(jobs_.load_params[0].reload, 0);
  EXPECT_EQ(jobs_.load_params[0].ask_to_save, 1);
  // The design texts were applied first: "1.0" is no integer.
  EXPECT_EQ(view_.filter.Epftrs, "0");
  EXPECT_EQ(view_.filter.Epfsat, "255");

  EXPECT_EQ(view_.panels[1], " head.ini");
  EXPECT_EQ(view_.Count("filter response"), 1);
  EXPECT_EQ(view_.Count("viewers"), 1);
  EXPECT_EQ(view_.geometry.Evoln, "128");
  EXPECT_EQ(view_.geometry.Esang, "0.50");  // shown, parsed back and formatted
  EXPECT_EQ(view_.offset_range.min, -63);
  EXPECT_EQ(view_.offset_range.max, 63);

  ASSERT_EQ(jobs_.processes.load(), 1);
  EXPECT_EQ(jobs_.process_params[0].thread_count, 2);
  EXPECT_EQ(jobs_.process_params[0].update_period_ms, 5000);
  // Every progress refresh and the end redraw both views; the end in the
  // reverse order.
  EXPECT_EQ(Handled(ViewsRefresh), 2);
  EXPECT_EQ(view_.Count("raycaster"), 3);
  ASSERT_GE(view_.log.size(), 2u);
  EXPECT_EQ(view_.log[view_.log.size() - 2], "raycaster");
  EXPECT_EQ(view_.log.back().rfind("gamma ", 0), 0u);
  EXPECT_EQ(view_.panels[3], " Processing ... 100%");
  EXPECT_FALSE(model_->JobRunning());
}

TEST_F(MainWindowModelTest, StatusTextsReachPanelThreeOnlyWhenNew) {
  ReportStatus(" Setup loaded!");
  PostJobEvent(StatusChanged, 0);  // finds nothing new
  ui_.RunPending();
  EXPECT_EQ(view_.panels[3], " Setup loaded!");
  EXPECT_EQ(view_.panel3_writes, 1);
  // Of several texts between two takes only the last is shown.
  SetStatus(" a");
  SetStatus(" b");
  PostJobEvent(StatusChanged, 0);
  ui_.RunPending();
  EXPECT_EQ(view_.panels[3], " b");
  EXPECT_EQ(view_.panel3_writes, 2);
}

TEST_F(MainWindowModelTest, AFailedLoadTouchesNothingAndStartsNoProcessing) {
  jobs_.load_result = 1;
  view_.panels[1] = " old.ini";
  model_->BtnOpenClick(false);
  RunUntilHandled(LoadDone);
  EXPECT_EQ(view_.panels[1], "");  // cleared at the start
  EXPECT_EQ(view_.panels[3], " Loading failed!");
  EXPECT_EQ(view_.Count("filter response"), 0);
  EXPECT_EQ(view_.geometry.Evoln, "");
  EXPECT_EQ(jobs_.processes.load(), 0);
}

TEST_F(MainWindowModelTest, FailedProcessingSaysNotEnoughMemory) {
  jobs_.process_result = 1;
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone);
  ui_.RunUntil([&] { return Handled(StatusChanged) > 0; });
  EXPECT_EQ(view_.panels[3], " Processing failed (not enough memory)!");
  EXPECT_EQ(view_.Count("raycaster"), 0);
}

TEST_F(MainWindowModelTest, StartsWhileAJobRunsAndDoneEventsWhileNoneRunsAreDropped) {
  gate_.emplace();
  jobs_.process_gate = &*gate_;
  model_->BtnRefrClick();
  ui_.RunPending();
  gate_->WaitUntilWaiting();
  ASSERT_TRUE(model_->JobRunning());
  // REFRESH while a job runs posts nothing; a start event that comes anyway is dropped.
  model_->BtnRefrClick();
  PostJobEvent(ProcessStart, 0);
  PostJobEvent(LoadStart, 0);
  ui_.RunPending();
  gate_->Open();
  RunUntilHandled(ProcessDone);
  EXPECT_EQ(jobs_.processes.load(), 1);
  EXPECT_EQ(jobs_.loads.load(), 0);

  // A done event without a job: nothing happens.
  PostJobEvent(LoadDone, 0);
  PostJobEvent(ProcessDone, 0);
  ui_.RunPending();
  EXPECT_EQ(view_.Count("filter response"), 0);
  EXPECT_EQ(view_.Count("raycaster"), 1);  // only the one real ProcessDone
  // Idle again: the next REFRESH starts a job.
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone, 3);  // the stray one counts too
  EXPECT_EQ(jobs_.processes.load(), 2);
}

TEST_F(MainWindowModelTest, StopDuringALoadShowsTheValuesWithoutProcessing) {
  jobs_.load_waits_for_stop = true;
  model_->BtnOpenClick(false);
  ui_.RunPending();
  model_->BtnStopClick();
  RunUntilHandled(LoadDone);
  EXPECT_EQ(view_.geometry.Evoln, "128");
  EXPECT_EQ(view_.panels[1], " head.ini");
  EXPECT_EQ(jobs_.processes.load(), 0);
  // The next start clears the flag.
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone);
  EXPECT_EQ(jobs_.processes.load(), 1);
  EXPECT_EQ(StopRequested(), 0);
}

TEST_F(MainWindowModelTest, ClosingWhileAJobRunsClosesWhenItsDoneEventIsHandled) {
  gate_.emplace();
  jobs_.process_gate = &*gate_;
  model_->BtnRefrClick();
  ui_.RunPending();
  gate_->WaitUntilWaiting();
  EXPECT_EQ(model_->FormClose(), MainWindowModel::CloseResult::kRefused);
  EXPECT_TRUE(model_->CloseRequested());
  EXPECT_EQ(StopRequested(), 1);
  EXPECT_EQ(view_.Count("close viewers"), 0);
  gate_->Open();
  RunUntilHandled(ProcessDone);
  EXPECT_TRUE(view_.closed);
  EXPECT_EQ(view_.Count("close window"), 1);
  EXPECT_EQ(view_.Count("close viewers"), 1);
  // A second close finds the window closed already.
  EXPECT_EQ(model_->FormClose(), MainWindowModel::CloseResult::kAlreadyClosed);
}

TEST_F(MainWindowModelTest, ExportTakesThePrefixFromTheChosenNameAndIgnoresStop) {
  model_->Settings().program_folder = "/prog/";
  RequestStop();
  struct Case {
    const char* chosen;
    const char* prefix;
  } cases[] = {
      {"/data/out/slices.bmp", "/data/out/slices"},
      {"out/slices.bmp", "/prog/out/slices"},      // relative: under the program folder
      {"/data/v1.2/slices", "/data/v1.2/slices"},  // no dot in the file name
  };
  int n = 0;
  for (const Case& c : cases) {
    view_.save_choice = c.chosen;
    model_->BtnSaveVolClick();
    RunUntilHandled(ExportDone, ++n);
    EXPECT_EQ(jobs_.export_prefix, c.prefix) << c.chosen;
    EXPECT_EQ(model_->ExportPrefix(), c.prefix);
  }
  EXPECT_EQ(jobs_.exports.load(), 3);
  EXPECT_EQ(model_->Settings().export_path, "/data/v1.2");
  EXPECT_EQ(StopRequested(), 1);  // an export never clears it
  // A cancelled dialog exports nothing.
  view_.save_choice.reset();
  model_->BtnSaveVolClick();
  ui_.RunPending();
  EXPECT_EQ(jobs_.exports.load(), 3);
}

TEST_F(MainWindowModelTest, TheWindowGrowsAndShrinksWithTheVolumeSize) {
  struct Case {
    const char* vol_size;
    std::vector<std::pair<int, int>> fits;  // (d, height)
  } cases[] = {
      {"400", {{144, kDesignHeight + 288}}},
      {"64", {{-192, kDesignHeight}}},
      {"256", {}},                             // the design size: nothing changes
      {"1000", {{144, kDesignHeight + 288}}},  // clamped to 400
  };
  // In one window each change counts from the size reached before.
  view_.geometry.Evoln = "400";
  model_->ApplyGeometrySettings(false);
  view_.geometry.Evoln = "64";
  model_->ApplyGeometrySettings(false);
  EXPECT_EQ(view_.fits,
            (std::vector<std::pair<int, int>>{{144, kDesignHeight + 288}, {-336, kDesignHeight}}));
  EXPECT_EQ(view_.offset_range.min, -31);
  EXPECT_EQ(view_.offset_range.max, 31);
  ui_.RunPending();
  EXPECT_EQ(jobs_.processes.load(), 0);  // start false: no job
  // From the design layout, each size in a window of its own.
  for (const Case& c : cases) {
    FakeView view;
    MainWindowModel model(view, ui_, ui_, nullptr, {kDesignHeight, 256});
    view.model = &model;
    view.geometry.Evoln = c.vol_size;
    model.ApplyGeometrySettings(false);
    EXPECT_EQ(view.fits, c.fits) << c.vol_size;
  }
}

TEST_F(MainWindowModelTest, EnterAppliesTheGroupOfItsControl) {
  view_.filter.Epfwr = "999";
  view_.geometry.Evoln = "50";
  EXPECT_EQ(model_->ControlKey(*FindControlKeys("Evoln"), {false, U'5'}), KeyVerdict::kPass);
  EXPECT_EQ(model_->ControlKey(*FindControlKeys("Epfwr"), {true, 0}), KeyVerdict::kSwallow);
  EXPECT_EQ(view_.filter.Epfwr, "256");
  EXPECT_EQ(view_.geometry.Evoln, "50");  // the other group is not applied
  RunUntilHandled(ProcessDone);           // the load is followed by processing
  EXPECT_EQ(jobs_.loads.load(), 1);
  EXPECT_EQ(jobs_.load_params[0].reload, 0);
}

TEST(StatusPercent, TakesThePercentageOfAProgressText) {
  const struct {
    const char* text;
    std::optional<int> percent;
  } cases[] = {
      {" Processing ...  42%  (proj_041.bmp)", 42},
      {" Processing ...   0%  (proj_000.bmp)", 0},
      {" Filtering projection images ... 100%  ()", 100},
      {" Loading projection images ...   7%  (a_100%.bmp)", 7},
      {" Exporting volume ... 100%  (head_200.bmp)", 100},
      {" Processing ... 112%  (proj_359.bmp)", 100},  // decimation runs past the end
      {" Pre-filtering projection images ...", std::nullopt},
      {" Setup loaded!", std::nullopt},
      {" 100 % done", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusPercent(c.text), c.percent) << c.text;
}

TEST_F(MainWindowModelTest, EveryJobIsBusyFromItsStartToItsEndAndShowsItsPercentage) {
  jobs_.progress_steps = 4;
  model_->BtnOpenClick(false);
  RunUntilHandled(ProcessDone);
  // The load, then the processing it starts, each between busy and idle.
  std::vector<std::string> marks;
  for (const std::string& entry : view_.log) {
    if (entry == "busy" || entry == "idle" || entry == "load started") marks.push_back(entry);
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"busy", "load started", "idle", "busy", "idle"}));
  EXPECT_FALSE(view_.busy);
  // Status texts coalesce, so the bar may skip steps; it ends at the last.
  ASSERT_FALSE(view_.progress.empty());
  EXPECT_TRUE(std::is_sorted(view_.progress.begin(), view_.progress.end()));
  EXPECT_EQ(view_.progress.back(), 100);
  // The status texts stay as the jobs wrote them.
  EXPECT_EQ(view_.panels[3], " Processing ... 100%");

  // A job that cannot start shows nothing.
  SetTestHook(kJobThreadHook, FireFrom(0));
  model_->BtnRefrClick();
  ui_.RunPending();
  EXPECT_FALSE(view_.busy);
  EXPECT_EQ(view_.Count("busy"), 2);
  SetTestHook(kJobThreadHook, TestHook());
}

TEST_F(MainWindowModelTest, RefreshAfterAStoppedFilteringFiltersTheSetAgainBeforeProcessing) {
  jobs_.loaded_count = 3;
  jobs_.loaded_filtering_complete = false;  // STOP came while it filtered
  jobs_.load_waits_for_stop = true;
  model_->BtnOpenClick(false);
  ui_.RunPending();
  model_->BtnStopClick();
  RunUntilHandled(LoadDone);
  EXPECT_EQ(jobs_.processes.load(), 0);
  GetEngineData().setup.setup_file = "/scans/head.ini";
  model_->Settings().last_path = "/scans/other.ini";  // another file was picked meanwhile

  // REFRESH filters the loaded set again (the same setup, no reload), and
  // processing follows that load.
  jobs_.load_waits_for_stop = false;
  jobs_.loaded_filtering_complete = true;
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone);
  ASSERT_EQ(jobs_.loads.load(), 2);
  EXPECT_EQ(jobs_.load_params[1].setup_path, "/scans/head.ini");
  EXPECT_EQ(jobs_.load_params[1].reload, 0);
  EXPECT_EQ(jobs_.processes.load(), 1);

  // A complete set is processed at once.
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone, 2);
  EXPECT_EQ(jobs_.loads.load(), 2);
  EXPECT_EQ(jobs_.processes.load(), 2);
}

TEST_F(MainWindowModelTest, EverySaveDialogOpensWithoutAFileName) {
  // A setup file to save, and no last path to take a folder from.
  const std::string setup = ::testing::TempDir() + "mwm_save_dialogs.ini";
  ASSERT_EQ(WriteWholeFile(setup, "[PATH]\n"), 0);
  GetEngineData().setup.setup_file = setup;
  model_->Settings().last_path.clear();
  view_.save_choice.reset();
  model_->MMsaveAsClick(true);
  model_->BtnSaveVolClick();
  model_->imgaDblClick();
  model_->imgbDblClick();
  ASSERT_EQ(view_.save_dialogs.size(), 4u);
  for (const SaveDialogSetup& dialog : view_.save_dialogs) {
    EXPECT_TRUE(dialog.clear_file_name) << dialog.title;
  }
  EXPECT_EQ(view_.save_dialogs[0].title, "Save backprojection setup as:");
  EXPECT_FALSE(view_.save_dialogs[0].folder.has_value());
  std::remove(setup.c_str());
}

TEST_F(MainWindowModelTest, OpenScanLoadsTheChosenFileAndSaveOfAScanAsksForANewSetup) {
  view_.open_scan_choice.reset();
  model_->MMopenScanClick();  // cancelled: nothing
  EXPECT_EQ(jobs_.loads.load(), 0);
  view_.open_scan_choice = "/scans/part.xtekct";
  model_->MMopenScanClick();
  RunUntilHandled(ProcessDone);
  ASSERT_EQ(jobs_.loads.load(), 1);
  EXPECT_EQ(jobs_.load_params[0].setup_path, "/scans/part.xtekct");
  EXPECT_EQ(jobs_.load_params[0].reload, 1);
  EXPECT_EQ(model_->Settings().last_path, "/scans/part.xtekct");

  // "Save setup" of a scan read from a scanner file asks for a setup name
  // and leaves the scanner file as it was.
  const std::string scan = ::testing::TempDir() + "mwm_scan.log";
  const std::string saved = ::testing::TempDir() + "mwm_scan_setup";
  ASSERT_EQ(WriteWholeFile(scan, "[Acquisition]\n"), 0);
  GetEngineData().setup.setup_file = scan;
  view_.save_choice = saved;
  view_.save_dialogs.clear();
  model_->MMsaveClick();
  ASSERT_EQ(view_.save_dialogs.size(), 1u);
  EXPECT_EQ(view_.save_dialogs[0].title, "Save backprojection setup as:");
  EXPECT_EQ(GetEngineData().setup.setup_file, saved + ".ini");
  EXPECT_TRUE(FileExists(saved + ".ini"));
  std::string bytes;
  ASSERT_EQ(ReadWholeFile(scan, &bytes), 0);
  EXPECT_EQ(bytes, "[Acquisition]\n");
  std::remove(scan.c_str());
  std::remove((saved + ".ini").c_str());
}

TEST_F(MainWindowModelTest, StoppingTheWorkersEndsAJobThatWaitsForTheUsersAnswer) {
  // The load asks its question and waits; the user-interface thread, which
  // would put it to the user, is the one that ends the program.
  jobs_.ask_before_load = true;
  model_->BtnOpenClick(false);
  // LoadStart only: the job starts and asks. (Pumping on would put the
  // question to the user when the job asks quickly enough.)
  ui_.RunUntil([&] { return model_->JobRunning(); });
  ui_.WaitForQueued(1);  // the question, queued for the user-interface thread
  model_->StopWorkers();
  // The question was answered No, and the job saw the stop flag and ended.
  EXPECT_EQ(jobs_.answer.load(), 0);
  EXPECT_EQ(StopRequested(), 1);
  EXPECT_TRUE(asked_.empty());
  ui_.DropAll();
}

// ---- volume files ----

class VolumeFilesModelTest : public MainWindowModelTest {
 protected:
  // A 16^3 NRRD volume of values v(i) = i mod 251, spacing 0.5.
  std::string WriteVolume(const std::string& name, int nz = 16) {
    VolumeInfo info;
    info.format = VolumeFormatFromPath(name);
    info.size[0] = info.size[1] = 16;
    info.size[2] = nz;
    for (double& s : info.spacing) s = 0.5;
    values_.resize(static_cast<size_t>(16 * 16 * nz));
    for (size_t i = 0; i < values_.size(); ++i) values_[i] = static_cast<int32_t>(i % 251);
    const std::string path = dir_.File(name);
    EXPECT_EQ(WriteVolumeFile(path, info, values_.data()), 0);
    return path;
  }
  void OpenVolume(const std::string& path) {
    view_.open_volume_choice = path;
    model_->MMopenVolumeClick();
    RunUntilHandled(VolumeOpenDone, ++opens_);
  }
  void ExportVolume(const std::string& chosen, int filter) {
    view_.save_choice = chosen;
    view_.save_filter = filter;
    model_->MMexportVolumeAsClick();
    RunUntilHandled(VolumeExportDone, ++exports_);
  }
  static int PublishedSize() {
    VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly);
    return Volume().size;
  }

  testing::TempDir dir_;
  std::vector<int32_t> values_;
  int opens_ = 0;
  int exports_ = 0;
};

TEST_F(VolumeFilesModelTest, AnOpenedVolumeIsShownWithoutAScanUntilASetupIsLoaded) {
  // At start there is nothing to export.
  EXPECT_EQ(view_.commands, (CommandStates{false, true, true}));
  GetEngineData().setup.setup_file = "/scans/head.ini";
  view_.panels[1] = " head.ini";
  OpenVolume(WriteVolume("v.nrrd"));

  EXPECT_TRUE(model_->VolumeFromFile());
  EXPECT_EQ(view_.panels[3], " Volume loaded! v.nrrd");
  EXPECT_EQ(view_.panels[1], "");  // no setup any more
  EXPECT_EQ(GetEngineData().setup.setup_file, "");
  EXPECT_EQ(PublishedSize(), 16);
  // The window fits the volume (at least 64) and the slice shows it.
  EXPECT_EQ(view_.fits, (std::vector<std::pair<int, int>>{{-192, kDesignHeight}}));
  EXPECT_EQ(view_.offset_range.min, -7);
  EXPECT_EQ(view_.offset_range.max, 7);
  EXPECT_EQ(model_->SliceImage().width, 16);
  EXPECT_EQ(view_.Count("viewers after volume"), 1);
  EXPECT_EQ(view_.commands, (CommandStates{true, true, false}));
  EXPECT_TRUE(view_.warnings.empty());

  // What needs projections is refused with a status text.
  model_->BtnRefrClick();
  EXPECT_EQ(view_.panels[3], kNoProjectionsText);
  view_.panels[3].clear();
  EXPECT_EQ(model_->ControlKey(*FindControlKeys("Epfwr"), {true, 0}), KeyVerdict::kSwallow);
  EXPECT_EQ(view_.panels[3], kNoProjectionsText);
  ui_.RunPending();
  EXPECT_EQ(jobs_.loads.load(), 0);
  EXPECT_EQ(jobs_.processes.load(), 0);

  // Loading a setup works as before and is followed by processing.
  view_.open_choice = "/scans/other.ini";
  model_->BtnOpenClick(true);
  RunUntilHandled(ProcessDone);
  EXPECT_EQ(jobs_.loads.load(), 1);
  EXPECT_EQ(jobs_.load_params[0].reload, 1);
  EXPECT_EQ(jobs_.processes.load(), 1);
  EXPECT_FALSE(model_->VolumeFromFile());
  EXPECT_EQ(view_.panels[1], " other.ini");
  EXPECT_TRUE(view_.commands.projections);
}

TEST_F(VolumeFilesModelTest, AFileThatCannotBeShownIsReportedAndTheLoadedDataStays) {
  {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(100), 0);
  }
  GetEngineData().setup.setup_file = "/scans/head.ini";
  view_.panels[1] = " head.ini";
  const std::string path = WriteVolume("flat.mha", 8);
  OpenVolume(path);
  ASSERT_EQ(view_.warnings.size(), 1u);
  EXPECT_EQ(view_.warnings[0], "Opening the volume failed!\n" + path +
                                   "\nthe volume is 16 x 16 x 8 voxels, not a cube");
  EXPECT_EQ(view_.panels[3],
            " Opening volume failed! the volume is 16 x 16 x 8 voxels, not a cube");
  EXPECT_FALSE(model_->VolumeFromFile());
  EXPECT_EQ(PublishedSize(), 100);
  EXPECT_EQ(GetEngineData().setup.setup_file, "/scans/head.ini");
  EXPECT_EQ(view_.panels[1], " head.ini");
  EXPECT_TRUE(view_.fits.empty());
  EXPECT_EQ(view_.commands, (CommandStates{true, true, true}));
  // A cancelled dialog opens nothing.
  view_.open_volume_choice.reset();
  model_->MMopenVolumeClick();
  ui_.RunPending();
  EXPECT_EQ(Handled(VolumeOpenStart), 1);
}

TEST_F(VolumeFilesModelTest, ExportVolumeAsWritesTheChosenFormatAndReadsBackEqual) {
  model_->Settings().export_path = "/exports";
  OpenVolume(WriteVolume("v.nrrd"));
  // STOP pressed while nothing runs does not stop the next job.
  RequestStop();
  ExportVolume(dir_.File("out"), 1);  // no extension: the MetaImage filter's
  EXPECT_EQ(view_.save_dialog.title, "Export volume as:");
  EXPECT_EQ(view_.save_dialog.filter, kVolumeExportFilter);
  EXPECT_EQ(view_.save_dialog.folder, std::optional<std::string>("/exports"));
  EXPECT_EQ(view_.panels[3], " Volume exported! out.mha");
  VolumeData back;
  ASSERT_EQ(ReadVolumeFile(dir_.File("out.mha"), &back), 0);
  EXPECT_EQ(back.info.format, VolumeFormat::kMetaImage);
  EXPECT_EQ(back.int32, values_);
  EXPECT_DOUBLE_EQ(back.info.spacing[2], 0.5);  // the opened file's spacing
  EXPECT_EQ(model_->Settings().export_path, dir_.path());

  // An existing file is replaced only after a Yes.
  const std::string old_file = dir_.Write("old.tif", "older file");
  view_.save_choice = old_file;
  model_->MMexportVolumeAsClick();
  ui_.RunPending();
  EXPECT_EQ(Handled(VolumeExportStart), 1);
  EXPECT_EQ(view_.asked_warnings, std::vector<std::string>{"File already exists! Owerwrite?"});
  EXPECT_EQ(testing::ReadBytes(old_file), "older file");
  view_.warning_answer = true;
  ExportVolume(old_file, 0);
  ASSERT_EQ(ReadVolumeFile(old_file, &back), 0);
  EXPECT_EQ(back.info.type, VoxelType::kUint16);

  // A write that fails says why in a message box.
  std::filesystem::create_directory(dir_.File("taken.raw"));
  ExportVolume(dir_.File("taken.raw"), 0);
  ASSERT_EQ(view_.warnings.size(), 1u);
  EXPECT_EQ(
      view_.warnings[0].rfind("Exporting the volume failed!\n" + dir_.File("taken.raw") + "\n", 0),
      0u);
}

}  // namespace
}  // namespace varnock

namespace varnock {
namespace {

// Live tuning: the fine sliders and Up/Down preview the slice without a job;
// Enter reconstructs; nothing is previewed while a job runs.
class LiveTuningModelTest : public MainWindowModelTest {
 protected:
  void SetUp() override {
    MainWindowModelTest::SetUp();
    test_support::InstallProjections(12, 20, 16, [](int p, int u, int v) {
      return static_cast<uint8_t>((p * 7 + u * 3 + v * 5) % 200);
    });
    GetEngineData().projections.filtering_complete = true;
    BackprojectionSetup& s = GetEngineData().setup;
    s.vol_size = 24;
    s.angle_step = 30.0f;
    s.angle_max = 360.0f;
    s.proj_shift_u = 0.01f;
    view_.geometry = GeometryEditsFromSetup(s);
  }
  // Pumps until the slice picture has been shown n times in all.
  void WaitForPictures(int n) {
    ui_.RunUntil([&] { return view_.slice_pictures >= n; });
  }
};

TEST_F(LiveTuningModelTest, SlidersAndArrowKeysPreviewTheSliceAndEnterReconstructs) {
  model_->TuningSliderMoved(TuningEdit::kExshift, 10);  // 10 steps of 0.05 pixel of 20
  EXPECT_EQ(TuningValueOf(TuningEdit::kExshift, view_.geometry.Exshift),
            std::round((0.01f + 10 * 0.05 / 20) * 1e6) / 1e6);
  EXPECT_EQ(model_->PreviewRequests(), 1u);
  WaitForPictures(1);
  EXPECT_TRUE(model_->PreviewShown());
  EXPECT_EQ(view_.slice_picture_width, 24);
  EXPECT_EQ(jobs_.processes.load(), 0);

  model_->TuningKey(TuningEdit::kEydev, 1);
  model_->TuningKey(TuningEdit::kEydev, 1);
  EXPECT_EQ(view_.geometry.Eydev, ShortestRealText(0.02));
  EXPECT_EQ(model_->PreviewRequests(), 3u);
  WaitForPictures(2);  // the newest request is the one shown
  ui_.RunPending();

  // Enter in the edit: the full reconstruction, as ever, with the tuned values.
  const int resets = view_.tuning_resets;
  EXPECT_EQ(model_->ControlKey(*FindControlKeys("Exshift"), TypedKey{true, 0}),
            KeyVerdict::kSwallow);
  RunUntilHandled(ProcessDone);
  EXPECT_EQ(jobs_.processes.load(), 1);
  EXPECT_FLOAT_EQ(GetEngineData().setup.angle_w_dev, 0.02f);
  EXPECT_NEAR(GetEngineData().setup.proj_shift_u, 0.035f, 0.0005f);  // written with 3 decimals
  EXPECT_GT(view_.tuning_resets, resets);
  EXPECT_FALSE(model_->PreviewShown());
}

TEST_F(LiveTuningModelTest, NothingIsPreviewedWhileAJobRunsOrWithoutFilteredProjections) {
  gate_.emplace();
  jobs_.process_gate = &*gate_;
  model_->BtnRefrClick();
  ui_.RunPending();
  ASSERT_TRUE(model_->JobRunning());
  gate_->WaitUntilWaiting();
  const std::string shown = view_.geometry.Exshift;
  model_->TuningSliderMoved(TuningEdit::kExshift, 5);
  model_->TuningKey(TuningEdit::kEydev, -1);
  model_->PreviewTuning();
  EXPECT_EQ(model_->PreviewRequests(), 0u);
  EXPECT_EQ(view_.geometry.Exshift, shown);
  gate_->Open();
  RunUntilHandled(ProcessDone);

  // A preview asked for just before a job starts is stopped (or was shown
  // before the job started); none shows once the job has started.
  model_->TuningSliderMoved(TuningEdit::kExshift, 5);
  ASSERT_EQ(model_->PreviewRequests(), 1u);
  model_->BtnRefrClick();
  RunUntilHandled(ProcessDone, 2);
  EXPECT_FALSE(model_->PreviewShown());
  EXPECT_EQ(jobs_.processes.load(), 2);

  GetEngineData().projections.filtering_complete = false;
  model_->PreviewTuning();
  EXPECT_EQ(model_->PreviewRequests(), 1u);
}

}  // namespace
}  // namespace varnock
