// Raw volume files: N^3 signed 32-bit little-endian values, plane after plane,
// row after row (x fastest), as the command-line tool writes them. Reading one
// publishes it as the volume, the way a processing job publishes a snapshot.
#pragma once

#include <string>

namespace varnock {

// The edge N of the raw volume file at path, from its size alone (nothing is
// read): 0, or 1 with a message in *error for a missing or unreadable file or
// a size that is not N^3 32-bit values.
[[nodiscard]] int RawVolumeEdge(const std::string& path, int* n, std::string* error);

// Reads path and publishes it under the volume lock. Values outside the
// published range 0..256 are normalised first, as every publication does.
// Returns 0, or 1 with a message in *error: a missing or unreadable file or a
// size that is not N^3 32-bit values (refused before anything is read) leaves
// the volume as it was; without memory for the new volume no volume remains
// (as after a failed resize).
[[nodiscard]] int PublishRawVolume(const std::string& path, std::string* error);

}  // namespace varnock
