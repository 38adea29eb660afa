/*
 * Parses, steps and formats the two tuning values, and computes preview slices on one background
 * thread. Request stores the newest request under mutex_ and wakes Loop, which takes it, renews
 * prepared_ when the images or filter settings have changed, computes the slice and posts it to
 * the user-interface thread. Superseded compares a request's number with latest_ and cancelled_,
 * so a running computation can end early without taking the mutex. Before the projections change,
 * CancelAndWait must have returned; Forget then has the copy renewed.
 */
#include "gui/model/slice_preview.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gui/model/setup_edits.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

struct TuningRange {
  double min, max, default_value;
};
// Parsing and formatting share these limits, so a text from TuningText stays within what
// TuningValueOf accepts.
TuningRange RangeOf(TuningEdit edit) {
  return edit == TuningEdit::kExshift ? TuningRange{-0.5, 0.5, 0.0} : TuningRange{-360, 360, 0.0};
}

}  // namespace

// Loop relies on this to keep its filtered copies: a filter setting missing here could change
// without the copies being made again.
bool SameFilterSettings(const BackprojectionSetup& a, const BackprojectionSetup& b) {
  return a.prefilter_treshold == b.prefilter_treshold &&
         a.prefilter_saturation == b.prefilter_saturation &&
         a.prefilter_window_ramp == b.prefilter_window_ramp &&
         a.prefilter_window_mode == b.prefilter_window_mode && a.filter_u_pwr == b.filter_u_pwr &&
         a.filter_u_freq == b.filter_u_freq && a.filter_u_enabled == b.filter_u_enabled &&
         a.filter_v_pwr == b.filter_v_pwr && a.filter_v_freq == b.filter_v_freq &&
         a.filter_v_enabled == b.filter_v_enabled && a.filter_norm_level == b.filter_norm_level &&
         a.filter_norm_individual == b.filter_norm_individual;
}

double TuningStep(TuningEdit edit, int width) {
  if (edit == TuningEdit::kEydev) return 0.01;
  // A width of 1000 gives 0.00005; the max keeps a width of 0 from dividing by zero.
  return 0.05 / std::max(width, 1);
}

double TuningValueOf(TuningEdit edit, const std::string& text) {
  const TuningRange r = RangeOf(edit);
  return ParseRealEdit(text, r.min, r.max, r.default_value, 15).value;
}

std::string TuningText(TuningEdit edit, double value) {
  const TuningRange r = RangeOf(edit);
  const double clamped = std::clamp(value, r.min, r.max);
  // Rounds at the sixth decimal: 0.12345678 becomes 123457 / 1e6 = 0.123457.
  return ShortestRealText(std::round(clamped * 1e6) / 1e6);
}

SlicePreview::SlicePreview(UiDispatcher& ui, Done done) : ui_(ui), done_(std::move(done)) {}

SlicePreview::~SlicePreview() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
    waiting_.reset();
    // Cancels all requests made so far, so the computation Join waits for can end early.
    cancelled_.store(latest_.load());
  }
  changed_.notify_all();
  // Loop uses the members and may still post a slice until it ends; clearing the flag afterwards
  // turns such a task into a no-op.
  controller_.Join();
  *alive_ = false;
}

uint64_t SlicePreview::Request(const PreviewSliceRequest& request) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Number and request change under one lock, so Loop pairs the request it takes with the right
    // number.
    id = latest_.load() + 1;
    latest_.store(id);
    waiting_ = request;
  }
  changed_.notify_all();
  // Starting after the notification loses nothing: Loop tests waiting_ before it sleeps.
  if (!controller_.Active()) {
    // One thread, at normal priority: it only hands out the work and waits.
    WorkerGroupOptions options;
    options.lower_priority = false;
    if (controller_.Start(
            1, [this](int) { return Loop(); }, options) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.reset();
    }
  }
  return id;
}

void SlicePreview::CancelAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.reset();
  cancelled_.store(latest_.load());
  // The wait releases mutex_, which Loop needs to clear busy_.
  changed_.wait(lock, [this] { return !busy_; });
}

void SlicePreview::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ = true;
}

uint64_t SlicePreview::Latest() const {
  return latest_.load();
}

// With latest_ at 5, request 4 is superseded; once cancelled_ is 5 too, so is request 5, while a
// later request 6 runs.
bool SlicePreview::Superseded(uint64_t id) const {
  return id != latest_.load(std::memory_order_relaxed) ||
         id <= cancelled_.load(std::memory_order_relaxed);
}

int SlicePreview::Loop() {
  for (;;) {
    PreviewSliceRequest request;
    uint64_t id = 0;
    bool stale = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return exit_ || waiting_.has_value(); });
      if (exit_) return 0;
      request = std::move(*waiting_);
      waiting_.reset();
      id = latest_.load();
      // Taken and cleared before the copy is made, so a Forget during the work still counts for
      // the next request.
      stale = stale_;
      stale_ = false;
      // Set under the lock that takes the request, so CancelAndWait cannot slip in between and
      // find the controller idle.
      busy_ = true;
    }
    const std::function<bool()> cancelled = [this, id] { return Superseded(id); };
    PreviewResult result = PreviewResult::kDone;
    // The copy is of the loaded working images, or filtered anew with the
    // settings being tuned; it is made again when those differ.
    const bool other_filter =
        request.refilter != prepared_refiltered_ ||
        (request.refilter && !SameFilterSettings(request.setup, prepared_settings_));
    if (stale || other_filter || !prepared_.Ready()) {
      prepared_refiltered_ = request.refilter;
      prepared_settings_ = request.setup;
      result =
          request.refilter
              ? prepared_.PrepareFiltered(GetEngineData().projections, request.setup,
                                          request.thread_count, cancelled)
              : prepared_.Prepare(GetEngineData().projections, request.thread_count, cancelled);
      // Made again at the next request unless made whole now.
      if (result != PreviewResult::kDone) {
        std::lock_guard<std::mutex> lock(mutex_);
        stale_ = true;
      }
    }
    auto slice = std::make_shared<PreviewSlice>();
    if (result == PreviewResult::kDone) {
      result = ComputePreviewSlice(request, prepared_, cancelled, slice.get());
    }
    if (result == PreviewResult::kDone && !Superseded(id)) {
      NormalisePreviewSlice(slice.get());
      // The task captures the weak pointer and copies instead of this, so it can run after the
      // object is gone.
      std::weak_ptr<bool> alive = alive_;
      Done done = done_;
      ui_.Post([alive, done, id, slice] {
        const std::shared_ptr<bool> still = alive.lock();
        if (still && *still) done(id, *slice);
      });
    }
    {
      // Reading of the projections has ended here, whether the request finished, failed or was
      // superseded.
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace varnock
