// The FDK method on the demo phantom: accuracy against the analytic ground
// truth, no cupping, absolute attenuation values, and alignment with the
// ray- and voxel-driven modes and with the truth under detector shifts and
// an axis tilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "engine/fdk.h"
#include "engine/phantom.h"
#include "engine/phantom_float.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "tests/engine/fdk_support.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using test_support::Accuracy;
using test_support::FdkRunOptions;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- volume helpers ------------------------------------------------------------------------

size_t Index(int n, int x, int y, int z) {
  return (static_cast<size_t>(z) * n + y) * n + x;
}

// Pearson correlation of a and b over the voxels at least `border` voxels
// from every face.
double Correlation(const std::vector<double>& a, const std::vector<double>& b, int n, int border) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, m = 0;
  for (int z = border; z < n - border; ++z) {
    for (int y = border; y < n - border; ++y) {
      for (int x = border; x < n - border; ++x) {
        const double va = a[Index(n, x, y, z)], vb = b[Index(n, x, y, z)];
        sa += va;
        sb += vb;
        saa += va * va;
        sbb += vb * vb;
        sab += va * vb;
        m += 1;
      }
    }
  }
  const double cov = sab - sa * sb / m;
  const double var_a = saa - sa * sa / m, var_b = sbb - sb * sb / m;
  return var_a > 0 && var_b > 0 ? cov / std::sqrt(var_a * var_b) : 0.0;
}

template <typename T>
std::vector<double> ToDouble(const std::vector<T>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// out(x, y, z) = in(f(x, y, z)), indices clamped to the cube.
template <typename Map>
std::vector<double> Transform(const std::vector<double>& in, int n, Map map) {
  std::vector<double> out(in.size());
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        int sx = x, sy = y, sz = z;
        map(&sx, &sy, &sz);
        sx = std::clamp(sx, 0, n - 1);
        sy = std::clamp(sy, 0, n - 1);
        sz = std::clamp(sz, 0, n - 1);
        out[Index(n, x, y, z)] = in[Index(n, sx, sy, sz)];
      }
    }
  }
  return out;
}

std::vector<double> Shifted(const std::vector<double>& in, int n, int axis, int s) {
  return Transform(in, n, [axis, s](int* x, int* y, int* z) {
    int* c = axis == 0 ? x : axis == 1 ? y : z;
    *c -= s;
  });
}

std::vector<double> Mirrored(const std::vector<double>& in, int n, int axis) {
  return Transform(in, n, [axis, n](int* x, int* y, int* z) {
    int* c = axis == 0 ? x : axis == 1 ? y : z;
    *c = n - 1 - *c;
  });
}

// A quarter turn about the rotation axis z.
std::vector<double> Turned(const std::vector<double>& in, int n) {
  return Transform(in, n, [n](int* x, int* y, int*) {
    const int ox = *x;
    *x = *y;
    *y = n - 1 - ox;
  });
}

// Correlation of a with b shifted by -1, 0 and +1 voxels along each axis:
// true when the unshifted one is the largest along every axis, so the two
// volumes are aligned to within half a voxel.
bool AlignedWithinHalfAVoxel(const std::vector<double>& a, const std::vector<double>& b, int n,
                             std::string* report) {
  const double centre = Correlation(a, b, n, 3);
  bool aligned = true;
  *report = StringPrintf("unshifted %.4f;", centre);
  for (int axis = 0; axis < 3; ++axis) {
    for (int s : {-1, 1}) {
      const double c = Correlation(a, Shifted(b, n, axis, s), n, 3);
      *report += StringPrintf(" %c%+d %.4f", "xyz"[axis], s, c);
      aligned = aligned && c < centre;
    }
  }
  return aligned;
}

// ---- scans ---------------------------------------------------------------------------------

struct Scan {
  BackprojectionSetup setup;
  int count = 0, width = 0, height = 0;
  std::vector<float> projections;
};

Scan MakeScan(const BackprojectionSetup& setup, int count, int size, int supersample,
              const LineIntegralFunction& integral = {}) {
  Scan scan;
  scan.setup = setup;
  scan.count = count;
  scan.width = size;
  scan.height = size;
  scan.projections =
      test_support::MakeFloatScan(setup, count, size, size, supersample, 2, integral);
  return scan;
}

std::vector<float> Reconstruct(const Scan& scan, const BackprojectionSetup& setup, int n,
                               const FdkFilterOptions& options = {}) {
  std::vector<float> volume;
  std::string error;
  FdkRunOptions run;
  run.threads = 2;
  EXPECT_EQ(test_support::RunFdkThreaded(setup, scan.projections, scan.count, scan.width,
                                         scan.height, n, options, run, &volume, &error),
            0)
      << error;
  return volume;
}

// ---- accuracy ----------------------------------------------------------------------------

// 360 projections of 256 x 256 (each pixel the mean of 3 x 3 line integrals,
// as the demo scan's default) into 256^3: the figures the method is held to.
// Measured, Ram-Lak at full band: RMSE 3.2 % of the density range over the
// whole cube and 0.6 % over the interior (the least-squares fit a v + b has
// a = 1.047, b = -0.004). Other windows cost resolution: Shepp-Logan 3.4 /
// 0.7 %, cosine 4.0 / 0.9 %, Hamming and Hann 4.5 / 1.0 % (2 x 2 line
// integrals a pixel). The other modes reach, from the 8-bit copy of the same
// scan: ray driven 10.3 / 7.5 % (M = 1) and 6.7 / 5.7 % (M = 2), voxel
// driven 8.5 / 5.5 % (nearest) and 6.4 / 5.3 % (linear). The bounds are the
// goals set for the method, 4.4 % and 1.3 %, clear of the measured figures
// so that another FFT or compiler cannot make the test flaky. Inside the
// brain matter (density 0.2, interior voxels) the mean stays within 1 % of
// the value from the centre to the skull (no cupping): measured 0.35 %.
// Minutes under the sanitizers, so it runs in the normal build only.
TEST(FdkAccuracyTest, FullSizeScanMeetsTheGoals) {
  if (kSanitized) GTEST_SKIP() << "runs in the normal build only (minutes under a sanitizer)";
  constexpr int kN = 256, kCount = 360;
  const Scan scan = MakeScan(test_support::PhantomSetup(kCount, kN), kCount, kN, 3);
  const std::vector<float> volume = Reconstruct(scan, scan.setup, kN);
  const std::vector<double> truth = test_support::GroundTruthDensity(kN);
  const std::vector<uint8_t> interior = test_support::InteriorMask(truth, kN);
  const Accuracy a = test_support::MeasureAccuracy(volume, truth, kN, interior);
  std::printf(
      "FDK 256^3 from 360 x 256^2: RMSE %.2f %% whole, %.2f %% interior (%lld voxels), "
      "fit a %.4f b %.4f\n",
      100 * a.rmse_whole, 100 * a.rmse_interior, static_cast<long long>(a.interior_count), a.a,
      a.b);
  EXPECT_LE(a.rmse_whole, 0.044);
  EXPECT_LE(a.rmse_interior, 0.013);
  EXPECT_GT(a.interior_count, 2000000);

  // Brain matter by its distance from the centre, in steps of a tenth of the
  // skull's inner surface (half axes 0.6624, 0.874, 0.78 about y = -0.0184).
  double sum[10] = {}, count[10] = {};
  for (int z = 0; z < kN; ++z) {
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        const size_t i = Index(kN, x, y, z);
        if (!interior[i] || truth[i] != 0.2) continue;
        const double px = (x + 0.5) * 2.0 / kN - 1.0;
        const double py = (y + 0.5) * 2.0 / kN - 1.0 + 0.0184;
        const double pz = (z + 0.5) * 2.0 / kN - 1.0;
        const double r = std::sqrt(px * px / (0.6624 * 0.6624) + py * py / (0.874 * 0.874) +
                                   pz * pz / (0.78 * 0.78));
        const int bin = std::min(9, static_cast<int>(r * 10));
        sum[bin] += volume[i];
        count[bin] += 1;
      }
    }
  }
  ASSERT_GT(count[0], 0);
  const double centre = sum[0] / count[0];
  EXPECT_NEAR(centre, 0.2, 0.002);
  double worst = 0.0;
  for (int bin = 1; bin < 10; ++bin) {
    if (count[bin] < 100) continue;
    EXPECT_NEAR(sum[bin] / count[bin], centre, 0.002) << "radius " << bin / 10.0;
    worst = std::max(worst, std::abs(sum[bin] / count[bin] - centre));
  }
  std::printf("brain matter: centre %.5f, largest deviation outwards %.2f %% of it\n", centre,
              100 * worst / centre);
}

// The same at 64^3 from 120 projections of 64 x 64 (2 x 2 line integrals a
// pixel), cheap enough for every build. Measured: 7.0 % whole and 1.5 %
// interior; coarser voxels put more of the cube near an edge, hence the
// larger whole-cube figure. The bounds (8 % and 2 %) catch a lost half
// pixel, a wrong weight or a broken filter, each of which costs far more.
// The values are attenuation per unit of the voxel side: the means over the
// interior voxels of density 0 (ventricles), 0.2 (brain matter) and 0.3 come
// out at 0.0000, 0.1996 and 0.3000 without any fit, held to within 0.002
// (1 % of the density range).
TEST(FdkAccuracyTest, SmallScanAccurateAndInUnitsOfTheVoxelSide) {
  constexpr int kN = 64, kCount = 120;
  const Scan scan = MakeScan(test_support::PhantomSetup(kCount, kN), kCount, kN, 2);
  const std::vector<float> volume = Reconstruct(scan, scan.setup, kN);
  const std::vector<double> truth = test_support::GroundTruthDensity(kN);
  const std::vector<uint8_t> interior = test_support::InteriorMask(truth, kN);
  const Accuracy a = test_support::MeasureAccuracy(volume, truth, kN, interior);
  std::printf("FDK 64^3 from 120 x 64^2: RMSE %.2f %% whole, %.2f %% interior\n",
              100 * a.rmse_whole, 100 * a.rmse_interior);
  EXPECT_LE(a.rmse_whole, 0.08);
  EXPECT_LE(a.rmse_interior, 0.02);
  std::map<double, std::pair<double, int>> regions;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (!interior[i]) continue;
    auto& region = regions[truth[i]];
    region.first += volume[i];
    region.second += 1;
  }
  for (double value : {0.0, 0.2, 0.3}) {
    ASSERT_GT(regions[value].second, 0) << value;
    const double mean = regions[value].first / regions[value].second;
    EXPECT_NEAR(mean, value, 0.002) << value;
    std::printf("interior voxels of density %.1f: mean %.4f\n", value, mean);
  }
}

// A uniform ball of density 1 and radius 0.75 voxel sides: the mean over
// thin shells from the centre out to three voxels inside its surface stays
// within 1 % of the mean at the centre. A ramp that loses its DC term or a
// filter without zero padding bends this profile into a cup by several
// percent; measured here: at most 0.3 %.
TEST(FdkAccuracyTest, UniformBallHasNoCupping) {
  constexpr int kN = 64, kCount = 120;
  constexpr double kRadius = 0.75;
  const std::vector<test_support::Ball> balls = {{0.0, 0.0, 0.0, kRadius, 1.0}};
  auto ball = [&balls](const double a[3], const double b[3]) {
    return test_support::BallsLineIntegral(balls, a, b);
  };
  const Scan scan = MakeScan(test_support::PhantomSetup(kCount, kN), kCount, kN, 2, ball);
  const std::vector<float> volume = Reconstruct(scan, scan.setup, kN);
  const double step = 2.0 / kN;
  // Shells one voxel thick.
  const int shells = static_cast<int>((kRadius - 3 * step) / step);
  std::vector<double> sum(static_cast<size_t>(shells), 0.0), count(sum.size(), 0.0);
  for (int z = 0; z < kN; ++z) {
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        const double px = (x + 0.5) * step - 1.0, py = (y + 0.5) * step - 1.0,
                     pz = (z + 0.5) * step - 1.0;
        const int shell = static_cast<int>(std::sqrt(px * px + py * py + pz * pz) / step);
        if (shell >= shells) continue;
        sum[static_cast<size_t>(shell)] += volume[Index(kN, x, y, z)];
        count[static_cast<size_t>(shell)] += 1;
      }
    }
  }
  const double centre = (sum[0] + sum[1]) / (count[0] + count[1]);
  EXPECT_NEAR(centre, 1.0, 0.01);
  double worst = 0.0;
  for (int s = 2; s < shells; ++s) {
    const double mean = sum[static_cast<size_t>(s)] / count[static_cast<size_t>(s)];
    worst = std::max(worst, std::abs(mean - centre) / centre);
    EXPECT_NEAR(mean, centre, 0.01 * centre) << "shell " << s;
  }
  std::printf("uniform ball: centre %.4f, largest shell deviation %.2f %%\n", centre, 100 * worst);
}

// ---- alignment with the other modes ---------------------------------------------------------

// Writes a scan of 8-bit grey projections (line integral x 400, as the demo
// scan) with a setup file carrying the geometry of `setup`, and loads it.
void WriteAndLoad(const testing::TempDir& dir, const Scan& scan, int n) {
  for (int g = 0; g < scan.count; ++g) {
    const size_t pixels = static_cast<size_t>(scan.width) * scan.height;
    std::vector<uint8_t> grey(pixels);
    for (size_t i = 0; i < pixels; ++i) grey[i] = PhantomGrey(scan.projections[pixels * g + i]);
    testing::WriteGreyBmp(dir.File(StringPrintf("projections/proj_%04d.bmp", g)), scan.width,
                          scan.height, grey);
  }
  const BackprojectionSetup& s = scan.setup;
  dir.Write("setup.ini",
            StringPrintf("[PATH]\npath=projections\nmask=*.bmp\n[VOLUME]\nvol_size=%d\n"
                         "[FILTER]\nfilter_u_freq=0.5\nfilter_v_enabled=0\n"
                         "[SETUP]\nangle_initial=%.9g\nangle_step=%.9g\nangle_max=%.9g\n"
                         "angle_w_dev=%.9g\nproj_shift_u=%.9g\nproj_shift_v=%.9g\n"
                         "proj_source_screen_dist=%.9g\nproj_screen_dist=%.9g\n"
                         "proj_screen_size_u=%.9g\nproj_voxel_side=%.9g\n",
                         n, s.angle_initial, s.angle_step, s.angle_max, s.angle_w_dev,
                         s.proj_shift_u, s.proj_shift_v, s.proj_source_screen_dist,
                         s.proj_screen_dist, s.proj_screen_size_u, s.proj_voxel_side));
  ResetEngineState();
  LoadJobParams params;
  params.setup_path = dir.File("setup.ini");
  params.thread_count = 2;
  params.reload = 1;
  params.ask_to_save = 0;
  ASSERT_EQ(SetupLoadingJob(params), 0);
  ASSERT_EQ(GetEngineData().projections.count, scan.count);
}

// Runs the loaded setup through the ray- (0) or voxel-driven (1) mode.
std::vector<double> ReconstructOtherMode(int vol_mode, int multisample) {
  BackprojectionSetup& setup = GetEngineData().setup;
  setup.vol_mode = vol_mode;
  setup.multisample = multisample;
  ProcessJobParams params;
  params.thread_count = 2;
  EXPECT_EQ(ProcessJob(params), 0);
  std::vector<double> result;
  VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent);
  if (!lock.held()) return result;
  const VoxelVolume& volume = Volume();
  const size_t count = static_cast<size_t>(volume.size) * volume.size * volume.size;
  result.assign(volume.data.get(), volume.data.get() + count);
  return result;
}

// Every test starts and ends with the engine state as at start-up (no
// projections, no volume).
class FdkAlignmentTest : public testing::EngineStateTest {
 protected:
  static constexpr int kN = 64;
  static constexpr int kCount = 90;
};

// The demo scan, loaded from its 8-bit files as the other modes see it, and
// reconstructed by FDK from those same grey levels (over 400, the demo's
// grey per unit of line integral): the FDK volume must match the ray- and
// voxel-driven volumes far better than any shifted or turned copy of it
// does, agree with them in the parts that a mirror changes (a mirrored copy
// gives the negative), and match the ray-driven volume (which indexes voxels
// like the truth) best without any shift. The voxel-driven mode samples each
// voxel at its lower corner, half a voxel off, so it is held to the coarse
// tests only (its best match is FDK shifted by +1/2 voxel: +2 voxels gives
// 0.78 to 0.81, -2 voxels 0.61 to 0.67).
// Measured: matched 0.93 (ray, M = 2) and 0.92 (voxel, linear); shifted by
// two voxels 0.61 to 0.81; turned a quarter 0.24 and 0.28; asymmetric parts
// 0.16 to 0.89 (the phantom is nearly symmetric, so the odd parts are small
// and these are held only to their sign; the scattered balls below test
// mirrors strongly).
// Beside them, the accuracy of the three on this scan (RMSE after the fit,
// whole / interior): FDK 7.0 / 1.5 %, ray driven 9.1 / 4.8 %, voxel driven
// 9.5 / 4.3 %; FDK must stay well ahead (below 0.85 and 0.5 of the better
// of the two).
TEST_F(FdkAlignmentTest, MatchesTheOtherModesOnTheDemoScan) {
  testing::TempDir dir;
  const Scan scan = MakeScan(test_support::PhantomSetup(kCount, kN), kCount, kN, 2);
  WriteAndLoad(dir, scan, kN);
  // FDK from the loaded grey levels.
  const ProjectionSet& set = GetEngineData().projections;
  Scan loaded = scan;
  const size_t pixels = static_cast<size_t>(set.width) * set.height;
  for (int g = 0; g < set.count; ++g) {
    for (size_t i = 0; i < pixels; ++i) {
      loaded.projections[pixels * g + i] = set.original_image[static_cast<size_t>(g)][i] / 400.0f;
    }
  }
  const std::vector<double> fdk = ToDouble(Reconstruct(loaded, GetEngineData().setup, kN));
  const std::vector<double> ray = ReconstructOtherMode(0, 2);
  const std::vector<double> voxel = ReconstructOtherMode(1, 2);
  ASSERT_EQ(ray.size(), fdk.size());
  ASSERT_EQ(voxel.size(), fdk.size());

  struct Other {
    const char* name;
    const std::vector<double>* volume;
  };
  for (const Other& other : {Other{"ray driven", &ray}, Other{"voxel driven", &voxel}}) {
    const double matched = Correlation(fdk, *other.volume, kN, 3);
    EXPECT_GT(matched, 0.9) << other.name;
    for (int axis = 0; axis < 3; ++axis) {
      for (int s : {-2, 2}) {
        const double c = Correlation(Shifted(fdk, kN, axis, s), *other.volume, kN, 3);
        EXPECT_LT(c, matched - 0.05) << other.name << " shifted " << s << " along " << axis;
        std::printf("%s: shifted %+d along %c %.4f\n", other.name, s, "xyz"[axis], c);
      }
      // The parts that a mirror changes agree: a mirrored volume would give
      // the negative of this.
      const std::vector<double> fdk_mirror = Mirrored(fdk, kN, axis);
      const std::vector<double> other_mirror = Mirrored(*other.volume, kN, axis);
      std::vector<double> fdk_odd(fdk.size()), other_odd(fdk.size());
      for (size_t i = 0; i < fdk.size(); ++i) {
        fdk_odd[i] = fdk[i] - fdk_mirror[i];
        other_odd[i] = (*other.volume)[i] - other_mirror[i];
      }
      const double odd = Correlation(fdk_odd, other_odd, kN, 3);
      EXPECT_GT(odd, 0.1) << other.name << " mirror " << axis;
      std::printf("%s: asymmetric parts along %c %.4f\n", other.name, "xyz"[axis], odd);
    }
    const double turned = Correlation(Turned(fdk, kN), *other.volume, kN, 3);
    EXPECT_LT(turned, matched - 0.2) << other.name;
    std::printf("%s: matched %.4f, turned %.4f\n", other.name, matched, turned);
  }
  std::string report;
  EXPECT_TRUE(AlignedWithinHalfAVoxel(ray, fdk, kN, &report)) << report;

  // The figures of the three side by side, all from the 8-bit scan.
  const std::vector<double> truth = test_support::GroundTruthDensity(kN);
  const std::vector<uint8_t> interior = test_support::InteriorMask(truth, kN);
  auto measure = [&](const std::vector<double>& v) {
    return test_support::MeasureAccuracy(std::vector<float>(v.begin(), v.end()), truth, kN,
                                         interior);
  };
  const Accuracy fdk_accuracy = measure(fdk);
  const Accuracy ray_accuracy = measure(ray);
  const Accuracy voxel_accuracy = measure(voxel);
  std::printf(
      "64^3 from 90 x 64^2, 8-bit: RMSE whole / interior: FDK %.2f / %.2f %%, ray driven "
      "(M = 2) %.2f / %.2f %%, voxel driven (linear) %.2f / %.2f %%\n",
      100 * fdk_accuracy.rmse_whole, 100 * fdk_accuracy.rmse_interior,
      100 * ray_accuracy.rmse_whole, 100 * ray_accuracy.rmse_interior,
      100 * voxel_accuracy.rmse_whole, 100 * voxel_accuracy.rmse_interior);
  EXPECT_LT(fdk_accuracy.rmse_whole,
            0.85 * std::min(ray_accuracy.rmse_whole, voxel_accuracy.rmse_whole));
  EXPECT_LT(fdk_accuracy.rmse_interior,
            0.5 * std::min(ray_accuracy.rmse_interior, voxel_accuracy.rmse_interior));
}

// Detector shifts and a tilted axis, on balls scattered unevenly through the
// cube (some far above and below the midplane, where a tilt moves them
// most): projections made in the geometry that includes the shifts and tilt
// reconstruct as well as the plain scan and aligned with the truth to within
// half a voxel; the same projections reconstructed with the shifts and tilt
// left out of the setup, or with their signs turned, do clearly worse (so
// the setup's values are used, with the right signs); and the voxel-driven
// mode, given the same setup and the 8-bit copy of the projections, agrees
// with FDK (so both read the setup the same way).
// Measured (whole-cube RMSE after the fit): 1.55 to 1.57 % with the right
// geometry in every case, as the plain scan; left out 2.1 % (the tilt of 3
// degrees alone) to 6.1 %, signs turned 3.6 to 6.2 %. Correlation with the
// voxel-driven volume 0.95; of FDK's mirrored copies with it at most 0.36,
// of FDK with the signs turned 0.84 (tilt alone) and at most 0.12 (shifts).
// A tilt moves the balls far from the midplane by a voxel or two only, hence
// the smaller margins of the tilt case.
TEST_F(FdkAlignmentTest, ShiftsAndTiltStayAligned) {
  struct Case {
    const char* name;
    float shift_u, shift_v, tilt;
  };
  const Case cases[] = {
      {"plain", 0.0f, 0.0f, 0.0f},          {"u shift", 0.08f, 0.0f, 0.0f},
      {"v shift", 0.0f, 0.06f, 0.0f},       {"tilt", 0.0f, 0.0f, 3.0f},
      {"all three", -0.05f, -0.04f, -2.0f},
  };
  const std::vector<test_support::Ball>& balls = test_support::ScatteredBalls();
  auto integral = [&balls](const double a[3], const double b[3]) {
    return test_support::BallsLineIntegral(balls, a, b);
  };
  const std::vector<double> truth = test_support::BallsGroundTruth(balls, kN);
  double plain_rmse = 0.0;
  for (const Case& c : cases) {
    BackprojectionSetup setup = test_support::PhantomSetup(kCount, kN);
    setup.proj_shift_u = c.shift_u;
    setup.proj_shift_v = c.shift_v;
    setup.angle_w_dev = c.tilt;
    const Scan scan = MakeScan(setup, kCount, kN, 2, integral);
    const std::vector<float> volume = Reconstruct(scan, setup, kN);
    const Accuracy a = test_support::MeasureAccuracy(volume, truth, kN, {});
    const std::vector<double> fdk = ToDouble(volume);
    std::string report;
    EXPECT_TRUE(AlignedWithinHalfAVoxel(truth, fdk, kN, &report)) << c.name << ": " << report;
    if (c.shift_u == 0 && c.shift_v == 0 && c.tilt == 0) {
      plain_rmse = a.rmse_whole;
      continue;
    }
    EXPECT_LT(a.rmse_whole, plain_rmse * 1.05) << c.name;
    BackprojectionSetup left_out = setup;
    left_out.proj_shift_u = 0.0f;
    left_out.proj_shift_v = 0.0f;
    left_out.angle_w_dev = 0.0f;
    BackprojectionSetup turned = setup;
    turned.proj_shift_u = -c.shift_u;
    turned.proj_shift_v = -c.shift_v;
    turned.angle_w_dev = -c.tilt;
    const double left_out_rmse =
        test_support::MeasureAccuracy(Reconstruct(scan, left_out, kN), truth, kN, {}).rmse_whole;
    const double turned_rmse =
        test_support::MeasureAccuracy(Reconstruct(scan, turned, kN), truth, kN, {}).rmse_whole;
    EXPECT_GT(left_out_rmse, a.rmse_whole * 1.25) << c.name;
    EXPECT_GT(turned_rmse, a.rmse_whole * 1.25) << c.name;

    testing::TempDir dir;
    WriteAndLoad(dir, scan, kN);
    const std::vector<double> voxel = ReconstructOtherMode(1, 2);
    ASSERT_EQ(voxel.size(), fdk.size());
    const double matched = Correlation(fdk, voxel, kN, 3);
    EXPECT_GT(matched, 0.9) << c.name;
    double mirrored = -1.0;
    for (int axis = 0; axis < 3; ++axis) {
      mirrored = std::max(mirrored, Correlation(Mirrored(fdk, kN, axis), voxel, kN, 3));
    }
    EXPECT_LT(mirrored, 0.5) << c.name;
    const double against_turned =
        Correlation(ToDouble(Reconstruct(scan, turned, kN)), voxel, kN, 3);
    EXPECT_LT(against_turned, matched - 0.02) << c.name;
    std::printf("%s: voxel-driven against FDK with signs turned %.4f\n", c.name, against_turned);
    std::printf(
        "%s: RMSE %.2f %% (left out %.2f %%, signs turned %.2f %%), voxel-driven %.4f, "
        "mirrored at most %.4f\n",
        c.name, 100 * a.rmse_whole, 100 * left_out_rmse, 100 * turned_rmse, matched, mirrored);
    ResetEngineState();
  }
}

}  // namespace
}  // namespace varnock
