// The FDK driver. Work goes in rounds over chunks of the used projections:
// first the workers filter the projections of a chunk (one projection per
// item), then they backproject the chunk into the float accumulation buffer
// (one slab of z-planes per item, each slab taking the chunk's projections in
// order). Between two rounds no worker touches the buffer, so the driver
// publishes there, without racing the workers, and a STOP ends the job after
// the round that is running: every voxel then holds the same projections.
#include "engine/fdk_job.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "core/worker_group.h"
#include "engine/backprojection.h"
#include "engine/fdk.h"
#include "engine/volume.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/projections.h"

namespace varnock {
namespace {

struct RealVolumeRecord {
  static constexpr StateLayer kLayer = StateLayer::kEngine;
  RealVolume volume;
  void Reset() { volume = RealVolume(); }
};

int EndJob(int result) {
  PostJobEvent(ProcessDone, result);
  return result;
}

// The job's workers, a pool of the one worker group kept between rounds: Run
// hands out the items of one round and returns when all of them are done.
class RoundWorkers {
 public:
  using Task = std::function<void(int worker, int item)>;

  // 0, or 1 when a thread cannot be created (those made are ended again).
  int Start(int count) {
    WorkerGroupOptions options;
    options.create_hook = kProcessWorkerThreadHook;
    options.started_hook = kProcessWorkerStartedHook;
    return pool_.Build(count, options);
  }

  void Run(int items, const Task& task) {
    std::atomic<int> next{0};
    pool_.RunPass([&](int worker) {
      for (int item = next.fetch_add(1); item < items; item = next.fetch_add(1)) task(worker, item);
    });
  }

  void Quit() { pool_.Dismantle(); }

 private:
  WorkerPool pool_;
};

// MapToDisplay on the round's workers, a block of values per item: each
// block's range and non-finite count, then the blocks' ranges taken in
// order with the same comparisons (so the same low and high, down to the
// sign of a zero), then the mapping block by block. The same results.
int64_t MapToDisplayOnWorkers(RoundWorkers* workers, const float* values, int64_t count,
                              int32_t* out, float* lo, float* hi) {
  constexpr int64_t kBlock = int64_t{1} << 20;
  const int blocks = static_cast<int>((count + kBlock - 1) / kBlock);
  struct Range {
    float low = 0.0f, high = 0.0f;
    bool any = false;
    int64_t non_finite = 0;
  };
  std::vector<Range> ranges(static_cast<size_t>(blocks));
  workers->Run(blocks, [&](int, int b) {
    const int64_t begin = b * kBlock, end = std::min(count, begin + kBlock);
    Range& r = ranges[static_cast<size_t>(b)];
    for (int64_t i = begin; i < end; ++i) {
      const float v = values[i];
      if (!std::isfinite(v)) {
        ++r.non_finite;
        continue;
      }
      if (!r.any || v < r.low) r.low = v;
      if (!r.any || v > r.high) r.high = v;
      r.any = true;
    }
  });
  float low = 0.0f, high = 0.0f;
  bool any = false;
  int64_t non_finite = 0;
  for (const Range& r : ranges) {
    non_finite += r.non_finite;
    if (!r.any) continue;
    if (!any || r.low < low) low = r.low;
    if (!any || r.high > high) high = r.high;
    any = true;
  }
  *lo = low;
  *hi = high;
  workers->Run(blocks, [&](int, int b) {
    const int64_t begin = b * kBlock, end = std::min(count, begin + kBlock);
    MapRangeToDisplay(values + begin, end - begin, low, high, out + begin);
  });
  return non_finite;
}

// The float sums, mapped, into the int32 volume; the last publication also
// hands them over as the float volume (no copy: the run holds only the sums
// and the int32 volume, the float volume is there from the end of the run
// on). Between rounds no worker touches the sums, and the mapping runs on
// the round's workers.
void Publish(RoundWorkers* workers, std::vector<float>* sums, int n, bool last) {
  VolumeLockGuard lock(0);
  VoxelVolume& volume = Volume();
  RealVolume& real = PublishedRealVolume();
  if (volume.size != n || !volume.data || real.size != 0) return;
  real.non_finite = MapToDisplayOnWorkers(workers, sums->data(), static_cast<int64_t>(sums->size()),
                                          volume.data.get(), &real.lo, &real.hi);
  if (last) {
    real.values = std::move(*sums);
    real.size = n;
  }
}

std::string ProgressText(int done, int used, const FdkGeometry& geometry) {
  const ProjectionSet& projections = GetEngineData().projections;
  const int percent = done * 100 / (used > 0 ? used : 1);
  std::string name;
  const int k = done > 0 ? done - 1 : 0;
  if (k < used) {
    const int g = geometry.projection[static_cast<size_t>(k)];
    if (g >= 0 && g < projections.count) name = projections.file_name[static_cast<size_t>(g)];
  }
  return StringPrintf(" Processing ... %3d%%  (%s)", percent, name.c_str());
}

}  // namespace

RealVolume& PublishedRealVolume() {
  static RealVolumeRecord& record = EngineRecord<RealVolumeRecord>();
  return record.volume;
}

void ClearRealVolume() {
  PublishedRealVolume() = RealVolume();
}

std::string NonFiniteNote(int64_t count) {
  if (count <= 0) return std::string();
  return " " + std::to_string(count) + (count == 1 ? " voxel is" : " voxels are") +
         " not finite (+inf shown at the top, -inf and NaN at the bottom of the display range)";
}

int64_t MapToDisplay(const float* values, int64_t count, int32_t* out, float* lo, float* hi) {
  float low = 0.0f, high = 0.0f;
  bool any = false;
  int64_t non_finite = 0;
  for (int64_t i = 0; i < count; ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) {
      ++non_finite;
      continue;
    }
    if (!any || v < low) low = v;
    if (!any || v > high) high = v;
    any = true;
  }
  *lo = low;
  *hi = high;
  MapRangeToDisplay(values, count, low, high, out);
  return non_finite;
}

void MapRangeToDisplay(const float* values, int64_t count, float low, float high, int32_t* out) {
  // Finite floats keep every difference finite in double precision.
  const double range = static_cast<double>(high) - low;
  const bool spread = range > 0.0 && std::isfinite(range);
  for (int64_t i = 0; i < count; ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) {
      out[i] = v > 0.0 ? 256 : 0;  // +inf at the top; -inf and NaN at the bottom
      continue;
    }
    out[i] = spread ? static_cast<int32_t>(std::clamp(256.0 * (v - low) / range, 0.0, 256.0)) : 0;
  }
}

int StartFloatVolumeRun(const ProjectionSet& projections, BackprojectionSetup* setup, int* n,
                        FdkGeometry* geometry) {
  {
    VolumeLockGuard lock(0);
    PublishedRealVolume() = RealVolume();
    if (ResizeVolume(setup->vol_size) != 0) return 1;
    *n = Volume().size;
  }
  if (StopRequested()) return 1;
  const int width = projections.width, height = projections.height;
  setup->proj_screen_size_v =
      static_cast<float>(static_cast<double>(height) * setup->proj_screen_size_u / width);
  setup->projections_used =
      ComputeProjectionsUsed(setup->angle_max, setup->angle_step, projections.count);
  std::string error;
  if (MakeFdkGeometry(*setup, projections.count, width, height, *n, geometry, &error) != 0) {
    ReportStatus(" Processing failed! " + error);
    return 1;
  }
  return 0;
}

int RunFdk(const ProcessJobParams& params) {
  EngineData& data = GetEngineData();
  const ProjectionSet& projections = data.projections;
  BackprojectionSetup& setup = data.setup;
  // The real images, when there are any, are what the rounds read.
  if (projections.count <= 0 || projections.width <= 0 || projections.height <= 0 ||
      (!projections.original_block && !projections.real_block)) {
    return EndJob(1);
  }
  if (setup.vol_size < 1 || setup.vol_size > kFdkMaxVolumeSize) return EndJob(1);
  const size_t count = static_cast<size_t>(setup.vol_size) * setup.vol_size * setup.vol_size;
  FdkGeometry geometry;
  int n = 0;
  if (StartFloatVolumeRun(projections, &setup, &n, &geometry) != 0) return EndJob(1);
  const uint32_t t_start = MilliClock();
  std::string error;
  FdkRounds rounds;
  if (rounds.CreateFilter(geometry, setup, &error) != 0) {
    ReportStatus(" Processing failed! " + error);
    return EndJob(1);
  }

  const int threads = params.thread_count < 1 ? 1 : params.thread_count;
  const int used = geometry.used_count();
  std::vector<float> sums;
  try {
    if (TestHookFires(kProcessBuffersHook)) throw std::bad_alloc();
    // The slabs' tiles read the sums a plane apart.
    sums.reserve(count);
    AdviseLargePages(sums.data(), count * sizeof(float));
    sums.assign(count, 0.0f);
  } catch (const std::bad_alloc&) {
    return EndJob(1);
  }
  if (rounds.Allocate(projections, threads) != 0) return EndJob(1);
  const int chunk = rounds.chunk();

  RoundWorkers workers;
  if (workers.Start(threads) != 0) return EndJob(1);
  // Deep slabs, one per worker: the column kernel sets up every column once
  // per slab.
  const int slab = std::max(1, (n + threads - 1) / threads);
  const int slabs = (n + slab - 1) / slab;
  uint32_t t_pub = MilliClock();
  int done = 0;
  ReportStatus(ProgressText(done, used, geometry));
  for (int first = 0; first < used && !StopRequested(); first += chunk) {
    const int items = std::min(chunk, used - first);
    workers.Run(items, [&](int worker, int k) {
      if (!StopRequested()) rounds.Filter(projections, worker, first, k);
    });
    // A round whose filtering a STOP cut short adds nothing.
    if (StopRequested()) break;
    workers.Run(slabs, [&](int, int s) {
      BackprojectFdkSlab(geometry, s * slab, std::min(n, (s + 1) * slab), first, items,
                         rounds.filtered(), sums.data());
    });
    done += items;
    if (params.update_period_ms > 0 &&
        MilliClock() - t_pub > static_cast<uint32_t>(params.update_period_ms)) {
      Publish(&workers, &sums, n, false);
      t_pub = MilliClock();
      PostJobEvent(ViewsRefresh, 0);
    }
    ReportStatus(ProgressText(done, used, geometry));
  }
  if (params.last_use_of_scan) {
    rounds = FdkRounds();
    FreeProjectionSet();
  }
  Publish(&workers, &sums, n, true);
  workers.Quit();
  const uint32_t elapsed = MilliClock() - t_start;
  int64_t non_finite = 0;
  {
    VolumeLockGuard lock(0);
    non_finite = PublishedRealVolume().non_finite;
  }
  // The angle list and the short-scan or offset weights, when in use, follow
  // the done text.
  ReportStatus(" Processing ... done (" + FormatPattern("0.00 s)", elapsed * 0.001) +
               NonFiniteNote(non_finite) + geometry.weights_note);
  return EndJob(0);
}

}  // namespace varnock
