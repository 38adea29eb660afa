// The memory check before a big allocation: the estimate of a run's peak,
// the limits read from the system, and a run whose size is absurd refused
// at once with a message instead of being killed half-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/memory_check.h"
#include "platform/files.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::RunCliLogged;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(CliMemory, ByteTextsUseTheLargestUnitBelowTheValue) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},
               {1023, "1023 bytes"},
               {1024, "1.0 KiB"},
               {12288, "12.0 KiB"},
               {kMiB * 3 / 2, "1.5 MiB"},
               {kGiB * 5 / 2, "2.5 GiB"},
               {kGiB * 4096, "4.0 TiB"},
               {kGiB * 1024 * 2048, "2048.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(ByteText(c.bytes), c.text) << c.bytes;
}

TEST(CliMemory, ThePeakHoldsTheVolumeWithTheFileOrTheLargerJob) {
  MemoryNeed need;
  need.projections = 10;
  need.volume = 100;
  need.processing = 1000;
  need.viewing = 300;
  EXPECT_EQ(need.Peak(), 100u + 10u + 1000u);
  need.processing = 0;
  EXPECT_EQ(need.Peak(), 100u + 10u + 300u);
  need.file = 500;
  EXPECT_EQ(need.Peak(), 100u + 500u);
  EXPECT_EQ(
      need.Parts(),
      "projections 10 bytes, volume 100 bytes, render buffers 300 bytes, volume file 500 bytes");

  // The parts as the jobs allocate them: a 64^3 volume with its row and
  // plane tables, one ray-driven buffer per worker.
  ScanShape scan;
  scan.count = 36;
  scan.width = 48;
  scan.height = 40;
  EXPECT_EQ(ProjectionBytes(scan), 36u * 48 * 40 * 3);
  EXPECT_EQ(VolumeBytes(64), 64u * 64 * 64 * 4 + (64 + 64 * 64) * sizeof(void*));
  EXPECT_EQ(ProcessingBytes(scan, 64, false, 8, 1), 64u * 64 * 64 * 4 + 64);
  EXPECT_GE(ProcessingBytes(scan, 64, true, 3, 1), 3u * 64 * 64 * 64 * 4);
  EXPECT_LT(ProcessingBytes(scan, 64, true, 3, 1), ProcessingBytes(scan, 64, true, 3, 2));
}

TEST(CliMemory, LimitsComeFromMeminfoAndTheCgroup) {
  const MemoryLimit meminfo = MeminfoLimit(
      "MemTotal:       16384 kB\nMemFree:          512 kB\nMemAvailable:    2048 kB\n"
      "SwapTotal:       4096 kB\nSwapFree:        1024 kB\n");
  EXPECT_EQ(meminfo.bytes, 3 * kMiB);
  EXPECT_EQ(MeminfoLimit("MemTotal: 100 kB\n").bytes, kNoLimit);

  // Limit less usage; inactive page cache counts as free.
  const MemoryLimit cgroup =
      CgroupLimit("1073741824\n", "536870912\n", "anon 1\ninactive_file 268435456\n", "the cgroup");
  EXPECT_EQ(cgroup.bytes, 768 * kMiB);
  EXPECT_EQ(cgroup.what, "the cgroup");
  EXPECT_EQ(
      CgroupLimit("1073741824\n", "536870912\n", "total_inactive_file 268435456\n", "v1").bytes,
      768 * kMiB);
  EXPECT_EQ(CgroupLimit("max\n", "536870912\n", "", "v2").bytes, kNoLimit);
  EXPECT_EQ(CgroupLimit("9223372036854771712\n", "1\n", "", "v1 without a limit").bytes, kNoLimit);
  EXPECT_EQ(CgroupLimit("1000\n", "5000\n", "", "over").bytes, 0u);

  // This system tells its free memory at least.
  EXPECT_LT(Tightest(CurrentMemoryLimits()).bytes, kNoLimit);

  EXPECT_EQ(Tightest({}).bytes, kNoLimit);
  const MemoryLimit tightest = Tightest({meminfo, cgroup, MemoryLimit{}});
  EXPECT_EQ(tightest.bytes, 3 * kMiB);
  EXPECT_NE(tightest.what.find("MemAvailable"), std::string::npos);

  MemoryNeed need;
  need.volume = 2 * kGiB;
  need.file = 2 * kGiB;
  EXPECT_EQ(NotEnoughMemoryText(need, tightest),
            "not enough memory: about 4.0 GiB is needed (volume 2.0 GiB, volume file 2.0 GiB), "
            "only 3.0 MiB is available (free memory and swap, MemAvailable + SwapFree in "
            "/proc/meminfo)");
}

TEST(CliMemory, AnAbsurdVolumeFileIsRefusedBeforeItIsRead) {
  TempDir dir;
  // A sparse file of 8192^3 values (2 TiB): it costs no disk, and reading it
  // would take hours. The check needs its size only.
  const std::string huge = dir.File("huge.raw");
  dir.Write("huge.raw", "");
  std::filesystem::resize_file(huge, uint64_t{8192} * 8192 * 8192 * 4);
  std::string err;
  EXPECT_EQ(RunCli("slice --volume " + huge + " --slice " + dir.File("s.bmp") + " --orientation " +
                       dir.File("o.bmp"),
                   &err),
            1);
  EXPECT_EQ(
      err.rfind("varnock-cli slice: not enough memory: about 4.0 TiB is needed (volume 2.0 TiB, "
                "volume file 2.0 TiB), only ",
                0),
      0u)
      << err;
  EXPECT_FALSE(FileExists(dir.File("s.bmp")));

  // One more value: no cube at all, refused by its size alone.
  std::filesystem::resize_file(huge, uint64_t{8192} * 8192 * 8192 * 4 + 4);
  EXPECT_EQ(
      RunCli("render --volume " + huge + " --width 8 --height 8 --out " + dir.File("r.bmp"), &err),
      1);
  EXPECT_EQ(err, "varnock-cli render: " + huge +
                     ": 2199023255556 bytes is not a cube of 32-bit values (N x N x N x 4 bytes: "
                     "2199023255552 bytes for N = 8192 or 2199828660228 bytes for N = 8193)\n");
  EXPECT_FALSE(FileExists(dir.File("r.bmp")));
}

TEST(CliMemory, AnAbsurdReconstructionIsRefusedBeforeTheLoad) {
  TempDir dir;
  ASSERT_EQ(RunCliLogged({"phantom", dir.File("scan"), "--size", "64", "--count", "8", "--width",
                          "16", "--height", "16", "--supersample", "1"},
                         dir.File("phantom.log")),
            0)
      << ReadBytes(dir.File("phantom.log"));
  // The largest volume, ray driven with a buffer of 256 MB for each of
  // 1024 workers: a quarter of a terabyte.
  std::string setup = ReadBytes(dir.File("scan/setup.ini"));
  const size_t key = setup.find("vol_size=64");
  ASSERT_NE(key, std::string::npos);
  setup.replace(key, 11, "vol_size=400");
  dir.Write("scan/setup.ini", setup);
  std::string err;
  EXPECT_EQ(RunCli("reconstruct " + dir.File("scan/setup.ini") +
                       " --mode ray --threads 1024 --raw " + dir.File("v.raw"),
                   &err),
            1);
  EXPECT_EQ(err.rfind("varnock-cli reconstruct: not enough memory: about ", 0), 0u) << err;
  EXPECT_NE(err.find("accumulation buffers 244."), std::string::npos) << err;
  EXPECT_EQ(err.find(" Loading"), std::string::npos) << err;
  EXPECT_FALSE(FileExists(dir.File("v.raw")));
}

}  // namespace
}  // namespace varnock
