// Raycast render speed: one render through the render job (pre-filter pass
// into the byte volume, then the ray casting), for volumes of 256^3 and 400^3,
// images of 300 x 300 and 600 x 600, each ray mode, on 1 and 2 render workers.
// Reported per render: prefilter_ms (start signal to the barrier), raycast_ms
// (barrier to the last row) and render_ms (the whole cycle, normalising and
// swapping included). BM_CastImage times the casters alone on one thread: the
// pixel-by-pixel reference and the lanes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/volume.h"
#include "raycaster/ray_lanes.h"
#include "raycaster/raycasting.h"
#include "raycaster/render_job.h"
#include "setup/raycast_state.h"

namespace {

using namespace varnock;

// A head-like phantom: a dense shell, a softer inside with a few denser
// lumps, air around it. Values 0..256 like a published volume.
void PublishPhantom(int n) {
  VolumeLockGuard lock(0);
  if (Volume().size == n) return;
  if (ResizeVolume(n) != 0) return;
  {
    const int64_t h = n / 2;
    for (int z = 0; z < n; ++z) {
      for (int y = 0; y < n; ++y) {
        int32_t* row = Volume().table[z][y];
        for (int x = 0; x < n; ++x) {
          const int64_t dx = x - h, dy = y - h, dz = z - h;
          const int64_t r2 =
              (dx * dx * 100) / (h * h) + (dy * dy * 130) / (h * h) + (dz * dz * 80) / (h * h);
          int32_t v = 0;
          if (r2 < 90) v = 110 + static_cast<int32_t>((x * 7 + y * 13 + z * 3) % 23);
          if (r2 >= 75 && r2 < 90) v = 230;
          const int64_t lx = x - n / 3, ly = y - n / 2, lz = z - (2 * n) / 3;
          if (lx * lx + ly * ly + lz * lz < (n / 10) * (n / 10)) v = 256;
          row[x] = v;
        }
      }
    }
  }
}

class Waiter : public RenderDoneSink {
 public:
  void RenderDone(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  void RenderDropped() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    cv_.notify_all();
  }
  // false when the render was dropped
  bool RenderOnce(const RaycastRequest& r) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int done = done_, dropped = dropped_;
    lock.unlock();
    SubmitRequest(r);
    lock.lock();
    cv_.wait(lock, [&] { return done_ > done || dropped_ > dropped; });
    return done_ > done;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
  int dropped_ = 0;
};

// The benchmarks' view: turned 20 degrees about x and 30 about z, the whole
// box, the full pre-filter window, a depth of 40 in the gated modes.
RaycastRequest BenchView(int mode, int mode_value, int side) {
  RaycastRequest r;
  r.mode = mode;
  r.mode_value = mode_value;
  r.mode_depth = 40;
  r.image_width = side;
  r.image_height = side;
  r.prefilt_treshold = 0;
  r.prefilt_cutoff = 256;
  r.camera_x_ang = 20;
  r.camera_z_ang = 30;
  r.camera_scale = 0.35f;
  r.clipper_x_max = r.clipper_y_max = r.clipper_z_max = 100;
  return r;
}

void BM_Render(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int side = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  InitVolumeStore();
  PublishPhantom(n);

  Waiter waiter;
  InitRenderJob();
  if (StartRenderJob(&waiter) != 0) {
    state.SkipWithError("render thread could not be created");
    return;
  }
  SetPostFilterGamma(1.0);
  SetPostFilterSaturation(1000, 0);

  RaycastRequest r = BenchView(mode, 128, side);
  r.thread_count = threads;
  // A first render builds the worker pool and the buffers.
  if (!waiter.RenderOnce(r)) {
    state.SkipWithError("render dropped (out of memory?)");
    StopRenderJob(true);
    return;
  }
  double prefilter = 0, raycast = 0, total = 0;
  for (auto _ : state) {
    if (!waiter.RenderOnce(r)) {
      state.SkipWithError("render dropped");
      break;
    }
    const RenderTimings t = LastRenderTimings();
    prefilter += t.prefilter_ns / 1e6;
    raycast += t.raycast_ns / 1e6;
    total += t.total_ns / 1e6;
  }
  StopRenderJob(true);
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["prefilter_ms"] = benchmark::Counter(prefilter, avg);
  state.counters["raycast_ms"] = benchmark::Counter(raycast, avg);
  state.counters["render_ms"] = benchmark::Counter(total, avg);
}

BENCHMARK(BM_Render)
    ->ArgNames({"N", "side", "mode", "workers"})
    ->ArgsProduct({{256, 400}, {300, 600}, {0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// One 300 x 300 image of a dense 256^3 byte volume on the calling thread:
// kernel 0 the pixel-by-pixel reference (CastRow), 1 the lanes (CastRowLanes).
void BM_CastImage(benchmark::State& state) {
  const int kernel = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const int n = 256, side = 300;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * n * n + kVoxelReadPadding, 0);
  for (size_t i = 0; i < bytes.size() - kVoxelReadPadding; ++i) {
    bytes[i] = static_cast<uint8_t>(1 + (i * 2654435761u >> 13) % 254);
  }
  const RaycastRequest r = BenchView(mode, 200, side);
  RayCamera camera;
  SetupRayCamera(r, &camera);
  std::vector<int32_t> row_sums(side);
  for (auto _ : state) {
    for (int row = 0; row < side; ++row) {
      if (kernel == 0) {
        CastRow(camera, bytes.data(), n, row, row_sums.data());
      } else {
        CastRowLanes(camera, bytes.data(), n, row, row_sums.data());
      }
    }
    benchmark::DoNotOptimize(row_sums.data());
  }
  state.counters["pixels"] = benchmark::Counter(static_cast<double>(side) * side,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CastImage)
    ->ArgNames({"lanes", "mode"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
