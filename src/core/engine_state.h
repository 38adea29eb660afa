// The engine state: every module-level record of the engine in one object.
// The records (the status line and stop flag, the display token, the setup
// record and projections, the slice viewer and raycaster settings, the
// published volume, the render job, the test hooks) are each defined beside
// the code that owns them, in their own layer, and live inside the one
// EngineState from their first use on. ResetEngineState() puts every record
// back to its start-up state: the records of the highest layer first (a render
// job stops before the volume it reads is freed), in each layer the newest
// first.
//
// A record is a default-constructible type with
//   static constexpr StateLayer kLayer = StateLayer::k...;
//   void Reset();  // back to the state right after construction
// reached through EngineRecord<R>().
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace varnock {

enum class StateLayer { kCore, kSetup, kEngine, kViewing, kRaycaster };

class EngineState {
 public:
  static EngineState& Instance();

  // The one record of type R, made on first use.
  template <typename R>
  R& Get() {
    static R* const record = Adopt<R>();
    return *record;
  }

  // Every record back to its start-up state. Only while no job or render
  // runs: tests between cases, a program between sessions.
  void Reset();

 private:
  struct Slot {
    virtual ~Slot() = default;
    virtual void Reset() = 0;
    StateLayer layer = StateLayer::kCore;
  };
  template <typename R>
  struct RecordSlot final : Slot {
    R record;
    void Reset() override { record.Reset(); }
  };

  template <typename R>
  R* Adopt() {
    auto slot = std::make_unique<RecordSlot<R>>();
    slot->layer = R::kLayer;
    R* record = &slot->record;
    Add(std::move(slot));
    return record;
  }
  void Add(std::unique_ptr<Slot> slot);

  std::mutex mutex_;  // guards slots_, not the records
  std::vector<std::unique_ptr<Slot>> slots_;
};

template <typename R>
R& EngineRecord() {
  return EngineState::Instance().Get<R>();
}

// EngineState::Instance().Reset().
void ResetEngineState();

}  // namespace varnock
