// A plain INI file: "[section]" header lines and "key=value" lines. Section
// and key names compare case-insensitively. A write replaces the key's line in
// place (or adds the key at the end of its section, or adds the section at the
// end of the file), leaves every other line exactly as it was, and writes the
// file through at once.
#pragma once

#include <string>
#include <vector>

namespace varnock {

class IniFile {
 public:
  IniFile() = default;
  // Reads path. A missing file reads as empty (and is created by the first
  // write); a path that exists but cannot be read as a file (a folder, no
  // permission) makes Ok() false and every read give its default.
  explicit IniFile(const std::string& path);

  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }

  // The value with surrounding blanks removed; false when the key is missing.
  bool ReadString(const std::string& section, const std::string& key, std::string* value) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

  // Returns false when the file could not be written.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);

 private:
  bool Save() const;

  std::string path_;
  bool ok_ = true;
  bool crlf_ = false;
  bool final_newline_ = true;
  std::vector<std::string> lines_;
};

}  // namespace varnock
