#include "platform/paths.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

TEST(NormalizeSeparators, EveryBackslashBecomesSlash) {
  EXPECT_EQ(NormalizeSeparators("scans\\run 1\\*.bmp"), "scans/run 1/*.bmp");
  EXPECT_EQ(NormalizeSeparators("\\\\server\\share"), "//server/share");
  EXPECT_EQ(NormalizeSeparators("already/fine"), "already/fine");
  EXPECT_EQ(NormalizeSeparators(""), "");
}

struct JoinCase {
  const char* buffer;
  const char* name;    // nullptr: no name
  const char* folder;  // nullptr: no folder
  const char* expected;
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, Joins) {
  const JoinCase& c = GetParam();
  std::string buffer = c.buffer;
  const std::string name = c.name ? c.name : "";
  const std::string folder = c.folder ? c.folder : "";
  JoinPath(buffer, c.name ? &name : nullptr, c.folder ? &folder : nullptr);
  EXPECT_EQ(buffer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPathTest,
    ::testing::Values(
        // Relative buffers are resolved against the folder.
        JoinCase{"sub", nullptr, "/data/setups/", "/data/setups/sub"},
        JoinCase{"sub", nullptr, "/data/setups", "/data/setups/sub"},
        JoinCase{"scans/run1", nullptr, "/data/", "/data/scans/run1"},
        JoinCase{"..", nullptr, "/data/", "/data/.."},
        // Zero or one character and absolute buffers stay unchanged.
        JoinCase{".", nullptr, "/data/setups/", "."}, JoinCase{"a", nullptr, "/data/setups/", "a"},
        JoinCase{"", nullptr, "/data/setups/", ""},
        JoinCase{"/abs/scans", nullptr, "/data/setups/", "/abs/scans"},
        // An empty folder is the working folder: a relative buffer stays relative.
        JoinCase{"sub", nullptr, "", "sub"},
        // Appending a name puts exactly one '/' in between.
        JoinCase{"/data/scans", "*.bmp", nullptr, "/data/scans/*.bmp"},
        JoinCase{"/data/scans/", "*.bmp", nullptr, "/data/scans/*.bmp"},
        JoinCase{"", "*.bmp", nullptr, "/*.bmp"}, JoinCase{".", "*.bmp", nullptr, "./*.bmp"},
        // Both: resolve first, then append.
        JoinCase{"scans", "p001.bmp", "/data/", "/data/scans/p001.bmp"},
        JoinCase{"/scans/", "p001.bmp", "/data/", "/scans/p001.bmp"}));

TEST(FolderOf, KeepsTheFinalSlash) {
  EXPECT_EQ(FolderOf("/data/setups/a.ini"), "/data/setups/");
  EXPECT_EQ(FolderOf("/a.ini"), "/");
  EXPECT_EQ(FolderOf("a.ini"), "");
  EXPECT_EQ(FolderOf("dir/"), "dir/");
  EXPECT_EQ(FolderOf(""), "");
}

TEST(FileNameOf, PartAfterLastSlash) {
  EXPECT_EQ(FileNameOf("/data/setups/a.ini"), "a.ini");
  EXPECT_EQ(FileNameOf("a.ini"), "a.ini");
  EXPECT_EQ(FileNameOf("dir/"), "");
  EXPECT_EQ(FileNameOf(""), "");
}

}  // namespace
}  // namespace varnock
