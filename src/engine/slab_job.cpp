// Slab reconstruction on the fast kernels: the ray-driven walks, the
// voxel-driven slabs of x-slices and the FDK backprojection each take a
// window of planes and a buffer holding those planes only.
//
// Design and cost of the two passes. The display mapping needs the whole
// volume's extremes, which are known only once every slab has been summed,
// so pass 1 sums every slab and pass 2 maps it. Between the two, the raw
// values of a slab can be recomputed or kept. Measured on the 2-core test
// machine, 360 x 512^2 demo scan to 1024^3 ray driven in 7 slabs: pass 1
// took 260 processor seconds of backprojection (over two minutes of wall
// time even on two idle cores), and recomputing would double that; keeping the
// raw values costs one write and one read of 4 bytes per voxel (4 GiB each
// way), and the whole of pass 2 (read back, map, write the output) took
// 36 s. The command line therefore keeps them, in a scratch file that is
// removed at the end (cli/slab_output.cpp); the page cache that holds it
// does not count as the process's memory. This module only computes and
// maps; where the raw values wait is the caller's choice (a process of a
// cluster run that holds its share of the volume keeps it in memory).
//
// The range summary reproduces NormaliseValues exactly. NormaliseValues
// scans for the extremes, starting from max = -2^30 and min = min_start,
// and while the range exceeds 2^19 shifts every value right by 8 bits and
// scans again from the same starting values. An arithmetic shift is
// monotone (v <= w gives v >> 8 <= w >> 8), so after s rounds the largest
// shifted value is the largest raw value shifted s times, and likewise the
// smallest; and shifting 8 bits s times is a floor division by 2^(8 s),
// which is what shifting the raw extreme gives. The scan of round s thus
// finds max(-2^30, M >> 8s) and min(min_start, m >> 8s), M and m being the
// raw extremes: all it needs is those two numbers (and that there is at
// least one value), merged by max and min. NormalisePlan below replays the
// rounds on them, with the starting values taken again in every round, and
// yields the shift, the minimum and the factor NormaliseValues would use;
// FinishSlab applies them value by value with the same 32-bit expressions.
// The FDK mapping (MapToDisplay) needs the smallest and largest finite
// float, merged the same way.
#include "engine/slab_job.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "engine/fdk.h"
#include "engine/fdk_column_kernel.h"
#include "engine/fdk_job.h"
#include "engine/iterative.h"
#include "engine/process_job.h"
#include "engine/ray_kernel.h"
#include "engine/voxel_kernel.h"
#include "platform/system.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

int ClampFactor(int value) {
  return value < 1 ? 1 : (value > 10 ? 10 : value);
}

// What NormaliseValues does to the whole volume: `shifts` rounds of >> 8,
// then ((v - min) * factor) >> out_shift.
struct NormalisePlan {
  int shifts = 0;
  int32_t min = 0;
  int32_t factor = 0;
  int out_shift = 0;
};

NormalisePlan MakeNormalisePlan(int64_t raw_min, int64_t raw_max) {
  constexpr int64_t kMaxStart = -(int64_t{1} << 30);
  constexpr int64_t kMinStart = int64_t{1} << 30;  // NormaliseVolume's min_start
  NormalisePlan plan;
  int64_t lo = raw_min, hi = raw_max;
  for (;;) {
    int64_t max = std::max(kMaxStart, hi);
    const int64_t min = std::min(kMinStart, lo);
    if (max == min) max = min + 256;
    const int64_t range = max - min;
    if (range > 524288) {
      lo >>= 8;
      hi >>= 8;
      ++plan.shifts;
      continue;
    }
    plan.min = static_cast<int32_t>(min);
    if (range > 4096) {
      plan.factor = static_cast<int32_t>((int64_t{1} << 28) / range);
      plan.out_shift = 20;
    } else {
      plan.factor = static_cast<int32_t>((int64_t{1} << 20) / range);
      plan.out_shift = 12;
    }
    return plan;
  }
}

// Runs the workers to their end, reporting progress from this thread.
void WatchWorkers(WorkerGroup& workers, const SlabJobParams& params,
                  const std::function<int()>& percent) {
  workers.Run();
  while (!workers.Finished()) {
    if (params.progress) params.progress(std::clamp(percent(), 0, 100));
    SleepMs(5);
  }
  workers.Join();
}

WorkerGroupOptions SlabWorkerOptions() {
  WorkerGroupOptions options;
  options.create_hook = kProcessWorkerThreadHook;
  options.started_hook = kProcessWorkerStartedHook;
  return options;
}

// The setup fields a processing job derives at its start, derived the same way.
void DeriveSetup(BackprojectionSetup& setup, const ProjectionSet& projections) {
  setup.proj_screen_size_v = static_cast<float>(static_cast<double>(projections.height) *
                                                setup.proj_screen_size_u / projections.width);
  setup.projections_used =
      ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count);
}

bool FilteredLoaded(const ProjectionSet& projections) {
  if (projections.count <= 0 || projections.width <= 0 || projections.height <= 0 ||
      !projections.filtered_block) {
    return false;
  }
  for (int i = 0; i < projections.count; ++i) {
    if (projections.filtered_image[static_cast<size_t>(i)] == nullptr) return false;
  }
  return true;
}

// ---- voxel driven ----------------------------------------------------------------

SlabStatus VoxelSlab(const SlabJobParams& params, int32_t* values) {
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;
  const int n = params.n;
  const int threads = std::max(1, params.thread_count);
  const int d = ClampFactor(setup.decimation);
  const int32_t p = setup.projections_used;
  const int used = p > 0 ? (p + d - 1) / d : 0;
  const int pw = projections.width, ph = projections.height;
  // The work of RunVoxelDriven (process_job.cpp), limited to the planes:
  // per block of projections, first the transpositions, then the slab items
  // of x-slices.
  const int slabs = (n + kVoxelSlabWidth - 1) / kVoxelSlabWidth;
  const int block_size = std::min(kVoxelBlockProjections, std::max(used, 1));
  const int blocks = (used + block_size - 1) / block_size;
  const int64_t total = static_cast<int64_t>(blocks) * (block_size + slabs);
  std::vector<int> index;
  for (int u = 0; u < used; ++u) index.push_back(u * d);
  const size_t slot_size = TransposedProjectionSize(pw, ph);
  std::unique_ptr<int16_t[]> slots(new (std::nothrow)
                                       int16_t[slot_size * static_cast<size_t>(block_size)]);
  std::unique_ptr<std::atomic<int>[]> transposed(
      new (std::nothrow) std::atomic<int>[static_cast<size_t>(blocks) + 1]);
  std::unique_ptr<std::atomic<int>[]> slabs_done(
      new (std::nothrow) std::atomic<int>[static_cast<size_t>(blocks) + 1]);
  std::vector<std::unique_ptr<VoxelKernelScratch>> scratch;
  for (int w = 0; w < threads; ++w) {
    auto one = std::make_unique<VoxelKernelScratch>();
    if (!one->Reserve(n, block_size)) break;
    scratch.push_back(std::move(one));
  }
  if (!slots || !transposed || !slabs_done || static_cast<int>(scratch.size()) < threads) {
    return SlabStatus::kFailed;
  }
  for (int b = 0; b <= blocks; ++b) {
    transposed[b].store(0, std::memory_order_relaxed);
    slabs_done[b].store(0, std::memory_order_relaxed);
  }
  std::vector<const int16_t*> slot_pointers;
  for (int i = 0; i < block_size; ++i) slot_pointers.push_back(slots.get() + slot_size * i);
  const VoxelConstants constants = MakeVoxelConstants(setup, n, pw, ph);
  std::atomic<int64_t> slabs_claimed{0};
  WorkerGroup workers;
  auto body = [&](int worker) {
    VoxelItemContext context;
    context.worker = worker;
    context.stop = &StopAsked;
    context.z_begin = params.planes.z_begin;
    context.z_end = params.planes.z_end;
    const int per_block = block_size + slabs;
    for (;;) {
      if (StopRequested()) return 0;
      const int64_t item = workers.Claim();
      if (item >= total) return 0;
      const int b = static_cast<int>(item / per_block);
      const int r = static_cast<int>(item % per_block);
      const int first = b * block_size;
      const int in_block = std::min(block_size, used - first);
      if (r < block_size) {
        if (r >= in_block) continue;
        if (b > 0 && !WaitForCount(slabs_done[b - 1], slabs)) return 0;
        const int k = index[static_cast<size_t>(first + r)];
        TransposeProjection(projections.filtered_image[static_cast<size_t>(k)], pw, ph,
                            slots.get() + slot_size * static_cast<size_t>(r));
        transposed[b].fetch_add(1, std::memory_order_acq_rel);
        continue;
      }
      if (!WaitForCount(transposed[b], in_block)) return 0;
      slabs_claimed.fetch_add(1, std::memory_order_relaxed);
      const VoxelProjectionBlock view{in_block, index.data() + first, slot_pointers.data()};
      const int c0 = (r - block_size) * kVoxelSlabWidth;
      const bool whole =
          BackprojectVoxelSlab(constants, view, c0, std::min(kVoxelSlabWidth, n - c0),
                               *scratch[static_cast<size_t>(worker)], values, context);
      slabs_done[b].fetch_add(1, std::memory_order_acq_rel);
      if (!whole) return 0;
    }
  };
  if (workers.Create(threads, body, SlabWorkerOptions()) != 0) return SlabStatus::kFailed;
  const int64_t slab_items = static_cast<int64_t>(blocks) * slabs;
  WatchWorkers(workers, params, [&] {
    return slab_items == 0
               ? 100
               : static_cast<int>(slabs_claimed.load(std::memory_order_relaxed) * 100 / slab_items);
  });
  return StopRequested() ? SlabStatus::kStopped : SlabStatus::kDone;
}

// ---- ray driven ------------------------------------------------------------------

SlabStatus RaySlab(const SlabJobParams& params, int32_t* values) {
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;
  const int n = params.n;
  const int threads = std::max(1, params.thread_count);
  const int m = ClampFactor(setup.multisample);
  int64_t ray_count = 0;
  const std::unique_ptr<RaySample[]> table = MakeRayTable(setup, projections, m, &ray_count);
  if (!table) return SlabStatus::kFailed;

  RayBackprojectionParams ray =
      MakeRayBackprojectionParams(setup, projections, n, table.get(), m, setup.projections_used,
                                  ClampFactor(setup.decimation), threads);
  ray.z_begin = params.planes.z_begin;
  ray.z_end = params.planes.z_end;
  RayBackprojection work(ray);
  if (!work.Allocate()) return SlabStatus::kFailed;
  WorkerGroup workers;
  auto body = [&work, values](int worker) {
    work.RunWorker(worker, values);
    return 0;
  };
  if (workers.Create(threads, body, SlabWorkerOptions()) != 0) return SlabStatus::kFailed;
  WatchWorkers(workers, params, [&work] {
    const int32_t count = work.ProjectionCount();
    return count == 0 ? 100 : static_cast<int>(int64_t{work.ProjectionsDone()} * 100 / count);
  });
  return StopRequested() ? SlabStatus::kStopped : SlabStatus::kDone;
}

// ---- FDK --------------------------------------------------------------------------

SlabStatus FdkSlab(const SlabJobParams& params, float* values) {
  EngineData& data = GetEngineData();
  const BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;
  if (projections.count <= 0 || projections.width <= 0 || projections.height <= 0 ||
      !projections.original_block) {
    return SlabStatus::kFailed;
  }
  const int n = params.n;
  const int width = projections.width, height = projections.height;
  FdkGeometry geometry;
  std::string error;
  if (MakeFdkGeometry(setup, projections.count, width, height, n, &geometry, &error) != 0) {
    return SlabStatus::kFailed;
  }
  FdkRounds rounds;
  if (rounds.CreateFilter(geometry, setup, &error) != 0) return SlabStatus::kFailed;
  const int threads = std::max(1, params.thread_count);
  const int used = geometry.used_count();
  if (rounds.Allocate(projections, threads) != 0) return SlabStatus::kFailed;
  const int chunk = rounds.chunk();
  const int z0 = params.planes.z_begin, z1 = params.planes.z_end;
  std::fill(values, values + static_cast<size_t>(z1 - z0) * n * n, 0.0f);
  WorkerPool pool;
  if (pool.Build(threads, SlabWorkerOptions()) != 0) return SlabStatus::kFailed;
  auto run = [&pool](int items, const std::function<void(int, int)>& task) {
    std::atomic<int> next{0};
    pool.RunPass([&](int worker) {
      for (int item = next.fetch_add(1); item < items; item = next.fetch_add(1)) task(worker, item);
    });
  };
  const int depth = std::max(1, (z1 - z0 + 2 * threads - 1) / (2 * threads));
  const int pieces = (z1 - z0 + depth - 1) / depth;
  int done = 0;
  for (int first = 0; first < used && !StopRequested(); first += chunk) {
    const int items = std::min(chunk, used - first);
    run(items, [&](int worker, int k) {
      if (!StopRequested()) rounds.Filter(projections, worker, first, k);
    });
    if (StopRequested()) break;
    run(pieces, [&](int, int s) {
      BackprojectFdkSlab(geometry, z0 + s * depth, std::min(z1, z0 + (s + 1) * depth), first, items,
                         rounds.filtered(), values, z0);
    });
    done += items;
    if (params.progress) params.progress(done * 100 / std::max(used, 1));
  }
  pool.Dismantle();
  return StopRequested() ? SlabStatus::kStopped : SlabStatus::kDone;
}

}  // namespace

SlabPlanes SplitPlanes(int n, int slabs, int index) {
  n = std::max(n, 0);
  slabs = std::clamp(slabs, 1, std::max(n, 1));
  index = std::clamp(index, 0, slabs - 1);
  const int base = n / slabs, extra = n % slabs;
  SlabPlanes planes;
  planes.z_begin = index * base + std::min(index, extra);
  planes.z_end = planes.z_begin + base + (index < extra ? 1 : 0);
  return planes;
}

int SlabsForPlanes(int n, int max_planes) {
  if (n <= 0) return 1;
  max_planes = std::max(max_planes, 1);
  return std::min(n, (n + max_planes - 1) / max_planes);
}

SlabRange MergeSlabRanges(const SlabRange& a, const SlabRange& b) {
  SlabRange r;
  r.int_min = std::min(a.int_min, b.int_min);
  r.int_max = std::max(a.int_max, b.int_max);
  r.real_min = std::min(a.real_min, b.real_min);
  r.real_max = std::max(a.real_max, b.real_max);
  r.count = a.count + b.count;
  return r;
}

SlabRange SummariseSums(const int32_t* sums, int64_t count) {
  SlabRange r;
  if (count <= 0) return r;
  int32_t lo = sums[0], hi = sums[0];
  for (int64_t i = 1; i < count; ++i) {
    lo = std::min(lo, sums[i]);
    hi = std::max(hi, sums[i]);
  }
  r.int_min = lo;
  r.int_max = hi;
  r.count = count;
  return r;
}

SlabRange SummariseReals(const float* values, int64_t count) {
  SlabRange r;
  for (int64_t i = 0; i < count; ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    r.real_min = std::min(r.real_min, static_cast<double>(v));
    r.real_max = std::max(r.real_max, static_cast<double>(v));
    ++r.count;
  }
  return r;
}

bool SlabValuesAreReal() {
  return GetEngineData().setup.method == 1;
}

int64_t SlabWorkingBytes(int n, int planes, int threads) {
  (void)planes;
  const EngineData& data = GetEngineData();
  const BackprojectionSetup& setup = data.setup;
  const int64_t pw = std::max(data.projections.width, 1);
  const int64_t ph = std::max(data.projections.height, 1);
  threads = std::max(threads, 1);
  if (setup.method == 1) {
    const int64_t chunk = FdkRoundProjections(threads);
    // An offset detector's filtered rows are widened by up to 2 |shift| of
    // the width on each side.
    const double shift = std::abs(static_cast<double>(setup.proj_shift_u));
    const int64_t fw =
        shift == 0.0 ? pw : pw + 2 * (static_cast<int64_t>(std::ceil(2.0 * shift * pw)) + 1);
    // The round's filtered images, each worker's filter scratch and its
    // transposed copies of the rows its planes reach (at most all rows).
    return chunk * FdkFilteredSize(static_cast<int>(fw), static_cast<int>(ph)) * 4 +
           threads * pw * ph * 16 + threads * chunk * (fw + 3) * (ph + 3 + kFdkColumnSlack) * 4 +
           (int64_t{8} << 20);
  }
  if (setup.vol_mode != 0) {
    return kVoxelBlockProjections *
               static_cast<int64_t>(
                   TransposedProjectionSize(static_cast<int>(pw), static_cast<int>(ph))) *
               2 +
           threads * static_cast<int64_t>(VoxelKernelScratch::BytesFor(n, kVoxelBlockProjections)) +
           (int64_t{4} << 20);
  }
  const int64_t m = ClampFactor(setup.multisample);
  // The ray table, the walk store (2^20 walks of 16 bytes) and each worker's scratch.
  return RayTableSize(static_cast<int>(pw), static_cast<int>(ph), static_cast<int>(m)) *
             static_cast<int64_t>(sizeof(RaySample)) +
         (int64_t{20} << 20) + threads * pw * m * (4096 / std::max<int64_t>(pw * m, 1) + 1) * 24;
}

SlabStatus ReconstructSlab(const SlabJobParams& params, void* values, SlabRange* range) {
  *range = SlabRange();
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;
  const int n = params.n;
  const SlabPlanes planes = params.planes;
  if (n < 1 || n > kMaxSlabVolumeSize || planes.z_begin < 0 || planes.z_end > n ||
      planes.z_begin >= planes.z_end || values == nullptr) {
    return SlabStatus::kFailed;
  }
  // The iterative methods need the whole volume at once.
  if (IsIterativeMethod(setup.method)) return SlabStatus::kFailed;
  const bool real = setup.method == 1;
  if (real ? projections.count <= 0 || !projections.original_block : !FilteredLoaded(projections)) {
    return SlabStatus::kFailed;
  }
  if (StopRequested()) return SlabStatus::kStopped;
  DeriveSetup(setup, projections);
  const int64_t count = static_cast<int64_t>(planes.count()) * n * n;
  SlabStatus status;
  if (real) {
    status = FdkSlab(params, static_cast<float*>(values));
    if (status == SlabStatus::kDone) *range = SummariseReals(static_cast<float*>(values), count);
    return status;
  }
  int32_t* sums = static_cast<int32_t*>(values);
  std::memset(sums, 0, static_cast<size_t>(count) * sizeof(int32_t));
  status = setup.vol_mode != 0 ? VoxelSlab(params, sums) : RaySlab(params, sums);
  if (status == SlabStatus::kDone) *range = SummariseSums(sums, count);
  return status;
}

void FinishSlab(const SlabRange& whole, int32_t* sums, int64_t count) {
  if (count <= 0 || whole.count <= 0) return;
  const NormalisePlan plan = MakeNormalisePlan(whole.int_min, whole.int_max);
  const int shift = 8 * plan.shifts;  // at most 16: two rounds bring any int32 range below 2^19
  const int32_t min = plan.min, f = plan.factor;
  const int out_shift = plan.out_shift;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t v = sums[i] >> shift;
    sums[i] = ((v - min) * f) >> out_shift;
  }
}

void FinishSlab(const SlabRange& whole, const float* values, int64_t count, int32_t* out) {
  const float low = whole.count > 0 ? static_cast<float>(whole.real_min) : 0.0f;
  const float high = whole.count > 0 ? static_cast<float>(whole.real_max) : 0.0f;
  MapRangeToDisplay(values, count, low, high, out);
}

}  // namespace varnock
