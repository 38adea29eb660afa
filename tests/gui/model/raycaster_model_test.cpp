// The raycaster window's view maths without a window: the power-curve bars,
// the request and labels made of the control positions, the reset positions,
// Escape on a bar, the mouse drag and wheel, and the side-by-side bars' layout.
#include "gui/model/raycaster_model.h"

#include <gtest/gtest.h>

#include "raycaster/render_job.h"
#include "setup/setup_file.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

// The saturation bar of a 200-voxel volume: 2..D with D = ceil(sqrt(3 * 200^2)) = 347.
constexpr int kDiagonal200 = 347;

TEST(PowerCurveBar, ValuesRiseSlowlyAtTheLowEndAndMeetTheEnds) {
  struct Case {
    int min, max, position, value;
  } cases[] = {
      {2, kDiagonal200, 2, 2},  // v(m) = m
      {2, kDiagonal200, 50, 25},
      {2, kDiagonal200, 100, 62},
      {2, kDiagonal200, 200, 161},
      {2, kDiagonal200, 346, 346},
      {2, kDiagonal200, kDiagonal200, kDiagonal200},  // v(M) = M
      {1, kDiagonal200, 50, 24},                      // the depth bar
      {2, 2, 2, 2},                                   // the design range: min equals max
      {1, 2, 1, 1},
      {1, 2, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PowerBarValue({c.min, c.max, c.position}), c.value)
        << c.min << ".." << c.max << " at " << c.position;
  }
}

TEST(PowerCurveBar, PositionForAValueInvertsTheCurveAndClampsBelowTheMinimum) {
  struct Case {
    int value, position;
  } cases[] = {
      {1, 2},  // below the minimum: (v - B) / A < 0 puts the bar at its minimum
      {2, 2},
      {10, 24},
      {62, 100},
      {100, 141},
      {300, 313},
      {kDiagonal200, kDiagonal200},
      {5000, kDiagonal200},  // above the maximum: clamped by the bar
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PowerBarPosition({2, kDiagonal200, 0}, c.value), c.position) << c.value;
  }
  EXPECT_EQ(PowerBarPosition({2, 2, 2}, 100), 2);
}

TEST(PowerCurveBar, BarsFollowTheVolumeDiagonalButNeverBelowTheirMinimum) {
  EXPECT_EQ(VolumeDiagonal(200), 347);
  EXPECT_EQ(VolumeDiagonal(64), 111);
  EXPECT_EQ(VolumeDiagonal(400), 693);

  const DiagonalMaxima grown = FollowVolumeDiagonal(200, {2, 2, 2}, {1, 2, 1});
  EXPECT_EQ(grown.TBpfSat, 347);
  EXPECT_EQ(grown.TBmdDepth, 347);

  // Already there: nothing changes.
  const DiagonalMaxima same = FollowVolumeDiagonal(200, {2, 347, 100}, {1, 347, 40});
  EXPECT_FALSE(same.TBpfSat.has_value());
  EXPECT_FALSE(same.TBmdDepth.has_value());

  // No setup loaded (vol_size 0): a maximum of 0 lies below both minima.
  const DiagonalMaxima none = FollowVolumeDiagonal(0, {2, 347, 100}, {1, 347, 40});
  EXPECT_FALSE(none.TBpfSat.has_value());
  EXPECT_FALSE(none.TBmdDepth.has_value());
}

RaycastControls SomeControls() {
  RaycastControls c;
  c.CBmode = 1;
  c.TBmdTrs = 30;
  c.TBmdDepth = {1, kDiagonal200, 100};
  c.CBcore = 3;
  c.image_width = 400;
  c.image_height = 300;
  c.TBtrs = 12;
  c.TBcut = 200;
  c.TBcXa = 45400;
  c.TBcYa = -90000;
  c.TBcZa = 180000;
  c.TBcXpos = 512;
  c.TBcZpos = -256;
  c.TBcScl = 35;
  c.TBclXmin = 60;  // past its partner
  c.TBclXmax = 30;
  c.TBclYmin = 0;
  c.TBclYmax = 100;
  c.TBclZmin = 10;
  c.TBclZmax = 90;
  c.TBpfSat = {2, kDiagonal200, 200};
  return c;
}

TEST(RaycastRequestFromControls, ScalesThePositionsAndOrdersEachClippingPair) {
  const RaycastRequest r = RequestFromControls(SomeControls());
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.mode_value, 30);
  EXPECT_EQ(r.mode_depth, 62);  // the power curve of TBmdDepth at 100
  EXPECT_EQ(r.thread_count, 4);
  EXPECT_EQ(r.image_width, 400);
  EXPECT_EQ(r.image_height, 300);
  EXPECT_EQ(r.prefilt_treshold, 12);
  EXPECT_EQ(r.prefilt_cutoff, 200);
  EXPECT_EQ(r.camera_x_ang, static_cast<float>(45400 * 0.001));
  EXPECT_EQ(r.camera_y_ang, -90.0f);
  EXPECT_EQ(r.camera_z_ang, 180.0f);
  EXPECT_EQ(r.camera_x_pos, 512.0f);
  EXPECT_EQ(r.camera_z_pos, -256.0f);
  EXPECT_EQ(r.camera_scale, static_cast<float>(35 * 0.01));
  // Moving TBclXmin past TBclXmax exchanges the pair in the request only.
  EXPECT_EQ(r.clipper_x_min, 30.0f);
  EXPECT_EQ(r.clipper_x_max, 60.0f);
  EXPECT_EQ(r.clipper_z_min, 10.0f);
  EXPECT_EQ(r.clipper_z_max, 90.0f);
}

TEST(RaycastRequestFromControls, LabelsRepeatTheRequestedValues) {
  const RaycastRequest r = RequestFromControls(SomeControls());
  const RaycastLabels l = LabelsFor(r, PowerBarValue(SomeControls().TBpfSat));
  EXPECT_EQ(l.GBimg, " Voxel volume (400x300):");
  EXPECT_EQ(l.LblCxa, "Camera X angle (45 deg):");
  EXPECT_EQ(l.LblCya, "Camera Y angle (-90 deg):");
  EXPECT_EQ(l.LblCza, "Camera Z angle (180 deg):");
  EXPECT_EQ(l.LblCxpos, "Camera position (x=50%, z=-25%):");
  EXPECT_EQ(l.LblCscl, "Camera scale (0.35):");
  EXPECT_EQ(l.LblTrs, "Treshold (12):");
  EXPECT_EQ(l.LblCut, "Cutoff (200):");
  EXPECT_EQ(l.LblXlim, "Volume X limits (30% to 60%):");
  EXPECT_EQ(l.LblYlim, "Volume Y limits (0% to 100%):");
  EXPECT_EQ(l.LblZlim, "Volume Z limits (10% to 90%):");
  EXPECT_EQ(l.LblMdTrs, "Treshold (30):");
  EXPECT_EQ(l.LblMdDepth, "Depth (62):");
  EXPECT_EQ(l.LblPfSat, "Saturation (161):");
}

using RaycasterModelTest = testing::EngineStateTest;

TEST_F(RaycasterModelTest, AHiddenWindowSendsNoRequestButKeepsTheLabelsAndSaturation) {
  RaycasterModel model;
  const AppliedView hidden = model.ApplyView(SomeControls(), false);
  EXPECT_EQ(model.SubmittedRequests(), 0);
  EXPECT_EQ(hidden.saturation, 161);
  EXPECT_EQ(hidden.labels.LblPfSat, "Saturation (161):");

  const AppliedView shown = model.ApplyView(SomeControls(), true);
  EXPECT_EQ(model.SubmittedRequests(), 1);
  EXPECT_EQ(model.LastSubmittedRequest().clipper_x_min, 30.0f);
  EXPECT_EQ(model.LastSubmittedRequest().mode_depth, shown.request.mode_depth);
}

TEST(RaycastTexts, GammaAndRenderCaption) {
  EXPECT_EQ(RaycastGammaOf(15), 1.5);
  EXPECT_EQ(RaycastGammaLabel(RaycastGammaOf(15)), "Gamma (1.50):");
  EXPECT_EQ(RenderCaption(37), "Voxel volume raycaster (37ms)");
  EXPECT_FALSE(RenderCaption(0).has_value());  // the caption stays
}

TEST(RaycastReset, PositionsRoundHalvesUpwardAndPowerBarsInvertTheirCurve) {
  ViewConfig config;
  config.request.prefilt_treshold = 7;
  config.request.prefilt_cutoff = 250;
  config.request.clipper_x_min = 2.5f;  // half: upward
  config.request.clipper_x_max = 97.4f;
  config.request.clipper_y_min = -0.5f;  // half: upward, to 0
  config.request.clipper_y_max = 100.0f;
  config.request.camera_x_ang = 2.0625f;  // exact in binary
  config.request.camera_y_ang = -30.0f;
  config.request.camera_z_ang = 0.0f;
  config.request.camera_scale = 0.35f;
  config.request.camera_x_pos = -100.5f;  // half: upward, to -100
  config.request.camera_z_pos = 3.0f;
  config.request.mode = 9;  // no such entry: the last one
  config.request.mode_value = 44;
  config.request.mode_depth = 62;
  config.gamma = 1.5f;
  config.saturation = 100;
  config.saturation_fixed = 1;
  config.mode = 1;

  const BarState depth{1, kDiagonal200, 0};
  const BarState saturation{2, kDiagonal200, 0};
  const ResetPositions p = PositionsFromConfig(config, depth, saturation);
  EXPECT_EQ(p.TBtrs, 7);
  EXPECT_EQ(p.TBcut, 250);
  EXPECT_EQ(p.TBclXmin, 3);
  EXPECT_EQ(p.TBclXmax, 97);
  EXPECT_EQ(p.TBclYmin, 0);
  EXPECT_EQ(p.TBclYmax, 100);
  EXPECT_EQ(p.TBcXa, 2063);  // 2062.5 rounds up
  EXPECT_EQ(p.TBcYa, -30000);
  EXPECT_EQ(p.TBcZa, 0);
  EXPECT_EQ(p.TBcScl, 35);
  EXPECT_EQ(p.TBcXpos, -100);
  EXPECT_EQ(p.TBcZpos, 3);
  EXPECT_EQ(p.CBmode, 2);
  EXPECT_EQ(p.TBmdTrs, 44);
  EXPECT_EQ(p.TBmdDepth, 101);  // the inverse of the depth curve, which gives 62 at 100 and 101
  EXPECT_EQ(p.TBgma, 15);
  EXPECT_EQ(p.TBpfSat, 141);
  EXPECT_TRUE(p.CBpfSatFix);
  EXPECT_EQ(p.CBpfMode, 1);
}

TEST(RaycastReset, BeforeTheFirstSnapshotEverythingIsZeroAndPowerBarsSitAtTheirMinimum) {
  const ResetPositions p = PositionsFromConfig(ViewConfig{}, {1, 2, 2}, {2, 2, 2});
  EXPECT_EQ(p.TBcScl, 0);  // the bar clamps it to its minimum
  EXPECT_EQ(p.TBgma, 0);
  EXPECT_EQ(p.TBmdDepth, 1);
  EXPECT_EQ(p.TBpfSat, 2);
  EXPECT_FALSE(p.CBpfSatFix);
  EXPECT_EQ(p.CBmode, 0);
}

TEST(RaycastKeys, EscapePutsEachBarToItsRestingValue) {
  const BarState bar{-7, 93, 20};
  struct Case {
    RaycastBar bar;
    std::optional<int> position;
    bool clear_fixed;
  } cases[] = {
      {RaycastBar::kTBtrs, -7, false},
      {RaycastBar::kTBcut, 93, false},
      {RaycastBar::kTBclXmin, -7, false},
      {RaycastBar::kTBclXmax, 93, false},
      {RaycastBar::kTBclYmin, -7, false},
      {RaycastBar::kTBclYmax, 93, false},
      {RaycastBar::kTBclZmin, -7, false},
      {RaycastBar::kTBclZmax, 93, false},
      {RaycastBar::kTBcXa, 0, false},
      {RaycastBar::kTBcYa, 0, false},
      {RaycastBar::kTBcZa, 0, false},
      {RaycastBar::kTBcXpos, 0, false},
      {RaycastBar::kTBcZpos, 0, false},
      {RaycastBar::kTBcScl, 45, false},
      {RaycastBar::kTBgma, 10, false},
      {RaycastBar::kTBpfSat, 93, true},
      {RaycastBar::kTBmdTrs, std::nullopt, false},  // no Escape action
      {RaycastBar::kTBmdDepth, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const EscapeAction action = TrackBarEscape(c.bar, bar);
    EXPECT_EQ(action.position, c.position) << static_cast<int>(c.bar);
    EXPECT_EQ(action.clear_fixed, c.clear_fixed) << static_cast<int>(c.bar);
  }
}

// Camera bars at their form ranges.
CameraBars Camera(int xpos, int zpos, int xa, int ya, int za) {
  return {{-1024, 1024, xpos},
          {-1024, 1024, zpos},
          {-180000, 180000, xa},
          {-180000, 180000, ya},
          {-180000, 180000, za}};
}

TEST(RaycastMouseDrag, RightDragShiftsByImagePixelsOfTheShorterSide) {
  RaycastMouse mouse;
  mouse.Down(100, 100);
  // c = min(400, 300) = 300: 30 * 1024 / 300 = 102.4, -15 * 1024 / 300 = -51.2.
  const DragStep step = mouse.Move(130, 85, kRightButton, false, Camera(10, 10, 0, 0, 0), 400, 300);
  EXPECT_TRUE(step.shift);
  EXPECT_FALSE(step.turn);
  EXPECT_EQ(step.TBcXpos, 112);
  EXPECT_EQ(step.TBcZpos, -41);  // trunc(10 - 51.2) = -41, toward zero
  EXPECT_TRUE(mouse.Dragged());
  EXPECT_FALSE(mouse.Up(kRightButton));  // a drag opens no menu
}

TEST(RaycastMouseDrag, LeftDragTurnsTwoHundredDegreesPerWidthAndWrapsAtHalfATurn) {
  struct Case {
    int za;
    int dx;
    int expected_za;
  } cases[] = {
      {0, 150, 100000},        // 150 * 200000 / 300
      {170000, 150, -90000},   // 270000 is above the maximum: -360000
      {-170000, -150, 90000},  // -270000 is below the minimum: +360000
      {0, -1, -666},           // -200000 / 300 = -666.7, truncated toward zero
  };
  for (const Case& c : cases) {
    RaycastMouse mouse;
    mouse.Down(200, 100);
    const DragStep step =
        mouse.Move(200 + c.dx, 100, kLeftButton, false, Camera(0, 0, 5, 6, c.za), 400, 300);
    EXPECT_TRUE(step.turn);
    EXPECT_FALSE(step.tilt);
    EXPECT_FALSE(step.shift);
    EXPECT_EQ(step.TBcZa, c.expected_za) << c.za << " + " << c.dx;
  }
}

TEST(RaycastMouseDrag, CtrlLeftDragTiltsOneDegreePerPixelAboutTheScreenAxis) {
  RaycastMouse mouse;
  mouse.Down(50, 50);
  // TBcZa 0: the tilt goes all into the X angle.
  DragStep step = mouse.Move(50, 53, kLeftButton, true, Camera(0, 0, 1000, 2000, 0), 400, 300);
  EXPECT_TRUE(step.tilt);
  EXPECT_EQ(step.TBcXa, 1000 - 3000);
  EXPECT_EQ(step.TBcYa, 2000);
  EXPECT_EQ(step.TBcZa, 0);  // no horizontal motion
  // TBcZa 90 degrees: all into the Y angle (cos gives a tiny remainder, truncated away).
  step = mouse.Move(50, 55, kLeftButton, true, Camera(0, 0, 1000, 2000, 90000), 400, 300);
  EXPECT_EQ(step.TBcXa, 1000);
  EXPECT_EQ(step.TBcYa, 2000 - 2000);
  // A tilt past the end of the range comes back by one turn.
  step = mouse.Move(50, 45, kLeftButton, true, Camera(0, 0, 175000, 0, 0), 400, 300);
  EXPECT_EQ(step.TBcXa, 185000 - 360000);
}

TEST(RaycastMouseDrag, BothButtonsShiftAndTurn) {
  RaycastMouse mouse;
  mouse.Down(0, 0);
  const DragStep step =
      mouse.Move(3, 0, kLeftButton | kRightButton, false, Camera(0, 0, 0, 0, 0), 300, 300);
  EXPECT_TRUE(step.shift);
  EXPECT_TRUE(step.turn);
  EXPECT_EQ(step.TBcXpos, 10);  // 3 * 1024 / 300 = 10.24
  EXPECT_EQ(step.TBcZa, 2000);
}

TEST(RaycastMouseDrag, MovingWithoutAButtonOnlyRecordsThePosition) {
  RaycastMouse mouse;
  DragStep step = mouse.Move(80, 80, kNoButton, false, Camera(0, 0, 0, 0, 0), 400, 300);
  EXPECT_FALSE(step.shift || step.turn);
  EXPECT_FALSE(mouse.Dragged());
  // A click without motion: the right button opens the menu, the left does not.
  mouse.Down(80, 80);
  EXPECT_TRUE(mouse.Up(kRightButton));
  mouse.Down(80, 80);
  EXPECT_FALSE(mouse.Up(kLeftButton));
  // The next drag measures from where its button went down.
  mouse.Down(10, 10);
  step = mouse.Move(13, 10, kLeftButton, false, Camera(0, 0, 0, 0, 0), 300, 300);
  EXPECT_EQ(step.TBcZa, 2000);
}

TEST(RaycastMouseWheel, OneNotchZoomsBySixPercentAndAlwaysMovesUnlessAtTheEnd) {
  struct Case {
    int delta, position, expected;
  } cases[] = {
      {120, 35, 37},    // trunc(37.1)
      {-120, 35, 32},   // trunc(32.9)
      {120, 10, 11},    // trunc(10.6) = 10: one step at least
      {-120, 10, 10},   // the bar's end
      {120, 200, 200},  // the bar's end
      {240, 100, 112},
  };
  RaycastMouse mouse;
  mouse.Enter();
  for (const Case& c : cases) {
    EXPECT_EQ(mouse.WheelScale(c.delta, {10, 200, c.position}), c.expected)
        << c.delta << " at " << c.position;
  }
  mouse.Leave();
  EXPECT_FALSE(mouse.WheelScale(120, {10, 200, 35}).has_value());
}

TEST(RaycastLayout, SideBySideBarsShareTheExtraWidth) {
  struct Case {
    int width;
    PageLayout layout;
  } cases[] = {
      {310, {146, 152, 296}},  // the design width
      {311, {146, 152, 297}},  // an odd pixel goes to the full-width bars only
      {320, {151, 157, 306}}, {300, {141, 147, 286}},
      {0, {0, -3, 0}},  // too narrow: no negative widths
  };
  for (const Case& c : cases) {
    const PageLayout l = PageLayoutFor(c.width);
    EXPECT_EQ(l.half_width, c.layout.half_width) << c.width;
    EXPECT_EQ(l.right_left, c.layout.right_left) << c.width;
    EXPECT_EQ(l.full_width, c.layout.full_width) << c.width;
  }
  EXPECT_EQ(BarTickStep(100, 146), 3);    // trunc(500 / 146)
  EXPECT_EQ(BarTickStep(1024, 146), 35);  // the shift bars
  EXPECT_EQ(BarTickStep(100, 200), 2);
  EXPECT_EQ(BarTickStep(100, 0), 0);
}

}  // namespace
}  // namespace varnock
