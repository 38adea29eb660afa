// varnock-cli reconstruct under mpirun, several processes on this machine:
// the file they write together is byte for byte the one of a single
// process, and a failing process leaves no file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::FolderEntries;
using testing::ReadBytes;
using testing::RunCliLogged;
using testing::TempDir;

#ifdef VARNOCK_TEST_MPIRUN
// Both branches define the same two names, so the tests compile with or without MPI, and SetUp
// skips them at run time when it is not built in.
constexpr bool kMpiBuilt = true;
constexpr const char* kMpirun = VARNOCK_TEST_MPIRUN;
#else
constexpr bool kMpiBuilt = false;
constexpr const char* kMpirun = "";
#endif

// Runs varnock-cli under mpirun with np processes (extra: "NAME=value" set
// for every process); its exit code, everything it printed in *log_text.
int RunMpi(int np, const std::string& args, const std::string& log, std::string* log_text,
           const std::string& extra = "") {
  std::string command;
  // The variable is set for mpirun itself, and -x with its name hands it on to the processes. The
  // name ends at the first equals sign: "VARNOCK_TEST_HOOKS=cluster.write=fire-at:1" gives
  // VARNOCK_TEST_HOOKS, although the value has an equals sign of its own.
  if (!extra.empty()) command += "env " + extra + " ";
  command +=
      std::string(kMpirun) + " --allow-run-as-root --oversubscribe -np " + std::to_string(np);
  if (!extra.empty()) command += " -x " + extra.substr(0, extra.find('='));
  // Both output streams go to one log, so a message is found whichever stream it was printed on.
  // The shell splits this line at spaces, so the paths in it must have none.
  command += " " + std::string(VARNOCK_CLI_PATH) + " " + args + " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  *log_text = ReadBytes(log);
  // An end by a signal gives -1, which no test here takes for success or for a refusal with code
  // 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts the places where part starts, overlapping ones included. The tests compare with 1 to show
// that a message came from a single process and not from each.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The scan is generated once and shared by the tests, which read it and write to folders of their
// own. Without MPI no scan is made and dir_ stays null, so each test must be skipped before its
// body uses it.
class CliClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kMpiBuilt) return;
    // Shared memory without the kernel's single-copy support (containers),
    // and more processes than cores.
    setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
    // Set in this process, these variables are inherited by the commands that std::system starts.
    setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 1);
    dir_ = new TempDir();
    ASSERT_EQ(RunCliLogged({"phantom", dir_->File("scan"), "--size", "64", "--count", "30",
                            "--width", "40", "--height", "40", "--supersample", "1"},
                           dir_->File("phantom.log")),
              0);
    // 67 planes: neither 2 nor 3 processes split them evenly.
    std::string setup = ReadBytes(dir_->File("scan/setup.ini"));
    const size_t at = setup.find("vol_size=");
    // Without this check a missing key would make the replace below throw, as its start would lie
    // outside the text.
    ASSERT_NE(at, std::string::npos);
    // Replaces the line up to its newline, whatever size the generated file holds.
    setup.replace(at, setup.find('\n', at) - at, "vol_size=67");
    dir_->Write("scan/setup.ini", setup);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Runs before each test; the skip keeps the body from running, and with it any use of the null
  // dir_.
  void SetUp() override {
    if (!kMpiBuilt) {
      GTEST_SKIP() << "cluster runs are not tested: varnock-cli is built without MPI "
                      "(VARNOCK_MPI=OFF, or a sanitizer build)";
    }
  }
  static std::string SetupFile() { return dir_->File("scan/setup.ini"); }
  static TempDir* dir_;
};
TempDir* CliClusterTest::dir_ = nullptr;

// One comparison: the same options run once alone and once with this many processes. n must match
// the edge that the setup file or the options give, since the expected raw size is computed from
// it.
struct SameBytesCase {
  const char* name;
  int processes;
  const char* options;
  const char* out_extension;  // --out FILE's extension (beside --raw)
  int n = 67;                 // the volume edge
};

TEST_F(CliClusterTest, WritesTheBytesOfASingleProcess) {
  const SameBytesCase cases[] = {
      {"ray", 2, "--mode ray --multisample 2", ".nrrd"},
      {"ray", 3, "--mode ray", ".mha"},
      {"voxel-linear", 3, "--mode voxel --resampling linear", ".nrrd"},
      {"voxel-decimated", 2, "--mode voxel --resampling nearest --decimation 2", ".mha"},
      {"voxel-raw", 3, "--mode voxel --vol-size 71", ".raw", 71},  // .raw under --out: as --raw
      {"fdk", 2, "--method fdk", ".nrrd"},
      {"fdk", 3, "--method fdk", ".mha"},
  };
  // Each case has a fresh folder, so no file of an earlier case can stand in for one that was not
  // written.
  for (const SameBytesCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.processes) + " processes");
    TempDir out;
    const std::string single_out = out.File(std::string("single") + c.out_extension);
    const std::string cluster_out = out.File(std::string("cluster") + c.out_extension);
    std::string single_log;
    ASSERT_EQ(
        testing::RunCli("reconstruct " + SetupFile() + " " + c.options + " --threads 1 --raw " +
                            out.File("single.raw") + " --out " + single_out,
                        &single_log),
        0)
        << single_log;
    std::string log;
    // Apart from the output names, the arguments equal those of the single run, thread count
    // included, so a difference in the bytes comes from the split into processes.
    ASSERT_EQ(RunMpi(c.processes,
                     "reconstruct " + SetupFile() + " " + c.options + " --threads 1 --raw " +
                         out.File("cluster.raw") + " --out " + cluster_out,
                     out.File("mpi.log"), &log),
              0)
        << log;
    const std::string raw = ReadBytes(out.File("single.raw"));
    // Four bytes a voxel: an edge of 67 gives 1203052. Checking the size first keeps two empty or
    // short files from passing as equal.
    ASSERT_EQ(raw.size(), size_t{4} * c.n * c.n * c.n);
    // Compared inside EXPECT_TRUE, so that a failure does not print more than a megabyte of raw
    // bytes.
    EXPECT_TRUE(ReadBytes(out.File("cluster.raw")) == raw);
    EXPECT_TRUE(ReadBytes(cluster_out) == ReadBytes(single_out));
    // Progress from rank 0 only: one load, one done text.
    EXPECT_EQ(Count(log, " Setup loaded!"), 1) << log;
    EXPECT_EQ(Count(log, " Processing ... done ("), 1) << log;
  }
}

// The number after fire-at in hooks is the rank that fails, and the message must name that same
// rank. OUT in a message stands for the output path, known only at run time.
struct FailureCase {
  const char* name;
  int processes;
  const char* hooks;    // VARNOCK_TEST_HOOKS
  const char* message;  // rank 0's message
  bool old_file;        // a file under the output name before the run
};

TEST_F(CliClusterTest, AFailingProcessEndsTheRunWithoutAFile) {
  const FailureCase cases[] = {
      {"write", 3, "cluster.write=fire-at:1",
       "cannot write OUT: failed by a test hook (rank 1 of 3); nothing was written", false},
      {"write, old file kept", 2, "cluster.write=fire-at:0",
       "cannot write OUT: failed by a test hook (rank 0 of 2); nothing was written", true},
      {"reconstruction", 3, "cluster.reconstructed=fire-at:2",
       "reconstruction failed: failed by a test hook (rank 2 of 3); nothing was written", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    // The log goes to a second folder, so that the output folder holds just what the run left
    // there.
    TempDir logs;
    const std::string target = out.File("vol.nrrd");
    if (c.old_file) out.Write("vol.nrrd", "old");
    std::string log;
    EXPECT_NE(RunMpi(c.processes, "reconstruct " + SetupFile() + " --threads 1 --out " + target,
                     logs.File("mpi.log"), &log, std::string("VARNOCK_TEST_HOOKS=") + c.hooks),
              0);
    std::string message = c.message;
    // The reconstruction message names no file and has no OUT; replacing without the test would
    // throw.
    if (message.find("OUT") != std::string::npos) message.replace(message.find("OUT"), 3, target);
    // Exactly one message, even though several processes end with the failure.
    EXPECT_EQ(Count(log, "varnock-cli reconstruct: " + message), 1) << log;
    // Nothing new in the folder: no file under the name, no temporary file.
    const std::vector<std::string> left = FolderEntries(out.path());
    if (c.old_file) {
      EXPECT_EQ(left, std::vector<std::string>{"vol.nrrd"});
      EXPECT_EQ(ReadBytes(target), "old");
    } else {
      // The name is read only when the check fails, and then the list has an entry.
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

// The folder "no" is not created, so the file cannot be opened by either process; still a single
// message, from rank 0, is expected.
TEST_F(CliClusterTest, AFolderThatCannotBeWrittenFailsOnEveryProcess) {
  TempDir out;
  std::string log;
  EXPECT_NE(RunMpi(2, "reconstruct " + SetupFile() + " --threads 1 --raw " + out.File("no/vol.raw"),
                   out.File("mpi.log"), &log),
            0);
  EXPECT_EQ(Count(log, "varnock-cli reconstruct: cannot write " + out.File("no/vol.raw") +
                           ": folder not found (rank 0 of 2); nothing was written"),
            1)
      << log;
}

// Options and commands that work in one process only must end with code 2, the code for a refused
// command line, and with one message for the two processes.
TEST_F(CliClusterTest, WhatOneProcessWritesIsRefused) {
  TempDir out;
  std::string log;
  EXPECT_EQ(RunMpi(2, "reconstruct " + SetupFile() + " --export " + out.File("s"),
                   out.File("a.log"), &log),
            2);
  EXPECT_EQ(Count(log, "--export writes BMP slices from one process only"), 1) << log;
  EXPECT_EQ(RunMpi(2, "reconstruct " + SetupFile() + " --out " + out.File("v.tif"),
                   out.File("b.log"), &log),
            2);
  EXPECT_EQ(Count(log, "a TIFF volume only one"), 1) << log;
  EXPECT_EQ(RunMpi(2, "reconstruct " + SetupFile() + " --max-memory 1G --raw " + out.File("v.raw"),
                   out.File("d.log"), &log),
            2);
  EXPECT_EQ(Count(log, "--max-memory is for one process"), 1) << log;
  // No volume exists under this name, as the run before was refused, so the refusal cannot depend
  // on reading one.
  EXPECT_EQ(RunMpi(2,
                   "slice --volume " + out.File("v.raw") + " --offset 0 --angle 0 --slice " +
                       out.File("s.bmp") + " --orientation " + out.File("o.bmp"),
                   out.File("c.log"), &log),
            2);
  EXPECT_EQ(Count(log, "runs in one process only"), 1) << log;
  // One log from each of the four runs and nothing else: no export folder, volume or picture was
  // begun.
  EXPECT_EQ(FolderEntries(out.path()).size(), 4u);  // the logs
}

}  // namespace
}  // namespace varnock
