// The windows on a 1366 x 768 laptop screen (the offscreen platform's screen
// set to that size): the main window of a 400^3 volume fits the screen, its
// client area scrolling to the whole layout, while the design layout, which
// the screen holds, stays exactly as it is; the tool windows open wholly on
// the screen. With VARNOCK_SCREEN_FIT_SHOT=FILE.png set, the main window of
// the 400^3 volume is photographed.
#include <QGroupBox>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "gui/qt/main_form.h"
#include "gui/qt/vv_form.h"
#include "tests/gui/qt/gui_test_util.h"

class ScreenFitTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  static QRect Room(const QWidget* window) { return window->screen()->availableGeometry(); }

 private slots:
  void init() { SetUpMainWindow(); }
  void cleanup() { TearDownMainWindow(); }

  void theScreenIsALaptops() {
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1366, 768));
  }

  void theDesignLayoutStaysWhereTheScreenHoldsIt() {
    TMForm* form = MakeForm(2);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    Settle();  // the first load (of no setup) has ended
    QCOMPARE(form->size(), form->DesignSize());
    QCOMPARE(form->Client->size(), QSize(818, 566));
    QVERIFY(!form->ClientScroll->verticalScrollBar()->isVisible());
    QVERIFY(!form->ClientScroll->horizontalScrollBar()->isVisible());
    QVERIFY(Room(form).contains(form->frameGeometry()));
  }

  void aVolumeOf400FitsTheScreenAndScrolls() {
    TMForm* form = MakeForm(2);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    Settle();  // the first load (of no setup) has ended
    form->Evoln->setText("400");
    form->ApplyGeometrySettings(false);
    // The layout as ever: the slice groups 144 pixels larger, the window
    // 288 pixels taller than at design; but the window within the screen.
    QTRY_VERIFY_WITH_TIMEOUT(Room(form).contains(form->frameGeometry()), gui_test::kWaitMs);
    QCOMPARE(form->GBsimg->size(), QSize(268 + 144, 276 + 144));
    QCOMPARE(form->Client->height(), 566 + 288);
    QVERIFY(form->height() < form->DesignSize().height() + 288);
    QVERIFY(form->ClientScroll->verticalScrollBar()->maximum() > 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!form->ClientScroll->horizontalScrollBar()->isVisible(),
                              qPrintable(QString("window %1x%2, viewport %3x%4, client %5x%6")
                                             .arg(form->width())
                                             .arg(form->height())
                                             .arg(form->ClientScroll->viewport()->width())
                                             .arg(form->ClientScroll->viewport()->height())
                                             .arg(form->Client->width())
                                             .arg(form->Client->height())),
                              gui_test::kWaitMs);
    // The bottom of the slice orientation picture can be scrolled to.
    form->ClientScroll->ensureWidgetVisible(form->GBsoimg, 0, 0);
    const QPoint bottom = form->GBsoimg->mapTo(form->ClientScroll->viewport(),
                                               QPoint(0, form->GBsoimg->height() - 1));
    QVERIFY(form->ClientScroll->viewport()->rect().contains(bottom));
    if (const char* shot = std::getenv("VARNOCK_SCREEN_FIT_SHOT")) {
      QVERIFY(form->grab().save(QString::fromLocal8Bit(shot)));
    }
    // Back to the design size: no scroll bar, the design layout.
    form->Evoln->setText("256");
    form->ApplyGeometrySettings(false);
    QTRY_COMPARE_WITH_TIMEOUT(form->size(), form->DesignSize(), gui_test::kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!form->ClientScroll->verticalScrollBar()->isVisible(),
                             gui_test::kWaitMs);
  }

  void toolWindowsOpenWhollyOnTheScreen() {
    TMForm* form = MakeForm(2);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form, gui_test::kWaitMs));
    Settle();  // the first load (of no setup) has ended
    form->Evoln->setText("64");
    form->ApplyGeometrySettings(false);
    // The main window at the top: the raycaster, taller than it, would be
    // centred on it partly above the screen.
    form->move(0, 0);
    QTRY_COMPARE_WITH_TIMEOUT(form->frameGeometry().top(), 0, gui_test::kWaitMs);
    auto raycaster = std::make_unique<TVVForm>();
    VVForm = raycaster.get();
    VVForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(VVForm, gui_test::kWaitMs));
    QVERIFY(VVForm->frameGeometry().height() > form->frameGeometry().height());
    QVERIFY2(Room(VVForm).contains(VVForm->frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4")
                            .arg(VVForm->frameGeometry().x())
                            .arg(VVForm->frameGeometry().y())
                            .arg(VVForm->frameGeometry().width())
                            .arg(VVForm->frameGeometry().height())));
    VVForm->close();
    raycaster.reset();
    VVForm = nullptr;
  }
};

QTEST_MAIN(ScreenFitTest)
#include "screen_fit_test.moc"
