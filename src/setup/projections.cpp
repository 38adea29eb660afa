#include "setup/projections.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "core/job_control.h"
#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/engine_data.h"

namespace varnock {
namespace {

unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Reads one matching file; false when it cannot be used as a projection of
// the set (not decodable, another pixel format, too large).
bool DecodeProjection(const std::string& file, IntensityImage* image) {
  // The headers alone refuse images larger than the filter's grids before
  // any pixel memory is taken.
  return ReadBmpIntensity(file, image, kMaxProjectionSide) == BmpError::kNone;
}

}  // namespace

bool ProjectionNameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = Upper(static_cast<unsigned char>(a[i]));
    const unsigned char cb = Upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

void FreeProjectionSet() {
  ProjectionSet& set = GetEngineData().projections;
  set.original_block.reset();
  set.filtered_block.reset();
  set.count = 0;
  set.width = 0;
  set.height = 0;
}

int LoadProjectionSet(const std::string& folder, const std::string& mask) {
  ProjectionSet& set = GetEngineData().projections;
  std::string pattern = folder;
  JoinPath(pattern, &mask, nullptr);

  ReportStatus(" Searching for images ...");
  std::vector<std::string> files = ListMatchingFiles(pattern);
  if (files.size() > static_cast<size_t>(kMaxProjections)) files.resize(kMaxProjections);
  const int found = static_cast<int>(files.size());

  FreeProjectionSet();
  ReportStatus(" Loading projection images ...");

  std::vector<int> load_index;
  IntensityImage image;
  size_t pixels = 0;
  for (const std::string& name : files) {
    if (set.count >= found) break;
    set.file_name[set.count] = name;
    std::string file = folder;
    JoinPath(file, &name, nullptr);
    if (!DecodeProjection(file, &image)) break;
    if (set.width != 0 && (image.width != set.width || image.height != set.height)) break;
    set.width = image.width;
    set.height = image.height;
    pixels = static_cast<size_t>(set.width) * set.height;
    if (!set.original_block) {
      set.original_block.reset(new (std::nothrow) uint8_t[pixels * found]);
      if (!set.original_block) {
        FreeProjectionSet();
        break;
      }
    }
    std::memcpy(set.original_block.get() + pixels * set.count, image.pixels.data(), pixels);
    ++set.count;
    ReportStatus(StringPrintf(" Loading projection images ... %3d%%  (%s)", set.count * 100 / found,
                              name.c_str()));
    if (StopRequested()) break;
  }
  if (set.count == 0) {
    FreeProjectionSet();
    return 1;
  }

  ReportStatus(" Sorting images ...");
  load_index.resize(set.count);
  std::iota(load_index.begin(), load_index.end(), 0);
  std::vector<std::string> names(set.file_name.begin(), set.file_name.begin() + set.count);
  std::stable_sort(load_index.begin(), load_index.end(),
                   [&](int a, int b) { return ProjectionNameLess(names[a], names[b]); });
  for (int i = 0; i < set.count; ++i) {
    set.file_name[i] = names[load_index[i]];
    set.original_image[i] = set.original_block.get() + pixels * load_index[i];
  }

  set.filtered_block.reset(new (std::nothrow) int16_t[pixels * set.count]);
  if (!set.filtered_block) {
    FreeProjectionSet();
    return 1;
  }
  for (int i = 0; i < set.count; ++i) {
    set.filtered_image[i] = set.filtered_block.get() + pixels * load_index[i];
  }
  return 0;
}

}  // namespace varnock
