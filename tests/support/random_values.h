// Random integers for the kernels' differential tests: sizes from a range,
// and values of a type that are mostly uniform over it but now and then take
// its ends, their neighbours or small values, where the wrapping and rounding
// of a kernel differ first from the plain formulas.
#pragma once

#include <cstdint>
#include <limits>
#include <random>

namespace varnock::testing {

class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : engine_(seed) {}

  // lo <= result <= hi
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }

  template <class T>
  T Value() {
    constexpr T kMin = std::numeric_limits<T>::min(), kMax = std::numeric_limits<T>::max();
    switch (Pick(0, 11)) {
      case 0:
        return kMin;
      case 1:
        return kMax;
      case 2:
        return static_cast<T>(kMin + Pick(1, 300));
      case 3:
        return static_cast<T>(kMax - Pick(1, 300));
      case 4:
        return static_cast<T>(Pick(-3, 3));
      default:
        return static_cast<T>(std::uniform_int_distribution<int64_t>(kMin, kMax)(engine_));
    }
  }

 private:
  std::mt19937 engine_;
};

}  // namespace varnock::testing
