// Float line-integral projections of an analytic object in the scan geometry
// of a setup, detector shifts and axis tilt included: the demo phantom's
// projections without the 8-bit grey quantisation, for the quantitative
// reconstruction and its tests.
#pragma once

#include <functional>
#include <vector>

#include "setup/engine_data.h"

namespace varnock {

// Line integral along the segment from a to b (units of the voxel side).
using LineIntegralFunction = std::function<double(const double a[3], const double b[3])>;

// Projection g of the sorted set (angle angle_initial + g * angle_step, taken
// in single precision as the reconstruction takes it) for the geometry of
// `setup` (proj_source_screen_dist, proj_screen_dist, proj_screen_size_u,
// proj_voxel_side, proj_shift_u/_v, angle_w_dev; the detector height is
// derived from the image size), as width x height floats, top row first:
// pixel (j, i) is the mean of supersample^2 line integrals from the focus to
// points spread evenly over the pixel's square around its position (j, i).
// `integral` defaults to the demo phantom's PhantomLineIntegral.
std::vector<float> PhantomLineIntegrals(const BackprojectionSetup& setup, int width, int height,
                                        int g, int supersample,
                                        const LineIntegralFunction& integral = {});

}  // namespace varnock
