/*
 * Turns a volume into a file and back as a small header followed by planes at computed offsets,
 * handing TIFF over to a separate page writer or reader. Writing runs Open, WritePlanes, Commit:
 * Open checks the description and fixes where the data begins, WritePlanes places planes and
 * counts them, and Commit refuses while planes are missing. Reading picks the format from the
 * first bytes, falls back to the name, and compares sizes before planes are fetched. The
 * whole-volume functions at the end chain these same steps. In the writer, a mutex guards the
 * plane count and the first error, which concurrent WritePlanes calls share.
 */
#include "platform/volume_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/volume_headers.h"
#include "platform/volume_tiff.h"

namespace varnock {

namespace {

constexpr bool kHostLittleEndian = std::endian::native == std::endian::little;
constexpr int64_t kMaxDataBytes = int64_t{1} << 62;

// Sets *reason (when not null) to text; returns 1.
int Refuse(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return 1;
}

// The last dot counts only when it follows the last slash, so "a/Scan.TIFF" gives "tiff" but
// "/data.v2/scan" gives "" rather than "v2/scan". Only ASCII letters are lowered, independent of
// the locale.
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reverses the bytes of every element (for hosts that are not little-endian).
void SwapElements(uint8_t* bytes, size_t count, int size) {
  for (size_t i = 0; i < count; ++i, bytes += size) {
    // Swaps inward from both ends: for 4 bytes 0 with 3, then 1 with 2; for 2 bytes just 0 with 1.
    for (int a = 0, b = size - 1; a < b; ++a, --b) std::swap(bytes[a], bytes[b]);
  }
}

// Whether x * y * z * element_size stays below 2^62.
bool DataSizeFits(const int size[3], int element_size) {
  int64_t bytes = element_size;
  for (int axis = 0; axis < 3; ++axis) {
    // Divides before multiplying so the product can't overflow. Three sizes of 2^31 - 1 with
    // 4-byte elements are refused at the second axis, where about 2^33 exceeds 2^62 / 2^31. Later
    // PlaneBytes and DataBytes calls depend on this check having passed.
    if (size[axis] <= 0 || bytes > kMaxDataBytes / size[axis]) return false;
    bytes *= size[axis];
  }
  return true;
}

// The edge of a cube of count values, or 0 when count is not a cube.
int CubeEdge(int64_t count) {
  int64_t edge = static_cast<int64_t>(std::llround(std::cbrt(static_cast<double>(count))));
  // The floating-point root may be off by rounding, so its neighbours are tested in exact
  // integers. For 27 the loop tries 2, then 3, and returns 3; for 28 it tries 2, 3 and 4 and
  // returns 0. Starting at 1 or above makes a count of 0 yield 0.
  for (int64_t n = edge > 1 ? edge - 1 : 1; n <= edge + 1; ++n) {
    // The bound is tested first, because 2097152^3 is 2^63 and would overflow int64_t.
    if (n <= 2097151 && n * n * n == count) return static_cast<int>(n);  // 2097151^3 < 2^63
  }
  return 0;
}

}  // namespace

// Buffer sizes and file offsets are both derived from this value, so a new element type of another
// width must be added here.
int VoxelTypeSize(VoxelType type) {
  return type == VoxelType::kUint16 ? 2 : 4;
}

const char* VoxelTypeName(VoxelType type) {
  switch (type) {
    case VoxelType::kInt32:
      return "int32";
    case VoxelType::kFloat32:
      return "float32";
    case VoxelType::kUint16:
      return "uint16";
  }
  return "unknown";
}

const char* VolumeFormatName(VolumeFormat format) {
  switch (format) {
    case VolumeFormat::kNrrd:
      return "NRRD";
    case VolumeFormat::kMetaImage:
      return "MetaImage";
    case VolumeFormat::kTiff:
      return "TIFF";
    case VolumeFormat::kRaw:
      return "raw";
  }
  return "unknown";
}

VolumeFormat VolumeFormatFromPath(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (ext == "nrrd") return VolumeFormat::kNrrd;
  if (ext == "mha") return VolumeFormat::kMetaImage;
  if (ext == "tif" || ext == "tiff") return VolumeFormat::kTiff;
  return VolumeFormat::kRaw;
}

// The one refused pair is TIFF with int32.
bool FormatHolds(VolumeFormat format, VoxelType type) {
  return format != VolumeFormat::kTiff || type != VoxelType::kInt32;
}

int CheckVolumeInfo(const VolumeInfo& info, std::string* reason) {
  for (int axis = 0; axis < 3; ++axis) {
    if (info.size[axis] <= 0) return Refuse(reason, "the volume is empty");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative spacings.
    if (!(info.spacing[axis] > 0.0) || !std::isfinite(info.spacing[axis])) {
      return Refuse(reason, "the voxel spacing is not a positive number");
    }
    if (!std::isfinite(info.origin[axis]))
      return Refuse(reason, "the volume origin is not a finite number");
  }
  // Comes after the loop has shown the sizes to be positive, and guarantees that the byte counts
  // computed from info fit in int64_t.
  if (!DataSizeFits(info.size, VoxelTypeSize(info.type)))
    return Refuse(reason, "the volume is too large");
  if (!FormatHolds(info.format, info.type)) {
    return Refuse(reason, std::string("a ") + VolumeFormatName(info.format) +
                              " volume cannot hold " + VoxelTypeName(info.type) +
                              " values (uint16 or float32 are written)");
  }
  if (info.format == VolumeFormat::kRaw &&
      (info.size[0] != info.size[1] || info.size[0] != info.size[2])) {
    return Refuse(reason, "a raw volume must be a cube (N x N x N)");
  }
  if (info.format == VolumeFormat::kTiff &&
      (info.size[0] > INT32_MAX || info.size[1] > INT32_MAX)) {
    return Refuse(reason, "the planes are too large for TIFF");
  }
  return 0;
}

const void* VolumeData::values() const {
  switch (info.type) {
    case VoxelType::kInt32:
      return int32.data();
    case VoxelType::kFloat32:
      return float32.data();
    case VoxelType::kUint16:
      return uint16.data();
  }
  return nullptr;
}

// ---- writer -----------------------------------------------------------------

VolumeFileWriter::VolumeFileWriter() = default;
// Members are destroyed in reverse order of declaration, so tiff_, which was given a pointer to
// file_, goes before file_ does.
VolumeFileWriter::~VolumeFileWriter() =
    default;  // the AtomicFileWriter discards an uncommitted file

// Locks mutex_, which is not recursive, so it must not be called with the lock held; code already
// inside a locked block sets error_ directly. Later failures don't replace the first reason.
int VolumeFileWriter::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = reason;
  return 1;
}

// The writer's own reason wins; otherwise the AtomicFileWriter's is returned. That fallback
// supplies the text when WritePlanes returns early because file_ has already failed.
std::string VolumeFileWriter::error() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.empty()) return error_;
  }
  return file_.error();
}

int VolumeFileWriter::Open(const std::string& path, const VolumeInfo& info) {
  // The TIFF writer holds a pointer to file_, so it is dropped before the file beneath it is
  // discarded. Open can thus be called again on the same object, abandoning an unfinished volume.
  tiff_.reset();
  file_.Discard();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error_.clear();
    written_.clear();
    planes_written_ = 0;
    open_ = false;
  }
  info_ = info;
  std::string refused;
  if (CheckVolumeInfo(info, &refused) != 0) return Fail(refused);
  if (file_.Open(path) != 0) return Fail(file_.error());
  if (info.format == VolumeFormat::kTiff) {
    tiff_ = std::make_unique<volume_detail::TiffVolumeWriter>();
    std::string failure;
    if (tiff_->Open(&file_, NameOf(path), info, &failure) != 0) {
      tiff_.reset();
      file_.Discard();
      return Fail(failure);
    }
  } else {
    // Stays empty for raw, which makes data_offset_ 0; for the other two formats the first voxel
    // follows directly after the header text.
    std::string header;
    if (info.format == VolumeFormat::kNrrd) header = volume_headers::FormatNrrdHeader(info);
    if (info.format == VolumeFormat::kMetaImage)
      header = volume_headers::FormatMetaImageHeader(info);
    if (file_.Write(header.data(), header.size()) != 0) return Fail(file_.error());
    data_offset_ = header.size();
  }
  // open_ is set last, so after any failed Open the later WritePlanes and Commit calls fail too
  // and keep the first reason.
  std::lock_guard<std::mutex> lock(mutex_);
  written_.assign(static_cast<size_t>(info.size[2]), false);
  open_ = true;
  return 0;
}

// info_, tiff_ and data_offset_ are read here without the lock, since they stay fixed between Open
// and Commit. Neither of those may therefore run while a WritePlanes call is in progress.
int VolumeFileWriter::WritePlanes(int z0, int count, const void* values) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.empty()) return 1;
    if (!open_) {
      error_ = "not open";
      return 1;
    }
  }
  if (file_.failed()) return 1;
  // Subtracting count avoids the overflow that z0 + count could cause. With 10 planes, z0 = 8 and
  // count = 3 is refused because 8 > 7, while count = 2 passes.
  if (z0 < 0 || count < 0 || z0 > info_.size[2] - count) {
    return Fail("planes " + std::to_string(z0) + " to " + std::to_string(int64_t{z0} + count - 1) +
                " lie outside the volume of " + std::to_string(info_.size[2]) + " planes");
  }
  if (count == 0) return 0;
  const uint64_t plane_bytes = static_cast<uint64_t>(info_.PlaneBytes());
  const uint8_t* bytes = static_cast<const uint8_t*>(values);
  if (tiff_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // In TIFF mode planes_written_ is also the index of the next plane, because pages are
      // appended one after another.
      if (z0 != planes_written_) {
        error_ = "TIFF planes must be written in order (plane " + std::to_string(planes_written_) +
                 " is next, not " + std::to_string(z0) + ")";
        return 1;
      }
    }
    for (int k = 0; k < count; ++k) {
      std::string failure;
      if (tiff_->WritePlane(z0 + k, bytes + k * plane_bytes, &failure) != 0) return Fail(failure);
      // Counted per page, so if a later page fails the total still reflects the pages that were
      // accepted.
      std::lock_guard<std::mutex> lock(mutex_);
      written_[static_cast<size_t>(z0 + k)] = true;
      ++planes_written_;
    }
    return 0;
  }
  // With a 200-byte header and 4 x 3 uint16 planes of 24 bytes, plane 2 starts at 200 + 2 * 24 =
  // 248. Each call computes its own offset, which is what lets disjoint planes arrive in any
  // order.
  const uint64_t offset = data_offset_ + static_cast<uint64_t>(z0) * plane_bytes;
  if (kHostLittleEndian) {
    if (file_.WriteAt(offset, bytes,
                      static_cast<size_t>(plane_bytes * static_cast<uint64_t>(count))) != 0) {
      return Fail(file_.error());
    }
  } else {
    // The caller's values are const, so they are swapped in a copy; one plane at a time keeps the
    // extra memory to a single plane.
    std::vector<uint8_t> swapped;
    try {
      swapped.resize(static_cast<size_t>(plane_bytes));
    } catch (const std::bad_alloc&) {
      return Fail("not enough memory");
    }
    for (int k = 0; k < count; ++k) {
      std::memcpy(swapped.data(), bytes + k * plane_bytes, swapped.size());
      SwapElements(swapped.data(), static_cast<size_t>(info_.VoxelsPerPlane()),
                   VoxelTypeSize(info_.type));
      if (file_.WriteAt(offset + k * plane_bytes, swapped.data(), swapped.size()) != 0)
        return Fail(file_.error());
    }
  }
  // Planes are marked after their data was written, and under the lock because vector<bool> packs
  // neighbouring flags into shared storage, so even disjoint planes would race.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int k = 0; k < count; ++k) {
    // A plane written twice counts once. Writing planes 0, 0 and 1 of a 3-plane volume gives a
    // count of 2, so Commit still reports the missing one.
    if (!written_[static_cast<size_t>(z0 + k)]) {
      written_[static_cast<size_t>(z0 + k)] = true;
      ++planes_written_;
    }
  }
  return 0;
}

int VolumeFileWriter::Commit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ && error_.empty()) error_ = "not open";
    if (error_.empty() && planes_written_ != info_.size[2]) {
      error_ = "only " + std::to_string(planes_written_) + " of " + std::to_string(info_.size[2]) +
               " planes were written";
    }
    // Cleared whatever the outcome, so further writes need a new Open.
    open_ = false;
  }
  // error() also includes file_'s own failure, so a disk error that never reached error_ still
  // prevents the commit.
  int result = error().empty() ? 0 : 1;
  if (tiff_) {
    std::string failure;
    // The TIFF writer is closed even after an earlier failure, and before file_ is committed or
    // discarded, since it works on that file. Its failure is reported only when nothing went wrong
    // earlier.
    const int closed = tiff_->Close(&failure);
    tiff_.reset();
    if (result == 0 && closed != 0) result = Fail(failure);
  }
  if (result == 0 && file_.Commit() != 0) result = Fail(file_.error());
  if (result != 0) file_.Discard();
  return result;
}

// ---- reader -----------------------------------------------------------------

VolumeFileReader::VolumeFileReader() = default;

VolumeFileReader::~VolumeFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Unlike the writer's version this overwrites the previous reason and takes no lock.
int VolumeFileReader::Fail(const std::string& reason) {
  error_ = reason;
  return 1;
}

int VolumeFileReader::Open(const std::string& path, VoxelType raw_type) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  tiff_.reset();
  error_.clear();
  info_ = VolumeInfo();

  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the
  // regular-file check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errno == ENOENT ? "no such file" : WriteErrorText(errno));
  fd_ = fd;
  struct stat st = {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file");
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  std::string head(
      static_cast<size_t>(std::min<uint64_t>(file_size, volume_headers::kMaxHeaderBytes)), '\0');
  size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted by a signal, so it repeats until the
  // buffer is full or the file ends. The buffer is then cut to what was really read.
  while (got < head.size()) {
    const ssize_t n = ::pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(WriteErrorText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);

  const VolumeFormat named = VolumeFormatFromPath(path);
  // The byte-order mark "II" or "MM" is followed by 42 for classic TIFF or 43 for BigTIFF, stored
  // in that order. Signatures are tested before the name matters, so a TIFF called scan.raw opens
  // as TIFF.
  const bool tiff_magic =
      head.size() >= 4 &&
      ((head.compare(0, 2, "II") == 0 && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
       (head.compare(0, 2, "MM") == 0 && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
  std::string refused;
  if (tiff_magic) {
    ::close(fd_);
    // The TIFF reader opens the path itself. Resetting fd_ keeps the destructor or a later Open
    // from closing the same descriptor number again.
    fd_ = -1;
    tiff_ = std::make_unique<volume_detail::TiffVolumeReader>();
    if (tiff_->Open(path, &info_, &refused) != 0) {
      tiff_.reset();
      return Fail(refused);
    }
    return 0;
  }
  if (volume_headers::LooksLikeNrrd(head)) {
    if (volume_headers::ParseNrrdHeader(head, &info_, &data_offset_, &refused) != 0) {
      return Fail(refused);
    }
  } else if (volume_headers::LooksLikeMetaImage(head)) {
    if (volume_headers::ParseMetaImageHeader(head, &info_, &data_offset_, &refused) != 0) {
      return Fail(refused);
    }
  } else if (named != VolumeFormat::kRaw) {
    return Fail(std::string("not a ") + VolumeFormatName(named) + " file");
  } else {
    const int element = VoxelTypeSize(raw_type);
    const int64_t count = static_cast<int64_t>(file_size / static_cast<uint64_t>(element));
    // A 256-byte file read as int32 holds 64 values and gives edge 4. 250 bytes leave a remainder
    // of 2 and are refused as int32, but as uint16 they make 125 values and edge 5.
    const int edge =
        file_size % static_cast<uint64_t>(element) == 0 && count > 0 ? CubeEdge(count) : 0;
    if (edge == 0) {
      return Fail("the file size (" + std::to_string(file_size) + " bytes) is not N x N x N " +
                  VoxelTypeName(raw_type) + " values");
    }
    info_.format = VolumeFormat::kRaw;
    info_.type = raw_type;
    info_.size[0] = info_.size[1] = info_.size[2] = edge;
    data_offset_ = 0;
    return 0;
  }
  // The sizes come from the file's header, so they are checked before DataBytes multiplies them.
  if (!DataSizeFits(info_.size, VoxelTypeSize(info_.type))) return Fail("the volume is too large");
  const uint64_t announced = static_cast<uint64_t>(info_.DataBytes());
  const uint64_t present = file_size - data_offset_;
  // An exact match is required. A 10 x 10 x 10 float32 volume announces 4000 bytes; with 3980
  // after the header it is reported as truncated.
  if (present != announced) {
    return Fail(std::string(present < announced ? "the file is truncated"
                                                : "the file is longer than its header says") +
                ": the header announces " + std::to_string(announced) +
                " bytes of data, the file holds " + std::to_string(present));
  }
  return 0;
}

// values must have room for count * PlaneBytes() bytes. Outside TIFF, a failure part way leaves
// the planes read so far in the buffer.
int VolumeFileReader::ReadPlanes(int z0, int count, void* values) {
  if (fd_ < 0 && !tiff_) return Fail("not open");
  if (z0 < 0 || count < 0 || z0 > info_.size[2] - count) {
    return Fail("planes " + std::to_string(z0) + " to " + std::to_string(int64_t{z0} + count - 1) +
                " lie outside the volume of " + std::to_string(info_.size[2]) + " planes");
  }
  if (tiff_) {
    std::string failure;
    return tiff_->ReadPlanes(z0, count, values, &failure) == 0 ? 0 : Fail(failure);
  }
  const uint64_t plane_bytes = static_cast<uint64_t>(info_.PlaneBytes());
  const uint64_t offset = data_offset_ + static_cast<uint64_t>(z0) * plane_bytes;
  const uint64_t size = plane_bytes * static_cast<uint64_t>(count);
  uint8_t* bytes = static_cast<uint8_t*>(values);
  uint64_t done = 0;
  while (done < size) {
    // Requests are capped at 1 GiB because a single read call has a system limit near 2 GiB; the
    // loop also absorbs short reads.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, uint64_t{1} << 30));
    const ssize_t n = ::pread(fd_, bytes + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(WriteErrorText(errno));
    // Open found all the announced data present, so reaching the end here means the file has
    // shrunk since.
    if (n == 0) return Fail("the file ended early (it changed while being read)");
    done += static_cast<uint64_t>(n);
  }
  if (!kHostLittleEndian) {
    SwapElements(bytes, static_cast<size_t>(size / VoxelTypeSize(info_.type)),
                 VoxelTypeSize(info_.type));
  }
  return 0;
}

// ---- whole volumes ------------------------------------------------------------

int WriteVolumeFile(const std::string& path, const VolumeInfo& info, const void* values,
                    std::string* error) {
  VolumeFileWriter writer;
  // The chain stops at the first failing step, so error() describes that step, and the writer's
  // destructor discards the unfinished file.
  const bool failed = writer.Open(path, info) != 0 ||
                      writer.WritePlanes(0, info.size[2], values) != 0 || writer.Commit() != 0;
  if (failed && error != nullptr) *error = writer.error();
  return failed ? 1 : 0;
}

int ReadVolumeFile(const std::string& path, VolumeData* volume, std::string* error,
                   VoxelType raw_type, int64_t max_bytes) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  VolumeFileReader reader;
  if (reader.Open(path, raw_type) != 0) {
    *error = reader.error();
    return 1;
  }
  const VolumeInfo& info = reader.info();
  // Checked before the vectors are sized, so a huge volume costs no memory.
  if (info.DataBytes() > max_bytes) {
    *error = "the volume (" + std::to_string(info.DataBytes()) +
             " bytes) is larger than the limit of " + std::to_string(max_bytes) + " bytes";
    return 1;
  }
  // Filled locally and moved into *volume at the very end, which leaves the caller's volume
  // untouched on each failure path.
  VolumeData result;
  result.info = info;
  const size_t count = static_cast<size_t>(int64_t{info.size[0]} * info.size[1] * info.size[2]);
  try {
    if (info.type == VoxelType::kInt32) result.int32.resize(count);
    if (info.type == VoxelType::kFloat32) result.float32.resize(count);
    if (info.type == VoxelType::kUint16) result.uint16.resize(count);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for the volume (" + std::to_string(info.DataBytes()) + " bytes)";
    return 1;
  } catch (const std::length_error&) {
    *error = "not enough memory for the volume (" + std::to_string(info.DataBytes()) + " bytes)";
    return 1;
  }
  // values() returns a const pointer, but result itself is not const, so writing through the cast
  // is allowed. It must be called after the resize, which sets the address.
  if (reader.ReadPlanes(0, info.size[2], const_cast<void*>(result.values())) != 0) {
    *error = reader.error();
    return 1;
  }
  *volume = std::move(result);
  return 0;
}

}  // namespace varnock
