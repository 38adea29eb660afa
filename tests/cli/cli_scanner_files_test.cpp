// Scanner files (X-Tek CT .xtekct, SkyScan .log) given to varnock-cli where a
// setup file goes: each reconstructs to the bytes of the hand-written setup
// that says the same.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "platform/text_format.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::RunCli;
using testing::TempDir;

constexpr int kCount = 24;

// 24 phantom projections of 64 x 64 pixels (the phantom's detector: 1 mm
// pixels, 200 mm from the source, the axis 100 mm from it), copied into
// `folder` under the names name(k).
template <typename Name>
void WriteProjections(const TempDir& dir, const std::string& format, const std::string& folder,
                      Name name) {
  const std::string phantom = dir.File("phantom_" + format);
  std::string err;
  ASSERT_EQ(RunCli("phantom " + phantom + " --size 64 --count 24 --width 64 --height 64 --format " +
                       format,
                   &err),
            0)
      << err;
  std::filesystem::create_directories(folder);
  const std::string ext = format == "bmp" ? ".bmp" : ".tif";
  for (int k = 0; k < kCount; ++k) {
    std::filesystem::copy_file(
        StringPrintf("%s/projections/proj_%04d%s", phantom.c_str(), k, ext.c_str()),
        folder + "/" + name(k));
  }
}

// The volume of `reconstruct SETUP OPTIONS` as raw bytes.
std::string Reconstruct(const TempDir& dir, const std::string& setup, const std::string& options) {
  const std::string raw = dir.File("volume.raw");
  std::string err;
  EXPECT_EQ(RunCli("reconstruct " + setup + " --threads 2 --raw " + raw + " " + options, &err), 0)
      << err;
  EXPECT_NE(err.find(" Setup loaded!"), std::string::npos) << err;
  std::string bytes = ReadBytes(raw);
  std::filesystem::remove(raw);
  return bytes;
}

std::string Real(double value) {
  return StringPrintf("%.9g", static_cast<double>(static_cast<float>(value)));
}

TEST(CliScannerFiles, XtekCtReconstructsAsTheEquivalentSetup) {
  TempDir dir;
  const std::string folder = dir.File("nikon");
  WriteProjections(dir, "tiff16", folder,
                   [](int k) { return StringPrintf("part_%04d.tif", k + 1); });
  std::string angles = "Angles of part\nUnits: degrees\nProjection\tAngle\n";
  for (int k = 0; k < kCount; ++k) angles += StringPrintf("%d\t%.3f\t0\n", k + 1, 15.0 * k);
  dir.Write("nikon/part_ctdata.txt", angles);
  const std::string xtekct = dir.Write(
      "nikon/part.xtekct",
      "[XTekCT]\nName=part\nInputFolderName=\nSrcToObject=100\nSrcToDetector=200\n"
      "DetectorPixelsX=64\nDetectorPixelsY=64\nDetectorPixelSizeX=1\nDetectorPixelSizeY=1\n"
      "DetectorOffsetX=2\nDetectorOffsetY=1\nCentreOfRotationTop=0.75\n"
      "CentreOfRotationBottom=0.25\nVoxelsX=64\nVoxelsY=64\nVoxelsZ=64\nVoxelSizeX=0.3125\n"
      "VoxelSizeY=0.3125\nVoxelSizeZ=0.3125\nProjections=24\nInitialAngle=0\nAngularStep=15\n"
      "WhiteLevel=65535\n");
  // By hand: the axis 0.5 mm right at the axis is 1 mm on the detector, the
  // detector 2 mm right: the axis one pixel left of the centre; it leans by
  // (0.75 - 0.25) * 2 = 1 pixel over the 64 rows; the central ray one row
  // below the centre.
  const double tilt = std::asin(1.0 / 64.0) * 180.0 / 3.14159265358979323846;
  const std::string setup = dir.Write(
      "nikon/setup.ini",
      "[PATH]\npath=" + folder + "\nmask=part_*.tif\n[VOLUME]\nvol_size=64\nmethod=fdk\n" +
          "[FILTER]\nfilter_u_freq=0.5\nfilter_v_enabled=0\n[SETUP]\nangle_initial=0\n"
          "angle_step=15\nangle_max=360\nangle_w_dev=" +
          Real(tilt) + "\nproj_shift_u=0.015625\nproj_shift_v=" + Real(-1.0 / 96.0) +
          "\nproj_source_screen_dist=200\nproj_screen_dist=100\nproj_screen_size_u=32\n"
          "proj_voxel_side=10\n");
  const std::string expected = Reconstruct(dir, setup, "");
  ASSERT_EQ(expected.size(), 64u * 64 * 64 * 4);
  EXPECT_TRUE(Reconstruct(dir, xtekct, "") == expected);
  EXPECT_FALSE(std::filesystem::exists(dir.File("nikon/part.ini")));

  // A key that contradicts the angle file, and one that is missing.
  std::string err;
  const std::string text = ReadBytes(xtekct);
  const std::string bad =
      dir.Write("nikon/bad.xtekct", text.substr(0, text.find("Projections=")) + "Projections=23\n");
  EXPECT_NE(RunCli("reconstruct " + bad + " --raw " + dir.File("bad.raw"), &err), 0);
  EXPECT_NE(err.find(" Loading data failed! bad.xtekct: \"Projections\" says 23 projections, but "
                     "the angle file part_ctdata.txt lists 24"),
            std::string::npos)
      << err;
  dir.Write("nikon/bad.xtekct", "[XTekCT]\nName=part\nSrcToDetector=200\n");
  EXPECT_NE(RunCli("reconstruct " + bad + " --raw " + dir.File("bad.raw"), &err), 0);
  EXPECT_NE(err.find(" Loading data failed! bad.xtekct: the key \"SrcToObject\" is missing"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("bad.raw")));
}

// Measured angles that are not evenly spaced: the FDK method takes them one
// by one, as from the angle file of a hand-written setup.
TEST(CliScannerFiles, XtekCtWithUnevenAnglesReconstructsAsTheSetupWithAnAngleFile) {
  TempDir dir;
  const std::string folder = dir.File("nikon");
  WriteProjections(dir, "tiff16", folder,
                   [](int k) { return StringPrintf("part_%04d.tif", k + 1); });
  // 0 .. 345 degrees (a mean step of 15), every fourth view 5 degrees late.
  std::string ctdata = "Angles of part\nUnits: degrees\nProjection\tAngle\n";
  std::string list;
  for (int k = 0; k < kCount; ++k) {
    const double angle = 15.0 * k + (k % 4 == 2 ? 5.0 : 0.0);
    ctdata += StringPrintf("%d\t%.3f\t0\n", k + 1, angle);
    list += StringPrintf("%.3f\n", angle);
  }
  dir.Write("nikon/part_ctdata.txt", ctdata);
  dir.Write("nikon/angles.txt", list);
  const std::string xtekct = dir.Write(
      "nikon/part.xtekct",
      "[XTekCT]\nName=part\nInputFolderName=\nSrcToObject=100\nSrcToDetector=200\n"
      "DetectorPixelsX=64\nDetectorPixelsY=64\nDetectorPixelSizeX=1\nDetectorPixelSizeY=1\n"
      "DetectorOffsetX=2\nVoxelsX=64\nVoxelsY=64\nVoxelsZ=64\nVoxelSizeX=0.3125\n"
      "VoxelSizeY=0.3125\nVoxelSizeZ=0.3125\nProjections=24\nInitialAngle=0\nAngularStep=15\n"
      "WhiteLevel=65535\n");
  const std::string setup = dir.Write(
      "nikon/setup.ini",
      "[PATH]\npath=" + folder + "\nmask=part_*.tif\n[VOLUME]\nvol_size=64\nmethod=fdk\n" +
          "[FILTER]\nfilter_u_freq=0.5\nfilter_v_enabled=0\n[SETUP]\nangle_initial=0\n"
          "angle_step=15\nangle_max=360\nangle_file=angles.txt\nproj_shift_u=0.03125\n"
          "proj_source_screen_dist=200\nproj_screen_dist=100\nproj_screen_size_u=32\n"
          "proj_voxel_side=10\n");
  const std::string expected = Reconstruct(dir, setup, "");
  ASSERT_EQ(expected.size(), 64u * 64 * 64 * 4);
  EXPECT_TRUE(Reconstruct(dir, xtekct, "") == expected);
  // The same scan as if evenly spaced is another volume.
  dir.Write("nikon/angles.txt", "");
  std::filesystem::remove(dir.File("nikon/angles.txt"));
  const std::string text = ReadBytes(setup);
  const std::string uniform =
      dir.Write("nikon/uniform.ini",
                text.substr(0, text.find("angle_file=")) + text.substr(text.find("proj_shift_u=")));
  EXPECT_FALSE(Reconstruct(dir, uniform, "") == expected);
}

TEST(CliScannerFiles, SkyScanLogReconstructsAsTheEquivalentSetup) {
  TempDir dir;
  const std::string folder = dir.File("sky");
  WriteProjections(dir, "bmp", folder, [](int k) { return StringPrintf("scan_%08d.bmp", k); });
  const std::string log = dir.Write(
      "sky/scan.log",
      "[System]\nScanner=test\nCamera Pixel Size (um)=1000\n[Acquisition]\nNumber Of Files=24\n"
      "Number Of Rows=64\nNumber Of Columns=64\nOptical Axis (line)=32\n"
      "Object to Source (mm)=100\nCamera to Source (mm)=200\nImage Pixel Size (um)=500\n"
      "Image Format=BMP\nCamera binning=1x1\nRotation Step (deg)=15\nUse 360 Rotation=YES\n"
      "Scanning Trajectory=ROUND\nFilename Prefix=scan_\nFilename Index Length=8\n"
      "[Reconstruction]\nPostalignment=-1\n");
  const std::string setup = dir.Write(
      "sky/setup.ini",
      "[PATH]\npath=" + folder + "\nmask=scan_????????.bmp\n[VOLUME]\nvol_size=64\nmethod=fdk\n" +
          "[FILTER]\nfilter_u_freq=0.5\nfilter_v_enabled=0\n[SETUP]\nangle_initial=0\n"
          "angle_step=15\nangle_max=360\nproj_shift_u=0.015625\nproj_source_screen_dist=200\n"
          "proj_screen_dist=100\nproj_screen_size_u=32\nproj_voxel_side=16\n");
  for (const char* method : {"", "--method spec"}) {
    const std::string expected = Reconstruct(dir, setup, method);
    ASSERT_EQ(expected.size(), 64u * 64 * 64 * 4) << method;
    EXPECT_TRUE(Reconstruct(dir, log, method) == expected) << method;
  }
}

// A TIFF that cannot be read in the middle of a scan: the projections before
// it are reconstructed, and the command ends with a warning that says so.
TEST(CliScannerFiles, AScanStoppedAtABrokenTiffEndsWithAWarning) {
  TempDir dir;
  const std::string phantom = dir.File("scan");
  std::string err;
  ASSERT_EQ(
      RunCli("phantom " + phantom + " --size 64 --count 24 --width 64 --height 64 --format tiff16",
             &err),
      0)
      << err;
  std::filesystem::resize_file(phantom + "/projections/proj_0010.tif", 20);
  const std::string raw = dir.File("volume.raw");
  ASSERT_EQ(RunCli("reconstruct " + phantom + "/setup.ini --threads 2 --raw " + raw, &err), 0)
      << err;
  const std::string warning =
      "varnock-cli reconstruct: warning: 10 of 24 projections loaded: proj_0010.tif ...\n";
  ASSERT_GE(err.size(), warning.size()) << err;
  EXPECT_EQ(err.substr(err.size() - warning.size()), warning) << err;
  // A whole scan ends without one.
  ASSERT_EQ(RunCli("phantom " + dir.File("whole") +
                       " --size 64 --count 4 --width 32 --height 32 --format tiff16",
                   &err),
            0);
  ASSERT_EQ(
      RunCli("reconstruct " + dir.File("whole") + "/setup.ini --threads 2 --raw " + raw, &err), 0)
      << err;
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;
}

}  // namespace
}  // namespace varnock
