#include "cli/cluster_output.h"

#include "cli/status_sink.h"
#include "core/test_hooks.h"
#include "platform/atomic_file.h"
#include "platform/volume_headers.h"

namespace varnock {

Agreement WriteClusterVolume(Cluster& cluster, const std::string& path, const VolumeInfo& info,
                             int z0, int z1, const void* values) {
  std::string header;
  if (info.format == VolumeFormat::kNrrd) header = volume_headers::FormatNrrdHeader(info);
  if (info.format == VolumeFormat::kMetaImage) header = volume_headers::FormatMetaImageHeader(info);

  // Rank 0: the temporary file with the header. Every process opens it by
  // name, so it is named from the start; what a killed run left of it is
  // removed at the next run of the same output.
  AtomicFileWriter temp;
  bool ok = true;
  std::string reason;
  if (cluster.rank() == 0) {
    std::string refused;
    if (info.format == VolumeFormat::kTiff) {
      ok = false;
      reason = "a TIFF volume cannot be written by several processes";
    } else if (CheckVolumeInfo(info, &refused) != 0) {
      ok = false;
      reason = refused;
    } else {
      RemoveStaleOutputTemporaries("reconstruct", path);
      if (temp.Open(path, AtomicFileWriter::Temporary::kNamed) != 0 ||
          temp.Write(header.data(), header.size()) != 0) {
        ok = false;
        reason = temp.error();
      }
    }
  }
  Agreement agreement = Agree(cluster, ok, reason);
  if (!agreement.ok) return agreement;
  std::string temp_path = temp.temp_path();
  cluster.Broadcast(&temp_path, 0);

  // Every process: its planes at their place.
  std::unique_ptr<SharedFile> file = cluster.OpenShared(temp_path, &reason);
  agreement = Agree(cluster, file != nullptr, reason);
  if (!agreement.ok) {
    temp.Discard();
    return agreement;
  }
  const uint64_t plane_bytes = static_cast<uint64_t>(info.PlaneBytes());
  const uint64_t offset = header.size() + static_cast<uint64_t>(z0) * plane_bytes;
  uint64_t bytes = static_cast<uint64_t>(z1 - z0) * plane_bytes;
  ok = true;
  if (TestHookFires(kClusterWriteHook, cluster.rank())) {
    ok = false;
    reason = "failed by a test hook";
    bytes = 0;
  }
  std::string write_error;
  if (file->WriteAtAll(offset, values, bytes, &write_error) != 0 && ok) {
    ok = false;
    reason = write_error;
  }
  std::string close_error;
  if (file->Close(&close_error) != 0 && ok) {
    ok = false;
    reason = close_error;
  }
  agreement = Agree(cluster, ok, reason);
  if (!agreement.ok) {
    temp.Discard();
    return agreement;
  }

  // Rank 0: in place.
  ok = true;
  if (cluster.rank() == 0 && temp.Commit() != 0) {
    ok = false;
    reason = temp.error();
  }
  return Agree(cluster, ok, reason);
}

}  // namespace varnock
