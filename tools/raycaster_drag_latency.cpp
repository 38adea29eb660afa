// Measures how quickly the raycaster window follows a mouse drag: the time
// from a mouse move on the image to the repaint of the first image rendered
// from a view that includes that move. The volume is the demo phantom's
// ground truth at edge N, the image 300 x 300, the render job uses every
// processor.
//
//   raycaster_drag_latency [N] [moves] [interval_ms]
//
// Two runs: isolated moves (the window idle before each move) and a steady
// drag with one move every interval_ms (default 8 ms, a 125 Hz mouse).
// Run it under the offscreen platform or a real display (xvfb-run).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "core/display_token.h"
#include "engine/phantom.h"
#include "engine/volume.h"
#include "gui/qt/vv_form.h"
#include "raycaster/render_job.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"

namespace {

struct Move {
  qint64 sent_ns = 0;
  qint64 drawn_ns = -1;  // RenderDone drew the image into the control
  qint64 shown_ns = -1;  // the control repainted
};

class LatencyProbe : public QObject {
 public:
  LatencyProbe(TVVForm* form, QElapsedTimer* clock) : form_(form), clock_(clock) {
    form_->img->installEventFilter(this);
    connect(form_, &TVVForm::ImageShown, this, [this] {
      float angle;
      {
        varnock::DisplayTokenGuard token(0);
        angle = varnock::LastRenderedRequest().camera_z_ang;
      }
      const auto found = move_of_angle_.find(angle);
      if (found != move_of_angle_.end() && found->second > drawn_move_) {
        const qint64 now = clock_->nsecsElapsed();
        for (int i = drawn_move_ + 1; i <= found->second; ++i) moves_[i].drawn_ns = now;
        drawn_move_ = found->second;
      }
      render_ms_.push_back(varnock::LastRenderTimings().total_ns / 1e6);
    });
  }

  // Sends one left-button move of dx pixels; returns its index.
  int SendMove(int dx) {
    const QPoint to(last_x_ + dx, 150);
    last_x_ = to.x();
    Move move;
    move.sent_ns = clock_->nsecsElapsed();
    QMouseEvent event(QEvent::MouseMove, QPointF(to), QPointF(form_->img->mapToGlobal(to)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_->img, &event);
    moves_.push_back(move);
    const int index = static_cast<int>(moves_.size()) - 1;
    move_of_angle_[static_cast<float>(form_->TBcZa->value() * 0.001)] = index;
    return index;
  }

  void Press() {
    last_x_ = 20;
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(last_x_, 150),
                      QPointF(form_->img->mapToGlobal(QPoint(last_x_, 150))), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_->img, &event);
  }

  bool Shown(int index) const { return moves_[index].shown_ns >= 0; }
  std::vector<Move>& Moves() { return moves_; }
  // Median and worst render cycle (request taken to buffers swapped) seen.
  void ReportRenders() const {
    if (render_ms_.empty()) return;
    std::vector<double> ms = render_ms_;
    std::sort(ms.begin(), ms.end());
    std::printf("  render cycles: median %.1f ms, worst %.1f ms\n", ms[ms.size() / 2], ms.back());
  }
  void Reset() {
    render_ms_.clear();
    moves_.clear();
    move_of_angle_.clear();
    drawn_move_ = shown_up_to_ = -1;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_->img && event->type() == QEvent::Paint && drawn_move_ > shown_up_to_) {
      const qint64 now = clock_->nsecsElapsed();
      for (int i = shown_up_to_ + 1; i <= drawn_move_; ++i) moves_[i].shown_ns = now;
      shown_up_to_ = drawn_move_;
    }
    return false;
  }

 private:
  TVVForm* form_;
  QElapsedTimer* clock_;
  std::vector<Move> moves_;
  std::vector<double> render_ms_;
  std::map<float, int> move_of_angle_;
  int drawn_move_ = -1;
  int shown_up_to_ = -1;
  int last_x_ = 20;
};

// Handles events until the clock reaches until_ns, sleeping in between as the
// desktop's own event loop does. Polling instead would keep one of the
// processors busy that the render workers need.
void HandleEventsUntil(const QElapsedTimer& clock, qint64 until_ns) {
  const qint64 left_ms = (until_ns - clock.nsecsElapsed() + 999999) / 1000000;
  if (left_ms <= 0) return;
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(left_ms), Qt::PreciseTimer, &loop,
                     &QEventLoop::quit);
  loop.exec();
}

void Report(const char* title, std::vector<Move>& moves) {
  std::vector<double> ms, paint_ms;
  int lost = 0;
  for (const Move& m : moves) {
    if (m.shown_ns < 0) {
      ++lost;
      continue;
    }
    ms.push_back((m.shown_ns - m.sent_ns) / 1e6);
    paint_ms.push_back((m.shown_ns - m.drawn_ns) / 1e6);
  }
  if (ms.empty()) {
    std::printf("%s: nothing shown\n", title);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-28s moves %4zu  median %6.1f ms  p90 %6.1f ms  worst %6.1f ms  best %6.1f ms%s\n",
              title, ms.size(), pct(0.5), pct(0.9), ms.back(), ms.front(),
              lost ? "  (some never shown)" : "");
  std::sort(paint_ms.begin(), paint_ms.end());
  std::printf("  of which from the drawn image to its repaint: median %.2f ms, worst %.2f ms\n",
              paint_ms[paint_ms.size() / 2], paint_ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 128;
  const int move_count = argc > 2 ? std::atoi(argv[2]) : 200;
  const int interval_ms = argc > 3 ? std::atoi(argv[3]) : 8;

  // The demo phantom's ground truth, published as the processing job would.
  varnock::InitVolumeStore();
  {
    std::vector<int32_t> truth = varnock::PhantomGroundTruth(n);
    varnock::VolumeLockGuard lock(0);
    if (varnock::ResizeVolume(n) != 0) return 1;
    std::copy(truth.begin(), truth.end(), varnock::Volume().data.get());
    varnock::NormaliseVolume(varnock::Volume().data.get(), static_cast<int64_t>(n) * n * n);
  }
  varnock::GetEngineData().setup.vol_size = n;

  TVVForm form;
  VVForm = &form;
  // The settings a freshly loaded setup gives.
  {
    varnock::RaycastRequest request{};
    request.prefilt_cutoff = 256;
    request.clipper_x_max = request.clipper_y_max = request.clipper_z_max = 100;
    request.camera_scale = 0.35f;
    request.mode_value = 128;
    request.mode_depth = 5;
    varnock::DisplayTokenGuard token(5);
    varnock::LastRenderedRequest() = request;
    varnock::PostFilter().postfilt_gamma = 1.0f;
    varnock::PostFilter().postfilt_saturation = 1000000;  // clamped to the diagonal
  }
  form.ResetToConfig(true);
  form.TBcZa->setValue(-170000);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  // Make the image 300 x 300.
  form.resize(form.width() + 300 - form.img->width(), form.height() + 300 - form.img->height());
  QTest::qWait(50);
  QElapsedTimer wait;
  wait.start();
  while (form.RendersReceived() == 0 && wait.elapsed() < 10000) QTest::qWait(5);
  QTest::qWait(300);

  QElapsedTimer clock;
  clock.start();
  LatencyProbe probe(&form, &clock);
  std::printf("volume %d^3, image %dx%d, %d render workers (%s)\n", n, form.img->width(),
              form.img->height(), form.CBcore->currentIndex() + 1,
              qPrintable(QGuiApplication::platformName()));

  // Isolated moves: idle, one move, wait until it is on screen.
  probe.Press();
  for (int i = 0; i < std::max(move_count / 4, 10); ++i) {
    const int index = probe.SendMove(2);
    QElapsedTimer limit;
    limit.start();
    while (!probe.Shown(index) && limit.elapsed() < 5000)
      HandleEventsUntil(clock, clock.nsecsElapsed() + 1000000);
    QTest::qWait(30);
  }
  Report("isolated moves", probe.Moves());
  probe.ReportRenders();
  const varnock::RenderTimings timings = varnock::LastRenderTimings();
  std::printf("  last render: pre-filter %.1f ms, ray casting %.1f ms, whole cycle %.1f ms\n",
              timings.prefilter_ns / 1e6, timings.raycast_ns / 1e6, timings.total_ns / 1e6);

  // A steady drag: one move every interval_ms.
  probe.Reset();
  const int renders_before = form.RendersReceived();
  qint64 next = clock.nsecsElapsed();
  for (int i = 0; i < move_count; ++i) {
    HandleEventsUntil(clock, next);
    probe.SendMove(1);
    next += static_cast<qint64>(interval_ms) * 1000000;
  }
  const int last = move_count - 1;
  QElapsedTimer limit;
  limit.start();
  while (!probe.Shown(last) && limit.elapsed() < 5000)
    HandleEventsUntil(clock, clock.nsecsElapsed() + 1000000);
  char title[64];
  std::snprintf(title, sizeof title, "drag, a move every %d ms", interval_ms);
  Report(title, probe.Moves());
  probe.ReportRenders();
  std::printf("  %d renders for %d moves\n", form.RendersReceived() - renders_before, move_count);
  return 0;
}
