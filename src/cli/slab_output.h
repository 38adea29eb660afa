// reconstruct --max-memory: the volume reconstructed slab by slab within a
// memory budget and streamed into its files, for volumes larger than memory.
#pragma once

#include <cstdint>
#include <string>

#include "cli/reconstruct_options.h"

namespace varnock {

// "1G", "512M", "1.5G", "300000000", "64k": bytes, the suffixes K, M, G, T
// (powers of 1024, either case, an optional trailing B or iB). false for
// anything else or a size of 0.
bool ParseByteSize(const std::string& text, uint64_t* bytes);

// Test hook point, asked after each slab is written to the output files with
// the slab's number (0 first): when it fires, the write counts as failed.
constexpr char kCliSlabWrittenHook[] = "cli.slab_written";

// Test hook point, asked before each slab is written to the output files,
// with the slab's number (0 first), once its status text is out.
constexpr char kCliSlabWritingHook[] = "cli.slab_writing";

// Test hook point, asked with plane counts from the most the budget allows
// downwards: the slabs hold at most the first count for which it does not
// fire (so "fire-from:5" makes slabs of 4 planes at most on any budget).
constexpr char kCliSlabPlanesHook[] = "cli.slab_planes";

struct SlabOutputRequest {
  std::string setup_path;
  ReconstructSettings settings;
  uint64_t max_memory = 0;
  std::string raw_path;  // int32 display values, as --raw writes them
  std::string out_path;  // raw, NRRD or MetaImage, as --out writes it
};

// Loads the setup and reconstructs it in as many slabs as the budget needs,
// each file written through a temporary name and put in place only once
// complete. Returns 0, or the exit code of a failure (1) or of a stop
// signal (no file is then written), after its message.
[[nodiscard]] int ReconstructInSlabs(const char* command, const SlabOutputRequest& request);

}  // namespace varnock
