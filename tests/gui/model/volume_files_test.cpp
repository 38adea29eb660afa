// Volume files in the desktop program: the name an export writes, which
// commands are offered, and the two jobs on real files: opening each format
// (and refusing what the window cannot show, changing nothing), exporting
// each format with the values read back equal, STOP, and a failed write that
// leaves the older file.
#include "gui/model/volume_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "engine/fdk_job.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::EventRecorder;
using testing::ReadBytes;
using testing::ScriptedAsker;
using testing::TempDir;

TEST(VolumeExportNameTest, AVolumeExtensionStaysAnyOtherNameGetsTheSelectedFilters) {
  struct Case {
    const char* chosen;
    int filter;
    const char* written;
  } cases[] = {
      {"/d/head", 0, "/d/head.nrrd"},
      {"/d/head", 1, "/d/head.mha"},
      {"/d/head", 2, "/d/head.tif"},
      {"/d/head", 3, "/d/head.raw"},
      {"/d/head.MHA", 0, "/d/head.MHA"},  // the name's own format wins
      {"/d/head.tiff", 3, "/d/head.tiff"},
      {"/d/head.raw", 1, "/d/head.raw"},
      {"/d/head.v2", 0, "/d/head.v2.nrrd"},
      {"/d.x/head", 1, "/d.x/head.mha"},  // a dot in the folder is no extension
      {"/d/head", 9, "/d/head.raw"},      // held to the last filter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeExportName(c.chosen, c.filter), c.written) << c.chosen << " " << c.filter;
    // Whatever was written, its format is the one the name says.
    EXPECT_EQ(VolumeFormatFromPath(c.written),
              VolumeFormatFromPath(VolumeExportName(c.written, 0)));
  }
}

TEST(CommandStatesTest, ExportNeedsAVolumeAndNoJobProjectionsNeedNoVolumeFromAFile) {
  struct Case {
    bool present, running, from_file;
    CommandStates states;
  } cases[] = {
      {false, false, false, {false, true, true}},  // at start
      {true, false, false, {true, true, true}},    // after processing
      {true, true, false, {false, false, true}},   // while a job runs
      {true, false, true, {true, true, false}},    // a volume opened from a file
      {false, false, true, {false, true, false}},  // the open lost its volume
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandStatesFor(c.present, c.running, c.from_file), c.states)
        << c.present << c.running << c.from_file;
  }
}

class VolumeFileJobTest : public testing::EngineStateTest {
 protected:
  // A published volume of edge n with values (x + 3y + 5z) mod 257.
  static void PublishPattern(int n) {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(n), 0);
    int32_t* v = Volume().data.get();
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) v[(z * n + y) * n + x] = (x + 3 * y + 5 * z) % 257;
  }
  static std::vector<int32_t> PublishedValues() {
    VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly);
    const VoxelVolume& volume = Volume();
    const size_t count = static_cast<size_t>(volume.size) * volume.size * volume.size;
    return std::vector<int32_t>(volume.data.get(), volume.data.get() + count);
  }
  static int PublishedSize() {
    VolumeLockGuard lock(0, VolumeLockGuard::kAlways, VolumeLockGuard::kReadOnly);
    return Volume().size;
  }

  TempDir dir_;
  EventRecorder events_;
  ScriptedAsker asker_{false};
};

TEST_F(VolumeFileJobTest, EachFormatExportsAndOpensBackEqual) {
  PublishPattern(12);
  const std::vector<int32_t> expected = PublishedValues();
  for (const char* name : {"v.nrrd", "v.mha", "v.tif", "v.raw"}) {
    const std::string path = dir_.File(name);
    PublishPattern(12);
    VolumeJobOutcome exported;
    ASSERT_EQ(ExportVolumeFileJob(path, 6.0f, &exported), kVolumeJobDone) << exported.message;
    EXPECT_EQ(events_.last_status(), std::string(" Volume exported! ") + name);

    // The file is what `reconstruct --out` writes for the same volume.
    const std::string same = dir_.File(std::string("same_") + name);
    std::string error;
    ASSERT_EQ(WritePublishedVolume(same, 6.0f, &error), 0) << error;
    EXPECT_EQ(ReadBytes(path), ReadBytes(same)) << name;

    {
      VolumeLockGuard lock(0);
      ASSERT_EQ(ResizeVolume(0), 0);
    }
    VolumeJobOutcome opened;
    ASSERT_EQ(OpenVolumeJob(path, &opened), kVolumeJobDone) << opened.message;
    EXPECT_EQ(PublishedValues(), expected) << name;
    EXPECT_EQ(opened.edge, 12);
    EXPECT_TRUE(opened.scan_closed);
    if (VolumeFormatFromPath(path) != VolumeFormat::kRaw) {
      EXPECT_FLOAT_EQ(opened.voxel_side, 6.0f) << name;  // the spacing came back
    }
    EXPECT_EQ(events_.last_status(), std::string(" Volume loaded! ") + name);
  }
  // Both jobs posted their done events, with their results, last.
  EXPECT_EQ(events_.count(VolumeExportDone), 4);
  EXPECT_EQ(events_.count(VolumeOpenDone), 4);
  EXPECT_EQ(events_.events().back(), std::make_pair(VolumeOpenDone, 0));
}

TEST_F(VolumeFileJobTest, AFloatVolumeKeepsItsValuesThroughOpenAndExport) {
  VolumeInfo info;
  info.format = VolumeFormat::kNrrd;
  info.type = VoxelType::kFloat32;
  info.size[0] = info.size[1] = info.size[2] = 8;
  std::vector<float> values(512);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i) - 1.5f;
  ASSERT_EQ(WriteVolumeFile(dir_.File("f.nrrd"), info, values.data()), 0);
  VolumeJobOutcome outcome;
  ASSERT_EQ(OpenVolumeJob(dir_.File("f.nrrd"), &outcome), kVolumeJobDone) << outcome.message;
  ASSERT_EQ(ExportVolumeFileJob(dir_.File("g.mha"), outcome.voxel_side, &outcome), kVolumeJobDone);
  VolumeData back;
  ASSERT_EQ(ReadVolumeFile(dir_.File("g.mha"), &back), 0);
  EXPECT_EQ(back.info.type, VoxelType::kFloat32);
  EXPECT_EQ(back.float32, values);
  EXPECT_DOUBLE_EQ(back.info.spacing[0], 1.0);
}

TEST_F(VolumeFileJobTest, AFileTheWindowCannotShowChangesNothing) {
  // A sparse raw file of 401^3 values: refused from its size, never read.
  const std::string large = dir_.File("large.raw");
  dir_.Write("large.raw", "");
  std::filesystem::resize_file(large, uint64_t{401} * 401 * 401 * 4);
  VolumeInfo flat;
  flat.format = VolumeFormat::kNrrd;
  flat.size[0] = flat.size[1] = 8;
  flat.size[2] = 4;
  const std::vector<int32_t> zeros(256, 0);
  ASSERT_EQ(WriteVolumeFile(dir_.File("flat.nrrd"), flat, zeros.data()), 0);
  dir_.Write("short.raw", std::string(100, '\0'));
  dir_.Write("bad.nrrd", "NRRD0004\ntype: int32\n");

  struct Case {
    std::string path;
    const char* reason;  // a part of the message
  } cases[] = {
      {large, "the volume is 401 x 401 x 401 voxels; the largest volume is 400 x 400 x 400"},
      {dir_.File("flat.nrrd"), "the volume is 8 x 8 x 4 voxels, not a cube"},
      {dir_.File("short.raw"), "short.raw"},
      {dir_.File("bad.nrrd"), "bad.nrrd"},
      {dir_.File("missing.nrrd"), "missing.nrrd"},
  };
  PublishPattern(10);
  GetEngineData().setup.setup_file = "/scans/head.ini";
  for (const Case& c : cases) {
    VolumeJobOutcome outcome;
    EXPECT_EQ(OpenVolumeJob(c.path, &outcome), kVolumeJobFailed) << c.path;
    EXPECT_NE(outcome.message.find("Opening the volume failed!\n" + c.path + "\n"),
              std::string::npos)
        << outcome.message;
    EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    EXPECT_FALSE(outcome.scan_closed);
    EXPECT_EQ(events_.last_status().rfind(" Opening volume failed! ", 0), 0u);
    EXPECT_EQ(events_.events().back(), std::make_pair(VolumeOpenDone, 1));
  }
  EXPECT_EQ(PublishedSize(), 10);
  PublishPattern(10);
  EXPECT_EQ(GetEngineData().setup.setup_file, "/scans/head.ini");
  EXPECT_TRUE(asker_.questions.empty());  // the scan was never closed
}

TEST_F(VolumeFileJobTest, StopEndsBothJobsWithNothingChanged) {
  PublishPattern(16);
  const std::vector<int32_t> before = PublishedValues();
  const std::string old_file = dir_.Write("v.nrrd", "older file");
  std::string error;
  ASSERT_EQ(WritePublishedVolume(dir_.File("w.nrrd"), 5.0f, &error), 0) << error;
  RequestStop();
  VolumeJobOutcome outcome;
  EXPECT_EQ(ExportVolumeFileJob(old_file, 5.0f, &outcome), kVolumeJobStopped);
  EXPECT_EQ(ReadBytes(old_file), "older file");
  EXPECT_EQ(events_.last_status(), " Exporting volume stopped! Nothing was written.");
  EXPECT_EQ(OpenVolumeJob(dir_.File("w.nrrd"), &outcome), kVolumeJobStopped);
  EXPECT_EQ(events_.last_status(), " Opening volume stopped! Nothing was changed.");
  EXPECT_FALSE(outcome.scan_closed);
  EXPECT_EQ(PublishedValues(), before);
  EXPECT_TRUE(outcome.message.empty());
}

TEST_F(VolumeFileJobTest, AFailedExportSaysWhyAndKeepsTheOlderFile) {
  PublishPattern(8);
  VolumeJobOutcome outcome;
  // A folder is in the way of the file.
  std::filesystem::create_directory(dir_.File("taken.nrrd"));
  EXPECT_EQ(ExportVolumeFileJob(dir_.File("taken.nrrd"), 5.0f, &outcome), kVolumeJobFailed);
  EXPECT_EQ(
      outcome.message.rfind("Exporting the volume failed!\n" + dir_.File("taken.nrrd") + "\n", 0),
      0u)
      << outcome.message;
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("taken.nrrd")));
  EXPECT_EQ(events_.events().back(), std::make_pair(VolumeExportDone, 1));
  // Without a volume there is nothing to write.
  {
    VolumeLockGuard lock(0);
    ASSERT_EQ(ResizeVolume(0), 0);
  }
  const std::string old_file = dir_.Write("old.mha", "older file");
  EXPECT_EQ(ExportVolumeFileJob(old_file, 5.0f, &outcome), kVolumeJobFailed);
  EXPECT_NE(outcome.message.find("no volume to write"), std::string::npos);
  EXPECT_EQ(ReadBytes(old_file), "older file");
}

}  // namespace
}  // namespace varnock
