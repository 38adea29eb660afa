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

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

// Volume edges beyond this cannot be held in memory anyway; the setup keeps
// vol_size within 64..400.
constexpr int kMaxVolumeSize = 2048;

int EndJob(int result) {
  PostJobEvent(ProcessDone, result);
  return result;
}

struct Worker {
  std::thread thread;
  std::atomic<int> finished{0};  // set by the worker as its last act
  bool joined = false;
  int32_t* buffer = nullptr;  // the accumulation buffer it adds to
};

// What both drivers share: the workers and their counter.
struct JobState {
  int thread_count = 0;
  int n = 0;
  int32_t p = 0;  // projections_used
  int d = 1;      // decimation
  std::unique_ptr<Worker[]> workers;
  StartGate gate;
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
  return " Processing ... done (" + FormatPattern("0.00 s)", elapsed * 0.001);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Creates the workers, all waiting at the gate. False (with every created
// thread joined again) when one cannot be created.
template <typename Body>
int CreateWorkers(JobState& job, Body body) {
  int created = 0;
  for (int i = 0; i < job.thread_count; ++i) {
    if (TestHookFires(kProcessWorkerThreadHook, i)) break;
    Worker& worker = job.workers[i];
    try {
      worker.thread = std::thread([&job, &worker, body, i] {
        LowerCurrentThreadPriority();
        if (job.gate.Wait()) {
          (void)TestHookFires(kProcessWorkerStartedHook, i);
          body(worker);
        }
        worker.finished.store(1, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      break;
    }
    ++created;
  }
  if (created == job.thread_count) return 0;
  job.gate.Open(false);
  for (int i = 0; i < created; ++i) job.workers[i].thread.join();
  return 1;
}

// Resumes the workers and watches them until all have ended, publishing and
// reporting progress on the way.
void MonitorWorkers(JobState& job, const ProcessJobParams& params, bool voxel_driven,
                    int32_t* const* buffers, int buffer_count) {
  job.gate.Open(true);
  uint32_t t_pub = MilliClock();
  int finished = 0;
  do {
    for (int i = 0; i < job.thread_count; ++i) {
      Worker& worker = job.workers[i];
      if (!worker.joined && worker.finished.load(std::memory_order_acquire) != 0) {
        worker.thread.join();
        worker.joined = true;
        ++finished;
      }
    }
    if (params.update_period_ms > 0 &&
        MilliClock() - t_pub > static_cast<uint32_t>(params.update_period_ms)) {
      Publish(buffers, buffer_count, job.n);
      t_pub = MilliClock();
      PostJobEvent(ViewsRefresh, 0);
    }
    ReportStatus(
        ProgressText(voxel_driven, job.counter.load(std::memory_order_relaxed), job.n, job.p));
    SleepMs(5);
  } while (finished < job.thread_count);
}

int ClampFactor(int value) { return value < 1 ? 1 : (value > 10 ? 10 : value); }

}  // namespace

int32_t ComputeProjectionsUsed(float angle_max, float angle_step, int32_t loaded_count) {
  // A zero step leaves the count undefined: nothing is accumulated.
  if (angle_step == 0.0f || angle_step != angle_step) return 0;
  const int64_t whole_max = TruncSaturate(static_cast<double>(angle_max), INT32_MAX);
  const int64_t p = TruncSaturate(static_cast<double>(whole_max) / static_cast<double>(angle_step),
                                  INT32_MAX);
  return static_cast<int32_t>(p > loaded_count ? loaded_count : p);
}

int ProcessJob(const ProcessJobParams& params) {
  if (GetEngineData().setup.method == 1) return RunFdk(params);
  {
    VolumeLockGuard lock(0);
    ClearRealVolume();  // the published volume is no longer the FDK method's
  }
  if (GetEngineData().setup.vol_mode != 0) return RunVoxelDriven(params);
  return RunRayDriven(params);
}

int RunVoxelDriven(const ProcessJobParams& params) {
  int n = 0;
  uint32_t t_start = 0;
  if (CommonStart(&n, &t_start) != 0) return EndJob(1);
  EngineData& data = GetEngineData();
  BackprojectionSetup& setup = data.setup;
  const ProjectionSet& projections = data.projections;

  JobState job;
  job.thread_count = params.thread_count < 1 ? 1 : params.thread_count;
  job.n = n;
  job.d = ClampFactor(setup.decimation);

  const bool fail_alloc = TestHookFires(kProcessBuffersHook);
  const size_t count = static_cast<size_t>(n) * n * n;
  std::unique_ptr<int32_t[]> buffer;
  std::unique_ptr<uint8_t[]> busy;  // x-slices being processed, under the work lock
  if (!fail_alloc) {
    job.workers.reset(new (std::nothrow) Worker[static_cast<size_t>(job.thread_count)]);
    buffer.reset(new (std::nothrow) int32_t[count]);
    busy.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
  }
  if (!job.workers || !buffer || !busy) return EndJob(1);
  std::memset(buffer.get(), 0, count * sizeof(int32_t));
  std::memset(busy.get(), 0, static_cast<size_t>(n));

  job.p = ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count);
  setup.projections_used = job.p;
  job.counter.store(0, std::memory_order_relaxed);

  const VoxelConstants constants =
      MakeVoxelConstants(setup, n, projections.width, projections.height);
  int32_t* shared = buffer.get();
  uint8_t* busy_slices = busy.get();
  auto body = [&job, &constants, &projections, shared, busy_slices](Worker&) {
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
      if (!have || StopRequested()) return;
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
  job.workers.reset();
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
  job.thread_count = params.thread_count < 1 ? 1 : params.thread_count;
  job.n = n;
  job.d = ClampFactor(setup.decimation);
  const int m = ClampFactor(setup.multisample);

  const bool fail_buffers = TestHookFires(kProcessBuffersHook);

  const size_t count = static_cast<size_t>(n) * n * n;
  // Zeroed from the start (calloc hands out fresh zero pages at no cost):
  // the workers add to them from their first item on, and a publication that
  // comes before any work reads zeros, not whatever the memory held.
  std::unique_ptr<int32_t[], FreeDeleter> block;
  std::unique_ptr<int32_t*[]> buffers;
  if (!fail_buffers) {
    job.workers.reset(new (std::nothrow) Worker[static_cast<size_t>(job.thread_count)]);
    buffers.reset(new (std::nothrow) int32_t*[static_cast<size_t>(job.thread_count)]);
    // One block for every worker's buffer; refuse sizes whose byte count overflows.
    const size_t workers = static_cast<size_t>(job.thread_count);
    if (count <= SIZE_MAX / sizeof(int32_t) / workers) {
      block.reset(static_cast<int32_t*>(std::calloc(count * workers, sizeof(int32_t))));
    }
  }
  if (!job.workers || !buffers || !block) return EndJob(1);
  for (int i = 0; i < job.thread_count; ++i) {
    buffers[i] = block.get() + count * static_cast<size_t>(i);
    job.workers[i].buffer = buffers[i];
  }

  const RayJobConstants constants = MakeRayJobConstants(setup);
  setup.focus_z = constants.zs;
  const int64_t ray_count = RayTableSize(projections.width, projections.height, m);
  std::unique_ptr<RaySample[]> table;
  if (ray_count > 0 && !TestHookFires(kProcessRayTableHook)) {
    table.reset(new (std::nothrow) RaySample[static_cast<size_t>(ray_count)]);
  }
  if (!table) return EndJob(1);
  FillRayTable(constants, projections.width, projections.height, m, table.get());

  job.p = ComputeProjectionsUsed(setup.angle_max, setup.angle_step, projections.count);
  setup.projections_used = job.p;
  ReportStatus(" Creating threads ...");
  job.counter.store(0, std::memory_order_relaxed);

  const RayTraceGeometry geometry = MakeRayTraceGeometry(setup, n);
  const RaySample* rays = table.get();
  auto body = [&job, &geometry, &projections, rays, ray_count](Worker& worker) {
    int32_t* own = worker.buffer;  // zero from the allocation
    for (;;) {
      int32_t g;
      {
        std::lock_guard<std::mutex> lock(job.work_lock);
        g = job.counter.load(std::memory_order_relaxed);
        if (g < job.p) job.counter.store(g + job.d, std::memory_order_relaxed);
      }
      if (g >= job.p) return;
      if (TraceProjection(geometry, rays, ray_count, g,
                           projections.filtered_image[static_cast<size_t>(g)], own) != 0) {
        return;
      }
    }
  };
  if (CreateWorkers(job, body) != 0) return EndJob(1);
  MonitorWorkers(job, params, /*voxel_driven=*/false, buffers.get(), job.thread_count);
  Publish(buffers.get(), job.thread_count, n);
  table.reset();
  block.reset();
  buffers.reset();
  job.workers.reset();
  ReportStatus(DoneText(t_start));
  return EndJob(0);
}

}  // namespace varnock
