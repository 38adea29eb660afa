// varnock-cli find-axis: load a setup and estimate where the rotation axis
// projects on the detector (proj_shift_u) and how it is tilted (angle_w_dev),
// printed with their uncertainties, and with --write saved into the setup
// file.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "core/job_control.h"
#include "engine/find_axis.h"
#include "platform/ini_file.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/setup_keys.h"

namespace varnock {
namespace {

constexpr const char* kUsage = "find-axis SETUP.ini [--threads N] [--write] [--keep-tilt]";
constexpr const char* kName = "find-axis";

struct FindAxisArgs {
  std::string setup_path;
  int threads = ProcessorCount();
  // Without --write the results are only printed and the setup file is left alone.
  bool write = false;
  bool keep_tilt = false;  // the shift alone, along the setup's angle_w_dev
};

// proj_shift_u (and angle_w_dev when the tilt was found) into the setup
// file: the keys' lines replaced in place, the file written once, atomically.
int WriteFound(const std::string& path, const AxisEstimate& found) {
  // Works on a copy, so the loaded setup in the engine data keeps its own shift and tilt.
  BackprojectionSetup values = GetEngineData().setup;
  values.proj_shift_u = static_cast<float>(found.shift_u);
  values.angle_w_dev = static_cast<float>(found.tilt_degrees);
  IniFile ini(path);
  // Holds the changes back until Flush, so that two keys lead to one write and a failure on either
  // key returns before anything reaches the file.
  ini.SetWriteThrough(false);
  const SetupKeyRecords records{&values, nullptr, nullptr, nullptr};
  int failed = WriteSetupKey(ini, records, "SETUP", "proj_shift_u");
  // The tilt line is touched only when a tilt was estimated; otherwise the file keeps its own
  // angle_w_dev, even though the copy above was given found.tilt_degrees.
  if (found.tilt_found && WriteSetupKey(ini, records, "SETUP", "angle_w_dev") != 0) failed = 1;
  if (failed != 0 || ini.Flush() != 0) {
    PrintMessage(kName, "cannot write " + path + " (the file is unchanged)");
    return 1;
  }
  std::fprintf(stderr, "%s written to %s\n",
               found.tilt_found ? "proj_shift_u and angle_w_dev" : "proj_shift_u", path.c_str());
  return 0;
}

// Loads, searches, prints and, if asked, saves. Each stage returns early on failure, so WriteFound
// is reached only with a finished estimate. The search result is 0 for success and 2 for a stop;
// any other value is a failure explained in error.
int RunFindAxis(const FindAxisArgs& args) {
  if (CheckLoadMemory(kName, args.setup_path) != 0) return 1;
  AxisEstimate found;
  int result = 0;
  std::string error;
  {
    // Lives only for the load and the search. Leaving the block, also through the early return,
    // closes the updating line before results or errors are printed.
    StderrStatusScope status;
    const int loaded = LoadSetup(kName, args.setup_path, args.threads);
    if (loaded != 0) return loaded;
    const ProjectionSet& set = GetEngineData().projections;
    FindAxisOptions options;
    options.threads = args.threads;
    options.tilt = !args.keep_tilt;
    // A line per tenth at most (the search reports from its workers).
    auto shown = std::make_shared<std::atomic<int>>(-1);
    options.progress = [shown](double f) {
      const int tenth = static_cast<int>(f * 10.0);
      // The exchange stores the new tenth and returns the old one in one step, so when two workers
      // both arrive with 0.37, tenth 3, only the first reports " 30%".
      if (shown->exchange(tenth) != tenth)
        ReportStatus(StringPrintf(" Finding the axis ... %3d%%", tenth * 10));
    };
    // Lets the search ask whether a stop was requested.
    options.stop = [] { return StopRequested() != 0; };
    result = FindAxis(GetEngineData().setup, AxisInputOf(set), options, &found, &error);
    // Reported while the sink is still installed; after the block this text would no longer reach
    // it.
    ReportStatus(result == 0   ? " Axis found!"
                 : result == 2 ? " Finding the axis stopped!"
                               : " Finding the axis failed!");
  }
  if (result == 2) return ReportInterrupted(kName, "while finding the axis", "nothing written");
  if (result != 0) {
    PrintMessage(kName, error);
    return 1;
  }
  const int width = GetEngineData().projections.width;
  // The uncertainty comes in pixels and is divided by the width to match proj_shift_u: 0.05 pixels
  // of 2000 is 0.000025. The axis column is the middle minus the shift, so a shift of 3 pixels
  // puts it at 997 and a negative shift puts it right of the middle.
  std::printf("proj_shift_u = %.6f +- %.6f  (%.3f +- %.3f pixels of %d; axis at column %.3f)\n",
              found.shift_u, found.shift_sigma / width, found.shift_pixels, found.shift_sigma,
              width, width * 0.5 - found.shift_pixels);
  if (found.tilt_found) {
    std::printf("angle_w_dev  = %.3f +- %.3f degrees\n", found.tilt_degrees, found.tilt_sigma);
  } else {
    // No uncertainty is printed here because the angle was not estimated; the words in brackets
    // tell whether that was requested or the estimate failed.
    std::printf("angle_w_dev  = %.3f degrees (the setup's; %s)\n", found.tilt_degrees,
                args.keep_tilt ? "kept" : "the tilt could not be estimated");
  }
  // Pushes the results out before WriteFound reports on stderr, so the order holds even when
  // stdout is buffered into a file or pipe.
  std::fflush(stdout);
  return args.write ? WriteFound(args.setup_path, found) : 0;
}

}  // namespace

CliCommand AddFindAxisCommand(CLI::App& cli) {
  // Owned jointly with the run callback, since parsing writes into these fields only after this
  // function has returned.
  auto args = std::make_shared<FindAxisArgs>();
  CliCommand command;
  command.app = cli.add_subcommand(
      "find-axis", "Loads a setup, estimates the rotation axis's detector column (proj_shift_u)");
  CLI::App* app = command.app;
  app->footer(
      "A whole turn (offset detectors too): the axis line, shift and tilt, that mirrors the\n"
      "mean of the projections best. A shorter arc: every projection registered against its\n"
      "opposite views mirrored about a trial axis, in the detector rows of the focus's plane\n"
      "for the shift and in bands of rows above and below it for the tilt. Prints\n"
      "proj_shift_u and angle_w_dev with their uncertainties (the shift also in pixels).\n"
      "--write saves both into the setup file (those keys' lines alone are replaced; the file\n"
      "is written atomically); --keep-tilt finds the shift alone along the setup's angle_w_dev.");
  app->add_option("SETUP", args->setup_path, "setup file: projection images and scan geometry")
      ->type_name("")
      ->required();
  AddIntOption(app, "--threads", &args->threads, "N", 1, kMaxThreads,
               ThreadsHelp("filter and search workers"));
  AddFlag(app, "--write", &args->write, "save the found proj_shift_u and angle_w_dev into SETUP");
  AddFlag(app, "--keep-tilt", &args->keep_tilt,
          "take the setup's angle_w_dev as it is and find the shift alone");
  command.usage = kUsage;
  command.run = [args] { return RunFindAxis(*args); };
  return command;
}

}  // namespace varnock
