/*
 * Works out the viewer's sizes and texts and turns one projection into an 8-bit grey picture.
 * RenderProjection first asks ProjectionDrawable, then either copies the original pixels or passes
 * the filtered values through GainOf and MapFiltered. The result is built in a local image and
 * moved out at the end, so a failure leaves the caller's picture alone.
 */
#include "gui/model/projection_viewer.h"

#include <algorithm>

#include "platform/text_format.h"

namespace varnock {
namespace {

// The range of the filtered values that maps onto 0..255.
struct GainRange {
  int32_t lo;
  int32_t hi;
};

GainRange GainOf(const int16_t* values, size_t count, int32_t filter_norm_level, bool common_gain) {
  GainRange range;
  if (common_gain) {
    const int16_t level = static_cast<int16_t>(filter_norm_level);
    range.hi = level;
    range.lo = -static_cast<int32_t>(level);
  } else {
    // The start values are the opposite ends of the 16-bit range, so the first value replaces
    // both.
    range.hi = -32768;
    range.lo = 32767;
    for (size_t i = 0; i < count; ++i) {
      range.hi = std::max<int32_t>(range.hi, values[i]);
      range.lo = std::min<int32_t>(range.lo, values[i]);
    }
  }
  // Keeps MapFiltered from dividing by zero. A constant image then lies wholly at lo and comes out
  // black.
  if (range.hi == range.lo) range.hi = range.lo + 256;
  return range;
}

void MapFiltered(const int16_t* values, GainRange range, Indexed8Image* picture) {
  // Fixed point with 12 fraction bits. For 0..1000 the scale is 1044, so 500 gives 522000 >> 12 =
  // 127 and 1000 gives 254: the truncated division can leave the top value just short of 255.
  const int64_t scale =
      1044480 / (static_cast<int64_t>(range.hi) - range.lo);  // 255 * 4096 / (hi - lo)
  const size_t total = picture->pixels.size();
  for (size_t i = 0; i < total; ++i) {
    // Values beyond the common gain's range show black or white rather than
    // wrapping round to the other end of the grey scale.
    const int64_t index = ((static_cast<int64_t>(values[i]) - range.lo) * scale) >> 12;
    picture->pixels[i] = static_cast<uint8_t>(std::clamp<int64_t>(index, 0, 255));
  }
}

}  // namespace

WindowSize ProjectionViewerSize(int w, int h) {
  return {std::max(w + kProjectionViewerWidth - kProjectionPictureSide, kProjectionViewerWidth),
          h + kProjectionViewerHeight - kProjectionPictureSide};
}

int ProjectionBarMaximum(int count) {
  return std::max(count - 1, 0);
}

std::string ProjectionAngleLabel(int position, float angle_step) {
  const double angle = static_cast<double>(position) * static_cast<double>(angle_step);
  return StringPrintf("Projection (%.2f deg):", angle);
}

bool ProjectionDrawable(const ProjectionSet& set, bool unfiltered, int index) {
  // The index is checked before it is used on the arrays. The original image must be present even
  // when the filtered one is to be drawn.
  if (index < 0 || index >= set.count || index >= kMaxProjections ||
      set.original_image[index] == nullptr || set.width <= 0 || set.height <= 0) {
    return false;
  }
  return unfiltered || set.filtered_image[index] != nullptr;
}

int RenderProjection(const ProjectionSet& set, int32_t filter_norm_level, bool unfiltered,
                     bool common_gain, int index, Indexed8Image* picture) {
  if (!ProjectionDrawable(set, unfiltered, index)) return 1;
  Indexed8Image drawn;
  drawn.Reset(set.width, set.height);
  // The pixel loops below trust set's size, so an image that did not take on that size must not be
  // filled.
  if (drawn.width != set.width || drawn.height != set.height) return 1;
  for (int i = 0; i < 256; ++i) drawn.palette[i] = static_cast<uint32_t>(i) * 0x010101u;
  const size_t total = static_cast<size_t>(set.width) * static_cast<size_t>(set.height);
  if (unfiltered) {
    std::copy_n(set.original_image[index], total, drawn.pixels.begin());
  } else {
    const int16_t* values = set.filtered_image[index];
    MapFiltered(values, GainOf(values, total, filter_norm_level, common_gain), &drawn);
  }
  *picture = std::move(drawn);
  return 0;
}

}  // namespace varnock
