/*
 * Tests reading and writing of volumes as NRRD, MetaImage, TIFF and raw files: round trips, exact
 * headers, exchange with other programs, misuse, limits and damaged input. MakeInfo and MakeVolume
 * supply a known volume, which is written into a ScratchFolder and then read back or compared byte
 * for byte through Slurp. A writer goes through Open, WritePlanes until all planes are there, and
 * Commit; a reader through Open and ReadPlanes. These calls return 0 on success, and the refusal
 * tests compare the error text too, so rewording a message means changing the tests.
 */
#include "platform/volume_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/volume_headers.h"
#include "platform/volume_tiff.h"
#include "tests/platform/child_test_util.h"
#include "tests/platform/platform_test_util.h"
#include "tests/platform/tiff_test_util.h"

namespace varnock {
namespace {

using platform_test::RunInChild;
using platform_test::ScratchFolder;
using platform_test::Slurp;

// Geometry differs on each axis, so swapped axes show up. The x and y spacings have exact
// reciprocals (2 and 4), which suits the TIFF resolution tags, while 3.1 has no exact binary form
// and tests that numbers survive as text.
VolumeInfo MakeInfo(VolumeFormat format, VoxelType type, int x, int y, int z) {
  VolumeInfo info;
  info.format = format;
  info.type = type;
  info.size[0] = x;
  info.size[1] = y;
  info.size[2] = z;
  info.spacing[0] = 0.5;
  info.spacing[1] = 0.25;
  info.spacing[2] = 2.0;
  info.origin[0] = -1.5;
  info.origin[1] = 2.0;
  info.origin[2] = 3.1;
  return info;
}

// Values of voxel (x, y, z): negative, fractional and large ones, different
// in every voxel.
VolumeData MakeVolume(const VolumeInfo& info) {
  // Fills only the vector that belongs to info.type and leaves the other two empty, which
  // SameValues relies on. Voxels are appended with x fastest, so voxel (x, y, z) has the index x +
  // size[0] * (y + size[1] * z).
  VolumeData volume;
  volume.info = info;
  for (int z = 0; z < info.size[2]; ++z) {
    for (int y = 0; y < info.size[1]; ++y) {
      for (int x = 0; x < info.size[0]; ++x) {
        switch (info.type) {
          case VoxelType::kInt32:
            // Voxel (0, 0, 0) is -5 and voxel (1, 2, 1) is 7 - 2000 + 100000 - 5 = 98002.
            volume.int32.push_back(x * 7 - y * 1000 + z * 100000 - 5);
            break;
          case VoxelType::kFloat32:
            volume.float32.push_back(x * 0.25f - y * 1.5f + z * 1000.125f);
            break;
          case VoxelType::kUint16:
            // Does not wrap at the sizes used here: the largest uint16 volume, 12 x 10 x 11, goes
            // down to 65535 - 77 - 2700 - 50000 = 12758.
            volume.uint16.push_back(static_cast<uint16_t>(65535 - x * 7 - y * 300 - z * 5000));
            break;
        }
      }
    }
  }
  return volume;
}

// Compares the voxel type and the values, not the sizes or the geometry, which the tests check
// themselves. Floats are compared as bits, so 0 and -0 differ. The sizes are compared first so
// that memcmp stays inside both buffers, and the test for empty keeps null pointers away from it.
bool SameValues(const VolumeData& a, const VolumeData& b) {
  return a.info.type == b.info.type && a.int32 == b.int32 && a.uint16 == b.uint16 &&
         a.float32.size() == b.float32.size() &&
         (a.float32.empty() ||
          std::memcmp(a.float32.data(), b.float32.data(), a.float32.size() * sizeof(float)) == 0);
}

std::string Name(VolumeFormat format, VoxelType type) {
  return std::string(VolumeFormatName(format)) + " " + VoxelTypeName(type);
}

// Reading is given only a path, so a test file needs the extension that belongs to its format.
std::string Extension(VolumeFormat format) {
  switch (format) {
    case VolumeFormat::kNrrd:
      return ".nrrd";
    case VolumeFormat::kMetaImage:
      return ".mha";
    case VolumeFormat::kTiff:
      return ".tif";
    case VolumeFormat::kRaw:
      return ".raw";
  }
  return "";
}

TEST(VolumeFileTest, EveryFormatAndTypeRoundTrips) {
  ScratchFolder dir;
  int cases = 0;
  for (VolumeFormat format :
       {VolumeFormat::kNrrd, VolumeFormat::kMetaImage, VolumeFormat::kTiff, VolumeFormat::kRaw}) {
    for (VoxelType type : {VoxelType::kInt32, VoxelType::kFloat32, VoxelType::kUint16}) {
      // Leaves out TIFF with int32, the one refused pair of the 4 x 3 combinations; hence the 11
      // cases expected at the end.
      if (!FormatHolds(format, type)) continue;
      SCOPED_TRACE(Name(format, type));
      ++cases;
      const bool raw = format == VolumeFormat::kRaw;
      // A raw volume has to be a cube; the other formats get three different sizes, so that
      // mixed-up axes fail.
      const VolumeInfo info =
          raw ? MakeInfo(format, type, 4, 4, 4) : MakeInfo(format, type, 5, 4, 3);
      const VolumeData volume = MakeVolume(info);
      const std::string path = dir.File("volume" + std::to_string(cases) + Extension(format));
      std::string error;
      ASSERT_EQ(WriteVolumeFile(path, info, volume.values(), &error), 0) << error;

      VolumeData back;
      // The type is passed for the sake of raw files, which do not record one.
      ASSERT_EQ(ReadVolumeFile(path, &back, &error, type), 0) << error;
      EXPECT_EQ(back.info.format, format);
      EXPECT_EQ(back.info.type, type);
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(back.info.size[axis], info.size[axis]);
        // A raw file holds no geometry: it reads as spacing 1 and origin 0.
        EXPECT_EQ(back.info.spacing[axis], raw ? 1.0 : info.spacing[axis]) << axis;
        EXPECT_EQ(back.info.origin[axis], raw ? 0.0 : info.origin[axis]) << axis;
      }
      EXPECT_TRUE(SameValues(back, volume));
      if (raw) {
        // Nothing but voxels is in the file: 4 * 4 * 4 * 4 = 256 bytes for int32 and 128 for
        // uint16.
        EXPECT_EQ(std::filesystem::file_size(path), uint64_t(info.DataBytes()));
      }
    }
  }
  EXPECT_EQ(cases, 11);
}

TEST(VolumeFileTest, NrrdHeaderFieldByField) {
  ScratchFolder dir;
  const VolumeInfo info = MakeInfo(VolumeFormat::kNrrd, VoxelType::kFloat32, 5, 4, 3);
  const VolumeData volume = MakeVolume(info);
  const std::string path = dir.File("v.nrrd");
  ASSERT_EQ(WriteVolumeFile(path, info, volume.values()), 0);
  // The spacing appears as the lengths of three axis-aligned direction vectors. The text is
  // compared byte for byte, so the order of the fields and the way numbers are printed are part of
  // the expectation.
  const std::string header =
      "NRRD0004\n"
      "type: float\n"
      "dimension: 3\n"
      "space: left-posterior-superior\n"
      "sizes: 5 4 3\n"
      "space directions: (0.5,0,0) (0,0.25,0) (0,0,2)\n"
      "kinds: domain domain domain\n"
      "endian: little\n"
      "encoding: raw\n"
      "space origin: (-1.5,2,3.1)\n"
      "\n";
  const std::string file = Slurp(path);
  // An ASSERT, because the substr calls below need the header and the 240 data bytes to be there.
  ASSERT_EQ(file.size(), header.size() + 5 * 4 * 3 * 4);
  EXPECT_EQ(file.substr(0, header.size()), header);
  // Little-endian data right after the blank line: voxel (1, 0, 0) is 0.25f.
  EXPECT_EQ(file.substr(header.size() + 4, 4), std::string("\x00\x00\x80\x3e", 4));

  // The other element types change a single line, so only the header text is formatted and no file
  // is written. The leading "\n" in the search pins the match to the start of a line.
  VolumeInfo other = info;
  other.type = VoxelType::kInt32;
  EXPECT_NE(volume_headers::FormatNrrdHeader(other).find("\ntype: int32\n"), std::string::npos);
  other.type = VoxelType::kUint16;
  EXPECT_NE(volume_headers::FormatNrrdHeader(other).find("\ntype: uint16\n"), std::string::npos);
}

TEST(VolumeFileTest, MetaImageHeaderFieldByField) {
  ScratchFolder dir;
  const VolumeInfo info = MakeInfo(VolumeFormat::kMetaImage, VoxelType::kUint16, 5, 4, 3);
  const VolumeData volume = MakeVolume(info);
  const std::string path = dir.File("v.mha");
  ASSERT_EQ(WriteVolumeFile(path, info, volume.values()), 0);
  // ElementDataFile has to be the last line: LOCAL says that the data begins right after it.
  const std::string header =
      "ObjectType = Image\n"
      "NDims = 3\n"
      "BinaryData = True\n"
      "BinaryDataByteOrderMSB = False\n"
      "CompressedData = False\n"
      "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
      "Offset = -1.5 2 3.1\n"
      "CenterOfRotation = 0 0 0\n"
      "AnatomicalOrientation = RAI\n"
      "ElementSpacing = 0.5 0.25 2\n"
      "DimSize = 5 4 3\n"
      "ElementType = MET_USHORT\n"
      "ElementDataFile = LOCAL\n";
  const std::string file = Slurp(path);
  // 60 voxels of 2 bytes follow the header, 120 bytes in all.
  ASSERT_EQ(file.size(), header.size() + 5 * 4 * 3 * 2);
  EXPECT_EQ(file.substr(0, header.size()), header);
  EXPECT_EQ(file.substr(header.size(), 2), "\xff\xff");  // voxel (0, 0, 0) = 65535, little-endian

  VolumeInfo other = info;
  other.type = VoxelType::kInt32;
  EXPECT_NE(volume_headers::FormatMetaImageHeader(other).find("\nElementType = MET_INT\n"),
            std::string::npos);
  other.type = VoxelType::kFloat32;
  EXPECT_NE(volume_headers::FormatMetaImageHeader(other).find("\nElementType = MET_FLOAT\n"),
            std::string::npos);
}

TEST(VolumeFileTest, NumbersAreWrittenExactlyWhateverTheLocale) {
  // The expected texts are the shortest decimals that read back as the same double: 0.1 needs one
  // digit, 1.0 / 3.0 needs sixteen.
  EXPECT_EQ(volume_headers::FormatReal(0.1), "0.1");
  EXPECT_EQ(volume_headers::FormatReal(-1234.5), "-1234.5");
  EXPECT_EQ(volume_headers::FormatReal(1e-7), "1e-07");
  EXPECT_EQ(volume_headers::FormatReal(1.0 / 3.0), "0.3333333333333333");
  // A locale with a decimal comma (when the system has one) changes nothing.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null for a locale that is not installed. With neither present the block is
  // skipped and the test rests on the four checks above.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr) {
    EXPECT_EQ(volume_headers::FormatReal(0.5), "0.5");
    VolumeInfo info;
    uint64_t offset = 0;
    std::string reason;
    EXPECT_EQ(
        volume_headers::ParseMetaImageHeader(
            "NDims = 3\nDimSize = 1 1 1\nElementSpacing = 0.5 0.5 0.5\nElementType = MET_INT\n"
            "ElementDataFile = LOCAL\n",
            &info, &offset, &reason),
        0)
        << reason;
    // Under a decimal comma, a parser that follows the locale would stop at the point and read 0
    // instead of 0.5.
    EXPECT_EQ(info.spacing[0], 0.5);
  }
  // The locale belongs to the whole process, so later tests would inherit it. The checks above are
  // EXPECTs, which do not return early, so a failed one still gets here.
  std::setlocale(LC_NUMERIC, old.c_str());
}

// The text tiffinfo prints for file ("" when tiffinfo is missing).
std::string TiffInfo(const std::string& path) {
  // Error output is merged into the pipe, so messages of the shell or the tool arrive in text as
  // well.
  std::FILE* pipe = ::popen(("tiffinfo '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The status decides whether text counts: the shell exits with 127 when the command is not
  // found, and its message must not pass for tiffinfo output.
  const int status = ::pclose(pipe);
  return status == 0 ? text : "";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(VolumeFileTest, TiffStackAsTiffinfoSeesIt) {
  ScratchFolder dir;
  const VolumeInfo info = MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 5, 4, 3);
  const VolumeData volume = MakeVolume(info);
  const std::string path = dir.File("stack.tif");
  ASSERT_EQ(WriteVolumeFile(path, info, volume.values()), 0);
  const std::string text = TiffInfo(path);
  if (text.empty()) GTEST_SKIP() << "tiffinfo is not installed (Debian package libtiff-tools)";
  // Tags that belong on each page are expected three times, once for each plane.
  EXPECT_EQ(Count(text, "TIFF Directory at offset"), 3u) << text;
  EXPECT_EQ(Count(text, "Image Width: 5 Image Length: 4"), 3u) << text;
  EXPECT_EQ(Count(text, "Bits/Sample: 16"), 3u) << text;
  EXPECT_EQ(Count(text, "Sample Format: unsigned integer"), 3u) << text;
  EXPECT_EQ(Count(text, "Compression Scheme: None"), 3u) << text;
  EXPECT_EQ(Count(text, "Photometric Interpretation: min-is-black"), 3u) << text;
  EXPECT_EQ(Count(text, "Samples/Pixel: 1"), 3u) << text;
  // TIFF stores pixels per unit, the reciprocal of the spacing: 1 / 0.5 = 2 and 1 / 0.25 = 4.
  EXPECT_EQ(Count(text, "Resolution: 2, 4 (unitless)"), 3u) << text;
  EXPECT_EQ(Count(text, "Subfile Type: multi-page document"), 3u) << text;
  // tiffinfo prints the page index from 0 and then the total, so the last of three pages is 2-3.
  EXPECT_NE(text.find("Page Number: 0-3"), std::string::npos) << text;
  EXPECT_NE(text.find("Page Number: 2-3"), std::string::npos) << text;
  // The resolution tags have no place for z or for the origin. The full geometry is therefore
  // written as text, which is expected on one page only.
  EXPECT_EQ(Count(text, "spacing=0.5 0.25 2"), 1u) << text;
  EXPECT_EQ(Count(text, "origin=-1.5 2 3.1"), 1u) << text;

  const VolumeInfo real_info = MakeInfo(VolumeFormat::kTiff, VoxelType::kFloat32, 5, 4, 3);
  const VolumeData real = MakeVolume(real_info);
  const std::string real_path = dir.File("real.tif");
  ASSERT_EQ(WriteVolumeFile(real_path, real_info, real.values()), 0);
  const std::string real_text = TiffInfo(real_path);
  EXPECT_EQ(Count(real_text, "Bits/Sample: 32"), 3u) << real_text;
  EXPECT_EQ(Count(real_text, "Sample Format: IEEE floating point"), 3u) << real_text;
}

// teem, the reference implementation of NRRD (Debian teem-apps), reads our
// files with the right values, and we read what it writes.
TEST(VolumeFileTest, TeemReadsOurNrrdFilesAndWeReadTeems) {
  ScratchFolder dir;
  // A cheap command shows whether the tool can run at all, so that a missing package skips the
  // test and a later failure is a real one.
  if (std::system("teem-unu about >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "teem-unu is not installed (Debian package teem-apps)";
  }
  for (VoxelType type : {VoxelType::kInt32, VoxelType::kFloat32, VoxelType::kUint16}) {
    SCOPED_TRACE(VoxelTypeName(type));
    const VolumeInfo info = MakeInfo(VolumeFormat::kNrrd, type, 12, 10, 11);
    const VolumeData volume = MakeVolume(info);
    const std::string ours = dir.File(std::string("ours_") + VoxelTypeName(type) + ".nrrd");
    ASSERT_EQ(WriteVolumeFile(ours, info, volume.values()), 0);
    double low = 0, high = 0;
    for (size_t i = 0; i < 1320; ++i) {
      // The nested conditional has the type float, so int32 values pass through float. The largest
      // here, 77 + 1000000 - 5 = 1000072, is below 2^24 and stays exact.
      const double v = type == VoxelType::kInt32     ? volume.int32[i]
                       : type == VoxelType::kFloat32 ? volume.float32[i]
                                                     : volume.uint16[i];
      // The first voxel sets both bounds, since 0 need not lie within the range.
      low = i == 0 || v < low ? v : low;
      high = i == 0 || v > high ? v : high;
    }
    std::FILE* pipe = ::popen(("teem-unu minmax '" + ours + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[256] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, pipe);
    EXPECT_EQ(::pclose(pipe), 0) << std::string(text, got);
    char expected[256];
    // Nine significant digits are enough to tell any two floats apart. For int32 the expected text
    // is "min: -9005" and "max: 1000072", each on its own line.
    std::snprintf(expected, sizeof expected, "min: %.9g\nmax: %.9g\n", low, high);
    EXPECT_EQ(std::string(text, got), expected);

    // teem writes the volume again (its own header, same geometry): we read it.
    const std::string theirs = dir.File(std::string("theirs_") + VoxelTypeName(type) + ".nrrd");
    ASSERT_EQ(std::system(
                  ("teem-unu save -f nrrd -e raw -en little -i '" + ours + "' -o '" + theirs + "'")
                      .c_str()),
              0);
    VolumeData back;
    std::string error;
    // No type is passed: the element type has to come from the header that teem wrote.
    ASSERT_EQ(ReadVolumeFile(theirs, &back, &error), 0) << error;
    EXPECT_TRUE(SameValues(back, volume));
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(back.info.spacing[axis], info.spacing[axis]);
      EXPECT_EQ(back.info.origin[axis], info.origin[axis]);
    }
  }
}

TEST(VolumeFileTest, ATiffStackWrittenElsewhereIsRead) {
  ScratchFolder dir;
  // Pages as another program writes them: LZW tiles, spacing only as the
  // resolution, a description with a single (z) spacing.
  platform_test::TiffSpec spec;
  // 37 x 23 pages need 3 x 2 tiles of 16, so the reader has to join tiles and drop the padding of
  // those at the edges.
  spec.bits = 16;
  spec.pages = 4;
  spec.tile = 16;
  spec.compression = COMPRESSION_LZW;
  spec.x_resolution = 4.0f;
  spec.y_resolution = 8.0f;
  // The line "spacing=1.5" holds one number, which is taken as z only; x and y come from the
  // resolution.
  spec.description = "ImageJ=1.54f\nimages=4\nslices=4\nunit=mm\nspacing=1.5\n";
  const std::string path = dir.File("fiji.tif");
  ASSERT_EQ(platform_test::WriteTestTiff(path, spec), 0);
  VolumeFileReader reader;
  ASSERT_EQ(reader.Open(path), 0) << reader.error();
  const VolumeInfo& info = reader.info();
  EXPECT_EQ(info.format, VolumeFormat::kTiff);
  EXPECT_EQ(info.type, VoxelType::kUint16);
  EXPECT_EQ(info.size[0], 37);
  EXPECT_EQ(info.size[1], 23);
  EXPECT_EQ(info.size[2], 4);
  // 1 / 4 pixels per unit along x, and 1 / 8 along y below.
  EXPECT_EQ(info.spacing[0], 0.25);
  EXPECT_EQ(info.spacing[1], 0.125);
  EXPECT_EQ(info.spacing[2], 1.5);
  // Planes 2 and 3 only.
  std::vector<uint16_t> planes(37 * 23 * 2);
  // The arguments are the first plane and the number of planes. The buffer receives plane 2 at its
  // start, not at the plane's place in the volume.
  ASSERT_EQ(reader.ReadPlanes(2, 2, planes.data()), 0) << reader.error();
  for (int k = 0; k < 2; ++k) {
    // Row 22 and column 36 are the last pixel of a page, inside a corner tile that is mostly
    // padding. For page 2 the expected value is 59291.
    const std::vector<uint8_t> row = platform_test::PatternRow(spec, 22, 2 + k);
    uint16_t expected;
    std::memcpy(&expected, row.data() + 36 * 2, 2);
    EXPECT_EQ(planes[size_t(k) * 37 * 23 + 22 * 37 + 36], expected) << k;
  }

  // 8-bit pages read as uint16; without a z spacing the x spacing is used.
  platform_test::TiffSpec bytes_spec;
  bytes_spec.pages = 2;
  bytes_spec.x_resolution = 2.0f;
  bytes_spec.y_resolution = 2.0f;
  const std::string bytes_path = dir.File("bytes.tif");
  ASSERT_EQ(platform_test::WriteTestTiff(bytes_path, bytes_spec), 0);
  VolumeData bytes;
  std::string error;
  ASSERT_EQ(ReadVolumeFile(bytes_path, &bytes, &error), 0) << error;
  EXPECT_EQ(bytes.info.type, VoxelType::kUint16);
  // The resolution of 2 gives x a spacing of 0.5, and z follows it.
  EXPECT_EQ(bytes.info.spacing[2], 0.5);
  // Voxel (5, 0, 1) is 35 + 101 = 136. The byte is widened as it is, not scaled to the 16-bit
  // range.
  EXPECT_EQ(bytes.uint16[37 * 23 + 5], platform_test::PatternRow(bytes_spec, 0, 1)[5]);
}

TEST(VolumeFileTest, PlanesAreWrittenInSlabsInAnyOrderAndReadInRuns) {
  ScratchFolder dir;
  // TIFF is left out because its planes have to be written in order.
  for (VolumeFormat format : {VolumeFormat::kNrrd, VolumeFormat::kMetaImage, VolumeFormat::kRaw}) {
    SCOPED_TRACE(VolumeFormatName(format));
    const VolumeInfo info = MakeInfo(format, VoxelType::kInt32, 6, 6, 6);
    const VolumeData volume = MakeVolume(info);
    const std::string path = dir.File(std::string("slabs") + Extension(format));
    const size_t plane = 36;
    VolumeFileWriter writer;
    ASSERT_EQ(writer.Open(path, info), 0) << writer.error();
    // The pointer is to the first plane handed over, not to the start of the volume, hence the
    // offset of 4 * 36 values.
    ASSERT_EQ(writer.WritePlanes(4, 2, volume.int32.data() + 4 * plane), 0);  // the last slab first
    ASSERT_EQ(writer.WritePlanes(0, 3, volume.int32.data()), 0);
    // Plane 3 closes the gap between the slabs 0 to 2 and 4 to 5; Commit needs all six planes.
    ASSERT_EQ(writer.WritePlanes(3, 1, volume.int32.data() + 3 * plane), 0);
    // A count of 0 is accepted and does nothing, even with a null buffer.
    ASSERT_EQ(writer.WritePlanes(3, 0, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing at the target before Commit";
    ASSERT_EQ(writer.Commit(), 0) << writer.error();

    VolumeFileReader reader;
    ASSERT_EQ(reader.Open(path), 0) << reader.error();
    std::vector<int32_t> middle(plane * 3);
    // Planes 2 to 4 cross the borders of all three slabs, so a run need not match the way the file
    // was written.
    ASSERT_EQ(reader.ReadPlanes(2, 3, middle.data()), 0) << reader.error();
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), volume.int32.begin() + 2 * plane));
    // Planes count from 0 to 5, so three planes from 4 on would end at 6, one too far.
    EXPECT_NE(reader.ReadPlanes(4, 3, middle.data()), 0);
    EXPECT_EQ(reader.error(), "planes 4 to 6 lie outside the volume of 6 planes");
  }
}

// Planes go to their own offsets, so writers on several threads may share
// one file (the ThreadSanitizer build checks the bookkeeping).
TEST(VolumeFileTest, SeveralThreadsWritePlanesOfOneFile) {
  ScratchFolder dir;
  const VolumeInfo info = MakeInfo(VolumeFormat::kMetaImage, VoxelType::kFloat32, 16, 16, 24);
  const VolumeData volume = MakeVolume(info);
  const std::string path = dir.File("parallel.mha");
  VolumeFileWriter writer;
  ASSERT_EQ(writer.Open(path, info), 0);
  std::vector<std::thread> threads;
  // The threads only count failures; the total is checked on the main thread after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes planes t, t + 4, t + 8 and so on, six each, so each of the 24 planes is
      // written exactly once and neighbouring planes come from different threads.
      for (int z = t; z < 24; z += 4) {  // interleaved planes
        if (writer.WritePlanes(z, 1, volume.float32.data() + size_t(z) * 256) != 0) ++failures;
      }
    });
  }
  // All threads have to be done before Commit, which refuses a file with planes missing.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(writer.Commit(), 0) << writer.error();
  VolumeData back;
  std::string error;
  ASSERT_EQ(ReadVolumeFile(path, &back, &error), 0) << error;
  EXPECT_TRUE(SameValues(back, volume));
}

TEST(VolumeFileTest, WriterMisuseIsRefusedAndTheOlderFileStays) {
  ScratchFolder dir;
  const std::string path = dir.Put("old.tif", "older file");
  const VolumeInfo info = MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 5, 4, 3);
  const VolumeData volume = MakeVolume(info);
  {
    // Each block ends with the writer destroyed and no successful Commit, and that has to remove
    // whatever it had written so far.
    VolumeFileWriter writer;
    ASSERT_EQ(writer.Open(path, info), 0);
    ASSERT_EQ(writer.WritePlanes(0, 1, volume.uint16.data()), 0);
    // The data is right for plane 2 (two planes of 20 values are skipped), so only the order is at
    // fault.
    EXPECT_NE(writer.WritePlanes(2, 1, volume.uint16.data() + 40), 0);
    EXPECT_EQ(writer.error(), "TIFF planes must be written in order (plane 1 is next, not 2)");
    // The refused plane does not count as written, and the file cannot be completed by committing
    // it.
    EXPECT_NE(writer.Commit(), 0);
  }
  {
    VolumeFileWriter writer;
    ASSERT_EQ(writer.Open(path, info), 0);
    ASSERT_EQ(writer.WritePlanes(0, 2, volume.uint16.data()), 0);
    // Commit is refused as long as a plane is missing; it does not pad the file.
    EXPECT_NE(writer.Commit(), 0);
    EXPECT_EQ(writer.error(), "only 2 of 3 planes were written");
  }
  {
    VolumeFileWriter writer;
    ASSERT_EQ(writer.Open(path, info), 0);
    EXPECT_NE(writer.WritePlanes(2, 2, volume.uint16.data()), 0);
    EXPECT_EQ(writer.error(), "planes 2 to 3 lie outside the volume of 3 planes");
  }  // never committed
  // Three abandoned writers aimed at this path, and its content is unchanged.
  EXPECT_EQ(Slurp(path), "older file");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "old.tif") << "no temporary file may remain";
  }
  // A writer that was never opened refuses planes with a text of its own instead of failing
  // silently.
  VolumeFileWriter unopened;
  EXPECT_NE(unopened.WritePlanes(0, 1, volume.uint16.data()), 0);
  EXPECT_EQ(unopened.error(), "not open");
}

TEST(VolumeFileTest, VolumesAFormatCannotHoldAreRefused) {
  struct Case {
    VolumeInfo info;
    const char* reason;
  };
  // Starts from a 4 x 4 x 4 cube and alters one property, so the expected reason is the only one
  // that can apply. The change receives the info by reference, which lets it set several fields.
  auto with = [](VolumeFormat format, VoxelType type, auto change) {
    VolumeInfo info = MakeInfo(format, type, 4, 4, 4);
    change(info);
    return info;
  };
  // The spacing cases cover a negative number and NaN. In the last case 2000000000 cubed is 8e27
  // voxels, more than a 64-bit count can hold, so the check must not rely on a product that has
  // overflowed.
  const std::vector<Case> cases = {
      {with(VolumeFormat::kTiff, VoxelType::kInt32, [](VolumeInfo&) {}),
       "a TIFF volume cannot hold int32 values (uint16 or float32 are written)"},
      {with(VolumeFormat::kRaw, VoxelType::kInt32, [](VolumeInfo& i) { i.size[2] = 3; }),
       "a raw volume must be a cube (N x N x N)"},
      {with(VolumeFormat::kNrrd, VoxelType::kInt32, [](VolumeInfo& i) { i.size[1] = 0; }),
       "the volume is empty"},
      {with(VolumeFormat::kNrrd, VoxelType::kInt32, [](VolumeInfo& i) { i.spacing[2] = -1.0; }),
       "the voxel spacing is not a positive number"},
      {with(VolumeFormat::kMetaImage, VoxelType::kInt32, [](VolumeInfo& i) { i.spacing[0] = NAN; }),
       "the voxel spacing is not a positive number"},
      {with(VolumeFormat::kMetaImage, VoxelType::kInt32,
            [](VolumeInfo& i) { i.origin[1] = INFINITY; }),
       "the volume origin is not a finite number"},
      {with(VolumeFormat::kNrrd, VoxelType::kInt32,
            [](VolumeInfo& i) { i.size[0] = i.size[1] = i.size[2] = 2000000000; }),
       "the volume is too large"},
  };
  ScratchFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string reason;
    EXPECT_EQ(CheckVolumeInfo(c.info, &reason), 1);
    EXPECT_EQ(reason, c.reason);
    VolumeFileWriter writer;
    // The extension .vol belongs to no format, yet the reason matches: the writer goes by
    // info.format.
    EXPECT_NE(writer.Open(dir.File("refused.vol"), c.info), 0);
    EXPECT_EQ(writer.error(), c.reason);
  }
  // Refusal comes before anything is created, so not even a temporary file is left.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(VolumeFileTest, TiffStacksBeyondFourGigabytesBecomeBigTiff) {
  // 1024^3 uint16 is 2 GiB (classic TIFF); 1300^3 uint16 is 4.1 GiB (BigTIFF).
  EXPECT_FALSE(volume_detail::TiffVolumeNeedsBigTiff(
      MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 1024, 1024, 1024)));
  EXPECT_TRUE(volume_detail::TiffVolumeNeedsBigTiff(
      MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 1300, 1300, 1300)));
  // 1024^3 floats take exactly 2^32 bytes, which the 32-bit offsets of a classic TIFF cannot
  // cover.
  EXPECT_TRUE(volume_detail::TiffVolumeNeedsBigTiff(
      MakeInfo(VolumeFormat::kTiff, VoxelType::kFloat32, 1024, 1024, 1024)));
  // Strips of about 64 KiB, at least a row, at most the plane.
  EXPECT_EQ(volume_detail::TiffRowsPerStrip(
                MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 1024, 1024, 1)),
            32u);
  // A row of 40000 floats has 160000 bytes, more than the 64 KiB aimed at, so the strip falls back
  // to one row. In the case above, rows of 2048 bytes give 65536 / 2048 = 32.
  EXPECT_EQ(volume_detail::TiffRowsPerStrip(
                MakeInfo(VolumeFormat::kTiff, VoxelType::kFloat32, 40000, 10, 1)),
            1u);
  // The whole plane has only 40 bytes, so the strip ends with its 4 rows.
  EXPECT_EQ(
      volume_detail::TiffRowsPerStrip(MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 5, 4, 1)),
      4u);
}

TEST(VolumeFileTest, FormatsFollowTheExtension) {
  EXPECT_EQ(VolumeFormatFromPath("a/b.nrrd"), VolumeFormat::kNrrd);
  // Upper and lower case count as the same, here and for "Tiff" below.
  EXPECT_EQ(VolumeFormatFromPath("b.NRRD"), VolumeFormat::kNrrd);
  EXPECT_EQ(VolumeFormatFromPath("b.mha"), VolumeFormat::kMetaImage);
  EXPECT_EQ(VolumeFormatFromPath("b.tif"), VolumeFormat::kTiff);
  EXPECT_EQ(VolumeFormatFromPath("b.Tiff"), VolumeFormat::kTiff);
  EXPECT_EQ(VolumeFormatFromPath("b.raw"), VolumeFormat::kRaw);
  // Without an extension the file is taken as raw, so this is the fallback and not an error.
  EXPECT_EQ(VolumeFormatFromPath("volume"), VolumeFormat::kRaw);
  // Only the last part of the path counts; a dot in a folder name is no extension.
  EXPECT_EQ(VolumeFormatFromPath("dir.nrrd/volume"), VolumeFormat::kRaw);
}

// A failed write (here a file size limit, as a full disk) keeps the older
// volume and reports the reason.
TEST(VolumeFileTest, AFailedWriteKeepsTheOlderVolume) {
  ScratchFolder dir;
  for (VolumeFormat format : {VolumeFormat::kNrrd, VolumeFormat::kTiff}) {
    SCOPED_TRACE(VolumeFormatName(format));
    const std::string path = dir.Put(std::string("old") + Extension(format), "older volume");
    const VolumeInfo info = MakeInfo(format, VoxelType::kFloat32, 64, 64, 8);  // 128 KiB of data
    const VolumeData volume = MakeVolume(info);
    // The limit and the ignored signal apply to the whole process, so they are set in a child and
    // cannot disturb later tests. The child reports back through one string.
    const std::string outcome = RunInChild([&]() -> std::string {
      // The default action of SIGXFSZ ends the process. When it is ignored, the write returns an
      // error that the code under test can report.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit;
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // 50000 bytes lie below the 131072 bytes of data, so the write starts normally and fails
      // part of the way through.
      limit.rlim_cur = 50000;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
      std::string error;
      const int written = WriteVolumeFile(path, info, volume.values(), &error);
      // Joins the result and the content of the target after the attempt, so one comparison checks
      // both.
      return (written == 0 ? std::string("written") : error) + "|" + Slurp(path);
    });
    EXPECT_EQ(outcome, "file too large|older volume");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
      ++files;
    }
    // Both rounds share the folder: the first sees old.nrrd alone, the second old.nrrd and
    // old.tif.
    EXPECT_EQ(files, format == VolumeFormat::kNrrd ? 1u : 2u);
  }
}

// One damaged file: bytes is its whole content, and the extension in name selects the format it is
// opened as. The reason has to match in full.
struct BadFile {
  const char* name;
  std::string bytes;
  const char* reason;
};

// Data for count elements of 4 bytes, all bytes 1, which serves for int32 and for float. Ints(24)
// is the 96 bytes of a 2 x 3 x 4 volume.
std::string Ints(int count) {
  return std::string(size_t(count) * 4, '\x01');
}

TEST(VolumeFileTest, BadNrrdFilesAreRefusedFromTheirHeaders) {
  const std::string good_header =
      "NRRD0004\ntype: int\ndimension: 3\nsizes: 2 3 4\nendian: little\nencoding: raw\n\n";
  // Replaces the first occurrence of from. The text has to be in good_header: otherwise find gives
  // npos and replace throws.
  auto header_with = [&](const std::string& from, const std::string& to) {
    std::string h = good_header;
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  // Each entry departs from the valid file in one respect, with the data size kept right where it
  // would matter. The "huge" entry announces 10^15 elements of 4 bytes, so the refusal has to come
  // from comparing sizes, before memory is requested.
  const std::vector<BadFile> cases = {
      {"short.nrrd", good_header + Ints(24).substr(1),
       "the file is truncated: the header announces 96 bytes of data, the file holds 95"},
      {"long.nrrd", good_header + Ints(25),
       "the file is longer than its header says: the header announces 96 bytes "
       "of data, the file holds 100"},
      {"huge.nrrd", header_with("sizes: 2 3 4", "sizes: 100000 100000 100000") + Ints(24),
       "the file is truncated: the header announces 4000000000000000 bytes of data, the file holds "
       "96"},
      {"gzip.nrrd", header_with("encoding: raw", "encoding: gzip") + Ints(24),
       "unsupported NRRD encoding \"gzip\" (only raw is read)"},
      {"big.nrrd", header_with("endian: little", "endian: big") + Ints(24),
       "unsupported NRRD byte order: big-endian (only little-endian data is read)"},
      {"detached.nrrd", header_with("encoding: raw", "encoding: raw\ndata file: v.raw"),
       "detached NRRD data (\"data file\") is not read; save the volume as one .nrrd file"},
      {"2d.nrrd", header_with("dimension: 3", "dimension: 2") + Ints(24),
       "unsupported NRRD dimension 2 (only 3-D volumes are read)"},
      {"double.nrrd", header_with("type: int", "type: double") + Ints(48),
       "unsupported NRRD element type \"double\" (int32, float and uint16 are read)"},
      {"sizes.nrrd", header_with("sizes: 2 3 4", "sizes: 2 3") + Ints(6),
       "bad NRRD sizes \"2 3\" (three positive sizes are read)"},
      {"zero.nrrd", header_with("sizes: 2 3 4", "sizes: 2 0 4"),
       "bad NRRD sizes \"2 0 4\" (three positive sizes are read)"},
      {"noendian.nrrd", header_with("endian: little\n", "") + Ints(24),
       "the NRRD header has no endian"},
      {"notype.nrrd", header_with("type: int\n", "") + Ints(24), "the NRRD header has no type"},
      {"noend.nrrd", "NRRD0004\ntype: int\ndimension: 3\n",
       "the NRRD header has no end (no blank line before the data)"},
      {"version.nrrd", header_with("NRRD0004", "NRRD0009") + Ints(24),
       "unsupported NRRD version \"NRRD0009\" (NRRD0001 to NRRD0005 are read)"},
      {"skip.nrrd", header_with("encoding: raw", "encoding: raw\nbyte skip: -1") + Ints(24),
       "NRRD \"byte skip\" is not read"},
      {"flat.nrrd",
       header_with("encoding: raw", "encoding: raw\nspace directions: (0,0,0) (0,1,0) (0,0,1)") +
           Ints(24),
       "the spacing along x is not a positive number"},
      {"renamed.nrrd", Ints(27), "not a NRRD file"},
  };
  ScratchFolder dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Put(c.name, c.bytes);
    VolumeFileReader reader;
    EXPECT_NE(reader.Open(path), 0);
    EXPECT_EQ(reader.error(), c.reason);
    VolumeData volume;
    std::string error;
    // The one-call function has to refuse with the same text as the reader and leave the volume
    // without values.
    EXPECT_NE(ReadVolumeFile(path, &volume, &error), 0);
    EXPECT_EQ(error, c.reason);
    EXPECT_TRUE(volume.int32.empty());
  }
}

TEST(VolumeFileTest, BadMetaImageFilesAreRefusedFromTheirHeaders) {
  const std::string good_header =
      "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nDimSize = "
      "2 3 4\n"
      "ElementType = MET_FLOAT\nElementDataFile = LOCAL\n";
  // As in the NRRD test, from has to occur in the header. New lines are put in front of
  // ElementType so that ElementDataFile stays last.
  auto header_with = [&](const std::string& from, const std::string& to) {
    std::string h = good_header;
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  // Data sizes follow the altered header where they matter: MET_DOUBLE gets 192 bytes for 24
  // voxels, and three channels get 288.
  const std::vector<BadFile> cases = {
      {"short.mha", good_header + Ints(23),
       "the file is truncated: the header announces 96 bytes of data, the file holds 92"},
      {"detached.mha", header_with("LOCAL", "volume.raw"),
       "MetaImage data in another file (ElementDataFile = volume.raw) is not read; save the volume "
       "as one .mha file"},
      {"double.mha", header_with("MET_FLOAT", "MET_DOUBLE") + Ints(48),
       "unsupported MetaImage element type MET_DOUBLE (MET_INT, MET_FLOAT and MET_USHORT are "
       "read)"},
      {"msb.mha", header_with("MSB = False", "MSB = True") + Ints(24),
       "unsupported MetaImage byte order: big-endian (only little-endian data is read)"},
      {"zip.mha", header_with("ElementType", "CompressedData = True\nElementType") + Ints(24),
       "unsupported compressed MetaImage data (only uncompressed data is read)"},
      {"text.mha", header_with("BinaryData = True", "BinaryData = False") + Ints(24),
       "unsupported MetaImage text data (BinaryData = False; only binary data is read)"},
      {"2d.mha", header_with("NDims = 3", "NDims = 2"),
       "unsupported MetaImage NDims 2 (only 3-D volumes are read)"},
      {"rgb.mha", header_with("ElementType", "ElementNumberOfChannels = 3\nElementType") + Ints(72),
       "unsupported MetaImage with 3 channels (only one is read)"},
      {"nosize.mha", header_with("DimSize = 2 3 4\n", "") + Ints(24),
       "the MetaImage header has no DimSize"},
      {"noend.mha", "ObjectType = Image\nNDims = 3\n",
       "the MetaImage header has no ElementDataFile line"},
      {"mesh.mha", header_with("= Image", "= Mesh"),
       "unsupported MetaImage object type \"Mesh\" (only Image is read)"},
      {"renamed.mha", Ints(27), "not a MetaImage file"},
  };
  ScratchFolder dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Put(c.name, c.bytes);
    VolumeFileReader reader;
    EXPECT_NE(reader.Open(path), 0);
    EXPECT_EQ(reader.error(), c.reason);
  }
}

TEST(VolumeFileTest, BadRawAndTiffFilesAreRefused) {
  ScratchFolder dir;
  // The type is the one passed to Open. It matters for the raw files, whose sizes are judged by
  // it; the TIFF entries are refused for their own properties.
  struct Case {
    std::string path;
    VoxelType type;
    std::string reason;
  };
  platform_test::TiffSpec rgb;
  rgb.samples = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ASSERT_EQ(platform_test::WriteTestTiff(dir.File("rgb.tif"), rgb), 0);
  platform_test::TiffSpec signed16;
  signed16.bits = 16;
  signed16.sample_format = SAMPLEFORMAT_INT;
  ASSERT_EQ(platform_test::WriteTestTiff(dir.File("signed.tif"), signed16), 0);
  // Two pages of different sizes.
  const VolumeInfo small = MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 5, 4, 1);
  const VolumeInfo large = MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 6, 4, 1);
  // The writer gives all planes one size, so a file with unequal pages is put together from two
  // single-page files.
  ASSERT_EQ(WriteVolumeFile(dir.File("a.tif"), small, MakeVolume(small).values()), 0);
  ASSERT_EQ(WriteVolumeFile(dir.File("b.tif"), large, MakeVolume(large).values()), 0);
  const std::string mixed = dir.File("mixed.tif");
  // Joins the pages of both files into one. The result is needed by a case below, so a missing
  // tool fails this test instead of skipping it.
  ASSERT_EQ(std::system(("tiffcp '" + dir.File("a.tif") + "' '" + dir.File("b.tif") + "' '" +
                         mixed + "' 2>/dev/null")
                            .c_str()) == 0,
            true)
      << "tiffcp (libtiff-tools) is needed";
  const std::string stack = Slurp(dir.File("a.tif"));
  const VolumeInfo three = MakeInfo(VolumeFormat::kTiff, VoxelType::kUint16, 5, 4, 3);
  ASSERT_EQ(WriteVolumeFile(dir.File("three.tif"), three, MakeVolume(three).values()), 0);
  const std::string three_pages = Slurp(dir.File("three.tif"));

  // The raw sizes miss a cube in different ways: 100 bytes are 25 int32 values (between 8 and 27),
  // 28 bytes are 7 floats, 0 bytes give no volume, and 55 bytes are not a whole number of uint16
  // values.
  const std::vector<Case> cases = {
      {dir.Put("odd.raw", std::string(100, '\0')), VoxelType::kInt32,
       "the file size (100 bytes) is not N x N x N int32 values"},
      {dir.Put("seven.raw", std::string(7 * 4, '\0')), VoxelType::kFloat32,
       "the file size (28 bytes) is not N x N x N float32 values"},
      {dir.Put("empty.raw", ""), VoxelType::kInt32,
       "the file size (0 bytes) is not N x N x N int32 values"},
      {dir.Put("odd16.raw", std::string(27 * 2 + 1, '\0')), VoxelType::kUint16,
       "the file size (55 bytes) is not N x N x N uint16 values"},
      {dir.File("missing.raw"), VoxelType::kInt32, "no such file"},
      {dir.MakeFolder("folder.raw"), VoxelType::kInt32, "is a folder"},
      {dir.File("rgb.tif"), VoxelType::kInt32,
       "unsupported TIFF: RGB colour (only greyscale images are read)"},
      {dir.File("signed.tif"), VoxelType::kInt32,
       "unsupported TIFF sample format: 16-bit signed integer (only 8-bit and 16-bit unsigned "
       "integer and 32-bit "
       "float samples are read)"},
      {mixed, VoxelType::kInt32,
       "page 2 (6 x 4, 16-bit unsigned) differs from page 1 (5 x 4, 16-bit unsigned)"},
      {dir.Put("cut.tif", stack.substr(0, 40)), VoxelType::kInt32, "broken TIFF header"},
      // Cut in the middle: a page whose next directory lies beyond the end.
      {dir.Put("cut_middle.tif", three_pages.substr(0, three_pages.size() / 2)), VoxelType::kInt32,
       "broken TIFF directory after page "},
      {dir.Put("renamed.tif", Ints(27)), VoxelType::kInt32, "not a TIFF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VolumeFileReader reader;
    EXPECT_NE(reader.Open(c.path, c.type), 0);
    // Only the start is compared, because the text for the file cut in the middle goes on after
    // "page ".
    EXPECT_EQ(reader.error().substr(0, c.reason.size()), c.reason) << reader.error();
  }
}

TEST(VolumeFileTest, RawVolumesOfTheCommandLineToolAreRead) {
  // N^3 int32 little-endian, x fastest, then y, then z, as `reconstruct --raw` writes.
  ScratchFolder dir;
  std::string bytes;
  for (int32_t v = 0; v < 27; ++v) {
    // The values run from -13000 to 13000. As unsigned numbers they can be shifted byte by byte,
    // lowest first, which gives little-endian data on any host.
    const uint32_t u = static_cast<uint32_t>(v * 1000 - 13000);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  const std::string path = dir.Put("volume.raw", bytes);
  VolumeData volume;
  std::string error;
  // With no type given, a raw file is read as int32. The edge follows from the size: 108 bytes are
  // 27 values, so N is 3.
  ASSERT_EQ(ReadVolumeFile(path, &volume, &error), 0) << error;
  EXPECT_EQ(volume.info.format, VolumeFormat::kRaw);
  EXPECT_EQ(volume.info.type, VoxelType::kInt32);
  EXPECT_EQ(volume.info.size[0], 3);
  EXPECT_EQ(volume.info.size[2], 3);
  ASSERT_EQ(volume.int32.size(), 27u);
  EXPECT_EQ(volume.int32[0], -13000);
  EXPECT_EQ(volume.int32[1 + 3 * 2 + 9 * 1],
            3000);  // voxel (1, 2, 1): the 17th value, 16 * 1000 - 13000
  // Written back it is the same file, byte for byte.
  ASSERT_EQ(WriteVolumeFile(dir.File("again.raw"), volume.info, volume.values(), &error), 0)
      << error;
  // The info that reading filled in was enough to write the file again.
  EXPECT_EQ(Slurp(dir.File("again.raw")), bytes);
}

TEST(VolumeFileTest, AVolumeAboveTheMemoryLimitIsRefusedFromItsHeader) {
  ScratchFolder dir;
  const VolumeInfo info = MakeInfo(VolumeFormat::kNrrd, VoxelType::kInt32, 4, 4, 4);
  ASSERT_EQ(WriteVolumeFile(dir.File("v.nrrd"), info, MakeVolume(info).values()), 0);
  VolumeData volume;
  std::string error;
  // 4 * 4 * 4 voxels of 4 bytes are 256 bytes. The limit is inclusive: 255 refuses the file and
  // 256, below, lets it through.
  EXPECT_NE(ReadVolumeFile(dir.File("v.nrrd"), &volume, &error, VoxelType::kInt32, 255), 0);
  EXPECT_EQ(error, "the volume (256 bytes) is larger than the limit of 255 bytes");
  EXPECT_EQ(ReadVolumeFile(dir.File("v.nrrd"), &volume, &error, VoxelType::kInt32, 256), 0)
      << error;
}

TEST(VolumeFileTest, HeadersOfOtherWritersAreRead) {
  ScratchFolder dir;
  struct Case {
    const char* name;
    std::string header;
    VoxelType type;
    double spacing[3];
    double origin[3];
  };
  // For the rotated axes the spacing is the length of each direction vector: (-1.5, 0, 0) gives
  // 1.5. That entry also has blanks inside the parentheses and a number written as +4e-1.
  const std::vector<Case> cases = {
      // CRLF line ends, comments, key/value pairs, "spacings", another type spelling.
      {"crlf.nrrd",
       "NRRD0005\r\n# made elsewhere\r\ncontent: phantom\r\ntype: unsigned short\r\ndimension: "
       "3\r\n"
       "sizes: 2 3 4\r\nspacings: 2 3 4\r\nmodality:=CT\r\nendian: little\r\nencoding: raw\r\n\r\n",
       VoxelType::kUint16,
       {2, 3, 4},
       {0, 0, 0}},
      // Rotated axes keep their lengths; the origin is read.
      {"rotated.nrrd",
       "NRRD0004\ntype: float\ndimension: 3\nspace: right-anterior-superior\nsizes: 2 3 4\n"
       "space directions: (0,0.5,0) ( -1.5 , 0 , 0 ) (0,0,+4e-1)\nspace origin: "
       "(1,-2,3.5)\nendian: little\n"
       "encoding: raw\n\n",
       VoxelType::kFloat32,
       {0.5, 1.5, 0.4},
       {1, -2, 3.5}},
      // ElementSize when there is no ElementSpacing, Position as the origin, keys in other case.
      {"itk.mha",
       "ObjectType = Image\nNDims = 3\nDimSize = 2 3 4\nelementsize = 1.5 1.5 3\nPosition = 10 20 "
       "30\n"
       "ElementType = MET_INT\nElementDataFile = LOCAL\n",
       VoxelType::kInt32,
       {1.5, 1.5, 3},
       {10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes per voxel; 24 voxels of this size have to match the header, or Open would refuse the
    // file for its length.
    const int element = c.type == VoxelType::kUint16 ? 2 : 4;
    const std::string path = dir.Put(c.name, c.header + std::string(size_t(24) * element, '\x02'));
    VolumeFileReader reader;
    ASSERT_EQ(reader.Open(path), 0) << reader.error();
    EXPECT_EQ(reader.info().type, c.type);
    EXPECT_EQ(reader.info().size[0], 2);
    EXPECT_EQ(reader.info().size[1], 3);
    EXPECT_EQ(reader.info().size[2], 4);
    for (int axis = 0; axis < 3; ++axis) {
      // Allows for rounding, since a spacing may be computed as a vector length; the origin is
      // copied from the text and has to be exact.
      EXPECT_DOUBLE_EQ(reader.info().spacing[axis], c.spacing[axis]) << axis;
      EXPECT_EQ(reader.info().origin[axis], c.origin[axis]) << axis;
    }
    std::vector<uint8_t> values(size_t(24) * element);
    ASSERT_EQ(reader.ReadPlanes(0, 4, values.data()), 0);
    // The buffer starts as zeros, so a 2 in its last byte shows that reading reached the end of
    // the data.
    EXPECT_EQ(values.back(), 2);
  }
}

// Random damage to the headers and data of valid volume files must never
// crash a reader (the sanitizer builds check the memory use); every refusal
// has a text, and whatever opens reads its planes or says why not.
TEST(VolumeFileTest, DamagedFilesNeverCrash) {
  ScratchFolder dir;
  // The fixed seed makes each run damage the files in the same way, so a failure can be repeated.
  std::mt19937 random(2024);
  int refused = 0, opened = 0;
  for (VolumeFormat format : {VolumeFormat::kNrrd, VolumeFormat::kMetaImage, VolumeFormat::kTiff}) {
    const VolumeInfo info = MakeInfo(format, VoxelType::kUint16, 6, 5, 4);
    const std::string path = dir.File(std::string("valid") + Extension(format));
    ASSERT_EQ(WriteVolumeFile(path, info, MakeVolume(info).values()), 0);
    const std::string valid = Slurp(path);
    for (int round = 0; round < 200; ++round) {
      std::string bytes = valid;
      const int flips = 1 + static_cast<int>(random() % 6);
      for (int k = 0; k < flips; ++k) {
        // Half of the hits fall within the first 300 bytes and half within the last 300, so both
        // ends of the file are damaged; the min keeps the position inside shorter files.
        const size_t at = random() % 2
                              ? random() % std::min<size_t>(bytes.size(), 300)
                              : bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 300);
        // About a quarter of the hits become line breaks, which split the lines of the text
        // headers; the others are random bytes.
        bytes[at] = random() % 4 == 0 ? '\n' : static_cast<char>(random());
      }
      // 25 of the 200 rounds also cut the file to a random length, which may be 0.
      if (round % 8 == 0) bytes.resize(random() % bytes.size());
      const std::string damaged = dir.Put(std::string("damaged") + Extension(format), bytes);
      VolumeFileReader reader;
      if (reader.Open(damaged) != 0) {
        ++refused;
        EXPECT_FALSE(reader.error().empty());
        continue;
      }
      ++opened;
      const VolumeInfo& got = reader.info();
      // A damaged header can announce far more than the file holds. Above 16 MiB the buffer is not
      // allocated, but the round already counts as opened.
      if (got.DataBytes() > (int64_t{1} << 24)) continue;  // opened with a huge size: not read here
      std::vector<uint8_t> values(static_cast<size_t>(got.DataBytes()));
      if (reader.ReadPlanes(0, got.size[2], values.data()) != 0) {
        EXPECT_FALSE(reader.error().empty());
      }
    }
  }
  // Guards the test itself: if nothing were refused, the damage would not be reaching the headers.
  EXPECT_GT(refused, 0);
  // Three formats with 200 rounds each, and each round counts once, as refused or as opened.
  EXPECT_EQ(refused + opened, 600);
}

}  // namespace
}  // namespace varnock
