/*
 * Checks that each record type has one shared instance and that a single call resets them all in
 * layer order. The logging records append their layer and tag to a common log from Reset, so the
 * order can be read back as text. Records live on after the test that made them, which is why the
 * order test clears the log and filters out the first test's entry.
 */
#include "core/engine_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/job_control.h"

namespace varnock {
namespace {

std::vector<std::string>& ResetLog() {
  static std::vector<std::string> log;
  return log;
}

// Tag has no effect but to make separate types, and so separate records, within one layer.
template <StateLayer L, int Tag>
struct LoggingRecord {
  static constexpr StateLayer kLayer = L;
  int value = 7;
  void Reset() {
    value = 7;
    ResetLog().push_back(std::to_string(static_cast<int>(L)) + "." + std::to_string(Tag));
  }
};

using SetupRecord = LoggingRecord<StateLayer::kSetup, 1>;

TEST(EngineState, OneRecordPerTypeMadeOnFirstUse) {
  SetupRecord& a = EngineRecord<SetupRecord>();
  a.value = 3;
  EXPECT_EQ(&EngineRecord<SetupRecord>(), &a);
  EXPECT_EQ(EngineRecord<SetupRecord>().value, 3);
  ResetEngineState();
  // The reference taken before the reset is still good: the record is reset in place, not
  // replaced.
  EXPECT_EQ(a.value, 7);
}

TEST(EngineState, ResetGoesFromTheHighestLayerDownAndNewestFirst) {
  // The layers are mixed on purpose: 2.1 is made before 4.1 and 2.2 after it, yet 4.1 must come
  // first and 2.2 before 2.1.
  EngineRecord<LoggingRecord<StateLayer::kEngine, 1>>();
  EngineRecord<LoggingRecord<StateLayer::kRaycaster, 1>>();
  EngineRecord<LoggingRecord<StateLayer::kEngine, 2>>();
  EngineRecord<LoggingRecord<StateLayer::kCore, 1>>();
  ResetLog().clear();
  ResetEngineState();
  std::vector<std::string> ours;
  for (const std::string& entry : ResetLog()) {
    if (entry != "1.1") ours.push_back(entry);  // the record of the test above
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"4.1", "2.2", "2.1", "0.1"}));
}

TEST(EngineState, ResetClearsTheStatusLineAndTheStopFlag) {
  SetStatus(" Working ...");
  RequestStop();
  ResetEngineState();
  EXPECT_EQ(StopRequested(), 0);
  EXPECT_EQ(TakeStatus(), "");
}

}  // namespace
}  // namespace varnock
