// The setup loading job: reads a setup and its images, pre-filters and
// filters them, or only re-filters when the same setup is loaded.
#pragma once

#include <string>

namespace varnock {

struct LoadJobParams {
  std::string setup_path;  // setup file to load (copy of the main window's last path)
  int thread_count = 1;    // filter workers
  int reload = 0;          // 1: load anew; 0: the job decides
  int ask_to_save = 1;     // passed to CloseSetupData
  // A load for one run that follows it (a command-line reconstruction), not
  // for the windows: with the FDK method, the setup's own or run_method when
  // that is 0 or above, the run reads the originals (or the real images), so
  // the 16-bit working images are neither pre-filtered, filtered nor kept.
  bool one_run = false;
  int run_method = -1;
};

// Runs on any thread; reports through ReportStatus and posts LoadDone with
// its result (0 success, 1 failure) as its last act, and returns that result.
[[nodiscard]] int SetupLoadingJob(const LoadJobParams& params);

}  // namespace varnock
