// The projection viewer on the offscreen platform: fitting the window to the
// projection size, browsing, and the three ways of showing a projection.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QSlider>
#include <QTest>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "gui/qt/pvi_form.h"
#include "setup/engine_data.h"
#include "tests/gui/qt/gui_test_util.h"

namespace {

// count projections of w x h: original pixel (x + 7 p) & 255, filtered value
// from the given function.
template <typename Filtered>
void InstallProjections(int count, int w, int h, Filtered filtered) {
  // The caller gives the filtered value as a function of projection, column and row. Everything
  // goes into the engine's global projection set, so what is installed here stays until
  // ClearProjections() or the next installation.
  varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  const size_t pixels = static_cast<size_t>(w) * h;
  // The extra element keeps the block non-empty even when there are no pixels, and the trailing ()
  // fills it with zeros.
  set.original_block.reset(new uint8_t[pixels * count + 1]());
  set.filtered_block.reset(new int16_t[pixels * count + 1]());
  // Pointers from an earlier set would refer to a block that was just freed; entries from count
  // upwards stay null.
  set.original_image.fill(nullptr);
  set.filtered_image.fill(nullptr);
  for (int p = 0; p < count; ++p) {
    // Sorted position p lies in slot count - 1 - p, as after a load in
    // another order.
    const size_t slot = static_cast<size_t>(count - 1 - p);
    // With four projections, position 0 starts at 3 * pixels and position 3 at offset 0. Code that
    // walks the block directly instead of using the pointer table would show the wrong projection.
    set.original_image[p] = set.original_block.get() + pixels * slot;
    set.filtered_image[p] = set.filtered_block.get() + pixels * slot;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // For p = 3 and x = 5 this stores 5 + 21 = 26; sums above 255 wrap because of the mask.
        set.original_image[p][y * w + x] = static_cast<uint8_t>((x + 7 * p) & 255);
        set.filtered_image[p][y * w + x] = filtered(p, x, y);
      }
    }
  }
  set.count = count;
  set.width = w;
  set.height = h;
}

// The pointer tables are cleared together with the blocks they point into, and the zero count
// marks the set as empty.
void ClearProjections() {
  varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  set.original_block.reset();
  set.filtered_block.reset();
  set.original_image.fill(nullptr);
  set.filtered_image.fill(nullptr);
  set.count = set.width = set.height = 0;
}

// Gives the palette index, not the colour, so the tests compare grey levels directly. This is
// defined only for paletted images and for positions inside them.
int PixelIndex(const QImage& image, int x, int y) {
  return image.pixelIndex(x, y);
}

}  // namespace

// Qt Test runs each private slot below as a test of its own, with init() before and cleanup()
// after it. The form is new each time, but setup and projections are global and have to be put
// back by hand.
class ProjectionViewerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TPVForm> form_;

 private slots:
  void init() {
    // At 1.5 degrees per projection, position 3 reads 4.50 deg in the browsing test. The level
    // 1024 below is the L of the common gain test.
    varnock::GetEngineData().setup.angle_step = 1.5f;
    varnock::GetEngineData().setup.filter_norm_level = 1024;
    form_ = std::make_unique<TPVForm>();
    PVForm = form_.get();
  }

  void cleanup() {
    // The viewer is destroyed first, so the projection blocks are freed when no form is left to
    // use them.
    form_.reset();
    ClearProjections();
  }

  void DesignSizeIsTheMinimum() {
    QCOMPARE(form_->size(), QSize(331, 420));
    QCOMPARE(form_->minimumSize(), QSize(331, 420));
    QCOMPARE(form_->img->size(), QSize(300, 300));
    QCOMPARE(form_->windowTitle(), QString("Projection image viewer"));
    // Before any refresh the angle has no decimals; a refresh changes it to the form "0.00 deg".
    QCOMPARE(form_->LblAng->text(), QString("Projection (0 deg):"));
    QCOMPARE(form_->TBang->maximum(), 0);
    QCOMPARE(form_->GBimg->title(), QString(" Projection image: "));
    QCOMPARE(form_->GroupBox2->title(), QString(" Setup: "));
    QCOMPARE(form_->CBoimg->text(), QString("Original image"));
    QCOMPARE(form_->CBgainm->text(), QString("Common gain"));
    QVERIFY(!form_->CBoimg->isChecked());
    QVERIFY(!form_->CBgainm->isChecked());
    QVERIFY(form_->windowFlags() & Qt::WindowStaysOnTopHint);
    // The two hints are joined before the test, so the check fails if either button is present.
    QVERIFY(
        !(form_->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
  }

  void FirstShownCentredOverTheMainWindow() {
    QMainWindow main_window;
    main_window.setGeometry(150, 100, 640, 520);
    main_window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main_window, gui_test::kWaitMs));
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get(), gui_test::kWaitMs));
    const QPoint expected = main_window.frameGeometry().center();
    const QPoint centre = form_->frameGeometry().center();
    // One pixel of tolerance, because halving an odd width or height drops a remainder.
    QVERIFY2(std::abs(centre.x() - expected.x()) <= 1 && std::abs(centre.y() - expected.y()) <= 1,
             qPrintable(QString("%1,%2 vs %3,%4")
                            .arg(centre.x())
                            .arg(centre.y())
                            .arg(expected.x())
                            .arg(expected.y())));
    // Only the first showing places it.
    form_->hide();
    form_->move(10, 20);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get(), gui_test::kWaitMs));
    QCOMPARE(form_->pos(), QPoint(10, 20));
  }

  void WindowFitsProjectionSizes() {
    // The frame around the image takes 31 pixels across and 120 down: 512 + 31 = 543 and 384 + 120
    // = 504. For w = 120 the sum is 151, so the width stays at 331; the height has no such floor
    // in these cases.
    struct Case {
      int w, h;
      QSize window;
    } cases[] = {
        {200, 300, QSize(331, 420)},  // narrow: keeps the design width
        {300, 100, QSize(331, 220)},  // short: shrinks below the design height
        {512, 384, QSize(543, 504)},  // large: grows both ways
        {120, 80, QSize(331, 200)},
    };
    // The cases share one form, so order matters: the last one follows the largest, and the
    // minimum size must come down again before the window can shrink.
    for (const Case& k : cases) {
      form_->FitToProjectionSize(k.w, k.h);
      QCOMPARE(form_->size(), k.window);
      QCOMPARE(form_->minimumSize(), k.window);
      QCOMPARE(form_->img->size(), QSize(k.w, k.h));
      // The setup box stays at the bottom, across the window.
      QCOMPARE(form_->GroupBox2->geometry().bottom(), k.window.height() - 1 - 6);
      QCOMPARE(form_->GroupBox2->width(), k.window.width() - 16);
    }
  }

  void RefreshBrowsesTheLoadedProjections() {
    InstallProjections(4, 40, 20,
                       [](int p, int x, int) { return static_cast<int16_t>(x * 10 - p); });
    // Checked before the refresh, so that the refresh already draws the unfiltered pixels.
    form_->CBoimg->setChecked(true);
    form_->RefreshProjectionViewer();
    // Positions count from zero, so four projections end at 3.
    QCOMPARE(form_->TBang->maximum(), 3);
    QCOMPARE(form_->img->size(), QSize(40, 20));
    QCOMPARE(form_->width(), 331);
    QCOMPARE(form_->height(), 140);
    QCOMPARE(form_->LblAng->text(), QString("Projection (0.00 deg):"));
    QCOMPARE(form_->img->Picture().size(), QSize(40, 20));
    QCOMPARE(PixelIndex(form_->img->Picture(), 5, 3), 5);
    // The last position shows the last projection.
    form_->TBang->setValue(3);
    QCOMPARE(form_->LblAng->text(), QString("Projection (4.50 deg):"));
    // Moving the bar alone must redraw; no refresh is called in between. At x = 5 projection 3
    // holds 5 + 7 * 3.
    QCOMPARE(PixelIndex(form_->img->Picture(), 5, 3), 5 + 21);
    // Index and grey level are the same number in the palette, which is what lets the other tests
    // read indices as brightness.
    QCOMPARE(form_->img->Picture().color(200), qRgb(200, 200, 200));
  }

  void OriginalImageDisablesCommonGain() {
    InstallProjections(2, 16, 8,
                       [](int, int x, int) { return static_cast<int16_t>(x * 100 - 700); });
    form_->RefreshProjectionViewer();
    QVERIFY(form_->CBgainm->isEnabled());
    form_->CBoimg->setChecked(true);
    QVERIFY(!form_->CBgainm->isEnabled());
    const QImage original = form_->img->Picture();
    // A disabled check box can still be changed from code and still sends its signals, so the
    // viewer's handler really has to ignore the common gain here.
    form_->CBgainm->setChecked(true);  // greyed out and without effect
    QCOMPARE(form_->img->Picture(), original);
    QCOMPARE(PixelIndex(original, 9, 2), 9);
    form_->CBoimg->setChecked(false);
    QVERIFY(form_->CBgainm->isEnabled());
  }

  void PerImageGainSpansBlackToWhite() {
    InstallProjections(1, 32, 4,
                       [](int, int x, int y) { return static_cast<int16_t>(x * 37 - 500 + y); });
    form_->RefreshProjectionViewer();
    QVERIFY(!form_->CBoimg->isChecked());
    QVERIFY(!form_->CBgainm->isChecked());
    const QImage& picture = form_->img->Picture();
    QCOMPARE(PixelIndex(picture, 0, 0), 0);  // smallest value
    // The largest value is 31 * 37 - 500 + 3 = 650, against the smallest of -500. Either of the
    // top two levels is accepted, which leaves room for integer scaling to end one short.
    const int brightest = PixelIndex(picture, 31, 3);
    QVERIFY(brightest == 254 || brightest == 255);
    // Monotone along a row.
    for (int x = 1; x < 32; ++x)
      QVERIFY(PixelIndex(picture, x, 1) >= PixelIndex(picture, x - 1, 1));
  }

  void CommonGainClampsValuesBeyondTheLevel() {
    // L = 1024: -L black, +L white; beyond +-L black or white, never wrapped.
    const int16_t values[] = {-1024, 0, 1024, 1100, -1100, 32767, -32768, 512};
    InstallProjections(1, 8, 1, [&](int, int x, int) { return values[x]; });
    form_->CBgainm->setChecked(true);
    form_->RefreshProjectionViewer();
    const QImage& picture = form_->img->Picture();
    // The level is ((v + L) * 510) >> 12 with v held to -L..L. For v = 0 that is 522240 >> 12 =
    // 127, for v = 512 it is 191, and for v = L exactly 255.
    const int expected[] = {0, (1024 * 510) >> 12, 255, 255, 0, 255, 0, (1536 * 510) >> 12};
    for (int x = 0; x < 8; ++x) {
      QVERIFY2(PixelIndex(picture, x, 0) == expected[x], qPrintable(QString::number(x)));
    }
  }

  void ConstantFilteredImageShowsBlack() {
    // The smallest and the largest value are both 333, so there is no span to divide by when the
    // gain is worked out; the picture must still come out as index 0.
    InstallProjections(1, 10, 10, [](int, int, int) { return static_cast<int16_t>(333); });
    form_->RefreshProjectionViewer();
    const QImage& picture = form_->img->Picture();
    QCOMPARE(PixelIndex(picture, 0, 0), 0);
    QCOMPARE(PixelIndex(picture, 9, 9), 0);
  }

  void NothingLoadedDrawsNothing() {
    InstallProjections(1, 10, 10, [](int, int x, int) { return static_cast<int16_t>(x); });
    form_->RefreshProjectionViewer();
    const QImage before = form_->img->Picture();
    QVERIFY(!before.isNull());
    ClearProjections();
    // A nonzero result means that nothing was drawn. The second call also asks for a position past
    // the end.
    QCOMPARE(form_->ShowProjection(form_->img, false, false, 0), 1);
    QCOMPARE(form_->ShowProjection(form_->img, true, false, 5), 1);
    // Called directly, since the bar sends no signal when its position does not change. The
    // picture drawn earlier has to survive it.
    form_->TBangChange();
    QCOMPARE(form_->img->Picture(), before);
  }
};

// The macro supplies main() with the application object that widgets need. The .moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(ProjectionViewerTest)
#include "projection_viewer_test.moc"
