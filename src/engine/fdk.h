// Quantitative cone-beam reconstruction by the Feldkamp (FDK) method, in
// floating point, in the scan geometry of the ray- and voxel-driven modes:
// the same setup gives a volume aligned with theirs, holding attenuation per
// unit of proj_voxel_side.
//
// The work is split so that a driver can run it live on its worker threads:
//   1. MakeFdkGeometry once per job (which projections, their angles, the
//      detector frame);
//   2. FdkFilter::Create once per job (weights, ramp response, FFT plans),
//      then FdkFilter::Filter for every used projection, on any thread, each
//      thread with its own FdkFilter::Scratch;
//   3. BackprojectFdkSlab for work items of (z-slab, run of used
//      projections) into one float accumulation buffer. Items of different
//      slabs never touch the same voxels; the runs of one slab must be done in
//      projection order. Every voxel then receives its projections' terms one
//      by one in projection order, so the result does not depend on how the
//      items were cut or on how many threads ran them.
// ReconstructFdk runs all three steps in order on the calling thread.
//
// Geometry (all lengths in units of proj_voxel_side Vs; the cube spans -1..1
// on every axis, z the rotation axis):
//   - voxel (x, y, z) of an n^3 volume (x fastest) has its centre at
//     ((x + 0.5) * 2 / n - 1, ...), as the ray-driven walk and the demo
//     phantom's ground truth index space (the voxel-driven mode samples
//     voxel x at (x - n div 2) * 2 / n, which for an even n is its lower
//     corner, half a voxel lower on every axis);
//   - used projection i has the angle theta of sorted projection
//     g = i * decimation, computed in single precision as the other modes do;
//     the focus lies at (-SCD cos theta, -SCD sin theta, zs), zs being the
//     focus height focus_z = -proj_shift_v * Wv * SCD / DCD;
//   - the flat detector stands perpendicular to the central ray at SDD from
//     the focus, its lateral axis +y at theta = 0 and its height along z;
//     pixel column j and row i (top row first) sit at the position (j, i) of
//     the image, whose centre is (width / 2, height / 2). A detector point
//     (ub, vb) pixels from that centre lies at the lateral offset
//     ub * du + 2 * proj_shift_u * Wu and the height vb * dv + 2 *
//     proj_shift_v * Wv (du, dv the pixel pitches 2 Wu / width and
//     2 Wv / height) and appears in the image turned by psi = angle_w_dev:
//     at (width / 2 + ub cos psi - vb sin psi, height / 2 + vb cos psi +
//     ub sin psi). So image rows grow with z and columns with the lateral
//     axis.
//
// Angles and weights (FdkGeometry below is the one record of them):
//   - theta grows in the sense of the turn from +x towards +y. Without an
//     angle list projection g has theta = angle_initial + g * angle_step;
//     with one (setup key angle_file, setup.angle_list) theta =
//     angle_initial + angle_list[g], and every loaded projection is used
//     (every decimation-th of them).
//   - A ray through the detector column at lateral offset u from the
//     principal point has the fan angle gamma = atan(u / SDD), u in the
//     sense of the lateral axis; it is measured again by the projection at
//     theta + pi + 2 gamma, in its column of fan angle -gamma.
//   - Every used projection i carries an angle weight: without a list
//     angle_step * decimation / 2 (angle_weight, the half because a full turn
//     sees every ray twice); with a list half the distance between its
//     neighbours, halved again (angle_weights[i]; on a full turn the first
//     and the last projection are neighbours across 360 degrees, on a
//     shorter arc an end projection takes half the distance to its one
//     neighbour).
//   - Short scan: when the arc from the first to the last used projection,
//     B, is below 360 degrees but at least 180 degrees plus the fan angle
//     (twice the largest |gamma| of the detector's columns, the shift
//     included), every column gets twice Parker's weight in its smooth form,
//     with beta = |theta - theta_first| and delta = (B - 180 deg) / 2:
//     sin^2(pi/4 beta / (delta - gamma)) up to beta = 2 delta - 2 gamma, 1
//     up to pi - 2 gamma, then sin^2(pi/4 (pi + 2 delta - beta) / (delta +
//     gamma)) (gamma taken against the turn when the angles fall). The two
//     measurements of a ray then weigh 1 together.
//   - Offset detector: on a full turn whose detector reaches, on one side of
//     the principal point, less far than the cylinder inscribed in the cube
//     (radius 1: the detector was offset on purpose; one only a little off
//     centre keeps the plain weights), the columns within the short side's reach D of the
//     principal point are weighted 2 sin^2(pi/4 (1 + t)), t = u / D taken
//     positive towards the long side, the columns beyond D on the long side 2
//     (measured once a turn), so that a ray measured twice weighs 1. The
//     ramp spreads each weighted row beyond the short edge, and voxels that
//     project there need those tails: the filtered image is then wider than
//     the projection by pad zero columns on each side (as many as the long
//     side reaches farther; both sides, so the image centre stays put), and
//     width and center_u below are those of the filtered image.
//   - All these weights act in the filter, per projection and detector
//     column, before the ramp; the backprojection is the same plain sum for
//     every scan. A full turn without a list (and any scan whose detector
//     covers the inscribed cylinder on both sides) keeps the uniform angle_weight and no
//     column weights: its output is that of the plain method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "setup/engine_data.h"

namespace varnock {

// Apodisation windows of the ramp filter.
enum class FdkWindow : int { kRamLak = 0, kSheppLogan, kCosine, kHamming, kHann };

struct FdkFilterOptions {
  FdkWindow window = FdkWindow::kRamLak;
  // Cut-off as a fraction of the Nyquist frequency, in (0, 1]: the response is
  // zero above it and the window is stretched to end there.
  double cutoff = 1.0;
};

// Window value at frequency f (a fraction of Nyquist, 0..1) for the cut-off
// fc: 0 above fc, otherwise with g = f / fc
//   Ram-Lak 1, Shepp-Logan sin(pi g / 2) / (pi g / 2), cosine cos(pi g / 2),
//   Hamming 0.54 + 0.46 cos(pi g), Hann 0.5 + 0.5 cos(pi g).
double FdkWindowValue(FdkWindow window, double f, double cutoff);

// Text names "ram-lak", "shepp-logan", "cosine", "hamming", "hann" (for
// setup keys and command-line options); false for any other text.
bool ParseFdkWindow(const std::string& text, FdkWindow* window);
const char* FdkWindowName(FdkWindow window);

// The largest volume edge and projection side the module takes.
constexpr int kFdkMaxVolumeSize = 4096;
constexpr int kFdkMaxProjectionSide = 4096;

// Everything the filter and the backprojection need of the scan, derived once
// per job. Lengths in units of proj_voxel_side.
struct FdkGeometry {
  int n = 0;                            // volume edge in voxels
  int width = 0, height = 0;            // filtered image size in pixels: the projection's,
  int pad = 0;                          //   widened by pad columns each side (offset detector)
  double scd = 0.0;                     // focus to rotation axis
  double sdd = 0.0;                     // focus to detector
  double pixel_u = 0.0;                 // detector pitch along u: 2 Wu / width
  double pixel_v = 0.0;                 // detector pitch along v: 2 Wv / height
  double focus_z = 0.0;                 // height of the focus (zs)
  double center_u = 0.0;                // principal point in untilted pixel positions
                                        //   of the filtered image (pad included):
  double center_v = 0.0;                //   the foot of the perpendicular from the focus
  double sin_psi = 0.0, cos_psi = 1.0;  // tilt of the image (angle_w_dev)
  bool tilted = false;                  // angle_w_dev != 0
  double angle_weight = 0.0;            // per used projection: angle_step * decimation / 2, radians
  // Per used projection, radians, when they differ (an angle list); empty:
  // angle_weight for all.
  std::vector<double> angle_weights;
  // The detector's fan: the fan angles of its first and last column.
  double gamma_first = 0.0, gamma_last = 0.0;
  // Short-scan (Parker) weights: on when parker is true; beta of used
  // projection i is turn_sign * (angle[i] - angle[0]); delta as above.
  bool parker = false;
  double parker_delta = 0.0;
  double turn_sign = 1.0;
  // Offset-detector weights: on when offset is true; reach D of the short
  // side in pixels, and the sign of u towards the long side.
  bool offset = false;
  double offset_reach = 0.0;
  double offset_sign = 1.0;
  // What the weights are, for the status line (" Short scan of 218 deg:
  // Parker weights."); empty on a plain full turn.
  std::string weights_note;
  // One entry per used projection, in order: its position g in the sorted
  // projection set and its angle theta (radians, single precision as in the
  // other modes).
  std::vector<int32_t> projection;
  std::vector<float> angle;

  int used_count() const { return static_cast<int>(projection.size()); }
  // Whether any projection needs column weights or its own angle weight.
  bool weighted() const { return parker || offset || !angle_weights.empty(); }
  // The detector's constants as the FDK kernels take them (FdkRow,
  // FdkTileProjection): padded stride, position limits, the column's scale
  // and centre, the row's centre, the distance weight's scd and the tilt.
  template <class Kernel>
  void FillDetector(Kernel* p) const;
};

// The column weights of used projection `index` (width values, each times
// its angle weight over angle_weight), as the filter applies them; all 1
// when the geometry is not weighted().
void FdkColumnWeights(const FdkGeometry& geometry, int index, double* weights);

// Derives the geometry from the setup values the other modes use
// (proj_source_screen_dist, proj_screen_dist, proj_screen_size_u,
// proj_voxel_side, proj_shift_u/_v, angle_w_dev, angle_initial, angle_step,
// angle_max, decimation), the number of loaded projections, their size and
// the volume edge n. proj_screen_size_v is derived from the image size as the
// other modes do (height * Wu / width in single precision); the setup's own
// field is not read. The used projections are those of the other modes:
// P = ComputeProjectionsUsed(angle_max, angle_step, loaded_count), then every
// decimation-th of 0..P-1 (none when P <= 0); with an angle list
// (setup.angle_list, one angle per loaded projection) P = loaded_count.
// The short-scan and offset weights are chosen as described above.
// Returns 0, or 1 with a message in *error for a geometry it cannot
// reconstruct: sizes out of range, the focus not in front of the detector
// (SCD = SDD - DCD must be positive), or a v shift with the detector on the
// axis (focus height undefined). Voxels at or behind the focus, possible when
// the cube reaches past the focus circle, get nothing.
int MakeFdkGeometry(const BackprojectionSetup& setup, int loaded_count, int width, int height,
                    int n, FdkGeometry* geometry, std::string* error);

// Layout of a filtered projection: the projection image with a border
// of one zero pixel on the left and top and two on the right and bottom, so
// that the backprojection's bilinear reads need no bounds tests and fade to
// zero within one pixel outside the detector. Pixel (j, i) is at
// (i + 1) * stride + (j + 1).
inline int FdkFilteredStride(int width) {
  return width + 3;
}
inline int64_t FdkFilteredSize(int width, int height) {
  return static_cast<int64_t>(width + 3) * (height + 3);
}

template <class Kernel>
void FdkGeometry::FillDetector(Kernel* p) const {
  p->stride = FdkFilteredStride(width);
  p->u_max = static_cast<float>(width);
  p->v_max = static_cast<float>(height);
  p->ku = static_cast<float>(sdd / pixel_u);
  p->cu = static_cast<float>(center_u);
  p->cv = static_cast<float>(center_v);
  p->scd = static_cast<float>(scd);
  p->tilted = tilted;
  p->cos_psi = static_cast<float>(cos_psi);
  p->sin_psi = static_cast<float>(sin_psi);
  p->cx = static_cast<float>(width * 0.5);
  p->cy = static_cast<float>(height * 0.5);
}

// The per-projection filter of one job: Feldkamp cosine weighting, then along
// every detector row the ramp filter with zero padding to a power of two at
// least twice the width, windowed, scaled so that the backprojection is a
// plain weighted sum (pitch at the axis, angle weight and the FFT's length
// folded in). The rows are filtered as the image holds them. With a tilted
// axis the cosine weight is taken at each pixel's place on the untilted
// detector and the backprojection looks each voxel up on the turned image,
// but the ramp runs along image rows, off the ideal direction by the tilt
// (typically a fraction of a degree). Resampling every image onto the
// untilted grid first would filter along the ideal direction, but its
// interpolation blurs more than the direction costs: on the demo phantom at
// 64^3 the whole-cube error after the fit grew from 7.0 % to 7.3 % (0.5
// degree) and 8.3 % (3 degrees), where filtering along the rows gives 7.0 %
// and 6.8 %.
// Built once per job and then only read: Filter may run on any number of
// threads at once, each with its own scratch.
class FdkFilter {
 public:
  struct Scratch;

  // nullptr with a message in *error when memory or an FFT plan is missing.
  static std::unique_ptr<FdkFilter> Create(const FdkGeometry& geometry,
                                           const FdkFilterOptions& options, std::string* error);
  ~FdkFilter();
  FdkFilter(const FdkFilter&) = delete;
  FdkFilter& operator=(const FdkFilter&) = delete;

  // Per-thread work memory; nullptr when there is no memory.
  std::unique_ptr<Scratch, void (*)(Scratch*)> NewScratch() const;

  // Filters one projection of line integrals (width x height floats, top row
  // first), used projection `index` of the geometry (whose weights it
  // takes), into `filtered` (FdkFilteredSize floats, layout above). Pure:
  // reads only the filter and the projection, writes only scratch and
  // filtered.
  void Filter(const float* projection, Scratch* scratch, float* filtered, int index = 0) const;

  // The padded row length L and the frequency response H[k], k = 0..L/2, of
  // the windowed discrete ramp in units of 1 / pixel at the axis: the DFT of
  // the band-limited spatial kernel h(0) = 1/4, h(odd m) = -1 / (pi m)^2,
  // h(even m) = 0 over one period of L, times the window.
  int padded_length() const { return length_; }
  const std::vector<double>& response() const { return response_; }

 private:
  FdkFilter() = default;

  FdkGeometry geometry_;
  int length_ = 0;
  std::vector<double> response_;
  std::vector<float> scaled_response_;  // response times all constant factors
  std::vector<float> cosine_weight_;    // width x height
  const void* plans_ = nullptr;         // shared FFT plans for length_
};

// Projections per round of a run that backprojects a chunk at a time: twice
// the workers, at least 32, so that every pass over the volume adds many
// projections while it is in the cache.
inline int FdkRoundProjections(int threads) {
  return threads > 16 ? 2 * threads : 32;
}

// The filtering half of a run that backprojects a chunk of projections at a
// time: the filter of the setup's window and cutoff, one chunk of filtered
// images, and each worker's scratch (with a float copy of its projection when
// the projections are 8-bit).
class FdkRounds {
 public:
  // 0, or 1 with a message in *error when the filter cannot be had.
  [[nodiscard]] int CreateFilter(const FdkGeometry& geometry, const BackprojectionSetup& setup,
                                 std::string* error);
  // 0, or 1 when memory runs out: the buffers for `threads` workers.
  [[nodiscard]] int Allocate(const ProjectionSet& projections, int threads);

  // Projections filtered per round: FdkRoundProjections, at most the
  // projections used.
  int chunk() const { return chunk_; }
  // Filtered image k of the round.
  const float* const* filtered() const { return table_.data(); }

  // Filters used projection first + k into filtered image k, with worker's
  // scratch. Workers may run it at once for different k.
  void Filter(const ProjectionSet& projections, int worker, int first, int k);

 private:
  const FdkGeometry* geometry_ = nullptr;
  std::unique_ptr<FdkFilter> filter_;
  int chunk_ = 1;
  bool from_bytes_ = false;  // 8-bit projections only, no line integrals
  std::vector<std::vector<float>> images_;
  std::vector<const float*> table_;
  std::vector<std::vector<float>> inputs_;  // per worker, for 8-bit projections
  std::vector<std::unique_ptr<FdkFilter::Scratch, void (*)(FdkFilter::Scratch*)>> scratch_;
};

// One work item: adds the terms of the used projections first .. first +
// count - 1 (filtered[k] is the filtered image of used projection first + k)
// to the planes z_begin .. z_end - 1 of the n^3 accumulation buffer `volume`
// (x fastest, then y, then z), in projection order, each term being
// (SCD / depth)^2 times the bilinear sample at the voxel's detector position.
// Writes nothing outside those planes. `volume` holds the planes from
// z_base on (0: the whole volume; z_base <= z_begin).
void BackprojectFdkSlab(const FdkGeometry& geometry, int z_begin, int z_end, int first, int count,
                        const float* const* filtered, float* volume, int z_base = 0);

// The same terms by the straightforward row kernel (fdk_kernel.h), one row
// of x at a time: the reference of BackprojectFdkSlab, which works on
// columns along z (fdk_column_kernel.h) and gives every voxel the same
// values within rounding (for the tests and benchmarks).
void BackprojectFdkSlabRows(const FdkGeometry& geometry, int z_begin, int z_end, int first,
                            int count, const float* const* filtered, float* volume, int z_base = 0);

// The whole reconstruction on the calling thread: projections holds
// loaded_count images of width x height line integrals (top row first) in
// sorted order; *volume receives n^3 values (x fastest). Returns 0, or 1 with
// a message in *error (bad geometry, no memory).
int ReconstructFdk(const BackprojectionSetup& setup, const float* projections, int loaded_count,
                   int width, int height, int n, const FdkFilterOptions& options,
                   std::vector<float>* volume, std::string* error);

}  // namespace varnock
