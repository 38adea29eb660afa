// Loading the projection images of a setup into the ProjectionSet.
#pragma once

#include <string>

namespace varnock {

// Loads the regular files of folder matching mask, sorted by name, as 8-bit
// intensity images. 0 when at least one projection was loaded, else 1.
[[nodiscard]] int LoadProjectionSet(const std::string& folder, const std::string& mask);
// Releases both image blocks; count, width and height become 0.
void FreeProjectionSet();

// Name order of the projections: byte by byte with letters upper-cased.
bool ProjectionNameLess(const std::string& a, const std::string& b);

}  // namespace varnock
