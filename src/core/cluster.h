// The processes of one run working together: one process alone (the normal
// case), or the ranks of an MPI job started by mpirun (src/cluster, linked
// only into varnock-cli). The layers below the command line see only this
// plain interface; nothing here knows about MPI.
//
// Every call marked collective must be made by every process of the run, in
// the same order and with the same counts, or the run hangs. Communication
// failures end the whole run (the MPI default); only file errors come back as
// results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnock {

// One file written by every process at once, each its own byte ranges.
class SharedFile {
 public:
  virtual ~SharedFile() = default;
  // Collective: this process writes size bytes (0 allowed) at offset. 0, or 1
  // with the reason in *error (for this process only).
  [[nodiscard]] virtual int WriteAtAll(uint64_t offset, const void* data, uint64_t size,
                                       std::string* error) = 0;
  // Collective: closes the file, every process's data then in it. 0, or 1
  // with the reason in *error.
  [[nodiscard]] virtual int Close(std::string* error) = 0;
};

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;

  // Collective, element-wise over every process; count values in place.
  virtual void AllReduceMin(int64_t* values, int count) = 0;
  virtual void AllReduceMax(int64_t* values, int count) = 0;
  virtual void AllReduceSum(int64_t* values, int count) = 0;
  virtual void AllReduceMin(double* values, int count) = 0;
  virtual void AllReduceMax(double* values, int count) = 0;
  // Collective: waits until every process has come here.
  virtual void Barrier() = 0;
  // Collective: *bytes of process root replaces *bytes everywhere.
  virtual void Broadcast(std::string* bytes, int root) = 0;
  // Collective: every process gives its part (any size); *all receives the
  // parts of processes 0, 1, ... one after the other, on every process.
  virtual void AllGather(const std::string& part, std::vector<std::string>* all) = 0;
  // Collective: opens (without creating) an existing file for writing.
  // nullptr, with the reason in *error, when this process cannot open it.
  [[nodiscard]] virtual std::unique_ptr<SharedFile> OpenShared(const std::string& path,
                                                               std::string* error) = 0;
  // Ends every process of the run at once with code (never returns).
  [[noreturn]] virtual void Abort(int code) = 0;
};

// The outcome of Agree.
struct Agreement {
  bool ok = true;
  int failed_rank = -1;  // the lowest rank that failed (-1 when none did)
  std::string reason;    // that rank's reason
};

// Collective: whether every process succeeded at a step; when one did not,
// the lowest failing rank's reason reaches every process.
Agreement Agree(Cluster& cluster, bool ok, const std::string& reason);

// This process alone: rank 0 of 1; the collective calls return at once,
// files are written with plain positioned writes.
class SingleProcess final : public Cluster {
 public:
  int rank() const override { return 0; }
  int size() const override { return 1; }
  void AllReduceMin(int64_t*, int) override {}
  void AllReduceMax(int64_t*, int) override {}
  void AllReduceSum(int64_t*, int) override {}
  void AllReduceMin(double*, int) override {}
  void AllReduceMax(double*, int) override {}
  void Barrier() override {}
  void Broadcast(std::string*, int) override {}
  void AllGather(const std::string& part, std::vector<std::string>* all) override;
  std::unique_ptr<SharedFile> OpenShared(const std::string& path, std::string* error) override;
  [[noreturn]] void Abort(int code) override;
};

// The cluster of this run: a SingleProcess unless main installed another.
Cluster& CurrentCluster();
// Installs cluster (not owned; nullptr: back to the single process).
void SetCurrentCluster(Cluster* cluster);

}  // namespace varnock
