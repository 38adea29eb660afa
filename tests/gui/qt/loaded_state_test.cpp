// What the main window shows of what is loaded, on the offscreen platform:
// the title with the setup or volume file and the mark of unsaved changes,
// the edits after "Open volume...", the note of the FDK method, the raycaster
// bars that follow an opened volume, the mark of a load that stopped at a
// file it could not read, the whole text of the latest status ("Last
// message" and the status panel's tooltip), and "Find axis" on a demo scan.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "engine/phantom.h"
#include "gui/model/axis_search.h"
#include "gui/model/volume_files.h"
#include "gui/qt/main_form.h"
#include "gui/qt/program.h"
#include "gui/qt/vv_form.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "setup/projections.h"
#include "setup/setup_file.h"
#include "tests/gui/qt/gui_test_util.h"

class LoadedStateTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  // The window with stand-in load and processing jobs and the real volume
  // file jobs.
  TMForm* MakeForm() {
    TMForm* form = MainWindowFixture::MakeForm(2);
    varnock::JobBodies bodies = jobs_->Bodies();
    bodies.open_volume = varnock::OpenVolumeJob;
    form->SetJobBodies(bodies);
    return form;
  }

  // A cube of n^3 int32 values.
  std::string WriteVolume(const std::string& name, int n) {
    varnock::VolumeInfo info;
    info.format = varnock::VolumeFormatFromPath(name);
    info.size[0] = info.size[1] = info.size[2] = n;
    for (double& s : info.spacing) s = 0.5;
    std::vector<int32_t> values(static_cast<size_t>(n) * n * n);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i % 97);
    const std::string path = folder_->File(name);
    if (varnock::WriteVolumeFile(path, info, values.data()) != 0) return std::string();
    return path;
  }

  // "Load setup" of `name` in the working folder with the stand-in load job,
  // which then runs `on_load` on the job thread (and succeeds).
  void Load(TMForm* form, const std::string& name, std::function<void()> on_load) {
    jobs_->load_result = 0;
    jobs_->on_load = std::move(on_load);
    hooks_->next_files = {QString::fromStdString(folder_->File(name))};
    form->BtnOpenClick(true);
    Settle();
  }

  static QString Title(TMForm* form) { return form->windowTitle(); }

 private slots:
  void init() { SetUpMainWindow(); }
  void cleanup() { TearDownMainWindow(); }

  void raycasterBarsReachTheOpenedVolumesDiagonal() {
    TMForm* form = MakeForm();
    auto raycaster = std::make_unique<TVVForm>();
    VVForm = raycaster.get();
    varnock::GetEngineData().setup.vol_size = 64;
    VVForm->ApplyView();
    QCOMPARE(VVForm->TBpfSat->maximum(), 111);
    hooks_->next_files = {QString::fromStdString(WriteVolume("v.nrrd", 96))};
    form->MMopenVolumeClick();
    Settle();
    QVERIFY(form->VolumeFromFile());
    // ceil(sqrt(3 * 96^2)) = 167, the saturation and depth bars' new top.
    QCOMPARE(VVForm->TBpfSat->maximum(), 167);
    QCOMPARE(VVForm->TBmdDepth->maximum(), 167);
    VVForm->ResetToConfig(false);
    QCOMPARE(VVForm->TBpfSat->maximum(), 167);
    // The volume size edit shows the opened edge; it applies to no scan.
    QCOMPARE(form->Evoln->text(), QString("96"));
    QVERIFY(!form->Evoln->isEnabled() && !form->Exshift->isEnabled());
    QVERIFY(!form->CBbmode->isEnabled() && !form->TBtuneU->isEnabled());
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - v.nrrd"));
    raycaster.reset();
    VVForm = nullptr;
  }

  void aLoadStoppedAtAnUnreadableFileLeavesAMarkUntilTheNextLoad() {
    TMForm* form = MakeForm();
    form->show();
    QVERIFY(!form->SBmark->isVisible());
    folder_->Write("scan.ini", "[VOLUME]\nvol_size=64\n");
    Load(form, "scan.ini", [this] {
      varnock::ProjectionSet& set = varnock::GetEngineData().projections;
      set.count = 50;
      set.filtering_complete = true;
      set.files_matched = 180;
      set.stopped_at = "proj_0050.tif";
      set.load_note = "Loading stopped at proj_0050.tif: truncated; 50 projections kept.";
      varnock::GetEngineData().setup.setup_file = folder_->File("scan.ini");
      varnock::ReportStatus(" Setup loaded! " + set.load_note);
    });
    QCOMPARE(form->SBmark->text(), QString("50 of 180 projections loaded: proj_0050.tif ..."));
    QVERIFY(form->SBmark->isVisible());
    QCOMPARE(form->SBmark->toolTip(),
             QString("Loading stopped at proj_0050.tif: truncated; 50 projections kept."));
    // The status texts are the load's and the processing's as ever.
    QCOMPARE(jobs_->processes.load(), 1);
    // The mark goes with the next load.
    jobs_->gate_open = false;
    jobs_->load_result = 0;
    jobs_->on_load = [] { varnock::FreeProjectionSet(); };
    hooks_->next_files = {QString::fromStdString(folder_->File("scan.ini"))};
    form->BtnOpenClick(true);
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 2, gui_test::kWaitMs);
    QVERIFY(!form->SBmark->isVisible());
    jobs_->gate_open = true;
    Settle();
    QVERIFY(!form->SBmark->isVisible());
  }

  void theLatestStatusIsReadInFull() {
    TMForm* form = MakeForm();
    const std::string failure =
        " Loading data failed! Cannot read proj_0001.tif: no file matches " +
        folder_->File("a/very/long/folder/name/that/the/status/panel/cuts/off/flat_*.tif");
    folder_->Write("scan.ini", "");
    jobs_->load_result = 1;
    jobs_->on_load = [failure] { varnock::ReportStatus(failure); };
    hooks_->next_files = {QString::fromStdString(folder_->File("scan.ini"))};
    form->BtnOpenClick(true);
    Settle();
    QCOMPARE(form->SBPanel[3]->text(), QString::fromStdString(failure));
    QCOMPARE(form->SBPanel[3]->toolTip(), QString::fromStdString(failure).trimmed());
    form->MMlastMessage->trigger();
    QCOMPARE(hooks_->messages.size(), size_t{1});
    QCOMPARE(hooks_->messages[0].text, QString::fromStdString(failure).trimmed());
    QCOMPARE(hooks_->messages[0].caption, QString("Last message"));
    QCOMPARE(QString(form->MMlastMessage->text()).remove('&'), QString("Last message"));
  }

  void titleNamesTheSetupAndMarksUnsavedChangesAndTheFdkMethod() {
    TMForm* form = MakeForm();
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt"));
    folder_->Write("scan.ini", "[VOLUME]\nvol_size=64\n");
    const std::string setup_file = folder_->File("scan.ini");
    Load(form, "scan.ini",
         [setup_file] { varnock::GetEngineData().setup.setup_file = setup_file; });
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini"));
    QVERIFY(!form->LblMethod->isVisible());
    QVERIFY(form->CBbmode->isEnabled());
    // An applied change is marked until it is saved; a typed one is not.
    form->Exdist->setText("150");
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini"));
    form->ApplyGeometrySettings(false);
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini *"));
    QVERIFY(form->SetupModified());
    form->MMsaveClick();
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini"));
    QVERIFY(folder_->Read("scan.ini").find("proj_source_screen_dist=150") != std::string::npos);
    // Changed back by hand to what is saved: nothing to save.
    form->Exdist->setText("200");
    form->ApplyGeometrySettings(false);
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini *"));
    form->Exdist->setText("150");
    form->ApplyGeometrySettings(false);
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - scan.ini"));

    // A setup of the FDK method says so beside the volume mode, whose lists
    // then do not apply.
    form->show();
    folder_->Write("fdk.ini", "");
    const std::string fdk_file = folder_->File("fdk.ini");
    Load(form, "fdk.ini", [fdk_file] {
      varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
      setup.setup_file = fdk_file;
      setup.method = 1;
      setup.fdk_window = 4;
    });
    QCOMPARE(Title(form), QString("Varnock tool by Dremholt - fdk.ini"));
    QVERIFY(form->LblMethod->isVisible());
    QCOMPARE(form->LblMethod->text().trimmed(), QString("FDK method, hann window"));
    QVERIFY(!form->CBbmode->isEnabled() && !form->CBms->isEnabled());
    QVERIFY(form->Evoln->isEnabled());
  }

  void findAxisNeedsLoadedProjections() {
    TMForm* form = MakeForm();
    form->MMfindAxis->trigger();
    QCOMPARE(form->SBPanel[3]->text(), QString(varnock::kFindAxisNeedsProjections));
    QVERIFY(!form->JobRunning());
    QCOMPARE(QString(form->MMfindAxis->text()).remove('&'), QString("Find axis"));
  }

  // A stand-in search: STOP ends it with the edits unchanged; a tilt found
  // goes into the w-axis deviation edit as well.
  void findAxisStopsAndFillsTheTiltWhenFound() {
    TMForm* form = MakeForm();
    form->show();
    Settle();
    varnock::ProjectionSet& set = varnock::GetEngineData().projections;
    // One blank filtered projection, which the preview after a found axis reads.
    set.original_block.reset(new uint8_t[64 * 64]());
    set.filtered_block.reset(new int16_t[64 * 64]());
    set.original_image[0] = set.original_block.get();
    set.filtered_image[0] = set.filtered_block.get();
    set.file_name[0] = "p.bmp";
    set.count = 1;
    set.width = 64;
    set.height = 64;
    set.filtering_complete = true;
    std::atomic<bool> stop_only{true};
    varnock::JobBodies bodies = jobs_->Bodies();
    bodies.find_axis = [&stop_only](int, varnock::AxisJobOutcome* outcome) {
      varnock::ReportStatus(" Finding the axis ...  40%");
      if (stop_only) {
        while (varnock::StopRequested() == 0) QThread::msleep(1);
        varnock::ReportStatus(" Finding the axis stopped! Nothing was changed.");
        varnock::PostJobEvent(varnock::FindAxisDone, varnock::kAxisJobStopped);
        return varnock::kAxisJobStopped;
      }
      outcome->estimate.shift_u = 0.0625;
      outcome->estimate.tilt_found = true;
      outcome->estimate.tilt_degrees = -0.75;
      outcome->width = 64;
      varnock::PostJobEvent(varnock::FindAxisDone, varnock::kAxisJobFound);
      return varnock::kAxisJobFound;
    };
    form->SetJobBodies(bodies);
    form->Exshift->setText("0.010");
    form->Eydev->setText("0.00");
    form->MMfindAxis->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(form->PBjob->value(), 40, gui_test::kWaitMs);
    form->BtnStopClick();
    Settle();
    QCOMPARE(form->SBPanel[3]->text(), QString(" Finding the axis stopped! Nothing was changed."));
    QCOMPARE(form->Exshift->text(), QString("0.010"));
    stop_only = false;
    form->MMfindAxis->trigger();
    Settle();
    QCOMPARE(form->Exshift->text().toDouble(), 0.0625);
    QCOMPARE(form->Eydev->text().toDouble(), -0.75);
    Settle();
  }

  // The real program on a demo scan whose axis is 3 pixels off the setup's.
  void findAxisFillsTheUShiftEdit() {
    varnock::PhantomOptions options;
    options.volume_size = 64;
    options.projection_count = 72;
    options.width = 64;
    options.height = 64;
    options.supersample = 1;
    options.axis_shift = 3.0;
    std::string error;
    QCOMPARE(varnock::WritePhantomScan(folder_->File("scan"), options, &error), 0);
    folder_->Write("config.ini", "[PATH]\nlast_path=scan/setup.ini\n");
    CreateProgramWindows(2);
    MForm->show();
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Processing ... done ("),
                             120000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    const double before = MForm->Exshift->text().toDouble();
    QCOMPARE(before, 0.0);

    MForm->MMfindAxis->trigger();
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    const QString status = MForm->SBPanel[3]->text();
    QVERIFY2(status.startsWith(" Axis found! u-shift "), qPrintable(status));
    QVERIFY2(status.contains(" pixels)"), qPrintable(status));
    // Within a third of a pixel on 8-bit projections of 64 pixels.
    const double found = MForm->Exshift->text().toDouble();
    QVERIFY2(std::abs(found * 64 - 3.0) < 0.35, qPrintable(MForm->Exshift->text()));
    // The setup keeps its value until Enter or REFRESH applies the edit.
    QCOMPARE(varnock::GetEngineData().setup.proj_shift_u, 0.0f);
    QCOMPARE(Title(MForm), QString("Varnock tool by Dremholt - setup.ini"));

    hooks_->answer = false;
    QVERIFY(MForm->close());
    DestroyProgramWindows();
  }
};

QTEST_MAIN(LoadedStateTest)
#include "loaded_state_test.moc"
