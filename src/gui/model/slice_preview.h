// Live tuning: the preview slice computed in the background while the user
// changes the axis shift, the tilt or a filter setting (whose preview filters
// copies of the originals first, so it takes the filtering's time). One controller thread (a worker
// group of one) waits for requests and computes the newest with the preview's worker group; a newer
// request supersedes the one running (it ends within one projection of a column block) and any
// waiting one. Finished slices reach the window on the user-interface thread through the
// dispatcher.
//
// The preview reads the loaded projections without a lock, as the jobs do:
// the window stops it (CancelAndWait) before any job starts, and it makes its
// transposed copy of the filtered images anew after a load (Forget).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/worker_group.h"
#include "engine/preview_slice.h"
#include "gui/model/job_runner.h"

namespace varnock {

// The values live tuning changes by its fine sliders and the arrow keys.
enum class TuningEdit { kExshift, kEydev };
// The sliders' range of steps around the value applied last.
constexpr int kTuningSliderSteps = 200;
// One fine step: 0.05 pixel of a projection `width` pixels wide, as a
// fraction of the detector width (Exshift); 0.01 degree (Eydev).
double TuningStep(TuningEdit edit, int width);
// The value an edit's text gives (as its apply parses it, without rounding),
// and the text that shows a tuned value (up to 6 decimals).
double TuningValueOf(TuningEdit edit, const std::string& text);
std::string TuningText(TuningEdit edit, double value);

// Whether two setups have the same pre-filter and filter settings.
bool SameFilterSettings(const BackprojectionSetup& a, const BackprojectionSetup& b);

class SlicePreview {
 public:
  // Runs on the user-interface thread with the request's number and the
  // normalised slice.
  using Done = std::function<void(uint64_t id, const PreviewSlice& slice)>;

  SlicePreview(UiDispatcher& ui, Done done);
  // Cancels and joins the controller; slices not yet shown are dropped.
  ~SlicePreview();
  SlicePreview(const SlicePreview&) = delete;
  SlicePreview& operator=(const SlicePreview&) = delete;

  // Hands a request to the controller (started at the first one): the
  // newest request is the one computed. Its number (from 1).
  uint64_t Request(const PreviewSliceRequest& request);
  // Drops a waiting request, ends the one running and waits until the
  // controller is idle: from then on nothing reads the projections.
  void CancelAndWait();
  // The loaded projections changed (a load, a re-filtering, a volume file):
  // the transposed copy is made again for the next request.
  void Forget();
  // The number of the newest request (0 before the first).
  uint64_t Latest() const;

 private:
  int Loop();
  bool Superseded(uint64_t id) const;

  UiDispatcher& ui_;
  Done done_;
  WorkerGroup controller_;
  PreviewProjections prepared_;  // used by the controller only
  // What prepared_ holds (controller only): the loaded working images, or
  // copies filtered anew with the filter settings of prepared_settings_.
  bool prepared_refiltered_ = false;
  BackprojectionSetup prepared_settings_;
  // Tells the posted tasks whether this object still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Written under mutex_, read by the workers without it:
  std::atomic<uint64_t> latest_{0};     // the newest request's number
  std::atomic<uint64_t> cancelled_{0};  // requests up to this number are cancelled
  // Guarded by mutex_:
  std::optional<PreviewSliceRequest> waiting_;
  bool busy_ = false;  // the controller computes
  bool stale_ = true;  // the transposed copy must be made again
  bool exit_ = false;
};

}  // namespace varnock
