// The published volume to and from the volume files of platform/volume_file
// (NRRD, MetaImage, multi-page TIFF, raw).
//
// Written: the format from the file name's extension. After the FDK method
// the float volume (attenuation per unit of proj_voxel_side) is written as
// float32 to NRRD, MetaImage and TIFF; otherwise the display values 0..256,
// as int32 to NRRD and MetaImage and as uint16 to TIFF. A raw file (.raw or
// any other extension) is always the int32 display volume, byte for byte what
// `reconstruct --raw` writes. NRRD, MetaImage and TIFF carry the geometry:
// the spacing 2 * proj_voxel_side / N on every axis and the origin at the
// centre of voxel (0, 0, 0), -proj_voxel_side + spacing / 2 on every axis
// (scene units, the rotation centre at 0).
#pragma once

#include <functional>
#include <string>

#include "platform/volume_file.h"

namespace varnock {

// Writes the published volume (taking the volume lock) to path. voxel_side
// is the setup's proj_voxel_side. 0, or 1 with the reason in *error; an
// existing file is only replaced by a complete one.
[[nodiscard]] int WritePublishedVolume(const std::string& path, float voxel_side,
                                       std::string* error);

// Opens a volume file with a header (NRRD, MetaImage, TIFF) and checks its
// shape before anything but the header is read: 0 when it holds a cube, 1
// with the reason in *error ("the volume is X x Y x Z voxels, not a cube",
// or why the header is refused). A raw file passes (its size makes it a cube).
[[nodiscard]] int OpenVolumeFileChecked(VolumeFileReader* reader, const std::string& path,
                                        std::string* error);

// Asked with the header of a volume file before any memory is taken for its
// values: 0 to read it, or 1 with the reason in *error to refuse it.
using VolumeFileCheck = std::function<int(const VolumeInfo& info, std::string* error)>;

// Reads a cubic volume from any of those files and publishes it: int32
// values as they are (normalised when outside 0..256, as a raw file always
// was), uint16 values as display values (normalised likewise), float32 values
// as the float volume with its display mapping (fdk_job.h). A file with a
// header is checked from its header first (a cube, then `check` when given)
// before its values are read. Returns 0, or 1 with the reason in *error, the
// published volume then unchanged unless no memory was left for the new one.
[[nodiscard]] int PublishVolumeFile(const std::string& path, std::string* error,
                                    const VolumeFileCheck& check = {});

// Publishes a cubic volume read into memory (its values are taken over), as
// PublishVolumeFile does after reading. 0, or 1 with the reason in *error:
// a volume that is not a cube leaves the published volume as it was.
[[nodiscard]] int PublishVolumeData(VolumeData* data, std::string* error);

// A long volume write in steps: `stop` is asked before every plane (true ends
// the write, nothing changed on disk) and `progress` told after every plane
// how many of how many are written. Either may be empty.
struct VolumeSteps {
  std::function<bool()> stop;
  std::function<void(int done, int total)> progress;
};

// WritePublishedVolume plane by plane, for a job during which nothing else
// can change the volume (the desktop runs one job at a time, and only jobs
// write the volume): it reads the volume without the volume lock, so the
// slice pictures and the raycaster go on drawing meanwhile. The same file
// as WritePublishedVolume. 0 written; 1 with the reason in *error; 2 when
// stopped. An existing file stays as it was unless 0 is returned.
[[nodiscard]] int ExportPublishedVolume(const std::string& path, float voxel_side,
                                        const VolumeSteps& steps, std::string* error);

}  // namespace varnock
