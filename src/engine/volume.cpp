/*
 * Keeps the one published volume and a flag that serves as its lock: a taker polls until it finds
 * the flag free, and the mutex guards only the flag, the generation and the presence check, not
 * the voxels. A holder therefore works on the volume without the mutex, and resizing relies on the
 * caller having taken the token first. Release either moves the generation on or leaves it, which
 * tells caches whether derived values still hold. The arithmetic at the end works on plain arrays
 * and takes no lock.
 */
#include "engine/volume.h"

#include <atomic>
#include <mutex>
#include <new>

#include "core/engine_state.h"
#include "platform/system.h"

namespace varnock {
namespace {

struct VolumeStore {
  static constexpr StateLayer kLayer = StateLayer::kEngine;
  std::mutex mutex;  // held only for a take or a release of the token
  bool available = true;
  uint64_t generation = 1;  // moved on by every release that may follow a change
  VoxelVolume volume;

  // No volume, the token free.
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex);
    volume.data.reset();
    volume.table.Clear();
    volume.size = 0;
    available = true;
    ++generation;
  }
};

VolumeStore& Store() {
  static VolumeStore& store = EngineRecord<VolumeStore>();
  return store;
}

}  // namespace

int VolumeTable::Build(int32_t* data, int n) {
  Clear();
  const size_t nn = static_cast<size_t>(n);
  planes_.reset(new (std::nothrow) int32_t**[nn]);
  rows_.reset(new (std::nothrow) int32_t*[nn * nn]);
  if (!planes_ || !rows_) {
    Clear();
    return 1;
  }
  // With n = 4, plane 2 and row 1 use rows_[9], which points at data + 36.
  for (size_t z = 0; z < nn; ++z) {
    planes_[z] = rows_.get() + z * nn;
    for (size_t y = 0; y < nn; ++y) rows_[z * nn + y] = data + (z * nn + y) * nn;
  }
  return 0;
}

void VolumeTable::Clear() {
  planes_.reset();
  rows_.reset();
}

VoxelVolume& Volume() {
  return Store().volume;
}

void InitVolumeStore() {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  store.available = true;
}

void FreeVolumeStore() {
  (void)ResizeVolume(0);
}

void UnlockVolume() {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  store.available = true;
  // Moved on in the same critical section that frees the token, so the next holder cannot read the
  // old number.
  ++store.generation;
}

void UnlockVolumeUnchanged() {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  store.available = true;
}

uint64_t VolumeGeneration() {
  VolumeStore& store = Store();
  std::lock_guard<std::mutex> guard(store.mutex);
  return store.generation;
}

bool LockVolume(int poll_ms) {
  VolumeStore& store = Store();
  for (;;) {
    bool was_available;
    bool present;
    {
      std::lock_guard<std::mutex> guard(store.mutex);
      was_available = store.available;
      // Test and take are one step under the mutex; if the token was already taken, this store
      // changes nothing.
      store.available = false;
      // Only a new holder may look at the volume: while someone else holds
      // the token it may be resizing it.
      present = was_available && store.volume.size != 0 && store.volume.data &&
                store.volume.table.planes();
    }
    if (was_available) return present;
    SleepMs(poll_ms);
  }
}

bool LockVolumeIfPresent(int poll_ms) {
  if (LockVolume(poll_ms)) return true;
  UnlockVolumeUnchanged();
  return false;
}

VolumeLockGuard::VolumeLockGuard(int poll_ms, Mode mode, Access access) : access_(access) {
  present_ = mode == kIfPresent ? LockVolumeIfPresent(poll_ms) : LockVolume(poll_ms);
  held_.store(mode == kAlways || present_, std::memory_order_relaxed);
}

void VolumeLockGuard::Release() {
  // The exchange lets one call through, so an explicit Release followed by the destructor cannot
  // free a token someone else has since taken.
  if (!held_.exchange(false, std::memory_order_relaxed)) return;
  if (access_ == kReadOnly) {
    UnlockVolumeUnchanged();
  } else {
    UnlockVolume();
  }
}

int ResizeVolume(int n) {
  VoxelVolume& volume = Store().volume;
  if (n == volume.size) return 0;
  // The old block goes before the new one is requested, so the two never occupy memory together;
  // the price is that a failure loses the old values.
  volume.data.reset();
  volume.table.Clear();
  volume.size = 0;
  if (n <= 0) return 0;
  const size_t count = static_cast<size_t>(n) * n * n;
  volume.data.reset(new (std::nothrow) int32_t[count]);
  if (!volume.data || volume.table.Build(volume.data.get(), n) != 0) {
    volume.data.reset();
    volume.table.Clear();
    return 1;
  }
  // Set last, so a failed allocation leaves size 0 and LockVolume reports no volume.
  volume.size = n;
  return 0;
}

void NormaliseValues(int32_t* values, int64_t count, int32_t min_start) {
  // Without values there is nothing to scale (and the starting extremes alone
  // could otherwise ask for shifting forever).
  if (count <= 0) return;
  // Values 0..1000000 exceed 2^19, so one round shifts them to 0..3906; then f = 268 and the top
  // value becomes 255. MakeNormalisePlan in slab_job.cpp replays these steps, so both must change
  // together.
  for (;;) {
    int32_t max32 = -(1 << 30);
    int32_t min = min_start;
    for (int64_t i = 0; i < count; ++i) {
      const int32_t v = values[i];
      if (v > max32) max32 = v;
      if (v < min) min = v;
    }
    // Extremes can be anywhere in the 32-bit range, so max + 256 and the
    // range are formed in 64 bits; above 2^19 everything is scaled down by
    // 256 and scanned again.
    int64_t max = max32;
    // Equal values would divide by zero below; a range of 256 maps them all to 0.
    if (max == min) max = int64_t{min} + 256;
    const int64_t range = max - min;
    if (range > 524288) {
      for (int64_t i = 0; i < count; ++i) values[i] >>= 8;
      continue;
    }
    if (range > 4096) {
      // v - min is at most range, so the product stays within 2^28 and fits 32 bits; the larger
      // numerator keeps f at 512 or more, where 2^20 could leave it at 2.
      const int32_t f = static_cast<int32_t>((int64_t{1} << 28) / range);
      for (int64_t i = 0; i < count; ++i) values[i] = ((values[i] - min) * f) >> 20;
    } else {
      const int32_t f = static_cast<int32_t>((int64_t{1} << 20) / range);
      for (int64_t i = 0; i < count; ++i) values[i] = ((values[i] - min) * f) >> 12;
    }
    return;
  }
}

void NormaliseVolume(int32_t* values, int64_t count) {
  NormaliseValues(values, count, 1 << 30);
}

void AddValues(int32_t* dst, const int32_t* src, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    // Added as unsigned because signed overflow is undefined in C++.
    dst[i] = static_cast<int32_t>(static_cast<uint32_t>(dst[i]) + static_cast<uint32_t>(src[i]));
  }
}

int32_t SumValues(const int32_t* src, int64_t count) {
  uint32_t sum = 0;
  for (int64_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(src[i]);
  return static_cast<int32_t>(sum);
}

}  // namespace varnock
