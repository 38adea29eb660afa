// The volume export job: the volume as numbered 8-bit BMP slices.
#pragma once

#include <string>

namespace varnock {

// Writes prefix + "_%03d.bmp" for every z slice; posts ExportDone as its last
// act and returns its result (0 success, 1 a file could not be written).
[[nodiscard]] int ExportVolumeJob(const std::string& export_prefix);

}  // namespace varnock
