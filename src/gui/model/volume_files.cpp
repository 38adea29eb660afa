/*
 * Opens a volume file in place of the loaded scan and exports the published volume, both as jobs
 * that show progress, heed STOP and end through Finish. OpenVolumeJob checks the header, reads the
 * planes into memory of its own and only then closes the scan and publishes the data, so a
 * refused, failed or stopped read leaves the scan loaded. What the window needs afterwards goes
 * into a VolumeJobOutcome, filled in before the done event is posted. Helpers choose the export's
 * file name and tell which commands are available.
 */
#include "gui/model/volume_files.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "platform/volume_file.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

// The export filter's extensions, in the filter's order.
const char* const kExportExtensions[] = {".nrrd", ".mha", ".tif", ".raw"};

std::string LowerCase(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // beyond ASCII in a file name can have as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The extension of the file-name part, from its last dot on ("" without one).
std::string ExtensionOf(const std::string& path) {
  // Looks at the name alone, so a dot in a folder name is not taken for an extension.
  const std::string name = FileNameOf(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string Size3(const VolumeInfo& info) {
  return std::to_string(info.size[0]) + " x " + std::to_string(info.size[1]) + " x " +
         std::to_string(info.size[2]);
}

// Reports progress when the percentage moves on, in the program's pattern.
class Progress {
 public:
  Progress(const char* pattern, std::string name) : pattern_(pattern), name_(std::move(name)) {}
  void operator()(int done, int total) {
    const int percent = total > 0 ? done * 100 / total : 100;
    // Keeps the status line from being rewritten for every plane: with 300 planes, planes 3, 4 and
    // 5 all give 1 percent and one report.
    if (percent == last_) return;
    last_ = percent;
    ReportStatus(StringPrintf(pattern_, percent, name_.c_str()));
  }

 private:
  // Kept as a pointer, so the pattern must outlive this object, as the string literals passed to
  // it do. It takes the percentage first, then the name.
  const char* pattern_;
  std::string name_;
  // Below any percentage, so that the first call reports even 0.
  int last_ = -1;
};

// The event goes out last: callers write the outcome and the status line before they come here.
int Finish(JobEvent done, int result) {
  PostJobEvent(done, result);
  return result;
}

int FailOpen(VolumeJobOutcome* outcome, const std::string& path, const std::string& reason) {
  outcome->message = "Opening the volume failed!\n" + path + "\n" + reason;
  ReportStatus(" Opening volume failed! " + reason);
  return Finish(VolumeOpenDone, kVolumeJobFailed);
}

// Reads the whole volume plane by plane, so that STOP is seen and progress
// shown. 0 read; 1 failed (reason in *reason); 2 stopped.
int ReadInSteps(VolumeFileReader& reader, const std::string& name, VolumeData* data,
                std::string* reason) {
  const VolumeInfo& info = reader.info();
  const size_t count = static_cast<size_t>(info.VoxelsPerPlane()) * info.size[2];
  data->info = info;
  // resize throws bad_alloc when memory runs out and length_error when the count is beyond what a
  // vector can hold. Both become an ordinary failure, with the scan still loaded.
  try {
    if (info.type == VoxelType::kInt32) data->int32.resize(count);
    if (info.type == VoxelType::kFloat32) data->float32.resize(count);
    if (info.type == VoxelType::kUint16) data->uint16.resize(count);
  } catch (const std::bad_alloc&) {
    *reason = "not enough memory for the volume";
    return 1;
  } catch (const std::length_error&) {
    *reason = "not enough memory for the volume";
    return 1;
  }
  // Fetched after the resize, which moves the storage. The const can be cast away because data
  // itself is not const.
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data->values()));
  Progress progress(" Opening volume ... %3d%%  (%s)", name);
  const int planes = info.size[2];
  for (int z = 0; z < planes; ++z) {
    // Asked before each plane, so a stop waits for one plane's read at most.
    if (StopRequested() != 0) return kVolumeJobStopped;
    if (reader.ReadPlanes(z, 1, bytes + static_cast<size_t>(z) * info.PlaneBytes()) != 0) {
      *reason = reader.error();
      return 1;
    }
    progress(z + 1, planes);
  }
  return 0;
}

}  // namespace

// The entries must keep the order of kExportExtensions, as VolumeExportName picks the extension by
// the index of the selected entry, counted from 0.
const char kVolumeExportFilter[] =
    "NRRD volume (*.nrrd)|*.nrrd|MetaImage volume (*.mha)|*.mha|"
    "Multi-page TIFF volume (*.tif)|*.tif;*.tiff|Raw 32-bit volume (*.raw)|*.raw";
const char kVolumeOpenFilter[] =
    "Volume files (*.nrrd *.mha *.tif *.tiff *.raw)|*.nrrd;*.mha;*.tif;*.tiff;*.raw|"
    "All files (*.*)|*.*";
const char kScanOpenFilter[] =
    "Setup or scanner file (*.ini *.xtekct *.log)|*.ini;*.xtekct;*.log|"
    "Projection setup file (*.ini)|*.ini|X-Tek CT description (*.xtekct)|*.xtekct|"
    "SkyScan log (*.log)|*.log|All files (*.*)|*.*";
const char kNoProjectionsText[] = " No projections loaded! Load a setup first.";

std::string VolumeExportName(const std::string& chosen, int filter_index) {
  // Lower case serves the comparison alone; the chosen name keeps its spelling, so HEAD.MHA is
  // returned unchanged.
  const std::string extension = LowerCase(ExtensionOf(chosen));
  for (const char* known : {".nrrd", ".mha", ".tif", ".tiff", ".raw"}) {
    if (extension == known) return chosen;
  }
  const int count = static_cast<int>(std::size(kExportExtensions));
  // An index outside the list falls to the nearest end: -1 gives .nrrd, 9 gives .raw.
  return chosen + kExportExtensions[std::clamp(filter_index, 0, count - 1)];
}

CommandStates CommandStatesFor(bool volume_present, bool job_running, bool volume_from_file) {
  CommandStates states;
  states.export_volume_as = volume_present && !job_running;
  states.open_volume = !job_running;
  // Depends on where the volume came from and not on a running job.
  states.projections = !volume_from_file;
  return states;
}

int OpenVolumeJob(const std::string& path, VolumeJobOutcome* outcome) {
  const std::string name = FileNameOf(path);
  ReportStatus(" Opening volume ... (" + name + ")");
  VolumeFileReader reader;
  std::string refused;
  // The header alone decides the shape; nothing else is read before the
  // size checks below.
  if (OpenVolumeFileChecked(&reader, path, &refused) != 0) return FailOpen(outcome, path, refused);
  const VolumeInfo& info = reader.info();
  // Refused before memory for the voxels is taken: an edge of 400 passes, 401 does not. At 400,
  // 32-bit voxels already need 256 million bytes.
  if (info.size[0] > kLargestVolumeEdge) {
    return FailOpen(outcome, path,
                    "the volume is " + Size3(info) + " voxels; the largest volume is " +
                        std::to_string(kLargestVolumeEdge) + " x " +
                        std::to_string(kLargestVolumeEdge) + " x " +
                        std::to_string(kLargestVolumeEdge));
  }
  VolumeData data;
  std::string reason;
  const int read = ReadInSteps(reader, name, &data, &reason);
  if (read == kVolumeJobStopped) {
    ReportStatus(" Opening volume stopped! Nothing was changed.");
    return Finish(VolumeOpenDone, kVolumeJobStopped);
  }
  if (read != 0) return FailOpen(outcome, path, reason);

  // The volume is read: only now is the loaded scan given up.
  CloseSetupData(1);
  ForgetSetup();
  // Set before publishing, which can still fail, so the window learns that the scan is gone even
  // when the job reports a failure.
  outcome->scan_closed = true;
  const int n = info.size[0];
  // Half the edge length: 200 voxels at a spacing of 0.5 give 50.
  const float voxel_side = static_cast<float>(info.spacing[0] * n / 2.0);
  if (PublishVolumeData(&data, &reason) != 0) return FailOpen(outcome, path, reason);
  outcome->edge = n;
  outcome->voxel_side = voxel_side;
  int64_t non_finite = 0;
  {
    // The lock covers just the reading of the count and is released before the status line is
    // written.
    VolumeLockGuard lock(0);
    non_finite = PublishedRealVolume().non_finite;
  }
  ReportStatus(" Volume loaded! " + name + NonFiniteNote(non_finite));
  return Finish(VolumeOpenDone, kVolumeJobDone);
}

int ExportVolumeFileJob(const std::string& path, float voxel_side, VolumeJobOutcome* outcome) {
  const std::string name = FileNameOf(path);
  Progress progress(" Exporting volume ... %3d%%  (%s)", name);
  VolumeSteps steps;
  steps.stop = [] { return StopRequested() != 0; };
  // Holds progress by reference, which works because progress outlives the export call below.
  steps.progress = [&progress](int done, int total) { progress(done, total); };
  std::string reason;
  const int result = ExportPublishedVolume(path, voxel_side, steps, &reason);
  // A stop is told apart from a failure: it leaves outcome->message empty, so there is nothing for
  // a message box.
  if (result == 2) {
    ReportStatus(" Exporting volume stopped! Nothing was written.");
    return Finish(VolumeExportDone, kVolumeJobStopped);
  }
  if (result != 0) {
    outcome->message = "Exporting the volume failed!\n" + path + "\n" + reason;
    ReportStatus(" Exporting volume failed! " + reason);
    return Finish(VolumeExportDone, kVolumeJobFailed);
  }
  ReportStatus(" Volume exported! " + name);
  return Finish(VolumeExportDone, kVolumeJobDone);
}

}  // namespace varnock
