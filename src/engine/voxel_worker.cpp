// Voxel-driven backprojection: every voxel of an x-slice is projected onto
// the detector of one projection and the filtered image is sampled there.
// The perspective is evaluated once per voxel column; along the rotation
// axis the detector position advances by a constant fixed-point step.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/backprojection.h"
#include "platform/numeric.h"

namespace varnock {
namespace {

// Detector positions (1/1024 pixel) and their steps are kept within 2^50, so
// that a column of up to a few thousand steps can never overflow 64 bits;
// positions that large are far outside any image.
constexpr int64_t kPositionLimit = int64_t{1} << 50;

}  // namespace

// Works out in double what neither the angle nor the voxel changes, so that BackprojectVoxelSlice
// need not derive it again for each slice.
VoxelConstants MakeVoxelConstants(const BackprojectionSetup& setup, int n, int pw, int ph) {
  VoxelConstants k;
  k.n = n;
  k.h = n / 2;
  k.pw = pw;
  k.ph = ph;
  // Just the value 2 selects the bilinear loop; any other setting falls back to the nearest pixel.
  k.resampling = setup.multisample == 2 ? 2 : 1;
  const double sdd = setup.proj_source_screen_dist;
  const double dcd = setup.proj_screen_dist;
  const double scd = sdd - dcd;
  const double wu = setup.proj_screen_size_u;
  const double wv = setup.proj_screen_size_v;
  const double vs = setup.proj_voxel_side;
  const double su = setup.proj_shift_u;
  const double sv = setup.proj_shift_v;
  // The centre of projection on the rotated x axis, in voxels: sdd 1000, dcd 400, n 256 and vs 200
  // give -600 * 256 / 200 * 0.5 = -384. The slice code divides by the distance from it.
  k.a = static_cast<float>((dcd - sdd) * n / vs * 0.5);
  k.bu = static_cast<float>(sdd / vs * vs / wu * pw * 0.5);
  k.cv = static_cast<float>(sdd / vs * vs / wv * ph * 0.5);
  k.dz = static_cast<float>(-n * scd / dcd * sv * wv / vs * 0.5);
  k.e = static_cast<float>(-su * pw);
  k.f = static_cast<float>((-sv - scd * 0.5 / dcd * sv) * ph);
  // The image's middle in 1/1024 pixel, the origin the rotated position is added to: 256 columns
  // give 131072, which is column 128.
  k.m = TruncToInt32(pw * 512.0);
  k.o = TruncToInt32(ph * 512.0);
  const double psi = static_cast<double>(setup.angle_w_dev) * kPi / 180.0;
  k.s_psi = static_cast<float>(std::sin(psi));
  k.c_psi = static_cast<float>(std::cos(psi));
  k.angle_step = setup.angle_step;
  k.angle_initial = setup.angle_initial;
  return k;
}

// Splits the running number g into projection k and slice c, and works out the number that follows
// it. Once g reaches n * p it returns false and leaves the outputs untouched.
bool ClaimVoxelItem(int32_t g, int n, int32_t p, int d, int* k, int* c, int32_t* next) {
  if (static_cast<int64_t>(g) >= static_cast<int64_t>(n) * p) return false;
  *k = g / n;
  *c = g % n;
  // After a projection's last slice, d - 1 projections are skipped: with n 4 and d 3, g 3 leads to
  // 3 + 8 + 1 = 12, slice 0 of projection 3. The sum is made in 64 bits and capped, so next cannot
  // wrap to a negative number.
  int64_t after = g;
  if (*c == n - 1) after += static_cast<int64_t>(d - 1) * n;
  *next = static_cast<int32_t>(std::min<int64_t>(after + 1, INT32_MAX));
  return true;
}

// Adds projection `index` to the voxels with x = c. Items of other projections with the same c add
// to the same voxels.
void BackprojectVoxelSlice(const VoxelConstants& k, int index, int c, const int16_t* img,
                           int32_t* buffer) {
  const float theta =
      static_cast<float>((static_cast<double>(index) * static_cast<double>(k.angle_step) +
                          static_cast<double>(k.angle_initial)) *
                         kPi / 180.0);
  // Sine and cosine in 1/1024, cut toward zero: at 45 degrees -724 and 724, so xc 10, yc 0 turns
  // to xd 7.07, yl -7.07.
  const int32_t s_t = TruncToInt32(std::sin(-static_cast<double>(theta)) * 1024.0);
  const int32_t c_t = TruncToInt32(std::cos(-static_cast<double>(theta)) * 1024.0);
  const int n = k.n;
  const int pw = k.pw;
  const int ph = k.ph;
  const int64_t a_limit = int64_t{pw} * 128;
  const int64_t b_limit = int64_t{ph} * 128;
  const int64_t a_last = int64_t{pw - 1} * 128;
  const int64_t b_last = int64_t{ph - 1} * 128;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(n) * n;
  const double a = k.a;
  const double bu = k.bu;
  const double cv = k.cv;
  const double s_psi = k.s_psi;
  const double c_psi = k.c_psi;
  const int32_t xc = c - k.h;
  for (int y = 0; y < n; ++y) {
    const int32_t yc = y - k.h;
    const float xd = static_cast<float>(static_cast<double>(xc * c_t - yc * s_t) / 1024.0);
    const float yl = static_cast<float>(static_cast<double>(yc * c_t + xc * s_t) / 1024.0);
    // A column level with the centre of projection would divide by zero; it gets the factor 1
    // instead.
    const float mf = xd == k.a ? 1.0f : static_cast<float>(1.0 / (static_cast<double>(xd) - a));
    const double mfd = mf;
    const float ui = static_cast<float>((static_cast<double>(yl) * bu * mfd + k.e) * 1024.0);
    const float vi =
        static_cast<float>(((static_cast<double>(-k.h) - k.dz) * cv * mfd + k.f) * 1024.0);
    // The factor mf does not depend on z, so a column projects to a straight line: vi is its start
    // at z = 0, dv the advance per voxel, and both are turned by psi below.
    const float dv = static_cast<float>(1024.0 * cv * mfd);
    const int64_t step_x = TruncSaturate(-static_cast<double>(dv) * s_psi, kPositionLimit);
    const int64_t step_y = TruncSaturate(static_cast<double>(dv) * c_psi, kPositionLimit);
    int64_t qx = TruncSaturate(
        k.m + static_cast<double>(ui) * c_psi - static_cast<double>(vi) * s_psi, kPositionLimit);
    int64_t qy = TruncSaturate(
        k.o + static_cast<double>(vi) * c_psi + static_cast<double>(ui) * s_psi, kPositionLimit);
    int32_t* p = buffer + static_cast<ptrdiff_t>(y) * n + c;
    if (k.resampling != 2) {
      for (int z = 0; z < n; ++z, p += plane) {
        // From 1/1024 to 1/128 pixel. The shift rounds down, so a position just left of the image
        // stays negative and fails the test: qx 10500 gives 1312, column 10 and fraction 32, but
        // qx -1 gives -1.
        const int64_t sa = qx >> 3;
        const int64_t sb = qy >> 3;
        if (sa >= 0 && sa < a_limit && sb >= 0 && sb < b_limit) {
          AccumulateRelaxed(p, img[(sb >> 7) * pw + (sa >> 7)]);
        }
        qx += step_x;
        qy += step_y;
      }
    } else {
      for (int z = 0; z < n; ++z, p += plane) {
        const int64_t sa = qx >> 3;
        const int64_t sb = qy >> 3;
        if (sa >= 0 && sa < a_limit && sb >= 0 && sb < b_limit) {
          // Within the last pixel the position is pulled back to its start: with pw 256, sa 32700
          // becomes 32640, column 255 with fx 0.
          const int64_t a2 = std::min(sa, a_last);
          const int64_t b2 = std::min(sb, b_last);
          const int32_t col = static_cast<int32_t>(a2 >> 7);
          const int32_t row = static_cast<int32_t>(b2 >> 7);
          const int32_t fx = static_cast<int32_t>(a2 & 127);
          const int32_t fy = static_cast<int32_t>(b2 & 127);
          const int16_t* p0 = img + static_cast<ptrdiff_t>(row) * pw + col;
          // At the last column or row the neighbour's weight is 0: it is not read.
          const int32_t p00 = p0[0];
          const int32_t p01 = fx != 0 ? p0[1] : 0;
          const int32_t p10 = fy != 0 ? p0[pw] : 0;
          const int32_t p11 = (fx != 0 && fy != 0) ? p0[pw + 1] : 0;
          // The weights add up to 127 each way, so the sum stays within 32768 * 127 * 127, about
          // 529 million, and fits 32 bits.
          const int32_t sample =
              ((p00 * (127 - fx) + p01 * fx) * (127 - fy) + (p10 * (127 - fx) + p11 * fx) * fy) >>
              14;
          AccumulateRelaxed(p, sample);
        }
        qx += step_x;
        qy += step_y;
      }
    }
  }
}

}  // namespace varnock
