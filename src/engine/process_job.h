// The processing (backprojection) job.
#pragma once

namespace varnock {

// Update periods of the main window's update-rate list: "500 ms", "1 s",
// "2 s", "5 s", "never".
constexpr int kUpdatePeriodsMs[5] = {500, 1000, 2000, 5000, 0};

struct ProcessJobParams {
  int thread_count = 1;
  int update_period_ms = 0;  // 0: no intermediate publication
  // The run is the loaded scan's last use (a command-line reconstruction):
  // the FDK method gives the projections back after its last round, before
  // the volume is published.
  bool last_use_of_scan = false;
};

// Runs on any thread; posts ViewsRefresh after each intermediate publication
// and ProcessDone with its result (0 success, 1 failure) as its last act.
[[nodiscard]] int ProcessJob(const ProcessJobParams& params);

}  // namespace varnock
