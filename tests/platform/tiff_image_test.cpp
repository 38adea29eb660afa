/*
 * Checks the greyscale TIFF reader from both sides: files it must read sample for sample, and
 * files it must refuse with a fixed error kind and text. Most files come from WriteTestTiff,
 * driven by a TiffSpec, and ExpectPattern then recomputes each sample from the same spec.
 * HandMadeTiff builds its bytes directly where the test must know the place of the pixel data.
 * Broken files are made by changing or cutting the bytes of valid ones. A failed read must leave
 * the caller's image untouched, which several tests check through its width.
 */
#include "platform/tiff_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"
#include "tests/platform/tiff_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using platform_test::Slurp;
using platform_test::TiffSpec;
using platform_test::WriteTestTiff;

// Labels a failing case in SCOPED_TRACE. A tile size other than 0 means a tiled file, and
// rows_per_strip is then left out of the text.
std::string Describe(const TiffSpec& spec) {
  return std::to_string(spec.bits) + "-bit format " + std::to_string(spec.sample_format) +
         ", compression " + std::to_string(spec.compression) + ", predictor " +
         std::to_string(spec.predictor) +
         (spec.tile != 0 ? ", tiles of " + std::to_string(spec.tile)
                         : ", strips of " + std::to_string(spec.rows_per_strip)) +
         (spec.big_endian ? ", big-endian" : "") + (spec.big_tiff ? ", BigTIFF" : "");
}

// Checks every sample of image against the pattern its description was written with.
void ExpectPattern(const TiffSpec& spec, const TiffGreyImage& image) {
  // The ASSERTs return from this helper only, not from the calling test. They come before the loop
  // because it indexes the vectors by the size in the spec.
  ASSERT_EQ(image.width, static_cast<int>(spec.width));
  ASSERT_EQ(image.height, static_cast<int>(spec.height));
  const size_t count = size_t{spec.width} * spec.height;
  // Exactly one of the two vectors is filled: reals for 32-bit files, integers for 8-bit and
  // 16-bit ones. The other must stay empty, so a spec with 32-bit integers does not belong here.
  if (spec.bits == 32) {
    ASSERT_EQ(image.kind, TiffSampleKind::kFloat32);
    ASSERT_EQ(image.reals.size(), count);
    EXPECT_TRUE(image.integers.empty());
  } else {
    ASSERT_EQ(image.kind, spec.bits == 8 ? TiffSampleKind::kUint8 : TiffSampleKind::kUint16);
    ASSERT_EQ(image.integers.size(), count);
    EXPECT_TRUE(image.reals.empty());
  }
  int wrong = 0;
  for (uint32_t y = 0; y < spec.height; ++y) {
    for (uint32_t x = 0; x < spec.width; ++x) {
      // Has room for a sample of up to 64 bits, of which the first 1, 2 or 4 bytes are compared.
      uint8_t raw[8] = {};
      platform_test::PatternSample(spec, x, y, 0, raw);
      const size_t i = size_t{y} * spec.width + x;
      bool same;
      if (spec.bits == 8) {
        same = image.integers[i] == raw[0];
      } else if (spec.bits == 16) {
        uint16_t v;
        // Takes the pattern bytes in the machine's own order, for big-endian files too, since the
        // reader is expected to return native values.
        std::memcpy(&v, raw, 2);
        same = image.integers[i] == v;
      } else {
        // Comparing bits tells -0.0 from 0.0 and lets equal NaNs match, which == on floats would
        // not do.
        same = std::memcmp(&image.reals[i], raw, 4) == 0;  // bit for bit
      }
      // Reports the first three differing samples in detail and only counts the rest, so a wholly
      // wrong image does not flood the log.
      if (!same && ++wrong <= 3) ADD_FAILURE() << "sample (" << x << ", " << y << ") differs";
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(TiffImageTest, ReadsEverySupportedLayoutKindAndCompression) {
  ScratchFolder dir;
  // Pairs each sample kind with the predictor that suits it: horizontal differencing for integers,
  // the floating-point one for floats.
  struct Kind {
    uint16_t bits, format, predictor;
  };
  const Kind kinds[] = {{8, SAMPLEFORMAT_UINT, PREDICTOR_HORIZONTAL},
                        {16, SAMPLEFORMAT_UINT, PREDICTOR_HORIZONTAL},
                        {32, SAMPLEFORMAT_IEEEFP, PREDICTOR_FLOATINGPOINT}};
  const uint16_t compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                   COMPRESSION_DEFLATE};
  int n = 0;
  for (const Kind& kind : kinds) {
    for (uint16_t compression : compressions) {
      // 0 selects strips. With 16, a 37 x 23 image needs 3 x 2 tiles, and those at the right and
      // bottom edges reach beyond the image, so their padding must be dropped.
      for (uint32_t tile : {0u, 16u}) {
        for (bool predictor : {false, true}) {
          // A predictor is a step of the LZW and deflate codecs, so there is no such file without
          // compression. The skip comes before n is raised and leaves no gap in the numbering.
          if (predictor && compression == COMPRESSION_NONE) continue;
          TiffSpec spec;
          spec.bits = kind.bits;
          spec.sample_format = kind.format;
          spec.compression = compression;
          spec.predictor = predictor ? kind.predictor : PREDICTOR_NONE;
          spec.tile = tile;
          // Alternate the byte order and the classic/Big TIFF forms over the table.
          // (libtiff 4.5.0 writes big-endian files with the floating-point
          // predictor wrongly, so those stay little-endian.)
          spec.big_endian = n % 2 == 1 && spec.predictor != PREDICTOR_FLOATINGPOINT;
          // The periods 2 and 3 mix the forms: n = 1 is big-endian, n = 2 is BigTIFF, and n = 5 is
          // both unless the floating-point predictor rules out the byte order.
          spec.big_tiff = n % 3 == 2;
          SCOPED_TRACE(Describe(spec));
          // n goes up here, after both flags were derived from it, and gives every case its own
          // file.
          const std::string path = dir.File("p" + std::to_string(n++) + ".tif");
          ASSERT_EQ(WriteTestTiff(path, spec), 0);
          TiffGreyImage image;
          std::string message;
          ASSERT_EQ(ReadTiffGrey(path, &image, &message), TiffError::kNone) << message;
          ExpectPattern(spec, image);
          // The header-only query must agree with the full read on size and kind.
          int w = 0, h = 0;
          TiffSampleKind info_kind;
          ASSERT_EQ(ReadTiffGreyInfo(path, &w, &h, &info_kind, &message), TiffError::kNone)
              << message;
          EXPECT_EQ(w, 37);
          EXPECT_EQ(h, 23);
          EXPECT_EQ(info_kind, image.kind);
        }
      }
    }
  }
  // Guards against cases dropping out of the loops: 3 kinds, each with 1 uncompressed and 3 * 2
  // compressed variants, for strips and for tiles, make 42.
  EXPECT_EQ(n, 3 * (1 + 3 * 2) * 2);
}

TEST(TiffImageTest, OneStripAndOneRowStripsAndTilesLargerThanTheImage) {
  ScratchFolder dir;
  TiffSpec one_strip;
  one_strip.bits = 16;
  // A strip may claim more rows than exist, so the reader has to stop at the image height and not
  // at rows_per_strip.
  one_strip.rows_per_strip = 1000;  // more rows than the image
  TiffSpec row_strips = one_strip;
  row_strips.rows_per_strip = 1;
  // Copies the large rows_per_strip as well, but a tile size other than 0 makes the file tiled.
  TiffSpec big_tile = one_strip;
  big_tile.tile = 64;  // one tile larger than the whole image
  big_tile.compression = COMPRESSION_LZW;
  int n = 0;
  for (const TiffSpec& spec : {one_strip, row_strips, big_tile}) {
    SCOPED_TRACE(Describe(spec));
    const std::string path = dir.File("s" + std::to_string(n++) + ".tif");
    ASSERT_EQ(WriteTestTiff(path, spec), 0);
    TiffGreyImage image;
    std::string message;
    ASSERT_EQ(ReadTiffGrey(path, &image, &message), TiffError::kNone) << message;
    ExpectPattern(spec, image);
  }
}

TEST(TiffImageTest, OnlyTheFirstPageOfAMultiPageFileIsRead) {
  ScratchFolder dir;
  TiffSpec spec;
  spec.bits = 16;
  spec.pages = 3;
  const std::string path = dir.File("stack.tif");
  ASSERT_EQ(WriteTestTiff(path, spec), 0);
  TiffGreyImage image;
  // Called without a message, which is optional, as is the limit on the sides.
  ASSERT_EQ(ReadTiffGrey(path, &image), TiffError::kNone);
  ExpectPattern(spec, image);  // the pattern of page 0
}

TEST(TiffImageTest, SidesAboveTheLimitAreRefusedBeforeReading) {
  ScratchFolder dir;
  TiffSpec spec;
  // Only the width passes the limit of 39 used below; the height of 20 is within it, so one side
  // too long is enough for a refusal.
  spec.width = 40;
  spec.height = 20;
  const std::string path = dir.File("wide.tif");
  ASSERT_EQ(WriteTestTiff(path, spec), 0);
  TiffGreyImage image;
  image.width = 7;  // must stay as it was
  std::string message;
  EXPECT_EQ(ReadTiffGrey(path, &image, &message, 39), TiffError::kBadSize);
  EXPECT_EQ(message, "image of 40 x 20 pixels is larger than the limit of 39 pixels per side");
  EXPECT_EQ(image.width, 7);
  // The limit is inclusive: 40 pixels are accepted at a limit of 40.
  EXPECT_EQ(ReadTiffGrey(path, &image, &message, 40), TiffError::kNone) << message;
  EXPECT_EQ(image.width, 40);
}

TEST(TiffImageTest, UnsupportedImagesAreRefusedWithAClearText) {
  ScratchFolder dir;
  struct Case {
    const char* name;
    TiffSpec spec;
    const char* message;
  };
  // Starts from the default spec and applies one change, so each table row shows just what makes
  // its file unsupported.
  auto spec = [](auto change) {
    TiffSpec s;
    change(s);
    return s;
  };
  // The rgb case also has three samples per pixel, yet its text must name the colour. The reader
  // therefore has to report the colour type ahead of the sample count, which the grey_alpha case
  // covers alone.
  const std::vector<Case> cases = {
      {"rgb", spec([](TiffSpec& s) { s.samples = 3, s.photometric = PHOTOMETRIC_RGB; }),
       "unsupported TIFF: RGB colour (only greyscale images are read)"},
      {"palette", spec([](TiffSpec& s) { s.photometric = PHOTOMETRIC_PALETTE; }),
       "unsupported TIFF: palette colour (only greyscale images are read)"},
      {"grey_alpha", spec([](TiffSpec& s) { s.samples = 2; }),
       "unsupported TIFF: 2 samples per pixel (only greyscale images are read)"},
      {"min_is_white", spec([](TiffSpec& s) { s.photometric = PHOTOMETRIC_MINISWHITE; }),
       "unsupported TIFF: min-is-white grey levels (only min-is-black images are read)"},
      {"int16", spec([](TiffSpec& s) { s.bits = 16, s.sample_format = SAMPLEFORMAT_INT; }),
       "unsupported TIFF sample format: 16-bit signed integer (only 8-bit and 16-bit unsigned "
       "integer and "
       "32-bit float samples are read)"},
      {"uint32", spec([](TiffSpec& s) { s.bits = 32; }),
       "unsupported TIFF sample format: 32-bit unsigned integer (only 8-bit and 16-bit unsigned "
       "integer and "
       "32-bit float samples are read)"},
      {"double", spec([](TiffSpec& s) { s.bits = 64, s.sample_format = SAMPLEFORMAT_IEEEFP; }),
       "unsupported TIFF sample format: 64-bit floating point (only 8-bit and 16-bit unsigned "
       "integer and "
       "32-bit float samples are read)"},
      {"bilevel", spec([](TiffSpec& s) { s.bits = 1; }),
       "unsupported TIFF sample format: 1-bit unsigned integer (only 8-bit and 16-bit unsigned "
       "integer and "
       "32-bit float samples are read)"},
      {"4bit", spec([](TiffSpec& s) { s.bits = 4; }),
       "unsupported TIFF sample format: 4-bit unsigned integer (only 8-bit and 16-bit unsigned "
       "integer and "
       "32-bit float samples are read)"},
      {"packbits", spec([](TiffSpec& s) { s.compression = COMPRESSION_PACKBITS; }),
       "unsupported TIFF compression: PackBits (only uncompressed, LZW and deflate images are "
       "read)"},
      {"bottom_up", spec([](TiffSpec& s) { s.orientation = ORIENTATION_BOTLEFT; }),
       "unsupported TIFF orientation 4 (only top-left is read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tif");
    ASSERT_EQ(WriteTestTiff(path, c.spec), 0);
    TiffGreyImage image;
    std::string message;
    EXPECT_EQ(ReadTiffGrey(path, &image, &message), TiffError::kUnsupportedFormat);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(image.width, 0);
    // Left unset because the call must fail and nothing reads them afterwards.
    int w, h;
    TiffSampleKind kind;
    std::string info_message;
    // Both entry points must refuse with the same error and the same text, so a caller that asks
    // for the size first learns the full reason.
    EXPECT_EQ(ReadTiffGreyInfo(path, &w, &h, &kind, &info_message), TiffError::kUnsupportedFormat);
    EXPECT_EQ(info_message, c.message);
  }
}

TEST(TiffImageTest, FilesThatAreNotTiffsOrCannotBeOpenedAreRefused) {
  ScratchFolder dir;
  const std::string fifo = dir.File("pipe.tif");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    TiffError error;
    std::string message;
  };
  // Building the table also creates the files, since Put and MakeFolder return the path they made.
  // An empty file counts as not a TIFF rather than as truncated. Literals with zero bytes need an
  // explicit length, or the string would end at the first one.
  const std::vector<Case> cases = {
      {dir.File("missing.tif"), TiffError::kCannotOpen, "cannot open the file: no such file"},
      {dir.MakeFolder("folder.tif"), TiffError::kCannotOpen, "is a folder"},
      {fifo, TiffError::kCannotOpen, "not a regular file"},  // and no waiting for a writer
      {dir.Put("empty.tif", ""), TiffError::kNotTiff, "not a TIFF file"},
      {dir.Put("text.tif", "This is not an image at all."), TiffError::kNotTiff, "not a TIFF file"},
      {dir.Put("bmp.tif", std::string("BM\x36\0\0\0", 6) + std::string(60, '\0')),
       TiffError::kNotTiff, "not a TIFF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TiffGreyImage image;
    std::string message;
    EXPECT_EQ(ReadTiffGrey(c.path, &image, &message), c.error);
    EXPECT_EQ(message, c.message);
  }
  // A TIFF signature with a directory offset beyond the end of the file.
  const std::string broken =
      dir.Put("broken.tif", std::string("II*\0\xff\xff\0\0", 8) + std::string(20, '\0'));
  // The offset bytes ff ff 00 00 mean 65535, while the file has 8 + 20 = 28 bytes.
  TiffGreyImage image;
  std::string message;
  EXPECT_EQ(ReadTiffGrey(broken, &image, &message), TiffError::kNotTiff);
  // rfind with position 0 tests for a prefix; the detail inside the parentheses is left open.
  EXPECT_EQ(message.rfind("broken TIFF header (", 0), 0u) << message;
}

// A classic little-endian TIFF built byte by byte: the directory right after
// the header, the pixel data (two strips of 16-bit samples, the second of
// rows_per_strip or fewer rows) after it, so that cutting the file cuts the
// data. last_count_less takes bytes off the second strip's byte count.
std::string HandMadeTiff(uint16_t width, uint16_t height, uint16_t rows_per_strip,
                         uint16_t last_count_less = 0) {
  // Both helpers below append the low byte first, which matches the "II" mark whatever the
  // machine's own byte order is.
  std::string f;
  auto put16 = [&](uint16_t v) {
    f += static_cast<char>(v & 0xff), f += static_cast<char>(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Must equal the number of entry() calls below, because data_offset is derived from it and a
  // mismatch would shift all the pixel data.
  const uint16_t entries = 9;
  // Header, entry count, 12 bytes per entry and the offset of the next directory: 8 + 2 + 108 + 4
  // = 122.
  const uint16_t data_offset = 8 + 2 + entries * 12 + 4;
  const uint16_t first_bytes = static_cast<uint16_t>(width * rows_per_strip * 2);
  // The layout has exactly two strips, so height must be above rows_per_strip and at most twice
  // it. For 6 x 5 with 3 rows per strip they take 36 and 24 bytes, and the file ends at 122 + 60 =
  // 182.
  const uint16_t second_bytes = static_cast<uint16_t>(width * (height - rows_per_strip) * 2);
  f += "II";
  put16(42);
  // The first directory starts right behind the 8-byte header.
  put32(8);
  put16(entries);
  // One SHORT value, or two SHORT values (both held in the entry itself).
  auto entry = [&](uint16_t tag, uint16_t first, int count = 1, uint16_t second = 0) {
    put16(tag);
    put16(3);
    put32(static_cast<uint32_t>(count));
    put16(first);
    put16(second);
  };
  // TIFF wants the entries in ascending tag order, so a new one has to go in at its place.
  entry(TIFFTAG_IMAGEWIDTH, width);
  entry(TIFFTAG_IMAGELENGTH, height);
  entry(TIFFTAG_BITSPERSAMPLE, 16);
  entry(TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  entry(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // Offsets are stored as 16-bit values, which keeps both inside the entry but limits the image to
  // sizes whose second strip starts below 65536.
  entry(TIFFTAG_STRIPOFFSETS, data_offset, 2, static_cast<uint16_t>(data_offset + first_bytes));
  entry(TIFFTAG_SAMPLESPERPIXEL, 1);
  entry(TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  entry(TIFFTAG_STRIPBYTECOUNTS, first_bytes, 2,
        static_cast<uint16_t>(second_bytes - last_count_less));
  // A next-directory offset of 0 ends the chain: the file has one page.
  put32(0);
  for (uint32_t i = 0; i < uint32_t{width} * height; ++i) put16(static_cast<uint16_t>(i * 1000));
  return f;
}

TEST(TiffImageTest, ATruncatedFileIsRefusedFromItsHeaders) {
  ScratchFolder dir;
  const std::string whole = HandMadeTiff(6, 5, 3);
  const std::string path = dir.Put("whole.tif", whole);
  TiffGreyImage image;
  std::string message;
  ASSERT_EQ(ReadTiffGrey(path, &image, &message), TiffError::kNone) << message;
  // Index 29 is the last of the 30 samples and lies in the second strip, so this shows that both
  // strips were read and joined in order.
  EXPECT_EQ(image.integers[29], static_cast<uint16_t>(29000));

  // The byte count of an uncompressed strip must cover its rows, the last
  // (shorter) strip's included.
  const std::string short_path = dir.Put("short_count.tif", HandMadeTiff(6, 5, 3, 1));
  EXPECT_EQ(ReadTiffGrey(short_path, &image, &message), TiffError::kTruncated);
  EXPECT_EQ(message, "the file ends before its pixel data (strip 2 of 2)");

  // Now the byte count is right but the file is one byte short: 181 bytes where strip 2 ends at
  // 182.
  const std::string cut = dir.Put("cut.tif", whole.substr(0, whole.size() - 1));
  EXPECT_EQ(ReadTiffGrey(cut, &image, &message), TiffError::kTruncated);
  EXPECT_EQ(message, "the file ends before its pixel data (strip 2 of 2)");
  int w, h;
  TiffSampleKind kind;
  // The size query checks the strips against the file length as well and does not report a size
  // for a cut file.
  EXPECT_EQ(ReadTiffGreyInfo(cut, &w, &h, &kind, &message), TiffError::kTruncated);

  // Cut anywhere: never a crash, always an error with a text.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::string part = dir.Put("part.tif", whole.substr(0, size));
    // A fresh image in each round, so a width other than 0 can only come from the failed read.
    TiffGreyImage partial;
    // Without this, the text of an earlier round would satisfy the check for a non-empty message.
    message.clear();
    EXPECT_NE(ReadTiffGrey(part, &partial, &message), TiffError::kNone);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(partial.width, 0);
  }
}

TEST(TiffImageTest, CompressedDataThatDoesNotDecodeIsRefused) {
  ScratchFolder dir;
  TiffSpec spec;
  spec.bits = 16;
  spec.compression = COMPRESSION_ADOBE_DEFLATE;
  spec.rows_per_strip = 1000;  // one strip
  const std::string good = dir.File("good.tif");
  ASSERT_EQ(WriteTestTiff(good, spec), 0);
  std::string bytes = Slurp(good);
  // libtiff writes the strip right after the 8-byte header: spoil its middle.
  for (size_t i = 20; i < 60; ++i) bytes[i] = static_cast<char>(0x5a ^ i);
  // Only bytes 20 to 59 changed, so the header and directory still parse and the failure has to
  // come from decoding, as kCorrupt and not kNotTiff.
  const std::string bad = dir.Put("bad.tif", bytes);
  TiffGreyImage image;
  std::string message;
  EXPECT_EQ(ReadTiffGrey(bad, &image, &message), TiffError::kCorrupt);
  EXPECT_EQ(message.rfind("the pixel data cannot be decoded (strip 1 of 1) (", 0), 0u) << message;
  EXPECT_EQ(image.width, 0);
}

// Random damage to valid files of each kind must never crash the reader
// (the sanitizer builds check the memory use) and must end in a result with
// a text whenever it is an error.
TEST(TiffImageTest, DamagedFilesNeverCrash) {
  ScratchFolder dir;
  std::vector<TiffSpec> specs(4);
  specs[0].compression = COMPRESSION_LZW;
  specs[1].bits = 16;
  specs[1].tile = 16;
  specs[1].compression = COMPRESSION_ADOBE_DEFLATE;
  specs[1].predictor = PREDICTOR_HORIZONTAL;
  specs[2].bits = 32;
  specs[2].sample_format = SAMPLEFORMAT_IEEEFP;
  specs[2].big_endian = true;
  specs[3].bits = 16;
  specs[3].big_tiff = true;
  // The fixed seed gives the same damage in every run, since the standard fixes the mt19937
  // sequence, so a failing round can be repeated.
  std::mt19937 random(12345);
  int errors = 0, reads = 0;
  for (size_t s = 0; s < specs.size(); ++s) {
    const std::string path = dir.File("valid" + std::to_string(s) + ".tif");
    ASSERT_EQ(WriteTestTiff(path, specs[s]), 0);
    const std::string valid = Slurp(path);
    for (int round = 0; round < 150; ++round) {
      std::string bytes = valid;
      const int flips = 1 + static_cast<int>(random() % 8);
      // Half of the hits land in the first 64 bytes and half in the last 400: in a file of 1000
      // bytes that is 600 to 999. A new byte may equal the old one, so a round can leave the file
      // valid.
      for (int k = 0; k < flips; ++k) {
        // Mostly the header and directory (the start and the end of the file).
        const size_t at = random() % 2
                              ? random() % 64
                              : bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 400);
        bytes[at] = static_cast<char>(random());
      }
      // Every tenth round also cuts the file, to a length from 0 to one byte less than before.
      if (round % 10 == 0) bytes.resize(random() % bytes.size());
      const std::string damaged = dir.Put("damaged.tif", bytes);
      TiffGreyImage image;
      std::string message;
      // The limit keeps a damaged width or height from asking for a huge image: at most 4096 x
      // 4096 samples are accepted.
      const TiffError error = ReadTiffGrey(damaged, &image, &message, 4096);
      if (error != TiffError::kNone) {
        ++errors;
        EXPECT_FALSE(message.empty()) << TiffErrorText(error);
      } else {
        // Damage confined to pixels or unused bytes can still give a readable file, so only the
        // sample count is checked here. One vector is empty, so the sum is the size of the other.
        ++reads;
        EXPECT_EQ(image.integers.size() + image.reals.size(), size_t(image.width) * image.height);
      }
    }
  }
  EXPECT_GT(errors, 0);
  // 4 files with 150 rounds each, and every round ends as either an error or a read.
  EXPECT_EQ(errors + reads, 600);
}

// libtiff's own handlers would print to stderr: every message must end up in
// our texts instead.
TEST(TiffImageTest, LibtiffPrintsNothingOnStandardError) {
  ScratchFolder dir;
  TiffSpec spec;
  spec.compression = COMPRESSION_ADOBE_DEFLATE;
  spec.rows_per_strip = 1000;
  const std::string good = dir.File("good.tif");
  ASSERT_EQ(WriteTestTiff(good, spec), 0);
  std::string bytes = Slurp(good);
  for (size_t i = 20; i < 60; ++i) bytes[i] = static_cast<char>(0x5a ^ i);
  const std::string bad = dir.Put("bad.tif", bytes);
  const std::string broken =
      dir.Put("broken.tif", std::string("II*\0\xff\xff\0\0", 8) + std::string(20, '\0'));
  const std::string text_path = dir.File("stderr.txt");

  // Flushes what is already buffered, so that earlier output goes to the real stderr and not into
  // the capture file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int capture = ::open(text_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to come before stderr is redirected: an ASSERT that returned later would leave the whole
  // test program writing into the file.
  ASSERT_GE(capture, 0);
  ::dup2(capture, 2);
  TiffGreyImage image;
  std::string message;
  // The results are stored and checked only after stderr is restored, for the same reason.
  const TiffError bad_error = ReadTiffGrey(bad, &image, &message);
  const TiffError broken_error = ReadTiffGrey(broken, &image, &message);
  // Pushes buffered text into the capture file while descriptor 2 still points to it; after the
  // restore it would escape the check.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(capture);
  // Confirms that the decoding and the header failure both really happened, without which an empty
  // capture would prove nothing.
  EXPECT_EQ(bad_error, TiffError::kCorrupt);
  EXPECT_EQ(broken_error, TiffError::kNotTiff);
  EXPECT_EQ(Slurp(text_path), "");
}

TEST(TiffImageTest, ErrorKindsHaveTexts) {
  // The list is written by hand, so a new error kind has to be added here to be covered.
  for (TiffError e :
       {TiffError::kNone, TiffError::kCannotOpen, TiffError::kNotTiff, TiffError::kTruncated,
        TiffError::kBadSize, TiffError::kUnsupportedFormat, TiffError::kCorrupt}) {
    EXPECT_GT(std::strlen(TiffErrorText(e)), 5u);
  }
  EXPECT_STREQ(TiffSampleKindText(TiffSampleKind::kUint16), "16-bit unsigned");
}

}  // namespace
}  // namespace varnock
