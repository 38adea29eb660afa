// Fast ray-driven backprojection into one shared accumulation buffer.
//
// The volume is cut into z-slabs (z is the rotation axis, and a ray's z
// changes slowly along it). The rays of a batch of projections are set up
// once (sample value, entry and exit voxel) into a store of walks, and each
// slab then adds, for every walk that crosses it, exactly the part of the
// three-dimensional Bresenham walk that lies inside the slab. The walk's
// position after k steps has a closed form (the following axes have taken
// (q + k * a) div big steps), so a walk can be entered at any step and every
// (ray, voxel) pair of the plain walk is visited exactly once, in whichever
// slab holds the voxel. Slabs never share a voxel, so workers that hold
// different slabs write without atomic read-modify-writes or locks, and the
// int32 sums wrap to the same bits whatever the order of the additions.
//
// What makes it fast is the order: the plain tracing streams the whole volume
// through memory once per projection. Here a slab takes the batch's walks
// band of detector rows by band of detector rows, each band through all the
// batch's projections in turn; neighbouring projections' rays of the same rows
// cross nearly the same voxels, so these are found in the caches. A slab may
// also be walked in bands of y (or of x, for projections whose rays run along
// y), which keeps fewer voxels in use at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/backprojection.h"

namespace varnock {

// One ray's walk: the first voxel, the end voxel (not visited) and the
// sample value added to every voxel on the way.
struct RayWalk {
  int16_t x0, y0, z0;
  int16_t x1, y1, z1;
  int32_t v;
};

// Where projection g is seen from: its angle and the focus in volume units,
// computed exactly as the per-projection tracing does.
struct RayProjectionSetup {
  float theta = 0.0f;
  int64_t ox = 0, oy = 0, oz = 0;
};
RayProjectionSetup MakeRayProjectionSetup(const RayTraceGeometry& geometry, int g);

// Sets up the rays of ray rows [row_begin, row_end) of one projection (the
// table has `columns` rays per row): the sample value, the horizontal tangent
// and the entry and exit voxels, exactly as the per-projection tracing does.
// Rays that add nothing (value 0, fewer than two points, equal end voxels)
// are left out. Writes the walks in ray order to `out` (room for
// (row_end - row_begin) * columns) and returns their number. `tangents` is
// scratch room for 2 * columns values: a ray whose horizontal angle equals
// that of the last ray above it reuses its tangent (without a detector tilt
// all rays of a column share it).
int64_t PrepareRayWalks(const RaySample* table, int64_t columns, int64_t row_begin, int64_t row_end,
                        const RayProjectionSetup& projection, int n, const int16_t* img,
                        RayWalk* out, uint32_t* tangents);

// Instruction sets of the set-up and the walk. The scalar walk is plain C++; the others
// compute 4, 8 or 16 voxel offsets of a walk at once from the closed form.
enum class RaySimdTarget { kScalar = 0, kSse4 = 1, kAvx2 = 2, kAvx3 = 3 };
// "scalar", "sse4", "avx2", "avx3".
const char* RaySimdTargetName(RaySimdTarget target);
// The targets this machine can run, scalar first.
std::vector<RaySimdTarget> SupportedRaySimdTargets();
// The best supported target, or the one named by the environment variable
// VARNOCK_SIMD (scalar, sse4, avx2 or avx3); a named target the machine
// lacks gives the best supported one below it.
RaySimdTarget DefaultRaySimdTarget();

// A box of the volume: planes z_begin <= z < z_end and, along axis `axis`
// (0 for x, 1 for y), begin <= c < end.
struct RayRegion {
  int z_begin = 0, z_end = 0;
  int axis = 0;
  int begin = 0, end = 0;
};

// Adds to buffer (n^3 values, x fastest) the part of each walk that lies in
// planes z_begin <= z < z_end. Every sum is written through a relaxed atomic
// load and store, so a publication may read the buffer meanwhile.
void WalkSlab(const RayWalk* walks, int64_t count, int n, int z_begin, int z_end, int32_t* buffer,
              RaySimdTarget target);
// The same for the part of each walk inside a region.
using RayWalkFunction = void (*)(const RayWalk* walks, int64_t count, int n,
                                 const RayRegion& region, int32_t* buffer);
// The walk WalkSlab runs for a target and a volume size.
RayWalkFunction RayWalkFor(RaySimdTarget target, int n);
// PrepareRayWalks for a target: the SIMD set-up finds the entry and exit
// points of several rays at once, with the same bits.
using RayPrepareFunction = int64_t (*)(const RaySample* table, int64_t columns, int64_t row_begin,
                                       int64_t row_end, const RayProjectionSetup& projection, int n,
                                       const int16_t* img, RayWalk* out, uint32_t* tangents);
RayPrepareFunction RayPrepareFor(RaySimdTarget target);

// ---- the job's work: set-up items and slab items --------------------------------

struct RayBackprojectionParams {
  int n = 0;                               // volume size
  RayTraceGeometry geometry;               // focus, angles
  const RaySample* table = nullptr;        // the ray table, rows * columns entries
  int64_t columns = 0;                     // Pw * M
  int64_t rows = 0;                        // Ph * M
  const int16_t* const* images = nullptr;  // filtered image of projection g
  int32_t projections_used = 0;            // P: projections 0, D, 2D, ... below P are added
  int decimation = 1;                      // D
  int workers = 1;                         // number of RunWorker callers
  RaySimdTarget target = RaySimdTarget::kScalar;
  // The planes added: z_begin <= z < z_end (z_end 0: up to n). The buffer
  // RunWorker adds to then holds these planes only, plane z_begin first.
  int z_begin = 0;
  int z_end = 0;
  // Tuning; 0 takes the defaults (see ray_kernel.cpp).
  int slab_planes = 0;      // planes per slab
  int band_width = 0;       // a slab may be walked band by band (rows of y, or of x for
                            // projections whose rays run along y); 0: whole slabs
  int64_t chunk_rays = 0;   // rays per set-up item (whole ray rows, at least one)
  int64_t store_walks = 0;  // walks the batch store holds
};

// The parameters of the setup's ray-driven job over the loaded projections:
// the ray table for multisample factor m, projections 0, D, 2D, ... below
// projections_used, the default SIMD target and the whole volume (the planes
// are left for the caller).
RayBackprojectionParams MakeRayBackprojectionParams(const BackprojectionSetup& setup,
                                                    const ProjectionSet& projections, int n,
                                                    const RaySample* table, int m,
                                                    int32_t projections_used, int decimation,
                                                    int workers);

// The work of one ray-driven job, shared by its workers. The job runs in
// batches: first the set-up items fill the store with the walks of as many
// consecutive ray chunks (row bands of the used projections, in order) as
// fit, then the slab items add them slab by slab. Workers claim items under
// one mutex; a worker that finds nothing to claim waits until another ends
// an item. A stop request ends every worker within one chunk's part of a
// slab or one set-up item (well below a millisecond); what was added stays
// added.
class RayBackprojection {
 public:
  explicit RayBackprojection(const RayBackprojectionParams& params);
  ~RayBackprojection();
  RayBackprojection(const RayBackprojection&) = delete;
  RayBackprojection& operator=(const RayBackprojection&) = delete;

  // Obtains the walk store and each worker's scratch room; false (holding
  // nothing) when memory is short.
  bool Allocate();
  // Body of worker `worker` (0 .. workers - 1): claims and runs items into
  // buffer (n^3 sums, zero at the start of the job) until the work has run
  // out or a stop is requested.
  void RunWorker(int worker, int32_t* buffer);

  // Used projections (counted 0, 1, 2, ... for g = 0, D, 2D, ...) whose rays
  // are all added, and those whose rays are being or have been added.
  int32_t ProjectionsDone() const { return done_.load(std::memory_order_relaxed); }
  int32_t ProjectionsStarted() const { return started_.load(std::memory_order_relaxed); }
  // Number of used projections.
  int32_t ProjectionCount() const { return used_; }
  // Bytes obtained by Allocate.
  size_t StorageBytes() const;
  // The tuning in effect.
  int SlabPlanes() const { return slab_planes_; }
  int BandWidth() const { return band_width_; }
  int64_t StoreWalks() const { return store_walks_; }
  int64_t ChunkRows() const { return chunk_rows_; }

 private:
  struct Chunk {
    int64_t first;  // first walk in the store (a multiple of the group size)
    int64_t count;
    int64_t index;  // global chunk: used projection * bands + band
    int axis;       // the band axis of its projection: 1 (y) when its rays run along x
  };
  // Per group of walks: the range of z and of the band axis it can reach.
  struct GroupRange {
    int16_t z_lo, z_hi, b_lo, b_hi;
  };
  struct Item {
    bool setup = false;
    int64_t index = 0;  // global chunk or slab
  };
  bool ClaimLocked(Item* item);
  bool RunSetup(int worker, int64_t chunk);
  bool RunSlab(int64_t slab, int32_t* buffer);

  RayBackprojectionParams params_;
  RayWalkFunction walk_ = nullptr;
  RayPrepareFunction prepare_ = nullptr;
  int32_t used_ = 0;        // used projections
  int64_t chunk_rows_ = 1;  // ray rows per chunk
  int64_t row_bands_ = 1;   // chunks (bands of ray rows) per projection
  int64_t total_chunks_ = 0;
  int64_t chunk_capacity_ = 0;  // walks of one chunk, rounded up to whole groups
  int64_t store_walks_ = 0;
  int64_t max_chunks_ = 0;  // chunk records per batch
  int slab_planes_ = 1;
  int band_width_ = 1;
  int64_t slab_count_ = 0;
  int z_lo_ = 0, z_hi_ = 0;  // the planes added

  std::unique_ptr<RayWalk[]> store_;
  std::unique_ptr<GroupRange[]> groups_;
  std::unique_ptr<Chunk[]> chunks_;
  std::unique_ptr<RayWalk[]> scratch_walks_;      // per worker, chunk_capacity_ each
  std::unique_ptr<uint32_t[]> scratch_tangents_;  // per worker, 2 * columns each

  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_:
  bool walking_ = false;  // false: set-up items, true: slab items
  bool finished_ = false;
  bool stopped_ = false;
  int64_t next_chunk_ = 0;   // next global chunk to set up
  int64_t in_flight_ = 0;    // set-up items running
  int64_t top_ = 0;          // walks used in the store
  int64_t chunk_count_ = 0;  // chunk records of the batch
  int64_t next_slab_ = 0;
  int64_t slabs_done_ = 0;
  std::atomic<int32_t> done_{0};
  std::atomic<int32_t> started_{0};
};

}  // namespace varnock
