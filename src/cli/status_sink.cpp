/*
 * Shows a job's status texts on stderr without flooding it. A posted status event fetches the
 * text; a repeat is dropped, and a new text is remembered, then printed unless messages are quiet
 * or the same progress phase was printed too recently. One mutex guards a sink's texts, throttle
 * and open-line state. Messages printed beside it find the scope's sink through a global pointer
 * and end its updating line first.
 */
#include "cli/status_sink.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/atomic_file.h"
#include "platform/system.h"

namespace varnock {
namespace {

// The sink of the StderrStatusScope in force, if any.
std::atomic<StderrStatusSink*> g_scope_sink{nullptr};

std::atomic<bool> g_quiet{false};

// The part of a progress text before its percentage (" Processing ... " of
// " Processing ...  42%  (p042.bmp)"); empty for any other text.
std::string ProgressKey(const std::string& text) {
  const size_t percent = text.find("%  (");
  if (percent == std::string::npos) return std::string();
  size_t start = percent;
  // The walk back drops spaces as well as digits, so " Read   9%  (" and " Read  42%  (" share the
  // key " Read".
  while (start > 0 &&
         (text[start - 1] == ' ' || (text[start - 1] >= '0' && text[start - 1] <= '9'))) {
    --start;
  }
  return text.substr(0, start);
}

}  // namespace

StderrStatusSink::StderrStatusSink() : terminal_(isatty(STDERR_FILENO) == 1) {}

StderrStatusSink::~StderrStatusSink() {
  Finish();
}

void StderrStatusSink::Post(JobEvent event, int) {
  if (event != StatusChanged) return;
  const std::string text = TakeStatus();
  if (!text.empty()) Show(text);
}

void StderrStatusSink::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_ && line_open_) std::fputs("\n", stderr);
  line_open_ = false;
}

std::string StderrStatusSink::LastText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_text_;
}

void StderrStatusSink::Show(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text == last_text_) return;
  last_text_ = text;
  if (MessagesQuiet()) return;
  const std::string key = ProgressKey(text);
  const uint32_t now = MilliClock();
  // A progress text of the same phase is shown at most every 100 ms on a
  // terminal and every second in a log.
  const uint32_t gap = terminal_ ? 100 : 1000;
  // Unsigned subtraction keeps the gap right when the clock value wraps. A text skipped here is
  // not printed later, but LastText returns it until a newer one comes.
  if (!key.empty() && key == last_key_ && now - last_shown_ < gap) return;
  last_key_ = key;
  last_shown_ = now;
  if (terminal_) {
    // The carriage return rewrites the line from its start; the escape clears what a longer
    // earlier text left at its end.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    line_open_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

StderrStatusScope::StderrStatusScope() {
  SetJobEventSink(&sink);
  g_scope_sink.store(&sink);
}

StderrStatusScope::~StderrStatusScope() {
  // Clearing the pointer first keeps later messages from picking up this sink; the job events are
  // detached before the member is destroyed.
  g_scope_sink.store(nullptr);
  sink.Finish();
  SetJobEventSink(nullptr);
}

void SetMessagesQuiet(bool quiet) {
  g_quiet.store(quiet, std::memory_order_relaxed);
}

bool MessagesQuiet() {
  return g_quiet.load(std::memory_order_relaxed);
}

void PrintMessage(const char* command, const std::string& text) {
  if (MessagesQuiet()) return;
  if (StderrStatusSink* sink = g_scope_sink.load()) sink->Finish();
  std::fprintf(stderr, "varnock-cli %s: %s\n", command, text.c_str());
  std::fflush(stderr);
}

void RemoveStaleOutputTemporaries(const char* command, const std::string& path) {
  for (const std::string& stale : RemoveStaleTemporaries(path))
    PrintMessage(command, "removed " + stale + ", left by an interrupted run");
}

}  // namespace varnock
