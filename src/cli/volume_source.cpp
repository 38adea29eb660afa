#include "cli/volume_source.h"

#include <vector>

#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "core/job_control.h"
#include "engine/fdk_job.h"
#include "engine/process_job.h"
#include "engine/raw_volume.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/raw_file.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "setup/scan_input.h"
#include "setup/scanner_files.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

// The memory a reconstruction of setup_path needs at its peak, with the
// render's image size (0: no render); false when the setup cannot be peeked.
bool ReconstructionNeed(const std::string& setup_path, const VolumeSource& source,
                        MemoryNeed* need) {
  ScanShape scan;
  int n = 0;
  int vol_mode = 0;
  if (!PeekScan(setup_path, &scan, &n, &vol_mode)) return false;
  const ReconstructSettings& s = source.settings;
  if (s.vol_size > 0) n = s.vol_size;
  const bool ray_driven = (s.mode >= 0 ? s.mode : vol_mode) == 0;
  need->projections = ProjectionBytes(scan);
  need->volume = VolumeBytes(n);
  need->processing = ProcessingBytes(scan, n, ray_driven, s.threads, s.Multisample());
  if (source.render_width > 0) {
    need->viewing = RenderBytes(n, source.render_width, source.render_height);
  }
  return true;
}

// Processes the loaded setup with the command's settings. Returns 0 (with
// *partial when a stop signal ended it early), or an exit code after its message.
int Process(const char* command, const ReconstructSettings& s, bool* partial) {
  ApplyReconstructSettings(s);
  ProcessJobParams process;
  process.thread_count = s.threads;
  process.update_period_ms = s.update_ms;
  process.last_use_of_scan = true;
  if (ProcessJob(process) != 0) {
    // A stop that came before the workers started leaves no volume at all.
    if (StopSignal() != 0)
      return ReportInterrupted(command, "before processing", "nothing was written");
    ReportStatus(" Processing failed (not enough memory)!");
    return 1;
  }
  *partial = StopSignal() != 0;
  if (*partial) AtStoppedHookPoint();
  return 0;
}

int Reconstruct(const char* command, const VolumeSource& source, bool* partial) {
  InitVolumeStore();
  // The setup's relative image folder is resolved against the setup's own
  // folder, so the setup path is made absolute first.
  std::string setup_path = source.setup_path;
  if (setup_path[0] != '/') setup_path = CurrentFolder() + "/" + setup_path;
  MemoryNeed need;
  if (ReconstructionNeed(setup_path, source, &need) && CheckMemory(command, need) != 0) return 1;
  const int loaded =
      LoadSetup(command, setup_path, source.settings.threads, source.settings.method);
  if (loaded != 0) return loaded;
  return Process(command, source.settings, partial);
}

// A volume file with a header (NRRD, MetaImage, TIFF): its reader checks the
// header against the file size before it reads anything.
int ReadVolumeFile(const char* command, const VolumeSource& source) {
  // The values read stay in memory beside the display volume: as the float
  // volume after a float file, as the file's copy until it is published
  // otherwise.
  const VolumeFileCheck fits = [&source](const VolumeInfo& info, std::string* reason) {
    MemoryNeed need;
    const int64_t n = info.size[0];
    need.volume = VolumeBytes(n);
    need.file = static_cast<uint64_t>(info.DataBytes());
    if (info.type == VoxelType::kFloat32) {
      need.volume += need.file;  // the file's values become the float volume
      need.file = 0;
    }
    if (source.render_width > 0)
      need.viewing = RenderBytes(n, source.render_width, source.render_height);
    const MemoryLimit limit = Tightest(CurrentMemoryLimits());
    if (need.Peak() <= limit.bytes) return 0;
    *reason = NotEnoughMemoryText(need, limit);
    return 1;
  };
  std::string error;
  if (PublishVolumeFile(source.raw_path, &error, fits) != 0) {
    PrintMessage(command, error);
    return 1;
  }
  int64_t non_finite = 0;
  {
    VolumeLockGuard lock(0);
    non_finite = PublishedRealVolume().non_finite;
  }
  if (non_finite > 0) PrintMessage(command, source.raw_path + ":" + NonFiniteNote(non_finite));
  if (StopSignal() != 0) {
    return ReportInterrupted(command, "while reading the volume", "nothing was written");
  }
  return 0;
}

int ReadRawVolume(const char* command, const VolumeSource& source) {
  if (VolumeFormatFromPath(source.raw_path) != VolumeFormat::kRaw)
    return ReadVolumeFile(command, source);
  int n = 0;
  std::string error;
  if (RawVolumeEdge(source.raw_path, &n, &error) != 0) {
    PrintMessage(command, error);
    return 1;
  }
  MemoryNeed need;
  need.volume = VolumeBytes(n);
  need.file = static_cast<uint64_t>(n) * n * n * sizeof(int32_t);
  if (source.render_width > 0)
    need.viewing = RenderBytes(n, source.render_width, source.render_height);
  if (CheckMemory(command, need) != 0) return 1;
  if (PublishRawVolume(source.raw_path, &error) != 0) {
    PrintMessage(command, error);
    return 1;
  }
  if (StopSignal() != 0) {
    return ReportInterrupted(command, "while reading the volume", "nothing was written");
  }
  return 0;
}

}  // namespace

void ApplyReconstructSettings(const ReconstructSettings& s) {
  BackprojectionSetup& setup = GetEngineData().setup;
  if (s.mode >= 0) setup.vol_mode = s.mode;
  if (s.method >= 0) setup.method = s.method;
  if (s.iterations >= 0) setup.iterations = s.iterations;
  if (s.subsets >= 0) setup.subsets = s.subsets;
  setup.multisample = s.Multisample();
  setup.decimation = s.decimation;
  // Beyond the setup file's own limit, for this run only: the file is not
  // written back.
  if (s.vol_size > 0) setup.vol_size = s.vol_size;
}

bool PeekScan(const std::string& setup_path, ScanShape* scan, int* n, int* vol_mode) {
  if (!FileExists(setup_path)) return false;
  std::string note;
  std::string message;
  if (ReadSetupOrScanFile(setup_path, &note, &message) != 0) return false;
  const BackprojectionSetup& setup = GetEngineData().setup;
  std::string pattern = setup.path;
  JoinPath(pattern, &setup.mask, nullptr);
  const std::vector<std::string> files = ListMatchingFiles(pattern);
  if (files.empty()) return false;
  std::string first = setup.path;
  JoinPath(first, &files[0], nullptr);
  int width = 0;
  int height = 0;
  int bits = 0;
  if (IsTiffName(files[0])) {
    // TIFF scans: the header alone, no pixel is decoded.
    std::string why;
    if (ReadTiffScanInfo(first, kMaxProjectionSide, &width, &height, &bits, &why) != 0)
      return false;
    scan->reals = bits != 0;
  } else if (ReadBmpInfo(first, &width, &height, &bits) != BmpError::kNone) {
    return false;
  }
  if (!setup.flat.empty()) scan->reals = true;
  scan->count = std::min<int64_t>(static_cast<int64_t>(files.size()), kMaxProjections);
  scan->width = width;
  scan->height = height;
  *n = setup.vol_size;
  *vol_mode = setup.vol_mode;
  return true;
}

int CheckLoadMemory(const char* command, const std::string& setup_path) {
  ScanShape scan;
  int n = 0;
  int vol_mode = 0;
  if (!PeekScan(setup_path, &scan, &n, &vol_mode)) return 0;
  MemoryNeed need;
  need.projections = ProjectionBytes(scan);
  return CheckMemory(command, need);
}

int LoadSetup(const char* command, const std::string& setup_path, int threads, int run_method) {
  LoadJobParams load;
  load.setup_path = setup_path;
  load.thread_count = threads;
  load.reload = 1;
  load.ask_to_save = 0;
  load.one_run = run_method >= -1;
  load.run_method = run_method;
  const int loaded = SetupLoadingJob(load);
  // A stopped load may have left images unfiltered: nothing of it is kept.
  if (StopSignal() != 0) return ReportInterrupted(command, "while loading", "nothing was written");
  return loaded != 0 ? 1 : 0;
}

int ObtainVolume(const char* command, const VolumeSource& source, bool* partial) {
  *partial = false;
  if (!source.setup_path.empty()) return Reconstruct(command, source, partial);
  return ReadRawVolume(command, source);
}

int WriteVolumeRaw(const char* command, const std::string& path) {
  bool written = false;
  std::string why = "no volume to write";
  {
    VolumeLockGuard lock(5, VolumeLockGuard::kIfPresent, VolumeLockGuard::kReadOnly);
    if (lock.held()) {
      const VoxelVolume& volume = Volume();
      const size_t count = static_cast<size_t>(volume.size) * volume.size * volume.size;
      written = WriteRawInt32(path, volume.data.get(), count, &why) == 0;
    }
  }
  if (written) return 0;
  PrintMessage(command, "cannot write " + path + ": " + why);
  return 1;
}

}  // namespace varnock
