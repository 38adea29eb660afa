// The main window's slice viewer: its four track bars and check box, the
// labels that repeat their values, the rest positions that Escape restores
// and the offset bar's range for a volume size.
#pragma once

#include <string>

namespace varnock {

// Positions of the slice viewer controls, named as on the form.
struct SliceControls {
  int TBsang = 0;  // slice angle, degrees
  int TByps = 0;   // slice offset
  int TBtrs = 0;   // threshold
  int TBgma = 10;  // gamma in tenths
  bool CBmax = false;
};

// Captions of the labels beside the bars.
struct SliceLabels {
  std::string LblTrs;   // "Treshold (T):" with the threshold in use
  std::string LblPos;   // "Slice ofset (O):"
  std::string LblSang;  // "Slice angle (Adeg):"
};
SliceLabels SliceLabelsFor(int threshold, int offset, int angle);

// The gamma of a TBgma position, and its label "Gamma (0.00):".
double SliceGammaOf(int position);
std::string SliceGammaLabel(double gamma);

// The bars Escape puts back to their rest position.
enum class SliceBar { kTBsang, kTByps, kTBtrs, kTBgma };
int SliceBarRest(SliceBar bar);

// The offset bar spans the volume: 1 - vol_size / 2 .. vol_size / 2 - 1, the
// divisions truncating toward zero (200 and 201 both give -99..99).
struct BarRange {
  int min;
  int max;
};
BarRange SliceOffsetRange(int vol_size);

}  // namespace varnock
