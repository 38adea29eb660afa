// Finding the rotation axis of a scan from its projections: where the axis
// projects on the detector (proj_shift_u) and how the detector is turned
// about the beam (angle_w_dev), in the geometry every reconstruction of this
// program uses (engine/fdk.h): the axis is the image line
//   (width / 2 + ub cos psi - vb sin psi, height / 2 + vb cos psi + ub sin psi)
// for ub = -proj_shift_u * width and all vb, psi = angle_w_dev.
//
// The shift: registration of opposite views. A ray of the fan through
// detector column u (fan angle gamma from the axis's column) at the angle
// theta is measured again, reversed, at theta + 180 degrees + 2 gamma through
// the column mirrored about the axis. In the plane of the focus's circle this
// holds exactly; the rows of that plane are registered against their
// mirrored opposite views by zero-mean normalised correlation over every
// pair both views hold, first on whole pixels over the whole width, then on
// half pixels with a parabola through the cost. Full turns, short scans (the
// pairs that exist) and offset detectors (the overlap around the axis) work
// alike. The uncertainty is the spread of the even and the odd views
// registered apart.
//
// The tilt (and the shift again), on a whole, evenly sampled turn (offset
// detectors too): the mean of its projections is mirror symmetric about the
// projected axis line, off the focus's plane as well (a point's detector
// trace keeps v and flips u under phi -> pi - phi), and the tilt turns the
// image about its centre, so the line is straight. The line (column and
// tilt) that mirrors the blurred mean best, over the columns that have a
// mirror on the detector, is the axis. Uncertainty: the even and the odd
// views apart, and the change under a stronger blur (what is left of the
// interpolation's bias).
//
// The tilt on a shorter arc: bands of rows above and below the focus's plane
// are sampled along the rows of the detector turned back by a trial tilt and
// registered each by itself. The cone's mismatch between opposite views off
// that plane bends their axis columns alike up and down (a parabola over the
// height); the linear part vanishes at the scan's tilt and grows in
// proportion to the trial's error, so the tilt is its root (three trials).
// Uncertainty: the slopes' standard errors over their gain.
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
  // Estimate the tilt too (and the shift along it); false: the shift alone,
  // along the setup's angle_w_dev.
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
// its proj_shift_u is not used, nor its angle_w_dev when the tilt is
// estimated). A tilt that cannot be estimated (too few rows or bands, an
// overlap too narrow) leaves tilt_found false and the setup's tilt. Returns 0 with *estimate
// filled; 1 with a message in *error when the scan has no opposite views (fewer than two
// projections used, a zero step, less than 180 degrees plus the fan's reach
// for any pair), the images are too small or no band could be registered;
// 2 when stopped.
int FindAxis(const BackprojectionSetup& setup, const AxisProjections& projections,
             const FindAxisOptions& options, AxisEstimate* estimate, std::string* error);

// The loaded projection set as FindAxis input (float images when present).
AxisProjections AxisInputOf(const ProjectionSet& projections);

}  // namespace varnock
