/*
 * Turns the texts and selections of the main window's controls into BackprojectionSetup fields and
 * back, and decides what a typed key does in each control. A key is looked up in a constant table,
 * judged by that control's filter, and on Enter reported through *apply, so that the caller can
 * run the apply function of the control's group. The filters see single characters only; whether
 * the whole text makes sense is settled later, when the apply functions parse and clamp it. Apart
 * from that table nothing is kept between calls: the edits and the setup belong to the caller and
 * are changed in place.
 */
#include "gui/model/setup_edits.h"

#include <cstdint>
#include <cstdio>

#include "platform/text_format.h"

namespace varnock {
namespace {

// Stands in for "no upper limit" in the distance fields and angle_max, which have only a lower
// bound that matters.
constexpr double kHuge = 10000000000.0;

// The position in the text is not known here, so a minus passes anywhere and text such as "5-3"
// can reach the parser.
bool IsDigitOrMinus(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'-';
}

std::string Decimal(int value) {
  return std::to_string(value);
}

int ParseIntInto(std::string& text, int min, int max, int default_value) {
  ParsedInt parsed = ParseIntEdit(text, min, max, default_value);
  text = std::move(parsed.text);
  return parsed.value;
}

// Clamping and formatting happen in double; only the result is narrowed to float. A limit such as
// 0.01 can therefore be stored as the nearest float, a hair below it.
float ParseRealInto(std::string& text, double min, double max, double default_value, int decimals) {
  ParsedReal parsed = ParseRealEdit(text, min, max, default_value, decimals);
  text = std::move(parsed.text);
  return static_cast<float>(parsed.value);
}

}  // namespace

// ---- typed keys ----------------------------------------------------------------

KeyVerdict IntKeyFilter(const TypedKey& key, bool* apply) {
  *apply = false;
  // Tested before the character, so Enter applies whatever character the key carries.
  if (key.enter) {
    *apply = true;
    return KeyVerdict::kSwallow;
  }
  // Character 0 needs its own test: it is no digit, and without it backspace and the arrows would
  // be swallowed.
  if (key.character == 0 || IsDigitOrMinus(key.character)) return KeyVerdict::kPass;
  return KeyVerdict::kSwallow;
}

KeyVerdict RealKeyFilter(const TypedKey& key, bool* apply) {
  // This branch returns without reaching IntKeyFilter, so it has to clear *apply itself. Enter is
  // excluded and takes the common path.
  if (!key.enter && (key.character == U'.' || key.character == U',')) {
    *apply = false;
    return KeyVerdict::kTypeSeparator;
  }
  return IntKeyFilter(key, apply);
}

// ---- parsing -------------------------------------------------------------------------

ParsedInt ParseIntEdit(const std::string& text, int min, int max, int default_value) {
  int v = 0;
  // A nonzero result means the text is no integer. The default then runs through the same clamp as
  // a typed value.
  if (ParseInt(text, &v) != 0) v = default_value;
  if (v < min) {
    v = min;
  } else if (v > max) {
    v = max;
  }
  return {v, Decimal(v)};
}

ParsedReal ParseRealEdit(const std::string& text, double min, double max, double default_value,
                         int decimals) {
  // ParseReal takes '.' and ',' alike.
  double v = 0.0;
  if (ParseReal(text, &v) != 0) v = default_value;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends at
  // min; v < min would let it through.
  if (!(v >= min)) {
    v = min;
  } else if (v > max) {
    v = max;
  }
  // The decimals limit only the text; the value returned keeps its further digits. The next apply
  // parses the shortened text.
  return {v, FormatFixed(v, decimals)};
}

std::string ShortestRealText(double value) {
  char text[64];
  // %.15g drops trailing zeros, so 20.0 gives "20". It turns to exponent form only below 0.0001 or
  // from 1e15 up, so the limits 0.001 and kHuge still print as plain digits.
  std::snprintf(text, sizeof text, "%.15g", value);
  std::string result(text);
  for (char& c : result) {
    if (c == '.') c = DecimalSeparator();
  }
  return result;
}

// ---- the two groups ----------------------------------------------------------------

FilterEdits DesignFilterEdits() {
  // The lists and check boxes keep their member defaults: entry 0 and both axes enabled.
  FilterEdits edits;
  edits.Epftrs = "1.0";
  edits.Epfsat = "1.0";
  edits.Epfwr = "6";
  edits.Efshx = "0.5";
  edits.Effx = "1.0";
  edits.Efshy = "0.5";
  edits.Effy = "1.0";
  edits.Epnorm = "1024";
  return edits;
}

void ApplyFilterEdits(FilterEdits& e, BackprojectionSetup& setup) {
  setup.prefilter_treshold = static_cast<uint8_t>(ParseIntInto(e.Epftrs, 0, 254, 0));
  // The threshold must be parsed first. Its maximum of 254 keeps the lower limit here at 255 or
  // less, so the range is never empty and the cast to uint8_t loses nothing. With threshold 100, a
  // typed 50 becomes 101.
  setup.prefilter_saturation =
      static_cast<uint8_t>(ParseIntInto(e.Epfsat, setup.prefilter_treshold + 1, 255, 255));
  setup.prefilter_window_ramp = ParseIntInto(e.Epfwr, 0, 256, 6);
  setup.prefilter_window_mode = e.CBpfwm;
  setup.filter_u_pwr = ParseRealInto(e.Efshx, 0.01, 5, 0.5, 3);
  setup.filter_u_freq = ParseRealInto(e.Effx, 0.1, 1, 1, 3);
  setup.filter_u_enabled = e.CBfxax ? 1 : 0;
  setup.filter_v_pwr = ParseRealInto(e.Efshy, 0.01, 5, 0.5, 3);
  setup.filter_v_freq = ParseRealInto(e.Effy, 0.1, 1, 1, 3);
  setup.filter_v_enabled = e.CBfyax ? 1 : 0;
  setup.filter_norm_level = ParseIntInto(e.Epnorm, 64, 16383, 1024);
  setup.filter_norm_individual = e.CBpnormi;
}

void ApplyGeometryEdits(GeometryEdits& e, const VolumeLists& lists, BackprojectionSetup& setup) {
  setup.vol_size = ParseIntInto(e.Evoln, 64, 400, 200);
  setup.proj_source_screen_dist = ParseRealInto(e.Exdist, 0.001, kHuge, 100, 3);
  setup.proj_screen_dist = ParseRealInto(e.Esdist, 0.001, kHuge, 20, 3);
  setup.proj_screen_size_u = ParseRealInto(e.Eswdt, 0.001, kHuge, 20, 3);
  setup.proj_voxel_side = ParseRealInto(e.Evsize, 0.001, kHuge, 10, 3);
  setup.proj_shift_u = ParseRealInto(e.Exshift, -0.5, 0.5, 0, 3);
  setup.proj_shift_v = ParseRealInto(e.Eyshift, -0.5, 0.5, 0, 3);
  setup.angle_initial = ParseRealInto(e.Eiang, -360, 360, 0, 2);
  setup.angle_step = ParseRealInto(e.Esang, -360, 360, 1, 2);
  setup.angle_w_dev = ParseRealInto(e.Eydev, -360, 360, 0, 2);
  setup.angle_max = ParseRealInto(e.Emang, 0, kHuge, 360, 0);
  // List entries count from 0, the setup from 1. With the "1x" to "10x" items, entry 3 ("4x")
  // gives 4; with the resampling items, "nearest" gives 1 and "linear" 2.
  setup.multisample = lists.CBms + 1;
  setup.decimation = lists.CBdec + 1;
  setup.vol_mode = lists.CBbmode;
}

FilterEdits FilterEditsFromSetup(const BackprojectionSetup& setup) {
  FilterEdits e;
  e.Epftrs = Decimal(setup.prefilter_treshold);
  e.Epfsat = Decimal(setup.prefilter_saturation);
  e.Epfwr = Decimal(setup.prefilter_window_ramp);
  e.CBpfwm = setup.prefilter_window_mode;
  e.Efshx = FormatFixed(setup.filter_u_pwr, 3);
  e.Effx = FormatFixed(setup.filter_u_freq, 3);
  e.CBfxax = setup.filter_u_enabled != 0;
  e.Efshy = FormatFixed(setup.filter_v_pwr, 3);
  e.Effy = FormatFixed(setup.filter_v_freq, 3);
  e.CBfyax = setup.filter_v_enabled != 0;
  e.Epnorm = Decimal(setup.filter_norm_level);
  // Any nonzero flag selects entry 1.
  e.CBpnormi = setup.filter_norm_individual != 0 ? 1 : 0;
  return e;
}

// The list selections are not part of GeometryEdits, so multisample, decimation and vol_mode have
// to be put back into their lists separately.
GeometryEdits GeometryEditsFromSetup(const BackprojectionSetup& setup) {
  GeometryEdits e;
  e.Evoln = Decimal(setup.vol_size);
  e.Exdist = ShortestRealText(setup.proj_source_screen_dist);
  e.Esdist = ShortestRealText(setup.proj_screen_dist);
  e.Eswdt = ShortestRealText(setup.proj_screen_size_u);
  e.Evsize = ShortestRealText(setup.proj_voxel_side);
  e.Exshift = ShortestRealText(setup.proj_shift_u);
  e.Eyshift = ShortestRealText(setup.proj_shift_v);
  e.Eiang = ShortestRealText(setup.angle_initial);
  e.Esang = ShortestRealText(setup.angle_step);
  e.Eydev = ShortestRealText(setup.angle_w_dev);
  e.Emang = ShortestRealText(setup.angle_max);
  return e;
}

// ---- keys and what they apply ------------------------------------------------------------

const std::vector<ControlKeys>& AllControlKeys() {
  using H = KeyHandler;
  using F = KeyFilterKind;
  constexpr EnterApplies kGeometry = EnterApplies::kGeometry;
  constexpr EnterApplies kFilter = EnterApplies::kFilter;
  // Built once on the first call and never changed, so the pointers FindControlKeys returns stay
  // valid. Among the kEnterOnly rows, on_release separates the lists (true) from the check boxes
  // (false), which ControlKeyVerdict relies on.
  static const std::vector<ControlKeys> table = {
      {"Exdist", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Esdist", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Eswdt", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Evsize", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Exshift", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Eyshift", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Eiang", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Esang", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Eydev", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Emang", H::kExdistKeyPress, false, F::kReal, kGeometry},
      {"Evoln", H::kEvolnKeyPress, false, F::kInt, kGeometry},
      {"CBms", H::kCBmsKeyUp, true, F::kEnterOnly, kGeometry},
      {"CBbmode", H::kCBmsKeyUp, true, F::kEnterOnly, kGeometry},
      {"CBdec", H::kCBmsKeyUp, true, F::kEnterOnly, kGeometry},
      {"Epftrs", H::kEpftrsKeyPress, false, F::kInt, kFilter},
      {"Epfsat", H::kEpftrsKeyPress, false, F::kInt, kFilter},
      {"Epfwr", H::kEpftrsKeyPress, false, F::kInt, kFilter},
      {"Efshx", H::kEfshxKeyPress, false, F::kReal, kFilter},
      {"Effx", H::kEfshxKeyPress, false, F::kReal, kFilter},
      {"Effy", H::kEfshxKeyPress, false, F::kReal, kFilter},
      {"Efshy", H::kEfshxKeyPress, false, F::kReal, kFilter},
      {"CBfxax", H::kCBfyaxKeyPress, false, F::kEnterOnly, kFilter},
      {"CBfyax", H::kCBfyaxKeyPress, false, F::kEnterOnly, kFilter},
      {"Epnorm", H::kEpnormKeyPress, false, F::kInt, kFilter},
      {"CBpnormi", H::kCBpnormiKeyUp, true, F::kEnterOnly, kFilter},
      {"CBpfwm", H::kCBpnormiKeyUp, true, F::kEnterOnly, kFilter},
  };
  return table;
}

// The name must match exactly, including case.
const ControlKeys* FindControlKeys(std::string_view control) {
  for (const ControlKeys& keys : AllControlKeys()) {
    if (keys.control == control) return &keys;
  }
  return nullptr;
}

KeyVerdict ControlKeyVerdict(const ControlKeys& keys, const TypedKey& key, bool* apply) {
  switch (keys.filter) {
    case KeyFilterKind::kInt:
      return IntKeyFilter(key, apply);
    case KeyFilterKind::kReal:
      return RealKeyFilter(key, apply);
    // Lists and check boxes have no text to filter, so only Enter matters below: on CBms it
    // applies and still passes, on CBfxax it applies and is swallowed.
    case KeyFilterKind::kEnterOnly:
      break;
  }
  *apply = key.enter;
  // A list keeps its key release; a check box's Enter goes no further.
  return key.enter && !keys.on_release ? KeyVerdict::kSwallow : KeyVerdict::kPass;
}

// ---- volume mode -----------------------------------------------------------------------

ModeList ModeListFor(int mode_index, int last_mode_index) {
  ModeList list;
  list.label = mode_index != 0 ? "Resampling:" : "Multisample:";
  // With the mode unchanged, items stays empty and the list keeps its entries and the user's
  // selection.
  if (mode_index != last_mode_index) {
    std::vector<std::string> items;
    if (mode_index == 0) {
      // The order carries meaning: ApplyGeometryEdits computes multisample from the entry index,
      // not from the text, so entry n - 1 must read n.
      for (int n = 1; n <= 10; ++n) items.push_back(std::to_string(n) + "x");
    } else {
      items = {"nearest", "linear"};
    }
    list.items = std::move(items);
  }
  return list;
}

}  // namespace varnock
