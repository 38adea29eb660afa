// varnock-cli slice: the slice image and the slice orientation image of a
// volume, as the main window's slice viewer draws them.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "platform/image.h"
#include "setup/slice_state.h"
#include "viewing/slice_renderer.h"

namespace varnock {
namespace {

// Draws a slice of a volume and the matching orientation picture into two BMP files.
// AddSliceCommand binds the options to a shared SliceArgs, RunSlice checks the form and has
// ObtainVolume publish the volume, and DrawAndWrite renders from it. Slice gamma and threshold are
// shared state outside the arguments: a reconstruction sets them from the setup, and typed options
// replace them afterwards, so drawing must follow obtaining. An interruption is reported only once
// both pictures are written.
constexpr const char* kUsage =
    "slice (SETUP.ini [reconstruct options] | --volume FILE) --offset O --angle A [--main-axis] "
    "[--gamma G] [--treshold T] --slice OUT8.bmp --orientation OUT24.bmp";

struct SliceArgs {
  std::string setup_path;
  std::string volume_path;
  ReconstructSettings settings;
  ReconstructOptions reconstruct_options;
  int offset = 0;
  int angle = 0;
  bool main_axis = false;
  double gamma = 1.0;
  // Kept so that DrawAndWrite can ask after parsing whether --gamma was typed. The value cannot
  // tell: a 1.0 may be the default or the user's choice, and only the latter may replace the
  // setup's gamma.
  CLI::Option* gamma_option = nullptr;
  int threshold = 0;
  // Serves the same purpose for the threshold, where 0 is both the default and a valid choice.
  CLI::Option* threshold_option = nullptr;
  std::string slice_path;
  std::string orientation_path;
};

int Fail(const std::string& message) {
  PrintMessage("slice", message);
  return 1;
}

// What is wrong with the choice of form ("" when nothing is).
std::string FormError(const SliceArgs& args) {
  // True when both paths are missing and also when both are given; exactly one must be set.
  if (args.setup_path.empty() == args.volume_path.empty()) {
    return "name either a SETUP to reconstruct or a --volume RAW";
  }
  const std::string option = args.reconstruct_options.FirstGiven();
  if (!args.volume_path.empty() && !option.empty()) {
    return option + " applies to a SETUP, not to a --volume";
  }
  return std::string();
}

// Draws both pictures of the published volume and writes them.
int DrawAndWrite(const SliceArgs& args) {
  // Reconstructing first reads the setup's slice gamma and threshold, which
  // the options may then replace; typed values out of range go to the nearer limit.
  if (args.gamma_option->count() > 0) {
    // A typed 7 becomes 5.0 and a typed 0.02 becomes 0.1; a value within the limits passes
    // unchanged.
    SetSliceGamma(args.gamma < 0.1 ? 0.1 : (args.gamma > 5.0 ? 5.0 : args.gamma));
  }
  // Passed on as typed, without limiting it here; the closing message reads the value back through
  // SliceThreshold().
  if (args.threshold_option->count() > 0) SetSliceThreshold(args.threshold);
  Indexed8Image slice;
  Rgb24Image orientation;
  const SliceResult result =
      RenderSlice(&slice, &orientation, args.offset, args.angle, args.main_axis);
  if (result == SliceResult::kNoVolume) return Fail("no volume to slice");
  // With the missing volume handled above, any other result short of kBoth means that the
  // orientation image was not made, and then neither file is written.
  if (result != SliceResult::kBoth) return Fail("not enough memory for the orientation image");
  std::string why;
  if (slice.SaveBmp(args.slice_path, &why) != 0)
    return Fail("cannot write " + args.slice_path + ": " + why);
  // The slice file is already written at this point and stays when this second one fails, so exit
  // code 1 does not mean that nothing was produced.
  if (orientation.SaveBmp(args.orientation_path, &why) != 0) {
    return Fail("cannot write " + args.orientation_path + ": " + why);
  }
  // Gamma and threshold are read back from the shared state, not from the arguments, so the
  // message shows the values in force, including those that came from the setup.
  std::fprintf(
      stderr,
      "slice %d x %d (offset %d, angle %d%s, treshold %d, gamma %.2f) written to %s and %s\n",
      slice.width, slice.height, args.offset, args.angle, args.main_axis ? ", main axis" : "",
      SliceThreshold(), SliceGamma(), args.slice_path.c_str(), args.orientation_path.c_str());
  return 0;
}

// Returns the first failure it meets: the usage error, then ObtainVolume's code, then that of
// DrawAndWrite. Only a run that wrote both pictures goes on to the interruption checks.
int RunSlice(const SliceArgs& args) {
  const std::string form_error = FormError(args);
  if (!form_error.empty()) return UsageError("slice", kUsage, form_error);
  VolumeSource source;
  source.setup_path = args.setup_path;
  source.settings = args.settings;
  source.raw_path = args.volume_path;
  bool partial = false;
  {
    StderrStatusScope status;
    const int obtained = ObtainVolume("slice", source, &partial);
    if (obtained != 0) return obtained;
  }
  const int drawn = DrawAndWrite(args);
  if (drawn != 0) return drawn;
  if (partial) return ReportInterrupted("slice", "", "the pictures show the partial volume");
  // Reached with a complete volume, so a signal seen here did not cut the data short; the run
  // still ends with the interruption's exit code.
  if (StopSignal() != 0) return ReportInterrupted("slice", "", "the pictures were finished first");
  return 0;
}

}  // namespace

CliCommand AddSliceCommand(CLI::App& cli) {
  // The option targets lie inside this object, and the run lambda shares its ownership, so it
  // outlives this function and is still valid when parsing and running happen.
  auto args = std::make_shared<SliceArgs>();
  CliCommand command;
  command.app =
      cli.add_subcommand("slice", "Draws a slice and its orientation picture (slice viewer)");
  CLI::App* app = command.app;
  app->footer(
      "Forms:\n"
      "  varnock-cli slice SETUP.ini [reconstruct options] [slice options]\n"
      "  varnock-cli slice --volume RAW [slice options]\n"
      "A SETUP is reconstructed first, with its own slice gamma and threshold; a stop signal\n"
      "during the processing draws and writes the pictures of the partial volume, says so and\n"
      "exits with 128 + the signal's number.");
  // Left optional because --volume is the alternative; the choice between them is checked in
  // FormError after parsing.
  app->add_option("SETUP", args->setup_path,
                  "setup file (or a scanner file: *.xtekct, *.log) to reconstruct (or --volume)")
      ->type_name("");
  AddPathOption(
      app, "--volume", &args->volume_path, "FILE",
      "volume file instead of SETUP: raw int32 (reconstruct --raw),\n.nrrd, .mha or .tif");
  // The returned object must be stored in the shared arguments, as FormError uses it to refuse
  // reconstruct options given together with --volume.
  args->reconstruct_options =
      AddReconstructOptions(app, &args->settings, "Reconstruct options (with SETUP)", true);
  AddIntOption(app, "--offset", &args->offset, "O",
               "distance of the slice from the centre in voxels (default 0)");
  AddIntOption(app, "--angle", &args->angle, "A", "angle of the slice in degrees (default 0)");
  AddFlag(app, "--main-axis", &args->main_axis, "main axis mode: the slice turns about x, not z");
  // The returned pointer has to be stored here and for the threshold below: DrawAndWrite calls
  // count() on both without a null check.
  args->gamma_option = AddRealOption(app, "--gamma", &args->gamma, "G",
                                     "slice gamma 0.1..5, clamped (default: the setup's, or 1)");
  args->threshold_option =
      AddIntOption(app, "--treshold", &args->threshold, "T",
                   "slice threshold 0..254, clamped (default: the setup's, 0)");
  AddPathOption(app, "--slice", &args->slice_path, "OUT8.bmp", "the slice picture (8-bit BMP)")
      ->required();
  AddPathOption(app, "--orientation", &args->orientation_path, "OUT24.bmp",
                "the orientation picture (24-bit BMP)")
      ->required();
  command.usage = kUsage;
  command.run = [args] { return RunSlice(*args); };
  return command;
}

}  // namespace varnock
