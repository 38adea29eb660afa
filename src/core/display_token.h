// The raycaster's render lock and display token. The render lock guards the
// render job's request slot and counters and the token itself, each only for
// a few instructions. The display token is a polled token: whoever holds it
// has the raycaster's front image, its buffers' size, the last rendered
// request and the post-filter settings to itself. The setup file takes it
// too, to read and write the raycaster's view. The volume lock may be held
// while the display token is taken, never the reverse.
#pragma once

#include <mutex>

namespace varnock {

std::mutex& RenderLock();

// Repeats, under the render lock: if the token is free take it and return;
// otherwise sleep wait_ms (0 only yields) and try again.
void TakeDisplayToken(int wait_ms);
// 1 releases the token, 0 marks it held.
void SetDisplayToken(int value);

// Holds the display token from construction to destruction, so that no return
// can leave it taken. Code uses the guard; TakeDisplayToken and
// SetDisplayToken are its parts.
class [[nodiscard]] DisplayTokenGuard {
 public:
  explicit DisplayTokenGuard(int wait_ms) { TakeDisplayToken(wait_ms); }
  ~DisplayTokenGuard() { SetDisplayToken(1); }
  DisplayTokenGuard(const DisplayTokenGuard&) = delete;
  DisplayTokenGuard& operator=(const DisplayTokenGuard&) = delete;
};

}  // namespace varnock
