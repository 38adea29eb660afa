/*
 * Checks how the edge N of a cube is derived from the size of a raw file of N x N x N 32-bit
 * values, and how such a file becomes the published volume. The first test writes zero-filled
 * files and compares the edge or the full error text. The second works on engine-wide state, so it
 * resets that state before and after.
 */
#include "engine/raw_volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_state.h"
#include "engine/volume.h"
#include "platform/raw_file.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;

TEST(RawVolume, TheEdgeComesFromTheFileSizeOrTheSizesAroundItAreNamed) {
  TempDir dir;
  const struct {
    size_t bytes;
    int edge;  // 0: refused
    const char* why;
  } cases[] = {
      {4, 1, ""},
      {32, 2, ""},
      {4 * 7 * 7 * 7, 7, ""},
      {0, 0, "0 bytes is not a cube of 32-bit values (N x N x N x 4 bytes: 4 bytes for N = 1)"},
      {30, 0,
       "30 bytes is not a cube of 32-bit values (N x N x N x 4 bytes: 4 bytes for N = 1 or 32 "
       "bytes for N = 2)"},
      {100, 0,
       "100 bytes is not a cube of 32-bit values (N x N x N x 4 bytes: 32 bytes for N = 2 or "
       "108 bytes for N = 3)"},
      {4 * 7 * 7 * 7 + 4, 0,
       "1376 bytes is not a cube of 32-bit values (N x N x N x 4 bytes: 1372 "
       "bytes for N = 7 or 2048 bytes for N = 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string path = dir.Write("v.raw", std::string(c.bytes, '\0'));
    int n = -1;
    std::string error;
    EXPECT_EQ(RawVolumeEdge(path, &n, &error), c.edge == 0 ? 1 : 0);
    if (c.edge != 0) {
      EXPECT_EQ(n, c.edge);
    } else {
      EXPECT_EQ(error, path + ": " + c.why);
    }
  }
  int n = -1;
  std::string error;
  EXPECT_EQ(RawVolumeEdge(dir.File("missing.raw"), &n, &error), 1);
  EXPECT_EQ(error, "cannot read the volume file " + dir.File("missing.raw"));
}

TEST(RawVolume, AFileThatIsNoVolumeLeavesThePublishedOneAsItWas) {
  ResetEngineState();
  TempDir dir;
  // Eight values make a cube of edge 2; 256 does not fit in one byte, so a higher byte is checked
  // too.
  const std::vector<int32_t> values = {0, 1, 2, 3, 4, 5, 6, 256};
  const std::string good = dir.File("good.raw");
  ASSERT_EQ(WriteRawInt32(good, values.data(), values.size()), 0);
  std::string error;
  ASSERT_EQ(PublishRawVolume(good, &error), 0) << error;
  // 100 bytes lies between the cubes of 32 and 108 bytes, so no edge fits.
  const std::string bad = dir.Write("bad.raw", std::string(100, '\0'));
  EXPECT_EQ(PublishRawVolume(bad, &error), 1);
  {
    // The inner scope releases the lock before the engine state is reset.
    VolumeLockGuard lock(0);
    ASSERT_EQ(Volume().size, 2);
    EXPECT_EQ(std::vector<int32_t>(Volume().data.get(), Volume().data.get() + 8), values);
  }
  ResetEngineState();
}

}  // namespace
}  // namespace varnock
