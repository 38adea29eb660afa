/*
 * Checks loading a folder of BMP files into the engine's global projection set: name order,
 * accepted formats, where a load ends and what it leaves behind. The loading tests write small
 * files into a temporary folder, call LoadProjectionSet and examine the set; the result is 0 when
 * images were kept and 1 when the load failed. Usable files come from the shared BMP writers, the
 * odd ones from RawBmpHeader. The set outlives a test, so the fixture resets it before and after.
 */
#include "setup/projections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::WriteBlueBmp;
using testing::WriteGreyBmp;

// A BMP header with the given fields and no pixel data behind it, for
// formats our writer never produces.
std::string RawBmpHeader(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                         size_t pixel_bytes) {
  std::string h(54, '\0');
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&h[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
  // Four bytes per colour: 1 bit gives 8 bytes, 4 bits 64, 8 bits 1024; deeper images have no
  // palette, so their pixels start at byte 54.
  const uint32_t palette = bits <= 8 ? (1u << bits) * 4 : 0;
  h[0] = 'B';
  h[1] = 'M';
  put32(2, static_cast<uint32_t>(54 + palette + pixel_bytes));
  put32(10, 54 + palette);
  put32(14, 40);
  // The cast keeps the bit pattern, so -4 is stored as the signed value -4 and a reader sees a
  // negative width.
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  put16(26, 1);
  put16(28, bits);
  put32(30, compression);
  return h + std::string(palette + pixel_bytes, '\x01');
}

class ProjectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }
  std::vector<uint8_t> Pixels(int w, int h, int seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    // The cast wraps modulo 256: seeds 1, 9 and 10 start at 31, 23 and 54, so a swapped image
    // shows in the comparison.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return p;
  }
  void Grey(const std::string& name, int w, int h, int seed) {
    WriteGreyBmp(dir.File(name), w, h, Pixels(w, h, seed));
  }
  // One reference serves the whole test, across resets, so ResetEngineState has to clear this
  // object in place.
  ProjectionSet& set = GetEngineData().projections;
  TempDir dir;
};

TEST_F(ProjectionsTest, NamesCompareAsUpperCaseBytes) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Some pairs tell upper-casing from other orders: 'A' (0x41) precedes '_' (0x5F) where 'a'
  // (0x61) would not. Digits compare singly, so p10 precedes p9, and 0xE9 must count as 233, not
  // as a negative char.
  const Case ordered[] = {
      {"a.bmp", "B.bmp"}, {"xa.bmp", "x_1.bmp"}, {"p10.bmp", "p9.bmp"}, {"p1", "p1.bmp"},
      {"A", "b"},         {"Z.bmp", "\xE9.bmp"}};
  for (const Case& c : ordered) {
    EXPECT_TRUE(ProjectionNameLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(ProjectionNameLess(c.b, c.a)) << c.b << " < " << c.a;
  }
  // Names differing only in case are equal, so neither precedes the other, as a strict ordering
  // for sorting requires.
  EXPECT_FALSE(ProjectionNameLess("abc.BMP", "ABC.bmp"));
  EXPECT_FALSE(ProjectionNameLess("ABC.bmp", "abc.BMP"));
}

TEST_F(ProjectionsTest, LoadsAndSortsEightAndTwentyFourBitFiles) {
  EventRecorder events;
  WriteGreyBmp(dir.File("p9.bmp"), 5, 3, Pixels(5, 3, 9));
  WriteBlueBmp(dir.File("P10.bmp"), 5, 3, Pixels(5, 3, 10));
  WriteGreyBmp(dir.File("p1.bmp"), 5, 3, Pixels(5, 3, 1));
  dir.Write("notes.txt", "not an image");
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.BMP"), 0);
  ASSERT_EQ(set.count, 3);
  EXPECT_EQ(set.width, 5);
  EXPECT_EQ(set.height, 3);
  EXPECT_EQ(set.file_name[0], "p1.bmp");
  EXPECT_EQ(set.file_name[1], "P10.bmp");
  EXPECT_EQ(set.file_name[2], "p9.bmp");
  const int seeds[] = {1, 10, 9};
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> expected = Pixels(5, 3, seeds[i]);
    EXPECT_EQ(std::vector<uint8_t>(set.original_image[i], set.original_image[i] + 15), expected)
        << i;
    EXPECT_NE(set.filtered_image[i], nullptr);
  }
  const std::vector<std::string> statuses = events.statuses();
  // Files are read in plain byte order, where 'P' precedes 'p', and sorted only afterwards.
  // Percentages are cut, not rounded: 2 of 3 gives 66.
  const std::vector<std::string> expected = {
      " Searching for images ...",
      " Loading projection images ...",
      " Loading projection images ...  33%  (P10.bmp)",
      " Loading projection images ...  66%  (p1.bmp)",
      " Loading projection images ... 100%  (p9.bmp)",
      " Sorting images ...",
  };
  EXPECT_EQ(statuses, expected);
}

TEST_F(ProjectionsTest, LoadingEndsAtTheFirstUnusableFileAndKeepsTheOnesBefore) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write_fourth;
    int expected_count;
  };
  const Case cases[] = {
      {"4 bits per pixel",
       [](const std::string& f) {
         std::ofstream(f, std::ios::binary) << RawBmpHeader(4, 4, 4, 0, 8);
       },
       3},
      {"16 bits per pixel",
       [](const std::string& f) {
         std::ofstream(f, std::ios::binary) << RawBmpHeader(4, 4, 16, 0, 32);
       },
       3},
      {"RLE compression",
       [](const std::string& f) {
         std::ofstream(f, std::ios::binary) << RawBmpHeader(4, 4, 8, 1, 16);
       },
       3},
      {"not a bitmap", [](const std::string& f) { std::ofstream(f) << "hello"; }, 3},
      {"truncated",
       [](const std::string& f) {
         // The cut at byte 40 falls inside the 54-byte header, after the size, depth and
         // compression fields, so those still look valid.
         std::ofstream(f, std::ios::binary) << RawBmpHeader(4, 4, 8, 0, 0).substr(0, 40);
       },
       3},
      {"another width",
       [](const std::string& f) { WriteGreyBmp(f, 5, 4, std::vector<uint8_t>(20, 1)); }, 3},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    TempDir scan;
    for (int i = 0; i < 6; ++i) {
      const std::string name = scan.File("img" + std::to_string(i) + ".bmp");
      // Files 4 and 5 are usable, so a count of 3 shows that loading stops at the bad file and
      // does not skip it.
      if (i == 3) {
        c.write_fourth(name);
      } else {
        WriteGreyBmp(name, 4, 4, std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
      }
    }
    EXPECT_EQ(LoadProjectionSet(scan.path(), "*.bmp"), 0) << c.what;
    EXPECT_EQ(set.count, c.expected_count) << c.what;
  }
}

TEST_F(ProjectionsTest, SecondFileOfAnotherSizeLeavesOneProjection) {
  Grey("a.bmp", 4, 4, 1);
  Grey("b.bmp", 5, 4, 2);
  Grey("c.bmp", 4, 4, 3);
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.bmp"), 0);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(set.file_name[0], "a.bmp");
}

TEST_F(ProjectionsTest, FailsWhenTheFirstFileCannotBeUsed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The two oversized grids carry complete pixel data (a row of 4097 is padded to 4100 bytes, 5000
  // rows of 1 take 4 bytes each), so only the size limit can refuse them.
  const Case cases[] = {
      {"1 bit per pixel", RawBmpHeader(8, 8, 1, 0, 32)},
      {"32 bits per pixel", RawBmpHeader(2, 2, 32, 0, 16)},
      {"zero width", RawBmpHeader(0, 4, 8, 0, 16)},
      {"negative width", RawBmpHeader(-4, 4, 8, 0, 16)},
      {"zero height", RawBmpHeader(4, 0, 8, 0, 16)},
      {"overflowing size", RawBmpHeader(0x7fffffff, 0x7fffffff, 24, 0, 16)},
      {"wider than the filter's grid", RawBmpHeader(4097, 1, 8, 0, 4100)},
      {"higher than the filter's grid", RawBmpHeader(1, 5000, 8, 0, 20000)},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    TempDir scan;
    std::ofstream(scan.File("a.bmp"), std::ios::binary) << c.bytes;
    // A usable second file must not rescue the load: the first one decides.
    WriteGreyBmp(scan.File("b.bmp"), 4, 4, std::vector<uint8_t>(16, 3));
    EXPECT_EQ(LoadProjectionSet(scan.path(), "*.bmp"), 1) << c.what;
    EXPECT_EQ(set.count, 0) << c.what;
    EXPECT_FALSE(set.original_block) << c.what;
    EXPECT_FALSE(set.filtered_block) << c.what;
  }
}

TEST_F(ProjectionsTest, MaskMatchingNothingEmptiesThePreviousSet) {
  Grey("a.bmp", 4, 4, 1);
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.bmp"), 0);
  EXPECT_EQ(LoadProjectionSet(dir.path(), "*.png"), 1);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.width, 0);
  EXPECT_FALSE(set.original_block);
  EXPECT_EQ(LoadProjectionSet(dir.File("no-such-folder"), "*.bmp"), 1);
}

TEST_F(ProjectionsTest, StopAfterTheFirstImageKeepsOne) {
  Grey("a.bmp", 4, 4, 1);
  Grey("b.bmp", 4, 4, 2);
  RequestStop();
  // The stop is already pending when the load starts, yet one image is read and the result is 0.
  EXPECT_EQ(LoadProjectionSet(dir.path(), "*.bmp"), 0);
  EXPECT_EQ(set.count, 1);
  ClearStop();
}

TEST_F(ProjectionsTest, FoldersAndHiddenFilesAreSkipped) {
  std::filesystem::create_directories(dir.File("folder.bmp"));
  Grey(".hidden.bmp", 4, 4, 1);
  Grey("shown.bmp", 4, 4, 2);
  ASSERT_EQ(LoadProjectionSet(dir.path(), "*.bmp"), 0);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(set.file_name[0], "shown.bmp");
}

TEST_F(ProjectionsTest, AtMost1024ProjectionsAreLoaded) {
  for (int i = 0; i < 1030; ++i) {
    // Starting at 10000 keeps five digits in each name, so name order equals number order and the
    // last one kept is 10000 + 1023.
    Grey("p" + std::to_string(10000 + i) + ".bmp", 1, 1, i);
  }
  ASSERT_EQ(LoadProjectionSet(dir.path(), "p*.bmp"), 0);
  EXPECT_EQ(set.count, 1024);
  EXPECT_EQ(set.file_name[1023], "p11023.bmp");
}

}  // namespace
}  // namespace varnock
