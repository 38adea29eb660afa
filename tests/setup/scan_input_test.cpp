// Scanner input: TIFF projections, flat and dark field correction, the keys
// that name them, and what the loading says when they cannot be used.
#include "setup/scan_input.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "setup/projections.h"
#include "setup/setup_keys.h"
#include "tests/platform/tiff_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;
using testing::WriteGreyBmp;

// A one-page greyscale TIFF of the given samples (uint8, uint16 or float),
// written through libtiff itself.
template <typename T>
void WriteTiff(const std::string& path, int w, int h, const std::vector<T>& values) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(sizeof(T) * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
  // T decides the sample kind: uint8_t and uint16_t become 8- and 16-bit unsigned samples, float
  // becomes 32-bit IEEE.
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               std::numeric_limits<T>::is_integer ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(h));
  std::vector<T> row(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    // libtiff takes a non-const buffer and may reorder bytes in it, so each row goes through a
    // copy. values must hold at least w x h samples.
    std::memcpy(row.data(), values.data() + static_cast<size_t>(y) * w, sizeof(T) * w);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
  }
  // Closing writes the image directory, behind the pixel data; until then the file cannot be read
  // as a TIFF.
  TIFFClose(tif);
}

std::vector<uint16_t> Filled16(int count, uint16_t value) {
  return std::vector<uint16_t>(static_cast<size_t>(count), value);
}

// Fixture for loads that use the global projection set and setup, both reset around each test. The
// two temporary folders keep the BMPs of an earlier load apart from the files under test.
class ScanInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }

  // A loaded BMP set of two 4x4 images (grey 7 and 9), the "previous data"
  // that a failed load must leave alone.
  void LoadPrevious() {
    WriteGreyBmp(previous.File("a.bmp"), 4, 4, std::vector<uint8_t>(16, 7));
    WriteGreyBmp(previous.File("b.bmp"), 4, 4, std::vector<uint8_t>(16, 9));
    ASSERT_EQ(LoadProjectionSet(previous.path(), "*.bmp"), 0);
  }
  // The count is asserted first, because the pixel checks index images 0 and 1. A failed ASSERT
  // returns from this helper only; the calling test carries on.
  void ExpectPreviousKept(const std::string& what) {
    ASSERT_EQ(set.count, 2) << what;
    EXPECT_EQ(set.width, 4) << what;
    EXPECT_EQ(set.file_name[1], "b.bmp") << what;
    EXPECT_EQ(set.original_image[0][15], 7) << what;
    EXPECT_EQ(set.original_image[1][0], 9) << what;
    ASSERT_TRUE(set.filtered_block) << what;
  }
  // Points the setup's correction keys at files of dir (relative to the
  // setup file's folder, as a setup names them).
  void UseFields(const std::string& flat, const std::string& dark) {
    BackprojectionSetup& setup = GetEngineData().setup;
    // This file is not written by the helper; its path supplies the folder against which flat and
    // dark are resolved.
    setup.setup_file = dir.File("setup.ini");
    setup.flat = flat;
    setup.dark = dark;
  }

  ProjectionSet& set = GetEngineData().projections;
  TempDir dir;
  TempDir previous;
};

TEST_F(ScanInputTest, SixteenBitTiffKeepsTheBmpGreyScale) {
  // v stands for the grey level v / 257: the originals round it, the real
  // projections keep it.
  const std::vector<uint16_t> values = {0, 128, 129, 257 * 200, 65535, 1000};
  WriteTiff(dir.File("p2.tif"), 3, 2, values);
  // 514 / 257 is 2 exactly. This file is written second but sorts first, and its upper-case
  // extension still has to match the mask.
  WriteTiff(dir.File("p1.TIFF"), 3, 2, Filled16(6, 514));
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.tif*"), 0);
  ASSERT_EQ(set.count, 2);
  EXPECT_EQ(set.file_name[0], "p1.TIFF");
  EXPECT_EQ(set.original_image[0][0], 2);
  // 128 / 257 is 0.498 and rounds to 0, 129 / 257 is 0.502 and rounds to 1, 1000 / 257 is 3.89 and
  // rounds to 4; 65535 / 257 is exactly 255.
  const uint8_t originals[] = {0, 0, 1, 200, 255, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(set.original_image[1][i], originals[i]) << i;
    EXPECT_EQ(set.real_image[1][i], static_cast<float>(values[static_cast<size_t>(i)]) / 257.0f)
        << i;
  }
  EXPECT_EQ(set.load_note, "");
}

TEST_F(ScanInputTest, EightBitTiffIsReadAsABmpWouldBe) {
  const std::vector<uint8_t> values = {0, 1, 254, 255};
  WriteTiff(dir.File("p.tif"), 2, 2, values);
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.tif"), 0);
  EXPECT_EQ(std::vector<uint8_t>(set.original_image[0], set.original_image[0] + 4), values);
  EXPECT_FALSE(set.real_block);  // the FDK method reads the originals
}

TEST_F(ScanInputTest, FloatTiffHoldsLineIntegralsScaledOntoTheGreyLevels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  WriteTiff(dir.File("a.tif"), 2, 2, std::vector<float>{2.0f, 1.0f, -0.5f, nan});
  WriteTiff(dir.File("b.tif"), 2, 2, std::vector<float>{0.0f, 0.25f, 0.5f, 0.01f});
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.tif"), 0);
  // round(255 * p / 2), negative values at 0; a NaN is no signal (0).
  const uint8_t a[] = {255, 128, 0, 0};
  // The scale comes from the largest value of the whole set, 2.0 in a.tif, so b.tif does not reach
  // 255: 0.25 gives 31.9, rounded to 32, and 0.01 gives 1.3, rounded to 1.
  const uint8_t b[] = {0, 32, 64, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(set.original_image[0][i], a[i]) << i;
    EXPECT_EQ(set.original_image[1][i], b[i]) << i;
  }
  // Clamping at 0 applies to the 8-bit copy only; the real image keeps the negative value, while a
  // NaN is replaced in both.
  EXPECT_EQ(set.real_image[0][2], -0.5f);
  EXPECT_EQ(set.real_image[0][3], 0.0f);
}

// A load for one FDK run of float projections keeps only what the run reads,
// the real images: neither their 8-bit copies nor working images take
// memory beside them. The windows' load keeps all three.
TEST_F(ScanInputTest, AOneRunFdkLoadOfFloatTiffsKeepsOnlyTheRealImages) {
  std::filesystem::create_directories(dir.File("projections"));
  for (int i = 0; i < 3; ++i) {
    WriteTiff(dir.File("projections/p" + std::to_string(i) + ".tif"), 4, 3,
              std::vector<float>(12, 0.25f + 0.5f * static_cast<float>(i)));
  }
  std::ofstream(dir.File("setup.ini"))
      << "[PATH]\npath=projections\nmask=*.tif\n[VOLUME]\nvol_size=64\nmethod=fdk\n"
         "[SETUP]\nangle_step=10\nangle_max=360\nproj_screen_size_u=30\n";
  for (const bool one_run : {false, true}) {
    SCOPED_TRACE(one_run ? "one FDK run" : "the windows' load");
    // Drops what the previous pass loaded, so blocks found after the second load can only come
    // from that load.
    ResetEngineState();
    LoadJobParams params;
    params.setup_path = dir.File("setup.ini");
    params.thread_count = 2;
    params.reload = 1;
    params.ask_to_save = 0;
    params.one_run = one_run;
    ASSERT_EQ(SetupLoadingJob(params), 0);
    ASSERT_EQ(set.count, 3);
    ASSERT_NE(set.real_image[2], nullptr);
    // Projection 2 was filled with 0.25 + 0.5 * 2 = 1.25, and index 11 is the last pixel of 4 x 3.
    EXPECT_EQ(set.real_image[2][11], 1.25f);
    EXPECT_EQ(set.original_block != nullptr, !one_run);
    EXPECT_EQ(set.original_image[2] != nullptr, !one_run);
    EXPECT_EQ(set.filtered_block != nullptr, !one_run);
  }
}

TEST_F(ScanInputTest, FlatAndDarkFieldsTurnIntensitiesIntoLineIntegrals) {
  // The fields lie in a subfolder so that the mask *.tif, applied to dir itself, does not take
  // them for projections.
  std::filesystem::create_directories(dir.File("fields"));
  // Flat: the mean of two frames (1000 and 1200 -> 1100, except pixel 3 where
  // flat equals dark). Dark 100.
  WriteTiff(dir.File("fields/flat_a.tif"), 2, 2, std::vector<uint16_t>{1000, 1000, 1000, 100});
  WriteTiff(dir.File("fields/flat_b.tif"), 2, 2, std::vector<uint16_t>{1200, 1200, 1200, 100});
  WriteTiff(dir.File("fields/dark.tif"), 2, 2, Filled16(4, 100));
  // With D = 100 and F = 1100 the result is -ln((I - D) / (F - D)): 1100 gives -ln(1) = 0, 600
  // gives -ln(0.5), and 50 gives a negative ratio, which is replaced by 1/65536. The last pixel
  // has F - D = 0, so its 500 is not used.
  WriteTiff(dir.File("p.tif"), 2, 2, std::vector<uint16_t>{1100, 600, 50, 500});
  UseFields("fields/flat_*.tif", "fields/dark.tif");
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.tif"), 0);
  const float* p = set.real_image[0];
  EXPECT_FLOAT_EQ(p[0], 0.0f);                                   // I = F
  EXPECT_FLOAT_EQ(p[1], static_cast<float>(std::log(2.0)));      // half the open beam
  EXPECT_FLOAT_EQ(p[2], static_cast<float>(std::log(65536.0)));  // I < D: clamped
  EXPECT_EQ(p[3], 0.0f);                                         // F = D: no signal
  EXPECT_EQ(set.load_note,
            "1 of 4 pixels clamped ((I - D) / (F - D) <= 0), 1 without signal (F - D <= 0).");
  // The originals put the largest line integral at 255.
  EXPECT_EQ(set.original_image[0][2], 255);
  // ln 65536 is 16 ln 2, so this pixel is 255 / 16 = 15.94, stored as 16.
  EXPECT_EQ(set.original_image[0][1],
            static_cast<uint8_t>(std::lround(255 * std::log(2.0) / std::log(65536.0))));
}

TEST_F(ScanInputTest, AFlatFieldAloneTakesTheDarkLevelAsZero) {
  WriteTiff(dir.File("flat.tif"), 2, 1, std::vector<uint16_t>{4000, 4000});
  WriteTiff(dir.File("p.tif"), 2, 1, std::vector<uint16_t>{1000, 4000});
  UseFields("flat.tif", "");
  // flat.tif lies in the same folder here, so the mask names the projection alone. With no dark
  // field the ratio is 1000 / 4000, hence ln 4.
  ASSERT_EQ(LoadProjectionSet(dir.path(), "p.tif"), 0);
  EXPECT_FLOAT_EQ(set.real_image[0][0], static_cast<float>(std::log(4.0)));
  EXPECT_FLOAT_EQ(set.real_image[0][1], 0.0f);
  EXPECT_EQ(set.load_note, "");
}

TEST_F(ScanInputTest, AnUnusableFirstTiffFailsAndKeepsThePreviousProjections) {
  using platform_test::TiffSpec;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
    const char* message_start;
  };
  // The returned function holds its own copy of the spec, since it runs later, in the loop over
  // the cases.
  const auto spec_file = [](TiffSpec spec) {
    return
        [spec](const std::string& path) { ASSERT_EQ(platform_test::WriteTestTiff(path, spec), 0); };
  };
  TiffSpec uint32_samples;
  uint32_samples.bits = 32;
  TiffSpec rgb;
  rgb.samples = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  const Case cases[] = {
      {"truncated",
       [](const std::string& path) {
         WriteTiff(path, 64, 64, Filled16(64 * 64, 5));
         // The pixels alone take 64 x 64 x 2 = 8192 bytes and the directory follows them, so a cut
         // at 2000 leaves a header that points past the end.
         std::filesystem::resize_file(path, 2000);
       },
       "Cannot read a.tif: "},
      {"32-bit unsigned samples", spec_file(uint32_samples), "Cannot read a.tif: unsupported TIFF"},
      {"colour", spec_file(rgb), "Cannot read a.tif: unsupported TIFF"},
      {"not a TIFF", [](const std::string& path) { std::ofstream(path) << "not a tiff at all"; },
       "Cannot read a.tif: "},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    LoadPrevious();
    TempDir scan;
    c.write(scan.File("a.tif"));
    WriteTiff(scan.File("b.tif"), 4, 4, Filled16(16, 3));
    EXPECT_EQ(LoadProjectionSet(scan.path(), "*.tif"), 1) << c.what;
    // rfind with position 0 is a prefix test. Where the case gives no more than the colon, the
    // reason after it is left open.
    EXPECT_EQ(set.load_note.rfind(c.message_start, 0), 0u) << c.what << ": " << set.load_note;
    // The old blocks must outlive the failed attempt, so the load may replace them only once the
    // first file has been accepted.
    ExpectPreviousKept(c.what);
  }
}

TEST_F(ScanInputTest, ALaterUnusableTiffEndsTheLoadingAndKeepsTheOnesBefore) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
    std::string reason;
  };
  const Case cases[] = {
      {"truncated",
       [](const std::string& path) {
         WriteTiff(path, 4, 4, Filled16(16, 5));
         // The 8-byte file header and 32 bytes of pixels fill the first 40 bytes, so 20 cuts into
         // the pixels and loses the directory.
         std::filesystem::resize_file(path, 20);
       },
       ""},
      {"another size", [](const std::string& path) { WriteTiff(path, 5, 4, Filled16(20, 5)); },
       "the image is 5x4, the first 4x4"},
      {"other samples",
       [](const std::string& path) { WriteTiff(path, 4, 4, std::vector<float>(16, 1.0f)); },
       "the samples are 32-bit float, those of the first image 16-bit"},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    TempDir scan;
    WriteTiff(scan.File("a.tif"), 4, 4, Filled16(16, 1));
    WriteTiff(scan.File("b.tif"), 4, 4, Filled16(16, 2));
    c.write(scan.File("c.tif"));
    WriteTiff(scan.File("d.tif"), 4, 4, Filled16(16, 4));
    // A bad third file is no failure: the result stays 0, and d.tif, although usable, is not
    // loaded after it.
    ASSERT_EQ(LoadProjectionSet(scan.path(), "*.tif"), 0) << c.what;
    EXPECT_EQ(set.count, 2) << c.what;
    EXPECT_EQ(set.file_name[1], "b.tif") << c.what;
    EXPECT_EQ(set.load_note.rfind("Loading stopped at c.tif: " + c.reason, 0), 0u)
        << c.what << ": " << set.load_note;
    EXPECT_NE(set.load_note.find("; 2 projections kept."), std::string::npos) << set.load_note;
    // The 4 counts the files that matched the mask, including d.tif, which was not reached.
    EXPECT_EQ(LoadStopMark(set), "2 of 4 projections loaded: c.tif ...") << c.what;
  }
  // A load that reads every file leaves no mark, nor does a set given up.
  ResetEngineState();
  TempDir whole;
  WriteTiff(whole.File("a.tif"), 4, 4, Filled16(16, 1));
  ASSERT_EQ(LoadProjectionSet(whole.path(), "*.tif"), 0);
  EXPECT_EQ(LoadStopMark(set), "");
}

TEST_F(ScanInputTest, BadFlatOrDarkFieldsFailWithAMessageAndKeepThePreviousProjections) {
  struct Case {
    const char* what;
    const char* flat;
    const char* dark;
    std::function<void(const TempDir&)> write;
    std::string message;
  };
  // Captures by value, because flat and dark are parameters that are gone when the returned
  // function runs. Heights follow from the sizes: 6 samples at width 3 make a 3x2 image.
  const auto fields = [](std::vector<uint16_t> flat, int fw, std::vector<uint16_t> dark, int dw) {
    return [=](const TempDir& d) {
      WriteTiff(d.File("flat.tif"), fw, static_cast<int>(flat.size()) / fw, flat);
      WriteTiff(d.File("dark.tif"), dw, static_cast<int>(dark.size()) / dw, dark);
    };
  };
  // The missing-flat case does write flat.tif, but its mask does not match it. In the wrong-size
  // case flat and dark agree at 3x2, so only the 2x2 projection can be refused. The last case
  // subtracts 5 from 5, 5, 4 and 0, giving 0, 0, -1 and -5.
  const Case cases[] = {
      {"dark without flat", "", "dark.tif", fields(Filled16(4, 9), 2, Filled16(4, 1), 2),
       "A dark field needs a flat field (CORRECTION flat)"},
      {"no flat file", "missing_*.tif", "", fields(Filled16(4, 9), 2, Filled16(4, 1), 2),
       "Flat field: no file matches "},
      {"unreadable flat", "flat.tif", "",
       [](const TempDir& d) { std::ofstream(d.File("flat.tif")) << "garbage"; },
       "Flat field: cannot read "},
      {"flat and dark sizes differ", "flat.tif", "dark.tif",
       fields(Filled16(4, 9), 2, Filled16(6, 1), 3), "The dark field is 3x2, the flat field 2x2"},
      {"projections of another size", "flat.tif", "dark.tif",
       fields(Filled16(6, 9), 3, Filled16(6, 1), 3),
       "The projections are 2x2, the flat and dark fields 3x2"},
      {"flat minus dark zero or negative everywhere", "flat.tif", "dark.tif",
       fields(std::vector<uint16_t>{5, 5, 4, 0}, 2, Filled16(4, 5), 2),
       "Flat minus dark is zero or negative at every pixel"},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    LoadPrevious();
    TempDir fields_dir;
    c.write(fields_dir);
    WriteTiff(fields_dir.File("p.tif"), 2, 2, Filled16(4, 3));
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.setup_file = fields_dir.File("setup.ini");
    setup.flat = c.flat;
    setup.dark = c.dark;
    EXPECT_EQ(LoadProjectionSet(fields_dir.path(), "p.tif"), 1) << c.what;
    EXPECT_EQ(set.load_note.rfind(c.message, 0), 0u) << c.what << ": " << set.load_note;
    ExpectPreviousKept(c.what);
  }
}

TEST_F(ScanInputTest, TheLoadingJobNamesTheReasonAndTheClampedPixels) {
  std::filesystem::create_directories(dir.File("scan"));
  // Flat minus dark is 18. Seven pixels give 8 / 18; the last gives (1 - 2) / 18, below zero, and
  // is the one clamped pixel in the status.
  WriteTiff(dir.File("scan/p0.tif"), 4, 2, std::vector<uint16_t>{10, 10, 10, 10, 10, 10, 10, 1});
  WriteTiff(dir.File("flat.tif"), 4, 2, Filled16(8, 20));
  WriteTiff(dir.File("dark.tif"), 4, 2, Filled16(8, 2));
  const std::string ini = dir.Write("setup.ini",
                                    "[PATH]\npath=scan\nmask=*.tif\n[CORRECTION]\nflat=flat.tif\n"
                                    "dark=dark.tif\n");
  LoadJobParams params;
  params.setup_path = ini;
  params.reload = 1;
  ASSERT_EQ(SetupLoadingJob(params), 0);
  EXPECT_EQ(TakeStatus(), " Setup loaded! 1 of 8 pixels clamped ((I - D) / (F - D) <= 0).");

  // Overwrites the projection in place; the second job runs with the same parameters and has to
  // read the file again to notice.
  std::ofstream(dir.File("scan/p0.tif")) << "broken";
  ASSERT_EQ(SetupLoadingJob(params), 1);
  const std::string status = TakeStatus();
  EXPECT_EQ(status.rfind(" Loading data failed! Cannot read p0.tif: ", 0), 0u) << status;
}

TEST_F(ScanInputTest, ScannerKeysAreReadByNameAndWrittenOnlyWhenUsed) {
  const std::string path =
      dir.Write("setup.ini",
                "[VOLUME]\nmethod=FDK\n[FDK]\nfdk_window=Hann\nfdk_cutoff=0,8\n"
                "[CORRECTION]\nflat=fields\\flat_*.tif\ndark=dark.tif\n");
  BackprojectionSetup setup;
  // Only the setup record is passed. Method and window names are matched without regard to case,
  // and 0,8 with a decimal comma reads as 0.8.
  ReadSetupKeys(IniFile(path), SetupKeyRecords{&setup, nullptr, nullptr, nullptr});
  EXPECT_EQ(setup.method, 1);
  EXPECT_EQ(setup.fdk_window, 4);
  EXPECT_EQ(setup.fdk_cutoff, 0.8f);
  EXPECT_EQ(setup.flat, "fields\\flat_*.tif");
  EXPECT_EQ(setup.dark, "dark.tif");

  // Unknown names and numbers out of range take the limits as other keys do.
  const std::string odd = dir.Write("odd.ini", "[VOLUME]\nmethod=7\n[FDK]\nfdk_window=blackman\n");
  // setup still holds method 1 and window 4 from the first file, so the values below show that bad
  // entries overwrite and are not ignored. A number too high is clamped to 4; an unknown name
  // becomes 0.
  ReadSetupKeys(IniFile(odd), SetupKeyRecords{&setup, nullptr, nullptr, nullptr});
  EXPECT_EQ(setup.method, 4);  // the last method, cgls
  EXPECT_EQ(setup.fdk_window, 0);

  // A setup that does not use them saves without them ...
  const std::string plain = dir.Write("plain.ini", "[VOLUME]\nvol_size=100\n");
  {
    IniFile ini(plain);
    ASSERT_EQ(
        WriteSetupKeys(ini, SetupKeyRecords{&GetEngineData().setup, nullptr, nullptr, nullptr}), 0);
  }
  const std::string text = testing::ReadBytes(plain);
  EXPECT_EQ(text.find("method"), std::string::npos) << text;
  EXPECT_EQ(text.find("[FDK]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[CORRECTION]"), std::string::npos) << text;
  // ... and one that does writes them by name.
  BackprojectionSetup used;
  used.method = 1;
  used.fdk_window = 1;
  used.dark = "d.tif";
  {
    IniFile ini(plain);
    // The save above left these keys out of the same file, so those found now were written here.
    ASSERT_EQ(WriteSetupKeys(ini, SetupKeyRecords{&used, nullptr, nullptr, nullptr}), 0);
  }
  const std::string written = testing::ReadBytes(plain);
  EXPECT_NE(written.find("method=fdk"), std::string::npos) << written;
  EXPECT_NE(written.find("fdk_window=shepp-logan"), std::string::npos) << written;
  // dark follows the section line directly, which shows that the empty flat is not written.
  EXPECT_NE(written.find("[CORRECTION]\ndark=d.tif"), std::string::npos) << written;
  // One changed FDK key does not bring in the others: the cutoff is still at its default.
  EXPECT_EQ(written.find("fdk_cutoff"), std::string::npos) << written;
}

TEST_F(ScanInputTest, IterativeKeysAreReadByNameAndWrittenOnlyWhenTheyDiffer) {
  const std::string path =
      dir.Write("setup.ini",
                "[VOLUME]\nmethod=OSSART\n[ITERATIVE]\niterations=7\nsubsets=0\nnonnegative=0\n"
                "tolerance=0,02\n");
  BackprojectionSetup setup;
  ReadSetupKeys(IniFile(path), SetupKeyRecords{&setup, nullptr, nullptr, nullptr});
  EXPECT_EQ(setup.method, 3);
  EXPECT_EQ(setup.iterations, 7);
  EXPECT_EQ(setup.subsets, 1);  // clamped to the least
  EXPECT_EQ(setup.nonnegative, 0);
  EXPECT_FLOAT_EQ(setup.tolerance, 0.02f);
  for (const char* name : {"sirt", "ossart", "cgls"}) {
    BackprojectionSetup used;
    used.method = name[0] == 's' ? 2 : name[0] == 'o' ? 3 : 4;
    // For cgls 0 equals the default, so no [ITERATIVE] section is expected; 12 differs for the
    // other two and forces one.
    used.iterations = name[0] == 'c' ? 0 : 12;
    const std::string file = dir.Write(std::string(name) + ".ini", "[VOLUME]\nvol_size=100\n");
    {
      IniFile ini(file);
      ASSERT_EQ(WriteSetupKeys(ini, SetupKeyRecords{&used, nullptr, nullptr, nullptr}), 0);
    }
    const std::string written = testing::ReadBytes(file);
    EXPECT_NE(written.find(std::string("method=") + name), std::string::npos) << written;
    // Only the keys that differ from their defaults.
    EXPECT_EQ(written.find("[ITERATIVE]") != std::string::npos, name[0] != 'c') << written;
    // subsets keeps its default in all three setups, so it stays out even where the section is
    // written.
    EXPECT_EQ(written.find("subsets"), std::string::npos) << written;
    EXPECT_EQ(written.find("nonnegative"), std::string::npos) << written;
    // A fresh record shows that the saved file is enough: for cgls the iterations key is absent
    // and must read back as 0.
    BackprojectionSetup read;
    ReadSetupKeys(IniFile(file), SetupKeyRecords{&read, nullptr, nullptr, nullptr});
    EXPECT_EQ(read.method, used.method);
    EXPECT_EQ(read.iterations, used.iterations);
  }
}

}  // namespace
}  // namespace varnock
