// The single-process cluster: what a run without mpirun sees.
#include "core/cluster.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace varnock {
namespace {

TEST(SingleProcessTest, AgreesAndGathersAsTheOnlyRank) {
  SingleProcess single;
  EXPECT_EQ(single.rank(), 0);
  EXPECT_EQ(single.size(), 1);
  const Agreement ok = Agree(single, true, "unused");
  EXPECT_TRUE(ok.ok);
  // -1 stands for no failed rank, since 0 is a real one, as the failing case below shows.
  EXPECT_EQ(ok.failed_rank, -1);
  const Agreement failed = Agree(single, false, "disk full");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.failed_rank, 0);
  EXPECT_EQ(failed.reason, "disk full");
  // The reductions combine ranks, not elements: a lone rank gets -5 and 7 back from both, while
  // combining the two elements would give -5 or 2.
  int64_t values[2] = {-5, 7};
  single.AllReduceMin(values, 2);
  single.AllReduceSum(values, 2);
  EXPECT_EQ(values[0], -5);
  EXPECT_EQ(values[1], 7);
  std::vector<std::string> all;
  single.AllGather("part", &all);
  EXPECT_EQ(all, std::vector<std::string>{"part"});
}

TEST(SingleProcessTest, SharedFileTakesWritesAtTheirOffsets) {
  testing::TempDir dir;
  const std::string path = dir.Write("v.raw", "HEAD");
  SingleProcess single;
  std::string error;
  std::unique_ptr<SharedFile> file = single.OpenShared(path, &error);
  ASSERT_NE(file, nullptr) << error;
  // Written out of order and past the end of the four-byte file, which leaves a gap that the next
  // write fills only in part.
  EXPECT_EQ(file->WriteAtAll(8, "cd", 2, &error), 0);
  EXPECT_EQ(file->WriteAtAll(4, "ab", 2, &error), 0);
  // An empty write with a null pointer succeeds and changes nothing: bytes 6 and 7 stay zero.
  EXPECT_EQ(file->WriteAtAll(6, nullptr, 0, &error), 0);
  EXPECT_EQ(file->Close(&error), 0);
  // The length is given because the text has zero bytes inside, at which a plain literal would
  // end.
  EXPECT_EQ(testing::ReadBytes(path), std::string("HEADab\0\0cd", 10));
  // Only an existing file is opened: the caller makes it.
  EXPECT_EQ(single.OpenShared(dir.File("missing.raw"), &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace varnock
