/*
 * Runs SetupLoadingJob through full loads, repeated loads, stops and failures, and compares three
 * results of each run: the return value, the status texts and events it posted, and the engine
 * data it left behind. A test writes images and a setup file into a temporary folder, builds the
 * parameters from that path and calls the job. Engine data is global, so it is reset around each
 * test. An EventRecorder sees just what is posted while it exists, so where it is created, before
 * or after a first load, decides which run's messages are checked.
 */
#include "setup/loading_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "core/test_hooks.h"
#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "setup/filtering.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::EventRecorder;
using testing::ScriptedAsker;
using testing::TempDir;
using testing::WriteGreyBmp;

// The image path is relative, so the tests can show how it is joined to the setup file's folder.
// No vertical screen size is given, so the load has to derive it from the horizontal one and the
// image shape.
constexpr const char* kSetup =
    "[PATH]\npath=projections\nmask=*.bmp\n"
    "[VOLUME]\nvol_size=64\n"
    "[SETUP]\nangle_step=10\nangle_max=360\nproj_screen_size_u=30\n";

class LoadingJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }

  // A scan of `count` 8 x 6 images in dir/projections and its setup file.
  std::string WriteScan(const TempDir& d, int count, const std::string& setup = kSetup) {
    // With a count of 0 no image is written but the setup file still is, which gives a readable
    // setup whose mask matches nothing.
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> pixels(48);
      // The shift by 17 makes the images differ from each other: pixel 47 is 235 in image 0, 252
      // in image 1, and wraps to 13 in image 2.
      for (size_t p = 0; p < pixels.size(); ++p)
        pixels[p] = static_cast<uint8_t>((p * 5 + i * 17) % 256);
      WriteGreyBmp(d.File("projections/img" + std::to_string(i) + ".bmp"), 8, 6, pixels);
    }
    return d.Write("setup.ini", setup);
  }
  // Reload is on by default. Tests pass 0 to reach the path where a setup that is already loaded
  // is only filtered again.
  LoadJobParams Params(const std::string& path, int reload = 1) {
    LoadJobParams p;
    p.setup_path = path;
    p.thread_count = 2;
    p.reload = reload;
    p.ask_to_save = 1;
    return p;
  }
  // Bound when the fixture is built, before SetUp runs, so it depends on ResetEngineState clearing
  // the same object in place. Image pointers inside it must be fetched again after each load.
  EngineData& data = GetEngineData();
  TempDir dir;
};

TEST_F(LoadingJobTest, FullLoadReportsEveryStepAndEndsWithLoadDone) {
  EventRecorder events;
  const std::string setup = WriteScan(dir, 3);
  ASSERT_EQ(SetupLoadingJob(Params(setup, 0)), 0);
  EXPECT_EQ(data.setup.setup_file, setup);
  EXPECT_EQ(data.setup.path, dir.path() + "/projections");
  EXPECT_EQ(data.projections.count, 3);
  EXPECT_EQ(data.setup.vol_size, 64);
  // Square pixels are assumed: 30 across 8 columns gives 22.5 for 6 rows.
  EXPECT_FLOAT_EQ(data.setup.proj_screen_size_v, 30.0f * 6 / 8);

  const std::vector<std::string> s = events.statuses();
  // Gives the index of the first match, or the list's size when the text was never posted. The
  // ASSERT_LT below turns that second case into a failure.
  auto position = [&](const std::string& text) {
    return std::find(s.begin(), s.end(), text) - s.begin();
  };
  const char* in_order[] = {" Closing old data ...",
                            " Loading *.ini file ...",
                            " Searching for images ...",
                            " Sorting images ...",
                            " Pre-filtering projection images ...",
                            " Filtering projection images ...",
                            " Setup loaded!"};
  // Starts below index 0 so that the first text may be the very first status. Other statuses may
  // lie between the expected ones; only the order counts.
  long previous = -1;
  for (const char* text : in_order) {
    const long at = position(text);
    ASSERT_LT(at, static_cast<long>(s.size())) << text;
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  EXPECT_EQ(s.back(), " Setup loaded!");
  const auto e = events.events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), std::make_pair(LoadDone, 0));
  EXPECT_EQ(events.count(LoadDone), 1);
}

TEST_F(LoadingJobTest, FailuresAtTheStart) {
  struct Case {
    const char* what;
    // A function rather than a finished value, so the parameters are built when the case runs.
    std::function<LoadJobParams()> params;
    std::string status;
  };
  const std::string folder_setup = dir.path();  // a folder, not a setup file
  const Case cases[] = {
      {"nothing loaded, nothing named", [&] { return Params("", 0); },
       " Loading data failed! Missing source path."},
      {"missing file", [&] { return Params(dir.File("none.ini")); },
       " Loading data failed! Source doesn't exist."},
      {"setup path is a folder", [&] { return Params(folder_setup); },
       " Loading data failed! Source doesn't exist."},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps the texts of the previous one out of last_status.
    EventRecorder events;
    EXPECT_EQ(SetupLoadingJob(c.params()), 1) << c.what;
    EXPECT_EQ(events.last_status(), c.status) << c.what;
    EXPECT_EQ(events.events().back(), std::make_pair(LoadDone, 1)) << c.what;
  }
}

TEST_F(LoadingJobTest, ASetupFileThatCannotBeReadIsNamedAndTheLoadedDataStays) {
  const std::string setup = WriteScan(dir, 2);
  ASSERT_EQ(SetupLoadingJob(Params(setup)), 0);
  // Files that are there but cannot be read: one beyond what a setup file
  // may be (sparse, it takes no room), and one without read permission
  // (which root may read all the same).
  std::vector<std::string> unreadable = {dir.File("huge.ini")};
  // The size is 3 GiB. The shift is done in uintmax_t because 3 << 30 does not fit a 32-bit int.
  std::filesystem::resize_file(dir.Write("huge.ini", "[VOLUME]\n"), std::uintmax_t{3} << 30);
  if (::geteuid() != 0) {
    unreadable.push_back(dir.Write("locked.ini", "[VOLUME]\nvol_size=100\n"));
    std::filesystem::permissions(unreadable.back(), std::filesystem::perms::none);
  }
  for (const std::string& file : unreadable) {
    // Confirms the premise first: if the file could be read here, the checks below would be
    // testing something else.
    ASSERT_FALSE(IniFile(file).Ok()) << file;
    EventRecorder events;
    // Reload is on, yet the old data survives, so the file has to be read successfully before
    // anything is closed.
    EXPECT_EQ(SetupLoadingJob(Params(file)), 1) << file;
    EXPECT_EQ(events.last_status(), " Loading data failed! Cannot read setup file " + file);
    EXPECT_EQ(events.events().back(), std::make_pair(LoadDone, 1)) << file;
    // Nothing was closed or read: the loaded setup and its projections stay.
    EXPECT_EQ(data.setup.setup_file, setup) << file;
    EXPECT_EQ(data.projections.count, 2) << file;
    EXPECT_EQ(data.setup.vol_size, 64) << file;
  }
}

TEST_F(LoadingJobTest, StopBeforeTheStartFailsWithoutAText) {
  const std::string setup = WriteScan(dir, 2);
  EventRecorder events;
  RequestStop();
  EXPECT_EQ(SetupLoadingJob(Params(setup)), 1);
  EXPECT_TRUE(events.statuses().empty());
  // The job still posts LoadDone with 1, so a listener waiting for the end gets it even though no
  // status was shown.
  EXPECT_EQ(events.events(), (std::vector<std::pair<JobEvent, int>>{{LoadDone, 1}}));
  EXPECT_TRUE(data.setup.setup_file.empty());
}

TEST_F(LoadingJobTest, MaskMatchingNothingForgetsTheSetup) {
  const std::string setup = WriteScan(dir, 0);
  EventRecorder events;
  EXPECT_EQ(SetupLoadingJob(Params(setup)), 1);
  EXPECT_EQ(events.last_status(), " Loading data failed! Loading images failed.");
  // With the name forgotten, the second call below cannot take this setup as already loaded, even
  // with reload 0.
  EXPECT_TRUE(data.setup.setup_file.empty());
  EXPECT_TRUE(data.setup.path.empty());
  EXPECT_EQ(data.setup.vol_size, 64);  // the values read from the file stay
  // Loading the same file again reads it anew (and fails the same way).
  EXPECT_EQ(SetupLoadingJob(Params(setup, 0)), 1);
  EXPECT_EQ(events.last_status(), " Loading data failed! Loading images failed.");
}

TEST_F(LoadingJobTest, SameSetupWithoutReloadOnlyFiltersAgain) {
  const std::string setup = WriteScan(dir, 2);
  ScriptedAsker asker(false);
  ASSERT_EQ(SetupLoadingJob(Params(setup)), 0);
  // Copied out, because the second run writes its own results to the working images.
  std::vector<int16_t> first(data.projections.filtered_image[0],
                             data.projections.filtered_image[0] + 48);
  // Changes on disk are not read; changed settings in memory take effect.
  dir.Write("setup.ini", "[VOLUME]\nvol_size=300\n");
  // With the images gone, a run that tried to load them again could not succeed.
  std::filesystem::remove_all(dir.File("projections"));
  data.setup.filter_norm_level = 512;
  EventRecorder events;
  ASSERT_EQ(SetupLoadingJob(Params(setup, 0)), 0);
  EXPECT_TRUE(asker.questions.empty());
  EXPECT_EQ(data.setup.vol_size, 64);
  EXPECT_EQ(data.projections.count, 2);
  const std::vector<std::string> s = events.statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), " Loading *.ini file ..."), 0);
  // Starting at pre-filtering shows that closing, reading and searching were all skipped.
  EXPECT_EQ(s.front(), " Pre-filtering projection images ...");
  EXPECT_EQ(s.back(), " Setup loaded!");
  const int16_t* again = data.projections.filtered_image[0];
  int largest_first = 0;
  int largest_again = 0;
  for (int i = 0; i < 48; ++i) {
    largest_first = std::max(largest_first, std::abs(static_cast<int>(first[i])));
    largest_again = std::max(largest_again, std::abs(static_cast<int>(again[i])));
  }
  EXPECT_LE(largest_first, 1024);
  // Needed for the last check to mean anything: the first peak lies above 512, so a second peak of
  // at most 512 can only come from filtering again with the new level.
  EXPECT_GT(largest_first, 512);
  EXPECT_LE(largest_again, 512);
}

TEST_F(LoadingJobTest, LoadingAnotherSetupAsksToSaveTheCurrentOneFirst) {
  const std::string setup = WriteScan(dir, 2);
  TempDir other;
  // Both setup files are called setup.ini and differ only by folder, so the whole path decides
  // whether a setup is the loaded one.
  const std::string second = WriteScan(other, 3);
  ASSERT_EQ(SetupLoadingJob(Params(setup)), 0);
  ScriptedAsker asker(false);
  EventRecorder events;
  ASSERT_EQ(SetupLoadingJob(Params(second, 0)), 0);
  ASSERT_EQ(asker.questions.size(), 1u);
  EXPECT_EQ(asker.questions[0].first, "Dou you want to save current setup changes?");
  EXPECT_EQ(events.statuses().front(), " Closing old data ...");
  EXPECT_EQ(data.setup.setup_file, second);
  EXPECT_EQ(data.projections.count, 3);
}

TEST_F(LoadingJobTest, SetupPathsCompareWithLetterCase) {
  // On this file system "Setup.ini" and "setup.ini" are different files.
  const std::string setup = WriteScan(dir, 2);
  ASSERT_EQ(SetupLoadingJob(Params(setup)), 0);
  EventRecorder events;
  // If letter case were ignored, this name would match the loaded setup and the job would filter
  // again and return 0.
  EXPECT_EQ(SetupLoadingJob(Params(dir.File("SETUP.ini"), 0)), 1);
  EXPECT_EQ(events.last_status(), " Loading data failed! Source doesn't exist.");
}

TEST_F(LoadingJobTest, StopDuringTheLoadStillSucceeds) {
  const std::string setup = WriteScan(dir, 4);
  // A sink that presses STOP when the first image has been loaded.
  struct StopAtFirstImage : EventRecorder {
    void Post(JobEvent event, int value) override {
      // The base class records first, so last_status already includes the message being posted.
      EventRecorder::Post(event, value);
      const std::string last = last_status();
      // One image of four is 25%, so the stop arrives with exactly one image loaded. The job keeps
      // that image and goes on to finish.
      if (last.find("  25%") != std::string::npos) RequestStop();
    }
  } events;
  EXPECT_EQ(SetupLoadingJob(Params(setup)), 0);
  EXPECT_EQ(data.projections.count, 1);
  EXPECT_EQ(events.last_status(), " Setup loaded!");
  ClearStop();
}

TEST_F(LoadingJobTest, SetupNamedRelativeToTheWorkingFolder) {
  WriteScan(dir, 2);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int result = SetupLoadingJob(Params("setup.ini"));
  // The working folder belongs to the whole process, so it is restored before the results are
  // checked.
  std::filesystem::current_path(before);
  EXPECT_EQ(result, 0);
  // A bare file name has no folder part to put in front, so the path stays as written in the
  // setup.
  EXPECT_EQ(data.setup.path, "projections");
  EXPECT_EQ(data.projections.count, 2);
}

TEST_F(LoadingJobTest, FilteringThatCannotStartFailsTheLoadAndKeepsTheProjections) {
  const std::string setup = WriteScan(dir, 3);
  EventRecorder events;
  int result;
  {
    // The hook lasts until the inner block closes, which is why result is declared outside it.
    ScopedTestHook no_threads(kFilterWorkerThreadHook, FireFrom(0));
    result = SetupLoadingJob(Params(setup));
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(events.last_status(), " Loading data failed! Filtering failed.");
  EXPECT_EQ(events.events().back(), std::make_pair(LoadDone, 1));
  // The projections stay loaded, pre-filtered only: with the default window
  // 0..255 the working image equals the original.
  ASSERT_EQ(data.projections.count, 3);
  EXPECT_EQ(data.setup.setup_file, setup);
  // The window 0..255 has the scale 65280 / 255 = 256, and (p * 256) >> 8 is p again. Any
  // filtering would have changed these values.
  for (int p = 0; p < 48; ++p) {
    EXPECT_EQ(data.projections.filtered_image[1][p], data.projections.original_image[1][p]);
  }
}

// A load for one command-line run makes the working images only when the run
// takes a method that reads them; an FDK run reads the originals alone.
TEST_F(LoadingJobTest, ALoadForOneFdkRunMakesNoWorkingImages) {
  const std::string spec_setup = WriteScan(dir, 3);
  TempDir fdk_dir;
  std::string fdk_text = kSetup;
  // Replacing zero characters inserts the line just before [SETUP], which makes it the last entry
  // of [VOLUME].
  fdk_text.replace(fdk_text.find("[SETUP]"), 0, "method=fdk\n");
  const std::string fdk_setup = WriteScan(fdk_dir, 3, fdk_text);
  struct Case {
    const char* what;
    std::string setup;
    bool one_run;
    // -1 leaves the choice to the setup file, 0 selects the spec method and 1 selects FDK. It
    // matters here only when one_run is set.
    int run_method;
    bool working;
  };
  const Case cases[] = {
      {"windows' load of an FDK setup", fdk_setup, false, -1, true},
      {"one run, the setup's FDK method", fdk_setup, true, -1, false},
      {"one run, FDK by the command", spec_setup, true, 1, false},
      {"one run, the setup's spec method", spec_setup, true, -1, true},
      {"one run, spec by the command", fdk_setup, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's images, so the null checks below cannot be decided by leftovers.
    ResetEngineState();
    EventRecorder events;
    LoadJobParams params = Params(c.setup);
    params.one_run = c.one_run;
    params.run_method = c.run_method;
    ASSERT_EQ(SetupLoadingJob(params), 0);
    EXPECT_EQ(events.last_status(), " Setup loaded!");
    const ProjectionSet& set = data.projections;
    ASSERT_EQ(set.count, 3);
    EXPECT_NE(set.original_image[2], nullptr);
    // The block, the image pointers and the completion flag must agree, since later code could
    // test any one of them.
    EXPECT_EQ(set.filtered_block != nullptr, c.working);
    EXPECT_EQ(set.filtered_image[2] != nullptr, c.working);
    EXPECT_EQ(set.filtering_complete, c.working);
    const std::vector<std::string> s = events.statuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), " Filtering projection images ..."),
              c.working ? 1 : 0);
  }
  // Filtering again without a reload needs the working images.
  EventRecorder events;
  ResetEngineState();
  LoadJobParams params = Params(fdk_setup);
  params.one_run = true;
  ASSERT_EQ(SetupLoadingJob(params), 0);
  // The same path with reload 0 goes straight to filtering. Dropping one_run does not help,
  // because the earlier load made no working images to write to.
  EXPECT_EQ(SetupLoadingJob(Params(fdk_setup, 0)), 1);
  EXPECT_EQ(events.last_status(), " Loading data failed! Filtering failed.");
}

}  // namespace
}  // namespace varnock
