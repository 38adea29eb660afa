#include "platform/paths.h"

namespace varnock {

std::string NormalizeSeparators(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void JoinPath(std::string& buffer, const std::string* name, const std::string* folder) {
  // A relative buffer of at least two characters is resolved against the
  // folder; "" and "." (one character) and absolute paths stay as they are.
  // An empty folder is the working folder, against which a relative path is
  // already resolved (prefixing a '/' would move it to the root).
  if (folder != nullptr && !folder->empty() && buffer.size() > 1 && buffer[0] != '/') {
    std::string joined = *folder;
    if (joined.back() != '/') joined += '/';
    joined += buffer;
    buffer = std::move(joined);
  }
  if (name != nullptr) {
    if (buffer.empty() || buffer.back() != '/') buffer += '/';
    buffer += *name;
  }
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

}  // namespace varnock
