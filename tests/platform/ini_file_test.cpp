#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using platform_test::Slurp;

// A hand-edited file: comments of both kinds, odd spacing, blank lines and
// another section after the one written to.
const char kSetup[] =
    "; Varnock setup, edited by hand\n"
    "[PATH]\n"
    "path = scans\\run 1   \n"
    "mask=*.bmp\n"
    "\n"
    "[VOLUME]\n"
    "  vol_size   =  200\t\n"
    "# the mode: 0 ray, 1 voxel\n"
    "vol_mode=0\n"
    "\n"
    "; filters follow\n"
    "[Filter]\n"
    "filter_u_pwr=1,0\n";

class IniFileTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& text) { return dir_.Put("setup.ini", text); }
  ScratchFolder dir_;
};

TEST_F(IniFileTest, ReadsTrimmedValuesCaseInsensitively) {
  IniFile ini(Make(kSetup));
  ASSERT_TRUE(ini.Ok());
  std::string value;
  ASSERT_TRUE(ini.ReadString("VOLUME", "vol_size", &value));
  EXPECT_EQ(value, "200");
  EXPECT_EQ(ini.ReadString("volume", "VOL_SIZE", "x"), "200");
  EXPECT_EQ(ini.ReadString("path", "PATH", "x"), "scans\\run 1");
  EXPECT_EQ(ini.ReadString("FILTER", "filter_u_pwr", "x"), "1,0");
  EXPECT_EQ(ini.ReadString("VOLUME", "vol_mode", "x"), "0");
  // Missing keys and keys of another section give the default.
  EXPECT_EQ(ini.ReadString("VOLUME", "mask", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("NOPE", "vol_size", "dflt"), "dflt");
  EXPECT_FALSE(ini.ReadString("VOLUME", "missing", &value));
  // Comment lines are not keys.
  EXPECT_EQ(ini.ReadString("VOLUME", "# the mode: 0 ray, 1 voxel", "dflt"), "dflt");
}

TEST_F(IniFileTest, SpecialLines) {
  IniFile ini(
      Make("top=1\n"
           "[ A ]\n"
           "empty=\n"
           "eq = a=b \n"
           "noequals\n"
           "=nokey\n"
           ";x=comment\n"
           "#y=comment\n"
           "  ;z=indented comment\n"
           "[broken\n"
           "w=still A\n"));
  std::string value = "x";
  EXPECT_TRUE(ini.ReadString("a", "empty", &value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(ini.ReadString("A", "eq", "d"), "a=b");
  EXPECT_EQ(ini.ReadString("A", "noequals", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", "x", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", ";x", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", "y", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", ";z", "d"), "d");
  EXPECT_EQ(ini.ReadString("A", "w", "d"), "still A");
  // A key before any section belongs to none.
  EXPECT_EQ(ini.ReadString("", "top", "d"), "d");
}

TEST_F(IniFileTest, ReplacesTheLineInPlaceAndKeepsEverythingElse) {
  const std::string path = Make(kSetup);
  IniFile ini(path);
  ASSERT_EQ(ini.WriteString("volume", "VOL_SIZE", "300"), 0);
  std::string expected = kSetup;
  expected.replace(expected.find("  vol_size   =  200\t"), 20, "vol_size=300");
  EXPECT_EQ(Slurp(path), expected);
  EXPECT_EQ(ini.ReadString("VOLUME", "vol_size", "x"), "300");
  // Written through: a fresh reader sees it.
  EXPECT_EQ(IniFile(path).ReadString("VOLUME", "vol_size", "x"), "300");
}

TEST_F(IniFileTest, AddsAKeyAfterTheLastKeyOfItsSection) {
  const std::string path = Make(kSetup);
  IniFile ini(path);
  ASSERT_EQ(ini.WriteString("VOLUME", "vol_extra", "7"), 0);
  std::string expected = kSetup;
  expected.insert(expected.find("vol_mode=0\n") + 11, "vol_extra=7\n");
  EXPECT_EQ(Slurp(path), expected);
  // Last section, file ends without a newline: the key still gets its own line.
  const std::string path2 = dir_.Put("b.ini", "[A]\nx=1");
  IniFile ini2(path2);
  ASSERT_EQ(ini2.WriteString("a", "y", "2"), 0);
  EXPECT_EQ(Slurp(path2), "[A]\nx=1\ny=2\n");
  // A section without keys gets the key right after its header.
  const std::string path3 = dir_.Put("c.ini", "[A]\n\n; note\n[B]\nz=1\n");
  IniFile ini3(path3);
  ASSERT_EQ(ini3.WriteString("A", "x", "1"), 0);
  EXPECT_EQ(Slurp(path3), "[A]\nx=1\n\n; note\n[B]\nz=1\n");
}

TEST_F(IniFileTest, AddsANewSectionAtTheEnd) {
  const std::string path = Make(kSetup);
  IniFile ini(path);
  ASSERT_EQ(ini.WriteString("RAYCASTER", "cam_dist", "1.5"), 0);
  ASSERT_EQ(ini.WriteString("RAYCASTER", "cam_fov", "30"), 0);
  EXPECT_EQ(Slurp(path), std::string(kSetup) + "[RAYCASTER]\ncam_dist=1.5\ncam_fov=30\n");
  const std::string path2 = dir_.Put("b.ini", "[A]\nx=1");
  IniFile ini2(path2);
  ASSERT_EQ(ini2.WriteString("B", "y", "2"), 0);
  EXPECT_EQ(Slurp(path2), "[A]\nx=1\n[B]\ny=2\n");
}

TEST_F(IniFileTest, KeepsCrlfLineEnds) {
  const std::string text = "[A]\r\nx = 1\r\n; c\r\n\r\n[B]\r\ny=2\r\n";
  const std::string path = Make(text);
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "x", "d"), "1");
  ASSERT_EQ(ini.WriteString("A", "x", "5"), 0);
  ASSERT_EQ(ini.WriteString("A", "new", "6"), 0);
  ASSERT_EQ(ini.WriteString("C", "z", "7"), 0);
  EXPECT_EQ(Slurp(path), "[A]\r\nx=5\r\nnew=6\r\n; c\r\n\r\n[B]\r\ny=2\r\n[C]\r\nz=7\r\n");
}

TEST_F(IniFileTest, ByteOrderMarkOnTheFirstLine) {
  const std::string text = "\xEF\xBB\xBF[PATH]\nmask=*.bmp\n";
  const std::string path = Make(text);
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("PATH", "mask", "d"), "*.bmp");
  ASSERT_EQ(ini.WriteString("PATH", "mask", "*.BMP"), 0);
  EXPECT_EQ(Slurp(path), "\xEF\xBB\xBF[PATH]\nmask=*.BMP\n");
}

TEST_F(IniFileTest, FirstDuplicateWinsForReadAndWrite) {
  const std::string path = Make("[A]\nk=1\nk=2\n[a]\nk=3\nm=4\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "k", "d"), "1");
  EXPECT_EQ(ini.ReadString("A", "m", "d"), "4");  // a repeated section still counts
  ASSERT_EQ(ini.WriteString("A", "K", "9"), 0);
  ASSERT_EQ(ini.WriteString("A", "m", "8"), 0);
  ASSERT_EQ(ini.WriteString("A", "n", "7"), 0);  // new keys go to the first section
  EXPECT_EQ(Slurp(path), "[A]\nk=9\nk=2\nn=7\n[a]\nk=3\nm=8\n");
}

TEST_F(IniFileTest, MissingFileIsCreatedByTheFirstWrite) {
  const std::string path = dir_.File("config.ini");
  IniFile ini(path);
  EXPECT_TRUE(ini.Ok());
  EXPECT_EQ(ini.ReadString("PATH", "last_path", "dflt"), "dflt");
  ASSERT_EQ(ini.WriteString("PATH", "last_path", "/data/a.ini"), 0);
  EXPECT_EQ(Slurp(path), "[PATH]\nlast_path=/data/a.ini\n");
}

TEST_F(IniFileTest, ValuesCannotBreakTheLineStructure) {
  const std::string path = dir_.File("config.ini");
  IniFile ini(path);
  ASSERT_EQ(ini.WriteString("PATH", "p", "a\nb\r\n[X]"), 0);
  EXPECT_EQ(Slurp(path), "[PATH]\np=a b  [X]\n");
  EXPECT_NE(ini.WriteString("PATH", "  ", "v"), 0);
}

// Only LF ends a line: a lone CR inside a value is one of its bytes, comes
// back from a read and is written back unchanged, so saving a file that holds
// one does not change it.
TEST_F(IniFileTest, LoneCrInsideAValueKeepsItsBytes) {
  struct Case {
    const char* file;       // before the write
    const char* value;      // written to [S] k
    const char* written;    // the file after the write
    const char* read_back;  // [S] k read from the written file
  };
  const Case cases[] = {
      // Read and written back unchanged, LF and CRLF files.
      {"[S]\nk=a\rb\n", "a\rb", "[S]\nk=a\rb\n", "a\rb"},
      {"[S]\r\nk=a\rb\r\n", "a\rb", "[S]\r\nk=a\rb\r\n", "a\rb"},
      {"[S]\nk=old\n", "\ra\r\rb", "[S]\nk=\ra\r\rb\n", "\ra\r\rb"},
      {"", "a\rb", "[S]\nk=a\rb\n", "a\rb"},
      // A CR before an LF is part of a line break and becomes a blank.
      {"[S]\nk=old\n", "a\r\nb", "[S]\nk=a  b\n", "a  b"},
      // A CR that ends the value is kept: the line ends in two CRs, and the
      // read takes the last one as the line's own.
      {"[S]\r\nk=old\r\n", "a\r", "[S]\r\nk=a\r\r\n", "a\r"},
      {"[S]\nk=old\n", "a\r", "[S]\nk=a\r\r\n", "a\r"},
      {"[S]\nk=old", "\r", "[S]\nk=\r\r", "\r"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Put("cr.ini", c.file);
    IniFile ini(path);
    ASSERT_EQ(ini.WriteString("S", "k", c.value), 0) << c.file;
    EXPECT_EQ(Slurp(path), c.written) << c.file;
    EXPECT_EQ(IniFile(path).ReadString("S", "k", "dflt"), c.read_back) << c.file;
  }
}

TEST_F(IniFileTest, WriteIntoAMissingFolderFails) {
  const std::string path = dir_.File("no/such/config.ini");
  IniFile ini(path);
  EXPECT_NE(ini.WriteString("PATH", "last_path", "x"), 0);
  // The failed write is not remembered either.
  EXPECT_EQ(ini.ReadString("PATH", "last_path", "dflt"), "dflt");
}

TEST_F(IniFileTest, DirectoryPathIsNotOk) {
  const std::string folder = dir_.MakeFolder("setup.ini");
  IniFile ini(folder);
  EXPECT_FALSE(ini.Ok());
  EXPECT_EQ(ini.ReadString("PATH", "mask", "dflt"), "dflt");
  EXPECT_NE(ini.WriteString("PATH", "mask", "*.bmp"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(IniFileTest, DefaultConstructedCannotWrite) {
  IniFile ini;
  EXPECT_EQ(ini.ReadString("A", "b", "d"), "d");
  EXPECT_NE(ini.WriteString("A", "b", "c"), 0);
}

}  // namespace
}  // namespace varnock

namespace varnock {
namespace {

TEST(IniFileBatch, WritesOnlyChangeTheFileWhenFlushed) {
  const std::string dir = ::testing::TempDir() + "/ini-batch";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/setup.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "; kept\n[A]\nx=1\n";
  }
  IniFile ini(path);
  ini.SetWriteThrough(false);
  EXPECT_EQ(ini.WriteString("A", "x", "2"), 0);
  EXPECT_EQ(ini.WriteString("B", "y", "3"), 0);
  EXPECT_EQ(ini.ReadString("B", "y", ""), "3");
  auto text = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(text(), "; kept\n[A]\nx=1\n");
  ASSERT_EQ(ini.Flush(), 0);
  EXPECT_EQ(text(), "; kept\n[A]\nx=2\n[B]\ny=3\n");

  IniFile missing_folder(dir + "/no-such-folder/setup.ini");
  missing_folder.SetWriteThrough(false);
  EXPECT_EQ(missing_folder.WriteString("A", "x", "1"), 0);
  EXPECT_NE(missing_folder.Flush(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnock
