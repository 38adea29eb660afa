// reconstruct --max-memory. The volume is cut into as few z-slabs as the
// budget allows (the projections and the kernels' working memory first, the
// rest for one slab of raw values). Pass 1 reconstructs each slab and merges
// its range summary; the raw values wait in a scratch file without a name
// in the output's folder (AtomicFileWriter::OpenScratch), so it goes away
// with the run, even a killed one). Pass 2 reads each slab back, maps it with the whole volume's
// range and writes its planes into the output files. A single slab skips
// the scratch file. Keeping the raw values costs a write and a read of 4
// bytes per voxel; recomputing them would cost a second backprojection,
// several times longer (figures in engine/slab_job.cpp).
#include "cli/slab_output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "cli/memory_check.h"
#include "cli/status_sink.h"
#include "cli/stop_signals.h"
#include "cli/volume_source.h"
#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/iterative.h"
#include "engine/slab_job.h"
#include "engine/volume.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_format.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

// The iterative methods work on the whole volume: no slabs.
int RefuseIterative(const char* command) {
  PrintMessage(command,
               "--max-memory reconstructs in z-slabs, which the iterative methods (sirt, ossart, "
               "cgls) cannot: each iteration needs the whole volume; run without --max-memory");
  return 1;
}

// What the process needs besides the projections and the slab: code, stacks,
// the libraries' own allocations.
constexpr int64_t kReserveBytes = int64_t{48} << 20;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// One output file and what it holds.
struct Output {
  std::string path;
  VolumeInfo info;
  VolumeFileWriter writer;
  bool real = false;  // float32 values as the FDK method makes them
};

std::string WhyNot(const VolumeFileWriter& writer) {
  return writer.error();
}

// The budget's fixed part: the projections as loaded (an 8-bit original and
// a 16-bit working image, and the float line integrals for the FDK method),
// the kernels' working memory and the reserve, with one plane for the FDK
// method's display values.
int64_t FixedBytes(const ScanShape& scan, int n, bool real, int threads) {
  const int64_t pixels = scan.count * scan.width * scan.height;
  const int64_t floats = real && !scan.reals ? pixels * 4 : 0;
  const int64_t held = static_cast<int64_t>(ProjectionBytes(scan)) + floats;
  const int64_t plane_bytes = static_cast<int64_t>(n) * n * 4;
  return held + SlabWorkingBytes(n, 1, threads) + kReserveBytes + (real ? plane_bytes : 0);
}

// 0 when the budget holds the fixed part and one plane; else 1 after the message.
int CheckBudget(const char* command, uint64_t max_memory, const ScanShape& scan, int n, bool real,
                int threads) {
  const int64_t fixed = FixedBytes(scan, n, real, threads);
  const int64_t plane_bytes = static_cast<int64_t>(n) * n * 4;
  const int64_t budget = static_cast<int64_t>(std::min<uint64_t>(max_memory, INT64_MAX));
  if (budget - fixed >= plane_bytes) return 0;
  PrintMessage(command, "--max-memory " + ByteText(max_memory) +
                            " is too small for this scan: at least " +
                            ByteText(static_cast<uint64_t>(fixed + plane_bytes)) + " is needed");
  return 1;
}

}  // namespace

bool ParseByteSize(const std::string& text, uint64_t* bytes) {
  size_t end = 0;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
    ++end;
  }
  if (end == 0) return false;
  const std::string number = text.substr(0, end);
  if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return false;
  std::string unit = text.substr(end);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 1.0;
  const std::string units = "KMGT";
  if (!unit.empty() && units.find(unit[0]) != std::string::npos) {
    scale = std::pow(1024.0, static_cast<double>(units.find(unit[0]) + 1));
    unit.erase(0, 1);
    if (unit == "IB" || unit == "B") unit.clear();
  } else if (unit == "B") {
    unit.clear();
  }
  if (!unit.empty()) return false;
  const double value = std::strtod(number.c_str(), nullptr) * scale;
  if (!(value >= 1.0) || value > 9.0e18) return false;
  *bytes = static_cast<uint64_t>(value);
  return true;
}

int ReconstructInSlabs(const char* command, const SlabOutputRequest& request) {
  // The outputs first: a format the slabs cannot stream is refused before
  // anything is loaded.
  std::vector<std::unique_ptr<Output>> outputs;
  for (const std::string* path : {&request.raw_path, &request.out_path}) {
    if (path->empty()) continue;
    auto output = std::make_unique<Output>();
    output->path = *path;
    output->info.format =
        path == &request.raw_path ? VolumeFormat::kRaw : VolumeFormatFromPath(*path);
    if (output->info.format == VolumeFormat::kTiff) {
      PrintMessage(command,
                   "--max-memory writes raw, NRRD and MetaImage files, not TIFF: " + *path);
      return 1;
    }
    outputs.push_back(std::move(output));
  }
  if (outputs.empty()) {
    PrintMessage(command, "--max-memory needs --out or --raw: the volume goes only to files");
    return 1;
  }

  InitVolumeStore();
  std::string setup_path = request.setup_path;
  if (setup_path[0] != '/') setup_path = CurrentFolder() + "/" + setup_path;
  if (CheckLoadMemory(command, setup_path) != 0) return 1;
  const int threads = request.settings.threads;
  {
    // A budget too small for the mode is found from the setup and the first
    // image's header, before anything is loaded.
    ScanShape peeked;
    int peeked_n = 0, vol_mode = 0;
    if (PeekScan(setup_path, &peeked, &peeked_n, &vol_mode)) {
      ApplyReconstructSettings(request.settings);
      if (IsIterativeMethod(GetEngineData().setup.method)) return RefuseIterative(command);
      const int n = GetEngineData().setup.vol_size;
      if (CheckBudget(command, request.max_memory, peeked, n, SlabValuesAreReal(), threads) != 0)
        return 1;
    }
  }
  const int loaded = LoadSetup(command, setup_path, threads);
  if (loaded != 0) return loaded;
  ApplyReconstructSettings(request.settings);
  if (IsIterativeMethod(GetEngineData().setup.method)) return RefuseIterative(command);
  const BackprojectionSetup& setup = GetEngineData().setup;
  const ProjectionSet& projections = GetEngineData().projections;
  const int n = setup.vol_size;
  const bool real = SlabValuesAreReal();

  // The budget: the fixed part (FixedBytes), then whole planes of 4-byte
  // values; checked again with the scan as loaded.
  ScanShape scan;
  scan.count = projections.count;
  scan.width = projections.width;
  scan.height = projections.height;
  const int64_t pixels = scan.count * scan.width * scan.height;
  const int64_t held = static_cast<int64_t>(ProjectionBytes(scan)) + (real ? pixels * 4 : 0);
  const int64_t plane_values = static_cast<int64_t>(n) * n;
  const int64_t plane_bytes = plane_values * 4;
  const int64_t working = SlabWorkingBytes(n, 1, threads);
  const int64_t fixed = FixedBytes(scan, n, real, threads);
  const int64_t budget = static_cast<int64_t>(std::min<uint64_t>(request.max_memory, INT64_MAX));
  const int64_t room = budget - fixed;
  if (CheckBudget(command, request.max_memory, scan, n, real, threads) != 0) return 1;
  int planes_per_slab = static_cast<int>(std::min<int64_t>(room / plane_bytes, n));
  while (planes_per_slab > 1 && TestHookFires(kCliSlabPlanesHook, planes_per_slab))
    --planes_per_slab;
  const int slabs = SlabsForPlanes(n, planes_per_slab);
  const int largest = SplitPlanes(n, slabs, 0).count();
  MemoryNeed need;
  need.projections = static_cast<uint64_t>(held);
  need.processing = static_cast<uint64_t>(largest * plane_bytes + working);
  if (CheckMemory(command, need) != 0) return 1;

  std::unique_ptr<void, FreeDeleter> values(
      std::malloc(static_cast<size_t>(largest * plane_bytes)));
  std::unique_ptr<int32_t[]> display;  // one plane, for floats mapped to display values
  if (real) display.reset(new (std::nothrow) int32_t[static_cast<size_t>(plane_values)]);
  if (!values || (real && !display)) {
    ReportStatus(" Processing failed (not enough memory)!");
    return 1;
  }

  // The files, as WritePublishedVolume describes the volume.
  const double spacing = 2.0 * setup.proj_voxel_side / n;
  for (auto& output : outputs) {
    VolumeInfo& info = output->info;
    info.size[0] = info.size[1] = info.size[2] = n;
    for (int a = 0; a < 3; ++a) {
      info.spacing[a] = spacing;
      info.origin[a] = -static_cast<double>(setup.proj_voxel_side) + spacing / 2.0;
    }
    output->real = real && info.format != VolumeFormat::kRaw;
    info.type = output->real ? VoxelType::kFloat32 : VoxelType::kInt32;
    RemoveStaleOutputTemporaries(command, output->path);
    if (output->writer.Open(output->path, info) != 0) {
      PrintMessage(command, "cannot write " + output->path + ": " + WhyNot(output->writer));
      return 1;
    }
  }
  // The scratch file never has a name: a kill leaves nothing of it. (Runs
  // before this one named it after the output + ".sums".)
  RemoveStaleOutputTemporaries(command, outputs.front()->path + ".sums");
  AtomicFileWriter spill;
  if (slabs > 1 && spill.OpenScratch(outputs.front()->path + ".sums") != 0) {
    PrintMessage(command, "cannot write the scratch file beside " + outputs.front()->path + ": " +
                              spill.error());
    return 1;
  }

  const uint32_t t_start = MilliClock();
  auto interrupted = [command] {
    return ReportInterrupted(command, "during the processing", "nothing was written");
  };
  auto interrupted_writing = [command, &outputs] {
    std::string names;
    for (const auto& output : outputs) names += (names.empty() ? "" : ", ") + output->path;
    return ReportInterrupted(command, "while writing",
                             "nothing was written (" + names + " as before the run)");
  };
  SlabRange whole;
  for (int i = 0; i < slabs; ++i) {
    SlabJobParams params;
    params.n = n;
    params.planes = SplitPlanes(n, slabs, i);
    params.thread_count = threads;
    params.progress = [i, slabs](int percent) {
      ReportStatus(StringPrintf(" Slab %d of %d: processing ... %3d%%", i + 1, slabs, percent));
    };
    params.progress(0);
    SlabRange range;
    const SlabStatus status = ReconstructSlab(params, values.get(), &range);
    if (status == SlabStatus::kStopped || StopSignal() != 0) return interrupted();
    if (status != SlabStatus::kDone) {
      ReportStatus(" Processing failed (not enough memory)!");
      return 1;
    }
    whole = MergeSlabRanges(whole, range);
    if (slabs > 1) {
      const uint64_t offset = static_cast<uint64_t>(params.planes.z_begin) * plane_bytes;
      if (spill.WriteAt(offset, values.get(),
                        static_cast<size_t>(params.planes.count() * plane_bytes)) != 0) {
        PrintMessage(command, "cannot write the scratch file beside " + outputs.front()->path +
                                  ": " + spill.error());
        return 1;
      }
    }
  }

  for (int i = 0; i < slabs; ++i) {
    const SlabPlanes planes = SplitPlanes(n, slabs, i);
    ReportStatus(StringPrintf(" Slab %d of %d: writing ...", i + 1, slabs));
    (void)TestHookFires(kCliSlabWritingHook, i);
    if (StopSignal() != 0) return interrupted_writing();
    const size_t bytes = static_cast<size_t>(planes.count() * plane_bytes);
    size_t got = 0;
    if (slabs > 1 && (spill.ReadAt(static_cast<uint64_t>(planes.z_begin) * plane_bytes,
                                   values.get(), bytes, &got) != 0 ||
                      got != bytes)) {
      PrintMessage(command, "cannot read the scratch file beside " + outputs.front()->path + ": " +
                                spill.error());
      return 1;
    }
    int failed = 0;
    // Floats go out as they are, before anything is mapped.
    for (auto& output : outputs) {
      if (output->real)
        failed |= output->writer.WritePlanes(planes.z_begin, planes.count(), values.get());
    }
    if (real) {
      const float* floats = static_cast<const float*>(values.get());
      for (int z = 0; z < planes.count() && failed == 0; ++z) {
        FinishSlab(whole, floats + z * plane_values, plane_values, display.get());
        for (auto& output : outputs) {
          if (!output->real)
            failed |= output->writer.WritePlanes(planes.z_begin + z, 1, display.get());
        }
      }
    } else {
      int32_t* sums = static_cast<int32_t*>(values.get());
      FinishSlab(whole, sums, planes.count() * plane_values);
      for (auto& output : outputs)
        failed |= output->writer.WritePlanes(planes.z_begin, planes.count(), sums);
    }
    if (failed == 0 && TestHookFires(kCliSlabWrittenHook, i)) {
      PrintMessage(command, "cannot write " + outputs.front()->path + ": the test hook " +
                                std::string(kCliSlabWrittenHook) + " fired");
      return 1;
    }
    if (failed != 0) {
      for (auto& output : outputs) {
        if (!output->writer.error().empty()) {
          PrintMessage(command, "cannot write " + output->path + ": " + output->writer.error());
        }
      }
      return 1;
    }
  }
  if (StopSignal() != 0) return interrupted_writing();
  for (auto& output : outputs) {
    if (output->writer.Commit() != 0) {
      PrintMessage(command, "cannot write " + output->path + ": " + output->writer.error());
      return 1;
    }
  }
  const uint32_t elapsed = MilliClock() - t_start;
  ReportStatus(StringPrintf(" Processing ... done in %d slab%s (", slabs, slabs == 1 ? "" : "s") +
               FormatPattern("0.00 s)", elapsed * 0.001));
  // A signal during the commits came too late to stop them.
  if (StopSignal() != 0) {
    std::string names;
    for (const auto& output : outputs) names += (names.empty() ? "" : ", ") + output->path;
    return ReportInterrupted(command, "while writing", "the volume was written whole to " + names);
  }
  return 0;
}

}  // namespace varnock
