// Stop signals: SIGINT, SIGTERM and SIGHUP stop the running job, what is
// finished is kept and said, and the exit code is 128 + the signal's number;
// a second signal ends the tool at once. The tool's test hooks hold it at a
// known point until the signal has come, so that no run depends on speed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/raw_file.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCliLogged;
using testing::StartCli;
using testing::TempDir;
using testing::WaitCli;
using testing::WaitForFile;
using testing::WaitForText;

// The processing workers wait before their first item until the stop has
// come: the signal always finds the run processing.
constexpr char kHoldWorkers[] = "VARNOCK_TEST_HOOKS=process.worker_started=hold-until-stop";
constexpr int kEdge = 64;

class CliSignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(RunCliLogged({"phantom", dir_->File("scan"), "--size", "64", "--count", "24",
                            "--width", "32", "--height", "32", "--supersample", "1"},
                           dir_->File("phantom.log")),
              0)
        << ReadBytes(dir_->File("phantom.log"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string ScanSetup() { return dir_->File("scan/setup.ini"); }

  // Starts args with the hooks of env, waits until log shows `when`, then
  // sends signal; returns the exit code, with the log in *text.
  static int SignalWhen(const std::vector<std::string>& args, const std::string& env,
                        const std::string& log, const std::string& when, int signal,
                        std::string* text) {
    const pid_t pid = StartCli(args, log, {env});
    const bool reached = WaitForText(log, when);
    if (reached) kill(pid, signal);
    if (!reached) kill(pid, SIGKILL);
    const int code = WaitCli(pid);
    *text = ReadBytes(log);
    EXPECT_TRUE(reached) << "never saw '" << when << "':\n" << *text;
    return code;
  }

  static TempDir* dir_;
};
TempDir* CliSignalsTest::dir_ = nullptr;

bool HasWholeVolume(const std::string& path) {
  std::vector<int32_t> values;
  return ReadRawInt32(path, static_cast<size_t>(kEdge) * kEdge * kEdge, &values) == 0;
}

TEST_F(CliSignalsTest, EachStopSignalKeepsThePartialVolumeAndExitsWithItsNumber) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::string text;
    const int code =
        SignalWhen({"reconstruct", ScanSetup(), "--threads", "1", "--raw", out.File("p.raw")},
                   kHoldWorkers, out.File("log"), " Processing ...", c.signal, &text);
    EXPECT_EQ(code, 128 + c.signal) << text;
    EXPECT_NE(text.find(" Processing ... done ("), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("varnock-cli reconstruct: interrupted by ") + c.name +
                        "; the partial volume was kept"),
              std::string::npos)
        << text;
    EXPECT_TRUE(HasWholeVolume(out.File("p.raw")));
  }
}

TEST_F(CliSignalsTest, ASecondSignalEndsTheToolAtOnceWritingNothingMore) {
  TempDir out;
  // cli.stopped holds the tool after the stopped processing, before it
  // writes anything: the second signal comes while it waits there.
  const std::string env = std::string(kHoldWorkers) + ",cli.stopped=fire";
  const pid_t pid =
      StartCli({"reconstruct", ScanSetup(), "--threads", "1", "--raw", out.File("p.raw")},
               out.File("log"), {env});
  ASSERT_TRUE(WaitForText(out.File("log"), " Processing ...")) << ReadBytes(out.File("log"));
  kill(pid, SIGINT);
  const bool stopped = WaitForText(out.File("log"), " Processing ... done (");
  kill(pid, stopped ? SIGINT : SIGKILL);
  const int code = WaitCli(pid);
  const std::string text = ReadBytes(out.File("log"));
  ASSERT_TRUE(stopped) << text;
  EXPECT_EQ(code, 128 + SIGINT) << text;
  EXPECT_NE(text.find("varnock-cli: SIGINT after the stop was asked for: ending at once"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("partial volume was kept"), std::string::npos) << text;
  EXPECT_FALSE(FileExists(out.File("p.raw")));
}

TEST_F(CliSignalsTest, SliceAndRenderOfAStoppedRunDrawThePartialVolumeAndExitNonZero) {
  TempDir out;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> pictures;
    const char* message;
  } cases[] = {
      {{"slice", ScanSetup(), "--threads", "1", "--slice", out.File("s.bmp"), "--orientation",
        out.File("o.bmp")},
       {out.File("s.bmp"), out.File("o.bmp")},
       "varnock-cli slice: interrupted by SIGINT; the pictures show the partial volume"},
      {{"render", ScanSetup(), "--threads", "1", "--width", "24", "--height", "16", "--out",
        out.File("r.bmp")},
       {out.File("r.bmp")},
       "varnock-cli render: interrupted by SIGINT; the picture shows the partial volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string text;
    const int code = SignalWhen(c.args, kHoldWorkers, out.File(c.args[0] + ".log"),
                                " Processing ...", SIGINT, &text);
    EXPECT_EQ(code, 128 + SIGINT) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    for (const std::string& picture : c.pictures) EXPECT_TRUE(FileExists(picture)) << picture;
  }
}

TEST_F(CliSignalsTest, AnExportStoppedHalfWayKeepsTheSlicesWrittenAndSaysSo) {
  TempDir out;
  // cli.export_written holds the export after its first slice until the
  // stop has come.
  std::string text;
  const pid_t pid =
      StartCli({"reconstruct", ScanSetup(), "--threads", "1", "--raw", out.File("v.raw"),
                "--export", out.File("s")},
               out.File("log"), {"VARNOCK_TEST_HOOKS=cli.export_written=hold-until-stop"});
  const bool exporting = WaitForFile(out.File("s_001.bmp"));
  kill(pid, exporting ? SIGINT : SIGKILL);
  const int code = WaitCli(pid);
  text = ReadBytes(out.File("log"));
  ASSERT_TRUE(exporting) << text;
  EXPECT_EQ(code, 128 + SIGINT) << text;
  EXPECT_NE(text.find("varnock-cli reconstruct: interrupted by SIGINT during the export; 1 of 64 "
                      "slices were written (s_001.bmp to s_001.bmp)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(FileExists(out.File("s_001.bmp")));
  EXPECT_FALSE(FileExists(out.File("s_002.bmp")));
  // The raw volume comes before the export and is whole.
  EXPECT_TRUE(HasWholeVolume(out.File("v.raw")));
}

// A stop signal while the volume files are written: the raw file, written
// first, is whole; the volume file stops before its next plane and is not
// written; the run says so and exits 128 + the signal.
TEST_F(CliSignalsTest, AStopWhileTheVolumeFilesAreWrittenIsNotLost) {
  TempDir out;
  const pid_t pid =
      StartCli({"reconstruct", ScanSetup(), "--threads", "1", "--raw", out.File("v.raw"), "--out",
                out.File("v.nrrd")},
               out.File("log"), {"VARNOCK_TEST_HOOKS=cli.volume_plane=hold-until-stop"});
  const bool writing = WaitForFile(out.File("v.raw"));
  kill(pid, writing ? SIGTERM : SIGKILL);
  const int code = WaitCli(pid);
  const std::string text = ReadBytes(out.File("log"));
  ASSERT_TRUE(writing) << text;
  EXPECT_EQ(code, 128 + SIGTERM) << text;
  EXPECT_NE(text.find("varnock-cli reconstruct: interrupted by SIGTERM while writing; the volume "
                      "was written whole to " +
                      out.File("v.raw") + "; " + out.File("v.nrrd") + " was not written"),
            std::string::npos)
      << text;
  EXPECT_TRUE(HasWholeVolume(out.File("v.raw")));
  EXPECT_FALSE(FileExists(out.File("v.nrrd")));
}

}  // namespace
}  // namespace varnock
