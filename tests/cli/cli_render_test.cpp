// The render command end to end: a raw volume and a setup's RAYCASTER view
// give the image the render job gives in-process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/raw_file.h"
#include "tests/cli/cli_test_util.h"
#include "tests/raycaster/raycaster_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::TempDir;

// Fills both the raw file and the in-process volume, so the two hold the same data. The three
// factors differ, so exchanged axes give other values: Value(1, 2, 3) is 5 + 18 + 39 = 62, but
// Value(3, 2, 1) is 46. Results lie in 0..256, with some below the setup's 10 and some above its
// 240.
int32_t Value(int x, int y, int z) {
  return (x * 5 + y * 9 + z * 13) % 257;
}

TEST(CliRender, RendersTheSetupsViewOfARawVolume) {
  TempDir dir;
  const int n = 16;
  std::vector<int32_t> values;
  // x runs fastest, then y, then z: the value of (x, y, z) lands at index x + 16 * (y + 16 * z).
  // The file has no header, so this order is all that gives a value its place.
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) values.push_back(Value(x, y, z));
  const std::string raw_volume = dir.File("volume.raw");
  ASSERT_EQ(WriteRawInt32(raw_volume, values.data(), values.size()), 0);
  // The view used by both renderings. The request built further down repeats these numbers by
  // hand, so a change here must be made there too.
  const std::string setup = dir.Write("view.ini",
                                      "[RAYCASTER]\nprefilt_treshold=10\nprefilt_cutoff=240\n"
                                      "clipper_x_max=80\ncamera_x_ang=15\ncamera_z_ang=-40\n"
                                      "camera_scale=0.6\nmode=2\nmode_value=30\nmode_depth=9\n"
                                      "postfilt_gamma=1.0\npostfilt_saturation=28\n");
  std::string err;
  ASSERT_EQ(RunCli("render --volume " + raw_volume + " --setup " + setup +
                       " --width 33 --height 21 --threads 2 --bounds --axes --out " +
                       dir.File("r.bmp") + " --raw " + dir.File("r.raw"),
                   &err),
            0)
      << err;
  int w = 0, h = 0, bpp = 0;
  ASSERT_EQ(ReadBmpInfo(dir.File("r.bmp"), &w, &h, &bpp), BmpError::kNone);
  EXPECT_EQ(w, 33);
  EXPECT_EQ(h, 21);
  EXPECT_EQ(bpp, 24);

  // The same view rendered in-process.
  testing::PublishVolume(n, Value);
  // Width, height and 0.6 repeat the command line and camera_scale. Fields not set below keep what
  // DefaultRequest gives them.
  RaycastRequest r = testing::DefaultRequest(33, 21, 0.6f);
  r.prefilt_treshold = 10;
  r.prefilt_cutoff = 240;
  r.clipper_x_max = 80;
  r.camera_x_ang = 15;
  r.camera_z_ang = -40;
  r.mode = 2;
  r.mode_value = 30;
  r.mode_depth = 9;
  std::vector<int32_t> expected = testing::ReferenceSums(r);
  // 28 is the setup's postfilt_saturation. The step works in place on the sums, so it has to come
  // before the comparison.
  NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 28, 0);
  // ReferenceSums is handed no volume and works on the published one, so this must come after it.
  // No ASSERT stands between publishing and here, since an early return would leave the volume to
  // later tests.
  testing::UnpublishVolume();

  const std::string raw = ReadBytes(dir.File("r.raw"));
  // 2772 bytes. This has to be an ASSERT: the memcpy below takes its length from the file, and a
  // longer one would write past the 693 values of got.
  ASSERT_EQ(raw.size(), 33u * 21u * 4u);
  std::vector<int32_t> got(33 * 21);
  std::memcpy(got.data(), raw.data(), raw.size());  // little-endian host
  EXPECT_EQ(got, expected);
}

// --repeat times frames after the picture: the picture is the one without it,
// and the figures come in one line of a fixed shape (the times themselves
// depend on the machine).
TEST(CliRender, RepeatPrintsTheMedianFrameTimesAndKeepsThePicture) {
  TempDir dir;
  const int n = 16;
  std::vector<int32_t> values;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) values.push_back(Value(x, y, z));
  const std::string raw_volume = dir.File("volume.raw");
  ASSERT_EQ(WriteRawInt32(raw_volume, values.data(), values.size()), 0);
  // Shared by the runs, so the first two differ in --repeat and the output name alone.
  const std::string common =
      "render --volume " + raw_volume + " --width 40 --height 30 --threads 2";
  std::string err, out;
  ASSERT_EQ(RunCli(common + " --out " + dir.File("once.bmp"), &err, &out), 0) << err;
  // Without --repeat nothing is printed on stdout.
  EXPECT_EQ(out, "");
  ASSERT_EQ(RunCli(common + " --repeat 3 --out " + dir.File("timed.bmp"), &err, &out), 0) << err;
  // regex_match must cover the whole output, so a second line or a missing newline fails. Times
  // have one decimal, and the count in brackets is the 3 given to --repeat.
  EXPECT_TRUE(
      std::regex_match(out, std::regex("full frame median [0-9]+\\.[0-9] ms, view-only frame "
                                       "median [0-9]+\\.[0-9] ms \\(3 frames\\)\n")))
      << out;
  EXPECT_EQ(ReadBytes(dir.File("timed.bmp")), ReadBytes(dir.File("once.bmp")));
  // Zero frames is refused, and no picture is left behind.
  EXPECT_NE(RunCli(common + " --repeat 0 --out " + dir.File("none.bmp"), &err, &out), 0);
  EXPECT_FALSE(FileExists(dir.File("none.bmp")));
}

TEST(CliRender, RefusesAFileThatIsNotACubeOfValues) {
  TempDir dir;
  // 100 bytes are 25 values, between the cubes 2 x 2 x 2 (32 bytes) and 3 x 3 x 3 (108 bytes).
  const std::string bad = dir.Write("bad.raw", std::string(100, '\0'));
  std::string err;
  EXPECT_EQ(
      RunCli("render --volume " + bad + " --width 10 --height 10 --out " + dir.File("r.bmp"), &err),
      1);
  EXPECT_NE(err.find("not a cube"), std::string::npos) << err;
  EXPECT_EQ(RunCli("render --volume " + dir.File("missing.raw") + " --width 10 --height 10 --out " +
                       dir.File("r.bmp"),
                   &err),
            1);
  EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
  // The same bad file, but now exit code 2 instead of 1: the size options are refused before the
  // file's contents matter. 0 lies below the accepted widths and 20000, in the next run, above
  // them.
  EXPECT_EQ(
      RunCli("render --volume " + bad + " --width 0 --height 10 --out " + dir.File("r.bmp"), &err),
      2);
  EXPECT_EQ(
      RunCli("render --volume " + bad + " --width 20000 --height 10 --out " + dir.File("r.bmp"),
             &err),
      2);
  // Checked once at the end, as all the runs above name this same output.
  EXPECT_FALSE(FileExists(dir.File("r.bmp")));
}

}  // namespace
}  // namespace varnock
