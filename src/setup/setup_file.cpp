#include "setup/setup_file.h"

#include <cfloat>
#include <cmath>

#include "core/display_token.h"
#include "core/job_control.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/projections.h"
#include "setup/raycast_state.h"
#include "setup/slice_state.h"

namespace varnock {
namespace {

constexpr const char* kSaveChangesText = "Dou you want to save current setup changes?";
constexpr const char* kSaveChangesCaption = "Save changes ...";
constexpr const char* kOverwriteText = "File already exists! Do you want to overwrite it?";
constexpr const char* kOverwriteCaption = "Save setup INI ...";

int32_t ReadFlagKey(const IniFile& ini, const char* section, const char* key, int32_t default_value) {
  return ReadIntKey(ini, section, key, default_value, INT32_MIN, INT32_MAX) != 0 ? 1 : 0;
}

// Writes keys one after the other and remembers whether any write failed.
class KeyWriter {
 public:
  explicit KeyWriter(IniFile& ini) : ini_(ini) {}
  void Text(const char* section, const char* key, const std::string& value) {
    if (!ini_.WriteString(section, key, value)) ok_ = false;
  }
  void Int(const char* section, const char* key, int64_t value) {
    Text(section, key, std::to_string(value));
  }
  void Real(const char* section, const char* key, double value, int decimals) {
    Text(section, key, FormatFixed(value, decimals));
  }
  bool ok() const { return ok_; }

 private:
  IniFile& ini_;
  bool ok_ = true;
};

}  // namespace

float ReadRealKey(const IniFile& ini, const std::string& section, const std::string& key,
                  double default_value, double min, double max) {
  double value = default_value;
  std::string text;
  if (ini.ReadString(section, key, &text) && !ParseReal(text, &value)) value = default_value;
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
  if (ini.ReadString(section, key, &text) && !ParseInt(text, &value)) value = default_value;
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

  s.vol_size = ReadIntKey(ini, "VOLUME", "vol_size", 200, 64, 400);
  s.vol_mode = ReadIntKey(ini, "VOLUME", "vol_mode", 0, 0, 1);

  s.prefilter_treshold = static_cast<uint8_t>(ReadIntKey(ini, "PREFILTER", "prefilter_treshold", 0, 0, 254));
  s.prefilter_saturation = static_cast<uint8_t>(
      ReadIntKey(ini, "PREFILTER", "prefilter_saturation", 255, s.prefilter_treshold + 1, 255));
  s.prefilter_window_mode = ReadIntKey(ini, "PREFILTER", "prefilter_window_mode", 0, 0, 3);
  s.prefilter_window_ramp = ReadIntKey(ini, "PREFILTER", "prefilter_window_ramp", 6, 0, 256);

  s.filter_u_pwr = ReadRealKey(ini, "FILTER", "filter_u_pwr", 1.0, 0.01, 5.0);
  s.filter_u_freq = ReadRealKey(ini, "FILTER", "filter_u_freq", 1.0, 0.1, 1.0);
  s.filter_u_enabled = ReadFlagKey(ini, "FILTER", "filter_u_enabled", 1);
  s.filter_v_pwr = ReadRealKey(ini, "FILTER", "filter_v_pwr", 1.0, 0.01, 5.0);
  s.filter_v_freq = ReadRealKey(ini, "FILTER", "filter_v_freq", 1.0, 0.1, 1.0);
  s.filter_v_enabled = ReadFlagKey(ini, "FILTER", "filter_v_enabled", 1);
  s.filter_norm_level = ReadIntKey(ini, "FILTER", "filter_norm_level", 1024, 64, 16383);
  s.filter_norm_individual = ReadIntKey(ini, "FILTER", "filter_norm_individual", 0, 0, 1);

  s.angle_initial = ReadRealKey(ini, "SETUP", "angle_initial", 0, -360, 360);
  s.angle_step = ReadRealKey(ini, "SETUP", "angle_step", 0, -360, 360);
  s.angle_max = ReadRealKey(ini, "SETUP", "angle_max", 0, 0, 1e10);
  s.angle_w_dev = ReadRealKey(ini, "SETUP", "angle_w_dev", 0, -360, 360);
  s.proj_shift_u = ReadRealKey(ini, "SETUP", "proj_shift_u", 0, -0.5, 0.5);
  s.proj_shift_v = ReadRealKey(ini, "SETUP", "proj_shift_v", 0, -0.5, 0.5);
  s.proj_source_screen_dist = ReadRealKey(ini, "SETUP", "proj_source_screen_dist", 100, 1e-10, 1e10);
  s.proj_screen_dist = ReadRealKey(ini, "SETUP", "proj_screen_dist", 20, 0, 1e10);
  s.proj_screen_size_u = ReadRealKey(ini, "SETUP", "proj_screen_size_u", 20, 1e-10, 1e10);
  s.proj_voxel_side = ReadRealKey(ini, "SETUP", "proj_voxel_side", 10, 1e-10, 1e10);

  s.multisample = 1;

  SetSliceGamma(ReadRealKey(ini, "SLICEVIEWER", "gamma", 1.0, 0.1, 5.0));
  SetSliceThreshold(ReadIntKey(ini, "SLICEVIEWER", "treshold", 0, 0, 254));

  ReadRaycasterKeys(ini);
}

void ReadRaycasterKeys(const IniFile& ini) {
  const int32_t diagonal = VolumeDiagonal(GetEngineData().setup.vol_size);
  const char* kSection = "RAYCASTER";
  DisplayTokenGuard token(5);
  RaycastRequest& r = LastRenderedRequest();
  PostFilterSettings& p = PostFilter();
  r.prefilt_treshold = ReadIntKey(ini, kSection, "prefilt_treshold", 0, 0, 254);
  r.prefilt_cutoff = ReadIntKey(ini, kSection, "prefilt_cutoff", 256, 2, 256);
  r.clipper_x_min = ReadRealKey(ini, kSection, "clipper_x_min", 0, 0, 100);
  r.clipper_x_max = ReadRealKey(ini, kSection, "clipper_x_max", 100, 0, 100);
  r.clipper_y_min = ReadRealKey(ini, kSection, "clipper_y_min", 0, 0, 100);
  r.clipper_y_max = ReadRealKey(ini, kSection, "clipper_y_max", 100, 0, 100);
  r.clipper_z_min = ReadRealKey(ini, kSection, "clipper_z_min", 0, 0, 100);
  r.clipper_z_max = ReadRealKey(ini, kSection, "clipper_z_max", 100, 0, 100);
  r.camera_x_ang = ReadRealKey(ini, kSection, "camera_x_ang", 0, -180, 180);
  r.camera_y_ang = ReadRealKey(ini, kSection, "camera_y_ang", 0, -180, 180);
  r.camera_z_ang = ReadRealKey(ini, kSection, "camera_z_ang", 0, -180, 180);
  r.camera_scale = ReadRealKey(ini, kSection, "camera_scale", 0.35, 0.1, 20);
  r.camera_x_pos = ReadRealKey(ini, kSection, "camera_x_pos", 0, -1024, 1024);
  r.camera_z_pos = ReadRealKey(ini, kSection, "camera_z_pos", 0, -1024, 1024);
  r.mode = ReadIntKey(ini, kSection, "mode", 0, 0, 2);
  r.mode_value = ReadIntKey(ini, kSection, "mode_value", 128, 0, 255);
  r.mode_depth = ReadIntKey(ini, kSection, "mode_depth", 5, 0, diagonal);
  p.postfilt_gamma = ReadRealKey(ini, kSection, "postfilt_gamma", 1.0, 0.1, 5.0);
  p.postfilt_saturation = ReadIntKey(ini, kSection, "postfilt_saturation", diagonal, 2, diagonal);
  p.postfilt_saturation_fixed = ReadIntKey(ini, kSection, "postfilt_saturation_fixed", 0, 0, 1);
  p.postfilt_mode = ReadIntKey(ini, kSection, "postfilt_mode", 0, 0, 1);
}

bool WriteRaycasterKeys(IniFile& ini) {
  const char* kSection = "RAYCASTER";
  RaycastRequest r;
  PostFilterSettings p;
  {
    DisplayTokenGuard token(5);
    r = LastRenderedRequest();
    p = PostFilter();
  }
  KeyWriter w(ini);
  w.Int(kSection, "prefilt_treshold", r.prefilt_treshold);
  w.Int(kSection, "prefilt_cutoff", r.prefilt_cutoff);
  w.Real(kSection, "clipper_x_min", r.clipper_x_min, 1);
  w.Real(kSection, "clipper_x_max", r.clipper_x_max, 1);
  w.Real(kSection, "clipper_y_min", r.clipper_y_min, 1);
  w.Real(kSection, "clipper_y_max", r.clipper_y_max, 1);
  w.Real(kSection, "clipper_z_min", r.clipper_z_min, 1);
  w.Real(kSection, "clipper_z_max", r.clipper_z_max, 1);
  w.Real(kSection, "camera_x_ang", r.camera_x_ang, 2);
  w.Real(kSection, "camera_y_ang", r.camera_y_ang, 2);
  w.Real(kSection, "camera_z_ang", r.camera_z_ang, 2);
  w.Real(kSection, "camera_scale", r.camera_scale, 2);
  w.Real(kSection, "camera_x_pos", r.camera_x_pos, 2);
  w.Real(kSection, "camera_z_pos", r.camera_z_pos, 2);
  w.Int(kSection, "mode", r.mode);
  w.Int(kSection, "mode_value", r.mode_value);
  w.Int(kSection, "mode_depth", r.mode_depth);
  w.Real(kSection, "postfilt_gamma", p.postfilt_gamma, 2);
  w.Int(kSection, "postfilt_saturation", p.postfilt_saturation);
  w.Int(kSection, "postfilt_saturation_fixed", p.postfilt_saturation_fixed);
  w.Int(kSection, "postfilt_mode", p.postfilt_mode);
  return w.ok();
}

int SaveSetup(int ask_overwrite, const std::string& new_file) {
  BackprojectionSetup& s = GetEngineData().setup;
  const std::string target = new_file.empty() ? s.setup_file : new_file;
  if (s.setup_file.empty() || !FileExists(s.setup_file)) return 1;
  if (ask_overwrite != 0 && FileExists(target) && !AskYesNo(kOverwriteText, kOverwriteCaption)) {
    return 1;
  }
  // Save-as copies the old file first, which carries the PATH section and any
  // keys of its own over to the new file. A copy that fails means nothing is
  // saved, rather than a new file without its image folder.
  if (!new_file.empty() && target != s.setup_file && !CopyFileOver(s.setup_file, target)) return 1;

  IniFile ini(target);
  if (!ini.Ok()) return 1;
  ini.SetWriteThrough(false);
  KeyWriter w(ini);
  w.Int("VOLUME", "vol_size", s.vol_size);
  w.Int("VOLUME", "vol_mode", s.vol_mode);
  w.Int("PREFILTER", "prefilter_treshold", s.prefilter_treshold);
  w.Int("PREFILTER", "prefilter_saturation", s.prefilter_saturation);
  w.Int("PREFILTER", "prefilter_window_mode", s.prefilter_window_mode);
  w.Int("PREFILTER", "prefilter_window_ramp", s.prefilter_window_ramp);
  w.Real("FILTER", "filter_u_pwr", s.filter_u_pwr, 3);
  w.Real("FILTER", "filter_u_freq", s.filter_u_freq, 3);
  w.Int("FILTER", "filter_u_enabled", s.filter_u_enabled);
  w.Real("FILTER", "filter_v_pwr", s.filter_v_pwr, 3);
  w.Real("FILTER", "filter_v_freq", s.filter_v_freq, 3);
  w.Int("FILTER", "filter_v_enabled", s.filter_v_enabled);
  w.Int("FILTER", "filter_norm_level", s.filter_norm_level);
  w.Int("FILTER", "filter_norm_individual", s.filter_norm_individual);
  w.Real("SETUP", "angle_initial", s.angle_initial, 2);
  w.Real("SETUP", "angle_step", s.angle_step, 2);
  w.Real("SETUP", "angle_max", s.angle_max, 0);
  w.Real("SETUP", "angle_w_dev", s.angle_w_dev, 2);
  w.Real("SETUP", "proj_shift_u", s.proj_shift_u, 3);
  w.Real("SETUP", "proj_shift_v", s.proj_shift_v, 3);
  w.Real("SETUP", "proj_source_screen_dist", s.proj_source_screen_dist, 3);
  w.Real("SETUP", "proj_screen_dist", s.proj_screen_dist, 3);
  w.Real("SETUP", "proj_screen_size_u", s.proj_screen_size_u, 3);
  w.Real("SETUP", "proj_voxel_side", s.proj_voxel_side, 3);
  w.Real("SLICEVIEWER", "gamma", SliceGamma(), 2);
  w.Int("SLICEVIEWER", "treshold", SliceThreshold());
  const bool raycaster_ok = WriteRaycasterKeys(ini);
  if (!w.ok() || !raycaster_ok || !ini.Flush()) return 1;
  if (!new_file.empty()) s.setup_file = new_file;
  return 0;
}

void CloseSetupData(int ask) {
  FreeProjectionSet();
  if (ask != 0 && SetupFilePresent() != 0 && AskYesNo(kSaveChangesText, kSaveChangesCaption)) {
    SaveSetup(0);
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
