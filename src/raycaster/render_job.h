// The raycaster's background render job: one persistent controller thread and
// a pool of persistent render workers. The window drops view requests into a
// single-entry request slot; the controller always renders the newest one,
// normalises the sums, makes the result the front image and tells the window
// through its RenderDoneSink.
//
// Locks: the render lock (RenderLock()) guards the request slot, the display
// token and the workers' row and barrier counters, each only for a few
// instructions. The display token guards the front buffer, the buffers' size,
// the last rendered request and the post-filter settings. The volume lock may
// be held while the display token is taken, never the reverse.
#pragma once

#include <cstdint>
#include <memory>

#include "setup/raycast_state.h"

namespace varnock {

// Receives the render-done notification. Called on the render controller's
// thread: a window posts itself a message from here; it must not call back
// into the render job's Stop/Start from inside.
class RenderDoneSink {
 public:
  virtual ~RenderDoneSink() = default;
  // A new image is in the front buffer; elapsed_ms from taking the request to
  // the swap (32-bit millisecond clock difference).
  virtual void RenderDone(int elapsed_ms) = 0;
  // A request was taken but dropped: no volume published, or no memory for
  // the byte volume, the buffers or the workers. The window ignores this.
  virtual void RenderDropped() {}
};

// The pre-filtered 8-bit copy of the volume the rays are cast through.
// Voxel (x, y, z) is data[z n^2 + y n + x], with a plane and row table.
struct ByteVolume {
  int32_t size = 0;                 // n; 0 = absent
  std::unique_ptr<uint8_t[]> data;  // n^3 bytes and the lanes' read padding, zero
  std::unique_ptr<uint8_t**[]> planes;
  std::unique_ptr<uint8_t*[]> rows;
  // Per brick of the bytes, the distance to the nearest brick holding a
  // non-zero byte (raycaster/empty_space.h); filled with the bytes.
  std::unique_ptr<uint8_t[]> brick_distances;
  // How many bricks hold only zero bytes: with none, no ray is cast by the
  // skipping walk, which would have nothing to jump.
  int64_t empty_bricks = 0;
  // What the bytes were filled from: the volume generation (0 = not filled)
  // and the pre-filter window's bounds. A render whose volume and window
  // match skips the pre-filter pass.
  uint64_t filled_generation = 0;
  uint32_t filled_lo = 0;
  uint32_t filled_hi = 0;
};

// Two width x height buffers of 32-bit values in one block: workers write the
// back buffer, the display reads the front buffer. Cleared when allocated.
struct RenderBuffers {
  std::unique_ptr<int32_t[]> block;
  int32_t width = 0;  // 0 = absent
  int32_t height = 0;
  int32_t front = 0;
  int32_t back = 1;
  int32_t* Buffer(int index) const {
    return block.get() + static_cast<size_t>(index) * static_cast<size_t>(width) * height;
  }
};

// Creates the empty render job state (display token free). Call before
// StartRenderJob; a running controller is stopped first.
void InitRenderJob();
// Stops a running controller, clears the stop flag, remembers the target and
// starts the controller thread. 0, or 1 when the thread cannot be created.
[[nodiscard]] int StartRenderJob(RenderDoneSink* target);
// Sets the stop flag and waits for the controller (a render in progress runs
// to its end), dismantles the workers, frees the byte volume and the render
// buffers. The render lock itself lives as long as the process, so
// destroy_lock only documents the caller's intent.
void StopRenderJob(bool destroy_lock);
// Puts a copy of request into the request slot (pending = 1), replacing a
// waiting one; dropped when the job is stopped or was never started.
void SubmitRequest(const RaycastRequest& request);

// Post-filter setters (user-interface thread). Each takes the display token
// (5 ms waits) for its write: never call them while holding it.
// gamma is stored as float32 and the gamma table rebuilt from that value.
void SetPostFilterGamma(double gamma);
void SetPostFilterSaturation(int32_t saturation, int32_t fixed);
void SetPostFilterMode(int32_t mode);
// Copies the last rendered request and the four post-filter values (not the
// table) out under the display token.
void SnapshotViewState(RaycastRequest* request, PostFilterSettings* settings);

// Normalises count sums in place to 0..255 with cap = saturation x 256; with
// fixed = 1 the cap always becomes 255, otherwise only when exceeded.
void NormaliseRaycast(int32_t* values, int64_t count, int32_t saturation, int32_t fixed);

// The front image as the display sees it. Only valid while the caller holds
// the display token (a DisplayTokenGuard); values is null
// when no buffers exist (never rendered, or stopped).
struct FrontImage {
  const int32_t* values = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t volume_size = 0;  // edge of the byte volume the last image was rendered from
};
FrontImage FrontBufferLocked();

// Number of render workers in the pool (0 before the first render).
int RenderWorkerCount();

// Where the last finished render spent its time: from the start signal to
// the barrier (pre-filter pass), from the barrier to the last row (ray
// casting), and the whole render cycle from taking the request to the swap.
struct RenderTimings {
  int64_t prefilter_ns = 0;
  int64_t raycast_ns = 0;
  int64_t total_ns = 0;
};
RenderTimings LastRenderTimings();

}  // namespace varnock
