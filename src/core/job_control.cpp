/*
 * Carries a job's events and questions to whatever sink and asker are installed, and keeps a
 * one-entry status mailbox and a stop flag. ReportStatus stores the text before it posts
 * StatusChanged, so a receiver that answers with TakeStatus can find it. A mutex guards the
 * mailbox, while the stop flag and the two installed pointers are atomics read without it.
 */
#include "core/job_control.h"

#include <atomic>
#include <mutex>

#include "core/engine_state.h"

namespace varnock {
namespace {

// Installed by the program (a window, the command-line tool, a test) for as
// long as it runs; not engine state.
std::atomic<JobEventSink*> g_sink{nullptr};
std::atomic<QuestionAsker*> g_asker{nullptr};

// The status line and the stop flag.
struct JobControlState {
  static constexpr StateLayer kLayer = StateLayer::kCore;
  std::mutex lock;  // the status line lock
  std::string status_text;
  bool status_changed = false;
  std::atomic<int> stop{0};

  void Reset() {
    {
      std::lock_guard<std::mutex> guard(lock);
      status_text.clear();
      status_changed = false;
    }
    stop.store(0);
  }
};

JobControlState& Line() {
  static JobControlState& state = EngineRecord<JobControlState>();
  return state;
}

}  // namespace

void SetJobEventSink(JobEventSink* sink) {
  g_sink.store(sink);
}

void PostJobEvent(JobEvent event, int value) {
  // One load serves both the null test and the call, so a concurrent SetJobEventSink(nullptr)
  // cannot slip in between.
  if (JobEventSink* sink = g_sink.load()) sink->Post(event, value);
}

void SetQuestionAsker(QuestionAsker* asker) {
  g_asker.store(asker);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
  QuestionAsker* asker = g_asker.load();
  return asker != nullptr && asker->AskYesNo(text, caption);
}

std::string StatusLineText(const std::string& text) {
  JobControlState& line = Line();
  std::lock_guard<std::mutex> guard(line.lock);
  if (!text.empty()) {
    line.status_text = text;
    line.status_changed = true;
    return std::string();
  }
  if (!line.status_changed) return std::string();
  // The flag alone empties the mailbox: after SetStatus("a") and SetStatus("b") the first take
  // returns "b" and the next an empty text, though status_text still holds "b".
  line.status_changed = false;
  return line.status_text;
}

void SetStatus(const std::string& text) {
  if (!text.empty()) StatusLineText(text);
}

std::string TakeStatus() {
  return StatusLineText(std::string());
}

void ReportStatus(const std::string& text) {
  SetStatus(text);
  PostJobEvent(StatusChanged, 0);
}

void ResetStatusLine() {
  JobControlState& line = Line();
  std::lock_guard<std::mutex> guard(line.lock);
  line.status_text.clear();
  line.status_changed = false;
}

int StopFlag(int mode) {
  std::atomic<int>& stop = Line().stop;
  if (mode == 1) {
    stop.store(1);
  } else if (mode == -1) {
    stop.store(0);
  }
  return stop.load();
}

}  // namespace varnock
