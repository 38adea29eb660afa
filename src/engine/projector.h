// A matched projector pair in the scan geometry of the FDK method (fdk.h,
// FdkGeometry): the forward projection A, from a volume to line integrals on
// the detector, and its exact transpose A^T, for the iterative methods.
//
// The pair is voxel driven. A^T is the FDK backprojection itself (the
// column kernel of fdk_column_kernel.h, bilinear samples along voxel columns
// times the distance weight (SCD / t)^2), without the filter; A is its
// transpose, every voxel spread over the four pixels of its detector
// position with the same bilinear weights (projector_kernel.h). The distance
// weight makes each voxel's share of a pixel the voxel's volume over the
// cross-section of the pixel's ray bundle at its depth, so that A x
// approximates the line integrals of x: with the voxel side s = 2 / n, the
// pixel pitches du, dv and the obliquity cos a of the pixel's ray,
//   A = c D S,  c = s^3 SDD^2 / (du dv SCD^2),  D = 1 / cos a per pixel,
// S the splat with the weights (SCD / t)^2, and A^T = c S^T D. Lengths are
// in units of proj_voxel_side, as the FDK method's, so a volume of
// attenuation per unit of proj_voxel_side projects to the measured line
// integrals.
//
// The detector is the projection's (an offset detector's widening for the
// FDK ramp is not used); short scans, offset detectors and angle lists need
// no weights here. Projection-space data are held in the FDK filtered layout
// (FdkFilteredStride, a zero border round every image), so that the
// backprojection reads them as they are.
//
// Work is split so that every output value is summed in a fixed order: the
// forward projection by runs of projections (each image written by one
// item, its voxels added tile by tile), the backprojection by z-slabs (each
// voxel adds its projections in order). The results are therefore the same
// bytes for any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/fdk.h"

namespace varnock {

// Runs body(worker, item) for item = 0 .. items - 1 on the caller's workers
// (worker < the count the caller was built with) and returns when all are
// done.
using ParallelItems = std::function<void(int items, const std::function<void(int, int)>& body)>;

// The items one at a time on the calling thread (worker 0).
ParallelItems SerialItems();

struct Projector {
  FdkGeometry geometry;      // the scan's, without the FDK widening
  double scale = 0.0;        // c
  std::vector<float> pixel;  // c D, width x height (top row first)
  // The footprint pair of projector_footprint.h instead of the bilinear one
  // (pixel then holds its per-pixel secant P and scale is 1).
  bool footprint = false;

  int n() const { return geometry.n; }
  int width() const { return geometry.width; }
  int height() const { return geometry.height; }
  int count() const { return geometry.used_count(); }
  // Floats of one projection-space image (padded layout).
  int64_t image_size() const { return FdkFilteredSize(geometry.width, geometry.height); }
  int64_t volume_size() const { return static_cast<int64_t>(geometry.n) * geometry.n * geometry.n; }
};

// The projector of a geometry made by MakeFdkGeometry. 0, or 1 with a message.
// footprint: the footprint pair, where the geometry allows it (an untilted
// axis; otherwise the bilinear pair).
int MakeProjector(const FdkGeometry& geometry, Projector* projector, std::string* error,
                  bool footprint = false);

// Projections per forward item (their transposed images stay in the cache
// while the volume's tiles pass).
constexpr int kForwardRunProjections = 16;

// images[k] (padded layout) := A volume for used projection first + k, k <
// count; with weighted false S volume (without c D). The border stays zero.
// 0, or 1 when its working memory is missing (the images are then left as
// they were).
[[nodiscard]] int ForwardProjectRun(const Projector& projector, const float* volume, int first,
                                    int count, float* const* images, bool weighted = true);
// All used projections, in runs on the workers: 0, or 1 when a run lacked
// memory.
[[nodiscard]] int ForwardProject(const Projector& projector, const float* volume,
                                 float* const* images, const ParallelItems& parallel,
                                 bool weighted = true);

// Planes per backprojection item: one slab per worker (every column's set-up
// then serves the most planes), or two per worker when `held` and the
// workers' slabs would together take more than kHeldSlabBytes (a caller that
// holds one slab per worker).
constexpr int64_t kHeldSlabBytes = int64_t{96} << 20;
int BackprojectSlabDepth(int n, int threads, bool held);

// Adds S^T images (the images already weighted, padded layout with a zero
// border) of all used projections to planes z_begin .. z_end - 1 of
// `volume`, which holds the planes from z_base on.
void BackprojectSlab(const Projector& projector, int z_begin, int z_end, const float* const* images,
                     float* volume, int z_base);
// volume := S^T images, in z-slabs on the workers (threads: how many there
// are, for the slab size).
void Backproject(const Projector& projector, const float* const* images, float* volume,
                 const ParallelItems& parallel, int threads);

// out := c D in (one padded image; in and out may be the same).
void WeightImage(const Projector& projector, const float* in, float* out);

// The straightforward references: A volume for used projection k, voxel by
// voxel (double sums), and A^T of all images (plain, already unweighted:
// c S^T D is applied here), voxel by voxel.
void ForwardProjectReference(const Projector& projector, const float* volume, int k, float* image);
void BackprojectReference(const Projector& projector, const float* const* images, float* volume);

}  // namespace varnock
