// The iterative methods as a processing job: the one-thread solver's volume
// with any number of threads, a publication and a status text per
// iteration, STOP keeping the iterate, and the failures.
#include "engine/iterative_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "engine/fdk_job.h"
#include "engine/iterative.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using testing::EventRecorder;

// Presses STOP when the status names iteration `at` as done.
class StopAtIteration : public EventRecorder {
 public:
  // The recorder takes the event first, so that last_status() already holds the text being posted
  // when it is searched. The " of" after the number ends the match: with `at` 2, "iteration 2 of
  // 50" fits but "iteration 20 of 50" does not.
  explicit StopAtIteration(int at) : at_(at) {}
  void Post(JobEvent event, int value) override {
    EventRecorder::Post(event, value);
    const std::string status = last_status();
    if (event == StatusChanged &&
        status.find("iteration " + std::to_string(at_) + " of") != std::string::npos) {
      RequestStop();
    }
  }

 private:
  int at_;
};

class IterativeJobTest : public testing::EngineStateTest {
 protected:
  // count projections of a bright off-centre disc, 24x20 pixels, over a
  // full turn, for a 20^3 volume.
  static void InstallScan(int count, int method, int iterations) {
    // The disc's centre steps through x = 10, 11, 12 with the projection index, so neighbouring
    // views differ; the background runs from 10 to 14, which keeps it from being constant.
    InstallProjections(count, 24, 20, [](int p, int x, int y) {
      const int dx = x - 10 - p % 3, dy = y - 9;
      return static_cast<uint8_t>(dx * dx + dy * dy < 30 ? 200 : 10 + (x * 7 + y) % 5);
    });
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.vol_size = 20;
    // The step follows from the count so that the views always span one turn: 24 projections give
    // 15 degrees, 8 give 45.
    setup.angle_step = 360.0f / static_cast<float>(count);
    setup.angle_max = 360.0f;
    setup.method = method;
    setup.iterations = iterations;
    setup.subsets = 3;
  }

  // The solver on the calling thread, from the 8-bit originals.
  static std::vector<float> Reference(int iterations) {
    // Needs InstallScan first, since images and geometry come from the engine data. The count is a
    // parameter instead of setup.iterations, so a run stopped early can be compared with a shorter
    // one.
    const ProjectionSet& set = GetEngineData().projections;
    const BackprojectionSetup& setup = GetEngineData().setup;
    const size_t pixels = static_cast<size_t>(set.width) * set.height;
    std::vector<float> projections(pixels * static_cast<size_t>(set.count));
    for (int i = 0; i < set.count; ++i) {
      // Images lie one after another, 24 * 20 = 480 floats each, so projection 2 starts at index
      // 960.
      for (size_t j = 0; j < pixels; ++j) projections[pixels * i + j] = set.original_image[i][j];
    }
    IterativeOptions options;
    options.method = setup.method;
    options.iterations = iterations;
    options.subsets = setup.subsets;
    std::vector<float> volume;
    std::string error;
    EXPECT_EQ(ReconstructIterative(setup, projections.data(), set.count, set.width, set.height,
                                   setup.vol_size, options, SerialItems(), 1, &volume, &error),
              0)
        << error;
    if (options.method == kMethodCgls) {
      for (float& v : volume) v = v < 0.0f ? 0.0f : v;  // handed over clipped
    }
    return volume;
  }

  // An update period of 0 publishes nothing between iterations; the tests that count publications
  // pass 1.
  static int Run(int threads, int update_ms) {
    ProcessJobParams params;
    params.thread_count = threads;
    params.update_period_ms = update_ms;
    return ProcessJob(params);
  }

  // The returned vector is built before the guard is released, so the values are taken under the
  // volume lock.
  static std::vector<float> TakeReal() {
    VolumeLockGuard lock(0);
    return PublishedRealVolume().values;
  }
};

TEST_F(IterativeJobTest, GivesTheSolversVolumeWithAnyThreadsAndPublishesEveryIteration) {
  for (const int method : {kMethodSirt, kMethodOsSart, kMethodCgls}) {
    ResetEngineState();
    InstallScan(24, method, 4);
    // One reference per method serves both thread counts, so the runs must also agree with each
    // other bit for bit.
    const std::vector<float> reference = Reference(4);
    for (const int threads : {1, 2}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(threads) +
                   " threads");
      EventRecorder events;
      ASSERT_EQ(Run(threads, 1), 0);
      EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
      // Every iteration but the last is published on its own; the last with
      // the done event.
      EXPECT_EQ(events.count(ViewsRefresh), 3);
      const std::vector<std::string> statuses = events.statuses();
      // One status must carry both the percentage and the iteration text; the search covers the
      // whole list because later statuses replace this one as the last.
      bool third = false;
      for (const std::string& s : statuses)
        third = third || (s.find("%  (") != std::string::npos &&
                          s.find("iteration 3 of 4, residual ") != std::string::npos);
      EXPECT_TRUE(third);
      // rfind with position 0 can match at the start alone, so this tests the prefix.
      EXPECT_EQ(events.last_status().rfind(" Processing ... done (", 0), 0u);
      EXPECT_NE(events.last_status().find(": 4 iterations, residual "), std::string::npos)
          << events.last_status();
      const std::vector<float> real = TakeReal();
      ASSERT_EQ(real.size(), reference.size());
      // Bytes are compared, not values within a tolerance, so even a different rounding order in
      // the threads' sums would show. The size assertion above keeps memcmp within both vectors.
      EXPECT_EQ(std::memcmp(real.data(), reference.data(), sizeof(float) * real.size()), 0);
    }
  }
}

TEST_F(IterativeJobTest, StopKeepsTheIterateOfTheLastIteration) {
  // 50 iterations leave plenty to do after the stop at 2, so a volume equal to Reference(2) shows
  // that no later iteration got into it.
  InstallScan(24, kMethodSirt, 50);
  StopAtIteration events(2);
  // A stop after a finished iteration counts as success: the result is 0, unlike a stop before the
  // start.
  ASSERT_EQ(Run(2, 0), 0);
  ClearStop();
  EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
  EXPECT_EQ(events.count(ViewsRefresh), 0);  // update period "never"
  EXPECT_NE(events.last_status().find("SIRT: 2 iterations"), std::string::npos)
      << events.last_status();
  const std::vector<float> reference = Reference(2);
  const std::vector<float> real = TakeReal();
  ASSERT_EQ(real.size(), reference.size());
  EXPECT_EQ(std::memcmp(real.data(), reference.data(), sizeof(float) * real.size()), 0);
}

TEST_F(IterativeJobTest, FailuresReportOne) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Each arrange runs after the reset and InstallScan, so its change acts on the freshly installed
  // scan.
  const Case cases[] = {
      {"no memory", [] { SetTestHook(kProcessBuffersHook, Fire()); }},
      {"no worker thread", [] { SetTestHook(kProcessWorkerThreadHook, FireAt(1)); }},
      {"focus behind the detector", [] { GetEngineData().setup.proj_screen_dist = 200.0f; }},
      {"stop before the start", [] { RequestStop(); }},
  };
  for (const Case& c : cases) {
    ResetEngineState();
    InstallScan(8, kMethodCgls, 2);
    c.arrange();
    EventRecorder events;
    EXPECT_EQ(Run(2, 0), 1) << c.what;
    EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 1)) << c.what;
    // The last case leaves the stop request set, and it would carry over into whatever runs next.
    ClearStop();
  }
}

}  // namespace
}  // namespace varnock
