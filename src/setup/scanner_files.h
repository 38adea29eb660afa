// The geometry files of two lab scanner families, read as a setup:
//   - the X-Tek CT description (".xtekct": an INI file with an [XTekCT]
//     section), its angle list ("<Name>_ctdata.txt", "_ctdata.txt" or
//     "<Name>.ang" beside it) and its TIFF projections "<Name>_NNNN.tif";
//   - the SkyScan acquisition log (".log": INI sections [System],
//     [Acquisition], [Reconstruction]) with its TIFF or BMP projections
//     "<prefix><index>.tif|.bmp".
// Each becomes the values of a setup record (geometry, image folder and mask,
// the FDK method); the README has a table of every key's mapping and sign.
//
// Conventions of the mapping (pixels of the images as stored, column 0 left,
// row 0 top; the program's detector frame is that of engine/fdk.h):
//   - lengths stay in the file's millimetres;
//   - a horizontal offset is positive towards higher columns, a vertical one
//     towards row 0 (up);
//   - the rotation axis, where the file places it off the central ray, is
//     put on the program's central ray by shifting the detector (proj_shift_u
//     = -(axis column - width / 2) / width); that is exact for an axis on the
//     central ray and otherwise leaves the detector turned by
//     atan(axis offset / source-to-axis distance) about the vertical;
//   - the central ray's row moves the detector vertically (proj_shift_v),
//     which also puts the volume's centre that far off the central plane.
// A key that the program cannot honour, a missing key and keys that contradict
// each other or the images give a message that names the key; nothing is
// guessed.
#pragma once

#include <string>
#include <vector>

#include "setup/engine_data.h"

namespace varnock {

enum class ScannerFamily { kNone, kXtekCt, kSkyScanLog };

// By the file name's extension (".xtekct", ".log"; any letter case).
ScannerFamily ScannerFamilyOf(const std::string& path);
inline bool IsScannerFile(const std::string& path) {
  return ScannerFamilyOf(path) != ScannerFamily::kNone;
}

// A scanner file turned into setup values.
struct ScannerSetup {
  ScannerFamily family = ScannerFamily::kNone;
  // Every value of a setup record: the defaults of a setup file without keys
  // for the filters, slice viewer and raycaster, the scan's geometry, image
  // folder (absolute) and mask, method 1 (FDK).
  BackprojectionSetup setup;
  // The angle of every projection in file-name order, degrees, and where
  // they came from (an angle file's path, or empty for the description's
  // initial angle and step).
  std::vector<double> angles;
  std::string angle_file;
  // True when the angles are evenly spaced (each within 1 % of the step of
  // its place on the grid from the first to the last angle), so that
  // angle_initial and angle_step of `setup` give them. Otherwise the scan
  // needs the per-projection angle list of a setup: these angles, in this
  // order, and angle_initial / angle_step / angle_max hold only their first
  // angle, mean step and span.
  bool uniform_angles = true;
  // What the conversion approximated or changed, for the status text after
  // " Setup loaded!" (empty when nothing).
  std::string note;
};

// Reads and converts a scanner file: 0, or 1 with *message naming the file
// and the key (missing, contradictory, beyond the program's range, or a scan
// the program cannot reconstruct). Reads the description, the angle file and
// the first projection's header; lists the projection files.
[[nodiscard]] int ReadScannerFile(const std::string& path, ScannerSetup* scan,
                                  std::string* message);

// The one entry point for "a setup or a scanner file": a file of a scanner
// family is converted (ReadScannerFile) and, on success, put into the setup
// record, the slice viewer and the raycaster state as a setup file without
// those keys would put them; any other file is read as a setup file
// (ReadSetupFile with its folder). Does not touch setup_file or the
// projections, and writes nothing to disk. 0, with *note the conversion's
// note (empty for a setup file); or 1 with *message, the records untouched.
// Per-projection angles that are not evenly spaced become the record's
// angle_values (relative to angle_initial, as an angle file's are).
[[nodiscard]] int ReadSetupOrScanFile(const std::string& path, std::string* note,
                                      std::string* message);

// The same in two steps, for a caller that has to give up its loaded data
// between checking the new file and reading it (the loading job): Prepare
// reads and checks (the whole conversion of a scanner file; a setup file only
// has to be readable) and changes nothing; Apply puts it into the records.
struct PreparedSetup {
  bool scanner = false;
  ScannerSetup scan;
};
[[nodiscard]] int PrepareSetupOrScanFile(const std::string& path, PreparedSetup* prepared,
                                         std::string* message);
void ApplySetupOrScanFile(const std::string& path, const PreparedSetup& prepared,
                          std::string* note);

}  // namespace varnock
