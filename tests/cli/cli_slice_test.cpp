// The slice command end to end: its pictures are the renderer's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/volume.h"
#include "platform/bmp.h"
#include "setup/slice_state.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"
#include "viewing/slice_renderer.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::TempDir;

// The unequal weights make a mix-up of axes show: Value(1, 0, 0) is 3, Value(0, 1, 0) is 17 and
// Value(0, 0, 1) is 7. The largest value, 256, no longer fits in one byte, so the byte order of
// the file matters as well.
int32_t Value(int x, int y, int z) {
  return (x * 3 + y * 17 + z * 7) % 257;
}

TEST(CliSlice, WritesTheSliceAndOrientationPictures) {
  TempDir dir;
  const int n = 20;
  std::string bytes;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const uint32_t v = static_cast<uint32_t>(Value(x, y, z));
        // Lowest byte first, four bytes a value, with x running fastest: 256 goes out as 0, 1, 0,
        // 0.
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
      }
  const std::string volume = dir.Write("volume.raw", bytes);
  std::string err;
  // These options must stay equal to the values set in-process below (-3, 40, true, 2.0 and 20),
  // or the two renderings differ for a reason that is not the tool's.
  ASSERT_EQ(RunCli("slice --volume " + volume +
                       " --offset -3 --angle 40 --main-axis --gamma 2 --treshold 20 " + "--slice " +
                       dir.File("s.bmp") + " --orientation " + dir.File("o.bmp"),
                   &err),
            0)
      << err;

  // The same pictures in-process.
  {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(n), 0);
    // The same z, y, x order as in the file, so both sides render the same volume.
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) Volume().table[z][y][x] = Value(x, y, z);
  }
  SetSliceGamma(2.0);
  SetSliceThreshold(20);
  Indexed8Image slice;
  Rgb24Image orientation;
  ASSERT_EQ(RenderSlice(&slice, &orientation, -3, 40, true), SliceResult::kBoth);
  // The settings outlast the render, so they go back to 1 and 0 and the volume is emptied before
  // later tests in this process.
  SetSliceGamma(1.0);
  SetSliceThreshold(0);
  {
    VolumeLockGuard lock(0);
    (void)ResizeVolume(0);
  }

  IntensityImage s;
  ASSERT_EQ(ReadBmpIntensity(dir.File("s.bmp"), &s), BmpError::kNone);
  EXPECT_EQ(s.bits_per_pixel, 8);
  EXPECT_EQ(s.pixels, slice.pixels);  // 8-bit files read back as palette indices
  IntensityImage o;
  ASSERT_EQ(ReadBmpIntensity(dir.File("o.bmp"), &o), BmpError::kNone);
  EXPECT_EQ(o.bits_per_pixel, 24);
  ASSERT_EQ(o.width, n);
  // One value is read back per pixel while bgr holds three bytes, so pixel 7 is compared with
  // bgr[21].
  for (int i = 0; i < n * n; ++i)
    ASSERT_EQ(o.pixels[i], orientation.bgr[3 * i]) << i;  // blue bytes
}

TEST(CliSlice, RefusesABadVolumeFile) {
  TempDir dir;
  // 36 bytes are nine 32-bit values, between the cubes 8 and 27, so no edge length fits.
  const std::string bad = dir.Write("bad.raw", std::string(4 * 9, '\0'));
  std::string err;
  EXPECT_EQ(RunCli("slice --volume " + bad + " --slice " + dir.File("s.bmp") + " --orientation " +
                       dir.File("o.bmp"),
                   &err),
            1);
  EXPECT_NE(err.find("not a cube"), std::string::npos) << err;
  // Without --orientation the exit code is 2, not 1, even though the volume is just as bad.
  EXPECT_EQ(RunCli("slice --volume " + bad + " --slice " + dir.File("s.bmp"), &err), 2);
}

}  // namespace
}  // namespace varnock
