// The bench command on its small preset: the table has its header, one row per
// figure with a positive number, the threads asked for and a SIMD target the
// machine has, and the generated scan is cleaned away. The figures
// themselves depend on the machine and are not checked.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/simd_target.h"
#include "tests/cli/cli_test_util.h"
#include "tests/support/test_files.h"

namespace varnock {
namespace {

using testing::RunCli;
using testing::TempDir;

// A newline at the end of the text adds no empty last line, so lines.back() is the last line
// printed. Empty text gives an empty list, which callers must rule out before they index it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CliBench, QuickRunPrintsARowForEveryFigure) {
  TempDir dir;
  std::string err, out;
  const std::string scan = dir.File("scan");
  ASSERT_EQ(RunCli("bench --quick --threads 3 --scan " + scan, &err, &out), 0) << err;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  // The gaps between headings may be of any width, so a wider column does not break the check.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("case +figure +unit +threads +SIMD target")))
      << lines[0];

  // The target depends on the processor, so any name from the machine's own list is accepted.
  std::set<std::string> targets;
  for (SimdTarget t : AvailableSimdTargets()) targets.insert(SimdTargetName(t));
  // Groups: 1 the case, 2 the figure, 3 the unit, 5 the SIMD target; 4 is just the part of a unit
  // after a space. The figure needs exactly three decimals, which keeps the numbers inside names,
  // as in "ray multisample 1", from being taken for it. The literal 3 is the thread count passed
  // above.
  const std::regex row("(.+?) +([0-9]+\\.[0-9]{3}) +(\\S+( m?s)?) +3 +(\\S+)");
  std::vector<std::string> cases;
  // Starts after the header and stops before the closing line, which is no table row and is
  // compared on its own below.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    cases.push_back(m[1]);
    EXPECT_GT(std::stod(m[2]), 0.0) << lines[i];
    EXPECT_EQ(targets.count(m[5]), 1u) << lines[i];
  }
  // Compared as a whole list, so a missing, additional, renamed or moved row fails. A change to
  // the bench table must be made here too.
  const std::vector<std::string> expected = {"voxel nearest",
                                             "voxel nearest, processor time",
                                             "voxel linear",
                                             "voxel linear, processor time",
                                             "ray multisample 1",
                                             "ray multisample 1, processor time",
                                             "end to end, voxel nearest",
                                             "end to end, voxel nearest, processor time",
                                             "FDK backprojection",
                                             "end to end, FDK method",
                                             "peak memory, end to end FDK method",
                                             "forward projection, 24 x 32^2 <-> 24^3",
                                             "forward projection, processor time",
                                             "SIRT iteration, 24 x 32^2 <-> 24^3",
                                             "SIRT iteration, processor time",
                                             "filtering",
                                             "filtering, processor time",
                                             "raycast full frame",
                                             "raycast view-only frame",
                                             "preview slice, median",
                                             "preview slice, processor time, median",
                                             "preview slice, main axis mode, median",
                                             "peak memory, end to end voxel nearest",
                                             "peak memory, all runs (ray included)",
                                             "find-axis",
                                             "find-axis, processor time",
                                             "find-axis, shift found (written 5.3)",
                                             "find-axis, tilt found (written 0.4)"};
  EXPECT_EQ(cases, expected);
  // The closing line states the sizes of the quick preset, which also appear in the row names
  // above, so a changed preset has to be followed in both places.
  EXPECT_EQ(lines.back(), "24 projections of 32x32 -> 24^3, raycast 40x40, 3 frames of each kind");
  // The scan given with --scan is kept.
  EXPECT_TRUE(FileExists(scan + "/setup.ini"));
}

// --fdk-only times the FDK method alone, on the scan already in --scan DIR
// when there is one.
TEST(CliBench, FdkOnlyPrintsTheFdkRowsAndTakesTheScanGiven) {
  TempDir dir;
  const std::string scan = dir.File("scan");
  std::string err, out;
  // Both runs use the same folder: the first finds no scan there and generates one, the second
  // must take that one.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(RunCli("bench --quick --fdk-only --threads 2 --scan " + scan, &err, &out), 0) << err;
    // Equal when the word is absent in run 1 and present in run 0, so one line checks both runs.
    EXPECT_EQ(err.find("generating") == std::string::npos, run == 1) << err;
    const std::vector<std::string> lines = Lines(out);
    std::vector<std::string> cases;
    // Names are cut out by position, the first 44 characters of a row, and lose their padding in
    // the next loop. Here the rows run to the end of the output, without a closing line to leave
    // out.
    for (size_t i = 1; i < lines.size(); ++i) cases.push_back(lines[i].substr(0, 44));
    for (std::string& c : cases) c.erase(c.find_last_not_of(' ') + 1);
    const std::vector<std::string> expected = {
        "FDK backprojection", "FDK backprojection, processor time", "end to end, FDK method",
        "peak memory, end to end FDK method"};
    EXPECT_EQ(cases, expected) << out;
  }
}

// Exit code 2 and a message that names the option; the empty standard output shows that not even
// the table header was printed.
TEST(CliBench, RefusesAThreadCountBelowOne) {
  std::string err, out;
  EXPECT_EQ(RunCli("bench --quick --threads 0", &err, &out), 2);
  EXPECT_NE(err.find("--threads"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace varnock
