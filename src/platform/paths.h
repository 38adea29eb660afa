// Paths use '/'; a backslash read from a setup or config file is taken as '/';
// a path is absolute when it begins with '/'.
#pragma once

#include <string>

namespace varnock {

// Every backslash becomes '/'.
std::string NormalizeSeparators(std::string path);

// Resolves a relative buffer against folder (when folder is given), then
// appends name (when given) with exactly one '/' between.
// - folder: a buffer of more than one character that does not begin with '/'
//   becomes folder + '/' (unless folder ends in '/') + buffer. A buffer of zero
//   or one character ("" or ".") and an absolute one stay unchanged, and so
//   does every buffer when folder is empty (the working folder).
// - name: a '/' is appended unless the buffer already ends in one (an empty
//   buffer gets one), then name.
void JoinPath(std::string& buffer, const std::string* name, const std::string* folder);

// Folder part of a path including its final '/', or "" when there is none.
std::string FolderOf(const std::string& path);
// Part after the last '/'.
std::string FileNameOf(const std::string& path);

}  // namespace varnock
