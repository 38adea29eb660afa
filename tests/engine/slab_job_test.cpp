// Slab reconstruction: the planes of every slab, summed on their own and
// mapped with the merged range, are the planes of the whole run, bit for
// bit, for both integer modes and the FDK method; and the range summary
// maps values exactly as NormaliseVolume does.
#include "engine/slab_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "engine/fdk_job.h"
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

TEST(SlabSplitTest, SlabsCoverThePlanesInOrderAndDifferByOnePlaneAtMost) {
  const int cases[][2] = {{13, 1}, {13, 2}, {13, 3}, {13, 13}, {1024, 7}, {5, 9}, {64, 64}};
  for (const auto& c : cases) {
    const int n = c[0], k = c[1];
    const int slabs = std::min(k, n);
    int next = 0, smallest = n, largest = 0;
    for (int i = 0; i < slabs; ++i) {
      const SlabPlanes planes = SplitPlanes(n, k, i);
      EXPECT_EQ(planes.z_begin, next) << n << " / " << k << ", slab " << i;
      next = planes.z_end;
      smallest = std::min(smallest, planes.count());
      largest = std::max(largest, planes.count());
    }
    EXPECT_EQ(next, n) << n << " / " << k;
    EXPECT_LE(largest - smallest, 1) << n << " / " << k;
  }
  // The fewest slabs of at most so many planes.
  EXPECT_EQ(SlabsForPlanes(1024, 150), 7);
  EXPECT_EQ(SlabsForPlanes(1024, 1024), 1);
  EXPECT_EQ(SlabsForPlanes(1024, 0), 1024);
  EXPECT_EQ(SlabsForPlanes(13, 4), 4);
  EXPECT_LE(SplitPlanes(13, SlabsForPlanes(13, 4), 0).count(), 4);
}

// Values mapped slab by slab with the merged summary against
// NormaliseVolume on all of them, for cut points that split the values
// into 1, 2 and 3 pieces.
TEST(SlabRangeTest, MergedSummariesMapExactlyAsNormaliseVolume) {
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  const std::vector<std::vector<int32_t>> cases = {
      {0, 4096},                                         // 0, 256
      {0, 1000},                                         // 0, 255
      {7, 7, 7, 7},                                      // all equal: zeros
      {-5, 123456, 524288, 3},                           // range just at 2^19: no shift
      {-1, 524288, 17},                                  // 2^19 + 1: one shift
      {kMin, kMax, 0, -1, 1, 65536},                     // the whole int32 range: two shifts
      {kMin, -(1 << 30) - 5, kMin + 1},                  // all below the max start value
      {(1 << 30) + 7, kMax, (1 << 30) + 1000},           // all above the min start value
      {(1 << 30) + 7, (1 << 30) + 7},                    // all equal, above the min start value
      {-(1 << 30) - 9, -(1 << 30) - 9, -(1 << 30) - 9},  // all equal, below the max start
      {kMin, kMin, kMin},                                // all at the bottom
      {-300000, 300000, 12, -7, 299999},                 // just over 2^19 across zero
      {16000000, 16000001, 15999999, 16000000},          // small range far from zero
  };
  std::mt19937 rng(13);
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<int32_t> values = cases[c];
    // Filler inside the extremes, so that the slabs hold more than one value each.
    const int32_t lo = *std::min_element(values.begin(), values.end());
    const int32_t hi = *std::max_element(values.begin(), values.end());
    for (int i = 0; i < 20; ++i) {
      values.push_back(static_cast<int32_t>(std::uniform_int_distribution<int64_t>(lo, hi)(rng)));
    }
    std::vector<int32_t> expected = values;
    NormaliseVolume(expected.data(), static_cast<int64_t>(expected.size()));
    const int64_t count = static_cast<int64_t>(values.size());
    for (int pieces : {1, 2, 3}) {
      std::vector<int32_t> actual = values;
      SlabRange whole;
      for (int i = 0; i < pieces; ++i) {
        const SlabPlanes part = SplitPlanes(static_cast<int>(count), pieces, i);
        whole = MergeSlabRanges(whole, SummariseSums(actual.data() + part.z_begin, part.count()));
      }
      EXPECT_EQ(whole.count, count);
      for (int i = pieces - 1; i >= 0; --i) {
        const SlabPlanes part = SplitPlanes(static_cast<int>(count), pieces, i);
        FinishSlab(whole, actual.data() + part.z_begin, part.count());
      }
      EXPECT_EQ(actual, expected) << "case " << c << ", " << pieces << " pieces";
    }
  }
}

TEST(SlabRangeTest, FloatSummariesMapAsTheDisplayMappingAndLeaveNanOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {
      {0.5f, -2.0f, 3.25f, nan, 1.0f, 0.0f},
      {1.5f, 1.5f, 1.5f},
      {nan, nan},
      {-1e30f, 1e30f, 0.0f, 7.0f},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<float>& values = cases[c];
    const int64_t count = static_cast<int64_t>(values.size());
    std::vector<int32_t> expected(values.size());
    float lo = 0.0f, hi = 0.0f;
    MapToDisplay(values.data(), count, expected.data(), &lo, &hi);
    SlabRange whole = SummariseReals(values.data(), 1);
    whole = MergeSlabRanges(SummariseReals(values.data() + 1, count - 1), whole);
    std::vector<int32_t> actual(values.size());
    FinishSlab(whole, values.data(), 1, actual.data());
    FinishSlab(whole, values.data() + 1, count - 1, actual.data() + 1);
    EXPECT_EQ(actual, expected) << "case " << c;
  }
}

struct ScanCase {
  const char* name;
  int method;  // 0 the integer modes, 1 FDK
  int vol_mode;
  int multisample;
  int decimation;
  float tilt;
  float shift_u, shift_v;
};

class SlabJobTest : public testing::EngineStateTest {
 protected:
  void TearDown() override {
    ResetSimdTarget();
    testing::EngineStateTest::TearDown();
  }

  static constexpr int kN = 13;  // a prime: no slab count but 1 and 13 divides it

  // Seven projections of 19 x 15 pixels: noise of both signs for the
  // integer modes, an off-centre disc on a textured ground for the FDK method.
  static void InstallScan(const ScanCase& c, int n = kN) {
    InstallProjections(7, 19, 15, [](int p, int x, int y) {
      const int dx = x - 8 - p % 3, dy = y - 7;
      return static_cast<uint8_t>(dx * dx + dy * dy < 20 ? 220 : 10 + (x * 7 + y * 3 + p) % 9);
    });
    std::mt19937 rng(static_cast<uint32_t>(c.vol_mode * 100 + c.multisample * 10 + c.decimation));
    for (int p = 0; p < 7; ++p) {
      std::vector<int16_t> image(19 * 15);
      for (int16_t& v : image) {
        v = static_cast<int16_t>(std::uniform_int_distribution<int>(-3000, 3000)(rng));
      }
      image[static_cast<size_t>(p * 11)] = 32767;
      image[static_cast<size_t>(p * 13 + 5)] = -32768;
      SetWorkingImage(p, image);
    }
    BackprojectionSetup& s = GetEngineData().setup;
    s.vol_size = n;
    s.method = c.method;
    s.vol_mode = c.vol_mode;
    s.multisample = c.multisample;
    s.decimation = c.decimation;
    s.angle_w_dev = c.tilt;
    s.proj_shift_u = c.shift_u;
    s.proj_shift_v = c.shift_v;
    s.angle_step = 360.0f / 7.0f;
    s.angle_max = 360.0f;
    s.fdk_window = 3;
    s.fdk_cutoff = 0.9f;
  }

  struct Whole {
    std::vector<int32_t> display;
    std::vector<float> real;
  };
  static Whole RunWhole(int threads) {
    ProcessJobParams params;
    params.thread_count = threads;
    EXPECT_EQ(ProcessJob(params), 0);
    Whole whole;
    VolumeLockGuard lock(0);
    const VoxelVolume& volume = Volume();
    whole.display.assign(volume.data.get(), volume.data.get() + static_cast<size_t>(volume.size) *
                                                                    volume.size * volume.size);
    whole.real = PublishedRealVolume().values;
    return whole;
  }

  // The whole run of the installed scan against its slabs, cut into each
  // of the slab counts.
  static void ExpectSlabsGiveTheWholeRun(const ScanCase& c, int n, const std::vector<int>& counts) {
    const int kN = n;
    const size_t plane = static_cast<size_t>(kN) * kN;
    const Whole whole = RunWhole(2);
    ASSERT_EQ(whole.display.size(), plane * kN) << c.name;
    ASSERT_EQ(SlabValuesAreReal(), c.method == 1);
    for (int k : counts) {
      // Pass 1: raw values and summaries, slab by slab (each slab in its own
      // buffer, so that nothing outside it could be written unnoticed).
      std::vector<std::vector<int32_t>> sums(static_cast<size_t>(k));
      std::vector<std::vector<float>> reals(static_cast<size_t>(k));
      SlabRange range;
      for (int i = 0; i < k; ++i) {
        SlabJobParams params;
        params.n = kN;
        params.planes = SplitPlanes(kN, k, i);
        params.thread_count = 1 + i % 3;
        const size_t count = plane * static_cast<size_t>(params.planes.count());
        SlabRange own;
        void* values;
        if (c.method == 1) {
          reals[static_cast<size_t>(i)].assign(count + 1, -1.0f);
          values = reals[static_cast<size_t>(i)].data();
        } else {
          sums[static_cast<size_t>(i)].assign(count + 1, -1);
          values = sums[static_cast<size_t>(i)].data();
        }
        ASSERT_EQ(ReconstructSlab(params, values, &own), SlabStatus::kDone) << c.name;
        if (c.method == 1) {
          EXPECT_EQ(reals[static_cast<size_t>(i)].back(), -1.0f) << c.name << ": past the slab";
        } else {
          EXPECT_EQ(sums[static_cast<size_t>(i)].back(), -1) << c.name << ": past the slab";
        }
        range = MergeSlabRanges(range, own);
      }
      // Pass 2, and the planes against the whole run's.
      for (int i = 0; i < k; ++i) {
        const SlabPlanes planes = SplitPlanes(kN, k, i);
        const int64_t count = static_cast<int64_t>(plane) * planes.count();
        std::vector<int32_t> display(static_cast<size_t>(count));
        if (c.method == 1) {
          const float* real = reals[static_cast<size_t>(i)].data();
          FinishSlab(range, real, count, display.data());
          const std::vector<float> expected(whole.real.begin() + plane * planes.z_begin,
                                            whole.real.begin() + plane * planes.z_end);
          ASSERT_EQ(0, std::memcmp(real, expected.data(), expected.size() * sizeof(float)))
              << c.name << ", " << k << " slabs, slab " << i;
        } else {
          display.assign(sums[static_cast<size_t>(i)].begin(),
                         sums[static_cast<size_t>(i)].begin() + count);
          FinishSlab(range, display.data(), count);
        }
        const std::vector<int32_t> expected(whole.display.begin() + plane * planes.z_begin,
                                            whole.display.begin() + plane * planes.z_end);
        ASSERT_EQ(display, expected) << c.name << ", " << k << " slabs, slab " << i;
      }
    }
  }
};

TEST_F(SlabJobTest, SlabsGiveThePlanesOfTheWholeRun) {
  const ScanCase cases[] = {
      {"ray", 0, 0, 1, 1, 0.0f, 0.0f, 0.0f},
      {"ray, multisample 3, tilt, shifts", 0, 0, 3, 1, 4.5f, 0.3f, -0.2f},
      {"ray, multisample 2, decimation 2", 0, 0, 2, 2, 0.0f, 0.0f, 0.0f},
      {"voxel nearest", 0, 1, 1, 1, 0.0f, 0.0f, 0.0f},
      {"voxel linear, tilt, shifts", 0, 1, 2, 1, -6.0f, -0.4f, 0.25f},
      {"voxel linear, decimation 3", 0, 1, 2, 3, 0.0f, 0.0f, 0.0f},
      {"FDK", 1, 0, 1, 1, 0.0f, 0.0f, 0.0f},
      {"FDK, tilt, shifts", 1, 0, 1, 1, 3.0f, 0.2f, 0.1f},
  };
  for (const ScanCase& c : cases) {
    InstallScan(c);
    ExpectSlabsGiveTheWholeRun(c, kN, {1, 2, 3, kN});
    if (HasFatalFailure()) return;
  }
}

// Wider volumes, so that the voxel kernel's vector paths (16 x-slices) and
// the ray walk's slabs of several planes meet slab edges, on every SIMD
// target this machine runs.
TEST_F(SlabJobTest, WiderSlabsGiveThePlanesOfTheWholeRunOnEveryTarget) {
  const ScanCase cases[] = {
      {"voxel nearest", 0, 1, 1, 1, 0.0f, 0.0f, 0.0f},
      {"voxel linear, tilt", 0, 1, 2, 1, 5.0f, 0.1f, 0.0f},
      {"ray, multisample 2", 0, 0, 2, 1, 0.0f, 0.0f, 0.0f},
  };
  for (SimdTarget target : AvailableSimdTargets()) {
    ASSERT_TRUE(ForceSimdTarget(target));
    for (const ScanCase& c : cases) {
      InstallScan(c, 37);
      ExpectSlabsGiveTheWholeRun(c, 37, {3, 5});
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(SlabJobTest, BadRequestsFailAndAStopRequestStops) {
  const ScanCase ray{"ray", 0, 0, 1, 1, 0.0f, 0.0f, 0.0f};
  InstallScan(ray);
  std::vector<int32_t> values(static_cast<size_t>(kN) * kN * kN);
  SlabRange range;
  SlabJobParams params;
  params.n = kN;
  params.planes = {4, 3};  // empty
  EXPECT_EQ(ReconstructSlab(params, values.data(), &range), SlabStatus::kFailed);
  params.planes = {0, kN + 1};  // past the volume
  EXPECT_EQ(ReconstructSlab(params, values.data(), &range), SlabStatus::kFailed);
  params.planes = {0, kN};
  params.n = kMaxSlabVolumeSize + 1;
  EXPECT_EQ(ReconstructSlab(params, values.data(), &range), SlabStatus::kFailed);
  params.n = kN;
  RequestStop();
  EXPECT_EQ(ReconstructSlab(params, values.data(), &range), SlabStatus::kStopped);
  EXPECT_EQ(range.count, 0);
}

}  // namespace
}  // namespace varnock
