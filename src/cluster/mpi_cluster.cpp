/*
 * Carries out the cluster calls as MPI collectives over MPI_COMM_WORLD and writes shared files
 * through MPI-IO. Constructing the cluster starts MPI and destroying it finalises MPI, so shared
 * files must be closed before that. Communication errors go to MPI's default handler, which ends
 * the job; file errors are returned by default and become error texts here. Ranks must make the
 * collective calls in step, even a rank with nothing to write.
 */
#include "cluster/mpi_cluster.h"

#include <mpi.h>

#include <cstdlib>
#include <limits>

namespace varnock {
namespace {

std::string MpiErrorText(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS)
    return "MPI error " + std::to_string(code);
  return std::string(text, static_cast<size_t>(length));
}

// MPI-IO counts are int: large ranges go in pieces of at most 1 GiB. Every
// rank must make the same number of collective calls, so the number of
// pieces is agreed first.
constexpr uint64_t kPieceBytes = uint64_t{1} << 30;

class MpiSharedFile final : public SharedFile {
 public:
  explicit MpiSharedFile(MPI_File file) : file_(file) {}
  // Closes the file if Close was not called. That is collective too, so the ranks must drop their
  // objects at the same point.
  ~MpiSharedFile() override {
    if (file_ != MPI_FILE_NULL) MPI_File_close(&file_);
  }

  int WriteAtAll(uint64_t offset, const void* data, uint64_t size, std::string* error) override {
    // Rounded up, then raised to the largest count of all ranks. With 2.5 GiB on one rank and 1
    // GiB on another, both make three calls: the first writes 1, 1 and 0.5 GiB, the second 1 GiB
    // and then twice nothing.
    long long pieces = static_cast<long long>((size + kPieceBytes - 1) / kPieceBytes);
    MPI_Allreduce(MPI_IN_PLACE, &pieces, 1, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
    const char* bytes = static_cast<const char*>(data);
    int result = 0;
    // The loop goes on after an error, since leaving it early would keep the other ranks waiting
    // in their next collective write. The first error is the one reported.
    for (long long i = 0; i < pieces; ++i) {
      const uint64_t done = static_cast<uint64_t>(i) * kPieceBytes;
      const uint64_t count = done < size ? std::min(kPieceBytes, size - done) : 0;
      MPI_Status status;
      const int code = MPI_File_write_at_all(file_, static_cast<MPI_Offset>(offset + done),
                                             count > 0 ? bytes + done : nullptr,
                                             static_cast<int>(count), MPI_BYTE, &status);
      if (code != MPI_SUCCESS && result == 0) {
        *error = MpiErrorText(code);
        result = 1;
      }
      int written = 0;
      if (code == MPI_SUCCESS && count > 0) {
        MPI_Get_count(&status, MPI_BYTE, &written);
        if (static_cast<uint64_t>(written) != count && result == 0) {
          *error = "short write";
          result = 1;
        }
      }
    }
    return result;
  }

  int Close(std::string* error) override {
    const int code = MPI_File_close(&file_);
    // Cleared even when closing failed, so the destructor does not close the handle again.
    file_ = MPI_FILE_NULL;
    if (code != MPI_SUCCESS) {
      *error = MpiErrorText(code);
      return 1;
    }
    return 0;
  }

 private:
  MPI_File file_;
};

}  // namespace

// Looks only at whether one of these variables exists, not at its value, so the question can be
// answered before MPI is started.
bool StartedByMpiLauncher() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

MpiCluster::MpiCluster(int* argc, char*** argv) {
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiCluster::~MpiCluster() {
  MPI_Finalize();
}

void MpiCluster::AllReduceMin(int64_t* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_INT64_T, MPI_MIN, MPI_COMM_WORLD);
}
void MpiCluster::AllReduceMax(int64_t* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
}
void MpiCluster::AllReduceSum(int64_t* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
}
void MpiCluster::AllReduceMin(double* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
}
void MpiCluster::AllReduceMax(double* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
}

void MpiCluster::Barrier() {
  MPI_Barrier(MPI_COMM_WORLD);
}

void MpiCluster::Broadcast(std::string* bytes, int root) {
  // The length travels first because the receivers must size their strings before the bytes
  // arrive. Afterwards it is equal on all ranks, so they agree on whether the second broadcast
  // happens.
  long long length = static_cast<long long>(bytes->size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
  bytes->resize(static_cast<size_t>(length));
  if (length > 0)
    MPI_Bcast(bytes->data(), static_cast<int>(length), MPI_CHAR, root, MPI_COMM_WORLD);
}

void MpiCluster::AllGather(const std::string& part, std::vector<std::string>* all) {
  const int length = static_cast<int>(part.size());
  std::vector<int> lengths(static_cast<size_t>(size_));
  MPI_Allgather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> offsets(static_cast<size_t>(size_));
  long long total = 0;
  // Parts lie end to end in rank order: lengths 3, 0 and 2 give offsets 0, 3 and 3 and a total of
  // 5. An empty part comes back as an empty string.
  for (int r = 0; r < size_; ++r) {
    offsets[static_cast<size_t>(r)] = static_cast<int>(total);
    total += lengths[static_cast<size_t>(r)];
  }
  // MPI_Allgatherv takes int offsets, so a larger total ends the run before the offsets, cut to
  // int above, are used.
  if (total > std::numeric_limits<int>::max()) Abort(1);
  std::string gathered(static_cast<size_t>(total), '\0');
  MPI_Allgatherv(part.data(), length, MPI_CHAR, gathered.data(), lengths.data(), offsets.data(),
                 MPI_CHAR, MPI_COMM_WORLD);
  all->clear();
  for (int r = 0; r < size_; ++r) {
    all->push_back(gathered.substr(static_cast<size_t>(offsets[static_cast<size_t>(r)]),
                                   static_cast<size_t>(lengths[static_cast<size_t>(r)])));
  }
}

std::unique_ptr<SharedFile> MpiCluster::OpenShared(const std::string& path, std::string* error) {
  MPI_File file = MPI_FILE_NULL;
  const int code =
      MPI_File_open(MPI_COMM_WORLD, path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &file);
  if (code != MPI_SUCCESS) {
    *error = MpiErrorText(code);
    return nullptr;
  }
  return std::make_unique<MpiSharedFile>(file);
}

void MpiCluster::Abort(int code) {
  MPI_Abort(MPI_COMM_WORLD, code);
  // Keeps the promise not to return, should MPI_Abort come back; no destructors or exit handlers
  // run.
  std::_Exit(code);
}

}  // namespace varnock
