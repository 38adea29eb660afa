// The main window's job control with stand-in jobs: one job at a time,
// start events dropped while one runs, STOP during a load, closing while a
// job runs, failed processing, stray done events, the job parameters and
// questions asked from the job thread.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <memory>

#include "gui/qt/main_form.h"
#include "setup/engine_data.h"
#include "setup/slice_state.h"
#include "tests/gui/qt/gui_test_util.h"

class JobControlTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  // Two processors, so that both entries of CBcore used below, for one and two threads, exist.
  TMForm* MakeForm() { return MainWindowFixture::MakeForm(2); }

 private slots:
  void init() { SetUpMainWindow(); }

  // A check that fails midway can leave a job held at the gate, and the teardown would then wait
  // for it until its time-out, so the gate opens first. form_ is null when a test has already
  // destroyed the window.
  void cleanup() {
    if (form_) jobs_->gate_open = true;
    TearDownMainWindow();
  }

  void refreshTwiceWhileAJobRunsDropsTheSecond() {
    // The window is not shown, so no start-up load runs beside the jobs under test.
    TMForm* form = MakeForm();
    jobs_->gate_open = false;
    form->BtnRefrClick();
    form->BtnRefrClick();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 1, gui_test::kWaitMs);
    // Handles events while the first job is held, so that the second start is met by a running
    // job.
    QTest::qWait(50);
    QVERIFY(form->JobRunning());
    jobs_->gate_open = true;
    Settle();
    // A start that was queued rather than dropped would run now and raise the count to 2.
    QTest::qWait(50);
    QCOMPARE(jobs_->processes.load(), 1);
    // Idle again: the next REFRESH starts a job.
    form->BtnRefrClick();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 2, gui_test::kWaitMs);
    Settle();
  }

  void processParametersComeFromTheLists() {
    TMForm* form = MakeForm();
    // Indexed like the entries of CBupdr: the preselected "2 s" is index 2, 2000 ms. For i = 3 the
    // job must get 5000 ms and, as 3 % 2 = 1, two threads.
    const int expected[5] = {500, 1000, 2000, 5000, 0};
    QCOMPARE(form->CBupdr->currentText(), QString("2 s"));
    for (int i = 0; i < 5; ++i) {
      form->CBupdr->setCurrentIndex(i);
      form->CBcore->setCurrentIndex(i % 2);
      form->BtnRefrClick();
      QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), i + 1, gui_test::kWaitMs);
      // The next click would be dropped if this job were still running.
      Settle();
      QCOMPARE(jobs_->ProcessParams().at(i).update_period_ms, expected[i]);
      QCOMPARE(jobs_->ProcessParams().at(i).thread_count, i % 2 + 1);
    }
  }

  void stopDuringALoadShowsTheValuesWithoutProcessing() {
    folder_->Write("config.ini", "[PATH]\nlast_path=scans/head.ini\n");
    jobs_->gate_open = false;
    jobs_->release_on_stop = true;
    // The stopped load still reports success, so the window takes over its values; only the stop
    // flag keeps processing from following.
    jobs_->load_result = 0;
    jobs_->on_load = [] {
      varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
      setup.vol_size = 128;
      setup.prefilter_treshold = 20;
      setup.angle_step = 2.0f;
      // Differs from the name expected in the panel, which shows head.ini from config.ini's
      // last_path instead.
      setup.setup_file = "loaded";
      varnock::SetSliceThreshold(40);
    };
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    // The job has begun but its done event is not posted yet, so the panel must still be empty.
    QCOMPARE(form->SBPanel[1]->text(), QString());
    form->BtnStopClick();
    Settle();
    QCOMPARE(form->Evoln->text(), QString("128"));
    QCOMPARE(form->Epftrs->text(), QString("20"));
    QCOMPARE(form->Esang->text(), QString("2.00"));
    QCOMPARE(form->TBtrs->value(), 40);
    QCOMPARE(form->SBPanel[1]->text(), QString(" head.ini"));
    Settle();
    QCOMPARE(jobs_->processes.load(), 0);
  }

  void aCompleteLoadIsFollowedByProcessing() {
    jobs_->load_result = 0;
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 1, gui_test::kWaitMs);
    Settle();
    // Each load or processing job overwrites this value, so here it is the one the processing job
    // found.
    QCOMPARE(jobs_->stop_seen_at_start.load(), 0);
  }

  void aFailedLoadTouchesNothing() {
    jobs_->load_result = 1;
    TMForm* form = MakeForm();
    // Would appear in Evoln if the failed load refreshed the edits.
    varnock::GetEngineData().setup.vol_size = 128;
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(form->Evoln->text(), QString());
    QCOMPARE(form->SBPanel[1]->text(), QString());
    Settle();
    QCOMPARE(jobs_->processes.load(), 0);
  }

  void stopWhileIdleIsClearedByTheNextStart() {
    TMForm* form = MakeForm();
    form->BtnStopClick();
    QCOMPARE(varnock::StopRequested(), 1);
    // An export started meanwhile runs and leaves the flag as it is.
    hooks_->next_files = {QString::fromStdString(folder_->File("vol.bmp"))};
    form->BtnSaveVolClick();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->exports.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(varnock::StopRequested(), 1);
    form->BtnRefrClick();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 1, gui_test::kWaitMs);
    Settle();
    // The export does not record the flag, so this 0 comes from the processing job; -1 would mean
    // that none had run.
    QCOMPARE(jobs_->stop_seen_at_start.load(), 0);
  }

  void failedProcessingIsReported() {
    jobs_->process_result = 1;
    TMForm* form = MakeForm();
    form->BtnRefrClick();
    QTRY_COMPARE_WITH_TIMEOUT(form->SBPanel[3]->text(),
                              QString(" Processing failed (not enough memory)!"),
                              gui_test::kWaitMs);
    Settle();
  }

  void strayDoneEventsAreDropped() {
    TMForm* form = MakeForm();
    // Makes a wrongly handled LoadDone visible as 128 in Evoln; a wrongly handled ProcessDone with
    // result 1 would put the failure text in the status panel.
    varnock::GetEngineData().setup.vol_size = 128;
    varnock::PostJobEvent(varnock::LoadDone, 0);
    varnock::PostJobEvent(varnock::ProcessDone, 1);
    varnock::PostJobEvent(varnock::ExportDone, 0);
    varnock::PostJobEvent(static_cast<varnock::JobEvent>(42), 0);
    Settle();
    QCOMPARE(form->Evoln->text(), QString());
    QCOMPARE(form->SBPanel[3]->text(), QString());
    QVERIFY(!form->JobRunning());
  }

  void closingWhileProcessingWaitsForTheJob() {
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1,
                              gui_test::kWaitMs);  // the start-up load (fails: no setup)
    // The start-up load must be over, or the REFRESH below would be dropped.
    Settle();
    QSignalSpy closed(form, &TMForm::Closed);
    jobs_->gate_open = false;
    jobs_->release_on_stop = true;
    form->BtnRefrClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    // The first close is refused but remembered, and it raises the stop flag.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QVERIFY(form->CloseRequested());
    // The job sees the stop flag, ends, and its done event closes the window.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, gui_test::kWaitMs);
    QVERIFY(!form->isVisible());
    QVERIFY(!form->JobRunning());
  }

  void closingDuringAFailingLoadWaitsForTheNextEvent() {
    TMForm* form = MakeForm();
    QSignalSpy closed(form, &TMForm::Closed);
    form->show();
    jobs_->gate_open = false;
    jobs_->release_on_stop = true;
    jobs_->load_result = 1;
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    QVERIFY(!form->close());
    QTRY_VERIFY_WITH_TIMEOUT(!form->JobRunning(), gui_test::kWaitMs);
    Settle();
    // LoadDone with a failure runs no close check.
    QCOMPARE(closed.count(), 0);
    QVERIFY(form->isVisible());
    // Handling a status report does run the close check, and with no job left the window closes.
    varnock::ReportStatus(" anything");
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, gui_test::kWaitMs);
  }

  void closingDuringAnExportLetsItFinish() {
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    QSignalSpy closed(form, &TMForm::Closed);
    // release_on_stop stays false, so only opening the gate can end this export.
    jobs_->gate_open = false;
    hooks_->next_files = {QString::fromStdString(folder_->File("vol.bmp"))};
    form->BtnSaveVolClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    QVERIFY(!form->close());
    QTest::qWait(50);
    QCOMPARE(closed.count(), 0);  // the export does not look at STOP
    jobs_->gate_open = true;
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, gui_test::kWaitMs);
    // The job gets the chosen path without its extension: vol.bmp becomes vol.
    QCOMPARE(jobs_->ExportPrefixes().at(0), folder_->File("vol"));
  }

  void questionsFromTheJobThreadAreAnsweredOnTheWindowsThread() {
    jobs_->on_load = [] {
      varnock::AskYesNo("Dou you want to save current setup changes?", "Save changes ...");
    };
    TMForm* form = MakeForm();
    hooks_->answer = false;
    form->ApplyFilterSettings(0);
    QTRY_COMPARE_WITH_TIMEOUT(hooks_->Questions().size(), size_t{1}, gui_test::kWaitMs);
    Settle();
    const gui_test::Message q = hooks_->Questions().at(0);
    QCOMPARE(q.text, QString("Dou you want to save current setup changes?"));
    QCOMPARE(q.caption, QString("Save changes ..."));
    QCOMPARE(q.icon, QMessageBox::Question);
    QVERIFY(q.on_ui_thread);
    // Asked on the window's thread itself, the box is shown directly.
    QVERIFY(!varnock::AskYesNo("Direct?", "Caption"));
    QCOMPARE(hooks_->Questions().size(), size_t{2});
    QVERIFY(hooks_->Questions().at(1).on_ui_thread);
  }

  void closingTheWindowReleasesAJobWaitingForAnAnswer() {
    // Stays -1 until AskYesNo returns, so the final 0 proves that the job was released with No.
    std::atomic<int> answer{-1};
    std::atomic<bool> asking{false};
    jobs_->on_load = [&answer, &asking] {
      asking = true;
      answer = varnock::AskYesNo("Dou you want to save current setup changes?", "Save changes ...")
                   ? 1
                   : 0;
    };
    TMForm* form = MakeForm();
    // Called directly instead of posted, so the job starts without the event loop running.
    form->HandleJobEvent(varnock::LoadStart, 0);
    QVERIFY(form->JobRunning());
    // Wait, without handling any event (that would show the question), until
    // the job is asking, then give it a moment to wait for the answer. Either
    // way the answer must be No.
    QDeadlineTimer deadline(gui_test::kWaitMs);
    while (!asking.load() && !deadline.hasExpired()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QVERIFY(asking.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    form_.reset();  // joins the job thread without ever showing the question
    MForm = nullptr;
    QCOMPARE(answer.load(), 0);
    QVERIFY(hooks_->Questions().empty());
  }

  void viewsRefreshRedrawsWhetherOrNotAJobRuns() {
    TMForm* form = MakeForm();
    // With its signals blocked the slider cannot announce the change itself, so only ViewsRefresh
    // can bring it to the label and the slice state. Position 30 stands for gamma 3.00.
    form->TBgma->blockSignals(true);
    form->TBgma->setValue(30);
    form->TBgma->blockSignals(false);
    varnock::PostJobEvent(varnock::ViewsRefresh, 0);
    QTRY_COMPARE_WITH_TIMEOUT(form->LblGma->text(), QString("Gamma (3.00):"), gui_test::kWaitMs);
    QCOMPARE(varnock::SliceGamma(), 3.0);
  }
};

// Supplies main, which runs each private slot between init and cleanup. The moc output is included
// below because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(JobControlTest)
#include "job_control_test.moc"
