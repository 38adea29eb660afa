/*
 * Casts sub-rays from the focus to a detector turned by the projection angle and averages their
 * line integrals into float pixels. Lengths are first divided by the voxel side, so focus,
 * detector points and results share that unit. A caller's integral function, when given, replaces
 * the phantom's for every sub-ray.
 */
#include "engine/phantom_float.h"

#include <algorithm>
#include <cmath>

#include "engine/phantom.h"
#include "platform/numeric.h"

namespace varnock {

std::vector<float> PhantomLineIntegrals(const BackprojectionSetup& setup, int width, int height,
                                        int g, int supersample,
                                        const LineIntegralFunction& integral) {
  const int ss = std::max(1, supersample);
  const double vs = setup.proj_voxel_side;
  const double sdd = setup.proj_source_screen_dist / vs;
  const double dcd = setup.proj_screen_dist / vs;
  const double scd = sdd - dcd;
  const double wu = setup.proj_screen_size_u / vs;
  const double wv =
      static_cast<float>(static_cast<double>(height) * setup.proj_screen_size_u / width) / vs;
  const double su = setup.proj_shift_u;
  const double sv = setup.proj_shift_v;
  // The focus moves against the detector shift, so the ray through the volume's centre meets the
  // detector at height sv * wv. Without a shift, the division by dcd is skipped.
  const double zs = sv != 0.0 ? -(sv * wv) * scd / dcd : 0.0;
  const double psi = static_cast<double>(setup.angle_w_dev) * kPi / 180.0;
  const double cpsi = std::cos(psi), spsi = std::sin(psi);
  const double theta =
      static_cast<float>((static_cast<double>(g) * static_cast<double>(setup.angle_step) +
                          static_cast<double>(setup.angle_initial)) *
                         kPi / 180.0);
  const double ct = std::cos(theta), st = std::sin(theta);
  const double focus[3] = {-scd * ct, -scd * st, zs};
  std::vector<float> image(static_cast<size_t>(width) * height);
  const PhantomRays rays(focus);
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      double sum = 0.0;
      // With ss = 3 the sub-points lie at -1/3, 0 and +1/3 pixel around (j, i); for width 128,
      // column 64 is centred on offset 0.
      for (int sj = 0; sj < ss; ++sj) {
        for (int si = 0; si < ss; ++si) {
          // Offset of the sub-point from the image centre, in pixels; the
          // detector holds it turned back by the tilt.
          const double a = j + (si + 0.5) / ss - 0.5 - width * 0.5;
          const double b = i + (sj + 0.5) / ss - 0.5 - height * 0.5;
          const double ub = a * cpsi + b * spsi;
          const double vb = b * cpsi - a * spsi;
          const double u = ub * 2.0 * wu / width + 2.0 * su * wu;
          const double h = vb * 2.0 * wv / height + 2.0 * sv * wv;
          // u runs along (-st, ct), perpendicular to the central ray; h is an absolute height, not
          // one relative to zs.
          const double det[3] = {focus[0] + sdd * ct - u * st, focus[1] + sdd * st + u * ct, h};
          sum += integral ? integral(focus, det) : rays.IntegralTo(det);
        }
      }
      image[static_cast<size_t>(i) * width + j] = static_cast<float>(sum / (ss * ss));
    }
  }
  return image;
}

}  // namespace varnock
