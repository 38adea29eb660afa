// The grey-level window applied to every projection before the filter: values
// at or below the black level become 0, values at or above the white level
// 255, the range between stretched linearly.
#pragma once

namespace varnock {

// Rewrites every working image of the loaded projection set from its original
// 8-bit image through the window prefilter_treshold .. prefilter_saturation of
// the setup. The originals are never changed, so every run starts afresh.
void PrefilterProjections();

}  // namespace varnock
