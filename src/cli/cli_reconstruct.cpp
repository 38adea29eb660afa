// varnock-cli reconstruct: loads a setup, backprojects it and writes the
// volume as raw values and/or BMP slices.
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cluster_reconstruct.h"
#include "cli/options.h"
#include "cli/reconstruct_options.h"
#include "cli/slab_output.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "core/cluster.h"
#include "core/test_hooks.h"
#include "engine/export_job.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

constexpr const char* kUsage =
    "reconstruct SETUP.ini [--threads N] [--mode ray|voxel] [--method spec|fdk|sirt|ossart|cgls] "
    "[--iterations K] [--subsets S] [--multisample M] "
    "[--resampling nearest|linear] [--decimation D] [--update-ms MS] [--export PREFIX] "
    "[--raw OUT] [--out FILE.nrrd|.mha|.tif|.raw] [--vol-size N] [--max-memory SIZE]";

// Test hook point, asked after each exported slice with the number written
// so far: "hold-until-stop" holds the export there until a stop signal came.
constexpr char kCliExportWrittenHook[] = "cli.export_written";
// Test hook point, asked after each plane of --out is written (1 first).
constexpr char kCliVolumePlaneHook[] = "cli.volume_plane";

struct ReconstructArgs {
  std::string setup_path;
  ReconstructSettings settings;
  std::string export_prefix;
  std::string raw_path;
  std::string out_path;
  uint64_t max_memory = 0;  // 0: the whole volume in memory
};

// The export of the published volume. A stop signal that comes while it runs
// (not one that stopped the processing before: its partial volume is
// exported whole) ends it before the next slice; the slices written stay.
// Returns 0, 1 when a slice could not be written, or the exit code of the
// interruption after its message.
int ExportSlices(const std::string& prefix) {
  const int signal_before = StopSignal();
  int written = 0;
  bool stopped = false;
  const int result = ExportVolumeUntil(prefix, [&](int files_written) {
    written = files_written;
    if (files_written > 0) (void)TestHookFires(kCliExportWrittenHook, files_written);
    stopped = StopSignal() != signal_before;
    return stopped;
  });
  if (result != 0 || !stopped) return result;
  const int n = Volume().size;
  const std::string name = FileNameOf(prefix);
  std::string kept = StringPrintf("%d of %d slices were written", written, n);
  if (written > 0)
    kept += StringPrintf(" (%s_001.bmp to %s_%03d.bmp)", name.c_str(), name.c_str(), written);
  return ReportInterrupted("reconstruct", "during the export", kept);
}

// Under mpirun with several processes: the cluster run, for the outputs it
// can write together.
int RunClusterReconstructArgs(Cluster& cluster, const ReconstructArgs& args) {
  if (!args.export_prefix.empty()) {
    return UsageError("reconstruct", kUsage,
                      "--export writes BMP slices from one process only: start it without mpirun");
  }
  if (args.max_memory > 0) {
    return UsageError("reconstruct", kUsage,
                      "--max-memory is for one process: under mpirun each rank holds only its "
                      "share of the planes");
  }
  if (!args.out_path.empty() && VolumeFormatFromPath(args.out_path) == VolumeFormat::kTiff) {
    return UsageError("reconstruct", kUsage,
                      "several processes write .raw, .nrrd or .mha; a TIFF volume only one: start "
                      "it without mpirun");
  }
  ClusterReconstructArgs cluster_args;
  cluster_args.setup_path = args.setup_path;
  cluster_args.settings = args.settings;
  cluster_args.raw_path = args.raw_path;
  cluster_args.out_path = args.out_path;
  return RunClusterReconstruct(cluster, cluster_args);
}

int RunReconstruct(const ReconstructArgs& args) {
  Cluster& cluster = CurrentCluster();
  if (cluster.size() > 1) return RunClusterReconstructArgs(cluster, args);
  StderrStatusScope status;
  if (args.max_memory > 0) {
    if (!args.export_prefix.empty()) {
      PrintMessage("reconstruct",
                   "--max-memory writes volume files only (--out, --raw), not --export");
      return 1;
    }
    SlabOutputRequest request;
    request.setup_path = args.setup_path;
    request.settings = args.settings;
    request.max_memory = args.max_memory;
    request.raw_path = args.raw_path;
    request.out_path = args.out_path;
    return ReconstructInSlabs("reconstruct", request);
  }
  VolumeSource source;
  source.setup_path = args.setup_path;
  source.settings = args.settings;
  bool partial = false;
  const int obtained = ObtainVolume("reconstruct", source, &partial);
  if (obtained != 0) return obtained;
  // The raw volume first: it is quick, and an export stopped half-way then
  // still leaves the whole volume. A first stop signal that comes while the
  // files are written ends the volume file before its next plane (the older
  // file stays); the raw file, once begun, is written whole.
  const int signal_before = StopSignal();
  auto stopped_now = [signal_before] { return StopSignal() != signal_before; };
  std::vector<std::string> written, not_written;
  int result = 0;
  if (!args.raw_path.empty()) {
    RemoveStaleOutputTemporaries("reconstruct", args.raw_path);
    if (stopped_now()) {
      not_written.push_back(args.raw_path);
    } else if (WriteVolumeRaw("reconstruct", args.raw_path) != 0) {
      result = 1;
    } else {
      written.push_back(args.raw_path);
    }
  }
  if (!args.out_path.empty()) {
    RemoveStaleOutputTemporaries("reconstruct", args.out_path);
    VolumeSteps steps;
    steps.stop = stopped_now;
    steps.progress = [](int done, int) { (void)TestHookFires(kCliVolumePlaneHook, done); };
    std::string why;
    const int wrote =
        ExportPublishedVolume(args.out_path, GetEngineData().setup.proj_voxel_side, steps, &why);
    if (wrote == 2) {
      not_written.push_back(args.out_path);
    } else if (wrote != 0) {
      PrintMessage("reconstruct", "cannot write " + args.out_path + ": " + why);
      result = 1;
    } else {
      written.push_back(args.out_path);
    }
  }
  if (!args.export_prefix.empty() && !stopped_now()) {
    const int exported = ExportSlices(args.export_prefix);
    if (exported != 0 && result == 0) result = exported;
  }
  if (partial) {
    const int interrupted = ReportInterrupted("reconstruct", "", "the partial volume was kept");
    if (result == 0) result = interrupted;
  } else if (stopped_now() && result < 128) {
    // Stopped while the files were written (an export stopped half-way has
    // said so already).
    std::string kept;
    for (const std::string& path : written) kept += (kept.empty() ? "" : ", ") + path;
    kept = kept.empty() ? std::string("no volume file was written")
                        : "the volume was written whole to " + kept;
    for (const std::string& path : not_written) kept += "; " + path + " was not written";
    if (!args.export_prefix.empty() && result == 0) kept += "; no slices were exported";
    const int interrupted = ReportInterrupted("reconstruct", "while writing", kept);
    if (result == 0) result = interrupted;
  }
  return result;
}

}  // namespace

CliCommand AddReconstructCommand(CLI::App& cli) {
  auto args = std::make_shared<ReconstructArgs>();
  CliCommand command;
  command.app = cli.add_subcommand("reconstruct",
                                   "Reconstructs a setup; writes the volume (raw, BMP slices)");
  CLI::App* app = command.app;
  app->footer(
      "A stop signal ends the processing early and the partial volume is still written, raw "
      "and\nexported (exit code 128 + the signal's number); one that comes during the export "
      "ends it\nbefore the next slice and keeps the slices written.");
  app->add_option(
         "SETUP", args->setup_path,
         "setup file (or a scanner file: *.xtekct, *.log): projection images and scan geometry")
      ->type_name("")
      ->required();
  AddReconstructOptions(app, &args->settings, "Reconstruct options", true);
  AddPathOption(app, "--export", &args->export_prefix, "PREFIX",
                "8-bit BMP slices PREFIX_001.bmp ... (001: the top plane)");
  AddPathOption(app, "--raw", &args->raw_path, "OUT",
                "the volume as int32 little-endian, N^3 values, x fastest");
  AddPathOption(app, "--out", &args->out_path, "FILE",
                "a volume file, its format from the extension: .nrrd, .mha, .tif (16-bit; float32\n"
                "after --method fdk, sirt, ossart or cgls in all three) or .raw (as --raw)");
  AddIntOption(app, "--vol-size", &args->settings.vol_size, "N", 64, 4096,
               "volume edge for this run, beyond the setup file's 64..400 (default: the\n"
               "setup's vol_size)");
  app->add_option_function<std::string>(
         "--max-memory",
         [args](const std::string& text) { (void)ParseByteSize(text, &args->max_memory); },
         "reconstruct in z-slabs within about SIZE of memory (1G, 512M, ...) and stream\n"
         "them into the --out / --raw files (raw, NRRD, MetaImage)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint64_t bytes = 0;
            return ParseByteSize(text, &bytes) ? std::string()
                                               : "'" + text + "' is not a size such as 1G or 512M";
          },
          "SIZE"));
  command.usage = kUsage;
  command.run = [args] { return RunReconstruct(*args); };
  return command;
}

}  // namespace varnock
