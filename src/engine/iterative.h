// Iterative reconstruction on the matched projector pair (projector.h):
// SIRT, OS-SART and CGLS, solving A x = b for the float attenuation volume x
// (units of the FDK method: attenuation per unit of proj_voxel_side) from the
// measured line integrals b.
//
//   - SIRT: x += lambda C A^T R (b - A x), R = 1 / (A 1) per ray, C = 1 /
//     (A^T 1) per voxel, lambda = 1.
//   - OS-SART: the same update per ordered subset of the projections
//     (projection k in subset k mod S, the subsets taken in bit-reversed
//     order so that consecutive ones lie far apart), with C taken as S / (A^T
//     1) for every subset (the subsets are interleaved, so each sees about
//     the S-th part of every voxel's rays; one volume of weights instead of
//     S).
//   - CGLS: conjugate gradients on the normal equations of the system
//     weighted as SIRT weights it, R^1/2 A C^1/2 y = R^1/2 b with x = C^1/2
//     y, from x = 0 (the weighted least-squares problem whose gradient
//     steps are SIRT's: CGLS reaches in a few iterations what SIRT needs
//     many for, and without the weights plain CGLS amplifies the small
//     inconsistencies of the data into streaks long before it fits them).
//     Stopping early is its regularisation (see the stopping rule below).
// Non-negativity (optional) sets negative voxels to 0 after every SIRT or
// OS-SART update; CGLS iterates without it (a clipped iterate breaks the
// conjugacy its steps rely on) and clips only the volume it hands over.
//
// Every pass is split into items of fixed extent (projections, z-slabs,
// planes), sums are taken per item in double precision and added in item
// order, so an iterate has the same bytes for any number of threads.
//
// Memory: the volume, the voxel weights C and the ray weights R (a
// projection-space buffer); SIRT and OS-SART add one projection-space buffer
// for the residual and per worker one z-slab (BackprojectSlabDepth); CGLS adds its search direction
// and its gradient (two volumes) and one block of kCglsBlockProjections
// images, and forms A p and the residual b - A x block by block (a forward
// projection more per iteration than a carried residual would need, and no
// drift of the residual). The measured projections are read when needed,
// not copied.
//
// The projector pair is the footprint pair (projector_footprint.h) unless
// the options ask for the bilinear one or the axis is tilted: fitting the
// bilinear pair's one-pixel spread to measured pixels sharpens the volume
// into texture that grows with the iterations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "engine/projector.h"

namespace varnock {

// The setup's method values of the iterative methods (setup key method).
constexpr int kMethodSirt = 2;
constexpr int kMethodOsSart = 3;
constexpr int kMethodCgls = 4;
inline bool IsIterativeMethod(int method) {
  return method >= kMethodSirt && method <= kMethodCgls;
}

// Default iteration counts (setup key iterations 0) and subsets: the counts
// that meet the accuracy goals on the demo phantom with 60 views (see the
// README's figures).
constexpr int kDefaultSirtIterations = 100;
constexpr int kDefaultOsSartIterations = 10;
constexpr int kDefaultCglsIterations = 20;
constexpr int kDefaultSubsets = 10;
// CGLS goes through the projections in blocks of this many (a fixed count,
// so that its sums do not depend on the number of threads).
constexpr int kCglsBlockProjections = 64;
int DefaultIterations(int method);

struct IterativeOptions {
  int method = kMethodSirt;
  int iterations = 0;  // 0: DefaultIterations(method)
  int subsets = kDefaultSubsets;
  bool nonnegative = true;
  // Stopping rule: the run ends early when an iteration lowers the relative
  // residual |b - A x| / |b| by less than this fraction of its value
  // (0: always the full count).
  double tolerance = 0.0;
  // The footprint projector pair (projector_footprint.h) instead of the
  // bilinear one.
  bool footprint = true;
};

// Fills used projection k's measured line integrals: width x height floats,
// top row first (the projection's own size).
using MeasuredProjection = std::function<void(int k, float* values)>;

class IterativeSolver {
 public:
  // nullptr with a message in *error (bad geometry or options, no memory).
  // `measured` may be called from any worker, for different k at once.
  static std::unique_ptr<IterativeSolver> Create(const FdkGeometry& geometry,
                                                 const IterativeOptions& options,
                                                 MeasuredProjection measured,
                                                 ParallelItems parallel, int threads,
                                                 std::string* error);
  ~IterativeSolver();
  IterativeSolver(const IterativeSolver&) = delete;
  IterativeSolver& operator=(const IterativeSolver&) = delete;

  // One iteration (a whole pass over all subsets). 0, or 1 when memory ran
  // out (the iterate is then that of the last whole iteration or subset).
  int Iterate();
  int iteration() const { return iteration_; }
  int iterations() const { return iterations_; }
  // Whether the stopping rule or the count ends the run.
  bool Finished() const;
  // |b - A x| / |b| of the iterate before the last iteration's update (SIRT,
  // CGLS) or summed over its subsets before each subset's update (OS-SART).
  double residual() const { return residual_; }

  // The iterate. CGLS with non-negativity clips it here, as it is handed
  // over (its iterations keep the unclipped one).
  const std::vector<float>& volume() const { return x_; }
  std::vector<float> TakeVolume();
  // Whether the handed-over volume is clipped at 0 (for a publication of
  // volume() that shows it clipped).
  bool ClipsAtZero() const { return options_.nonnegative; }

 private:
  IterativeSolver() = default;
  int Setup();
  int IterateSart();
  int IterateCgls();
  // Runs fill(worker, first, count, images) for the used projections in
  // blocks of kCglsBlockProjections (runs of kForwardRunProjections on the
  // workers, images in block_images_), and with a volume adds S^T of each
  // filled block to it (after zeroing it). 0, or 1 when a fill failed.
  using RunFill = std::function<int(int worker, int first, int count, float* const* images)>;
  int ForEachBlock(const RunFill& fill, float* volume);
  // CGLS: the scratch := A^T R e for e = b - A x (e = b when residual_sum is
  // null: x = 0); *residual_sum := |e|^2 over the weighted rays (-1 when
  // memory ran out). Returns |C^1/2 A^T R e|^2.
  double Gradient(double* residual_sum);

  Projector projector_;
  IterativeOptions options_;
  MeasuredProjection measured_;
  ParallelItems parallel_;
  int threads_ = 1;
  int iterations_ = 0;
  int iteration_ = 0;
  double residual_ = 1.0;
  double previous_residual_ = 1.0;
  double b_norm_ = 0.0;
  std::vector<float> x_;
  std::vector<float> second_;               // C per voxel: 1 / (A^T 1), times S in OS-SART
  std::vector<float> residual_images_;      // projection space
  std::vector<float> third_;                // c D R per ray: 1 / (S 1)
  std::vector<float> direction_;            // CGLS: C^1/2 times its search direction
  std::vector<float> scratch_;              // CGLS: A^T R e
  std::vector<float> block_images_;         // CGLS: one block of projection-space images
  std::vector<std::vector<float>> slabs_;   // per worker
  std::vector<std::vector<float>> plains_;  // per worker, one measured projection
  std::vector<int> order_;                  // OS-SART: the subsets' order
  double gamma_ = 0.0;                      // CGLS: |A^T r|^2
};

// The whole reconstruction on the calling thread, for tests: projections
// holds loaded_count images of width x height line integrals in sorted
// order. 0, or 1 with a message. *residuals (optional) receives the residual
// of every iteration.
int ReconstructIterative(const BackprojectionSetup& setup, const float* projections,
                         int loaded_count, int width, int height, int n,
                         const IterativeOptions& options, const ParallelItems& parallel,
                         int threads, std::vector<float>* volume, std::string* error,
                         std::vector<double>* residuals = nullptr);

}  // namespace varnock
