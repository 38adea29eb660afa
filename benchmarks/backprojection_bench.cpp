// Backprojection speed: the whole processing job (buffers, ray table,
// workers, final publication) in both modes, for volumes of 256^3 and 400^3
// from 360 projections of 512 x 512, on 1 and 2 worker threads. Reported as
// giga voxel-updates per second: projections used x N^3 / seconds.
//
// A full run of 360 projections takes minutes per case on a small machine,
// so by default only the first VARNOCK_BENCH_PROJECTIONS (36) of the 360
// loaded projections are used (angle_max limits the count); the job's cost
// grows linearly with the projections used, so the rate stays the same.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"

namespace {

constexpr int kCount = 360;
constexpr int kSize = 512;

int ProjectionsUsed() {
  const char* text = std::getenv("VARNOCK_BENCH_PROJECTIONS");
  const int value = text ? std::atoi(text) : 36;
  return std::clamp(value, 1, kCount);
}

void InstallScanOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  varnock::ResetEngineState();
  // A bright disc on a darker ring: every sample is nonzero, as after filtering.
  varnock::test_support::InstallProjections(kCount, kSize, kSize, [](int p, int x, int y) {
    const int dx = x - kSize / 2 - p % 13, dy = y - kSize / 2;
    return static_cast<uint8_t>(dx * dx + dy * dy < 160 * 160 ? 200 : 40 + (x + y) % 17);
  });
}

void BM_Backprojection(benchmark::State& state) {
  const int vol_mode = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int used = ProjectionsUsed();
  InstallScanOnce();
  varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
  // The demo scan's geometry: the detector sees the whole cube.
  setup.proj_source_screen_dist = 200.0f;
  setup.proj_screen_dist = 100.0f;
  setup.proj_screen_size_u = 32.0f;
  setup.proj_voxel_side = 10.0f;
  setup.angle_step = 1.0f;
  setup.angle_max = static_cast<float>(used);
  setup.vol_size = n;
  setup.vol_mode = vol_mode;
  setup.multisample = 1;
  setup.decimation = 1;
  varnock::ProcessJobParams params;
  params.thread_count = threads;
  params.update_period_ms = 0;
  for (auto _ : state) {
    if (varnock::ProcessJob(params) != 0) {
      state.SkipWithError("ProcessJob failed");
      break;
    }
  }
  const double updates = static_cast<double>(used) * n * n * n;
  state.counters["GUps"] = benchmark::Counter(
      updates * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["projections"] = used;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Peak of the whole process so far (the 360 projections take 283 MB).
  state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  {
    varnock::VolumeLockGuard lock(0);
    (void)varnock::ResizeVolume(0);
  }
}

// Arguments: mode (0 ray driven, 1 voxel driven), N, threads.
BENCHMARK(BM_Backprojection)
    ->ArgNames({"mode", "N", "threads"})
    ->ArgsProduct({{0, 1}, {256, 400}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
