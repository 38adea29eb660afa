// varnock-cli reconstruct --max-memory and --vol-size, run as a separate
// process: the volume made slab by slab is the volume of a normal run, byte
// for byte, and a run that fails or is too small leaves no file.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli/slab_output.h"
#include "platform/files.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::FolderEntries;
using testing::ReadBytes;
using testing::RunCliLogged;
using testing::StartCli;
using testing::TempDir;
using testing::WaitCli;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ByteSizeTest, SizesTakeBinarySuffixesAndRefuseTheRest) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"1G", true, uint64_t{1} << 30},
      {"512M", true, uint64_t{512} << 20},
      {"1.5g", true, uint64_t{3} << 29},
      {"64KiB", true, uint64_t{64} << 10},
      {"2TB", true, uint64_t{2} << 40},
      {"300000000", true, 300000000},
      {"100B", true, 100},
      {"", false, 0},
      {"G", false, 0},
      {"0", false, 0},
      {"1.2.3M", false, 0},
      {"12X", false, 0},
      {"-1G", false, 0},
      {"1 G", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(ParseByteSize(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

class CliSlabsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(RunCliLogged({"phantom", dir_->File("scan"), "--size", "64", "--count", "12",
                            "--width", "24", "--height", "24", "--supersample", "1"},
                           dir_->File("phantom.log")),
              0)
        << ReadBytes(dir_->File("phantom.log"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs reconstruct with args after the setup; extra_env arms test hooks.
  static int Reconstruct(const std::vector<std::string>& args, const std::string& log,
                         const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> all = {"reconstruct", dir_->File("scan/setup.ini"), "--threads", "2"};
    all.insert(all.end(), args.begin(), args.end());
    return WaitCli(StartCli(all, dir_->File(log), extra_env));
  }

  static TempDir* dir_;
};
TempDir* CliSlabsTest::dir_ = nullptr;

// Every method and file kind, in several slabs (the hook caps a slab at 11
// of the 64 planes: six slabs, 64 not divisible by six) and in one.
TEST_F(CliSlabsTest, SlabOutputIsTheNormalOutputByteForByte) {
  struct Case {
    std::vector<std::string> options;
    const char* ext;
    const char* hook;
  };
  const Case cases[] = {
      {{"--mode", "ray", "--multisample", "2"}, "raw", "cli.slab_planes=fire-from:12"},
      {{"--mode", "ray"}, "nrrd", "cli.slab_planes=fire-from:12"},
      {{"--mode", "voxel", "--resampling", "linear"}, "mha", "cli.slab_planes=fire-from:12"},
      {{"--mode", "voxel", "--decimation", "2"}, "nrrd", "cli.slab_planes=fire-from:2"},
      {{"--method", "fdk"}, "nrrd", "cli.slab_planes=fire-from:12"},
      {{"--method", "fdk"}, "mha", ""},
      {{"--mode", "voxel"}, "raw", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "case" + std::to_string(index++);
    const std::string whole_out = dir_->File(name + "-whole." + c.ext);
    const std::string whole_raw = dir_->File(name + "-whole-raw.raw");
    const std::string slab_out = dir_->File(name + "-slabs." + c.ext);
    const std::string slab_raw = dir_->File(name + "-slabs-raw.raw");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--out", whole_out, "--raw", whole_raw});
    ASSERT_EQ(Reconstruct(args, name + "-whole.log"), 0)
        << ReadBytes(dir_->File(name + "-whole.log"));
    args = c.options;
    args.insert(args.end(), {"--out", slab_out, "--raw", slab_raw, "--max-memory", "1G"});
    std::vector<std::string> env;
    if (c.hook[0] != '\0') env.push_back(std::string("VARNOCK_TEST_HOOKS=") + c.hook);
    ASSERT_EQ(Reconstruct(args, name + "-slabs.log", env), 0)
        << ReadBytes(dir_->File(name + "-slabs.log"));
    const std::string log = ReadBytes(dir_->File(name + "-slabs.log"));
    const bool several = c.hook[0] != '\0';
    EXPECT_NE(log.find(several ? "Slab 2 of " : "Slab 1 of 1: "), std::string::npos) << log;
    const std::string expected = ReadBytes(whole_out);
    ASSERT_GT(expected.size(), 64u * 64 * 64) << name;
    EXPECT_TRUE(ReadBytes(slab_out) == expected) << name << " ." << c.ext;
    EXPECT_TRUE(ReadBytes(slab_raw) == ReadBytes(whole_raw)) << name << " --raw";
  }
  // Nothing but the outputs and the logs: the scratch files are gone.
  for (const std::string& entry : FolderEntries(dir_->path())) {
    EXPECT_EQ(entry.find(".tmp-"), std::string::npos) << entry;
  }
}

TEST_F(CliSlabsTest, AFailedWriteOrATooSmallBudgetLeavesNoFile) {
  const std::string out = dir_->File("failed.nrrd");
  // The second slab's write fails.
  EXPECT_EQ(
      Reconstruct({"--out", out, "--max-memory", "1G"}, "write.log",
                  {"VARNOCK_TEST_HOOKS=cli.slab_planes=fire-from:20,cli.slab_written=fire-at:1"}),
      1);
  EXPECT_NE(ReadBytes(dir_->File("write.log")).find("cannot write " + out), std::string::npos)
      << ReadBytes(dir_->File("write.log"));
  // A budget that cannot hold the projections and one plane: found from the
  // setup before anything is loaded.
  EXPECT_EQ(Reconstruct({"--out", out, "--max-memory", "1M"}, "small.log"), 1);
  EXPECT_NE(
      ReadBytes(dir_->File("small.log")).find("--max-memory 1.0 MiB is too small for this scan"),
      std::string::npos)
      << ReadBytes(dir_->File("small.log"));
  EXPECT_EQ(ReadBytes(dir_->File("small.log")).find("Loading"), std::string::npos)
      << ReadBytes(dir_->File("small.log"));
  // Files the slabs cannot stream, and no file at all.
  EXPECT_EQ(Reconstruct({"--out", dir_->File("failed.tif"), "--max-memory", "1G"}, "tiff.log"), 1);
  EXPECT_EQ(Reconstruct({"--max-memory", "1G"}, "none.log"), 1);
  EXPECT_EQ(Reconstruct({"--raw", out, "--max-memory", "half"}, "bad.log"), 2);
  for (const std::string& entry : FolderEntries(dir_->path())) {
    EXPECT_EQ(entry.rfind("failed", 0), std::string::npos) << entry;
    EXPECT_EQ(entry.find(".tmp-"), std::string::npos) << entry;
  }
}

// An interrupt during the slabs ends the run with its exit code and no file.
TEST_F(CliSlabsTest, AnInterruptLeavesNoFile) {
  const std::string out = dir_->File("stopped.raw");
  const std::string log = dir_->File("stop.log");
  // The workers wait before their first item until the interrupt has come.
  const pid_t pid = StartCli({"reconstruct", dir_->File("scan/setup.ini"), "--threads", "1",
                              "--out", out, "--max-memory", "1G"},
                             log, {"VARNOCK_TEST_HOOKS=process.worker_started=hold-until-stop"});
  const bool processing = testing::WaitForText(log, " Slab 1 of 1: processing");
  if (!processing) {
    kill(pid, SIGKILL);
    WaitCli(pid);
  }
  ASSERT_TRUE(processing) << ReadBytes(log);
  kill(pid, SIGINT);
  EXPECT_EQ(WaitCli(pid), 130) << ReadBytes(log);
  EXPECT_NE(ReadBytes(log).find("interrupted by SIGINT during the processing; nothing was written"),
            std::string::npos)
      << ReadBytes(log);
  for (const std::string& entry : FolderEntries(dir_->path())) {
    EXPECT_EQ(entry.rfind("stopped", 0), std::string::npos) << entry;
  }
}

// Holds a slab run before its writing pass (the scratch file full, the
// output files open) and sends signal; returns the exit code.
int SignalBeforeWriting(const std::string& setup, const std::string& out, const std::string& log,
                        int signal) {
  const pid_t pid = StartCli(
      {"reconstruct", setup, "--threads", "1", "--out", out, "--max-memory", "1G"}, log,
      {"VARNOCK_TEST_HOOKS=cli.slab_planes=fire-from:12,cli.slab_writing=hold-until-stop"});
  const bool writing = testing::WaitForText(log, " Slab 1 of 6: writing");
  kill(pid, writing ? signal : SIGKILL);
  const int code = WaitCli(pid);
  EXPECT_TRUE(writing) << ReadBytes(log);
  return code;
}

// A kill at the writing pass leaves no file under any name; what an older
// run left (named temporaries) goes at the next run, which says so, and
// then only the output remains.
TEST_F(CliSlabsTest, AKilledRunLeavesNoFileAndTheNextRunClearsOlderLeftovers) {
  TempDir out_dir;
  const std::string out = out_dir.File("k.nrrd");
  EXPECT_EQ(SignalBeforeWriting(dir_->File("scan/setup.ini"), out, dir_->File("kill.log"), SIGKILL),
            128 + SIGKILL);
  EXPECT_TRUE(FolderEntries(out_dir.path()).empty());

  // What a killed run of an older version left: named temporaries.
  out_dir.Write("k.nrrd.tmp-AbC123", std::string(1000, 'o'));
  out_dir.Write("k.nrrd.sums.tmp-XyZ789", std::string(1000, 's'));
  ASSERT_EQ(Reconstruct({"--out", out, "--max-memory", "1G"}, "again.log",
                        {"VARNOCK_TEST_HOOKS=cli.slab_planes=fire-from:12"}),
            0)
      << ReadBytes(dir_->File("again.log"));
  const std::string said = ReadBytes(dir_->File("again.log"));
  EXPECT_NE(said.find("removed " + out + ".tmp-AbC123, left by an interrupted run"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("removed " + out + ".sums.tmp-XyZ789"), std::string::npos) << said;
  EXPECT_EQ(FolderEntries(out_dir.path()), std::vector<std::string>{"k.nrrd"});
}

// A stop signal at the writing pass ends the run with its code, says what
// was kept, and writes nothing.
TEST_F(CliSlabsTest, AStopWhileWritingSaysWritingAndLeavesNoFile) {
  TempDir out_dir;
  const std::string out = out_dir.File("w.raw");
  const std::string log = dir_->File("writing.log");
  EXPECT_EQ(SignalBeforeWriting(dir_->File("scan/setup.ini"), out, log, SIGTERM), 128 + SIGTERM);
  EXPECT_NE(ReadBytes(log).find("interrupted by SIGTERM while writing; nothing was written (" +
                                out + " as before the run)"),
            std::string::npos)
      << ReadBytes(log);
  EXPECT_TRUE(FolderEntries(out_dir.path()).empty());
}

// A volume beyond the setup file's 400, in slabs, opens in slice and render.
TEST_F(CliSlabsTest, VolumeSizeBeyondTheSetupLimitWritesAVolumeThatOpens) {
  const std::string out = dir_->File("v408.nrrd");
  ASSERT_EQ(
      Reconstruct({"--mode", "voxel", "--vol-size", "408", "--out", out, "--max-memory", "1G"},
                  "v408.log", {"VARNOCK_TEST_HOOKS=cli.slab_planes=fire-from:150"}),
      0)
      << ReadBytes(dir_->File("v408.log"));
  const std::string header = ReadBytes(out).substr(0, 400);
  EXPECT_NE(header.find("sizes: 408 408 408"), std::string::npos) << header;
  ASSERT_EQ(RunCliLogged({"slice", "--volume", out, "--slice", dir_->File("s.bmp"), "--orientation",
                          dir_->File("o.bmp")},
                         dir_->File("slice.log")),
            0)
      << ReadBytes(dir_->File("slice.log"));
  EXPECT_TRUE(FileExists(dir_->File("s.bmp")));
  // The slice shows that the file opens; rendering it too takes half a
  // minute more under a sanitizer, so that runs in the normal build only.
  if (!kSanitized) {
    ASSERT_EQ(RunCliLogged({"render", "--volume", out, "--width", "32", "--height", "24", "--out",
                            dir_->File("r.bmp")},
                           dir_->File("render.log")),
              0)
        << ReadBytes(dir_->File("render.log"));
    EXPECT_TRUE(FileExists(dir_->File("r.bmp")));
  }
  // The setup file keeps its own limit.
  EXPECT_EQ(Reconstruct({"--vol-size", "4097", "--raw", dir_->File("x.raw")}, "4097.log"), 2);
}

}  // namespace
}  // namespace varnock
