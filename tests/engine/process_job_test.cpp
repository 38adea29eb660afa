// The processing job: both drivers, their threads, publications, events,
// stop requests and failure paths.
#include "engine/process_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "engine/volume.h"
#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using test_support::SetWorkingImage;
using testing::EventRecorder;

struct Mode {
  const char* name;
  int vol_mode;
  int multisample;
};
const Mode kModes[] = {
    {"ray driven", 0, 1},
    {"ray driven M=2", 0, 2},
    {"voxel driven nearest", 1, 1},
    {"voxel driven linear", 1, 2},
};

class ProcessJobTest : public testing::EngineStateTest {
 protected:
  // count projections of w x h with signed "filtered" values over a full
  // turn, a 64^3 volume.
  static void InstallScan(int count, int w, int h, uint32_t seed = 7) {
    InstallProjections(count, w, h);
    uint32_t state = seed;
    for (int p = 0; p < count; ++p) {
      std::vector<int16_t> image(static_cast<size_t>(w) * h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          state = state * 1664525u + 1013904223u;
          // A bright disc with noise, and negative side lobes.
          const int dx = x - w / 2, dy = y - h / 2;
          const int disc = dx * dx + dy * dy < (w * w) / 9 ? 400 : -60;
          image[static_cast<size_t>(y) * w + x] =
              static_cast<int16_t>(disc + static_cast<int>((state >> 20) % 200) - 100);
        }
      }
      SetWorkingImage(p, image);
    }
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.vol_size = 64;
    setup.angle_step = 360.0f / static_cast<float>(count);
    setup.angle_max = 360.0f;
    setup.decimation = 1;
  }

  static void SetMode(const Mode& mode) {
    GetEngineData().setup.vol_mode = mode.vol_mode;
    GetEngineData().setup.multisample = mode.multisample;
  }

  static std::vector<int32_t> PublishedVolume() {
    std::vector<int32_t> values;
    VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent);
    if (lock.held()) {
      const VoxelVolume& volume = Volume();
      values.assign(volume.data.get(), volume.data.get() + static_cast<size_t>(volume.size) *
                                                               volume.size * volume.size);
    }
    return values;
  }

  static int Run(int threads, int update_ms = 0) {
    ProcessJobParams params;
    params.thread_count = threads;
    params.update_period_ms = update_ms;
    return ProcessJob(params);
  }
};

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// " Processing ... %3d%%  (%s)" with the name of a loaded projection, or an
// empty name past the last one.
bool IsProgressText(const std::string& text, int loaded) {
  const std::string head = " Processing ... ";
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + 7) return false;
  std::string percent = text.substr(head.size(), 3);
  percent.erase(0, percent.find_first_not_of(' '));
  if (!IsDigits(percent) || text.compare(head.size() + 3, 4, "%  (") != 0) return false;
  const std::string name = text.substr(head.size() + 7);
  if (name == ")") return true;
  for (int p = 0; p < loaded; ++p) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "proj_%03d.bmp)", p);
    if (name == expected) return true;
  }
  return false;
}

// " Processing ... done (" with the seconds to two decimals and " s)".
bool IsDoneText(const std::string& text) {
  const std::string head = " Processing ... done (";
  const std::string tail = " s)";
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() + 4) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string seconds = text.substr(head.size(), text.size() - head.size() - tail.size());
  const size_t dot = seconds.find('.');
  return dot != std::string::npos && seconds.size() - dot == 3 &&
         IsDigits(seconds.substr(0, dot)) && IsDigits(seconds.substr(dot + 1));
}

bool AllZero(const std::vector<int32_t>& values) {
  for (int32_t v : values) {
    if (v != 0) return false;
  }
  return true;
}

TEST_F(ProcessJobTest, ResultIsTheSameForAnyThreadCount) {
  InstallScan(6, 24, 24);
  for (const Mode& mode : kModes) {
    SetMode(mode);
    ASSERT_EQ(Run(1), 0) << mode.name;
    const std::vector<int32_t> reference = PublishedVolume();
    ASSERT_EQ(reference.size(), 64u * 64u * 64u);
    ASSERT_FALSE(AllZero(reference)) << mode.name;
    for (int threads : {2, 3, 7}) {
      ASSERT_EQ(Run(threads), 0) << mode.name;
      EXPECT_TRUE(PublishedVolume() == reference) << mode.name << ", " << threads << " threads";
    }
  }
}

TEST_F(ProcessJobTest, DecimationUsesEveryDthProjection) {
  for (const Mode& mode : kModes) {
    for (int d : {2, 3}) {
      // Decimation d on 8 projections uses 0, d, 2d, ...: the same as all of
      // them with the others zeroed (a zero image adds nothing).
      InstallScan(8, 20, 20);
      SetMode(mode);
      GetEngineData().setup.decimation = d;
      ASSERT_EQ(Run(2), 0);
      const std::vector<int32_t> decimated = PublishedVolume();
      EXPECT_EQ(GetEngineData().setup.projections_used, 8);

      InstallScan(8, 20, 20);
      SetMode(mode);
      for (int p = 0; p < 8; ++p) {
        if (p % d != 0) SetWorkingImage(p, std::vector<int16_t>(400, 0));
      }
      ASSERT_EQ(Run(2), 0);
      EXPECT_TRUE(PublishedVolume() == decimated) << mode.name << ", decimation " << d;
    }
  }
}

TEST_F(ProcessJobTest, ProjectionsUsedFollowTheAngles) {
  struct Case {
    float angle_max, angle_step;
    int loaded;
    int32_t expected;
  };
  const Case cases[] = {
      {360.0f, 1.0f, 400, 360},                            // the last 40 images are not used
      {360.9f, 1.0f, 400, 360},                            // angle_max is truncated first
      {180.0f, 7.0f, 100, 25},  {360.0f, 1.0f, 100, 100},  // lowered to the loaded count
      {5.0f, 10.0f, 10, 0},     {360.0f, -2.0f, 10, -180},
      {360.0f, 0.0f, 10, 0},  // a zero step uses nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeProjectionsUsed(c.angle_max, c.angle_step, c.loaded), c.expected)
        << c.angle_max << " / " << c.angle_step;
  }
}

TEST_F(ProcessJobTest, NoUsableProjectionGivesAnAllZeroVolumeAndSuccess) {
  struct Case {
    const char* name;
    float angle_max, angle_step;
  };
  const Case cases[] = {
      {"negative step", 360.0f, -10.0f},
      {"maximum below the step", 5.0f, 10.0f},
      {"zero step", 360.0f, 0.0f},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      InstallScan(4, 16, 16);
      SetMode(mode);
      GetEngineData().setup.angle_max = c.angle_max;
      GetEngineData().setup.angle_step = c.angle_step;
      EventRecorder events;
      ASSERT_EQ(Run(2), 0) << mode.name << ", " << c.name;
      const std::vector<int32_t> volume = PublishedVolume();
      EXPECT_EQ(volume.size(), 64u * 64u * 64u);
      EXPECT_TRUE(AllZero(volume)) << mode.name << ", " << c.name;
      ASSERT_FALSE(events.events().empty());
      EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
      // The percentage's divisor is 1 when nothing is used.
      bool progress = false;
      for (const std::string& s : events.statuses()) {
        if (s.rfind(" Processing ...   0%  (", 0) == 0) progress = true;
      }
      EXPECT_TRUE(progress) << mode.name << ", " << c.name;
    }
  }
}

TEST_F(ProcessJobTest, ReportsProgressAndDoneTexts) {
  InstallScan(6, 24, 24);
  for (const Mode& mode : kModes) {
    SetMode(mode);
    EventRecorder events;
    ASSERT_EQ(Run(2), 0);
    const std::vector<std::string> statuses = events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(IsDoneText(statuses.back())) << statuses.back();
    int progress_texts = 0;
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
      if (statuses[i].empty() || statuses[i].rfind(" Processing ...", 0) != 0) continue;
      EXPECT_TRUE(IsProgressText(statuses[i], 6)) << statuses[i];
      ++progress_texts;
    }
    EXPECT_GE(progress_texts, 1);
    if (mode.vol_mode == 0) {
      ASSERT_GE(statuses.size(), 2u);
      EXPECT_EQ(statuses[0], " Allocating thread buffers ...");
      EXPECT_EQ(statuses[1], " Creating threads ...");
    }
  }
}

// The monitor's last pass sees every worker ended, so its progress text
// shows the counter's final value: for the voxel-driven mode N * P or more
// (past the end by the decimation's skipped projections), for the ray-driven
// mode the first multiple of D at or above P, of which k = c - 1 is shown.
TEST_F(ProcessJobTest, LastProgressTextShowsTheFinalWorkCounter) {
  struct Case {
    int vol_mode;
    int decimation;
    const char* expected;
  };
  const Case cases[] = {
      // c = 8: k = 7, (7 * 100) div 8 = 87.
      {0, 1, " Processing ...  87%  (proj_007.bmp)"},
      // c = 9: k = 8, 100 %.
      {0, 3, " Processing ... 100%  (proj_008.bmp)"},
      // c = 8 N: 100 %, projection c div N = 8.
      {1, 1, " Processing ... 100%  (proj_008.bmp)"},
      // c = 9 N after projection 6: (900 N) div (8 N) = 112, projection 9.
      {1, 3, " Processing ... 112%  (proj_009.bmp)"},
  };
  for (const Case& c : cases) {
    // Ten images, of which P = trunc(288 / 36) = 8 are used.
    InstallScan(10, 16, 16);
    GetEngineData().setup.angle_max = 288.0f;
    GetEngineData().setup.angle_step = 36.0f;
    GetEngineData().setup.vol_mode = c.vol_mode;
    GetEngineData().setup.decimation = c.decimation;
    EventRecorder events;
    ASSERT_EQ(Run(2), 0);
    const std::vector<std::string> statuses = events.statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_TRUE(IsDoneText(statuses.back())) << statuses.back();
    EXPECT_EQ(statuses[statuses.size() - 2], c.expected)
        << "mode " << c.vol_mode << ", decimation " << c.decimation;
    EXPECT_EQ(GetEngineData().setup.projections_used, 8);
  }
}

// Records the events and opens a gate at the first one that `opens` accepts.
// Test workers wait at the gate before their first item, so what the test
// needs to see happen while the job runs does happen then, however fast the
// machine finishes the work.
class EventGate : public EventRecorder {
 public:
  using Opens = std::function<bool(const EventRecorder&, JobEvent)>;
  explicit EventGate(Opens opens) : opens_(std::move(opens)) {}

  void Post(JobEvent event, int value) override {
    EventRecorder::Post(event, value);
    if (!opens_(*this, event)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when the gate did not open within the time.
  bool WaitUntilOpen(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }
  // Makes every worker of the next job wait at the gate; counts the waits
  // that ran out of time.
  void HoldWorkers() {
    SetTestHook(kProcessWorkerStartedHook, [this](int) {
      if (!WaitUntilOpen()) timed_out.fetch_add(1);
      return false;
    });
  }

  std::atomic<int> timed_out{0};

 private:
  Opens opens_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

bool IsPublication(const EventRecorder&, JobEvent event) {
  return event == ViewsRefresh;
}

TEST_F(ProcessJobTest, UpdatePeriodsPublishWhileRunningAndProcessDoneComesLast) {
  for (const Mode& mode : {kModes[0], kModes[2]}) {
    InstallScan(16, 32, 32);
    SetMode(mode);
    {
      EventGate events(IsPublication);
      events.HoldWorkers();
      ASSERT_EQ(Run(2, 1), 0);
      SetTestHook(kProcessWorkerStartedHook, nullptr);
      EXPECT_EQ(events.timed_out.load(), 0) << mode.name;
      EXPECT_GE(events.count(ViewsRefresh), 1) << mode.name;
      EXPECT_EQ(events.count(ProcessDone), 1);
      EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
    }
    {
      EventRecorder events;
      ASSERT_EQ(Run(2, 0), 0);
      EXPECT_EQ(events.count(ViewsRefresh), 0) << mode.name;
      EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
    }
  }
}

// A publication that comes before the workers have touched their buffers
// shows an empty volume, not whatever the buffer memory held (under
// AddressSanitizer fresh allocations start filled with junk bytes).
TEST_F(ProcessJobTest, APublicationBeforeAnyWorkShowsZeros) {
  for (const Mode& mode : {kModes[0], kModes[2]}) {
    InstallScan(16, 32, 32);
    SetMode(mode);
    EventGate events(IsPublication);
    std::vector<int32_t> first_publication;
    std::once_flag once;
    SetTestHook(kProcessWorkerStartedHook, [&](int) {
      EXPECT_TRUE(events.WaitUntilOpen());
      std::call_once(once, [&] { first_publication = PublishedVolume(); });
      return false;
    });
    ASSERT_EQ(Run(2, 1), 0) << mode.name;
    SetTestHook(kProcessWorkerStartedHook, nullptr);
    ASSERT_EQ(first_publication.size(), 64u * 64u * 64u) << mode.name;
    EXPECT_EQ(std::count(first_publication.begin(), first_publication.end(), 0),
              static_cast<std::ptrdiff_t>(first_publication.size()))
        << mode.name;
  }
}

// Presses STOP when the first progress text of the processing arrives.
bool StopOnProgress(const EventRecorder& events, JobEvent event) {
  if (event != StatusChanged || events.last_status().rfind(" Processing ...", 0) != 0) return false;
  RequestStop();
  return true;
}

TEST_F(ProcessJobTest, StopEndsTheWorkersEarlyAndStillPublishes) {
  for (const Mode& mode : {kModes[1], kModes[2]}) {
    // Far more work than the two workers' first items.
    InstallScan(360, 64, 64);
    SetMode(mode);
    GetEngineData().setup.multisample = mode.vol_mode == 0 ? 4 : 1;
    // The workers wait before their first item until STOP has been pressed,
    // so the stop lands while the job runs however fast the machine is.
    EventGate events(StopOnProgress);
    events.HoldWorkers();
    ASSERT_EQ(Run(2, 0), 0) << mode.name;
    SetTestHook(kProcessWorkerStartedHook, nullptr);
    EXPECT_EQ(events.timed_out.load(), 0) << mode.name;
    EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
    const std::vector<std::string> statuses = events.statuses();
    EXPECT_EQ(statuses.back().rfind(" Processing ... done (", 0), 0u);
    // The last progress text shows that the run ended early.
    std::string last_progress;
    for (const std::string& s : statuses) {
      if (s.find("%  (") != std::string::npos) last_progress = s;
    }
    ASSERT_FALSE(last_progress.empty());
    EXPECT_LT(std::stoi(last_progress.substr(16, 3)), 100) << last_progress;
    EXPECT_EQ(PublishedVolume().size(), 64u * 64u * 64u);
    ClearStop();
  }
}

TEST_F(ProcessJobTest, StopRequestedBeforeTheStartFails) {
  InstallScan(4, 16, 16);
  RequestStop();
  EventRecorder events;
  EXPECT_EQ(Run(1), 1);
  EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 1));
  // The volume was resized before the stop check.
  EXPECT_EQ(PublishedVolume().size(), 64u * 64u * 64u);
}

TEST_F(ProcessJobTest, NoProjectionsFails) {
  EventRecorder events;
  EXPECT_EQ(Run(1), 1);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 1));
  EXPECT_TRUE(PublishedVolume().empty());
}

TEST_F(ProcessJobTest, FailuresReportOneAndLeaveThePreviousVolume) {
  struct Case {
    const char* name;
    int vol_mode;
    const char* point;
    TestHook hook;
  };
  const Case cases[] = {
      {"ray driven buffers", 0, kProcessBuffersHook, Fire()},
      {"ray table", 0, kProcessRayTableHook, Fire()},
      {"ray driven thread", 0, kProcessWorkerThreadHook, FireAt(1)},
      {"voxel driven buffer", 1, kProcessBuffersHook, Fire()},
      {"voxel driven thread", 1, kProcessWorkerThreadHook, FireAt(1)},
  };
  InstallScan(6, 24, 24);
  for (const Case& c : cases) {
    GetEngineData().setup.vol_mode = c.vol_mode;
    ASSERT_EQ(Run(3), 0);
    const std::vector<int32_t> previous = PublishedVolume();
    SetTestHook(c.point, c.hook);
    EventRecorder events;
    EXPECT_EQ(Run(3), 1) << c.name;
    EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 1)) << c.name;
    EXPECT_EQ(events.count(ViewsRefresh), 0);
    EXPECT_TRUE(PublishedVolume() == previous) << c.name;
    // The hook fires once: the next run works again.
    EXPECT_EQ(Run(3), 0) << c.name;
  }
}

}  // namespace
}  // namespace varnock
