/*
 * Runs the axis search on the loaded projections and turns its outcome into status texts, a result
 * code and the done event. The outcome struct is filled while the job runs, and each ending
 * reports its text before Finish posts the event, so the window finds both in place when the event
 * arrives.
 */
#include "gui/model/axis_search.h"

#include <atomic>
#include <memory>

#include "core/job_control.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {

const char kFindAxisNeedsProjections[] = " Finding the axis needs loaded projections!";

namespace {

int Finish(int result) {
  PostJobEvent(FindAxisDone, result);
  return result;
}

std::string Fixed(double value, int decimals) {
  return FormatFixed(value, decimals);
}

}  // namespace

int FindAxisJob(int threads, AxisJobOutcome* outcome) {
  // No other job runs, and the window changes neither the setup nor the
  // projections while this one does.
  const EngineData& data = GetEngineData();
  outcome->width = data.projections.width;
  ReportStatus(" Finding the axis ...   0%");
  FindAxisOptions options;
  options.threads = threads;
  // A status text per tenth at most (the search reports from its workers).
  auto shown = std::make_shared<std::atomic<int>>(0);
  // The exchange lets one worker report a new tenth: 0.37 gives tenth 3 and " 30%", and 0.39 after
  // it nothing. The counter is shared because std::function needs a copyable callable, which an
  // atomic captured by value would prevent.
  options.progress = [shown](double f) {
    const int tenth = static_cast<int>(f * 10.0);
    if (shown->exchange(tenth) != tenth) {
      ReportStatus(StringPrintf(" Finding the axis ... %3d%%", tenth * 10));
    }
  };
  options.stop = [] { return StopRequested() != 0; };
  const int result = FindAxis(data.setup, AxisInputOf(data.projections), options,
                              &outcome->estimate, &outcome->reason);
  // 2 means stopped and is tested first, as the next test takes every other non-zero result for a
  // failure.
  if (result == 2) {
    ReportStatus(" Finding the axis stopped! Nothing was changed.");
    return Finish(kAxisJobStopped);
  }
  if (result != 0) {
    ReportStatus(" Finding the axis failed! " + outcome->reason);
    return Finish(kAxisJobFailed);
  }
  ReportStatus(AxisFoundText(outcome->estimate, outcome->width));
  return Finish(kAxisJobFound);
}

std::string AxisFoundText(const AxisEstimate& estimate, int width) {
  // The uncertainty comes in pixels and is divided by the width to match shift_u: 0.030 pixels of
  // 256 give 0.000117. Without a width it shows as 0.
  const double sigma_u = width > 0 ? estimate.shift_sigma / width : 0.0;
  std::string text = " Axis found! u-shift " + Fixed(estimate.shift_u, 6) + " +- " +
                     Fixed(sigma_u, 6) + " (" + Fixed(estimate.shift_pixels, 3) + " +- " +
                     Fixed(estimate.shift_sigma, 3) + " pixels)";
  if (estimate.tilt_found) {
    text += "; w-axis dev. " + Fixed(estimate.tilt_degrees, 2) + " +- " +
            Fixed(estimate.tilt_sigma, 2) + " deg";
  }
  return text;
}

}  // namespace varnock
