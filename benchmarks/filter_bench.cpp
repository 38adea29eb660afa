// Projection filtering speed: FilterProjections over 360 pre-filtered
// projections of 512 x 512 pixels (both filters, both edge windows, common
// normalisation), with 1 and 2 worker threads; seconds per whole run, and the
// processor seconds of all threads per run (which a busy machine inflates less).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "tests/setup/projection_fixture.h"

namespace {

constexpr int kCount = 360;
constexpr int kSize = 512;

void BM_FilterProjections(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  varnock::ResetEngineState();
  // Random-ish grey levels with some structure: a disc on a noisy background.
  varnock::test_support::ByteNoise noise(2024);
  varnock::test_support::InstallProjections(kCount, kSize, kSize, [&](int p, int x, int y) {
    const int dx = x - kSize / 2 - p % 17, dy = y - kSize / 2;
    const int base = dx * dx + dy * dy < 150 * 150 ? 180 : 60;
    return static_cast<uint8_t>(std::clamp(base + (noise.Next() >> 2) - 32, 0, 255));
  });
  varnock::BackprojectionSetup& setup = varnock::GetEngineData().setup;
  setup.prefilter_window_mode = 3;
  setup.prefilter_window_ramp = 6;
  setup.filter_u_enabled = 1;
  setup.filter_v_enabled = 1;

  const varnock::ProjectionSet& set = varnock::GetEngineData().projections;
  const size_t values = static_cast<size_t>(kCount) * kSize * kSize;
  const std::vector<int16_t> prefiltered(set.filtered_block.get(),
                                         set.filtered_block.get() + values);
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(prefiltered.begin(), prefiltered.end(), set.filtered_block.get());
    state.ResumeTiming();
    const std::clock_t start = std::clock();
    if (varnock::FilterProjections(threads) != 0) {
      state.SkipWithError("FilterProjections failed");
      break;
    }
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::ClobberMemory();
  }
  state.counters["cpu_s/run"] =
      cpu_seconds / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["projections/s"] =
      benchmark::Counter(static_cast<double>(kCount) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  varnock::ResetEngineState();
}

BENCHMARK(BM_FilterProjections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
