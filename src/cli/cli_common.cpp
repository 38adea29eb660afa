#include "cli/cli_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/text_format.h"

namespace varnock {
namespace {

// The text with its percentage field blanked, so that progress steps of one
// phase compare equal.
std::string WithoutPercentage(const std::string& text) {
  std::string out = text;
  const size_t pct = out.find('%');
  if (pct != std::string::npos) {
    size_t start = pct;
    while (start > 0 && (out[start - 1] == ' ' || (out[start - 1] >= '0' && out[start - 1] <= '9'))) {
      --start;
    }
    out.erase(start, pct + 1 - start);
    const size_t open = out.find('(', start);
    if (open != std::string::npos) out.erase(open);
  }
  return out;
}

template <typename T>
bool WriteRaw(const std::string& path, const T* values, size_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<unsigned char> bytes(count * sizeof(T));
  for (size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::make_unsigned_t<T>>(values[i]);
    for (size_t b = 0; b < sizeof(T); ++b) bytes[i * sizeof(T) + b] = (v >> (8 * b)) & 0xFF;
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

StderrStatusSink::StderrStatusSink() : terminal_(isatty(STDERR_FILENO) != 0) {}

StderrStatusSink::~StderrStatusSink() { Finish(); }

void StderrStatusSink::Post(JobEvent event, int value) {
  if (event == LoadDone || event == ProcessDone || event == ExportDone) last_done_value_ = value;
  if (event != StatusChanged) return;
  const std::string text = TakeStatus();
  if (text.empty()) return;
  if (terminal_) {
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    line_open_ = true;
    std::fflush(stderr);
    return;
  }
  const std::string key = WithoutPercentage(text);
  if (key == last_shown_) return;
  last_shown_ = key;
  std::fprintf(stderr, "%s\n", text.c_str());
}

void StderrStatusSink::Finish() {
  if (line_open_) {
    std::fprintf(stderr, "\n");
    line_open_ = false;
  }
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
  if (!ParseInt(text, &value)) error_ = "option --" + name + " needs an integer, not '" + text + "'";
  return value;
}

double CliOptions::Real(const std::string& name, double fallback) {
  const std::string text = Text(name);
  if (text.empty()) return fallback;
  double value = fallback;
  if (!ParseReal(text, &value)) error_ = "option --" + name + " needs a number, not '" + text + "'";
  return value;
}

bool CliOptions::CheckAllUsed() {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (!used_[i]) {
      error_ = "unexpected argument '" + args_[i] + "'";
      return false;
    }
  }
  return error_.empty();
}

bool WriteRawInt16(const std::string& path, const int16_t* values, size_t count) {
  return WriteRaw(path, values, count);
}

bool WriteRawInt32(const std::string& path, const int32_t* values, size_t count) {
  return WriteRaw(path, values, count);
}

}  // namespace varnock
