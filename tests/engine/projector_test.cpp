// The matched projector pairs (bilinear and footprint): the fast forward projection and
// backprojection against their straightforward references on every SIMD
// target, the adjoint identity <A x, y> = <x, A^T y> on random volumes,
// images and geometries, and the same bytes for any thread count.
#include "engine/projector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "tests/engine/fdk_support.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

// The tests here share one pattern: a random or hand-made geometry goes through MakeProjector, and
// the volumes and images are sized from the resulting projector rather than from the geometry. All
// random values come through the base class's Pick.
class ProjectorTest : public testing::RandomKernelTest<2424> {
 public:
  int Draw(int lo, int hi) { return Pick(lo, hi); }
  // The result lies on a grid of (hi - lo) / 1e5: with lo 2.0 and hi 9.0, a pick of 50000 gives
  // 5.5.
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Pick(0, 100000) / 1e5; }

  // A random geometry as the scan record holds it: tilted axis, shifted
  // principal point and focus, uneven angles over short or long arcs,
  // detectors from coarse to fine, sometimes the cube reaching the focus.
  FdkGeometry RandomGeometry() {
    FdkGeometry g;
    g.n = Draw(1, 19);
    g.width = Draw(2, 23);
    g.height = Draw(2, 23);
    // Lengths are in half cube edges, so the cube spans -1 to 1 and its vertical edges circle the
    // axis at sqrt(2), about 1.414. A distance between 1.05 and 1.6 can therefore put the focus
    // inside the circle the corners sweep, while 2.0 and more keeps it clear.
    g.scd = Draw(0, 5) == 0 ? Uniform(1.05, 1.6) : Uniform(2.0, 9.0);
    g.sdd = g.scd * Uniform(1.1, 2.5);
    // Width of the cube, 2, magnified from the axis onto the detector. The factors below then make
    // the detector cover from a quarter of that shadow to four times it, so truncated and mostly
    // empty views both occur. For scd 4 and sdd 8 the shadow is 4, and a factor of 0.25 over 20
    // columns gives pixels of 0.05.
    const double shadow = 2.0 * g.sdd / g.scd;
    g.pixel_u = shadow * Uniform(0.25, 4.0) / g.width;
    g.pixel_v = shadow * Uniform(0.25, 4.0) / g.height;
    g.focus_z = Draw(0, 2) == 0 ? 0.0 : Uniform(-0.3, 0.3);
    g.center_u = g.width * Uniform(0.1, 0.9);
    g.center_v = g.height * Uniform(0.3, 0.7);
    if (Draw(0, 2) == 0) {
      // In radians, so at most about 3.4 degrees either way. Sine and cosine must come from the
      // same angle to describe a rotation.
      const double psi = Uniform(-0.06, 0.06);
      g.tilted = true;
      g.sin_psi = std::sin(psi);
      g.cos_psi = std::cos(psi);
    }
    const int count = Draw(1, 9);
    // Up to 7.0 radians, more than a full turn of about 6.283, so some scans overlap themselves.
    // The jitter of 0.2 can exceed the step between angles (0.3 / 9 is about 0.033), so the angles
    // need not ascend.
    const double arc = Uniform(0.3, 7.0);
    for (int k = 0; k < count; ++k) {
      g.projection.push_back(k);
      g.angle.push_back(static_cast<float>(arc * k / count + Uniform(-0.2, 0.2)));
    }
    g.angle_weight = 0.1;
    return g;
  }

  std::vector<float> RandomVolume(const Projector& p) {
    std::vector<float> v(static_cast<size_t>(p.volume_size()));
    // Exact zeros are mixed in among values of both signs, so empty voxels are covered as well.
    for (float& x : v) x = Draw(0, 4) == 0 ? 0.0f : static_cast<float>(Uniform(-1.0, 1.0));
    return v;
  }

  // Projection-space data: random inside, zero on the border.
  std::vector<std::vector<float>> RandomImages(const Projector& p) {
    std::vector<std::vector<float>> images;
    const int stride = FdkFilteredStride(p.width());
    for (int k = 0; k < p.count(); ++k) {
      std::vector<float> image(static_cast<size_t>(p.image_size()), 0.0f);
      for (int i = 0; i < p.height(); ++i) {
        for (int j = 0; j < p.width(); ++j) {
          // The image has a border around the detector, which moves pixel (i, j) one row down and
          // one column right: pixel (0, 0) sits at stride + 1. The adjoint test sums over inner
          // pixels only, so a nonzero border value could enter one side of the identity and not
          // the other.
          image[static_cast<size_t>((i + 1) * stride + j + 1)] =
              static_cast<float>(Uniform(-1.0, 1.0));
        }
      }
      images.push_back(std::move(image));
    }
    return images;
  }
};

// The pointers refer to the storage of the images themselves, so the images must outlive the table
// and must not be resized while it is in use.
std::vector<float*> Table(std::vector<std::vector<float>>& images) {
  std::vector<float*> table;
  for (auto& image : images) table.push_back(image.data());
  return table;
}

// One zeroed image per projection, border included.
std::vector<std::vector<float>> Blank(const Projector& p) {
  return std::vector<std::vector<float>>(static_cast<size_t>(p.count()),
                                         std::vector<float>(static_cast<size_t>(p.image_size())));
}

// The items on two threads, taken from a shared counter.
ParallelItems TwoThreads() {
  return [](int items, const std::function<void(int, int)>& body) {
    // The counter belongs to one call, so each parallel run starts again at item 0. The workers
    // hold references to it and to the body, which requires OnThreads to return only after both
    // have finished.
    std::atomic<int> next{0};
    test_support::OnThreads(2, [&](int worker) {
      // Each fetch_add returns a different index, so no item runs twice, but which worker gets
      // which item can change from run to run. A worker stops at its first index past the end.
      for (int i = next.fetch_add(1); i < items; i = next.fetch_add(1)) body(worker, i);
    });
  };
}

double Dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  // The cast applies before the product, so both the product and the sum are in double and the
  // float inputs add no rounding here. The length comes from a; b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

double MaxAbs(const std::vector<std::vector<float>>& images) {
  double m = 0.0;
  for (const auto& image : images)
    for (const float v : image) m = std::max(m, static_cast<double>(std::abs(v)));
  return m;
}

std::string Describe(const FdkGeometry& g) {
  return "n " + std::to_string(g.n) + ", detector " + std::to_string(g.width) + "x" +
         std::to_string(g.height) + ", scd " + std::to_string(g.scd) + ", projections " +
         std::to_string(g.used_count()) + (g.tilted ? ", tilted" : "");
}

TEST_F(ProjectorTest, FastPairMatchesTheReferencesOnEveryTarget) {
  for (int trial = 0; trial < 80; ++trial) {
    Projector p;
    std::string error;
    // Even trials use the bilinear pair and odd ones the footprint pair, 40 of each.
    ASSERT_EQ(MakeProjector(RandomGeometry(), &p, &error, trial % 2 == 1), 0) << error;
    SCOPED_TRACE(Describe(p.geometry) + (p.footprint ? ", footprint" : ""));
    const std::vector<float> volume = RandomVolume(p);
    std::vector<std::vector<float>> images = RandomImages(p);
    std::vector<std::vector<float>> forward_ref = Blank(p);
    for (int k = 0; k < p.count(); ++k)
      ForwardProjectReference(p, volume.data(), k, forward_ref[static_cast<size_t>(k)].data());
    std::vector<float> back_ref(volume.size());
    const std::vector<float*> image_table = Table(images);
    // The reference takes the plain images, while the fast backprojection below takes images that
    // went through WeightImage. The comparison therefore covers the weighting too.
    BackprojectReference(p, image_table.data(), back_ref.data());
    // Relative to the largest reference value over all projections: a peak of 0.5 allows 1e-5. The
    // floor of 1e-3 keeps the tolerance above zero when the volume misses the detector.
    const double forward_tolerance = 2e-5 * std::max(MaxAbs(forward_ref), 1e-3);
    double back_max = 1e-3;
    for (const float v : back_ref) back_max = std::max(back_max, static_cast<double>(std::abs(v)));
    std::vector<std::vector<float>> first_forward;
    testing::PerSimdTarget targets;
    targets.ForEach([&](SimdTarget) {
      std::vector<std::vector<float>> forward = Blank(p);
      const std::vector<float*> table = Table(forward);
      // A failed ASSERT in the lambda leaves only the lambda, not the whole test.
      ASSERT_EQ(ForwardProject(p, volume.data(), table.data(), SerialItems()), 0);
      for (int k = 0; k < p.count(); ++k) {
        for (size_t i = 0; i < forward[static_cast<size_t>(k)].size(); ++i) {
          ASSERT_NEAR(forward[static_cast<size_t>(k)][i], forward_ref[static_cast<size_t>(k)][i],
                      forward_tolerance)
              << "projection " << k << " value " << i;
        }
      }
      // The first target sets the pattern and the later ones must equal it exactly, which is
      // stricter than the tolerance against the reference. The backprojection is held to its
      // tolerance only.
      if (first_forward.empty()) first_forward = forward;
      EXPECT_EQ(forward, first_forward) << "the forward projection differs between targets";
      // WeightImage overwrites its input here, so each target works on a fresh copy; weighting the
      // originals would apply the weights again for the next target.
      std::vector<std::vector<float>> weighted = images;
      for (auto& image : weighted) WeightImage(p, image.data(), image.data());
      const std::vector<float*> weighted_table = Table(weighted);
      std::vector<float> back(volume.size());
      Backproject(p, weighted_table.data(), back.data(), SerialItems(), 1);
      for (size_t i = 0; i < back.size(); ++i)
        ASSERT_NEAR(back[i], back_ref[i], 2e-5 * back_max) << "voxel " << i;
    });
  }
}

// Untilted scans whose row step per plane gives runs of every length the
// forward projection sums (from one plane per row to seven, and steps at
// and past one row per plane), with the columns leaving the detector above
// and below: the same as the reference on every target.
TEST_F(ProjectorTest, ForwardProjectionMatchesTheReferenceForEveryRowStep) {
  const double steps[] = {0.15, 0.3, 0.45, 0.6, 0.95, 0.985, 0.995, 1.3};
  for (const double dv : steps) {
    FdkGeometry g;
    g.n = 24;
    g.width = 20;
    g.height = 14;
    g.scd = 4.0;
    g.sdd = 8.0;
    // The detector is 1.2 times as wide as the cube's shadow at the axis: 4 times 1.2 over 20
    // columns gives 0.24.
    g.pixel_u = 2.0 * g.sdd / g.scd * 1.2 / g.width;
    // Row step per plane at the axis: (2 / n) sdd / (pixel_v scd).
    g.pixel_v = (2.0 / g.n) * g.sdd / (dv * g.scd);
    g.center_u = g.width * 0.45;
    g.center_v = g.height * 0.55;
    g.focus_z = 0.05;
    for (int k = 0; k < 3; ++k) {
      g.projection.push_back(k);
      g.angle.push_back(static_cast<float>(0.4 + 2.1 * k));
    }
    Projector p;
    std::string error;
    ASSERT_EQ(MakeProjector(g, &p, &error), 0) << error;
    SCOPED_TRACE("row step " + std::to_string(dv));
    const std::vector<float> volume = RandomVolume(p);
    std::vector<std::vector<float>> reference = Blank(p);
    for (int k = 0; k < p.count(); ++k)
      ForwardProjectReference(p, volume.data(), k, reference[static_cast<size_t>(k)].data());
    const double tolerance = 2e-5 * std::max(MaxAbs(reference), 1e-3);
    testing::PerSimdTarget targets;
    targets.ForEach([&](SimdTarget) {
      std::vector<std::vector<float>> forward = Blank(p);
      const std::vector<float*> table = Table(forward);
      ASSERT_EQ(ForwardProject(p, volume.data(), table.data(), SerialItems()), 0);
      for (int k = 0; k < p.count(); ++k) {
        for (size_t i = 0; i < forward[static_cast<size_t>(k)].size(); ++i) {
          ASSERT_NEAR(forward[static_cast<size_t>(k)][i], reference[static_cast<size_t>(k)][i],
                      tolerance)
              << "projection " << k << " value " << i;
        }
      }
    });
  }
}

// <A x, y> = <x, A^T y> to float precision, on random geometries and on
// scans as setups describe them (shifts, tilt, uneven angle lists, short
// arcs, an offset detector).
TEST_F(ProjectorTest, BackprojectionIsTheAdjointOfTheForwardProjection) {
  std::vector<FdkGeometry> geometries;
  for (int trial = 0; trial < 30; ++trial) geometries.push_back(RandomGeometry());
  struct SetupCase {
    double shift_u, shift_v, tilt, arc;
    bool listed;
  };
  const SetupCase cases[] = {{0.0, 0.0, 0.0, 360.0, false},
                             {0.03, -0.02, 0.7, 360.0, false},
                             {0.0, 0.0, 0.0, 140.0, true},
                             {0.3, 0.0, 0.0, 360.0, false},
                             {-0.01, 0.04, -1.5, 220.0, true}};
  for (const SetupCase& c : cases) {
    const int count = 13, n = 17, size = 21;
    BackprojectionSetup setup = test_support::PhantomSetup(count, n);
    setup.proj_shift_u = static_cast<float>(c.shift_u);
    setup.proj_shift_v = static_cast<float>(c.shift_v);
    setup.angle_w_dev = static_cast<float>(c.tilt);
    setup.angle_step = static_cast<float>(c.arc / count);
    if (c.listed) {
      // The offset moves an entry by at most 0.3 of a step, so neighbours stay at least 0.4 of a
      // step apart and the list ascends although its spacing is uneven.
      for (int k = 0; k < count; ++k)
        setup.angle_list.push_back(c.arc * (k + 0.3 * std::sin(k * 1.7)) / count);
    }
    FdkGeometry g;
    std::string error;
    ASSERT_EQ(MakeFdkGeometry(setup, count, size, size, n, &g, &error), 0) << error;
    geometries.push_back(g);
  }
  for (const FdkGeometry& g : geometries)
    for (const bool footprint : {false, true}) {
      Projector p;
      std::string error;
      ASSERT_EQ(MakeProjector(g, &p, &error, footprint), 0) << error;
      SCOPED_TRACE(Describe(p.geometry) + (p.footprint ? ", footprint" : ""));
      // The projector works on the detector without the geometry's padding columns on either side,
      // so strides and loops below use p.width() and not g.width.
      EXPECT_EQ(p.width(), g.width - 2 * g.pad);
      const std::vector<float> x = RandomVolume(p);
      std::vector<std::vector<float>> y = RandomImages(p);
      std::vector<std::vector<float>> ax = Blank(p);
      const std::vector<float*> ax_table = Table(ax);
      ASSERT_EQ(ForwardProject(p, x.data(), ax_table.data(), TwoThreads()), 0);
      // Backproject expects weighted images, so that its result on them is A^T applied to the
      // plain y.
      for (auto& image : y) WeightImage(p, image.data(), image.data());
      const std::vector<float*> y_table = Table(y);
      std::vector<float> aty(x.size());
      Backproject(p, y_table.data(), aty.data(), TwoThreads(), 2);
      // Undo the weighting for <A x, y>: y was weighted in place.
      std::vector<std::vector<float>> plain = y;
      double left = 0.0, scale = 0.0;
      const int stride = FdkFilteredStride(p.width());
      for (int k = 0; k < p.count(); ++k) {
        for (int i = 0; i < p.height(); ++i) {
          for (int j = 0; j < p.width(); ++j) {
            const size_t at = static_cast<size_t>((i + 1) * stride + j + 1);
            // The weights are stored without a border, hence the plain row-major index beside the
            // bordered one above. Dividing by the weight recovers the plain y that the left side
            // needs.
            const double weight = p.pixel[static_cast<size_t>(i) * p.width() + j];
            const double yv = y[static_cast<size_t>(k)][at] / weight;
            left += static_cast<double>(ax[static_cast<size_t>(k)][at]) * yv;
            // The terms have both signs and can cancel, so the tolerance follows the sum of their
            // magnitudes: 3 and -2.999 leave 0.001, but the scale is 5.999.
            scale += std::abs(static_cast<double>(ax[static_cast<size_t>(k)][at]) * yv);
          }
        }
      }
      const double right = Dot(x, aty);
      EXPECT_NEAR(left, right, 1e-5 * std::max(scale, 1e-12))
          << "<Ax,y> " << left << " <x,A^T y> " << right;
    }
}

TEST_F(ProjectorTest, SameBytesForAnyThreadCount) {
  for (int trial = 0; trial < 16; ++trial) {
    FdkGeometry g = RandomGeometry();
    g.n = Draw(16, 40);
    // RandomGeometry has already filled both lists. They are replaced together so that they keep
    // equal lengths; the last of the 37 angles is 6.12, just short of a full turn.
    g.projection.clear();
    g.angle.clear();
    for (int k = 0; k < 37; ++k) {
      g.projection.push_back(k);
      g.angle.push_back(static_cast<float>(k * 0.17));
    }
    Projector p;
    std::string error;
    ASSERT_EQ(MakeProjector(g, &p, &error, trial % 2 == 1), 0) << error;
    const std::vector<float> x = RandomVolume(p);
    std::vector<std::vector<float>> serial = Blank(p), threaded = Blank(p);
    const std::vector<float*> serial_table = Table(serial), threaded_table = Table(threaded);
    ASSERT_EQ(ForwardProject(p, x.data(), serial_table.data(), SerialItems()), 0);
    ASSERT_EQ(ForwardProject(p, x.data(), threaded_table.data(), TwoThreads()), 0);
    EXPECT_EQ(serial, threaded);
    std::vector<float> back_serial(x.size()), back_threaded(x.size());
    // Both runs read the serial images, so a difference in the forward projection cannot show up
    // here as one in the backprojection. The images are left unweighted, as only equal input
    // matters.
    Backproject(p, serial_table.data(), back_serial.data(), SerialItems(), 1);
    Backproject(p, serial_table.data(), back_threaded.data(), TwoThreads(), 2);
    // Comparing bytes also tells 0 from -0, which a comparison of float values would not.
    EXPECT_EQ(std::memcmp(back_serial.data(), back_threaded.data(), sizeof(float) * x.size()), 0);
  }
}

// Projecting the phantom's ground truth against its analytic line integrals
// (pixel averages), where a voxel projects smaller than a pixel, as on the
// demo scan: the footprint pair's error is well below the bilinear pair's,
// whose one-pixel spread blurs the edges (measured: 3.5 % and 6.6 % of the
// data, the rest mostly the voxelised truth's own edges).
TEST(ProjectorModelTest, FootprintPairModelsLineIntegralsBetter) {
  const int n = 48, size = 48, count = 4;
  const BackprojectionSetup setup = test_support::PhantomSetup(count, n);
  const std::vector<float> measured = test_support::MakeFloatScan(setup, count, size, size, 4, 2);
  const std::vector<double> truth_density = test_support::GroundTruthDensity(n);
  const std::vector<float> truth(truth_density.begin(), truth_density.end());
  FdkGeometry g;
  std::string error;
  ASSERT_EQ(MakeFdkGeometry(setup, count, size, size, n, &g, &error), 0) << error;
  double rms[2] = {0.0, 0.0}, scale = 0.0;
  for (const bool footprint : {false, true}) {
    Projector p;
    ASSERT_EQ(MakeProjector(g, &p, &error, footprint), 0) << error;
    ASSERT_EQ(p.footprint, footprint);
    std::vector<std::vector<float>> images = Blank(p);
    const std::vector<float*> table = Table(images);
    ASSERT_EQ(ForwardProject(p, truth.data(), table.data(), SerialItems()), 0);
    const int stride = FdkFilteredStride(size);
    double sum = 0.0, sum_b = 0.0;
    for (int k = 0; k < count; ++k) {
      // The scan is indexed by the projection's number in the scan and has no border, unlike the
      // projected images.
      const float* b = &measured[static_cast<size_t>(size) * size * g.projection[k]];
      for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
          const double e = images[static_cast<size_t>(k)][(i + 1) * stride + j + 1] -
                           b[static_cast<size_t>(i) * size + j];
          sum += e * e;
          sum_b += static_cast<double>(b[static_cast<size_t>(i) * size + j]) *
                   b[static_cast<size_t>(i) * size + j];
        }
      }
    }
    // Root of the summed squares, without dividing by the pixel count: only ratios are used, where
    // the count would cancel.
    rms[footprint ? 1 : 0] = std::sqrt(sum);
    scale = std::sqrt(sum_b);
  }
  std::printf("relative error of A x_true: bilinear %.4f, footprint %.4f\n", rms[0] / scale,
              rms[1] / scale);
  // The measured errors give a ratio of about 0.53, and 3.5 % against the 5 % limit below, so both
  // bounds leave a little room.
  EXPECT_LT(rms[1], 0.6 * rms[0]);
  EXPECT_LT(rms[1], 0.05 * scale);
}

}  // namespace
}  // namespace varnock
