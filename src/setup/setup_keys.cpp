/*
 * Moves setup values between an INI file and the in-memory records, driven by one table that gives
 * each key its section, name, default, range, format and target field. A caller passes pointers to
 * the records it has; a row whose record is null is skipped, so the same table serves whole setups
 * and the raycaster keys alone. Reading walks the table in order, clamps each value and stores it,
 * and some limits come from fields stored by earlier rows. Writing walks the same table and
 * formats each field so that reading gives the value back to the row's precision. No lock is taken
 * here: ReadRaycasterKeys and WriteRaycasterKeys deal with the display token themselves.
 */
#include "setup/setup_keys.h"

#include <climits>
#include <type_traits>

#include "platform/text_format.h"
#include "setup/setup_file.h"

namespace varnock {
namespace {

// Picks the pointer for a record type out of the bundle. The general template has no body, so a
// table row for a member of a further record type needs its own specialization below, or the
// program does not link.
template <typename Record>
Record* RecordOf(const SetupKeyRecords& records);
template <>
BackprojectionSetup* RecordOf(const SetupKeyRecords& r) {
  return r.setup;
}
template <>
SliceViewerSettings* RecordOf(const SetupKeyRecords& r) {
  return r.slice_viewer;
}
template <>
RaycastRequest* RecordOf(const SetupKeyRecords& r) {
  return r.raycast;
}
template <>
PostFilterSettings* RecordOf(const SetupKeyRecords& r) {
  return r.post_filter;
}

// Recovers the record type from a pointer to member, so a table row names only the member and
// Field works out which record it belongs to.
template <typename Member>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
};

// The field of one member of one record; a null pointer when the record is
// not given.
template <auto Member>
SetupKeyField Field(const SetupKeyRecords& records) {
  using Record = typename MemberOf<decltype(Member)>::RecordType;
  Record* record = RecordOf<Record>(records);
  // The null is typed as a pointer to the member's own type, which lets the variant still select
  // the right alternative; Absent then finds the null whatever the type.
  if (record == nullptr)
    return static_cast<std::remove_reference_t<decltype(record->*Member)>*>(nullptr);
  return &(record->*Member);
}

// Must be asked before a field is used: the readers and writers below dereference the pointer
// without another check.
bool Absent(const SetupKeyField& field) {
  return std::visit([](auto* value) { return value == nullptr; }, field);
}

// Upper limit for real-valued rows only. It is far inside the range of float, but it does not fit
// an int32_t, so a row with decimals -1 must not use it: its limits are cast to that type.
constexpr double kHuge = 1e10;
// The position in the list is the stored number, so "fdk" is 1, and reordering changes the meaning
// of saved numbers. The closing nullptr ends the search in ReadNamedKey, and the row's range 0 to
// 4 has to match the five names because WriteKey indexes with it.
constexpr const char* kMethodNames[] = {"spec", "fdk", "sirt", "ossart", "cgls", nullptr};
// The FdkWindow order.
constexpr const char* kFdkWindowNames[] = {"ram-lak", "shepp-logan", "cosine",
                                           "hamming", "hann",        nullptr};
using L = SetupKeyLimit;
using S = BackprojectionSetup;
using R = RaycastRequest;
using P = PostFilterSettings;

// section, name, default, min, max, decimals (-1 integer), flag, limit, field
constexpr SetupKey kKeys[] = {
    {"VOLUME", "vol_size", 200, 64, 400, -1, false, L::kFixed, &Field<&S::vol_size>},
    {"VOLUME", "vol_mode", 0, 0, 1, -1, false, L::kFixed, &Field<&S::vol_mode>},
    {"PREFILTER", "prefilter_treshold", 0, 0, 254, -1, false, L::kFixed,
     &Field<&S::prefilter_treshold>},
    {"PREFILTER", "prefilter_saturation", 255, 0, 255, -1, false, L::kAbovePrefilterTreshold,
     &Field<&S::prefilter_saturation>},
    {"PREFILTER", "prefilter_window_mode", 0, 0, 3, -1, false, L::kFixed,
     &Field<&S::prefilter_window_mode>},
    {"PREFILTER", "prefilter_window_ramp", 6, 0, 256, -1, false, L::kFixed,
     &Field<&S::prefilter_window_ramp>},
    {"FILTER", "filter_u_pwr", 1.0, 0.01, 5.0, 3, false, L::kFixed, &Field<&S::filter_u_pwr>},
    {"FILTER", "filter_u_freq", 1.0, 0.1, 1.0, 3, false, L::kFixed, &Field<&S::filter_u_freq>},
    {"FILTER", "filter_u_enabled", 1, INT32_MIN, INT32_MAX, -1, true, L::kFixed,
     &Field<&S::filter_u_enabled>},
    {"FILTER", "filter_v_pwr", 1.0, 0.01, 5.0, 3, false, L::kFixed, &Field<&S::filter_v_pwr>},
    {"FILTER", "filter_v_freq", 1.0, 0.1, 1.0, 3, false, L::kFixed, &Field<&S::filter_v_freq>},
    {"FILTER", "filter_v_enabled", 1, INT32_MIN, INT32_MAX, -1, true, L::kFixed,
     &Field<&S::filter_v_enabled>},
    {"FILTER", "filter_norm_level", 1024, 64, 16383, -1, false, L::kFixed,
     &Field<&S::filter_norm_level>},
    {"FILTER", "filter_norm_individual", 0, 0, 1, -1, false, L::kFixed,
     &Field<&S::filter_norm_individual>},
    {"SETUP", "angle_initial", 0, -360, 360, 2, false, L::kFixed, &Field<&S::angle_initial>},
    {"SETUP", "angle_step", 0, -360, 360, 2, false, L::kFixed, &Field<&S::angle_step>},
    {"SETUP", "angle_max", 0, 0, kHuge, 0, false, L::kFixed, &Field<&S::angle_max>},
    {"SETUP", "angle_w_dev", 0, -360, 360, 2, false, L::kFixed, &Field<&S::angle_w_dev>},
    {"SETUP", "proj_shift_u", 0, -0.5, 0.5, 3, false, L::kFixed, &Field<&S::proj_shift_u>, nullptr,
     false, 6},
    {"SETUP", "proj_shift_v", 0, -0.5, 0.5, 3, false, L::kFixed, &Field<&S::proj_shift_v>},
    {"SETUP", "proj_source_screen_dist", 100, 1e-10, kHuge, 3, false, L::kFixed,
     &Field<&S::proj_source_screen_dist>},
    {"SETUP", "proj_screen_dist", 20, 0, kHuge, 3, false, L::kFixed, &Field<&S::proj_screen_dist>},
    {"SETUP", "proj_screen_size_u", 20, 1e-10, kHuge, 3, false, L::kFixed,
     &Field<&S::proj_screen_size_u>},
    {"SETUP", "proj_voxel_side", 10, 1e-10, kHuge, 3, false, L::kFixed,
     &Field<&S::proj_voxel_side>},
    {"SLICEVIEWER", "gamma", 1.0, 0.1, 5.0, 2, false, L::kFixed,
     &Field<&SliceViewerSettings::gamma>},
    {"SLICEVIEWER", "treshold", 0, 0, 254, -1, false, L::kFixed,
     &Field<&SliceViewerSettings::treshold>},
    {"RAYCASTER", "prefilt_treshold", 0, 0, 254, -1, false, L::kFixed,
     &Field<&R::prefilt_treshold>},
    {"RAYCASTER", "prefilt_cutoff", 256, 2, 256, -1, false, L::kFixed, &Field<&R::prefilt_cutoff>},
    {"RAYCASTER", "clipper_x_min", 0, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_x_min>},
    {"RAYCASTER", "clipper_x_max", 100, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_x_max>},
    {"RAYCASTER", "clipper_y_min", 0, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_y_min>},
    {"RAYCASTER", "clipper_y_max", 100, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_y_max>},
    {"RAYCASTER", "clipper_z_min", 0, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_z_min>},
    {"RAYCASTER", "clipper_z_max", 100, 0, 100, 1, false, L::kFixed, &Field<&R::clipper_z_max>},
    {"RAYCASTER", "camera_x_ang", 0, -180, 180, 2, false, L::kFixed, &Field<&R::camera_x_ang>},
    {"RAYCASTER", "camera_y_ang", 0, -180, 180, 2, false, L::kFixed, &Field<&R::camera_y_ang>},
    {"RAYCASTER", "camera_z_ang", 0, -180, 180, 2, false, L::kFixed, &Field<&R::camera_z_ang>},
    {"RAYCASTER", "camera_scale", 0.35, 0.1, 20, 2, false, L::kFixed, &Field<&R::camera_scale>},
    {"RAYCASTER", "camera_x_pos", 0, -1024, 1024, 2, false, L::kFixed, &Field<&R::camera_x_pos>},
    {"RAYCASTER", "camera_z_pos", 0, -1024, 1024, 2, false, L::kFixed, &Field<&R::camera_z_pos>},
    {"RAYCASTER", "mode", 0, 0, 2, -1, false, L::kFixed, &Field<&R::mode>},
    {"RAYCASTER", "mode_value", 128, 0, 255, -1, false, L::kFixed, &Field<&R::mode_value>},
    {"RAYCASTER", "mode_depth", 5, 0, 0, -1, false, L::kUpToDiagonal, &Field<&R::mode_depth>},
    {"RAYCASTER", "postfilt_gamma", 1.0, 0.1, 5.0, 2, false, L::kFixed, &Field<&P::postfilt_gamma>},
    {"RAYCASTER", "postfilt_saturation", 0, 2, 0, -1, false, L::kDiagonal,
     &Field<&P::postfilt_saturation>},
    {"RAYCASTER", "postfilt_saturation_fixed", 0, 0, 1, -1, false, L::kFixed,
     &Field<&P::postfilt_saturation_fixed>},
    {"RAYCASTER", "postfilt_mode", 0, 0, 1, -1, false, L::kFixed, &Field<&P::postfilt_mode>},
    {"VOLUME", "method", 0, 0, 4, -1, false, L::kFixed, &Field<&S::method>, kMethodNames, true},
    {"FDK", "fdk_window", 0, 0, 4, -1, false, L::kFixed, &Field<&S::fdk_window>, kFdkWindowNames,
     true},
    {"FDK", "fdk_cutoff", 1.0, 0.05, 1.0, 3, false, L::kFixed, &Field<&S::fdk_cutoff>, nullptr,
     true},
    {"CORRECTION", "flat", 0, 0, 0, -1, false, L::kFixed, &Field<&S::flat>, nullptr, true},
    {"CORRECTION", "dark", 0, 0, 0, -1, false, L::kFixed, &Field<&S::dark>, nullptr, true},
    {"SETUP", "angle_file", 0, 0, 0, -1, false, L::kFixed, &Field<&S::angle_file>, nullptr, true},
    {"ITERATIVE", "iterations", 0, 0, 100000, -1, false, L::kFixed, &Field<&S::iterations>, nullptr,
     true},
    {"ITERATIVE", "subsets", 10, 1, 1024, -1, false, L::kFixed, &Field<&S::subsets>, nullptr, true},
    {"ITERATIVE", "nonnegative", 1, 0, 1, -1, false, L::kFixed, &Field<&S::nonnegative>, nullptr,
     true},
    {"ITERATIVE", "tolerance", 0, 0, 1, 4, false, L::kFixed, &Field<&S::tolerance>, nullptr, true},
};

// An empty section name selects the whole table.
bool InSection(const SetupKey& key, const std::string& section) {
  return section.empty() || section == key.section;
}

// Lowers ASCII letters of the file's text only, so the names in the tables must be lower case to
// match at all.
bool SameText(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const char ca = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (ca != b[i]) return false;
  }
  // Both texts must end together: "FDK" matches "fdk", while "fd" and "fdk2" do not.
  return i == a.size() && b[i] == '\0';
}

// A named integer key: the index of its name, else the number, else the default.
int32_t ReadNamedKey(const IniFile& ini, const SetupKey& key) {
  std::string text;
  if (ini.ReadString(key.section, key.name, &text)) {
    for (int i = 0; key.names[i] != nullptr; ++i) {
      if (SameText(text, key.names[i])) return i;
    }
  }
  // Text that is no known name is tried as a number: "1" gives 1, "7" is clamped to the row's
  // maximum of 4, and an unknown word gives the default.
  return ReadIntKey(ini, key.section, key.name, static_cast<int32_t>(key.default_value),
                    static_cast<int32_t>(key.min), static_cast<int32_t>(key.max));
}

// Whether an optional key holds its default (then it is only written over an
// existing line).
bool AtDefault(const SetupKey& key, const SetupKeyField& field) {
  // An empty string counts as the default for text keys, since a missing one is read as empty.
  if (auto* t = std::get_if<std::string*>(&field)) return (*t)->empty();
  // The default is narrowed first because the field was; a default such as 0.1 has no exact float
  // and would otherwise never compare equal.
  if (auto* f = std::get_if<float*>(&field)) return **f == static_cast<float>(key.default_value);
  if (auto* d = std::get_if<double*>(&field)) return **d == key.default_value;
  if (auto* i = std::get_if<int32_t*>(&field))
    return **i == static_cast<int32_t>(key.default_value);
  return *std::get<uint8_t*>(field) == static_cast<uint8_t>(key.default_value);
}

// The value of an integer field as it is written.
int64_t IntegerValue(const SetupKeyField& field) {
  if (auto* i = std::get_if<int32_t*>(&field)) return **i;
  // Throws std::bad_variant_access for a real or text field, so decimals -1 in the table must go
  // with an int32_t, uint8_t or text field, and text is handled before this is called.
  return *std::get<uint8_t*>(field);
}

double RealValue(const SetupKeyField& field) {
  if (auto* f = std::get_if<float*>(&field)) return **f;
  return *std::get<double*>(field);
}

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const SetupKey> SetupKeys() {
  return kKeys;
}

// Every selected key with a record is assigned, found in the file or not, so no value of a
// previously loaded setup survives in those fields. records.setup must be given whenever the
// raycast or post-filter record is, because their diagonal limits read vol_size from it; that is
// why ReadRaycasterKeys passes it although it owns no RAYCASTER key.
void ReadSetupKeys(const IniFile& ini, const SetupKeyRecords& records, const std::string& section) {
  for (const SetupKey& key : kKeys) {
    if (!InSection(key, section)) continue;
    const SetupKeyField field = key.field(records);
    if (Absent(field)) continue;
    if (auto* t = std::get_if<std::string*>(&field)) {
      **t = ini.ReadString(key.section, key.name, "");
      continue;
    }
    if (key.names != nullptr) {
      **std::get_if<int32_t*>(&field) = ReadNamedKey(ini, key);
      continue;
    }
    double default_value = key.default_value, min = key.min, max = key.max;
    switch (key.limit) {
      case SetupKeyLimit::kFixed:
        break;
      case SetupKeyLimit::kAbovePrefilterTreshold:
        // Relies on the threshold's row standing earlier in the table, so the new value is already
        // stored. With a threshold of 100 a saturation of 50 becomes 101; the largest threshold,
        // 254, still leaves the one value 255.
        min = records.setup->prefilter_treshold + 1;
        break;
      case SetupKeyLimit::kUpToDiagonal:
        // Needs vol_size to be read already: an edge of 200 voxels gives ceil(sqrt(120000)) = 347
        // as the largest depth.
        max = VolumeDiagonal(records.setup->vol_size);
        break;
      case SetupKeyLimit::kDiagonal:
        // The diagonal replaces both the default and the maximum, whose zeros in the table are
        // placeholders. A missing key thus gives 347 for an edge of 200.
        default_value = max = VolumeDiagonal(records.setup->vol_size);
        break;
    }
    if (key.decimals >= 0) {
      // Real values pass through single precision even when the field is a double, so 0.1 in the
      // file is stored there as the nearest float.
      const float value = ReadRealKey(ini, key.section, key.name, default_value, min, max);
      if (auto* f = std::get_if<float*>(&field)) {
        **f = value;
      } else {
        *std::get<double*>(field) = value;
      }
      continue;
    }
    int32_t value = ReadIntKey(ini, key.section, key.name, static_cast<int32_t>(default_value),
                               static_cast<int32_t>(min), static_cast<int32_t>(max));
    // Flag rows have the full int32_t range, so that clamping leaves any nonzero number nonzero:
    // -1 in the file becomes 1, not 0.
    if (key.flag) value = value != 0 ? 1 : 0;
    if (auto* i = std::get_if<int32_t*>(&field)) {
      **i = value;
    } else {
      *std::get<uint8_t*>(field) = static_cast<uint8_t>(value);
    }
  }
}

namespace {

// Writes one key from its record as a save writes it: 0, 1 on a failed
// write; a key of an absent record, or an optional key at its default that
// the file does not have, is left out (0).
int WriteKey(IniFile& ini, const SetupKey& key, const SetupKeyRecords& records) {
  const SetupKeyField field = key.field(records);
  if (Absent(field)) return 0;
  std::string text;
  // An optional key already in the file is rewritten even at its default; skipping it would leave
  // the old value to be read back next time. Here text only receives the lookup's result and is
  // replaced below.
  if (key.optional && AtDefault(key, field) && !ini.ReadString(key.section, key.name, &text)) {
    return 0;
  }
  if (auto* t = std::get_if<std::string*>(&field)) {
    text = **t;
  } else if (key.names != nullptr) {
    const int64_t value = IntegerValue(field);
    // The range check guards the array index. A value outside it is written as a plain number,
    // which ReadNamedKey clamps when it is read again.
    text = value >= key.min && value <= key.max ? std::string(key.names[value])
                                                : std::to_string(value);
  } else {
    text = key.decimals >= 0 ? FormatFixed(RealValue(field), key.decimals)
                             : std::to_string(IntegerValue(field));
    double back = 0.0;
    // Keeps the short form when it reads back to the same float and uses the finer one only when
    // digits would be lost. For proj_shift_u, with 3 and 6 decimals, 0.125 stays "0.125", while
    // 0.0123456 would come back as 0.012 and is written as "0.012346".
    if (key.decimals >= 0 && key.fine_decimals > key.decimals &&
        (ParseReal(text, &back) != 0 ||
         static_cast<float>(back) != static_cast<float>(RealValue(field)))) {
      text = FormatFixed(RealValue(field), key.fine_decimals);
    }
  }
  return ini.WriteString(key.section, key.name, text) != 0 ? 1 : 0;
}

}  // namespace

int WriteSetupKeys(IniFile& ini, const SetupKeyRecords& records, const std::string& section) {
  int result = 0;
  for (const SetupKey& key : kKeys) {
    if (!InSection(key, section)) continue;
    // A failed key does not stop the loop; the remaining keys are still written and the failure is
    // reported at the end.
    if (WriteKey(ini, key, records) != 0) result = 1;
  }
  return result;
}

// Section and name must match the table exactly, including case. An unknown key gives 1 like a
// failed write, whereas 0 can also mean that WriteKey left the key out.
int WriteSetupKey(IniFile& ini, const SetupKeyRecords& records, const std::string& section,
                  const std::string& name) {
  for (const SetupKey& key : kKeys) {
    if (section == key.section && name == key.name) return WriteKey(ini, key, records);
  }
  return 1;
}

}  // namespace varnock
