// Greyscale TIFF reader.
// The input is read as a TIFF file. Invariants: a read image has a positive
// size and exactly width x height samples of its kind; the header-only
// reader gives the same size and kind, and the same error for every file it
// refuses; a refusal always comes with a reason; a side limit refuses from
// the headers with kBadSize and nothing else.
#include <string>

#include "platform/tiff_image.h"
#include "tests/fuzz/fuzz_util.h"

using namespace varnock;
using namespace varnock::fuzz;

namespace {

// Enough for every image a small input can describe, compressed or not.
constexpr int kMaxSide = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = PutFile("image.tif", data, size);
  TiffGreyImage image;
  std::string message;
  const TiffError error = ReadTiffGrey(path, &image, &message, kMaxSide);
  FUZZ_CHECK(TiffErrorText(error) != nullptr);
  if (error == TiffError::kNone) {
    FUZZ_CHECK(image.width > 0 && image.height > 0 && image.width <= kMaxSide &&
               image.height <= kMaxSide);
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.kind == TiffSampleKind::kFloat32) {
      FUZZ_CHECK(image.reals.size() == count && image.integers.empty());
    } else {
      FUZZ_CHECK(image.integers.size() == count && image.reals.empty());
      if (image.kind == TiffSampleKind::kUint8) {
        for (uint16_t v : image.integers) FUZZ_CHECK(v <= 255);
      }
    }
    FUZZ_CHECK(TiffSampleKindText(image.kind) != nullptr);
  } else {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(image.width == 0 && image.integers.empty() && image.reals.empty());
  }

  int width = 0, height = 0;
  TiffSampleKind kind = TiffSampleKind::kUint8;
  std::string info_message;
  const TiffError info_error = ReadTiffGreyInfo(path, &width, &height, &kind, &info_message);
  if (error == TiffError::kNone) {
    FUZZ_CHECK(info_error == TiffError::kNone);
    FUZZ_CHECK(width == image.width && height == image.height && kind == image.kind);
  } else if (info_error != TiffError::kNone) {
    FUZZ_CHECK(!info_message.empty());
    // The side limit is the reader's alone.
    if (error != TiffError::kBadSize) FUZZ_CHECK(info_error == error);
  } else {
    // What the headers show passes, so only the data or the limit can fail.
    FUZZ_CHECK(error == TiffError::kCorrupt || error == TiffError::kBadSize);
  }

  if (error == TiffError::kNone && (image.width > 8 || image.height > 8)) {
    TiffGreyImage limited;
    FUZZ_CHECK(ReadTiffGrey(path, &limited, nullptr, 8) == TiffError::kBadSize);
    FUZZ_CHECK(limited.width == 0);
  }
  return 0;
}
