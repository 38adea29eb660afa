// config.ini: reading with the relative-path rule, writing last_path back
// relative to the program folder, never creating the file; and the small path
// rules of the main window's dialogs.
#include "gui/model/program_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;

// A failed read gives an empty string, the same as an empty file. The tests below compare the
// result with non-empty text, so a read failure still shows up as a mismatch.
std::string ReadText(const std::string& path) {
  std::string text;
  if (ReadWholeFile(path, &text) != 0) return std::string();
  return text;
}

// The folder is passed with its trailing slash and is joined straight onto the value, so "ab" with
// "/prog/" gives "/prog/ab". Backslashes are turned into slashes before the absolute check, which
// is why "\\data\\b.ini" gets no folder in front.
TEST(ProgramSettings, RelativePathsGetTheProgramFolderInFront) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"setups/a.ini", "/prog/setups/a.ini"},
      {"setups\\a.ini", "/prog/setups/a.ini"},  // a backslash counts as '/'
      {"/data/b.ini", "/data/b.ini"},           // absolute
      {"\\data\\b.ini", "/data/b.ini"},         // absolute once normalised
      {"", ""},                                 // empty stays empty
      {"x", "x"},                               // a single character is left alone
      {"ab", "/prog/ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveProgramPath(c.value, "/prog/"), c.expected) << c.value;
  }
}

// This is the inverse of ResolveProgramPath for paths under the folder. The slash at the end of
// "/prog/" is part of the match: "/program/a.ini" shares "/prog" but has 'r' where the slash must
// be, so it is stored whole.
TEST(ProgramSettings, LastPathIsStoredRelativeOnlyInsideTheProgramFolder) {
  struct Case {
    const char* last_path;
    const char* stored;
  } cases[] = {
      {"/prog/setups/a.ini", "setups/a.ini"},
      {"/other/a.ini", "/other/a.ini"},
      {"/PROG/setups/a.ini", "/PROG/setups/a.ini"},  // letter case counts
      {"/program/a.ini", "/program/a.ini"},          // the folder must match whole
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredLastPath(c.last_path, "/prog/"), c.stored) << c.last_path;
  }
}

TEST(ProgramSettings, ReadsAndWritesBackRelativeToTheProgramFolder) {
  TempDir dir;
  // The slash is added here because program_folder is expected to end with one; the expected paths
  // below are plain concatenations.
  const std::string folder = dir.path() + "/";
  const std::string config =
      dir.Write("config.ini",
                "; kept as written\n[PATH]\nlast_path=setups\\a.ini\nhelp_path=doc/help.html\n"
                "export_path=/exports\nexport_raycast_path=/renders\n");
  ProgramSettings settings;
  settings.program_folder = folder;
  std::string raycast_path;
  // The callback gets the open IniFile, so a caller can read keys that ProgramSettings has no
  // field for in the same pass.
  ASSERT_EQ(ReadProgramSettings(settings, config,
                                [&](const IniFile& ini) {
                                  raycast_path = ini.ReadString("PATH", "export_raycast_path", "");
                                }),
            0);
  EXPECT_EQ(settings.last_path, folder + "setups/a.ini");
  EXPECT_EQ(settings.help_path, folder + "doc/help.html");
  EXPECT_EQ(settings.export_path, "/exports");
  EXPECT_EQ(raycast_path, "/renders");
  // A successful read leaves the file object in config_file. WriteProgramSettings takes no path
  // and depends on it, then resets it to null.
  ASSERT_NE(settings.config_file, nullptr);

  settings.export_path = "/new/exports";
  // The write callback returns a status, 0 for success, and its keys go out together with the
  // settings' own.
  EXPECT_EQ(WriteProgramSettings(settings,
                                 [](IniFile& ini) {
                                   return ini.WriteString("PATH", "export_raycast_path",
                                                          "/new/renders");
                                 }),
            0);
  EXPECT_EQ(settings.config_file, nullptr);
  // The whole text is compared, so the comment line and key order must survive. last_path comes
  // back with a forward slash because it is rebuilt from the resolved path, while help_path keeps
  // its relative form although the field holds the full one.
  EXPECT_EQ(ReadText(config),
            "; kept as written\n[PATH]\nlast_path=setups/a.ini\nhelp_path=doc/help.html\n"
            "export_path=/new/exports\nexport_raycast_path=/new/renders\n");
}

TEST(ProgramSettings, LinesChangedWhileTheProgramRunsAreKept) {
  TempDir dir;
  const std::string config =
      dir.Write("config.ini", "[PATH]\nlast_path=a.ini\nhelp_path=old.html\n");
  ProgramSettings settings;
  settings.program_folder = dir.path() + "/";
  ASSERT_EQ(ReadProgramSettings(settings, config), 0);
  // The old value stays in memory, so finding new.html in the file at the end proves that writing
  // does not put help_path back.
  EXPECT_EQ(settings.help_path, dir.path() + "/old.html");
  // Edited by hand after the start: the new help path and a new section stay.
  dir.Write("config.ini", "[PATH]\nlast_path=a.ini\nhelp_path=new.html\n[OTHER]\nx=1\n");
  settings.last_path = dir.path() + "/b.ini";
  EXPECT_EQ(WriteProgramSettings(settings), 0);
  // The edited text is the base for the write, not the text read at the start. export_path was
  // absent and is added with an empty value at the end of [PATH], ahead of [OTHER].
  EXPECT_EQ(ReadText(config),
            "[PATH]\nlast_path=b.ini\nhelp_path=new.html\nexport_path=\n[OTHER]\nx=1\n");
}

TEST(ProgramSettings, LastPathOutsideTheFolderIsWrittenWhole) {
  TempDir dir;
  const std::string config = dir.Write("config.ini", "[PATH]\nlast_path=/elsewhere/s.ini\n");
  ProgramSettings settings;
  settings.program_folder = dir.path() + "/";
  ASSERT_EQ(ReadProgramSettings(settings, config), 0);
  EXPECT_EQ(settings.last_path, "/elsewhere/s.ini");
  // Keys absent from the file read as empty, and an empty path gets no program folder in front.
  EXPECT_EQ(settings.help_path, "");
  EXPECT_EQ(settings.export_path, "");
  EXPECT_EQ(WriteProgramSettings(settings), 0);
  // A fresh IniFile checks what reached the disk. The "?" default tells a missing key from one
  // stored empty, so the export_path check proves the key was written.
  IniFile ini(config);
  EXPECT_EQ(ini.ReadString("PATH", "last_path", "?"), "/elsewhere/s.ini");
  EXPECT_EQ(ini.ReadString("PATH", "export_path", "?"), "");
}

TEST(ProgramSettings, AMissingFileIsNeitherReadNorCreated) {
  TempDir dir;
  ProgramSettings settings;
  settings.program_folder = dir.path() + "/";
  settings.last_path = "";
  bool more_read = false;
  EXPECT_NE(ReadProgramSettings(settings, dir.File("config.ini"),
                                [&](const IniFile&) { more_read = true; }),
            0);
  EXPECT_FALSE(more_read);
  EXPECT_EQ(settings.config_file, nullptr);
  // A non-empty last_path gives the write something to store, so the missing file is not explained
  // by there being nothing to save.
  settings.last_path = dir.File("a.ini");
  bool more_written = false;
  // With config_file null the write counts as a success: it returns 0 without running the
  // callback.
  EXPECT_EQ(WriteProgramSettings(settings,
                                 [&](IniFile&) {
                                   more_written = true;
                                   return 0;
                                 }),
            0);
  EXPECT_FALSE(more_written);
  EXPECT_FALSE(FileExists(dir.File("config.ini")));
}

// SetupSaveName appends .ini unless the name already ends in it, in either letter case, so "a.txt"
// becomes "a.txt.ini". ImageSaveName adds .bmp only when the file name has no extension, so
// "slice.png" stays.
TEST(ProgramSettings, DialogNameRules) {
  EXPECT_EQ(SetupSaveName("/d/setup"), "/d/setup.ini");
  EXPECT_EQ(SetupSaveName("/d/SETUP.INI"), "/d/SETUP.INI");
  EXPECT_EQ(SetupSaveName("/d/a.txt"), "/d/a.txt.ini");
  EXPECT_EQ(SetupSaveName("/d.x/a"), "/d.x/a.ini");  // a dot in the folder is no extension

  EXPECT_EQ(ImageSaveName("/d/slice"), "/d/slice.bmp");
  EXPECT_EQ(ImageSaveName("/d/slice.png"), "/d/slice.png");
  EXPECT_EQ(ImageSaveName("/d.x/slice"), "/d.x/slice.bmp");

  EXPECT_EQ(ExportPrefixFor("/out/vol.bmp", "/prog/"), "/out/vol");
  EXPECT_EQ(ExportPrefixFor("/out/vol", "/prog/"), "/out/vol");
  // Only the last extension is cut off, and the dot must be in the file name: "/out.d/vol" stays
  // whole. Relative names also get the program folder in front.
  EXPECT_EQ(ExportPrefixFor("/out/vol.a.bmp", "/prog/"), "/out/vol.a");
  EXPECT_EQ(ExportPrefixFor("out/vol.bmp", "/prog/"), "/prog/out/vol");
  EXPECT_EQ(ExportPrefixFor("/out.d/vol", "/prog/"), "/out.d/vol");

  EXPECT_EQ(ExportFolderOf("/out/sub/vol.bmp"), "/out/sub");
  // For a file directly under the root the slash is kept; cutting it as for "/out/sub" would leave
  // an empty folder.
  EXPECT_EQ(ExportFolderOf("/vol.bmp"), "/");
}

}  // namespace
}  // namespace varnock
