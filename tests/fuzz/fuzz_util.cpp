/*
 * Puts fuzz input on disk for readers that take a path. PutFile and ClearScratchFolder both go
 * through ScratchFolder, so the first call of any of them creates the one folder the process uses.
 * Files stay between inputs until overwritten or cleared.
 */
#include "tests/fuzz/fuzz_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace varnock::fuzz {
namespace {

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnock_fuzz_XXXXXX").string();
    // mkdtemp replaces the X characters in pattern itself, so the buffer must be writable.
    if (char* made = ::mkdtemp(pattern.data())) {
      path = std::string(made) + "/";
    } else {
      std::fprintf(stderr, "cannot create a scratch folder below %s\n", pattern.c_str());
      std::abort();
    }
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
  // Built on the first call; the destructor removes the folder at normal exit.
  static Scratch scratch;
  return scratch.path;
}

std::string PutFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered bytes, so the check below also sees late write errors.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

std::string PutFile(const std::string& name, const std::string& bytes) {
  return PutFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void ClearScratchFolder() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t max_parts) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string separator = "\n--\n";
  std::vector<std::string> parts;
  size_t start = 0;
  // With max_parts 3, "a\n--\nb\n--\nc\n--\nd" gives "a", "b" and "c\n--\nd"; fewer separators
  // give fewer parts.
  while (parts.size() + 1 < max_parts) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // Runs even when nothing is left, so empty input gives one empty part.
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace varnock::fuzz
