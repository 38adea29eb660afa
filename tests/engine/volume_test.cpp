#include "engine/volume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <vector>

// Huge requests must come back as failed allocations, also under the
// sanitizers' allocators.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace varnock {
namespace {

class VolumeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearVolume(); }
  void TearDown() override { ClearVolume(); }
  static void ClearVolume() {
    VolumeLockGuard lock(0);
    (void)ResizeVolume(0);
  }
};

// Takes the token on another thread; true when that succeeded within 30
// seconds (the token is then released again). Generous: a free token is
// taken at once, but a loaded machine may be slow to start the thread.
bool TokenIsFree() {
  auto taken = std::async(std::launch::async, [] {
    (void)LockVolume(1);
    return true;
  });
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    UnlockVolume();  // let the waiting thread finish
    taken.get();
    UnlockVolume();
    return false;
  }
  taken.get();
  UnlockVolume();
  return true;
}

struct NormaliseCase {
  const char* name;
  std::vector<int32_t> in;
  int32_t min_start;
  std::vector<int32_t> out;
};

TEST(NormaliseValues, WorkedExamples) {
  const int32_t kStart = 1 << 30;
  const NormaliseCase cases[] = {
      {"constant array gives zeros", {5, 5, 5}, kStart, {0, 0, 0}},
      {"power-of-two range reaches 256", {0, 4096}, kStart, {0, 256}},
      {"other ranges top out at 255", {0, 1000}, kStart, {0, 255}},
      {"negative values", {-100, 0, 100}, kStart, {0, 127, 255}},
      {"range above 4096 uses the 2^28 factor", {0, 5000, 8192}, kStart, {0, 156, 256}},
      // 2^20 exceeds 524288: everything is shifted right by 8 first ({0, 4096}).
      {"wide range is shifted first", {0, 1 << 20}, kStart, {0, 256}},
      {"shifted range then scaled", {0, 300000, 600000}, kStart, {0, 127, 255}},
      {"whole 32-bit range", {INT32_MIN, 0, INT32_MAX}, kStart, {0, 128, 255}},
      // Every value above min_start: min stays at min_start.
      {"min stays at min_start", {10, 20}, 0, {127, 255}},
      // Every value below -2^30: max stays at -2^30.
      {"max stays at -2^30", {-(1 << 30) - 100, -(1 << 30) - 50}, kStart, {0, 127}},
      // max + 256 past the top of the 32-bit range must not overflow.
      {"constant at the top of the range", {INT32_MAX, INT32_MAX}, INT32_MAX, {0, 0}},
  };
  for (const NormaliseCase& c : cases) {
    std::vector<int32_t> values = c.in;
    NormaliseValues(values.data(), static_cast<int64_t>(values.size()), c.min_start);
    EXPECT_EQ(values, c.out) << c.name;
  }
}

TEST(NormaliseValues, NoValuesIsANoOp) {
  int32_t untouched = 1234;
  // min_start far below -2^30 would ask for shifting forever without values.
  NormaliseValues(&untouched, 0, INT32_MIN);
  NormaliseVolume(&untouched, 0);
  EXPECT_EQ(untouched, 1234);
}

TEST(NormaliseValues, ResultStaysWithin0To256) {
  std::vector<int32_t> values;
  uint32_t state = 12345;
  for (int i = 0; i < 10000; ++i) {
    state = state * 1664525u + 1013904223u;
    values.push_back(static_cast<int32_t>(state));
  }
  NormaliseVolume(values.data(), static_cast<int64_t>(values.size()));
  for (int32_t v : values) {
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 256);
  }
}

TEST(AddValues, AddsWithWrapAround) {
  std::vector<int32_t> dst = {1, INT32_MAX, -5};
  const std::vector<int32_t> src = {2, 1, INT32_MIN};
  AddValues(dst.data(), src.data(), 3);
  EXPECT_EQ(dst, (std::vector<int32_t>{3, INT32_MIN, INT32_MAX - 4}));
}

TEST(SumValues, SumsWithWrapAround) {
  const std::vector<int32_t> values = {INT32_MAX, 1, 5};
  EXPECT_EQ(SumValues(values.data(), 3), INT32_MIN + 5);
  EXPECT_EQ(SumValues(values.data() + 1, 2), 6);
}

TEST_F(VolumeStoreTest, NoVolumeBeforeProcessingAndTheTokenStaysFree) {
  EXPECT_FALSE(LockVolumeIfPresent(5));
  EXPECT_TRUE(TokenIsFree());
}

TEST_F(VolumeStoreTest, ResizeBuildsThePlaneAndRowTable) {
  ASSERT_FALSE(LockVolume(0));
  ASSERT_EQ(ResizeVolume(5), 0);
  UnlockVolume();
  ASSERT_TRUE(LockVolumeIfPresent(5));
  VoxelVolume& volume = Volume();
  EXPECT_EQ(volume.size, 5);
  for (int z = 0; z < 5; ++z) {
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        ASSERT_EQ(&volume.table[z][y][x], volume.data.get() + (z * 5 + y) * 5 + x);
      }
    }
  }
  UnlockVolume();
}

TEST_F(VolumeStoreTest, SameSizeKeepsTheValuesAndZeroReleasesEverything) {
  (void)LockVolume(0);
  ASSERT_EQ(ResizeVolume(4), 0);
  for (int i = 0; i < 64; ++i) Volume().data[i] = i * 3;
  EXPECT_EQ(ResizeVolume(4), 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Volume().data[i], i * 3);
  EXPECT_EQ(ResizeVolume(0), 0);
  EXPECT_EQ(Volume().size, 0);
  EXPECT_EQ(Volume().data, nullptr);
  EXPECT_EQ(Volume().table.planes(), nullptr);
  UnlockVolume();
  EXPECT_FALSE(LockVolumeIfPresent(0));
}

// Caches of values derived from the volume rely on the generation: every
// hold that may have written moves it on, a read-only hold does not.
TEST_F(VolumeStoreTest, GenerationMovesOnAfterEveryHoldThatMayHaveWritten) {
  {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(4), 0);
  }
  const uint64_t published = VolumeGeneration();
  { VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent, VolumeLockGuard::kReadOnly); }
  { VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly); }
  EXPECT_EQ(VolumeGeneration(), published);
  { VolumeLockGuard lock(0); }
  const uint64_t rewritten = VolumeGeneration();
  EXPECT_NE(rewritten, published);
  (void)LockVolume(0);
  UnlockVolume();
  EXPECT_NE(VolumeGeneration(), rewritten);
}

TEST_F(VolumeStoreTest, FailedResizeLeavesNoVolume) {
  (void)LockVolume(0);
  ASSERT_EQ(ResizeVolume(8), 0);
  // 2^20 voxels along each edge cannot be held.
  EXPECT_EQ(ResizeVolume(1 << 20), 1);
  EXPECT_EQ(Volume().size, 0);
  EXPECT_EQ(Volume().data, nullptr);
  UnlockVolume();
  EXPECT_FALSE(LockVolumeIfPresent(5));
  EXPECT_TRUE(TokenIsFree());
}

TEST_F(VolumeStoreTest, ATakenTokenMakesOthersWaitUntilReleased) {
  (void)LockVolume(0);
  EXPECT_EQ(ResizeVolume(4), 0);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    const bool present = LockVolumeIfPresent(1);
    got = true;
    if (present) UnlockVolume();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  UnlockVolume();
  reader.join();
  EXPECT_TRUE(got.load());
}

// A guard taken in a function hands the lock back on every way out.
bool PresentAndLeaveEarly(VolumeLockGuard::Mode mode) {
  VolumeLockGuard lock(0, mode);
  if (lock.present()) return true;
  return false;
}

TEST_F(VolumeStoreTest, TheGuardHandsTheLockBackOnEveryReturn) {
  EXPECT_FALSE(PresentAndLeaveEarly(VolumeLockGuard::kAlways));
  EXPECT_TRUE(TokenIsFree());
  {
    VolumeLockGuard lock(0);
    EXPECT_TRUE(lock.held());
    ASSERT_EQ(ResizeVolume(4), 0);
  }
  EXPECT_TRUE(PresentAndLeaveEarly(VolumeLockGuard::kAlways));
  EXPECT_TRUE(PresentAndLeaveEarly(VolumeLockGuard::kIfPresent));
  EXPECT_TRUE(TokenIsFree());
}

TEST_F(VolumeStoreTest, IfPresentHoldsNothingWithoutAVolume) {
  VolumeLockGuard lock(0, VolumeLockGuard::kIfPresent);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.present());
  EXPECT_TRUE(TokenIsFree());
}

TEST_F(VolumeStoreTest, AnotherThreadMayHandTheLockBackEarly) {
  VolumeLockGuard lock(0);
  std::thread([&] { lock.Release(); }).join();
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(TokenIsFree());
}

}  // namespace
}  // namespace varnock
