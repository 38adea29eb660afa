// The volume export: one 8-bit grey BMP per plane, the slice viewer's
// threshold and gamma baked into the pixel values. File 001 holds the top
// plane (z = N-1), file N the bottom one.
#include "engine/export_job.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/job_control.h"
#include "engine/volume.h"
#include "platform/bmp.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "setup/slice_state.h"

namespace varnock {

int ExportVolumeJob(const std::string& export_prefix) {
  return ExportVolumeUntil(export_prefix, nullptr);
}

int ExportVolumeUntil(const std::string& export_prefix, const ExportStopCheck& stop_here) {
  // Nobody writes the volume while an export runs (one job at a time), so it
  // is read without the volume lock.
  const VoxelVolume& volume = Volume();
  const int n = volume.data ? volume.size : 0;
  // The scale follows the threshold at the start; the threshold itself and
  // the gamma table are taken again for every file, so that a slider moved
  // while the export runs changes the later files.
  const int64_t fo = static_cast<int64_t>(1048576.0 / (255 - std::clamp(SliceThreshold(), 0, 254)));
  uint32_t palette[256];
  for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | (i << 8) | i;
  std::vector<uint8_t> pixels(static_cast<size_t>(n) * n);
  for (int k = 0; k < n; ++k) {
    if (stop_here && stop_here(k)) break;
    const int threshold = std::clamp(SliceThreshold(), 0, 254);
    // The UI thread may rebuild the table meanwhile: its entries are read
    // whole, once per file.
    uint8_t gamma[256];
    CopySliceGammaTable(gamma);
    const int z = n - 1 - k;
    for (int r = 0; r < n; ++r) {
      const int32_t* row = volume.table[z][r];
      uint8_t* out = pixels.data() + static_cast<size_t>(r) * n;
      for (int c = 0; c < n; ++c) {
        const int64_t above = std::max<int64_t>(int64_t{row[c]} - threshold, 0);
        // A value of 256 (or 255 with some thresholds) lands on index 256:
        // it is held at 255 instead of wrapping round to a dark grey.
        const int64_t index = std::min<int64_t>((above * fo) >> 12, 255);
        out[c] = gamma[index];
      }
    }
    const std::string path = StringPrintf("%s_%03d.bmp", export_prefix.c_str(), k + 1);
    const std::string name = FileNameOf(path);
    if (WriteBmp8(path, n, n, pixels.data(), palette) != 0) {
      ReportStatus(" Exporting volume failed! Cannot write " + name);
      PostJobEvent(ExportDone, 1);
      return 1;
    }
    ReportStatus(
        StringPrintf(" Exporting volume ... %3d%%  (%s)", (k * 100 + 100) / n, name.c_str()));
  }
  PostJobEvent(ExportDone, 0);
  return 0;
}

}  // namespace varnock
