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

#include <string>

namespace varnock {

// Writes the published volume (taking the volume lock) to path. voxel_side
// is the setup's proj_voxel_side. 0, or 1 with the reason in *error; an
// existing file is only replaced by a complete one.
[[nodiscard]] int WritePublishedVolume(const std::string& path, float voxel_side,
                                       std::string* error);

// Reads a cubic volume from any of those files and publishes it: int32
// values as they are (normalised when outside 0..256, as a raw file always
// was), uint16 values as display values (normalised likewise), float32 values
// as the float volume with its display mapping (fdk_job.h). Returns 0, or 1
// with the reason in *error, the published volume then unchanged unless no
// memory was left for the new one.
[[nodiscard]] int PublishVolumeFile(const std::string& path, std::string* error);

}  // namespace varnock
