/*
 * Small POSIX file helpers: type checks, copying, wildcard listing, and whole-file reads and
 * writes. The int functions return 0 for success and 1 for failure, while the checks return bool.
 * Descriptors opened here are closed by a scope guard, so early returns need no cleanup. Listing
 * splits a pattern into folder and mask, filters names by the mask, then keeps regular files.
 * Whole-file writes go through the atomic writer, whereas copying writes straight into its target.
 * The functions share no state.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/atomic_file.h"

namespace varnock {

namespace {

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through unchanged.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Closes a descriptor when leaving scope.
struct FdCloser {
  // A negative value means nothing to close, so the guard can be built before the open result is
  // checked.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of size bytes; false on any error.
int WriteAll(int fd, const char* data, size_t size) {
  // write may accept fewer bytes than asked, so the loop advances past what was taken until
  // nothing is left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// stat follows symbolic links: a link to a regular file counts, a dangling one does not.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int CopyFileOver(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser in_closer{in};
  if (in < 0) return 1;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  // Copying a file onto itself would truncate it first: treat as done.
  struct stat target;
  if (::stat(to.c_str(), &target) == 0) {
    // Device and inode together identify the file, so this also catches the same file reached
    // through a link or another spelling of the path.
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) return 0;
    if (S_ISDIR(target.st_mode)) return 1;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  FdCloser out_closer{out};
  if (out < 0) return 1;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) break;
    if (WriteAll(out, buffer, static_cast<size_t>(n)) != 0) return 1;
  }
  // Disarms the guard before the explicit close, whose result is needed because some write errors
  // surface only there; otherwise the descriptor would be closed twice.
  out_closer.fd = -1;
  return ::close(out) == 0 ? 0 : 1;
}

std::string CurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      break;
    }
    // Only ERANGE means the buffer was too small. It doubles from 256 bytes up to 2 MiB; after
    // that, or on another error, "." is returned.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string(".");
    buffer.resize(buffer.size() * 2);
  }
  // The root stays "/"; every other folder loses a trailing '/'.
  while (buffer.size() > 1 && buffer.back() == '/') buffer.pop_back();
  return buffer;
}

bool WildcardMatch(const std::string& mask, const std::string& name) {
  // Greedy matching with one backtrack point: the position after the last
  // '*' seen and the name position it currently stands for.
  size_t m = 0, n = 0;
  size_t star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
    } else if (m < mask.size() && (mask[m] == '?' || AsciiLower(mask[m]) == AsciiLower(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string::npos) {
      // Lets the last '*' take one more byte and retries. With "*ab" and "aab", 'b' fails against
      // the second 'a', so the star takes the first 'a' and "ab" then matches.
      m = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::vector<std::string> ListMatchingFiles(const std::string& pattern) {
  std::vector<std::string> names;
  std::string folder, mask;
  const size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    mask = pattern;
  } else {
    folder = slash == 0 ? std::string("/") : pattern.substr(0, slash);
    mask = pattern.substr(slash + 1);
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  std::string full;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden, "." and ".."
    if (!WildcardMatch(mask, name)) continue;
    full = folder;
    if (full.back() != '/') full += '/';
    full += name;
    if (!FileExists(full)) continue;  // folders and special files
    // The bare name is returned, without the folder.
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

// *bytes is assigned only on success, so a failed read leaves the caller's string as it was.
int ReadWholeFile(const std::string& path, std::string* bytes, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser closer{fd};
  if (fd < 0) return 1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  // The limit is checked before any memory is taken; a file of exactly max_bytes is accepted.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return 1;
  std::string data;
  try {
    data.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return 1;
  } catch (const std::length_error&) {
    return 1;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) break;  // the file shrank while we read it
    done += static_cast<size_t>(n);
  }
  // Cuts off the unread tail, so a shrunken file gives a shorter result rather than padding zeros.
  data.resize(done);
  *bytes = std::move(data);
  return 0;
}

int WriteWholeFile(const std::string& path, const std::string& bytes) {
  if (path.empty()) return 1;
  // Never truncated in place: a failed write keeps the older file.
  return WriteFileAtomically(path, bytes);
}

}  // namespace varnock
