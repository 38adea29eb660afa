// The grey-level window applied to every projection before the filter: values
// at or below the black level become 0, values at or above the white level
// 255, the range between stretched linearly.
#pragma once

#include <cstdint>

#include "setup/engine_data.h"

namespace varnock {

// Rewrites every working image of the loaded projection set from its original
// 8-bit image through the window prefilter_treshold .. prefilter_saturation of
// the setup. The originals are never changed, so every run starts afresh.
void PrefilterProjections();

// The pre-filter's value of each 8-bit grey level for the window of `setup`.
void BuildPrefilterTable(const BackprojectionSetup& setup, int16_t table[256]);

}  // namespace varnock
