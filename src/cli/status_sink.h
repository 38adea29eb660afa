// Status texts on stderr, and the tool's own messages beside them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/job_control.h"

namespace varnock {

// Prints status texts to stderr: one updating line on a terminal; in a log
// each new text, with progress texts of one phase at most once a second, so a
// log gets a few lines per step, not thousands. Events are handled on the
// posting thread, which is fine for a headless run.
class StderrStatusSink : public JobEventSink {
 public:
  StderrStatusSink();
  ~StderrStatusSink() override;
  void Post(JobEvent event, int value) override;
  // Ends the updating line, if one is open.
  void Finish();
  std::string LastText();

 private:
  void Show(const std::string& text);

  const bool terminal_;
  std::mutex mutex_;
  std::string last_text_;
  std::string last_key_;
  uint32_t last_shown_ = 0;
  bool line_open_ = false;
};

// Installs a StderrStatusSink as the job event sink for its lifetime.
class StderrStatusScope {
 public:
  StderrStatusScope();
  ~StderrStatusScope();
  StderrStatusScope(const StderrStatusScope&) = delete;
  StderrStatusScope& operator=(const StderrStatusScope&) = delete;
  StderrStatusSink sink;
};

// Silences the status texts and messages of this process (in a cluster run
// only rank 0 speaks); quiet or not, the sinks still keep the last text.
void SetMessagesQuiet(bool quiet);
bool MessagesQuiet();

// Prints "varnock-cli COMMAND: text" on a line of its own (ending the status
// line of an installed StderrStatusScope first).
void PrintMessage(const char* command, const std::string& text);

// Removes the temporary files that an interrupted earlier run left of the
// output path (see RemoveStaleTemporaries) and says so, one message each:
// "removed PATH.tmp-XXXXXX, left by an interrupted run".
void RemoveStaleOutputTemporaries(const char* command, const std::string& path);

}  // namespace varnock
