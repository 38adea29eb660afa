// File system helpers: existence tests, copying, the working folder and the
// wildcard file listing used to find projection images.
#pragma once

#include <string>
#include <vector>

namespace varnock {

// True for an existing regular file (not a folder).
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Copies from over to (replacing it): 0, or 1 when anything failed.
[[nodiscard]] int CopyFileOver(const std::string& from, const std::string& to);

// The current working folder, without a trailing '/'.
std::string CurrentFolder();

// '*' matches any run of characters, '?' one character; letters compare
// case-insensitively (ASCII).
bool WildcardMatch(const std::string& mask, const std::string& name);

// pattern is a folder and a mask joined with '/' ("dir/*.bmp"). Returns the
// names (without folder) of the regular, non-hidden files of that folder whose
// names match the mask, in name order (byte order). A missing folder gives an
// empty list.
std::vector<std::string> ListMatchingFiles(const std::string& pattern);

// Whole file into memory: 0, or 1 when it cannot be read (missing, a
// folder, or larger than max_bytes).
[[nodiscard]] int ReadWholeFile(const std::string& path, std::string* bytes,
                                size_t max_bytes = size_t(1) << 31);
// Writes bytes over path: 0, or 1 on any failure.
[[nodiscard]] int WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace varnock
