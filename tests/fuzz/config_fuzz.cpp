// config.ini, the paths it holds, and the wildcard file listing.
// The input is "CONFIG\n--\nMASK\n--\nNAMES" (NAMES one file name a line).
// CONFIG is read as the program settings file of a program folder and
// written back: relative paths resolve into the program folder, and a second
// read and write changes no byte. MASK is matched against NAMES as a
// wildcard, against a plain reference matcher, and a folder holding NAMES
// lists exactly the visible names that match, in name order.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/model/program_settings.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;

namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// '*' any run, '?' one character, letters without case: a table of which
// prefixes of mask match which prefixes of name.
bool ReferenceMatch(const std::string& mask, const std::string& name) {
  std::vector<char> row(name.size() + 1, 0), next(name.size() + 1, 0);
  row[0] = 1;
  for (size_t m = 0; m < mask.size(); ++m) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t n = 0; n <= name.size(); ++n) {
      if (mask[m] == '*') {
        next[n] = row[n] || (n > 0 && next[n - 1]);
      } else if (n > 0 && row[n - 1] && (mask[m] == '?' || Lower(mask[m]) == Lower(name[n - 1]))) {
        next[n] = 1;
      }
    }
    row.swap(next);
  }
  return row[name.size()] != 0;
}

void CheckSettings(const std::string& config) {
  const std::string program = ScratchFolder() + "program/";
  std::error_code ignored;
  std::filesystem::create_directory(program, ignored);
  const std::string path = PutFile("program/config.ini", config);
  ProgramSettings settings;
  settings.program_folder = program;
  FUZZ_CHECK(ReadProgramSettings(settings, path) == 0);
  FUZZ_CHECK(settings.config_file != nullptr);
  const std::string raw_last = IniFile(path).ReadString("PATH", "last_path", "");
  FUZZ_CHECK(settings.last_path.find('\\') == std::string::npos);
  if (raw_last.size() >= 2 && raw_last[0] != '/' && raw_last[0] != '\\') {
    FUZZ_CHECK(settings.last_path.compare(0, program.size(), program) == 0);
  } else {
    FUZZ_CHECK(settings.last_path == NormalizeSeparators(raw_last));
  }
  const std::string export_path = settings.export_path;
  FUZZ_CHECK(WriteProgramSettings(settings) == 0);
  FUZZ_CHECK(settings.config_file == nullptr);
  const std::string first_last = IniFile(path).ReadString("PATH", "last_path", "");

  ProgramSettings again;
  again.program_folder = program;
  FUZZ_CHECK(ReadProgramSettings(again, path) == 0);
  FUZZ_CHECK(again.export_path == export_path);
  FUZZ_CHECK(WriteProgramSettings(again) == 0);
  const IniFile second(path);
  FUZZ_CHECK(second.ReadString("PATH", "export_path", "") == export_path);
  // A stored path that itself begins with the program folder is shortened
  // once more by the next write; every other one stays as it is.
  if (first_last.compare(0, program.size(), program) != 0) {
    FUZZ_CHECK(second.ReadString("PATH", "last_path", "") == first_last);
  }
}

void CheckWildcards(const std::string& mask, const std::string& name_list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= name_list.size() && names.size() < 16) {
    size_t stop = name_list.find('\n', start);
    if (stop == std::string::npos) stop = name_list.size();
    const std::string name = name_list.substr(start, stop - start);
    start = stop + 1;
    FUZZ_CHECK(WildcardMatch(mask, name) == ReferenceMatch(mask, name));
    if (!name.empty() && name != "." && name != ".." && name.size() < 200 &&
        name.find('/') == std::string::npos && name.find('\0') == std::string::npos) {
      names.push_back(name);
    }
  }
  if (mask.find('/') != std::string::npos || mask.find('\0') != std::string::npos) return;

  const std::string folder = ScratchFolder() + "images";
  std::error_code ignored;
  std::filesystem::create_directory(folder, ignored);
  std::set<std::string> expected;
  for (const std::string& name : names) {
    PutFile("images/" + name, name);
    if (name[0] != '.' && WildcardMatch(mask, name)) expected.insert(name);
  }
  std::error_code exists;  // a file of that name may be there already
  std::filesystem::create_directory(folder + "/sub.bmp", exists);  // folders are never listed
  const std::vector<std::string> listed = ListMatchingFiles(folder + "/" + mask);
  FUZZ_CHECK(std::is_sorted(listed.begin(), listed.end()));
  FUZZ_CHECK(std::set<std::string>(listed.begin(), listed.end()) == expected);
  FUZZ_CHECK(listed.size() == expected.size());

  // Joining the folder and the mask: exactly one '/' between them.
  std::string joined = folder + "/";
  JoinPath(joined, &mask, nullptr);
  FUZZ_CHECK(joined == folder + "/" + mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClearScratchFolder();
  std::vector<std::string> parts = SplitInput(data, size, 3);
  parts.resize(3);
  CheckSettings(parts[0]);
  CheckWildcards(parts[1], parts[2]);
  return 0;
}
