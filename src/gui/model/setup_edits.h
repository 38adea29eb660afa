// The edit rules of the main window: which typed keys an edit takes, how its
// text is parsed, clamped and shown again, which control's Enter applies
// which group, and the values of both groups as texts of their controls.
// Values typed by the user are never rejected: text that is not a number
// gives the field's default, an out-of-range value is moved to the nearer
// limit, and the edit then shows the value used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/engine_data.h"

namespace varnock {

// ---- typed keys --------------------------------------------------------------

// One key typed into an edit, as the window reports it.
struct TypedKey {
  bool enter = false;
  // The printable character it types; 0 for keys that type none (backspace,
  // arrows) and for keys held with Ctrl, Alt or Meta (commands).
  char32_t character = 0;
};

enum class KeyVerdict {
  kPass,           // the control takes the key as usual
  kSwallow,        // the key is dropped (or Enter: the group was applied)
  kTypeSeparator,  // the key is dropped and the decimal separator typed instead
};

// A digit, '-' and keys that type nothing pass; Enter is swallowed and
// applies; every other character is swallowed. *apply is set for Enter.
KeyVerdict IntKeyFilter(const TypedKey& key, bool* apply);
// As IntKeyFilter, and '.' or ',' types the decimal separator.
KeyVerdict RealKeyFilter(const TypedKey& key, bool* apply);

// ---- parsing -------------------------------------------------------------------

// A parsed edit: the value used and the text the edit then shows.
struct ParsedInt {
  int value;
  std::string text;
};
struct ParsedReal {
  double value;
  std::string text;
};

// The text as a decimal integer (default when it is none), moved into
// min..max, shown in decimal.
ParsedInt ParseIntEdit(const std::string& text, int min, int max, int default_value);
// The text as a real with either separator (default when it is none), moved
// into min..max (a value that is not at least min becomes min), shown with
// `decimals` decimals ("0.000" 3, "0.00" 2, "0" 0) and the locale's separator.
ParsedReal ParseRealEdit(const std::string& text, double min, double max, double default_value,
                         int decimals);

// The shortest text of a real (up to 15 significant digits) with the
// locale's decimal separator.
std::string ShortestRealText(double value);

// ---- the two groups --------------------------------------------------------------

// The filter and pre-filter controls, named as on the form.
struct FilterEdits {
  std::string Epftrs, Epfsat, Epfwr;
  int CBpfwm = 0;
  std::string Efshx, Effx;
  bool CBfxax = true;
  std::string Efshy, Effy;
  bool CBfyax = true;
  std::string Epnorm;
  int CBpnormi = 0;
  bool operator==(const FilterEdits&) const = default;
};

// The geometry and volume size edits (the texts only).
struct GeometryEdits {
  std::string Evoln;
  std::string Exdist, Esdist, Eswdt, Evsize, Exshift, Eyshift, Eiang, Esang, Eydev, Emang;
  bool operator==(const GeometryEdits&) const = default;
};

// The selections of the volume lists.
struct VolumeLists {
  int CBms = 0;
  int CBdec = 0;
  int CBbmode = 0;
};

// The texts the filter controls carry at design.
FilterEdits DesignFilterEdits();

// Parses every filter edit in order (the saturation's minimum is the
// threshold parsed just before) into setup; the edits then hold the texts
// shown.
void ApplyFilterEdits(FilterEdits& edits, BackprojectionSetup& setup);
// Parses vol_size and the geometry edits in order into setup, and the list
// selections (multisample, decimation, mode); the edits then hold the texts
// shown.
void ApplyGeometryEdits(GeometryEdits& edits, const VolumeLists& lists, BackprojectionSetup& setup);

// What the controls show of a loaded setup: the integers in decimal, the
// filter reals as "0.000", the geometry reals as their shortest text.
FilterEdits FilterEditsFromSetup(const BackprojectionSetup& setup);
GeometryEdits GeometryEditsFromSetup(const BackprojectionSetup& setup);

// ---- keys and what they apply ------------------------------------------------------

// The main window's key handlers, named after the controls they serve first.
enum class KeyHandler {
  kExdistKeyPress,
  kEvolnKeyPress,
  kCBmsKeyUp,
  kEpftrsKeyPress,
  kEfshxKeyPress,
  kCBfyaxKeyPress,
  kEpnormKeyPress,
  kCBpnormiKeyUp,
};

enum class KeyFilterKind { kEnterOnly, kInt, kReal };
enum class EnterApplies { kGeometry, kFilter };

struct ControlKeys {
  std::string_view control;
  KeyHandler handler;
  bool on_release;  // the key release (lists), else the key press
  KeyFilterKind filter;
  EnterApplies applies;  // ApplyGeometrySettings(true) or ApplyFilterSettings(0)
};

// The keys of the control named `control`; nullptr for a control without.
const ControlKeys* FindControlKeys(std::string_view control);
// Every control with keys, in form order.
const std::vector<ControlKeys>& AllControlKeys();

// The verdict for a key on a control of the table; *apply is set when the
// key is Enter, which applies the control's group.
KeyVerdict ControlKeyVerdict(const ControlKeys& keys, const TypedKey& key, bool* apply);

// Text pasted or dropped into an edit of the key table, filtered as if its
// characters were typed one by one: what the edit's filter lets pass stays,
// '.' and ',' in a real edit become the decimal separator, and every other
// character is left out, a line break too (a paste never applies the group).
std::string FilterPastedText(const ControlKeys& keys, std::string_view text);

// ---- volume mode ----------------------------------------------------------------

// CBbmodeChange: the caption of LblMs and, when the mode differs from the one
// seen last, the new items of CBms (item 0 to be selected).
struct ModeList {
  std::string label;
  std::optional<std::vector<std::string>> items;
};
ModeList ModeListFor(int mode_index, int last_mode_index);

}  // namespace varnock
