#include "engine/find_axis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/fdk_support.h"

namespace varnock {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = false;
#else
constexpr bool kSanitized = false;
#endif

enum class Kind { kFull, kShort, kOffset };

struct AxisCase {
  Kind kind;
  double shift_pixels;  // proj_shift_u * width of the scan (offset scans: on top of 40 %)
  double tilt;          // degrees
  bool noise;
};

struct Scan {
  BackprojectionSetup setup;  // the scan's true geometry
  int count = 0, size = 0;
  std::vector<float> values;
};

// The demo phantom's float scan with the case's axis: a full turn, a short
// scan (180 degrees + fan + 20) or a detector shifted by 40 % of its width;
// noise: Gaussian, growing with the attenuation as photon noise does.
Scan MakeScan(const AxisCase& c, int size, int count) {
  Scan scan;
  scan.size = size;
  scan.count = count;
  scan.setup = test_support::PhantomSetup(count, size);
  BackprojectionSetup& s = scan.setup;
  if (c.kind == Kind::kShort) {
    const double fan = 2.0 * std::atan(s.proj_screen_size_u / s.proj_source_screen_dist) * 180.0 /
                       3.14159265358979;
    s.angle_max = static_cast<float>(180.0 + fan + 20.0);
    s.angle_step = static_cast<float>(s.angle_max / count);
    s.angle_max += 0.5f * s.angle_step;
  }
  s.proj_shift_u = static_cast<float>(c.shift_pixels / size + (c.kind == Kind::kOffset ? 0.4 : 0));
  s.angle_w_dev = static_cast<float>(c.tilt);
  scan.values = test_support::MakeFloatScan(s, count, size, size, 1, 2);
  if (c.noise) {
    std::mt19937 engine(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : scan.values) v += 0.004f * std::exp(0.5f * v) * normal(engine);
  }
  return scan;
}

AxisEstimate Find(const Scan& scan, int threads, int* result, std::string* error,
                  bool tilt = false) {
  std::vector<const float*> images;
  for (int k = 0; k < scan.count; ++k)
    images.push_back(scan.values.data() + static_cast<size_t>(k) * scan.size * scan.size);
  AxisProjections p;
  p.count = scan.count;
  p.width = p.height = scan.size;
  p.reals = images.data();
  BackprojectionSetup guess = scan.setup;
  guess.proj_shift_u = 0.0f;  // the tilt is known, unless searched for
  if (tilt) guess.angle_w_dev = 0.0f;
  FindAxisOptions options;
  options.threads = threads;
  options.tilt = tilt;
  AxisEstimate estimate;
  *result = FindAxis(guess, p, options, &estimate, error);
  return estimate;
}

// The shift in pixels within a tolerance that scales with the detector:
// 0.1 pixel at 512 pixels is 0.025 at 128; the small scans allow 0.06. The
// sanitizer builds run 64-pixel scans, for the threads and the memory; their
// noisy tilted cases land within a quarter pixel.
TEST(FindAxisTest, RecoversTheShiftOfFullShortAndOffsetScans) {
  const int size = kSanitized ? 64 : 96;
  const int count = kSanitized ? 80 : 120;
  const double tolerance = kSanitized ? 0.25 : 0.06;
  const AxisCase cases[] = {
      {Kind::kFull, 0.0, 0.0, false},    {Kind::kFull, 7.3, 0.6, true},
      {Kind::kFull, -5.0, -1.0, true},   {Kind::kShort, 4.6, -0.4, true},
      {Kind::kShort, -5.0, 1.0, false},  {Kind::kOffset, 3.2, 0.8, true},
      {Kind::kOffset, -5.0, -0.7, true},
  };
  for (const AxisCase& c : cases) {
    const Scan scan = MakeScan(c, size, count);
    int result = -1;
    std::string error;
    const double truth = scan.setup.proj_shift_u * size;
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " shift " << truth
                                    << " tilt " << c.tilt << " noise " << c.noise);
    const AxisEstimate e = Find(scan, 2, &result, &error);
    ASSERT_EQ(result, 0) << error;
    EXPECT_NEAR(e.shift_pixels, truth, tolerance);
    EXPECT_NEAR(e.shift_u, e.shift_pixels / size, 1e-12);
    EXPECT_GT(e.shift_sigma, 0.0);
    EXPECT_LT(e.shift_sigma, 0.1);
    EXPECT_FALSE(e.tilt_found);
    EXPECT_EQ(e.tilt_degrees, static_cast<double>(scan.setup.angle_w_dev));
  }
}

// Shift and tilt from a setup that gives neither: a whole turn by the mean
// projection's mirror line, an offset detector likewise over the overlap, a
// short arc by the slope of the bands' axis columns. At 128 pixels the tilt
// lands within a tenth of a degree (the hand-run table at 512 pixels within
// a twentieth); the sanitizer builds run 96 pixels (at 64 a short arc has
// too few bands that correlate closely), where the interpolation pulls the
// tilt towards 0 and only its sign is certain.
TEST(FindAxisTest, RecoversTheShiftAndTiltThatTheSetupDoesNotGive) {
  const int size = kSanitized ? 96 : 128;
  const int count = kSanitized ? 60 : 90;
  const double shift_tolerance = kSanitized ? 0.25 : 0.06;
  // The offset scan mirrors only the 19 pixels of overlap beside the axis.
  struct TiltCase {
    AxisCase scan;
    double tilt_tolerance;
  };
  const TiltCase tilt_cases[] = {
      {{Kind::kFull, 7.3, 0.6, true}, 0.1},
      {{Kind::kFull, -4.0, 0.0, false}, 0.1},
      {{Kind::kShort, -5.0, -0.8, true}, 0.1},
      {{Kind::kOffset, -6.0, 0.7, true}, 0.15},
  };
  for (const TiltCase& tc : tilt_cases) {
    const AxisCase& c = tc.scan;
    const double tilt_tolerance = kSanitized ? 0.9 : tc.tilt_tolerance;
    const Scan scan = MakeScan(c, size, count);
    std::vector<const float*> images;
    for (int k = 0; k < scan.count; ++k)
      images.push_back(scan.values.data() + static_cast<size_t>(k) * scan.size * scan.size);
    AxisProjections p;
    p.count = scan.count;
    p.width = p.height = scan.size;
    p.reals = images.data();
    BackprojectionSetup guess = scan.setup;
    guess.proj_shift_u = c.kind == Kind::kOffset ? 0.4f : 0.0f;
    guess.angle_w_dev = 0.0f;
    FindAxisOptions options;
    options.threads = 2;
    ASSERT_TRUE(options.tilt);  // on by default
    AxisEstimate e;
    std::string error;
    const double truth = scan.setup.proj_shift_u * size;
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " shift " << truth
                                    << " tilt " << c.tilt);
    ASSERT_EQ(FindAxis(guess, p, options, &e, &error), 0) << error;
    EXPECT_NEAR(e.shift_pixels, truth, shift_tolerance);
    ASSERT_TRUE(e.tilt_found);
    EXPECT_NEAR(e.tilt_degrees, c.tilt, tilt_tolerance);
    if (c.tilt != 0.0) {
      EXPECT_GT(e.tilt_degrees * c.tilt, 0.0);
    }
    EXPECT_GT(e.tilt_sigma, 0.0);
    EXPECT_LT(e.tilt_sigma, kSanitized ? 0.5 : 0.1);
  }
}

TEST(FindAxisTest, RefusesScansWithoutOppositeViewsAndStops) {
  const Scan scan = MakeScan({Kind::kFull, 2.0, 0.0, false}, 32, 24);
  int result = -1;
  std::string error;
  Scan few = scan;
  few.setup.angle_max = few.setup.angle_step;  // one projection used
  Find(few, 1, &result, &error);
  EXPECT_EQ(result, 1);
  EXPECT_NE(error.find("two projections"), std::string::npos) << error;

  std::vector<const float*> images;
  for (int k = 0; k < scan.count; ++k)
    images.push_back(scan.values.data() + static_cast<size_t>(k) * scan.size * scan.size);
  AxisProjections p;
  p.count = scan.count;
  p.width = p.height = scan.size;
  p.reals = images.data();
  FindAxisOptions options;
  options.threads = 2;
  options.stop = [] { return true; };
  AxisEstimate estimate;
  EXPECT_EQ(FindAxis(scan.setup, p, options, &estimate, &error), 2);
  // Progress runs up to 1 on a search that ends.
  std::atomic<int> last{0};
  options.stop = nullptr;
  options.progress = [&](double f) { last = static_cast<int>(f * 100.0); };
  EXPECT_EQ(FindAxis(scan.setup, p, options, &estimate, &error), 0) << error;
  EXPECT_EQ(last.load(), 100);
}

// The tilt search by mirrored opposite views (FindAxisOptions::tilt), run
// by hand: the setup's tilt 0, the scan's tilt to be found. Measured, it is
// pulled towards a tilt of the object's own (the cone's magnification
// differs between opposite views), so it stays off by default.
TEST(FindAxisTest, DISABLED_TiltSearchTable) {
  const AxisCase cases[] = {{Kind::kFull, 13.7, 0.0, true},  {Kind::kFull, -19.2, 0.8, true},
                            {Kind::kShort, 8.4, 0.0, true},  {Kind::kShort, -16.6, -0.6, true},
                            {Kind::kOffset, 4.3, 0.0, true}, {Kind::kOffset, -11.1, 1.0, true}};
  const char* size_text = std::getenv("VARNOCK_FIND_AXIS_SIZE");
  const int size = size_text != nullptr ? std::atoi(size_text) : 512;
  for (const AxisCase& c : cases) {
    const Scan scan = MakeScan(c, size, 360);
    int result = -1;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const AxisEstimate e = Find(scan, 2, &result, &error, true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result, 0) << error;
    const double truth = scan.setup.proj_shift_u * size;
    std::printf("| %s | %.2f | %.1f | %+.4f | %s %+.3f +- %.3f | %.2f |\n",
                c.kind == Kind::kFull    ? "full"
                : c.kind == Kind::kShort ? "short"
                                         : "offset",
                truth, c.tilt, e.shift_pixels - truth, e.tilt_found ? "found" : "none",
                e.tilt_degrees - c.tilt, e.tilt_sigma, seconds);
  }
}

}  // namespace
}  // namespace varnock

namespace varnock {
namespace {

// The figures of the README at 512^2 and 360 views (minutes: run by hand
// with --gtest_also_run_disabled_tests).
TEST(FindAxisTest, DISABLED_TableAt512) {
  const AxisCase cases[] = {{Kind::kFull, 13.7, 0.0, true},  {Kind::kFull, -19.2, 0.8, true},
                            {Kind::kShort, 8.4, 0.0, true},  {Kind::kShort, -16.6, -0.6, true},
                            {Kind::kOffset, 4.3, 0.0, true}, {Kind::kOffset, -11.1, 1.0, true}};
  for (const AxisCase& c : cases) {
    const Scan scan = MakeScan(c, 512, 360);
    int result = -1;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const AxisEstimate e = Find(scan, 2, &result, &error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result, 0) << error;
    const double truth = scan.setup.proj_shift_u * 512;
    std::printf("| %s | %.2f | %.1f | %+.4f | %.4f | %.2f |\n",
                c.kind == Kind::kFull    ? "full"
                : c.kind == Kind::kShort ? "short"
                                         : "offset",
                truth, c.tilt, e.shift_pixels - truth, e.shift_sigma, seconds);
  }
}

}  // namespace
}  // namespace varnock

namespace varnock {
namespace {

// The table of the README: shift and tilt found from a setup that gives
// neither (run by hand with --gtest_also_run_disabled_tests; the size from
// VARNOCK_FIND_AXIS_SIZE, 512 unless told).
TEST(FindAxisTest, DISABLED_ShiftAndTiltTable) {
  const AxisCase cases[] = {{Kind::kFull, 13.7, 0.0, true},    {Kind::kFull, -19.2, 0.8, true},
                            {Kind::kFull, 20.0, -1.0, true},   {Kind::kFull, -3.4, 0.3, true},
                            {Kind::kShort, 8.4, 0.0, true},    {Kind::kShort, -16.6, -0.6, true},
                            {Kind::kShort, 19.5, 1.0, true},   {Kind::kShort, -2.2, 0.35, true},
                            {Kind::kOffset, 4.3, 0.0, true},   {Kind::kOffset, -11.1, 1.0, true},
                            {Kind::kOffset, 17.8, -0.9, true}, {Kind::kOffset, -20.0, -0.25, true}};
  const char* size_text = std::getenv("VARNOCK_FIND_AXIS_SIZE");
  const int size = size_text != nullptr ? std::atoi(size_text) : 512;
  const char* only = std::getenv("VARNOCK_FIND_AXIS_KIND");
  for (const AxisCase& c : cases) {
    if (only != nullptr && std::atoi(only) != static_cast<int>(c.kind)) continue;
    const Scan scan = MakeScan(c, size, 360);
    std::vector<const float*> images;
    for (int k = 0; k < scan.count; ++k)
      images.push_back(scan.values.data() + static_cast<size_t>(k) * scan.size * scan.size);
    AxisProjections p;
    p.count = scan.count;
    p.width = p.height = scan.size;
    p.reals = images.data();
    BackprojectionSetup guess = scan.setup;
    guess.proj_shift_u = c.kind == Kind::kOffset ? 0.4f : 0.0f;
    guess.angle_w_dev = 0.0f;
    FindAxisOptions options;
    options.threads = 2;
    AxisEstimate e;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const int result = FindAxis(guess, p, options, &e, &error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result, 0) << error;
    const double truth = scan.setup.proj_shift_u * size;
    std::printf(
        "| %s | %+.2f | %+.2f | %+.3f +- %.3f | %s %+.3f +- %.3f | %+.3f | %+.3f | %.2f |\n",
        c.kind == Kind::kFull    ? "full"
        : c.kind == Kind::kShort ? "short"
                                 : "offset",
        truth, c.tilt, e.shift_pixels, e.shift_sigma, e.tilt_found ? "" : "(setup)", e.tilt_degrees,
        e.tilt_sigma, e.shift_pixels - truth, e.tilt_degrees - c.tilt, seconds);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace varnock
