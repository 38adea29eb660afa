// The slice and render commands given a setup reconstruct it first, and draw
// exactly what they draw from the same volume written by reconstruct --raw.
#include <gtest/gtest.h>

#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::TempDir;

TEST(CliSetupForms, SliceAndRenderFromASetupMatchTheRawVolumeForms) {
  TempDir dir;
  std::string err;
  ASSERT_EQ(RunCli("phantom " + dir.File("scan") +
                       " --size 64 --count 24 --width 48 --height 48 --supersample 1",
                   &err),
            0)
      << err;
  const std::string setup = dir.File("scan/setup.ini");
  // One string serves reconstruct, slice and render, so all three runs build the volume with the
  // same mode and resampling. If one run had other options, the byte comparisons below could fail
  // although the drawing is right.
  const std::string recon = " --threads 2 --mode voxel --resampling linear";
  ASSERT_EQ(RunCli("reconstruct " + setup + recon + " --raw " + dir.File("v.raw"), &err), 0) << err;

  const std::string slice_args = " --offset 3 --angle 30 --gamma 1.5 --treshold 10";
  ASSERT_EQ(RunCli("slice " + setup + recon + slice_args + " --slice " + dir.File("a8.bmp") +
                       " --orientation " + dir.File("a24.bmp"),
                   &err),
            0)
      << err;
  // Shows that slice processed the projections itself. Check it before the next run, which is
  // given the same err.
  EXPECT_NE(err.find(" Processing ... done ("), std::string::npos) << err;
  ASSERT_EQ(RunCli("slice --volume " + dir.File("v.raw") + slice_args + " --slice " +
                       dir.File("b8.bmp") + " --orientation " + dir.File("b24.bmp"),
                   &err),
            0)
      << err;
  EXPECT_EQ(ReadBytes(dir.File("a8.bmp")), ReadBytes(dir.File("b8.bmp")));
  EXPECT_EQ(ReadBytes(dir.File("a24.bmp")), ReadBytes(dir.File("b24.bmp")));

  const std::string render_args = " --width 60 --height 50 --bounds --axes";
  ASSERT_EQ(RunCli("render " + setup + recon + render_args + " --out " + dir.File("a.bmp") +
                       " --raw " + dir.File("a.raw"),
                   &err),
            0)
      << err;
  // The setup goes behind --setup here, because a positional setup together with --volume is
  // refused, as checked below. The recon options are left out since the volume is already made.
  ASSERT_EQ(RunCli("render --volume " + dir.File("v.raw") + " --setup " + setup + render_args +
                       " --out " + dir.File("b.bmp") + " --raw " + dir.File("b.raw"),
                   &err),
            0)
      << err;
  // With render, --raw holds the picture and not the volume: 60 x 50 pixels of 4 bytes are 12000
  // bytes. The fixed size also keeps the next comparison from passing on two empty files.
  EXPECT_EQ(ReadBytes(dir.File("a.raw")).size(), 60u * 50 * 4);
  EXPECT_EQ(ReadBytes(dir.File("a.raw")), ReadBytes(dir.File("b.raw")));
  EXPECT_EQ(ReadBytes(dir.File("a.bmp")), ReadBytes(dir.File("b.bmp")));

  // Both a setup and a raw volume, or neither, is refused.
  EXPECT_EQ(RunCli("render " + setup + " --volume " + dir.File("v.raw") + render_args + " --out " +
                       dir.File("c.bmp"),
                   &err),
            2);
  EXPECT_EQ(RunCli("slice --offset 0 --angle 0 --slice " + dir.File("c8.bmp") + " --orientation " +
                       dir.File("c24.bmp"),
                   &err),
            2);
  // A setup is given and no volume, so the form is valid and the exit code 2 comes from the
  // unknown mode.
  EXPECT_EQ(RunCli("slice " + setup + " --mode sideways --slice x --orientation y", &err), 2);
}

}  // namespace
}  // namespace varnock
