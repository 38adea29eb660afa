#include "cli/cluster_reconstruct.h"

#include <cstdint>
#include <new>
#include <vector>

#include "cli/cluster_output.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/iterative.h"
#include "engine/slab_job.h"
#include "engine/volume.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr char kCommand[] = "reconstruct";

// The message of rank 0 for a failed step.
void ReportFailure(Cluster& cluster, const Agreement& agreement, const std::string& what) {
  if (cluster.rank() != 0) return;
  PrintMessage(kCommand,
               StringPrintf("%s: %s (rank %d of %d); nothing was written", what.c_str(),
                            agreement.reason.c_str(), agreement.failed_rank, cluster.size()));
}

// Why this process failed, from its exit code and its last status text.
std::string FailureReason(int code, const std::string& last_status) {
  if (code > 128) return "stopped by " + SignalName(code - 128);
  std::string text = last_status;
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text.empty() ? "failed" : text;
}

// The description of an output file of an n^3 volume, as
// engine/volume_io.h writes the published volume: display values as int32,
// except the FDK method's floats in NRRD and MetaImage files.
VolumeInfo Describe(const std::string& path, bool raw, int n, bool real) {
  VolumeInfo info;
  info.format = raw ? VolumeFormat::kRaw : VolumeFormatFromPath(path);
  const float voxel_side = GetEngineData().setup.proj_voxel_side;
  info.size[0] = info.size[1] = info.size[2] = n;
  const double spacing = 2.0 * voxel_side / n;
  for (int a = 0; a < 3; ++a) {
    info.spacing[a] = spacing;
    info.origin[a] = -static_cast<double>(voxel_side) + spacing / 2.0;
  }
  info.type = real && info.format != VolumeFormat::kRaw ? VoxelType::kFloat32 : VoxelType::kInt32;
  return info;
}

// This process's slab: its raw values (pass 1), then its display values.
struct Slab {
  SlabPlanes planes;
  std::vector<float> reals;      // the FDK method's values
  std::vector<int32_t> display;  // the display values (first the sums of the other modes)
};

// Every process loads the setup and filters every projection itself. The
// other way, each filtering its part and the parts exchanged (all-gather of
// the filtered images) and normalised together, was measured slower on this
// 2-core machine (shared with other builds): 360 projections of 256 x 256,
// 256^3 voxel driven, mpirun -np 2, one thread per rank, three runs each:
// 7.5, 7.7 and 8.3 s with every rank filtering everything, 8.3, 8.8 and
// 10.1 s shared. Sharing saved about 0.9 s of filtering per rank but the
// exchange of the 47 MB of filtered images with the normalisation took 1.9 s.
//
// Loads the setup and reconstructs this process's planes (pass 1). 0, or the
// exit code of the failure with its reason in *reason.
int ReconstructShare(Cluster& cluster, const ClusterReconstructArgs& args,
                     StderrStatusScope& status, Slab* slab, SlabRange* range, std::string* reason) {
  InitVolumeStore();
  std::string setup_path = args.setup_path;
  if (setup_path[0] != '/') setup_path = CurrentFolder() + "/" + setup_path;
  int code = CheckLoadMemory(kCommand, setup_path);
  if (code == 0) code = LoadSetup(kCommand, setup_path, args.settings.threads);
  if (code != 0) {
    *reason = FailureReason(code, status.sink.LastText());
    return code;
  }
  ApplyReconstructSettings(args.settings);
  if (IsIterativeMethod(GetEngineData().setup.method)) {
    *reason =
        "the iterative methods (sirt, ossart, cgls) need the whole volume in one process: "
        "start it without mpirun";
    return 1;
  }
  const int n = GetEngineData().setup.vol_size;
  // More processes than planes: the last ones have none.
  slab->planes =
      cluster.rank() < n ? SplitPlanes(n, cluster.size(), cluster.rank()) : SlabPlanes{n, n};
  const int64_t count = static_cast<int64_t>(slab->planes.count()) * n * n;
  const bool real = SlabValuesAreReal();
  try {
    slab->display.resize(static_cast<size_t>(count));
    if (real) slab->reals.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    *reason = "not enough memory for planes " + std::to_string(slab->planes.z_begin) + " to " +
              std::to_string(slab->planes.z_end - 1);
    return 1;
  }
  if (count == 0) return 0;
  SlabJobParams params;
  params.n = n;
  params.planes = slab->planes;
  params.thread_count = args.settings.threads;
  const std::string planes_text =
      StringPrintf("planes %d to %d of %d", slab->planes.z_begin, slab->planes.z_end - 1, n);
  params.progress = [&planes_text](int percent) {
    ReportStatus(StringPrintf(" Processing ... %3d%%  (%s)", percent, planes_text.c_str()));
  };
  const uint32_t start = MilliClock();
  void* values = real ? static_cast<void*>(slab->reals.data()) : slab->display.data();
  const SlabStatus done = ReconstructSlab(params, values, range);
  if (done == SlabStatus::kStopped || StopSignal() != 0) {
    *reason = "stopped by " + SignalName(StopSignal());
    return 128 + StopSignal();
  }
  if (done != SlabStatus::kDone) {
    *reason = "Processing failed (not enough memory)!";
    return 1;
  }
  ReportStatus(StringPrintf(" Processing ... done (%s",
                            FormatPattern("0.00 s)", (MilliClock() - start) * 0.001).c_str()));
  return 0;
}

// Collective: the summary of every process's values.
SlabRange MergeRanges(Cluster& cluster, const SlabRange& mine) {
  SlabRange whole = mine;
  cluster.AllReduceMin(&whole.int_min, 1);
  cluster.AllReduceMax(&whole.int_max, 1);
  cluster.AllReduceSum(&whole.count, 1);
  cluster.AllReduceMin(&whole.real_min, 1);
  cluster.AllReduceMax(&whole.real_max, 1);
  return whole;
}

// Collective: writes this process's planes into path.
int WriteOutput(Cluster& cluster, const std::string& path, bool raw, int n, const Slab& slab) {
  const VolumeInfo info = Describe(path, raw, n, SlabValuesAreReal());
  const void* values = info.type == VoxelType::kFloat32
                           ? static_cast<const void*>(slab.reals.data())
                           : slab.display.data();
  const Agreement agreement =
      WriteClusterVolume(cluster, path, info, slab.planes.z_begin, slab.planes.z_end, values);
  if (agreement.ok) return 0;
  ReportFailure(cluster, agreement, "cannot write " + path);
  return 1;
}

}  // namespace

int RunClusterReconstruct(Cluster& cluster, const ClusterReconstructArgs& args) {
  StderrStatusScope status;
  Slab slab;
  SlabRange range;
  std::string reason;
  int code = ReconstructShare(cluster, args, status, &slab, &range, &reason);
  if (code == 0 && TestHookFires(kClusterReconstructedHook, cluster.rank())) {
    code = 1;
    reason = "failed by a test hook";
  }
  const Agreement agreement = Agree(cluster, code == 0, reason);
  if (!agreement.ok) {
    ReportFailure(cluster, agreement, "reconstruction failed");
    return code != 0 ? code : 1;
  }
  // Pass 2: the display values from the range of the whole volume.
  const SlabRange whole = MergeRanges(cluster, range);
  const int64_t count = static_cast<int64_t>(slab.display.size());
  if (SlabValuesAreReal()) {
    FinishSlab(whole, slab.reals.data(), count, slab.display.data());
  } else {
    FinishSlab(whole, slab.display.data(), count);
  }
  const int n = GetEngineData().setup.vol_size;
  if (!args.raw_path.empty() && WriteOutput(cluster, args.raw_path, true, n, slab) != 0) return 1;
  if (!args.out_path.empty() && WriteOutput(cluster, args.out_path, false, n, slab) != 0) return 1;
  return 0;
}

}  // namespace varnock
