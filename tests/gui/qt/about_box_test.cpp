// The About box: its texts, Esc and clicks closing it, the links opening the
// mail and web addresses without closing it, and the hover look of the links.
#include <QApplication>
#include <QEnterEvent>
#include <QTest>
#include <memory>

#include "gui/qt/ab_form.h"
#include "gui/qt/ui_hooks.h"
#include "tests/gui/qt/gui_test_util.h"

using gui_test::kWaitMs;
using gui_test::SendHover;

// Drives a real TAForm with synthetic key, click and hover events and checks what it shows,
// whether it stays visible and which addresses it asks to open. Qt Test runs init before and
// cleanup after each test function and each data row, so no row sees another's box or recorded
// addresses.
class AboutBoxTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TAForm> box_;
  std::vector<QUrl> urls_;

  // The box stays owned by box_, so the returned pointer is good until cleanup or the next call. A
  // box not exposed within kWaitMs gives null, which callers must check before using it.
  TAForm* ShowBox() {
    box_ = std::make_unique<TAForm>();
    box_->show();
    if (!QTest::qWaitForWindowExposed(box_.get(), kWaitMs)) return nullptr;
    return box_.get();
  }

 private slots:
  void init() {
    ResetUiHooks();
    urls_.clear();
    // The hook captures this and records each address in click order.
    Hooks().open_url = [this](const QUrl& url) {
      urls_.push_back(url);
      return true;
    };
  }

  void cleanup() {
    // The box goes first, so the recording hook is still in place while it is destroyed.
    box_.reset();
    ResetUiHooks();
  }

  void showsItsTexts() {
    TAForm* box = ShowBox();
    QVERIFY(box != nullptr);
    QCOMPARE(box->size(), QSize(505, 159));
    QVERIFY(box->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(box->Label1->text(), QString("Varnock tool"));
    QVERIFY(box->Label1->font().bold());
    QCOMPARE(box->Label8->text(), QString("V1.00"));
    // QCOMPARE matches exactly, so the trailing space counts.
    QCOMPARE(box->Label3->text(), QString("14.4.2013 "));
    QVERIFY(box->Label8->font().italic());
    QVERIFY(box->Label3->font().italic());
    // pixelSize() is -1 for a font sized in points, so these checks also require sizes set in
    // pixels.
    QCOMPARE(box->Label1->font().pixelSize(), 21);
    QCOMPARE(box->Label8->font().pixelSize(), 12);
    QCOMPARE(box->Label4->text(), QString("Author: "));
    QCOMPARE(box->Label6->text(), QString("Dremholt"));
    QCOMPARE(box->Label5->text(), QString("E-mail: "));
    QCOMPARE(box->Label9->text(), QString("www: "));
    QVERIFY(!box->Image1->pixmap().isNull());
  }

  void escapeAndClicksClose_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("Esc") << "";
    QTest::newRow("title") << "Label1";
    QTest::newRow("version") << "Label8";
    QTest::newRow("date") << "Label3";
    QTest::newRow("author") << "Label6";
    QTest::newRow("logo") << "Image1";
    QTest::newRow("right panel") << "Panel2";
  }

  void escapeAndClicksClose() {
    QFETCH(QString, target);
    TAForm* box = ShowBox();
    QVERIFY(box != nullptr);
    QWidget* widget = nullptr;
    if (target == "Label1") widget = box->Label1;
    if (target == "Label8") widget = box->Label8;
    if (target == "Label3") widget = box->Label3;
    if (target == "Label6") widget = box->Label6;
    if (target == "Image1") widget = box->Image1;
    if (target == "Panel2") widget = box->Panel2;
    // A target that matches no name above takes this keyboard branch, so a new clickable row needs
    // its own line there.
    if (widget == nullptr) {
      QTest::keyClick(box, Qt::Key_A);
      QVERIFY(box->isVisible());  // other keys do nothing
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    }
    // Polls while events are processed, so the box may also close a little after the click or key.
    QTRY_VERIFY_WITH_TIMEOUT(!box->isVisible(), kWaitMs);
    QVERIFY(urls_.empty());
  }

  void linksOpenWithoutClosing() {
    TAForm* box = ShowBox();
    QVERIFY(box != nullptr);
    QTest::mouseClick(box->Label7, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseClick(box->Label10, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QVERIFY(box->isVisible());
    // A failed check returns from the test here, before urls_ is indexed past its end.
    QCOMPARE(urls_.size(), size_t{2});
    QCOMPARE(urls_[0], QUrl("mailto:" + box->Label7->text()));
    QCOMPARE(urls_[1], QUrl(QString::fromLatin1(TAForm::kProjectPage)));
  }

  void linksLightUpWhileTheMouseIsOverThem() {
    TAForm* box = ShowBox();
    QVERIFY(box != nullptr);
    // Read from the running application, so the expected resting colour follows the platform's
    // palette.
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    for (QLabel* link : {static_cast<QLabel*>(box->Label7), static_cast<QLabel*>(box->Label10)}) {
      QVERIFY(!link->font().underline());
      QCOMPARE(link->palette().color(QPalette::WindowText), text);
      SendHover(link, true);
      QVERIFY(link->font().underline());
      QCOMPARE(link->palette().color(QPalette::WindowText), QColor(0, 0, 221));
      SendHover(link, false);
      QVERIFY(!link->font().underline());
      QCOMPARE(link->palette().color(QPalette::WindowText), text);
    }
  }
};

QTEST_MAIN(AboutBoxTest)
#include "about_box_test.moc"
