// FDK speed: the per-projection filter (cosine weight, zero-padded ramp
// along every row) in projections per second at 512 x 512, and the
// backprojection in voxel updates per second (projections x N^3 / s) at
// N = 256 and 400 from projections of 512 x 512, on 1 and 2 threads. The
// threads split the projections (filter) or the z-slabs (backprojection) as
// the processing job's workers would. Beside the rates per second of real
// time, the rates per processor second of all threads (std::clock), which a
// machine busy with other work inflates less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "tests/engine/fdk_support.h"

namespace {

using varnock::FdkFilter;
using varnock::FdkGeometry;

constexpr int kSize = 512;
constexpr int kCount = 360;
// Projections per timed backprojection pass (the cost is linear in them).
constexpr int kPass = 16;

FdkGeometry Geometry(int n) {
  varnock::BackprojectionSetup setup = varnock::test_support::PhantomSetup(kCount, n);
  FdkGeometry geometry;
  std::string error;
  varnock::MakeFdkGeometry(setup, kCount, kSize, kSize, n, &geometry, &error);
  return geometry;
}

// Line integrals of a disc with some texture: nonzero everywhere in the
// middle, as a real projection.
std::vector<float> Projection(int p) {
  std::vector<float> image(static_cast<size_t>(kSize) * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int dx = x - kSize / 2 - p % 13, dy = y - kSize / 2;
      image[static_cast<size_t>(y) * kSize + x] =
          dx * dx + dy * dy < 160 * 160 ? 0.5f + 0.01f * ((x + y) % 17) : 0.0f;
    }
  }
  return image;
}

void BM_FdkFilter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const FdkGeometry geometry = Geometry(256);
  std::string error;
  std::unique_ptr<FdkFilter> filter =
      FdkFilter::Create(geometry, varnock::FdkFilterOptions{}, &error);
  if (!filter) {
    state.SkipWithError(error.c_str());
    return;
  }
  constexpr int kBatch = 32;
  std::vector<std::vector<float>> inputs;
  for (int p = 0; p < 4; ++p) inputs.push_back(Projection(p));
  const size_t size = static_cast<size_t>(varnock::FdkFilteredSize(kSize, kSize));
  std::vector<float> outputs(size * kBatch);
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    varnock::test_support::OnThreads(threads, [&](int t) {
      auto scratch = filter->NewScratch();
      for (int k = t; k < kBatch; k += threads) {
        filter->Filter(inputs[static_cast<size_t>(k % 4)].data(), scratch.get(),
                       &outputs[size * k]);
      }
    });
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(outputs.data());
  }
  const double filtered = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
  state.counters["projections/s"] = benchmark::Counter(filtered, benchmark::Counter::kIsRate);
  state.counters["projections/cpu_s"] = cpu_seconds > 0 ? filtered / cpu_seconds : 0.0;
}
BENCHMARK(BM_FdkFilter)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FdkBackprojection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const FdkGeometry geometry = Geometry(n);
  std::string error;
  std::unique_ptr<FdkFilter> filter =
      FdkFilter::Create(geometry, varnock::FdkFilterOptions{}, &error);
  if (!filter) {
    state.SkipWithError(error.c_str());
    return;
  }
  // kPass filtered projections spread over the turn.
  const size_t size = static_cast<size_t>(varnock::FdkFilteredSize(kSize, kSize));
  std::vector<float> filtered(size * kPass);
  std::vector<const float*> images;
  auto scratch = filter->NewScratch();
  for (int k = 0; k < kPass; ++k) {
    const std::vector<float> image = Projection(k);
    filter->Filter(image.data(), scratch.get(), &filtered[size * k]);
    images.push_back(&filtered[size * k]);
  }
  // The used projections k * (kCount / kPass) of the geometry's angle table.
  FdkGeometry pass = geometry;
  pass.angle.clear();
  pass.projection.clear();
  for (int k = 0; k < kPass; ++k) {
    pass.angle.push_back(geometry.angle[static_cast<size_t>(k * (kCount / kPass))]);
    pass.projection.push_back(k);
  }
  std::vector<float> volume(static_cast<size_t>(n) * n * n, 0.0f);
  // Slabs of 4 planes, or of the third argument's planes (100 at 400^3: as
  // deep as the processing job cuts them on 2 threads).
  const int kDepth = state.range(2) != 0 ? static_cast<int>(state.range(2)) : 4;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    std::atomic<int> next{0};
    varnock::test_support::OnThreads(threads, [&](int) {
      for (;;) {
        const int z = next.fetch_add(kDepth);
        if (z >= n) return;
        varnock::BackprojectFdkSlab(pass, z, std::min(n, z + kDepth), 0, kPass, images.data(),
                                    volume.data());
      }
    });
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(volume.data());
  }
  const double updates =
      static_cast<double>(kPass) * n * n * n * static_cast<double>(state.iterations());
  state.counters["GUps"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsRate);
  state.counters["GUps/cpu_s"] = cpu_seconds > 0 ? updates * 1e-9 / cpu_seconds : 0.0;
}
BENCHMARK(BM_FdkBackprojection)
    ->Args({256, 1, 0})
    ->Args({256, 2, 0})
    ->Args({400, 1, 0})
    ->Args({400, 2, 0})
    ->Args({400, 1, 100})
    ->Args({400, 1, 200})
    ->Args({400, 2, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
