// The footprint projector pair (distance driven): a second model of the line
// integrals beside the bilinear pair of projector.h, for the iterative
// methods.
//
// The bilinear pair spreads every voxel over a footprint one pixel wide in u
// and v, whatever the voxel's projected size. Where a voxel projects smaller
// than a pixel (the usual case: a volume as fine as the detector, magnified
// less than the voxel-to-pixel ratio), that model blurs more than the
// measured pixels do, and a solver that fits it sharpens the volume to make
// up for it: noise-like texture in flat regions that grows with every
// iteration. The footprint pair models each voxel by its own projected
// extent:
//   - across the ray, a box as wide as the voxel's extent across the ray
//     from the focus to its column's centre, s max(|dx|, |dy|) (d the unit
//     direction in the turning plane), times the chord s / max(|dx|, |dy|)
//     of a ray through it: boxes of neighbouring columns tile the fan without
//     gaps, and each column's share of a pixel is the box's overlap with the
//     pixel, in pixel widths;
//   - along the axis, the voxel's z-extent projected at its column's depth:
//     the voxels of a column cut the detector column into consecutive
//     intervals, and each voxel's share of a pixel row is the overlap of its
//     interval with the row;
//   - per pixel, the secant of the ray's elevation (the chord's lengthening
//     out of the turning plane).
// So A = P S, P the per-pixel secant (Projector::pixel), S the overlaps
// times the chord (Projector::scale is 1), and A^T = S^T P. Footprints are
// fixed per column and projection, so both directions go column by column:
// the forward projection gathers a column's z-intervals into detector rows
// and spreads the rows over the box's pixels; the backprojection sums the
// box's pixels per row and spreads the rows back over the z-intervals with
// the same overlaps. A tilted axis is not modelled (MakeProjector keeps the
// bilinear pair then).
//
// The work is split as the bilinear pair's: the forward projection by runs
// of projections (each image written by one item), the backprojection by
// z-slabs (each voxel adds its projections in order), so the results are the
// same bytes for any number of threads.
#pragma once

#include "engine/projector.h"

namespace varnock {

// The footprint forms of ForwardProjectRun and BackprojectSlab (which call
// these for a footprint projector).
[[nodiscard]] int ForwardProjectFootprintRun(const Projector& projector, const float* volume,
                                             int first, int count, float* const* images,
                                             bool weighted);
void BackprojectFootprintSlab(const Projector& projector, int z_begin, int z_end,
                              const float* const* images, float* volume, int z_base);

// The straightforward references, voxel by voxel in double precision.
void ForwardProjectFootprintReference(const Projector& projector, const float* volume, int k,
                                      float* image);
void BackprojectFootprintReference(const Projector& projector, const float* const* images,
                                   float* volume);

}  // namespace varnock
