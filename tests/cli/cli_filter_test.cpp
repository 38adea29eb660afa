/*
 * Checks the filter command by running it as a separate process on small grey bitmaps and
 * comparing its raw output with a load done in this process. The setup, the images and the output
 * live in a temporary folder. The in-process load fills shared engine state, which is reset before
 * and after so that other tests start clean. A second test covers runs that must fail, matching
 * the exit code and the text on stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/engine_state.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "tests/cli/cli_test_util.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::TempDir;
using testing::WriteGreyBmp;

TEST(CliFilter, WritesTheFilteredImagesInNameOrder) {
  ResetEngineState();
  TempDir scan;
  // The names count down (p9, p8, p7), so name order is the reverse of creation order; i * 50
  // makes the contents differ, so swapped images would change the bytes.
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> pixels(12 * 5);
    for (size_t p = 0; p < pixels.size(); ++p)
      pixels[p] = static_cast<uint8_t>((p * 13 + i * 50) % 200);
    WriteGreyBmp(scan.File("img/p" + std::to_string(9 - i) + ".bmp"), 12, 5, pixels);
  }
  const std::string setup = scan.Write("setup.ini", "[PATH]\npath=img\nmask=*.bmp\n");
  const std::string raw = scan.File("filtered.raw");
  std::string err;
  ASSERT_EQ(RunCli("filter " + setup + " --threads 2 --raw " + raw, &err), 0) << err;
  EXPECT_NE(err.find(" Setup loaded!"), std::string::npos) << err;

  // The same load in this process gives the same bytes.
  LoadJobParams params;
  params.setup_path = setup;
  params.reload = 1;
  params.ask_to_save = 0;
  ASSERT_EQ(SetupLoadingJob(params), 0);
  const ProjectionSet& set = GetEngineData().projections;
  std::string expected;
  for (int i = 0; i < set.count; ++i) {
    for (int p = 0; p < set.width * set.height; ++p) {
      // Keeps the low 16 bits and stores the low byte first: 0x0102 becomes 02 01.
      const uint16_t v = static_cast<uint16_t>(set.filtered_image[i][p]);
      expected.push_back(static_cast<char>(v & 0xFF));
      expected.push_back(static_cast<char>(v >> 8));
    }
  }
  // 360 bytes. Checked apart from the contents, so a wrong length shows as a plain number.
  EXPECT_EQ(ReadBytes(raw).size(), 3u * 12 * 5 * 2);
  EXPECT_EQ(ReadBytes(raw), expected);
  ResetEngineState();
}

TEST(CliFilter, FailedLoadExitsNonZeroWithTheStatusText) {
  TempDir scan;
  const std::string setup = scan.Write("setup.ini", "[PATH]\npath=img\nmask=*.bmp\n");
  std::string err;
  EXPECT_NE(RunCli("filter " + setup + " --raw " + scan.File("out.raw"), &err), 0);
  EXPECT_NE(err.find(" Loading data failed! Loading images failed."), std::string::npos) << err;
  EXPECT_NE(RunCli("filter " + scan.File("missing.ini") + " --raw " + scan.File("out.raw"), &err),
            0);
  EXPECT_NE(err.find(" Loading data failed! Source doesn't exist."), std::string::npos) << err;
  EXPECT_NE(RunCli("filter " + setup, &err), 0);  // no --raw
  EXPECT_NE(err.find("usage"), std::string::npos) << err;
}

}  // namespace
}  // namespace varnock
