// The whole program on a small demo scan, with the real jobs: config.ini
// names the setup, the first load starts once the window is shown, the
// processing follows, the slice picture shows the reconstruction; then a
// re-filter through Enter, a volume export, and closing with the save
// question and config.ini written back.
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <string>

#include "core/engine_state.h"
#include "engine/phantom.h"
#include "gui/qt/ab_form.h"
#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "gui/qt/program.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/vv_form.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "tests/gui/qt/gui_test_util.h"

using gui_test::RecordingHooks;
using gui_test::WorkingFolder;

namespace {

bool AnyLitPixel(const varnock::Indexed8Image& image) {
  for (uint8_t index : image.pixels) {
    if ((image.palette[index] & 0xFFFFFF) != 0) return true;
  }
  return false;
}

}  // namespace

class DemoRunTest : public QObject {
  Q_OBJECT

 private slots:
  void startsOnTheLastSetupAndReconstructs() {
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
    QVERIFY(MForm != nullptr && PVForm != nullptr && VVForm != nullptr && AForm != nullptr);
    QSignalSpy closed(MForm, &TMForm::Closed);
    MForm->show();
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Processing ... done ("),
                             120000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    QCOMPARE(MForm->SBPanel[1]->text(), QString(" setup.ini"));
    QCOMPARE(MForm->Evoln->text(), QString("64"));
    QCOMPARE(varnock::GetEngineData().setup.setup_file, folder.File("scan/setup.ini"));
    QCOMPARE(MForm->SliceImage().width, 64);
    QVERIFY(AnyLitPixel(MForm->SliceImage()));
    QCOMPARE(MForm->imga->size(), QSize(64, 64));
    QVERIFY(hooks.Questions().empty());  // nothing was loaded before

    // Enter in a filter edit filters the loaded projections again and
    // processes anew; the same setup is not read again, so nothing is asked.
    // The status line is cleared first, so that only the new run's end is
    // waited for, however quickly or slowly the jobs run.
    MForm->SBPanel[3]->setText(QString());
    MForm->Effx->setText("0.8");
    QTest::keyClick(MForm->Effx, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Processing ... done ("),
                             120000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    QVERIFY(hooks.Questions().empty());
    QCOMPARE(varnock::GetEngineData().setup.filter_u_freq, 0.8f);

    // Export the volume as numbered slices.
    folder.Write("out/.keep", "");
    hooks.next_files = {QString::fromStdString(folder.File("out/head.bmp"))};
    MForm->BtnSaveVolClick();
    QTRY_VERIFY_WITH_TIMEOUT(MForm->SBPanel[3]->text().startsWith(" Exporting volume ... 100%"),
                             60000);
    QVERIFY(gui_test::WaitUntilIdle(*MForm));
    QVERIFY(varnock::FileExists(folder.File("out/head_001.bmp")));
    QVERIFY(varnock::FileExists(folder.File("out/head_064.bmp")));

    // Closing asks whether to save the setup and writes config.ini back.
    hooks.answer = false;
    QVERIFY(MForm->close());
    QCOMPARE(closed.count(), 1);
    QCOMPARE(hooks.Questions().size(), size_t{1});
    QCOMPARE(hooks.Questions().at(0).text, QString("Dou you want to save current setup changes?"));
    const varnock::IniFile config(folder.File("config.ini"));
    QCOMPARE(config.ReadString("PATH", "last_path", ""), std::string("scan/setup.ini"));
    QCOMPARE(config.ReadString("PATH", "export_path", ""), folder.File("out"));
    DestroyProgramWindows();
  }
};

QTEST_MAIN(DemoRunTest)
#include "demo_run_test.moc"
