/*
 * Checks how SkyScan and XTekCT scan files become a reconstruction setup. The tests write a tiny
 * scan into a temporary folder, read it with ReadScannerFile into a local ScannerSetup, and
 * compare the geometry, the angles or the error message. The later tests go through
 * ReadSetupOrScanFile, which fills the setup record shared through GetEngineData, then save that
 * record and read it back. Tests that use the shared record call ResetEngineState first and last,
 * so that no values carry over.
 */
#include "setup/scanner_files.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "core/engine_state.h"
#include "platform/ini_file.h"
#include "setup/angle_list.h"
#include "setup/engine_data.h"
#include "setup/setup_file.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ReadBytes;
using testing::ScriptedAsker;
using testing::TempDir;
using testing::WriteGreyBmp;

// A SkyScan log of 4 BMP projections of 16 x 8 pixels, 1 mm on the detector
// (0.5 mm at the axis, magnification 2); `extra` lines go into
// [Acquisition], `reconstruction` into [Reconstruction].
std::string WriteSkyScan(const TempDir& dir, const std::string& acquisition,
                         const std::string& reconstruction = "", int files = 4) {
  // The leading zeros are fixed text, so `files` must stay at 10 or less; k = 3 gives
  // scan_0003.bmp. Each picture is one flat grey, 10 * k.
  for (int k = 0; k < files; ++k) {
    const std::vector<uint8_t> pixels(16 * 8, static_cast<uint8_t>(10 * k));
    WriteGreyBmp(dir.File("scan_000" + std::to_string(k) + ".bmp"), 16, 8, pixels);
  }
  return dir.Write("scan.log", "[System]\nCamera Pixel Size (um)=1000\n[Acquisition]\n" +
                                   acquisition + "\n[Reconstruction]\n" + reconstruction + "\n");
}

// These keys agree with each other, and the failing cases spoil them one at a time: 1000 um on the
// camera times 100 / 200 is 500 um in the image, row 4 is the middle of 8 rows, and 4 steps of 90
// degrees close the circle.
const char* const kSkyScanKeys =
    "Number Of Files=4\nNumber Of Rows=8\nNumber Of Columns=16\nObject to Source (mm)=100\n"
    "Camera to Source (mm)=200\nImage Pixel Size (um)=500\nRotation Step (deg)=90\n"
    "Filename Prefix=scan_\nFilename Index Length=4\nImage Format=BMP\nOptical Axis (line)=4\n"
    "Camera binning=1x1\nScanning Trajectory=ROUND\n";

// Swaps the first occurrence only. If `from` is not found, the text comes back unchanged, so the
// cases must quote the key lines letter for letter and follow any edit made to them.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ScannerFiles, SkyScanLogGivesTheGeometry) {
  ResetEngineState();
  TempDir dir;
  const std::string log = WriteSkyScan(dir, kSkyScanKeys, "Postalignment=-2\n");
  ScannerSetup scan;
  std::string message;
  ASSERT_EQ(ReadScannerFile(log, &scan, &message), 0) << message;
  const BackprojectionSetup& s = scan.setup;
  EXPECT_EQ(scan.family, ScannerFamily::kSkyScanLog);
  EXPECT_EQ(s.mask, "scan_????.bmp");
  EXPECT_EQ(s.path, dir.path() + "/");
  EXPECT_FLOAT_EQ(s.proj_source_screen_dist, 200.0f);
  EXPECT_FLOAT_EQ(s.proj_screen_dist, 100.0f);
  EXPECT_FLOAT_EQ(s.proj_screen_size_u, 8.0f);  // 16 pixels of 1 mm, half of it
  EXPECT_FLOAT_EQ(s.proj_shift_u, 2.0f / 16);   // axis 2 pixels left: detector right
  EXPECT_FLOAT_EQ(s.proj_shift_v, 0.0f);
  EXPECT_FLOAT_EQ(s.proj_voxel_side, 4.0f);  // the field of view at the axis
  // A setup holds at least 64 voxels per edge, so the 16 of the scan are raised, and the note has
  // to say so.
  EXPECT_EQ(s.vol_size, 64);
  EXPECT_FLOAT_EQ(s.angle_initial, 0.0f);
  EXPECT_FLOAT_EQ(s.angle_step, 90.0f);
  // One step past the last projection: 4 * 90 = 360, while the last angle itself is 270.
  EXPECT_FLOAT_EQ(s.angle_max, 360.0f);
  EXPECT_EQ(s.method, 1);
  EXPECT_EQ(scan.angles, (std::vector<double>{0, 90, 180, 270}));
  EXPECT_TRUE(scan.uniform_angles);
  EXPECT_NE(scan.note.find("16 voxels per edge in the file, 64 here"), std::string::npos)
      << scan.note;
  ResetEngineState();
}

// Each bad file gives 1 and a message that names the key.
TEST(ScannerFiles, BadKeysAreNamed) {
  struct Case {
    const char* what;
    std::string acquisition;
    std::string reconstruction;
    int files;
    const char* named;
  };
  const std::string keys = kSkyScanKeys;
  // Each row breaks one thing and expects the message to name it. Some numbers can be worked out:
  // 1000 um * 100 / 200 is 500, not 400; an object at 250 mm would lie behind a camera at 200 mm;
  // an axis 9 pixels off leaves a detector that reaches 8 pixels from its middle; and optical axis
  // -40 minus the middle row 4 is the -44 in the text. The file count row keeps the keys and
  // writes only 3 pictures.
  const Case cases[] = {
      {"missing", Replace(keys, "Number Of Files=4\n", ""), "", 4,
       "\"Number Of Files\" is missing"},
      {"missing prefix", Replace(keys, "Filename Prefix=scan_\n", ""), "", 4,
       "\"Filename Prefix\" is missing"},
      {"not a number", Replace(keys, "Rotation Step (deg)=90", "Rotation Step (deg)=ninety"), "", 4,
       "\"Rotation Step (deg)=ninety\" is not a number"},
      {"file count", keys, "", 3, "\"Number Of Files\" says 4 projections, but 3 files match"},
      {"image size", Replace(keys, "Number Of Columns=16", "Number Of Columns=20"), "", 4,
       "\"Number Of Columns\" and \"Number Of Rows\" say 20 x 8 pixels, but scan_0000.bmp has "
       "16 x 8"},
      {"pixel sizes", Replace(keys, "Image Pixel Size (um)=500", "Image Pixel Size (um)=400"), "",
       4, "\"Image Pixel Size (um)\" 400 and \"Camera Pixel Size (um)\" 1000"},
      {"distances", Replace(keys, "Object to Source (mm)=100", "Object to Source (mm)=250"), "", 4,
       "\"Object to Source (mm)\" and \"Camera to Source (mm)\" contradict each other"},
      {"helical", Replace(keys, "Scanning Trajectory=ROUND", "Scanning Trajectory=SPIRAL"), "", 4,
       "\"Scanning Trajectory=SPIRAL\": only round (circular) scans"},
      {"binning", Replace(keys, "Camera binning=1x1", "Camera binning=2x1"), "", 4,
       "\"Camera binning=2x1\": unequal binning"},
      {"oversize", keys, "Object Bigger than FOV=ON\n", 4, "\"Object Bigger than FOV=ON\""},
      {"axis", keys, "Postalignment=9\n", 4, "[Reconstruction] Postalignment: the rotation axis"},
      {"central ray", Replace(keys, "Optical Axis (line)=4", "Optical Axis (line)=-40"), "", 4,
       "\"Optical Axis (line)\": the central ray falls -44 rows"},
      {"step", Replace(keys, "Rotation Step (deg)=90", "Rotation Step (deg)=-90"), "", 4,
       "\"Rotation Step (deg)\": the angles must increase"},
  };
  // A new folder for each case keeps the pictures of one case from being counted in the next; the
  // case with 3 files depends on that.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = WriteSkyScan(dir, c.acquisition, c.reconstruction, c.files);
    ScannerSetup scan;
    std::string message;
    EXPECT_EQ(ReadScannerFile(log, &scan, &message), 1) << c.what;
    EXPECT_NE(message.find(std::string("scan.log: ")), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << c.what << ": " << message;
  }
}

// The cases write no pictures, yet the broken keys are what gets reported, so the key checks have
// to run before the search for projection files. The last case has nothing wrong in its keys and
// gets as far as that search.
TEST(ScannerFiles, XtekCtKeysAreNamed) {
  const std::string keys =
      "[XTekCT]\nName=part\nSrcToObject=100\nSrcToDetector=200\nDetectorPixelsX=16\n"
      "DetectorPixelsY=8\nDetectorPixelSizeX=1\nDetectorPixelSizeY=1\nProjections=4\n"
      "InitialAngle=0\nAngularStep=90\n";
  const struct {
    std::string text;
    const char* named;
  } cases[] = {
      {Replace(keys, "SrcToDetector=200\n", ""), "the key \"SrcToDetector\" is missing"},
      {Replace(keys, "Name=part\n", ""), "the key \"Name\" is missing"},
      {Replace(keys, "DetectorPixelSizeY=1", "DetectorPixelSizeY=2"),
       "DetectorPixelSizeX 1 and DetectorPixelSizeY 2 differ"},
      {keys + "DetectorOffsetY=8\n", "DetectorOffsetY: the central ray falls 8 rows"},
      {keys + "VoxelsX=10\n", "VoxelSizeX is missing or not above 0 beside VoxelsX"},
      {keys, "no projection file matches"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.Write("part.xtekct", c.text);
    ScannerSetup scan;
    std::string message;
    EXPECT_EQ(ReadScannerFile(file, &scan, &message), 1) << c.named;
    EXPECT_NE(message.find("part.xtekct: "), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << c.named << ": " << message;
  }
  // An angle list that disagrees with Projections names both.
  TempDir dir;
  const std::string file = dir.Write("part.xtekct", keys);
  // Three heading lines, then number and angle per row. The count of 3 against 4 must be reported
  // ahead of the missing pictures, as this folder holds none either.
  dir.Write("part_ctdata.txt", "h\nh\nh\n1\t0\n2\t90\n3\t180\n");
  ScannerSetup scan;
  std::string message;
  EXPECT_EQ(ReadScannerFile(file, &scan, &message), 1);
  EXPECT_NE(message.find("\"Projections\" says 4 projections, but the angle file "
                         "part_ctdata.txt lists 3"),
            std::string::npos)
      << message;
}

// A 16-bit greyscale TIFF of w x h samples, all `value`.
void WriteTiff16(const std::string& path, int w, int h, uint16_t value) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  // TIFFSetField takes variable arguments, which are not converted to the type libtiff expects for
  // a tag, hence the explicit casts.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(16));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(h));
  std::vector<uint16_t> row(static_cast<size_t>(w), value);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
  }
  // Closing writes out what libtiff still buffers, including the directory with the tags, so the
  // file is complete only after this line.
  TIFFClose(tif);
}

TEST(ScannerFiles, XtekCtAngleListsGiveTheStepOrTheAnglesOneByOne) {
  ResetEngineState();
  TempDir dir;
  for (int k = 1; k <= 4; ++k)
    WriteTiff16(dir.File("part_000" + std::to_string(k) + ".tif"), 16, 8, 1000);
  const std::string file =
      dir.Write("part.xtekct",
                "[XTekCT]\nName=part\nSrcToObject=100\nSrcToDetector=200\nDetectorPixelsX=16\n"
                "DetectorPixelsY=8\nDetectorPixelSizeX=1\nDetectorPixelSizeY=1\nProjections=4\n"
                "InitialAngle=0\nAngularStep=90\n");
  // A .ang list with stage jitter: evenly spaced; it wins over the step.
  dir.Write("part.ang", "Angles\n1:\t370.000\n2:\t400.001\n3:\t429.999\n4:\t460.000\n");
  ScannerSetup scan;
  std::string message;
  ASSERT_EQ(ReadScannerFile(file, &scan, &message), 0) << message;
  EXPECT_EQ(scan.angle_file, dir.File("part.ang"));
  EXPECT_TRUE(scan.uniform_angles);
  EXPECT_FLOAT_EQ(scan.setup.angle_initial, 10.0f);  // within one turn
  // The gaps are 30.001, 29.998 and 30.001, close enough to count as even. The step matches (460 -
  // 370) / 3 = 30 and replaces the 90 of AngularStep, just as the start 370 - 360 = 10 replaces
  // InitialAngle.
  EXPECT_FLOAT_EQ(scan.setup.angle_step, 30.0f);
  EXPECT_FLOAT_EQ(scan.setup.angle_max, 120.0f);
  EXPECT_EQ(scan.setup.mask, "part_*.tif");

  // A _ctdata.txt list comes first; uneven angles become the record's
  // per-projection angles (relative to the first), named in the note.
  dir.Write("part_ctdata.txt", "a\nb\nc\n1\t20\t5\n2\t30\t5\n3\t50\t5\n4\t60\t5\n");
  // part.ang is still in the folder, so this read also proves which list wins. The gaps are now
  // 10, 20 and 10; the third column is not an angle.
  ASSERT_EQ(ReadScannerFile(file, &scan, &message), 0) << message;
  EXPECT_FALSE(scan.uniform_angles);
  // ScannerSetup keeps the angles as listed. The shared record holds them less the first one, so
  // 50 becomes 30 beside angle_initial 20.
  EXPECT_EQ(scan.angles, (std::vector<double>{20, 30, 50, 60}));
  std::string note;
  ASSERT_EQ(ReadSetupOrScanFile(file, &note, &message), 0) << message;
  EXPECT_NE(note.find("the angles of part_ctdata.txt are not evenly spaced: the FDK method uses "
                      "them one by one"),
            std::string::npos)
      << note;
  const BackprojectionSetup& s = GetEngineData().setup;
  EXPECT_FLOAT_EQ(s.angle_initial, 20.0f);
  EXPECT_TRUE(s.angle_file.empty());
  EXPECT_EQ(s.angle_values, (std::vector<double>{0, 10, 30, 40}));

  // Saved as a setup: the angles go into an angle file beside it, which it
  // names; read back, the setup holds them from there.
  ScriptedAsker asker(true);
  GetEngineData().setup.setup_file = file;
  ASSERT_EQ(SaveSetup(0, dir.File("saved.ini")), 0);
  EXPECT_EQ(ReadBytes(dir.File("saved_angles.txt")), "0\n10\n30\n40\n");
  const IniFile saved(dir.File("saved.ini"));
  EXPECT_EQ(saved.ReadString("SETUP", "angle_file", ""), "saved_angles.txt");
  ReadSetupFile(saved, dir.path() + "/");
  // ReadSetupFile takes over only the name of the angle file. The values need a second step, in
  // which AngleFilePath joins the bare name to the setup's folder.
  EXPECT_TRUE(GetEngineData().setup.angle_values.empty());
  std::vector<double> angles;
  std::string why;
  ASSERT_EQ(ReadAngleFile(AngleFilePath(GetEngineData().setup.angle_file, dir.path() + "/"), 4,
                          &angles, &why),
            0)
      << why;
  EXPECT_EQ(angles, (std::vector<double>{0, 10, 30, 40}));
  ResetEngineState();
}

TEST(ScannerFiles, ReadSetupOrScanFileLeavesTheRecordOnFailureAndSavesOnlyAsANewSetup) {
  ResetEngineState();
  ScriptedAsker asker(true);
  TempDir dir;
  const std::string log = WriteSkyScan(dir, kSkyScanKeys, "Postalignment=-2\n");
  const std::string bad = dir.Write("bad.log", "[Acquisition]\nNumber Of Files=4\n");
  BackprojectionSetup& s = GetEngineData().setup;
  s.proj_screen_dist = 33.0f;
  std::string note;
  std::string message;
  // Number Of Files is present, so the read gets past it and stops at the rows. The 33 set above
  // shows whether a failed read has touched the record.
  EXPECT_EQ(ReadSetupOrScanFile(bad, &note, &message), 1);
  EXPECT_NE(message.find("bad.log: the key \"Number Of Rows\" is missing"), std::string::npos)
      << message;
  EXPECT_FLOAT_EQ(s.proj_screen_dist, 33.0f);

  ASSERT_EQ(ReadSetupOrScanFile(log, &note, &message), 0) << message;
  EXPECT_FLOAT_EQ(s.proj_screen_dist, 100.0f);
  EXPECT_FALSE(note.empty());
  EXPECT_EQ(s.scanner_note, note);

  // Saving never writes into the scanner file; save-as writes a setup that
  // reads back the same values.
  s.setup_file = log;
  const std::string before = ReadBytes(log);
  // The asker would answer yes, so these refusals cannot come from a declined question. other.log
  // is turned down although no such file exists yet.
  EXPECT_EQ(SaveSetup(0), 1);
  EXPECT_EQ(SaveSetup(0, dir.File("other.log")), 1);
  EXPECT_EQ(ReadBytes(log), before);
  const std::string saved = dir.File("saved.ini");
  ASSERT_EQ(SaveSetup(1, saved), 0);
  EXPECT_EQ(s.setup_file, saved);
  // This has to be a copy, since ResetEngineState clears the record that s refers to.
  const BackprojectionSetup converted = s;
  ResetEngineState();
  ASSERT_EQ(ReadSetupOrScanFile(saved, &note, &message), 0) << message;
  EXPECT_TRUE(note.empty());
  EXPECT_EQ(s.path, converted.path);
  EXPECT_EQ(s.mask, converted.mask);
  EXPECT_EQ(s.method, 1);
  // The values pass through decimal text. The shift 0.125, the step 90 and the side 4 fit the
  // decimals written, so nothing is lost.
  EXPECT_FLOAT_EQ(s.proj_shift_u, converted.proj_shift_u);
  EXPECT_FLOAT_EQ(s.angle_step, converted.angle_step);
  EXPECT_FLOAT_EQ(s.proj_voxel_side, converted.proj_voxel_side);
  ResetEngineState();
}

}  // namespace
}  // namespace varnock
