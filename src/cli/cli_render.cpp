// varnock-cli render: one raycast image of a volume, seen as the setup's
// RAYCASTER section describes the view, rendered by the render job exactly as
// the raycaster window has it rendered.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_common.h"
#include "cli/reconstruct.h"
#include "core/display_token.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/ini_file.h"
#include "platform/raw_file.h"
#include "platform/system.h"
#include "raycaster/raycast_display.h"
#include "raycaster/render_job.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

constexpr const char* kUsage =
    "render (SETUP.ini [reconstruct options] | --volume FILE [--setup SETUP.ini]) --width W --height H "
    "[--threads N] [--bounds] [--axes] --out OUT24.bmp [--raw OUT]";
constexpr int kMaxSide = 16384;

int Fail(const std::string& message) {
  std::fprintf(stderr, "varnock-cli render: %s\n", message.c_str());
  return 1;
}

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
  // true when rendered, false when the request was dropped.
  bool Wait(int* elapsed_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
    *elapsed_ms = elapsed_ms_;
    return rendered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool rendered_ = false;
  int elapsed_ms_ = 0;
};

int RunRender(const std::vector<std::string>& args) {
  CliOptions options(args);
  const std::string volume_path = options.Text("volume");
  const std::string setup_path = options.Text("setup");
  const int width = options.Int("width", 0);
  const int height = options.Int("height", 0);
  const int threads = options.Int("threads", ProcessorCount());
  const bool bounds = options.Has("bounds");
  const bool axes = options.Has("axes");
  const std::string out_path = options.Text("out");
  const std::string raw_path = options.Text("raw");

  ReconstructSettings settings;
  std::string error;
  const bool from_setup = options.positionals().size() == 1;
  if (from_setup && ReadReconstructOptions(options, &settings, &error) != 0) {
    std::fprintf(stderr, "varnock-cli render: %s\nusage: varnock-cli %s\n", error.c_str(), kUsage);
    return 2;
  }
  if (options.CheckAllUsed() != 0 || from_setup == !volume_path.empty() ||
      (from_setup && !setup_path.empty()) || options.positionals().size() > 1 || out_path.empty() ||
      width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || threads < 1) {
    std::string why = options.error();
    if (why.empty()) {
      why = (width > kMaxSide || height > kMaxSide) ? "width and height must be at most 16384"
            : (threads < 1)                        ? "--threads needs at least 1"
                                                   : "missing arguments";
    }
    std::fprintf(stderr, "varnock-cli render: %s\nusage: varnock-cli %s\n", why.c_str(), kUsage);
    return 2;
  }
  // The view comes from the setup that is reconstructed, or from --setup.
  const std::string view_setup = from_setup ? options.positionals()[0] : setup_path;
  if (!view_setup.empty() && !FileExists(view_setup)) return Fail("setup file not found: " + view_setup);

  const int obtained = ReconstructOrReadVolume("render", from_setup, view_setup, settings, volume_path);
  if (obtained != 0) return obtained;
  int n = 0;
  {
    VolumeLockGuard lock(0);
    n = Volume().size;
  }

  // The view: the RAYCASTER keys (their defaults without a setup), with the
  // clamps that the raycaster window applies when it takes them over.
  GetEngineData().setup.vol_size = n;
  InitRenderJob();
  const IniFile ini = view_setup.empty() ? IniFile() : IniFile(view_setup);
  if (!ini.Ok()) return Fail("cannot read " + view_setup);
  ReadRaycasterKeys(ini);
  RaycastRequest request;
  PostFilterSettings post;
  SnapshotViewState(&request, &post);
  const int32_t diagonal = VolumeDiagonal(n);
  request.thread_count = threads;
  request.image_width = width;
  request.image_height = height;
  OrderClipperLimits(&request);
  if (request.mode_depth < 1) request.mode_depth = 1;
  if (request.mode_depth > diagonal) request.mode_depth = diagonal;
  int32_t saturation = post.postfilt_saturation;
  if (saturation < 2) saturation = 2;
  if (saturation > diagonal && diagonal >= 2) saturation = diagonal;
  SetPostFilterGamma(post.postfilt_gamma);
  SetPostFilterSaturation(saturation, post.postfilt_saturation_fixed);
  SetPostFilterMode(post.postfilt_mode);

  DoneWaiter waiter;
  if (StartRenderJob(&waiter) != 0) return Fail("the render thread could not be created");
  const auto start = std::chrono::steady_clock::now();
  SubmitRequest(request);
  int elapsed_ms = 0;
  const bool rendered = waiter.Wait(&elapsed_ms);
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!rendered) {
    StopRenderJob(true);
    return Fail("the render was dropped (not enough memory for the byte volume, buffers or workers)");
  }

  Rgb24Image image;
  int result = 0;
  if (ShowRaycast(&image, bounds, axes) != 0) {
    result = Fail("no image to show");
  } else if (image.SaveBmp(out_path) != 0) {
    result = Fail("cannot write " + out_path);
  }
  if (result == 0 && !raw_path.empty()) {
    bool ok = false;
    {
      DisplayTokenGuard token(5);
      const FrontImage front = FrontBufferLocked();
      ok = front.values &&
           WriteRawInt32(raw_path, front.values, static_cast<size_t>(front.width) * front.height) == 0;
    }
    if (!ok) result = Fail("cannot write " + raw_path);
  }
  const RenderTimings t = LastRenderTimings();
  StopRenderJob(true);
  if (result != 0) return result;
  std::fprintf(stderr,
               "%d x %d image of a %d^3 volume, mode %d, %d worker(s): pre-filter %.1f ms, ray casting %.1f ms, "
               "render %.1f ms (%d ms on the render clock, %.1f ms wall), written to %s\n",
               width, height, n, request.mode, threads, t.prefilter_ns / 1e6, t.raycast_ns / 1e6,
               t.total_ns / 1e6, elapsed_ms, wall_ms, out_path.c_str());
  return 0;
}

const CliCommand kRender("render", kUsage, &RunRender);

}  // namespace
}  // namespace varnock
