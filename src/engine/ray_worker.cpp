// Ray-driven backprojection: the ray table built once per job and the tracing
// of one projection's rays through the volume. Per ray, a tangent and a few
// divisions find where it enters and leaves the cube; the walk between the
// two voxels is integer only.
#include <cmath>
#include <cstdint>
#include <new>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "engine/voxel_walk.h"
#include "platform/numeric.h"

namespace varnock {
namespace {

// Focus coordinates are kept within +-2^30 volume units (2^20 volume
// half-widths away) so that every square formed from them fits in 64 bits.
constexpr int64_t kFocusLimit = int64_t{1} << 30;
// Computed face coordinates beyond this are outside the cube anyway.
constexpr int64_t kCoordinateLimit = int64_t{1} << 40;

// The upper bound is exclusive, so computed coordinates run from -1024 to 1021. The face
// coordinate 1022 is set by the loops in FindRayEntryExit and isn't tested here.
inline bool InsideFace(int64_t c) {
  return c >= -1024 && c < 1022;
}

// Maps -1024 .. 1022 onto voxel indices below n. With n = 512, c = 0 gives 256 and c = 1022 gives
// (2046 * 512) >> 11 = 511.
inline int32_t VoxelIndex(int32_t c, int n) {
  return ((c + 1024) * n) >> 11;
}

}  // namespace

RayJobConstants MakeRayJobConstants(const BackprojectionSetup& setup) {
  RayJobConstants k;
  const double psi = static_cast<double>(setup.angle_w_dev) * kPi / 180.0;
  // The tilt is kept as sine and cosine scaled by 4096, which FillRayTable takes out again with a
  // shift by 12. A tilt of 90 degrees gives ws = 4096 and wc = 0.
  k.ws = TruncToInt32(std::sin(psi) * 4096.0);
  k.wc = TruncToInt32(std::cos(psi) * 4096.0);
  const double sdd = setup.proj_source_screen_dist;
  const double dcd = setup.proj_screen_dist;
  const double scd = sdd - dcd;
  const double wu = setup.proj_screen_size_u;
  const double wv = setup.proj_screen_size_v;
  const double sv = setup.proj_shift_v;
  k.zs = static_cast<float>(-(sv * wv) * scd / dcd);
  k.su16 = static_cast<int32_t>(
      TruncSaturate(65536.0 * static_cast<double>(setup.proj_shift_u), int64_t{1} << 24));
  // Needs k.zs from above. When scd equals dcd, zs is -(sv * wv), so the bracket becomes 1.5 * sv;
  // sv = 0.1 then gives about 9830.
  k.sv16 = static_cast<int32_t>(
      TruncSaturate((sv - 0.5 * static_cast<double>(k.zs) / wv) * 65536.0, int64_t{1} << 24));
  k.k_u = static_cast<float>(wu / (sdd * 32768.0));
  k.k_v = static_cast<float>(wv / (sdd * 32768.0));
  // Carries the factor 32768 squared because FillRayTable adds it to squares of u and v that are
  // still in detector steps. The factor then cancels between numerator and root.
  k.sdd2 = static_cast<float>(sdd * sdd * 32768.0 * 32768.0);
  k.wu2 = static_cast<float>(wu * wu);
  k.wv2 = static_cast<float>(wv * wv);
  k.wu = setup.proj_screen_size_u;
  k.wv = setup.proj_screen_size_v;
  return k;
}

// Each pixel is split into m by m rays. Widening to 64 bits before multiplying keeps large
// detectors from overflowing; a non-positive size gives 0, which MakeRayTable turns into a null
// table.
int64_t RayTableSize(int pw, int ph, int m) {
  if (pw <= 0 || ph <= 0 || m <= 0) return 0;
  return (int64_t{pw} * m) * (int64_t{ph} * m);
}

// Writes RayTableSize(pw, ph, m) entries, row after row. PrepareRayWalksSimd finds a ray as table
// + row * columns, so this order must stay.
void FillRayTable(const RayJobConstants& k, int pw, int ph, int m, RaySample* table) {
  const int64_t columns = int64_t{pw} * m;
  const int64_t rows = int64_t{ph} * m;
  RaySample* out = table;
  for (int64_t ry = 0; ry < rows; ++ry) {
    const int32_t py = static_cast<int32_t>(ry / m);
    // Stays within 0 .. 127, so the weight 127 - frac_y in the sampling can't go negative. With m
    // = 4 the values are 0, 32, 64 and 96.
    const uint8_t frac_y = static_cast<uint8_t>(((ry % m) * 128) / m);
    // Positions in 64 bits: ry * 65536 outgrows 32 bits once ph * m reaches 32768.
    const int64_t va = (ry * 65536) / rows - 32768;
    // The last row is its own lower neighbour, which keeps pixel10 and pixel11 inside the image.
    // px1 does the same for the last column.
    const int32_t py1 = py + 1 < ph ? py + 1 : py;
    for (int64_t rx = 0; rx < columns; ++rx) {
      const int32_t px = static_cast<int32_t>(rx / m);
      const uint8_t frac_x = static_cast<uint8_t>(((rx % m) * 128) / m);
      const int64_t ua = (rx * 65536) / columns - 32768;
      // Undo the detector's tilt, then apply the shifts.
      const int64_t ub = (ua * k.wc + va * k.ws) >> 12;
      const int64_t vb = (va * k.wc - ua * k.ws) >> 12;
      const double u = static_cast<double>(ub + k.su16);
      const double v = static_cast<double>(vb + k.sv16);
      RaySample& s = *out++;
      s.fan_angle = static_cast<float>(std::atan(u * static_cast<double>(k.k_u)));
      // Height gained per unit of horizontal distance, which is why FindRayEntryExit multiplies it
      // by the distance in x and y. At u = 0 it matches rise_axial up to rounding.
      s.rise = static_cast<float>(
          v * static_cast<double>(k.wv) /
          std::sqrt(u * u * static_cast<double>(k.wu2) + static_cast<double>(k.sdd2)));
      // The numerator is u, not v: this is a sideways angle, seen over the distance that v
      // lengthens. It is used with theta for the z faces only.
      s.fan_angle_v = static_cast<float>(
          std::atan(u * static_cast<double>(k.wu) /
                    std::sqrt(v * v * static_cast<double>(k.wv2) + static_cast<double>(k.sdd2))));
      s.rise_axial = static_cast<float>(v * static_cast<double>(k.k_v));
      const int32_t px1 = px + 1 < pw ? px + 1 : px;
      s.pixel00 = py * pw + px;
      s.pixel01 = py * pw + px1;
      s.pixel10 = py1 * pw + px;
      s.pixel11 = py1 * pw + px1;
      s.frac_x = frac_x;
      s.frac_y = frac_y;
    }
  }
}

// Also stores focus_z in the setup, even when no table results. On a null return, *ray_count tells
// the cases apart: 0 means an empty size, a positive count means the table could not be had.
std::unique_ptr<RaySample[]> MakeRayTable(BackprojectionSetup& setup,
                                          const ProjectionSet& projections, int m,
                                          int64_t* ray_count) {
  const RayJobConstants constants = MakeRayJobConstants(setup);
  setup.focus_z = constants.zs;
  *ray_count = RayTableSize(projections.width, projections.height, m);
  std::unique_ptr<RaySample[]> table;
  if (*ray_count > 0 && !TestHookFires(kProcessRayTableHook)) {
    table.reset(new (std::nothrow) RaySample[static_cast<size_t>(*ray_count)]);
  }
  if (table) FillRayTable(constants, projections.width, projections.height, m, table.get());
  return table;
}

RayTraceGeometry MakeRayTraceGeometry(const BackprojectionSetup& setup, int n) {
  RayTraceGeometry g;
  g.n = n;
  g.scd = static_cast<double>(setup.proj_source_screen_dist) -
          static_cast<double>(setup.proj_screen_dist);
  g.vs = setup.proj_voxel_side;
  g.zs = MakeRayJobConstants(setup).zs;
  g.angle_step = setup.angle_step;
  g.angle_initial = setup.angle_initial;
  return g;
}

// Tries the faces in the order y, x, z and stops at two points, so points follow face order, not
// the ray's direction. With the focus at (-4096, 0, 0), t_h = 0.25 and a level ray, (-8, 1022, 0)
// comes first and the nearer (-1024, 768, 0) second. FindPointsOfBlock repeats these operations
// and this order, so both must change together.
int FindRayEntryExit(int64_t ox, int64_t oy, int64_t oz, float t_h, float theta,
                     const RaySample& ray, VolumePoint points[2]) {
  int found = 0;
  const double t = ray.rise;
  auto add = [&](int64_t x, int64_t y, int64_t z) {
    points[found++] =
        VolumePoint{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
  };
  // Side faces y = -1024 and y = 1022 (not for a ray parallel to x).
  if (t_h != 0.0f) {
    for (const int64_t y : {int64_t{-1024}, int64_t{1022}}) {
      const int64_t x =
          TruncSaturate(static_cast<double>(y - oy) / static_cast<double>(t_h), kCoordinateLimit) +
          ox;
      // Must come before the squares: x can still be near 2^40 here, and its square would overflow
      // 64 bits.
      if (!InsideFace(x)) continue;
      const int64_t dx = x - ox;
      const int64_t dy = y - oy;
      const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      const int64_t z = TruncSaturate(d * t + static_cast<double>(oz), kCoordinateLimit);
      if (!InsideFace(z)) continue;
      add(x, y, z);
    }
  }
  // Side faces x = -1024 and x = 1022.
  for (const int64_t x : {int64_t{-1024}, int64_t{1022}}) {
    // points has room for two, and add doesn't check. The y loop needs no such test, having only
    // two faces to offer.
    if (found >= 2) return found;
    const int64_t y =
        TruncSaturate(static_cast<double>(x - ox) * static_cast<double>(t_h), kCoordinateLimit) +
        oy;
    if (!InsideFace(y)) continue;
    const int64_t dx = x - ox;
    const int64_t dy = y - oy;
    const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
    const int64_t z = TruncSaturate(d * t + static_cast<double>(oz), kCoordinateLimit);
    if (!InsideFace(z)) continue;
    add(x, y, z);
  }
  // Bottom and top faces z = -1024 and z = 1022 (not for a level ray). The
  // horizontal distance to the face is measured along the central ray and
  // taken as the x offset from the focus; the lateral offset follows from the
  // angle fan_angle_v + theta.
  if (found < 2 && ray.rise_axial != 0.0f) {
    // Rounded to float and widened again on purpose: the SIMD set-up does the same, and keeping
    // the extra digits could move a point to another voxel.
    const double t_v = static_cast<float>(
        std::tan(static_cast<double>(ray.fan_angle_v) + static_cast<double>(theta)));
    for (const int64_t z : {int64_t{-1024}, int64_t{1022}}) {
      if (found >= 2) return found;
      const int64_t x =
          TruncSaturate(static_cast<double>(z - oz) / static_cast<double>(ray.rise_axial),
                        kCoordinateLimit) +
          ox;
      if (!InsideFace(x)) continue;
      const int64_t dx = x - ox;
      const int64_t dz = z - oz;
      const double d = std::sqrt(static_cast<double>(dx * dx + dz * dz));
      // Positive when the face lies on the side the ray is heading for, as with t = -0.1 and dz =
      // -500; negative when the face is behind the focus.
      const double s = (t < 0.0 ? -1.0 : 1.0) * (dz < 0 ? -1.0 : 1.0);
      const int64_t y = TruncSaturate(d * s * t_v + static_cast<double>(oy), kCoordinateLimit);
      if (!InsideFace(y)) continue;
      add(x, y, z);
    }
  }
  return found;
}

// from and to hold voxel indices here, not the volume units FindRayEntryExit returns. Unconverted
// points would address memory outside the buffer.
void WalkVoxels(int32_t* buffer, int n, VolumePoint from, VolumePoint to, int32_t v) {
  const int64_t start[3] = {from.x, from.y, from.z};
  const int64_t end[3] = {to.x, to.y, to.z};
  WalkVoxelLine(start, end, n, [buffer, v](int64_t offset) {
    AccumulateRelaxed(buffer + offset, v);
    return true;
  });
}

// Adds one projection to whatever the buffer already holds. Returns 1 when stopped, with the rays
// traced so far left in the buffer, so running the same projection again would count them twice.
int TraceProjection(const RayTraceGeometry& g, const RaySample* table, int64_t ray_count, int index,
                    const int16_t* img, int32_t* buffer) {
  const float theta =
      static_cast<float>((static_cast<double>(index) * static_cast<double>(g.angle_step) +
                          static_cast<double>(g.angle_initial)) *
                         kPi / 180.0);
  const double vs = g.vs;
  // The focus circles the axis at radius 1024 * scd / vs and starts on the negative x side: scd =
  // 4 * vs and theta = 0 give ox = -4096, oy = 0.
  const int64_t ox =
      TruncSaturate(std::cos(static_cast<double>(theta)) * (-1024.0) * g.scd / vs, kFocusLimit);
  const int64_t oy =
      TruncSaturate(std::sin(static_cast<double>(theta)) * (-1024.0) * g.scd / vs, kFocusLimit);
  const int64_t oz = TruncSaturate(1024.0 * static_cast<double>(g.zs) / vs, kFocusLimit);
  const int n = g.n;
  for (int64_t r = 0; r < ray_count; ++r) {
    if (StopRequested()) return 1;
    const RaySample& ray = table[r];
    const int32_t fx = ray.frac_x;
    const int32_t fy = ray.frac_y;
    // The weights add up to 127 * 127 = 16129, a little under 2^14, so four pixels of 1000 give
    // 984. The shift rounds down: four pixels of 1 give 0 and the ray is skipped, four of -1 give
    // -1. SampleValue must stay identical.
    const int32_t v = ((img[ray.pixel00] * (127 - fx) + img[ray.pixel01] * fx) * (127 - fy) +
                       (img[ray.pixel10] * (127 - fx) + img[ray.pixel11] * fx) * fy) >>
                      14;
    if (v == 0) continue;
    const float t_h = static_cast<float>(
        std::tan(static_cast<double>(ray.fan_angle) + static_cast<double>(theta)));
    VolumePoint points[2];
    // With fewer than two points the ray misses the cube, and the rest of points has not been
    // filled in.
    if (FindRayEntryExit(ox, oy, oz, t_h, theta, ray, points) < 2) continue;
    const VolumePoint from{VoxelIndex(points[0].x, n), VoxelIndex(points[0].y, n),
                           VoxelIndex(points[0].z, n)};
    const VolumePoint to{VoxelIndex(points[1].x, n), VoxelIndex(points[1].y, n),
                         VoxelIndex(points[1].z, n)};
    WalkVoxels(buffer, n, from, to, v);
  }
  return 0;
}

}  // namespace varnock
