// Loads and reconstructs a setup, then photographs the raycaster window
// (positive and negative display, bounds and axes drawn) and the projection
// viewer (filtered and original image), each pair side by side, and the About
// box:
//
//   window_screenshots SETUP.ini OUT_PREFIX [treshold=105] [scale=35] [x_max=65]
//
// writes OUT_PREFIX-raycaster.png, OUT_PREFIX-projections.png and
// OUT_PREFIX-about.png. Runs under the offscreen platform or any display.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPainter>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "core/job_control.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "gui/qt/ab_form.h"
#include "gui/qt/pvi_form.h"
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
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
