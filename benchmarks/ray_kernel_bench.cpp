// Ray-driven backprojection kernels: the slab kernel of ray_kernel (one
// shared buffer) against the per-projection tracing with one buffer per
// thread (the processing job's workers, without the job around them), on
// 512 x 512 projections in the demo geometry, for volumes of 256^3 and 400^3,
// multisample 1 and 2, on 1 and 2 threads. Reported as giga voxel-updates per
// second, projections x N^3 / seconds, plus the memory each holds.
//
// By default VARNOCK_BENCH_PROJECTIONS (36) projections are used; the cost
// grows linearly with their number, so the rate stays the same. The SIMD
// target is the best the machine has, or the one VARNOCK_SIMD names.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/backprojection.h"
#include "engine/ray_kernel.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr int kSize = 512;

int ProjectionsUsed() {
  const char* text = std::getenv("VARNOCK_BENCH_PROJECTIONS");
  const int value = text ? std::atoi(text) : 36;
  return std::clamp(value, 1, 360);
}

BackprojectionSetup DemoGeometry() {
  BackprojectionSetup setup;
  setup.proj_source_screen_dist = 200.0f;
  setup.proj_screen_dist = 100.0f;
  setup.proj_screen_size_u = 32.0f;
  setup.proj_screen_size_v = 32.0f;
  setup.proj_voxel_side = 10.0f;
  setup.angle_step = 1.0f;
  return setup;
}

// A bright disc on a darker ring, as in the processing job's benchmark:
// every sample is nonzero, as after filtering.
const std::vector<std::vector<int16_t>>& Images() {
  static const std::vector<std::vector<int16_t>> images = [] {
    std::vector<std::vector<int16_t>> all(static_cast<size_t>(ProjectionsUsed()));
    for (size_t p = 0; p < all.size(); ++p) {
      all[p].resize(static_cast<size_t>(kSize) * kSize);
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          const int dx = x - kSize / 2 - static_cast<int>(p % 13), dy = y - kSize / 2;
          all[p][static_cast<size_t>(y) * kSize + x] =
              static_cast<int16_t>(dx * dx + dy * dy < 160 * 160 ? 200 : 40 + (x + y) % 17);
        }
      }
    }
    return all;
  }();
  return images;
}

struct Zeroed {
  void operator()(int32_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<int32_t[], Zeroed>;

Buffer ZeroBuffer(size_t count) {
  return Buffer(static_cast<int32_t*>(std::calloc(count, sizeof(int32_t))));
}

// CPU seconds of the whole process so far (all threads).
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// cpu_s: CPU seconds of all threads per iteration. On a shared machine the
// wall-clock rate drops when other programs take the cores; the CPU time
// shows what the kernel itself needed.
void Report(benchmark::State& state, int n, int used, double extra_bytes, double cpu_seconds) {
  state.counters["cpu_s"] =
      cpu_seconds / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["GUps"] = benchmark::Counter(
      static_cast<double>(used) * n * n * n * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["buffers_MB"] = extra_bytes / 1048576.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The slab kernel: one shared buffer, the walk store and per-thread scratch.
void BM_RayKernel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int used = ProjectionsUsed();
  const BackprojectionSetup setup = DemoGeometry();
  std::vector<RaySample> table(static_cast<size_t>(RayTableSize(kSize, kSize, m)));
  FillRayTable(MakeRayJobConstants(setup), kSize, kSize, m, table.data());
  std::vector<const int16_t*> images;
  for (const std::vector<int16_t>& image : Images()) images.push_back(image.data());
  RayBackprojectionParams params;
  params.n = n;
  params.geometry = MakeRayTraceGeometry(setup, n);
  params.table = table.data();
  params.columns = int64_t{kSize} * m;
  params.rows = int64_t{kSize} * m;
  params.images = images.data();
  params.projections_used = used;
  params.workers = threads;
  params.target = DefaultRaySimdTarget();
  const size_t count = static_cast<size_t>(n) * n * n;
  Buffer buffer = ZeroBuffer(count);
  size_t storage = 0;
  double cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(buffer.get(), 0, count * sizeof(int32_t));
    RayBackprojection job(params);
    if (!job.Allocate()) {
      state.SkipWithError("no memory");
      break;
    }
    storage = job.StorageBytes();
    state.ResumeTiming();
    const double cpu_start = ProcessCpuSeconds();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&job, &buffer, i] { job.RunWorker(i, buffer.get()); });
    }
    for (std::thread& w : workers) w.join();
    cpu += ProcessCpuSeconds() - cpu_start;
  }
  state.SetLabel(RaySimdTargetName(params.target));
  Report(state, n, used, static_cast<double>(count * sizeof(int32_t) + storage), cpu);
}

// The per-projection tracing: each thread claims whole projections and
// traces them into its own buffer; the buffers are summed at the end.
void BM_RayTracing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int used = ProjectionsUsed();
  const BackprojectionSetup setup = DemoGeometry();
  std::vector<RaySample> table(static_cast<size_t>(RayTableSize(kSize, kSize, m)));
  FillRayTable(MakeRayJobConstants(setup), kSize, kSize, m, table.data());
  const RayTraceGeometry geometry = MakeRayTraceGeometry(setup, n);
  const size_t count = static_cast<size_t>(n) * n * n;
  std::vector<Buffer> buffers;
  for (int i = 0; i < threads; ++i) buffers.push_back(ZeroBuffer(count));
  double cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    for (Buffer& b : buffers) std::memset(b.get(), 0, count * sizeof(int32_t));
    state.ResumeTiming();
    const double cpu_start = ProcessCpuSeconds();
    std::mutex lock;
    int next = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        for (;;) {
          int g;
          {
            std::lock_guard<std::mutex> guard(lock);
            g = next++;
          }
          if (g >= used) return;
          (void)TraceProjection(geometry, table.data(), static_cast<int64_t>(table.size()), g,
                                Images()[static_cast<size_t>(g)].data(),
                                buffers[static_cast<size_t>(i)].get());
        }
      });
    }
    for (std::thread& w : workers) w.join();
    for (int i = 1; i < threads; ++i) {
      int32_t* dst = buffers[0].get();
      const int32_t* src = buffers[static_cast<size_t>(i)].get();
      for (size_t k = 0; k < count; ++k) {
        dst[k] =
            static_cast<int32_t>(static_cast<uint32_t>(dst[k]) + static_cast<uint32_t>(src[k]));
      }
    }
    cpu += ProcessCpuSeconds() - cpu_start;
  }
  Report(state, n, used, static_cast<double>(count * sizeof(int32_t) * threads), cpu);
}

// Arguments: N, multisample M, threads.
BENCHMARK(BM_RayKernel)
    ->ArgNames({"N", "M", "threads"})
    ->ArgsProduct({{256, 400}, {1, 2}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RayTracing)
    ->ArgNames({"N", "M", "threads"})
    ->ArgsProduct({{256, 400}, {1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace varnock
