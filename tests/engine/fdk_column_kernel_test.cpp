// The column kernel of the FDK backprojection against the row kernel, its
// reference, on every SIMD target: random geometries (tilted axis, shifted
// principal point and focus, uneven angles, detectors from coarse to fine so
// that both of the kernel's ways run, the cube reaching behind the focus),
// odd sizes, random cuts into slab items and runs of projections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "tests/support/simd_targets.h"

namespace varnock {
namespace {

class FdkColumnKernelTest : public testing::RandomKernelTest<2121> {
 public:
  int Draw(int lo, int hi) { return Pick(lo, hi); }
};

struct Scan {
  FdkGeometry geometry;
  std::vector<std::vector<float>> images;  // filtered, padded layout with a zero border
  std::vector<const float*> table;
};

class RandomScan {
 public:
  explicit RandomScan(FdkColumnKernelTest* test) : test_(test) {}

  double Uniform(double lo, double hi) { return lo + (hi - lo) * test_->Draw(0, 100000) / 1e5; }

  Scan Make() {
    Scan scan;
    FdkGeometry& g = scan.geometry;
    g.n = test_->Draw(1, 37);
    g.width = test_->Draw(2, 41);
    g.height = test_->Draw(2, 41);
    g.scd = test_->Draw(0, 5) == 0 ? Uniform(1.05, 1.6) : Uniform(2.0, 9.0);
    g.sdd = g.scd * Uniform(1.1, 2.5);
    // The cube's shadow covers from a quarter to four times the detector.
    const double shadow = 2.0 * g.sdd / g.scd;
    g.pixel_u = shadow * Uniform(0.25, 4.0) / g.width;
    g.pixel_v = shadow * Uniform(0.25, 4.0) / g.height;
    g.focus_z = test_->Draw(0, 2) == 0 ? 0.0 : Uniform(-0.3, 0.3);
    g.center_u = g.width * Uniform(0.3, 0.7);
    g.center_v = g.height * Uniform(0.3, 0.7);
    if (test_->Draw(0, 2) == 0) {
      const double psi = Uniform(-0.06, 0.06);
      g.tilted = true;
      g.sin_psi = std::sin(psi);
      g.cos_psi = std::cos(psi);
    }
    const int count = test_->Draw(1, 9);
    for (int k = 0; k < count; ++k) {
      g.projection.push_back(k);
      g.angle.push_back(static_cast<float>(Uniform(-4.0, 10.0)));
    }
    g.angle_weight = 0.1;
    const int stride = FdkFilteredStride(g.width);
    for (int k = 0; k < count; ++k) {
      std::vector<float> image(static_cast<size_t>(FdkFilteredSize(g.width, g.height)), 0.0f);
      for (int i = 0; i < g.height; ++i) {
        for (int j = 0; j < g.width; ++j) {
          image[static_cast<size_t>((i + 1) * stride + j + 1)] =
              static_cast<float>(Uniform(-1.0, 1.0));
        }
      }
      scan.images.push_back(std::move(image));
    }
    for (const auto& image : scan.images) scan.table.push_back(image.data());
    return scan;
  }

 private:
  FdkColumnKernelTest* test_;
};

std::string Describe(const FdkGeometry& g) {
  return "n " + std::to_string(g.n) + ", detector " + std::to_string(g.width) + "x" +
         std::to_string(g.height) + ", scd " + std::to_string(g.scd) + ", pitch " +
         std::to_string(g.pixel_u) + " x " + std::to_string(g.pixel_v) + ", projections " +
         std::to_string(g.used_count()) + (g.tilted ? ", tilted" : "");
}

std::vector<float> RowsReference(const Scan& scan) {
  const FdkGeometry& g = scan.geometry;
  std::vector<float> volume(static_cast<size_t>(g.n) * g.n * g.n, 0.0f);
  BackprojectFdkSlabRows(g, 0, g.n, 0, g.used_count(), scan.table.data(), volume.data());
  return volume;
}

// The whole volume in random slab items, each into a buffer of its own
// planes, and random runs of projections.
std::vector<float> CutRun(const Scan& scan, FdkColumnKernelTest* test) {
  const FdkGeometry& g = scan.geometry;
  const size_t plane = static_cast<size_t>(g.n) * g.n;
  std::vector<float> volume(plane * g.n, 0.0f);
  for (int z0 = 0; z0 < g.n;) {
    const int z1 = std::min(g.n, z0 + test->Draw(1, g.n));
    std::vector<float> slab(plane * (z1 - z0), 0.0f);
    for (int first = 0; first < g.used_count();) {
      const int count = std::min(g.used_count() - first, test->Draw(1, 4));
      BackprojectFdkSlab(g, z0, z1, first, count, scan.table.data() + first, slab.data(), z0);
      first += count;
    }
    std::copy(slab.begin(), slab.end(), volume.begin() + static_cast<ptrdiff_t>(plane * z0));
    z0 = z1;
  }
  return volume;
}

TEST_F(FdkColumnKernelTest, MatchesTheRowKernelOnEveryTarget) {
  RandomScan random(this);
  for (int trial = 0; trial < 60; ++trial) {
    const Scan scan = random.Make();
    SCOPED_TRACE(Describe(scan.geometry));
    const std::vector<float> reference = RowsReference(scan);
    float lo = 0.0f, hi = 0.0f;
    for (const float v : reference) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const float tolerance = 1e-4f * std::max(hi - lo, 1e-3f);
    const size_t voxels = reference.size();
    std::vector<float> first_target;
    testing::PerSimdTarget targets;
    targets.ForEach([&](SimdTarget) {
      std::vector<float> whole(voxels, 0.0f);
      BackprojectFdkSlab(scan.geometry, 0, scan.geometry.n, 0, scan.geometry.used_count(),
                         scan.table.data(), whole.data());
      for (size_t i = 0; i < voxels; ++i) {
        ASSERT_NEAR(whole[i], reference[i], tolerance) << "voxel " << i;
      }
      // Any cut gives the same bytes, and so does every target.
      const std::vector<float> cut = CutRun(scan, this);
      EXPECT_EQ(std::memcmp(cut.data(), whole.data(), sizeof(float) * voxels), 0);
      if (first_target.empty()) first_target = whole;
      EXPECT_EQ(std::memcmp(first_target.data(), whole.data(), sizeof(float) * voxels), 0);
    });
  }
}

}  // namespace
}  // namespace varnock
