/*
 * Checks how a voxel volume becomes a numbered series of 8-bit bitmaps and which events are posted
 * on the way. The tests fill the engine's shared volume, run the export into a temporary folder,
 * then read back the files and the recorded events. A voxel value has the threshold subtracted, is
 * multiplied by a fixed-point scale with 12 fractional bits, is held at 255 and then goes through
 * the gamma table. Volume, threshold and gamma are engine-wide state, so they are set before the
 * export call and reset around each test.
 */
#include "engine/export_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "engine/volume.h"
#include "platform/bmp.h"
#include "platform/files.h"
#include "setup/slice_state.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

// Reads the table for the gamma in force at the time of the call, so set the gamma first. i must
// lie in 0..255.
uint8_t GammaEntry(int i) {
  uint8_t table[256];
  CopySliceGammaTable(table);
  return table[i];
}

using testing::EventRecorder;
using testing::TempDir;

class ExportJobTest : public ::testing::Test {
 protected:
  // Several tests count on threshold 0 and gamma 1 without setting them, so slider values left by
  // an earlier test would change their pixels.
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }
  // An n^3 volume whose voxel (x, y, z) holds value(x, y, z).
  template <typename F>
  static void MakeVolume(int n, F value) {
    // Held while the volume is resized and filled, and released on return, before the caller
    // starts the export.
    VolumeLockGuard lock(0);
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(ResizeVolume(0), 0);
    ASSERT_EQ(ResizeVolume(n), 0);
    for (int z = 0; z < n; ++z) {
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) Volume().table[z][y][x] = value(x, y, z);
      }
    }
  }
  static IntensityImage Read(const std::string& path) {
    IntensityImage image;
    EXPECT_EQ(ReadBmpIntensity(path, &image), BmpError::kNone) << path;
    return image;
  }
};

TEST_F(ExportJobTest, WritesOneGreySliceperPlaneTopPlaneFirst) {
  TempDir dir;
  // Values 0..63 distinct per voxel, well below the top of the range.
  MakeVolume(4, [](int x, int y, int z) { return x + 4 * y + 16 * z; });
  EventRecorder events;
  const std::string prefix = dir.File("vol");
  ASSERT_EQ(ExportVolumeJob(prefix), 0);
  for (int k = 0; k < 4; ++k) {
    const IntensityImage image = Read(prefix + "_00" + std::to_string(k + 1) + ".bmp");
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 4);
    EXPECT_EQ(image.bits_per_pixel, 8);
    const int z = 3 - k;  // file 001 holds the plane z = N-1
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        // Image row r holds y = r, with no vertical flip. The first pixel of file 001 is voxel (0,
        // 0, 3) = 48, and (48 * 4112) >> 12 = 48.
        const int v = c + 4 * r + 16 * z;
        EXPECT_EQ(image.pixels[static_cast<size_t>(r * 4 + c)], (v * 4112) >> 12);
      }
    }
  }
  EXPECT_FALSE(FileExists(prefix + "_005.bmp"));
  // The palette is a plain grey ramp.
  std::string bytes;
  ASSERT_EQ(ReadWholeFile(prefix + "_001.bmp", &bytes), 0);
  // 54 bytes of headers, then 256 palette entries of 4 bytes. Stopping here on a short file keeps
  // the indexing below in range.
  ASSERT_GE(bytes.size(), 54u + 1024u);
  for (int i = 0; i < 256; ++i) {
    for (int channel = 0; channel < 3; ++channel) {
      // The cast matters where char is signed: entries from 128 up would otherwise compare as
      // negative numbers.
      ASSERT_EQ(static_cast<uint8_t>(bytes[54 + 4 * i + channel]), i) << i;
    }
  }
  // Progress after every file, 100 % on the last; ExportDone 0 last of all.
  const std::vector<std::string> statuses = events.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], " Exporting volume ...  25%  (vol_001.bmp)");
  EXPECT_EQ(statuses[3], " Exporting volume ... 100%  (vol_004.bmp)");
  EXPECT_EQ(events.events().back(), std::make_pair(ExportDone, 0));
}

TEST_F(ExportJobTest, ThresholdAndGammaAreBakedIntoThePixels) {
  struct Case {
    int threshold;
    double gamma;
    int value;
    int index;  // before the gamma table
  };
  // The scales quoted below equal 4112 * 255 / (255 - threshold), rounded: 6764.9 gives 6765 for
  // threshold 100, and 8191.9 gives 8192 for 127.
  const Case cases[] = {
      {0, 1.0, 255, 255},                       // (255 * 4112) >> 12
      {0, 1.0, 256, 255},                       // 257 would wrap to 1: held at 255
      {0, 1.0, 128, 128},   {100, 1.0, 99, 0},  // below the threshold
      {100, 1.0, 200, 165},                     // (100 * 6765) >> 12
      {127, 1.0, 255, 255},                     // (128 * 8192) >> 12 = 256: held at 255, not black
      {127, 1.0, 191, 128}, {0, 2.0, 64, 64},
  };
  for (const Case& c : cases) {
    // A new folder per case, so a bitmap from the previous case cannot be read by mistake.
    TempDir dir;
    SetSliceThreshold(c.threshold);
    SetSliceGamma(c.gamma);
    MakeVolume(2, [&c](int, int, int) { return c.value; });
    ASSERT_EQ(ExportVolumeJob(dir.File("t")), 0);
    const IntensityImage image = Read(dir.File("t_001.bmp"));
    // Taken from the live table, so this checks the index only; the fixed value after the loop
    // checks the table itself.
    const int expected = GammaEntry(c.index);
    EXPECT_EQ(image.pixels[0], expected) << "T " << c.threshold << ", v " << c.value;
  }
  // Gamma 2 brightens: G[64] = trunc(sqrt(64 / 255) * 255 + 0.5) = 128.
  SetSliceGamma(2.0);
  EXPECT_EQ(GammaEntry(64), 128);
}

// Moves the threshold and gamma sliders once the first file is written.
class MoveSlidersAfterFirstFile : public EventRecorder {
 public:
  void Post(JobEvent event, int value) override {
    EventRecorder::Post(event, value);
    // The base class has already recorded the event, so last_status() is the current one. The
    // sliders move inside the job's own Post call, which places the change between files 1 and 2
    // without any timing.
    if (event == StatusChanged && !moved_ && last_status().find("_001.bmp") != std::string::npos) {
      moved_ = true;
      SetSliceThreshold(100);
      SetSliceGamma(2.0);
    }
  }

 private:
  bool moved_ = false;
};

TEST_F(ExportJobTest, SlidersMovedDuringTheExportChangeTheLaterFiles) {
  TempDir dir;
  // Two planes give one file before the change and one after. Had the scale been taken again for
  // file 2, its index would be (100 * 6765) >> 12 = 165 and its pixel 205, not 160.
  MakeVolume(2, [](int, int, int) { return 200; });
  MoveSlidersAfterFirstFile events;
  ASSERT_EQ(ExportVolumeJob(dir.File("m")), 0);
  // File 1: T 0, fo 4112, gamma 1: (200 * 4112) >> 12 = 200.
  EXPECT_EQ(Read(dir.File("m_001.bmp")).pixels[0], 200);
  // File 2: the new threshold with the scale taken at the start,
  // (100 * 4112) >> 12 = 100, through the new table:
  // trunc(sqrt(100 / 255) * 255 + 0.5) = 160.
  EXPECT_EQ(Read(dir.File("m_002.bmp")).pixels[0], 160);
}

TEST_F(ExportJobTest, NoVolumeWritesNothing) {
  TempDir dir;
  {
    // The inner block releases the lock before the export runs.
    VolumeLockGuard lock(0);
    (void)ResizeVolume(0);
  }
  EventRecorder events;
  EXPECT_EQ(ExportVolumeJob(dir.File("none")), 0);
  EXPECT_FALSE(FileExists(dir.File("none_001.bmp")));
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0], std::make_pair(ExportDone, 0));
}

TEST_F(ExportJobTest, ExistingFilesAreOverwritten) {
  TempDir dir;
  // The old content does not parse as a bitmap, so reading a width of 3 proves it was replaced.
  dir.Write("old_001.bmp", "not a bitmap");
  MakeVolume(3, [](int, int, int) { return 10; });
  ASSERT_EQ(ExportVolumeJob(dir.File("old")), 0);
  EXPECT_EQ(Read(dir.File("old_001.bmp")).width, 3);
}

TEST_F(ExportJobTest, AStopCheckEndsTheExportBeforeTheNextFileKeepingTheWrittenOnes) {
  TempDir dir;
  MakeVolume(4, [](int x, int y, int z) { return x + y + z; });
  EventRecorder events;
  const std::string prefix = dir.File("vol");
  std::vector<int> asked;
  // The check is asked before each file with the number written so far. Answering true at 2 of 4
  // leaves two files, and the stop still counts as success: result 0 and a single ExportDone 0.
  ASSERT_EQ(ExportVolumeUntil(prefix,
                              [&](int files_written) {
                                asked.push_back(files_written);
                                return files_written == 2;
                              }),
            0);
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(FileExists(prefix + "_001.bmp"));
  EXPECT_TRUE(FileExists(prefix + "_002.bmp"));
  EXPECT_FALSE(FileExists(prefix + "_003.bmp"));
  EXPECT_EQ(events.events().back(), std::make_pair(ExportDone, 0));
  EXPECT_EQ(events.count(ExportDone), 1);
}

TEST_F(ExportJobTest, AFileThatCannotBeWrittenEndsTheJobWithFailure) {
  TempDir dir;
  MakeVolume(3, [](int, int, int) { return 10; });
  EventRecorder events;
  // The job does not create the folder. It gives up at the first file, and the status names that
  // file without its path.
  EXPECT_EQ(ExportVolumeJob(dir.File("missing-folder/vol")), 1);
  EXPECT_EQ(events.last_status(), " Exporting volume failed! Cannot write vol_001.bmp");
  EXPECT_EQ(events.events().back(), std::make_pair(ExportDone, 1));
  EXPECT_EQ(events.count(ExportDone), 1);
  EXPECT_FALSE(FileExists(dir.File("missing-folder/vol_002.bmp")));
}

TEST_F(ExportJobTest, NumbersHaveAtLeastThreeDigits) {
  TempDir dir;
  // Twelve planes take the numbering from one digit to two, and the largest value, 11 * 20 = 220,
  // still fits the grey range.
  MakeVolume(12, [](int x, int, int) { return x * 20; });
  EventRecorder events;
  ASSERT_EQ(ExportVolumeJob(dir.File("s")), 0);
  EXPECT_TRUE(FileExists(dir.File("s_001.bmp")));
  EXPECT_TRUE(FileExists(dir.File("s_012.bmp")));
  EXPECT_FALSE(FileExists(dir.File("s_013.bmp")));
  EXPECT_EQ(events.last_status(), " Exporting volume ... 100%  (s_012.bmp)");
}

}  // namespace
}  // namespace varnock
