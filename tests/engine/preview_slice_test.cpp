// The preview slice against the plane of a full voxel-driven reconstruction
// (its raw sums, sampled as the slice renderer samples the volume), its
// independence of the thread count, and its cancellation.
#include "engine/preview_slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/backprojection.h"
#include "engine/voxel_kernel.h"
#include "platform/numeric.h"
#include "platform/simd_target.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "setup/prefilter.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using test_support::SetWorkingImage;

constexpr int kCount = 24, kWidth = 40, kHeight = 36, kSize = 32;

// A scan of smooth projections (two blobs that move with the angle, so the
// volume holds an off-centre object), with a shift and a tilt.
void InstallSmoothScan(int resampling_mode) {
  InstallProjections(kCount, kWidth, kHeight);
  for (int p = 0; p < kCount; ++p) {
    std::vector<int16_t> image(static_cast<size_t>(kWidth) * kHeight);
    const double t = p * 2.0 * kPi / kCount;
    for (int v = 0; v < kHeight; ++v) {
      for (int u = 0; u < kWidth; ++u) {
        const double du = u - (kWidth / 2.0 + 6.0 * std::cos(t)), dv = v - kHeight / 2.0;
        const double du2 = u - kWidth / 2.0;
        image[static_cast<size_t>(v) * kWidth + u] =
            static_cast<int16_t>(1000.0 * std::exp(-(du * du + dv * dv) / 30.0) +
                                 400.0 * std::exp(-(du2 * du2 + (dv - 5) * (dv - 5)) / 60.0));
      }
    }
    SetWorkingImage(p, image);
  }
  BackprojectionSetup& s = GetEngineData().setup;
  s.vol_size = kSize;
  s.vol_mode = 1;
  s.multisample = resampling_mode;
  s.decimation = 1;
  s.proj_source_screen_dist = 300.0f;
  s.proj_screen_dist = 60.0f;
  s.proj_screen_size_u = 40.0f;
  s.proj_voxel_side = 12.0f;
  s.proj_shift_u = 0.03f;
  s.proj_shift_v = -0.02f;
  s.angle_w_dev = 1.5f;
  s.angle_initial = 10.0f;
  s.angle_step = 360.0f / kCount;
  s.angle_max = 360.0f;
}

// The raw sums of the full voxel-driven reconstruction (the reference worker).
std::vector<int32_t> FullSums() {
  const EngineData& data = GetEngineData();
  BackprojectionSetup setup = data.setup;
  setup.proj_screen_size_v =
      static_cast<float>(static_cast<double>(kHeight) * setup.proj_screen_size_u / kWidth);
  const VoxelConstants k = MakeVoxelConstants(setup, kSize, kWidth, kHeight);
  std::vector<int32_t> sums(static_cast<size_t>(kSize) * kSize * kSize, 0);
  for (int p = 0; p < kCount; ++p) {
    for (int c = 0; c < kSize; ++c) {
      BackprojectVoxelSlice(k, p, c, data.projections.filtered_image[p], sums.data());
    }
  }
  return sums;
}

// The renderer's sample of the sums at slice pixel (row r, column i): the
// column table's four voxels and 10-bit weights, in double precision.
bool RendererSample(const std::vector<int32_t>& v, int offset, int angle, bool main_axis, int r,
                    int i, double* out) {
  const int n = kSize;
  const double beta = angle * kPi / 180.0, sn = std::sin(beta), cs = std::cos(beta);
  const double x = sn * offset * 1024 - ((n - 1) * 0.5 * cs * 1024 - n * 512.0) + i * cs * 1024;
  const double y = cs * offset * 1024 - ((n - 1) * 0.5 * (-sn * 1024) - n * 512.0) - i * sn * 1024;
  const double limit = (n - 1) * 1024.0;
  if (!(x >= 0 && x < limit && y >= 0 && y < limit)) return false;
  const int xi = static_cast<int>(x), yi = static_cast<int>(y);
  const int x0 = xi >> 10, y0 = yi >> 10;
  const double fx = (xi % 1024) / 1024.0, fy = (yi % 1024) / 1024.0;
  auto at = [&](int a, int b) {
    // normal: a = x, b = y, plane r; main axis: a = y, b = z, x = r
    const size_t index = main_axis ? (static_cast<size_t>(b) * n + a) * n + r
                                   : (static_cast<size_t>(r) * n + b) * n + a;
    return static_cast<double>(v[index]);
  };
  *out = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
  return true;
}

class PreviewSliceTest : public testing::EngineStateTest {};

TEST_F(PreviewSliceTest, AgreesWithThePlaneOfTheFullReconstruction) {
  struct Case {
    int resampling, offset, angle;
    bool main_axis;
  };
  const Case cases[] = {{2, 0, 0, false}, {2, 5, 37, false}, {1, -4, -120, false}, {2, 3, 25, true},
                        {2, 0, 90, true}, {1, 3, 25, true},  {1, 0, 90, true}};
  for (const Case& c : cases) {
    InstallSmoothScan(c.resampling);
    const std::vector<int32_t> full = FullSums();
    PreviewProjections prepared;
    ASSERT_EQ(prepared.Prepare(GetEngineData().projections, 2, nullptr), PreviewResult::kDone);
    PreviewSliceRequest request;
    request.setup = GetEngineData().setup;
    request.n = kSize;
    request.offset = c.offset;
    request.angle_deg = c.angle;
    request.main_axis = c.main_axis;
    request.thread_count = 2;
    PreviewSlice slice;
    ASSERT_EQ(ComputePreviewSlice(request, prepared, nullptr, &slice), PreviewResult::kDone);
    double range = 0, worst = 0;
    int compared = 0;
    for (int r = 0; r < kSize; ++r) {
      for (int i = 0; i < kSize; ++i) {
        double expected = 0;
        const bool valid = RendererSample(full, c.offset, c.angle, c.main_axis, r, i, &expected);
        ASSERT_EQ(valid, slice.valid[i] != 0) << "column " << i;
        if (!valid) continue;
        range = std::max(range, std::abs(expected));
        worst =
            std::max(worst, std::abs(expected - slice.values[static_cast<size_t>(r) * kSize + i]));
        ++compared;
      }
    }
    ASSERT_GT(compared, kSize * 4);
    ASSERT_GT(range, 1000.0);
    // Between voxels the renderer interpolates the sums, the preview samples
    // the projections there: with linear sampling they agree within 1 % of
    // the range (measured: under 0.5 %); nearest sampling picks other pixels
    // between voxels (measured: up to 7 %).
    EXPECT_LT(worst, (c.resampling == 2 ? 0.01 : 0.1) * range)
        << "offset " << c.offset << ", angle " << c.angle << (c.main_axis ? ", main axis" : "");
  }
}

TEST_F(PreviewSliceTest, EveryThreadCountGivesTheSameValues) {
  InstallSmoothScan(2);
  PreviewProjections prepared;
  ASSERT_EQ(prepared.Prepare(GetEngineData().projections, 3, nullptr), PreviewResult::kDone);
  for (const bool main_axis : {false, true}) {
    PreviewSliceRequest request;
    request.setup = GetEngineData().setup;
    request.n = kSize;
    request.offset = 2;
    request.angle_deg = 33;
    request.main_axis = main_axis;
    PreviewSlice first;
    request.thread_count = 1;
    ASSERT_EQ(ComputePreviewSlice(request, prepared, nullptr, &first), PreviewResult::kDone);
    for (const int threads : {2, 3, 5}) {
      request.thread_count = threads;
      PreviewSlice other;
      ASSERT_EQ(ComputePreviewSlice(request, prepared, nullptr, &other), PreviewResult::kDone);
      EXPECT_EQ(other.values, first.values) << threads << " threads";
    }
    NormalisePreviewSlice(&first);
    for (size_t i = 0; i < first.values.size(); ++i) {
      ASSERT_GE(first.values[i], 0);
      ASSERT_LE(first.values[i], 256);
      if (!first.valid[i % kSize]) {
        ASSERT_EQ(first.values[i], 0);
      }
    }
  }
}

TEST_F(PreviewSliceTest, CancellationEndsTheWorkAndNothingPreparedFails) {
  InstallSmoothScan(2);
  PreviewProjections prepared;
  EXPECT_EQ(prepared.Prepare(GetEngineData().projections, 2, [] { return true; }),
            PreviewResult::kCancelled);
  EXPECT_FALSE(prepared.Ready());
  PreviewSliceRequest request;
  request.setup = GetEngineData().setup;
  request.n = kSize;
  request.thread_count = 2;
  PreviewSlice slice;
  EXPECT_EQ(ComputePreviewSlice(request, prepared, nullptr, &slice), PreviewResult::kFailed);

  ASSERT_EQ(prepared.Prepare(GetEngineData().projections, 2, nullptr), PreviewResult::kDone);
  // A newer request arrives part way: asked a few times, then true.
  std::atomic<int> asked{0};
  auto superseded = [&asked] { return asked.fetch_add(1) >= 5; };
  EXPECT_EQ(ComputePreviewSlice(request, prepared, superseded, &slice), PreviewResult::kCancelled);
  request.n = 0;
  EXPECT_EQ(ComputePreviewSlice(request, prepared, nullptr, &slice), PreviewResult::kFailed);
}

// The fast sampling loops against the straightforward one, on every SIMD
// target the processor runs: random geometry (tilt or none, so both the
// fixed-column and the gathering loops run; steep and shallow cone angles),
// random images with negative values, both resamplings, random slice
// angles, offsets and sizes. The sums are the same integers.
TEST_F(PreviewSliceTest, FastLoopsGiveTheStraightforwardSums) {
  std::mt19937 random(20261218);
  auto uniform = [&random](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  auto integer = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  for (int trial = 0; trial < 12; ++trial) {
    InstallSmoothScan(integer(1, 2));
    for (int p = 0; p < kCount; ++p) {
      std::vector<int16_t> image(static_cast<size_t>(kWidth) * kHeight);
      for (int16_t& v : image) v = static_cast<int16_t>(integer(-2000, 2000));
      SetWorkingImage(p, image);
    }
    BackprojectionSetup& s = GetEngineData().setup;
    s.proj_shift_u = static_cast<float>(uniform(-0.2, 0.2));
    s.proj_shift_v = static_cast<float>(uniform(-0.2, 0.2));
    s.angle_w_dev = trial % 3 == 0 ? 0.0f : static_cast<float>(uniform(-3.0, 3.0));
    s.proj_source_screen_dist = static_cast<float>(uniform(60.0, 400.0));
    s.proj_voxel_side = static_cast<float>(uniform(4.0, 30.0));
    s.angle_initial = static_cast<float>(uniform(-180.0, 180.0));
    s.decimation = integer(1, 3);
    PreviewProjections prepared;
    ASSERT_EQ(prepared.Prepare(GetEngineData().projections, 2, nullptr), PreviewResult::kDone);
    PreviewSliceRequest request;
    request.setup = s;
    request.n = integer(8, 48);
    request.offset = integer(-request.n / 3, request.n / 3);
    request.angle_deg = integer(-180, 180);
    request.thread_count = 2;
    request.reference = true;
    PreviewSlice expected;
    ASSERT_EQ(ComputePreviewSlice(request, prepared, nullptr, &expected), PreviewResult::kDone);
    request.reference = false;
    for (const SimdTarget target : AvailableSimdTargets()) {
      ASSERT_TRUE(ForceSimdTarget(target));
      PreviewSlice fast;
      ASSERT_EQ(ComputePreviewSlice(request, prepared, nullptr, &fast), PreviewResult::kDone);
      EXPECT_EQ(fast.valid, expected.valid);
      EXPECT_EQ(fast.values, expected.values)
          << "trial " << trial << ", target " << SimdTargetName(target);
    }
    ResetSimdTarget();
  }
}

// A filter setting being tuned: the originals filtered anew for the preview
// give the copies a load with that setting gives, and the loaded working
// images stay as they are.
TEST_F(PreviewSliceTest, FilteringAnewGivesTheImagesALoadWithTheSettingsGives) {
  for (const int individual : {0, 1}) {
    test_support::ByteNoise noise(7 + individual);
    InstallProjections(5, 37, 20, [&noise](int p, int x, int y) {
      return static_cast<uint8_t>(((x * 7 + y * 3 + p * 11) % 200) + noise.Next() % 40);
    });
    BackprojectionSetup& s = GetEngineData().setup;
    PrefilterProjections();
    ASSERT_EQ(FilterProjections(2), 0);
    std::vector<std::vector<int16_t>> loaded;
    for (int p = 0; p < 5; ++p) loaded.push_back(test_support::WorkingImage(p));

    BackprojectionSetup tuned = s;
    tuned.prefilter_treshold = 12;
    tuned.prefilter_saturation = 201;
    tuned.prefilter_window_mode = 3;
    tuned.prefilter_window_ramp = 3;
    tuned.filter_u_pwr = 1.37f;
    tuned.filter_v_freq = 0.6f;
    tuned.filter_v_enabled = individual;
    tuned.filter_norm_level = 900;
    tuned.filter_norm_individual = individual;
    PreviewProjections anew;
    ASSERT_EQ(anew.PrepareFiltered(GetEngineData().projections, tuned, 2, nullptr),
              PreviewResult::kDone);
    for (int p = 0; p < 5; ++p) ASSERT_EQ(test_support::WorkingImage(p), loaded[p]);

    s = tuned;
    PrefilterProjections();
    ASSERT_EQ(FilterProjections(2), 0);
    PreviewProjections from_load;
    ASSERT_EQ(from_load.Prepare(GetEngineData().projections, 3, nullptr), PreviewResult::kDone);
    const size_t size = TransposedProjectionSize(37, 20);
    for (int p = 0; p < 5; ++p) {
      const std::vector<int16_t> a(anew.Image(p), anew.Image(p) + size);
      const std::vector<int16_t> b(from_load.Image(p), from_load.Image(p) + size);
      EXPECT_EQ(a, b) << "projection " << p << (individual ? ", individual" : ", common");
    }
    EXPECT_EQ(anew.PrepareFiltered(GetEngineData().projections, tuned, 2, [] { return true; }),
              PreviewResult::kCancelled);
  }
}

}  // namespace
}  // namespace varnock
