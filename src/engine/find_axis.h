// Finding the rotation axis of a scan from its projections: where the axis
// projects on the detector (proj_shift_u) and how the detector is turned
// about the beam (angle_w_dev), in the geometry every reconstruction of this
// program uses (engine/fdk.h): the axis is the image line
//   (width / 2 + ub cos psi - vb sin psi, height / 2 + vb cos psi + ub sin psi)
// for ub = -proj_shift_u * width and all vb, psi = angle_w_dev.
//
// Method: registration of opposite views. A ray of the fan through detector
// column u (fan angle gamma from the axis's column) at the angle theta is
// measured again, reversed, at theta + 180 degrees + 2 gamma through the
// column mirrored about the axis. In the plane of the focus's circle this
// holds exactly; the rows of that plane (sampled along the detector turned
// back by angle_w_dev) are registered against their mirrored opposite views
// by zero-mean normalised correlation over every pair both views hold,
// first on whole pixels over the whole width, then on half pixels with a
// parabola through the cost. Full turns, short scans (the pairs that exist)
// and offset detectors (the overlap around the axis) work alike. The
// uncertainty is the spread of the even and the odd views registered apart.
//
// The tilt is not estimated yet: the rows away from that plane do not pair
// exactly in a cone beam, and neither their registration nor the cost of
// trial tilts along the plane found the tilt reliably on the demo phantom
// (errors of degrees). The shift is found for the setup's angle_w_dev.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "setup/engine_data.h"

namespace varnock {

// Projections in sorted order, one pointer per projection to width x height
// values (top row first): 8-bit grey values or floats (either kind; any
// affine scale, higher or lower for more material).
struct AxisProjections {
  int count = 0;
  int width = 0;
  int height = 0;
  const uint8_t* const* bytes = nullptr;
  const float* const* reals = nullptr;  // used when not null
};

struct FindAxisOptions {
  int threads = 1;
  // Progress 0..1 (from a worker thread); may be empty.
  std::function<void(double)> progress;
  // Polled by the workers; true ends the search (result 2).
  std::function<bool()> stop;
  // Also try the tilt by mirrored opposite views (measured: biased by the
  // cone beam's magnification, so not used unless asked for).
  bool tilt = true;
};

struct AxisEstimate {
  double shift_u = 0.0;       // proj_shift_u (fraction of the width)
  double shift_pixels = 0.0;  // proj_shift_u * width
  double shift_sigma = 0.0;   // uncertainty of shift_pixels, pixels
  double tilt_degrees = 0.0;  // angle_w_dev
  double tilt_sigma = 0.0;    // uncertainty, degrees
  bool tilt_found = false;    // false: tilt_degrees is the setup's angle_w_dev
  int rows = 0;               // detector rows registered
};

// Estimates the axis from the scan of `setup` (its distances, detector
// width, proj_shift_v, angle_w_dev, angle_initial, angle_step, angle_max;
// its proj_shift_u is not used). Returns 0 with *estimate filled; 1 with a
// message in *error when the scan has no opposite views (fewer than two
// projections used, a zero step, less than 180 degrees plus the fan's reach
// for any pair), the images are too small or no band could be registered;
// 2 when stopped.
int FindAxis(const BackprojectionSetup& setup, const AxisProjections& projections,
             const FindAxisOptions& options, AxisEstimate* estimate, std::string* error);

// The loaded projection set as FindAxis input (float images when present).
AxisProjections AxisInputOf(const ProjectionSet& projections);

}  // namespace varnock
