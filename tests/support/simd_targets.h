// For the kernels' tests on every SIMD target: a runner that forces each
// target in turn, and a fixture with random values that puts the default
// target back after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/simd_target.h"
#include "tests/support/random_values.h"

namespace varnock::testing {

class PerSimdTarget {
 public:
  PerSimdTarget() = default;
  PerSimdTarget(const PerSimdTarget&) = delete;
  PerSimdTarget& operator=(const PerSimdTarget&) = delete;
  ~PerSimdTarget() { ResetSimdTarget(); }

  // body(target) once per target, the best first.
  template <typename Body>
  void ForEach(Body body) {
    for (SimdTarget target : AvailableSimdTargets()) {
      ASSERT_TRUE(ForceSimdTarget(target));
      SCOPED_TRACE(std::string("SIMD target ") + SimdTargetName(target));
      body(target);
    }
  }
};

// The tests of a kernel: Pick and Value from RandomValues seeded with kSeed,
// and the default target back after each test, whatever it forced.
template <uint32_t kSeed>
class RandomKernelTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSimdTarget(); }

  int Pick(int lo, int hi) { return random_.Pick(lo, hi); }
  template <class T>
  T Value() {
    return random_.Value<T>();
  }

 private:
  RandomValues random_{kSeed};
};

}  // namespace varnock::testing
