#include "raycaster/render_job.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "core/display_token.h"
#include "core/engine_state.h"
#include "core/worker_group.h"
#include "engine/volume.h"
#include "platform/system.h"
#include "raycaster/empty_space.h"
#include "raycaster/ray_lanes.h"
#include "raycaster/raycasting.h"
#include "setup/slice_state.h"

namespace varnock {
namespace {

using Clock = std::chrono::steady_clock;

struct RenderJob {
  static constexpr StateLayer kLayer = StateLayer::kRaycaster;
  // Stops a running controller and empties the job, as InitRenderJob does,
  // and forgets the last timings.
  void Reset();

  // Guarded by the render lock.
  RaycastRequest slot;
  bool controller_exists = false;
  bool stop = false;
  int32_t row_counter = 0;
  RenderTimings timings;
  std::condition_variable slot_cv;  // a request arrived, or stop

  // The controller's own; target is set before the controller starts.
  WorkerGroup controller;  // a group of one, at normal priority
  RenderDoneSink* target = nullptr;
  RaycastRequest work;  // the request being rendered; read-only for the workers
  ByteVolume bytes;     // replaced only by the controller, or after it ended

  // Allocation, size and front index change only under the display token.
  RenderBuffers buffers;
  int32_t front_volume_size = 0;

  // What one pass works on; set by the controller before the start signals.
  VolumeLockGuard* pass_volume_lock = nullptr;  // handed back by worker 0 after the pre-filter pass
  const int32_t* pass_values = nullptr;
  int32_t* pass_back = nullptr;
  PrefilterWindow pass_window;
  bool pass_prefilter = true;  // false when the byte volume already holds this volume and window
  Clock::time_point pass_start;
  Clock::time_point pass_barrier;    // written by the last worker at the barrier
  std::unique_ptr<Barrier> barrier;  // after the pre-filter pass, one per pool size
  // The bricks each worker found non-zero bytes in during the pre-filter
  // pass, one grid per worker; merged into the brick distances at the barrier.
  std::vector<uint8_t> pass_occupied;

  // The render workers, built and dismantled by the controller (or, once it
  // has ended, by whoever stops the job); the size is also read by
  // RenderWorkerCount, under the pool mutex.
  std::mutex pool_mutex;
  WorkerPool pool;
  int worker_count = 0;
};

RenderJob& Job() {
  static RenderJob& job = EngineRecord<RenderJob>();
  return job;
}

void RenderJob::Reset() {
  InitRenderJob();
  std::lock_guard<std::mutex> lock(RenderLock());
  timings = RenderTimings();
}

int AllocateByteVolume(ByteVolume* bv, int32_t n) {
  *bv = ByteVolume();
  if (n <= 0) return 0;
  const size_t nn = static_cast<size_t>(n);
  // The pre-filter pass writes every byte before a cast reads it; only the
  // lanes' read padding needs clearing here.
  bv->data.reset(new (std::nothrow) uint8_t[nn * nn * nn + kVoxelReadPadding]);
  if (bv->data) {
    // Rays cross the volume a row or a plane per step: on small pages
    // nearly every step would need another page table entry.
    AdviseLargePages(bv->data.get(), nn * nn * nn + kVoxelReadPadding);
    std::fill_n(bv->data.get() + nn * nn * nn, kVoxelReadPadding, uint8_t{0});
  }
  bv->planes.reset(new (std::nothrow) uint8_t**[nn]);
  bv->rows.reset(new (std::nothrow) uint8_t*[nn * nn]);
  const size_t nb = static_cast<size_t>(BrickCount(n));
  bv->brick_distances.reset(new (std::nothrow) uint8_t[nb * nb * nb]);
  if (!bv->data || !bv->planes || !bv->rows || !bv->brick_distances) {
    *bv = ByteVolume();
    return 1;
  }
  for (size_t z = 0; z < nn; ++z) {
    bv->planes[z] = bv->rows.get() + z * nn;
    for (size_t y = 0; y < nn; ++y) bv->rows[z * nn + y] = bv->data.get() + (z * nn + y) * nn;
  }
  bv->size = n;
  return 0;
}

// Both halves cleared; front 0, back 1. false (nothing allocated) when the
// block cannot be had.
int AllocateBuffers(RenderBuffers* rb, int32_t w, int32_t h) {
  *rb = RenderBuffers();
  const uint64_t count = 2ull * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (count == 0 || count > (uint64_t{1} << 40) / sizeof(int32_t)) return 1;
  try {
    rb->block.reset(new (std::nothrow) int32_t[count]());
  } catch (const std::bad_alloc&) {
    rb->block.reset();
  }
  if (!rb->block) return 1;
  rb->width = w;
  rb->height = h;
  rb->front = 0;
  rb->back = 1;
  return 0;
}

// One render pass of worker i of t: its share of the pre-filter, the barrier
// (after which worker 0 hands the volume back), then rows from the counter.
void RenderPass(RenderJob* job, int i, int t) {
  const int32_t n = job->bytes.size;
  const int64_t total = static_cast<int64_t>(n) * n * n;
  const int64_t share = total / t;
  const int64_t begin = i * share;
  const int64_t count = i == t - 1 ? total - (t - 1) * share : share;
  const int32_t nb = BrickCount(n);
  const size_t grid = static_cast<size_t>(nb) * nb * nb;
  if (job->pass_prefilter && count > 0) {
    PrefilterAndMarkBricks(job->pass_window, job->pass_values, job->bytes.data.get(), n, begin,
                           count, job->pass_occupied.data() + i * grid);
  }

  // The last share of the byte volume done marks the end of the pre-filter
  // pass; the last worker there also turns the marks into brick distances.
  job->barrier->ArriveAndWait([job, t, grid, nb] {
    if (job->pass_prefilter && grid > 0) {
      uint8_t* merged = job->pass_occupied.data();
      for (int w = 1; w < t; ++w) {
        const uint8_t* marks = merged + w * grid;
        for (size_t b = 0; b < grid; ++b) merged[b] |= marks[b];
      }
      job->bytes.empty_bricks = BrickDistances(merged, nb, job->bytes.brick_distances.get());
    }
    job->pass_barrier = Clock::now();
  });
  if (i == 0) job->pass_volume_lock->Release();
  if (n == 0) return;
  SkipVolume volume;
  volume.voxels = job->bytes.data.get();
  volume.n = n;
  volume.distances = job->bytes.brick_distances.get();

  RayCamera camera;
  SetupRayCamera(job->work, &camera);
  const int32_t height = camera.height;
  for (;;) {
    int32_t row;
    {
      std::lock_guard<std::mutex> lock(RenderLock());
      row = job->row_counter;
      if (row < height) ++job->row_counter;
    }
    if (row >= height) break;
    int32_t* out = job->pass_back + static_cast<size_t>(row) * static_cast<size_t>(camera.width);
    // The lanes are the faster for every volume in the summing mode. A gated
    // ray through a sparse volume mostly crosses empty space up to where it
    // stops, which the skipping walk jumps and the lanes would step.
    if (camera.mode != 0 && job->bytes.empty_bricks > 0) {
      CastRowSkipping(camera, volume, row, out);
    } else {
      CastRowLanes(camera, volume.voxels, n, row, out);
    }
  }
}

void DismantlePool(RenderJob* job) {
  job->pool.Dismantle();
  std::lock_guard<std::mutex> lock(job->pool_mutex);
  job->worker_count = 0;
}

int BuildPool(RenderJob* job, int t) {
  DismantlePool(job);
  if (job->pool.Build(t) != 0) return 1;
  job->barrier = std::make_unique<Barrier>(t);
  std::lock_guard<std::mutex> lock(job->pool_mutex);
  job->worker_count = t;
  return 0;
}

void Dropped(RenderJob* job) {
  if (job->target) job->target->RenderDropped();
}

// The byte volume, the image buffers, the worker pool and its brick marks,
// sized for volume size n, the request's image and its thread count. false
// when one of them cannot be had.
bool PrepareCycle(RenderJob* job, int32_t n, int32_t width, int32_t height, int threads) {
  if (!job->bytes.data || job->bytes.size != n) {
    if (AllocateByteVolume(&job->bytes, n) != 0) return false;
  }
  if (!job->buffers.block || job->buffers.width != width || job->buffers.height != height) {
    DisplayTokenGuard token(5);
    if (AllocateBuffers(&job->buffers, width, height) != 0) return false;
  }
  int current;
  {
    std::lock_guard<std::mutex> lock(job->pool_mutex);
    current = job->worker_count;
  }
  if (current != threads && BuildPool(job, threads) != 0) return false;
  // One grid of brick marks per worker.
  const size_t nb = static_cast<size_t>(BrickCount(n));
  const size_t marks = nb * nb * nb * static_cast<size_t>(threads);
  if (job->pass_occupied.size() != marks) {
    try {
      job->pass_occupied.assign(marks, 0);
    } catch (const std::bad_alloc&) {
      job->pass_occupied = std::vector<uint8_t>();
      return false;
    }
  }
  return true;
}

// Sets up what the workers' pass reads. The byte volume is filled only when
// the volume or the pre-filter window changed since it was last filled; a
// view-only change casts at once, so the volume is handed back here.
void SetUpPass(RenderJob* job, VolumeLockGuard* volume_lock, const VoxelVolume& volume,
               uint64_t generation) {
  const RaycastRequest& r = job->work;
  job->pass_volume_lock = volume_lock;
  job->pass_values = volume.data.get();
  job->pass_back = job->buffers.Buffer(job->buffers.back);
  job->pass_window = MakePrefilterWindow(r.prefilt_treshold, r.prefilt_cutoff);
  const ByteVolume& bytes = job->bytes;
  job->pass_prefilter =
      !(bytes.filled_generation == generation && bytes.filled_lo == job->pass_window.lo &&
        bytes.filled_hi == job->pass_window.hi);
  if (job->pass_prefilter) {
    std::fill(job->pass_occupied.begin(), job->pass_occupied.end(), 0);
  } else {
    volume_lock->Release();
  }
  std::lock_guard<std::mutex> lock(RenderLock());
  job->row_counter = 0;
}

// Post-filters the finished back buffer and makes it the front one.
void PublishFrame(RenderJob* job, int32_t width, int32_t height, int32_t n) {
  int32_t saturation, fixed;
  {
    DisplayTokenGuard token(5);
    saturation = PostFilter().postfilt_saturation;
    fixed = PostFilter().postfilt_saturation_fixed;
  }
  NormaliseRaycast(job->pass_back, static_cast<int64_t>(width) * height, saturation, fixed);

  DisplayTokenGuard token(0);
  std::swap(job->buffers.front, job->buffers.back);
  LastRenderedRequest() = job->work;
  job->front_volume_size = n;
}

void RecordTimings(RenderJob* job, Clock::time_point cycle_start, Clock::time_point pass_end) {
  const Clock::time_point cycle_end = Clock::now();
  auto ns = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  std::lock_guard<std::mutex> lock(RenderLock());
  job->timings.prefilter_ns = ns(job->pass_barrier - job->pass_start);
  job->timings.raycast_ns = ns(pass_end - job->pass_barrier);
  job->timings.total_ns = ns(cycle_end - cycle_start);
}

// One render of the working request (it is pending).
void RenderCycle(RenderJob* job) {
  const uint32_t t0 = MilliClock();
  const Clock::time_point c0 = Clock::now();
  const RaycastRequest& r = job->work;
  const int32_t width = r.image_width, height = r.image_height;
  if (width <= 0 || height <= 0) {
    Dropped(job);
    return;
  }

  VolumeLockGuard volume_lock(5, VolumeLockGuard::kIfPresent, VolumeLockGuard::kReadOnly);
  if (!volume_lock.held()) {
    Dropped(job);
    return;
  }
  const VoxelVolume& volume = Volume();
  const int32_t n = volume.size;
  const int threads = std::max(1, r.thread_count);
  if (!PrepareCycle(job, n, width, height, threads)) {
    volume_lock.Release();  // a dropped request hands the volume back first
    Dropped(job);
    return;
  }

  const uint64_t generation = VolumeGeneration();
  SetUpPass(job, &volume_lock, volume, generation);
  job->pass_start = Clock::now();
  job->pool.RunPass([job, threads](int i) { RenderPass(job, i, threads); });
  // The volume lock was handed back by worker 0 after the pre-filter pass.
  const Clock::time_point pass_end = Clock::now();
  job->bytes.filled_generation = generation;
  job->bytes.filled_lo = job->pass_window.lo;
  job->bytes.filled_hi = job->pass_window.hi;
  job->pass_volume_lock = nullptr;

  PublishFrame(job, width, height, n);
  RecordTimings(job, c0, pass_end);
  if (job->target) job->target->RenderDone(static_cast<int>(MilliClock() - t0));
}

void ControllerMain(RenderJob* job) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(RenderLock());
      job->slot_cv.wait(lock, [&] { return job->slot.pending != 0 || job->stop; });
      job->work = job->slot;
      job->slot.pending = 0;
    }
    if (job->work.pending != 0) RenderCycle(job);
    std::lock_guard<std::mutex> lock(RenderLock());
    if (job->stop) break;
  }
  DismantlePool(job);
}

}  // namespace

void InitRenderJob() {
  RenderJob& job = Job();
  if (job.controller.Active()) StopRenderJob(false);
  {
    std::lock_guard<std::mutex> lock(RenderLock());
    job.slot = RaycastRequest();
    job.controller_exists = false;
    job.stop = false;
    job.row_counter = 0;
  }
  job.target = nullptr;
  job.bytes = ByteVolume();
  job.buffers = RenderBuffers();
  job.front_volume_size = 0;
  SetDisplayToken(1);
}

int StartRenderJob(RenderDoneSink* target) {
  RenderJob& job = Job();
  if (job.controller.Active()) StopRenderJob(false);
  {
    std::lock_guard<std::mutex> lock(RenderLock());
    job.stop = false;
    job.controller_exists = true;
  }
  job.target = target;
  WorkerGroupOptions options;
  options.lower_priority = false;
  RenderJob* running = &job;
  if (job.controller.Start(
          1,
          [running](int) {
            ControllerMain(running);
            return 0;
          },
          options) != 0) {
    StopRenderJob(false);
    return 1;
  }
  return 0;
}

void StopRenderJob(bool /*destroy_lock*/) {
  RenderJob& job = Job();
  {
    std::lock_guard<std::mutex> lock(RenderLock());
    job.stop = true;
    job.slot_cv.notify_all();
  }
  job.controller.Join();
  {
    std::lock_guard<std::mutex> lock(RenderLock());
    job.controller_exists = false;
    job.slot.pending = 0;
  }
  DismantlePool(&job);
  job.bytes = ByteVolume();
  DisplayTokenGuard token(5);
  job.buffers = RenderBuffers();
  job.front_volume_size = 0;
}

void SubmitRequest(const RaycastRequest& request) {
  RenderJob& job = Job();
  std::lock_guard<std::mutex> lock(RenderLock());
  if (job.stop || !job.controller_exists) return;
  job.slot = request;
  job.slot.pending = 1;
  job.slot_cv.notify_all();
}

void SetPostFilterGamma(double gamma) {
  // Held within float range, so that the conversion stays defined.
  if (gamma > FLT_MAX) gamma = FLT_MAX;
  if (gamma < -FLT_MAX) gamma = -FLT_MAX;
  DisplayTokenGuard token(5);
  PostFilterSettings& pf = PostFilter();
  pf.postfilt_gamma = static_cast<float>(gamma);
  BuildGammaTable(pf.postfilt_gamma, pf.gamma_table);
}

void SetPostFilterSaturation(int32_t saturation, int32_t fixed) {
  DisplayTokenGuard token(5);
  PostFilter().postfilt_saturation = saturation;
  PostFilter().postfilt_saturation_fixed = fixed;
}

void SetPostFilterMode(int32_t mode) {
  DisplayTokenGuard token(5);
  PostFilter().postfilt_mode = mode;
}

void SnapshotViewState(RaycastRequest* request, PostFilterSettings* settings) {
  DisplayTokenGuard token(5);
  const PostFilterSettings& pf = PostFilter();
  if (request) *request = LastRenderedRequest();
  if (settings) {
    settings->postfilt_gamma = pf.postfilt_gamma;
    settings->postfilt_saturation = pf.postfilt_saturation;
    settings->postfilt_saturation_fixed = pf.postfilt_saturation_fixed;
    settings->postfilt_mode = pf.postfilt_mode;
  }
}

void NormaliseRaycast(int32_t* values, int64_t count, int32_t saturation, int32_t fixed) {
  int64_t top = -(int64_t{1} << 30);
  int64_t low = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (values[i] > top) top = values[i];
    if (values[i] < low) low = values[i];
  }
  const int64_t cap = static_cast<int64_t>(saturation) * 256;
  if (top > cap || fixed != 0) top = cap;
  if (top == low) top = low + 256;
  const int64_t f = 16711680 / (top - low);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t v = (std::min<int64_t>(values[i] - low, cap) * f) >> 16;
    // Only a saturation below 1 (never set by the window) could leave 0..255.
    values[i] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, 255));
  }
}

FrontImage FrontBufferLocked() {
  const RenderJob& job = Job();
  FrontImage image;
  if (!job.buffers.block) return image;
  image.values = job.buffers.Buffer(job.buffers.front);
  image.width = job.buffers.width;
  image.height = job.buffers.height;
  image.volume_size = job.front_volume_size;
  return image;
}

int RenderWorkerCount() {
  RenderJob& job = Job();
  std::lock_guard<std::mutex> lock(job.pool_mutex);
  return job.worker_count;
}

RenderTimings LastRenderTimings() {
  std::lock_guard<std::mutex> lock(RenderLock());
  return Job().timings;
}

}  // namespace varnock
