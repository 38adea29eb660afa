// Looking closer in the windows on the offscreen platform, driven by mouse
// events: the slice picture zooms about the mouse and pans, stays as the
// slice renderer drew it until the user zooms, is drawn at device pixels at
// fit (no doubled 2 x 2 blocks at QT_SCALE_FACTOR=2: run once more with that
// variable set), window/level by a right-button drag and by its fields, the
// value under the mouse in the status bar (display value, attenuation), the
// orthogonal views (click, wheel, shared zoom, following a new publication)
// and the projection viewer's zoom and pixel readout.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "gui/qt/ortho_form.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/slice_look.h"
#include "setup/engine_data.h"
#include "tests/gui/qt/gui_test_util.h"

namespace {

constexpr int kN = 32;

// Display value of voxel (x, y, z) in the test volume (generation g): it
// changes along every axis, so that no two neighbours in a slice are equal.
int32_t TestValue(int x, int y, int z, int g) {
  return (x * 5 + y * 3 + z * 2 + g * 40) % 257;
}

void PublishTestVolume(int generation = 0) {
  varnock::VolumeLockGuard lock(0);
  if (varnock::ResizeVolume(kN) != 0) return;
  int32_t* values = varnock::Volume().data.get();
  for (int z = 0; z < kN; ++z) {
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        values[(static_cast<int64_t>(z) * kN + y) * kN + x] = TestValue(x, y, z, generation);
      }
    }
  }
  varnock::GetEngineData().setup.vol_size = kN;
}

void SendMouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, target->mapToGlobal(at), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

void Drag(QWidget* target, Qt::MouseButton button, QPointF from, QPointF to) {
  SendMouse(target, QEvent::MouseButtonPress, from, button, button);
  SendMouse(target, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, button);
  SendMouse(target, QEvent::MouseMove, to, Qt::NoButton, button);
  SendMouse(target, QEvent::MouseButtonRelease, to, button, Qt::NoButton);
}

void SendWheel(QWidget* target, QPointF at, int delta,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                    modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

// How many aligned 2 x 2 blocks of the image's inner part have four equal
// pixels (the outermost ring of blocks is left out: it may show the edge).
int DoubledBlocks(const QImage& image) {
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  int doubled = 0;
  for (int y = 2; y + 3 < grey.height(); y += 2) {
    for (int x = 2; x + 3 < grey.width(); x += 2) {
      const uchar* r0 = grey.constScanLine(y) + x;
      const uchar* r1 = grey.constScanLine(y + 1) + x;
      if (r0[0] == r0[1] && r0[0] == r1[0] && r0[0] == r1[1]) ++doubled;
    }
  }
  return doubled;
}

}  // namespace

class CloserLookTest : public QObject, private gui_test::MainWindowFixture {
  Q_OBJECT

 private:
  TMForm* MakeSliceForm() {
    TMForm* form = MakeForm(2);
    PublishTestVolume();
    form->TBgmaChange();  // as after a publication
    return form;
  }

 private slots:
  void init() { SetUpMainWindow(); }
  void cleanup() { TearDownMainWindow(); }

  void theSliceStaysAsDrawnUntilTheUserZooms() {
    if (qApp->devicePixelRatio() != 1.0) QSKIP("one device pixel per pixel only");
    TMForm* form = MakeSliceForm();
    QCOMPARE(form->imga->size(), QSize(kN, kN));
    QVERIFY(form->imga->View().AtRest());
    QVERIFY(!form->Look->CBwl->isChecked());
    QVERIFY(form->Look->EWwidth->text().isEmpty());
    const QImage drawn = ToQImage(form->SliceImage()).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(form->imga->grab().toImage().convertToFormat(QImage::Format_RGB32), drawn);
  }

  void wheelZoomsAboutTheMouseAndTheMiddleButtonPans() {
    TMForm* form = MakeSliceForm();
    TImageBox* box = form->imga;
    const QPointF at(10.0, 6.0);
    SendWheel(box, at, 2 * 120);
    const double scale =
        varnock::ViewTransform::kWheelFactor * varnock::ViewTransform::kWheelFactor;
    QCOMPARE(box->View().Scale(), scale);
    // The image point under the mouse stayed there.
    const varnock::ViewPoint image = box->View().ToImage({at.x(), at.y()});
    QVERIFY(std::fabs(image.x - at.x()) < 1e-9 && std::fabs(image.y - at.y()) < 1e-9);
    const varnock::ViewPoint before = box->View().Offset();
    Drag(box, Qt::MiddleButton, QPointF(20, 20), QPointF(24, 22));
    QCOMPARE(box->View().Offset().x, before.x + 4.0);
    QCOMPARE(box->View().Offset().y, before.y + 2.0);
    // F fits, 1 goes back to one pixel per pixel at the corner.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_F);
    QVERIFY(box->Fit());
    // Fitted, the picture fills its group and is scaled to it.
    QCOMPARE(box->geometry(), form->GBsimg->rect().adjusted(6, 14, -6, -6));
    QCOMPARE(box->View().Scale(), std::min(box->width(), box->height()) / double(kN));
    QTest::keyClick(box, Qt::Key_1);
    QVERIFY(box->View().AtRest());
    QCOMPARE(box->size(), QSize(kN, kN));
  }

  void aFittedSliceAtTheDevicePixelRatioHasNoDoubledPixels() {
    if (qApp->devicePixelRatio() < 2.0) QSKIP("run with QT_SCALE_FACTOR=2");
    TMForm* form = MakeSliceForm();
    form->imga->SetFit(true);
    const QImage grabbed = form->imga->grab().toImage();
    QCOMPARE(grabbed.devicePixelRatio(), qApp->devicePixelRatio());
    QCOMPARE(grabbed.width(), static_cast<int>(kN * qApp->devicePixelRatio()));
    QCOMPARE(DoubledBlocks(grabbed), 0);
    // The rest state is drawn at device pixels too.
    form->imga->SetFit(false);
    QCOMPARE(DoubledBlocks(form->imga->grab().toImage()), 0);
  }

  void aRightDragSetsWindowLevelAndTheFieldsShowIt() {
    TMForm* form = MakeSliceForm();
    TSliceLook* look = form->Look;
    const QImage plain = form->imga->grab().toImage();
    // 64 pixels to the right widen the whole range's window by a quarter of
    // the range; 32 down raise the level by an eighth.
    Drag(form->imga, Qt::RightButton, QPointF(5, 5), QPointF(69, 37));
    QVERIFY(look->CBwl->isChecked());
    QCOMPARE(look->Window().width, 256.0 + 64.0);
    QCOMPARE(look->Window().level, 128.0 + 32.0);
    QCOMPARE(look->EWwidth->text(), QString("320"));
    QCOMPARE(look->EWlevel->text(), QString("160"));
    QVERIFY(form->imga->grab().toImage() != plain);
    // Typed values, either decimal separator; text that is not a number
    // keeps the value in use.
    look->EWwidth->setText("20,5");
    look->EWlevel->setText("abc");
    QTest::keyClick(look->EWwidth, Qt::Key_Return);
    QCOMPARE(look->Window().width, 20.5);
    QCOMPARE(look->Window().level, 160.0);
    // Off: the slice picture is the renderer's again.
    look->CBwl->setChecked(false);
    QVERIFY(!look->Window().on);
    if (qApp->devicePixelRatio() == 1.0) QCOMPARE(form->imga->grab().toImage(), plain);
  }

  void theValueUnderTheMouseShowsInTheStatusBar() {
    TMForm* form = MakeSliceForm();
    QLabel* readout = form->Look->SBreadout;
    QVERIFY(readout->isHidden());
    // Column 10 of row 5 at angle 0, offset 0: voxel (10, 16, 5).
    SendMouse(form->imga, QEvent::MouseMove, QPointF(10.5, 5.5), Qt::NoButton, Qt::NoButton);
    QCOMPARE(readout->text(), QString("Voxel (10, 16, 5): %1").arg(TestValue(10, 16, 5, 0)));
    QVERIFY(!readout->isHidden());
    // Zoomed by 2 at the corner, the same place shows half the coordinates.
    SendWheel(form->imga, QPointF(0, 0), 120);
    form->imga->SetScaleAndOffset(2.0, {0.0, 0.0});
    SendMouse(form->imga, QEvent::MouseMove, QPointF(21.0, 11.0), Qt::NoButton, Qt::NoButton);
    QCOMPARE(readout->text(), QString("Voxel (10, 16, 5): %1").arg(TestValue(10, 16, 5, 0)));
    // A float volume (the FDK method's) reads in attenuation.
    {
      varnock::VolumeLockGuard lock(0);
      varnock::RealVolume& real = varnock::PublishedRealVolume();
      real.size = kN;
      real.values.assign(static_cast<size_t>(kN) * kN * kN, 0.0f);
      real.values[(static_cast<size_t>(5) * kN + 16) * kN + 10] = 0.03125f;
      real.lo = 0.0f;
      real.hi = 0.0625f;
    }
    SendMouse(form->imga, QEvent::MouseMove, QPointF(21.0, 11.0), Qt::NoButton, Qt::NoButton);
    QCOMPARE(readout->text(), QString("Voxel (10, 16, 5): 0.03125 (attenuation)"));
    // Window/level switched on now takes the attenuation range.
    form->Look->CBwl->setChecked(true);
    QCOMPARE(form->Look->Window().width, 0.0625);
    QCOMPARE(form->Look->Window().level, 0.03125);
    // The orientation picture: the voxel column under the mouse.
    SendMouse(form->imgb, QEvent::MouseMove, QPointF(3.5, 4.5), Qt::NoButton, Qt::NoButton);
    QCOMPARE(
        readout->text(),
        QString("Sum over z at (3, 4): grey %1").arg(qGray(form->imgb->Picture().pixel(3, 4))));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(form->imga, &leave);
    QVERIFY(readout->isHidden());
  }

  void orthogonalViewsFollowClicksWheelAndPublications() {
    TMForm* form = MakeSliceForm();
    form->MMortho->trigger();
    TOrthoForm* ortho = form->Look->OrthoViews();
    QVERIFY(ortho != nullptr);
    QVERIFY(ortho->isVisible());
    QCOMPARE(ortho->Model().Point(), (varnock::VoxelIndex{16, 16, 16}));
    QCOMPARE(ortho->Caption[0]->text(), QString("Axial (z = 16)"));

    // A click on the axial plane moves the point to the voxel clicked.
    TImageBox* axial = ortho->Plane[0];
    const varnock::ViewPoint w = axial->View().ToWidget({3.5, 7.5});
    QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier,
                      QPoint(std::lround(w.x), std::lround(w.y)));
    QCOMPARE(ortho->Model().Point(), (varnock::VoxelIndex{3, 7, 16}));
    // Two wheel notches on the coronal plane step its y.
    TImageBox* coronal = ortho->Plane[1];
    SendWheel(coronal, QPointF(10, 10), 2 * 120);
    QCOMPARE(ortho->Model().Point(), (varnock::VoxelIndex{3, 9, 16}));
    QCOMPARE(ortho->Caption[1]->text(), QString("Coronal (y = 9)"));
    // The coronal picture shows plane y = 9 (grey = display value with the
    // plain palette at threshold 0 and gamma 1: within one level).
    const QImage picture = coronal->Picture();
    QCOMPARE(picture.size(), QSize(kN, kN));
    QVERIFY(std::abs(qGray(picture.pixel(4, 20)) - TestValue(4, 9, 20, 0)) <= 1);
    // Ctrl+wheel zooms all three planes alike.
    SendWheel(coronal, QPointF(30, 30), 120, Qt::ControlModifier);
    QVERIFY(!coronal->Fit());
    for (TImageBox* plane : ortho->Plane) QCOMPARE(plane->View().Scale(), coronal->View().Scale());
    QVERIFY(!ortho->CBfit->isChecked());
    // A new publication (the main window refreshes its slice) shows at once.
    PublishTestVolume(1);
    form->TBgmaChange();
    QVERIFY(std::abs(qGray(ortho->Plane[1]->Picture().pixel(4, 20)) - TestValue(4, 9, 20, 1)) <= 1);
    // The value under the mouse in the window's own status bar.
    const varnock::ViewPoint over = ortho->Plane[2]->View().ToWidget({5.5, 6.5});
    SendMouse(ortho->Plane[2], QEvent::MouseMove, QPointF(over.x, over.y), Qt::NoButton,
              Qt::NoButton);
    QCOMPARE(ortho->SBreadout->text(), QString("Voxel (3, 5, 6): %1").arg(TestValue(3, 5, 6, 1)));
    // A right drag there sets the shared window/level.
    Drag(ortho->Plane[0], Qt::RightButton, QPointF(10, 10), QPointF(10, 42));
    QVERIFY(form->Look->CBwl->isChecked());
    QCOMPARE(form->Look->Window().level, 128.0 + 32.0);
    QCOMPARE(ortho->LblWindow->text(), QString("Window/level: W 256, L 160"));
  }

  void theProjectionViewerZoomsAndReadsPixels() {
    TMForm* form = MakeForm(2);
    (void)form;
    std::vector<uint8_t> original = {0, 17, 200, 255, 5, 6, 7, 8};
    std::vector<int16_t> filtered = {-50, 0, 25, 150, 1, 2, 3, 4};
    varnock::ProjectionSet& set = varnock::GetEngineData().projections;
    set.count = 1;
    set.width = 4;
    set.height = 2;
    set.original_image[0] = original.data();
    set.filtered_image[0] = filtered.data();
    TPVForm viewer;
    PVForm = &viewer;
    viewer.RefreshProjectionViewer();
    SendMouse(viewer.img, QEvent::MouseMove, QPointF(3.5, 0.5), Qt::NoButton, Qt::NoButton);
    // The brightest filtered value: grey 254 or 255 by rounding.
    const int grey = viewer.img->Picture().pixelIndex(3, 0);
    QVERIFY(grey >= 254);
    QCOMPARE(form->Look->SBreadout->text(),
             QString("Pixel (3, 0): grey %1, filtered 150").arg(grey));
    viewer.CBoimg->setChecked(true);
    SendMouse(viewer.img, QEvent::MouseMove, QPointF(1.5, 1.5), Qt::NoButton, Qt::NoButton);
    QCOMPARE(form->Look->SBreadout->text(), QString("Pixel (1, 1): grey 6"));
    SendWheel(viewer.img, QPointF(0, 0), 120);
    QCOMPARE(viewer.img->View().Scale(), varnock::ViewTransform::kWheelFactor);
    // F fits the picture into its box; 1 gives it the projection's size again.
    QTest::keyClick(viewer.img, Qt::Key_F);
    QVERIFY(viewer.img->Fit());
    QCOMPARE(viewer.img->geometry(), viewer.GBimg->rect().adjusted(8, 18, -7, -8));
    QCOMPARE(viewer.img->View().Scale(), viewer.img->width() / 4.0);
    QTest::keyClick(viewer.img, Qt::Key_1);
    QCOMPARE(viewer.img->size(), QSize(4, 2));
    set.count = 0;
    set.original_image[0] = nullptr;
    set.filtered_image[0] = nullptr;
    PVForm = nullptr;
  }
};

QTEST_MAIN(CloserLookTest)
#include "closer_look_test.moc"
