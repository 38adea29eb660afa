#include "raycaster/render_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "raycaster/raycast_display.h"
#include "tests/raycaster/raycaster_test_util.h"

namespace varnock {
namespace {

using testing::DefaultRequest;
using testing::FrontCopy;
using testing::PublishVolume;
using testing::ReferenceSums;
using testing::RenderJobFixture;
using testing::UnpublishVolume;

int32_t Blob(int x, int y, int z) {
  // A lumpy object with values 0..256, so images have structure in every direction.
  const int v =
      (x * 37 + y * 11 + z * 23) % 97 + ((x - 20) * (x - 20) + (y - 14) * (y - 14) < 80 ? 150 : 0);
  return v > 256 ? 256 : v;
}

using RenderJobTest = RenderJobFixture;

TEST(NormaliseRaycastTest, CapAndFixedSaturation) {
  // Fixed: the cap (1 x 256) is always full white; brighter sums are clipped.
  std::vector<int32_t> v = {0, 128, 256, 512};
  NormaliseRaycast(v.data(), 4, 1, 1);
  EXPECT_EQ(v, (std::vector<int32_t>{0, 127, 255, 255}));
  // Not fixed and below the cap: the brightest sum sets the scale.
  v = {0, 100, 200};
  NormaliseRaycast(v.data(), 3, 10, 0);
  const int32_t f = 16711680 / 200;
  EXPECT_EQ(v, (std::vector<int32_t>{0, (100 * f) >> 16, (200 * f) >> 16}));
  // Above the cap, the cap becomes the top.
  v = {0, 256, 1000};
  NormaliseRaycast(v.data(), 3, 1, 0);
  EXPECT_EQ(v, (std::vector<int32_t>{0, 255, 255}));
  // A black image stays black.
  v = {0, 0, 0};
  NormaliseRaycast(v.data(), 3, 5, 0);
  EXPECT_EQ(v, (std::vector<int32_t>{0, 0, 0}));
  // Saturations the window never sets still give 0..255.
  v = {0, 7, 100};
  NormaliseRaycast(v.data(), 3, -3, 0);
  for (int32_t x : v) EXPECT_TRUE(x >= 0 && x <= 255);
}

TEST_F(RenderJobTest, ImageMatchesTheSingleThreadedReferenceForOneTwoAndThreeWorkers) {
  const int n = 40;
  PublishVolume(n, Blob);
  RaycastRequest r = DefaultRequest(61, 47, 0.6f);
  r.camera_x_ang = 20;
  r.camera_y_ang = -35;
  r.camera_z_ang = 50;
  r.camera_x_pos = 30;
  r.clipper_y_max = 80;
  std::vector<int32_t> expected = ReferenceSums(r);
  NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 1000, 0);
  bool any = false;
  for (int32_t v : expected) any = any || v != 0;
  ASSERT_TRUE(any);
  for (int threads : {1, 2, 3}) {
    r.thread_count = threads;
    Render(r);
    EXPECT_EQ(RenderWorkerCount(), threads);
    int w, h, vn;
    EXPECT_EQ(FrontCopy(&w, &h, &vn), expected) << threads << " workers";
    EXPECT_EQ(w, 61);
    EXPECT_EQ(h, 47);
    EXPECT_EQ(vn, n);
  }
  RaycastRequest last;
  SnapshotViewState(&last, nullptr);
  EXPECT_EQ(last.thread_count, 3);
  EXPECT_EQ(last.camera_z_ang, 50.0f);
}

TEST_F(RenderJobTest, EveryRayModeMatchesTheReference) {
  PublishVolume(32, Blob);
  for (int mode : {0, 1, 2}) {
    RaycastRequest r = DefaultRequest(40, 40, 0.7f, 2);
    r.mode = mode;
    r.mode_value = 120;
    r.mode_depth = 6;
    r.prefilt_treshold = 10;
    r.prefilt_cutoff = 250;
    std::vector<int32_t> expected = ReferenceSums(r);
    NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 1000, 0);
    Render(r);
    EXPECT_EQ(FrontCopy(), expected) << "mode " << mode;
  }
}

TEST_F(RenderJobTest, ChangingTheThreadCountRebuildsThePoolAndKeepsTheImage) {
  PublishVolume(32, Blob);
  RaycastRequest r = DefaultRequest(50, 50, 0.5f, 4);
  Render(r);
  EXPECT_EQ(RenderWorkerCount(), 4);
  const std::vector<int32_t> four = FrontCopy();
  r.thread_count = 2;
  Render(r);
  EXPECT_EQ(RenderWorkerCount(), 2);
  EXPECT_EQ(FrontCopy(), four);
}

// The byte volume is filled again only when the volume or the pre-filter
// window changed. To see whether a render filled it, the volume's values are
// changed behind the render job's back (under a read-only hold, which does
// not count as a change): a render that skips the pre-filter pass still shows
// the old values.
TEST_F(RenderJobTest, PrefilterPassRunsOnlyWhenTheVolumeOrTheWindowChanged) {
  const int n = 24;
  auto other = [](int x, int y, int z) { return (x * 3 + y * 7 + z * 5) % 200 + 40; };
  auto change_silently = [&] {
    VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly);
    VoxelVolume& v = Volume();
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) v.table[z][y][x] = other(x, y, z);
  };
  enum class Change { kView, kWindow, kPublication, kWindowAndBack };
  struct Case {
    const char* name;
    Change change;
    bool shows_new_values;
  };
  const Case cases[] = {
      {"camera turned one degree", Change::kView, false},
      {"pre-filter cutoff changed", Change::kWindow, true},
      {"volume published again", Change::kPublication, true},
      {"window changed and changed back", Change::kWindowAndBack, true},
  };
  for (const Case& c : cases) {
    PublishVolume(n, Blob);
    const RaycastRequest first = DefaultRequest(37, 29, 0.6f, 2);
    Render(first);
    RaycastRequest next = first;
    if (c.change == Change::kView) next.camera_z_ang += 1.0f;
    if (c.change == Change::kWindow) next.prefilt_cutoff = 250;
    const std::vector<int32_t> old_sums = ReferenceSums(next);
    if (c.change == Change::kPublication) {
      PublishVolume(n, other);
    } else {
      change_silently();
    }
    if (c.change == Change::kWindowAndBack) {
      RaycastRequest other_window = first;
      other_window.prefilt_treshold = 5;
      Render(other_window);
    }
    std::vector<int32_t> expected = c.shows_new_values ? ReferenceSums(next) : old_sums;
    NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 1000, 0);
    Render(next);
    EXPECT_EQ(FrontCopy(), expected) << c.name;
  }
}

TEST_F(RenderJobTest, OnlyTheNewestOfTheRequestsMadeDuringARenderIsRendered) {
  PublishVolume(24, Blob);
  sink.Hold();  // the controller stays inside its first render cycle
  RaycastRequest r = DefaultRequest(30, 30, 0.5f);
  r.mode_value = 1;
  SubmitRequest(r);
  ASSERT_TRUE(sink.WaitDone(1));
  RaycastRequest seen;
  SnapshotViewState(&seen, nullptr);
  EXPECT_EQ(seen.mode_value, 1);
  r.mode_value = 2;
  SubmitRequest(r);
  r.mode_value = 3;
  SubmitRequest(r);
  sink.Release();
  ASSERT_TRUE(sink.WaitDone(2));
  SnapshotViewState(&seen, nullptr);
  EXPECT_EQ(seen.mode_value, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sink.done(), 2);
}

TEST_F(RenderJobTest, RequestWithoutAVolumeIsDroppedAndTheNextOneRenders) {
  UnpublishVolume();
  RaycastRequest r = DefaultRequest(20, 20, 0.5f);
  SubmitRequest(r);
  ASSERT_TRUE(sink.WaitDropped(1));
  EXPECT_EQ(sink.done(), 0);
  Rgb24Image image;
  image.Reset(3, 3, kRed);
  EXPECT_NE(ShowRaycast(&image, true, true), 0);  // nothing rendered yet
  EXPECT_EQ(image.Pixel(1, 1), kRed);
  // The volume lock was given back.
  EXPECT_FALSE(VolumeLockGuard(0).present());

  PublishVolume(16, Blob);
  Render(r);
  EXPECT_EQ(ShowRaycast(&image, false, false), 0);
  EXPECT_EQ(image.width, 20);
}

TEST_F(RenderJobTest, VolumeLockIsFreeAfterEveryRender) {
  PublishVolume(16, Blob);
  for (int threads : {1, 3}) {
    Render(DefaultRequest(20, 20, 0.5f, threads));
    EXPECT_TRUE(VolumeLockGuard(0).present());
  }
}

TEST_F(RenderJobTest, ByteVolumeAndBuffersFollowTheVolumeAndImageSizes) {
  PublishVolume(16, Blob);
  Render(DefaultRequest(30, 20, 0.5f, 2));
  int w, h, n;
  FrontCopy(&w, &h, &n);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(h, 20);

  PublishVolume(24, Blob);
  RaycastRequest r = DefaultRequest(17, 41, 0.5f, 2);
  std::vector<int32_t> expected = ReferenceSums(r);
  NormaliseRaycast(expected.data(), static_cast<int64_t>(expected.size()), 1000, 0);
  Render(r);
  EXPECT_EQ(FrontCopy(&w, &h, &n), expected);
  EXPECT_EQ(n, 24);
  EXPECT_EQ(w, 17);
  EXPECT_EQ(h, 41);
}

TEST_F(RenderJobTest, SaturationSettingsApplyToTheNextRender) {
  PublishVolume(16, [](int, int, int) { return 200; });
  RaycastRequest r = DefaultRequest(20, 20, 0.5f);
  SetPostFilterSaturation(1, 1);  // cap 256: every ray through the cube is white
  Render(r);
  std::vector<int32_t> img = FrontCopy();
  EXPECT_EQ(img[10 * 20 + 10], 255);
  SetPostFilterSaturation(100000, 1);  // a cap far above every sum: dim
  Render(r);
  img = FrontCopy();
  EXPECT_LT(img[10 * 20 + 10], 10);
  PostFilterSettings pf;
  SnapshotViewState(nullptr, &pf);
  EXPECT_EQ(pf.postfilt_saturation, 100000);
  EXPECT_EQ(pf.postfilt_saturation_fixed, 1);
}

TEST_F(RenderJobTest, StopWaitsForTheRenderInProgressAndFreesTheBuffers) {
  PublishVolume(16, Blob);
  sink.Hold();
  SubmitRequest(DefaultRequest(20, 20, 0.5f, 2));
  ASSERT_TRUE(sink.WaitDone(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopRenderJob(false);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(stopped.load());
  sink.Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(RenderWorkerCount(), 0);
  Rgb24Image image;
  EXPECT_NE(ShowRaycast(&image, false, false), 0);
  // A stopped job drops requests.
  SubmitRequest(DefaultRequest(20, 20, 0.5f));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sink.done(), 1);
  // And can be started again.
  ASSERT_EQ(StartRenderJob(&sink), 0);
  Render(DefaultRequest(20, 20, 0.5f));
  EXPECT_EQ(sink.done(), 2);
}

TEST_F(RenderJobTest, ImageSmallerThanOnePixelScaleIsBlack) {
  PublishVolume(16, [](int, int, int) { return 200; });
  Render(DefaultRequest(4, 4, 0.2f));  // S = trunc(0.8) = 0
  for (int32_t v : FrontCopy()) EXPECT_EQ(v, 0);
}

// Requests arrive while renders run, a processing job keeps publishing under
// the volume lock, display and snapshot calls run on this thread, and the job
// is stopped while a render may be running. Meant for the thread sanitizer.
TEST_F(RenderJobTest, RequestsPublicationsAndStopsWhileRendering) {
  const int n = 24;
  PublishVolume(n, Blob);
  std::atomic<bool> quit{false};
  std::thread publisher([&] {
    int round = 0;
    while (!quit.load()) {
      {
        VolumeLockGuard lock(0);
        const int size = (round % 3 == 2) ? 20 : n;
        ASSERT_EQ(ResizeVolume(size), 0);
        VoxelVolume& v = Volume();
        for (int64_t i = 0; i < static_cast<int64_t>(size) * size * size; ++i) {
          v.data[i] = static_cast<int32_t>((i * 13 + round) % 257);
        }
      }
      ++round;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Rgb24Image image;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int i = 0; i < 30; ++i) {
      RaycastRequest r = DefaultRequest(20 + i % 5, 24, 0.5f, 1 + i % 3);
      r.camera_z_ang = static_cast<float>(i * 12);
      r.mode = i % 3;
      r.mode_value = 50;
      r.mode_depth = 4;
      SubmitRequest(r);
      if (i % 4 == 0) (void)ShowRaycast(&image, true, true);
      if (i % 7 == 0) SetPostFilterGamma(1.0 + (i % 3));
      if (i % 5 == 0) {
        RaycastRequest snap;
        PostFilterSettings pf;
        SnapshotViewState(&snap, &pf);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    StopRenderJob(false);  // possibly in the middle of a render
    EXPECT_EQ(RenderWorkerCount(), 0);
    ASSERT_EQ(StartRenderJob(&sink), 0);
  }
  Render(DefaultRequest(20, 20, 0.5f, 2));
  quit = true;
  publisher.join();
  // The volume lock was handed back (otherwise this would never return).
  { VolumeLockGuard lock(0); }
}

}  // namespace
}  // namespace varnock
