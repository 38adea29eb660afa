/*
 * Writes small integer arrays as raw files and compares bytes, values and return codes: 0 for
 * success, 1 for a missing file, a missing folder or a length that does not fit the count.
 */
#include "platform/raw_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::ScratchFolder;
using platform_test::Slurp;

TEST(RawFile, ValuesAreWrittenLittleEndianOneAfterTheOther) {
  ScratchFolder folder;
  const int32_t ints[] = {1, -2, 0x12345678};
  ASSERT_EQ(WriteRawInt32(folder.File("a.raw"), ints, 3), 0);
  EXPECT_EQ(Slurp(folder.File("a.raw")),
            std::string("\x01\x00\x00\x00\xfe\xff\xff\xff\x78\x56\x34\x12", 12));
  const int16_t shorts[] = {258, -1};
  ASSERT_EQ(WriteRawInt16(folder.File("b.raw"), shorts, 2), 0);
  EXPECT_EQ(Slurp(folder.File("b.raw")), std::string("\x02\x01\xff\xff", 4));
}

TEST(RawFile, ReadsBackWhatWasWritten) {
  ScratchFolder folder;
  std::vector<int32_t> values(70000);  // more than one chunk of the writer
  // The cast keeps the low 32 bits, and because the odd factor gives each index a different value,
  // a chunk that is lost, repeated or moved shows in the comparison.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 2654435761u);
  ASSERT_EQ(WriteRawInt32(folder.File("v.raw"), values.data(), values.size()), 0);
  std::vector<int32_t> read;
  ASSERT_EQ(ReadRawInt32(folder.File("v.raw"), values.size(), &read), 0);
  EXPECT_EQ(read, values);
}

TEST(RawFile, MissingFilesAndOtherSizesAreRefused) {
  ScratchFolder folder;
  std::vector<int32_t> read;
  EXPECT_EQ(ReadRawInt32(folder.File("none.raw"), 1, &read), 1);
  // Seven bytes are too few for two values and too many for one, so both reads below must fail.
  folder.Put("short.raw", std::string(7, '\0'));
  EXPECT_EQ(ReadRawInt32(folder.File("short.raw"), 2, &read), 1);
  EXPECT_EQ(ReadRawInt32(folder.File("short.raw"), 1, &read), 1);
  const int32_t one = 1;
  EXPECT_EQ(WriteRawInt32(folder.File("no-folder/x.raw"), &one, 1), 1);
}

}  // namespace
}  // namespace varnock
