// Temporary folders, small BMP scans and a recorder of job events for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/job_control.h"

namespace varnock::testing {

// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes text into path()/name (creating sub-folders) and returns the path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Writes an 8-bit grey BMP (palette i -> (i, i, i)) of width x height,
// pixels top row first.
void WriteGreyBmp(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& pixels);
// Writes a 24-bit BMP whose blue bytes are the pixels (green and red differ).
void WriteBlueBmp(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& pixels);

// Records every posted event; StatusChanged records the text taken from the
// status line at that moment (empty when nothing new).
class EventRecorder : public JobEventSink {
 public:
  EventRecorder();
  ~EventRecorder() override;
  void Post(JobEvent event, int value) override;
  std::vector<std::pair<JobEvent, int>> events() const;
  std::vector<std::string> statuses() const;
  std::string last_status() const;
  int count(JobEvent event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<JobEvent, int>> events_;
  std::vector<std::string> statuses_;
};

// Answers questions with a fixed answer and records them.
class ScriptedAsker : public QuestionAsker {
 public:
  explicit ScriptedAsker(bool answer);
  ~ScriptedAsker() override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  std::vector<std::pair<std::string, std::string>> questions;
  bool answer;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadBytes(const std::string& path);

// The names in a folder, without "." and ".." (none when it cannot be read).
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace varnock::testing
