// Pieces shared by the subcommands: status texts on stderr, option parsing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  StderrStatusScope() { SetJobEventSink(&sink); }
  ~StderrStatusScope() {
    sink.Finish();
    SetJobEventSink(nullptr);
  }
  StderrStatusSink sink;
};

// Simple option reader: --name VALUE and --flag; the first arguments that do
// not start with "--" are positionals.
class CliOptions {
 public:
  explicit CliOptions(const std::vector<std::string>& args);
  bool Has(const std::string& name) const;
  // Value of --name; fallback when absent. Sets error() when present without value.
  std::string Text(const std::string& name, const std::string& fallback = "");
  int Int(const std::string& name, int fallback);
  double Real(const std::string& name, double fallback);
  const std::vector<std::string>& positionals() const { return positionals_; }
  const std::string& error() const { return error_; }
  // 0, or 1 with a message naming an option that was given but never asked
  // for (or the error met before).
  [[nodiscard]] int CheckAllUsed();

 private:
  std::vector<std::string> args_;
  std::vector<std::string> positionals_;
  std::vector<bool> used_;
  std::string error_;
};

}  // namespace varnock
