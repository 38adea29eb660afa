// varnock-cli filter: load a setup as the loading job does and write the
// filtered working images.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/status_sink.h"
#include "cli/volume_source.h"
#include "platform/raw_file.h"
#include "platform/system.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr const char* kUsage = "filter SETUP.ini [--threads N] --raw OUT";

struct FilterArgs {
  std::string setup_path;
  int threads = ProcessorCount();
  std::string raw_path;
};

// The filtered images of the loaded set: projections in name order, each
// height x width with row 0 first.
int WriteFiltered(const std::string& path) {
  const ProjectionSet& set = GetEngineData().projections;
  // Widened before multiplying because the sizes are int: 1200 images of 2000 x 2000 make
  // 4,800,000,000 values, beyond a 32-bit int.
  const size_t pixels = static_cast<size_t>(set.width) * set.height;
  std::vector<int16_t> out(pixels * static_cast<size_t>(set.count));
  for (int i = 0; i < set.count; ++i) {
    // Image i starts at pixels * i, so with 2000 x 2000 images number 2 starts at value 8,000,000.
    // The whole set is gathered in a second buffer so that it goes out in a single write.
    std::copy(set.filtered_image[i], set.filtered_image[i] + pixels, out.begin() + pixels * i);
  }
  std::string why;
  if (WriteRawInt16(path, out.data(), out.size(), &why) != 0) {
    PrintMessage("filter", "cannot write " + path + ": " + why);
    return 1;
  }
  std::fprintf(stderr, "%d projections of %d x %d written to %s\n", set.count, set.width,
               set.height, path.c_str());
  return 0;
}

// The memory check comes before the load, and a non-zero load result is passed on unchanged as the
// command's result, with no output file written.
int RunFilter(const FilterArgs& args) {
  if (CheckLoadMemory("filter", args.setup_path) != 0) return 1;
  {
    // The inner block ends the status display before the filtered images are written, so an
    // updating terminal line is closed first and the final message starts on a line of its own.
    StderrStatusScope status;
    const int loaded = LoadSetup("filter", args.setup_path, args.threads);
    if (loaded != 0) return loaded;
  }
  return WriteFiltered(args.raw_path);
}

}  // namespace

CliCommand AddFilterCommand(CLI::App& cli) {
  // Shared because the parser keeps pointers to these fields and fills them after this function
  // has returned; the copy held by the run callback keeps them alive until then.
  auto args = std::make_shared<FilterArgs>();
  CliCommand command;
  command.app =
      cli.add_subcommand("filter", "Loads a setup, writes its filtered projections (int16)");
  CLI::App* app = command.app;
  app->footer(
      "Loads the setup as the program does (images, pre-filter, filter) and writes the "
      "filtered\nworking images as int16 little-endian: the projections in name order, each "
      "height x width\nwith row 0 first. A stop signal while loading writes nothing.");
  app->add_option(
         "SETUP", args->setup_path,
         "setup file (or a scanner file: *.xtekct, *.log): projection images and scan geometry")
      ->type_name("")
      ->required();
  AddIntOption(app, "--threads", &args->threads, "N", 1, kMaxThreads,
               ThreadsHelp("filter workers"));
  AddPathOption(app, "--raw", &args->raw_path, "OUT", "file for the filtered images")->required();
  command.usage = kUsage;
  // The arguments are dereferenced when the command runs, so it sees the parsed values and not the
  // defaults.
  command.run = [args] { return RunFilter(*args); };
  return command;
}

}  // namespace varnock
