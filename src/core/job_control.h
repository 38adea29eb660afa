// Job control primitives shared by every background job: the job events a
// job posts to the main window, the status line mailbox and the stop flag.
// No Qt here: the desktop program and the command-line tool each install an
// event sink and a question asker of their own.
#pragma once

#include <string>

namespace varnock {

enum JobEvent : int {
  ProcessStart = 0,
  ProcessDone = 1,
  StatusChanged = 2,
  LoadStart = 3,
  LoadDone = 4,
  ViewsRefresh = 5,
  ExportStart = 6,
  ExportDone = 7,
  // The desktop's volume files: "Open volume..." and "Export volume as...".
  VolumeOpenStart = 8,
  VolumeOpenDone = 9,
  VolumeExportStart = 10,
  VolumeExportDone = 11,
  // The desktop's "Find axis" on the loaded projections.
  FindAxisStart = 12,
  FindAxisDone = 13,
};

// Receives job events; Post is called from any thread and must return at once.
class JobEventSink {
 public:
  virtual ~JobEventSink() = default;
  virtual void Post(JobEvent event, int value) = 0;
};

// Answers a Yes/No question (question icon, owned by the main window). Called
// from a job thread; the implementation may block until the user answered.
class QuestionAsker {
 public:
  virtual ~QuestionAsker() = default;
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
};

// The sink that PostJobEvent delivers to; nullptr drops events.
void SetJobEventSink(JobEventSink* sink);
void PostJobEvent(JobEvent event, int value);

// The asker used by the setup file's questions; without one every answer is No.
void SetQuestionAsker(QuestionAsker* asker);
bool AskYesNo(const std::string& text, const std::string& caption);

// Status line: of several SetStatus calls between two takes only the last
// text is seen. StatusLineText(text) is SetStatus for a non-empty text (and
// returns an empty text) and TakeStatus for an empty one.
std::string StatusLineText(const std::string& text);
void SetStatus(const std::string& text);
std::string TakeStatus();
// SetStatus(text), then PostJobEvent(StatusChanged, 0).
void ReportStatus(const std::string& text);
// Forget any text not yet taken (start-up and close of the main window).
void ResetStatusLine();

// Stop flag: mode 1 sets, -1 clears, anything else only reads; returns the
// value after the call.
int StopFlag(int mode);
inline void RequestStop() {
  StopFlag(1);
}
inline void ClearStop() {
  StopFlag(-1);
}
inline int StopRequested() {
  return StopFlag(0);
}

}  // namespace varnock
