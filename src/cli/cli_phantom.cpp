// varnock-cli phantom: writes a demo scan of a Shepp-Logan head phantom.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_app.h"
#include "cli/options.h"
#include "engine/phantom.h"

namespace varnock {
namespace {

// Registers the phantom subcommand and carries it out. AddPhantomCommand binds each option to a
// field of one shared PhantomArgs, and the command's run function later hands a copy of it to
// RunPhantom. That function derives the last fields, refuses combinations the single options
// cannot check, and leaves the scan itself to WritePhantomScan. The exit code is 2 for refused
// options, 1 when writing fails and 0 on success.
constexpr const char* kUsage =
    "phantom OUTDIR [--size S] [--count K] [--width W] [--height H] [--supersample N] "
    "[--format bmp|tiff16] [--flat-dark] [--noise] [--seed S] [--arc DEG] [--detector-offset F]"
    " [--axis-shift PIXELS] [--tilt DEG]";

// Format and seed are plain ints because the option helpers store into ints; RunPhantom converts
// both into their PhantomOptions fields, so those fields are not current before it runs.
struct PhantomArgs {
  std::string out_dir;
  PhantomOptions options;
  int format = 0;  // 0 bmp, 1 tiff16
  int seed = 1;
};

// Takes its arguments by value, so the conversions below change a copy and not the parsed values
// the command still holds.
int RunPhantom(PhantomArgs args) {
  args.options.tiff16 = args.format == 1;
  args.options.seed = static_cast<uint32_t>(args.seed);
  // Relies on tiff16 having been derived from the format just above; tested earlier, it would not
  // reflect --format.
  if ((args.options.flat_dark || args.options.noise) && !args.options.tiff16) {
    std::fprintf(stderr, "varnock-cli phantom: --flat-dark and --noise need --format tiff16\n");
    return 2;
  }
  // Written as a negated <= so that a NaN, which fails every comparison, is refused as well. With
  // a width of 128 the shift may run from -64 to 64, both ends included.
  if (!(std::fabs(args.options.axis_shift) <= args.options.width * 0.5) ||
      !(std::fabs(args.options.tilt) <= 10.0)) {
    std::fprintf(stderr,
                 "varnock-cli phantom: --axis-shift takes -W/2..W/2 pixels, --tilt -10..10 "
                 "degrees\n");
    return 2;
  }
  std::string error;
  if (WritePhantomScan(args.out_dir, args.options, &error) != 0) {
    std::fprintf(stderr, "varnock-cli phantom: %s\n", error.c_str());
    return 1;
  }
  const PhantomOptions& o = args.options;
  const char* dir = args.out_dir.c_str();
  std::fprintf(stderr,
               "wrote %s/setup.ini, %d projections of %dx%d in %s/projections and the %d^3 "
               "ground truth %s/ground_truth.raw\n",
               dir, o.projection_count, o.width, o.height, dir, o.volume_size, dir);
  return 0;
}

}  // namespace

CliCommand AddPhantomCommand(CLI::App& cli) {
  // The options write through pointers into this object after this function has returned; the run
  // lambda's copy of the shared_ptr keeps it alive.
  auto args = std::make_shared<PhantomArgs>();
  PhantomOptions& o = args->options;
  CliCommand command;
  command.app =
      cli.add_subcommand("phantom", "Writes a demo scan of a 3D Shepp-Logan head with its setup");
  CLI::App* app = command.app;
  app->footer(
      "Writes OUTDIR/projections/proj_0000.bmp ... (8-bit grey BMP, cone-beam projections\n"
      "over one full turn, computed analytically), OUTDIR/setup.ini, which reconstructs them,\n"
      "and the ground truth OUTDIR/ground_truth.raw (N^3 int32 little-endian, x fastest, then\n"
      "y, then z).");
  app->add_option("OUTDIR", args->out_dir, "folder to write the scan into (made when missing)")
      ->type_name("")
      ->required();
  AddIntOption(app, "--size", &o.volume_size, "S", 1, 1024,
               "volume edge N: vol_size and the truth's size (default 128)");
  AddIntOption(app, "--count", &o.projection_count, "K", 1, 1024,
               "number of projections over the full turn (default 180)");
  AddIntOption(app, "--width", &o.width, "W", 2, 4096, "projection width in pixels (default 128)");
  AddIntOption(app, "--height", &o.height, "H", 2, 4096,
               "projection height in pixels (default 128)");
  AddIntOption(app, "--supersample", &o.supersample, "N", 1, 16,
               "rays per pixel along each axis, averaged (default 3)");
  // The order of the names must match the numbers in PhantomArgs::format, since RunPhantom takes 1
  // to mean tiff16.
  AddChoiceOption(app, "--format", &args->format, {"bmp", "tiff16"},
                  "projection files: 8-bit BMP (default) or 16-bit TIFF");
  AddFlag(app, "--flat-dark", &o.flat_dark,
          "tiff16: detector counts with flat and dark fields (CORRECTION section)");
  AddFlag(app, "--noise", &o.noise, "tiff16: photon and read noise, the same for the same seed");
  // The upper limit is the largest 32-bit int, and negative seeds are excluded, so the cast to
  // uint32_t keeps the value.
  AddIntOption(app, "--seed", &args->seed, "S", 0, 2147483647, "seed of the noise (default 1)");
  AddRealOption(app, "--arc", &o.arc, "DEG",
                "projections spread over this arc (default 360; less: a short scan)");
  AddRealOption(app, "--detector-offset", &o.detector_offset, "F",
                "lateral detector shift as proj_shift_u, a fraction of its width (default 0)");
  // The limit depends on --width, which may come later on the command line, so RunPhantom checks
  // it once parsing is over.
  AddRealOption(app, "--axis-shift", &o.axis_shift, "PIXELS",
                "the scan's axis shift as proj_shift_u x width, |PIXELS| <= W / 2, left out of "
                "the setup (default 0)");
  AddRealOption(app, "--tilt", &o.tilt, "DEG",
                "the scan's axis tilt as angle_w_dev, -10..10, left out of the setup (default 0)");
  command.usage = kUsage;
  command.run = [args] { return RunPhantom(*args); };
  // Nothing of the scan is worth keeping half-written: a signal ends it.
  command.stoppable = false;
  return command;
}

}  // namespace varnock
