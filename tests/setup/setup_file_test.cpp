/*
 * Checks reading, clamping and saving of setup INI files, and the questions asked before a file is
 * overwritten or closed. Most tests put text into a temporary file, let ReadSetupFile load it into
 * the state shared by the engine, the slice viewer and the raycaster, and compare the fields; the
 * save tests go the other way and compare the text that SaveSetup leaves. SaveSetup works from the
 * setup_file named in the record, so those tests set it first. The fixture resets the shared state
 * and the decimal separator around each test.
 */
#include "setup/setup_file.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine_state.h"
#include "platform/files.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"
#include "setup/raycast_state.h"
#include "setup/slice_state.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::ScriptedAsker;
using testing::TempDir;

// Binary mode keeps line ends as they are on disk, so the comparisons see exactly what was
// written. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so each one gets its own folder. The engine state
// and the decimal separator outlive the fixture and have to be put back by hand.
class SetupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineState();
    SetDecimalSeparator('.');
  }
  void TearDown() override {
    // Some tests switch to a decimal comma and may leave early on a failed ASSERT, so the point is
    // restored here and not only at the end of those tests.
    SetDecimalSeparator('.');
    ResetEngineState();
  }
  // Reads text as a setup file in dir and returns the record.
  const BackprojectionSetup& Read(const std::string& text) {
    const std::string file = dir.Write("setup.ini", text);
    IniFile ini(file);
    ReadSetupFile(ini, dir.path() + "/");
    // This refers to the shared record and is not a copy: a second Read in the same test changes
    // what the first one returned.
    return GetEngineData().setup;
  }
  TempDir dir;
};

TEST_F(SetupFileTest, FileWithoutKeysLoadsEveryDefault) {
  // Values other than the defaults go in first. Without them, a reader that left absent keys alone
  // would still pass the gamma and threshold checks below.
  SetSliceGamma(3.0);
  SetSliceThreshold(77);
  const BackprojectionSetup& s = Read("");
  EXPECT_EQ(s.vol_size, 200);
  EXPECT_EQ(s.vol_mode, 0);
  EXPECT_EQ(s.prefilter_treshold, 0);
  EXPECT_EQ(s.prefilter_saturation, 255);
  EXPECT_EQ(s.prefilter_window_mode, 0);
  EXPECT_EQ(s.prefilter_window_ramp, 6);
  EXPECT_EQ(s.filter_u_enabled, 1);
  EXPECT_EQ(s.filter_v_enabled, 1);
  EXPECT_FLOAT_EQ(s.filter_u_pwr, 1.0f);
  EXPECT_FLOAT_EQ(s.filter_v_pwr, 1.0f);
  EXPECT_FLOAT_EQ(s.filter_u_freq, 1.0f);
  EXPECT_FLOAT_EQ(s.filter_v_freq, 1.0f);
  EXPECT_EQ(s.filter_norm_level, 1024);
  EXPECT_EQ(s.filter_norm_individual, 0);
  EXPECT_EQ(s.angle_initial, 0.0f);
  EXPECT_EQ(s.angle_step, 0.0f);
  EXPECT_EQ(s.angle_max, 0.0f);
  EXPECT_EQ(s.angle_w_dev, 0.0f);
  EXPECT_EQ(s.proj_shift_u, 0.0f);
  EXPECT_EQ(s.proj_shift_v, 0.0f);
  EXPECT_EQ(s.proj_source_screen_dist, 100.0f);
  EXPECT_EQ(s.proj_screen_dist, 20.0f);
  EXPECT_EQ(s.proj_screen_size_u, 20.0f);
  EXPECT_EQ(s.proj_voxel_side, 10.0f);
  EXPECT_EQ(s.multisample, 1);
  EXPECT_EQ(SliceGamma(), 1.0);
  EXPECT_EQ(SliceThreshold(), 0);
  // Raycaster state: defaults, with the volume diagonal 347 for 200 voxels.
  const RaycastRequest& r = LastRenderedRequest();
  EXPECT_EQ(r.prefilt_treshold, 0);
  EXPECT_EQ(r.prefilt_cutoff, 256);
  EXPECT_EQ(r.clipper_x_max, 100.0f);
  EXPECT_EQ(r.camera_scale, 0.35f);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.mode_value, 128);
  EXPECT_EQ(r.mode_depth, 5);
  EXPECT_EQ(PostFilter().postfilt_gamma, 1.0f);
  EXPECT_EQ(PostFilter().postfilt_saturation, 347);
  EXPECT_EQ(PostFilter().postfilt_saturation_fixed, 0);
  EXPECT_EQ(PostFilter().postfilt_mode, 0);
}

TEST_F(SetupFileTest, ValuesAreClampedIntoTheirRanges) {
  const BackprojectionSetup& s = Read(
      "[VOLUME]\nvol_size=500\nvol_mode=7\n"
      "[PREFILTER]\nprefilter_treshold=254\nprefilter_saturation=10\nprefilter_window_ramp=-3\n"
      "[FILTER]\nfilter_u_pwr=0\nfilter_v_freq=9\nfilter_u_enabled=5\nfilter_v_enabled=0\n"
      "filter_norm_level=20000\n"
      "[SETUP]\nangle_initial=-400\nangle_max=1e20\nproj_source_screen_dist=0\nproj_shift_u=0.7\n"
      "[SLICEVIEWER]\ngamma=9\ntreshold=255\n"
      "[RAYCASTER]\nmode_depth=1000\npostfilt_saturation=1\ncamera_scale=0.01\nmode=3\n");
  EXPECT_EQ(s.vol_size, 400);
  EXPECT_EQ(s.vol_mode, 1);
  EXPECT_EQ(s.prefilter_treshold, 254);
  // The saturation has to stay above the threshold: with 254 in place, the 10 in the file rises to
  // 255.
  EXPECT_EQ(s.prefilter_saturation, 255);
  EXPECT_EQ(s.prefilter_window_ramp, 0);
  EXPECT_EQ(s.filter_u_pwr, 0.01f);
  EXPECT_EQ(s.filter_v_freq, 1.0f);
  EXPECT_EQ(s.filter_u_enabled, 1);
  EXPECT_EQ(s.filter_v_enabled, 0);
  EXPECT_EQ(s.filter_norm_level, 16383);
  // Angles are cut off at the limit, not wrapped round: -400 gives -360 and not -40.
  EXPECT_EQ(s.angle_initial, -360.0f);
  EXPECT_EQ(s.angle_max, 1e10f);
  // The source distance is kept just above zero, unlike proj_screen_dist, for which 0 is a valid
  // value.
  EXPECT_EQ(s.proj_source_screen_dist, 1e-10f);
  EXPECT_EQ(s.proj_shift_u, 0.5f);
  EXPECT_EQ(SliceGamma(), static_cast<double>(5.0f));
  EXPECT_EQ(SliceThreshold(), 254);
  // The limit follows the volume size after its own clamping. The 500 in the file would allow 867;
  // the 400 that remains allows 693, so vol_size has to be settled before mode_depth.
  EXPECT_EQ(LastRenderedRequest().mode_depth, 693);  // the diagonal of a 400-voxel cube
  EXPECT_EQ(PostFilter().postfilt_saturation, 2);
  EXPECT_EQ(LastRenderedRequest().camera_scale, 0.1f);
  EXPECT_EQ(LastRenderedRequest().mode, 2);
}

// The section and key names are written in another case than elsewhere, so this also shows that
// the lookup ignores case.
TEST_F(SetupFileTest, SmallVolumeAndTresholdAboveRange) {
  const BackprojectionSetup& s = Read(
      "[volume]\nVOL_SIZE=12\n[Prefilter]\nprefilter_treshold=300\n[RAYCASTER]\nmode_depth=1000\n");
  EXPECT_EQ(s.vol_size, 64);
  EXPECT_EQ(s.prefilter_treshold, 254);
  EXPECT_EQ(s.prefilter_saturation, 255);
  EXPECT_EQ(LastRenderedRequest().mode_depth, VolumeDiagonal(64));
}

// The diagonal is the edge times the square root of 3, rounded up: 200 gives 346.41 and so 347,
// which rounding to nearest would miss.
TEST_F(SetupFileTest, VolumeDiagonal) {
  EXPECT_EQ(VolumeDiagonal(200), 347);
  EXPECT_EQ(VolumeDiagonal(64), 111);
  EXPECT_EQ(VolumeDiagonal(400), 693);
}

// A value that is not a number as a whole counts as absent: 12x gives the default 1024, not 12.
// Had the bad texts been read as 0 and clamped, vol_size would be 64 and filter_u_pwr 0.01, so 200
// and 1.0 tell the two paths apart.
TEST_F(SetupFileTest, GarbageValuesGiveDefaults) {
  const BackprojectionSetup& s = Read(
      "[VOLUME]\nvol_size=abc\nvol_mode=\n[FILTER]\nfilter_u_pwr=1.2.3\nfilter_u_freq=\n"
      "filter_norm_level=12x\n[SETUP]\nproj_screen_dist=twenty\nangle_step=nan\n");
  EXPECT_EQ(s.vol_size, 200);
  EXPECT_EQ(s.vol_mode, 0);
  EXPECT_EQ(s.filter_u_pwr, 1.0f);
  EXPECT_EQ(s.filter_u_freq, 1.0f);
  EXPECT_EQ(s.filter_norm_level, 1024);
  EXPECT_EQ(s.proj_screen_dist, 20.0f);
  EXPECT_EQ(s.angle_step, 0.0f);
}

// A real number beyond the range of double reads as the nearer limit and is
// then clamped; one too small for any double reads as zero.
TEST_F(SetupFileTest, RealsBeyondTheRangeOfDoubleClampLikeAnyOther) {
  struct Case {
    const char* key_line;
    float BackprojectionSetup::*field;
    float expected;
  };
  // Each row names its field through a member pointer, so one loop covers them all. 1e-400 reads
  // as 0, which stays 0 for proj_screen_dist but is lifted to 1e-10 for proj_source_screen_dist.
  const Case cases[] = {
      {"angle_initial=1e400", &BackprojectionSetup::angle_initial, 360.0f},
      {"angle_initial=-1e400", &BackprojectionSetup::angle_initial, -360.0f},
      {"angle_initial=1e-400", &BackprojectionSetup::angle_initial, 0.0f},
      {"angle_max=-1e400", &BackprojectionSetup::angle_max, 0.0f},
      {"angle_max=1,5e999", &BackprojectionSetup::angle_max, 1e10f},
      {"proj_screen_dist=1e400", &BackprojectionSetup::proj_screen_dist, 1e10f},
      {"proj_screen_dist=1e-400", &BackprojectionSetup::proj_screen_dist, 0.0f},
      {"proj_source_screen_dist=1e-400", &BackprojectionSetup::proj_source_screen_dist, 1e-10f},
      {"proj_shift_u=-1e400", &BackprojectionSetup::proj_shift_u, -0.5f},
  };
  for (const Case& c : cases) {
    const BackprojectionSetup& s = Read(std::string("[SETUP]\n") + c.key_line + "\n");
    EXPECT_EQ(s.*c.field, c.expected) << c.key_line;
  }
  // The zero read from 1e-400 is raised to the lowest frequency, 0.1. The next line checks the
  // power loaded by this same Read.
  EXPECT_EQ(Read("[FILTER]\nfilter_u_freq=1e-400\nfilter_v_pwr=1e400\n").filter_u_freq, 0.1f);
  EXPECT_EQ(GetEngineData().setup.filter_v_pwr, 5.0f);
}

TEST_F(SetupFileTest, DecimalCommaAndPointReadTheSameUnderEitherSeparator) {
  for (char separator : {'.', ','}) {
    SetDecimalSeparator(separator);
    // A rejected text would give the default 1.0, so 0.5 proves that the comma was understood.
    EXPECT_EQ(Read("[FILTER]\nfilter_u_freq=0,5\n").filter_u_freq, 0.5f);
    EXPECT_EQ(Read("[FILTER]\nfilter_u_freq=0.5\n").filter_u_freq, 0.5f);
  }
}

TEST_F(SetupFileTest, ImageFolderIsResolvedAgainstTheSetupFolder) {
  struct Case {
    const char* written;
    std::string expected;
  };
  const std::string folder = dir.path() + "/";
  // Only a plain relative folder is joined to the setup's folder, with backslashes turned into
  // slashes. A single point, an absolute path and an empty value stay as written.
  const Case cases[] = {
      {"projections", folder + "projections"},
      {"scan\\day1", folder + "scan/day1"},
      {".", "."},
      {"/data/scan", "/data/scan"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(std::string("[PATH]\npath=") + c.written + "\nmask=*.bmp\n").path, c.expected)
        << c.written;
    EXPECT_EQ(GetEngineData().setup.mask, "*.bmp");
  }
}

TEST_F(SetupFileTest, SaveReplacesKeysInPlaceAndKeepsEverythingElse) {
  const std::string original =
      "; scan of the test object\n[PATH]\npath=projections\nmask=*.bmp\n"
      "[VOLUME]\nvol_size=128\n\n[SETUP]\nangle_step=1\nmy_note=keep me\n";
  const std::string file = dir.Write("setup.ini", original);
  {
    IniFile ini(file);
    ReadSetupFile(ini, dir.path() + "/");
  }
  BackprojectionSetup& s = GetEngineData().setup;
  s.setup_file = file;
  s.vol_size = 256;
  // An exact half in binary, so it shows the rounding rule: two decimals away from zero give
  // -0.13, where rounding halves to even would give -0.12.
  s.angle_step = -0.125f;
  s.filter_u_pwr = 1.5f;
  s.angle_max = 359.5f;
  ASSERT_EQ(SaveSetup(0), 0);
  const std::string text = ReadText(file);
  // rfind with position 0 tests for a prefix. The record holds the image folder joined to the
  // setup's folder by now, yet the file must keep the short path=projections, and vol_size must
  // change on its own line.
  EXPECT_EQ(text.rfind("; scan of the test object\n[PATH]\npath=projections\nmask=*.bmp\n"
                       "[VOLUME]\nvol_size=256\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("angle_step=-0.13\n"), std::string::npos) << text;
  EXPECT_NE(text.find("my_note=keep me\n"), std::string::npos);
  EXPECT_NE(text.find("filter_u_pwr=1.500\n"), std::string::npos);
  EXPECT_NE(text.find("angle_max=360\n"), std::string::npos);
  EXPECT_NE(text.find("[RAYCASTER]\nprefilt_treshold=0\nprefilt_cutoff=256\nclipper_x_min=0.0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[SLICEVIEWER]\ngamma=1.00\ntreshold=0\n"), std::string::npos);
}

TEST_F(SetupFileTest, SaveWritesEveryKeyInOrderWithItsNumberFormat) {
  // A file holding only its PATH section: every other key is added, section
  // by section in the order written, with three decimals for filter and
  // geometry reals, two for angles and gammas, none for angle_max and one for
  // the clipping planes; halves round away from zero.
  const std::string file = dir.Write("setup.ini", "[PATH]\npath=p\nmask=*.bmp\n");
  BackprojectionSetup& s = GetEngineData().setup;
  s.setup_file = file;
  s.vol_size = 128;
  s.vol_mode = 1;
  s.prefilter_treshold = 10;
  s.prefilter_saturation = 200;
  s.prefilter_window_mode = 3;
  s.prefilter_window_ramp = 7;
  s.filter_u_pwr = 1.25f;
  s.filter_u_freq = 0.5f;
  s.filter_u_enabled = 0;
  s.filter_v_pwr = 2.0f;
  s.filter_v_freq = 0.75f;
  s.filter_v_enabled = 1;
  s.filter_norm_level = 2048;
  s.filter_norm_individual = 1;
  s.angle_initial = -12.345f;
  s.angle_step = 0.9f;
  s.angle_max = 359.5f;
  s.angle_w_dev = -0.25f;
  s.proj_shift_u = 0.0625f;
  s.proj_shift_v = -0.5f;
  s.proj_source_screen_dist = 1000.5f;
  s.proj_screen_dist = 0.0f;
  s.proj_screen_size_u = 25.4f;
  s.proj_voxel_side = 1e10f;
  SetSliceGamma(2.25);
  SetSliceThreshold(17);
  // Both are copies, because r and p below write straight into the live state. They go back right
  // after the save, when the text is already on disk.
  const RaycastRequest saved_request = LastRenderedRequest();
  const PostFilterSettings saved_post = PostFilter();
  RaycastRequest& r = LastRenderedRequest();
  r.prefilt_treshold = 3;
  r.prefilt_cutoff = 200;
  // 12.25 is an exact half and becomes 12.3. The 99.95 on the next line is stored as a float just
  // below that value, so it becomes 99.9 and not 100.0.
  r.clipper_x_min = 12.25f;
  r.clipper_x_max = 99.95f;
  r.clipper_y_min = 0.0f;
  r.clipper_y_max = 100.0f;
  r.clipper_z_min = 50.04f;
  r.clipper_z_max = 75.0f;
  r.camera_x_ang = -179.999f;
  r.camera_y_ang = 45.5f;
  r.camera_z_ang = -0.5f;
  r.camera_scale = 0.35f;
  r.camera_x_pos = -1024.0f;
  r.camera_z_pos = 3.14159f;
  r.mode = 2;
  r.mode_value = 77;
  r.mode_depth = 300;
  PostFilterSettings& p = PostFilter();
  p.postfilt_gamma = 1.5f;
  p.postfilt_saturation = 250;
  p.postfilt_saturation_fixed = 1;
  p.postfilt_mode = 1;

  ASSERT_EQ(SaveSetup(0), 0);
  LastRenderedRequest() = saved_request;
  PostFilter() = saved_post;
  // The whole file is compared, so a key that is added, moved or given another number of decimals
  // has to be changed here as well.
  EXPECT_EQ(ReadText(file),
            "[PATH]\npath=p\nmask=*.bmp\n"
            "[VOLUME]\nvol_size=128\nvol_mode=1\n"
            "[PREFILTER]\nprefilter_treshold=10\nprefilter_saturation=200\n"
            "prefilter_window_mode=3\nprefilter_window_ramp=7\n"
            "[FILTER]\nfilter_u_pwr=1.250\nfilter_u_freq=0.500\nfilter_u_enabled=0\n"
            "filter_v_pwr=2.000\nfilter_v_freq=0.750\nfilter_v_enabled=1\n"
            "filter_norm_level=2048\nfilter_norm_individual=1\n"
            "[SETUP]\nangle_initial=-12.35\nangle_step=0.90\nangle_max=360\nangle_w_dev=-0.25\n"
            "proj_shift_u=0.062500\nproj_shift_v=-0.500\nproj_source_screen_dist=1000.500\n"
            "proj_screen_dist=0.000\nproj_screen_size_u=25.400\n"
            "proj_voxel_side=10000000000.000\n"
            "[SLICEVIEWER]\ngamma=2.25\ntreshold=17\n"
            "[RAYCASTER]\nprefilt_treshold=3\nprefilt_cutoff=200\n"
            "clipper_x_min=12.3\nclipper_x_max=99.9\nclipper_y_min=0.0\nclipper_y_max=100.0\n"
            "clipper_z_min=50.0\nclipper_z_max=75.0\n"
            "camera_x_ang=-180.00\ncamera_y_ang=45.50\ncamera_z_ang=-0.50\ncamera_scale=0.35\n"
            "camera_x_pos=-1024.00\ncamera_z_pos=3.14\n"
            "mode=2\nmode_value=77\nmode_depth=300\n"
            "postfilt_gamma=1.50\npostfilt_saturation=250\npostfilt_saturation_fixed=1\n"
            "postfilt_mode=1\n");
}

// proj_shift_u: three decimals whenever they give back the same float (as
// always), otherwise six, so that 0.05 pixel at 4096 pixels survives a save.
TEST_F(SetupFileTest, ShiftUWritesSixDecimalsOnlyWhenThreeLoseTheValue) {
  // 0.1 needs no more than 0.100, because that text reads back as the same float. 0.0625 would
  // turn into 0.063, another float, so it gets six decimals; 1.3 / 512 = 0.0025390625 is cut to
  // 0.002539 even then.
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.0f, "0.000"},          {0.125f, "0.125"},
               {-0.5f, "-0.500"},        {0.1f, "0.100"},
               {-0.063f, "-0.063"},      {0.0625f, "0.062500"},
               {1.3f / 512, "0.002539"}, {-20.05f / 4096, "-0.004895"}};
  for (const auto& c : cases) {
    const std::string file = dir.Write("shift.ini", "[PATH]\npath=p\nmask=*.bmp\n");
    BackprojectionSetup& s = GetEngineData().setup;
    s.setup_file = file;
    s.proj_shift_u = c.value;
    ASSERT_EQ(SaveSetup(0), 0);
    EXPECT_NE(ReadText(file).find(std::string("\nproj_shift_u=") + c.text + "\n"),
              std::string::npos)
        << c.value;
    // s refers to the live record, so after this read it holds the value from the file, no longer
    // the one set above.
    IniFile ini(file);
    ReadSetupFile(ini, dir.path() + "/");
    // Back within 1e-6 of the width: 0.004 pixel at 4096 pixels.
    EXPECT_NEAR(s.proj_shift_u, c.value, 1e-6) << c.text;
  }
  // A file with three decimals reads exactly as before: the nearest float.
  const std::string old = dir.Write("old.ini", "[SETUP]\nproj_shift_u=0.063\n");
  IniFile ini(old);
  ReadSetupFile(ini, dir.path() + "/");
  EXPECT_EQ(GetEngineData().setup.proj_shift_u, 0.063f);
}

// The reals are chosen to fit the decimals written, such as 0.25, 12.5 and -0.125, and angle_max
// is a whole number. That is why exact comparison works here; a value like 0.0004 in a filter
// field would come back changed.
TEST_F(SetupFileTest, SavedFileReadsBackTheSameValues) {
  const std::string file = dir.Write("setup.ini", "[PATH]\npath=p\nmask=*.bmp\n");
  BackprojectionSetup& s = GetEngineData().setup;
  s.setup_file = file;
  s.vol_size = 96;
  s.vol_mode = 1;
  s.prefilter_treshold = 12;
  s.prefilter_saturation = 200;
  s.prefilter_window_mode = 3;
  s.prefilter_window_ramp = 9;
  s.filter_u_pwr = 0.25f;
  s.filter_v_freq = 0.5f;
  s.filter_v_enabled = 0;
  s.filter_norm_level = 2000;
  s.filter_norm_individual = 1;
  s.angle_initial = 12.5f;
  s.angle_step = 0.75f;
  s.angle_max = 180;
  s.proj_shift_v = -0.125f;
  s.proj_source_screen_dist = 1234.5f;
  SetSliceGamma(2.5);
  SetSliceThreshold(40);
  SetDecimalSeparator(',');  // a locale with a decimal comma writes commas
  ASSERT_EQ(SaveSetup(0), 0);
  EXPECT_NE(ReadText(file).find("filter_u_pwr=0,250"), std::string::npos);
  // A copy, as the reset below wipes the record that s refers to.
  const BackprojectionSetup saved = s;
  // The file now holds commas while the separator is a point again, so the read also covers a
  // setup moved between locales.
  SetDecimalSeparator('.');
  ResetEngineState();
  IniFile ini(file);
  ReadSetupFile(ini, dir.path() + "/");
  const BackprojectionSetup& r = GetEngineData().setup;
  EXPECT_EQ(r.vol_size, saved.vol_size);
  EXPECT_EQ(r.vol_mode, saved.vol_mode);
  EXPECT_EQ(r.prefilter_treshold, saved.prefilter_treshold);
  EXPECT_EQ(r.prefilter_saturation, saved.prefilter_saturation);
  EXPECT_EQ(r.prefilter_window_mode, saved.prefilter_window_mode);
  EXPECT_EQ(r.prefilter_window_ramp, saved.prefilter_window_ramp);
  EXPECT_EQ(r.filter_u_pwr, saved.filter_u_pwr);
  EXPECT_EQ(r.filter_v_freq, saved.filter_v_freq);
  EXPECT_EQ(r.filter_v_enabled, saved.filter_v_enabled);
  EXPECT_EQ(r.filter_norm_level, saved.filter_norm_level);
  EXPECT_EQ(r.filter_norm_individual, saved.filter_norm_individual);
  EXPECT_EQ(r.angle_initial, saved.angle_initial);
  EXPECT_EQ(r.angle_step, saved.angle_step);
  EXPECT_EQ(r.angle_max, saved.angle_max);
  EXPECT_EQ(r.proj_shift_v, saved.proj_shift_v);
  EXPECT_EQ(r.proj_source_screen_dist, saved.proj_source_screen_dist);
  EXPECT_EQ(SliceGamma(), 2.5);
  EXPECT_EQ(SliceThreshold(), 40);
}

TEST_F(SetupFileTest, SaveWithoutSetupWritesNothing) {
  EXPECT_EQ(SaveSetup(0), 1);
  // A setup file that is named but does not exist makes the save fail, and the save must not
  // create it.
  GetEngineData().setup.setup_file = dir.File("gone.ini");
  EXPECT_EQ(SaveSetup(0), 1);
  EXPECT_FALSE(FileExists(dir.File("gone.ini")));
  EXPECT_EQ(SetupFilePresent(), 0);
}

TEST_F(SetupFileTest, SaveAsksBeforeOverwritingAndNoKeepsTheFile) {
  const std::string original = "[VOLUME]\nvol_size=128\n";
  const std::string file = dir.Write("setup.ini", original);
  GetEngineData().setup.setup_file = file;
  GetEngineData().setup.vol_size = 256;
  ScriptedAsker no(false);
  // With 1 as its argument, SaveSetup asks before it overwrites. A declined question counts as a
  // failed save and returns 1.
  EXPECT_EQ(SaveSetup(1), 1);
  ASSERT_EQ(no.questions.size(), 1u);
  EXPECT_EQ(no.questions[0].first, "File already exists! Do you want to overwrite it?");
  EXPECT_EQ(no.questions[0].second, "Save setup INI ...");
  EXPECT_EQ(ReadText(file), original);
}

TEST_F(SetupFileTest, SaveAsCopiesThePathSectionAndSwitchesTheSetupFile) {
  const std::string file = dir.Write("a/setup.ini", "[PATH]\npath=projections\nmask=*.bmp\n");
  GetEngineData().setup.setup_file = file;
  const std::string target = dir.File("b/copy.ini");
  // The target folder has to exist beforehand; a save into a missing folder fails, as the next
  // test shows.
  std::filesystem::create_directories(dir.File("b"));
  ASSERT_EQ(SaveSetup(1, target), 0);
  EXPECT_EQ(GetEngineData().setup.setup_file, target);
  // Nothing was read into the record in this test, so these lines can only have been copied from
  // the text of a/setup.ini.
  EXPECT_EQ(ReadText(target).rfind("[PATH]\npath=projections\nmask=*.bmp\n", 0), 0u);
  // The relative image folder now refers to the new file's folder.
  IniFile ini(target);
  ReadSetupFile(ini, dir.File("b/"));
  EXPECT_EQ(GetEngineData().setup.path, dir.File("b/projections"));
}

TEST_F(SetupFileTest, FailedSaveAsReportsFailureAndKeepsTheSetupFile) {
  const std::string file = dir.Write("setup.ini", "[PATH]\npath=p\n");
  GetEngineData().setup.setup_file = file;
  EXPECT_EQ(SaveSetup(0, dir.File("missing-folder/copy.ini")), 1);
  // The record may switch to the new name only after a successful save; otherwise later saves
  // would aim at a file that was never written.
  EXPECT_EQ(GetEngineData().setup.setup_file, file);
}

TEST_F(SetupFileTest, CloseSetupDataAsksAndSavesOnYes) {
  const std::string file = dir.Write("setup.ini", "[VOLUME]\nvol_size=128\n");
  GetEngineData().setup.setup_file = file;
  GetEngineData().setup.vol_size = 64;
  {
    // The inner blocks end each asker before the next one starts, so every count of questions
    // begins at zero.
    ScriptedAsker no(false);
    CloseSetupData(1);
    ASSERT_EQ(no.questions.size(), 1u);
    EXPECT_EQ(no.questions[0].first, "Dou you want to save current setup changes?");
    EXPECT_EQ(no.questions[0].second, "Save changes ...");
    EXPECT_EQ(ReadText(file), "[VOLUME]\nvol_size=128\n");
    // After a no, both the file and the name in the record stay, which the next block relies on to
    // be asked again.
    EXPECT_EQ(GetEngineData().setup.setup_file, file);
  }
  {
    ScriptedAsker yes(true);
    CloseSetupData(1);
    EXPECT_EQ(yes.questions.size(), 1u);
    EXPECT_NE(ReadText(file).find("vol_size=64"), std::string::npos);
    // After a yes, the name is cleared once the changes are on disk, so the third call has nothing
    // left to ask about.
    EXPECT_TRUE(GetEngineData().setup.setup_file.empty());
  }
  {
    ScriptedAsker yes(true);
    CloseSetupData(1);  // no setup file any more: no question
    EXPECT_TRUE(yes.questions.empty());
  }
}

TEST_F(SetupFileTest, ForgetSetupEmptiesTheNames) {
  BackprojectionSetup& s = GetEngineData().setup;
  s.setup_file = "x.ini";
  s.path = "/p";
  s.mask = "*.bmp";
  // A marker to show that only the names and the projection count are emptied, while other
  // settings such as the volume size stay.
  s.vol_size = 99;
  ForgetSetup();
  EXPECT_TRUE(s.setup_file.empty());
  EXPECT_TRUE(s.path.empty());
  EXPECT_TRUE(s.mask.empty());
  EXPECT_EQ(s.vol_size, 99);
  EXPECT_EQ(GetEngineData().projections.count, 0);
}

}  // namespace
}  // namespace varnock
