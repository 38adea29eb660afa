// varnock-cli reconstruct in a cluster run (mpirun -np K, K > 1): every
// process loads the setup, reconstructs its share of the volume's z planes
// and writes them into the one output file (cli/cluster_output.h). Progress
// and messages come from rank 0 only; a failure on any process ends the run
// on every process with rank 0's message, and no output file is left.
#pragma once

#include <string>

#include "cli/reconstruct_options.h"
#include "core/cluster.h"

namespace varnock {

struct ClusterReconstructArgs {
  std::string setup_path;
  ReconstructSettings settings;
  std::string raw_path;  // --raw
  std::string out_path;  // --out (.raw, .nrrd, .mha)
};

// Test hook point, asked by every process when its share is reconstructed,
// with its rank: fires, and that process fails ("failed by a test hook").
constexpr char kClusterReconstructedHook[] = "cluster.reconstructed";

// Collective. Returns 0 on every process, or non-zero on every process
// (1; 128 + the signal's number on a process that a stop signal ended).
[[nodiscard]] int RunClusterReconstruct(Cluster& cluster, const ClusterReconstructArgs& args);

}  // namespace varnock
