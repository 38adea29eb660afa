// End to end: a demo scan of the Shepp-Logan phantom, written to files,
// loaded and filtered by the loading job and reconstructed in both modes,
// must match the phantom's ground truth.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "engine/phantom.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;

constexpr int kSize = 64;

class ReconstructionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    PhantomOptions options;
    options.volume_size = kSize;
    options.projection_count = 60;
    options.width = 64;
    options.height = 64;
    options.supersample = 2;
    std::string error;
    ASSERT_EQ(WritePhantomScan(dir_->path(), options, &error), 0) << error;
    truth_ = new std::vector<int32_t>(PhantomGroundTruth(kSize));
  }
  static void TearDownTestSuite() {
    delete truth_;
    delete dir_;
    truth_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ResetEngineState();
    LoadJobParams params;
    params.setup_path = dir_->File("setup.ini");
    params.thread_count = 2;
    params.reload = 1;
    params.ask_to_save = 0;
    ASSERT_EQ(SetupLoadingJob(params), 0);
    ASSERT_EQ(GetEngineData().projections.count, 60);
  }
  void TearDown() override { ResetEngineState(); }

  // Reconstructs with the given mode and factor. The result's correlation
  // with the ground truth over the whole cube and over the brain inside the
  // skull; and, to show that nothing is mirrored, the correlation of the parts
  // that change when the volume is mirrored top to bottom (y) or front to back
  // (z): truth minus mirrored truth against result minus mirrored result. A
  // mirrored result would give the negative value.
  struct Quality {
    double whole, inside, asymmetric_y, asymmetric_z;
  };
  static Quality Reconstruct(int vol_mode, int multisample) {
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.vol_mode = vol_mode;
    setup.multisample = multisample;
    ProcessJobParams params;
    params.thread_count = 2;
    EXPECT_EQ(ProcessJob(params), 0);
    Quality q{0, 0, 0, 0};
    VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent);
    if (!lock.held()) return q;
    const VoxelVolume& volume = Volume();
    EXPECT_EQ(volume.size, kSize);
    const int64_t count = int64_t{kSize} * kSize * kSize;
    const int32_t* recon = volume.data.get();
    q.whole = PearsonCorrelation(truth_->data(), recon, count);
    std::vector<int32_t> r, t, ry, ty, rz, tz;
    auto truth = [](int x, int y, int z) {
      return (*truth_)[static_cast<size_t>((z * kSize + y) * kSize + x)];
    };
    auto result = [recon](int x, int y, int z) { return recon[(z * kSize + y) * kSize + x]; };
    for (int z = 0; z < kSize; ++z) {
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          // Inside the inner surface of the skull, shrunk by a tenth.
          const double px = ((x + 0.5) * 2.0 / kSize - 1.0) / (0.9 * 0.6624);
          const double py = ((y + 0.5) * 2.0 / kSize - 1.0 + 0.0184) / (0.9 * 0.874);
          const double pz = ((z + 0.5) * 2.0 / kSize - 1.0) / (0.9 * 0.78);
          if (px * px + py * py + pz * pz > 1.0) continue;
          const int my = kSize - 1 - y, mz = kSize - 1 - z;
          r.push_back(result(x, y, z));
          t.push_back(truth(x, y, z));
          ry.push_back(result(x, y, z) - result(x, my, z));
          ty.push_back(truth(x, y, z) - truth(x, my, z));
          rz.push_back(result(x, y, z) - result(x, y, mz));
          tz.push_back(truth(x, y, z) - truth(x, y, mz));
        }
      }
    }
    lock.Release();
    const int64_t inside = static_cast<int64_t>(r.size());
    q.inside = PearsonCorrelation(t.data(), r.data(), inside);
    q.asymmetric_y = PearsonCorrelation(ty.data(), ry.data(), inside);
    q.asymmetric_z = PearsonCorrelation(tz.data(), rz.data(), inside);
    std::printf("mode %d, factor %d: correlation %.4f, inside %.4f, asymmetric y %.4f, z %.4f\n",
                vol_mode, multisample, q.whole, q.inside, q.asymmetric_y, q.asymmetric_z);
    return q;
  }

  static TempDir* dir_;
  static std::vector<int32_t>* truth_;
};

TempDir* ReconstructionTest::dir_ = nullptr;
std::vector<int32_t>* ReconstructionTest::truth_ = nullptr;

// Measured on this 64^3 scan of 60 projections of 64 x 64:
//                          whole cube   inside skull   asymmetric y, z
//   ray driven M = 1         0.686        0.716          0.748, 0.379
//   ray driven M = 2         0.838        0.890          0.896, 0.624
//   voxel driven nearest     0.689        0.878          0.849, 0.471
//   voxel driven linear      0.828        0.931          0.898, 0.816
// The bounds lie about 0.05 to 0.1 below these. A volume mirrored along y
// or z gives the negative of its asymmetric correlation; one shifted by three
// voxels (0.35 to 0.52 on a similar scan) or turned a quarter turn about the
// axis (0.18 to 0.28) falls below the whole-cube bounds; and more rays per
// voxel (M = 2, linear resampling) must do clearly better than one.
struct QualityCase {
  const char* name;
  int vol_mode;
  int multisample;
  double minimum;
  double minimum_inside;
  double minimum_asymmetric;
};
const QualityCase kQualityCases[] = {
    {"ray driven M=1", 0, 1, 0.62, 0.65, 0.30},
    {"ray driven M=2", 0, 2, 0.78, 0.83, 0.55},
    {"voxel driven nearest", 1, 1, 0.62, 0.80, 0.40},
    {"voxel driven linear", 1, 2, 0.76, 0.87, 0.72},
};

TEST_F(ReconstructionTest, MatchesTheGroundTruthInEveryMode) {
  for (const QualityCase& c : kQualityCases) {
    const Quality q = Reconstruct(c.vol_mode, c.multisample);
    EXPECT_GE(q.whole, c.minimum) << c.name;
    EXPECT_GE(q.inside, c.minimum_inside) << c.name;
    EXPECT_GE(q.asymmetric_y, c.minimum_asymmetric) << c.name;
    EXPECT_GE(q.asymmetric_z, c.minimum_asymmetric) << c.name;
  }
}

}  // namespace
}  // namespace varnock
