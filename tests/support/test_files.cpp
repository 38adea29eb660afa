/*
 * Gives tests throwaway folders, small BMP scans, and listeners for the job code's events and
 * questions. EventRecorder and ScriptedAsker register themselves on construction and pass nullptr
 * on destruction, not the earlier listener, so two of a kind don't nest. One mutex guards the
 * recorder's lists, so a test can read them while another thread posts. A failed BMP write throws,
 * while a failed read gives an empty result.
 */
#include "tests/support/test_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/bmp.h"

namespace varnock::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnock-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs the string's own buffer, and pattern then
  // holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all doesn't throw a file system error out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string file = File(name);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return file;
}

void WriteGreyBmp(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& pixels) {
  uint32_t palette[256];
  for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | (i << 8) | i;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (WriteBmp8(path, width, height, pixels.data(), palette) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

void WriteBlueBmp(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
  // BMP stores blue first. Pixel 10 at index 300 gives the bytes 10, 245 and 44. pixels must not
  // hold more than width x height values, the size of bgr.
  for (size_t i = 0; i < pixels.size(); ++i) {
    bgr[3 * i] = pixels[i];
    bgr[3 * i + 1] = static_cast<uint8_t>(255 - pixels[i]);
    bgr[3 * i + 2] = static_cast<uint8_t>(i);
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (WriteBmp24(path, width, height, bgr.data()) != 0)
    throw std::runtime_error("cannot write " + path);
}

EventRecorder::EventRecorder() {
  SetJobEventSink(this);
}
EventRecorder::~EventRecorder() {
  SetJobEventSink(nullptr);
}

void EventRecorder::Post(JobEvent event, int value) {
  // Held across TakeStatus too, so two posting threads can't store their texts out of order.
  std::lock_guard<std::mutex> guard(mutex_);
  events_.emplace_back(event, value);
  if (event == StatusChanged) {
    std::string text = TakeStatus();
    if (!text.empty()) statuses_.push_back(text);
  }
}

std::vector<std::pair<JobEvent, int>> EventRecorder::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::statuses() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return statuses_;
}

std::string EventRecorder::last_status() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return statuses_.empty() ? std::string() : statuses_.back();
}

int EventRecorder::count(JobEvent event) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const auto& e : events_) n += e.first == event ? 1 : 0;
  return n;
}

ScriptedAsker::ScriptedAsker(bool a) : answer(a) {
  SetQuestionAsker(this);
}
ScriptedAsker::~ScriptedAsker() {
  SetQuestionAsker(nullptr);
}

bool ScriptedAsker::AskYesNo(const std::string& text, const std::string& caption) {
  questions.emplace_back(text, caption);
  return answer;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // An empty or unopened file inserts nothing and sets failbit on s; str() still returns "".
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // On an error the iterator equals the end and the loop is skipped. The order of names is
  // unspecified, so sort before comparing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace varnock::testing
