// Volume files that claim more than they hold: refused from their headers,
// before any memory is taken for their values, under an address-space limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct LimitedRun {
  int code = -1;
  long max_rss_kib = 0;
};

// Runs the tool under an address-space limit (ulimit -v, in KiB), its
// output in log; the exit code and the child's peak resident size.
LimitedRun RunLimited(const std::vector<std::string>& args, const std::string& log,
                      rlim_t limit_kib) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VARNOCK_CLI_PATH));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit = {limit_kib * 1024, limit_kib * 1024};
    setrlimit(RLIMIT_AS, &limit);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(VARNOCK_CLI_PATH, argv.data());
    _exit(127);
  }
  LimitedRun run;
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out->push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// A little TIFF whose pages each claim side x side 16-bit pixels in one
// deflate strip: the strip is 64 KiB of zeros, compressed (84 bytes), shared
// by every page.
std::string DeflateBombTiff(uint32_t side, int pages) {
  static const unsigned char kZeros[] = {
      0x78, 0xda, 0xed, 0xc1, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x90, 0xfe, 0xaf, 0xee,
      0x08, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x00, 0x0f, 0x00, 0x01};
  const uint32_t strip_offset = 8;
  const uint32_t strip_bytes = sizeof kZeros;
  std::string tiff = "II";
  Put16(&tiff, 42);
  Put32(&tiff, strip_offset + strip_bytes);  // the first directory follows the strip
  tiff.append(reinterpret_cast<const char*>(kZeros), sizeof kZeros);
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } entries[] = {{256, 4, side}, {257, 4, side}, {258, 3, 16},   {259, 3, 8},          {262, 3, 1},
                 {273, 4, 8},    {277, 3, 1},    {278, 4, side}, {279, 4, strip_bytes}};
  for (int page = 0; page < pages; ++page) {
    Put16(&tiff, static_cast<uint16_t>(std::size(entries)));
    for (const auto& e : entries) {
      Put16(&tiff, e.tag);
      Put16(&tiff, e.type);
      Put32(&tiff, 1);
      if (e.type == 3) {
        Put16(&tiff, static_cast<uint16_t>(e.value));
        Put16(&tiff, 0);
      } else {
        Put32(&tiff, e.value);
      }
    }
    const bool last = page + 1 == pages;
    Put32(&tiff, last ? 0 : static_cast<uint32_t>(tiff.size() + 4));
  }
  return tiff;
}

// An NRRD header for x * y * z uint16 values; the file is made as long as
// the header says, sparse (nothing of the data is written).
std::string WriteSparseNrrd(const TempDir& dir, const std::string& name, int x, int y, int z) {
  const std::string header = "NRRD0004\ntype: uint16\ndimension: 3\nsizes: " + std::to_string(x) +
                             " " + std::to_string(y) + " " + std::to_string(z) +
                             "\nencoding: raw\nendian: little\n\n";
  const std::string path = dir.Write(name, header);
  const off_t length = static_cast<off_t>(header.size()) + off_t{2} * x * y * z;
  EXPECT_EQ(truncate(path.c_str(), length), 0);
  return path;
}

TEST(CliVolumeFiles, ClaimsBeyondMemoryOrShapeAreRefusedFromTheHeader) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory";
  TempDir dir;
  const struct {
    std::string file;
    std::string said;
  } cases[] = {
      {dir.Write("bomb.tif", DeflateBombTiff(30000, 2)), "30000 x 30000 x 2 voxels, not a cube"},
      {WriteSparseNrrd(dir, "huge.nrrd", 1000, 1000, 1000), "not enough memory"},
      {WriteSparseNrrd(dir, "flat.nrrd", 2000, 2000, 100), "2000 x 2000 x 100 voxels, not a cube"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string log = dir.File("log.txt");
    const LimitedRun run = RunLimited({"slice", "--volume", c.file, "--slice", dir.File("s.bmp"),
                                       "--orientation", dir.File("o.bmp")},
                                      log, 4000000);
    const std::string said = ReadBytes(log);
    EXPECT_EQ(run.code, 1) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_LT(run.max_rss_kib, 100 * 1024) << said;
  }
}

// A TIFF scan is estimated from its first image's header before it is
// loaded, as a BMP scan is: a thousand little files that claim 4096 x 4096
// pixels each are refused at once, nothing decoded.
TEST(CliVolumeFiles, ATiffScanIsEstimatedBeforeItIsLoaded) {
  TempDir dir;
  ASSERT_EQ(testing::RunCliLogged({"phantom", dir.File("scan"), "--size", "64", "--count", "4",
                                   "--width", "16", "--height", "16", "--supersample", "1"},
                                  dir.File("phantom.log")),
            0)
      << ReadBytes(dir.File("phantom.log"));
  std::string setup = ReadBytes(dir.File("scan/setup.ini"));
  const size_t mask = setup.find("mask=*.bmp");
  ASSERT_NE(mask, std::string::npos);
  setup.replace(mask, 10, "mask=*.tif");
  dir.Write("scan/setup.ini", setup);
  const std::string page = DeflateBombTiff(4096, 1);
  for (int i = 0; i < 1000; ++i)
    dir.Write("scan/projections/p" + std::to_string(1000 + i) + ".tif", page);
  std::string err;
  EXPECT_EQ(testing::RunCli(
                "reconstruct " + dir.File("scan/setup.ini") + " --raw " + dir.File("v.raw"), &err),
            1);
  EXPECT_EQ(err.rfind("varnock-cli reconstruct: not enough memory: about ", 0), 0u) << err;
  EXPECT_NE(err.find("projections 109.4 GiB"), std::string::npos) << err;
  EXPECT_EQ(err.find(" Loading"), std::string::npos) << err;
}

// A phantom scan goes into place only once written whole: a failure half-way
// leaves the older scan as it was, a success replaces it without leftovers.
TEST(CliPhantom, AFailedPhantomLeavesTheOlderScanWhole) {
  TempDir dir;
  const std::string scan = dir.File("scan");
  auto phantom = [&](const std::string& count, const std::vector<std::string>& env) {
    return testing::WaitCli(
        testing::StartCli({"phantom", scan, "--size", "64", "--count", count, "--width", "16",
                           "--height", "16", "--supersample", "1"},
                          dir.File("log"), env));
  };
  auto projections = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scan + "/projections"))
      names.push_back(entry.path().filename().string());
    return names.size();
  };
  ASSERT_EQ(phantom("8", {}), 0) << ReadBytes(dir.File("log"));
  const std::string setup = ReadBytes(scan + "/setup.ini");
  const std::string first = ReadBytes(scan + "/projections/proj_0000.bmp");

  EXPECT_EQ(phantom("6", {"VARNOCK_TEST_HOOKS=phantom.projection=fire-at:2"}), 1);
  EXPECT_NE(ReadBytes(dir.File("log"))
                .find("cannot write " + scan + "/projections/proj_0002.bmp: failed by a test hook"),
            std::string::npos)
      << ReadBytes(dir.File("log"));
  EXPECT_EQ(ReadBytes(scan + "/setup.ini"), setup);
  EXPECT_EQ(ReadBytes(scan + "/projections/proj_0000.bmp"), first);
  EXPECT_EQ(projections(), 8u);

  ASSERT_EQ(phantom("6", {}), 0) << ReadBytes(dir.File("log"));
  EXPECT_NE(ReadBytes(scan + "/setup.ini"), setup);
  EXPECT_EQ(projections(), 6u);
  // Nothing beside the scan but the log.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"log", "scan"}));
}

}  // namespace
}  // namespace varnock
