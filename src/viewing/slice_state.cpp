/*
 * Holds the slice threshold, the gamma and its table in one record, built on first use.
 * SetSliceGamma replaces gamma and table together, so the table matches the stored gamma.
 */
#include "viewing/slice_state.h"

#include <algorithm>
#include <cmath>

namespace varnock {
namespace {

struct SliceState {
  int threshold = 0;
  double gamma = 1.0;
  uint8_t table[256];
  SliceState() { BuildGammaTable(gamma, table); }
};

SliceState& State() {
  static SliceState state;
  return state;
}

}  // namespace

void BuildGammaTable(double gamma, uint8_t table[256]) {
  for (int i = 0; i < 256; ++i) {
    // Written as a negation so that NaN also takes this branch.
    if (!(gamma > 0.0)) {
      table[i] = i == 255 ? 255 : 0;
      continue;
    }
    const double v = std::pow(i / 255.0, 1.0 / gamma) * 255.0 + 0.5;
    // Limited in double first, so that no value can overflow the conversion.
    table[i] = static_cast<uint8_t>(static_cast<int>(std::min(255.0, v)));
  }
}

void SetSliceThreshold(int threshold) { State().threshold = std::clamp(threshold, 0, 254); }
int SliceThreshold() { return State().threshold; }

void SetSliceGamma(double gamma) {
  State().gamma = gamma;
  BuildGammaTable(gamma, State().table);
}
double SliceGamma() { return State().gamma; }
// Points at the live table, whose entries change with the next SetSliceGamma.
const uint8_t* SliceGammaTable() { return State().table; }

}  // namespace varnock
