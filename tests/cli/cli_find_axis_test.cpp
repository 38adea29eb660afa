#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::RunCli;
using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// A phantom scan with a shifted and tilted axis that its setup does not
// give: find-axis prints the shift and the tilt, --write puts them into the
// setup (those lines alone) and a second search on the written setup finds
// the same. At 64 pixels the tilt is found only roughly (it is pulled
// towards 0), so its sign is what is checked.
TEST(CliFindAxis, PrintsTheShiftAndWritesItIntoTheSetup) {
  TempDir dir;
  std::string err, out;
  ASSERT_EQ(RunCli("phantom " + dir.File("scan") +
                       " --size 32 --count 90 --width 64 --height 64 --supersample 1"
                       " --axis-shift -6.4 --tilt 0.9",
                   &err),
            0)
      << err;
  const std::string setup = dir.File("scan/setup.ini");
  const std::string before = ReadAll(setup);
  ASSERT_EQ(RunCli("find-axis " + setup + " --threads 2", &err, &out), 0) << err;
  double shift = 0.0, sigma = 0.0, pixels = 0.0, pixel_sigma = 0.0;
  ASSERT_EQ(std::sscanf(out.c_str(), "proj_shift_u = %lf +- %lf  (%lf +- %lf pixels", &shift,
                        &sigma, &pixels, &pixel_sigma),
            4)
      << out;
  EXPECT_NEAR(pixels, -6.4, 0.15) << out;
  EXPECT_NEAR(shift, pixels / 64, 1e-5);  // both as printed
  EXPECT_GT(sigma, 0.0);
  double tilt = 0.0, tilt_sigma = 0.0;
  const size_t tilt_line = out.find("angle_w_dev");
  ASSERT_NE(tilt_line, std::string::npos) << out;
  ASSERT_EQ(
      std::sscanf(out.c_str() + tilt_line, "angle_w_dev  = %lf +- %lf degrees", &tilt, &tilt_sigma),
      2)
      << out;
  EXPECT_GT(tilt, 0.0) << out;
  EXPECT_LT(tilt, 1.2) << out;
  EXPECT_GT(tilt_sigma, 0.0);
  EXPECT_NE(err.find(" Axis found!"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(setup), before);  // without --write nothing is written

  ASSERT_EQ(RunCli("find-axis " + setup + " --threads 1 --write", &err, &out), 0) << err;
  const std::string after = ReadAll(setup);
  const size_t line = before.find("proj_shift_u=0.000\n");
  ASSERT_NE(line, std::string::npos) << before;
  char written[64];
  std::snprintf(written, sizeof written, "proj_shift_u=%.6f\n", shift);
  std::string expected = before;
  expected.replace(line, std::string("proj_shift_u=0.000\n").size(), written);
  const size_t tilt_key = expected.find("angle_w_dev=0.00\n");
  ASSERT_NE(tilt_key, std::string::npos) << before;
  char tilt_written[64];
  std::snprintf(tilt_written, sizeof tilt_written, "angle_w_dev=%.2f\n", tilt);
  expected.replace(tilt_key, std::string("angle_w_dev=0.00\n").size(), tilt_written);
  EXPECT_EQ(after, expected);
  ASSERT_EQ(RunCli("find-axis " + setup, &err, &out), 0) << err;
  double again = 0.0;
  ASSERT_EQ(std::sscanf(out.c_str(), "proj_shift_u = %lf", &again), 1) << out;
  EXPECT_NEAR(again, shift, 1e-4);
  // --keep-tilt searches the shift along the setup's tilt and writes
  // nothing of the tilt.
  ASSERT_EQ(RunCli("find-axis " + setup + " --keep-tilt", &err, &out), 0) << err;
  EXPECT_NE(out.find("(the setup's; kept)"), std::string::npos) << out;
}

TEST(CliFindAxis, BadSetupOrCommandLineFailsAndWritesNothing) {
  TempDir dir;
  std::string err, out;
  // No images: the load fails with its status text.
  const std::string empty = dir.Write("setup.ini", "[PATH]\npath=img\nmask=*.bmp\n");
  EXPECT_EQ(RunCli("find-axis " + empty + " --write", &err, &out), 1);
  EXPECT_NE(err.find(" Loading data failed!"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(empty), "[PATH]\npath=img\nmask=*.bmp\n");
  // Images but no angle step: nothing to pair, the message says why.
  ASSERT_EQ(RunCli("phantom " + dir.File("scan") +
                       " --size 16 --count 4 --width 32 --height 16 --supersample 1",
                   &err),
            0)
      << err;
  const std::string setup = dir.File("scan/setup.ini");
  std::string text = ReadAll(setup);
  text.replace(text.find("angle_max=360"), 13, "angle_max=0");
  const std::string no_step = dir.Write("scan/no_step.ini", text);
  EXPECT_EQ(RunCli("find-axis " + no_step + " --write", &err, &out), 1);
  EXPECT_NE(err.find("two projections"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(no_step), text);
  EXPECT_EQ(RunCli("find-axis " + setup + " --threads 0", &err), 2);
  EXPECT_NE(err.find("--threads"), std::string::npos) << err;
  EXPECT_EQ(RunCli("find-axis", &err), 2);
}

}  // namespace
}  // namespace varnock
