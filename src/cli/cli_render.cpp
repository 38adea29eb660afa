// varnock-cli render: one raycast image of a volume, seen as the setup's
// RAYCASTER section describes the view, rendered by the render job exactly as
// the raycaster window has it rendered.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/render_once.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/system.h"

namespace varnock {
namespace {

// Renders one picture of a volume that is either reconstructed from a setup or read from a file.
// AddRenderCommand binds the options to a shared RenderArgs; RunRender then checks the chosen
// form, has ObtainVolume publish the volume, and calls RenderAndWrite, which reads that published
// volume's size and writes the files. The volume passes between these steps as shared state, not
// as an argument, so obtaining it has to come first. A failure ends the run with its own exit
// code, and an interruption is reported only after the picture is written.
constexpr const char* kUsage =
    "render (SETUP.ini [reconstruct options] | --volume RAW [--setup SETUP.ini]) --width W "
    "--height H [--threads N] [--bounds] [--axes] --out OUT24.bmp [--raw OUT] [--repeat N]";
constexpr int kMaxSide = 16384;
constexpr int kMaxRepeat = 100000;

struct RenderArgs {
  std::string setup_path;   // the SETUP form
  std::string volume_path;  // the --volume form
  std::string view_setup;   // --setup, with --volume
  ReconstructSettings settings;
  // Kept beside the parsed settings because the settings alone cannot show whether an option was
  // typed; FormError asks this object instead.
  ReconstructOptions reconstruct_options;
  int width = 0;
  int height = 0;
  // Starts at the machine's processor count, which stays in force when --threads is not given.
  int threads = ProcessorCount();
  bool bounds = false;
  bool axes = false;
  std::string out_path;
  std::string raw_path;
  int repeat = 0;  // timed frames of each kind after the picture; 0 = none
};

int Fail(const std::string& message) {
  PrintMessage("render", message);
  return 1;
}

// What is wrong with the choice of form ("" when nothing is).
std::string FormError(const RenderArgs& args) {
  // The two emptiness tests are equal when both paths are missing or both are given, so this one
  // comparison refuses both cases.
  if (args.setup_path.empty() == args.volume_path.empty()) {
    return "name either a SETUP to reconstruct or a --volume RAW";
  }
  if (!args.setup_path.empty() && !args.view_setup.empty()) {
    return "--setup goes with --volume (a SETUP gives its own view)";
  }
  // An empty name means that no reconstruct option was typed; otherwise the name goes into the
  // message.
  const std::string option = args.reconstruct_options.FirstGiven();
  if (!args.volume_path.empty() && !option.empty()) {
    return option + " applies to a SETUP, not to a --volume";
  }
  return std::string();
}

// Renders the published volume and writes the picture (and the raw values).
int RenderAndWrite(const RenderArgs& args, const std::string& view_setup) {
  int n = 0;
  {
    // The read lock covers only the copying of the size and is released at the end of this block,
    // so it is not held through the rendering and file writing below.
    VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly);
    n = Volume().size;
  }
  RenderView view;
  view.setup_path = view_setup;
  view.width = args.width;
  view.height = args.height;
  view.threads = args.threads;
  OneRender render;
  std::string error;
  // Has to succeed before anything else is asked of this object: the picture, the raw values, the
  // summary and the timed frames all come from it.
  if (render.Render(view, n, &error) != 0) return Fail(error);
  Rgb24Image image;
  if (render.Picture(args.bounds, args.axes, &image) != 0) return Fail("no image to show");
  std::string why;
  if (image.SaveBmp(args.out_path, &why) != 0)
    return Fail("cannot write " + args.out_path + ": " + why);
  // The BMP is already on disk here, so a failure gives exit code 1 but leaves the picture in
  // place.
  if (!args.raw_path.empty() && render.WriteRaw(args.raw_path, &why) != 0) {
    return Fail("cannot write " + args.raw_path + ": " + why);
  }
  // Goes to stderr, while the timings below go to stdout, so a caller that captures stdout gets
  // the medians without this line.
  std::fprintf(stderr, "%s, written to %s\n", render.Summary().c_str(), args.out_path.c_str());
  if (args.repeat > 0) {
    double full_ms = 0.0, view_ms = 0.0;
    // Timing runs last, so a failure here cannot cost the user the files already written, though
    // the exit code still becomes 1.
    if (render.Repeat(args.repeat, &full_ms, &view_ms, &error) != 0) return Fail(error);
    std::printf("full frame median %.1f ms, view-only frame median %.1f ms (%d frames)\n", full_ms,
                view_ms, args.repeat);
    std::fflush(stdout);
  }
  return 0;
}

int RunRender(const RenderArgs& args) {
  const std::string form_error = FormError(args);
  if (!form_error.empty()) return UsageError("render", kUsage, form_error);
  // The view comes from the setup that is reconstructed, or from --setup.
  const std::string view_setup = args.setup_path.empty() ? args.view_setup : args.setup_path;
  // Checked before the volume is obtained, so a mistyped path fails before a long reconstruction.
  // An empty path is allowed: it means --volume without --setup.
  if (!view_setup.empty() && !FileExists(view_setup))
    return Fail("setup file not found: " + view_setup);
  VolumeSource source;
  source.setup_path = args.setup_path;
  source.settings = args.settings;
  // Must follow the copy of the settings, which would otherwise overwrite it; this way the one
  // --threads value serves both the reconstruction and the rendering.
  source.settings.threads = args.threads;
  source.raw_path = args.volume_path;
  source.render_width = args.width;
  source.render_height = args.height;
  bool partial = false;
  {
    // The block ends the status output scope before rendering starts.
    StderrStatusScope status;
    const int obtained = ObtainVolume("render", source, &partial);
    if (obtained != 0) return obtained;
  }
  const int rendered = RenderAndWrite(args, view_setup);
  if (rendered != 0) return rendered;
  // A partial volume is tested first because a stop signal lies behind it too, and the second
  // message would hide that the picture is incomplete. The second test catches a signal that came
  // after the volume was complete.
  if (partial) return ReportInterrupted("render", "", "the picture shows the partial volume");
  if (StopSignal() != 0) return ReportInterrupted("render", "", "the picture was finished first");
  return 0;
}

}  // namespace

CliCommand AddRenderCommand(CLI::App& cli) {
  // Shared with the run lambda, because parsing fills these fields only after this function has
  // returned.
  auto args = std::make_shared<RenderArgs>();
  CliCommand command;
  command.app =
      cli.add_subcommand("render", "Renders one raycast image, as the raycaster window does");
  CLI::App* app = command.app;
  app->footer(
      "Forms:\n"
      "  varnock-cli render SETUP.ini [reconstruct options] [render options]\n"
      "  varnock-cli render --volume RAW [--setup SETUP.ini] [render options]\n"
      "The view (camera, clipping, pre-filter, ray mode, post-filter) is the setup's RAYCASTER\n"
      "section, with the raycaster window's clamps; without a setup, its defaults. A stop signal\n"
      "during the processing renders and writes the picture of the partial volume, says so and\n"
      "exits with 128 + the signal's number.");
  // Not marked as required, since --volume can take its place; FormError enforces that exactly one
  // of them is given.
  app->add_option(
         "SETUP", args->setup_path,
         "setup file (or a scanner file: *.xtekct, *.log) to reconstruct and take the view from")
      ->type_name("");
  AddPathOption(
      app, "--volume", &args->volume_path, "FILE",
      "volume file instead of SETUP: raw int32 (reconstruct --raw),\n.nrrd, .mha or .tif");
  AddPathOption(app, "--setup", &args->view_setup, "SETUP.ini",
                "with --volume: the setup whose RAYCASTER keys give the view");
  AddIntOption(app, "--width", &args->width, "W", 1, kMaxSide, "image width in pixels")->required();
  AddIntOption(app, "--height", &args->height, "H", 1, kMaxSide, "image height in pixels")
      ->required();
  AddIntOption(app, "--threads", &args->threads, "N", 1, kMaxThreads,
               ThreadsHelp("render and reconstruct workers"));
  AddFlag(app, "--bounds", &args->bounds, "draws the volume's bounding box");
  AddFlag(app, "--axes", &args->axes, "draws the axes");
  AddPathOption(app, "--out", &args->out_path, "OUT24.bmp", "the picture (24-bit BMP)")->required();
  AddPathOption(app, "--raw", &args->raw_path, "OUT",
                "writes the normalised image as int32, before the gamma table");
  // The smallest accepted value is 1, which leaves the default 0 free to mean that no timing was
  // asked for.
  AddIntOption(app, "--repeat", &args->repeat, "N", 1, kMaxRepeat,
               "after the picture, times N full frames (with the pre-filter pass) and N view-only "
               "frames (the camera turned one degree each) and prints their medians");
  args->reconstruct_options =
      AddReconstructOptions(app, &args->settings, "Reconstruct options (with SETUP)", false);
  command.usage = kUsage;
  command.run = [args] { return RunRender(*args); };
  return command;
}

}  // namespace varnock
