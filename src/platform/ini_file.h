// A plain INI file: "[section]" header lines and "key=value" lines. Section
// and key names compare case-insensitively. A write replaces the key's line in
// place (or adds the key at the end of its section, or adds the section at the
// end of the file), leaves every other line exactly as it was, and writes the
// file through at once.
//
// Details: keys and values are trimmed of blanks (spaces and tabs); lines
// whose first non-blank character is ';' or '#' are comments; a UTF-8 byte
// order mark before the first line is skipped (and kept). When a section or
// key appears twice, the first key line wins for reading and writing; a new
// key goes after the last key line of the first section of that name. The
// file's line ends (CRLF or LF, taken from its first line) are kept for the
// lines written. A replaced line keeps the key's spelling from the file.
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

  // Returns 0, or 1 when the file could not be written (the object then
  // stays as it was) or when Ok() is false: a file that could not be read is
  // never overwritten. Line breaks (LF, CRLF) in value become blanks; a lone CR
  // is kept.
  [[nodiscard]] int WriteString(const std::string& section, const std::string& key,
                                const std::string& value);

  // With write-through off, writes only change the lines held here until
  // Flush writes the file once (a whole setup is saved with one file write).
  void SetWriteThrough(bool on) { write_through_ = on; }
  // Writes the lines held here: 0, or 1 when the file could not be written
  // or could not be read in the first place.
  [[nodiscard]] int Flush() const;

 private:
  [[nodiscard]] int Save() const;

  std::string path_;
  bool ok_ = true;
  bool crlf_ = false;
  bool final_newline_ = true;
  bool write_through_ = true;
  std::vector<std::string> lines_;
};

}  // namespace varnock
