// What the projection viewer decides, without Qt: the window size for a
// projection size, the angle label, when "Common gain" may be used, and the
// grey picture of one projection, original or filtered.
#pragma once

#include <cstdint>
#include <string>

#include "platform/image.h"
#include "setup/engine_data.h"

namespace varnock {

// The window at design: its client size and the picture's size in it.
constexpr int kProjectionViewerWidth = 331;
constexpr int kProjectionViewerHeight = 420;
constexpr int kProjectionPictureSide = 300;

// The window for a picture of w x h: as much larger than the picture as at
// design, but never narrower than the design width (it may be lower than the
// design height).
struct WindowSize {
  int width;
  int height;
};
WindowSize ProjectionViewerSize(int w, int h);

// The track bar's maximum for count loaded projections (0 when none).
int ProjectionBarMaximum(int count);

// "Projection (%.2f deg):" with position x angle_step, the angle relative to
// the initial angle.
std::string ProjectionAngleLabel(int position, float angle_step);

// "Common gain" is usable exactly when "Original image" is not ticked.
inline bool CommonGainEnabled(bool original_image) {
  return !original_image;
}

// Whether projection `index` (sorted position) can be drawn: it is loaded,
// and for the filtered picture it has a working image.
bool ProjectionDrawable(const ProjectionSet& set, bool unfiltered, int index);

// Draws projection `index` into *picture (Pw x Ph, grey palette): the original
// pixels, or the filtered values mapped from lo..hi to 0..255, where lo..hi is
// -L..L (L = filter_norm_level as a 16-bit value) with common gain, else the
// image's own range (lo + 256 for a constant image); values beyond show black
// or white. 0 drawn, 1 nothing drawn (*picture then stays as it was).
[[nodiscard]] int RenderProjection(const ProjectionSet& set, int32_t filter_norm_level,
                                   bool unfiltered, bool common_gain, int index,
                                   Indexed8Image* picture);

}  // namespace varnock
