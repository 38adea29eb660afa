// varnock-cli phantom and reconstruct, run as a separate process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/phantom.h"
#include "platform/files.h"
#include "platform/raw_file.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;

using testing::RunCliLogged;
using testing::StartCli;
using testing::WaitCli;
using testing::WaitForText;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class CliReconstructTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(RunCliLogged({"phantom", dir_->File("scan"), "--size", "64", "--count", "36",
                            "--width", "48", "--height", "48", "--supersample", "1"},
                           dir_->File("phantom.log")),
              0)
        << ReadText(dir_->File("phantom.log"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* CliReconstructTest::dir_ = nullptr;

TEST_F(CliReconstructTest, PhantomWritesAScanThatReconstructs) {
  EXPECT_TRUE(FileExists(dir_->File("scan/setup.ini")));
  EXPECT_TRUE(FileExists(dir_->File("scan/projections/proj_0000.bmp")));
  EXPECT_TRUE(FileExists(dir_->File("scan/projections/proj_0035.bmp")));
  const std::string log = dir_->File("voxel.log");
  ASSERT_EQ(RunCliLogged({"reconstruct", dir_->File("scan/setup.ini"), "--mode", "voxel",
                          "--resampling", "linear", "--threads", "2", "--update-ms", "500", "--raw",
                          dir_->File("v.raw"), "--export", dir_->File("slices/s")},
                         log),
            1)  // the slices folder does not exist: the export fails
      << ReadText(log);
  EXPECT_NE(ReadText(log).find(" Exporting volume failed! Cannot write s_001.bmp"),
            std::string::npos);
  // The raw volume is written all the same.
  std::vector<int32_t> truth, result;
  ASSERT_EQ(ReadRawInt32(dir_->File("scan/ground_truth.raw"), 64 * 64 * 64, &truth), 0);
  ASSERT_EQ(ReadRawInt32(dir_->File("v.raw"), 64 * 64 * 64, &result), 0);
  // 36 projections of 48 x 48 are a coarse scan; the in-process test checks
  // the quality closely. This only shows that the right volume was written.
  EXPECT_GT(PearsonCorrelation(truth.data(), result.data(), 64 * 64 * 64), 0.5);
}

TEST_F(CliReconstructTest, ExportsSlicesAndKeepsTheLogShort) {
  TempDir out;
  const std::string log = out.File("ray.log");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunCliLogged({"reconstruct", dir_->File("scan/setup.ini"), "--threads", "2",
                          "--multisample", "2", "--export", out.File("s")},
                         log),
            0)
      << ReadText(log);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(FileExists(out.File("s_001.bmp")));
  EXPECT_TRUE(FileExists(out.File("s_064.bmp")));
  const std::string text = ReadText(log);
  // Not a terminal: one line per status text, progress repeats at most once
  // a second, so the whole run stays within a few dozen lines. A run slowed
  // down (a sanitizer, a loaded machine) may add one progress line for each
  // whole second it took.
  EXPECT_LT(Lines(text), 40 + static_cast<int>(seconds)) << text;
  EXPECT_NE(text.find(" Setup loaded!\n"), std::string::npos);
  EXPECT_NE(text.find(" Processing ... done ("), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(CliReconstructTest, AMissingSetupFailsWithTheLoadingText) {
  TempDir out;
  const std::string log = out.File("missing.log");
  EXPECT_EQ(RunCliLogged({"reconstruct", out.File("nothing.ini"), "--raw", out.File("x.raw")}, log),
            1);
  EXPECT_NE(ReadText(log).find(" Loading data failed! Source doesn't exist."), std::string::npos);
  EXPECT_FALSE(FileExists(out.File("x.raw")));
}

TEST_F(CliReconstructTest, BadOptionsAreRefused) {
  TempDir out;
  EXPECT_EQ(RunCliLogged({"reconstruct", dir_->File("scan/setup.ini"), "--mode", "sideways"},
                         out.File("a.log")),
            2);
  EXPECT_EQ(RunCliLogged({"reconstruct", dir_->File("scan/setup.ini"), "--multisample", "11"},
                         out.File("b.log")),
            2);
  EXPECT_EQ(RunCliLogged({"reconstruct"}, out.File("c.log")), 2);
}

TEST_F(CliReconstructTest, InterruptStopsAndStillWritesThePartialVolume) {
  TempDir out;
  const std::string log = out.File("int.log");
  // Many rays per pixel, and the workers held before their first item until
  // the interrupt has come: however fast the machine, the run is still
  // processing when it arrives.
  const pid_t pid = StartCli({"reconstruct", dir_->File("scan/setup.ini"), "--threads", "1",
                              "--multisample", "10", "--raw", out.File("p.raw")},
                             log, {"VARNOCK_TEST_HOOKS=process.worker_started=hold-until-stop"});
  const bool processing = WaitForText(log, " Processing ...");
  if (!processing) {
    kill(pid, SIGKILL);
    WaitCli(pid);
  }
  ASSERT_TRUE(processing) << ReadText(log);
  kill(pid, SIGINT);
  const int code = WaitCli(pid);
  const std::string text = ReadText(log);
  EXPECT_EQ(code, 130) << text;
  EXPECT_NE(text.find(" Processing ... done ("), std::string::npos) << text;
  EXPECT_NE(text.find("interrupted"), std::string::npos) << text;
  std::vector<int32_t> partial;
  EXPECT_EQ(ReadRawInt32(out.File("p.raw"), 64 * 64 * 64, &partial), 0);
}

}  // namespace
}  // namespace varnock
