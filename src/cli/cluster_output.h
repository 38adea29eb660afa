// One volume file written by every process of a cluster run: each writes
// its own run of z planes at its place in the file, all at once (MPI-IO in
// an MPI job), into one file.
//
// Rank 0 makes a temporary file beside the target (the target's name +
// ".tmp-XXXXXX", as platform/atomic_file.h does it) and writes the header
// (NRRD, MetaImage; a raw file has none). Every process knows the header's
// length (it is made from the same description everywhere), so each writes
// its planes at header + z0 * plane bytes. Only when every process reports
// success does rank 0 sync the file and rename it over the target; on any
// failure rank 0 removes the temporary file and the target stays as it was.
// A process killed in the middle ends the whole job (mpirun) before the
// rename, so the target is never half-written; the temporary file may then
// remain.
#pragma once

#include <string>

#include "core/cluster.h"
#include "platform/volume_file.h"

namespace varnock {

// Test hook point, asked by every process before it writes its planes, with
// its rank: fires, and that process fails its write ("failed by a test hook").
constexpr char kClusterWriteHook[] = "cluster.write";

// Collective. Writes planes [z0, z1) of the volume described by info (the
// format from info.format: raw, NRRD or MetaImage; not TIFF) from values
// (x fastest, (z1 - z0) planes of info.type) into path. The agreement tells
// whether every process succeeded, else which one failed first and why.
Agreement WriteClusterVolume(Cluster& cluster, const std::string& path, const VolumeInfo& info,
                             int z0, int z1, const void* values);

}  // namespace varnock
