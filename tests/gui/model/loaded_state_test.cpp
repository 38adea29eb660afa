// What the main window shows of what is loaded: the title with the file and
// the mark of unsaved changes, the setup values the mark compares, the note
// of the FDK method, and the status text of a found axis.
#include "gui/model/loaded_state.h"

#include <gtest/gtest.h>

#include "gui/model/axis_search.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

TEST(LoadedStateTest, TitleNamesTheFileAndMarksUnsavedChanges) {
  EXPECT_EQ(MainWindowTitle("", false), "Varnock tool by Dremholt");
  EXPECT_EQ(MainWindowTitle("", true), "Varnock tool by Dremholt");
  EXPECT_EQ(MainWindowTitle("head.ini", false), "Varnock tool by Dremholt - head.ini");
  EXPECT_EQ(MainWindowTitle("head.ini", true), "Varnock tool by Dremholt - head.ini *");
  EXPECT_EQ(MainWindowTitle("v.nrrd", false), "Varnock tool by Dremholt - v.nrrd");
}

// Every value an edit sets counts as a change; what no edit shows does not.
TEST(LoadedStateTest, SetupValuesDifferExactlyWhereAnEditWould) {
  SetDecimalSeparator('.');
  const BackprojectionSetup base;
  const SetupEditValues saved = SetupEditValuesOf(base);
  EXPECT_EQ(SetupEditValuesOf(base), saved);
  struct Case {
    const char* what;
    void (*change)(BackprojectionSetup&);
    bool differs;
  };
  const Case cases[] = {
      {"vol_size", [](BackprojectionSetup& s) { s.vol_size = 128; }, true},
      {"u-shift", [](BackprojectionSetup& s) { s.proj_shift_u = 0.001f; }, true},
      {"mode", [](BackprojectionSetup& s) { s.vol_mode = 1; }, true},
      {"filter", [](BackprojectionSetup& s) { s.filter_v_enabled = 0; }, true},
      {"pre-filter", [](BackprojectionSetup& s) { s.prefilter_treshold = 3; }, true},
      {"multisample (not stored)", [](BackprojectionSetup& s) { s.multisample = 4; }, false},
      {"projections used (derived)", [](BackprojectionSetup& s) { s.projections_used = 9; }, false},
  };
  for (const Case& c : cases) {
    BackprojectionSetup changed = base;
    c.change(changed);
    EXPECT_EQ(SetupEditValuesOf(changed) != saved, c.differs) << c.what;
  }
}

TEST(LoadedStateTest, MethodNoteNamesTheFdkWindow) {
  SetDecimalSeparator('.');
  BackprojectionSetup setup;
  EXPECT_EQ(MethodNote(setup), "");
  setup.vol_mode = 1;
  EXPECT_EQ(MethodNote(setup), "");
  setup.method = 1;
  EXPECT_EQ(MethodNote(setup), "FDK method, ram-lak window");
  setup.fdk_window = 4;
  setup.fdk_cutoff = 0.8f;
  EXPECT_EQ(MethodNote(setup), "FDK method, hann window, cut-off 0.80");
}

TEST(LoadedStateTest, FoundAxisTextGivesTheValuesAndTheirUncertainties) {
  SetDecimalSeparator('.');
  AxisEstimate e;
  e.shift_pixels = 3.16;
  e.shift_u = 3.16 / 256;
  e.shift_sigma = 0.03;
  e.tilt_degrees = 0.25;
  EXPECT_EQ(AxisFoundText(e, 256),
            " Axis found! u-shift 0.012344 +- 0.000117 (3.160 +- 0.030 pixels)");
  e.tilt_found = true;
  e.tilt_sigma = 0.02;
  EXPECT_EQ(
      AxisFoundText(e, 256),
      " Axis found! u-shift 0.012344 +- 0.000117 (3.160 +- 0.030 pixels); w-axis dev. 0.25 +- "
      "0.02 deg");
}

}  // namespace
}  // namespace varnock
