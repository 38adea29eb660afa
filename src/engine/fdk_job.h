// The FDK method as the processing job's third driver: the Feldkamp
// reconstruction of fdk.h run live on the job's workers, with intermediate
// volumes, progress texts and STOP like the ray- and voxel-driven modes.
//
// The float volume (attenuation per unit of proj_voxel_side) is published
// beside the int32 volume. For the slice viewer, the raycaster and the BMP
// export the int32 volume holds the same values on the display scale 0..256
// of the other modes: v maps to trunc(256 * (v - lo) / (hi - lo)), lo and hi
// being the smallest and the largest finite float value of the snapshot (all
// 0 when they are equal). Values that are not finite keep out of the range
// and go to its ends: +inf to 256, -inf and NaN to 0; the record counts them.
// The record keeps lo and hi, so display values can be turned back into
// attenuation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/fdk.h"
#include "engine/process_job.h"
#include "setup/engine_data.h"

namespace varnock {

struct RealVolume {
  int32_t size = 0;           // N; 0 when the published volume is not from the FDK method
  std::vector<float> values;  // N^3, x fastest, then y, then z (as the int32 volume)
  float lo = 0.0f;            // the display mapping of the last publication
  float hi = 0.0f;
  int64_t non_finite = 0;  // values of the last publication that are not finite
};

// " 12 voxels are not finite (+inf shown at the top, -inf and NaN at the
// bottom of the display range)": the note after a publication's status text,
// empty when count is 0.
std::string NonFiniteNote(int64_t count);

// The float volume of the last FDK publication. Hold the volume lock while
// using it. Any publication by another mode empties it; an FDK run publishes
// it at its end (the run's intermediate publications give the int32 volume
// only, so that the run holds no third volume).
RealVolume& PublishedRealVolume();

// Empties the float volume (the caller holds the volume lock).
void ClearRealVolume();

// Maps values onto 0..256 as described above; *lo and *hi receive the range.
// Returns how many values are not finite.
int64_t MapToDisplay(const float* values, int64_t count, int32_t* out, float* lo, float* hi);
// The same mapping with the range given (low and high of all the finite
// values), for a part of the volume.
void MapRangeToDisplay(const float* values, int64_t count, float low, float high, int32_t* out);

// The start every float-volume method shares, on the job thread: the volume
// resized to the setup's edge (*n; the published float volume dropped), the
// setup's derived values (proj_screen_size_v, projections_used) and the
// scan's geometry. 1 when the run must end: a failed resize, a STOP, or a
// geometry that cannot be reconstructed (its status text already reported).
[[nodiscard]] int StartFloatVolumeRun(const ProjectionSet& projections, BackprojectionSetup* setup,
                                      int* n, FdkGeometry* geometry);

// The FDK driver: same start, events, progress texts, done text and results
// as the other drivers. The FDK window and cut-off come from the setup
// (fdk_window, fdk_cutoff).
[[nodiscard]] int RunFdk(const ProcessJobParams& params);

}  // namespace varnock
