// The reader side of the commands: a setup loaded and reconstructed as the
// desktop program does it, or a raw volume file, published as the volume;
// each checked for memory first and answering stop signals.
#pragma once

#include <string>

#include "cli/memory_check.h"
#include "cli/reconstruct_options.h"

namespace varnock {

// The shape of a setup's scan and its volume edge, as the loading job will
// find them: the setup file is read (into the setup record, which the loading
// job reads again) and the header of its first image. false when the setup
// or its images cannot be found; the loading job then reports why.
bool PeekScan(const std::string& setup_path, ScanShape* scan, int* n, int* vol_mode);

// Checks that the projections of setup_path fit in memory: 0, or 1 after the
// message. A setup that cannot be peeked passes (its load will fail).
[[nodiscard]] int CheckLoadMemory(const char* command, const std::string& setup_path);

// Loads setup_path as the loading job does (filter workers: threads).
// Returns 0; or the exit code of a failure (1, the status text told why) or
// of a stop signal (a stopped load is not kept), after its message.
// run_method >= -1: the load is for one run of that method (-1: the
// setup's), and an FDK run's load makes no working images.
[[nodiscard]] int LoadSetup(const char* command, const std::string& setup_path, int threads,
                            int run_method = -2);

// Puts the command's settings into the loaded setup (mode, method,
// multisample, decimation, volume size).
void ApplyReconstructSettings(const ReconstructSettings& settings);

// Where a command's volume comes from, and what its view needs besides.
struct VolumeSource {
  std::string setup_path;  // reconstructed when not empty
  ReconstructSettings settings;
  std::string raw_path;  // read when setup_path is empty
  int render_width = 0;  // the render's image size (0: no render)
  int render_height = 0;
};

// Publishes the volume of source: the setup loaded and processed as the
// processing job does it (a stop signal ends the processing early, and the
// partial volume is published: *partial tells), or the raw volume file.
// Returns 0, or the exit code of a failure (1) or of a stop signal that left
// nothing to keep, after its message "varnock-cli COMMAND: ...".
[[nodiscard]] int ObtainVolume(const char* command, const VolumeSource& source, bool* partial);

// Writes the published volume as raw int32 values: 0, or 1 after the message.
[[nodiscard]] int WriteVolumeRaw(const char* command, const std::string& path);

}  // namespace varnock
