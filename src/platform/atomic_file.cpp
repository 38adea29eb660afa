#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace varnock {

namespace {

constexpr int kMaxLinkHops = 40;               // as the kernel's own limit for path lookups
constexpr char kTempSuffix[] = ".tmp-XXXXXX";  // the temporary name's suffix

// The folder part of a path ("." for a bare name, "/" for a file in the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process umask, read without changing it (umask() itself would race
// with other threads creating files).
mode_t CurrentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

struct ResolvedTarget {
  std::string path;  // the file to replace or create
  bool exists = false;
  struct stat st = {};  // of the existing file
};

// Sets the reason for refusing a target; returns 1.
int Refuse(std::string* reason, const std::string& text) {
  *reason = text;
  return 1;
}

// Follows symbolic links from path to the file that a write should replace.
// Returns 0, or 1 with the reason for refusing in *reason.
int ResolveTarget(const std::string& path, ResolvedTarget* target, std::string* reason) {
  if (path.empty()) return Refuse(reason, "no file name");
  if (path.back() == '/') return Refuse(reason, "no file name (the path ends in '/')");
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {  // a new file (a missing folder shows up later)
        target->path = current;
        target->exists = false;
        return 0;
      }
      return Refuse(reason, WriteErrorText(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buffer(PATH_MAX + 1);
      const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
      if (n < 0) return Refuse(reason, WriteErrorText(errno));
      std::string link(buffer.data(), static_cast<size_t>(n));
      if (link.empty()) return Refuse(reason, "broken symbolic link");
      if (link[0] != '/') link = FolderOf(current) + "/" + link;
      current = link;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return Refuse(reason, "is a folder");
    if (!S_ISREG(st.st_mode)) return Refuse(reason, "not a regular file");
    target->path = current;
    target->exists = true;
    target->st = st;
    return 0;
  }
  return Refuse(reason, WriteErrorText(ELOOP));
}

// The temporary name of a target: its name (cut to leave room for the
// suffix) + ".tmp-" in its folder; six characters follow.
std::string TemporaryStem(const std::string& target) {
  std::string name = NameOf(target);
  const size_t room = NAME_MAX - (sizeof kTempSuffix - 1);
  if (name.size() > room) name.resize(room);
  return FolderOf(target) + "/" + name + ".tmp-";
}

// A nameless file in folder (O_TMPFILE): its descriptor, or -1 with errno set.
int OpenNameless(const std::string& folder) {
#ifdef O_TMPFILE
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  (void)folder;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Whether a failed O_TMPFILE open means only that the file system (or the
// kernel) cannot make nameless files.
bool NamelessUnsupported(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

}  // namespace

std::vector<std::string> RemoveStaleTemporaries(const std::string& path) {
  std::vector<std::string> removed;
  ResolvedTarget target;
  std::string refused;
  if (ResolveTarget(path, &target, &refused) != 0) return removed;
  const std::string stem = TemporaryStem(target.path);
  const std::string folder = FolderOf(stem);
  const std::string prefix = NameOf(stem);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return removed;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random_part = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      random_part = random_part && (std::isalnum(c) != 0);
    }
    if (random_part) candidates.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& candidate : candidates) {
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // A living writer holds its lock: its file stays.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(candidate.c_str()) == 0) {
      removed.push_back(candidate);
    }
    ::close(fd);
  }
  return removed;
}

std::string WriteErrorText(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "disk full";
    case EDQUOT:
      return "disk quota exceeded";
    case EFBIG:
      return "file too large";
    case EIO:
      return "input/output error";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "read-only file system";
    case ENOENT:
      return "folder not found";
    case ENOTDIR:
      return "a part of the path is not a folder";
    case ENAMETOOLONG:
      return "file name too long";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ELOOP:
      return "too many levels of symbolic links";
    case EISDIR:
      return "is a folder";
    default: {
      char buffer[128];
      // The GNU strerror_r returns the text (maybe not in buffer).
      const char* text = strerror_r(error_number, buffer, sizeof buffer);
      return text != nullptr ? std::string(text)
                             : std::string("error ") + std::to_string(error_number);
    }
  }
}

int WriteFileAtomically(const std::string& path, const void* data, size_t size,
                        std::string* error) {
  AtomicFileWriter writer;
  const bool failed =
      writer.Open(path) != 0 || writer.Write(data, size) != 0 || writer.Commit() != 0;
  if (failed && error != nullptr) *error = writer.error();
  return failed ? 1 : 0;
}

int WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
  return WriteFileAtomically(path, bytes.data(), bytes.size(), error);
}

AtomicFileWriter::~AtomicFileWriter() {
  Discard();
}

int AtomicFileWriter::OpenScratch(const std::string& near_path) {
  Discard();
  failed_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_.clear();
  }
  position_ = 0;
  scratch_ = true;
  target_.clear();
  const std::string folder = FolderOf(near_path);
  int fd = OpenNameless(folder);
  if (fd < 0 && NamelessUnsupported(errno)) {
    std::string pattern = TemporaryStem(near_path) + "XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());  // the name goes at once; the file lives on
  }
  if (fd < 0) return FailErrno(errno);
  fd_ = fd;
  return 0;
}

int AtomicFileWriter::NameTemporary() {
  // The kernel's link to the open file, followed to the file itself.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::random_device device;
  std::mt19937 random(device());
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem = TemporaryStem(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      return 0;
    }
    if (errno != EEXIST) return FailErrno(errno);
  }
  return FailErrno(EEXIST);
}

int AtomicFileWriter::Open(const std::string& path, Temporary temporary) {
  Discard();
  scratch_ = false;
  failed_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_.clear();
  }
  position_ = 0;

  ResolvedTarget target;
  std::string refused;
  if (ResolveTarget(path, &target, &refused) != 0) return Fail(refused);
  target_ = target.path;

  // Nameless where the file system allows it (and /proc lets the commit
  // give it a name); otherwise named, and locked while this writer lives.
  int fd = -1;
  if (temporary == Temporary::kNameless && ::access("/proc/self/fd", X_OK) == 0) {
    fd = OpenNameless(FolderOf(target_));
    if (fd < 0 && !NamelessUnsupported(errno)) return FailErrno(errno);
  }
  if (fd >= 0) {
    fd_ = fd;
  } else {
    std::string pattern = TemporaryStem(target_) + "XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return FailErrno(errno);
    fd_ = fd;
    temp_ = pattern;
    (void)::flock(fd_, LOCK_EX | LOCK_NB);  // best effort: see RemoveStaleTemporaries
  }

  // mkostemp makes the file 0600: give it the permissions the target has,
  // or those of a plain create.
  if (target.exists) {
    // Best effort: only root may give a file away, and a group change may be
    // refused; the permission bits are set afterwards since a change of owner
    // clears the set-user-ID bit.
    if (::fchown(fd_, target.st.st_uid, target.st.st_gid) != 0) {
      // keep our own owner
    }
    if (::fchmod(fd_, target.st.st_mode & 07777) != 0) return FailErrno(errno);
  } else if (::fchmod(fd_, 0666 & ~CurrentUmask()) != 0) {
    return FailErrno(errno);
  }
  return 0;
}

int AtomicFileWriter::Write(const void* data, size_t size) {
  if (WriteAt(position_, data, size) != 0) return 1;
  position_ += size;
  return 0;
}

int AtomicFileWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (failed()) return 1;
  if (fd_ < 0) return Fail("not open");
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) return FailErrno(EFBIG);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    const ssize_t n = ::pwrite(fd_, bytes, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    if (n == 0) return FailErrno(ENOSPC);  // nothing could be written
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int AtomicFileWriter::ReadAt(uint64_t offset, void* data, size_t size, size_t* got) {
  *got = 0;
  if (failed()) return 1;
  if (fd_ < 0) return Fail("not open");
  char* bytes = static_cast<char*>(data);
  while (*got < size) {
    const ssize_t n = ::pread(fd_, bytes + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

uint64_t AtomicFileWriter::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int AtomicFileWriter::Commit() {
  if (failed()) return 1;
  if (fd_ < 0) return Fail("not open");
  if (scratch_) return Fail("a scratch file is not committed");
  if (::fsync(fd_) != 0) return FailErrno(errno);
  // A nameless file gets its temporary name only now.
  if (temp_.empty() && NameTemporary() != 0) return 1;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int close_error = errno;
    if (close_error != EINTR) {  // after EINTR the descriptor is gone and the data synced
      ::unlink(temp_.c_str());
      temp_.clear();
      return FailErrno(close_error);
    }
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return FailErrno(rename_error);
  }
  temp_.clear();
  // Make the rename itself durable (best effort: some file systems refuse).
  const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return 0;
}

void AtomicFileWriter::Discard() {
  CloseAndRemoveTemp();
}

std::string AtomicFileWriter::error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_;
}

int AtomicFileWriter::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (!failed_.load(std::memory_order_acquire)) {
    error_ = reason;
    // Free the space at once; the descriptor stays open until Discard so
    // that other threads in WriteAt never see it reused.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    failed_.store(true, std::memory_order_release);
  }
  return 1;
}

int AtomicFileWriter::FailErrno(int error_number) {
  return Fail(WriteErrorText(error_number));
}

void AtomicFileWriter::CloseAndRemoveTemp() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    if (!failed()) ::unlink(temp_.c_str());  // after a failure it is gone already
    temp_.clear();
  }
}

}  // namespace varnock
