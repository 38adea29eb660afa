#include "platform/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/atomic_file.h"

namespace varnock {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr size_t kLargestHeader = kFileHeaderSize + 124;  // BITMAPV5HEADER
// The decoded image must stay addressable with int arithmetic by its users.
constexpr uint64_t kMaxPixelCount = 0x7fffffff;

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct BmpLayout {
  int width = 0;
  int height = 0;  // always positive
  bool top_down = false;
  int bits_per_pixel = 0;
  uint64_t data_offset = 0;
  uint64_t row_bytes = 0;  // padded to 4 bytes
};

// Checks the headers. header holds the first header_size bytes of a file of
// file_size bytes (header_size may be less than the full headers only when the
// file itself is that short). The pixel data must lie inside the file.
BmpError ParseHeaders(const uint8_t* header, size_t header_size, uint64_t file_size,
                      BmpLayout* layout) {
  if (header_size < 2 || header[0] != 'B' || header[1] != 'M') return BmpError::kNotBmp;
  if (header_size < kFileHeaderSize + 4) return BmpError::kTruncated;
  const uint32_t data_offset = Get32(header + 10);
  const uint32_t info_size = Get32(header + kFileHeaderSize);
  const bool core = info_size == kCoreHeaderSize;
  // 40 (INFO), 52/56 (INFO with masks), 64 (OS/2 2.x), 108 (V4), 124 (V5).
  if (!core && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 64 &&
      info_size != 108 && info_size != 124) {
    return BmpError::kNotBmp;
  }
  if (header_size < kFileHeaderSize + info_size) return BmpError::kTruncated;
  const uint8_t* info = header + kFileHeaderSize;

  int64_t width, height;
  uint32_t bits, compression = 0;
  if (core) {
    width = Get16(info + 4);
    height = Get16(info + 6);
    bits = Get16(info + 10);
  } else {
    width = static_cast<int32_t>(Get32(info + 4));
    height = static_cast<int32_t>(Get32(info + 8));
    bits = Get16(info + 14);
    compression = Get32(info + 16);
  }
  if (bits != 8 && bits != 24) return BmpError::kUnsupportedFormat;
  // 0 = uncompressed; RLE8/RLE4, bit fields, JPEG and PNG are not read.
  if (compression != 0) return BmpError::kUnsupportedFormat;

  const bool top_down = height < 0;
  const int64_t rows = top_down ? -height : height;
  if (width <= 0 || rows <= 0 || rows > 0x7fffffff) return BmpError::kBadSize;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(rows) > kMaxPixelCount) {
    return BmpError::kBadSize;
  }
  // Both factors are below 2^31 and the row below 2^34 bytes: no overflow.
  const uint64_t row_bytes = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  const uint64_t image_bytes = row_bytes * static_cast<uint64_t>(rows);

  if (data_offset < kFileHeaderSize + info_size) return BmpError::kNotBmp;
  if (data_offset > file_size || image_bytes > file_size - data_offset) {
    return BmpError::kTruncated;
  }
  layout->width = static_cast<int>(width);
  layout->height = static_cast<int>(rows);
  layout->top_down = top_down;
  layout->bits_per_pixel = static_cast<int>(bits);
  layout->data_offset = data_offset;
  layout->row_bytes = row_bytes;
  return BmpError::kNone;
}

// A regular file opened for reading, closed when leaving scope.
class InputFile {
 public:
  explicit InputFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }

  // Reads up to count bytes (fewer only at the end of the file); false on a
  // read error.
  int Read(uint8_t* buffer, size_t count, size_t* got) {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::read(fd_, buffer + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    *got = done;
    return 0;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Checks the headers of an opened file; the file is left positioned after the
// bytes read into header.
BmpError OpenAndParse(InputFile& file, uint8_t (&header)[kLargestHeader], size_t* got,
                      BmpLayout* layout) {
  if (!file.ok()) return BmpError::kCannotOpen;
  if (file.Read(header, sizeof header, got) != 0) return BmpError::kCannotOpen;
  return ParseHeaders(header, *got, file.size(), layout);
}

// Writes the file and info headers of an uncompressed bottom-up BMP.
void FillHeaders(uint8_t* out, int width, int height, int bits, uint32_t palette_bytes,
                 uint32_t image_bytes) {
  const uint32_t offset = static_cast<uint32_t>(kFileHeaderSize) + kInfoHeaderSize + palette_bytes;
  std::memset(out, 0, offset - palette_bytes);
  out[0] = 'B';
  out[1] = 'M';
  Put32(out + 2, offset + image_bytes);
  Put32(out + 10, offset);
  uint8_t* info = out + kFileHeaderSize;
  Put32(info + 0, kInfoHeaderSize);
  Put32(info + 4, static_cast<uint32_t>(width));
  Put32(info + 8, static_cast<uint32_t>(height));
  Put16(info + 12, 1);
  Put16(info + 14, static_cast<uint32_t>(bits));
  Put32(info + 16, 0);  // uncompressed
  Put32(info + 20, image_bytes);
  Put32(info + 24, 2835);  // 72 dpi
  Put32(info + 28, 2835);
  Put32(info + 32, bits == 8 ? 256 : 0);
  Put32(info + 36, 0);
}

// Writes an uncompressed bottom-up BMP row by row. row(y) gives the bytes of
// image row y (top row 0), row_used bytes long.
template <typename RowFn>
int WriteBmpFile(const std::string& path, int width, int height, int bits, const uint32_t* palette,
                 RowFn row, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (width <= 0 || height <= 0) {
    *error = "empty picture";
    return 1;
  }
  const uint64_t row_used = static_cast<uint64_t>(width) * static_cast<uint64_t>(bits / 8);
  const uint64_t row_bytes = (row_used + 3) / 4 * 4;
  const uint64_t image_bytes = row_bytes * static_cast<uint64_t>(height);
  const uint32_t palette_bytes = palette != nullptr ? 1024 : 0;
  const uint64_t file_size = kFileHeaderSize + kInfoHeaderSize + palette_bytes + image_bytes;
  if (file_size > 0xffffffffu) {  // the size fields hold 32 bits
    *error = "the picture is too large for a BMP file";
    return 1;
  }

  uint8_t header[kFileHeaderSize + kInfoHeaderSize + 1024];
  FillHeaders(header, width, height, bits, palette_bytes, static_cast<uint32_t>(image_bytes));
  if (palette != nullptr) {
    uint8_t* entry = header + kFileHeaderSize + kInfoHeaderSize;
    for (int i = 0; i < 256; ++i, entry += 4) {
      entry[0] = static_cast<uint8_t>(palette[i]);        // blue
      entry[1] = static_cast<uint8_t>(palette[i] >> 8);   // green
      entry[2] = static_cast<uint8_t>(palette[i] >> 16);  // red
      entry[3] = 0;
    }
  }

  // Written to a temporary file beside the target and renamed over it, so a
  // failed write leaves an older picture (or a device, or a link) as it was.
  AtomicFileWriter writer;
  if (writer.Open(path) != 0) {
    *error = writer.error();
    return 1;
  }
  std::string buffer(reinterpret_cast<const char*>(header),
                     kFileHeaderSize + kInfoHeaderSize + palette_bytes);
  constexpr size_t kFlushBytes = size_t{1} << 20;
  const char padding[4] = {0, 0, 0, 0};
  const size_t pad = static_cast<size_t>(row_bytes - row_used);
  bool ok = true;
  for (int y = height - 1; ok && y >= 0; --y) {
    buffer.append(reinterpret_cast<const char*>(row(y)), static_cast<size_t>(row_used));
    buffer.append(padding, pad);
    if (buffer.size() >= kFlushBytes || y == 0) {
      ok = writer.Write(buffer.data(), buffer.size()) == 0;
      buffer.clear();
    }
  }
  ok = ok && writer.Commit() == 0;
  if (!ok) *error = writer.error();
  return ok ? 0 : 1;
}

}  // namespace

const char* BmpErrorText(BmpError error) {
  switch (error) {
    case BmpError::kNone:
      return "no error";
    case BmpError::kCannotOpen:
      return "cannot open the file";
    case BmpError::kNotBmp:
      return "not a BMP file";
    case BmpError::kTruncated:
      return "the file is truncated";
    case BmpError::kBadSize:
      return "invalid or too large image size";
    case BmpError::kUnsupportedFormat:
      return "unsupported pixel format (only uncompressed 8-bit and 24-bit images are read)";
  }
  return "unknown error";
}

BmpError DecodeBmpIntensity(const uint8_t* data, size_t size, IntensityImage* image) {
  if (data == nullptr) size = 0;
  BmpLayout layout;
  const size_t header_size = size < kLargestHeader ? size : kLargestHeader;
  const BmpError error = ParseHeaders(data, header_size, size, &layout);
  if (error != BmpError::kNone) return error;

  const size_t width = static_cast<size_t>(layout.width);
  const size_t height = static_cast<size_t>(layout.height);
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(width * height);
  } catch (const std::bad_alloc&) {
    return BmpError::kBadSize;
  }
  const uint8_t* base = data + layout.data_offset;
  for (size_t file_row = 0; file_row < height; ++file_row) {
    const uint8_t* src = base + file_row * layout.row_bytes;
    const size_t y = layout.top_down ? file_row : height - 1 - file_row;
    uint8_t* dst = pixels.data() + y * width;
    if (layout.bits_per_pixel == 8) {
      std::memcpy(dst, src, width);
    } else {
      for (size_t x = 0; x < width; ++x) dst[x] = src[3 * x];  // blue
    }
  }
  image->width = layout.width;
  image->height = layout.height;
  image->bits_per_pixel = layout.bits_per_pixel;
  image->pixels = std::move(pixels);
  return BmpError::kNone;
}

BmpError ReadBmpIntensity(const std::string& path, IntensityImage* image, int max_side) {
  // The headers are checked before anything else is read, so a broken or
  // huge file is refused early; then only the bytes up to the end of the
  // pixel data are read.
  InputFile file(path);
  uint8_t header[kLargestHeader];
  size_t got = 0;
  BmpLayout layout;
  const BmpError error = OpenAndParse(file, header, &got, &layout);
  if (error != BmpError::kNone) return error;
  if (layout.width > max_side || layout.height > max_side) return BmpError::kBadSize;
  const uint64_t needed =
      layout.data_offset + layout.row_bytes * static_cast<uint64_t>(layout.height);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[needed > got ? needed : got]);
  if (!bytes) return BmpError::kBadSize;  // no memory for an image this large
  std::memcpy(bytes.get(), header, got);
  size_t rest = 0;
  if (needed > got) {
    if (file.Read(bytes.get() + got, static_cast<size_t>(needed - got), &rest) != 0) {
      return BmpError::kCannotOpen;
    }
  }
  // A file that shrank since its size was taken shows up as truncated here.
  return DecodeBmpIntensity(bytes.get(), got + rest, image);
}

BmpError ReadBmpInfo(const std::string& path, int* width, int* height, int* bits_per_pixel) {
  InputFile file(path);
  uint8_t header[kLargestHeader];
  size_t got = 0;
  BmpLayout layout;
  const BmpError error = OpenAndParse(file, header, &got, &layout);
  if (error != BmpError::kNone) return error;
  *width = layout.width;
  *height = layout.height;
  *bits_per_pixel = layout.bits_per_pixel;
  return BmpError::kNone;
}

int WriteBmp8(const std::string& path, int width, int height, const uint8_t* pixels,
              const uint32_t palette[256], std::string* error) {
  if (pixels == nullptr || palette == nullptr) {
    if (error != nullptr) *error = "no picture";
    return 1;
  }
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  return WriteBmpFile(
      path, width, height, 8, palette, [&](int y) { return pixels + static_cast<size_t>(y) * w; },
      error);
}

int WriteBmp24(const std::string& path, int width, int height, const uint8_t* bgr,
               std::string* error) {
  if (bgr == nullptr) {
    if (error != nullptr) *error = "no picture";
    return 1;
  }
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  return WriteBmpFile(
      path, width, height, 24, nullptr, [&](int y) { return bgr + static_cast<size_t>(y) * w * 3; },
      error);
}

}  // namespace varnock
