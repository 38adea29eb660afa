#include "viewing/slice_state.h"

#include <algorithm>
#include <cmath>

namespace varnock {
namespace {

struct SliceState {
  int threshold = 0;
  double gamma = 1.0;
  uint8_t table[256];
  SliceState() { Build(); }
  void Build() {
    for (int i = 0; i < 256; ++i) {
      const double v = std::pow(i / 255.0, 1.0 / gamma) * 255.0 + 0.5;
      table[i] = static_cast<uint8_t>(std::min(255, static_cast<int>(v)));
    }
  }
};

SliceState& State() {
  static SliceState state;
  return state;
}

}  // namespace

void SetSliceThreshold(int threshold) { State().threshold = threshold; }
int SliceThreshold() { return State().threshold; }

void SetSliceGamma(double gamma) {
  State().gamma = gamma;
  State().Build();
}
double SliceGamma() { return State().gamma; }
const uint8_t* SliceGammaTable() { return State().table; }

}  // namespace varnock
