// The fast ray-driven backprojection against the per-projection tracing, bit
// for bit: the closed-form entry into a walk, slab walks on every SIMD target,
// and whole jobs on random geometry with 1 to 7 workers.
#include "engine/ray_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/job_control.h"
#include "engine/ray_walk.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

// SupportedRaySimdTargets puts kScalar first, as the last test of the file checks, so loops over
// this list run at least once even where no SIMD target is available.
std::vector<RaySimdTarget> Targets() {
  return SupportedRaySimdTargets();
}

// Returns a std::string so that callers can join it with + to literals and numbers in a
// SCOPED_TRACE message.
std::string Describe(RaySimdTarget target) {
  return RaySimdTargetName(target);
}

// ---- the closed form -------------------------------------------------------------------

// The plain walk's error-term stepping against FollowAt at every step, and
// the single-precision quotient the SIMD walks use against the integer one,
// for every driving length the SIMD walks take (up to 1023) and following
// lengths at and around the edges.
TEST(RayWalkClosedForm, MatchesTheErrorTermStepping) {
  std::mt19937 rng(7);
  for (int32_t big = 1; big <= 1023; ++big) {
    // Short driving lengths make some entries impossible: for big = 1 the list holds 2 and big - 2
    // = -1, which the range check below drops. Repeated entries only repeat a check.
    std::vector<int32_t> lengths = {0, 1, 2, big / 3, big / 2, big - 2, big - 1, big};
    for (int i = 0; i < 3; ++i) lengths.push_back(static_cast<int32_t>(rng() % (big + 1)));
    for (const int32_t a : lengths) {
      if (a < 0 || a > big) continue;
      // The starting error is half of a - big, rounded toward minus infinity, so it is never above
      // 0. For a = 3, big = 8 it is -5 >> 1 = -3, while q below is 5 >> 1 = 2. The steps taken
      // before k = 0, 1, 2 are then 0, 0, 1, which equals (2 + 3k) / 8 in integers.
      int32_t e = (a - big) >> 1;
      int32_t taken = 0;
      const int32_t q = (big - a) >> 1;
      for (int32_t k = 0; k < big; ++k) {
        const ray_walk::Follow f = ray_walk::FollowAt(k, a, big);
        ASSERT_EQ(f.taken, taken) << big << " " << a << " " << k;
        ASSERT_EQ(f.error, e) << big << " " << a << " " << k;
        // The numerator is at most 1022 * 1023 = 1045506, below 2^24, so a float holds it exactly.
        // A quotient that is not whole lies at least 1/1023 below the next integer, far more than
        // the float spacing of 2^-14 just under 1024, so rounding cannot lift it to that integer
        // before the truncation.
        const float quotient = static_cast<float>(q + k * a) / static_cast<float>(big);
        ASSERT_EQ(static_cast<int32_t>(quotient), taken) << big << " " << a << " " << k;
        // The carry belongs to the move from step k to k + 1, so it comes after the checks. With a
        // = 3, big = 8 the error reaches 0 at k = 1: taken becomes 1 and the error 0 - 8 + 3 = -5
        // for k = 2.
        if (e >= 0) {
          ++taken;
          e -= big;
        }
        e += a;
      }
    }
  }
}

// ---- slab walks ------------------------------------------------------------------------

// Every walk between two voxels of a small cube, cut into slabs and bands
// of x or y, adds exactly what the plain walk adds.
TEST(RaySlabWalk, EveryWalkOfASmallCubeSplitsExactlyIntoRegions) {
  const int n = 6;
  const size_t count = static_cast<size_t>(n) * n * n;
  struct Cut {
    int planes, axis, width;
  };
  // The cuts include bands as wide as the cube, bands and slabs of a single voxel, and widths that
  // do not divide 6: a width of 4 gives the bands 0..3 and 4..5, a width of 5 leaves a last band
  // of one voxel.
  const Cut cuts[] = {{1, 0, n}, {2, 1, n}, {3, 0, n}, {n, 0, 1}, {2, 1, 2}, {3, 0, 4}, {1, 1, 5}};
  std::vector<int32_t> expected(count), actual(count);
  for (const RaySimdTarget target : Targets()) {
    SCOPED_TRACE(Describe(target));
    const RayWalkFunction walk_region = RayWalkFor(target, n);
    for (int a = 0; a < n * n * n; ++a) {
      for (int b = 0; b < n * n * n; ++b) {
        // Unpacks a voxel index into coordinates, x fastest: for n = 6, a = 100 gives x = 4, y =
        // 16 % 6 = 4, z = 100 / 36 = 2. Both loops run over all 216 voxels, so a == b is covered
        // too, a walk of length 0 that must add nothing in either version.
        const VolumePoint from{a % n, a / n % n, a / (n * n)};
        const VolumePoint to{b % n, b / n % n, b / (n * n)};
        std::fill(expected.begin(), expected.end(), 0);
        WalkVoxels(expected.data(), n, from, to, 3);
        const RayWalk walk{static_cast<int16_t>(from.x),
                           static_cast<int16_t>(from.y),
                           static_cast<int16_t>(from.z),
                           static_cast<int16_t>(to.x),
                           static_cast<int16_t>(to.y),
                           static_cast<int16_t>(to.z),
                           3};
        for (const Cut& cut : cuts) {
          // Each cut has to rebuild the whole walk from nothing; without clearing, the sums of the
          // previous cut would stay in the buffer.
          std::fill(actual.begin(), actual.end(), 0);
          RayRegion region;
          region.axis = cut.axis;
          // The regions are half-open, disjoint and together cover the cube, so each voxel belongs
          // to exactly one of them. A voxel dropped or added twice at a region border therefore
          // shows up as a difference from the plain walk.
          for (region.z_begin = 0; region.z_begin < n; region.z_begin += cut.planes) {
            region.z_end = std::min(n, region.z_begin + cut.planes);
            for (region.begin = 0; region.begin < n; region.begin += cut.width) {
              region.end = std::min(n, region.begin + cut.width);
              walk_region(&walk, 1, n, region, actual.data());
            }
          }
          ASSERT_EQ(actual, expected) << a << " -> " << b << ", slabs of " << cut.planes
                                      << ", bands of " << cut.width << " on axis " << cut.axis;
        }
      }
    }
  }
}

// Long walks in all directions through a larger, odd-sized volume, cut into
// random slabs and bands, including steep walks that z drives.
TEST(RaySlabWalk, LongWalksSplitExactlyIntoRandomRegions) {
  const int n = 131;
  const size_t count = static_cast<size_t>(n) * n * n;
  std::mt19937 rng(11);
  std::vector<RayWalk> walks;
  for (int i = 0; i < 3000; ++i) {
    auto coordinate = [&] { return static_cast<int16_t>(rng() % n); };
    // Braced initialisation evaluates its elements from left to right, so the seeded generator
    // gives the same walks on each run. The value lies in -32767..32767.
    RayWalk w{coordinate(),
              coordinate(),
              coordinate(),
              coordinate(),
              coordinate(),
              coordinate(),
              static_cast<int32_t>(rng() % 65535) - 32767};
    if (i % 3 == 0) {  // flat walks, as most rays are
      w.z1 =
          static_cast<int16_t>(std::clamp<int>(w.z0 + static_cast<int>(rng() % 21) - 10, 0, n - 1));
    }
    walks.push_back(w);
  }
  // The walks are summed into one volume, so the comparison covers overlaps as well. Even if all
  // 3000 walks met in one voxel, 3000 * 32767 = 98301000 still fits in int32_t.
  std::vector<int32_t> expected(count, 0);
  for (const RayWalk& w : walks) {
    WalkVoxels(expected.data(), n, VolumePoint{w.x0, w.y0, w.z0}, VolumePoint{w.x1, w.y1, w.z1},
               w.v);
  }
  for (const RaySimdTarget target : Targets()) {
    SCOPED_TRACE(Describe(target));
    const RayWalkFunction walk_region = RayWalkFor(target, n);
    // Random slabs, each cut into random bands of x or y.
    std::vector<int32_t> actual(count, 0);
    RayRegion region;
    // The next slab starts where the last one ended, and the body sets z_end before the increment
    // reads it. The 1 + in the slab size guarantees progress; the band loop below works the same
    // way.
    for (region.z_begin = 0; region.z_begin < n; region.z_begin = region.z_end) {
      region.z_end = std::min(n, region.z_begin + 1 + static_cast<int>(rng() % 9));
      region.axis = static_cast<int>(rng() % 2);
      for (region.begin = 0; region.begin < n; region.begin = region.end) {
        region.end = std::min(n, region.begin + 1 + static_cast<int>(rng() % 60));
        // The whole list of walks goes to each region, including walks that never touch it, so the
        // walk function itself must skip or clip them.
        walk_region(walks.data(), static_cast<int64_t>(walks.size()), n, region, actual.data());
      }
    }
    ASSERT_EQ(actual, expected);
  }
}

// ---- set-up ----------------------------------------------------------------------------

// The SIMD set-up against the scalar one (which takes its points from
// FindRayEntryExit): random geometry with steep rays through the top and
// bottom faces, the focus inside the cube, behind the detector (negative
// focus distance), or so far away that the scalar set-up takes over.
TEST(RaySetup, EveryTargetSetsUpTheSameWalks) {
  std::mt19937 rng(21);
  // A draw is at most 2^32 - 1, so dividing by 2^32 keeps the double result below hi. The casts to
  // float at the callers may still round it up to hi.
  auto uniform = [&rng](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng()) / 4294967296.0;
  };
  int64_t walks_seen = 0;
  for (int trial = 0; trial < 80; ++trial) {
    BackprojectionSetup s;
    const int pw = 1 + static_cast<int>(rng() % 40), ph = 1 + static_cast<int>(rng() % 40);
    const int m = 1 + static_cast<int>(rng() % 3);
    const int n = 1 + static_cast<int>(rng() % 90);
    // Each of the five kinds gets 16 of the 80 trials. Kinds 1 to 3 replace distances drawn above,
    // kind 4 widens the range of detector sizes, and kind 0 is the ordinary case.
    const int kind = trial % 5;
    s.proj_source_screen_dist = static_cast<float>(uniform(20.0, 300.0));
    s.proj_screen_dist = static_cast<float>(uniform(0.1, 0.9) * s.proj_source_screen_dist);
    s.proj_voxel_side = static_cast<float>(uniform(2.0, 20.0));
    // The focus ends up about 1 from the rotation centre. In the units of the entry and exit
    // points that is 1024 * 1 / voxel side, so at most about 512 for sides of 2 and more, well
    // within the faces at -1024 and 1022.
    if (kind == 1)
      s.proj_screen_dist = static_cast<float>(s.proj_source_screen_dist - 1.0);  // focus inside
    if (kind == 2)
      s.proj_screen_dist = static_cast<float>(s.proj_source_screen_dist * 1.5);  // behind
    if (kind == 3) {  // far away: the scalar set-up
      // In the same units the focus is 1024 * 4999999 / 0.5, about 1.02e10 from the centre, which
      // no longer fits in 32 bits.
      s.proj_source_screen_dist = 5e6f;
      s.proj_screen_dist = 1.0f;
      s.proj_voxel_side = 0.5f;
    }
    s.proj_screen_size_u = static_cast<float>(uniform(2.0, kind == 4 ? 600.0 : 120.0));
    s.proj_screen_size_v = static_cast<float>(uniform(2.0, kind == 4 ? 600.0 : 120.0));
    s.proj_shift_u = static_cast<float>(uniform(-0.5, 0.5));
    s.proj_shift_v = static_cast<float>(uniform(-0.5, 0.5));
    s.angle_w_dev = rng() % 2 ? 0.0f : static_cast<float>(uniform(-30.0, 30.0));
    s.angle_initial = static_cast<float>(uniform(-400.0, 400.0));
    s.angle_step = static_cast<float>(uniform(-90.0, 90.0));
    std::vector<RaySample> table(static_cast<size_t>(RayTableSize(pw, ph, m)));
    FillRayTable(MakeRayJobConstants(s), pw, ph, m, table.data());
    std::vector<int16_t> img(static_cast<size_t>(pw) * ph);
    // Covers the full int16_t range, -32768 and 32767 included.
    for (int16_t& v : img) v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    const RayTraceGeometry geometry = MakeRayTraceGeometry(s, n);
    const int64_t columns = int64_t{pw} * m, rows = int64_t{ph} * m;
    // Working space of two entries per ray column. The scalar and the SIMD set-ups are handed the
    // same array one after the other, and it is not cleared in between.
    std::vector<uint32_t> tangents(static_cast<size_t>(2 * columns));
    for (int g = 0; g < 3; ++g) {
      const RayProjectionSetup projection = MakeRayProjectionSetup(geometry, g);
      // A ray gives at most one walk, so room for one per table entry is enough. The set-up
      // returns how many it wrote. That call is an argument of resize, so it has finished writing
      // before the vector shrinks, and shrinking keeps the leading entries.
      std::vector<RayWalk> expected(table.size());
      expected.resize(
          static_cast<size_t>(PrepareRayWalks(table.data(), columns, 0, rows, projection, n,
                                              img.data(), expected.data(), tangents.data())));
      walks_seen += static_cast<int64_t>(expected.size());
      for (const RaySimdTarget target : Targets()) {
        std::vector<RayWalk> actual(table.size());
        actual.resize(
            static_cast<size_t>(RayPrepareFor(target)(table.data(), columns, 0, rows, projection, n,
                                                      img.data(), actual.data(), tangents.data())));
        // The sizes have to agree before the loop below, which indexes expected by the length of
        // actual.
        ASSERT_EQ(actual.size(), expected.size()) << "trial " << trial << " " << Describe(target);
        for (size_t i = 0; i < actual.size(); ++i) {
          const RayWalk& a = actual[i];
          const RayWalk& e = expected[i];
          // Comparing by position makes the order of the walks part of the contract, not just the
          // set of them.
          ASSERT_TRUE(a.x0 == e.x0 && a.y0 == e.y0 && a.z0 == e.z0 && a.x1 == e.x1 &&
                      a.y1 == e.y1 && a.z1 == e.z1 && a.v == e.v)
              << "trial " << trial << " " << Describe(target) << " walk " << i;
        }
      }
    }
  }
  // Guards against a test that passes because almost all rays missed the cube and two empty lists
  // were compared.
  EXPECT_GT(walks_seen, 10000);
}

// ---- whole jobs against the per-projection tracing ----------------------------------------

struct Scan {
  BackprojectionSetup setup;
  int pw = 8, ph = 8, m = 1, n = 8, d = 1;
  int32_t p = 1;
  std::vector<std::vector<int16_t>> images;
};

// How a job is divided among threads, regions and batches. None of it may change the resulting
// volume, which is what the tests compare. The zeros go unchanged into RayBackprojectionParams.
struct Layout {
  int workers = 1;
  int slab_planes = 0;
  int band_width = 0;
  int64_t chunk_rays = 0;
  int64_t store_walks = 0;
};

std::vector<RaySample> TableOf(const Scan& scan) {
  std::vector<RaySample> table(static_cast<size_t>(RayTableSize(scan.pw, scan.ph, scan.m)));
  FillRayTable(MakeRayJobConstants(scan.setup), scan.pw, scan.ph, scan.m, table.data());
  return table;
}

// The per-projection tracing of every used projection into one buffer.
std::vector<int32_t> Oracle(const Scan& scan) {
  const std::vector<RaySample> table = TableOf(scan);
  const RayTraceGeometry geometry = MakeRayTraceGeometry(scan.setup, scan.n);
  std::vector<int32_t> volume(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  // Only each d-th projection is used: p = 4 and d = 3 trace projections 0 and 3. For p of 0 or
  // less the loop does not run and the volume stays zero.
  for (int32_t g = 0; g < scan.p; g += scan.d) {
    // The tracing returns nonzero when a stop is requested, so the reference is valid only while
    // no stop is pending.
    EXPECT_EQ(TraceProjection(geometry, table.data(), static_cast<int64_t>(table.size()), g,
                              scan.images[static_cast<size_t>(g)].data(), volume.data()),
              0);
  }
  return volume;
}

// The result holds bare pointers into table and images. Callers keep both, and the scan behind
// them, alive until the workers have been joined.
RayBackprojectionParams ParamsOf(const Scan& scan, const std::vector<RaySample>& table,
                                 const std::vector<const int16_t*>& images, RaySimdTarget target,
                                 const Layout& layout) {
  RayBackprojectionParams params;
  params.n = scan.n;
  params.geometry = MakeRayTraceGeometry(scan.setup, scan.n);
  params.table = table.data();
  // Columns and rows count rays, not pixels: 8 pixels with m = 3 give 24 columns.
  params.columns = int64_t{scan.pw} * scan.m;
  params.rows = int64_t{scan.ph} * scan.m;
  params.images = images.data();
  params.projections_used = scan.p;
  params.decimation = scan.d;
  params.workers = layout.workers;
  params.target = target;
  params.slab_planes = layout.slab_planes;
  params.band_width = layout.band_width;
  params.chunk_rays = layout.chunk_rays;
  params.store_walks = layout.store_walks;
  return params;
}

std::vector<const int16_t*> ImagesOf(const Scan& scan) {
  std::vector<const int16_t*> images;
  for (const std::vector<int16_t>& image : scan.images) images.push_back(image.data());
  return images;
}

// Starts one thread for each worker index from 0 to workers - 1, all adding into the same buffer,
// and returns only when all have ended. The count must be the one given in the job's parameters.
// The index is captured by value because the loop variable changes while the threads run.
void RunWorkers(RayBackprojection& job, int workers, int32_t* buffer) {
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&job, i, buffer] { job.RunWorker(i, buffer); });
  for (std::thread& t : threads) t.join();
}

// Runs a whole job in the order it needs: parameters, Allocate, then the workers. The table and
// the pointer list are declared before the job, so they are destroyed after it.
std::vector<int32_t> Fast(const Scan& scan, RaySimdTarget target, const Layout& layout) {
  const std::vector<RaySample> table = TableOf(scan);
  const std::vector<const int16_t*> images = ImagesOf(scan);
  RayBackprojection job(ParamsOf(scan, table, images, target, layout));
  EXPECT_TRUE(job.Allocate());
  std::vector<int32_t> volume(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  RunWorkers(job, layout.workers, volume.data());
  // Without a stop, both counters must have reached the full count once the workers are joined.
  EXPECT_EQ(job.ProjectionsDone(), job.ProjectionCount());
  EXPECT_EQ(job.ProjectionsStarted(), job.ProjectionCount());
  return volume;
}

// The order matters only in that RandomScansMatchThePerProjectionTracing casts trial % 4 to this
// type, so a fifth kind would need that number changed as well.
enum class Values { kUniform, kExtremes, kSparse, kConstant };

void FillImages(Scan& scan, Values values, std::mt19937& rng) {
  const size_t pixels = static_cast<size_t>(scan.pw) * scan.ph;
  // At least one image is made even when p is 0 or negative; a negative p converted straight to
  // size_t would ask for an enormous vector.
  scan.images.assign(static_cast<size_t>(std::max(scan.p, 1)), std::vector<int16_t>(pixels));
  const int16_t constant = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
  for (std::vector<int16_t>& image : scan.images) {
    for (int16_t& v : image) {
      switch (values) {
        case Values::kUniform:
          v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
          break;
        case Values::kExtremes:
          v = rng() % 2 ? int16_t{32767} : int16_t{-32768};
          break;
        case Values::kSparse:
          // About three quarters of the pixels are zero, the rest lie in -1000..1000, so many rays
          // carry the value 0, for which the tracing adds nothing.
          v = rng() % 4 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000) : 0;
          break;
        case Values::kConstant:
          v = constant;
          break;
      }
    }
  }
}

// A random scan: detector and volume sizes down to 1, odd sizes, multisample
// 1..10, decimation, shifts, tilt, focus near or inside the cube, detectors
// much narrower or much wider than the cube (rays that graze or miss it).
Scan RandomScan(std::mt19937& rng) {
  auto uniform = [&rng](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng()) / 4294967296.0;
  };
  Scan scan;
  BackprojectionSetup& s = scan.setup;
  scan.m = 1 + static_cast<int>(rng() % 10);
  // Keeps the rays per detector side at 26 or fewer whatever m is: m = 10 allows 2 pixels and so
  // 20 rays, m = 1 allows 26 of each. A projection thus has at most 676 rays, which keeps the
  // scalar reference quick.
  const int side = std::max(1, 26 / scan.m);
  scan.pw = 1 + static_cast<int>(rng() % side);
  scan.ph = 1 + static_cast<int>(rng() % side);
  const int sizes[] = {1, 2, 3, 5, 8, 13, 17, 24, 31, 40};
  scan.n = sizes[rng() % 10];
  // p runs from 0 to 4 and d from 1 to 3, so there are scans without projections and scans where d
  // exceeds p and only projection 0 is used.
  scan.p = static_cast<int32_t>(rng() % 5);
  scan.d = 1 + static_cast<int>(rng() % 3);
  s.vol_size = scan.n;
  s.multisample = scan.m;
  s.decimation = scan.d;
  s.proj_source_screen_dist = static_cast<float>(uniform(30.0, 300.0));
  s.proj_screen_dist = static_cast<float>(uniform(0.1, 0.95) * s.proj_source_screen_dist);
  s.proj_screen_size_u = static_cast<float>(uniform(2.0, 80.0));
  // Derives the height from the width so that the pixels are square.
  s.proj_screen_size_v =
      static_cast<float>(static_cast<double>(scan.ph) * s.proj_screen_size_u / scan.pw);
  s.proj_voxel_side = static_cast<float>(uniform(2.0, 25.0));
  s.proj_shift_u = rng() % 3 == 0 ? 0.0f : static_cast<float>(uniform(-0.5, 0.5));
  s.proj_shift_v = rng() % 3 == 0 ? 0.0f : static_cast<float>(uniform(-0.5, 0.5));
  s.angle_w_dev = rng() % 2 == 0 ? 0.0f : static_cast<float>(uniform(-25.0, 25.0));
  s.angle_initial = rng() % 3 == 0 ? 0.0f : static_cast<float>(uniform(-180.0, 360.0));
  const float steps[] = {90.0f, 45.0f, 1.0f, -30.0f, 7.5f};
  s.angle_step = rng() % 2 == 0 ? steps[rng() % 5] : static_cast<float>(uniform(-60.0, 60.0));
  return scan;
}

Layout RandomLayout(const Scan& scan, std::mt19937& rng) {
  Layout layout;
  layout.workers = 1 + static_cast<int>(rng() % 7);
  layout.slab_planes = 1 + static_cast<int>(rng() % scan.n);
  // A third of the layouts pass 0 as the band width; the others use bands from one voxel up to the
  // whole width of the volume.
  layout.band_width = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % scan.n);
  layout.chunk_rays = 1 + static_cast<int64_t>(rng() % 300);
  // Small stores: many batches, and batches that end inside a projection.
  layout.store_walks = rng() % 2 == 0 ? 0 : 1 + static_cast<int64_t>(rng() % 2000);
  return layout;
}

TEST(RayBackprojection, RandomScansMatchThePerProjectionTracing) {
  for (int trial = 0; trial < 60; ++trial) {
    // A generator of its own for each trial lets one failing trial be reproduced without running
    // those before it. The layouts continue the same sequence, so a target's layout depends on its
    // place in the list of targets.
    std::mt19937 rng(1000 + trial);
    Scan scan = RandomScan(rng);
    FillImages(scan, static_cast<Values>(trial % 4), rng);
    const std::vector<int32_t> expected = Oracle(scan);
    for (const RaySimdTarget target : Targets()) {
      const Layout layout = RandomLayout(scan, rng);
      SCOPED_TRACE(
          "trial " + std::to_string(trial) + ", " + Describe(target) + ", workers " +
          std::to_string(layout.workers) + ", slab planes " + std::to_string(layout.slab_planes) +
          ", band " + std::to_string(layout.band_width) + ", chunk rays " +
          std::to_string(layout.chunk_rays) + ", store " + std::to_string(layout.store_walks));
      ASSERT_EQ(Fast(scan, target, layout), expected);
    }
  }
}

// The demo-like geometry at a size where walks are long and cross many
// slabs, with rays along the axes: at 0 and 90 degrees the central column's
// horizontal angle is exactly 0, and the central row is level.
TEST(RayBackprojection, AxisParallelRaysAndLongWalksMatch) {
  Scan scan;
  scan.pw = 16;
  scan.ph = 12;
  scan.n = 64;
  scan.p = 4;
  BackprojectionSetup& s = scan.setup;
  s.proj_source_screen_dist = 200.0f;
  s.proj_screen_dist = 100.0f;
  s.proj_screen_size_u = 32.0f;
  s.proj_screen_size_v = 24.0f;
  s.proj_voxel_side = 10.0f;
  s.angle_step = 90.0f;
  std::mt19937 rng(5);
  FillImages(scan, Values::kUniform, rng);
  const std::vector<int32_t> expected = Oracle(scan);
  for (const RaySimdTarget target : Targets()) {
    for (const int workers : {1, 2, 3}) {
      SCOPED_TRACE(Describe(target) + ", workers " + std::to_string(workers));
      Layout layout;
      layout.workers = workers;
      // One worker runs with all sizes at 0. The others get sizes that do not divide the work
      // evenly: 64 planes in slabs of 3, 64 voxels in bands of 5, and 16 * 12 = 192 rays in chunks
      // of 7.
      layout.slab_planes = workers == 1 ? 0 : 3;
      layout.band_width = workers == 2 ? 5 : 0;
      layout.chunk_rays = workers == 3 ? 7 : 0;
      ASSERT_EQ(Fast(scan, target, layout), expected);
    }
  }
}

TEST(RayBackprojection, NoUsedProjectionsAddNothing) {
  for (const int32_t p : {0, -3}) {
    Scan scan;
    scan.p = p;
    std::mt19937 rng(3);
    FillImages(scan, Values::kUniform, rng);
    Layout layout;
    layout.workers = 2;
    const std::vector<int32_t> volume = Fast(scan, RaySimdTarget::kScalar, layout);
    EXPECT_TRUE(std::all_of(volume.begin(), volume.end(), [](int32_t v) { return v == 0; }));
  }
}

// The stop request belongs to the process, not to a job. TearDown also runs when an ASSERT ends a
// test early, so a pending stop cannot reach later tests, where it would make TraceProjection
// return nonzero.
class RayBackprojectionStop : public ::testing::Test {
 protected:
  void TearDown() override { ClearStop(); }
};

TEST_F(RayBackprojectionStop, AStopBeforeTheStartAddsNothing) {
  Scan scan;
  scan.p = 3;
  std::mt19937 rng(4);
  FillImages(scan, Values::kConstant, rng);
  const std::vector<RaySample> table = TableOf(scan);
  const std::vector<const int16_t*> images = ImagesOf(scan);
  Layout layout;
  layout.workers = 3;
  RayBackprojection job(ParamsOf(scan, table, images, DefaultRaySimdTarget(), layout));
  ASSERT_TRUE(job.Allocate());
  std::vector<int32_t> volume(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  // Requested after Allocate and before any thread exists, so each worker meets the stop from its
  // very beginning and the outcome does not depend on timing.
  RequestStop();
  RunWorkers(job, layout.workers, volume.data());
  EXPECT_EQ(job.ProjectionsDone(), 0);
  EXPECT_TRUE(std::all_of(volume.begin(), volume.end(), [](int32_t v) { return v == 0; }));
}

// A stop while the workers run ends all of them, however far they got; what
// they added by then stays, and a job that got through adds everything.
TEST_F(RayBackprojectionStop, AStopWhileRunningEndsEveryWorker) {
  Scan scan;
  scan.pw = 24;
  scan.ph = 24;
  scan.n = 32;
  scan.p = 40;
  scan.setup.proj_screen_size_v = scan.setup.proj_screen_size_u;
  std::mt19937 rng(8);
  FillImages(scan, Values::kUniform, rng);
  const std::vector<RaySample> table = TableOf(scan);
  const std::vector<const int16_t*> images = ImagesOf(scan);
  Layout layout;
  layout.workers = 3;
  layout.store_walks = 600;  // many batches
  layout.chunk_rays = 64;
  RayBackprojection job(ParamsOf(scan, table, images, DefaultRaySimdTarget(), layout));
  ASSERT_TRUE(job.Allocate());
  std::vector<int32_t> volume(static_cast<size_t>(scan.n) * scan.n * scan.n, 0);
  // Waits for the first projection to start, so the stop falls into a running job. The workers
  // start on the main thread after this one is created, which is why it yields in a loop until
  // then.
  std::thread stopper([&job] {
    while (job.ProjectionsStarted() < 1) std::this_thread::yield();
    RequestStop();
  });
  RunWorkers(job, layout.workers, volume.data());
  // Joining here ensures that the stop has been requested before ClearStop below; a late request
  // would otherwise hit the tracing in Oracle.
  stopper.join();
  EXPECT_LE(job.ProjectionsDone(), job.ProjectionCount());
  // The workers may finish before they notice the stop. Only then is the volume fully determined
  // and worth comparing; for a partial job the test asks only that all workers return.
  if (job.ProjectionsDone() == job.ProjectionCount()) {
    ClearStop();
    EXPECT_EQ(volume, Oracle(scan));
  }
}

TEST(RayBackprojection, StorageDoesNotGrowWithTheVolumeAndBarelyWithTheWorkers) {
  // The job is allocated but never run, so one table entry and a null image can stand for 512 *
  // 512 rays and 360 projections.
  std::vector<RaySample> table(1);
  const int16_t* images[1] = {nullptr};
  RayBackprojectionParams params;
  params.table = table.data();
  params.images = images;
  params.columns = 512;
  params.rows = 512;
  params.projections_used = 360;
  params.target = RaySimdTarget::kScalar;
  size_t one_worker = 0;
  for (const int n : {64, 400}) {
    for (const int workers : {1, 2, 7}) {
      params.n = n;
      params.workers = workers;
      RayBackprojection job(params);
      ASSERT_TRUE(job.Allocate());
      // The list of workers has to begin with 1, because the later counts are measured against
      // this value for the same n.
      if (workers == 1) one_worker = job.StorageBytes();
      // The walk store and one set-up chunk per worker: 16 MiB and a little.
      EXPECT_LE(job.StorageBytes(), size_t{17} << 20) << n << " " << workers;
      // The subtraction is unsigned: storage below that of one worker would wrap to a huge number
      // and fail too. Two workers may therefore take between 0 and 1 MiB more than one.
      EXPECT_LE(job.StorageBytes() - one_worker,
                static_cast<size_t>(workers - 1) * (size_t{1} << 20));
    }
  }
}

// The ray kernel takes the target every kernel takes (platform/simd_target.h,
// which VARNOCK_SIMD or a test forces), lowered to one it was built for.
TEST(RaySimdTargets, FollowTheForcedSimdTarget) {
  const std::vector<RaySimdTarget> supported = SupportedRaySimdTargets();
  ASSERT_FALSE(supported.empty());
  EXPECT_EQ(supported.front(), RaySimdTarget::kScalar);
  for (const SimdTarget t : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(t));
    RaySimdTarget expected = RaySimdTarget::kScalar;
    // Picks the highest supported target that is not above the forced one. Taking the last match
    // works only because the supported list is in ascending order.
    for (const RaySimdTarget s : supported) {
      if (static_cast<int>(s) <= static_cast<int>(t)) expected = s;
    }
    EXPECT_EQ(DefaultRaySimdTarget(), expected) << SimdTargetName(t);
  }
  ForceSimdTarget(SimdTarget::kScalar);
  EXPECT_EQ(DefaultRaySimdTarget(), RaySimdTarget::kScalar);
  ResetSimdTarget();
  // Expecting supported.back() relies on AvailableSimdTargets listing its highest target first,
  // the opposite order to the ray targets, which begin with kScalar.
  ForceSimdTarget(AvailableSimdTargets().front());
  EXPECT_EQ(DefaultRaySimdTarget(), supported.back());
  // Drops the forced target, which would otherwise stay in effect for tests that use
  // DefaultRaySimdTarget later in the same process.
  ResetSimdTarget();
}

}  // namespace
}  // namespace varnock
