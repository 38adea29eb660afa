#include "core/job_control.h"

#include <atomic>
#include <mutex>

namespace varnock {
namespace {

std::atomic<JobEventSink*> g_sink{nullptr};
std::atomic<QuestionAsker*> g_asker{nullptr};
std::atomic<int> g_stop{0};

struct StatusLineState {
  std::mutex lock;
  std::string status_text;
  bool status_changed = false;
};

StatusLineState& Line() {
  static StatusLineState line;
  return line;
}

}  // namespace

void SetJobEventSink(JobEventSink* sink) { g_sink.store(sink); }

void PostJobEvent(JobEvent event, int value) {
  if (JobEventSink* sink = g_sink.load()) sink->Post(event, value);
}

void SetQuestionAsker(QuestionAsker* asker) { g_asker.store(asker); }

bool AskYesNo(const std::string& text, const std::string& caption) {
  QuestionAsker* asker = g_asker.load();
  return asker != nullptr && asker->AskYesNo(text, caption);
}

std::string StatusLineText(const std::string& text) {
  StatusLineState& line = Line();
  std::lock_guard<std::mutex> guard(line.lock);
  if (!text.empty()) {
    line.status_text = text;
    line.status_changed = true;
    return std::string();
  }
  if (!line.status_changed) return std::string();
  line.status_changed = false;
  return line.status_text;
}

void SetStatus(const std::string& text) {
  if (!text.empty()) StatusLineText(text);
}

std::string TakeStatus() { return StatusLineText(std::string()); }

void ReportStatus(const std::string& text) {
  SetStatus(text);
  PostJobEvent(StatusChanged, 0);
}

void ResetStatusLine() {
  StatusLineState& line = Line();
  std::lock_guard<std::mutex> guard(line.lock);
  line.status_text.clear();
  line.status_changed = false;
}

int StopFlag(int mode) {
  if (mode == 1) {
    g_stop.store(1);
  } else if (mode == -1) {
    g_stop.store(0);
  }
  return g_stop.load();
}

}  // namespace varnock
