// The column kernel of the FDK backprojection against the row kernel, its
// reference, on every SIMD target: random geometries (tilted axis, shifted
// principal point and focus, uneven angles, detectors from coarse to fine so
// that both of the kernel's ways run, the cube reaching behind the focus),
// odd sizes, random cuts into slab items and runs of projections. And deep
// columns (hundreds of planes) of a tile, several projections a call, the
// same from the transposed copies as by gathers.
#include "engine/fdk_column_kernel.h"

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

// Columns of several hundred planes, a few projections a call: the way
// through the transposed copies (blended a chunk of planes at a time, the
// projections of a call in one pass) gives the same bytes as gathering
// every projection alone from the images, on every target.
TEST_F(FdkColumnKernelTest, DeepColumnsTakeTheSameValuesFromTheCopiesAsByGathers) {
  constexpr int kWidth = 23, kHeight = 720;
  const int stride = FdkFilteredStride(kWidth);
  const int columns = kWidth + 3, rows = kHeight + 3;
  const int column_stride = rows + kFdkColumnSlack;
  std::vector<std::vector<float>> images, copies;
  std::vector<FdkTileProjection> projections;
  for (int k = 0; k < kFdkTileGroup; ++k) {
    std::vector<float> image(static_cast<size_t>(FdkFilteredSize(kWidth, kHeight)), 0.0f);
    for (int i = 0; i < kHeight; ++i) {
      for (int j = 0; j < kWidth; ++j) {
        image[static_cast<size_t>((i + 1) * stride + j + 1)] = Draw(-1000, 1000) / 1000.0f;
      }
    }
    std::vector<float> copy(static_cast<size_t>(columns) * column_stride, 0.0f);
    for (int c = 0; c < columns; ++c) {
      for (int r = 0; r < rows; ++r) {
        copy[static_cast<size_t>(c) * column_stride + r] =
            image[static_cast<size_t>(r) * stride + c];
      }
    }
    images.push_back(std::move(image));
    copies.push_back(std::move(copy));
  }
  for (int trial = 0; trial < 6; ++trial) {
    const int count = 1 + trial % kFdkTileGroup;
    const int z_begin = Draw(0, 9), z_end = z_begin + Draw(300, 600);
    const int x_count = Draw(1, kFdkTileColumns);
    projections.assign(static_cast<size_t>(count), FdkTileProjection{});
    for (int k = 0; k < count; ++k) {
      FdkTileProjection& p = projections[static_cast<size_t>(k)];
      p.image = images[static_cast<size_t>(k)].data();
      p.stride = stride;
      p.u_max = kWidth;
      p.v_max = kHeight;
      // Depths about 10, the columns' detector positions within the image
      // and row steps of 0.6 to 0.99 pixels per plane.
      p.t0 = 9.0f + Draw(0, 1000) / 500.0f;
      p.dt = Draw(-100, 100) / 5000.0f;
      p.l0 = Draw(-1000, 1000) / 1000.0f;
      p.dl = Draw(-100, 100) / 1000.0f;
      p.ku = 6.0f;
      p.cu = kWidth * 0.5f;
      p.kv0 = 0.0f;
      p.kvz = 6.0f + Draw(0, 1000) / 300.0f;
      p.cv = 2.0f + Draw(0, 1000) / 200.0f;
      p.scd = 10.0f;
      p.columns = copies[static_cast<size_t>(k)].data();
      p.column_stride = column_stride;
      p.row_lo = 0;
      p.row_hi = rows - 1;
    }
    SCOPED_TRACE("projections " + std::to_string(count) + ", planes " + std::to_string(z_begin) +
                 " .. " + std::to_string(z_end - 1) + ", columns " + std::to_string(x_count));
    const int acc_stride = (z_end - z_begin + 15) / 16 * 16 + 16;
    std::vector<float> start(static_cast<size_t>(kFdkTileColumns) * acc_stride);
    for (float& v : start) v = Draw(-1000, 1000) / 100.0f;
    testing::PerSimdTarget targets;
    targets.ForEach([&](SimdTarget) {
      std::vector<float> copied = start, gathered = start;
      std::vector<const FdkTileProjection*> group;
      for (const FdkTileProjection& p : projections) group.push_back(&p);
      AddFdkTiles(group.data(), count, 0, x_count, z_begin, z_end, copied.data(), acc_stride);
      for (FdkTileProjection p : projections) {
        p.columns = nullptr;
        AddFdkTile(p, 0, x_count, z_begin, z_end, gathered.data(), acc_stride);
      }
      for (int i = 0; i < x_count; ++i) {
        const size_t at = static_cast<size_t>(i) * acc_stride;
        const int depth = z_end - z_begin;
        ASSERT_EQ(std::memcmp(copied.data() + at, gathered.data() + at, sizeof(float) * depth), 0)
            << "column " << i;
        ASSERT_NE(std::memcmp(start.data() + at, gathered.data() + at, sizeof(float) * depth), 0)
            << "column " << i;
      }
    });
  }
}

}  // namespace
}  // namespace varnock
