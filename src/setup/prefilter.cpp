#include "setup/prefilter.h"

#include <cstdint>

#include "setup/engine_data.h"

namespace varnock {

void BuildPrefilterTable(const BackprojectionSetup& setup, int16_t table[256]) {
  const int32_t t = setup.prefilter_treshold;
  int32_t d = static_cast<int32_t>(setup.prefilter_saturation) - t;
  // The setup readers keep the white level above the black level; a record
  // set up otherwise gets the steepest window instead of a division by zero.
  if (d < 1) d = 1;
  const int32_t k = 65280 / d;  // 255 x 256 / d: 256 .. 65280

  for (int32_t p = 0; p < 256; ++p) {
    int32_t c = p >= t ? p - t : 0;
    if (c > d) c = d;
    table[p] = static_cast<int16_t>((c * k) >> 8);
  }
}

void PrefilterProjections() {
  EngineData& data = GetEngineData();
  ProjectionSet& set = data.projections;
  // The working images are pre-filtered anew: none is filtered now.
  set.filtering_complete = false;
  // One lookup per grey level: the original images hold 8-bit values only.
  int16_t table[256];
  BuildPrefilterTable(data.setup, table);

  if (set.width <= 0 || set.height <= 0) return;
  const int64_t pixels = static_cast<int64_t>(set.width) * set.height;
  const int32_t count = set.count < kMaxProjections ? set.count : kMaxProjections;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* original = set.original_image[i];
    int16_t* working = set.filtered_image[i];
    if (original == nullptr || working == nullptr) continue;
    for (int64_t j = 0; j < pixels; ++j) working[j] = table[original[j]];
  }
}

}  // namespace varnock
