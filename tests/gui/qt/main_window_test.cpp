// The main window on the offscreen platform: typing into the edits through
// the key filters, Enter applying the right group, clamping and defaults,
// the layout for the volume size, the mode switch, the thread-count list,
// the status line, the slice viewer, saving pictures and setups, help and
// config.ini.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <memory>

#include "gui/qt/ab_form.h"
#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/slice_state.h"
#include "tests/gui/qt/gui_test_util.h"

// Builds a real main window for each test, drives it with key events, clicks and direct calls, and
// compares the edits, the engine's global setup and the job counters afterwards. The fixture
// supplies fake jobs that count loads, processes and exports and can be held at a gate, hooks that
// answer and record dialogs, questions and messages, and a folder for files. Jobs finish
// asynchronously, so a test first waits for a counter and then calls Settle() before it relies on
// a count staying put. The engine setup, the default locale and the clipboard are process-wide,
// which is why init() and cleanup() bracket every test function and every data row.
class MainWindowTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  // Default locale as it was before the test. Some tests change it for the whole process, and a
  // German one left behind would alter the decimal separator in the tests that follow.
  QLocale saved_locale_;

  // The base is named explicitly because this method hides the one it forwards to; an unqualified
  // call would recurse. With the default of 4 the window is built as on a machine with four
  // processors.
  TMForm* MakeForm(int processors = 4) { return MainWindowFixture::MakeForm(processors); }

  // Sends one key event per character, so each passes through the edit's key filter. The tests use
  // setText() instead when a text has to get into an edit without being filtered.
  void Type(QWidget* widget, const QString& text) {
    widget->setFocus();
    QTest::keyClicks(widget, text);
  }

 private slots:
  void init() {
    // A default-constructed QLocale is a copy of the current default, so this has to be read
    // before the test calls setDefault().
    saved_locale_ = QLocale();
    SetUpMainWindow();
  }

  void cleanup() {
    // The window goes first and the locale second, so whatever the teardown still does runs under
    // the locale the window was used with.
    TearDownMainWindow();
    QLocale::setDefault(saved_locale_);
  }

  // Qt Test pairs a slot ending in _data with the slot of the same name and runs that once per
  // row. Here "typed" is the keystrokes, "shown" the text before Enter, "applied" the text after
  // it, and "value" the number that reaches the setup.
  void realEditsAcceptEitherSeparator_data() {
    QTest::addColumn<bool>("comma_locale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("applied");
    QTest::addColumn<double>("value");
    QTest::newRow("point locale, comma") << false << "1,5"
                                         << "1.5"
                                         << "1.500" << 1.5;
    QTest::newRow("point locale, point") << false << "1.5"
                                         << "1.5"
                                         << "1.500" << 1.5;
    // Both points pass the key filter, since it judges characters and not the whole number. The
    // text then fails to read as a number, so Enter puts in the default 0.5 and does not keep the
    // leading 1.2.
    QTest::newRow("point locale, two points") << false << "1.2.3"
                                              << "1.2.3"
                                              << "0.500" << 0.5;
    QTest::newRow("comma locale, comma") << true << "1,5"
                                         << "1,5"
                                         << "1,500" << 1.5;
    // The typed point is turned into the locale's comma while typing, so the edit shows "1,5" even
    // before Enter.
    QTest::newRow("comma locale, point") << true << "1.5"
                                         << "1,5"
                                         << "1,500" << 1.5;
    QTest::newRow("comma locale, two points") << true << "1.2.3"
                                              << "1,2,3"
                                              << "0,500" << 0.5;
    // The letters a, b and x are dropped one by one, and 2, the point and 5 remain.
    QTest::newRow("letters are swallowed") << false << "2a.b5x"
                                           << "2.5"
                                           << "2.500" << 2.5;
    // A readable number outside the range is clamped to the nearest limit, here 7 to 5, whereas an
    // unreadable text gives the default.
    QTest::newRow("above the maximum") << false << "7"
                                       << "7"
                                       << "5.000" << 5.0;
  }

  void realEditsAcceptEitherSeparator() {
    QFETCH(bool, comma_locale);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, applied);
    QFETCH(double, value);
    // Set before the window is made, so the texts it fills in and the separator it uses come from
    // the same locale.
    QLocale::setDefault(comma_locale ? QLocale(QLocale::German, QLocale::Germany) : QLocale::c());
    TMForm* form = MakeForm();
    // Without this the keys would be added to the text already in the edit.
    form->Efshx->clear();
    Type(form->Efshx, typed);
    QCOMPARE(form->Efshx->text(), shown);
    QTest::keyClick(form->Efshx, Qt::Key_Return);
    QCOMPARE(form->Efshx->text(), applied);
    // The edit belongs to the filter group, so Enter starts a load. The job runs on its own, hence
    // the wait with a timeout in place of a plain comparison.
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    // Checked only after Settle(), so that a processing job started by mistake would already have
    // been counted.
    QCOMPARE(jobs_->processes.load(), 0);
    // The setup keeps the exponent as a float, so the expected double is narrowed to the same type
    // before the comparison.
    QCOMPARE(varnock::GetEngineData().setup.filter_u_pwr, static_cast<float>(value));
  }

  // Covers the two ways a bad size is handled: a readable number is clamped to 64 or 400, and a
  // text that is no number becomes 200.
  void volumeSizeIsClampedOrDefaulted_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("applied");
    QTest::newRow("too large") << "1000"
                               << "400";
    // The minus sign passes the filter, so this reads as -5 and is clamped to the lower limit 64.
    // It does not fall back to the default.
    QTest::newRow("negative") << "-5"
                              << "64";
    QTest::newRow("letters are swallowed, empty gives default") << "abc"
                                                                << "200";
    // Digits and signs are all accepted as typed, but "1-2" is not a number, so the default 200 is
    // applied.
    QTest::newRow("two signs") << "1-2"
                               << "200";
    QTest::newRow("in range") << "128"
                              << "128";
  }

  void volumeSizeIsClampedOrDefaulted() {
    QFETCH(QString, typed);
    QFETCH(QString, applied);
    TMForm* form = MakeForm();
    form->Evoln->clear();
    Type(form->Evoln, typed);
    QTest::keyClick(form->Evoln, Qt::Key_Return);
    QCOMPARE(form->Evoln->text(), applied);
    // Compared without waiting: the new size has to be in the setup by the time the key event
    // returns, before the job has necessarily run.
    QCOMPARE(varnock::GetEngineData().setup.vol_size, applied.toInt());
    // The volume size belongs to the geometry group, so Enter starts processing and no load.
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(jobs_->loads.load(), 0);
  }

  // Puts one bad value into each of four edits and applies the group once. Each is corrected by
  // itself: -10 rises to 0, 720 falls to 360, 0.75 falls to 0.5, and the empty distance becomes
  // its default of 100.
  void geometryLimits() {
    TMForm* form = MakeForm();
    form->Emang->setText("-10");
    form->Esang->setText("720");
    form->Exshift->setText("0.75");
    form->Exdist->setText("");
    // With false the call corrects the edits and stores the values but starts no job.
    form->ApplyGeometrySettings(false);
    // The number of decimals belongs to the edit: none for the maximum angle, two for the step,
    // three for shifts and distances.
    QCOMPARE(form->Emang->text(), QString("0"));
    QCOMPARE(form->Esang->text(), QString("360.00"));
    QCOMPARE(form->Exshift->text(), QString("0.500"));
    QCOMPARE(form->Exdist->text(), QString("100.000"));
    const varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
    QCOMPARE(setup.angle_max, 0.0f);
    QCOMPARE(setup.angle_step, 360.0f);
    QCOMPARE(setup.proj_source_screen_dist, 100.0f);
    // Gives a job started by mistake time to reach the counter before it is compared with zero.
    Settle();
    QCOMPARE(jobs_->processes.load(), 0);  // without start no job
  }

  // "1.0" is not a whole number, so the two integer edits cannot read their own design text.
  // Nothing corrects them until the first apply, which then puts in the defaults 0 and 255.
  void designTextsOfIntegerEditsBecomeDefaultsAtTheFirstApply() {
    TMForm* form = MakeForm();
    QCOMPARE(form->Epftrs->text(), QString("1.0"));
    QCOMPARE(form->Epfsat->text(), QString("1.0"));
    // Showing the window is what triggers the first load, with no key or click. Tests that show it
    // and then count loads have to allow for this one.
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1,
                              gui_test::kWaitMs);  // the open-last-setup message at start
    QCOMPARE(form->Epftrs->text(), QString("0"));
    QCOMPARE(form->Epfsat->text(), QString("255"));
    QCOMPARE(form->Effx->text(), QString("1.000"));
    QCOMPARE(form->Efshx->text(), QString("0.500"));
    QCOMPARE(form->Epnorm->text(), QString("1024"));
    // The load at start passes 0 for reload, while opening a setup through the dialog passes 1.
    QCOMPARE(jobs_->LoadParams().at(0).reload, 0);
    Settle();
  }

  // The threshold is limited to 254 first, and the saturation is then raised to at least threshold
  // + 1. So 100 with 50 gives 101, and a threshold of 300 becomes 254, which still leaves room for
  // 255.
  void saturationStaysAboveTheThreshold_data() {
    QTest::addColumn<QString>("threshold");
    QTest::addColumn<QString>("saturation");
    QTest::addColumn<int>("threshold_used");
    QTest::addColumn<int>("saturation_used");
    QTest::newRow("254 forces 255") << "254"
                                    << "10" << 254 << 255;
    QTest::newRow("100 and 50") << "100"
                                << "50" << 100 << 101;
    QTest::newRow("300 reads 254") << "300"
                                   << "255" << 254 << 255;
  }

  void saturationStaysAboveTheThreshold() {
    QFETCH(QString, threshold);
    QFETCH(QString, saturation);
    QFETCH(int, threshold_used);
    QFETCH(int, saturation_used);
    TMForm* form = MakeForm();
    form->Epftrs->clear();
    Type(form->Epftrs, threshold);
    // Only the threshold gets keys and Enter. The saturation is set directly, which shows that
    // Enter in one edit applies its neighbours in the group as well.
    form->Epfsat->setText(saturation);
    QTest::keyClick(form->Epftrs, Qt::Key_Return);
    QCOMPARE(form->Epftrs->text(), QString::number(threshold_used));
    QCOMPARE(form->Epfsat->text(), QString::number(saturation_used));
    // The braces widen the stored value to int, so both sides have one type and a narrowing
    // conversion would not compile.
    QCOMPARE(int{varnock::GetEngineData().setup.prefilter_treshold}, threshold_used);
    QCOMPARE(int{varnock::GetEngineData().setup.prefilter_saturation}, saturation_used);
    Settle();
  }

  // Presses Enter in each control in turn and checks that exactly one job of the right kind
  // follows: a load for the filter group, processing for the geometry group.
  void enterAppliesTheGroupOfItsControl() {
    TMForm* form = MakeForm();
    // Pairs a control with the kind of job its group starts. A control added to one of the groups
    // needs a row here to be covered.
    struct Case {
      QWidget* widget;
      bool loads;  // the filter group (else the geometry group)
    };
    const Case cases[] = {
        {form->Exdist, false},  {form->Esdist, false},  {form->Eswdt, false}, {form->Evsize, false},
        {form->Exshift, false}, {form->Eyshift, false}, {form->Eiang, false}, {form->Esang, false},
        {form->Eydev, false},   {form->Emang, false},   {form->Evoln, false}, {form->CBms, false},
        {form->CBbmode, false}, {form->CBdec, false},   {form->Epftrs, true}, {form->Epfsat, true},
        {form->Epfwr, true},    {form->Efshx, true},    {form->Effx, true},   {form->Effy, true},
        {form->Efshy, true},    {form->CBfxax, true},   {form->CBfyax, true}, {form->Epnorm, true},
        {form->CBpnormi, true}, {form->CBpfwm, true},
    };
    // Running totals, because the counters of the fake jobs are not reset between the controls.
    int loads = 0;
    int processes = 0;
    for (const Case& c : cases) {
      QTest::keyClick(c.widget, Qt::Key_Return);
      (c.loads ? loads : processes) += 1;
      QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), loads, gui_test::kWaitMs);
      QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), processes, gui_test::kWaitMs);
      // The waits above pass as soon as the totals are reached. Settling and comparing again
      // catches a second job from the same key, and it also ends the job, since Enter during a
      // running job applies nothing.
      Settle();
      QCOMPARE(jobs_->loads.load(), loads);
      QCOMPARE(jobs_->processes.load(), processes);
    }
    // Other keys on the lists and boxes apply nothing.
    QTest::keyClick(form->CBfxax, Qt::Key_Space);
    // These two lists take part in neither group, so even Enter must leave both counters alone.
    QTest::keyClick(form->CBupdr, Qt::Key_Return);
    QTest::keyClick(form->CBcore, Qt::Key_Return);
    Settle();
    QCOMPARE(jobs_->loads.load(), loads);
    QCOMPARE(jobs_->processes.load(), processes);
  }

  // Applying would rewrite both edits, "1000" to 400 and "x" to the default 0. Texts that stay as
  // they are therefore show that Enter did not apply anything while the job was held.
  void enterWhileAJobRunsKeepsTheTypedText() {
    TMForm* form = MakeForm();
    // Closed before the refresh; otherwise the fake job could finish before JobRunning() is ever
    // seen as true.
    jobs_->gate_open = false;
    form->BtnRefrClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    form->Evoln->setText("1000");
    QTest::keyClick(form->Evoln, Qt::Key_Return);
    // Set directly because the key filter would swallow a typed letter.
    form->Epftrs->setText("x");
    QTest::keyClick(form->Epftrs, Qt::Key_Return);
    QCOMPARE(form->Evoln->text(), QString("1000"));
    QCOMPARE(form->Epftrs->text(), QString("x"));
    jobs_->gate_open = true;
    Settle();
    // The single process is the refresh itself; neither Enter was queued for later.
    QCOMPARE(jobs_->processes.load(), 1);
    QCOMPARE(jobs_->loads.load(), 0);
  }

  // The columns dw and dh are the expected change from the design size, which fits a 256 volume.
  // Growing by d widens the window by d and heightens it by 2d, as two slice groups are stacked:
  // 400 gives 144 and 288. Shrinking narrows it, but the height stays, so 64 gives -192 and 0.
  void layoutFitsTheVolumeSize_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("dw");
    QTest::addColumn<int>("dh");
    QTest::newRow("400") << 400 << 144 << 288;
    QTest::newRow("64") << 64 << -192 << 0;
    QTest::newRow("256") << 256 << 0 << 0;
  }

  void layoutFitsTheVolumeSize() {
    QFETCH(int, size);
    QFETCH(int, dw);
    QFETCH(int, dh);
    TMForm* form = MakeForm();
    form->show();
    // Sizes and child positions are only final once the window is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    const QSize design = form->DesignSize();
    QCOMPARE(form->size(), design);
    QCOMPARE(form->minimumSize(), design);
    form->FitLayoutToVolumeSize(size);
    // The resize is completed through the event loop, so the new size is waited for. The minimum
    // size moves with it, which keeps the user from making the window too small for the pictures.
    QTRY_COMPARE_WITH_TIMEOUT(form->size(), design + QSize(dw, dh), gui_test::kWaitMs);
    QCOMPARE(form->minimumSize(), design + QSize(dw, dh));
    // Lets pending layout events reach the child widgets before their geometry is read.
    QTest::qWait(20);
    const int d = size - 256;
    for (QGroupBox* box : {form->GBsetup, form->GBslice, form->GBfilter, form->GBvol}) {
      // The left groups keep their width whatever the volume size; the extra width goes to the
      // slice groups.
      QCOMPARE(box->width(), 536);
    }
    // For size 400, d is 144: the upper group becomes 412 by 420, and the lower one moves down
    // from 287 to 431 to make room for it.
    QCOMPARE(form->GBsimg->geometry(), QRect(546, 8, 268 + d, 276 + d));
    QCOMPARE(form->GBsoimg->geometry(), QRect(546, 287 + d, 268 + d, 276 + d));
    // The buttons keep to the bottom-left corner.
    QCOMPARE(form->BtnStop->geometry(), QRect(4, 529 + dh, 128, 25));
    // Enlarging the window by hand stretches the left groups and moves the
    // slice groups with the right edge.
    form->resize(form->size() + QSize(40, 0));
    QTRY_COMPARE_WITH_TIMEOUT(form->GBsetup->width(), 576, gui_test::kWaitMs);
    QCOMPARE(form->GBsimg->x(), 586);
  }

  // The offset bar runs from -(size / 2 - 1) to size / 2 - 1. A size of 100 gives 49 on each side,
  // and the bar's value and its label have to follow when the range shrinks.
  void refreshAppliesTheVolumeSizeToTheLayoutAndOffsetBar() {
    TMForm* form = MakeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    // Chosen to lie outside the coming range, so that the bar has to pull it in to -49.
    form->TByps->setValue(-75);
    form->Evoln->setText("100");
    form->BtnRefrClick();
    QCOMPARE(form->TByps->minimum(), -49);
    QCOMPARE(form->TByps->maximum(), 49);
    QCOMPARE(form->TByps->value(), -49);
    QCOMPARE(form->LblPos->text(), QString("Slice ofset (-49):"));
    // 100 - 256 gives -156 in width, and a smaller volume leaves the height alone.
    QTRY_COMPARE_WITH_TIMEOUT(form->size(), form->DesignSize() + QSize(-156, 0), gui_test::kWaitMs);
    // An odd size is halved by integer division: 201 / 2 is 100, less one gives 99.
    form->Evoln->setText("201");
    // The range follows the applied size even when no job is started.
    form->ApplyGeometrySettings(false);
    QCOMPARE(form->TByps->minimum(), -99);
    QCOMPARE(form->TByps->maximum(), 99);
    Settle();
  }

  // The second list has a different meaning in each mode: sample counts "1x" to "10x" in one, two
  // resampling kinds in the other. An index kept across the switch could point past the shorter
  // list, so it goes back to 0.
  void switchingModesResetsTheMultisampleList() {
    TMForm* form = MakeForm();
    form->show();
    QCOMPARE(form->CBms->count(), 10);
    QCOMPARE(form->CBms->itemText(9), QString("10x"));
    // A choice other than the first, without which the reset could not be seen.
    form->CBms->setCurrentIndex(3);
    form->CBbmode->setFocus();
    // An arrow key on a focused combo box changes the entry without opening the list, just as a
    // user would do it.
    QTest::keyClick(form->CBbmode, Qt::Key_Down);  // "Voxel driven"
    QCOMPARE(form->CBbmode->currentIndex(), 1);
    QCOMPARE(form->LblMs->text(), QString("Resampling:"));
    QCOMPARE(form->CBms->count(), 2);
    QCOMPARE(form->CBms->itemText(0), QString("nearest"));
    QCOMPARE(form->CBms->itemText(1), QString("linear"));
    QCOMPARE(form->CBms->currentIndex(), 0);
    // Again not the first entry, so that "1x" after switching back proves a reset in this
    // direction too.
    form->CBms->setCurrentIndex(1);
    QTest::keyClick(form->CBbmode, Qt::Key_Up);  // "Ray driven"
    QCOMPARE(form->LblMs->text(), QString("Multisample:"));
    QCOMPARE(form->CBms->count(), 10);
    QCOMPARE(form->CBms->currentText(), QString("1x"));
    // Picking the same mode again keeps the choice.
    form->CBms->setCurrentIndex(4);
    // Calls the handler while the mode is unchanged. It has to notice that and leave the list as
    // it is, or every repeated pick would lose the user's choice.
    form->CBbmodeChange();
    QCOMPARE(form->CBms->currentIndex(), 4);
    Settle();
  }

  // Writes odd values into the setup behind the window's back, fills the controls from it and
  // checks the texts. Changing controls in code must not count as user input, so no job may start,
  // yet the mode switch has to run or the label and list would not match the mode.
  void fillingFromTheSetupRunsTheModeSwitchOnly() {
    TMForm* form = MakeForm();
    varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
    setup.vol_mode = 1;
    setup.vol_size = 128;
    setup.prefilter_treshold = 12;
    setup.prefilter_saturation = 200;
    // 0.1 has no exact float form; rounding to the edit's three decimals hides the error and shows
    // "0.100".
    setup.filter_u_pwr = 0.1f;
    setup.filter_u_enabled = 0;
    setup.filter_norm_individual = 1;
    setup.angle_step = 0.1f;
    // A float holds 1e10 exactly, so the edit has to show all eleven digits. An exponent form
    // would not match.
    setup.angle_max = 1e10f;
    varnock::SetSliceGamma(0.35);
    varnock::SetSliceThreshold(7);
    form->FillControlsFromSetup();
    QCOMPARE(form->CBbmode->currentIndex(), 1);
    QCOMPARE(form->LblMs->text(), QString("Resampling:"));
    QCOMPARE(form->Evoln->text(), QString("128"));
    QCOMPARE(form->Epftrs->text(), QString("12"));
    QCOMPARE(form->Epfsat->text(), QString("200"));
    QCOMPARE(form->Efshx->text(), QString("0.100"));
    QVERIFY(!form->CBfxax->isChecked());
    QCOMPARE(form->CBpnormi->currentIndex(), 1);
    QCOMPARE(form->Esang->text(), QString("0.10"));
    QCOMPARE(form->Emang->text(), QString("10000000000"));
    QCOMPARE(form->TBtrs->value(), 7);
    QCOMPARE(form->TBgma->value(), 3);  // 0.35 x 10 truncates to 3
    // The bar's range comes from the filled size as well: 128 / 2 - 1 is 63.
    QCOMPARE(form->TByps->minimum(), -63);
    Settle();
    QCOMPARE(jobs_->processes.load(), 0);
    QCOMPARE(jobs_->loads.load(), 0);
  }

  // One processor checks the singular caption and a list with a single entry, twelve the plural
  // captions.
  void threadCountListFollowsTheProcessors_data() {
    QTest::addColumn<int>("processors");
    QTest::newRow("1") << 1;
    QTest::newRow("12") << 12;
  }

  void threadCountListFollowsTheProcessors() {
    QFETCH(int, processors);
    TMForm* form = MakeForm(processors);
    QCOMPARE(form->CBcore->count(), processors);
    QCOMPARE(form->CBcore->itemText(0), QString("1 thread"));
    // The last entry is preselected, so all processors are used unless the user picks fewer.
    QCOMPARE(form->CBcore->currentIndex(), processors - 1);
    // Only a list of more than one entry has these items.
    if (processors == 12) {
      QCOMPARE(form->CBcore->itemText(1), QString("2 threads"));
      QCOMPARE(form->CBcore->currentText(), QString("12 threads"));
    }
    form->BtnRefrClick();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->processes.load(), 1, gui_test::kWaitMs);
    Settle();
    // Follows the choice through to the job: entry index 11, for example, has to arrive as 12
    // threads.
    QCOMPARE(jobs_->ProcessParams().at(0).thread_count, processors);
  }

  // Fixes the captions, shortcuts and order of the menus. Mnemonics are checked by rule and not by
  // letter: each item needs one, and no two in the same menu may share it.
  void menuItemsCaptionsAndShortcuts() {
    TMForm* form = MakeForm();
    QCOMPARE(form->windowTitle(), QString("Varnock tool by Dremholt"));
    QStringList menus;
    for (QAction* menu : form->MM->actions()) menus << menu->text();
    // Each with its mnemonic: Alt+F opens "File", and so on.
    QCOMPARE(menus, (QStringList{"&File", "&Action", "&View", "&Help"}));
    // An empty keys text stands for no shortcut; it makes an empty key sequence, which equals the
    // one of an action without any.
    struct Item {
      QAction* action;
      const char* caption;
      const char* keys;
    };
    const Item items[] = {
        {form->MMopen, "Load setup", "Ctrl+O"},
        {form->MMsave, "Save setup", "Ctrl+S"},
        {form->MMsaveAs, "Save setup as", "Ctrl+Alt+S"},
        {form->MMexport, "Export volume", "Alt+S"},
        {form->MMexit, "Exit", "Alt+F4"},
        {form->MMrefresh, "Refresh", "Ctrl+R"},
        {form->MMstop, "Stop", ""},
        {form->MMviewProj, "View projections", "Ctrl+P"},
        {form->MMraycast, "Raycast volume", "Ctrl+V"},
        {form->MMhelp, "Help", "F1"},
        {form->MMabout, "About", "Ctrl+A"},
    };
    // The captions as given, each item with a mnemonic of its own in its menu.
    for (const Item& item : items) {
      // The ampersand only marks the mnemonic, so it is removed before the caption is compared.
      QCOMPARE(QString(item.action->text()).remove('&'), QString(item.caption));
      QCOMPARE(item.action->shortcut(), QKeySequence(QString(item.keys)));
    }
    for (QAction* menu : form->MM->actions()) {
      // Made anew for each menu, because the same letter may be used again in another one.
      QSet<QChar> letters;
      for (QAction* item : menu->menu()->actions()) {
        if (item->isSeparator()) continue;
        const qsizetype at = item->text().indexOf('&');
        // Requires a character after the ampersand too, since one at the very end would mark
        // nothing. This check also guards the access to at + 1 below.
        QVERIFY2(at >= 0 && at + 1 < item->text().size(), qPrintable(item->text()));
        // Mnemonics do not depend on case, so "S" and "s" count as the same letter.
        const QChar letter = item->text().at(at + 1).toLower();
        QVERIFY2(!letters.contains(letter), qPrintable(item->text()));
        letters.insert(letter);
      }
    }
    // The File menu: two separators around "Export volume" (and "Export
    // volume as..." after it); "Open volume..." follows "Load setup", then
    // "Open scan...".
    const QList<QAction*> file = form->MM->actions().at(0)->menu()->actions();
    // Separators are actions too and are included in this count and in the positions below.
    QCOMPARE(file.size(), 10);
    QCOMPARE(file.at(1), form->MMopenVolume);
    QCOMPARE(file.at(2), form->MMopenScan);
    QCOMPARE(QString(form->MMopenScan->text()).remove('&'), QString("Open scan..."));
    // Joined into one text, so the check holds however the patterns are spread over the filters.
    const QString scan_filters = form->OSD->nameFilters().join(' ');
    QVERIFY(scan_filters.contains("*.ini") && scan_filters.contains("*.xtekct") &&
            scan_filters.contains("*.log"));
    QVERIFY(file.at(5)->isSeparator());
    QVERIFY(file.at(8)->isSeparator());
    QCOMPARE(file.at(6), form->MMexport);
    QCOMPARE(file.at(7), form->MMexportAs);
  }

  // A line edit has uses of its own for Ctrl+A and Ctrl+V, and the menu has to win over them. Each
  // edit starts with "12" while the clipboard holds "34", so a selection or a paste by the edit
  // would show.
  void menuShortcutsActWhereverTheFocusIs() {
    TMForm* form = MakeForm();
    form->show();
    form->activateWindow();
    // Shortcuts are only matched in the active window; without this wait the keys could go to the
    // edit alone.
    QVERIFY(QTest::qWaitForWindowActive(form, gui_test::kWaitMs));
    // The spies count how often the actions fire, whatever their handlers then do.
    QSignalSpy about(form->MMabout, &QAction::triggered);
    QSignalSpy raycast(form->MMraycast, &QAction::triggered);
    QSignalSpy refresh(form->MMrefresh, &QAction::triggered);
    // In an edit with the focus Ctrl+A opens the About box and Ctrl+V the
    // raycaster, as everywhere; the edit's text stays. Shift+Insert pastes.
    QApplication::clipboard()->setText("34");
    int times = 0;
    for (QLineEdit* edit : {form->Exdist, form->Evoln, form->Effx, form->Epftrs}) {
      edit->setText("12");
      edit->setFocus();
      // Clears the selection, so any selected text after Ctrl+A could only come from that key.
      edit->deselect();
      QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
      QCOMPARE(edit->selectedText(), QString());
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
      QCOMPARE(edit->text(), QString("12"));
      ++times;
      QCOMPARE(about.count(), times);
      QCOMPARE(raycast.count(), times);
      // Selected so that the paste replaces "12"; otherwise the result would be both texts
      // together.
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
      QCOMPARE(edit->text(), QString("34"));
    }
    // The other shortcuts act in an edit too.
    QTest::keyClick(form->Exdist, Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(refresh.count(), 1);
    // Refresh starts a real run of the fake job, which should end before the test goes on.
    Settle();
    // Elsewhere in the window as well.
    form->TBgma->setFocus();
    QTest::keyClick(form->TBgma, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(form->TBgma, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(about.count(), times + 1);
    QCOMPARE(raycast.count(), times + 1);
  }

  void f10OpensTheMenuBar() {
    TMForm* form = MakeForm();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form, gui_test::kWaitMs));
    form->Exdist->setText("200.000");
    form->Exdist->setFocus();
    QTest::keyClick(form->Exdist, Qt::Key_F10);
    QMenu* file = form->MM->actions().at(0)->menu();
    QTRY_VERIFY_WITH_TIMEOUT(file->isVisible(), gui_test::kWaitMs);
    // An open menu grabs the keyboard and mouse, so it is closed before the test ends.
    file->close();
    QCOMPARE(form->Exdist->text(), QString("200.000"));
  }

  void menusOpenWithTheirMnemonics() {
    TMForm* form = MakeForm();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form, gui_test::kWaitMs));
    // Pairs the Alt key with the position of its menu in the bar; the order here has to follow the
    // order of the menus.
    const struct {
      Qt::Key key;
      int menu;
    } mnemonics[] = {{Qt::Key_F, 0}, {Qt::Key_A, 1}, {Qt::Key_V, 2}, {Qt::Key_H, 3}};
    for (const auto& m : mnemonics) {
      // Restored in each round, so a letter or a selection left by the previous key cannot hide a
      // change.
      form->Exdist->setText("200.000");
      form->Exdist->setFocus();
      QTest::keyClick(form->Exdist, m.key, Qt::AltModifier);
      QMenu* menu = form->MM->actions().at(m.menu)->menu();
      QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), gui_test::kWaitMs);
      menu->close();
      // Waits for the menu to be gone, since one still open would take the next Alt key instead of
      // the edit.
      QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), gui_test::kWaitMs);
      QCOMPARE(form->Exdist->text(), QString("200.000"));
    }
  }

  // The filter must give the same result whichever way a character arrives: with a modifier held,
  // by Shift+Insert, by the middle button or from the context menu. Pasted text is cleaned
  // character by character and not refused as a whole.
  void modifiedAndPastedCharactersAreFilteredAsTyped() {
    QLocale::setDefault(QLocale::c());
    TMForm* form = MakeForm();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form, gui_test::kWaitMs));
    QLineEdit* edit = form->Exdist;
    edit->setText("200.000");
    edit->setFocus();
    // Puts the cursor at the end without selecting, so an accepted digit is appended and "200.000"
    // becomes "200.0005".
    edit->end(false);
    // Alt+letter and Meta+letter type nothing; Alt+digit types the digit,
    // as the plain keys do.
    QTest::keyClick(edit, Qt::Key_X, Qt::AltModifier);
    QTest::keyClick(edit, Qt::Key_Q, Qt::MetaModifier);
    QTest::keyClick(edit, Qt::Key_5, Qt::AltModifier);
    QCOMPARE(edit->text(), QString("200.0005"));

    // Pasted text: Shift+Insert, the middle button and the context menu's
    // "Paste" (Ctrl+V opens the raycaster).
    const QString separator = QString(QChar::fromLatin1(varnock::DecimalSeparator()));
    // The space, the letters and the line break are dropped and the comma becomes the separator,
    // leaving 1, separator, 5.
    QApplication::clipboard()->setText("1,5 mm\n");
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(edit->text(), "1" + separator + "5");
    // Pasting with the middle button needs a separate selection clipboard, which not every
    // platform has.
    if (QApplication::clipboard()->supportsSelection()) {
      QApplication::clipboard()->setText("2,5x", QClipboard::Selection);
      edit->setText("");
      QTest::mouseClick(edit, Qt::MiddleButton);
      QCOMPARE(edit->text(), "2" + separator + "5");
    }
    QApplication::clipboard()->setText("-7x");
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(edit->text(), QString("-7"));
    form->Evoln->setText("");
    // An integer edit keeps only the digits here, so the point and the "e" vanish and 1, 5 and 2
    // close up to "152". The text is not evaluated as 150.
    QApplication::clipboard()->setText("1.5e2");
    // Sent straight to the edit. The menu opens as a popup without blocking, so the test goes on
    // and can fetch it as the active popup.
    QContextMenuEvent menu_event(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                 form->Evoln->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(form->Evoln, &menu_event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(menu != nullptr);
    QAction* paste = nullptr;
    for (QAction* item : menu->actions()) {
      // Compares only the beginning, because Qt may append the shortcut to the caption after a
      // tab.
      if (item->text().startsWith("&Paste")) paste = item;
    }
    QVERIFY(paste != nullptr);
    paste->trigger();
    menu->close();
    QCOMPARE(form->Evoln->text(), QString("152"));
    // A pasted line break applies nothing.
    QCOMPARE(jobs_->processes.load(), 0);
    Settle();
  }

  // Saves three times and notes the name field each time the dialog opens. The name "foo" left
  // from one save must not be offered in the next, while the folder has to be remembered.
  void everySaveDialogOpensWithoutAFileName() {
    TMForm* form = MakeForm();
    form->show();
    const QString dir = QString::fromStdString(folder_->Path());
    // The dialog as the user leaves it: the name typed last stays in it.
    QStringList names_at_open;
    // Replaces the fixture's prepared answers with a function that sees the dialog itself. It
    // holds references to locals of this test, so it must not be called after the test returns.
    Hooks().run_file_dialog = [&](QFileDialog& dialog) -> std::optional<QString> {
      // Looks up the name field of Qt's own file dialog by its object name. If it is not found,
      // the marker text makes the comparison fail, where an empty text would pass unnoticed.
      const auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
      names_at_open << (name != nullptr ? name->text() : QString("(no name field)"));
      dialog.selectFile("foo");
      return dir + "/foo";
    };
    // The order covers both cases: opening after the other picture's save, and opening again for
    // the same picture.
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QTest::mouseDClick(form->imgb, Qt::LeftButton);
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QCOMPARE(names_at_open, (QStringList{"", "", ""}));
    // The folder stays the one last saved into.
    QCOMPARE(form->SD->directory().absolutePath(), dir);
    Settle();
  }

  void statusBarShowsWholeLinesOfText() {
    TMForm* form = MakeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    QVERIFY(form->SB->height() >= 19);
    for (QLabel* panel : form->SBPanel) {
      // Room for a whole line of the panel's font, descenders and
      // underscores included, and the panel wholly inside the bar.
      QVERIFY2(panel->contentsRect().height() >= panel->fontMetrics().height(),
               qPrintable(QString("%1 < %2")
                              .arg(panel->contentsRect().height())
                              .arg(panel->fontMetrics().height())));
      // bottom() is the last row inside the panel, y + height - 1, so it has to be strictly less
      // than the height of the bar.
      QVERIFY(panel->geometry().bottom() < form->SB->height());
    }
    QCOMPARE(form->SBPanel[0]->width(), 50);
    QCOMPARE(form->SBPanel[1]->width(), 200);
    QCOMPARE(form->SBPanel[2]->width(), 60);
  }

  void progressBarAndBusyCursorWhileAJobRuns() {
    TMForm* form = MakeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    QVERIFY(!form->PBjob->isVisible());
    // The attribute tells whether the widget has a cursor of its own. An arrow that was set
    // explicitly would look the same but still count as set.
    QVERIFY(!form->imga->testAttribute(Qt::WA_SetCursor));
    jobs_->gate_open = false;
    // The job ends whatever this test finds.
    struct OpenGate {
      gui_test::FakeJobs& jobs;
      ~OpenGate() { jobs.gate_open = true; }
    } open_gate{*jobs_};
    form->BtnRefrClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    QVERIFY(form->PBjob->isVisible());
    QCOMPARE(form->PBjob->value(), 0);
    QCOMPARE(form->imga->cursor().shape(), Qt::BusyCursor);
    QCOMPARE(form->imgb->cursor().shape(), Qt::BusyCursor);
    // The bar gets its value from the percentage inside the text. The digits in the file name are
    // there to show that they are not mistaken for it.
    varnock::ReportStatus(" Processing ...  42%  (proj_041.bmp)");
    // The report reaches the window through the event loop, so the value is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(form->PBjob->value(), 42, gui_test::kWaitMs);
    QCOMPARE(form->SBPanel[3]->text(), QString(" Processing ...  42%  (proj_041.bmp)"));
    // Beside the status text.
    QVERIFY(form->PBjob->geometry().left() >= form->SBPanel[3]->geometry().right());
    jobs_->gate_open = true;
    Settle();
    QVERIFY(!form->PBjob->isVisible());
    QCOMPARE(form->imga->cursor().shape(), Qt::ArrowCursor);
    // The busy cursor has to be removed and not merely replaced by an arrow, which would leave the
    // attribute set.
    QVERIFY(!form->imga->testAttribute(Qt::WA_SetCursor));
  }

  // A status text is stored first and shown when an event is handled. Two texts stored before one
  // event show only the later, and an event with nothing new leaves the panel alone.
  void statusTextsCoalesce() {
    TMForm* form = MakeForm();
    QCOMPARE(form->SBPanel[0]->text(), QString("SETUP:"));
    QCOMPARE(form->SBPanel[2]->text(), QString("STATUS:"));
    varnock::SetStatus(" first");
    varnock::SetStatus(" second");
    form->HandleJobEvent(varnock::StatusChanged, 0);
    QCOMPARE(form->SBPanel[3]->text(), QString(" second"));
    // A marker that any rewriting of the panel would destroy.
    form->SBPanel[3]->setText("unchanged");
    form->HandleJobEvent(varnock::StatusChanged, 0);
    QCOMPARE(form->SBPanel[3]->text(), QString("unchanged"));
    // Posted from another thread, handled in order on this one.
    std::thread job([] {
      varnock::ReportStatus(" a");
      varnock::ReportStatus(" b");
    });
    // Both reports are posted once the thread has ended, but this thread handles them only when
    // the wait below runs the event loop.
    job.join();
    QTRY_COMPARE_WITH_TIMEOUT(form->SBPanel[3]->text(), QString(" b"), gui_test::kWaitMs);
  }

  // Moves each bar and checks its label and the slice state behind it; Escape then has to put the
  // bar back to its neutral value. The gamma bar counts in tenths, so 2 means 0.2, 50 means 5.0,
  // and the neutral position is 10.
  void sliceBarsLabelsAndEscape() {
    TMForm* form = MakeForm();
    QCOMPARE(form->LblGma->text(), QString("Gamma (1.00):"));
    form->TBgma->setValue(2);
    QCOMPARE(form->LblGma->text(), QString("Gamma (0.20):"));
    // QCOMPARE allows a tiny relative difference between doubles, so the division by ten need not
    // be exact to the last bit.
    QCOMPARE(varnock::SliceGamma(), 0.2);
    form->TBgma->setValue(50);
    QCOMPARE(varnock::SliceGamma(), 5.0);
    QTest::keyClick(form->TBgma, Qt::Key_Escape);
    QCOMPARE(form->TBgma->value(), 10);
    QCOMPARE(varnock::SliceGamma(), 1.0);
    QCOMPARE(form->LblGma->text(), QString("Gamma (1.00):"));

    form->TBsang->setValue(45);
    QCOMPARE(form->LblSang->text(), QString("Slice angle (45deg):"));
    QTest::keyClick(form->TBsang, Qt::Key_Escape);
    QCOMPARE(form->LblSang->text(), QString("Slice angle (0deg):"));
    form->TBtrs->setValue(30);
    QCOMPARE(form->LblTrs->text(), QString("Treshold (30):"));
    QCOMPARE(varnock::SliceThreshold(), 30);
    QTest::keyClick(form->TBtrs, Qt::Key_Escape);
    QCOMPARE(varnock::SliceThreshold(), 0);
    form->TByps->setValue(-20);
    QCOMPARE(form->LblPos->text(), QString("Slice ofset (-20):"));
    QTest::keyClick(form->TByps, Qt::Key_Escape);
    QCOMPARE(form->TByps->value(), 0);
  }

  // Bar position 25 is a gamma of 2.5, written with two decimals and the German comma.
  void gammaLabelUsesTheLocaleSeparator() {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TMForm* form = MakeForm();
    form->TBgma->setValue(25);
    QCOMPARE(form->LblGma->text(), QString("Gamma (2,50):"));
  }

  // Goes through one save after the other in the same window, since the remembered folder and the
  // count of questions carry over from step to step.
  void slicePicturesAreSavedOnDoubleClick() {
    TMForm* form = MakeForm();
    form->show();
    const std::string dir = folder_->Path();
    // Before any processing the pictures are empty ones of the design size.
    hooks_->next_files = {QString::fromStdString(dir + "/slice")};
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QCOMPARE(hooks_->dialogs.back().title, QString("Save slice image ..."));
    QCOMPARE(hooks_->dialogs.back().filters, QStringList{"8-bit indexed bitmap (*.bmp)"});
    int w = 0, h = 0, bits = 0;
    QCOMPARE(varnock::ReadBmpInfo(dir + "/slice.bmp", &w, &h, &bits), varnock::BmpError::kNone);
    QCOMPARE(w, 256);
    QCOMPARE(h, 256);
    QCOMPARE(bits, 8);
    // After a picture is saved the path ends in a slash; after a volume export it is the folder
    // without one.
    QCOMPARE(form->ExportPath(), dir + "/");

    // An extension that is already there is kept, but it does not choose the format: the file
    // still reads as a bitmap, now with 24 bits.
    hooks_->next_files = {QString::fromStdString(dir + "/orient.png")};
    QTest::mouseDClick(form->imgb, Qt::LeftButton);
    QCOMPARE(hooks_->dialogs.back().title, QString("Save slice orientation image ..."));
    QCOMPARE(hooks_->dialogs.back().filters, QStringList{"24-bit bitmap (*.bmp)"});
    QCOMPARE(hooks_->dialogs.back().directory, QString::fromStdString(dir));
    QCOMPARE(varnock::ReadBmpInfo(dir + "/orient.png", &w, &h, &bits), varnock::BmpError::kNone);
    QCOMPARE(bits, 24);
    QVERIFY(hooks_->questions.empty());

    // An existing file: No writes nothing and keeps the folder.
    folder_->Write("other/slice.bmp", "keep");
    hooks_->answer = false;
    hooks_->next_files = {QString::fromStdString(dir + "/other/slice")};
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QCOMPARE(hooks_->questions.size(), size_t{1});
    QCOMPARE(hooks_->questions[0].text, QString("File already exists! Owerwrite?"));
    QCOMPARE(hooks_->questions[0].caption, QString("Overwrite file ..."));
    QCOMPARE(hooks_->questions[0].icon, QMessageBox::Warning);
    QCOMPARE(folder_->Read("other/slice.bmp"), std::string("keep"));
    QCOMPARE(form->ExportPath(), dir + "/");

    // Cancelling does nothing.
    hooks_->next_files = {QString()};
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QCOMPARE(hooks_->questions.size(), size_t{1});

    // A file that cannot be written is reported.
    hooks_->next_files = {QString::fromStdString(dir + "/missing-folder/s.bmp")};
    QTest::mouseDClick(form->imgb, Qt::LeftButton);
    QCOMPARE(hooks_->messages.size(), size_t{1});
    QCOMPARE(hooks_->messages[0].text,
             "Saving the image failed!\n" + QString::fromStdString(dir + "/missing-folder/s.bmp"));
    QCOMPARE(hooks_->messages[0].caption, QString("Error ..."));
    Settle();
  }

  void saveVolumeStartsTheExportAndRemembersTheFolder() {
    TMForm* form = MakeForm();
    const std::string dir = folder_->Path();
    // Writing a file is a simple way to create the folder that the export goes to.
    folder_->Write("out/.keep", "");
    // The chosen name serves as a prefix, so its ".bmp" is cut off and the job receives
    // "out/head".
    hooks_->next_files = {QString::fromStdString(dir + "/out/head.bmp")};
    form->BtnSaveVolClick();
    QCOMPARE(hooks_->dialogs.back().title,
             QString("Select folder and file name prefix (results will be stored as "
                     "'prefix_###.bmp')"));
    QCOMPARE(hooks_->dialogs.back().filters, QStringList{"8-bit indexed bitmaps (*.bmp)"});
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->exports.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(jobs_->ExportPrefixes().at(0), dir + "/out/head");
    QCOMPARE(form->ExportPath(), dir + "/out");
    // The next export and the next slice picture start in that folder.
    hooks_->next_files = {QString(), QString()};
    form->BtnSaveVolClick();
    QCOMPARE(hooks_->dialogs.back().directory, QString::fromStdString(dir + "/out"));
    QTest::mouseDClick(form->imga, Qt::LeftButton);
    QCOMPARE(hooks_->dialogs.back().directory, QString::fromStdString(dir + "/out"));
    QCOMPARE(jobs_->exports.load(), 1);

    // While a job runs the dialog is not shown.
    jobs_->gate_open = false;
    form->BtnRefrClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    // The count of dialogs so far; neither the export nor the load may raise it while the job is
    // held.
    const size_t shown = hooks_->dialogs.size();
    form->BtnSaveVolClick();
    form->BtnOpenClick(true);
    QCOMPARE(hooks_->dialogs.size(), shown);
    jobs_->gate_open = true;
    Settle();
    QCOMPARE(jobs_->exports.load(), 1);
    QCOMPARE(jobs_->loads.load(), 0);
  }

  // Checks everything the load job is given: the chosen path, the reload flag, the thread count of
  // a window made for three processors, and the request to ask about saving.
  void loadSetupTakesTheChosenFileAndReloads() {
    TMForm* form = MakeForm(3);
    hooks_->next_files = {QString::fromStdString(folder_->File("scan/setup.ini"))};
    form->BtnOpenClick(true);
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    const varnock::LoadJobParams params = jobs_->LoadParams().at(0);
    QCOMPARE(params.setup_path, folder_->File("scan/setup.ini"));
    QCOMPARE(params.reload, 1);
    QCOMPARE(params.thread_count, 3);
    QCOMPARE(params.ask_to_save, 1);
    QCOMPARE(hooks_->dialogs.back().filters,
             (QStringList{"Projection setup file (*.ini)", "All files (*.*)"}));
    // Cancelled this time, so the count of loads has to stay at one.
    hooks_->next_files = {QString()};
    form->BtnOpenClick(true);
    Settle();
    QCOMPARE(jobs_->loads.load(), 1);
  }

  void saveSetupAsksAndWrites() {
    TMForm* form = MakeForm();
    // The size in the file differs from the one set below, so reading it back tells whether the
    // file was written.
    folder_->Write("s/setup.ini", "[PATH]\npath=img\nmask=*.bmp\n[VOLUME]\nvol_size=100\n");
    const std::string setup_path = folder_->File("s/setup.ini");
    // Nothing loaded: nothing happens.
    form->MMsaveClick();
    form->MMsaveAsClick(true);
    QVERIFY(hooks_->questions.empty());
    QVERIFY(hooks_->dialogs.empty());

    // A path in the setup is what makes both save commands act; with it empty they returned above
    // without asking anything.
    varnock::GetEngineData().setup.setup_file = setup_path;
    varnock::GetEngineData().setup.vol_size = 150;
    form->SetLastPath(setup_path);
    hooks_->answer = false;
    form->MMsaveClick();
    QCOMPARE(hooks_->questions.size(), size_t{1});
    QCOMPARE(hooks_->questions[0].text,
             QString("File already exists! Do you want to overwrite it?"));
    QCOMPARE(hooks_->questions[0].caption, QString("Save setup INI ..."));
    QCOMPARE(hooks_->questions[0].icon, QMessageBox::Question);
    QVERIFY(hooks_->messages.empty());  // declining is no failure
    // The file is opened anew for each check, so the value comes from the disk and not from an
    // earlier reading.
    QCOMPARE(varnock::IniFile(setup_path).ReadString("VOLUME", "vol_size", ""), std::string("100"));
    hooks_->answer = true;
    form->MMsaveClick();
    QCOMPARE(varnock::IniFile(setup_path).ReadString("VOLUME", "vol_size", ""), std::string("150"));

    // Save as: the name gets ".ini" unless it has it in any case.
    hooks_->next_files = {QString::fromStdString(folder_->File("s/copy"))};
    form->MMsaveAsClick(true);
    QCOMPARE(hooks_->dialogs.back().title, QString("Save backprojection setup as:"));
    QCOMPARE(hooks_->dialogs.back().filters, QStringList{"Backprojection setup (*.ini)"});
    QCOMPARE(hooks_->dialogs.back().directory, QString::fromStdString(folder_->File("s")));
    QVERIFY(varnock::FileExists(folder_->File("s/copy.ini")));
    QCOMPARE(form->LastPath(), folder_->File("s/copy.ini"));
    // The test never sets the mask in the setup, only in the first file, so finding it in the copy
    // shows that "save as" carries over the other entries too.
    QCOMPARE(varnock::IniFile(folder_->File("s/copy.ini")).ReadString("PATH", "mask", ""),
             std::string("*.bmp"));
    hooks_->next_files = {QString::fromStdString(folder_->File("s/UPPER.INI"))};
    form->MMsaveAsClick(true);
    QVERIFY(varnock::FileExists(folder_->File("s/UPPER.INI")));

    // A file that cannot be written is reported with its name.
    const std::string bad = folder_->File("no-such-folder/x.ini");
    hooks_->next_files = {QString::fromStdString(bad)};
    form->MMsaveAsClick(true);
    QCOMPARE(hooks_->messages.size(), size_t{1});
    QCOMPARE(hooks_->messages[0].text, "Saving the setup failed!\n" + QString::fromStdString(bad));
    QCOMPARE(hooks_->messages[0].caption, QString("Error ..."));
    // The failed save must not change the remembered path, which still names the last file written
    // successfully.
    QCOMPARE(form->LastPath(), folder_->File("s/UPPER.INI"));
  }

  // Tries both save commands during a load and then a plain save during processing. Only the load
  // blocks them, so the kind of the running job matters and not just that there is one.
  void saveSetupIsRefusedWhileALoadRuns() {
    TMForm* form = MakeForm();
    folder_->Write("setup.ini", "[VOLUME]\nvol_size=100\n");
    varnock::GetEngineData().setup.setup_file = folder_->File("setup.ini");
    // Differs from the 100 in the file, so an unwanted save would show when the text is compared.
    varnock::GetEngineData().setup.vol_size = 300;
    jobs_->gate_open = false;
    form->ApplyFilterSettings(0);
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    form->MMsaveClick();
    // An answer is ready although no dialog should open; if one did, the hook would record it and
    // the check below would fail.
    hooks_->next_files = {QString::fromStdString(folder_->File("other.ini"))};
    form->MMsaveAsClick(true);
    QVERIFY(hooks_->Questions().empty());
    QVERIFY(hooks_->dialogs.empty());
    QCOMPARE(folder_->Read("setup.ini"), std::string("[VOLUME]\nvol_size=100\n"));
    jobs_->gate_open = true;
    Settle();
    // While processing runs, saving is allowed.
    jobs_->gate_open = false;
    form->BtnRefrClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->JobRunning(), gui_test::kWaitMs);
    hooks_->answer = true;
    form->MMsaveClick();
    QCOMPARE(hooks_->Questions().size(), size_t{1});
    jobs_->gate_open = true;
    Settle();
  }

  void helpOpensTheDocumentOrReportsItMissing() {
    // Written before the window is shown, because the configuration is read at that point. The
    // backslash has to be turned into a slash and the path taken relative to the program folder.
    folder_->Write("config.ini", "[PATH]\nhelp_path=doc\\help.html\n");
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    form->MMhelpClick();
    QCOMPARE(hooks_->messages.size(), size_t{1});
    QCOMPARE(hooks_->messages[0].text, QString("Missing help file!"));
    QCOMPARE(hooks_->messages[0].caption, QString("Error ..."));
    QCOMPARE(hooks_->messages[0].icon, QMessageBox::Warning);
    QVERIFY(hooks_->urls.empty());
    // The file is created only now. The second click finds it, so its existence is checked at
    // every click and not once at the start.
    folder_->Write("doc/help.html", "<html></html>");
    form->MMhelpClick();
    QCOMPARE(hooks_->urls.size(), size_t{1});
    QCOMPARE(hooks_->urls[0],
             QUrl::fromLocalFile(QString::fromStdString(folder_->File("doc/help.html"))));
    // About is shown modally.
    form->MMaboutClick();
    QCOMPARE(hooks_->modal_runs, 0);  // no About box exists yet
    auto about = std::make_unique<TAForm>(form);
    AForm = about.get();
    form->MMaboutClick();
    // Cleared before the box is destroyed at the end of the scope, so the global pointer never
    // refers to a dead window.
    AForm = nullptr;
  }

  // Relative paths are resolved against the program folder when read and made relative again when
  // written. "setups\a.ini" therefore becomes a full path inside the program and comes back as
  // "setups/a.ini", while "/exports" lies outside and stays absolute.
  void configPathsAreReadAtShowAndWrittenAtClose() {
    folder_->Write("config.ini",
                   "[PATH]\nlast_path=setups\\a.ini\nhelp_path=h.html\nexport_path=/exports\n");
    TMForm* form = MakeForm();
    // Building the window does not touch the file; only showing it does. Tests can therefore write
    // config.ini at any time before show().
    QVERIFY(!form->ConfigFileOpen());
    form->show();
    QCOMPARE(form->ProgramFolder(), folder_->Path() + "/");
    QCOMPARE(form->LastPath(), folder_->File("setups/a.ini"));
    QCOMPARE(form->ExportPath(), std::string("/exports"));
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(jobs_->LoadParams().at(0).setup_path, folder_->File("setups/a.ini"));
    QCOMPARE(form->SBPanel[1]->text(), QString());
    // Closing is what writes the file, so the contents are compared only afterwards.
    QVERIFY(form->close());
    QCOMPARE(
        folder_->Read("config.ini"),
        std::string("[PATH]\nlast_path=setups/a.ini\nhelp_path=h.html\nexport_path=/exports\n"));
  }

  // The load at start still runs, with an empty setup path, and closing must not create a
  // configuration that was not there before.
  void withoutConfigNothingIsWritten() {
    TMForm* form = MakeForm();
    form->show();
    QTRY_COMPARE_WITH_TIMEOUT(jobs_->loads.load(), 1, gui_test::kWaitMs);
    Settle();
    QCOMPARE(jobs_->LoadParams().at(0).setup_path, std::string());
    QVERIFY(form->close());
    QVERIFY(!varnock::FileExists(folder_->File("config.ini")));
  }
};

// Makes the main function, with the application object that widgets need, and runs the private
// slots as tests. The class is declared in this source file, so the meta-object code generated for
// it has to be included after it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
