// Fast ray-driven backprojection: the set-up of a chunk of rays into walks,
// the scalar slab walk, the choice of the SIMD walk, and the batches of
// set-up and slab items that the workers of a job share.
#include "engine/ray_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/job_control.h"
#include "engine/ray_setup.h"
#include "engine/ray_walk.h"
#include "platform/simd_target.h"

namespace varnock {

// From ray_kernel_simd.cpp.
RayWalkFunction RaySimdWalk(RaySimdTarget target, int64_t* bit);
RayPrepareFunction RaySimdPrepare(RaySimdTarget target);
bool RaySimdTargetSupported(RaySimdTarget target);

namespace {

// The same limit as the per-projection tracing.
constexpr int64_t kFocusLimit = int64_t{1} << 30;

// The SIMD walks keep voxel offsets in 32 bits.
constexpr int kMaxSimdVolume = 1024;

// Walks are grouped by 32 in the store; each group keeps the range of z it
// can reach, so that a slab skips whole groups.
constexpr int64_t kGroup = 32;

int64_t RoundUpToGroup(int64_t count) {
  return (count + kGroup - 1) / kGroup * kGroup;
}

// The scalar walk: the plain error-term walk, entered at the piece's first
// step. The following axes' steps are selected without branches: which of
// them steps is data-dependent and would be mispredicted often.
void WalkRegionScalar(const RayWalk* walks, int64_t count, int n, const RayRegion& region,
                      int32_t* buffer) {
  for (int64_t i = 0; i < count; ++i) {
    ray_walk::Piece piece;
    if (!ray_walk::Clip(walks[i], n, region, buffer, &piece)) continue;
    const int32_t big = piece.big;
    const ray_walk::Follow f1 = ray_walk::FollowAt(piece.k_lo, piece.l1, big);
    const ray_walk::Follow f2 = ray_walk::FollowAt(piece.k_lo, piece.l2, big);
    int32_t* p = piece.start + piece.k_lo * piece.stride_major + f1.taken * piece.stride1 +
                 f2.taken * piece.stride2;
    int64_t e1 = f1.error, e2 = f2.error;
    const int64_t l1 = piece.l1, l2 = piece.l2;
    const ptrdiff_t s_major = piece.stride_major, s1 = piece.stride1, s2 = piece.stride2;
    const int32_t v = walks[i].v;
    for (int32_t s = piece.k_hi - piece.k_lo; s > 0; --s) {
      AccumulateRelaxed(p, v);
      int64_t next1 = e1 + l1;
      ptrdiff_t move1 = 0;
      if (e1 >= 0) {
        next1 -= big;
        move1 = s1;
      }
      int64_t next2 = e2 + l2;
      ptrdiff_t move2 = 0;
      if (e2 >= 0) {
        next2 -= big;
        move2 = s2;
      }
      e1 = next1;
      e2 = next2;
      p += s_major + move1 + move2;
    }
  }
}

}  // namespace

RayProjectionSetup MakeRayProjectionSetup(const RayTraceGeometry& g, int index) {
  RayProjectionSetup s;
  s.theta = static_cast<float>((static_cast<double>(index) * static_cast<double>(g.angle_step) +
                                static_cast<double>(g.angle_initial)) *
                               kPi / 180.0);
  const double vs = g.vs;
  s.ox =
      TruncSaturate(std::cos(static_cast<double>(s.theta)) * (-1024.0) * g.scd / vs, kFocusLimit);
  s.oy =
      TruncSaturate(std::sin(static_cast<double>(s.theta)) * (-1024.0) * g.scd / vs, kFocusLimit);
  s.oz = TruncSaturate(1024.0 * static_cast<double>(g.zs) / vs, kFocusLimit);
  return s;
}

int64_t PrepareRayWalks(const RaySample* table, int64_t columns, int64_t row_begin, int64_t row_end,
                        const RayProjectionSetup& projection, int n, const int16_t* img,
                        RayWalk* out, uint32_t* tangents) {
  ray_setup::TangentMemo memo(tangents, columns, projection.theta);
  RayWalk* w = out;
  for (int64_t row = row_begin; row < row_end; ++row) {
    const RaySample* rays = table + row * columns;
    for (int64_t c = 0; c < columns; ++c) {
      const RaySample& ray = rays[c];
      const int32_t v = ray_setup::SampleValue(ray, img);
      if (v == 0) continue;
      const float t_h = memo.Get(c, ray.fan_angle);
      VolumePoint points[2];
      if (FindRayEntryExit(projection.ox, projection.oy, projection.oz, t_h, projection.theta, ray,
                           points) < 2) {
        continue;
      }
      const RayWalk walk = ray_setup::MakeWalk(points[0], points[1], n, v);
      // Equal end voxels: no step along the driving axis, nothing visited.
      if (walk.x0 == walk.x1 && walk.y0 == walk.y1 && walk.z0 == walk.z1) continue;
      *w++ = walk;
    }
  }
  return w - out;
}

const char* RaySimdTargetName(RaySimdTarget target) {
  switch (target) {
    case RaySimdTarget::kSse4:
      return "sse4";
    case RaySimdTarget::kAvx2:
      return "avx2";
    case RaySimdTarget::kAvx3:
      return "avx3";
    default:
      return "scalar";
  }
}

std::vector<RaySimdTarget> SupportedRaySimdTargets() {
  std::vector<RaySimdTarget> targets;
  for (const RaySimdTarget t :
       {RaySimdTarget::kScalar, RaySimdTarget::kSse4, RaySimdTarget::kAvx2, RaySimdTarget::kAvx3}) {
    if (RaySimdTargetSupported(t)) targets.push_back(t);
  }
  return targets;
}

RaySimdTarget DefaultRaySimdTarget() {
  // The same choice as every other kernel (platform/simd_target.h: the best
  // target, or the one VARNOCK_SIMD or a test forces), lowered to the best
  // one this kernel was built for.
  ApplySimdEnvironmentOnce();
  const int active = static_cast<int>(ActiveSimdTarget());
  RaySimdTarget chosen = RaySimdTarget::kScalar;
  for (const RaySimdTarget s : SupportedRaySimdTargets()) {
    if (static_cast<int>(s) <= active) chosen = s;
  }
  return chosen;
}

RayWalkFunction RayWalkFor(RaySimdTarget target, int n) {
  if (target != RaySimdTarget::kScalar && n <= kMaxSimdVolume && RaySimdTargetSupported(target)) {
    int64_t bit = 0;
    if (RayWalkFunction f = RaySimdWalk(target, &bit)) return f;
  }
  return &WalkRegionScalar;
}

RayPrepareFunction RayPrepareFor(RaySimdTarget target) {
  if (target != RaySimdTarget::kScalar && RaySimdTargetSupported(target)) {
    if (RayPrepareFunction f = RaySimdPrepare(target)) return f;
  }
  return &PrepareRayWalks;
}

void WalkSlab(const RayWalk* walks, int64_t count, int n, int z_begin, int z_end, int32_t* buffer,
              RaySimdTarget target) {
  RayRegion region;
  region.z_begin = z_begin;
  region.z_end = z_end;
  region.axis = 0;
  region.begin = 0;
  region.end = n;
  RayWalkFor(target, n)(walks, count, n, region, buffer);
}

// ---- the job's items ---------------------------------------------------------------

namespace {

// Default tuning, chosen by measurement (ray_kernel_bench and runs of the
// kernel alone) on a 2-core Zen 5 with 1 MiB of L2 per core, 360 x 512^2
// projections in the demo geometry:
// - Chunks of 4096 rays (8 rows of a 512-pixel detector): the slab items take
//   the chunks band by band through the batch's projections, and finer bands
//   keep fewer voxels in use at a time. 16384 rays were about 5% slower,
//   1024 no faster.
// - A store of 2^20 walks (16 MiB, about 8 projections of 512 x 512 in the
//   demo geometry, where half the rays miss the cube): each voxel brought into
//   the caches serves that many projections. Half the store was about 14%
//   slower, twice the store about 6% faster for twice the memory.
// - Slabs of about 5 MiB (8 planes at 400^3, 20 at 256^3): thinner slabs cut
//   the walks into more pieces (2 planes at 400^3 were 25% slower), thicker
//   ones leave the caches (16 planes at 400^3 were 10% slower).
constexpr int64_t kDefaultChunkRays = 4096;
constexpr int64_t kDefaultStoreWalks = int64_t{1} << 20;
constexpr int64_t kDefaultSlabBytes = int64_t{5} << 20;
// Chunk records per batch (a batch of chunks whose rays all miss fills no
// walks, so the records bound it too).
constexpr int64_t kMaxChunksPerBatch = 4096;

}  // namespace

RayBackprojectionParams MakeRayBackprojectionParams(const BackprojectionSetup& setup,
                                                    const ProjectionSet& projections, int n,
                                                    const RaySample* table, int m,
                                                    int32_t projections_used, int decimation,
                                                    int workers) {
  RayBackprojectionParams ray;
  ray.n = n;
  ray.geometry = MakeRayTraceGeometry(setup, n);
  ray.table = table;
  ray.columns = static_cast<int64_t>(projections.width) * m;
  ray.rows = static_cast<int64_t>(projections.height) * m;
  ray.images = projections.filtered_image.data();
  ray.projections_used = projections_used;
  ray.decimation = decimation;
  ray.workers = workers;
  ray.target = DefaultRaySimdTarget();
  return ray;
}

RayBackprojection::RayBackprojection(const RayBackprojectionParams& params) : params_(params) {
  const int n = std::max(params_.n, 1);
  const int d = std::max(params_.decimation, 1);
  walk_ = RayWalkFor(params_.target, n);
  prepare_ = RayPrepareFor(params_.target);
  used_ = params_.projections_used > 0 ? (params_.projections_used + d - 1) / d : 0;
  const int64_t columns = std::max<int64_t>(params_.columns, 1);
  const int64_t rows = std::max<int64_t>(params_.rows, 0);
  const int64_t chunk_rays = params_.chunk_rays > 0 ? params_.chunk_rays : kDefaultChunkRays;
  chunk_rows_ = std::max<int64_t>(1, chunk_rays / columns);
  row_bands_ = rows > 0 ? (rows + chunk_rows_ - 1) / chunk_rows_ : 0;
  total_chunks_ = params_.columns > 0 ? row_bands_ * used_ : 0;
  chunk_capacity_ = RoundUpToGroup(chunk_rows_ * columns);
  store_walks_ = RoundUpToGroup(std::max(
      params_.store_walks > 0 ? params_.store_walks : kDefaultStoreWalks, chunk_capacity_));
  max_chunks_ = kMaxChunksPerBatch;
  if (params_.slab_planes > 0) {
    slab_planes_ = params_.slab_planes;
  } else {
    const int64_t plane_bytes = int64_t{n} * n * static_cast<int64_t>(sizeof(int32_t));
    slab_planes_ = static_cast<int>(std::max<int64_t>(1, kDefaultSlabBytes / plane_bytes));
  }
  z_lo_ = std::clamp(params_.z_begin, 0, n);
  z_hi_ = params_.z_end > 0 ? std::clamp(params_.z_end, z_lo_, n) : n;
  slab_planes_ = std::max(1, std::min(slab_planes_, z_hi_ - z_lo_));
  slab_count_ = (z_hi_ - z_lo_ + slab_planes_ - 1) / slab_planes_;
  // Whole slabs by default: walking them in bands measured no faster (the
  // walks' order already keeps the voxels in use few), since every band
  // scans the batch's groups again and cuts more walks into pieces.
  band_width_ = params_.band_width > 0 ? std::min(params_.band_width, n) : n;
}

RayBackprojection::~RayBackprojection() = default;

size_t RayBackprojection::StorageBytes() const {
  if (!store_) return 0;
  const size_t workers = static_cast<size_t>(std::max(params_.workers, 1));
  return static_cast<size_t>(store_walks_) * sizeof(RayWalk) +
         static_cast<size_t>(store_walks_ / kGroup) * sizeof(GroupRange) +
         static_cast<size_t>(max_chunks_) * sizeof(Chunk) +
         workers *
             (static_cast<size_t>(chunk_capacity_) * sizeof(RayWalk) +
              2 * static_cast<size_t>(std::max<int64_t>(params_.columns, 1)) * sizeof(uint32_t));
}

bool RayBackprojection::Allocate() {
  const size_t workers = static_cast<size_t>(std::max(params_.workers, 1));
  const size_t columns = static_cast<size_t>(std::max<int64_t>(params_.columns, 1));
  store_.reset(new (std::nothrow) RayWalk[static_cast<size_t>(store_walks_)]);
  groups_.reset(new (std::nothrow) GroupRange[static_cast<size_t>(store_walks_ / kGroup)]);
  chunks_.reset(new (std::nothrow) Chunk[static_cast<size_t>(max_chunks_)]);
  scratch_walks_.reset(new (std::nothrow) RayWalk[workers * static_cast<size_t>(chunk_capacity_)]);
  scratch_tangents_.reset(new (std::nothrow) uint32_t[workers * 2 * columns]);
  if (store_ && groups_ && chunks_ && scratch_walks_ && scratch_tangents_) return true;
  store_.reset();
  groups_.reset();
  chunks_.reset();
  scratch_walks_.reset();
  scratch_tangents_.reset();
  return false;
}

bool RayBackprojection::ClaimLocked(Item* item) {
  for (;;) {
    if (!walking_) {
      if (next_chunk_ < total_chunks_ && chunk_count_ + in_flight_ < max_chunks_ &&
          top_ + (in_flight_ + 1) * chunk_capacity_ <= store_walks_) {
        *item = Item{true, next_chunk_++};
        ++in_flight_;
        return true;
      }
      if (in_flight_ > 0) return false;  // the batch is complete once they end
      if (chunk_count_ == 0 && next_chunk_ >= total_chunks_) {
        finished_ = true;
        return false;
      }
      walking_ = true;
      // Band by band, each band through all projections of the batch: the
      // same detector rows of neighbouring projections cross nearly the
      // same voxels, so they find them in the caches.
      std::sort(chunks_.get(), chunks_.get() + chunk_count_,
                [this](const Chunk& a, const Chunk& b) {
                  const int64_t band_a = a.index % row_bands_, band_b = b.index % row_bands_;
                  return band_a != band_b ? band_a < band_b : a.index < b.index;
                });
      next_slab_ = top_ > 0 ? 0 : slab_count_;  // nothing to walk: straight to the end
      slabs_done_ = next_slab_;
      started_.store(static_cast<int32_t>((next_chunk_ + row_bands_ - 1) / row_bands_),
                     std::memory_order_relaxed);
    }
    if (next_slab_ < slab_count_) {
      *item = Item{false, next_slab_++};
      return true;
    }
    if (slabs_done_ < slab_count_) return false;
    // The batch is added: its projections whose chunks have all been walked are done.
    done_.store(static_cast<int32_t>(next_chunk_ / row_bands_), std::memory_order_relaxed);
    walking_ = false;
    top_ = 0;
    chunk_count_ = 0;
    if (next_chunk_ >= total_chunks_) {
      finished_ = true;
      return false;
    }
  }
}

bool RayBackprojection::RunSetup(int worker, int64_t chunk) {
  if (StopRequested()) return false;
  const int64_t j = chunk / row_bands_;
  const int64_t band = chunk % row_bands_;
  const int g = static_cast<int>(j * std::max(params_.decimation, 1));
  const int64_t row_begin = band * chunk_rows_;
  const int64_t row_end = std::min(params_.rows, row_begin + chunk_rows_);
  const size_t columns = static_cast<size_t>(std::max<int64_t>(params_.columns, 1));
  RayWalk* scratch = scratch_walks_.get() + static_cast<size_t>(worker) * chunk_capacity_;
  uint32_t* tangents = scratch_tangents_.get() + static_cast<size_t>(worker) * 2 * columns;
  const RayProjectionSetup projection = MakeRayProjectionSetup(params_.geometry, g);
  const int64_t count = prepare_(params_.table, params_.columns, row_begin, row_end, projection,
                                 params_.n, params_.images[g], scratch, tangents);
  int64_t first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = top_;
    top_ += RoundUpToGroup(count);
  }
  // Rays that run along x (the focus on the x side) are walked in bands of
  // y, the others in bands of x: bands along the rays keep most walks whole.
  const double theta = projection.theta;
  const int axis = std::abs(std::cos(theta)) >= std::abs(std::sin(theta)) ? 1 : 0;
  std::memcpy(store_.get() + first, scratch, static_cast<size_t>(count) * sizeof(RayWalk));
  for (int64_t at = 0; at < count; at += kGroup) {
    int16_t z_lo = INT16_MAX, z_hi = INT16_MIN, b_lo = INT16_MAX, b_hi = INT16_MIN;
    for (int64_t i = at; i < std::min(count, at + kGroup); ++i) {
      const RayWalk& w = scratch[i];
      z_lo = std::min({z_lo, w.z0, w.z1});
      z_hi = std::max({z_hi, w.z0, w.z1});
      const int16_t c0 = axis == 0 ? w.x0 : w.y0, c1 = axis == 0 ? w.x1 : w.y1;
      b_lo = std::min({b_lo, c0, c1});
      b_hi = std::max({b_hi, c0, c1});
    }
    groups_[static_cast<size_t>((first + at) / kGroup)] = GroupRange{z_lo, z_hi, b_lo, b_hi};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_[static_cast<size_t>(chunk_count_++)] = Chunk{first, count, chunk, axis};
  --in_flight_;
  return true;
}

bool RayBackprojection::RunSlab(int64_t slab, int32_t* buffer) {
  const int n = params_.n;
  RayRegion region;
  region.z_begin = z_lo_ + static_cast<int>(slab * slab_planes_);
  region.z_end = static_cast<int>(std::min<int64_t>(z_hi_, region.z_begin + int64_t{slab_planes_}));
  // The walks address the whole volume; a buffer of planes z_lo_ .. stands
  // in for it from plane z_lo_ on. Only voxels of the region are written.
  buffer -= static_cast<ptrdiff_t>(z_lo_) * n * n;
  // The chunk records do not change while the batch is walked.
  const RayWalk* store = store_.get();
  for (int band = 0; band < n; band += band_width_) {
    region.begin = band;
    region.end = std::min(n, band + band_width_);
    for (int64_t c = 0; c < chunk_count_; ++c) {
      if (StopRequested()) return false;
      const Chunk& chunk = chunks_[static_cast<size_t>(c)];
      region.axis = chunk.axis;
      const GroupRange* groups = groups_.get() + chunk.first / kGroup;
      for (int64_t at = 0; at < chunk.count; at += kGroup) {
        const GroupRange& g = groups[at / kGroup];
        if (g.z_hi < region.z_begin || g.z_lo >= region.z_end || g.b_hi < region.begin ||
            g.b_lo >= region.end) {
          continue;
        }
        walk_(store + chunk.first + at, std::min(kGroup, chunk.count - at), n, region, buffer);
      }
    }
  }
  return true;
}

void RayBackprojection::RunWorker(int worker, int32_t* buffer) {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopped_ || finished_) return;
        if (StopRequested()) {
          stopped_ = true;
          cv_.notify_all();
          return;
        }
        if (ClaimLocked(&item)) break;
        if (finished_) {
          cv_.notify_all();
          return;
        }
        cv_.wait(lock);
      }
    }
    const bool completed = item.setup ? RunSetup(worker, item.index) : RunSlab(item.index, buffer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!completed) stopped_ = true;
      if (!item.setup) ++slabs_done_;
    }
    cv_.notify_all();
  }
}

}  // namespace varnock
