// Helpers for the FDK tests and benchmarks: a small threaded driver of the
// FDK work items (the processing job will run them on its own workers), the
// demo phantom's float scan made on several threads, and the accuracy figures
// of a float volume against the phantom's ground truth.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "engine/phantom_float.h"
#include "setup/engine_data.h"

namespace varnock::test_support {

// Runs body(t) for t = 0 .. threads - 1, each on a thread of its own, and
// waits for all of them.
void OnThreads(int threads, const std::function<void(int)>& body);

// The demo phantom's setup (the geometry of WritePhantomScan): a full turn
// of `count` projections, volume n, no shifts or tilt.
BackprojectionSetup PhantomSetup(int count, int n);

// The scan of `setup`: count projections of width x height line integrals
// (count x height x width floats), made on `threads` threads.
std::vector<float> MakeFloatScan(const BackprojectionSetup& setup, int count, int width, int height,
                                 int supersample, int threads,
                                 const LineIntegralFunction& integral = {});

struct FdkRunOptions {
  int threads = 1;
  int slab_depth = 8;  // planes per backprojection item
  int block = 16;      // projections filtered, then backprojected, per round
};

// Runs the FDK method as a live driver would: rounds of `block` used
// projections, each filtered on the threads (projection i of the round on
// thread i mod T, each thread with its own scratch), then backprojected in
// z-slab items claimed by the threads from a shared counter. Returns 0, or 1
// with a message in *error.
int RunFdkThreaded(const BackprojectionSetup& setup, const std::vector<float>& projections,
                   int count, int width, int height, int n, const FdkFilterOptions& filter,
                   const FdkRunOptions& run, std::vector<float>* volume, std::string* error);

// Accuracy of a reconstruction against a ground truth after the best linear
// fit a * value + b (least squares over the whole cube), as fractions of the
// truth's range (max - min).
struct Accuracy {
  double a = 0.0, b = 0.0;     // the fit
  double rmse_whole = 0.0;     // over all n^3 voxels
  double rmse_interior = 0.0;  // over the interior voxels (InteriorMask)
  int64_t interior_count = 0;
  double correlation = 0.0;  // Pearson, whole cube
};
Accuracy MeasureAccuracy(const std::vector<float>& volume, const std::vector<double>& truth, int n,
                         const std::vector<uint8_t>& interior);

// The phantom's ground truth (PhantomGroundTruth) as densities.
std::vector<double> GroundTruthDensity(int n);

// A test object of uniform balls (units of the voxel side), additive where
// they overlap.
struct Ball {
  double x, y, z, radius, density;
};
// Balls of different sizes and densities spread unevenly over the cube, some
// far off the midplane, so that any mirror, shift, turn or a wrong tilt or
// detector shift moves them visibly.
const std::vector<Ball>& ScatteredBalls();
double BallsLineIntegral(const std::vector<Ball>& balls, const double a[3], const double b[3]);
// Ground truth sampled as PhantomGroundTruth samples the phantom: the mean
// density over 2 x 2 x 2 points of each voxel.
std::vector<double> BallsGroundTruth(const std::vector<Ball>& balls, int n);

// Interior voxels of the phantom: 1 where the ground truth is the same in
// every voxel of the 5 x 5 x 5 block centred on the voxel (so no edge of a
// structure passes through any voxel within two voxels of it) and the block
// lies inside the head (inside the outer ellipsoid of the skull). Voxels
// near an edge are left out because there the reconstruction's resolution
// (the detector pixel, the ramp's band limit and the bilinear sampling blur
// an edge over one to two voxels) and the ground truth's partial-volume
// averaging dominate, not the method's quantitative accuracy; the air around
// the head is left out because it is trivially right and would dilute the
// figure.
std::vector<uint8_t> InteriorMask(const std::vector<double>& truth, int n);

}  // namespace varnock::test_support
