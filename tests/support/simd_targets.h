// Runs a test body once per SIMD target the processor has, each forced in
// turn and named in the failure trace; the default target is back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/simd_target.h"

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

}  // namespace varnock::testing
