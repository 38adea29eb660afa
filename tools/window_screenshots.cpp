// Loads and reconstructs a setup, then photographs the raycaster window
// (positive and negative display, bounds and axes drawn) and the projection
// viewer (filtered and original image), each pair side by side, and the About
// box:
//
//   window_screenshots SETUP.ini OUT_PREFIX [treshold=105] [scale=35] [x_max=65]
//
// writes OUT_PREFIX-raycaster.png, OUT_PREFIX-projections.png and
// OUT_PREFIX-about.png. Runs under the offscreen platform or any display.
//
//   window_screenshots --closer OUT_PREFIX
//
// run in a folder whose config.ini names a setup: the main window loads and
// reconstructs it as at any start, then the slice is zoomed with the wheel,
// window/level set and the mouse put over the slice (OUT_PREFIX-closer.png),
// and the orthogonal views are opened (OUT_PREFIX-ortho.png).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPainter>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>
#include <cstdio>
#include <cstdlib>

#include "core/job_control.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "gui/qt/ab_form.h"
#include "gui/qt/image_box.h"
#include "gui/qt/main_form.h"
#include "gui/qt/ortho_form.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/slice_look.h"
#include "gui/qt/ui_hooks.h"
#include "gui/qt/vv_form.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"

namespace {

QImage SideBySide(const QImage& a, const QImage& b, const QColor& background) {
  QImage both(a.width() + 12 + b.width(), std::max(a.height(), b.height()), QImage::Format_RGB32);
  both.fill(background);
  QPainter painter(&both);
  painter.drawImage(0, 0, a);
  painter.drawImage(a.width() + 12, 0, b);
  return both;
}

void SendMouseMove(QWidget* target, QPointF at) {
  QMouseEvent event(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

void SendWheel(QWidget* target, QPointF at, int delta, Qt::KeyboardModifiers modifiers) {
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                    modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

int CloserLook(const QString& out) {
  varnock::InitVolumeStore();
  TMForm form;
  MForm = &form;
  TPVForm viewer(&form);
  PVForm = &viewer;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  // The load and the reconstruction the start begins.
  QElapsedTimer waited;
  waited.start();
  int idle = 0;
  while (idle < 20 && waited.elapsed() < 300000) {
    QTest::qWait(50);
    bool present = false;
    {
      varnock::VolumeLockGuard lock(0);
      present = varnock::Volume().size > 0;
    }
    idle = present && !form.JobRunning() ? idle + 1 : 0;
  }
  if (idle < 20) return 1;
  // A narrow window around the middle of the slice's values.
  const QImage slice = form.imga->Picture();
  const int n = slice.width();
  double sum = 0.0;
  int count = 0;
  for (int y = n / 3; y < 2 * n / 3; ++y) {
    for (int x = n / 3; x < 2 * n / 3; ++x) {
      sum += slice.pixelIndex(x, y);
      ++count;
    }
  }
  form.Look->SetWindow(48.0, count > 0 ? sum / count : 128.0);
  SendWheel(form.imga, QPointF(n / 2.0, n / 2.0), 3 * 120, Qt::NoModifier);
  SendMouseMove(form.imga, QPointF(n / 2.0 + 7, n / 2.0 - 11));
  QTest::qWait(200);
  form.grab().toImage().save(out + "-closer.png");

  form.MMortho->trigger();
  TOrthoForm* ortho = form.Look->OrthoViews();
  if (!QTest::qWaitForWindowExposed(ortho)) return 1;
  ortho->resize(720, 720);
  QTest::qWait(200);
  // A point off the centre, so that the three planes differ.
  TImageBox* axial = ortho->Plane[0];
  const varnock::ViewPoint at = axial->View().ToWidget({n * 0.4, n * 0.55});
  QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier, QPoint(int(at.x), int(at.y)));
  SendWheel(ortho->Plane[2], QPointF(20, 20), -8 * 120, Qt::NoModifier);
  const varnock::ViewPoint over = ortho->Plane[1]->View().ToWidget({n * 0.6, n * 0.5});
  SendMouseMove(ortho->Plane[1], QPointF(over.x, over.y));
  QTest::qWait(200);
  ortho->grab().toImage().save(out + "-ortho.png");
  std::printf("%s\n", qPrintable(ortho->SBreadout->text()));
  // No question at the end: the setup is not saved.
  Hooks().ask_yes_no = [](QWidget*, const QString&, const QString&, QMessageBox::Icon) {
    return false;
  };
  form.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc == 3 && QString(argv[1]) == "--closer") return CloserLook(argv[2]);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: window_screenshots SETUP.ini OUT_PREFIX [treshold] [scale] [x_max]\n");
    return 2;
  }
  const QString out = argv[2];
  varnock::InitVolumeStore();
  varnock::LoadJobParams load;
  load.setup_path = argv[1];
  load.thread_count = 2;
  load.reload = 1;
  load.ask_to_save = 0;
  int result = varnock::SetupLoadingJob(load);
  std::printf("load %d:%s\n", result, varnock::TakeStatus().c_str());
  if (result != 0) return 1;
  varnock::ProcessJobParams process;
  process.thread_count = 2;
  result = varnock::ProcessJob(process);
  std::printf("process %d:%s\n", result, varnock::TakeStatus().c_str());
  if (result != 0) return 1;

  TPVForm viewer;
  PVForm = &viewer;
  TVVForm raycaster;
  VVForm = &raycaster;
  viewer.RefreshProjectionViewer();
  raycaster.ResetToConfig(true);
  raycaster.show();
  viewer.show();
  if (!QTest::qWaitForWindowExposed(&raycaster)) return 1;
  auto wait_for_render = [&] {
    const int before = raycaster.RendersReceived();
    QElapsedTimer waited;
    waited.start();
    while (raycaster.RendersReceived() == before && waited.elapsed() < 10000) QTest::qWait(10);
    QTest::qWait(100);
  };
  wait_for_render();

  raycaster.CBdbnd->setChecked(true);
  raycaster.CBxyz->setChecked(true);
  raycaster.TBtrs->setValue(argc > 3 ? std::atoi(argv[3]) : 105);
  raycaster.TBcScl->setValue(argc > 4 ? std::atoi(argv[4]) : 35);
  raycaster.TBclXmax->setValue(argc > 5 ? std::atoi(argv[5]) : 65);
  raycaster.TBclZmin->setValue(10);
  raycaster.TBcXa->setValue(-25000);
  raycaster.TBcZa->setValue(35000);
  raycaster.PC1->setCurrentWidget(raycaster.TScamera);
  wait_for_render();
  const QImage positive = raycaster.grab().toImage();
  raycaster.CBpfMode->setCurrentIndex(1);
  raycaster.PostFilterChanged();
  raycaster.PC1->setCurrentWidget(raycaster.TSpostfilter);
  QTest::qWait(200);
  const QImage negative = raycaster.grab().toImage();
  SideBySide(positive, negative, raycaster.palette().color(QPalette::Window))
      .save(out + "-raycaster.png");

  viewer.TBang->setValue(viewer.TBang->maximum() / 9);
  QTest::qWait(100);
  const QImage filtered = viewer.grab().toImage();
  viewer.CBoimg->setChecked(true);
  QTest::qWait(100);
  const QImage original = viewer.grab().toImage();
  SideBySide(filtered, original, viewer.palette().color(QPalette::Window))
      .save(out + "-projections.png");
  TAForm about;
  about.show();
  QTest::qWait(100);
  about.grab().toImage().save(out + "-about.png");
  std::printf("%s\n", qPrintable(raycaster.windowTitle()));
  return 0;
}
