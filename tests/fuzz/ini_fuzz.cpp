// INI reader and in-place writer.
// The input is "FILE\0SECTION\0KEY\0VALUE" (missing parts empty). FILE is
// read, KEY of SECTION is written with VALUE, and the written file is read
// again. Invariants: the write succeeds; a name that an INI line can hold
// reads back the value written (up to the blanks that reads trim); every
// other key reads as before; writing the same value again changes no byte.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string TrimBlanks(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasLineBreak(const std::string& text) {
  return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

// Names that a "[section]" or "key=value" line can carry as they are.
bool SectionFits(const std::string& name) {
  return name == TrimBlanks(name) && !HasLineBreak(name) && name.find(']') == std::string::npos;
}
bool KeyFits(const std::string& name) {
  return !name.empty() && name == TrimBlanks(name) && !HasLineBreak(name) &&
         name.find('=') == std::string::npos && name[0] != '[' && name[0] != ';' && name[0] != '#';
}

// Section and key names that appear in the file, roughly as a reader would
// see them (a probe that matches nothing simply reads the default).
struct Probe {
  std::string section, key;
};
std::vector<Probe> ProbesOf(const std::string& file) {
  std::vector<Probe> probes;
  std::string section;
  size_t start = 0;
  while (start <= file.size() && probes.size() < 64) {
    size_t stop = file.find('\n', start);
    if (stop == std::string::npos) stop = file.size();
    std::string line = TrimBlanks(file.substr(start, stop - start));
    if (!line.empty() && line.back() == '\r') line = TrimBlanks(line.substr(0, line.size() - 1));
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      if (close != std::string::npos) section = TrimBlanks(line.substr(1, close - 1));
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      probes.push_back({section, TrimBlanks(line.substr(0, equals))});
    }
    start = stop + 1;
  }
  return probes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    const size_t at = input.find('\0', start);
    if (at == std::string::npos) break;
    parts.push_back(input.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(input.substr(std::min(start, input.size())));
  parts.resize(4);
  const std::string& file = parts[0];
  const std::string& section = parts[1];
  const std::string& key = parts[2];
  const std::string& value = parts[3];

  const std::string path = PutFile("test.ini", file);
  const std::vector<Probe> probes = ProbesOf(file);
  const char kMissing[] = "\x01missing";
  std::vector<std::string> before;
  {
    IniFile ini(path);
    FUZZ_CHECK(ini.Ok());
    for (const Probe& p : probes) before.push_back(ini.ReadString(p.section, p.key, kMissing));
    const int written = ini.WriteString(section, key, value);
    // Only a key of nothing but blanks and line breaks is refused.
    FUZZ_CHECK((written == 0) == (key.find_first_not_of(" \t\r\n") != std::string::npos));
    if (written != 0) {
      FUZZ_CHECK(Slurp(path) == file);
      return 0;
    }
    // The object reads what the file will read.
    if (SectionFits(section) && KeyFits(key) && value.find('\n') == std::string::npos) {
      FUZZ_CHECK(ini.ReadString(section, key, kMissing) == TrimBlanks(value));
    }
  }
  const std::string after_write = Slurp(path);
  IniFile again(path);
  FUZZ_CHECK(again.Ok());
  const bool names_fit = SectionFits(section) && KeyFits(key);
  if (names_fit && value.find('\n') == std::string::npos) {
    FUZZ_CHECK(again.ReadString(section, key, kMissing) == TrimBlanks(value));
  }
  if (names_fit) {
    for (size_t i = 0; i < probes.size(); ++i) {
      if (SameNoCase(probes[i].section, section) && SameNoCase(probes[i].key, key)) continue;
      FUZZ_CHECK(again.ReadString(probes[i].section, probes[i].key, kMissing) == before[i]);
    }
    // Writing the value that is there already changes nothing.
    if (value.find('\n') == std::string::npos && value == TrimBlanks(value)) {
      FUZZ_CHECK(again.WriteString(section, key, value) == 0);
      FUZZ_CHECK(Slurp(path) == after_write);
    }
  }
  return 0;
}
