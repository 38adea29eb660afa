#include "setup/slice_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/engine_state.h"

namespace varnock {
namespace {

// The UI thread and the jobs (the loading job sets them, the export reads
// them) reach these from different threads: every access is a relaxed atomic
// one, and the table's entries are stored one by one.
struct SliceState {
  static constexpr StateLayer kLayer = StateLayer::kSetup;
  std::atomic<int> threshold{0};
  std::atomic<double> gamma{1.0};
  uint8_t table[256];
  SliceState() { BuildGammaTable(1.0, table); }
  void Reset() {
    SetSliceThreshold(0);
    SetSliceGamma(1.0);
  }
};

SliceState& State() {
  static SliceState& state = EngineRecord<SliceState>();
  return state;
}

}  // namespace

void BuildGammaTable(double gamma, uint8_t table[256]) {
  for (int i = 0; i < 256; ++i) {
    if (!(gamma > 0.0)) {
      table[i] = i == 255 ? 255 : 0;
      continue;
    }
    const double v = std::pow(i / 255.0, 1.0 / gamma) * 255.0 + 0.5;
    // Limited in double first, so that no value can overflow the conversion.
    table[i] = static_cast<uint8_t>(static_cast<int>(std::min(255.0, v)));
  }
}

void SetSliceThreshold(int threshold) {
  State().threshold.store(std::clamp(threshold, 0, 254), std::memory_order_relaxed);
}
int SliceThreshold() {
  return State().threshold.load(std::memory_order_relaxed);
}

void SetSliceGamma(double gamma) {
  SliceState& state = State();
  state.gamma.store(gamma, std::memory_order_relaxed);
  uint8_t built[256];
  BuildGammaTable(gamma, built);
  for (int i = 0; i < 256; ++i) {
    std::atomic_ref<uint8_t>(state.table[i]).store(built[i], std::memory_order_relaxed);
  }
}
double SliceGamma() {
  return State().gamma.load(std::memory_order_relaxed);
}
void CopySliceGammaTable(uint8_t table[256]) {
  SliceState& state = State();
  for (int i = 0; i < 256; ++i) {
    table[i] = std::atomic_ref<uint8_t>(state.table[i]).load(std::memory_order_relaxed);
  }
}

}  // namespace varnock
