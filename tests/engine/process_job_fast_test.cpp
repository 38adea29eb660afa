// The processing job on the fast kernels against the straightforward
// drivers, bit for bit: random scans (geometry, shifts, axis tilt, odd and
// tiny sizes, decimation, multisample factors, values up to the int16
// limits), 1 to 7 threads, on every SIMD target this machine runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/backprojection.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using test_support::SetWorkingImage;

struct Scan {
  int count = 0, width = 0, height = 0;
  int n = 0;
  int vol_mode = 1;
  int multisample = 1;
  int decimation = 1;
  int threads = 1;
  std::string Describe() const {
    return "mode " + std::to_string(vol_mode) + ", " + std::to_string(count) + " x " +
           std::to_string(width) + " x " + std::to_string(height) + " -> " + std::to_string(n) +
           "^3, M " + std::to_string(multisample) + ", D " + std::to_string(decimation) + ", " +
           std::to_string(threads) + " threads";
  }
};

// A random scan, installed in the engine. Values: mostly moderate noise of
// both signs, with runs at the int16 limits.
Scan InstallRandomScan(std::mt19937& rng, int vol_mode) {
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  Scan scan;
  scan.vol_mode = vol_mode;
  scan.count = uniform(1, 9);
  scan.width = uniform(1, 3) == 1 ? uniform(1, 4) : uniform(5, 37);
  scan.height = uniform(1, 3) == 1 ? uniform(1, 4) : uniform(5, 37);
  scan.n = uniform(1, 4) == 1 ? uniform(1, 5) : uniform(6, 41);
  scan.decimation = uniform(1, 3) == 1 ? uniform(2, 10) : 1;
  // Multisample: 1..10 for rays (fewer rays on larger detectors), nearest or
  // linear for voxels.
  if (vol_mode == 0) {
    const int side = std::max(scan.width, scan.height);
    scan.multisample = uniform(1, std::max(1, std::min(10, 80 / side)));
  } else {
    scan.multisample = uniform(1, 2);
  }
  scan.threads = uniform(1, 7);

  InstallProjections(scan.count, scan.width, scan.height);
  const int16_t extremes[] = {32767, -32768, 32766, -32767};
  for (int p = 0; p < scan.count; ++p) {
    std::vector<int16_t> image(static_cast<size_t>(scan.width) * scan.height);
    const bool extreme = uniform(1, 3) == 1;
    for (int16_t& v : image) {
      v = extreme && uniform(1, 3) > 1 ? extremes[uniform(0, 3)]
                                       : static_cast<int16_t>(uniform(-2000, 2000));
    }
    SetWorkingImage(p, image);
  }
  BackprojectionSetup& s = GetEngineData().setup;
  s.vol_size = scan.n;
  s.vol_mode = vol_mode;
  s.multisample = scan.multisample;
  s.decimation = scan.decimation;
  s.proj_source_screen_dist = static_cast<float>(real(150.0, 400.0));
  s.proj_screen_dist = static_cast<float>(real(20.0, 140.0));
  s.proj_screen_size_u = static_cast<float>(real(10.0, 60.0));
  s.proj_voxel_side = static_cast<float>(real(3.0, 25.0));
  s.proj_shift_u = static_cast<float>(uniform(1, 2) == 1 ? 0.0 : real(-0.5, 0.5));
  s.proj_shift_v = static_cast<float>(uniform(1, 2) == 1 ? 0.0 : real(-0.5, 0.5));
  s.angle_w_dev = static_cast<float>(uniform(1, 2) == 1 ? 0.0 : real(-8.0, 8.0));
  s.angle_initial = static_cast<float>(real(-30.0, 30.0));
  s.angle_step = static_cast<float>(360.0 / scan.count * real(0.7, 1.0));
  s.angle_max = 360.0f;
  return scan;
}

std::vector<int32_t> PublishedVolume() {
  std::vector<int32_t> values;
  VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent);
  if (lock.held()) {
    const VoxelVolume& volume = Volume();
    values.assign(volume.data.get(),
                  volume.data.get() + static_cast<size_t>(volume.size) * volume.size * volume.size);
  }
  return values;
}

class ProcessJobFastTest : public testing::EngineStateTest {
 protected:
  void TearDown() override {
    ResetSimdTarget();
    testing::EngineStateTest::TearDown();
  }

  // Runs the fast and the reference driver of the installed scan and
  // compares their final volumes.
  static void ExpectSameVolume(const Scan& scan, const std::string& target) {
    ProcessJobParams params;
    params.thread_count = scan.threads;
    const bool voxel = scan.vol_mode != 0;
    ASSERT_EQ(voxel ? RunVoxelDrivenReference(params) : RunRayDrivenReference(params), 0);
    const std::vector<int32_t> expected = PublishedVolume();
    ASSERT_EQ(voxel ? RunVoxelDriven(params) : RunRayDriven(params), 0);
    const std::vector<int32_t> actual = PublishedVolume();
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i], expected[i])
          << "voxel " << i << ", " << scan.Describe() << ", " << target;
    }
  }
};

TEST_F(ProcessJobFastTest, RandomScansGiveTheReferenceVolumeOnEveryTarget) {
  std::mt19937 rng(20261216);
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (int round = 0; round < 6; ++round) {
      for (int vol_mode : {0, 1}) {
        const Scan scan = InstallRandomScan(rng, vol_mode);
        ExpectSameVolume(scan, SimdTargetName(target));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The cases the random ones may miss: one voxel, one pixel, a volume one
// short of and one past the slab and vector widths, more threads than items,
// every projection left out by the decimation but the first.
TEST_F(ProcessJobFastTest, EdgeSizesGiveTheReferenceVolume) {
  struct Case {
    int count, width, height, n, multisample, decimation, threads;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 1, 1, 3},   {3, 2, 3, 2, 2, 1, 7},     {5, 17, 9, 15, 1, 1, 2},
      {5, 17, 9, 17, 2, 1, 2}, {7, 33, 31, 33, 1, 10, 4}, {9, 8, 8, 31, 10, 2, 5},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    for (int vol_mode : {0, 1}) {
      // A random scan of the case's sizes.
      InstallRandomScan(rng, vol_mode);
      Scan scan;
      scan.vol_mode = vol_mode;
      scan.count = c.count;
      scan.width = c.width;
      scan.height = c.height;
      scan.n = c.n;
      scan.multisample = vol_mode == 0 ? c.multisample : 1 + (c.multisample % 2);
      scan.decimation = c.decimation;
      scan.threads = c.threads;
      InstallProjections(c.count, c.width, c.height);
      for (int p = 0; p < c.count; ++p) {
        std::vector<int16_t> image(static_cast<size_t>(c.width) * c.height);
        for (size_t i = 0; i < image.size(); ++i) {
          image[i] = static_cast<int16_t>((i * 7919 + static_cast<size_t>(p) * 104729) % 3 == 0
                                              ? 32767
                                              : -32768 + static_cast<int>((i * 31) % 500));
        }
        SetWorkingImage(p, image);
      }
      BackprojectionSetup& s = GetEngineData().setup;
      s.vol_size = c.n;
      s.multisample = scan.multisample;
      s.decimation = c.decimation;
      s.angle_step = 360.0f / static_cast<float>(c.count);
      ExpectSameVolume(scan, SimdTargetName(ActiveSimdTarget()));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace varnock
