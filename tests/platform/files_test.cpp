/*
 * Checks the file helpers: wildcard matching, existence tests, copying, folder listing and
 * whole-file reading and writing. Each test that needs files builds them in its own ScratchFolder
 * and compares the results with Slurp, so the helpers are not used to prove themselves. The
 * failure tests also look at what is left behind, since a failed call must keep the old target or
 * the caller's string. The listing tests share one fixture whose names are chosen to expose
 * mistakes in sorting, case folding and filtering.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using platform_test::Slurp;

struct MatchCase {
  const char* mask;
  const char* name;
  bool matches;
};

class WildcardMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WildcardMatchTest, Matches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(WildcardMatch(c.mask, c.name), c.matches) << c.mask << " vs " << c.name;
}

// A star may match nothing and a question mark takes exactly one character. In "a*b*c" and "*a"
// against "aaaa" the matcher must let a star take more after a first try fails: stopping at the
// first "a" would leave "aaa" unmatched. Brackets stand for themselves and form no character set.
INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardMatchTest,
    ::testing::Values(MatchCase{"*.bmp", "p001.bmp", true}, MatchCase{"*.BMP", "a.bmp", true},
                      MatchCase{"*.bmp", "A.BmP", true}, MatchCase{"*.bmp", "a.bmp.txt", false},
                      MatchCase{"*.bmp", ".bmp", true}, MatchCase{"p???.bmp", "p001.bmp", true},
                      MatchCase{"p???.bmp", "p01.bmp", false},
                      MatchCase{"p???.bmp", "p0001.bmp", false}, MatchCase{"*", "", true},
                      MatchCase{"", "", true}, MatchCase{"", "a", false}, MatchCase{"?", "", false},
                      MatchCase{"a*b*c", "aXXbYYbZc", true}, MatchCase{"a*b*c", "aXXbYYcZ", false},
                      MatchCase{"**x", "abx", true}, MatchCase{"*a", "aaaa", true},
                      MatchCase{"scan_*_*.bmp", "scan_1_2.bmp", true},
                      // Only ASCII letters fold; other bytes compare exactly.
                      MatchCase{"\xC3\x84*", "\xC3\xA4.bmp", false},
                      MatchCase{"[ab].bmp", "[ab].bmp", true},
                      MatchCase{"[ab].bmp", "a.bmp", false}));

// Both functions answer false for a missing path, so false from FileExists alone does not mean
// that the name is free.
TEST(FileExists, RegularFilesOnly) {
  ScratchFolder dir;
  const std::string file = dir.Put("a.bmp", "x");
  const std::string folder = dir.MakeFolder("sub");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(folder));
  EXPECT_FALSE(FileExists(dir.File("missing")));
  EXPECT_FALSE(FileExists(""));
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_FALSE(IsDirectory(dir.File("missing")));
}

TEST(CopyFileOver, ReplacesTheTarget) {
  ScratchFolder dir;
  // The explicit length of 15 keeps the zero byte and the text after it. Without it the string
  // would end at the zero, and a copy that stops there would pass.
  const std::string from = dir.Put("from.ini", std::string("[A]\r\nx=1\r\n\0tail", 15));
  // Longer than the source, so a copy that did not truncate the target would leave its end behind.
  const std::string to = dir.Put("to.ini", "old and longer content that must vanish");
  ASSERT_EQ(CopyFileOver(from, to), 0);
  EXPECT_EQ(Slurp(to), Slurp(from));
  EXPECT_EQ(Slurp(to).size(), 15u);
}

TEST(CopyFileOver, CreatesAMissingTarget) {
  ScratchFolder dir;
  const std::string from = dir.Put("from.ini", "abc");
  ASSERT_EQ(CopyFileOver(from, dir.File("new.ini")), 0);
  EXPECT_EQ(Slurp(dir.File("new.ini")), "abc");
}

TEST(CopyFileOver, FailuresLeaveTheTarget) {
  ScratchFolder dir;
  const std::string to = dir.Put("to.ini", "keep");
  // The source must prove readable before the target is truncated, or "keep" would be lost. The
  // folder as source tests the same for a path that exists but has no content to copy.
  EXPECT_NE(CopyFileOver(dir.File("missing.ini"), to), 0);
  EXPECT_NE(CopyFileOver(dir.MakeFolder("folder"), to), 0);
  EXPECT_EQ(Slurp(to), "keep");
  EXPECT_NE(CopyFileOver(to, dir.File("no/such/folder/x.ini")), 0);
  EXPECT_NE(CopyFileOver(to, dir.path()), 0);
}

// Opening the target for writing would empty the file before it is read, so a plain copy loop
// would lose the content here.
TEST(CopyFileOver, OntoItselfKeepsTheContent) {
  ScratchFolder dir;
  const std::string file = dir.Put("same.ini", "content");
  EXPECT_EQ(CopyFileOver(file, file), 0);
  EXPECT_EQ(Slurp(file), "content");
}

TEST(CurrentFolder, IsTheWorkingFolderWithoutTrailingSlash) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string folder = CurrentFolder();
  EXPECT_EQ(folder, std::string(buffer));
  ASSERT_FALSE(folder.empty());
  // The root folder is the one path that does end in a slash.
  if (folder != "/") {
    EXPECT_NE(folder.back(), '/');
  }
}

// GoogleTest makes a new fixture object for each test, so every test gets a fresh folder and may
// change it freely. Having both "b.bmp" and "B.bmp" needs a case-sensitive file system.
class ListMatchingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.bmp", "a.bmp", "B.bmp", "_x.bmp", "a10.bmp", "a2.bmp", "c.txt",
                             ".hidden.bmp", "noext"}) {
      dir_.Put(name, "x");
    }
    // Its name fits "*.bmp", so a listing that did not check the file type would include it.
    dir_.MakeFolder("folder.bmp");
    dir_.MakeFolder("sub");
    dir_.Put("sub/inner.bmp", "x");
  }
  ScratchFolder dir_;
};

TEST_F(ListMatchingFilesTest, RegularVisibleFilesInByteOrder) {
  // Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61). "a.bmp" precedes "a10.bmp"
  // because "." is below "1", and "a10.bmp" precedes "a2.bmp" because digits are compared one by
  // one and not as numbers.
  const std::vector<std::string> expected = {"B.bmp",   "_x.bmp", "a.bmp",
                                             "a10.bmp", "a2.bmp", "b.bmp"};
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "/*.bmp"), expected);
}

TEST_F(ListMatchingFilesTest, MaskIsCaseInsensitive) {
  const std::vector<std::string> expected = {"B.bmp",   "_x.bmp", "a.bmp",
                                             "a10.bmp", "a2.bmp", "b.bmp"};
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "/*.BMP"), expected);
  // The question mark must take one character before ".bmp", so "a.bmp" and "a10.bmp" drop out.
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "/A?.bmp"), std::vector<std::string>{"a2.bmp"});
}

// WildcardMatch accepts a name that starts with a dot, so leaving out ".hidden.bmp" is up to the
// listing itself.
TEST_F(ListMatchingFilesTest, EverythingSkipsHiddenFilesAndFolders) {
  const std::vector<std::string> expected = {"B.bmp",  "_x.bmp", "a.bmp", "a10.bmp",
                                             "a2.bmp", "b.bmp",  "c.txt", "noext"};
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "/*"), expected);
}

// The mask is what follows the last slash, and the results are bare names without the folder.
TEST_F(ListMatchingFilesTest, TrailingSlashInFolderPart) {
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "//c.*"), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(ListMatchingFiles(dir_.path() + "/sub/*"), std::vector<std::string>{"inner.bmp"});
}

TEST_F(ListMatchingFilesTest, MissingFolderGivesNothing) {
  EXPECT_TRUE(ListMatchingFiles(dir_.path() + "/nothing/*.bmp").empty());
  EXPECT_TRUE(ListMatchingFiles(dir_.path() + "/c.txt/*").empty());  // a file, not a folder
  EXPECT_TRUE(ListMatchingFiles(dir_.path() + "/").empty());         // empty mask
}

TEST_F(ListMatchingFilesTest, NoSlashMeansTheCurrentFolder) {
  const std::string old = CurrentFolder();
  // The working folder belongs to the whole process, so it is restored before the results are
  // checked; other tests may rely on it.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const std::vector<std::string> found = ListMatchingFiles("a*.bmp");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  const std::vector<std::string> expected = {"a.bmp", "a10.bmp", "a2.bmp"};
  EXPECT_EQ(found, expected);
}

TEST(WholeFile, BinaryRoundTrip) {
  ScratchFolder dir;
  std::string bytes;
  // As 7 is odd, the 600 bytes run through all 256 values, zero included. Together with the mixed
  // line ends this reveals text-mode conversion or stopping at a zero byte.
  for (int i = 0; i < 600; ++i) bytes += static_cast<char>(i * 7);
  bytes += "\r\n\n\r";
  const std::string path = dir.File("data.bin");
  ASSERT_EQ(WriteWholeFile(path, bytes), 0);
  EXPECT_EQ(Slurp(path), bytes);
  std::string read;
  ASSERT_EQ(ReadWholeFile(path, &read), 0);
  EXPECT_EQ(read, bytes);
  // Writing replaces, never appends.
  ASSERT_EQ(WriteWholeFile(path, "short"), 0);
  ASSERT_EQ(ReadWholeFile(path, &read), 0);
  EXPECT_EQ(read, "short");
  // An empty file is a success and must also clear what the string held before.
  ASSERT_EQ(WriteWholeFile(path, ""), 0);
  ASSERT_EQ(ReadWholeFile(path, &read), 0);
  EXPECT_EQ(read, "");
}

TEST(WholeFile, Failures) {
  ScratchFolder dir;
  std::string read = "untouched";
  EXPECT_NE(ReadWholeFile(dir.File("missing"), &read), 0);
  EXPECT_NE(ReadWholeFile(dir.path(), &read), 0);
  const std::string path = dir.Put("ten.bin", "0123456789");
  // The limit is inclusive: ten bytes are refused at 9 and accepted at 10. The string is checked
  // after three failed reads, so none of them may have changed it.
  EXPECT_NE(ReadWholeFile(path, &read, 9), 0);
  EXPECT_EQ(read, "untouched");
  EXPECT_EQ(ReadWholeFile(path, &read, 10), 0);
  EXPECT_EQ(read, "0123456789");
  EXPECT_NE(WriteWholeFile(dir.File("no/folder/x.bin"), "x"), 0);
  EXPECT_NE(WriteWholeFile(dir.path(), "x"), 0);
  EXPECT_NE(WriteWholeFile("", "x"), 0);
}

}  // namespace
}  // namespace varnock
