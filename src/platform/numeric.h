// The number pi, and real-to-integer conversion that truncates toward zero
// like a plain cast for every value in range, but holds out-of-range values
// at the limits and takes NaN as 0, so that odd settings or absurd geometry
// can never make the conversion undefined.
#pragma once

#include <cstdint>

namespace varnock {

// Pi in double precision, and rounded once to single precision for the
// single-precision maths of the raycaster's overlays.
constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = static_cast<float>(kPi);
static_assert(kPiF == 3.14159265358979323846f);

inline int64_t TruncSaturate(double value, int64_t limit) {
  if (value != value) return 0;
  if (value >= static_cast<double>(limit)) return limit;
  if (value <= -static_cast<double>(limit)) return -limit;
  return static_cast<int64_t>(value);
}

// Held within +/- (2^31 - 1), symmetric so that negating a result stays defined.
inline int32_t TruncToInt32(double value) {
  return static_cast<int32_t>(TruncSaturate(value, INT32_MAX));
}

}  // namespace varnock
