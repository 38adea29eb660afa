#include "cli/cluster_reconstruct.h"

#include <cstdint>

#include "cli/cluster_output.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "core/test_hooks.h"
#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr char kCommand[] = "reconstruct";

// The message of rank 0 for a failed step.
void ReportFailure(Cluster& cluster, const Agreement& agreement, const std::string& what) {
  if (cluster.rank() != 0) return;
  PrintMessage(kCommand, StringPrintf("%s: %s (rank %d of %d); nothing was written", what.c_str(),
                                      agreement.reason.c_str(), agreement.failed_rank,
                                      cluster.size()));
}

// Why this process failed, from its exit code and its last status text.
std::string FailureReason(int code, const std::string& last_status) {
  if (code > 128) return "stopped by " + SignalName(code - 128);
  std::string text = last_status;
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text.empty() ? "failed" : text;
}

// The description of an output file of the published volume (as
// engine/volume_io.h writes it) and its values, plane 0 first.
VolumeInfo Describe(const std::string& path, bool raw, const void** values) {
  VolumeInfo info;
  info.format = raw ? VolumeFormat::kRaw : VolumeFormatFromPath(path);
  const VoxelVolume& volume = Volume();
  const RealVolume& real = PublishedRealVolume();
  const int n = volume.size;
  const size_t count = static_cast<size_t>(n) * n * n;
  const float voxel_side = GetEngineData().setup.proj_voxel_side;
  info.size[0] = info.size[1] = info.size[2] = n;
  const double spacing = 2.0 * voxel_side / n;
  for (int a = 0; a < 3; ++a) {
    info.spacing[a] = spacing;
    info.origin[a] = -static_cast<double>(voxel_side) + spacing / 2.0;
  }
  if (info.format != VolumeFormat::kRaw && real.size == n && real.values.size() == count) {
    info.type = VoxelType::kFloat32;
    *values = real.values.data();
  } else {
    info.type = VoxelType::kInt32;
    *values = volume.data.get();
  }
  return info;
}

// Collective: writes planes [z0, z1) of the published volume into path.
int WriteOutput(Cluster& cluster, const std::string& path, bool raw, int z0, int z1) {
  const void* values = nullptr;
  const VolumeInfo info = Describe(path, raw, &values);
  const char* first = static_cast<const char*>(values) + static_cast<int64_t>(z0) * info.PlaneBytes();
  const Agreement agreement = WriteClusterVolume(cluster, path, info, z0, z1, first);
  if (agreement.ok) return 0;
  ReportFailure(cluster, agreement, "cannot write " + path);
  return 1;
}

}  // namespace

int RunClusterReconstruct(Cluster& cluster, const ClusterReconstructArgs& args) {
  StderrStatusScope status;
  // Every process reconstructs: the whole volume for now, of which it
  // writes its own planes.
  VolumeSource source;
  source.setup_path = args.setup_path;
  source.settings = args.settings;
  bool partial = false;
  int code = ObtainVolume(kCommand, source, &partial);
  if (code == 0 && partial) code = 128 + StopSignal();
  std::string reason;
  if (code != 0) {
    reason = FailureReason(code, status.sink.LastText());
  } else if (TestHookFires(kClusterReconstructedHook, cluster.rank())) {
    code = 1;
    reason = "failed by a test hook";
  }
  const Agreement agreement = Agree(cluster, code == 0, reason);
  if (!agreement.ok) {
    ReportFailure(cluster, agreement, "reconstruction failed");
    return code != 0 ? code : 1;
  }
  const int n = Volume().size;
  int z0 = 0;
  int z1 = 0;
  SplitEvenly(n, cluster.size(), cluster.rank(), &z0, &z1);
  if (!args.raw_path.empty() && WriteOutput(cluster, args.raw_path, true, z0, z1) != 0) return 1;
  if (!args.out_path.empty() && WriteOutput(cluster, args.out_path, false, z0, z1) != 0) return 1;
  return 0;
}

}  // namespace varnock
