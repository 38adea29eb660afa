/*
 * Registers the command-line options that fill a ReconstructSettings and keeps their handles.
 * AddReconstructOptions binds each option to a field of the caller's struct, so that struct must
 * outlive the parsing. Parsing then writes only the fields whose options were given. Afterwards
 * FirstGiven asks the kept handles which option was used.
 */
#include "cli/reconstruct_options.h"

#include "cli/options.h"
#include "platform/system.h"

namespace varnock {

// Searches in the order of registration, not of typing: for "--decimation 2 --mode ray" it returns
// "--mode".
std::string ReconstructOptions::FirstGiven() const {
  for (const CLI::Option* option : options) {
    if (option->count() > 0) return option->get_name();
  }
  return std::string();
}

std::string ThreadsHelp(const std::string& what) {
  return what + " (default " + std::to_string(ProcessorCount()) + ": one per processor)";
}

ReconstructOptions AddReconstructOptions(CLI::App* app, ReconstructSettings* s,
                                         const std::string& group, bool with_threads) {
  // Set before parsing and even without --threads here, since an option that is not given leaves
  // its target alone.
  s->threads = ProcessorCount();
  ReconstructOptions added;
  if (with_threads) {
    added.options.push_back(AddIntOption(app, "--threads", &s->threads, "N", 1, kMaxThreads,
                                         ThreadsHelp("filter and backprojection workers")));
  }
  added.options.push_back(
      AddChoiceOption(app, "--mode", &s->mode, {"ray", "voxel"},
                      "ray driven or voxel driven (default: the setup's vol_mode)"));
  // The position of the word is the stored value ("fdk" gives 1, "cgls" gives 4), so reordering
  // the list would change what the settings mean.
  added.options.push_back(AddChoiceOption(
      app, "--method", &s->method, {"spec", "fdk", "sirt", "ossart", "cgls"},
      "spec: the live integer reconstruction; fdk: float FDK in\nattenuation units; "
      "sirt, ossart, cgls: iterative, in the same units\n"
      "(default: the setup's method)"));
  added.options.push_back(AddIntOption(
      app, "--iterations", &s->iterations, "K", 1, 100000,
      "iterative methods: iterations (default: the setup's iterations, else\nsirt 100, "
      "ossart 10, cgls 20)"));
  added.options.push_back(AddIntOption(app, "--subsets", &s->subsets, "S", 1, 1024,
                                       "ossart: ordered subsets (default: the setup's, else 10)"));
  added.options.push_back(AddIntOption(app, "--multisample", &s->multisample, "M", 1, 10,
                                       "ray mode: rays per pixel along each axis (default 1)"));
  // "linear" stores 1, which Multisample() turns into a factor of 2.
  added.options.push_back(
      AddChoiceOption(app, "--resampling", &s->resampling, {"nearest", "linear"},
                      "voxel mode: as --multisample 1 (nearest) or 2 (linear)"));
  added.options.push_back(AddIntOption(app, "--decimation", &s->decimation, "D", 1, 10,
                                       "use every D-th projection only (default 1)"));
  added.options.push_back(AddIntOption(app, "--update-ms", &s->update_ms, "MS", 0, 3600000,
                                       "intermediate volume every MS ms (default 0: never)"));
  for (CLI::Option* option : added.options) option->group(group);
  return added;
}

}  // namespace varnock
