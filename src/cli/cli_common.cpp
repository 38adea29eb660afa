/*
 * Turns job status events into lines on stderr and gives subcommands a small reader for their
 * arguments. A posted event carries no text, so the sink fetches it, drops repeats and thins out
 * progress before printing, with one mutex guarding what was last shown. The option reader marks
 * each argument it hands out, so the final check has to come after every option has been asked
 * for.
 */
#include "cli/cli_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/system.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

// The part of a progress text before its percentage (" Processing ... " of
// " Processing ...  42%  (p042.bmp)"); empty for any other text.
std::string ProgressKey(const std::string& text) {
  const size_t percent = text.find("%  (");
  if (percent == std::string::npos) return std::string();
  size_t start = percent;
  // Steps back over the number and the blanks before it: " Processing ...  42%  (p042.bmp)" gives
  // " Processing ...", the same key at 43%, so both count as one phase.
  while (start > 0 && (text[start - 1] == ' ' || (text[start - 1] >= '0' && text[start - 1] <= '9'))) {
    --start;
  }
  return text.substr(0, start);
}

}  // namespace

StderrStatusSink::StderrStatusSink() : terminal_(isatty(STDERR_FILENO) == 1) {}

StderrStatusSink::~StderrStatusSink() { Finish(); }

void StderrStatusSink::Post(JobEvent event, int) {
  if (event != StatusChanged) return;
  const std::string text = TakeStatus();
  if (!text.empty()) Show(text);
}

// Clearing the flag makes a second call harmless, as when the scope finishes the sink and its
// destructor does so again.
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
  // Stored before the time check, so LastText also returns a text that was held back.
  last_text_ = text;
  const std::string key = ProgressKey(text);
  const uint32_t now = MilliClock();
  // A progress text of the same phase is shown at most every 100 ms on a
  // terminal and every second in a log.
  const uint32_t gap = terminal_ ? 100 : 1000;
  // The unsigned difference stays right when the clock wraps: from 4294967246 to 50 is 100 ms.
  if (!key.empty() && key == last_key_ && now - last_shown_ < gap) return;
  last_key_ = key;
  last_shown_ = now;
  if (terminal_) {
    // The carriage return overwrites the old line and the escape sequence erases what a longer
    // text left behind.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    line_open_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

CliOptions::CliOptions(const std::vector<std::string>& args) : args_(args), used_(args.size()) {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i].rfind("--", 0) == 0) break;
    positionals_.push_back(args_[i]);
    used_[i] = true;
  }
}

bool CliOptions::Has(const std::string& name) const {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] == "--" + name) {
      const_cast<std::vector<bool>&>(used_)[i] = true;
      return true;
    }
  }
  return false;
}

std::string CliOptions::Text(const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] != "--" + name) continue;
    used_[i] = true;
    if (i + 1 >= args_.size()) {
      error_ = "option --" + name + " needs a value";
      return fallback;
    }
    used_[i + 1] = true;
    return args_[i + 1];
  }
  return fallback;
}

int CliOptions::Int(const std::string& name, int fallback) {
  const std::string text = Text(name);
  if (text.empty()) return fallback;
  int value = fallback;
  if (ParseInt(text, &value) != 0) error_ = "option --" + name + " needs an integer, not '" + text + "'";
  return value;
}

double CliOptions::Real(const std::string& name, double fallback) {
  const std::string text = Text(name);
  if (text.empty()) return fallback;
  double value = fallback;
  if (ParseReal(text, &value) != 0) error_ = "option --" + name + " needs a number, not '" + text + "'";
  return value;
}

// If only "threads" was read, "--thread 4" stops here at "--thread".
int CliOptions::CheckAllUsed() {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (!used_[i]) {
      error_ = "unexpected argument '" + args_[i] + "'";
      return 1;
    }
  }
  return error_.empty() ? 0 : 1;
}

}  // namespace varnock
