// The ray table, the entry and exit points of a ray, the voxel walk and the
// tracing of one projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/job_control.h"
#include "engine/backprojection.h"
#include "platform/numeric.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

BackprojectionSetup Geometry(float wu, int pw, int ph) {
  BackprojectionSetup setup;
  setup.proj_source_screen_dist = 100.0f;
  setup.proj_screen_dist = 50.0f;
  setup.proj_screen_size_u = wu;
  setup.proj_screen_size_v = static_cast<float>(static_cast<double>(ph) * wu / pw);
  setup.proj_voxel_side = 10.0f;
  return setup;
}

std::vector<RaySample> Table(const BackprojectionSetup& setup, int pw, int ph, int m) {
  std::vector<RaySample> table(static_cast<size_t>(RayTableSize(pw, ph, m)));
  FillRayTable(MakeRayJobConstants(setup), pw, ph, m, table.data());
  return table;
}

TEST(RayTable, SingleSampleRaysStartAtThePixelsLeftEdge) {
  const int pw = 8, ph = 4;
  const BackprojectionSetup setup = Geometry(20.0f, pw, ph);
  const std::vector<RaySample> table = Table(setup, pw, ph, 1);
  ASSERT_EQ(table.size(), 32u);
  for (int py = 0; py < ph; ++py) {
    for (int px = 0; px < pw; ++px) {
      const RaySample& s = table[static_cast<size_t>(py * pw + px)];
      const int px1 = std::min(px + 1, pw - 1);
      const int py1 = std::min(py + 1, ph - 1);
      EXPECT_EQ(s.pixel00, py * pw + px);
      EXPECT_EQ(s.pixel01, py * pw + px1);
      EXPECT_EQ(s.pixel10, py1 * pw + px);
      EXPECT_EQ(s.pixel11, py1 * pw + px1);
      EXPECT_EQ(s.frac_x, 0);
      EXPECT_EQ(s.frac_y, 0);
      // U = px * 65536 / Pw - 32768: the left edge; 0 at column Pw/2.
      const double u = px * 65536 / pw - 32768;
      EXPECT_FLOAT_EQ(s.fan_angle, static_cast<float>(std::atan(u * 20.0 / (100.0 * 32768.0))));
    }
  }
  EXPECT_EQ(table[4].fan_angle, 0.0f);      // column Pw/2
  EXPECT_EQ(table[2 * pw + 3].rise, 0.0f);  // row Ph/2
  EXPECT_EQ(table[2 * pw + 3].rise_axial, 0.0f);
  EXPECT_LT(table[0].rise, 0.0f);  // the top row looks down (-z)
}

TEST(RayTable, MultisampleSplitsEachPixel) {
  const BackprojectionSetup setup = Geometry(20.0f, 4, 4);
  const std::vector<RaySample> table = Table(setup, 4, 4, 3);
  ASSERT_EQ(table.size(), 144u);
  const uint8_t expected[3] = {0, 42, 85};
  for (int rx = 0; rx < 12; ++rx) {
    EXPECT_EQ(table[static_cast<size_t>(rx)].frac_x, expected[rx % 3]);
    EXPECT_EQ(table[static_cast<size_t>(rx)].pixel00, rx / 3);
  }
  for (int ry = 0; ry < 12; ++ry) {
    EXPECT_EQ(table[static_cast<size_t>(ry * 12)].frac_y, expected[ry % 3]);
    EXPECT_EQ(table[static_cast<size_t>(ry * 12)].pixel00, (ry / 3) * 4);
  }
}

TEST(RayTable, WideDetectorTimesMultisampleDoesNotOverflow) {
  // 4096 columns x 10 rays each: ray positions up to 40959 * 65536.
  const int pw = 4096, ph = 1, m = 10;
  const BackprojectionSetup setup = Geometry(20.0f, pw, ph);
  const std::vector<RaySample> table = Table(setup, pw, ph, m);
  ASSERT_EQ(table.size(), 40960u * 10u);
  const RaySample* row = table.data();
  for (int rx = 1; rx < pw * m; ++rx) ASSERT_GE(row[rx].fan_angle, row[rx - 1].fan_angle) << rx;
  EXPECT_FLOAT_EQ(row[0].fan_angle, static_cast<float>(std::atan(-20.0 / 100.0)));
  // The last ray: (40959 * 65536) div 40960 - 32768 = 32766.
  EXPECT_FLOAT_EQ(row[pw * m - 1].fan_angle,
                  static_cast<float>(std::atan(32766.0 * 20.0 / (100.0 * 32768.0))));
  EXPECT_EQ(row[pw * m - 1].pixel00, pw - 1);
  EXPECT_EQ(row[pw * m - 1].pixel01, pw - 1);
}

TEST(RayTable, ShiftMovesTheCentralRay) {
  BackprojectionSetup setup = Geometry(20.0f, 8, 8);
  setup.proj_shift_u = 0.25f;  // a quarter of the detector: U + 16384
  const std::vector<RaySample> table = Table(setup, 8, 8, 1);
  // Column 2 has U = -16384 before the shift.
  EXPECT_EQ(table[2].fan_angle, 0.0f);
}

// Tilt and shifts on a 7 x 7 detector (Wu = Wv = 20, SDD 100, DCD 50):
// psi 30 gives ws = trunc(0.49999999999999994 * 4096) = 2047 and wc = 3547;
// the tilt's >> 12 rounds toward minus infinity; su16 = trunc(6553.6) = 6553;
// zs = -(-0.2 * 20) * 50 / 50 = 4 and sv16 = trunc((-0.2 - 0.5 * 4 / 20) *
// 65536) = -19660 (toward zero).
TEST(RayTable, TiltAndShiftsGiveTheDetectorPosition) {
  BackprojectionSetup setup = Geometry(20.0f, 7, 7);
  setup.angle_w_dev = 30.0f;
  setup.proj_shift_u = 0.1f;
  setup.proj_shift_v = -0.2f;
  const RayJobConstants k = MakeRayJobConstants(setup);
  EXPECT_EQ(k.ws, 2047);
  EXPECT_EQ(k.wc, 3547);
  EXPECT_EQ(k.su16, 6553);
  EXPECT_EQ(k.sv16, -19660);
  EXPECT_EQ(k.zs, 4.0f);
  const std::vector<RaySample> table = Table(setup, 7, 7, 1);
  struct Case {
    int rx, ry;
    double u, v;  // U and V after tilt and shifts
  };
  const Case cases[] = {
      // ua -23406, va -32768: ub = -36644.8 -> -36645, vb = -16678.7 -> -16679.
      {1, 0, -36645 + 6553, -16679 - 19660},
      // ua 14043, va 23405: ub = 23857.6 -> 23857, vb = 13249.9 -> 13249.
      {5, 6, 23857 + 6553, 13249 - 19660},
  };
  const double sdd2 = 100.0 * 100.0 * 32768.0 * 32768.0;
  for (const Case& c : cases) {
    const RaySample& s = table[static_cast<size_t>(c.ry * 7 + c.rx)];
    EXPECT_FLOAT_EQ(s.fan_angle, static_cast<float>(std::atan(c.u * 20.0 / (100.0 * 32768.0))));
    EXPECT_FLOAT_EQ(s.rise, static_cast<float>(c.v * 20.0 / std::sqrt(c.u * c.u * 400.0 + sdd2)));
    EXPECT_FLOAT_EQ(
        s.fan_angle_v,
        static_cast<float>(std::atan(c.u * 20.0 / std::sqrt(c.v * c.v * 400.0 + sdd2))));
    EXPECT_FLOAT_EQ(s.rise_axial, static_cast<float>(c.v * 20.0 / (100.0 * 32768.0)));
  }
}

// Focus of projection angle theta as the tracing computes it.
struct Focus {
  int64_t x, y, z;
};
Focus FocusAt(float theta, double scd = 50.0, double vs = 10.0) {
  return Focus{static_cast<int64_t>(std::cos(static_cast<double>(theta)) * -1024.0 * scd / vs),
               static_cast<int64_t>(std::sin(static_cast<double>(theta)) * -1024.0 * scd / vs), 0};
}

TEST(RayEntryExit, CentralRayCrossesTheSideFacesOnly) {
  RaySample ray{};
  const Focus f = FocusAt(0.0f);
  VolumePoint points[2];
  // tH is exactly 0: the faces y = -1024 and y = 1022 are skipped.
  ASSERT_EQ(FindRayEntryExit(f.x, f.y, f.z, 0.0f, 0.0f, ray, points), 2);
  EXPECT_EQ(points[0].x, -1024);
  EXPECT_EQ(points[1].x, 1022);
  for (const VolumePoint& p : points) {
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.z, 0);
  }
}

TEST(RayEntryExit, ARayMissingTheCubeFindsNothing) {
  RaySample ray{};
  ray.fan_angle = 1.0f;  // 57 degrees off the central ray, far beside the cube
  const Focus f = FocusAt(0.0f);
  VolumePoint points[2];
  const float t_h = static_cast<float>(std::tan(1.0));
  EXPECT_EQ(FindRayEntryExit(f.x, f.y, f.z, t_h, 0.0f, ray, points), 0);
}

// Every point found on a side face lies on the ray: seen from the focus in
// the ray's horizontal direction, at the height its rise gives. Points on the
// top and bottom faces are placed from the central ray's depth taken along x,
// which puts them on the ray at angle 0.
TEST(RayEntryExit, PointsLieOnTheRay) {
  const int pw = 8, ph = 8;
  const BackprojectionSetup setup = Geometry(30.0f, pw, ph);  // steep top and bottom rays
  const std::vector<RaySample> table = Table(setup, pw, ph, 1);
  int axial_points = 0;
  for (const double degrees : {0.0, 30.0, 90.0, 135.0, 200.0, 300.0}) {
    const float theta = static_cast<float>(degrees * kPi / 180.0);
    const Focus f = FocusAt(theta);
    for (const RaySample& ray : table) {
      const double phi = static_cast<double>(ray.fan_angle) + static_cast<double>(theta);
      const float t_h = static_cast<float>(std::tan(phi));
      VolumePoint points[2];
      const int found = FindRayEntryExit(f.x, f.y, f.z, t_h, theta, ray, points);
      for (int i = 0; i < found; ++i) {
        const VolumePoint& p = points[i];
        const bool axial = p.z == -1024 || p.z == 1022;
        if (axial && degrees != 0.0) continue;
        const double dx = p.x - f.x, dy = p.y - f.y;
        const double r = std::hypot(dx, dy);
        // Horizontal direction along the ray (not the opposite one).
        EXPECT_NEAR(dx * std::cos(phi) + dy * std::sin(phi), r, 3.0) << degrees;
        EXPECT_NEAR(std::abs(dx * std::sin(phi) - dy * std::cos(phi)), 0.0, 3.0) << degrees;
        EXPECT_NEAR(p.z, f.z + r * ray.rise, 3.0) << degrees;
        if (axial) ++axial_points;
      }
    }
  }
  EXPECT_GT(axial_points, 0);  // the top and bottom faces were exercised
}

// The top and bottom faces take the distance along the central ray as the x
// offset from the focus at every angle, and the lateral offset from
// tan(fan_angle_v + theta). At theta = single(pi) the focus is (5119, 0, 0);
// the rising ray leaves through x = 1022 at z = trunc(4097 * 0.2) = 819, and
// the bottom face gives x = trunc(-1024 / 0.2) + 5119 = 0,
// d = sqrt(5119^2 + 1024^2) = 5220.4, s = -1, tV = 0.10033476:
// y = trunc(-523.8) = -523.
TEST(RayEntryExit, TopAndBottomFacesFollowTheirFormulasAtAnyAngle) {
  const float theta = static_cast<float>(kPi);
  const Focus f = FocusAt(theta);
  ASSERT_EQ(f.x, 5119);
  ASSERT_EQ(f.y, 0);
  RaySample ray{};
  ray.rise = 0.2f;
  ray.fan_angle_v = 0.1f;
  ray.rise_axial = 0.2f;
  const float t_h = static_cast<float>(std::tan(static_cast<double>(theta)));
  VolumePoint points[2];
  ASSERT_EQ(FindRayEntryExit(f.x, f.y, f.z, t_h, theta, ray, points), 2);
  EXPECT_EQ(points[0].x, 1022);
  EXPECT_EQ(points[0].y, 0);
  EXPECT_EQ(points[0].z, 819);
  EXPECT_EQ(points[1].x, 0);
  EXPECT_EQ(points[1].y, -523);
  EXPECT_EQ(points[1].z, -1024);
}

TEST(VoxelWalk, VisitsOneVoxelPerStepOfTheDrivingAxisButNotTheEnd) {
  const int n = 12;
  uint32_t state = 99;
  auto next = [&state](int range) {
    state = state * 1103515245u + 12345u;
    return static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(range));
  };
  for (int trial = 0; trial < 300; ++trial) {
    const VolumePoint a{next(n), next(n), next(n)};
    const VolumePoint b{next(n), next(n), next(n)};
    std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
    WalkVoxels(buffer.data(), n, a, b, 1);
    const int steps = std::max({std::abs(b.x - a.x), std::abs(b.y - a.y), std::abs(b.z - a.z)});
    int visited = 0;
    for (int z = 0; z < n; ++z) {
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const int32_t v = buffer[static_cast<size_t>((z * n + y) * n + x)];
          if (v == 0) continue;
          ASSERT_EQ(v, 1) << "voxel visited twice";
          ++visited;
          EXPECT_GE(x, std::min(a.x, b.x));
          EXPECT_LE(x, std::max(a.x, b.x));
          EXPECT_GE(y, std::min(a.y, b.y));
          EXPECT_LE(y, std::max(a.y, b.y));
          EXPECT_GE(z, std::min(a.z, b.z));
          EXPECT_LE(z, std::max(a.z, b.z));
        }
      }
    }
    EXPECT_EQ(visited, steps);
    const size_t start = static_cast<size_t>((a.z * n + a.y) * n + a.x);
    const size_t end = static_cast<size_t>((b.z * n + b.y) * n + b.x);
    EXPECT_EQ(buffer[start], steps > 0 ? 1 : 0);
    if (steps > 0) {
      EXPECT_EQ(buffer[end], 0);
    }
  }
}

TEST(VoxelWalk, SameVoxelAlongTheDrivingAxisAddsNothing) {
  const int n = 8;
  std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
  WalkVoxels(buffer.data(), n, VolumePoint{3, 3, 3}, VolumePoint{3, 3, 3}, 5);
  for (int32_t v : buffer) ASSERT_EQ(v, 0);
}

RayTraceGeometry TraceGeometry(int n) {
  RayTraceGeometry g;
  g.n = n;
  g.scd = 50.0;
  g.vs = 10.0f;
  g.zs = 0.0f;
  g.angle_step = 90.0f;
  g.angle_initial = 0.0f;
  return g;
}

TEST(TraceProjection, CentralRayAddsTheWeightedPixelAlongX) {
  const int n = 16;
  RaySample ray{};  // pixel 0, weights 127 x 127
  const int16_t img[1] = {100};
  std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
  ASSERT_EQ(TraceProjection(TraceGeometry(n), &ray, 1, 0, img, buffer.data()), 0);
  // (100 * 127 * 127) >> 14 = 98 on x = 0 .. N-2 of the central row; the
  // exit voxel N-1 is not visited.
  for (int x = 0; x < n; ++x) {
    const int32_t v = buffer[static_cast<size_t>(((n / 2) * n + n / 2) * n + x)];
    EXPECT_EQ(v, x < n - 1 ? 98 : 0) << x;
  }
  int64_t total = 0;
  for (int32_t v : buffer) total += v;
  EXPECT_EQ(total, 98 * (n - 1));
}

TEST(TraceProjection, SecondProjectionTurnsTheRayByTheAngleStep) {
  const int n = 16;
  RaySample ray{};
  const int16_t img[1] = {-100};
  std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
  // Projection 1 at 90 degrees: the focus on the -y side, the ray along +y.
  ASSERT_EQ(TraceProjection(TraceGeometry(n), &ray, 1, 1, img, buffer.data()), 0);
  int on_ray = 0;
  for (int y = 0; y < n; ++y) {
    const int32_t v = buffer[static_cast<size_t>(((n / 2) * n + y) * n + n / 2)];
    if (v != 0) {
      EXPECT_EQ(v, -99);  // (-100 * 16129) >> 14, rounded toward minus infinity
      ++on_ray;
    }
  }
  EXPECT_GE(on_ray, n - 2);
}

TEST(TraceProjection, ZeroSamplesAndStopRequestsAddNothing) {
  const int n = 8;
  RaySample ray{};
  std::vector<int32_t> buffer(static_cast<size_t>(n) * n * n, 0);
  const int16_t zero[1] = {0};
  EXPECT_EQ(TraceProjection(TraceGeometry(n), &ray, 1, 0, zero, buffer.data()), 0);
  const int16_t value[1] = {500};
  RequestStop();
  EXPECT_NE(TraceProjection(TraceGeometry(n), &ray, 1, 0, value, buffer.data()), 0);
  ClearStop();
  for (int32_t v : buffer) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace varnock
