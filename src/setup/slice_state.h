// The slice viewer's threshold and gamma, and the slice gamma table built from
// the gamma. Used by the slice pictures and by the volume export.
#pragma once

#include <cstdint>

namespace varnock {

// T, kept within 0..254 (values outside are moved to the nearer limit).
void SetSliceThreshold(int threshold);
int SliceThreshold();

// Stores gamma and rebuilds the table:
// G[i] = min(255, trunc((i / 255)^(1 / gamma) x 255 + 0.5)).
void SetSliceGamma(double gamma);
double SliceGamma();
// Copies the 256 entries of the table; safe while another thread rebuilds it.
void CopySliceGammaTable(uint8_t table[256]);

// Fills table[256] with the gamma curve above for any gamma; a gamma that is
// not a positive number gives the limit curve (black up to 254, 255 white).
void BuildGammaTable(double gamma, uint8_t table[256]);

}  // namespace varnock
