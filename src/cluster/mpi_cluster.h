// The Cluster of an MPI job: the ranks of MPI_COMM_WORLD, files through
// MPI-IO. Linked only into varnock-cli, and only when the build has MPI.
#pragma once

#include <memory>

#include "core/cluster.h"

namespace varnock {

// Whether this process was started by mpirun (or another MPI launcher): a
// plain start never initialises MPI, so it behaves as without MPI.
bool StartedByMpiLauncher();

// Initialises MPI (the calling thread is the only one that makes MPI calls)
// for the object's lifetime; MPI is finalised when it is destroyed.
class MpiCluster final : public Cluster {
 public:
  MpiCluster(int* argc, char*** argv);
  ~MpiCluster() override;
  MpiCluster(const MpiCluster&) = delete;
  MpiCluster& operator=(const MpiCluster&) = delete;

  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void AllReduceMin(int64_t* values, int count) override;
  void AllReduceMax(int64_t* values, int count) override;
  void AllReduceSum(int64_t* values, int count) override;
  void AllReduceMin(double* values, int count) override;
  void AllReduceMax(double* values, int count) override;
  void Barrier() override;
  void Broadcast(std::string* bytes, int root) override;
  void AllGather(const std::string& part, std::vector<std::string>* all) override;
  std::unique_ptr<SharedFile> OpenShared(const std::string& path, std::string* error) override;
  [[noreturn]] void Abort(int code) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace varnock
