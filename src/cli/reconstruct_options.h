// The reconstruct options, one group shared by the reconstruct, slice and
// render commands: how a setup is loaded and backprojected.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace varnock {

struct ReconstructSettings {
  int threads = 1;      // filter and backprojection workers (the number of processors by default)
  int mode = -1;        // 0 ray, 1 voxel; -1 takes the setup's vol_mode
  int method = -1;      // 0 spec, 1 fdk, 2 sirt, 3 ossart, 4 cgls; -1 takes the setup's method
  int iterations = -1;  // iterative methods; -1 takes the setup's iterations
  int subsets = -1;     // OS-SART; -1 takes the setup's subsets
  int multisample = 1;  // rays per pixel along each axis ("Ray driven")
  int resampling = -1;  // 0 nearest, 1 linear; -1 not given
  int decimation = 1;   // every D-th projection
  int update_ms = 0;    // intermediate publications; 0 never
  int vol_size = 0;     // the volume edge for this run; 0 takes the setup's vol_size

  // The setup's multisample value: --resampling replaces --multisample
  // ("nearest" is a factor of 1, "linear" of 2).
  int Multisample() const { return resampling >= 0 ? resampling + 1 : multisample; }
};

// The options of the group as added to one command.
struct ReconstructOptions {
  std::vector<CLI::Option*> options;
  // The first of them given on the command line ("" when none was).
  std::string FirstGiven() const;
};

// Adds --threads (unless with_threads is false: render has a --threads of its
// own that serves both), --mode, --method, --multisample, --resampling, --decimation and
// --update-ms under the help heading `group`, bound to *settings, whose
// thread count starts as the number of processors.
ReconstructOptions AddReconstructOptions(CLI::App* app, ReconstructSettings* settings,
                                         const std::string& group, bool with_threads);

// The description of --threads for a command whose workers are named by what.
std::string ThreadsHelp(const std::string& what);

// The largest --threads accepted.
constexpr int kMaxThreads = 1024;

}  // namespace varnock
