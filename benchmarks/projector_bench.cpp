// The iterative methods' projector pair: the forward projection of a ball and
// the backprojection of its projections, 256^2 detector <-> 256^3 volume,
// for kPass projections spread over the turn, on 1 and 2 threads, in voxel
// updates per second (projections x N^3 / s). Beside the rates per second of
// real time, the rates per processor second of all threads (std::clock),
// which a machine busy with other work inflates less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "engine/phantom.h"
#include "engine/projector.h"
#include "tests/engine/fdk_support.h"

namespace {

using varnock::Projector;

constexpr int kSize = 256;
constexpr int kCount = 360;
constexpr int kPass = 32;

// The geometry of `varnock-cli bench`'s iterative rows, kPass projections of it.
bool MakePass(int n, Projector* projector, std::string* error) {
  // Returns false with the reason in *error. The scene's default distances are used; only the
  // volume size varies.
  const varnock::PhantomGeometry scene;
  varnock::BackprojectionSetup setup;
  setup.vol_size = n;
  setup.proj_source_screen_dist = static_cast<float>(scene.source_screen_dist);
  setup.proj_screen_dist = static_cast<float>(scene.screen_dist);
  setup.proj_screen_size_u = static_cast<float>(scene.screen_size_u);
  setup.proj_voxel_side = static_cast<float>(scene.voxel_side);
  setup.angle_step = static_cast<float>(360.0 / kCount);
  setup.angle_max = 361.0f;
  varnock::FdkGeometry geometry;
  if (varnock::MakeFdkGeometry(setup, kCount, kSize, kSize, n, &geometry, error) != 0) return false;
  varnock::FdkGeometry pass = geometry;
  // The copy keeps the detector and volume geometry and replaces only the two per-projection
  // lists, which must stay equally long.
  pass.angle.clear();
  pass.projection.clear();
  for (int k = 0; k < kPass; ++k) {
    // 360 / 32 is 11 in integers, so the picks are 0, 11, 22 and so on up to 341, which stays
    // inside the angle table.
    pass.angle.push_back(geometry.angle[static_cast<size_t>(k * (kCount / kPass))]);
    // Renumbered from 0 to match the positions in the callers' tables of kPass image pointers; the
    // old numbers would run up to 341.
    pass.projection.push_back(k);
  }
  return varnock::MakeProjector(pass, projector, error) == 0;
}

// Adapts the test helper to the item-loop interface of the projector. The count is captured by
// value because the returned callable outlives this call.
varnock::ParallelItems OnThreads(int threads) {
  return [threads](int items, const std::function<void(int, int)>& body) {
    // Workers draw item numbers from one shared counter, so a slow item does not hold up the
    // others and no item is handed out twice. The counter and the body are captured by reference,
    // so the helper must not return before its workers are done.
    std::atomic<int> next{0};
    varnock::test_support::OnThreads(threads, [&](int worker) {
      for (int i = next.fetch_add(1); i < items; i = next.fetch_add(1)) body(worker, i);
    });
  };
}

std::vector<float> Ball(int n) {
  std::vector<float> volume(static_cast<size_t>(n) * n * n, 0.0f);
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Voxel centres mapped to -1..1: at n = 256, x = 0 gives about -0.996 and x = 255 about
        // +0.996.
        const double px = (x + 0.5) * 2.0 / n - 1.0, py = (y + 0.5) * 2.0 / n - 1.0,
                     pz = (z + 0.5) * 2.0 / n - 1.0;
        // 0.81 is the square of radius 0.9, which leaves about 13 empty voxels between the ball
        // and each face at n = 256.
        if (px * px + py * py + pz * pz < 0.81)
          volume[(static_cast<size_t>(z) * n + y) * n + x] = 1.0f;
      }
    }
  }
  return volume;
}

// Call it after the timing loop, when the iteration count is final. At n = 256 one iteration is 32
// * 256^3, about 0.537 giga-updates, so a pass of half a second reads as about 1.07 GUps.
void Rates(benchmark::State& state, int n, double cpu_seconds) {
  const double updates =
      static_cast<double>(kPass) * n * n * n * static_cast<double>(state.iterations());
  state.counters["GUps"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsRate);
  // Divided by hand, since kIsRate knows only the benchmark's own time. The test covers a clock
  // too coarse to have advanced.
  state.counters["GUps/cpu_s"] = cpu_seconds > 0 ? updates * 1e-9 / cpu_seconds : 0.0;
}

void BM_ForwardProjection(benchmark::State& state) {
  const int n = 256;
  const int threads = static_cast<int>(state.range(0));
  Projector projector;
  std::string error;
  if (!MakePass(n, &projector, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> volume = Ball(n);
  // One block holds all the images and the table points into it, so the vector must not be resized
  // while the table is in use.
  std::vector<float> images(static_cast<size_t>(projector.image_size()) * kPass);
  std::vector<float*> table;
  for (int k = 0; k < kPass; ++k)
    table.push_back(images.data() + static_cast<size_t>(projector.image_size()) * k);
  const varnock::ParallelItems parallel = OnThreads(threads);
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    // std::clock adds up the processor time of all threads: two workers busy for one second count
    // as two.
    const std::clock_t start = std::clock();
    if (varnock::ForwardProject(projector, volume.data(), table.data(), parallel) != 0) {
      state.SkipWithError("no memory");
      return;
    }
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(images.data());
  }
  Rates(state, n, cpu_seconds);
}
BENCHMARK(BM_ForwardProjection)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Backprojection(benchmark::State& state) {
  const int n = 256;
  const int threads = static_cast<int>(state.range(0));
  Projector projector;
  std::string error;
  if (!MakePass(n, &projector, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> ball = Ball(n);
  std::vector<float> images(static_cast<size_t>(projector.image_size()) * kPass);
  std::vector<float*> table;
  for (int k = 0; k < kPass; ++k)
    table.push_back(images.data() + static_cast<size_t>(projector.image_size()) * k);
  const varnock::ParallelItems parallel = OnThreads(threads);
  // Done once before the timing loop, so that the backprojection reads real projections of the
  // ball and not a constant or empty image.
  if (varnock::ForwardProject(projector, ball.data(), table.data(), parallel) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  std::vector<float> volume(ball.size());
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    // The callable takes only an item count and a body, so the thread count is passed beside it;
    // both must come from the same value.
    varnock::Backproject(projector, table.data(), volume.data(), parallel, threads);
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(volume.data());
  }
  Rates(state, n, cpu_seconds);
}
BENCHMARK(BM_Backprojection)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The backprojection on one thread in z-slabs of the given depth (the
// planes a call covers).
void BM_BackprojectSlabs(benchmark::State& state) {
  // The volume is the same at each depth, so the rates compare directly: depth 32 makes 8 calls
  // per pass, depth 256 a single one.
  const int n = 256;
  const int depth = static_cast<int>(state.range(0));
  Projector projector;
  std::string error;
  if (!MakePass(n, &projector, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> ball = Ball(n);
  std::vector<float> images(static_cast<size_t>(projector.image_size()) * kPass);
  std::vector<float*> table;
  for (int k = 0; k < kPass; ++k)
    table.push_back(images.data() + static_cast<size_t>(projector.image_size()) * k);
  if (varnock::ForwardProject(projector, ball.data(), table.data(), varnock::SerialItems()) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  std::vector<float> volume(ball.size(), 0.0f);
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    for (int z = 0; z < n; z += depth)
      varnock::BackprojectSlab(projector, z, std::min(n, z + depth), table.data(), volume.data(),
                               0);
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(volume.data());
  }
  Rates(state, n, cpu_seconds);
}
BENCHMARK(BM_BackprojectSlabs)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
