/*
 * Drives the asynchronous render job as a blocking call. Render builds a request from the setup's
 * keys, starts the job with a DoneWaiter as its sink, submits the request and sleeps until the
 * sink reports it rendered or dropped. Repeat reuses the running job and the stored request for
 * timing, so it needs a successful Render first. Picture and WriteRaw take the image from the
 * display side instead of from this object. ViewRequest also writes to the engine data and the
 * post-filter settings, which are shared beyond it.
 */
#include "cli/render_once.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/display_token.h"
#include "engine/volume.h"
#include "platform/ini_file.h"
#include "platform/raw_file.h"
#include "platform/text_format.h"
#include "raycaster/raycast_display.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"
#include "setup/setup_file.h"

namespace varnock {

// Turns the job's callbacks into a wait for one request at a time. The result is kept in flags
// under the mutex, so a callback that comes before Wait is not lost. A drop sets finished_ alone,
// which is how Wait tells it from a finished render.
class DoneWaiter : public RenderDoneSink {
 public:
  void RenderDone(int elapsed_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    rendered_ = true;
    elapsed_ms_ = elapsed_ms;
    cv_.notify_all();
  }
  void RenderDropped() override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  }
  // true when rendered, false when the request was dropped. Consumes the
  // notification, so that the next request can be waited for.
  bool Wait(int* elapsed_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
    *elapsed_ms = elapsed_ms_;
    const bool rendered = rendered_;
    finished_ = false;
    rendered_ = false;
    return rendered;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool rendered_ = false;
  int elapsed_ms_ = 0;
};

namespace {

// The request and post-filter of the view: the RAYCASTER keys (their defaults
// without a setup), with the clamps that the raycaster window applies when it
// takes them over.
RaycastRequest ViewRequest(const RenderView& view, int n) {
  // Changes the shared engine data, not a copy, and the new edge stays there after the call.
  GetEngineData().setup.vol_size = n;
  ReadRaycasterKeys(view.setup_path.empty() ? IniFile() : IniFile(view.setup_path));
  RaycastRequest request;
  PostFilterSettings post;
  SnapshotViewState(&request, &post);
  const int32_t diagonal = VolumeDiagonal(n);
  request.thread_count = view.threads;
  request.image_width = view.width;
  request.image_height = view.height;
  OrderClipperLimits(&request);
  // Lower bound first, then upper: with a diagonal of 110, a depth of 0 becomes 1 and 500 becomes
  // 110.
  if (request.mode_depth < 1) request.mode_depth = 1;
  if (request.mode_depth > diagonal) request.mode_depth = diagonal;
  int32_t saturation = post.postfilt_saturation;
  if (saturation < 2) saturation = 2;
  // The upper bound is skipped for a diagonal below 2, so that it cannot undo the minimum of 2 set
  // just before.
  if (saturation > diagonal && diagonal >= 2) saturation = diagonal;
  SetPostFilterGamma(post.postfilt_gamma);
  SetPostFilterSaturation(saturation, post.postfilt_saturation_fixed);
  SetPostFilterMode(post.postfilt_mode);
  return request;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace

OneRender::OneRender() : waiter_(std::make_unique<DoneWaiter>()) {}

OneRender::~OneRender() {
  // Runs before the members are destroyed, so the job is stopped while waiter_, its sink, still
  // exists.
  if (started_) StopRenderJob(true);
}

int OneRender::Render(const RenderView& view, int n, std::string* error) {
  view_ = view;
  n_ = n;
  InitRenderJob();
  if (!view.setup_path.empty() && !IniFile(view.setup_path).Ok()) {
    *error = "cannot read " + view.setup_path;
    return 1;
  }
  const RaycastRequest request = ViewRequest(view, n);
  request_ = request;
  mode_ = request.mode;
  if (StartRenderJob(waiter_.get()) != 0) {
    *error = "the render thread could not be created";
    return 1;
  }
  // Set only once the job has started, so the destructor does not stop a job that never ran.
  started_ = true;
  // The clock starts before the submission, so the wall time includes handing over the request and
  // waking up again.
  const auto start = std::chrono::steady_clock::now();
  SubmitRequest(request);
  const bool rendered = waiter_->Wait(&elapsed_ms_);
  wall_ms_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  timings_ = LastRenderTimings();
  if (!rendered) {
    StopRenderJob(true);
    // Keeps the destructor from stopping the job a second time and makes Repeat refuse to run.
    started_ = false;
    *error = "the render was dropped (not enough memory for the byte volume, buffers or workers)";
    return 1;
  }
  return 0;
}

int OneRender::Repeat(int frames, double* full_ms, double* view_ms, std::string* error) {
  *full_ms = 0.0;
  *view_ms = 0.0;
  if (!started_) {
    *error = "nothing was rendered";
    return 1;
  }
  // One timed render of request: its wall time, or a negative value when dropped.
  auto timed = [&](const RaycastRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    SubmitRequest(request);
    int elapsed_ms = 0;
    // An elapsed time on the steady clock is never negative, so -1 can stand for a drop.
    if (!waiter_->Wait(&elapsed_ms)) return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> full, view_only;
  for (int i = 0; i < frames; ++i) {
    // A hold that may write counts as a change of the volume: the next
    // render fills the byte volume again.
    { VolumeLockGuard lock(5); }
    full.push_back(timed(request_));
  }
  // A copy, so request_ keeps the original angle and a later Repeat starts from the same view. The
  // turns add up: from 30 degrees, three frames are rendered at 31, 32 and 33.
  RaycastRequest turned = request_;
  for (int i = 0; i < frames; ++i) {
    turned.camera_z_ang += 1.0f;
    view_only.push_back(timed(turned));
  }
  auto dropped = [](const std::vector<double>& times) {
    return std::any_of(times.begin(), times.end(), [](double t) { return t < 0.0; });
  };
  // One dropped frame fails the whole measurement, and both results then stay 0.
  if (dropped(full) || dropped(view_only)) {
    *error = "a render was dropped (not enough memory for the byte volume, buffers or workers)";
    return 1;
  }
  *full_ms = Median(full);
  *view_ms = Median(view_only);
  return 0;
}

int OneRender::Picture(bool bounds, bool axes, Rgb24Image* image) {
  return ShowRaycast(image, bounds, axes);
}

int OneRender::WriteRaw(const std::string& path, std::string* error) {
  // Held until the function returns, so it covers the file write, which still reads through
  // front.values.
  DisplayTokenGuard token(5);
  const FrontImage front = FrontBufferLocked();
  if (!front.values) {
    *error = "no image";
    return 1;
  }
  // The cast comes before the product, which is then computed in size_t instead of int.
  return WriteRawInt32(path, front.values, static_cast<size_t>(front.width) * front.height, error);
}

// Describes the image made by Render; Repeat leaves these figures unchanged. Nanoseconds are
// divided by 1e6, so 2500000 prints as 2.5 ms.
std::string OneRender::Summary() const {
  return StringPrintf(
      "%d x %d image of a %d^3 volume, mode %d, %d worker(s): pre-filter %.1f ms, ray casting "
      "%.1f ms, render %.1f ms (%d ms on the render clock, %.1f ms wall)",
      view_.width, view_.height, n_, mode_, view_.threads, timings_.prefilter_ns / 1e6,
      timings_.raycast_ns / 1e6, timings_.total_ns / 1e6, elapsed_ms_, wall_ms_);
}

}  // namespace varnock
