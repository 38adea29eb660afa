// The keys of the setup file in one table: section, name, default, limits,
// the decimals a real is written with, and the field of the record that holds
// the value. Reading a setup file and saving one both walk the table in its
// order, which is also the order in which keys missing from a file are added
// to it. (The PATH section, which only the user writes, is read by the setup
// file reader itself.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"

namespace varnock {

// The slice viewer's values as the SLICEVIEWER section holds them (the
// slice state itself keeps them for the windows and the jobs).
struct SliceViewerSettings {
  double gamma = 1.0;
  int32_t treshold = 0;
};

// The records that the keys are read into and written from.
struct SetupKeyRecords {
  BackprojectionSetup* setup = nullptr;
  SliceViewerSettings* slice_viewer = nullptr;
  RaycastRequest* raycast = nullptr;
  PostFilterSettings* post_filter = nullptr;
};

// Where a key's value lives: an integer, a byte, a single- or a double-
// precision real, or a text.
using SetupKeyField = std::variant<int32_t*, uint8_t*, float*, double*, std::string*>;

// Limits that follow values read before.
enum class SetupKeyLimit {
  kFixed,
  kAbovePrefilterTreshold,  // minimum: prefilter_treshold + 1
  kUpToDiagonal,            // maximum: the volume diagonal of vol_size
  kDiagonal,                // default and maximum: the volume diagonal
};

struct SetupKey {
  const char* section;
  const char* name;
  double default_value;
  double min;
  double max;
  int decimals;  // reals: decimals written; -1 for an integer key
  bool flag;     // an integer key read as 0 or 1 (any non-zero value is 1)
  SetupKeyLimit limit;
  SetupKeyField (*field)(const SetupKeyRecords& records);
  // An integer key whose values have names (null-terminated list, value i
  // named names[i]): read as a name (any letter case) or a number, written as
  // the name. Text keys (a std::string field) are kept as read, trimmed.
  const char* const* names = nullptr;
  // A key of the scanner-data additions: written only when the file already
  // has it or its value differs from the default, so that saving a setup
  // that does not use them leaves the file as before.
  bool optional = false;
  // A real key that needs more decimals than `decimals` for some values:
  // written with `decimals` when that text reads back as the same float,
  // otherwise with these (proj_shift_u: 3, else 6, so that 0.05 pixel at
  // 4096 pixels survives while a value that fits 3 decimals is written as
  // it always was). -1: always `decimals`.
  int fine_decimals = -1;
};

// Every key, in file order: VOLUME, PREFILTER, FILTER, SETUP, SLICEVIEWER,
// RAYCASTER, then the optional keys of the scanner-data additions: VOLUME
// method, FDK fdk_window and fdk_cutoff, CORRECTION flat and dark, SETUP
// angle_file, ITERATIVE iterations, subsets, nonnegative and tolerance.
std::span<const SetupKey> SetupKeys();

// Reads the keys of every section (section empty) or of one section into the
// records, each through ReadIntKey or ReadRealKey with its default and limits;
// the keys of a record not given are left out. records.setup is also read
// (vol_size, prefilter_treshold) for the limits that follow other values.
void ReadSetupKeys(const IniFile& ini, const SetupKeyRecords& records,
                   const std::string& section = std::string());
// Writes the keys in the same way, reals with their decimals; 0, or 1 when a
// key could not be written (the others are written all the same).
[[nodiscard]] int WriteSetupKeys(IniFile& ini, const SetupKeyRecords& records,
                                 const std::string& section = std::string());
// Writes the one key section/name of the table (names as the table spells
// them) the same way: 0, or 1 when it could not be written or is no key.
[[nodiscard]] int WriteSetupKey(IniFile& ini, const SetupKeyRecords& records,
                                const std::string& section, const std::string& name);

}  // namespace varnock
