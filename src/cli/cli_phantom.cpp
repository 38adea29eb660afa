// varnock-cli phantom: writes a demo scan of a Shepp-Logan head phantom.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/phantom.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

int PhantomCommand(const std::vector<std::string>& args) {
  PhantomOptions options;
  std::string out_dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    int* target = nullptr;
    if (arg == "--size") target = &options.volume_size;
    if (arg == "--count") target = &options.projection_count;
    if (arg == "--width") target = &options.width;
    if (arg == "--height") target = &options.height;
    if (arg == "--supersample") target = &options.supersample;
    if (arg == "--flat-dark" || arg == "--noise") {
      (arg == "--noise" ? options.noise : options.flat_dark) = true;
      continue;
    }
    if (arg == "--format" || arg == "--seed") {
      int seed = 0;
      if (i + 1 >= args.size() ||
          (arg == "--format" && args[i + 1] != "bmp" && args[i + 1] != "tiff16") ||
          (arg == "--seed" && (ParseInt(args[i + 1], &seed) != 0 || seed < 0))) {
        std::fprintf(stderr, "varnock-cli phantom: %s needs %s\n", arg.c_str(),
                     arg == "--format" ? "bmp or tiff16" : "a whole number of 0 or more");
        return 2;
      }
      if (arg == "--format") options.tiff16 = args[i + 1] == "tiff16";
      if (arg == "--seed") options.seed = static_cast<uint32_t>(seed);
      ++i;
      continue;
    }
    if (target) {
      if (i + 1 >= args.size() || ParseInt(args[i + 1], target) != 0) {
        std::fprintf(stderr, "varnock-cli phantom: %s needs a whole number\n", arg.c_str());
        return 2;
      }
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "varnock-cli phantom: unknown option %s\n", arg.c_str());
      return 2;
    } else if (out_dir.empty()) {
      out_dir = arg;
    } else {
      std::fprintf(stderr, "varnock-cli phantom: more than one output folder\n");
      return 2;
    }
  }
  if (out_dir.empty()) {
    std::fprintf(stderr,
                 "usage: varnock-cli phantom OUTDIR [--size S] [--count K] [--width W] "
                 "[--height H] [--supersample N] [--format bmp|tiff16] [--flat-dark] [--noise] "
                 "[--seed S]\n");
    return 2;
  }
  if ((options.flat_dark || options.noise) && !options.tiff16) {
    std::fprintf(stderr, "varnock-cli phantom: --flat-dark and --noise need --format tiff16\n");
    return 2;
  }
  if (options.supersample < 1 || options.supersample > 16) {
    std::fprintf(stderr, "varnock-cli phantom: --supersample must be 1..16\n");
    return 2;
  }
  std::string error;
  if (WritePhantomScan(out_dir, options, &error) != 0) {
    std::fprintf(stderr, "varnock-cli phantom: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "wrote %s/setup.ini, %d projections of %dx%d in %s/projections and the %d^3 "
               "ground truth %s/ground_truth.raw\n",
               out_dir.c_str(), options.projection_count, options.width, options.height,
               out_dir.c_str(), options.volume_size, out_dir.c_str());
  return 0;
}

CliCommand phantom_command(
    "phantom",
    "phantom OUTDIR [--size S=128] [--count K=180] [--width W=128] [--height H=128] "
    "[--supersample N=3] [--format bmp|tiff16] [--flat-dark] [--noise] [--seed S=1]: demo scan "
    "of a Shepp-Logan head with setup.ini and ground_truth.raw (tiff16: 16-bit TIFF "
    "projections, with --flat-dark as detector counts with flat and dark fields)",
    &PhantomCommand);

}  // namespace
}  // namespace varnock
