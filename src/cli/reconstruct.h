// Loading and reconstructing a setup from the command line; shared by the
// reconstruct, slice and render commands.
#pragma once

#include <string>

#include "cli/cli_common.h"

namespace varnock {

struct ReconstructSettings {
  int threads = 1;       // filter and backprojection workers
  int mode = -1;         // 0 ray, 1 voxel; -1 takes the setup's vol_mode
  int method = -1;       // 0 spec, 1 fdk; -1 takes the setup's method
  int multisample = 1;   // "linear" resampling is 2
  int decimation = 1;
  int update_ms = 0;     // intermediate publications; 0 never
};

// Usage text of the reconstruct options.
extern const char* const kReconstructOptionsUsage;

// Reads --threads, --mode, --method, --multisample, --resampling, --decimation and
// --update-ms: 0, or 1 with *error set when a value is bad.
[[nodiscard]] int ReadReconstructOptions(CliOptions& options, ReconstructSettings* settings, std::string* error);

// Loads setup_path as the loading job does and processes it as the processing
// job does, into the published volume, with status texts on stderr. Returns 0,
// or the exit code of a failure (1; 130 when interrupted while loading).
// Ctrl+C stops the processing early and still publishes: *stopped tells.
[[nodiscard]] int LoadAndReconstruct(std::string setup_path, const ReconstructSettings& settings, bool* stopped);

// Publishes the volume that a viewing command works on: setup_path
// reconstructed when from_setup (a stopped run still publishes), otherwise the
// volume file (NRRD, MetaImage, TIFF or raw), whose failure is reported as "varnock-cli COMMAND: why".
// Returns 0 or the exit code of the failure.
[[nodiscard]] int ReconstructOrReadVolume(const char* command, bool from_setup, const std::string& setup_path,
                            const ReconstructSettings& settings, const std::string& raw_path);

}  // namespace varnock
