// Helpers shared by the fuzz harnesses: a scratch folder for the readers that
// take a path, and a check that ends the run (a finding) when an invariant of
// a reader does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace varnock::fuzz {

// Ends the run with the failed condition: libFuzzer saves the input as a
// crash, the corpus replay test fails.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A folder of this process below the temporary folder, made on first use and
// removed with its contents when the process ends. Ends with '/'.
const std::string& ScratchFolder();

// Writes bytes over ScratchFolder() + name and returns the full path.
std::string PutFile(const std::string& name, const uint8_t* data, size_t size);
std::string PutFile(const std::string& name, const std::string& bytes);

// Removes every file in the scratch folder (not the folder itself).
void ClearScratchFolder();

// The whole file, or "" when it cannot be read.
std::string Slurp(const std::string& path);

// Splits fuzz input into parts at a separator line "\n--\n" (at most
// max_parts; the last part takes the rest).
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t max_parts);

}  // namespace varnock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
