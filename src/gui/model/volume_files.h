// Volume files in the desktop program: "Open volume..." shows a volume file
// (NRRD, MetaImage, multi-page TIFF or raw) without a scan, and "Export
// volume as..." writes the volume in the format its file name asks for. Both
// run as jobs of the main window: progress on the status line, STOP ends
// them early with nothing changed, and they post their done event as their
// last act.
#pragma once

#include <string>

#include "core/job_control.h"

namespace varnock {

// The largest volume edge the window shows: the limit of the volume size edit.
constexpr int kLargestVolumeEdge = 400;

// The dialogs' filters ("description|patterns|..."); the export's in the
// order NRRD, MetaImage, TIFF, raw.
extern const char kVolumeExportFilter[];
extern const char kVolumeOpenFilter[];
// The open dialog of "Open scan...": setups and scanner geometry files.
extern const char kScanOpenFilter[];

// The file an export writes for the name chosen in the save dialog with the
// filter at filter_index selected: a name whose extension is a volume
// format's (.nrrd, .mha, .tif, .tiff, .raw, in any case) stays as it is,
// any other gets the selected filter's extension (head becomes head.nrrd,
// head.v2 head.v2.nrrd).
std::string VolumeExportName(const std::string& chosen, int filter_index);

// What the main window offers.
struct CommandStates {
  bool export_volume_as = false;  // "Export volume as...": a volume exists, no job runs
  bool open_volume = true;        // "Open volume...": no job runs
  // REFRESH and the projection viewer: not while the volume shown was opened
  // from a file (no projections are loaded then).
  bool projections = true;
  bool operator==(const CommandStates&) const = default;
};
CommandStates CommandStatesFor(bool volume_present, bool job_running, bool volume_from_file);

// The status text of an action that needs projections while a volume from a
// file is shown.
extern const char kNoProjectionsText[];

// What a volume job tells the window once it has ended (written on the job
// thread, read after the window has waited for it).
struct VolumeJobOutcome {
  std::string message;       // a failure, for a message box
  int edge = 0;              // opened: the volume's edge
  float voxel_side = 0.0f;   // opened: half the volume's extent (as proj_voxel_side)
  bool scan_closed = false;  // opened: the loaded scan was given up
};

// Results of both jobs, also their done events' values.
constexpr int kVolumeJobDone = 0;
constexpr int kVolumeJobFailed = 1;
constexpr int kVolumeJobStopped = 2;

// Reads the volume file at path (of any of the four formats; raw files as
// int32 cubes), then closes the loaded scan (offering to save its setup, as
// a load does) and publishes the volume. A file that
// cannot be read, is not a cube or is larger than kLargestVolumeEdge changes
// nothing. Posts VolumeOpenDone with its result.
[[nodiscard]] int OpenVolumeJob(const std::string& path, VolumeJobOutcome* outcome);

// Writes the published volume to path (the format from its extension, the
// geometry from voxel_side, as `reconstruct --out` does). Posts
// VolumeExportDone with its result.
[[nodiscard]] int ExportVolumeFileJob(const std::string& path, float voxel_side,
                                      VolumeJobOutcome* outcome);

}  // namespace varnock
