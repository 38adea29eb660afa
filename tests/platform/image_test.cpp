/*
 * Checks the in-memory images: pixel storage, line drawing with clipping, and saving as BMP. The
 * line tests draw on a small black canvas and collect the coloured points with Drawn, so they
 * compare exact sets of points and not just samples. Pen position, colour and width are state kept
 * in the image, set before drawing and carried from one line to the next. Saved files are read
 * back with ReadBmpIntensity, which ties the pixel order used here to that of the reader.
 */
#include "platform/image.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/bmp.h"
#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using Points = std::set<std::pair<int, int>>;

// Every point of the image that is not black.
Points Drawn(const Rgb24Image& image) {
  Points points;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // A line drawn in black would not be found, so the tests set a coloured pen first.
      if (image.Pixel(x, y) != kBlack) points.insert({x, y});
    }
  }
  return points;
}

TEST(Rgb24Image, ResetFillsAndStoresBgr) {
  Rgb24Image image;
  image.Reset(3, 2, 0x123456);
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  // 3 * 2 * 3 bytes: rows in memory follow each other without the padding that BMP files need.
  ASSERT_EQ(image.bgr.size(), 18u);
  EXPECT_EQ(image.bgr[0], 0x56);  // blue first
  EXPECT_EQ(image.bgr[1], 0x34);
  EXPECT_EQ(image.bgr[2], 0x12);
  EXPECT_EQ(image.Pixel(2, 1), 0x123456u);
  image.SetPixel(1, 1, kRed);
  EXPECT_EQ(image.Pixel(1, 1), kRed);
  // Row 1, column 1 starts at byte (1 * 3 + 1) * 3 = 12, and its red byte is at 14.
  EXPECT_EQ(image.bgr[(1 * 3 + 1) * 3 + 2], 0xFF);
  // Points outside are ignored and read as black.
  image.SetPixel(-1, 0, kLime);
  image.SetPixel(3, 0, kLime);
  image.SetPixel(0, 2, kLime);
  EXPECT_EQ(image.Pixel(-1, 0), kBlack);
  EXPECT_EQ(image.Pixel(0, 2), kBlack);
  // One side of zero makes the whole image empty, so the height of 5 is not kept.
  image.Reset(0, 5);
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.height, 0);
  EXPECT_TRUE(image.bgr.empty());
}

struct LineCase {
  const char* name;
  int x0, y0, x1, y1;
  Points expected;
};

class LineToTest : public ::testing::TestWithParam<LineCase> {};

// The end point stays undrawn but becomes the new pen position. That position is checked against
// the given coordinates, so clipping must not alter it even when the end lies far outside the 8 x
// 6 canvas.
TEST_P(LineToTest, DrawsAllButTheEndPoint) {
  const LineCase& c = GetParam();
  Rgb24Image image;
  image.Reset(8, 6);
  image.pen_colour = kLime;
  image.MoveTo(c.x0, c.y0);
  image.LineTo(c.x1, c.y1);
  EXPECT_EQ(Drawn(image), c.expected);
  EXPECT_EQ(image.pen_x, c.x1);
  EXPECT_EQ(image.pen_y, c.y1);
}

// Sloped lines round to the nearest point. Shallow rises 2 over 5 steps, so y goes 0, 0.4, 0.8,
// 1.2, 1.6 and is drawn as 0, 0, 1, 1, 2; Steep does the same with the axes swapped. The extreme
// diagonal spans 2^32 - 1 steps, more than 32-bit signed arithmetic can hold, and ends at (5, 5)
// because the canvas has 6 rows.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineToTest,
    ::testing::Values(LineCase{"Horizontal", 1, 2, 5, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
                      LineCase{"HorizontalBackwards", 5, 2, 1, 2, {{5, 2}, {4, 2}, {3, 2}, {2, 2}}},
                      LineCase{"Vertical", 3, 0, 3, 3, {{3, 0}, {3, 1}, {3, 2}}},
                      LineCase{"Diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
                      LineCase{"AntiDiagonal", 4, 0, 0, 4, {{4, 0}, {3, 1}, {2, 2}, {1, 3}}},
                      LineCase{"Shallow", 0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
                      LineCase{"Steep", 1, 0, 3, 5, {{1, 0}, {1, 1}, {2, 2}, {2, 3}, {3, 4}}},
                      LineCase{"SinglePoint", 2, 2, 2, 2, {}},
                      LineCase{"OneStep", 2, 2, 3, 2, {{2, 2}}},
                      LineCase{"ClippedLeft", -3, 1, 2, 1, {{0, 1}, {1, 1}}},
                      LineCase{"ClippedBothEnds",
                               -100,
                               4,
                               100,
                               4,
                               {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}}},
                      LineCase{"Outside", -5, -5, 20, -1, {}},
                      // Far-away end points must neither overflow nor take long.
                      LineCase{"HugeCoordinates",
                               -2000000000,
                               3,
                               2000000000,
                               3,
                               {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}}},
                      LineCase{"ExtremeDiagonal",
                               INT32_MIN,
                               INT32_MIN,
                               INT32_MAX,
                               INT32_MAX,
                               {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(Rgb24ImagePen, ConsecutiveLinesContinueFromThePen) {
  Rgb24Image image;
  image.Reset(6, 6);
  image.pen_colour = kRed;
  image.MoveTo(0, 0);
  image.LineTo(3, 0);
  image.LineTo(3, 3);
  // The corner (3, 0) comes from the second line, as the first leaves out its end. The last end
  // point (3, 3) stays black.
  const Points expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}};
  EXPECT_EQ(Drawn(image), expected);
  EXPECT_EQ(image.Pixel(3, 1), kRed);
}

TEST(Rgb24ImagePen, WidePensCoverABand) {
  for (int width : {2, 3, 5}) {
    Rgb24Image image;
    image.Reset(20, 20);
    image.pen_colour = kLime;
    image.pen_width = width;
    image.MoveTo(5, 10);
    // Column 10 is the middle of the line, far enough from both ends that their shape does not
    // affect the count. An even width cannot be centred, so the test does not say which side gets
    // the extra row.
    image.LineTo(15, 10);
    // Rows covered in the middle of the line: exactly `width` of them.
    int rows = 0;
    for (int y = 0; y < 20; ++y) rows += image.Pixel(10, y) == kLime ? 1 : 0;
    EXPECT_EQ(rows, width) << "pen width " << width;
    EXPECT_EQ(image.Pixel(10, 10), kLime);
    // Nothing far from the line.
    EXPECT_EQ(image.Pixel(10, 10 + width), kBlack);
    EXPECT_EQ(image.Pixel(2, 10), kBlack);
  }
}

TEST(Rgb24ImagePen, WidePenIsClippedAtTheBorder) {
  Rgb24Image image;
  image.Reset(4, 4);
  image.pen_colour = kLime;
  image.pen_width = 3;
  image.MoveTo(-10, 0);
  image.LineTo(10, 0);
  // A pen of width 3 on row 0 covers rows -1 to 1. Two of them are inside, with 4 columns each.
  EXPECT_EQ(Drawn(image).size(), 8u);  // rows 0 and 1
  image.Reset(4, 4);
  // Reset leaves pen colour and width alone, so this line is lime and 3 wide as well. Centred on
  // column -1, it reaches column 0 and colours its 4 rows.
  image.MoveTo(-1, -1);
  image.LineTo(-1, 10);  // the pen's edge touches column 0
  EXPECT_EQ(Drawn(image).size(), 4u);
}

TEST(Rgb24Image, SaveBmpRoundTrip) {
  ScratchFolder dir;
  Rgb24Image image;
  image.Reset(5, 3, 0x0000FF);  // blue 255
  // Green is 255 and blue 0x10, so reading the wrong channel would not give the expected value.
  image.SetPixel(4, 0, 0x00FF10);
  const std::string path = dir.File("image.bmp");
  ASSERT_EQ(image.SaveBmp(path), 0);
  IntensityImage read;
  ASSERT_EQ(ReadBmpIntensity(path, &read), BmpError::kNone);
  EXPECT_EQ(read.bits_per_pixel, 24);
  EXPECT_EQ(read.width, 5);
  EXPECT_EQ(read.height, 3);
  // Index 4 is the last pixel of the top row and index 5 the first of the next, which shows that
  // rows come back top first.
  EXPECT_EQ(read.pixels[4], 0x10);
  EXPECT_EQ(read.pixels[5], 0xFF);
  Rgb24Image empty;
  EXPECT_NE(empty.SaveBmp(dir.File("empty.bmp")), 0);
}

TEST(Indexed8Image, SaveBmpRoundTrip) {
  ScratchFolder dir;
  Indexed8Image image;
  image.Reset(3, 2);
  ASSERT_EQ(image.pixels.size(), 6u);
  // The values 0 to 200 are palette indices and must come back unchanged. Each row of 3 is padded
  // to 4 bytes in the file, and the padding must not turn up in the result.
  for (int i = 0; i < 6; ++i) image.pixels[i] = static_cast<uint8_t>(40 * i);
  for (uint32_t i = 0; i < 256; ++i) image.palette[i] = i * 0x010101;
  const std::string path = dir.File("slice.bmp");
  ASSERT_EQ(image.SaveBmp(path), 0);
  IntensityImage read;
  ASSERT_EQ(ReadBmpIntensity(path, &read), BmpError::kNone);
  EXPECT_EQ(read.bits_per_pixel, 8);
  EXPECT_EQ(read.pixels, image.pixels);
  image.Reset(-1, 2);
  EXPECT_EQ(image.width, 0);
  // An empty image must be refused; the other file name keeps this apart from the file saved
  // above.
  EXPECT_NE(image.SaveBmp(path + "2"), 0);
}

}  // namespace
}  // namespace varnock
