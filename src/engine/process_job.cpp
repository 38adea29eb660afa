// The processing job: resizes the published volume, starts the workers of
// the chosen mode, watches them every 5 ms, publishes normalised snapshots
// every update period and the final volume at the end.
//
// Sums that the driver reads while workers add to them are accessed through
// relaxed atomic references on both sides: each sum has a single writer at a
// time (its worker's own buffer in the ray-driven mode; in the voxel-driven
// mode an x-slice is never handed to two workers at once), so a worker's add
// is a relaxed load and store, which costs the same as a plain add, and a
// published snapshot always holds whole 32-bit values.
#include "engine/process_job.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "engine/fdk_job.h"
#include "engine/iterative.h"
#include "engine/iterative_job.h"
#include "engine/ray_kernel.h"
#include "engine/volume.h"
#include "engine/voxel_kernel.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

// Volume edges beyond this cannot be held in memory anyway; the setup keeps
// vol_size within 64..400, a command line may ask for more.
constexpr int kMaxVolumeSize = 4096;

int EndJob(int result) {
  PostJobEvent(ProcessDone, result);
  return result;
}

// What both drivers share: the workers and their counter.
struct JobState {
  int thread_count = 0;
  int n = 0;
  int32_t p = 0;  // projections_used
  int d = 1;      // decimation
  WorkerGroup workers;
  std::mutex work_lock;             // guards only the work counter (and the busy x-slices)
  std::atomic<int32_t> counter{0};  // changed under work_lock, read by the progress text without
};

// Common start of both drivers. On failure the ProcessDone has not been posted yet.
int CommonStart(int* n, uint32_t* t_start) {
  EngineData& data = GetEngineData();
  const ProjectionSet& projections = data.projections;
  BackprojectionSetup& setup = data.setup;
  if (projections.count <= 0 || projections.width <= 0 || projections.height <= 0 ||
      !projections.filtered_block) {
    return 1;
  }
  for (int i = 0; i < projections.count; ++i) {
    if (projections.filtered_image[i] == nullptr) return 1;
  }
  if (setup.vol_size < 1 || setup.vol_size > kMaxVolumeSize) return 1;
  {
    VolumeLockGuard lock(0);
    if (ResizeVolume(setup.vol_size) != 0) return 1;
    *n = Volume().size;
  }
  if (StopRequested()) return 1;
  *t_start = MilliClock();
  setup.proj_screen_size_v = static_cast<float>(static_cast<double>(projections.height) *
                                                setup.proj_screen_size_u / projections.width);
  return 0;
}

// Copies the first buffer into the published volume, adds the others, and
// normalises the result, all under the volume lock. Workers may be adding
// meanwhile: their sums are read whole through relaxed atomic loads.
void Publish(int32_t* const* buffers, int buffer_count, int n) {
  const size_t count = static_cast<size_t>(n) * n * n;
  VolumeLockGuard lock(0);
  VoxelVolume& volume = Volume();
  if (volume.size == n && volume.data) {
    int32_t* out = volume.data.get();
    int32_t* first = buffers[0];
    for (size_t i = 0; i < count; ++i) {
      out[i] = std::atomic_ref<int32_t>(first[i]).load(std::memory_order_relaxed);
    }
    for (int b = 1; b < buffer_count; ++b) {
      int32_t* src = buffers[b];
      for (size_t i = 0; i < count; ++i) {
        const int32_t v = std::atomic_ref<int32_t>(src[i]).load(std::memory_order_relaxed);
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) + static_cast<uint32_t>(v));
      }
    }
    NormaliseVolume(out, static_cast<int64_t>(count));
  }
}

std::string ProjectionName(int64_t index) {
  const ProjectionSet& projections = GetEngineData().projections;
  if (index < 0 || index >= projections.count) return std::string();
  return projections.file_name[static_cast<size_t>(index)];
}

std::string ProgressText(bool voxel_driven, int32_t c, int n, int32_t p) {
  const int64_t divisor = p == 0 ? 1 : p;
  int64_t percent;
  int64_t index;
  if (voxel_driven) {
    percent = static_cast<int64_t>(c) * 100 / (static_cast<int64_t>(n) * divisor);
    index = c / n;
  } else {
    const int64_t k = c >= 1 ? c - 1 : 0;
    percent = k * 100 / divisor;
    index = k;
  }
  return StringPrintf(" Processing ... %3d%%  (%s)", static_cast<int>(percent),
                      ProjectionName(index).c_str());
}

std::string DoneText(uint32_t t_start) {
  const uint32_t elapsed = MilliClock() - t_start;
  std::string text = " Processing ... done (" + FormatPattern("0.00 s)", elapsed * 0.001);
  // These modes turn by the uniform angle_step; an angle list is the FDK
  // method's alone.
  if (!GetEngineData().setup.angle_list.empty()) {
    text += " Angle list not used: this mode takes the uniform angle_step.";
  }
  return text;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Creates the workers, all waiting at the gate: 1 (with none left) when one
// cannot be created.
int CreateWorkers(JobState& job, WorkerGroup::Body body) {
  WorkerGroupOptions options;
  options.create_hook = kProcessWorkerThreadHook;
  options.started_hook = kProcessWorkerStartedHook;
  return job.workers.Create(job.thread_count, std::move(body), options);
}

// Lets the workers run and watches them until all have ended, publishing and
// reporting progress on the way. `counter` gives the value the progress text
// shows (the work counter of the mode, or its equivalent).
void MonitorWorkers(JobState& job, const ProcessJobParams& params, bool voxel_driven,
                    const std::function<void()>& publish, const std::function<int32_t()>& counter) {
  job.workers.Run();
  uint32_t t_pub = MilliClock();
  int finished = 0;
  do {
    finished = job.workers.FinishedCount();
    if (params.update_period_ms > 0 &&
        MilliClock() - t_pub > static_cast<uint32_t>(params.update_period_ms)) {
      publish();
      t_pub = MilliClock();
      PostJobEvent(ViewsRefresh, 0);
    }
    ReportStatus(ProgressText(voxel_driven, counter(), job.n, job.p));
    SleepMs(5);
  } while (finished < job.thread_count);
  job.workers.Join();
}

void MonitorWorkers(JobState& job, const ProcessJobParams& params, bool voxel_driven,
                    int32_t* const* buffers, int buffer_count) {
  MonitorWorkers(
      job, params, voxel_driven, [&] { Publish(buffers, buffer_count, job.n); },
      [&] { return job.counter.load(std::memory_order_relaxed); });
}

int ClampFactor(int value) {
  return value < 1 ? 1 : (value > 10 ? 10 : value);
}

}  // namespace

bool WaitForCount(const std::atomic<int>& value, int target) {
  while (value.load(std::memory_order_acquire) < target) {
    if (StopRequested()) return false;
    SleepMs(0);
  }
  return true;
}

bool StopAsked() {
  return StopRequested() != 0;
}

int32_t ComputeProjectionsUsed(float angle_max, float angle_step, int32_t loaded_count) {
  // A zero step leaves the count undefined: nothing is accumulated.
  if (angle_step == 0.0f || angle_step != angle_step) return 0;
  const int64_t whole_max = TruncSaturate(static_cast<double>(angle_max), INT32_MAX);
  const int64_t p =
      TruncSaturate(static_cast<double>(whole_max) / static_cast<double>(angle_step), INT32_MAX);
  return static_cast<int32_t>(p > loaded_count ? loaded_count : p);
}

int ProcessJob(const ProcessJobParams& params) {
  if (GetEngineData().setup.method == 1) return RunFdk(params);
  if (IsIterativeMethod(GetEngineData().setup.method)) return RunIterative(params);
  {
    VolumeLockGuard lock(0);
    ClearRealVolume();  // the published volume is no longer the FDK method's
  }
  if (GetEngineData().setup.vol_mode != 0) return RunVoxelDriven(params);
  return RunRayDriven(params);
}

namespace {
// The job's own numbers: workers, volume size and decimation.
void InitJobState(JobState& job, const ProcessJobParams& params, int n,
                  const BackprojectionSetup& setup) {
  job.thread_count = params.thread_count < 1 ? 1 : params.thread_count;
  job.n = n;
  job.d = ClampFactor(setup.decimation);
}

// The projections the job uses, also kept in the setup for the windows.
void CountProjectionsUsed(JobState& job, BackprojectionSetup& setup,
                          const ProjectionSet& projections) {
  job.p = ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count);
  setup.projections_used = job.p;
}

}  // namespace

int RunVoxelDrivenReference(const ProcessJobParams& params) {
  int n = 0;
  uint32_t t_start = 0;
  if (CommonStart(&n, &t_start) != 0) return EndJob(1);
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;

  JobState job;
  InitJobState(job, params, n, setup);

  const bool fail_alloc = TestHookFires(kProcessBuffersHook);
  const size_t count = static_cast<size_t>(n) * n * n;
  std::unique_ptr<int32_t[]> buffer;
  std::unique_ptr<uint8_t[]> busy;  // x-slices being processed, under the work lock
  if (!fail_alloc) {
    buffer.reset(new (std::nothrow) int32_t[count]);
    busy.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
  }
  if (!buffer || !busy) return EndJob(1);
  std::memset(buffer.get(), 0, count * sizeof(int32_t));
  std::memset(busy.get(), 0, static_cast<size_t>(n));

  CountProjectionsUsed(job, setup, projections);
  job.counter.store(0, std::memory_order_relaxed);

  const VoxelConstants constants =
      MakeVoxelConstants(setup, n, projections.width, projections.height);
  int32_t* shared = buffer.get();
  uint8_t* busy_slices = busy.get();
  auto body = [&job, &constants, &projections, shared, busy_slices](int) {
    for (;;) {
      int k = 0;
      int c = 0;
      bool have;
      {
        std::lock_guard<std::mutex> lock(job.work_lock);
        int32_t next = 0;
        have = ClaimVoxelItem(job.counter.load(std::memory_order_relaxed), job.n, job.p, job.d, &k,
                              &c, &next);
        if (have) job.counter.store(next, std::memory_order_relaxed);
      }
      if (!have || StopRequested()) return 0;
      // The same x-slice of another projection may still be running on a
      // worker that lags a whole projection behind: wait until it is done, so
      // that the two never add into the same voxels at once.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(job.work_lock);
          if (busy_slices[c] == 0) {
            busy_slices[c] = 1;
            break;
          }
        }
        SleepMs(0);
      }
      BackprojectVoxelSlice(constants, k, c, projections.filtered_image[static_cast<size_t>(k)],
                            shared);
      std::lock_guard<std::mutex> lock(job.work_lock);
      busy_slices[c] = 0;
    }
  };
  if (CreateWorkers(job, body) != 0) return EndJob(1);
  int32_t* buffers[1] = {shared};
  MonitorWorkers(job, params, /*voxel_driven=*/true, buffers, 1);
  Publish(buffers, 1, n);
  buffer.reset();
  busy.reset();
  ReportStatus(DoneText(t_start));
  return EndJob(0);
}

int RunRayDrivenReference(const ProcessJobParams& params) {
  int n = 0;
  uint32_t t_start = 0;
  if (CommonStart(&n, &t_start) != 0) return EndJob(1);
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;

  ReportStatus(" Allocating thread buffers ...");
  JobState job;
  InitJobState(job, params, n, setup);
  const int m = ClampFactor(setup.multisample);

  const bool fail_buffers = TestHookFires(kProcessBuffersHook);

  const size_t count = static_cast<size_t>(n) * n * n;
  // Zeroed from the start (calloc hands out fresh zero pages at no cost):
  // the workers add to them from their first item on, and a publication that
  // comes before any work reads zeros, not whatever the memory held.
  std::unique_ptr<int32_t[], FreeDeleter> block;
  std::unique_ptr<int32_t*[]> buffers;
  if (!fail_buffers) {
    buffers.reset(new (std::nothrow) int32_t*[static_cast<size_t>(job.thread_count)]);
    // One block for every worker's buffer; refuse sizes whose byte count overflows.
    const size_t workers = static_cast<size_t>(job.thread_count);
    if (count <= SIZE_MAX / sizeof(int32_t) / workers) {
      block.reset(static_cast<int32_t*>(std::calloc(count * workers, sizeof(int32_t))));
    }
  }
  if (!buffers || !block) return EndJob(1);
  for (int i = 0; i < job.thread_count; ++i) {
    buffers[i] = block.get() + count * static_cast<size_t>(i);
  }

  int64_t ray_count = 0;
  std::unique_ptr<RaySample[]> table = MakeRayTable(setup, projections, m, &ray_count);
  if (!table) return EndJob(1);

  CountProjectionsUsed(job, setup, projections);
  ReportStatus(" Creating threads ...");
  job.counter.store(0, std::memory_order_relaxed);

  const RayTraceGeometry geometry = MakeRayTraceGeometry(setup, n);
  const RaySample* rays = table.get();
  int32_t* const* own_buffers = buffers.get();
  auto body = [&job, &geometry, &projections, rays, ray_count, own_buffers](int worker) {
    int32_t* own = own_buffers[worker];  // zero from the allocation
    for (;;) {
      int32_t g;
      {
        std::lock_guard<std::mutex> lock(job.work_lock);
        g = job.counter.load(std::memory_order_relaxed);
        if (g < job.p) job.counter.store(g + job.d, std::memory_order_relaxed);
      }
      if (g >= job.p) return 0;
      if (TraceProjection(geometry, rays, ray_count, g,
                          projections.filtered_image[static_cast<size_t>(g)], own) != 0) {
        return 0;
      }
    }
  };
  if (CreateWorkers(job, body) != 0) return EndJob(1);
  MonitorWorkers(job, params, /*voxel_driven=*/false, buffers.get(), job.thread_count);
  Publish(buffers.get(), job.thread_count, n);
  table.reset();
  block.reset();
  buffers.reset();
  ReportStatus(DoneText(t_start));
  return EndJob(0);
}

// ---- the drivers on the fast kernels ------------------------------------------

namespace {

struct AlignedFree {
  void operator()(int32_t* p) const { std::free(p); }
};

// An n^3 buffer of zeros aligned to a cache line: the voxel kernel adds whole
// vectors of 16 x values, which then fill whole lines, and workers on
// neighbouring slabs never share one (a plain allocation of this size lies
// 16 bytes past a page start, which costs the job 40 % in false sharing).
std::unique_ptr<int32_t[], AlignedFree> NewZeroBuffer(size_t count) {
  if (count > SIZE_MAX / sizeof(int32_t) - 64) return nullptr;
  const size_t bytes = (count * sizeof(int32_t) + 63) / 64 * 64;
  std::unique_ptr<int32_t[], AlignedFree> buffer(
      static_cast<int32_t*>(std::aligned_alloc(64, bytes)));
  if (buffer) std::memset(buffer.get(), 0, bytes);
  return buffer;
}

// The voxel-driven work, in claim order: per block of kVoxelBlockProjections
// used projections, first one transposition item per projection (into the
// block's slot of the shared transposed images), then one slab item per
// kVoxelSlabWidth x-slices, which adds the whole block to its slab. The
// transpositions of a block wait until every slab of the previous block is
// done (one set of slots serves all blocks), a slab waits until its block is
// transposed. Items are claimed in order, so a worker only ever waits for
// items already claimed by others, which run.
//
// The block size is the kernel's (kVoxelBlockProjections, 32): the measured
// best trade between the once-per-block pass over the shared n^3 buffer,
// which is bound by memory, and the memory held by the transposed images (16
// MiB at 512 x 512); see voxel_kernel.h for the figures.
struct VoxelFastWork {
  int n = 0;
  int pw = 0, ph = 0;
  int slabs = 0;  // slab items per block
  int blocks = 0;
  int block_size = 0;      // projections per full block
  int used = 0;            // used projections: 0, D, 2D, ... below P
  int64_t total = 0;       // items
  std::vector<int> index;  // projection of each used one
  size_t slot_size = 0;    // values of one transposed image
  std::unique_ptr<int16_t[]> slots;
  std::vector<const int16_t*> slot_pointers;
  std::unique_ptr<std::atomic<int>[]> transposed;  // per block
  std::unique_ptr<std::atomic<int>[]> slabs_done;  // per block
  std::atomic<int64_t> slabs_claimed{0};
  std::vector<std::unique_ptr<VoxelKernelScratch>> scratch;  // per worker
};

}  // namespace

int RunVoxelDriven(const ProcessJobParams& params) {
  int n = 0;
  uint32_t t_start = 0;
  if (CommonStart(&n, &t_start) != 0) return EndJob(1);
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;

  JobState job;
  InitJobState(job, params, n, setup);
  CountProjectionsUsed(job, setup, projections);

  VoxelFastWork work;
  work.n = n;
  work.pw = projections.width;
  work.ph = projections.height;
  work.slabs = (n + kVoxelSlabWidth - 1) / kVoxelSlabWidth;
  work.used = job.p > 0 ? (job.p + job.d - 1) / job.d : 0;
  work.block_size = std::min(kVoxelBlockProjections, std::max(work.used, 1));
  work.blocks = (work.used + work.block_size - 1) / work.block_size;
  work.total = static_cast<int64_t>(work.blocks) * (work.block_size + work.slabs);
  for (int u = 0; u < work.used; ++u) work.index.push_back(u * job.d);
  work.slot_size = TransposedProjectionSize(work.pw, work.ph);

  const size_t count = static_cast<size_t>(n) * n * n;
  std::unique_ptr<int32_t[], AlignedFree> buffer;
  if (!TestHookFires(kProcessBuffersHook)) {
    buffer = NewZeroBuffer(count);
    work.slots.reset(new (std::nothrow)
                         int16_t[work.slot_size * static_cast<size_t>(work.block_size)]);
    work.transposed.reset(new (std::nothrow)
                              std::atomic<int>[static_cast<size_t>(work.blocks) + 1]);
    work.slabs_done.reset(new (std::nothrow)
                              std::atomic<int>[static_cast<size_t>(work.blocks) + 1]);
    for (int w = 0; w < job.thread_count; ++w) {
      auto scratch = std::make_unique<VoxelKernelScratch>();
      if (!scratch->Reserve(n, work.block_size)) break;
      work.scratch.push_back(std::move(scratch));
    }
  }
  if (!buffer || !work.slots || !work.transposed || !work.slabs_done ||
      static_cast<int>(work.scratch.size()) < job.thread_count) {
    return EndJob(1);
  }
  for (int b = 0; b <= work.blocks; ++b) {
    work.transposed[b].store(0, std::memory_order_relaxed);
    work.slabs_done[b].store(0, std::memory_order_relaxed);
  }
  for (int i = 0; i < work.block_size; ++i) {
    work.slot_pointers.push_back(work.slots.get() + work.slot_size * static_cast<size_t>(i));
  }

  const VoxelConstants constants = MakeVoxelConstants(setup, n, work.pw, work.ph);
  VoxelPublicationGuard guard(n, job.thread_count);
  int32_t* shared = buffer.get();
  auto body = [&job, &work, &constants, &projections, &guard, shared](int worker) {
    VoxelItemContext context;
    context.guard = &guard;
    context.worker = worker;
    context.stop = &StopAsked;
    const int per_block = work.block_size + work.slabs;
    for (;;) {
      if (StopRequested()) return 0;
      const int64_t item = job.workers.Claim();
      if (item >= work.total) return 0;
      const int b = static_cast<int>(item / per_block);
      const int r = static_cast<int>(item % per_block);
      const int first = b * work.block_size;
      const int in_block = std::min(work.block_size, work.used - first);
      if (r < work.block_size) {
        if (r >= in_block) continue;
        if (b > 0 && !WaitForCount(work.slabs_done[b - 1], work.slabs)) return 0;
        const int k = work.index[static_cast<size_t>(first + r)];
        TransposeProjection(projections.filtered_image[static_cast<size_t>(k)], work.pw, work.ph,
                            work.slots.get() + work.slot_size * static_cast<size_t>(r));
        work.transposed[b].fetch_add(1, std::memory_order_acq_rel);
        continue;
      }
      if (!WaitForCount(work.transposed[b], in_block)) return 0;
      work.slabs_claimed.fetch_add(1, std::memory_order_relaxed);
      const VoxelProjectionBlock view{in_block, work.index.data() + first,
                                      work.slot_pointers.data()};
      const int c0 = (r - work.block_size) * kVoxelSlabWidth;
      const bool whole =
          BackprojectVoxelSlab(constants, view, c0, std::min(kVoxelSlabWidth, work.n - c0),
                               *work.scratch[static_cast<size_t>(worker)], shared, context);
      work.slabs_done[b].fetch_add(1, std::memory_order_acq_rel);
      if (!whole) return 0;
    }
  };
  WorkerGroupOptions options;
  options.create_hook = kProcessWorkerThreadHook;
  options.started_hook = kProcessWorkerStartedHook;
  if (job.workers.Create(job.thread_count, body, options) != 0) return EndJob(1);

  auto publish = [&guard, shared, n] {
    const int64_t values = static_cast<int64_t>(n) * n * n;
    VolumeLockGuard lock(0);
    VoxelVolume& volume = Volume();
    if (volume.size == n && volume.data) {
      guard.Copy(shared, volume.data.get());
      NormaliseVolume(volume.data.get(), values);
    }
  };
  // The progress text's counter in the units of the reference's work counter
  // (N per projection, D projections per used one), as the share of slab
  // items claimed: it ends where the reference's ends, at N * D * (used
  // projections).
  const int64_t slab_items = static_cast<int64_t>(work.blocks) * work.slabs;
  const int64_t counter_end = static_cast<int64_t>(n) * job.d * work.used;
  auto counter = [&work, slab_items, counter_end]() -> int32_t {
    if (slab_items == 0) return 0;
    const int64_t claimed =
        std::min(work.slabs_claimed.load(std::memory_order_relaxed), slab_items);
    return static_cast<int32_t>(claimed * counter_end / slab_items);
  };
  MonitorWorkers(job, params, /*voxel_driven=*/true, publish, counter);
  publish();
  buffer.reset();
  work.slots.reset();
  ReportStatus(DoneText(t_start));
  return EndJob(0);
}

int RunRayDriven(const ProcessJobParams& params) {
  int n = 0;
  uint32_t t_start = 0;
  if (CommonStart(&n, &t_start) != 0) return EndJob(1);
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;

  ReportStatus(" Allocating thread buffers ...");
  JobState job;
  InitJobState(job, params, n, setup);
  const int m = ClampFactor(setup.multisample);

  // One buffer for all workers, whatever their number: the slab items of
  // the kernel never add to the same planes at once. calloc hands out fresh
  // zero pages.
  const size_t count = static_cast<size_t>(n) * n * n;
  std::unique_ptr<int32_t[], FreeDeleter> buffer;
  if (!TestHookFires(kProcessBuffersHook)) {
    buffer.reset(static_cast<int32_t*>(std::calloc(count, sizeof(int32_t))));
  }
  if (!buffer) return EndJob(1);

  int64_t ray_count = 0;
  std::unique_ptr<RaySample[]> table = MakeRayTable(setup, projections, m, &ray_count);
  if (!table) return EndJob(1);

  CountProjectionsUsed(job, setup, projections);
  ReportStatus(" Creating threads ...");

  RayBackprojection work(MakeRayBackprojectionParams(setup, projections, n, table.get(), m, job.p,
                                                     job.d, job.thread_count));
  if (!work.Allocate()) return EndJob(1);

  int32_t* shared = buffer.get();
  auto body = [&work, shared](int worker) {
    work.RunWorker(worker, shared);
    return 0;
  };
  WorkerGroupOptions options;
  options.create_hook = kProcessWorkerThreadHook;
  options.started_hook = kProcessWorkerStartedHook;
  if (job.workers.Create(job.thread_count, body, options) != 0) return EndJob(1);

  int32_t* buffers[1] = {shared};
  // The reference's work counter: D for every used projection started.
  auto counter = [&work, &job]() -> int32_t { return work.ProjectionsStarted() * job.d; };
  MonitorWorkers(
      job, params, /*voxel_driven=*/false, [&] { Publish(buffers, 1, n); }, counter);
  Publish(buffers, 1, n);
  table.reset();
  buffer.reset();
  ReportStatus(DoneText(t_start));
  return EndJob(0);
}

}  // namespace varnock
