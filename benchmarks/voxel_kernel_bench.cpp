// The voxel-driven kernel alone (no job around it): every slab of an N^3
// volume from one block of 512 x 512 projections, per SIMD target, nearest and
// linear, on 1 thread and on 2 (two threads on disjoint halves of the slabs).
// Reported as giga voxel-updates per second, projections x N^3 / s ("GUps",
// all threads together) and per thread ("GUps_per_thread"). On a shared,
// busy machine the wall-clock figures mostly measure the other programs;
// "GUps_per_cpu_s" divides by the CPU time the process's threads were given
// instead (the rate per core had each thread had its core to itself).
//
// The block's projections are spread over the whole turn, so one item mix
// stands for a full scan. The demo scan's proportions: the cube fills about
// two thirds of the detector.
//
// BM_VoxelKernelBlock varies the block size on the best target (the figures
// behind kVoxelBlockProjections); BM_TransposeProjection is the driver's
// per-projection preparation; BM_VoxelReferenceSlice is the reference
// (BackprojectVoxelSlice) for comparison.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/backprojection.h"
#include "engine/volume.h"
#include "engine/voxel_kernel.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr int kSide = 512;

BackprojectionSetup BenchGeometry(bool linear, int block) {
  BackprojectionSetup s;
  s.proj_source_screen_dist = 200.0f;
  s.proj_screen_dist = 100.0f;
  s.proj_screen_size_u = 32.0f;
  s.proj_screen_size_v = 32.0f;
  s.proj_voxel_side = 10.0f;
  s.angle_step = 360.0f / static_cast<float>(block);
  s.angle_initial = 0.5f;
  s.multisample = linear ? 2 : 1;
  return s;
}

// A filtered-looking image: a bright disc with a ramp and some texture,
// values of both signs, different for every projection.
std::vector<int16_t> MakeImage(int k) {
  std::vector<int16_t> image(static_cast<size_t>(kSide) * kSide);
  for (int v = 0; v < kSide; ++v) {
    for (int u = 0; u < kSide; ++u) {
      const int du = u - kSide / 2 - k % 13, dv = v - kSide / 2;
      const int inside = du * du + dv * dv < 160 * 160 ? 700 : -90;
      image[static_cast<size_t>(v) * kSide + u] =
          static_cast<int16_t>(inside + (u * 7 + v * 3 + k) % 41 - 20);
    }
  }
  return image;
}

// The transposed images of one block, made once per block size.
struct Block {
  std::vector<int> index;
  std::vector<std::unique_ptr<int16_t[]>> images;
  std::vector<const int16_t*> pointers;
  VoxelProjectionBlock view() const {
    return {static_cast<int>(index.size()), index.data(), pointers.data()};
  }
};

const Block& GetBlock(int count) {
  static std::vector<std::unique_ptr<Block>> cache(129);
  std::unique_ptr<Block>& slot = cache[static_cast<size_t>(count)];
  if (!slot) {
    slot = std::make_unique<Block>();
    for (int i = 0; i < count; ++i) {
      const std::vector<int16_t> image = MakeImage(i);
      slot->index.push_back(i);
      slot->images.emplace_back(new int16_t[TransposedProjectionSize(kSide, kSide)]);
      TransposeProjection(image.data(), kSide, kSide, slot->images.back().get());
      slot->pointers.push_back(slot->images.back().get());
    }
  }
  return *slot;
}

// An n^3 buffer, zeroed, aligned to a cache line: the kernel's vectors of 16
// x values then fill whole lines, and workers on neighbouring slabs never
// share one. (A plain new[] of this size lies 16 bytes past a page start,
// which costs the kernel 8 % and the job sketch 40 %, measured at N = 400.)
struct FreeAligned {
  void operator()(int32_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<int32_t[], FreeAligned>;
AlignedBuffer NewAlignedBuffer(size_t count) {
  const size_t bytes = (count * sizeof(int32_t) + 63) / 64 * 64;
  AlignedBuffer buffer(static_cast<int32_t*>(std::aligned_alloc(64, bytes)));
  std::memset(buffer.get(), 0, bytes);
  return buffer;
}

int32_t* SharedBuffer(int n) {
  static AlignedBuffer buffer;
  static int size = 0;
  if (size != n) {
    buffer.reset();
    buffer = NewAlignedBuffer(static_cast<size_t>(n) * n * n);
    size = n;
  }
  return buffer.get();
}

// User and system time of all the process's threads so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Slabs first .. last - 1 (in units of kVoxelSlabWidth) of the volume.
void RunSlabs(const VoxelConstants& k, const VoxelProjectionBlock& block, int first, int last,
              VoxelKernelScratch& scratch, int32_t* buffer) {
  for (int s = first; s < last; ++s) {
    const int c0 = s * kVoxelSlabWidth;
    BackprojectVoxelSlab(k, block, c0, std::min(kVoxelSlabWidth, k.n - c0), scratch, buffer);
  }
}

void RunKernel(benchmark::State& state, SimdTarget target, int n, bool linear, int threads,
               int block_size) {
  if (!ForceSimdTarget(target)) {
    state.SkipWithError("target not available");
    return;
  }
  const Block& block = GetBlock(block_size);
  const VoxelConstants k = MakeVoxelConstants(BenchGeometry(linear, block_size), n, kSide, kSide);
  int32_t* buffer = SharedBuffer(n);
  const int slabs = (n + kVoxelSlabWidth - 1) / kVoxelSlabWidth;
  std::vector<std::unique_ptr<VoxelKernelScratch>> scratch;
  for (int t = 0; t < threads; ++t) {
    scratch.push_back(std::make_unique<VoxelKernelScratch>());
    if (!scratch.back()->Reserve(n, block_size)) {
      state.SkipWithError("no memory");
      return;
    }
  }
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (threads == 1) {
      RunSlabs(k, block.view(), 0, slabs, *scratch[0], buffer);
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          RunSlabs(k, block.view(), slabs * t / threads, slabs * (t + 1) / threads, *scratch[t],
                   buffer);
        });
      }
      for (std::thread& thread : pool) thread.join();
    }
  }
  const double updates =
      static_cast<double>(block_size) * n * n * n * static_cast<double>(state.iterations());
  state.counters["GUps"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsRate);
  state.counters["GUps_per_thread"] =
      benchmark::Counter(updates * 1e-9 / threads, benchmark::Counter::kIsRate);
  state.counters["GUps_per_cpu_s"] = updates * 1e-9 / (ProcessCpuSeconds() - cpu_start);
  state.SetLabel(SimdTargetName(VoxelKernelTarget()));
  ResetSimdTarget();
}

const bool kRegistered = [] {
  for (SimdTarget target : AvailableSimdTargets()) {
    for (int linear = 0; linear <= 1; ++linear) {
      for (int n : {256, 400}) {
        for (int threads : {1, 2}) {
          const std::string name = std::string("BM_VoxelKernel/") + SimdTargetName(target) +
                                   (linear ? "/linear" : "/nearest") + "/N:" + std::to_string(n) +
                                   "/threads:" + std::to_string(threads);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& state) {
                                         RunKernel(state, target, n, linear != 0, threads,
                                                   kVoxelBlockProjections);
                                       })
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime()
              ->Iterations(1);
        }
      }
    }
  }
  const SimdTarget best = AvailableSimdTargets().front();
  for (int linear = 0; linear <= 1; ++linear) {
    for (int block : {4, 8, 16, 32, 64, 128}) {
      const std::string name = std::string("BM_VoxelKernelBlock/") + SimdTargetName(best) +
                               (linear ? "/linear" : "/nearest") +
                               "/N:400/block:" + std::to_string(block);
      benchmark::RegisterBenchmark(
          name.c_str(),
          [=](benchmark::State& state) { RunKernel(state, best, 400, linear != 0, 1, block); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  return true;
}();

// A sketch of the whole voxel-driven job on the kernel, as the driver would
// run it (the driver itself comes with the new worker group): 360 projections
// of 512 x 512, N = 400, blocks of kVoxelBlockProjections in one shared
// buffer of transposed images. Items in claim order: for each block, first
// the transposition of each of its projections (once the previous block's
// slabs are all done, so one buffer of transposed images suffices), then its
// slabs (once its transpositions are done). The calling thread publishes
// every `period` ms through the guard (copy, then normalisation), and once at
// the end. Reports the job's rate and the time the workers waited.
void RunJob(benchmark::State& state, int threads, bool linear, int period_ms) {
  constexpr int kProjections = 360;
  const int n = 400;
  const int block_size = kVoxelBlockProjections;
  static std::vector<std::vector<int16_t>> images;
  if (images.empty()) {
    for (int k = 0; k < kProjections; ++k) images.push_back(MakeImage(k));
  }
  BackprojectionSetup setup = BenchGeometry(linear, 360);
  setup.angle_step = 1.0f;
  const VoxelConstants k = MakeVoxelConstants(setup, n, kSide, kSide);
  const int blocks = (kProjections + block_size - 1) / block_size;
  const int slabs = (n + kVoxelSlabWidth - 1) / kVoxelSlabWidth;
  const size_t image_size = TransposedProjectionSize(kSide, kSide);
  std::unique_ptr<int16_t[]> slots(new int16_t[image_size * static_cast<size_t>(block_size)]);
  std::vector<const int16_t*> slot_pointers;
  for (int i = 0; i < block_size; ++i) slot_pointers.push_back(slots.get() + image_size * i);
  std::vector<int> index(kProjections);
  for (int i = 0; i < kProjections; ++i) index[static_cast<size_t>(i)] = i;
  const size_t count = static_cast<size_t>(n) * n * n;
  AlignedBuffer buffer = NewAlignedBuffer(count);
  AlignedBuffer volume = NewAlignedBuffer(count);
  double waited = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    std::fill(buffer.get(), buffer.get() + count, 0);
    const double cpu_start = ProcessCpuSeconds();
    VoxelPublicationGuard guard(n, threads);
    std::mutex work_lock;
    int next_item = 0;
    std::unique_ptr<std::atomic<int>[]> transposed(new std::atomic<int>[blocks]);
    std::unique_ptr<std::atomic<int>[]> slabs_done(new std::atomic<int>[blocks]);
    for (int b = 0; b < blocks; ++b) transposed[b] = 0, slabs_done[b] = 0;
    std::atomic<int> running{threads};
    std::atomic<int64_t> wait_ns{0};
    auto wait_until = [&](const std::atomic<int>& value, int target) {
      const auto start = std::chrono::steady_clock::now();
      while (value.load(std::memory_order_acquire) < target) std::this_thread::yield();
      wait_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    };
    auto worker = [&](int w) {
      VoxelKernelScratch scratch;
      scratch.Reserve(n, block_size);
      VoxelItemContext context;
      context.guard = &guard;
      context.worker = w;
      for (;;) {
        int item;
        {
          std::lock_guard<std::mutex> lock(work_lock);
          item = next_item++;
        }
        const int per_block = block_size + slabs;  // every block is full here (360 = 11.25 x 32)
        const int b = item / per_block;
        if (b >= blocks) break;
        const int first = b * block_size;
        const int in_block = std::min(block_size, kProjections - first);
        int i = item % per_block;
        if (i < block_size) {
          if (i >= in_block) continue;
          if (b > 0) wait_until(slabs_done[b - 1], slabs);
          TransposeProjection(images[static_cast<size_t>(first + i)].data(), kSide, kSide,
                              slots.get() + image_size * i);
          transposed[b].fetch_add(1, std::memory_order_release);
        } else {
          const int s = i - block_size;
          wait_until(transposed[b], in_block);
          const VoxelProjectionBlock view{in_block, index.data() + first, slot_pointers.data()};
          const int c0 = s * kVoxelSlabWidth;
          BackprojectVoxelSlab(k, view, c0, std::min(kVoxelSlabWidth, n - c0), scratch,
                               buffer.get(), context);
          slabs_done[b].fetch_add(1, std::memory_order_release);
        }
      }
      running.fetch_sub(1);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    auto last = std::chrono::steady_clock::now();
    while (running.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (period_ms > 0 &&
          std::chrono::steady_clock::now() - last > std::chrono::milliseconds(period_ms)) {
        guard.Copy(buffer.get(), volume.get());
        NormaliseVolume(volume.get(), static_cast<int64_t>(count));
        last = std::chrono::steady_clock::now();
      }
    }
    for (std::thread& t : pool) t.join();
    guard.Copy(buffer.get(), volume.get());
    NormaliseVolume(volume.get(), static_cast<int64_t>(count));
    waited += static_cast<double>(wait_ns.load()) * 1e-9;
    cpu_seconds += ProcessCpuSeconds() - cpu_start;
  }
  const double updates =
      static_cast<double>(kProjections) * n * n * n * static_cast<double>(state.iterations());
  state.counters["GUps"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsRate);
  state.counters["worker_wait_s"] = waited / static_cast<double>(state.iterations());
  // All threads' CPU time: workers, publications and waits.
  state.counters["GUps_per_cpu_s"] = updates * 1e-9 / cpu_seconds;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetLabel(SimdTargetName(VoxelKernelTarget()));
}

void BM_VoxelJob(benchmark::State& state) {
  RunJob(state, static_cast<int>(state.range(0)), state.range(1) != 0,
         static_cast<int>(state.range(2)));
}
BENCHMARK(BM_VoxelJob)
    ->ArgNames({"threads", "linear", "period_ms"})
    ->Args({2, 0, 1000})
    ->Args({2, 1, 1000})
    ->Args({2, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_TransposeProjection(benchmark::State& state) {
  const std::vector<int16_t> image = MakeImage(3);
  std::vector<int16_t> transposed(TransposedProjectionSize(kSide, kSide));
  for (auto _ : state) {
    TransposeProjection(image.data(), kSide, kSide, transposed.data());
    benchmark::ClobberMemory();
  }
  state.counters["projections_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransposeProjection)->Unit(benchmark::kMicrosecond);

// The reference: one projection into every x-slice of a 256^3 volume.
void BM_VoxelReferenceSlice(benchmark::State& state) {
  const bool linear = state.range(0) != 0;
  const int n = 256;
  const VoxelConstants k = MakeVoxelConstants(BenchGeometry(linear, 8), n, kSide, kSide);
  const std::vector<int16_t> image = MakeImage(1);
  int32_t* buffer = SharedBuffer(n);
  for (auto _ : state) {
    for (int c = 0; c < n; ++c) BackprojectVoxelSlice(k, 1, c, image.data(), buffer);
  }
  state.counters["GUps"] = benchmark::Counter(
      static_cast<double>(n) * n * n * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoxelReferenceSlice)
    ->ArgName("linear")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace varnock
