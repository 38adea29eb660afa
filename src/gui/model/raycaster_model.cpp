/*
 * Translates between the positions of the raycaster window's controls and the render request,
 * labels and stored view. RequestFromControls goes from positions to a request and
 * PositionsFromConfig goes back, so their factors must stay inverse: 1000 per degree, 100 per unit
 * of camera scale, and one shared power curve for depth and saturation. RaycasterModel::ApplyView
 * uses the first direction and passes the result to the renderer. RaycastMouse keeps the state of
 * a drag between Down and Up and works out new bar positions from it.
 */
#include "gui/model/raycaster_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numeric.h"
#include "platform/text_format.h"
#include "raycaster/render_job.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

constexpr double kPowerBarExponent = 1.4;

// The curve v = (p / M)^k A + B through (m, m) and (M, M).
struct PowerCurve {
  double a_scale;  // A
  double offset;   // B
};
// Solves the two end-point equations for A and B. Callers must rule out a FlatBar first: a maximum
// of 0 or equal ends would make one of the divisions here a division by zero.
PowerCurve CurveOf(const BarState& bar) {
  const double m = bar.min, big_m = bar.max;
  const double a = std::pow(m / big_m, kPowerBarExponent);
  const double scale = (big_m - m) / (1 - a);
  return {scale, m - a * scale};
}

bool FlatBar(const BarState& bar) {
  return bar.min == bar.max || bar.max == 0;
}

// Nearest integer, halves upward.
int RoundHalfUp(double value) {
  // The floor matters for negative values: -2.7 becomes floor(-2.2) = -3, where truncation alone
  // would give -2.
  return TruncToInt32(std::floor(value + 0.5));
}

std::string Num(int64_t value) {
  return std::to_string(value);
}
std::string Percent(double value) {
  return FormatPattern("0%", value);
}

std::string LimitsLabel(const char* axis, float min, float max) {
  return std::string("Volume ") + axis + " limits (" + Percent(min) + " to " + Percent(max) + "):";
}

// Brings an angle position that left the bar's range back by one turn.
int WrapAngle(const BarState& bar, int64_t position) {
  // Positions are thousandths of a degree, so a turn is 360000: on a bar from -180000 to 180000,
  // 190000 becomes -170000. Only one turn is added or taken away, so a position further out can
  // stay outside the bar.
  if (position < bar.min) {
    position += 360000;
  } else if (position > bar.max) {
    position -= 360000;
  }
  // The sum arrives in 64 bits, so it is limited to the range of int before the cast.
  return static_cast<int>(std::clamp<int64_t>(position, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

}  // namespace

// ---- controls ---------------------------------------------------------------------

const std::vector<std::string>& RayModeItems() {
  static const std::vector<std::string> items = {"Full raycast",
                                                 "Start ray at x>treshold, cast until max depth",
                                                 "Start ray at x>treshold, cast only x>treshold"};
  return items;
}

const std::vector<std::string>& DisplayModeItems() {
  static const std::vector<std::string> items = {"Positive", "Negative"};
  return items;
}

// ---- view request and labels ----------------------------------------------------------

int PowerBarValue(const BarState& bar) {
  if (FlatBar(bar)) return bar.min;
  const PowerCurve curve = CurveOf(bar);
  const double p = bar.position, big_m = bar.max;
  // The exponent above 1 gives small values more of the bar's travel: on a bar from 0 to 1000,
  // position 500 gives 0.379 * 1000, rounded to 379.
  const int v =
      TruncToInt32(std::pow(p / big_m, kPowerBarExponent) * curve.a_scale + curve.offset + 0.5);
  return std::clamp(v, bar.min, bar.max);
}

int PowerBarPosition(const BarState& bar, int value) {
  if (FlatBar(bar)) return bar.min;
  const PowerCurve curve = CurveOf(bar);
  const double ratio = (value - curve.offset) / curve.a_scale;
  // Written as a negated comparison so that NaN also ends here. A negative ratio must not reach
  // std::pow, which returns NaN for it with this fractional exponent.
  if (!(ratio >= 0)) return bar.min;  // below the minimum (or undefined)
  // Undoes PowerBarValue with the reciprocal exponent: on a bar from 0 to 1000, value 379 leads
  // back to position 500.
  const int p = TruncToInt32(std::pow(ratio, 1 / kPowerBarExponent) * bar.max + 0.5);
  return std::clamp(p, bar.min, bar.max);
}

RaycastRequest RequestFromControls(const RaycastControls& c) {
  RaycastRequest request{};
  request.pending = 0;
  // A combo box without a selection reports a negative index, which counts as the first entry
  // here.
  request.mode = std::max(c.CBmode, 0);
  request.mode_value = c.TBmdTrs;
  request.mode_depth = PowerBarValue(c.TBmdDepth);
  // The list index starts at 0, so the first entry means one thread.
  request.thread_count = std::max(c.CBcore, 0) + 1;
  request.image_width = c.image_width;
  request.image_height = c.image_height;
  request.prefilt_treshold = c.TBtrs;
  request.prefilt_cutoff = c.TBcut;
  // Angle bars count thousandths of a degree: position 45000 is 45 degrees.
  request.camera_z_ang = static_cast<float>(c.TBcZa * 0.001);
  request.camera_y_ang = static_cast<float>(c.TBcYa * 0.001);
  request.camera_x_ang = static_cast<float>(c.TBcXa * 0.001);
  request.camera_x_pos = static_cast<float>(c.TBcXpos);
  request.camera_z_pos = static_cast<float>(c.TBcZpos);
  request.camera_scale = static_cast<float>(c.TBcScl * 0.01);
  request.clipper_x_min = static_cast<float>(c.TBclXmin);
  request.clipper_x_max = static_cast<float>(c.TBclXmax);
  request.clipper_y_min = static_cast<float>(c.TBclYmin);
  request.clipper_y_max = static_cast<float>(c.TBclYmax);
  request.clipper_z_min = static_cast<float>(c.TBclZmin);
  request.clipper_z_max = static_cast<float>(c.TBclZmax);
  // Has to follow all six limits, as it works on the finished request. LabelsFor reads the same
  // request, so the labels show the limits as they stand after this call.
  OrderClipperLimits(&request);
  return request;
}

RaycastLabels LabelsFor(const RaycastRequest& r, int saturation) {
  RaycastLabels l;
  l.GBimg = " Voxel volume (" + Num(r.image_width) + "x" + Num(r.image_height) + "):";
  l.LblCxa = "Camera X angle (" + FormatFixed(r.camera_x_ang, 0) + " deg):";
  l.LblCya = "Camera Y angle (" + FormatFixed(r.camera_y_ang, 0) + " deg):";
  l.LblCza = "Camera Z angle (" + FormatFixed(r.camera_z_ang, 0) + " deg):";
  // Camera positions are shown as a share of 1024, so 512 reads as 50%.
  l.LblCxpos = "Camera position (x=" + FormatFixed(r.camera_x_pos * 100.0 / 1024.0, 0) +
               "%, z=" + FormatFixed(r.camera_z_pos * 100.0 / 1024.0, 0) + "%):";
  l.LblCscl = "Camera scale (" + FormatFixed(r.camera_scale, 2) + "):";
  l.LblTrs = "Treshold (" + Num(r.prefilt_treshold) + "):";
  l.LblCut = "Cutoff (" + Num(r.prefilt_cutoff) + "):";
  l.LblXlim = LimitsLabel("X", r.clipper_x_min, r.clipper_x_max);
  l.LblYlim = LimitsLabel("Y", r.clipper_y_min, r.clipper_y_max);
  l.LblZlim = LimitsLabel("Z", r.clipper_z_min, r.clipper_z_max);
  l.LblMdTrs = "Treshold (" + Num(r.mode_value) + "):";
  l.LblMdDepth = "Depth (" + Num(r.mode_depth) + "):";
  l.LblPfSat = "Saturation (" + Num(saturation) + "):";
  return l;
}

double RaycastGammaOf(int position) {
  return position * 0.1;
}

std::string RaycastGammaLabel(double gamma) {
  return "Gamma (" + FormatFixed(gamma, 2) + "):";
}

std::optional<std::string> RenderCaption(uint32_t ms) {
  // A time of 0 yields no caption at all rather than one with "0ms".
  if (ms == 0) return std::nullopt;
  return "Voxel volume raycaster (" + Num(ms) + "ms)";
}

DiagonalMaxima FollowVolumeDiagonal(int vol_size, const BarState& TBpfSat,
                                    const BarState& TBmdDepth) {
  const int diagonal = VolumeDiagonal(vol_size);
  DiagonalMaxima maxima;
  // The saturation bar alone decides whether anything has changed. When its maximum already equals
  // the diagonal, the depth bar gets no new maximum either.
  if (TBpfSat.max == diagonal) return maxima;
  // A diagonal below a bar's minimum is not offered as its maximum. Each bar is tested by itself,
  // so one may get a new maximum and the other not.
  if (diagonal >= TBpfSat.min) maxima.TBpfSat = diagonal;
  if (diagonal >= TBmdDepth.min) maxima.TBmdDepth = diagonal;
  return maxima;
}

// ---- reset ------------------------------------------------------------------------------

ResetPositions PositionsFromConfig(const ViewConfig& config, const BarState& depth,
                                   const BarState& saturation) {
  const RaycastRequest& c = config.request;
  ResetPositions p;
  p.TBtrs = c.prefilt_treshold;
  p.TBcut = c.prefilt_cutoff;
  p.TBclXmin = RoundHalfUp(c.clipper_x_min);
  p.TBclXmax = RoundHalfUp(c.clipper_x_max);
  p.TBclYmin = RoundHalfUp(c.clipper_y_min);
  p.TBclYmax = RoundHalfUp(c.clipper_y_max);
  p.TBclZmin = RoundHalfUp(c.clipper_z_min);
  p.TBclZmax = RoundHalfUp(c.clipper_z_max);
  p.TBcXa = RoundHalfUp(static_cast<double>(c.camera_x_ang) * 1000);
  p.TBcYa = RoundHalfUp(static_cast<double>(c.camera_y_ang) * 1000);
  p.TBcZa = RoundHalfUp(static_cast<double>(c.camera_z_ang) * 1000);
  // Rounding undoes the float error of the stored value: 0.29 as a float times 100 is slightly
  // below 29, and truncation would move the bar to 28.
  p.TBcScl = RoundHalfUp(static_cast<double>(c.camera_scale) * 100);
  p.TBcXpos = RoundHalfUp(c.camera_x_pos);
  p.TBcZpos = RoundHalfUp(c.camera_z_pos);
  // A stored mode outside the list is pulled to the nearest entry, so the index fits RayModeItems.
  p.CBmode = std::clamp(c.mode, 0, static_cast<int>(RayModeItems().size()) - 1);
  p.TBmdTrs = c.mode_value;
  // The position depends on the range in depth as well as on the value, so the bar must have its
  // final maximum before this is worked out. The same holds for the saturation bar below.
  p.TBmdDepth = PowerBarPosition(depth, c.mode_depth);
  p.TBgma = RoundHalfUp(static_cast<double>(config.gamma) * 10);
  p.TBpfSat = PowerBarPosition(saturation, config.saturation);
  p.CBpfSatFix = config.saturation_fixed != 0;
  p.CBpfMode = std::clamp(config.mode, 0, static_cast<int>(DisplayModeItems().size()) - 1);
  return p;
}

const std::array<RaycastBar, 5>& DefaultViewBars() {
  // The same five bars that TrackBarEscape sends to 0; the camera scale is not among them.
  static const std::array<RaycastBar, 5> bars = {RaycastBar::kTBcXpos, RaycastBar::kTBcZpos,
                                                 RaycastBar::kTBcZa, RaycastBar::kTBcYa,
                                                 RaycastBar::kTBcXa};
  return bars;
}

// ---- keyboard ------------------------------------------------------------------------------

EscapeAction TrackBarEscape(RaycastBar bar, const BarState& state) {
  using B = RaycastBar;
  EscapeAction action;
  switch (bar) {
    case B::kTBtrs:
    case B::kTBclXmin:
    case B::kTBclYmin:
    case B::kTBclZmin:
      // Lower limits go to the bar's minimum and upper limits, in the next group, to its maximum,
      // so Escape on both bars of a pair opens the full range.
      action.position = state.min;
      break;
    case B::kTBcut:
    case B::kTBclXmax:
    case B::kTBclYmax:
    case B::kTBclZmax:
      action.position = state.max;
      break;
    case B::kTBcXa:
    case B::kTBcYa:
    case B::kTBcZa:
    case B::kTBcXpos:
    case B::kTBcZpos:
      action.position = 0;
      break;
    case B::kTBcScl:
      // Equals a camera scale of 0.45 in RequestFromControls.
      action.position = 45;
      break;
    case B::kTBgma:
      // Equals a gamma of 1.0 by RaycastGammaOf.
      action.position = 10;
      break;
    case B::kTBpfSat:
      action.position = state.max;
      // Escape on the saturation bar also asks for the fixed setting to be cleared, which no other
      // bar does.
      action.clear_fixed = true;
      break;
    case B::kTBmdTrs:
    case B::kTBmdDepth:
      break;  // no Escape action
  }
  return action;
}

// ---- mouse and wheel ------------------------------------------------------------------------

void RaycastMouse::Down(int x, int y) {
  button_down_ = true;
  last_x_ = x;
  last_y_ = y;
  // Cleared on each press, so that Up judges only the movement since this one.
  dragged_ = false;
}

DragStep RaycastMouse::Move(int x, int y, int buttons, bool ctrl, const CameraBars& bars, int width,
                            int height) {
  const int dx = x - last_x_, dy = y - last_y_;
  // Stored before the early return below, so the next step is measured from here even when this
  // one had no effect.
  last_x_ = x;
  last_y_ = y;
  // One call between Down and Up is enough to make it a drag, whatever the distance.
  if (button_down_) dragged_ = true;
  DragStep step;
  // The shorter side sets the measure for both directions, so equal mouse distances give equal
  // steps across and down.
  const int c = std::min(width, height);
  if (!button_down_ || c <= 0) return step;

  if (buttons & kRightButton) {
    // A drag over the whole image shifts the volume by as many pixels.
    step.shift = true;
    // With a shorter side of 512, ten pixels move the position by 20 of the 1024 units.
    step.TBcXpos = TruncToInt32(bars.TBcXpos.position + dx * 1024.0 / c);
    step.TBcZpos = TruncToInt32(bars.TBcZpos.position + dy * 1024.0 / c);
  }
  if (buttons & kLeftButton) {
    step.turn = true;
    if (ctrl) {
      // One pixel up or down tilts by one degree about the horizontal screen axis.
      step.tilt = true;
      // The present Z angle in radians decides how the tilt is split between the Y and X bars. At
      // 0 degrees all of it goes to X, so dy = 3 lowers TBcXa by 3000 and leaves TBcYa alone; at
      // 90 degrees all of it goes to Y.
      const double z = bars.TBcZa.position * kPi / 180000.0;
      step.TBcYa = WrapAngle(bars.TBcYa,
                             int64_t{bars.TBcYa.position} - TruncToInt32(std::sin(z) * dy * 1000));
      step.TBcXa = WrapAngle(bars.TBcXa,
                             int64_t{bars.TBcXa.position} - TruncToInt32(std::cos(z) * dy * 1000));
    }
    // A drag over the whole width turns by 200 degrees.
    step.TBcZa = WrapAngle(bars.TBcZa, int64_t{bars.TBcZa.position} + int64_t{dx} * 200000 / c);
  }
  return step;
}

bool RaycastMouse::Up(int released_button) {
  // Releasing one button ends the drag, even if another is still held.
  button_down_ = false;
  // True only for a right click without movement, which tells it apart from a right-button drag
  // that shifts the volume.
  return released_button == kRightButton && !dragged_;
}

std::optional<int> RaycastMouse::WheelScale(int delta, const BarState& scale) const {
  if (!over_image_) return std::nullopt;
  const int before = scale.position;
  // The step is proportional to the scale: a delta of 120 is a factor of 1.06, so 110 becomes 116.
  // At 10 the result truncates back to 10, and the line below makes it 11.
  int after = std::clamp(TruncToInt32((delta * 0.0005 + 1) * before), scale.min, scale.max);
  // Small scales, or the bar's end: one step at least.
  if (after == before) after = std::clamp(before + (delta > 0 ? 1 : -1), scale.min, scale.max);
  return after;
}

// ---- layout -------------------------------------------------------------------------------

PageLayout PageLayoutFor(int page_control_width) {
  constexpr int kHalfBarWidth = 146;  // the side-by-side bars at the design width
  constexpr int kRightBarLeft = 152;
  constexpr int kBarWidth = 296;  // a bar across the page
  const int grow = page_control_width - kPageControlDesignWidth;
  // Two bars share a row, so each gets half of the growth: 21 extra pixels widen each by 10 and
  // move the right one by 10, while a bar across the page gains all 21.
  const int e = grow / 2;  // integer division truncating towards zero
  return {std::max(kHalfBarWidth + e, 0), kRightBarLeft + e, std::max(kBarWidth + grow, 0)};
}

int BarTickStep(int maximum, int width) {
  // A maximum of 1000 on 200 pixels gives 25, which puts the ticks about five pixels apart. A
  // width of 0 or less gives 0 instead of a division by zero.
  return width > 0 ? TruncToInt32(maximum * 5.0 / width) : 0;
}

// ---- the window's model ------------------------------------------------------------------

AppliedView RaycasterModel::ApplyView(const RaycastControls& controls, bool visible) {
  AppliedView applied;
  applied.request = RequestFromControls(controls);
  applied.saturation = PowerBarValue(controls.TBpfSat);
  // Set whether or not the window is visible, and before the request goes out. Only the request
  // itself depends on visible.
  SetPostFilterSaturation(applied.saturation, controls.CBpfSatFix ? 1 : 0);
  if (visible) {
    SubmitRequest(applied.request);
    ++submitted_requests_;
    // Changes together with the counter, so it holds the last request really submitted, not one
    // worked out while hidden.
    last_submitted_ = applied.request;
  }
  applied.labels = LabelsFor(applied.request, applied.saturation);
  return applied;
}

std::string RaycasterModel::PostFilterChanged(int gamma_position, int display_mode) {
  // Position 22 gives a gamma of 2.2; the filter and the label are both fed from this one value.
  const double gamma = RaycastGammaOf(gamma_position);
  SetPostFilterGamma(gamma);
  SetPostFilterMode(std::max(display_mode, 0));
  return RaycastGammaLabel(gamma);
}

void RaycasterModel::TakeSnapshot() {
  PostFilterSettings settings;
  // The request goes straight into config_, while the post filter values come through a local
  // struct and are copied one by one. PositionsFromConfig reads these same fields to set the bars
  // again.
  SnapshotViewState(&config_.request, &settings);
  config_.gamma = settings.postfilt_gamma;
  config_.saturation = settings.postfilt_saturation;
  config_.saturation_fixed = settings.postfilt_saturation_fixed;
  config_.mode = settings.postfilt_mode;
}

}  // namespace varnock
