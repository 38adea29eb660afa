// Volume files in the main window on the offscreen platform: "Open volume..."
// and "Export volume as..." in the File menu, which commands are enabled
// before and after a volume is opened and while a job runs, a file that
// cannot be opened, and an open then export round trip in every format.
#include "gui/model/volume_files.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/volume.h"
#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "tests/gui/qt/gui_test_util.h"

class VolumeFilesTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  std::vector<int32_t> values_;

  // The window with stand-in load and processing jobs and the real volume
  // file jobs, which touch only the files a test names.
  TMForm* MakeForm() {
    TMForm* form = MainWindowFixture::MakeForm(2);
    varnock::JobBodies bodies = jobs_->Bodies();
    bodies.open_volume = varnock::OpenVolumeJob;
    bodies.export_volume_file = varnock::ExportVolumeFileJob;
    form->SetJobBodies(bodies);
    return form;
  }

  // A volume of 16 x 16 x nz int32 values i mod 251, spacing 0.25.
  std::string WriteVolume(const std::string& name, int nz = 16) {
    varnock::VolumeInfo info;
    info.format = varnock::VolumeFormatFromPath(name);
    info.size[0] = info.size[1] = 16;
    info.size[2] = nz;
    for (double& s : info.spacing) s = 0.25;
    values_.resize(static_cast<size_t>(16 * 16 * nz));
    for (size_t i = 0; i < values_.size(); ++i) values_[i] = static_cast<int32_t>(i % 251);
    const std::string path = folder_->File(name);
    if (varnock::WriteVolumeFile(path, info, values_.data()) != 0) return std::string();
    return path;
  }

  void Open(TMForm* form, const std::string& path) {
    hooks_->next_files = {QString::fromStdString(path)};
    form->MMopenVolumeClick();
    Settle();
  }

  static QString Status(TMForm* form) { return form->SBPanel[3]->text(); }

 private slots:
  void init() { SetUpMainWindow(); }
  void cleanup() { TearDownMainWindow(); }

  void menuEntriesAreEnabledByWhatIsLoaded() {
    TMForm* form = MakeForm();
    QCOMPARE(QString(form->MMopenVolume->text()).remove('&'), QString("Open volume..."));
    QCOMPARE(QString(form->MMexportAs->text()).remove('&'), QString("Export volume as..."));
    const QList<QAction*> file = form->MM->actions().at(0)->menu()->actions();
    QCOMPARE(file.indexOf(form->MMopenVolume), file.indexOf(form->MMopen) + 1);
    QCOMPARE(file.indexOf(form->MMexportAs), file.indexOf(form->MMexport) + 1);

    // At start: nothing to export; the rest as always.
    QVERIFY(!form->MMexportAs->isEnabled());
    QVERIFY(form->MMopenVolume->isEnabled());
    QVERIFY(form->MMrefresh->isEnabled() && form->BtnRefr->isEnabled());
    QVERIFY(form->MMviewProj->isEnabled() && form->BtnVP->isEnabled());

    Open(form, WriteVolume("v.nrrd"));
    QCOMPARE(hooks_->dialogs.back().filters,
             (QStringList{"Volume files (*.nrrd *.mha *.tif *.tiff *.raw)", "All files (*.*)"}));
    QVERIFY(form->VolumeFromFile());
    QCOMPARE(Status(form), QString(" Volume loaded! v.nrrd"));
    QCOMPARE(form->imga->size(), QSize(16, 16));
    QCOMPARE(form->SliceImage().width, 16);
    QVERIFY(form->MMexportAs->isEnabled());
    // Without projections: no REFRESH, no projection viewer.
    QVERIFY(!form->MMrefresh->isEnabled() && !form->BtnRefr->isEnabled());
    QVERIFY(!form->MMviewProj->isEnabled() && !form->BtnVP->isEnabled());
    // The edits of a scan do not apply (the volume size shows the volume's
    // edge); applying them says why nothing happens.
    QVERIFY(!form->Evoln->isEnabled() && !form->Exdist->isEnabled() && !form->Effx->isEnabled());
    QCOMPARE(form->Evoln->text(), QString("16"));
    form->ApplyGeometrySettings(true);
    QCOMPARE(Status(form), QString(varnock::kNoProjectionsText));
    QCOMPARE(jobs_->processes.load(), 0);

    // While a job runs neither volume command is offered.
    jobs_->gate_open = false;
    jobs_->load_result = 0;
    hooks_->next_files = {QString::fromStdString(folder_->File("scan.ini"))};
    form->BtnOpenClick(true);
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    QVERIFY(!form->MMexportAs->isEnabled());
    QVERIFY(!form->MMopenVolume->isEnabled());
    jobs_->gate_open = true;
    Settle();
    // A loaded scan is processed and can be refreshed as before.
    QCOMPARE(jobs_->processes.load(), 1);
    QVERIFY(!form->VolumeFromFile());
    QVERIFY(form->Evoln->isEnabled() && form->Exdist->isEnabled() && form->Effx->isEnabled());
    QVERIFY(form->MMrefresh->isEnabled() && form->BtnRefr->isEnabled());
    QVERIFY(form->MMviewProj->isEnabled() && form->BtnVP->isEnabled());
    QVERIFY(form->MMexportAs->isEnabled() && form->MMopenVolume->isEnabled());
  }

  void aFileThatCannotBeOpenedIsReported() {
    TMForm* form = MakeForm();
    Open(form, WriteVolume("v.mha"));
    const std::string flat = WriteVolume("flat.nrrd", 4);
    Open(form, flat);
    QCOMPARE(hooks_->messages.size(), size_t{1});
    QCOMPARE(hooks_->messages[0].text,
             QString::fromStdString("Opening the volume failed!\n" + flat +
                                    "\nthe volume is 16 x 16 x 4 voxels, not a cube"));
    QCOMPARE(hooks_->messages[0].caption, QString("Error ..."));
    // The volume opened before is still shown.
    QVERIFY(varnock::LockVolumeIfPresent(0));
    const int size = varnock::Volume().size;
    varnock::UnlockVolumeUnchanged();
    QCOMPARE(size, 16);
    QVERIFY(form->MMexportAs->isEnabled());
  }

  void openThenExportReadsBackEqual_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("format");
    QTest::newRow("NRRD") << "out.nrrd" << static_cast<int>(varnock::VolumeFormat::kNrrd);
    QTest::newRow("MetaImage") << "out.mha" << static_cast<int>(varnock::VolumeFormat::kMetaImage);
    QTest::newRow("TIFF") << "out.tif" << static_cast<int>(varnock::VolumeFormat::kTiff);
    QTest::newRow("raw") << "out.raw" << static_cast<int>(varnock::VolumeFormat::kRaw);
  }

  void openThenExportReadsBackEqual() {
    QFETCH(QString, chosen);
    QFETCH(int, format);
    TMForm* form = MakeForm();
    Open(form, WriteVolume("v.nrrd"));
    const std::string out = folder_->File(chosen.toStdString());
    hooks_->next_files = {QString::fromStdString(out)};
    form->MMexportVolumeAsClick();
    QCOMPARE(hooks_->dialogs.back().title, QString("Export volume as:"));
    QCOMPARE(hooks_->dialogs.back().filters,
             (QStringList{"NRRD volume (*.nrrd)", "MetaImage volume (*.mha)",
                          "Multi-page TIFF volume (*.tif)", "Raw 32-bit volume (*.raw)"}));
    Settle();
    QCOMPARE(Status(form), " Volume exported! " + chosen);
    QVERIFY(hooks_->messages.empty());

    varnock::VolumeData back;
    QCOMPARE(varnock::ReadVolumeFile(out, &back), 0);
    QCOMPARE(static_cast<int>(back.info.format), format);
    std::vector<int32_t> values;
    for (uint16_t v : back.uint16) values.push_back(v);
    if (back.info.type == varnock::VoxelType::kInt32) values = back.int32;
    QVERIFY(values == values_);
    if (back.info.format != varnock::VolumeFormat::kRaw) {
      QCOMPARE(back.info.spacing[0], 0.25);  // the opened file's spacing
    }
    QCOMPARE(form->ExportPath(), folder_->Path());
  }
};

QTEST_MAIN(VolumeFilesTest)
#include "volume_files_test.moc"
