/*
 * Turns the slice viewer's bar positions into label texts, a gamma value, rest positions and the
 * offset range, from the arguments alone.
 */
#include "gui/model/slice_viewer.h"

#include "platform/text_format.h"

namespace varnock {

SliceLabels SliceLabelsFor(int threshold, int offset, int angle) {
  return {"Treshold (" + std::to_string(threshold) + "):",
          "Slice ofset (" + std::to_string(offset) + "):",
          "Slice angle (" + std::to_string(angle) + "deg):"};
}

double SliceGammaOf(int position) {
  return position * 0.1;
}

std::string SliceGammaLabel(double gamma) {
  return FormatPattern("Gamma (0.00):", gamma);
}

int SliceBarRest(SliceBar bar) {
  // Gamma rests at position 10, which SliceGammaOf turns into 1.0.
  return bar == SliceBar::kTBgma ? 10 : 0;
}

BarRange SliceOffsetRange(int vol_size) {
  return {1 - vol_size / 2, vol_size / 2 - 1};
}

}  // namespace varnock
