// A demo scan: the cone-beam projections of a three-dimensional Shepp-Logan
// head phantom, computed analytically as line integrals through its
// ellipsoids in exactly this program's scan geometry, together with a setup
// file that reconstructs them and the ground-truth volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnock {

struct PhantomOptions {
  int volume_size = 128;       // N of the setup and of the ground truth
  int projection_count = 180;  // over one full turn
  int width = 128;             // projection size in pixels
  int height = 128;
  int supersample = 3;  // sub-rays per pixel along each axis (box filter over the pixel)
  // 16-bit TIFF projections instead of 8-bit BMPs: without flat_dark the BMP
  // grey levels g as g * 257 (unrounded); with flat_dark detector counts
  // dark + beam * exp(-kPhantomAttenuationPerUnit * line integral), and four
  // flat and four dark frames in flat/ and dark/, named by the setup's
  // CORRECTION section. noise adds photon and read noise, the same for the
  // same seed.
  bool tiff16 = false;
  bool flat_dark = false;
  bool noise = false;
  uint32_t seed = 1;
  // The arc the projections are spread over (angle_step = arc / count; a
  // short scan below 360) and the lateral detector shift as the setup's
  // proj_shift_u (a fraction of the detector width; an offset detector).
  double arc = 360.0;
  double detector_offset = 0.0;
  // The scan's own axis, which the written setup does not give (so that
  // find-axis has something to find): its shift as proj_shift_u in pixels
  // (proj_shift_u * width) and its tilt as angle_w_dev in degrees.
  double axis_shift = 0.0;
  double tilt = 0.0;
};

// Attenuation per unit of density and voxel side in the flat and dark field
// scans, so that the line integrals after the correction are this many times
// the phantom's (the densest paths then let through about a tenth).
constexpr double kPhantomAttenuationPerUnit = 4.0;

// The scene the demo uses (setup values, scene units).
struct PhantomGeometry {
  double voxel_side = 10.0;           // proj_voxel_side: the cube spans +-10
  double source_screen_dist = 200.0;  // proj_source_screen_dist
  double screen_dist = 100.0;         // proj_screen_dist: focus 100 from the axis
  double screen_size_u = 32.0;        // proj_screen_size_u: the detector spans +-32
};

// Density of the phantom at a point given in units of the voxel side (the
// cube spans -1..1 on each axis; z is the rotation axis).
double PhantomDensity(double x, double y, double z);

// Line integral of the density along the segment from a to b (units of the
// voxel side, the result too).
double PhantomLineIntegral(const double a[3], const double b[3]);

// The same for many segments from one point a (a projection's focus): what
// depends on a alone is worked out once. Gives PhantomLineIntegral's values
// to the bit.
class PhantomRays {
 public:
  explicit PhantomRays(const double a[3]);
  double IntegralTo(const double b[3]) const;

 private:
  static constexpr int kMaxEllipsoids = 16;
  double a_[3];
  double q0_[kMaxEllipsoids][3];  // a in each ellipsoid's unit-sphere frame
  double qc_[kMaxEllipsoids];     // |q0|^2 - 1
};

// Grey value written for a line integral: higher grey, more material.
uint8_t PhantomGrey(double line_integral);

// Ground truth sampled like the reconstruction: n^3 int32 values, x fastest,
// then y, then z, density x 1000 averaged over 2 x 2 x 2 points of each voxel.
std::vector<int32_t> PhantomGroundTruth(int n);

// Line integrals of projection k (width x height, top row first, units of
// the voxel side), each the mean over the pixel's sub-rays.
std::vector<double> PhantomLineIntegralImage(const PhantomOptions& options, int k);
// Projection k of the scan (width x height grey values, top row first).
std::vector<uint8_t> PhantomProjection(const PhantomOptions& options, int k);

// Writes out_dir/projections/proj_NNNN.bmp, out_dir/setup.ini and
// out_dir/ground_truth.raw (n^3 int32 little-endian, x fastest, then y, then
// z). The scan is written into a folder beside out_dir first and moved into
// out_dir only once complete (an older projections folder is replaced
// whole), so a failure leaves an older scan there as it was. Returns 0 on
// success; on failure 1 with a message in *error.
// Test hook point, asked before each BMP projection is written with its
// number (0 first): when it fires, the write fails.
constexpr char kPhantomProjectionHook[] = "phantom.projection";

[[nodiscard]] int WritePhantomScan(const std::string& out_dir, const PhantomOptions& options,
                                   std::string* error);

// Pearson correlation of two equally long value series (0 when either is constant).
double PearsonCorrelation(const int32_t* a, const int32_t* b, int64_t count);

}  // namespace varnock
