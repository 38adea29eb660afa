/*
 * Checks BMP decoding, header reading and writing. BuildBmp turns a BmpSpec into the bytes of a
 * file with a known pixel pattern; good files must give that pattern back through ExpectPattern,
 * while damaged or unsupported ones must give a definite error and leave the caller's image as it
 * was. Many of these bytes also go through a ScratchFolder, so that the file-based readers are
 * held to the same results. The round-trip tests look at the written bytes with Slurp and Get32
 * before reading them back, so that a mistake shared by writer and reader does not cancel out.
 */
#include "platform/bmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using platform_test::Slurp;

// Stores the low 16 bits of v in little-endian order, as BMP headers need. It overwrites existing
// bytes and does not grow s, so at + 1 must lie inside the string.
void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// Goes from the highest byte down, so that the byte at the lowest offset ends up least
// significant. The cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the
// bits already gathered.
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Describes a BMP file to build byte by byte; the defaults give a valid
// uncompressed file whose pixels are intensity(x, y) = 10 * y + x.
struct BmpSpec {
  uint32_t header_size = 40;  // 12, 40, 108, 124
  int32_t width = 5;
  int32_t height = 3;  // negative: top-down
  uint16_t bits = 8;
  uint32_t compression = 0;
  int64_t data_offset = -1;   // -1: right after the headers and the palette
  // Changes the stored number alone; the pixels stay where data_offset puts them, which is how a
  // file with a lying offset is made.
  int64_t offset_field = -1;  // -1: data_offset; else the value stored instead
  int64_t pixel_bytes = -1;   // -1: exactly as many as the rows need
};

// Differs between neighbours in both directions, so swapped or flipped axes show up: (2, 1) gives
// 12 and (1, 2) gives 21. Large images wrap modulo 256.
uint8_t Intensity(int x, int y) {
  return static_cast<uint8_t>(10 * y + x);
}

// Lays out headers, palette, optional gap and pixels in that order. Fields are stored as given,
// even impossible ones, while the sizes computed here are guarded so that a bad spec still yields
// a string.
std::string BuildBmp(const BmpSpec& spec) {
  const bool core = spec.header_size == 12;
  const size_t palette_entries = spec.bits == 8 ? 256 : 0;
  // Palette entries take 3 bytes after the 12-byte header and 4 bytes after the longer ones.
  const size_t palette_bytes = palette_entries * (core ? 3 : 4);
  std::string s(14 + spec.header_size + palette_bytes, '\0');
  s[0] = 'B';
  s[1] = 'M';
  // For the default spec this is 14 + 40 + 1024 = 1078.
  const uint32_t offset = spec.data_offset >= 0 ? static_cast<uint32_t>(spec.data_offset)
                                                : static_cast<uint32_t>(s.size());
  Put32(s, 10, spec.offset_field >= 0 ? static_cast<uint32_t>(spec.offset_field) : offset);
  Put32(s, 14, spec.header_size);
  // The 12-byte header has 16-bit sides and no compression field, so its plane count and bit depth
  // sit at 22 and 24 instead of 26 and 28.
  if (core) {
    Put16(s, 18, static_cast<uint32_t>(spec.width));
    Put16(s, 20, static_cast<uint32_t>(spec.height));
    Put16(s, 22, 1);
    Put16(s, 24, spec.bits);
  } else {
    Put32(s, 18, static_cast<uint32_t>(spec.width));
    Put32(s, 22, static_cast<uint32_t>(spec.height));
    Put16(s, 26, 1);
    Put16(s, 28, spec.bits);
    Put32(s, 30, spec.compression);
  }
  // A palette that is NOT the identity: readers must use the index itself.
  for (size_t i = 0; i < palette_entries; ++i) {
    const size_t at = 14 + spec.header_size + i * (core ? 3 : 4);
    // Sets the first byte of the entry, which is blue. Index 12 gets 243 there, so a reader that
    // looked colours up would return 243 where 12 is expected.
    s[at] = static_cast<char>(255 - i);
  }
  // A negative width counts as no pixels; cast to size_t, it would become an enormous row length.
  const int w = spec.width > 0 ? spec.width : 0;
  // Widened before the sign change, because the negation of INT32_MIN does not fit in 32 bits.
  const int64_t h = spec.height < 0 ? -int64_t{spec.height} : spec.height;
  // Rows are padded to a multiple of 4 bytes. Five pixels of 8 bits give (40 + 31) / 32 * 4 = 8;
  // seven of 24 bits give (168 + 31) / 32 * 4 = 24.
  const size_t row_bytes = (static_cast<size_t>(w) * spec.bits + 31) / 32 * 4;
  std::string pixels;
  // Images of 16 MiB or more get no pixel bytes at all. That keeps the huge-size cases cheap to
  // build and makes their headers promise data that the file does not hold.
  if (static_cast<uint64_t>(row_bytes) * h < (1u << 24)) {
    pixels.assign(row_bytes * h, '\0');
    for (int file_row = 0; file_row < h; ++file_row) {
      // A bottom-up file starts with the last image row: with h = 3, file row 0 holds y = 2. A
      // negative height keeps the file order.
      const int y = spec.height < 0 ? file_row : static_cast<int>(h - 1 - file_row);
      for (int x = 0; x < w; ++x) {
        const size_t at = file_row * row_bytes + x * (spec.bits / 8);
        if (spec.bits == 24) {
          // The three channels get different values, so taking green, red or an average in place
          // of blue fails the comparison.
          pixels[at] = static_cast<char>(Intensity(x, y));  // blue
          pixels[at + 1] = static_cast<char>(200);          // green
          pixels[at + 2] = static_cast<char>(100);          // red
        } else if (spec.bits == 8) {
          pixels[at] = static_cast<char>(Intensity(x, y));
        }
      }
      // Padding bytes hold junk that must be ignored.
      for (size_t at = file_row * row_bytes + w * (spec.bits / 8); at < (file_row + 1) * row_bytes;
           ++at) {
        pixels[at] = static_cast<char>(0xEE);
      }
    }
  }
  if (spec.pixel_bytes >= 0) pixels.resize(static_cast<size_t>(spec.pixel_bytes), '\0');
  // Fills the gap with zeros when data_offset lies past the palette. A smaller offset would cut
  // the headers off here.
  s.resize(offset, '\0');
  s += pixels;
  // Stored last, when the length is final. Cases that later cut or extend the string keep this
  // number, so it no longer agrees with their real length.
  Put32(s, 2, static_cast<uint32_t>(s.size()));
  return s;
}

BmpError Decode(const std::string& bytes, IntensityImage* image) {
  return DecodeBmpIntensity(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image);
}

// The sizes are asserted before the loop so that indexing pixels stays in range. A failed ASSERT
// returns from this helper and not from the calling test. The expected height is the positive one,
// whatever the row order in the file.
void ExpectPattern(const IntensityImage& image, int width, int height, int bits) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  EXPECT_EQ(image.bits_per_pixel, bits);
  ASSERT_EQ(image.pixels.size(), static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(image.pixels[y * width + x], Intensity(x, y)) << "x " << x << " y " << y;
    }
  }
}

// The name becomes part of the test's name, so it must be unique within the suite and made of
// characters valid in an identifier.
struct GoodCase {
  const char* name;
  BmpSpec spec;
};

class BmpDecodeGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(BmpDecodeGoodTest, ReadsIntensities) {
  const BmpSpec& spec = GetParam().spec;
  IntensityImage image;
  ASSERT_EQ(Decode(BuildBmp(spec), &image), BmpError::kNone);
  // A top-down file stores a negative height, but the decoded image must report it as positive.
  ExpectPattern(image, spec.width, spec.height < 0 ? -spec.height : spec.height, spec.bits);
}

BmpSpec Spec(uint32_t header, int32_t w, int32_t h, uint16_t bits) {
  BmpSpec s;
  s.header_size = header;
  s.width = w;
  s.height = h;
  s.bits = bits;
  return s;
}

// The widths cover different paddings: 5 pixels of 8 bits need 3 bytes, 4 need none, and 7 pixels
// of 24 bits fill 21 of 24 bytes. Each of the four header lengths appears with at least one depth.
INSTANTIATE_TEST_SUITE_P(Formats, BmpDecodeGoodTest,
                         ::testing::Values(GoodCase{"Info8BottomUp", Spec(40, 5, 3, 8)},
                                           GoodCase{"Info8TopDown", Spec(40, 5, -3, 8)},
                                           GoodCase{"Info24BottomUp", Spec(40, 7, 4, 24)},
                                           GoodCase{"Info24TopDown", Spec(40, 7, -4, 24)},
                                           GoodCase{"Info8Width4NoPadding", Spec(40, 4, 2, 8)},
                                           GoodCase{"Info24Width1", Spec(40, 1, 6, 24)},
                                           GoodCase{"V4Header8", Spec(108, 3, 3, 8)},
                                           GoodCase{"V5Header24", Spec(124, 3, -3, 24)},
                                           GoodCase{"CoreHeader8", Spec(12, 6, 2, 8)},
                                           GoodCase{"CoreHeader24", Spec(12, 2, 5, 24)}),
                         [](const ::testing::TestParamInfo<GoodCase>& info) {
                           return std::string(info.param.name);
                         });

// Nine 24-bit pixels take 27 bytes and are padded to 28, so an error in the row step would shift
// one order against the other.
TEST(BmpDecode, TopDownAndBottomUpGiveTheSamePixels) {
  IntensityImage up, down;
  ASSERT_EQ(Decode(BuildBmp(Spec(40, 9, 5, 24)), &up), BmpError::kNone);
  ASSERT_EQ(Decode(BuildBmp(Spec(40, 9, -5, 24)), &down), BmpError::kNone);
  EXPECT_EQ(up.pixels, down.pixels);
  EXPECT_EQ(up.width, down.width);
  EXPECT_EQ(up.height, down.height);
}

TEST(BmpDecode, PixelDataAfterAGap) {
  BmpSpec spec = Spec(40, 3, 2, 8);
  // Starts the pixels at 1178, 100 bytes after the palette ends at 1078. A reader that assumed the
  // pixels follow the palette would see the zeros of the gap.
  spec.data_offset = 14 + 40 + 1024 + 100;
  IntensityImage image;
  ASSERT_EQ(Decode(BuildBmp(spec), &image), BmpError::kNone);
  ExpectPattern(image, 3, 2, 8);
}

TEST(BmpDecode, BytesAfterThePixelDataAreIgnored) {
  ScratchFolder dir;
  // The header still gives the size without the tail, so the real file is 5000 bytes longer than
  // it says.
  const std::string path =
      dir.Put("tail.bmp", BuildBmp(Spec(40, 5, -3, 24)) + std::string(5000, 'z'));
  IntensityImage image;
  ASSERT_EQ(ReadBmpIntensity(path, &image), BmpError::kNone);
  ExpectPattern(image, 5, 3, 24);
}

// The bytes are a std::string because they contain zeros, which would end a C string early.
struct BadCase {
  const char* name;
  std::string bytes;
  BmpError expected;
};

// Takes the spec by value, so the caller's spec stays unchanged and can serve several cases. The
// lambdas passed in must not capture anything, or they would not convert to a plain function
// pointer.
BmpSpec With(BmpSpec spec, void (*edit)(BmpSpec&)) {
  edit(spec);
  return spec;
}

// Starts from a valid 5 x 3 file of 1078 + 24 = 1102 bytes and spoils one thing per case, so that
// the expected error has one cause.
std::vector<BadCase> BadCases() {
  const BmpSpec good = Spec(40, 5, 3, 8);
  const std::string valid = BuildBmp(good);
  // Among the oversized images, HugeBoth and HugeTopDown have more than 2^31 - 1 pixels and expect
  // kBadSize; the others stay within that count and expect kTruncated. ImageBytesWrap32 needs
  // 147456 * 40960 = 6039797760 bytes, which 32-bit arithmetic would reduce to 1744830464. Of the
  // wrong offsets, 1103 lies one byte past the end, 1086 leaves 16 of the 24 pixel bytes, and 20
  // points into the headers.
  std::vector<BadCase> cases = {
      {"Empty", "", BmpError::kNotBmp},
      {"OneByte", "B", BmpError::kNotBmp},
      {"NotBmp", "GIF89a this is not a bitmap at all, just some text", BmpError::kNotBmp},
      {"WrongSignature", "MB" + valid.substr(2), BmpError::kNotBmp},
      {"TruncatedFileHeader", valid.substr(0, 10), BmpError::kTruncated},
      {"TruncatedInfoHeader", valid.substr(0, 30), BmpError::kTruncated},
      {"TruncatedPixels", valid.substr(0, valid.size() - 1), BmpError::kTruncated},
      {"NoPixels", valid.substr(0, 14 + 40 + 1024), BmpError::kTruncated},
      {"ZeroWidth", BuildBmp(Spec(40, 0, 3, 8)), BmpError::kBadSize},
      {"NegativeWidth", BuildBmp(Spec(40, -5, 3, 8)), BmpError::kBadSize},
      {"ZeroHeight", BuildBmp(Spec(40, 5, 0, 8)), BmpError::kBadSize},
      {"MostNegativeHeight", BuildBmp(Spec(40, 5, INT32_MIN, 8)), BmpError::kBadSize},
      {"CoreZeroWidth", BuildBmp(Spec(12, 0, 3, 8)), BmpError::kBadSize},
      // Sizes whose rows or image overflow 32 bits, or do not fit the file.
      {"HugeWidth8", BuildBmp(Spec(40, 0x7fffffff, 1, 8)), BmpError::kTruncated},
      {"HugeWidth24", BuildBmp(Spec(40, 0x7fffffff, 1, 24)), BmpError::kTruncated},
      {"HugeBoth", BuildBmp(Spec(40, 0x7fffffff, 0x7fffffff, 24)), BmpError::kBadSize},
      {"HugeTopDown", BuildBmp(Spec(40, 0x10000, -0x10000, 24)), BmpError::kBadSize},
      {"LargeImageNotInFile", BuildBmp(Spec(40, 0x4000, 0x10001, 8)), BmpError::kTruncated},
      {"ImageBytesWrap32", BuildBmp(Spec(40, 0xC000, 0xA000, 24)), BmpError::kTruncated},
      {"CoreHugeNotInFile", BuildBmp(Spec(12, 0xFFFF, 0x7FFF, 24)), BmpError::kTruncated},
      {"Bits1", BuildBmp(Spec(40, 5, 3, 1)), BmpError::kUnsupportedFormat},
      {"Bits4", BuildBmp(Spec(40, 5, 3, 4)), BmpError::kUnsupportedFormat},
      {"Bits16", BuildBmp(Spec(40, 5, 3, 16)), BmpError::kUnsupportedFormat},
      {"Bits32", BuildBmp(Spec(40, 5, 3, 32)), BmpError::kUnsupportedFormat},
      {"Bits0", BuildBmp(Spec(40, 5, 3, 0)), BmpError::kUnsupportedFormat},
      {"Rle8", BuildBmp(With(good, [](BmpSpec& s) { s.compression = 1; })),
       BmpError::kUnsupportedFormat},
      {"Rle4", BuildBmp(With(good, [](BmpSpec& s) { s.compression = 2; })),
       BmpError::kUnsupportedFormat},
      {"BitFields", BuildBmp(With(Spec(108, 5, 3, 24), [](BmpSpec& s) { s.compression = 3; })),
       BmpError::kUnsupportedFormat},
      {"Jpeg", BuildBmp(With(Spec(40, 5, 3, 24), [](BmpSpec& s) { s.compression = 4; })),
       BmpError::kUnsupportedFormat},
      {"UnknownHeaderSize", BuildBmp(Spec(41, 5, 3, 8)), BmpError::kNotBmp},
      {"ZeroHeaderSize", BuildBmp(Spec(0, 5, 3, 8)), BmpError::kNotBmp},
      {"DataOffsetFarBeyondFile",
       BuildBmp(With(good, [](BmpSpec& s) { s.offset_field = 0xFFFFFFF0; })), BmpError::kTruncated},
      {"DataOffsetJustBeyondFile",
       BuildBmp(With(good, [](BmpSpec& s) { s.offset_field = 14 + 40 + 1024 + 24 + 1; })),
       BmpError::kTruncated},
      {"DataOffsetOneRowLate",
       BuildBmp(With(good, [](BmpSpec& s) { s.offset_field = 14 + 40 + 1024 + 8; })),
       BmpError::kTruncated},
      {"DataOffsetInsideHeaders", BuildBmp(With(good, [](BmpSpec& s) { s.offset_field = 20; })),
       BmpError::kNotBmp},
  };
  return cases;
}

class BmpDecodeBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BmpDecodeBadTest, IsRefusedAndLeavesTheImage) {
  const BadCase& c = GetParam();
  // Filled with recognisable values first, so that a decoder which writes its output before
  // finding the error is caught.
  IntensityImage image;
  image.width = 2;
  image.height = 1;
  image.bits_per_pixel = 8;
  image.pixels = {7, 9};
  // An exact-size heap copy, so that the address sanitizer sees any read
  // beyond the end.
  std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
  // Passes an explicit null for empty input, since data() of an empty vector may or may not be
  // null. The decoder must go by the size before it touches the pointer.
  EXPECT_EQ(DecodeBmpIntensity(exact.empty() ? nullptr : exact.data(), exact.size(), &image),
            c.expected);
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 1);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{7, 9}));
  EXPECT_NE(std::string(BmpErrorText(c.expected)), "");

  // The same through a file, and the header check agrees.
  ScratchFolder dir;
  const std::string path = dir.Put("bad.bmp", c.bytes);
  EXPECT_EQ(ReadBmpIntensity(path, &image), c.expected);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{7, 9}));
  int w = -1, h = -1, bits = -1;
  // Applies to the cases with cut pixels too, so ReadBmpInfo has to weigh the file's length
  // against the header and not just parse the fields.
  EXPECT_EQ(ReadBmpInfo(path, &w, &h, &bits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BmpDecodeBadTest, ::testing::ValuesIn(BadCases()),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           return std::string(info.param.name);
                         });

// A folder needs its own check because opening one for reading can succeed on Linux, with the
// failure coming at the first read. The outputs stay uninitialised here, as just the return codes
// are looked at.
TEST(BmpRead, MissingFileAndFolderCannotBeOpened) {
  ScratchFolder dir;
  IntensityImage image;
  int w, h, bits;
  EXPECT_EQ(ReadBmpIntensity(dir.File("missing.bmp"), &image), BmpError::kCannotOpen);
  EXPECT_EQ(ReadBmpIntensity(dir.path(), &image), BmpError::kCannotOpen);
  EXPECT_EQ(ReadBmpInfo(dir.File("missing.bmp"), &w, &h, &bits), BmpError::kCannotOpen);
  EXPECT_EQ(ReadBmpInfo(dir.path(), &w, &h, &bits), BmpError::kCannotOpen);
}

// The stored height is -4; both the header check and the full read must report 4.
TEST(BmpRead, InfoReadsTheHeaderOnly) {
  ScratchFolder dir;
  const std::string path = dir.Put("a.bmp", BuildBmp(Spec(40, 7, -4, 24)));
  int w = 0, h = 0, bits = 0;
  ASSERT_EQ(ReadBmpInfo(path, &w, &h, &bits), BmpError::kNone);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(bits, 24);
  IntensityImage image;
  ASSERT_EQ(ReadBmpIntensity(path, &image), BmpError::kNone);
  ExpectPattern(image, 7, 4, 24);
}

TEST(BmpRead, SidesAboveTheLimitAreRefusedAndLeaveTheImage) {
  ScratchFolder dir;
  const std::string path = dir.Put("a.bmp", BuildBmp(Spec(40, 7, -4, 24)));
  IntensityImage image;
  image.width = 99;
  // The image is 7 x 4, so limit 6 fails on the width alone and limit 3 on both sides. Limit 7
  // below passes, which makes the limit inclusive.
  for (int limit : {6, 3}) {
    EXPECT_EQ(ReadBmpIntensity(path, &image, limit), BmpError::kBadSize) << limit;
    EXPECT_EQ(image.width, 99) << limit;
  }
  ASSERT_EQ(ReadBmpIntensity(path, &image, 7), BmpError::kNone);
  ExpectPattern(image, 7, 4, 24);
}

// Gives 11, 48, 85 and so on modulo 256. As 37 is odd, a value returns only after 256 bytes, so
// shifted rows or swapped channels do not match by chance.
std::vector<uint8_t> TestPixels(int width, int height, int channels) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  return pixels;
}

class BmpRoundTripTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(BmpRoundTripTest, Grey8) {
  const auto [width, height] = GetParam();
  ScratchFolder dir;
  uint32_t palette[256];
  // Red rises, green falls and blue runs at half speed: entry 10 is 0x0AF505. Mixed-up channels
  // would show, and so would a reader that returned colours instead of indices.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | ((255 - i) << 8) | (i / 2);
  const std::vector<uint8_t> pixels = TestPixels(width, height, 1);
  const std::string path = dir.File("grey.bmp");
  ASSERT_EQ(WriteBmp8(path, width, height, pixels.data(), palette), 0);

  const std::string bytes = Slurp(path);
  // Width 5 gives 8 and width 33 gives 36, worked out apart from the writer's own arithmetic.
  const size_t row_bytes = (width + 3) / 4 * 4;
  const size_t offset = 14 + 40 + 1024;
  ASSERT_EQ(bytes.size(), offset + row_bytes * height);
  EXPECT_EQ(Get32(bytes, 2), bytes.size());
  EXPECT_EQ(Get32(bytes, 10), offset);
  EXPECT_EQ(Get32(bytes, 14), 40u);
  EXPECT_EQ(static_cast<int32_t>(Get32(bytes, 22)), height);  // bottom-up
  EXPECT_EQ(Get32(bytes, 34), row_bytes * height);
  EXPECT_EQ(Get32(bytes, 46), 256u);
  // Entries start at 54, after the 14 + 40 header bytes. Read as little-endian numbers they equal
  // the palette values, so the file order is blue, green, red, zero.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(Get32(bytes, 54 + 4 * i), palette[i]);

  IntensityImage image;
  ASSERT_EQ(ReadBmpIntensity(path, &image), BmpError::kNone);
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.bits_per_pixel, 8);
  EXPECT_EQ(image.pixels, pixels);
}

TEST_P(BmpRoundTripTest, Colour24) {
  const auto [width, height] = GetParam();
  ScratchFolder dir;
  const std::vector<uint8_t> bgr = TestPixels(width, height, 3);
  const std::string path = dir.File("colour.bmp");
  ASSERT_EQ(WriteBmp24(path, width, height, bgr.data()), 0);

  const std::string bytes = Slurp(path);
  // Width 5 takes 15 bytes and is padded to 16; width 8 takes 24 and needs no padding.
  const size_t row_bytes = (3 * width + 3) / 4 * 4;
  ASSERT_EQ(bytes.size(), 54 + row_bytes * height);
  EXPECT_EQ(Get32(bytes, 2), bytes.size());
  EXPECT_EQ(Get32(bytes, 10), 54u);
  // The bottom row comes first, with all three channels in file order.
  const size_t bottom = static_cast<size_t>(height - 1) * width * 3;
  EXPECT_EQ(bytes.substr(54, 3 * width),
            std::string(bgr.begin() + bottom, bgr.begin() + bottom + 3 * width));

  IntensityImage image;
  ASSERT_EQ(ReadBmpIntensity(path, &image), BmpError::kNone);
  EXPECT_EQ(image.bits_per_pixel, 24);
  ASSERT_EQ(image.pixels.size(), static_cast<size_t>(width) * height);
  // The intensity of a 24-bit pixel is its blue byte, the first of each three.
  for (size_t i = 0; i < image.pixels.size(); ++i) ASSERT_EQ(image.pixels[i], bgr[3 * i]) << i;
}

// Padding depends on the width modulo 4, and these widths give all four remainders, so both depths
// meet paddings of 0, 1, 2 and 3 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, BmpRoundTripTest,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(3, 2),
                                           std::make_pair(5, 7), std::make_pair(6, 3),
                                           std::make_pair(7, 5), std::make_pair(8, 4),
                                           std::make_pair(33, 9)));

TEST(BmpWrite, RefusesBadArgumentsAndPaths) {
  ScratchFolder dir;
  uint32_t palette[256] = {};
  // Sixteen bytes are enough for 4 x 4 at 8 bits and 2 x 2 at 24 bits, so the calls with bad paths
  // fail because of the path.
  const std::vector<uint8_t> pixels(16, 1);
  EXPECT_NE(WriteBmp8(dir.File("a.bmp"), 0, 4, pixels.data(), palette), 0);
  EXPECT_NE(WriteBmp8(dir.File("a.bmp"), 4, -1, pixels.data(), palette), 0);
  EXPECT_NE(WriteBmp8(dir.File("a.bmp"), 4, 4, nullptr, palette), 0);
  EXPECT_NE(WriteBmp24(dir.File("a.bmp"), -3, 1, pixels.data()), 0);
  EXPECT_NE(WriteBmp8(dir.File("no/folder/a.bmp"), 4, 4, pixels.data(), palette), 0);
  EXPECT_NE(WriteBmp24(dir.path(), 2, 2, pixels.data()), 0);
  // The calls with bad arguments all name this file, so the arguments must be checked before the
  // file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.bmp")));
}

}  // namespace
}  // namespace varnock
