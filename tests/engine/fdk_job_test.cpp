// The FDK method as a processing job, the float volume beside the display
// volume, and the volume files: a scan of 16-bit TIFF intensities with flat
// and dark fields from loading to the files and back.
#include "engine/fdk_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/job_control.h"
#include "core/test_hooks.h"
#include "engine/backprojection.h"
#include "engine/fdk.h"
#include "engine/phantom.h"
#include "engine/process_job.h"
#include "engine/volume.h"
#include "engine/volume_io.h"
#include "platform/volume_file.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using testing::EventRecorder;
using testing::TempDir;

// Presses STOP when the first progress text past 0 % arrives: the job then
// ends after its first round.
class StopAfterFirstRound : public EventRecorder {
 public:
  // The base class records the event first, so that last_status() is read only after this post has
  // been taken in. The percentage is then parsed out of that text, and RequestStop() is called
  // from inside the job's own progress report.
  void Post(JobEvent event, int value) override {
    EventRecorder::Post(event, value);
    const std::string status = last_status();
    // The prefix " Processing ... " is 16 characters long, so substr(16, 3) holds the percentage.
    // The test for "%  (" has to stand before std::stoi: the final text goes on with "done (", on
    // which std::stoi would throw. A text at 0 % does not trigger the stop.
    if (event == StatusChanged && status.rfind(" Processing ... ", 0) == 0 &&
        status.find("%  (") != std::string::npos && std::stoi(status.substr(16, 3)) > 0) {
      RequestStop();
    }
  }
};

// Compares the threaded job with a reconstruction on the calling thread. InstallScan fills the
// global engine data, Reference computes the expected floats from them, Run starts the job on the
// same data, and Take copies out what was published. The helpers share nothing but that global
// state, so a test changes the setup after InstallScan and before both Reference and Run.
class FdkJobTest : public testing::EngineStateTest {
 protected:
  // count projections of a bright off-centre disc, 24x20 pixels, over a full
  // turn, for a 32^3 volume by the FDK method.
  static void InstallScan(int count) {
    // The disc's centre moves with the projection number through x = 10, 11, 12, so neighbouring
    // projections differ: projection 4 has it at x = 11, y = 9. Pixels in the disc are 200, the
    // background varies from 10 to 14.
    InstallProjections(count, 24, 20, [](int p, int x, int y) {
      const int dx = x - 10 - p % 3, dy = y - 9;
      return static_cast<uint8_t>(dx * dx + dy * dy < 30 ? 200 : 10 + (x * 7 + y) % 5);
    });
    BackprojectionSetup& setup = GetEngineData().setup;
    setup.vol_size = 32;
    // The step follows from the count, so the projections always fill exactly one turn: 40 give 9
    // degrees, 36 give 10. A count of zero is not allowed. A test that wants a short scan
    // overwrites the step afterwards.
    setup.angle_step = 360.0f / static_cast<float>(count);
    setup.angle_max = 360.0f;
    // 1 selects the FDK method; tests that need the other mode set this back to 0 after installing
    // the scan.
    setup.method = 1;
    setup.fdk_window = 3;  // Hamming
    setup.fdk_cutoff = 0.9f;
  }

  // ReconstructFdk on the calling thread, from the 8-bit originals; the
  // projections from `used` on are taken as zero (they add nothing).
  static std::vector<float> Reference(const BackprojectionSetup& setup, int used = 1 << 30) {
    // Reads the scan that is installed now, so it has to run before a job that gives the scan
    // back.
    const ProjectionSet& set = GetEngineData().projections;
    const size_t pixels = static_cast<size_t>(set.width) * set.height;
    // The vector starts at zero, which is what leaves the projections from `used` on empty. The
    // default of 1 << 30 lies far above the scan sizes here, so std::min then picks the whole set.
    std::vector<float> projections(pixels * static_cast<size_t>(set.count));
    for (int i = 0; i < std::min(set.count, used); ++i) {
      for (size_t j = 0; j < pixels; ++j) projections[pixels * i + j] = set.original_image[i][j];
    }
    // Window and cutoff come from the same setup as the job's, since a byte comparison would fail
    // on any difference in the filter.
    FdkFilterOptions options;
    options.window = static_cast<FdkWindow>(setup.fdk_window);
    options.cutoff = setup.fdk_cutoff;
    std::vector<float> volume;
    std::string error;
    // The full set.count is passed even when only the first `used` projections hold data, so the
    // angles and weights are still those of the complete scan.
    EXPECT_EQ(ReconstructFdk(setup, projections.data(), set.count, set.width, set.height,
                             setup.vol_size, options, &volume, &error),
              0)
        << error;
    return volume;
  }

  // The job takes no scan or setup as an argument: it works on the engine data as they stand at
  // the call. The result is 0 for success and 1 for failure.
  static int Run(int threads, int update_ms = 0) {
    ProcessJobParams params;
    params.thread_count = threads;
    params.update_period_ms = update_ms;
    return ProcessJob(params);
  }

  // Copies, not references, so a test can go on comparing them after the lock is gone and after a
  // later run has replaced the published volumes.
  struct Published {
    std::vector<float> real;
    std::vector<int32_t> display;
  };
  static Published Take() {
    // One lock spans both copies, so the float and the display values belong to the same
    // publication. Callers must not hold the lock themselves when they call this.
    VolumeLockGuard lock(0);
    const VoxelVolume& volume = Volume();
    const size_t count = static_cast<size_t>(volume.size) * volume.size * volume.size;
    Published p;
    p.real = PublishedRealVolume().values;
    // Without a published display volume the vector stays empty, and a size check in the test then
    // reports it.
    if (volume.data) p.display.assign(volume.data.get(), volume.data.get() + count);
    return p;
  }
};

TEST_F(FdkJobTest, GivesTheOneThreadReconstructionWithAnyNumberOfThreads) {
  InstallScan(40);
  const std::vector<float> reference = Reference(GetEngineData().setup);
  // Neither the 32 planes nor the 40 projections divide evenly by 3, so three threads cannot all
  // get equal shares.
  for (int threads : {1, 3}) {
    EventRecorder events;
    ASSERT_EQ(Run(threads, 1), 0) << threads;
    EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
    EXPECT_EQ(events.last_status().rfind(" Processing ... done (", 0), 0u) << events.last_status();
    const Published p = Take();
    ASSERT_EQ(p.real.size(), reference.size());
    // Compares bytes instead of using a tolerance: float sums depend on their order, so this also
    // fails if the number of threads changes the order in which projections are added to a voxel.
    EXPECT_EQ(std::memcmp(p.real.data(), reference.data(), reference.size() * sizeof(float)), 0)
        << threads << " threads";
    // The display volume spans 0..256 over the float range.
    std::vector<int32_t> display(reference.size());
    float lo = 0.0f, hi = 0.0f;
    // The expected display values are mapped from the reference, not from the published floats, so
    // this check does not lean on the job's own result.
    MapToDisplay(reference.data(), static_cast<int64_t>(reference.size()), display.data(), &lo,
                 &hi);
    EXPECT_EQ(p.display, display);
    EXPECT_EQ(*std::min_element(display.begin(), display.end()), 0);
    EXPECT_EQ(*std::max_element(display.begin(), display.end()), 256);
    EXPECT_LT(lo, 0.0f);  // the ramp filter's undershoot
    EXPECT_GT(hi, 0.0f);
  }
  EXPECT_EQ(GetEngineData().setup.projections_used, 40);
}

TEST_F(FdkJobTest, ARunThatIsTheScansLastUseGivesItBackAndTheSameVolume) {
  InstallScan(40);
  // Has to be taken before the run, because afterwards the originals it reads are gone.
  const std::vector<float> reference = Reference(GetEngineData().setup);
  ProcessJobParams params;
  params.thread_count = 2;
  params.last_use_of_scan = true;
  ASSERT_EQ(ProcessJob(params), 0);
  const Published p = Take();
  ASSERT_EQ(p.real.size(), reference.size());
  EXPECT_EQ(std::memcmp(p.real.data(), reference.data(), reference.size() * sizeof(float)), 0);
  const ProjectionSet& set = GetEngineData().projections;
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.original_block, nullptr);
  EXPECT_EQ(set.filtered_block, nullptr);
}

TEST_F(FdkJobTest, StopEndsAfterTheRunningRoundAndPublishesIt) {
  // 36 projections make a full round of 32 and a rest of 4, so a stop after the first round leaves
  // something out that the comparison can notice.
  InstallScan(36);  // rounds of 32 projections
  StopAfterFirstRound events;
  // A stop during the run still counts as success and returns 0, unlike a stop requested before
  // the start, which FailuresReportOne expects to return 1.
  ASSERT_EQ(Run(1), 0);
  ClearStop();
  EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 0));
  EXPECT_EQ(events.last_status().rfind(" Processing ... done (", 0), 0u);
  // Exactly the first 32 projections of the full turn (the weights of the
  // full turn, not those of a short scan of 320 degrees).
  const std::vector<float> reference = Reference(GetEngineData().setup, 32);
  const Published p = Take();
  ASSERT_EQ(p.real.size(), reference.size());
  EXPECT_EQ(std::memcmp(p.real.data(), reference.data(), reference.size() * sizeof(float)), 0);
}

TEST_F(FdkJobTest, FailuresReportOne) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Each fault is wrapped in a function so that it is set up only when its turn comes; arranged
  // here directly, all four would be in force at once.
  const Case cases[] = {
      {"no memory", [] { SetTestHook(kProcessBuffersHook, Fire()); }},
      {"no worker thread", [] { SetTestHook(kProcessWorkerThreadHook, FireAt(1)); }},
      {"focus behind the detector", [] { GetEngineData().setup.proj_screen_dist = 200.0f; }},
      {"stop before the start", [] { RequestStop(); }},
  };
  for (const Case& c : cases) {
    // The order matters: the reset clears the ground for this case, the scan is installed on it,
    // and the fault comes last so that neither step can undo it.
    ResetEngineState();
    InstallScan(8);
    c.arrange();
    EventRecorder events;
    EXPECT_EQ(Run(2), 1) << c.what;
    EXPECT_EQ(events.events().back(), std::make_pair(ProcessDone, 1)) << c.what;
  }
}

// Short scan, offset detector and angle list: the job names the weights
// after its done text and gives the one-thread reconstruction; the other
// modes say that they do not use an angle list.
TEST_F(FdkJobTest, NamesTheWeightsOfTheScanAndGivesTheOneThreadReconstruction) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*change)(BackprojectionSetup&);
    const char* note;
  };
  // The short scan covers 40 * 6 = 240 degrees instead of 360. The angle list has to stay the last
  // case, because the check after the loop uses the setup it leaves behind.
  const Case cases[] = {
      {"short scan", [](BackprojectionSetup& s) { s.angle_step = 6.0f; }, ": Parker weights."},
      {"offset detector", [](BackprojectionSetup& s) { s.proj_shift_u = 0.4f; },
       ": offset weights."},
      {"angle list",
       [](BackprojectionSetup& s) {
         // The sine makes the steps uneven but keeps the angles rising: neighbours are between
         // about 7.1 and 10.9 degrees apart, and the last angle, about 352.9, stays short of the
         // full turn.
         for (int g = 0; g < 40; ++g) s.angle_list.push_back(9.0 * g + 2.0 * std::sin(g));
       },
       " Angle list of 40 used projections."},
  };
  for (const Case& c : cases) {
    // InstallScan sets only some of the fields. Without a new setup the shift of 0.4 from the
    // offset case would carry over into the angle list case.
    GetEngineData().setup = BackprojectionSetup();
    InstallScan(40);
    c.change(GetEngineData().setup);
    const std::vector<float> reference = Reference(GetEngineData().setup);
    EventRecorder events;
    ASSERT_EQ(Run(2), 0) << c.name;
    const std::string status = events.last_status();
    EXPECT_EQ(status.rfind(" Processing ... done (", 0), 0u) << status;
    EXPECT_NE(status.find(c.note), std::string::npos) << c.name << ": " << status;
    const Published p = Take();
    ASSERT_EQ(p.real.size(), reference.size()) << c.name;
    EXPECT_EQ(std::memcmp(p.real.data(), reference.data(), reference.size() * sizeof(float)), 0)
        << c.name;
  }
  // The setup still holds the 40 angles of the last case; only the method changes, so the note
  // must come from the list being ignored.
  GetEngineData().setup.method = 0;
  EventRecorder events;
  ASSERT_EQ(Run(1), 0);
  EXPECT_NE(events.last_status().find(" Angle list not used: this mode takes the uniform "
                                      "angle_step."),
            std::string::npos)
      << events.last_status();
}

TEST_F(FdkJobTest, TheOtherModesEmptyTheFloatVolume) {
  InstallScan(8);
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(Take().real.size(), 32u * 32u * 32u);
  GetEngineData().setup.method = 0;
  ASSERT_EQ(Run(1), 0);
  EXPECT_TRUE(Take().real.empty());
  EXPECT_EQ(Take().display.size(), 32u * 32u * 32u);
}

// Writes the published volume to every format, reads each back and compares
// with what is in memory.
void ExpectFilesHoldThePublishedVolume(const std::string& what, float voxel_side) {
  TempDir dir;
  VolumeLockGuard lock(0);
  const VoxelVolume& volume = Volume();
  const RealVolume& real = PublishedRealVolume();
  const int n = volume.size;
  const size_t count = static_cast<size_t>(n) * n * n;
  // Tells from the published state which method ran last: the other mode leaves the float volume
  // empty, so its size differs from n and the files must hold display values.
  const bool fdk = real.size == n;
  // Copied under the lock, so the comparisons below can use the display values after its release.
  std::vector<int32_t> display(volume.data.get(), volume.data.get() + count);
  lock.Release();
  for (const char* name : {"v.nrrd", "v.mha", "v.tif", "v.raw"}) {
    const std::string path = dir.File(name);
    std::string error;
    ASSERT_EQ(WritePublishedVolume(path, voxel_side, &error), 0)
        << what << " " << name << ": " << error;
    VolumeData data;
    ASSERT_EQ(ReadVolumeFile(path, &data, &error), 0) << what << " " << name << ": " << error;
    const VolumeInfo& info = data.info;
    EXPECT_EQ(info.size[0], n);
    EXPECT_EQ(info.size[2], n);
    const bool raw = std::string(name) == "v.raw";
    if (!raw) {
      // The cube reaches from -voxel_side to +voxel_side, and the origin is the centre of the
      // first voxel. With a side of 10 and 32 voxels the spacing is 0.625 and the origin -9.6875.
      // The raw file is left out of this check.
      EXPECT_DOUBLE_EQ(info.spacing[1], 2.0 * voxel_side / n) << what << " " << name;
      EXPECT_DOUBLE_EQ(info.origin[2], -voxel_side + voxel_side / n) << what << " " << name;
    }
    if (fdk && !raw) {
      ASSERT_EQ(info.type, VoxelType::kFloat32) << what << " " << name;
      EXPECT_EQ(std::memcmp(data.float32.data(), real.values.data(), count * sizeof(float)), 0)
          << what << " " << name;
    } else if (std::string(name) == "v.tif") {
      // Display values run from 0 to 256, one more than 8 bits can hold, so the TIFF carries them
      // as 16-bit values; they are widened again for the comparison.
      ASSERT_EQ(info.type, VoxelType::kUint16) << what;
      EXPECT_EQ(std::vector<int32_t>(data.uint16.begin(), data.uint16.end()), display) << what;
    } else {
      ASSERT_EQ(info.type, VoxelType::kInt32) << what << " " << name;
      EXPECT_EQ(data.int32, display) << what << " " << name;
    }
  }
  // The raw file is what `reconstruct --raw` writes: the display values.
  EXPECT_EQ(testing::ReadBytes(dir.File("v.raw")),
            std::string(reinterpret_cast<const char*>(display.data()), count * 4))
      << what;
}

TEST_F(FdkJobTest, SixteenBitScanWithFlatAndDarkFieldsReconstructsAndExportsWithBothMethods) {
  TempDir dir;
  PhantomOptions options;
  options.volume_size = 64;  // the smallest volume a setup file asks for
  options.projection_count = 36;
  options.width = 40;
  options.height = 32;
  options.supersample = 1;
  options.tiff16 = true;
  options.flat_dark = true;
  options.noise = true;
  std::string error;
  ASSERT_EQ(WritePhantomScan(dir.path(), options, &error), 0) << error;
  LoadJobParams load;
  load.setup_path = dir.File("setup.ini");
  load.reload = 1;
  load.ask_to_save = 0;
  ASSERT_EQ(SetupLoadingJob(load), 0) << TakeStatus();
  const ProjectionSet& set = GetEngineData().projections;
  ASSERT_EQ(set.count, 36);
  ASSERT_NE(set.real_image[0], nullptr);
  EXPECT_EQ(set.load_note, "");  // the scan's counts stay well above the dark level

  const std::vector<int32_t> truth = PhantomGroundTruth(64);
  // Both methods run on the one loaded scan. With the FDK method first, the second pass also shows
  // that its float volume does not end up in the other mode's files.
  for (int method : {1, 0}) {
    GetEngineData().setup.method = method;
    ASSERT_EQ(Run(2), 0) << method;
    const Published p = Take();
    ASSERT_EQ(p.display.size(), truth.size());
    // Both methods see the phantom through the noise: the display volumes
    // follow the ground truth. From 36 noisy projections of 40 x 32 pixels
    // into 64^3 the FDK method measures 0.81 and the live method 0.41 (its
    // integer filter is made for more and larger projections); the seeded
    // noise makes the figures exact, the bounds leave room for compilers.
    EXPECT_GT(
        PearsonCorrelation(p.display.data(), truth.data(), static_cast<int64_t>(truth.size())),
        method == 1 ? 0.7 : 0.3)
        << method;
    ExpectFilesHoldThePublishedVolume(method == 1 ? "fdk" : "spec",
                                      GetEngineData().setup.proj_voxel_side);
  }
}

TEST_F(FdkJobTest, VolumeFilesArePublishedAgainAsTheyWereWritten) {
  InstallScan(8);
  ASSERT_EQ(Run(1), 0);
  const Published before = Take();
  TempDir dir;
  std::string error;
  for (const char* name : {"v.nrrd", "v.mha", "v.tif"}) {
    ASSERT_EQ(WritePublishedVolume(dir.File(name), 10.0f, &error), 0) << error;
    {
      // Empties both volumes so that what is compared below can only come from the file. The block
      // ends the lock before the file is published and before Take() locks again.
      VolumeLockGuard lock(0);
      ClearRealVolume();
      ASSERT_EQ(ResizeVolume(0), 0);
    }
    ASSERT_EQ(PublishVolumeFile(dir.File(name), &error), 0) << name << ": " << error;
    const Published after = Take();
    EXPECT_EQ(after.display, before.display) << name;
    EXPECT_EQ(after.real, before.real) << name;
  }
  // A raw file keeps its old meaning: display values, no float volume.
  ASSERT_EQ(WritePublishedVolume(dir.File("v.raw"), 10.0f, &error), 0) << error;
  ASSERT_EQ(PublishVolumeFile(dir.File("v.raw"), &error), 0) << error;
  EXPECT_EQ(Take().display, before.display);
  // The display values were already the same before this call, so the emptied float volume is what
  // shows that the raw file was really published.
  EXPECT_TRUE(Take().real.empty());
  // A broken file leaves the published volume alone.
  const std::string broken = dir.Write("broken.nrrd", "NRRD0004\ntype: float\nsizes: 4 4 4\n");
  EXPECT_EQ(PublishVolumeFile(broken, &error), 1);
  EXPECT_EQ(error.rfind("cannot read " + broken + ": ", 0), 0u) << error;
  EXPECT_EQ(Take().display, before.display);
}

TEST_F(FdkJobTest, ValuesThatAreNotFiniteStayOutOfTheRangeAndGoToItsEnds) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const struct {
    std::vector<float> values;
    std::vector<int32_t> display;
    float lo, hi;
    int64_t non_finite;
  } cases[] = {
      {{0.0f, 1.0f, 2.0f, 4.0f}, {0, 64, 128, 256}, 0.0f, 4.0f, 0},
      {{0.0f, inf, 2.0f, 4.0f}, {0, 256, 128, 256}, 0.0f, 4.0f, 1},
      {{-inf, 1.0f, nan, 3.0f}, {0, 0, 0, 256}, 1.0f, 3.0f, 2},
      {{inf, -inf, nan, nan}, {256, 0, 0, 0}, 0.0f, 0.0f, 4},
      {{5.0f, 5.0f, inf}, {0, 0, 256}, 5.0f, 5.0f, 1},
      // The widest finite range still maps without overflow.
      {{-big, big, 0.0f}, {0, 256, 128}, -big, big, 0},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> display(c.values.size(), -1);
    float lo = -1.0f, hi = -1.0f;
    // The outputs start at -1, which no case expects, so a value left unwritten shows up. The
    // range comes from the finite values alone: in the third case 1 and 3 are its ends and map to
    // 0 and 256. A range of zero width maps its finite values to 0. From -big to big the width
    // itself exceeds the float limit, yet 0 must land on 128.
    EXPECT_EQ(MapToDisplay(c.values.data(), static_cast<int64_t>(c.values.size()), display.data(),
                           &lo, &hi),
              c.non_finite);
    EXPECT_EQ(display, c.display) << c.values[1];
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
  EXPECT_EQ(NonFiniteNote(0), "");
  EXPECT_EQ(NonFiniteNote(2),
            " 2 voxels are not finite (+inf shown at the top, -inf and NaN at the bottom of the "
            "display range)");

  // A float volume file with such values is published with the count.
  TempDir dir;
  VolumeInfo info;
  info.format = VolumeFormat::kNrrd;
  info.type = VoxelType::kFloat32;
  info.size[0] = info.size[1] = info.size[2] = 2;
  const float values[8] = {0.0f, 1.0f, 2.0f, inf, nan, -inf, 3.0f, 4.0f};
  std::string error;
  ASSERT_EQ(WriteVolumeFile(dir.File("odd.nrrd"), info, values, &error), 0) << error;
  ASSERT_EQ(PublishVolumeFile(dir.File("odd.nrrd"), &error), 0) << error;
  const Published p = Take();
  // The finite values run from 0 to 4, so one unit is 64 display steps and 3 becomes 192. Infinity
  // goes to 256, NaN and -inf go to 0.
  EXPECT_EQ(p.display, (std::vector<int32_t>{0, 64, 128, 256, 0, 0, 192, 256}));
  VolumeLockGuard lock(0);
  EXPECT_EQ(PublishedRealVolume().non_finite, 3);
}

TEST_F(FdkJobTest, HugeFloatProjectionsAreClampedAtLoadingAndReconstructFinitely) {
  // A scan of float TIFF projections whose values reach the float limit.
  TempDir dir;
  PhantomOptions options;
  options.volume_size = 64;
  options.projection_count = 12;
  options.width = 24;
  options.height = 20;
  options.supersample = 1;
  options.tiff16 = true;
  std::string error;
  ASSERT_EQ(WritePhantomScan(dir.path(), options, &error), 0) << error;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("projections"))) {
    VolumeData page;
    ASSERT_EQ(ReadVolumeFile(entry.path().string(), &page, &error), 0) << error;
    // Only the uint16 values are read below; with another type that vector would not hold the
    // page.
    ASSERT_EQ(page.info.type, VoxelType::kUint16);
    VolumeInfo info = page.info;
    info.type = VoxelType::kFloat32;
    std::vector<float> huge(page.uint16.size());
    // The division comes first on purpose: 3e38f times a pixel count would overflow to infinity,
    // while the quotient is at most 1 and keeps the product finite, just below the float limit.
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = 3e38f * (page.uint16[i] / 65535.0f);
    ASSERT_EQ(WriteVolumeFile(entry.path().string(), info, huge.data(), &error), 0) << error;
    ++files;
  }
  // Makes sure the loop really rewrote every projection; an empty folder would otherwise go
  // unnoticed.
  ASSERT_EQ(files, 12);
  LoadJobParams load;
  load.setup_path = dir.File("setup.ini");
  load.reload = 1;
  load.ask_to_save = 0;
  ASSERT_EQ(SetupLoadingJob(load), 0) << TakeStatus();
  const ProjectionSet& set = GetEngineData().projections;
  EXPECT_NE(set.load_note.find("pixels clamped to +-1e12"), std::string::npos) << set.load_note;

  GetEngineData().setup.method = 1;
  EventRecorder events;
  ASSERT_EQ(Run(2), 0);
  EXPECT_EQ(events.last_status().find("not finite"), std::string::npos) << events.last_status();
  const Published p = Take();
  // std::all_of is true for an empty range, so the check for finite values means something only
  // once the volume is known to hold values.
  ASSERT_FALSE(p.real.empty());
  EXPECT_TRUE(std::all_of(p.real.begin(), p.real.end(), [](float v) { return std::isfinite(v); }));
  // A volume of one constant value would map to 0 throughout, so reaching 256 shows that the
  // clamped scan still gives a range of different values.
  EXPECT_EQ(*std::max_element(p.display.begin(), p.display.end()), 256);
}

}  // namespace
}  // namespace varnock
