// Float values from outside (float TIFF projections, flat and dark fields,
// float volume files) through the code that does arithmetic on them: the FDK
// display mapping, whole and with a given range, and the flat and dark field
// correction. The input is a row of 4-byte floats as the bytes lie (after a
// first byte that is skipped, so that any length works). Invariants: display
// values lie in 0..256, the range is finite and holds every finite value,
// values that are not finite are counted and go to the range's ends, and the
// correction gives finite line integrals (ratios of finite floats).
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/fdk_job.h"
#include "setup/scan_input.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;

namespace {

void CheckMapping(const std::vector<float>& values) {
  const int64_t count = static_cast<int64_t>(values.size());
  std::vector<int32_t> out(values.size(), -1);
  float lo = 0.0f, hi = 0.0f;
  const int64_t non_finite = MapToDisplay(values.data(), count, out.data(), &lo, &hi);
  int64_t expected = 0;
  FUZZ_CHECK(std::isfinite(lo) && std::isfinite(hi) && lo <= hi);
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    FUZZ_CHECK(out[i] >= 0 && out[i] <= 256);
    if (!std::isfinite(v)) {
      ++expected;
      FUZZ_CHECK(out[i] == (v > 0.0f ? 256 : 0));
      continue;
    }
    FUZZ_CHECK(v >= lo && v <= hi);
    if (hi > lo && v == lo) FUZZ_CHECK(out[i] == 0);
    if (hi > lo && v == hi) FUZZ_CHECK(out[i] == 256);
  }
  FUZZ_CHECK(non_finite == expected);

  // A given range (the first two values, when they make one) for the rest.
  if (values.size() >= 2 && std::isfinite(values[0]) && std::isfinite(values[1]) &&
      values[0] <= values[1]) {
    MapRangeToDisplay(values.data() + 2, count - 2, values[0], values[1], out.data());
    for (int64_t i = 0; i < count - 2; ++i) FUZZ_CHECK(out[i] >= 0 && out[i] <= 256);
  }
}

void CheckCorrection(const std::vector<float>& values) {
  const size_t pixels = values.size() / 3;
  if (pixels == 0) return;
  FieldCorrection correction;
  correction.active = true;
  correction.width = static_cast<int>(pixels);
  correction.height = 1;
  correction.flat.assign(values.begin(), values.begin() + pixels);
  correction.dark.assign(values.begin() + pixels, values.begin() + 2 * pixels);
  ScanImage image;
  image.width = static_cast<int>(pixels);
  image.height = 1;
  image.bits = 32;
  image.reals.assign(values.begin() + 2 * pixels, values.begin() + 3 * pixels);
  std::vector<float> out(pixels);
  int64_t clamped = 0, dead = 0;
  CorrectImage(correction, image, out.data(), &clamped, &dead);
  FUZZ_CHECK(clamped >= 0 && dead >= 0 && clamped + dead <= static_cast<int64_t>(pixels));
  // Ratios of finite floats lie within 2^-277 .. 2^277: |ln| below 192.
  for (float p : out) FUZZ_CHECK(std::isfinite(p) && std::fabs(p) < 192.5f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<float> values((size - 1) / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), data + 1, values.size() * sizeof(float));
  CheckMapping(values);
  CheckCorrection(values);
  return 0;
}
