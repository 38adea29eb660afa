// The main window's edit and key rules without a window: typed keys, parsing
// and clamping with the text shown afterwards, the two groups into the setup
// record and back, the key table, the volume mode list; beside them the small
// rules of the slice viewer, the thread lists and saving a picture.
#include "gui/model/setup_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/model/picture_saving.h"
#include "gui/model/slice_viewer.h"
#include "gui/model/window_texts.h"
#include "platform/files.h"
#include "platform/text_format.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::TempDir;

// Sets the decimal separator for one test and puts '.' back afterwards.
class SeparatorScope {
 public:
  // The separator is state shared by the parsing and formatting functions, which don't take it as
  // an argument, so it has to be set before the first call whose text a test compares.
  explicit SeparatorScope(char separator) { SetDecimalSeparator(separator); }
  // Puts back a fixed '.' and not the separator found on entry, so scopes must not be nested: the
  // inner one would leave '.' for the rest of the outer. As a destructor it also runs when an
  // ASSERT leaves the test early, and later tests that expect texts such as "0.500" rely on that.
  ~SeparatorScope() { SetDecimalSeparator('.'); }
};

TEST(EditKeys, DigitsMinusAndEditingKeysPassEnterAppliesTheRestIsSwallowed) {
  struct Case {
    // The first member of the key is true for Enter; the second is the typed character, or 0 for a
    // key that types none.
    TypedKey key;
    KeyVerdict int_verdict;
    KeyVerdict real_verdict;
    bool apply;
  } cases[] = {
      {{false, U'7'}, KeyVerdict::kPass, KeyVerdict::kPass, false},
      {{false, U'-'}, KeyVerdict::kPass, KeyVerdict::kPass, false},
      {{false, 0}, KeyVerdict::kPass, KeyVerdict::kPass, false},  // backspace, arrows, Ctrl+C
      {{false, U'.'}, KeyVerdict::kSwallow, KeyVerdict::kTypeSeparator, false},
      {{false, U','}, KeyVerdict::kSwallow, KeyVerdict::kTypeSeparator, false},
      {{false, U'e'}, KeyVerdict::kSwallow, KeyVerdict::kSwallow, false},
      {{false, U'+'}, KeyVerdict::kSwallow, KeyVerdict::kSwallow, false},
      {{false, U'é'}, KeyVerdict::kSwallow, KeyVerdict::kSwallow, false},
      {{true, 0}, KeyVerdict::kSwallow, KeyVerdict::kSwallow, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so a filter that leaves the flag untouched
    // fails. The filters have to write false as well as true.
    bool apply = !c.apply;
    // The cast makes a failure print the character as its code, for example 55 for '7'.
    EXPECT_EQ(IntKeyFilter(c.key, &apply), c.int_verdict) << static_cast<int>(c.key.character);
    EXPECT_EQ(apply, c.apply);
    apply = !c.apply;
    EXPECT_EQ(RealKeyFilter(c.key, &apply), c.real_verdict) << static_cast<int>(c.key.character);
    EXPECT_EQ(apply, c.apply);
  }
}

TEST(EditKeys, EachControlAppliesItsOwnGroupOnEnter) {
  struct Case {
    const char* control;
    KeyHandler handler;
    EnterApplies applies;
    KeyVerdict enter_verdict;  // lists keep their key release, the rest swallow Enter
  } cases[] = {
      {"Exdist", KeyHandler::kExdistKeyPress, EnterApplies::kGeometry, KeyVerdict::kSwallow},
      {"Emang", KeyHandler::kExdistKeyPress, EnterApplies::kGeometry, KeyVerdict::kSwallow},
      {"Evoln", KeyHandler::kEvolnKeyPress, EnterApplies::kGeometry, KeyVerdict::kSwallow},
      {"CBbmode", KeyHandler::kCBmsKeyUp, EnterApplies::kGeometry, KeyVerdict::kPass},
      {"CBdec", KeyHandler::kCBmsKeyUp, EnterApplies::kGeometry, KeyVerdict::kPass},
      {"Epfsat", KeyHandler::kEpftrsKeyPress, EnterApplies::kFilter, KeyVerdict::kSwallow},
      {"Effy", KeyHandler::kEfshxKeyPress, EnterApplies::kFilter, KeyVerdict::kSwallow},
      {"CBfxax", KeyHandler::kCBfyaxKeyPress, EnterApplies::kFilter, KeyVerdict::kSwallow},
      {"Epnorm", KeyHandler::kEpnormKeyPress, EnterApplies::kFilter, KeyVerdict::kSwallow},
      {"CBpfwm", KeyHandler::kCBpnormiKeyUp, EnterApplies::kFilter, KeyVerdict::kPass},
  };
  for (const Case& c : cases) {
    const ControlKeys* keys = FindControlKeys(c.control);
    // An ASSERT because the next lines dereference the pointer. It ends the whole test, so the
    // controls after a missing one are not checked.
    ASSERT_NE(keys, nullptr) << c.control;
    EXPECT_EQ(keys->handler, c.handler) << c.control;
    EXPECT_EQ(keys->applies, c.applies) << c.control;
    bool apply = false;
    // Enter sets the flag for lists too, although their verdict is kPass: whether a group is
    // applied and whether the key goes on to the control are separate answers.
    EXPECT_EQ(ControlKeyVerdict(*keys, {true, 0}, &apply), c.enter_verdict) << c.control;
    EXPECT_TRUE(apply) << c.control;
    // Other keys apply nothing; a list or check box lets them through.
    EXPECT_NE(ControlKeyVerdict(*keys, {false, U'5'}, &apply), KeyVerdict::kSwallow) << c.control;
    // The flag is still true from the Enter above and was not reset in between, so this proves
    // that an ordinary key clears it.
    EXPECT_FALSE(apply) << c.control;
  }
  EXPECT_EQ(FindControlKeys("CBupdr"), nullptr);  // read at a job start only
  // Pins the size of the key table. The cases above look up ten of its controls, so an entry added
  // or removed elsewhere shows up here, and this number has to change with the table.
  EXPECT_EQ(AllControlKeys().size(), 26u);
}

TEST(EditParsing, IntegersAreClampedAndNonNumbersGiveTheDefault) {
  struct Case {
    const char* text;
    int value;
    const char* shown;
  } cases[] = {
      {"1000", 400, "400"},  // Evoln 64..400, default 200
      {"-5", 64, "64"},      {"abc", 200, "200"},
      {"", 200, "200"},      {"1.0", 200, "200"},          // not an integer
      {" 128 ", 128, "128"}, {"99999999999", 200, "200"},  // does not fit in 32 bits
  };
  for (const Case& c : cases) {
    // The limits and the default play different parts. A readable integer out of range goes to the
    // nearer limit, so "1000" gives 400; text that is no 32-bit integer gives the default, so
    // "99999999999" gives 200 and not 400.
    const ParsedInt parsed = ParseIntEdit(c.text, 64, 400, 200);
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.text, c.shown) << c.text;
  }
}

TEST(EditParsing, RealsTakeEitherSeparatorAndShowTheLocalOne) {
  SeparatorScope comma(',');
  struct Case {
    const char* text;
    double min, max, def;
    int decimals;
    double value;
    const char* shown;
  } cases[] = {
      {"1,5", -360, 360, 1, 2, 1.5, "1,50"},
      {"1.5", -360, 360, 1, 2, 1.5, "1,50"},
      {"1.2.3", -360, 360, 1, 2, 1.0, "1,00"},    // not a number: the default
      {"720", -360, 360, 1, 2, 360.0, "360,00"},  // Esang
      {"-10", 0, 1e10, 360, 0, 0.0, "0"},         // Emang
      {"0.0004", 0.001, 1e10, 100, 3, 0.001, "0,001"},
      {"0.12345", -0.5, 0.5, 0, 3, 0.12345, "0,123"},  // the value keeps its digits
  };
  for (const Case& c : cases) {
    const ParsedReal parsed = ParseRealEdit(c.text, c.min, c.max, c.def, c.decimals);
    // Compared exactly, without a tolerance: the parser has to return the same double as the
    // compiler makes of the literal in the table.
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.text, c.shown) << c.text;
  }
  // 0.1f widened to double is 0.10000000149011612 and is cut to 15 significant digits here. A
  // whole number such as 250 gets neither separator nor trailing zeros.
  EXPECT_EQ(ShortestRealText(0.1f), "0,100000001490116");  // a float shown as its double
  EXPECT_EQ(ShortestRealText(250), "250");
}

TEST(FilterGroup, DesignTextsGiveTheDefaultsAndSaturationStaysAboveThreshold) {
  BackprojectionSetup setup;
  FilterEdits edits = DesignFilterEdits();
  // Works on both arguments: the setup receives the parsed values, and the edits are rewritten
  // with the texts for them.
  ApplyFilterEdits(edits, setup);
  // "1.0" is no integer: the first apply shows "0" and "255".
  EXPECT_EQ(edits.Epftrs, "0");
  EXPECT_EQ(edits.Epfsat, "255");
  EXPECT_EQ(edits.Efshx, "0.500");
  EXPECT_EQ(edits.Effx, "1.000");
  EXPECT_EQ(setup.prefilter_treshold, 0);
  EXPECT_EQ(setup.prefilter_saturation, 255);
  EXPECT_EQ(setup.filter_u_pwr, 0.5f);
  EXPECT_EQ(setup.filter_norm_level, 1024);

  struct Case {
    const char* threshold;
    const char* saturation;
    int threshold_value, saturation_value;
  } cases[] = {
      {"254", "10", 254, 255},
      {"100", "50", 100, 101},
      {"300", "255", 254, 255},
      {"10", "200", 10, 200},
  };
  // The same edits and setup serve all cases, so each case starts from the texts the one before
  // left and replaces just these two.
  for (const Case& c : cases) {
    edits.Epftrs = c.threshold;
    edits.Epfsat = c.saturation;
    // The saturation's lower limit is the threshold after clamping, plus one. "100" and "50" give
    // 100 and 101. "300" is first held to 254, which leaves room for a saturation of 255.
    ApplyFilterEdits(edits, setup);
    EXPECT_EQ(setup.prefilter_treshold, c.threshold_value) << c.threshold << "/" << c.saturation;
    EXPECT_EQ(setup.prefilter_saturation, c.saturation_value) << c.threshold << "/" << c.saturation;
    EXPECT_EQ(edits.Epfsat, std::to_string(c.saturation_value));
  }
}

TEST(FilterGroup, ListsAndCheckBoxesGoIntoTheSetupAndComeBack) {
  BackprojectionSetup setup;
  FilterEdits edits = DesignFilterEdits();
  // List indexes of this group go into the setup unchanged, 3 staying 3, unlike the multisample
  // and decimation lists of the geometry group, which add one.
  edits.CBpfwm = 3;
  edits.CBfxax = false;
  edits.CBpnormi = 1;
  edits.Efshy = "7";
  // A comma is accepted although '.' is the current separator. The value 0.05 lies below the lower
  // limit and ends as 0.1.
  edits.Effy = "0,05";
  ApplyFilterEdits(edits, setup);
  EXPECT_EQ(setup.prefilter_window_mode, 3);
  EXPECT_EQ(setup.filter_u_enabled, 0);
  // The two check boxes are independent: CBfxax was cleared above, while CBfyax keeps its design
  // state and leaves the v filter on.
  EXPECT_EQ(setup.filter_v_enabled, 1);
  EXPECT_EQ(setup.filter_norm_individual, 1);
  EXPECT_EQ(setup.filter_v_pwr, 5.0f);
  EXPECT_EQ(setup.filter_v_freq, 0.1f);

  const FilterEdits shown = FilterEditsFromSetup(setup);
  EXPECT_EQ(shown.Epfwr, "6");
  EXPECT_EQ(shown.CBpfwm, 3);
  EXPECT_FALSE(shown.CBfxax);
  EXPECT_TRUE(shown.CBfyax);
  EXPECT_EQ(shown.Efshy, "5.000");
  // Shown with a fixed three decimals, so the float's widening error stays hidden. The geometry
  // group's way back prints such digits in full.
  EXPECT_EQ(shown.Effy, "0.100");
  EXPECT_EQ(shown.CBpnormi, 1);
}

TEST(GeometryGroup, EditsAreClampedInTheirFormatsAndListsGiveIndexPlusOne) {
  BackprojectionSetup setup;
  GeometryEdits edits;
  edits.Evoln = "1000";
  edits.Exdist = "500";
  edits.Esdist = "x";
  edits.Eswdt = "0";
  edits.Evsize = "12,25";
  edits.Exshift = "0.7";
  edits.Eyshift = "-0.1";
  edits.Eiang = "-400";
  edits.Esang = "720";
  edits.Eydev = "0.125";
  edits.Emang = "-10";
  // The braces hold list indexes. The first two are stored plus one, 4 as multisample 5 and 2 as
  // decimation 3; the third, the volume mode, is stored as it is.
  ApplyGeometryEdits(edits, {4, 2, 1}, setup);
  EXPECT_EQ(setup.vol_size, 400);
  EXPECT_EQ(edits.Evoln, "400");
  EXPECT_EQ(edits.Exdist, "500.000");
  EXPECT_EQ(edits.Esdist, "20.000");  // the default
  EXPECT_EQ(edits.Eswdt, "0.001");
  EXPECT_EQ(edits.Evsize, "12.250");
  EXPECT_EQ(edits.Exshift, "0.500");
  EXPECT_EQ(edits.Eyshift, "-0.100");
  EXPECT_EQ(edits.Eiang, "-360.00");
  EXPECT_EQ(edits.Esang, "360.00");
  // 0.125 is exact in binary and so a true tie at two decimals; rounding half to even would show
  // "0.12".
  EXPECT_EQ(edits.Eydev, "0.13");  // the shown text is rounded, half away from zero
  // The setup takes the parsed number and not the rounded text, so what is computed with can
  // differ from what is shown.
  EXPECT_EQ(setup.angle_w_dev, 0.125f);
  EXPECT_EQ(edits.Emang, "0");
  EXPECT_EQ(setup.angle_max, 0.0f);
  EXPECT_EQ(setup.multisample, 5);
  EXPECT_EQ(setup.decimation, 3);
  EXPECT_EQ(setup.vol_mode, 1);

  const GeometryEdits shown = GeometryEditsFromSetup(setup);
  EXPECT_EQ(shown.Evoln, "400");
  EXPECT_EQ(shown.Evsize, "12.25");
  // The setup holds floats and this direction prints their shortest text, so -0.1 comes back with
  // its widening error, while 12.25 and 360, exact as floats, come back short.
  EXPECT_EQ(shown.Eyshift, "-0.100000001490116");
  EXPECT_EQ(shown.Esang, "360");
}

TEST(VolumeModeList, SwitchingModesRefillsTheListAndTheLabelFollows) {
  // The first argument is the mode wanted, the second the mode the list was last filled for. Items
  // are returned when the two differ.
  ModeList list = ModeListFor(1, 0);
  EXPECT_EQ(list.label, "Resampling:");
  // Must stop the test here, since dereferencing an empty optional on the next line is undefined.
  ASSERT_TRUE(list.items.has_value());
  EXPECT_EQ(*list.items, (std::vector<std::string>{"nearest", "linear"}));

  list = ModeListFor(0, 1);
  EXPECT_EQ(list.label, "Multisample:");
  ASSERT_TRUE(list.items.has_value());
  ASSERT_EQ(list.items->size(), 10u);
  EXPECT_EQ(list.items->front(), "1x");
  EXPECT_EQ(list.items->back(), "10x");

  // The same mode again keeps the list (and its selection).
  EXPECT_FALSE(ModeListFor(0, 0).items.has_value());
  // The label is returned even when the items are not, so a caller can set it without looking at
  // the modes.
  EXPECT_EQ(ModeListFor(1, 1).label, "Resampling:");
  EXPECT_FALSE(ModeListFor(1, 1).items.has_value());
}

TEST(SliceViewerRules, OffsetRangeLabelsAndRestPositions) {
  struct Case {
    int vol_size, min, max;
  } cases[] = {{200, -99, 99}, {201, -99, 99}, {64, -31, 31}, {400, -199, 199}, {0, 1, -1}};
  for (const Case& c : cases) {
    // The range is symmetric and ends one short of half the edge in whole numbers: 201 / 2 - 1 =
    // 99, the same as for 200. Size 0 gives 1 to -1, a range with its minimum above its maximum,
    // which holds no position.
    const BarRange range = SliceOffsetRange(c.vol_size);
    EXPECT_EQ(range.min, c.min) << c.vol_size;
    EXPECT_EQ(range.max, c.max) << c.vol_size;
  }
  const SliceLabels labels = SliceLabelsFor(40, -12, 135);
  EXPECT_EQ(labels.LblTrs, "Treshold (40):");
  EXPECT_EQ(labels.LblPos, "Slice ofset (-12):");
  EXPECT_EQ(labels.LblSang, "Slice angle (135deg):");
  // Bar position 25 reads as a gamma of 2.50. Of the four bars checked below, gamma's is the one
  // that does not rest at 0.
  EXPECT_EQ(SliceGammaLabel(SliceGammaOf(25)), "Gamma (2.50):");
  EXPECT_EQ(SliceBarRest(SliceBar::kTBgma), 10);
  EXPECT_EQ(SliceBarRest(SliceBar::kTBsang), 0);
  EXPECT_EQ(SliceBarRest(SliceBar::kTByps), 0);
  EXPECT_EQ(SliceBarRest(SliceBar::kTBtrs), 0);
}

TEST(ThreadLists, OneItemPerProcessor) {
  EXPECT_EQ(ThreadCountItems(1), std::vector<std::string>{"1 thread"});
  const std::vector<std::string> twelve = ThreadCountItems(12);
  // Guards the indexing below. The item at index i stands for i + 1 threads.
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[1], "2 threads");
  EXPECT_EQ(twelve[11], "12 threads");
}

// Message boxes that answer as told and remember what they showed.
class ScriptedBoxes : public MessageBoxes {
 public:
  // No is the starting answer, so an unexpected question declines the overwrite instead of passing
  // unnoticed. It holds for later questions until a test changes it.
  bool answer = false;
  std::vector<std::string> asked, shown;
  bool AskWarning(const std::string& text, const std::string& caption) override {
    asked.push_back(caption + ": " + text);
    return answer;
  }
  void ShowWarning(const std::string& text, const std::string& caption) override {
    shown.push_back(caption + ": " + text);
  }
};

TEST(PictureSaving, ExistingFilesNeedAYesAndFailuresAreShown) {
  TempDir dir;
  ScriptedBoxes boxes;
  std::vector<std::string> written;
  // Stands in for the picture writer: returns 0 for success and something else for failure. It
  // really creates the file, because the overwrite question in the next step depends on the file
  // being there.
  auto write = [&](const std::string& file) {
    written.push_back(file);
    return WriteWholeFile(file, "BM") == 0 ? 0 : 1;
  };
  std::string name;

  // A name without an extension gets ".bmp"; a new file needs no question.
  EXPECT_EQ(SavePicture(dir.path() + "/slice", "Error ...", write, boxes, &name),
            PictureSaved::kWritten);
  // The name handed back is the one written, with the extension added, and not the one asked for.
  EXPECT_EQ(name, dir.path() + "/slice.bmp");
  EXPECT_TRUE(boxes.asked.empty());

  // It exists now: No leaves it alone, Yes writes it again.
  EXPECT_EQ(SavePicture(dir.path() + "/slice.bmp", "Error ...", write, boxes, &name),
            PictureSaved::kDeclined);
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_EQ(boxes.asked[0], "Overwrite file ...: File already exists! Owerwrite?");
  // Still one call: after a No the writer is not run at all.
  EXPECT_EQ(written.size(), 1u);
  boxes.answer = true;
  EXPECT_EQ(SavePicture(dir.path() + "/slice.bmp", "Error ...", write, boxes, &name),
            PictureSaved::kWritten);
  EXPECT_EQ(written.size(), 2u);

  // A write that fails is reported with the name on a line of its own.
  auto failing = [](const std::string&) { return 1; };
  // No "other.bmp" exists yet, so no question comes first, and the failure is reported through
  // ShowWarning under the caption passed in.
  EXPECT_EQ(SavePicture(dir.path() + "/other", "Error ...", failing, boxes, &name),
            PictureSaved::kFailed);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0], "Error ...: Saving the image failed!\n" + dir.path() + "/other.bmp");
}

}  // namespace
}  // namespace varnock
