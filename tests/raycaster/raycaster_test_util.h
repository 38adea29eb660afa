// Helpers of the raycaster tests: publishing a volume the way a processing job
// does, a default view request, and a render-done sink to wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/display_token.h"
#include "core/engine_state.h"
#include "engine/volume.h"
#include "raycaster/raycasting.h"
#include "raycaster/render_job.h"
#include "setup/raycast_state.h"
#include "tests/engine/volume_fixture.h"

namespace varnock::testing {

// All angles 0, no shift, the whole box, full raycast, the full pre-filter window.
inline RaycastRequest DefaultRequest(int width, int height, float scale, int threads = 1) {
  RaycastRequest r;
  r.mode = 0;
  r.mode_value = 0;
  r.mode_depth = 1;
  r.thread_count = threads;
  r.image_width = width;
  r.image_height = height;
  r.prefilt_treshold = 0;
  r.prefilt_cutoff = 256;
  r.camera_scale = scale;
  r.clipper_x_min = 0;
  r.clipper_x_max = 100;
  r.clipper_y_min = 0;
  r.clipper_y_max = 100;
  r.clipper_z_min = 0;
  r.clipper_z_max = 100;
  return r;
}

// The image the render job should produce, made on the calling thread from
// the published volume: pre-filter, cast every row, normalise.
inline std::vector<int32_t> ReferenceSums(const RaycastRequest& r) {
  const VoxelVolume& v = Volume();
  const int64_t count = static_cast<int64_t>(v.size) * v.size * v.size;
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  PrefilterValues(MakePrefilterWindow(r.prefilt_treshold, r.prefilt_cutoff), v.data.get(),
                  bytes.data(), count);
  std::vector<int32_t> sums(static_cast<size_t>(r.image_width) * r.image_height);
  CastImage(r, bytes.data(), v.size, sums.data());
  return sums;
}

// Counts render-done and dropped notifications. With Hold() the controller
// blocks inside RenderDone (still within its render cycle) until Release().
class WaitingSink : public RenderDoneSink {
 public:
  void RenderDone(int elapsed_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++done_;
    last_elapsed_ = elapsed_ms;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }
  void RenderDropped() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitDone(int count, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return done_ >= count; });
  }
  bool WaitDropped(int count, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return dropped_ >= count; });
  }
  int done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  int dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  int done_ = 0;
  int dropped_ = 0;
  int last_elapsed_ = 0;
};

// Copy of the front buffer, taken under the display token.
inline std::vector<int32_t> FrontCopy(int* width = nullptr, int* height = nullptr,
                                      int* n = nullptr) {
  DisplayTokenGuard token(5);
  const FrontImage f = FrontBufferLocked();
  std::vector<int32_t> out;
  if (f.values) out.assign(f.values, f.values + static_cast<size_t>(f.width) * f.height);
  if (width) *width = f.width;
  if (height) *height = f.height;
  if (n) *n = f.volume_size;
  return out;
}

// A running render job with neutral post-filter settings; every test starts
// and ends with the engine state as at start-up.
class RenderJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineState();
    ASSERT_EQ(StartRenderJob(&sink), 0);
    SetPostFilterGamma(1.0);
    SetPostFilterSaturation(1000, 0);
    SetPostFilterMode(0);
  }
  void TearDown() override { ResetEngineState(); }
  // Submits r and waits for its render.
  void Render(const RaycastRequest& r) {
    const int before = sink.done();
    SubmitRequest(r);
    ASSERT_TRUE(sink.WaitDone(before + 1));
  }
  WaitingSink sink;
};

}  // namespace varnock::testing
