// The GUI's job thread and the question channel of its jobs: a job that asks
// a question waits for the answer given on the user-interface thread; a
// closed channel or a dropped question answers No; one job at a time; a
// thread that cannot be made; a body that fails by an exception.
#include "gui/model/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "tests/gui/model/ui_queue.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using testing::JobGate;
using testing::UiQueue;

// A user-interface thread with a job runner and a question channel whose
// user answers as told; the channel is the engine's question asker.
class JobRunnerTest : public testing::EngineStateTest {
 protected:
  void SetUp() override {
    EngineStateTest::SetUp();
    ui_.on_event = [this](JobEvent event, int value) { events_.push_back({event, value}); };
    SetJobEventSink(&ui_);
    SetQuestionAsker(&questions_);
  }
  void TearDown() override {
    questions_.Close();
    runner_.StopAndWait();
    SetQuestionAsker(nullptr);
    SetJobEventSink(nullptr);
    EngineStateTest::TearDown();
  }

  bool Answer(const std::string& text, const std::string& caption) {
    asked_.push_back(caption + ": " + text);
    asked_on_ui_thread_ = std::this_thread::get_id() == ui_thread_;
    return answer_;
  }
  bool DoneSeen(JobEvent done) const {
    for (const auto& [event, value] : events_) {
      if (event == done) return true;
    }
    return false;
  }

  const std::thread::id ui_thread_ = std::this_thread::get_id();
  UiQueue ui_;
  bool answer_ = false;
  std::vector<std::string> asked_;  // UI thread only
  bool asked_on_ui_thread_ = false;
  std::vector<std::pair<JobEvent, int>> events_;  // UI thread only
  QuestionChannel questions_{ui_, [this](const std::string& text, const std::string& caption) {
                               return Answer(text, caption);
                             }};
  JobRunner runner_;
};

// A load whose old setup is saved only after a Yes; it ends with 0 after a
// Yes and 1 after a No.
int AskingLoad() {
  const bool yes = AskYesNo("Dou you want to save current setup changes?", "Confirm");
  const int result = yes ? 0 : 1;
  PostJobEvent(LoadDone, result);
  return result;
}

TEST_F(JobRunnerTest, AJobsQuestionIsAnsweredOnTheUserInterfaceThread) {
  for (const bool yes : {true, false}) {
    answer_ = yes;
    asked_.clear();
    events_.clear();
    questions_.ResetAnswer();
    ASSERT_EQ(runner_.Start(JobKind::kLoad, LoadDone, AskingLoad), 0);
    EXPECT_TRUE(runner_.Running());
    EXPECT_EQ(runner_.Kind(), JobKind::kLoad);

    ui_.RunUntil([&] { return DoneSeen(LoadDone); });
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], "Confirm: Dou you want to save current setup changes?");
    EXPECT_TRUE(asked_on_ui_thread_);
    EXPECT_EQ(questions_.LastAnswer(), yes ? 1 : 0);
    // The job's done event carries its result, and so does the thread.
    EXPECT_EQ(events_.back().second, yes ? 0 : 1);
    EXPECT_EQ(runner_.WaitForJob(), yes ? 0 : 1);
    EXPECT_EQ(runner_.state(), JobRunner::State::kIdle);
    EXPECT_EQ(runner_.Kind(), JobKind::kNone);
  }
}

TEST_F(JobRunnerTest, AQuestionOnTheUserInterfaceThreadIsPutAtOnce) {
  answer_ = true;
  EXPECT_TRUE(AskYesNo("File already exists! Owerwrite?", "Overwrite file ..."));
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(asked_on_ui_thread_);
  EXPECT_EQ(questions_.LastAnswer(), 1);
  ui_.RunPending();  // nothing was queued for it
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(JobRunnerTest, ClosingTheChannelAnswersAWaitingQuestionAndLaterOnesNo) {
  answer_ = true;
  std::atomic<int> second_answer{-1};
  ASSERT_EQ(runner_.Start(JobKind::kLoad, LoadDone,
                          [&] {
                            const int first = AskingLoad();
                            second_answer = AskYesNo("again?", "Confirm") ? 1 : 0;
                            return first;
                          }),
            0);
  ui_.WaitForQueued(1);  // the question is on its way to the user
  questions_.Close();    // the window goes away before the user saw it
  EXPECT_EQ(runner_.WaitForJob(), 1);
  EXPECT_EQ(second_answer.load(), 0);
  ui_.DropAll();
  EXPECT_TRUE(asked_.empty());
}

TEST_F(JobRunnerTest, AQuestionDroppedUnaskedEndsTheWaitWithNo) {
  answer_ = true;
  ASSERT_EQ(runner_.Start(JobKind::kLoad, LoadDone, AskingLoad), 0);
  ui_.WaitForQueued(1);
  ui_.DropAll();  // its window went away: the question task is destroyed unrun
  ui_.RunUntil([&] { return DoneSeen(LoadDone); });
  EXPECT_EQ(runner_.WaitForJob(), 1);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(JobRunnerTest, OneJobAtATime) {
  JobGate gate;
  ASSERT_EQ(runner_.Start(JobKind::kProcess, ProcessDone,
                          [&] {
                            gate.Wait();
                            PostJobEvent(ProcessDone, 0);
                            return 0;
                          }),
            0);
  gate.WaitUntilWaiting();
  bool second_ran = false;
  EXPECT_EQ(runner_.Start(JobKind::kLoad, LoadDone,
                          [&] {
                            second_ran = true;
                            return 0;
                          }),
            1);
  EXPECT_EQ(runner_.Kind(), JobKind::kProcess);
  gate.Open();
  ui_.RunUntil([&] { return DoneSeen(ProcessDone); });
  EXPECT_EQ(runner_.WaitForJob(), 0);
  EXPECT_FALSE(second_ran);
}

TEST_F(JobRunnerTest, AThreadThatCannotBeMadeLeavesTheRunnerIdle) {
  ScopedTestHook no_thread(kJobThreadHook, Fire());
  bool ran = false;
  EXPECT_EQ(runner_.Start(JobKind::kExport, ExportDone,
                          [&] {
                            ran = true;
                            return 0;
                          }),
            1);
  EXPECT_FALSE(runner_.Running());
  EXPECT_EQ(runner_.Kind(), JobKind::kNone);
  EXPECT_FALSE(ran);
  // The hook fired once: the next start works.
  ASSERT_EQ(runner_.Start(JobKind::kExport, ExportDone, [] { return 0; }), 0);
  EXPECT_EQ(runner_.WaitForJob(), 0);
}

TEST_F(JobRunnerTest, ABodyThatThrowsPostsItsDoneEventWithAFailure) {
  ASSERT_EQ(runner_.Start(JobKind::kProcess, ProcessDone,
                          []() -> int { throw std::runtime_error("out of memory"); }),
            0);
  ui_.RunUntil([&] { return DoneSeen(ProcessDone); });
  EXPECT_EQ(events_.back(), (std::pair<JobEvent, int>{ProcessDone, 1}));
  EXPECT_EQ(runner_.WaitForJob(), 1);
}

TEST_F(JobRunnerTest, StopAndWaitEndsAJobThatPollsTheStopFlag) {
  ClearStop();
  std::atomic<bool> saw_stop{false};
  ASSERT_EQ(runner_.Start(JobKind::kLoad, LoadDone,
                          [&] {
                            while (StopRequested() == 0) std::this_thread::yield();
                            saw_stop = true;
                            return 0;
                          }),
            0);
  runner_.StopAndWait();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(StopRequested(), 1);
}

}  // namespace
}  // namespace varnock
