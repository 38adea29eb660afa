// The slice viewer's threshold and gamma, and the slice gamma table built from
// the gamma. Used by the slice pictures and by the volume export.
#pragma once

#include <cstdint>

namespace varnock {

// T, 0..254.
void SetSliceThreshold(int threshold);
int SliceThreshold();

// Stores gamma and rebuilds the table:
// G[i] = min(255, trunc((i / 255)^(1 / gamma) x 255 + 0.5)).
void SetSliceGamma(double gamma);
double SliceGamma();
// 256 entries.
const uint8_t* SliceGammaTable();

}  // namespace varnock
