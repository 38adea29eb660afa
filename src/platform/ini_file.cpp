#include "platform/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace varnock {

namespace {

const char kBom[] = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string name;   // section name or key, trimmed
  std::string value;  // value of a key line, trimmed
};

// Reads one stored line (which may still carry its '\r' and, on the first
// line, a byte order mark).
ParsedLine ParseLine(const std::string& line, bool first) {
  ParsedLine parsed;
  size_t begin = 0, end = line.size();
  if (first && line.compare(0, 3, kBom) == 0) begin = 3;
  if (end > begin && line[end - 1] == '\r') --end;
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
  if (begin == end) return parsed;
  const char lead = line[begin];
  if (lead == ';' || lead == '#') return parsed;
  if (lead == '[') {
    const size_t close = line.find(']', begin + 1);
    if (close == std::string::npos || close >= end) return parsed;
    parsed.kind = LineKind::kSection;
    parsed.name = Trim(line, begin + 1, close);
    return parsed;
  }
  const size_t equals = line.find('=', begin);
  if (equals == std::string::npos || equals >= end) return parsed;
  parsed.name = Trim(line, begin, equals);
  if (parsed.name.empty()) return parsed;
  parsed.kind = LineKind::kKey;
  parsed.value = Trim(line, equals + 1, end);
  return parsed;
}

// A key or section name may not break the line structure.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A value may not break the line structure either, but only LF ends a line
// here: an LF, and a CR right before one, become blanks, and a lone CR is
// part of the value and kept. A read takes one CR at the end of a line as
// the line's own, so a value that ends in CR gets one more on a line that
// ends in LF alone (crlf false); a CRLF line adds its own.
std::string OneLineValue(const std::string& text, bool crlf) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      out[i] = ' ';
    } else if (out[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out[i] = ' ';
    }
  }
  if (!crlf && !out.empty() && out.back() == '\r') out += '\r';
  return out;
}

}  // namespace

IniFile::IniFile(const std::string& path) : path_(path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Missing: reads as empty and the first write creates it. Any other
    // reason (no permission on the folder, a file used as a folder) makes
    // the file unusable.
    ok_ = (errno == ENOENT);
    return;
  }
  std::string bytes;
  if (!S_ISREG(st.st_mode) || ReadWholeFile(path, &bytes) != 0) {
    ok_ = false;
    return;
  }
  const size_t first_newline = bytes.find('\n');
  crlf_ =
      first_newline != std::string::npos && first_newline > 0 && bytes[first_newline - 1] == '\r';
  final_newline_ = bytes.empty() || bytes.back() == '\n';
  size_t start = 0;
  while (start < bytes.size()) {
    size_t stop = bytes.find('\n', start);
    if (stop == std::string::npos) stop = bytes.size();
    lines_.push_back(bytes.substr(start, stop - start));
    start = stop + 1;
  }
}

bool IniFile::ReadString(const std::string& section, const std::string& key,
                         std::string* value) const {
  if (!ok_) return false;
  bool in_section = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    ParsedLine parsed = ParseLine(lines_[i], i == 0);
    if (parsed.kind == LineKind::kSection) {
      in_section = EqualNoCase(parsed.name, section);
    } else if (parsed.kind == LineKind::kKey && in_section && EqualNoCase(parsed.name, key)) {
      *value = std::move(parsed.value);
      return true;
    }
  }
  return false;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& default_value) const {
  std::string value;
  if (ReadString(section, key, &value)) return value;
  return default_value;
}

int IniFile::WriteString(const std::string& section, const std::string& key,
                         const std::string& value) {
  if (!ok_ || path_.empty()) return 1;
  const std::string clean_key = Trim(OneLine(key), 0, key.size());
  const std::string clean_section = Trim(OneLine(section), 0, section.size());
  if (clean_key.empty()) return 1;
  const std::string eol_cr = crlf_ ? "\r" : "";
  const std::string clean_value = OneLineValue(value, crlf_);
  std::string new_line = clean_key + "=" + clean_value;

  // Kept to undo the change when writing the file through fails.
  std::vector<std::string> old_lines;
  if (write_through_) old_lines = lines_;
  const bool old_final_newline = final_newline_;

  // Find the key's first line in any section of that name (the line reads
  // use), else the place after the last key line of the first such section.
  bool in_section = false;
  bool section_found = false;
  bool first_section_open = false;
  size_t insert_at = 0;
  bool replaced = false;
  for (size_t i = 0; i < lines_.size() && !replaced; ++i) {
    const ParsedLine parsed = ParseLine(lines_[i], i == 0);
    if (parsed.kind == LineKind::kSection) {
      in_section = EqualNoCase(parsed.name, clean_section);
      first_section_open = in_section && !section_found;
      if (first_section_open) {
        section_found = true;
        insert_at = i + 1;
      }
    } else if (parsed.kind == LineKind::kKey && in_section) {
      if (EqualNoCase(parsed.name, clean_key)) {
        const bool had_cr = !lines_[i].empty() && lines_[i].back() == '\r';
        // The key keeps its spelling from the file.
        std::string replacement =
            parsed.name + "=" + OneLineValue(value, had_cr) + (had_cr ? "\r" : "");
        if (i == 0 && lines_[i].compare(0, 3, kBom) == 0) replacement = kBom + replacement;
        lines_[i] = std::move(replacement);
        replaced = true;
      } else if (first_section_open) {
        insert_at = i + 1;
      }
    }
  }

  if (!replaced) {
    if (section_found) {
      if (insert_at == lines_.size()) final_newline_ = true;
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), new_line + eol_cr);
    } else {
      lines_.push_back("[" + clean_section + "]" + eol_cr);
      lines_.push_back(new_line + eol_cr);
      final_newline_ = true;
    }
  }

  if (write_through_ && Save() != 0) {
    lines_ = old_lines;
    final_newline_ = old_final_newline;
    return 1;
  }
  return 0;
}

int IniFile::Flush() const {
  if (!ok_ || path_.empty()) return 1;
  return Save();
}

int IniFile::Save() const {
  std::string bytes;
  size_t total = 0;
  for (const std::string& line : lines_) total += line.size() + 1;
  bytes.reserve(total);
  for (size_t i = 0; i < lines_.size(); ++i) {
    bytes += lines_[i];
    if (i + 1 < lines_.size() || final_newline_) bytes += '\n';
  }
  return WriteWholeFile(path_, bytes);
}

}  // namespace varnock
