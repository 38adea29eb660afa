// Live tuning in the real main window on a small demo scan with the real
// jobs: the fine u-shift slider and Up in the tilt edit show a preview slice
// without starting a job; Enter then reconstructs with the tuned values.
// With VARNOCK_LIVE_TUNING_SHOT=FILE.png set, the window is photographed
// while the preview shows.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/engine_state.h"
#include "engine/phantom.h"
#include "gui/qt/main_form.h"
#include "gui/qt/program.h"
#include "platform/image.h"
#include "setup/engine_data.h"
#include "tests/gui/qt/gui_test_util.h"

using gui_test::RecordingHooks;
using gui_test::WorkingFolder;

class LiveTuningTest : public QObject {
  Q_OBJECT

 private slots:
  void slidersAndArrowKeysPreviewAndEnterReconstructs() {
    WorkingFolder folder;
    RecordingHooks hooks;
    varnock::ResetEngineState();
    varnock::PhantomOptions options;
    options.volume_size = 64;
    options.projection_count = 36;
    options.width = 48;
    options.height = 48;
    options.supersample = 1;
    std::string error;
    QCOMPARE(varnock::WritePhantomScan(folder.File("scan"), options, &error), 0);
    folder.Write("config.ini", "[PATH]\nlast_path=scan/setup.ini\n");

    CreateProgramWindows(2);
    MForm->show();
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Processing ... done ("),
                             120000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    const std::vector<uint8_t> reconstructed = MForm->SliceImage().pixels;
    const QString status = MForm->SBPanel[3]->text();
    const float applied = varnock::GetEngineData().setup.proj_shift_u;

    // The slider writes the edit and previews; no job starts.
    MForm->TBtuneU->setValue(40);  // 40 steps of 0.05 pixel: 2 pixels
    QVERIFY(std::abs(MForm->Exshift->text().toDouble() - (applied + 2.0 / 48)) < 1e-6);
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SliceImage().pixels != reconstructed, 20000);
    QCOMPARE(MForm->SliceImage().width, 64);
    QVERIFY(!MForm->JobRunning());
    QCOMPARE(MForm->SBPanel[3]->text(), status);

    // Up in the tilt edit: one fine step, another preview.
    QTest::keyClick(MForm->Eydev, Qt::Key_Up);
    QCOMPARE(MForm->Eydev->text(), QString("0.01"));
    QVERIFY(!MForm->JobRunning());
    if (const char* shot = std::getenv("VARNOCK_LIVE_TUNING_SHOT")) {
      QTest::qWait(2000);
      QVERIFY(MForm->grab().save(QString::fromLocal8Bit(shot)));
    }

    // Up in a filter edit and a click on a filter check box: the edit
    // steps, the preview filters copies anew; nothing is applied, no job.
    QTRY_VERIFY_WITH_TIMEOUT(MForm->LatestPreviewShown(), 20000);
    const std::vector<uint8_t> tilted = MForm->SliceImage().pixels;
    const float sharpness = varnock::GetEngineData().setup.filter_u_pwr;
    const bool v_filter = MForm->CBfyax->isChecked();
    QTest::keyClick(MForm->Efshx, Qt::Key_Up);
    QCOMPARE(MForm->Efshx->text(), QString("1.010"));
    MForm->CBfyax->click();
    QCOMPARE(MForm->CBfyax->isChecked(), !v_filter);
    QTRY_VERIFY_WITH_TIMEOUT(MForm->LatestPreviewShown(), 20000);
    QVERIFY(MForm->SliceImage().pixels != tilted);
    QVERIFY(!MForm->JobRunning());
    QCOMPARE(MForm->SBPanel[3]->text(), status);
    QCOMPARE(varnock::GetEngineData().setup.filter_u_pwr, sharpness);
    QCOMPARE(varnock::GetEngineData().setup.filter_v_enabled, v_filter ? 1 : 0);
    QTest::keyClick(MForm->Efshx, Qt::Key_Down);
    MForm->CBfyax->click();
    QCOMPARE(MForm->Efshx->text(), QString("1.000"));

    // Enter: the full reconstruction as ever; the slider is back at 0.
    MForm->SBPanel[3]->setText(QString());
    QTest::keyClick(MForm->Exshift, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Processing ... done ("),
                             120000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    QCOMPARE(MForm->TBtuneU->value(), 0);
    QVERIFY(std::abs(varnock::GetEngineData().setup.proj_shift_u - (applied + 2.0f / 48)) <
            0.0006f);
    QCOMPARE(varnock::GetEngineData().setup.angle_w_dev, 0.01f);

    hooks.answer = false;
    QVERIFY(MForm->close());
    DestroyProgramWindows();
  }
};

QTEST_MAIN(LiveTuningTest)
#include "live_tuning_test.moc"
