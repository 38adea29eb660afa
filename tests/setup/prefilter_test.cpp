// The grey-level window before the filter.
#include "setup/prefilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "setup/engine_data.h"
#include "tests/setup/projection_fixture.h"
#include "tests/support/engine_state_fixture.h"

namespace varnock {
namespace {

using test_support::InstallProjections;
using test_support::WorkingImage;
using testing::EngineStateTest;

class PrefilterTest : public EngineStateTest {
 protected:
  // Two projections of 16 x 16 holding every grey level once, the second one
  // in reverse order; the working images start out as junk.
  void SetUp() override {
    EngineStateTest::SetUp();
    InstallProjections(2, 16, 16, [](int p, int x, int y) {
      const int level = y * 16 + x;
      return static_cast<uint8_t>(p == 0 ? level : 255 - level);
    });
    test_support::FillWorkingImages(-1234);
  }
  // The working value of grey level `level` in projection p.
  int16_t Out(int p, int level) const {
    const int at = p == 0 ? level : 255 - level;
    return GetEngineData().projections.filtered_image[p][at];
  }
};

TEST_F(PrefilterTest, WindowsEveryGreyLevel) {
  struct Case {
    int treshold;
    int saturation;
    // Expected output for each grey level.
    int (*expected)(int);
  };
  const Case cases[] = {
      {10, 20, [](int p) { return p <= 10   ? 0
                                  : p >= 20 ? 255
                                            : ((p - 10) * 6528) >> 8; }},
      {0, 255, [](int p) { return p; }},
      {254, 255, [](int p) { return p == 255 ? 255 : 0; }},
      // 100 does not divide 65280: the top of the window ends at 254.
      {0, 100, [](int p) { return p >= 100 ? 254 : (p * 652) >> 8; }},
  };
  for (const Case& c : cases) {
    GetEngineData().setup.prefilter_treshold = static_cast<uint8_t>(c.treshold);
    GetEngineData().setup.prefilter_saturation = static_cast<uint8_t>(c.saturation);
    PrefilterProjections();
    for (int p = 0; p < 2; ++p) {
      for (int level = 0; level < 256; ++level) {
        ASSERT_EQ(Out(p, level), c.expected(level)) << "t " << c.treshold << " s " << c.saturation
                                                    << " projection " << p << " level " << level;
      }
    }
  }
}

TEST_F(PrefilterTest, WorkedValues) {
  GetEngineData().setup.prefilter_treshold = 10;
  GetEngineData().setup.prefilter_saturation = 20;
  PrefilterProjections();
  EXPECT_EQ(Out(0, 0), 0);
  EXPECT_EQ(Out(0, 10), 0);
  EXPECT_EQ(Out(0, 15), 127);
  EXPECT_EQ(Out(0, 20), 255);
  EXPECT_EQ(Out(1, 255), 255);

  GetEngineData().setup.prefilter_treshold = 0;
  GetEngineData().setup.prefilter_saturation = 100;
  PrefilterProjections();
  EXPECT_EQ(Out(0, 99), 252);
  EXPECT_EQ(Out(0, 100), 254);
  EXPECT_EQ(Out(1, 255), 254);
}

TEST_F(PrefilterTest, StartsFromTheOriginalsEveryRun) {
  const std::vector<uint8_t> before(GetEngineData().projections.original_image[1],
                                    GetEngineData().projections.original_image[1] + 256);
  GetEngineData().setup.prefilter_treshold = 100;
  GetEngineData().setup.prefilter_saturation = 101;
  PrefilterProjections();
  GetEngineData().setup.prefilter_treshold = 0;
  GetEngineData().setup.prefilter_saturation = 255;
  PrefilterProjections();
  // The identity window after a harsh one gives the originals back.
  const std::vector<int16_t> working = WorkingImage(1);
  EXPECT_EQ(std::vector<int16_t>(before.begin(), before.end()), working);
  EXPECT_EQ(std::vector<uint8_t>(GetEngineData().projections.original_image[1],
                                 GetEngineData().projections.original_image[1] + 256),
            before);
}

TEST_F(PrefilterTest, WhiteLevelNotAboveBlackLevelGivesTheSteepestWindow) {
  // The setup readers never let this through; a record set up by hand must
  // not divide by zero.
  GetEngineData().setup.prefilter_treshold = 50;
  GetEngineData().setup.prefilter_saturation = 50;
  PrefilterProjections();
  EXPECT_EQ(Out(0, 50), 0);
  EXPECT_EQ(Out(0, 51), 255);
}

TEST_F(PrefilterTest, EmptySetIsLeftAlone) {
  ResetEngineState();
  PrefilterProjections();
  EXPECT_EQ(GetEngineData().projections.count, 0);
}

}  // namespace
}  // namespace varnock
