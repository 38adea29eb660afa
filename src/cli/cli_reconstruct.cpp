// varnock-cli reconstruct: loads a setup, backprojects it and writes the
// volume as BMP slices and/or raw values.
#include "cli/reconstruct.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/job_control.h"
#include "engine/backprojection.h"
#include "engine/export_job.h"
#include "engine/phantom.h"
#include "engine/process_job.h"
#include "engine/raw_volume.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/files.h"
#include "platform/raw_file.h"
#include "platform/system.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"

namespace varnock {

const char* const kReconstructOptionsUsage =
    "[--threads N] [--mode ray|voxel] [--method spec|fdk] [--multisample M] "
    "[--resampling nearest|linear] [--decimation D] [--update-ms MS]";

namespace {

void HandleInterrupt(int) { RequestStop(); }

int InRange(CliOptions& options, const std::string& name, int low, int high, int* value,
             std::string* error) {
  if (!options.Has(name)) return 0;
  const int v = options.Int(name, *value);
  if (!options.error().empty() || v < low || v > high) {
    *error = "bad or missing value for --" + name + " (" + std::to_string(low) + " to " +
             std::to_string(high) + ")";
    return 1;
  }
  *value = v;
  return 0;
}

int OneOf(CliOptions& options, const std::string& name, const char* first, const char* second,
           int* index, std::string* error) {
  if (!options.Has(name)) return 0;
  const std::string value = options.Text(name);
  if (value != first && value != second) {
    *error = "bad or missing value for --" + name + " (" + first + " or " + second + ")";
    return 1;
  }
  *index = value == second ? 1 : 0;
  return 0;
}

}  // namespace

int ReadReconstructOptions(CliOptions& options, ReconstructSettings* s, std::string* error) {
  s->threads = ProcessorCount();
  int resampling = -1;
  if (InRange(options, "threads", 1, 1024, &s->threads, error) != 0 ||
      OneOf(options, "mode", "ray", "voxel", &s->mode, error) != 0 ||
      OneOf(options, "method", "spec", "fdk", &s->method, error) != 0 ||
      InRange(options, "multisample", 1, 10, &s->multisample, error) != 0 ||
      OneOf(options, "resampling", "nearest", "linear", &resampling, error) != 0 ||
      InRange(options, "decimation", 1, 10, &s->decimation, error) != 0 ||
      InRange(options, "update-ms", 0, 3600000, &s->update_ms, error) != 0) {
    return 1;
  }
  // "nearest" resampling is a multisample factor of 1, "linear" of 2.
  if (resampling >= 0) s->multisample = resampling + 1;
  return 0;
}

int LoadAndReconstruct(std::string setup_path, const ReconstructSettings& s, bool* stopped) {
  *stopped = false;
  InitVolumeStore();
  ClearStop();
  struct sigaction action = {};
  action.sa_handler = &HandleInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  // The setup's relative image folder is resolved against the setup's own
  // folder, so the setup path is made absolute first.
  if (!setup_path.empty() && setup_path[0] != '/') setup_path = CurrentFolder() + "/" + setup_path;
  LoadJobParams load;
  load.setup_path = setup_path;
  load.thread_count = s.threads;
  load.reload = 1;
  load.ask_to_save = 0;
  if (SetupLoadingJob(load) != 0) return 1;
  if (StopRequested()) {
    std::fprintf(stderr, "\nvarnock-cli: interrupted while loading\n");
    return 130;
  }

  BackprojectionSetup& setup = GetEngineData().setup;
  if (s.mode >= 0) setup.vol_mode = s.mode;
  if (s.method >= 0) setup.method = s.method;
  setup.multisample = s.multisample;
  setup.decimation = s.decimation;
  ProcessJobParams process;
  process.thread_count = s.threads;
  process.update_period_ms = s.update_ms;
  if (ProcessJob(process) != 0) {
    ReportStatus(" Processing failed (not enough memory)!");
    return 1;
  }
  *stopped = StopRequested() != 0;
  return 0;
}

int ReconstructOrReadVolume(const char* command, bool from_setup, const std::string& setup_path,
                            const ReconstructSettings& settings, const std::string& raw_path) {
  if (from_setup) {
    StderrStatusScope status;
    bool stopped = false;
    return LoadAndReconstruct(setup_path, settings, &stopped);
  }
  std::string error;
  if (PublishVolumeFile(raw_path, &error) == 0) return 0;
  std::fprintf(stderr, "varnock-cli %s: %s\n", command, error.c_str());
  return 1;
}

namespace {

constexpr const char* kUsage =
    "reconstruct SETUP.ini [--threads N] [--mode ray|voxel] [--method spec|fdk] "
    "[--multisample M] [--resampling nearest|linear] [--decimation D] [--update-ms MS] "
    "[--export PREFIX] [--raw OUT] [--out FILE.nrrd|.mha|.tif|.raw]";

int Usage(const std::string& message) {
  std::fprintf(stderr, "varnock-cli reconstruct: %s\nusage: varnock-cli %s\n", message.c_str(), kUsage);
  return 2;
}

int ReconstructCommand(const std::vector<std::string>& args) {
  CliOptions options(args);
  ReconstructSettings settings;
  std::string error;
  if (ReadReconstructOptions(options, &settings, &error) != 0) return Usage(error);
  const bool want_export = options.Has("export");
  const std::string export_prefix = options.Text("export");
  const bool want_raw = options.Has("raw");
  const std::string raw_path = options.Text("raw");
  const bool want_out = options.Has("out");
  const std::string out_path = options.Text("out");
  if (options.CheckAllUsed() != 0) return Usage(options.error());
  if (options.positionals().size() != 1) return Usage("name one setup file");
  if ((want_export && export_prefix.empty()) || (want_raw && raw_path.empty()) ||
      (want_out && out_path.empty())) {
    return Usage("--export, --raw and --out need a file name");
  }

  StderrStatusScope status;
  bool stopped = false;
  const int loaded = LoadAndReconstruct(options.positionals()[0], settings, &stopped);
  if (loaded != 0) return loaded;

  int result = 0;
  if (!export_prefix.empty() && ExportVolumeJob(export_prefix) != 0) result = 1;
  if (!raw_path.empty()) {
    bool written = false;
    {
      VolumeLockGuard lock(5, VolumeLockGuard::kIfPresent);
      if (lock.held()) {
        const VoxelVolume& volume = Volume();
        const int64_t count = static_cast<int64_t>(volume.size) * volume.size * volume.size;
        written = WriteRawInt32(raw_path, volume.data.get(), static_cast<size_t>(count)) == 0;
      }
    }
    if (!written) {
      status.sink.Finish();
      std::fprintf(stderr, "varnock-cli reconstruct: cannot write %s\n", raw_path.c_str());
      result = 1;
    }
  }
  if (!out_path.empty()) {
    std::string why;
    if (WritePublishedVolume(out_path, GetEngineData().setup.proj_voxel_side, &why) != 0) {
      status.sink.Finish();
      std::fprintf(stderr, "varnock-cli reconstruct: cannot write %s: %s\n", out_path.c_str(),
                   why.c_str());
      result = 1;
    }
  }
  status.sink.Finish();
  if (stopped) {
    std::fprintf(stderr, "varnock-cli reconstruct: interrupted; the partial volume was kept\n");
    if (result == 0) result = 130;
  }
  return result;
}

const CliCommand kReconstruct("reconstruct", kUsage, &ReconstructCommand);

}  // namespace
}  // namespace varnock
