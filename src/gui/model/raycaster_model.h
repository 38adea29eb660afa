// What the raycaster window decides, without Qt: the view request made of
// its control positions and the labels that repeat them, the power-curve
// bars, the reset to the initial configuration, the mouse and wheel on the
// image, Escape on a bar, the side-by-side bars' layout and the caption
// after a render. The view state stays in the window's controls: the model
// reads their positions and says which positions to set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/raycast_state.h"

namespace varnock {

// ---- controls ----------------------------------------------------------------------

// A track bar: its range and position.
struct BarState {
  int min = 0;
  int max = 0;
  int position = 0;
};

// The track bars of the window, named as on the form.
enum class RaycastBar {
  kTBtrs,
  kTBcut,
  kTBclXmin,
  kTBclXmax,
  kTBclYmin,
  kTBclYmax,
  kTBclZmin,
  kTBclZmax,
  kTBcXa,
  kTBcYa,
  kTBcZa,
  kTBcScl,
  kTBcXpos,
  kTBcZpos,
  kTBmdTrs,
  kTBmdDepth,
  kTBgma,
  kTBpfSat,
};

// Entries of the two drop-down lists.
const std::vector<std::string>& RayModeItems();      // CBmode
const std::vector<std::string>& DisplayModeItems();  // CBpfMode

// Everything ApplyView reads from the window.
struct RaycastControls {
  int CBmode = 0;  // entry index
  int TBmdTrs = 0;
  BarState TBmdDepth;
  int CBcore = 0;  // entry index
  int image_width = 0;
  int image_height = 0;
  int TBtrs = 0;
  int TBcut = 0;
  int TBcXa = 0, TBcYa = 0, TBcZa = 0;
  int TBcXpos = 0, TBcZpos = 0;
  int TBcScl = 0;
  int TBclXmin = 0, TBclXmax = 0, TBclYmin = 0, TBclYmax = 0, TBclZmin = 0, TBclZmax = 0;
  BarState TBpfSat;
  bool CBpfSatFix = false;
};

// ---- view request and labels ------------------------------------------------------

// Power-curve bars: fine steps at the low end of the range. The value shown
// for a bar position, within the bar's range (the minimum when min equals max).
int PowerBarValue(const BarState& bar);
// The position that shows value, within the bar's range (its minimum for a
// value below the minimum).
int PowerBarPosition(const BarState& bar, int value);

// The request the controls make (angles in degrees from thousandths, scale
// from hundredths, products in double precision stored as float32), each
// clipping pair ordered.
RaycastRequest RequestFromControls(const RaycastControls& controls);

// The captions ApplyView gives the group box and the labels.
struct RaycastLabels {
  std::string GBimg, LblCxa, LblCya, LblCza, LblCxpos, LblCscl, LblTrs, LblCut, LblXlim, LblYlim,
      LblZlim, LblMdTrs, LblMdDepth, LblPfSat;
};
RaycastLabels LabelsFor(const RaycastRequest& request, int saturation);

// The gamma of a TBgma position and its label "Gamma (0.00):".
double RaycastGammaOf(int position);
std::string RaycastGammaLabel(double gamma);

// The caption after a render-done notice with render time ms; nothing for 0
// (the caption stays).
std::optional<std::string> RenderCaption(uint32_t ms);

// The power-curve bars reach up to the volume diagonal: the new maxima of
// TBpfSat and TBmdDepth, in this order, for a volume of vol_size. Nothing
// when TBpfSat reaches there already; a maximum below a bar's minimum is
// ignored, so with no setup loaded (vol_size 0) both bars keep their ranges.
struct DiagonalMaxima {
  std::optional<int> TBpfSat;
  std::optional<int> TBmdDepth;
};
DiagonalMaxima FollowVolumeDiagonal(int vol_size, const BarState& TBpfSat,
                                    const BarState& TBmdDepth);

// ---- reset ---------------------------------------------------------------------------

// The initial configuration that Reset returns to: a snapshot of the render
// job's last rendered view, all zero before the first.
struct ViewConfig {
  RaycastRequest request{};
  float gamma = 0.0f;
  int32_t saturation = 0;
  int32_t saturation_fixed = 0;
  int32_t mode = 0;
};

// The positions ResetToConfig sets, in this order; every real value becomes
// a position by rounding to the nearest integer, halves upward (the bars
// clamp them to their ranges). depth and saturation: the power-curve bars as
// they are, at the volume's ranges.
struct ResetPositions {
  int TBtrs, TBcut;
  int TBclXmin, TBclXmax, TBclYmin, TBclYmax, TBclZmin, TBclZmax;
  int TBcXa, TBcYa, TBcZa;
  int TBcScl;
  int TBcXpos, TBcZpos;
  int CBmode;
  int TBmdTrs;
  int TBmdDepth;
  int TBgma;
  int TBpfSat;
  bool CBpfSatFix;
  int CBpfMode;
};
ResetPositions PositionsFromConfig(const ViewConfig& config, const BarState& depth,
                                   const BarState& saturation);

// "Reset to default view": these bars go to 0, in this order; the scale stays.
const std::array<RaycastBar, 5>& DefaultViewBars();

// ---- keyboard -------------------------------------------------------------------------

// Escape on a focused bar: its new position (nothing for the bars without an
// Escape action), and whether "Fixed" is cleared too.
struct EscapeAction {
  std::optional<int> position;
  bool clear_fixed = false;
};
EscapeAction TrackBarEscape(RaycastBar bar, const BarState& state);

// ---- mouse and wheel ------------------------------------------------------------------

enum MouseButton : int { kNoButton = 0, kLeftButton = 1, kRightButton = 2 };

// The camera bars a drag moves, as they are.
struct CameraBars {
  BarState TBcXpos, TBcZpos;
  BarState TBcXa, TBcYa, TBcZa;
};

// What a mouse move does: with the right button a shift (TBcXpos, then
// TBcZpos, then ApplyView), with the left a turn (with Ctrl first a tilt:
// TBcYa, then TBcXa; then TBcZa, then ApplyView); both when both are held.
struct DragStep {
  bool shift = false;
  int TBcXpos = 0, TBcZpos = 0;
  bool turn = false;
  bool tilt = false;
  int TBcYa = 0, TBcXa = 0, TBcZa = 0;
};

// The mouse state of the window and the maths of its operations.
class RaycastMouse {
 public:
  void Enter() { over_image_ = true; }
  void Leave() { over_image_ = false; }
  bool OverImage() const { return over_image_; }
  bool ButtonDown() const { return button_down_; }
  bool Dragged() const { return dragged_; }

  // Any button pressed on the image at (x, y).
  void Down(int x, int y);
  // The pointer at (x, y) with `buttons` (MouseButton bits) held; the image
  // is width x height. Without a button held it only records the position.
  DragStep Move(int x, int y, int buttons, bool ctrl, const CameraBars& bars, int width,
                int height);
  // A button released: true when the pop-up menu opens (the right button,
  // without a drag).
  bool Up(int released_button);
  // The scale position after a wheel turn of delta (120 a notch) over the
  // window: nothing unless the pointer is over the image.
  std::optional<int> WheelScale(int delta, const BarState& scale) const;

 private:
  bool over_image_ = false;
  bool button_down_ = false;
  int last_x_ = 0;
  int last_y_ = 0;
  bool dragged_ = false;
};

// ---- layout --------------------------------------------------------------------------

// The page control's design width, and what the bars on its pages get at
// another width: each side-by-side bar half of the extra width (the right
// one moving over by as much), the bars across a page all of it.
constexpr int kPageControlDesignWidth = 310;
struct PageLayout {
  int half_width;  // TBclXmin, TBclXmax, ... TBcXpos, TBcZpos
  int right_left;  // left edge of TBclXmax, TBclYmax, TBclZmax, TBcZpos
  int full_width;  // the bars and labels across a page
};
PageLayout PageLayoutFor(int page_control_width);
// The tick step of a side-by-side bar: trunc(maximum * 5 / width), 0 for no width.
int BarTickStep(int maximum, int width);

// ---- the window's model -----------------------------------------------------------------

// What ApplyView hands on and shows.
struct AppliedView {
  RaycastRequest request;
  int saturation;
  RaycastLabels labels;
};

class RaycasterModel {
 public:
  // The request from the controls to the render job: the saturation always,
  // the request only when the window is visible (a hidden window renders
  // nothing).
  AppliedView ApplyView(const RaycastControls& controls, bool visible);
  // Gamma and display mode to the render job; the gamma label.
  std::string PostFilterChanged(int gamma_position, int display_mode);
  // Copies the render job's last rendered view into the initial
  // configuration.
  void TakeSnapshot();
  // The positions that put the controls back to the initial configuration.
  ResetPositions ResetPositionsFor(const BarState& depth, const BarState& saturation) const {
    return PositionsFromConfig(config_, depth, saturation);
  }
  const ViewConfig& Config() const { return config_; }

  RaycastMouse& Mouse() { return mouse_; }

  // How many requests went to the render job, and the last of them.
  int SubmittedRequests() const { return submitted_requests_; }
  const RaycastRequest& LastSubmittedRequest() const { return last_submitted_; }

 private:
  ViewConfig config_;
  RaycastMouse mouse_;
  int submitted_requests_ = 0;
  RaycastRequest last_submitted_{};
};

}  // namespace varnock
