// The volume export job: the volume as numbered 8-bit BMP slices.
#pragma once

#include <functional>
#include <string>

namespace varnock {

// Writes prefix + "_%03d.bmp" for every z slice; posts ExportDone as its last
// act and returns its result (0 success, 1 a file could not be written). It
// never looks at the stop flag: the export always runs to its end.
[[nodiscard]] int ExportVolumeJob(const std::string& export_prefix);

// Asked before each file with the number of files written so far; true ends
// the export there, keeping the files written.
using ExportStopCheck = std::function<bool(int files_written)>;

// ExportVolumeJob with a way out, for the command-line tool, which ends its
// export on a stop signal: stop_here is asked before each file. Posts
// ExportDone and returns as ExportVolumeJob does (0 also when stopped).
[[nodiscard]] int ExportVolumeUntil(const std::string& export_prefix,
                                    const ExportStopCheck& stop_here);

}  // namespace varnock
