// Per-projection angles from a text file: one angle in degrees per line, in
// the file-name order of the projections (blank lines are skipped; "." or ","
// as decimal separator). The setup key SETUP angle_file names the file,
// relative to the setup file's folder.
#pragma once

#include <string>
#include <vector>

namespace varnock {

// Reads the angles of `file`. With expected >= 0 the file must hold exactly
// that many. Returns 0, or 1 with a message naming the file and the problem
// in *why (cannot be read, a line that is not a number, too few or too many
// angles); *angles is then left as it was.
[[nodiscard]] int ReadAngleFile(const std::string& file, int expected, std::vector<double>* angles,
                                std::string* why);

// The angle file of the setup file `setup_path` checked before any loaded
// data is given up: 0 when the setup names no angle file or the file holds
// one angle for every image its path and mask match (at most the projection
// limit); otherwise 1 with the message in *why.
[[nodiscard]] int CheckSetupAngleFile(const std::string& setup_path, std::string* why);

// The path of angle_file for a setup file in setup_folder.
std::string AngleFilePath(const std::string& angle_file, const std::string& setup_folder);

}  // namespace varnock
