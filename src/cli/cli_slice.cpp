// varnock-cli slice: the slice image and the slice orientation image of a
// volume, as the main window's slice viewer draws them.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_common.h"
#include "cli/reconstruct.h"
#include "engine/volume.h"
#include "platform/image.h"
#include "setup/slice_state.h"
#include "viewing/slice_renderer.h"

namespace varnock {
namespace {

constexpr const char* kUsage =
    "slice (SETUP.ini [reconstruct options] | --volume FILE) --offset O --angle A [--main-axis] "
    "[--gamma G] [--treshold T] --slice OUT8.bmp --orientation OUT24.bmp";

int Fail(const std::string& message) {
  std::fprintf(stderr, "varnock-cli slice: %s\n", message.c_str());
  return 1;
}

int RunSlice(const std::vector<std::string>& args) {
  CliOptions options(args);
  const std::string volume_path = options.Text("volume");
  const int offset = options.Int("offset", 0);
  const int angle = options.Int("angle", 0);
  const bool main_axis = options.Has("main-axis");
  const bool has_gamma = options.Has("gamma");
  const double gamma = options.Real("gamma", 1.0);
  const bool has_threshold = options.Has("treshold");
  const int threshold = options.Int("treshold", 0);
  const std::string slice_path = options.Text("slice");
  const std::string orientation_path = options.Text("orientation");

  ReconstructSettings settings;
  std::string error;
  const bool from_setup = options.positionals().size() == 1;
  if (from_setup && ReadReconstructOptions(options, &settings, &error) != 0) {
    std::fprintf(stderr, "varnock-cli slice: %s\nusage: varnock-cli %s\n", error.c_str(), kUsage);
    return 2;
  }
  if (options.CheckAllUsed() != 0 || from_setup == !volume_path.empty() ||
      options.positionals().size() > 1 || slice_path.empty() || orientation_path.empty()) {
    std::fprintf(stderr, "varnock-cli slice: %s\nusage: varnock-cli %s\n",
                 options.error().empty() ? "missing arguments" : options.error().c_str(), kUsage);
    return 2;
  }

  // Reconstructing first reads the setup's slice gamma and threshold, which
  // the options below may then replace.
  const int obtained = ReconstructOrReadVolume(
      "slice", from_setup, from_setup ? options.positionals()[0] : std::string(), settings, volume_path);
  if (obtained != 0) return obtained;

  // The slice viewer's values; typed values out of range go to the nearer limit.
  if (has_gamma) SetSliceGamma(gamma < 0.1 ? 0.1 : (gamma > 5.0 ? 5.0 : gamma));
  if (has_threshold) SetSliceThreshold(threshold);

  Indexed8Image slice;
  Rgb24Image orientation;
  const SliceResult result = RenderSlice(&slice, &orientation, offset, angle, main_axis);
  if (result == SliceResult::kNoVolume) return Fail("no volume to slice");
  if (result != SliceResult::kBoth) return Fail("not enough memory for the orientation image");
  if (slice.SaveBmp(slice_path) != 0) return Fail("cannot write " + slice_path);
  if (orientation.SaveBmp(orientation_path) != 0) return Fail("cannot write " + orientation_path);
  std::fprintf(stderr, "slice %d x %d (offset %d, angle %d%s, treshold %d, gamma %.2f) written to %s and %s\n",
               slice.width, slice.height, offset, angle, main_axis ? ", main axis" : "", SliceThreshold(),
               SliceGamma(), slice_path.c_str(), orientation_path.c_str());
  return 0;
}

const CliCommand kSlice("slice", kUsage, &RunSlice);

}  // namespace
}  // namespace varnock
