// The pieces of the processing job below ProcessJob: the two drivers, the ray
// table and the per-projection tracing of the ray-driven mode, the per-item
// accumulation of the voxel-driven mode, and its test hook points. ProcessJob and
// the command-line tool use the drivers; the tests and benchmarks use the
// rest directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/process_job.h"
#include "platform/numeric.h"
#include "setup/engine_data.h"

namespace varnock {

// ---- common ------------------------------------------------------------------

// The drivers ProcessJob picks by vol_mode (0 ray driven, otherwise voxel
// driven). Each posts ProcessDone with its result as its last act.
[[nodiscard]] int RunRayDriven(const ProcessJobParams& params);
[[nodiscard]] int RunVoxelDriven(const ProcessJobParams& params);
// The same jobs on the straightforward workers (one projection per item,
// a buffer per worker in the ray-driven mode; one x-slice of one projection
// per item in the voxel-driven mode): slow, and the reference that the fast
// drivers above must match bit for bit.
[[nodiscard]] int RunRayDrivenReference(const ProcessJobParams& params);
[[nodiscard]] int RunVoxelDrivenReference(const ProcessJobParams& params);

// Number of candidate projections P: trunc(trunc(angle_max) / angle_step),
// lowered to loaded_count. A zero angle_step gives 0 (nothing accumulated).
// Can be negative (a negative angle_step): then nothing is used either.
int32_t ComputeProjectionsUsed(float angle_max, float angle_step, int32_t loaded_count);

// Waits until an item counter reaches `target` (a worker's items that wait
// for another's): false when a stop request comes first.
bool WaitForCount(const std::atomic<int>& value, int target);
// The stop flag as a plain predicate, for the kernels' item contexts.
bool StopAsked();

// Adds v to a sum that the driver may read while this worker writes it: the
// worker is the only writer at that moment, so a relaxed load and store keep
// the value whole without a locked instruction. 32-bit wrap-around.
inline void AccumulateRelaxed(int32_t* sum, int32_t v) {
  std::atomic_ref<int32_t> ref(*sum);
  ref.store(static_cast<int32_t>(static_cast<uint32_t>(ref.load(std::memory_order_relaxed)) +
                                 static_cast<uint32_t>(v)),
            std::memory_order_relaxed);
}

// Test hook points of the processing job (core/test_hooks.h). Arm them only
// while no job runs.
// Fires: the worker records and accumulation buffers "cannot be allocated".
constexpr char kProcessBuffersHook[] = "process.buffers";
// Fires: the ray table "cannot be allocated".
constexpr char kProcessRayTableHook[] = "process.ray_table";
// Index: the worker number; fires: that worker's thread "cannot be created".
constexpr char kProcessWorkerThreadHook[] = "process.worker_thread";
// Index: the worker number; called by every worker once it is through the
// start gate, before its first item, so a test can hold the work back.
constexpr char kProcessWorkerStartedHook[] = "process.worker_started";

// ---- ray driven ------------------------------------------------------------------

struct RaySample {
  float fan_angle;    // horizontal angle between this ray and the central ray
  float rise;         // vertical rise per unit of horizontal distance from the focus
  float fan_angle_v;  // horizontal angle used for the top and bottom faces
  float rise_axial;   // vertical rise per unit of distance along the central ray
  int32_t pixel00;    // row * Pw + column of the four pixels around the sample
  int32_t pixel01;
  int32_t pixel10;
  int32_t pixel11;
  uint8_t frac_x;  // 0..127
  uint8_t frac_y;  // 0..127
};

// Per-job constants of the ray-driven geometry.
struct RayJobConstants {
  int32_t ws = 0;     // trunc(sin(psi) * 4096)
  int32_t wc = 4096;  // trunc(cos(psi) * 4096)
  float zs = 0.0f;    // focus height relative to the rotation centre
  int32_t su16 = 0;
  int32_t sv16 = 0;
  float k_u = 0.0f;   // Wu / (SDD * 32768)
  float k_v = 0.0f;   // Wv / (SDD * 32768)
  float sdd2 = 0.0f;  // SDD^2 * 32768 * 32768
  float wu2 = 0.0f;   // Wu^2
  float wv2 = 0.0f;   // Wv^2
  float wu = 0.0f;
  float wv = 0.0f;
};

// The constants of the setup (proj_screen_size_v already derived).
RayJobConstants MakeRayJobConstants(const BackprojectionSetup& setup);

// Number of table entries, (pw * m) * (ph * m); 0 for a non-positive factor.
int64_t RayTableSize(int pw, int ph, int m);
// Fills table[0 .. RayTableSize) in row order. Positions are formed in 64
// bits, so any detector width times multisample factor works.
void FillRayTable(const RayJobConstants& constants, int pw, int ph, int m, RaySample* table);
// The filled ray table of the setup's geometry for multisample factor m, with
// *ray_count its entries (the focus height goes into the setup); empty when
// it cannot be had.
std::unique_ptr<RaySample[]> MakeRayTable(BackprojectionSetup& setup,
                                          const ProjectionSet& projections, int m,
                                          int64_t* ray_count);

// Everything one worker needs to trace a projection.
struct RayTraceGeometry {
  int n = 0;         // volume size
  double scd = 0.0;  // focus to rotation centre
  float vs = 0.0f;   // proj_voxel_side
  float zs = 0.0f;   // focus height
  float angle_step = 0.0f;
  float angle_initial = 0.0f;
};
RayTraceGeometry MakeRayTraceGeometry(const BackprojectionSetup& setup, int n);

// Traces all rays of projection g (its filtered image img) into the
// accumulation buffer (n^3 values, x fastest). Returns 0, or 1 when a stop
// request ended it part way.
[[nodiscard]] int TraceProjection(const RayTraceGeometry& geometry, const RaySample* table,
                                  int64_t ray_count, int g, const int16_t* img, int32_t* buffer);

// One ray: entry and exit points in volume units (-1024..1021) for the focus
// (ox, oy, oz), the tangent tH of its horizontal direction, its rise t and its
// ray-table entry (for the top and bottom faces). Returns the number of
// points found (0, 1 or 2); points[0] and points[1] hold them in the order
// found.
struct VolumePoint {
  int32_t x, y, z;
};
int FindRayEntryExit(int64_t ox, int64_t oy, int64_t oz, float t_h, float theta,
                     const RaySample& ray, VolumePoint points[2]);

// The voxel walk (engine/voxel_walk.h) from voxel `from` to `to`, the end
// voxel not visited, adding v to every voxel visited of the n^3 buffer.
void WalkVoxels(int32_t* buffer, int n, VolumePoint from, VolumePoint to, int32_t v);

// ---- voxel driven ----------------------------------------------------------------

struct VoxelConstants {
  int n = 0, h = 0;            // volume size, n div 2
  int pw = 0, ph = 0;          // projection size
  int resampling = 1;          // 2: linear, otherwise nearest
  float a = 0.0f;              // focus depth in voxel steps (negative)
  float bu = 0.0f, cv = 0.0f;  // focal lengths in pixels
  float dz = 0.0f;             // vertical volume shift in voxel steps
  float e = 0.0f, f = 0.0f;    // detector shifts in pixels
  int32_t m = 0, o = 0;        // detector centre in 1/1024 pixel
  float s_psi = 0.0f, c_psi = 1.0f;
  float angle_step = 0.0f, angle_initial = 0.0f;
};
VoxelConstants MakeVoxelConstants(const BackprojectionSetup& setup, int n, int pw, int ph);

// Adds the samples of projection k (its filtered image img) to every voxel of
// x-slice c of the n^3 buffer.
void BackprojectVoxelSlice(const VoxelConstants& constants, int k, int c, const int16_t* img,
                           int32_t* buffer);

// The work-item claim of the voxel-driven mode for the counter value g (read
// under the work lock): false when the items have run out (g >= n * p);
// otherwise projection k, x-slice c and the counter's next value, which skips
// the projections left out by the decimation after the last x-slice.
bool ClaimVoxelItem(int32_t g, int n, int32_t p, int d, int* k, int* c, int32_t* next);

}  // namespace varnock
