// The angle file: reading, its errors, and a setup that names one (loaded
// angles in file-name order, a bad file failing the load before the loaded
// data is given up, the key written back only when used).
#include "setup/angle_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_state.h"
#include "platform/ini_file.h"
#include "setup/engine_data.h"
#include "setup/loading_job.h"
#include "setup/setup_file.h"
#include "setup/setup_keys.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::WriteGreyBmp;

TEST(AngleFileTest, ReadsOneAnglePerLineAndNamesTheFileAndTheProblem) {
  TempDir dir;
  // An expected count of -1 turns the count check off, so the second case reads three angles
  // without stating how many there should be.
  struct Case {
    const char* text;
    int expected;
    std::vector<double> angles;  // when it reads
    const char* problem;         // part of the message when it does not
  };
  // The first case packs the accepted forms together: a blank line that does not count as an
  // angle, spaces and a carriage return around a number, a decimal comma (-2,25 reads as -2.25)
  // and an exponent (1e1 is 10). The second has no newline after its last angle. "nan" must be
  // refused although the standard C number parsers accept it.
  const Case cases[] = {
      {"0\n1.5\n\n  -2,25 \r\n1e1\n", 4, {0.0, 1.5, -2.25, 10.0}, nullptr},
      {"0\n1\n2", -1, {0.0, 1.0, 2.0}, nullptr},
      {"0\n1\n", 3, {}, "holds 2 angles for 3 projections (too few)"},
      {"0\n1\n2\n3\n", 3, {}, "holds 4 angles for 3 projections (too many)"},
      {"0\nten\n2\n", 3, {}, "line 2 (\"ten\") is not a number"},
      {"0\n1.5x\n2\n", 3, {}, "line 2 (\"1.5x\") is not a number"},
      {"0\nnan\n2\n", 3, {}, "line 2 (\"nan\") is not a number"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write("angles.txt", c.text);
    // The 99 marks the old contents: a good read has to replace it, not append to it, and a failed
    // read has to leave it alone.
    std::vector<double> angles = {99.0};
    std::string why;
    const int result = ReadAngleFile(file, c.expected, &angles, &why);
    if (c.problem == nullptr) {
      ASSERT_EQ(result, 0) << c.text << why;
      EXPECT_EQ(angles, c.angles) << c.text;
    } else {
      ASSERT_EQ(result, 1) << c.text;
      EXPECT_NE(why.find(file), std::string::npos) << why;
      EXPECT_NE(why.find(c.problem), std::string::npos) << why;
      EXPECT_EQ(angles, std::vector<double>{99.0}) << "left as it was";
    }
  }
  std::vector<double> angles;
  std::string why;
  EXPECT_EQ(ReadAngleFile(dir.File("missing.txt"), -1, &angles, &why), 1);
  EXPECT_EQ(why, "Angle file " + dir.File("missing.txt") + " cannot be read.");
}

// SetupLoadingJob fills state shared by the whole process, so it is reset on both sides of each
// test. The data reference is bound when the fixture is constructed, before SetUp runs the first
// reset.
class AngleSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }

  // Four 8 x 6 images named so that load order and name order differ.
  std::string WriteScan(const std::string& setup_text) {
    for (const char* name : {"p3", "p1", "p0", "p2"}) {
      // 48 bytes are 8 x 6 pixels at one grey byte each.
      WriteGreyBmp(dir.File(std::string("projections/") + name + ".bmp"), 8, 6,
                   std::vector<uint8_t>(48, 100));
    }
    return dir.Write("setup.ini", setup_text);
  }
  LoadJobParams Params(const std::string& path) {
    LoadJobParams p;
    p.setup_path = path;
    p.thread_count = 1;
    p.reload = 1;
    p.ask_to_save = 0;
    return p;
  }
  EngineData& data = GetEngineData();
  TempDir dir;
};

// A step of 90 up to 360 gives four projections, matching the four images of WriteScan. [SETUP]
// stays the last section because the tests append their angle_file line to this text.
constexpr const char* kPlain =
    "[PATH]\npath=projections\nmask=*.bmp\n[SETUP]\nangle_step=90\nangle_max=360\n";

TEST_F(AngleSetupTest, LoadsTheAnglesInFileNameOrder) {
  // 80 and 185 are off the even 90 degree steps, so angles derived from angle_step could not pass
  // for the list.
  dir.Write("lists/angles.txt", "0\n80\n185\n270\n");
  const std::string setup = WriteScan(std::string(kPlain) + "angle_file=lists/angles.txt\n");
  ASSERT_EQ(SetupLoadingJob(Params(setup)), 0);
  EXPECT_EQ(data.setup.angle_file, "lists/angles.txt");
  EXPECT_EQ(data.projections.file_name[1], "p1.bmp");
  EXPECT_EQ(data.setup.angle_list, (std::vector<double>{0.0, 80.0, 185.0, 270.0}));
  // A setup without the key loads without a list.
  const std::string plain = dir.Write("plain.ini", kPlain);
  // This load follows one that had a list, so it also shows that the earlier angles and file name
  // are cleared.
  ASSERT_EQ(SetupLoadingJob(Params(plain)), 0);
  EXPECT_TRUE(data.setup.angle_list.empty());
  EXPECT_TRUE(data.setup.angle_file.empty());
}

TEST_F(AngleSetupTest, ABadAngleFileFailsTheLoadAndTheLoadedDataStays) {
  const std::string good = WriteScan(kPlain);
  ASSERT_EQ(SetupLoadingJob(Params(good)), 0);
  struct Case {
    const char* list;  // null: no file
    const char* problem;
  };
  // The null entry is never written to disk, so its setup names a missing file.
  const Case cases[] = {{nullptr, "cannot be read"},
                        {"0\n90\n180\n", "holds 3 angles for 4 projections (too few)"},
                        {"0\n90\n180\n270\n360\n", "holds 5 angles for 4 projections (too many)"},
                        {"0\n90\nx\n270\n", "line 3 (\"x\") is not a number"}};
  int k = 0;
  for (const Case& c : cases) {
    const std::string list = "bad" + std::to_string(k) + ".txt";
    if (c.list != nullptr) dir.Write(list, c.list);
    // k advances only here, after the list name was built, so the list and the setup of a case
    // share a number. The vol_size of 100 differs from the 200 in place after the good load, which
    // would reveal a bad setup that was partly applied.
    const std::string bad =
        dir.Write("bad" + std::to_string(k++) + ".ini",
                  std::string(kPlain) + "angle_file=" + list + "\n[VOLUME]\nvol_size=100\n");
    EventRecorder events;
    EXPECT_EQ(SetupLoadingJob(Params(bad)), 1);
    // rfind with position 0 matches only at the start, so this is a prefix test; the path must
    // appear in full although the setup gives just the file name.
    EXPECT_EQ(events.last_status().rfind(" Loading data failed! Angle file " + dir.File(list), 0),
              0u)
        << events.last_status();
    EXPECT_NE(events.last_status().find(c.problem), std::string::npos) << events.last_status();
    EXPECT_EQ(data.setup.setup_file, good);
    EXPECT_EQ(data.projections.count, 4);
    EXPECT_EQ(data.setup.vol_size, 200);
  }
}

TEST_F(AngleSetupTest, TheKeyIsWrittenBackOnlyWhenUsed) {
  for (const bool used : {false, true}) {
    IniFile ini(dir.Write("s.ini", "[SETUP]\nangle_step=1\n"));
    BackprojectionSetup setup;
    if (used) setup.angle_file = "angles.txt";
    ASSERT_EQ(WriteSetupKeys(ini, SetupKeyRecords{&setup, nullptr, nullptr, nullptr}, "SETUP"), 0);
    std::string text;
    // ReadString reports whether the key exists, which separates a key left out from one written
    // with an empty value.
    EXPECT_EQ(ini.ReadString("SETUP", "angle_file", &text), used);
    if (used) {
      EXPECT_EQ(text, "angles.txt");
    }
    // Reading back into a fresh record must give the same name in both rounds, empty when the key
    // was left out.
    BackprojectionSetup read;
    ReadSetupKeys(ini, SetupKeyRecords{&read, nullptr, nullptr, nullptr}, "SETUP");
    EXPECT_EQ(read.angle_file, setup.angle_file);
  }
}

}  // namespace
}  // namespace varnock
