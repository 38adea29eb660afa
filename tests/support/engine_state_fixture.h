// A test fixture whose every test starts and ends with the engine state as at
// start-up (ResetEngineState: no projections, default setup, no volume, the
// render job stopped, status line and stop flag clear, no test hooks).
#pragma once

#include <gtest/gtest.h>

#include "core/engine_state.h"

namespace varnock::testing {

class EngineStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }
};

}  // namespace varnock::testing
