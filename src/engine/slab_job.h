// Slab reconstruction: voxel planes z_begin .. z_end - 1 of the N^3 volume,
// computed on their own with memory for those planes only (plus what the
// method keeps of the projections), bit for bit the planes a whole run gives.
//
// Every voxel's sum depends only on the projections and the voxel's own
// position, and the sums are 32-bit integers that wrap, so any cut of the
// volume into z-slabs adds exactly the same terms. The FDK method adds each
// voxel's float terms in projection order whatever the cut. What does need
// the whole volume is the last step, the mapping of the sums onto 0..256:
// it depends on the smallest and the largest value of the volume. Hence two
// passes:
//
//   1. ReconstructSlab for every slab: the raw values of its planes (int32
//      sums for the ray- and voxel-driven modes, float for the FDK method)
//      and a SlabRange that summarises them;
//   2. MergeSlabRanges over all slabs (on one machine, or an all-reduce
//      across several), then FinishSlab for every slab: the display values
//      0..256 of its planes, exactly what a whole run publishes.
//
// Between the passes the caller keeps the raw values (in memory, or spilled
// to a file) or recomputes them; see slab_job.cpp for what that costs.
//
// Reads the loaded projections and the current setup (GetEngineData), as
// the processing job does; one slab job runs at a time and never together
// with a processing job. Does not touch the published volume.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

namespace varnock {

// Planes [z_begin, z_end) of the volume.
struct SlabPlanes {
  int z_begin = 0;
  int z_end = 0;
  int count() const { return z_end - z_begin; }
};

// Slab `index` (0 .. slabs - 1) of n planes cut into `slabs` slabs as evenly
// as possible: the first n % slabs slabs hold one plane more than the
// others. slabs is taken within 1..n.
SlabPlanes SplitPlanes(int n, int slabs, int index);

// The fewest slabs whose largest one (SplitPlanes) holds at most
// max_planes planes; max_planes below 1 counts as 1.
int SlabsForPlanes(int n, int max_planes);

// A summary of raw values that merges: plain data (int64 and double fields
// only), so that it can travel as it is between processes. A fresh record
// summarises no values. The int fields serve the ray- and voxel-driven
// modes, the real fields the FDK method (values that are not finite are left
// out, as the display mapping leaves them out of its range).
struct SlabRange {
  int64_t int_min = std::numeric_limits<int64_t>::max();
  int64_t int_max = std::numeric_limits<int64_t>::min();
  double real_min = std::numeric_limits<double>::infinity();
  double real_max = -std::numeric_limits<double>::infinity();
  int64_t count = 0;  // values summarised (FDK: the finite ones)
};

// The summary of both inputs' values together (commutative and associative).
SlabRange MergeSlabRanges(const SlabRange& a, const SlabRange& b);
// Summaries of raw values.
SlabRange SummariseSums(const int32_t* sums, int64_t count);
SlabRange SummariseReals(const float* values, int64_t count);

// Whether the current setup's method makes float values (the FDK method)
// rather than int32 sums in pass 1. Both are 4 bytes per voxel.
bool SlabValuesAreReal();

// Bytes pass 1 needs besides the caller's values for a slab of `planes`
// planes of an n^3 volume with `threads` workers, for the current setup and
// the loaded projections (an estimate, for memory budgets).
int64_t SlabWorkingBytes(int n, int planes, int threads);

enum class SlabStatus {
  kDone = 0,     // every value of the slab is complete
  kFailed = 1,   // no projections, a size out of range, memory or threads short
  kStopped = 2,  // StopRequested() came first: the values are incomplete
};

struct SlabJobParams {
  int n = 0;             // volume size N, overriding the setup's vol_size (1 .. kMaxSlabVolumeSize)
  SlabPlanes planes;     // within 0 .. n
  int thread_count = 1;  // workers
  // Called on the calling thread now and then with the share of the slab
  // done, 0 .. 100 (optional).
  std::function<void(int percent)> progress;
};

// The largest volume edge a slab job takes.
constexpr int kMaxSlabVolumeSize = 4096;

// Pass 1: the raw values of the slab's planes into `values` (planes.count()
// * n * n values, x fastest, then y, then z from z_begin; int32_t for the
// ray- and voxel-driven modes, float for the FDK method, see
// SlabValuesAreReal), and their summary into *range. Honours the stop flag.
// On anything but kDone the values and *range are incomplete.
[[nodiscard]] SlabStatus ReconstructSlab(const SlabJobParams& params, void* values,
                                         SlabRange* range);

// Pass 2: the display values of `count` raw values of the slab, given the
// summary of the whole volume (all slabs merged). For int32 sums the values
// are turned in place, exactly as NormaliseVolume turns the whole volume;
// for floats `out` receives what MapToDisplay gives for the whole volume.
void FinishSlab(const SlabRange& whole, int32_t* sums, int64_t count);
void FinishSlab(const SlabRange& whole, const float* values, int64_t count, int32_t* out);

}  // namespace varnock
