// The raycaster window on the offscreen platform: view requests from the
// controls, the labels, reset, redraws without renders, mouse, wheel and
// Escape, the export with its questions, and the export folder setting.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <memory>

#include "core/display_token.h"
#include "engine/volume.h"
#include "gui/qt/ui_hooks.h"
#include "gui/qt/vv_form.h"
#include "platform/bmp.h"
#include "platform/ini_file.h"
#include "raycaster/raycast_display.h"
#include "raycaster/render_job.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"
#include "tests/gui/qt/gui_test_util.h"

using gui_test::kWaitMs;
using gui_test::SendHover;

namespace {

// Small enough to render quickly. Its diagonal, 42, is also the saturation that init() sets, so
// the two must change together.
constexpr int kVolumeSize = 24;

// A small published volume: a ball of middle grey with a bright bar through it.
void PublishTestVolume(int n) {
  // The guard lives until the function returns, so resizing, filling, normalising and the size in
  // the setup are covered by one hold of the lock.
  varnock::VolumeLockGuard lock(0);
  // A failed resize returns before the setup is told of the new size.
  if (varnock::ResizeVolume(n) != 0) return;
  int32_t* values = varnock::Volume().data.get();
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Coordinates are taken at voxel centres and run from -0.5 to 0.5 over the cube. For n =
        // 24, x = 0 gives about -0.479 and x = 23 about +0.479, so the figure is symmetric.
        const double fx = (x + 0.5) / n - 0.5, fy = (y + 0.5) / n - 0.5, fz = (z + 0.5) / n - 0.5;
        int v = std::sqrt(fx * fx + fy * fy + fz * fz) < 0.4 ? 100 : 0;
        // There is no condition on z, so the bar runs the full depth and also sticks out of the
        // ball. With n = 24 it covers x and y from 10 to 13.
        if (std::fabs(fx) < 0.1 && std::fabs(fy) < 0.1) v = 250;
        // x runs fastest, then y, then z. The cast comes before the first product, so the index is
        // worked out in 64 bits.
        values[(static_cast<int64_t>(z) * n + y) * n + x] = v;
      }
    }
  }
  // Normalised after the whole cube is filled, since the routine gets the complete array with its
  // n * n * n values.
  varnock::NormaliseVolume(values, static_cast<int64_t>(n) * n * n);
  varnock::GetEngineData().setup.vol_size = n;
}

void SendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // button is the one that changed and buttons is the state after the event: a release no longer
  // lists its own button in buttons, and a move passes NoButton with the held ones.
  QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, buttons,
                    modifiers);
  // sendEvent() delivers at once, so a test can read the bars directly after the call.
  QApplication::sendEvent(target, &event);
}

// One notch of a usual wheel is 120. The vertical turn and the sideways scroll go into the two
// parts of the angle delta; the pixel delta stays empty.
void SendWheel(QWidget* target, int delta, int sideways = 0) {
  const QPoint at(target->width() / 2, target->height() / 2);
  QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(),
                    QPoint(sideways, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QApplication::sendEvent(target, &event);
}

// The render job's view state as the setup file reader leaves it.
void SetRenderedViewState(const varnock::RaycastRequest& request,
                          const varnock::PostFilterSettings& settings) {
  // The request and the post-filter settings are written under one hold of the display token. The
  // guard gives it back at the end of the function.
  varnock::DisplayTokenGuard token(5);
  varnock::LastRenderedRequest() = request;
  varnock::PostFilterSettings& post = varnock::PostFilter();
  // Copied field by field, so whatever else the shared post-filter object holds is left as it is.
  post.postfilt_gamma = settings.postfilt_gamma;
  post.postfilt_saturation = settings.postfilt_saturation;
  post.postfilt_saturation_fixed = settings.postfilt_saturation_fixed;
  post.postfilt_mode = settings.postfilt_mode;
}

// Two requests for the same view (the slot flag aside).
bool SameView(const varnock::RaycastRequest& a, const varnock::RaycastRequest& b) {
  // Floats are compared exactly. That suits a request that was handed on unchanged, but not one
  // worked out again with rounding. Thread count and image size take part too, so a resized image
  // counts as another view.
  return a.mode == b.mode && a.mode_value == b.mode_value && a.mode_depth == b.mode_depth &&
         a.thread_count == b.thread_count && a.image_width == b.image_width &&
         a.image_height == b.image_height && a.prefilt_treshold == b.prefilt_treshold &&
         a.prefilt_cutoff == b.prefilt_cutoff && a.camera_z_ang == b.camera_z_ang &&
         a.camera_y_ang == b.camera_y_ang && a.camera_x_ang == b.camera_x_ang &&
         a.camera_x_pos == b.camera_x_pos && a.camera_z_pos == b.camera_z_pos &&
         a.camera_scale == b.camera_scale && a.clipper_x_min == b.clipper_x_min &&
         a.clipper_x_max == b.clipper_x_max && a.clipper_y_min == b.clipper_y_min &&
         a.clipper_y_max == b.clipper_y_max && a.clipper_z_min == b.clipper_z_min &&
         a.clipper_z_max == b.clipper_z_max;
}

// Returns a copy taken under the display token, so callers can compare it after the token is given
// back. The varnock:: prefix in the body is needed, as the plain name would call this function
// again.
varnock::RaycastRequest LastRenderedRequest() {
  varnock::DisplayTokenGuard token(5);
  return varnock::LastRenderedRequest();
}

}  // namespace

// Each test gets a new form in init(), set to the same starting view. The volume is built once and
// shared. Hooks, setup size and the last rendered request are global, so init() sets them again in
// case the test before changed them.
class RaycasterFormTest : public QObject {
  Q_OBJECT

 private:
  // Owns the window. VVForm is set to the same object in init() without owning it.
  std::unique_ptr<TVVForm> form_;

  TVVForm* Form() { return form_.get(); }
  void ShowAndWaitForRender() {
    // Waits for the first render only; later control changes need WaitForLastRequestShown(). A
    // failed check in here leaves just this helper, and the calling test goes on.
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get(), kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(form_->RendersReceived() > 0, kWaitMs);
  }
  // Waits until the window has drawn the render of the last request it
  // submitted. When that request differs from every one before it, no
  // render-done notice is left on its way afterwards.
  void WaitForLastRequestShown() {
    // Compares views instead of counting renders, because the number of renders received need not
    // match the number of requests submitted. The macro runs the event loop while it waits, so
    // notices can arrive.
    QTRY_VERIFY_WITH_TIMEOUT(SameView(form_->LastNoticedRender(), form_->LastSubmittedRequest()),
                             kWaitMs);
    // Handles what is still queued, so that a test can take its counters from a quiet window.
    QCoreApplication::processEvents();
  }

 private slots:
  void initTestCase() {
    // Runs once, before the first test. The store has to exist before a volume can be published
    // into it.
    varnock::InitVolumeStore();
    PublishTestVolume(kVolumeSize);
  }

  void init() {
    // Hooks are global; a replacement left by an earlier test would answer this test's dialogs.
    ResetUiHooks();
    // Some tests set another size in the setup without rebuilding the volume, so the real one is
    // put back here.
    varnock::GetEngineData().setup.vol_size = kVolumeSize;
    form_ = std::make_unique<TVVForm>();
    VVForm = form_.get();
    // Start from the rest positions a loaded setup would give.
    varnock::RaycastRequest request{};
    // The braces above set the request's fields to zero. The ones filled in here are those whose
    // rest position is not zero, such as an open cutoff and clipping maxima of 100 percent.
    request.prefilt_cutoff = 256;
    request.clipper_x_max = request.clipper_y_max = request.clipper_z_max = 100;
    request.camera_scale = 0.35f;
    request.mode_value = 128;
    request.mode_depth = 5;
    varnock::PostFilterSettings settings;
    settings.postfilt_gamma = 1.0f;
    settings.postfilt_saturation = 42;  // ceil(sqrt(3 * 24^2)) = 42, the diagonal
    SetRenderedViewState(request, settings);
    // Takes the state just written as the snapshot, so it has to come after
    // SetRenderedViewState(). With false it would go back to an earlier snapshot instead.
    form_->ResetToConfig(true);
    QCoreApplication::processEvents();
  }

  void cleanup() {
    // The window goes first and the pending events are run next, while the test's hooks are still
    // in place; the hooks are reset last.
    form_.reset();
    QCoreApplication::processEvents();
    ResetUiHooks();
  }

  // ---- requests and labels -------------------------------------------------

  void DesignCaptionsRangesAndPositions() {
    TVVForm fresh;  // no view applied yet
    // A plain new form is used because init() has already applied a view to the fixture's form,
    // which fills in the empty brackets of the captions checked below.
    QCOMPARE(fresh.windowTitle(), QString("Voxel volume raycaster"));
    QCOMPARE(fresh.GBimg->title(), QString(" Voxel volume: "));
    QCOMPARE(fresh.img->size(), QSize(300, 300));
    const struct {
      QLabel* label;
      const char* caption;
    } labels[] = {
        {fresh.LblTrs, "Treshold ():"},
        {fresh.LblCut, "Cutoff ():"},
        {fresh.LblXlim, "Volume X limits ():"},
        {fresh.LblYlim, "Volume Y limits ():"},
        {fresh.LblZlim, "Volume Z limits ():"},
        {fresh.LblCxa, "Camera X angle ():"},
        {fresh.LblCya, "Camera Y angle ():"},
        {fresh.LblCza, "Camera Z angle ():"},
        {fresh.LblCscl, "Scale ():"},
        {fresh.LblCxpos, "Camera position ():"},
        {fresh.LblMode, "Ray mode:"},
        {fresh.LblMdTrs, "Treshold ():"},
        {fresh.LblMdDepth, "Depth ():"},
        {fresh.LblGma, "Gamma (1.00):"},  // the post-filter is applied at creation
        {fresh.LblPfSat, "Saturation ():"},
        {fresh.LblPfMode, "Display mode:"},
        {fresh.LblCore, "Threads count:"},
    };
    for (const auto& k : labels) QCOMPARE(k.label->text(), QString(k.caption));

    // Bars hold whole numbers: angles in thousandths of a degree, scale in hundredths, gamma in
    // tenths. Position 35 of the scale bar therefore means 0.35, and 10 of the gamma bar means
    // 1.0.
    const struct {
      QSlider* bar;
      int minimum, maximum, position;
    } bars[] = {
        {fresh.TBtrs, 0, 254, 0},          {fresh.TBcut, 2, 256, 256},
        {fresh.TBclXmin, 0, 100, 0},       {fresh.TBclXmax, 0, 100, 100},
        {fresh.TBclYmin, 0, 100, 0},       {fresh.TBclYmax, 0, 100, 100},
        {fresh.TBclZmin, 0, 100, 0},       {fresh.TBclZmax, 0, 100, 100},
        {fresh.TBcXa, -180000, 180000, 0}, {fresh.TBcYa, -180000, 180000, 0},
        {fresh.TBcZa, -180000, 180000, 0}, {fresh.TBcScl, 10, 200, 35},
        {fresh.TBcXpos, -1024, 1024, 0},   {fresh.TBcZpos, -1024, 1024, 0},
        {fresh.TBmdTrs, 0, 255, 0},        {fresh.TBmdDepth, 1, 2, 1},
        {fresh.TBgma, 1, 50, 10},          {fresh.TBpfSat, 2, 2, 2},
    };
    for (const auto& k : bars) {
      // The object name in the message tells which bar differs, as the loop line is the same for
      // each row.
      QVERIFY2(k.bar->minimum() == k.minimum && k.bar->maximum() == k.maximum &&
                   k.bar->value() == k.position,
               qPrintable(k.bar->objectName()));
    }

    QCOMPARE(fresh.CBmode->count(), 3);
    QCOMPARE(fresh.CBmode->itemText(0), QString("Full raycast"));
    QCOMPARE(fresh.CBmode->itemText(1), QString("Start ray at x>treshold, cast until max depth"));
    QCOMPARE(fresh.CBmode->itemText(2), QString("Start ray at x>treshold, cast only x>treshold"));
    QCOMPARE(fresh.CBmode->currentIndex(), 0);
    QCOMPARE(fresh.CBpfMode->count(), 2);
    QCOMPARE(fresh.CBpfMode->itemText(0), QString("Positive"));
    QCOMPARE(fresh.CBpfMode->itemText(1), QString("Negative"));
    QCOMPARE(fresh.CBpfMode->currentIndex(), 0);
    QCOMPARE(fresh.CBpfSatFix->text(), QString("Fixed"));
    QCOMPARE(fresh.CBdbnd->text(), QString("Draw bounds"));
    QCOMPARE(fresh.CBxyz->text(), QString("Draw [x,y,z]"));
    for (QCheckBox* box : {fresh.CBpfSatFix, fresh.CBdbnd, fresh.CBxyz}) QVERIFY(!box->isChecked());
    QCOMPARE(fresh.BtnRst->text(), QString("Reset"));
    QCOMPARE(fresh.MIexport->text(), QString("Export image"));
    QCOMPARE(fresh.MIresetView->text(), QString("Reset to default view"));
    QCOMPARE(fresh.MIresetConfig->text(), QString("Reset to initial config"));
    QCOMPARE(fresh.PC1->tabText(fresh.PC1->currentIndex()), QString("Post-filter"));
    QStringList tabs;
    for (int i = 0; i < fresh.PC1->count(); ++i) tabs << fresh.PC1->tabText(i);
    // Sorted before the comparison, so the test fixes which tabs exist but not their order.
    tabs.sort();
    QCOMPARE(tabs, QStringList({"Camera", "Clipping", "Mode", "Post-filter", "Pre-filter"}));
  }

  void CrossedClipPairIsOrderedInRequestAndLabel() {
    // The window has to be visible, because a hidden one submits no requests to look at.
    ShowAndWaitForRender();
    Form()->TBclXmin->setValue(60);
    Form()->TBclXmax->setValue(30);
    // The bars keep the positions the user gave them; only the values taken from them are put in
    // order.
    QCOMPARE(Form()->TBclXmin->value(), 60);
    QCOMPARE(Form()->TBclXmax->value(), 30);
    QCOMPARE(Form()->LastSubmittedRequest().clipper_x_min, 30.0f);
    QCOMPARE(Form()->LastSubmittedRequest().clipper_x_max, 60.0f);
    QCOMPARE(Form()->LblXlim->text(), QString("Volume X limits (30% to 60%):"));
    // The other two pairs likewise, each on its own.
    Form()->TBclYmin->setValue(80);
    Form()->TBclYmax->setValue(20);
    Form()->TBclZmin->setValue(5);
    Form()->TBclZmax->setValue(95);
    // A reference is enough here, as no control changes between this line and the checks.
    const varnock::RaycastRequest& r = Form()->LastSubmittedRequest();
    QCOMPARE(r.clipper_y_min, 20.0f);
    QCOMPARE(r.clipper_y_max, 80.0f);
    QCOMPARE(r.clipper_z_min, 5.0f);
    QCOMPARE(r.clipper_z_max, 95.0f);
    // The X pair is looked at again, to show that moving the Y and Z bars did not disturb it.
    QCOMPARE(r.clipper_x_min, 30.0f);
    QCOMPARE(Form()->LblYlim->text(), QString("Volume Y limits (20% to 80%):"));
    QCOMPARE(Form()->LblZlim->text(), QString("Volume Z limits (5% to 95%):"));
    QCOMPARE(Form()->TBclYmin->value(), 80);
  }

  void RequestCarriesEveryControl() {
    ShowAndWaitForRender();
    Form()->TBtrs->setValue(12);
    Form()->TBcut->setValue(200);
    Form()->TBcXa->setValue(45500);
    Form()->TBcYa->setValue(-1000);
    Form()->TBcZa->setValue(90000);
    Form()->TBcScl->setValue(50);
    Form()->TBcXpos->setValue(512);
    Form()->TBcZpos->setValue(-256);
    Form()->TBmdTrs->setValue(77);
    Form()->CBmode->setCurrentIndex(2);
    // setCurrentIndex() does not send activated(), the signal of a user's choice. The explicit
    // call makes sure that the mode is part of the last request.
    Form()->ApplyView();
    const varnock::RaycastRequest& r = Form()->LastSubmittedRequest();
    QCOMPARE(r.prefilt_treshold, 12);
    QCOMPARE(r.prefilt_cutoff, 200);
    // Bar units become degrees by a factor of 0.001: 45500 gives 45.5, and -1000 gives -1.
    QCOMPARE(r.camera_x_ang, static_cast<float>(45500 * 0.001));
    QCOMPARE(r.camera_y_ang, -1.0f);
    QCOMPARE(r.camera_z_ang, 90.0f);
    QCOMPARE(r.camera_scale, static_cast<float>(50 * 0.01));
    QCOMPARE(r.camera_x_pos, 512.0f);
    QCOMPARE(r.camera_z_pos, -256.0f);
    QCOMPARE(r.mode, 2);
    QCOMPARE(r.mode_value, 77);
    // The render size follows the image control, not a fixed format.
    QCOMPARE(r.image_width, Form()->img->width());
    QCOMPARE(r.image_height, Form()->img->height());
    // The label shows whole degrees, so 45.5 reads 46, while the request keeps the fraction.
    QCOMPARE(Form()->LblCxa->text(), QString("Camera X angle (46 deg):"));
    QCOMPARE(Form()->LblCya->text(), QString("Camera Y angle (-1 deg):"));
    QCOMPARE(Form()->LblCza->text(), QString("Camera Z angle (90 deg):"));
    // Shifts are shown relative to 1024: 512 is 50% and -256 is -25%.
    QCOMPARE(Form()->LblCxpos->text(), QString("Camera position (x=50%, z=-25%):"));
    QCOMPARE(Form()->LblCscl->text(), QString("Camera scale (0.50):"));
    QCOMPARE(Form()->LblTrs->text(), QString("Treshold (12):"));
    QCOMPARE(Form()->LblCut->text(), QString("Cutoff (200):"));
    QCOMPARE(Form()->LblMdTrs->text(), QString("Treshold (77):"));
    QCOMPARE(
        Form()->GBimg->title(),
        QString(" Voxel volume (%1x%2):").arg(Form()->img->width()).arg(Form()->img->height()));
  }

  void ThreadListAloneStartsNoRender() {
    ShowAndWaitForRender();
    WaitForLastRequestShown();
    // Counted only after the window is quiet, so that a late request from showing it is not blamed
    // on the thread list.
    const int submitted = Form()->SubmittedRequests();
    Form()->CBcore->setCurrentIndex(0);
    // Changing the index from code does not send this signal, so it is sent by hand.
    emit Form()->CBcore->activated(0);  // as if the user picked it
    QCoreApplication::processEvents();
    QCOMPARE(Form()->SubmittedRequests(), submitted);
    Form()->TBtrs->setValue(2);
    // The threshold bar stood at 0, so this is a real change and gives exactly one request. That
    // request picks up the thread choice made before: entry 0 means one thread.
    QCOMPARE(Form()->SubmittedRequests(), submitted + 1);
    QCOMPARE(Form()->LastSubmittedRequest().thread_count, 1);
  }

  void ThreadListHoldsOneEntryPerProcessor() {
    QVERIFY(Form()->CBcore->count() >= 1);
    QCOMPARE(Form()->CBcore->itemText(0), QString("1 thread"));
    // The last entry, with the most threads, is chosen at the start. Its number depends on the
    // machine, so the test compares it with the count.
    QCOMPARE(Form()->CBcore->currentIndex(), Form()->CBcore->count() - 1);
    if (Form()->CBcore->count() > 1) QCOMPARE(Form()->CBcore->itemText(1), QString("2 threads"));
  }

  void GammaDisplayModeAndOverlaysRedrawWithoutRender() {
    ShowAndWaitForRender();
    // Turned, so that none of the three axes points at the viewer.
    Form()->TBcXa->setValue(30000);
    Form()->TBcZa->setValue(30000);  // a view unlike any before it
    // Without this wait, a render still under way could raise the counters that are compared at
    // the end of the test.
    WaitForLastRequestShown();
    QCOMPARE(Form()->LastNoticedRender().camera_x_ang, 30.0f);
    QCOMPARE(Form()->LastNoticedRender().camera_z_ang, 30.0f);
    // The render job's own record and the window's record must name the same view, or the picture
    // copied below could belong to an older one.
    QVERIFY(SameView(LastRenderedRequest(), Form()->LastNoticedRender()));  // the front image
    const int submitted = Form()->SubmittedRequests();
    const int renders = Form()->RendersReceived();
    // Kept as an object of its own, because the window's bitmap is drawn over by the next redraw.
    const varnock::Rgb24Image positive = Form()->img->Bitmap();
    QVERIFY(positive.width > 0);

    int redraws = Form()->Redraws();
    Form()->CBpfMode->setCurrentIndex(1);
    // As with the thread list, the index change needs its user signal sent by hand.
    emit Form()->CBpfMode->activated(1);
    // A redraw does not have to happen within the call, so the test waits for it. The exact count
    // also fails if one change were to draw twice.
    QTRY_COMPARE_WITH_TIMEOUT(Form()->Redraws(), redraws + 1, kWaitMs);
    // Negative display with gamma 1.0 shows 255 - v.
    const varnock::Rgb24Image& negative = Form()->img->Bitmap();
    // Every seventh pixel in both directions is enough to catch a wrong mapping and keeps the
    // number of comparisons low.
    for (int y = 0; y < positive.height; y += 7) {
      for (int x = 0; x < positive.width; x += 7) {
        // No overlay is drawn yet and the picture is grey, so one colour channel stands for the
        // pixel: 100 must have become 155.
        QCOMPARE(negative.Pixel(x, y) & 0xFF, 255 - (positive.Pixel(x, y) & 0xFF));
      }
    }

    redraws = Form()->Redraws();
    Form()->TBgma->setValue(20);
    QCOMPARE(Form()->LblGma->text(), QString("Gamma (2.00):"));
    QTRY_COMPARE_WITH_TIMEOUT(Form()->Redraws(), redraws + 1, kWaitMs);

    redraws = Form()->Redraws();
    Form()->CBdbnd->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(Form()->Redraws(), redraws + 1, kWaitMs);
    redraws = Form()->Redraws();
    Form()->CBxyz->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(Form()->Redraws(), redraws + 1, kWaitMs);
    // The outline and the axes are drawn in lime, blue and red.
    bool lime = false, blue = false, red = false;
    const varnock::Rgb24Image& drawn = Form()->img->Bitmap();
    // Exact colours are looked for while negative display and gamma 2.0 are still on, so the
    // overlays must be drawn without passing through the post-filter.
    for (int y = 0; y < drawn.height; ++y) {
      for (int x = 0; x < drawn.width; ++x) {
        lime |= drawn.Pixel(x, y) == varnock::kLime;
        blue |= drawn.Pixel(x, y) == varnock::kOverlayBlue;
        red |= drawn.Pixel(x, y) == varnock::kRed;
      }
    }
    QVERIFY2(lime && blue && red, qPrintable(QString("%1 %2 %3").arg(lime).arg(blue).arg(red)));

    // A render started by mistake would have arrived by now.
    QTest::qWait(100);
    // Both counts matter: the first shows that nothing was asked for, the second that no picture
    // came in unasked.
    QCOMPARE(Form()->SubmittedRequests(), submitted);
    QCOMPARE(Form()->RendersReceived(), renders);
  }

  void HiddenWindowSendsNothingAndShowingRenders() {
    QVERIFY(!Form()->isVisible());
    // Setting the bar already runs its handler, and ApplyView() is called on top of that; neither
    // may submit while the window is hidden.
    Form()->TBtrs->setValue(4);
    Form()->ApplyView();  // as the main window does on every volume refresh
    QCOMPARE(Form()->SubmittedRequests(), 0);
    // The labels still follow the controls.
    QCOMPARE(Form()->LblTrs->text(), QString("Treshold (4):"));
    QTest::qWait(100);
    QCOMPARE(Form()->RendersReceived(), 0);
    ShowAndWaitForRender();
    QVERIFY(Form()->SubmittedRequests() > 0);
    // The first request after showing must carry the change made while hidden. Nothing is queued
    // for it: the view is read from the controls at that moment.
    QCOMPARE(Form()->LastSubmittedRequest().prefilt_treshold, 4);
    Form()->hide();
    // Hiding the window again stops requests just as before the first showing.
    const int submitted = Form()->SubmittedRequests();
    Form()->ApplyView();
    QCOMPARE(Form()->SubmittedRequests(), submitted);
  }

  void CaptionShowsRenderTimeUnlessZero() {
    const QString before = Form()->windowTitle();
    // The handler is called directly, so the times are fixed numbers and no render has to finish.
    // A time of 0 leaves the caption as it was.
    Form()->RenderDone(0, 0);
    QCOMPARE(Form()->windowTitle(), before);
    Form()->RenderDone(1, 25);  // only wparam 0 is handled
    QCOMPARE(Form()->windowTitle(), before);
    Form()->RenderDone(0, 17);
    QCOMPARE(Form()->windowTitle(), QString("Voxel volume raycaster (17ms)"));
  }

  // ---- reset -------------------------------------------------------------------

  void ResetBeforeAnySnapshotGoesToLowestPositions() {
    // This form has not been given ResetToConfig(true), so it holds no snapshot to return to. The
    // bars are moved off their starting positions first, so that the reset has something to do.
    TVVForm fresh;
    fresh.TBtrs->setValue(30);
    fresh.TBclXmin->setValue(20);
    fresh.TBcXa->setValue(-5000);
    fresh.TBcScl->setValue(80);
    fresh.TBcZpos->setValue(-300);
    fresh.TBgma->setValue(25);
    fresh.CBpfSatFix->setChecked(true);
    fresh.CBpfMode->setCurrentIndex(1);
    fresh.CBmode->setCurrentIndex(2);
    // Stretches the saturation and depth bars to the volume diagonal of 42. Before this they end
    // at 2, and the values 30 and 20 set below would be cut off.
    fresh.ApplyView();
    fresh.TBpfSat->setValue(30);
    fresh.TBmdDepth->setValue(20);
    fresh.ResetToConfig(false);
    QCOMPARE(fresh.TBtrs->value(), 0);
    QCOMPARE(fresh.TBcut->value(), 2);
    // The result is that of a snapshot full of zeros held to each bar's range. Angles and shifts
    // go to 0 although their minimum is negative, while cutoff, scale and gamma stop at their
    // minima of 2, 10 and 1.
    for (QSlider* bar : {fresh.TBclXmin, fresh.TBclXmax, fresh.TBclYmin, fresh.TBclYmax,
                         fresh.TBclZmin, fresh.TBclZmax, fresh.TBcXa, fresh.TBcYa, fresh.TBcZa,
                         fresh.TBcXpos, fresh.TBcZpos, fresh.TBmdTrs}) {
      QCOMPARE(bar->value(), 0);
    }
    QCOMPARE(fresh.TBcScl->value(), 10);
    QCOMPARE(fresh.TBgma->value(), 1);
    QCOMPARE(fresh.TBmdDepth->value(), fresh.TBmdDepth->minimum());
    QCOMPARE(fresh.TBpfSat->value(), fresh.TBpfSat->minimum());
    QVERIFY(!fresh.CBpfSatFix->isChecked());
    QCOMPARE(fresh.CBpfMode->currentIndex(), 0);
    QCOMPARE(fresh.CBmode->currentIndex(), 0);
    // Position 1 in tenths; the label has to follow a reset as it follows a user's change.
    QCOMPARE(fresh.LblGma->text(), QString("Gamma (0.10):"));
  }

  void ResetWithSnapshotTakesTheLoadedSettings() {
    varnock::GetEngineData().setup.vol_size = 128;  // diagonal ceil(sqrt(49152)) = 222
    TVVForm fresh;                                  // power-curve bars still at their design ranges
    varnock::RaycastRequest request{};
    request.prefilt_treshold = 10;
    request.prefilt_cutoff = 250;
    request.clipper_x_min = 10.4f;
    // Chosen just below and exactly on a half: 10.4 becomes 10 and 90.5 becomes 91.
    request.clipper_x_max = 90.5f;
    request.clipper_y_min = 0;
    request.clipper_y_max = 100;
    request.clipper_z_min = 20;
    request.clipper_z_max = 70;
    // In thousandths of a degree this is 12345.6, which rounds to 12346; the Z angle of -90249.6
    // rounds to -90250.
    request.camera_x_ang = 12.3456f;
    request.camera_y_ang = -45.0f;
    request.camera_z_ang = -90.2496f;
    request.camera_scale = 0.35f;
    // A half on the negative side: rounding upward gives -100, where rounding away from zero would
    // give -101.
    request.camera_x_pos = -100.5f;
    request.camera_z_pos = 33.0f;
    request.mode = 1;
    request.mode_value = 140;
    request.mode_depth = 5;
    varnock::PostFilterSettings settings;
    settings.postfilt_gamma = 1.5f;
    settings.postfilt_saturation = 222;
    settings.postfilt_saturation_fixed = 1;
    settings.postfilt_mode = 1;
    SetRenderedViewState(request, settings);
    // Has to widen the two power-curve bars to the diagonal before placing them. In the design
    // range, which ends at 2, the depth of 5 and the saturation of 222 would be lost.
    fresh.ResetToConfig(true);
    QCOMPARE(fresh.TBtrs->value(), 10);
    QCOMPARE(fresh.TBcut->value(), 250);
    QCOMPARE(fresh.TBclXmin->value(), 10);
    QCOMPARE(fresh.TBclXmax->value(), 91);  // halves round upward
    QCOMPARE(fresh.TBclZmin->value(), 20);
    QCOMPARE(fresh.TBclZmax->value(), 70);
    QCOMPARE(fresh.TBcXa->value(), 12346);
    QCOMPARE(fresh.TBcYa->value(), -45000);
    QCOMPARE(fresh.TBcZa->value(), -90250);
    QCOMPARE(fresh.TBcScl->value(), 35);
    QCOMPARE(fresh.TBcXpos->value(), -100);
    QCOMPARE(fresh.TBcZpos->value(), 33);
    QCOMPARE(fresh.CBmode->currentIndex(), 1);
    QCOMPARE(fresh.TBmdTrs->value(), 140);
    QCOMPARE(fresh.TBgma->value(), 15);
    QVERIFY(fresh.CBpfSatFix->isChecked());
    QCOMPARE(fresh.CBpfMode->currentIndex(), 1);
    // The stored depth and saturation survive, even on the first load.
    QCOMPARE(fresh.TBpfSat->maximum(), 222);
    QCOMPARE(fresh.TBmdDepth->maximum(), 222);
    // Read through PowerBarValue(), because on these bars the position is not the value.
    QCOMPARE(TVVForm::PowerBarValue(fresh.TBmdDepth), 5);
    QCOMPARE(TVVForm::PowerBarValue(fresh.TBpfSat), 222);
    QCOMPARE(fresh.LblMdDepth->text(), QString("Depth (5):"));
    QCOMPARE(fresh.LblPfSat->text(), QString("Saturation (222):"));
    QCOMPARE(fresh.LblGma->text(), QString("Gamma (1.50):"));

    // Reset returns there after changes; it takes no new snapshot.
    fresh.TBcXa->setValue(0);
    fresh.TBtrs->setValue(0);
    varnock::RaycastRequest other{};
    // Replaces the shared state with other values. If the reset below read it again instead of
    // using the snapshot, the angle would be 0 and not 12346.
    SetRenderedViewState(other, varnock::PostFilterSettings{});
    fresh.ResetToConfig(false);
    QCOMPARE(fresh.TBcXa->value(), 12346);
    QCOMPARE(fresh.TBtrs->value(), 10);
  }

  void DefaultViewKeepsTheScale() {
    Form()->TBcXa->setValue(1000);
    Form()->TBcYa->setValue(2000);
    Form()->TBcZa->setValue(3000);
    Form()->TBcXpos->setValue(100);
    Form()->TBcZpos->setValue(-100);
    Form()->TBcScl->setValue(77);
    // Triggers the menu action itself, so its connection is tested without opening the menu.
    Form()->MIresetView->trigger();
    for (QSlider* bar :
         {Form()->TBcXa, Form()->TBcYa, Form()->TBcZa, Form()->TBcXpos, Form()->TBcZpos}) {
      QCOMPARE(bar->value(), 0);
    }
    QCOMPARE(Form()->TBcScl->value(), 77);
    Form()->TBcXa->setValue(1000);
    // A double click on the image does the same as the menu entry. The event is sent alone,
    // without the press and release that come before it from a real mouse.
    SendMouse(Form()->img, QEvent::MouseButtonDblClick, QPoint(20, 20), Qt::LeftButton,
              Qt::LeftButton);
    QCOMPARE(Form()->TBcXa->value(), 0);
  }

  // ---- power-curve bars --------------------------------------------------------------

  void PowerBarValuesAtBothEnds() {
    QSlider bar(Qt::Horizontal);
    // This is the range the bars get for a volume of 200, with a diagonal of 347. At both ends
    // position and value agree.
    bar.setRange(2, 347);
    bar.setValue(2);
    QCOMPARE(TVVForm::PowerBarValue(&bar), 2);
    bar.setValue(347);
    QCOMPARE(TVVForm::PowerBarValue(&bar), 347);
    // Fine steps at the low end: one step above the minimum moves by less than one.
    bar.setValue(3);
    QVERIFY(TVVForm::PowerBarValue(&bar) <= 3);
    // Positions for values: both ends, below the minimum, beyond the maximum.
    TVVForm::SetPowerBarPosition(&bar, 347);
    QCOMPARE(bar.value(), 347);
    TVVForm::SetPowerBarPosition(&bar, 2);
    QCOMPARE(bar.value(), 2);
    TVVForm::SetPowerBarPosition(&bar, 1000);
    QCOMPARE(bar.value(), 347);
    // Moves the bar away first; otherwise it would already stand at 2 from the earlier check, and
    // the next call would prove nothing.
    bar.setValue(100);
    TVVForm::SetPowerBarPosition(&bar, 0);
    QCOMPARE(bar.value(), 2);
    // Round trips in the middle.
    for (int value : {5, 40, 100, 200, 300}) {
      TVVForm::SetPowerBarPosition(&bar, value);
      // Positions are whole numbers, and near the top one step moves the value by about 1.4, so a
      // value need not come back exactly.
      QVERIFY2(std::abs(TVVForm::PowerBarValue(&bar) - value) <= 2,
               qPrintable(QString::number(value)));
    }
    // A bar whose minimum equals its maximum gives its minimum.
    QSlider single(Qt::Horizontal);
    // With m = M the curve's a is 1 and the divisor 1 - a is 0, so such a bar needs a path of its
    // own. It is the saturation bar's real state before a volume size is known.
    single.setRange(2, 2);
    QCOMPARE(TVVForm::PowerBarValue(&single), 2);
    TVVForm::SetPowerBarPosition(&single, 50);
    QCOMPARE(single.value(), 2);
  }

  void PowerBarCurveValues() {
    // v = trunc((p / M)^1.4 A + B + 0.5) with a = (m / M)^1.4, A = (M - m) / (1 - a),
    // B = m - a A, and back: p = trunc(((v - B) / A)^(1 / 1.4) M + 0.5).
    const struct {
      // Traced for 2..347: A is about 345.25 and B about 1.75. Position 50 gives 0.0664 * 345.25 +
      // 1.75 + 0.5 = 25.2, so 25. Back from value 100: (98.25 / 345.25)^(1 / 1.4) * 347 + 0.5 =
      // 141.9, so 141. Wanted values outside the range end at the nearest limit.
      int minimum, maximum;
      int position, value;  // PowerBarValue at position
      int wanted, placed;   // SetPowerBarPosition for wanted
    } cases[] = {
        {2, 347, 3, 2, 5, 12},   {2, 347, 10, 4, 20, 42},      {2, 347, 50, 25, 100, 141},
        {2, 347, 100, 62, 1, 2}, {2, 347, 173, 132, 347, 347}, {2, 347, 346, 346, 2, 2},
        {1, 42, 2, 1, 5, 8},     {1, 42, 10, 6, 20, 24},       {1, 42, 21, 16, 100, 42},
        {2, 111, 10, 5, 5, 9},   {2, 111, 50, 37, 20, 31},     {2, 111, 100, 96, 100, 103},
    };
    for (const auto& k : cases) {
      QSlider bar(Qt::Horizontal);
      bar.setRange(k.minimum, k.maximum);
      bar.setValue(k.position);
      const QString at = QString("%1..%2 at %3 / for %4")
                             .arg(k.minimum)
                             .arg(k.maximum)
                             .arg(k.position)
                             .arg(k.wanted);
      QVERIFY2(TVVForm::PowerBarValue(&bar) == k.value, qPrintable(at));
      // Done after the first check, because it moves the same bar. Each row thus holds two
      // independent cases, one for each direction.
      TVVForm::SetPowerBarPosition(&bar, k.wanted);
      QVERIFY2(bar.value() == k.placed, qPrintable(at));
    }
  }

  void PowerBarsFollowTheVolumeDiagonal() {
    varnock::GetEngineData().setup.vol_size = 0;
    TVVForm fresh;
    // The form is hidden and submits nothing, but ApplyView() still updates ranges and labels,
    // which is what this test relies on.
    fresh.ApplyView();
    // No setup: the design ranges stay.
    QCOMPARE(fresh.TBpfSat->maximum(), 2);
    QCOMPARE(fresh.TBmdDepth->maximum(), 2);
    varnock::GetEngineData().setup.vol_size = 200;  // ceil(sqrt(120000)) = 347
    fresh.ApplyView();
    QCOMPARE(fresh.TBpfSat->maximum(), 347);
    QCOMPARE(fresh.TBmdDepth->maximum(), 347);
    // The wider range leaves the positions alone: both bars stand at their minimum, where the
    // value equals the position.
    QCOMPARE(fresh.LblPfSat->text(), QString("Saturation (2):"));
    QCOMPARE(fresh.LblMdDepth->text(), QString("Depth (1):"));
    // A smaller volume clamps the positions.
    fresh.TBpfSat->setValue(347);
    varnock::GetEngineData().setup.vol_size = 64;  // ceil(sqrt(12288)) = 111
    fresh.ApplyView();
    QCOMPARE(fresh.TBpfSat->maximum(), 111);
    // QSlider pulls its position inside when the range shrinks. At the new maximum the value is
    // again the full diagonal, so the label must be rewritten too.
    QCOMPARE(fresh.TBpfSat->value(), 111);
    QCOMPARE(fresh.LblPfSat->text(), QString("Saturation (111):"));
  }

  // ---- mouse and wheel -----------------------------------------------------------------

  void WheelZoomsOverTheImage() {
    ShowAndWaitForRender();
    // Tells the window that the pointer is over the image; zooming depends on it. It goes before
    // the first wheel event.
    SendHover(Form()->img, true);
    Form()->TBcScl->setValue(10);
    SendWheel(Form()->img, 120);  // trunc(10.6) = 10 unchanged, so one up
    QCOMPARE(Form()->TBcScl->value(), 11);
    Form()->TBcScl->setValue(100);
    SendWheel(Form()->img, 120);
    // One notch up multiplies by 1.06 and one down by 0.94, and the result is cut to a whole
    // number. Up and down again does not lead back: 100 becomes 106 and then 99.
    QCOMPARE(Form()->TBcScl->value(), 106);
    SendWheel(Form()->img, -120);
    QCOMPARE(Form()->TBcScl->value(), 99);  // trunc(0.94 * 106)
    Form()->TBcScl->setValue(200);
    SendWheel(Form()->img, 120);
    // The maximum holds: 200 * 1.06 would be 212.
    QCOMPARE(Form()->TBcScl->value(), 200);
    // A sideways scroll is no wheel turn: it neither zooms nor applies the view.
    Form()->TBcScl->setValue(100);
    // Read after the bar was set, since setting it submits a request of its own.
    const int before_sideways = Form()->SubmittedRequests();
    SendWheel(Form()->img, 0, 120);
    SendWheel(Form(), 0, -120);
    QCOMPARE(Form()->TBcScl->value(), 100);
    QCOMPARE(Form()->SubmittedRequests(), before_sideways);
    Form()->TBcScl->setValue(200);
    // Outside the image the wheel changes nothing but still applies the view.
    SendHover(Form()->img, false);
    const int submitted = Form()->SubmittedRequests();
    // The event goes to the window instead of the image. The bar does not move, so the extra
    // request can only come from applying the view.
    SendWheel(Form(), 120);
    QCOMPARE(Form()->TBcScl->value(), 200);
    QCOMPARE(Form()->SubmittedRequests(), submitted + 1);
  }

  void LeftDragTurnsAndWrapsAcrossHalfTurn() {
    // The angle per pixel depends on the image size, so the size is fixed and the layout is
    // brought up to date before c is read.
    Form()->resize(326, 646);
    QCoreApplication::processEvents();
    // The shorter side of the image is the measure for drags: moving by its full length turns the
    // view by 200 degrees.
    const int c = std::min(Form()->img->width(), Form()->img->height());
    QVERIFY(c > 0);
    struct Case {
      int start;
      int dx;
    } cases[] = {{170000, 30}, {-170000, -30}, {0, 10}};
    for (const Case& k : cases) {
      Form()->TBcZa->setValue(k.start);
      const QPoint from(100, 100);
      SendMouse(Form()->img, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
      SendMouse(Form()->img, QEvent::MouseMove, from + QPoint(k.dx, 0), Qt::NoButton,
                Qt::LeftButton);
      SendMouse(Form()->img, QEvent::MouseButtonRelease, from + QPoint(k.dx, 0), Qt::LeftButton,
                Qt::NoButton);
      // The product is formed in 64 bits and the division cuts towards zero, for negative
      // distances too.
      int64_t expected = k.start + static_cast<int64_t>(k.dx) * 200000 / c;
      // One full turn is 360000 units. A single correction is enough, as these drags are far
      // shorter than a turn.
      if (expected > 180000) expected -= 360000;
      if (expected < -180000) expected += 360000;
      QCOMPARE(Form()->TBcZa->value(), static_cast<int>(expected));
    }
    QVERIFY(Form()->TBcZa->value() > -180000);
  }

  void CtrlDragTilts() {
    Form()->TBcZa->setValue(0);
    Form()->TBcXa->setValue(0);
    Form()->TBcYa->setValue(0);
    const QPoint from(50, 50);
    SendMouse(Form()->img, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton,
              Qt::ControlModifier);
    SendMouse(Form()->img, QEvent::MouseMove, from + QPoint(0, 5), Qt::NoButton, Qt::LeftButton,
              Qt::ControlModifier);
    // Dragging downwards lowers the angle. With Z at 0 the whole tilt goes to the X bar, and the Y
    // share is sin 0 = 0.
    QCOMPARE(Form()->TBcXa->value(), -5000);  // one degree per pixel, cos 0 = 1
    QCOMPARE(Form()->TBcYa->value(), 0);
    // The pointer did not move sideways, so there is no turn.
    QCOMPARE(Form()->TBcZa->value(), 0);
    SendMouse(Form()->img, QEvent::MouseButtonRelease, from + QPoint(0, 5), Qt::LeftButton,
              Qt::NoButton);
  }

  void CtrlDragTiltFollowsTheTurnAndWraps() {
    // The tilt is shared between the X and Y bars by the Z angle before the
    // drag turns it; each part is truncated towards zero.
    const int c = std::min(Form()->img->width(), Form()->img->height());
    QVERIFY(c > 0);
    struct Case {
      // Tilt in units is dy * 1000, with the cosine of Z taken off the X bar and the sine off the
      // Y bar. For Z = -60 deg and dy = -3 this gives X = 0.5 * 3000 = 1500 and Y = -0.866 * 3000
      // = -2598.
      int za, xa, ya, dx, dy;
      int expected_xa, expected_ya;
    } cases[] = {
        {30000, 0, 0, 0, 4, -3464, -1999},  // sin 30 deg * 4000 = 1999.9999...
        {90000, 1000, 0, 0, 5, 1000, -5000},
        {-60000, 0, 0, 0, -3, 1500, -2598},
        {0, -178000, 0, 0, 5, 177000, 0},  // -183000 wraps by one turn
        {0, 178000, 179500, 0, -5, -177000, 179500},
        {0, 0, 0, 12, 2, -2000, 0},  // the turn comes after the tilt
    };
    for (const Case& k : cases) {
      // All three angles are set for each row, since the row before leaves them tilted.
      Form()->TBcZa->setValue(k.za);
      Form()->TBcXa->setValue(k.xa);
      Form()->TBcYa->setValue(k.ya);
      const QPoint from(100, 100), to = from + QPoint(k.dx, k.dy);
      SendMouse(Form()->img, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton,
                Qt::ControlModifier);
      SendMouse(Form()->img, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton,
                Qt::ControlModifier);
      SendMouse(Form()->img, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton,
                Qt::ControlModifier);
      const QString at = QString("za %1 dy %2").arg(k.za).arg(k.dy);
      QVERIFY2(Form()->TBcXa->value() == k.expected_xa, qPrintable(at));
      QVERIFY2(Form()->TBcYa->value() == k.expected_ya, qPrintable(at));
      // Ctrl adds the tilt but does not replace the turn, so Z still follows dx. Only the last row
      // has a sideways part.
      QVERIFY2(Form()->TBcZa->value() == static_cast<int>(k.za + int64_t{k.dx} * 200000 / c),
               qPrintable(at));
    }
  }

  void BothButtonsShiftAndTurn() {
    const int c = std::min(Form()->img->width(), Form()->img->height());
    QVERIFY(c > 0);
    Form()->TBcXpos->setValue(0);
    Form()->TBcZpos->setValue(0);
    Form()->TBcZa->setValue(0);
    // Nine to the right and four up; screen y grows downwards, so the vertical distance is
    // negative.
    const QPoint from(40, 40), to(40 + 9, 40 - 4);
    SendMouse(Form()->img, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    // The second press comes while the first button is held, so its state lists both. This is how
    // two buttons pressed one after the other arrive.
    SendMouse(Form()->img, QEvent::MouseButtonPress, from, Qt::RightButton,
              Qt::LeftButton | Qt::RightButton);
    SendMouse(Form()->img, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    // A drag over the length c shifts by 1024. Were c 300, the parts would be 30.72 and -13.65,
    // cut towards zero to 30 and -13.
    QCOMPARE(Form()->TBcXpos->value(), static_cast<int>(9 * 1024.0 / c));
    QCOMPARE(Form()->TBcZpos->value(), static_cast<int>(-4 * 1024.0 / c));
    QCOMPARE(Form()->TBcZa->value(), 9 * 200000 / c);
    // The right button is let go first while the left is still down, so this is the release that
    // could open the menu.
    SendMouse(Form()->img, QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::LeftButton);
    SendMouse(Form()->img, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    QVERIFY(!Form()->PMimg->isVisible());  // dragged: no menu
  }

  void RightClickOpensMenuAndRightDragShifts() {
    ShowAndWaitForRender();
    const int c = std::min(Form()->img->width(), Form()->img->height());
    const QPoint at(60, 60);
    SendMouse(Form()->img, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
    // Released where it was pressed, so it counts as a click. The menu may open after the call
    // returns, hence the wait.
    SendMouse(Form()->img, QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton);
    QTRY_VERIFY_WITH_TIMEOUT(Form()->PMimg->isVisible(), kWaitMs);
    // Closed before the drag part, so that a menu still open from the click is not taken for one
    // opened by the drag.
    Form()->PMimg->hide();
    QTRY_VERIFY_WITH_TIMEOUT(!Form()->PMimg->isVisible(), kWaitMs);

    Form()->TBcXpos->setValue(0);
    Form()->TBcZpos->setValue(0);
    SendMouse(Form()->img, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
    SendMouse(Form()->img, QEvent::MouseMove, at + QPoint(30, -15), Qt::NoButton, Qt::RightButton);
    SendMouse(Form()->img, QEvent::MouseButtonRelease, at + QPoint(30, -15), Qt::RightButton,
              Qt::NoButton);
    // Same scale as with both buttons, but this drag holds just the right one.
    QCOMPARE(Form()->TBcXpos->value(), static_cast<int>(30 * 1024.0 / c));
    QCOMPARE(Form()->TBcZpos->value(), static_cast<int>(-15 * 1024.0 / c));
    // Gives a menu that opens late the time to show up, as the check would otherwise pass too
    // early.
    QTest::qWait(50);
    QVERIFY(!Form()->PMimg->isVisible());
  }

  void MoveWithoutButtonOnlyRecordsThePosition() {
    Form()->TBcZa->setValue(1234);
    Form()->TBcXpos->setValue(7);
    const int submitted = Form()->SubmittedRequests();
    SendMouse(Form()->img, QEvent::MouseMove, QPoint(10, 10), Qt::NoButton, Qt::NoButton);
    // The second move is 80 and 60 pixels away from the first. If moves without a button were
    // treated as drags, this distance would change the bars.
    SendMouse(Form()->img, QEvent::MouseMove, QPoint(90, 70), Qt::NoButton, Qt::NoButton);
    QCOMPARE(Form()->TBcZa->value(), 1234);
    QCOMPARE(Form()->TBcXpos->value(), 7);
    QCOMPARE(Form()->SubmittedRequests(), submitted);
  }

  // ---- Escape ----------------------------------------------------------------------------

  void EscapeOnEachTrackBar() {
    TVVForm* f = Form();
    f->ApplyView();  // saturation bar up to the diagonal
    struct Case {
      // Escape takes a bar to its own resting value, which is not always the starting view: the
      // scale goes to 45, although init() loads 35. In the last two rows before and expected are
      // equal, because the ray mode bars do not react to Escape.
      QSlider* bar;
      int before;
      int expected;
    } cases[] = {
        {f->TBtrs, 50, 0},      {f->TBcut, 50, 256},    {f->TBclXmin, 40, 0},
        {f->TBclYmin, 40, 0},   {f->TBclZmin, 40, 0},   {f->TBclXmax, 40, 100},
        {f->TBclYmax, 40, 100}, {f->TBclZmax, 40, 100}, {f->TBcXa, 9000, 0},
        {f->TBcYa, -9000, 0},   {f->TBcZa, 120000, 0},  {f->TBcScl, 120, 45},
        {f->TBcXpos, 300, 0},   {f->TBcZpos, -300, 0},  {f->TBgma, 33, 10},
        {f->TBmdTrs, 60, 60},   {f->TBmdDepth, 2, 2},
    };
    for (const Case& k : cases) {
      k.bar->setValue(k.before);
      // The key goes straight to the bar, so no focus has to be set up.
      QTest::keyClick(k.bar, Qt::Key_Escape);
      QVERIFY2(k.bar->value() == k.expected, qPrintable(k.bar->objectName()));
    }
    // Escape on one clipping bar leaves its partner alone.
    f->TBclYmin->setValue(30);
    // Both ends are off their limits first, so a reset of the whole pair would show up as 100
    // here.
    f->TBclYmax->setValue(70);
    QTest::keyClick(f->TBclYmin, Qt::Key_Escape);
    QCOMPARE(f->TBclYmin->value(), 0);
    QCOMPARE(f->TBclYmax->value(), 70);
    // The saturation bar goes to its maximum and clears "Fixed".
    f->TBpfSat->setValue(5);
    f->CBpfSatFix->setChecked(true);
    QTest::keyClick(f->TBpfSat, Qt::Key_Escape);
    // Compared with the bar's own maximum, which follows the volume diagonal and is not a fixed
    // number.
    QCOMPARE(f->TBpfSat->value(), f->TBpfSat->maximum());
    QVERIFY(!f->CBpfSatFix->isChecked());
    // "Fixed" itself clears on Escape.
    f->CBpfSatFix->setChecked(true);
    // Here the check box itself gets the key, not the bar beside it.
    QTest::keyClick(f->CBpfSatFix, Qt::Key_Escape);
    QVERIFY(!f->CBpfSatFix->isChecked());
  }

  // ---- layout ------------------------------------------------------------------------------

  void SideBySideBarsShareTheExtraWidth() {
    Form()->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form(), kWaitMs));
    // A known width is set before measuring, so the growth below starts from a fixed point.
    Form()->resize(326, 646);
    QCoreApplication::processEvents();
    const int left_width = Form()->TBclXmin->width();
    const int right_left = Form()->TBclXmax->x();
    // An odd amount on purpose: half of 41 is cut to 20, and each bar of the pair grows by that.
    Form()->resize(326 + 41, 646);
    QCoreApplication::processEvents();
    QCOMPARE(Form()->TBclXmin->width(), left_width + 20);
    QCOMPARE(Form()->TBclXmax->x(), right_left + 20);
    // Compared with the left bar's old width, so this also shows that both bars of a pair are
    // equally wide.
    QCOMPARE(Form()->TBclXmax->width(), left_width + 20);
    QCOMPARE(Form()->TBcZpos->width(), left_width + 20);
    // Ticks are spaced by what about five pixels stand for: 100 units over the bar's width, times
    // 5, in whole numbers. It has to be worked out again after each resize.
    QCOMPARE(Form()->TBclXmin->tickInterval(), 100 * 5 / (left_width + 20));
    // The shift bars reach from -1024 to 1024, but the spacing is worked out from 1024 alone.
    QCOMPARE(Form()->TBcXpos->tickInterval(), 1024 * 5 / (left_width + 20));
    QCOMPARE(Form()->TBcXpos->minimum(), -1024);
    QCOMPARE(Form()->TBcZpos->maximum(), 1024);
  }

  void FirstShownCentredOnTheMainWindow() {
    QMainWindow main_window;
    main_window.setGeometry(200, 150, 700, 700);
    main_window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main_window, kWaitMs));
    Form()->show();
    // The frame is measured after the window is exposed, when its final place and decorations are
    // known.
    QVERIFY(QTest::qWaitForWindowExposed(Form(), kWaitMs));
    const QPoint expected = main_window.frameGeometry().center();
    const QPoint centre = Form()->frameGeometry().center();
    QVERIFY2(std::abs(centre.x() - expected.x()) <= 1 && std::abs(centre.y() - expected.y()) <= 1,
             qPrintable(QString("%1,%2 vs %3,%4")
                            .arg(centre.x())
                            .arg(centre.y())
                            .arg(expected.x())
                            .arg(expected.y())));
  }

  // ---- export and settings ------------------------------------------------------------------

  void ExportAddsExtensionAsksBeforeOverwritingAndReportsFailure() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The window stays hidden, so no render replaces this picture. Its width of 6 serves as a mark
    // by which the written file is recognised later.
    Form()->img->Bitmap().Reset(6, 4, varnock::kRed);
    Form()->img->Bitmap().SetPixel(1, 2, varnock::kLime);

    int questions = 0;
    // Captured by reference in the hook below, so changing it decides the answer to the next
    // question without installing a new hook.
    bool answer = false;
    QStringList messages;
    QString question_text, question_caption;
    QMessageBox::Icon question_icon = QMessageBox::NoIcon;
    Hooks().ask_yes_no = [&](QWidget*, const QString& text, const QString& caption,
                             QMessageBox::Icon icon) {
      ++questions;
      question_text = text;
      question_caption = caption;
      question_icon = icon;
      return answer;
    };
    Hooks().show_message = [&](QWidget*, const QString& text, const QString&, QMessageBox::Icon) {
      messages << text;
    };
    QString offered_folder;
    // Stands in for the file dialog: nothing opens, and the returned name has no extension. An
    // empty optional would mean that the user cancelled.
    Hooks().run_file_dialog = [&](QFileDialog& dialog) -> std::optional<QString> {
      offered_folder = dialog.directory().absolutePath();
      return dir.filePath("shot");
    };

    // No extension: .bmp is added; the folder is remembered.
    Form()->ExportImage();
    const QString written = dir.filePath("shot.bmp");
    varnock::IntensityImage read;
    // The file is read back through the BMP reader instead of only checking that it exists, so a
    // broken header would be noticed.
    QCOMPARE(varnock::ReadBmpIntensity(written.toStdString(), &read), varnock::BmpError::kNone);
    QCOMPARE(read.width, 6);
    QCOMPARE(read.bits_per_pixel, 24);
    // A new file must not cause a question.
    QCOMPARE(questions, 0);
    QCOMPARE(Form()->ExportFolder(), QFileInfo(written).absolutePath());

    // An existing file: No writes nothing.
    Form()->img->Bitmap().Reset(3, 3, varnock::kBlack);
    answer = false;
    // A refusal is reported as a nonzero result, just like a failed write. The bitmap is now 3
    // wide, so a width of 6 in the file proves that the old contents are still there.
    QVERIFY(Form()->ExportImageTo(written) != 0);
    QCOMPARE(questions, 1);
    QCOMPARE(question_text, QString("File already exists! Owerwrite?"));
    QCOMPARE(question_caption, QString("Overwrite file ..."));
    QCOMPARE(question_icon, QMessageBox::Warning);
    QCOMPARE(varnock::ReadBmpIntensity(written.toStdString(), &read), varnock::BmpError::kNone);
    QCOMPARE(read.width, 6);
    answer = true;
    // The same call with the answer Yes returns 0 and replaces the file, whose width is now 3.
    QCOMPARE(Form()->ExportImageTo(written), 0);
    QCOMPARE(questions, 2);
    QCOMPARE(varnock::ReadBmpIntensity(written.toStdString(), &read), varnock::BmpError::kNone);
    QCOMPARE(read.width, 3);

    // No to the question for a file in another folder: the remembered folder stays.
    QTemporaryDir other;
    QVERIFY(other.isValid());
    const QString elsewhere = other.filePath("taken.bmp");
    {
      // The inner block closes the file before the export looks at it.
      QFile taken(elsewhere);
      QVERIFY(taken.open(QIODevice::WriteOnly));
      taken.write("x");
    }
    answer = false;
    QVERIFY(Form()->ExportImageTo(elsewhere) != 0);
    QCOMPARE(questions, 3);
    // The single byte is still alone in the file, so it was not even opened for writing.
    QCOMPARE(QFileInfo(elsewhere).size(), 1);
    QCOMPARE(Form()->ExportFolder(), QFileInfo(written).absolutePath());
    // Set back to Yes, so that a refusal cannot be the reason for the results that follow.
    answer = true;

    // A name with its own extension is kept.
    QCOMPARE(Form()->ExportImageTo(dir.filePath("picture.BMP")), 0);
    // The extension is recognised in capitals as well; otherwise the file would be called
    // picture.BMP.bmp.
    QVERIFY(QFileInfo::exists(dir.filePath("picture.BMP")));

    // A file that cannot be written is reported with its name; the folder stays.
    const QString folder_before = Form()->ExportFolder();
    // The folder in this path does not exist, so creating the file fails on any platform.
    const QString bad = dir.filePath("missing-folder/shot.bmp");
    QVERIFY(Form()->ExportImageTo(bad) != 0);
    // One message in the whole test so far: refusing a question is not reported as a failure.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.front(), "Saving the image failed!\n" + bad);
    QCOMPARE(Form()->ExportFolder(), folder_before);

    // Cancelling the dialog writes nothing.
    Hooks().run_file_dialog = [](QFileDialog&) -> std::optional<QString> { return std::nullopt; };
    Form()->ExportImage();
    // Still three: neither the failed write nor the cancelled dialog asked anything.
    QCOMPARE(questions, 3);
  }

  void ExportFolderSetting() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("config.ini").toStdString();
    {
      // Written by an object that is gone before the next one opens the same path, so the setting
      // has to pass through the file.
      varnock::IniFile ini(path);
      QCOMPARE(ini.WriteString("PATH", "export_raycast_path", "C:\\shots\\raycasts"), 0);
    }
    varnock::IniFile ini(path);
    Form()->ReadSettings(ini);
    // Backslashes from the file become forward slashes, the form in which Qt keeps paths.
    QCOMPARE(Form()->ExportFolder(), QString("C:/shots/raycasts"));
    Form()->img->Bitmap().Reset(2, 2);
    // A successful export changes the remembered folder, so the value saved next is this one and
    // not the one read above.
    QCOMPARE(Form()->ExportImageTo(dir.filePath("x.bmp")), 0);
    QCOMPARE(Form()->WriteSettings(ini), 0);
    // A separate object reads the file anew, so the check does not depend on what the writing
    // object still holds in memory.
    varnock::IniFile again(path);
    // The default "?" cannot be mistaken for a folder, so a key that was not written shows up at
    // once.
    QCOMPARE(QString::fromStdString(again.ReadString("PATH", "export_raycast_path", "?")),
             dir.path());
    // Missing key: empty folder.
    varnock::IniFile empty(dir.filePath("none.ini").toStdString());
    // Reading replaces the folder even when the key is absent; the one from the export above must
    // not remain.
    Form()->ReadSettings(empty);
    QCOMPARE(Form()->ExportFolder(), QString());
  }
};

// As the window is made of widgets, this macro is used to supply main() with an application
// object. The .moc line below brings in the meta-object code of the class defined here.
QTEST_MAIN(RaycasterFormTest)
#include "raycaster_form_test.moc"
