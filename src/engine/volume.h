// The published voxel volume and the volume lock, a polled token: whoever
// takes it has the volume to itself until it hands it back. Also the integer
// normalisation to display values 0..256.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace varnock {

// A plane and row table over a block of n^3 values laid out plane after plane,
// row after row: voxel (x, y, z) is planes[z][y][x] = data[(z*n + y)*n + x].
class VolumeTable {
 public:
  // Builds the table over data: 0, or 1 when the table cannot be allocated.
  [[nodiscard]] int Build(int32_t* data, int n);
  void Clear();
  int32_t** const* planes() const { return planes_.get(); }
  int32_t** operator[](int z) const { return planes_[z]; }

 private:
  std::unique_ptr<int32_t**[]> planes_;
  std::unique_ptr<int32_t*[]> rows_;
};

struct VoxelVolume {
  int32_t size = 0;                 // N; 0 = no volume
  std::unique_ptr<int32_t[]> data;  // N^3 values, normalised 0..256 at every publication
  VolumeTable table;                // planes: table[z][y][x]
};

// The one published volume. Hold the volume lock while using it.
VoxelVolume& Volume();

void InitVolumeStore();
// ResizeVolume(0).
void FreeVolumeStore();
// Hands the lock back; the holder may have changed the volume, so the volume
// generation moves on.
void UnlockVolume();
// Hands the lock back after reading only: the generation stays.
void UnlockVolumeUnchanged();
// A number that changes whenever a holder that may have written the volume
// (or resized it) hands the lock back. Caches of values derived from the
// volume compare it, read while holding the lock.
uint64_t VolumeGeneration();
// Polls until the token is taken (sleeping poll_ms between tries, 0 yields);
// returns whether a volume is present. The caller holds the lock either way.
[[nodiscard]] bool LockVolume(int poll_ms);
// LockVolume; without a volume the lock is released again and false returned.
[[nodiscard]] bool LockVolumeIfPresent(int poll_ms);

// Holds the volume lock from construction until Release or destruction, so
// that no return can leave it taken. Code uses the guard; LockVolume and
// UnlockVolume are its parts.
class [[nodiscard]] VolumeLockGuard {
 public:
  enum Mode {
    kAlways,     // LockVolume: held whether or not a volume is present
    kIfPresent,  // LockVolumeIfPresent: held only while a volume is present
  };
  enum Access {
    kMayWrite,  // the release moves the volume generation on
    kReadOnly,  // the holder only reads: the generation stays
  };
  explicit VolumeLockGuard(int poll_ms, Mode mode = kAlways, Access access = kMayWrite);
  ~VolumeLockGuard() { Release(); }
  VolumeLockGuard(const VolumeLockGuard&) = delete;
  VolumeLockGuard& operator=(const VolumeLockGuard&) = delete;

  // Whether the lock is held (always in kAlways mode until Release).
  bool held() const { return held_.load(std::memory_order_relaxed); }
  // Whether a volume was present when the lock was taken.
  bool present() const { return present_; }
  // Hands the lock back now; later calls and the destructor do nothing. May
  // be called from another thread than the one that took it (the render job's
  // first worker hands it back for the controller), but only once the taking
  // thread no longer reads the volume.
  void Release();

 private:
  std::atomic<bool> held_{false};
  bool present_ = false;
  Access access_ = kMayWrite;
};
// Caller holds the lock. Same size: values kept, 0. Otherwise everything is
// released, and for n > 0 new storage (values undefined) is obtained; 1 when it
// cannot be, leaving no volume.
[[nodiscard]] int ResizeVolume(int n);

// Rescales values in place to 0..256 (see the .cpp for the exact integer steps).
void NormaliseValues(int32_t* values, int64_t count, int32_t min_start);
// NormaliseValues with min_start 2^30.
void NormaliseVolume(int32_t* values, int64_t count);
// dst[i] += src[i] with 32-bit wrap-around.
void AddValues(int32_t* dst, const int32_t* src, int64_t count);
// 32-bit (wrapping) sum of count values.
int32_t SumValues(const int32_t* src, int64_t count);

}  // namespace varnock
