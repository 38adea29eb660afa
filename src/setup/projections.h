// Loading the projection images of a setup into the ProjectionSet.
#pragma once

#include <string>

namespace varnock {

// Loads the regular files of folder matching mask, sorted by name, as 8-bit
// intensity images. 0 when at least one projection was loaded, else 1.
[[nodiscard]] int LoadProjectionSet(const std::string& folder, const std::string& mask);
// Releases both image blocks; count, width and height become 0.
void FreeProjectionSet();

struct ProjectionSet;
// The lasting mark of a load that stopped at a file it could not read:
// "50 of 180 projections loaded: proj_0050.tif ..."; empty when the set holds
// every matching file.
std::string LoadStopMark(const ProjectionSet& set);

// Name order of the projections: byte by byte with letters upper-cased.
bool ProjectionNameLess(const std::string& a, const std::string& b);

}  // namespace varnock
