// Pieces shared by the subcommands: status texts on stderr, option parsing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/job_control.h"

namespace varnock {

// Prints status texts to stderr. On a terminal progress texts overwrite one
// line; otherwise a text is printed only when it differs from the last one in
// more than its percentage, so a log gets one line per step, not thousands.
// Install() makes it the job event sink; events are handled on the posting
// thread, which is fine for a headless run.
class StderrStatusSink : public JobEventSink {
 public:
  StderrStatusSink();
  ~StderrStatusSink() override;
  void Post(JobEvent event, int value) override;
  // Ends an open progress line.
  void Finish();
  int last_done_value() const { return last_done_value_; }

 private:
  bool terminal_;
  bool line_open_ = false;
  std::string last_shown_;
  int last_done_value_ = 0;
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
  // Fails with a message naming options that were given but never asked for.
  bool CheckAllUsed();

 private:
  std::vector<std::string> args_;
  std::vector<std::string> positionals_;
  std::vector<bool> used_;
  std::string error_;
};

// Writes values as little-endian binary; false on failure.
bool WriteRawInt16(const std::string& path, const int16_t* values, size_t count);
bool WriteRawInt32(const std::string& path, const int32_t* values, size_t count);

}  // namespace varnock
