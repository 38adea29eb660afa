/*
 * Reads projection angles from a text file, one number per line, and checks a setup's angle file
 * against the number of projection files its path and mask match. Lines are trimmed, then parsed,
 * and the count is compared last. Failure returns 1 with the reason in why; the caller's list is
 * replaced only on success.
 */
#include "setup/angle_list.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The whole text as one finite number, "," taken as ".".
bool ParseAngle(std::string text, double* value) {
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would reject a good
  // number. "1,5" gives 1.5; "1,2,3" stops at the second point and fails the end test.
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

int ReadAngleFile(const std::string& file, int expected, std::vector<double>* angles,
                  std::string* why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "Angle file " + file + " cannot be read.";
    return 1;
  }
  std::vector<double> read;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const std::string text = Trimmed(line);
    // Blank lines add no angle but are still counted, so the reported line number matches the
    // file.
    if (text.empty()) continue;
    double value = 0.0;
    if (!ParseAngle(text, &value)) {
      *why = "Angle file " + file + ": line " + std::to_string(line_number) + " (\"" +
             text.substr(0, 40) + "\") is not a number.";
      return 1;
    }
    read.push_back(value);
  }
  // getline also stops on a read error, and a partial list must not pass as complete.
  if (in.bad()) {
    *why = "Angle file " + file + " cannot be read.";
    return 1;
  }
  // A negative expected turns the count check off; 0 accepts only a file without angles.
  if (expected >= 0 && static_cast<int64_t>(read.size()) != expected) {
    *why = "Angle file " + file + " holds " + std::to_string(read.size()) + " angles for " +
           std::to_string(expected) + " projections (" +
           (static_cast<int64_t>(read.size()) < expected ? "too few" : "too many") + ").";
    return 1;
  }
  *angles = std::move(read);
  return 0;
}

std::string AngleFilePath(const std::string& angle_file, const std::string& setup_folder) {
  std::string path = NormalizeSeparators(angle_file);
  JoinPath(path, nullptr, &setup_folder);
  return path;
}

int CheckSetupAngleFile(const std::string& setup_path, std::string* why) {
  const IniFile ini(setup_path);
  const std::string angle_file = ini.ReadString("SETUP", "angle_file", "");
  if (angle_file.empty()) return 0;
  const std::string folder = FolderOf(setup_path);
  std::string pattern = NormalizeSeparators(ini.ReadString("PATH", "path", ""));
  JoinPath(pattern, nullptr, &folder);
  const std::string mask = NormalizeSeparators(ini.ReadString("PATH", "mask", ""));
  JoinPath(pattern, &mask, nullptr);
  const size_t found = ListMatchingFiles(pattern).size();
  // Limited before narrowing to int: with more than kMaxProjections files found, the angle file
  // must hold exactly kMaxProjections angles.
  const int expected = static_cast<int>(std::min<size_t>(found, kMaxProjections));
  std::vector<double> angles;
  return ReadAngleFile(AngleFilePath(Trimmed(angle_file), folder), expected, &angles, why);
}

}  // namespace varnock
