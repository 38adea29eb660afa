// The program settings file config.ini (section PATH) in the folder that was
// current when the program started, and the small path rules of the main
// window's dialogs. No Qt here, so the rules are tested without a window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ini_file.h"

namespace varnock {

struct ProgramSettings {
  // The working folder at start, ending with '/'.
  std::string program_folder;
  // The current setup file, absolute after reading.
  std::string last_path;
  // The help document, absolute after reading; never written back.
  std::string help_path;
  // Initial folder of the export and slice image dialogs, as read.
  std::string export_path;
  // The open settings file, present from reading to writing only when
  // config.ini existed; without it nothing is written at close.
  std::unique_ptr<IniFile> config_file;
};

// The working folder followed by '/'.
std::string StartFolder();

// A setting of two or more characters that does not begin with '/' is taken
// relative to program_folder. Backslashes count as '/'.
std::string ResolveProgramPath(const std::string& value, const std::string& program_folder);

// last_path as stored: the part after program_folder when it begins with the
// whole of it (byte for byte, case counts), else whole.
std::string StoredLastPath(const std::string& last_path, const std::string& program_folder);

// Opens path as the settings file and reads last_path, help_path and
// export_path; read_more (may be empty) then reads further keys from the open
// file; returns 0. A missing file reads nothing, leaves the values as they
// are, keeps config_file empty and returns 1. The file is never created.
[[nodiscard]] int ReadProgramSettings(ProgramSettings& settings, const std::string& path,
                                      const std::function<void(const IniFile&)>& read_more = {});

// Writes last_path and export_path, lets write_more add its keys (returning
// 0, or 1 when one could not be written), and closes the file. Does nothing
// when no settings file was opened. Returns 0, or 1 when a key could not be
// written.
[[nodiscard]] int WriteProgramSettings(ProgramSettings& settings,
                                       const std::function<int(IniFile&)>& write_more = {});

// Extension of the file-name part ("" without a dot), including the dot.
std::string ExtensionOf(const std::string& path);
// Everything before the last dot of the file-name part; a name without a dot
// stays whole.
std::string WithoutExtension(const std::string& path);

// "Save setup as": ".ini" appended unless the extension is ".ini" in any case.
std::string SetupSaveName(const std::string& chosen);
// Slice pictures: ".bmp" appended when the name has no extension.
std::string ImageSaveName(const std::string& chosen);

// The volume export prefix for the chosen file name: without its extension,
// and relative names (two or more characters, not beginning with '/') put
// behind program_folder.
std::string ExportPrefixFor(const std::string& chosen, const std::string& program_folder);

// The folder of a chosen file without the trailing '/' ("/" for the root).
std::string ExportFolderOf(const std::string& chosen);

}  // namespace varnock
