#include "setup/setup_file.h"

#include <cfloat>
#include <cmath>

#include "core/display_token.h"
#include "core/job_control.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/projections.h"
#include "setup/raycast_state.h"
#include "setup/scanner_files.h"
#include "setup/setup_keys.h"
#include "setup/slice_state.h"

namespace varnock {
namespace {

constexpr const char* kSaveChangesText = "Dou you want to save current setup changes?";
constexpr const char* kSaveChangesCaption = "Save changes ...";
constexpr const char* kOverwriteText = "File already exists! Do you want to overwrite it?";
constexpr const char* kOverwriteCaption = "Save setup INI ...";

}  // namespace

float ReadRealKey(const IniFile& ini, const std::string& section, const std::string& key,
                  double default_value, double min, double max) {
  double value = default_value;
  std::string text;
  if (ini.ReadString(section, key, &text) && ParseReal(text, &value) != 0) value = default_value;
  // Out-of-range doubles clamp before the conversion to single precision.
  const float lo = static_cast<float>(min);
  const float hi = static_cast<float>(max);
  if (value < -static_cast<double>(FLT_MAX)) return lo;
  if (value > static_cast<double>(FLT_MAX)) return hi;
  const float v = static_cast<float>(value);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

int32_t ReadIntKey(const IniFile& ini, const std::string& section, const std::string& key,
                   int32_t default_value, int32_t min, int32_t max) {
  int value = default_value;
  std::string text;
  if (ini.ReadString(section, key, &text) && ParseInt(text, &value) != 0) value = default_value;
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

int32_t VolumeDiagonal(int32_t vol_size) {
  const double n = vol_size;
  return static_cast<int32_t>(std::ceil(std::sqrt(3.0 * n * n)));
}

void ReadSetupFile(const IniFile& ini, const std::string& setup_folder) {
  BackprojectionSetup& s = GetEngineData().setup;
  s.path = NormalizeSeparators(ini.ReadString("PATH", "path", ""));
  JoinPath(s.path, nullptr, &setup_folder);
  s.mask = NormalizeSeparators(ini.ReadString("PATH", "mask", ""));

  SliceViewerSettings slice_viewer;
  ReadSetupKeys(ini, SetupKeyRecords{&s, &slice_viewer, nullptr, nullptr});
  s.angle_list.clear();  // the projection loading reads angle_file
  s.angle_values.clear();
  s.multisample = 1;
  SetSliceGamma(slice_viewer.gamma);
  SetSliceThreshold(slice_viewer.treshold);

  ReadRaycasterKeys(ini);
}

void ReadRaycasterKeys(const IniFile& ini) {
  DisplayTokenGuard token(5);
  ReadSetupKeys(
      ini, SetupKeyRecords{&GetEngineData().setup, nullptr, &LastRenderedRequest(), &PostFilter()},
      "RAYCASTER");
}

int WriteRaycasterKeys(IniFile& ini) {
  RaycastRequest r;
  PostFilterSettings p;
  {
    DisplayTokenGuard token(5);
    r = LastRenderedRequest();
    p = PostFilter();
  }
  return WriteSetupKeys(ini, SetupKeyRecords{nullptr, nullptr, &r, &p}, "RAYCASTER");
}

int SaveSetup(int ask_overwrite, const std::string& new_file) {
  BackprojectionSetup& s = GetEngineData().setup;
  const std::string target = new_file.empty() ? s.setup_file : new_file;
  if (s.setup_file.empty() || !FileExists(s.setup_file)) return 1;
  if (ask_overwrite != 0 && FileExists(target) && !AskYesNo(kOverwriteText, kOverwriteCaption)) {
    return 1;
  }
  // A scanner file is never written: its setup is saved as a new setup file
  // only (save-as), and a setup is never saved under a scanner file's name.
  const bool from_scan = IsScannerFile(s.setup_file);
  if (IsScannerFile(target)) return 1;
  // Save-as copies the old file first, which carries the PATH section and any
  // keys of its own over to the new file. A copy that fails means nothing is
  // saved, rather than a new file without its image folder. From a scanner
  // file the new setup starts empty and gets the PATH section from the record.
  if (!from_scan && !new_file.empty() && target != s.setup_file &&
      CopyFileOver(s.setup_file, target) != 0)
    return 1;
  if (from_scan && WriteWholeFile(target, "") != 0) return 1;

  IniFile ini(target);
  if (!ini.Ok()) return 1;
  ini.SetWriteThrough(false);
  if (from_scan && (ini.WriteString("PATH", "path", s.path) != 0 ||
                    ini.WriteString("PATH", "mask", s.mask) != 0)) {
    return 1;
  }
  // Angles held in memory (a scanner file's uneven angles) go into an
  // angle file beside the new setup, which names it.
  const bool write_angles = from_scan && !s.angle_values.empty() && s.angle_file.empty();
  if (write_angles) {
    std::string name = FileNameOf(target);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    name += "_angles.txt";
    std::string text;
    for (const double a : s.angle_values) text += StringPrintf("%.17g\n", a);
    if (WriteFileAtomically(FolderOf(target) + name, text) != 0) return 1;
    s.angle_file = name;
  }
  SliceViewerSettings slice_viewer{SliceGamma(), SliceThreshold()};
  const int keys = WriteSetupKeys(ini, SetupKeyRecords{&s, &slice_viewer, nullptr, nullptr});
  const int raycaster = WriteRaycasterKeys(ini);
  if (keys != 0 || raycaster != 0 || ini.Flush() != 0) {
    if (write_angles) s.angle_file.clear();
    return 1;
  }
  if (!new_file.empty()) s.setup_file = new_file;
  return 0;
}

void CloseSetupData(int ask) {
  FreeProjectionSet();
  // A scan opened from a scanner file has no setup file to save into: its
  // setup is kept only by "Save setup as".
  if (ask != 0 && SetupFilePresent() != 0 && !IsScannerFile(GetEngineData().setup.setup_file) &&
      AskYesNo(kSaveChangesText, kSaveChangesCaption)) {
    // The data is closed whether or not the setup could be saved.
    (void)SaveSetup(0);
    GetEngineData().setup.setup_file.clear();
  }
}

int SetupFilePresent() {
  const std::string& file = GetEngineData().setup.setup_file;
  return !file.empty() && FileExists(file) ? 1 : 0;
}

void ForgetSetup() {
  // Nothing is left allocated on either path that calls this (start-up and a
  // failed image load), so releasing here can only prevent a leak.
  FreeProjectionSet();
  BackprojectionSetup& s = GetEngineData().setup;
  s.setup_file.clear();
  s.path.clear();
  s.mask.clear();
}

}  // namespace varnock
