// Setup file reader and saver.
// The input is read as a setup file. Invariants: every key of the key table
// lands inside its limits (the limits that follow other keys included);
// saving the setup succeeds and leaves the PATH section as it was; the saved
// file reads back the same values, up to the decimals reals are written with.
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/engine_state.h"
#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"
#include "setup/setup_file.h"
#include "setup/setup_keys.h"
#include "setup/slice_state.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;

namespace {

bool IsText(const SetupKey& key) {
  const SetupKeyRecords none{};
  return std::holds_alternative<std::string*>(key.field(none));
}

// Every number key's value as read into the records, in table order (text
// keys go to *texts, and stand as 0 among the numbers).
std::vector<double> KeyValues(std::vector<std::string>* texts) {
  SliceViewerSettings slice_viewer{SliceGamma(), SliceThreshold()};
  const SetupKeyRecords records{&GetEngineData().setup, &slice_viewer, &LastRenderedRequest(),
                                &PostFilter()};
  std::vector<double> values;
  texts->clear();
  for (const SetupKey& key : SetupKeys()) {
    const SetupKeyField field = key.field(records);
    std::visit(
        [&](auto* p) {
          if constexpr (std::is_same_v<decltype(p), std::string*>) {
            texts->push_back(*p);
            values.push_back(0);
          } else {
            values.push_back(static_cast<double>(*p));
          }
        },
        field);
  }
  return values;
}

void CheckLimits(const std::vector<double>& values) {
  const BackprojectionSetup& s = GetEngineData().setup;
  const double diagonal = VolumeDiagonal(s.vol_size);
  size_t i = 0;
  for (const SetupKey& key : SetupKeys()) {
    const double v = values[i++];
    if (IsText(key)) continue;
    FUZZ_CHECK(std::isfinite(v));
    double min = key.min, max = key.max;
    if (key.limit == SetupKeyLimit::kAbovePrefilterTreshold) min = s.prefilter_treshold + 1;
    if (key.limit == SetupKeyLimit::kUpToDiagonal || key.limit == SetupKeyLimit::kDiagonal)
      max = diagonal;
    if (key.flag) {
      FUZZ_CHECK(v == 0 || v == 1);
    } else if (key.decimals >= 0) {
      // Reals are compared in single precision.
      FUZZ_CHECK(static_cast<float>(v) >= static_cast<float>(min));
      FUZZ_CHECK(static_cast<float>(v) <= static_cast<float>(max));
    } else {
      FUZZ_CHECK(v >= min && v <= max && v == std::floor(v));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetEngineState();
  const std::string path = PutFile("setup.ini", data, size);
  std::string old_path, old_mask;
  bool had_path = false, had_mask = false;
  {
    IniFile ini(path);
    FUZZ_CHECK(ini.Ok());
    had_path = ini.ReadString("PATH", "path", &old_path);
    had_mask = ini.ReadString("PATH", "mask", &old_mask);
    ReadSetupFile(ini, ScratchFolder());
  }
  std::vector<std::string> first_texts, second_texts;
  const std::vector<double> first = KeyValues(&first_texts);
  CheckLimits(first);

  GetEngineData().setup.setup_file = path;
  FUZZ_CHECK(SaveSetup(0) == 0);
  {
    IniFile saved(path);
    FUZZ_CHECK(saved.Ok());
    std::string text;
    FUZZ_CHECK(saved.ReadString("PATH", "path", &text) == had_path &&
               (!had_path || text == old_path));
    FUZZ_CHECK(saved.ReadString("PATH", "mask", &text) == had_mask &&
               (!had_mask || text == old_mask));
    ReadSetupFile(saved, ScratchFolder());
  }
  const std::vector<double> second = KeyValues(&second_texts);
  FUZZ_CHECK(first_texts == second_texts);
  CheckLimits(second);
  size_t i = 0;
  for (const SetupKey& key : SetupKeys()) {
    const double a = first[i], b = second[i];
    ++i;
    if (key.decimals < 0 || IsText(key)) {
      FUZZ_CHECK(a == b);
    } else {
      // Written rounded to its decimals, read back in single precision.
      const double step = std::pow(10.0, -key.decimals);
      FUZZ_CHECK(std::fabs(a - b) <= step / 2 + std::fabs(a) * 1e-6 + 1e-9);
    }
  }
  return 0;
}
