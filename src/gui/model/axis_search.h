// "Find axis" in the desktop program: the rotation axis estimated from the
// loaded projections (engine/find_axis.h) as a job of the main window, with
// its progress on the status line and STOP; the window then puts the values
// found into the u-shift edit (and the w-axis deviation edit when the tilt
// was found).
#pragma once

#include <string>

#include "engine/find_axis.h"

namespace varnock {

// What the job tells the window once it has ended (written on the job
// thread, read after the window has waited for it).
struct AxisJobOutcome {
  AxisEstimate estimate;
  int width = 0;       // of the projections searched
  std::string reason;  // why nothing was found
};

// Results, also the done event's value.
constexpr int kAxisJobFound = 0;
constexpr int kAxisJobFailed = 1;
constexpr int kAxisJobStopped = 2;

// The status text of a job that could not start because no projections
// are loaded (or they are not filtered yet).
extern const char kFindAxisNeedsProjections[];

// Searches the loaded projections with `threads` workers; reports
// " Finding the axis ...  40%" on the way and its end on the status line,
// polls the stop flag, and posts FindAxisDone with its result.
[[nodiscard]] int FindAxisJob(int threads, AxisJobOutcome* outcome);

// The status text of a search that found the axis, with the uncertainties:
// " Axis found! u-shift 0.012346 +- 0.000117 (3.160 +- 0.030 pixels)", then
// "; w-axis dev. 0.50 +- 0.02 deg" when the tilt was found.
std::string AxisFoundText(const AxisEstimate& estimate, int width);

}  // namespace varnock
