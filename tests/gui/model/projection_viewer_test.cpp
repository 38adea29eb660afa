// What the projection viewer shows, without a window: its size for a
// projection size, the bar and the angle label, and the grey picture of an
// original or filtered projection with per-image or common gain.
#include "gui/model/projection_viewer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnock {
namespace {

TEST(ProjectionViewerWindow, KeepsTheDesignWidthForNarrowPicturesButNotTheHeight) {
  struct Case {
    int w, h, width, height;
  } cases[] = {
      {300, 300, 331, 420},  // the design
      {61, 47, 331, 167},    // narrower and shorter: only the height follows
      {400, 350, 431, 470},
  };
  for (const Case& c : cases) {
    const WindowSize size = ProjectionViewerSize(c.w, c.h);
    EXPECT_EQ(size.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.height) << c.w << "x" << c.h;
  }
  EXPECT_EQ(ProjectionBarMaximum(48), 47);  // the last position shows the last projection
  EXPECT_EQ(ProjectionBarMaximum(0), 0);
  EXPECT_EQ(ProjectionAngleLabel(5, 7.5f), "Projection (37.50 deg):");
  EXPECT_EQ(ProjectionAngleLabel(3, -0.25f), "Projection (-0.75 deg):");
  EXPECT_TRUE(CommonGainEnabled(false));
  EXPECT_FALSE(CommonGainEnabled(true));
}

// One projection of 4 x 1 pixels, original and filtered.
class OneProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    set_.count = 1;
    set_.width = 4;
    set_.height = 1;
    set_.original_image[0] = original_.data();
    set_.filtered_image[0] = filtered_.data();
  }
  std::vector<uint8_t> Draw(bool unfiltered, bool common_gain, int32_t level = 100) {
    Indexed8Image picture;
    EXPECT_EQ(RenderProjection(set_, level, unfiltered, common_gain, 0, &picture), 0);
    EXPECT_EQ(picture.palette[200], 0xC8C8C8u);  // grey palette
    return picture.pixels;
  }

  std::vector<uint8_t> original_ = {0, 17, 200, 255};
  std::vector<int16_t> filtered_ = {-50, 0, 25, 150};
  ProjectionSet set_;
};

TEST_F(OneProjection, TheOriginalShowsItsPixels) {
  EXPECT_EQ(Draw(true, true), original_);  // common gain has no effect on it
}

TEST_F(OneProjection, PerImageGainSpreadsTheImagesOwnRange) {
  // lo -50, hi 150: s = 1044480 / 200 = 5222; ((v + 50) * 5222) >> 12.
  EXPECT_EQ(Draw(false, false), (std::vector<uint8_t>{0, 63, 95, 254}));
  filtered_ = {7, 7, 7, 7};  // constant: hi = lo + 256, so black
  EXPECT_EQ(Draw(false, false), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(OneProjection, CommonGainMapsMinusToPlusTheNormLevel) {
  filtered_ = {-100, 0, 50, 100};
  // lo -100, hi 100: s = 5222; ((v + 100) * 5222) >> 12.
  EXPECT_EQ(Draw(false, true), (std::vector<uint8_t>{0, 127, 191, 254}));
}

TEST_F(OneProjection, NothingIsDrawnForAProjectionThatIsNotThere) {
  Indexed8Image picture;
  picture.Reset(2, 2);
  EXPECT_EQ(RenderProjection(set_, 100, false, false, 1, &picture), 1);
  set_.filtered_image[0] = nullptr;  // loaded but not filtered
  EXPECT_EQ(RenderProjection(set_, 100, false, false, 0, &picture), 1);
  EXPECT_EQ(picture.width, 2);  // the picture stays as it was
  EXPECT_EQ(RenderProjection(set_, 100, true, false, 0, &picture), 0);
}

}  // namespace
}  // namespace varnock
