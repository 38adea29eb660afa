/*
 * Moves the program's paths between the settings file and ProgramSettings, and adjusts file names
 * chosen in dialogs. Reading turns stored values into working paths and keeps the file open in
 * config_file. Writing depends on that open file, shortens last_path again and then drops the
 * file, so a second write without another read does nothing.
 */
#include "gui/model/program_settings.h"

#include <cctype>

#include "platform/files.h"
#include "platform/paths.h"

namespace varnock {
namespace {

const char kSection[] = "PATH";

}  // namespace

std::string StartFolder() {
  std::string folder = CurrentFolder();
  // StoredLastPath relies on this slash: with "/a/b/" as the folder, "/a/bc/x.ini" does not count
  // as lying inside it.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ResolveProgramPath(const std::string& value, const std::string& program_folder) {
  std::string path = NormalizeSeparators(value);
  JoinPath(path, nullptr, &program_folder);
  return path;
}

std::string StoredLastPath(const std::string& last_path, const std::string& program_folder) {
  // The inverse of ResolveProgramPath: with folder "/w/", "/w/s/a.ini" is stored as "s/a.ini".
  if (!program_folder.empty() && last_path.size() >= program_folder.size() &&
      last_path.compare(0, program_folder.size(), program_folder) == 0) {
    return last_path.substr(program_folder.size());
  }
  return last_path;
}

int ReadProgramSettings(ProgramSettings& settings, const std::string& path,
                        const std::function<void(const IniFile&)>& read_more) {
  // Dropped before the existence check, so that after a failed read no earlier file is left for
  // WriteProgramSettings to write to.
  settings.config_file.reset();
  if (!FileExists(path)) return 1;
  settings.config_file = std::make_unique<IniFile>(path);
  const IniFile& ini = *settings.config_file;
  settings.last_path =
      ResolveProgramPath(ini.ReadString(kSection, "last_path", ""), settings.program_folder);
  settings.help_path =
      ResolveProgramPath(ini.ReadString(kSection, "help_path", ""), settings.program_folder);
  settings.export_path = NormalizeSeparators(ini.ReadString(kSection, "export_path", ""));
  if (read_more) read_more(ini);
  return 0;
}

int WriteProgramSettings(ProgramSettings& settings,
                         const std::function<int(IniFile&)>& write_more) {
  if (!settings.config_file) return 0;
  // The file is read again first: every write replaces its key's line in the
  // file as it is now, so lines changed by hand while the program ran stay.
  IniFile ini(settings.config_file->Path());
  int result = 0;
  // A failed key is only noted in result; the remaining keys and write_more still get their turn.
  if (ini.WriteString(kSection, "last_path",
                      StoredLastPath(settings.last_path, settings.program_folder)) != 0) {
    result = 1;
  }
  if (ini.WriteString(kSection, "export_path", settings.export_path) != 0) result = 1;
  if (write_more && write_more(ini) != 0) result = 1;
  settings.config_file.reset();
  return result;
}

std::string ExtensionOf(const std::string& path) {
  const std::string name = FileNameOf(path);
  // The last dot counts, so "a.b.bmp" gives ".bmp".
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string WithoutExtension(const std::string& path) {
  const std::string ext = ExtensionOf(path);
  return path.substr(0, path.size() - ext.size());
}

std::string SetupSaveName(const std::string& chosen) {
  std::string ext = ExtensionOf(chosen);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which bytes outside ASCII can have.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".ini" ? chosen : chosen + ".ini";
}

std::string ImageSaveName(const std::string& chosen) {
  return ExtensionOf(chosen).empty() ? chosen + ".bmp" : chosen;
}

std::string ExportPrefixFor(const std::string& chosen, const std::string& program_folder) {
  std::string prefix = WithoutExtension(NormalizeSeparators(chosen));
  JoinPath(prefix, nullptr, &program_folder);
  return prefix;
}

std::string ExportFolderOf(const std::string& chosen) {
  std::string folder = FolderOf(NormalizeSeparators(chosen));
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace varnock
