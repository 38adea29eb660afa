// The text headers of the volume files (see volume_file.h): NRRD and
// MetaImage headers written and parsed, and the description that the TIFF
// volumes carry. Numbers are written in the shortest form that reads back to
// the same double, always with '.', whatever the process locale.
//
// Parsing accepts what other programs commonly write, within what the
// readers support: NRRD magics NRRD0001 to NRRD0005, LF or CRLF line ends,
// comments and key/value lines, field names in any case, the usual type
// spellings ("int", "int32", "signed int", "float", "ushort", "uint16",
// "unsigned short", ...), spacing from "space directions" (the length of
// each axis vector; a rotation is not kept) or else "spacings"; MetaImage
// keys in any case, spacing from ElementSpacing (or ElementSize), origin
// from Offset (or Position, Origin). Refused with a reason: other
// dimensions, element types, encodings (gzip, ascii, ...), big-endian data,
// detached data ("data file", ElementDataFile other than LOCAL), line or
// byte skips, headers without an end.
#pragma once

#include <cstdint>
#include <string>

#include "platform/volume_file.h"

namespace varnock::volume_headers {

// The header is looked for in at most this many bytes at the start of a file.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

std::string FormatReal(double value);

// The whole header, including the line end (NRRD: the blank line) after
// which the data starts.
std::string FormatNrrdHeader(const VolumeInfo& info);
std::string FormatMetaImageHeader(const VolumeInfo& info);
// The first TIFF page's description: "Varnock volume", then
// "spacing=SX SY SZ" and "origin=OX OY OZ" lines.
std::string FormatTiffDescription(const VolumeInfo& info);

// Whether the first bytes of a file carry the signature.
bool LooksLikeNrrd(const std::string& head);
bool LooksLikeMetaImage(const std::string& head);

// head: the first bytes of the file (up to kMaxHeaderBytes). Fill format,
// type, size, spacing and origin of *info and the offset where the data
// starts and return 0, or return 1 with the reason for refusing the file in
// *reason (*info and *data_offset then unchanged).
[[nodiscard]] int ParseNrrdHeader(const std::string& head, VolumeInfo* info, uint64_t* data_offset,
                                  std::string* reason);
[[nodiscard]] int ParseMetaImageHeader(const std::string& head, VolumeInfo* info,
                                       uint64_t* data_offset, std::string* reason);
// Takes "spacing=" and "origin=" lines from a TIFF description into *info
// (a single spacing value, as other programs write, is the z spacing).
// Returns whether the description set the z spacing.
bool ParseTiffDescription(const std::string& description, VolumeInfo* info);

}  // namespace varnock::volume_headers
