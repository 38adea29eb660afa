#include "engine/voxel_walk.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnock {
namespace {

std::vector<int64_t> Walk(std::vector<int64_t> from, std::vector<int64_t> to, int64_t n,
                          int stop_after = -1) {
  std::vector<int64_t> visited;
  WalkVoxelLine(from.data(), to.data(), n, [&](int64_t offset) {
    visited.push_back(offset);
    return static_cast<int>(visited.size()) != stop_after;
  });
  return visited;
}

TEST(WalkVoxelLine, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<int64_t> from, to;
    std::vector<int64_t> visited;  // offsets x + 8 y + 64 z in a cube of 8
  };
  const Case cases[] = {
      // x leads; y steps after the second voxel, z after the third.
      {"x major", {0, 0, 0}, {4, 2, 1}, {0, 1, 10, 75}},
      {"backwards along y", {1, 3, 0}, {1, 0, 0}, {25, 17, 9}},
      // Equal lengths: x leads, and the others step with it.
      {"diagonal", {0, 0, 0}, {2, 2, 2}, {0, 73}},
      {"z major", {0, 0, 5}, {1, 0, 2}, {320, 256, 193}},
      {"start is the end", {3, 3, 3}, {3, 3, 3}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.from, c.to, 8), c.visited) << c.name;
}

TEST(WalkVoxelLine, TheVisitorEndsTheWalk) {
  EXPECT_EQ(Walk({0, 0, 0}, {7, 0, 0}, 8, 2), (std::vector<int64_t>{0, 1}));
}

}  // namespace
}  // namespace varnock
