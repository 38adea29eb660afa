#include "core/engine_state.h"

#include <algorithm>

namespace varnock {

EngineState& EngineState::Instance() {
  static EngineState state;
  return state;
}

void EngineState::Add(std::unique_ptr<Slot> slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.push_back(std::move(slot));
}

void EngineState::Reset() {
  // The order is taken under the lock; the resets run without it, since a
  // reset may reach another record and so make it.
  std::vector<Slot*> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& slot : slots_) order.push_back(slot.get());
  }
  std::reverse(order.begin(), order.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const Slot* a, const Slot* b) { return a->layer > b->layer; });
  for (Slot* slot : order) slot->Reset();
}

void ResetEngineState() {
  EngineState::Instance().Reset();
}

}  // namespace varnock
