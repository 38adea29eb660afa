/*
 * Gives a run its cluster: the installed one, or a single process that needs no communication and
 * writes files with pwrite. Code that must react alike on all ranks passes its local result
 * through Agree, which combines a minimum and a broadcast and so works with either kind of
 * cluster.
 */
#include "core/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnock {
namespace {

std::atomic<Cluster*> g_cluster{nullptr};

class PosixSharedFile final : public SharedFile {
 public:
  explicit PosixSharedFile(int fd) : fd_(fd) {}
  ~PosixSharedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int WriteAtAll(uint64_t offset, const void* data, uint64_t size, std::string* error) override {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // pwrite may write only part, so the loop moves on by what was written. Zero bytes count as
      // an error, or the loop might never end.
      if (n <= 0) {
        *error = n < 0 ? std::strerror(errno) : "nothing written";
        return 1;
      }
      bytes += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
    return 0;
  }
  int Close(std::string* error) override {
    const int fd = fd_;
    // Forgotten before closing, so the destructor cannot close the number again after it may have
    // been reused for another file.
    fd_ = -1;
    if (::close(fd) != 0) {
      *error = std::strerror(errno);
      return 1;
    }
    return 0;
  }

 private:
  int fd_;
};

}  // namespace

Agreement Agree(Cluster& cluster, bool ok, const std::string& reason) {
  // A successful rank offers size, which is above all ranks. If ranks 1 and 3 of 4 fail, the
  // values 4, 1, 4, 3 give 1, and rank 1's reason replaces the others. All ranks see the same
  // minimum, so either all broadcast or none does.
  int64_t first_failed = ok ? cluster.size() : cluster.rank();
  cluster.AllReduceMin(&first_failed, 1);
  Agreement agreement;
  if (first_failed >= cluster.size()) return agreement;
  agreement.ok = false;
  agreement.failed_rank = static_cast<int>(first_failed);
  agreement.reason = reason;
  cluster.Broadcast(&agreement.reason, agreement.failed_rank);
  return agreement;
}

void SingleProcess::AllGather(const std::string& part, std::vector<std::string>* all) {
  all->assign(1, part);
}

std::unique_ptr<SharedFile> SingleProcess::OpenShared(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<PosixSharedFile>(fd);
}

void SingleProcess::Abort(int code) {
  std::_Exit(code);
}

Cluster& CurrentCluster() {
  static SingleProcess single;
  // Acquire pairs with the release in SetCurrentCluster, so a thread that sees the pointer also
  // sees the cluster fully built.
  Cluster* cluster = g_cluster.load(std::memory_order_acquire);
  return cluster != nullptr ? *cluster : single;
}

void SetCurrentCluster(Cluster* cluster) {
  g_cluster.store(cluster, std::memory_order_release);
}

}  // namespace varnock
