/*
 * Connects the image code to libtiff, for reading grey pages from a file and for writing through a
 * caller's writer. Reading goes in a fixed order: ReadFile::Open checks the file and creates the
 * handle, DescribePage accepts or refuses the page from its directory, and ReadPage decodes using
 * the resulting layout. Writing hands libtiff a set of callbacks that keep their own position in a
 * WriteTarget. In both directions OpenOptions routes libtiff's messages into a Messages object,
 * from which the error texts for reading are completed.
 */
#include "platform/tiff_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace varnock::tiff_io {

namespace {

constexpr uint64_t kMaxPixels = 0x7fffffff;
// ReadPage allocates one whole decoded tile, so the tile size claimed by the directory is limited
// to 1 GiB.
constexpr uint64_t kMaxTileBytes = uint64_t{1} << 30;

// The handlers are global to the process, hence the call_once: opens on several threads change
// them a single time. Null handlers make libtiff print nothing for messages that no per-file
// handler takes.
void SilenceLibtiffOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
  });
}

// Text beyond 511 characters is cut off by vsnprintf. Trailing newlines, dots and spaces are
// removed so that the message can stand inside parentheses: module "a" with "bad tag.\n" gives "a:
// bad tag".
std::string FormatMessage(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string message = module != nullptr && module[0] != '\0' ? std::string(module) + ": " : "";
  message += text;
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// Keeps the first error and drops later ones, so the reported text names the earliest failure
// rather than its consequences. user_data is the Messages pointer given to OpenOptions.
int CaptureError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<Messages*>(user_data);
  if (messages->error.empty()) messages->error = FormatMessage(module, format, args);
  return 1;  // handled: the process-wide handler is not called
}

// Warnings go to a field of their own, so a harmless one does not end up in an error text or block
// a later error from being stored.
int CaptureWarning(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<Messages*>(user_data);
  if (messages->warning.empty()) messages->warning = FormatMessage(module, format, args);
  return 1;
}

std::string ReadErrorText(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return WriteErrorText(error_number);
  }
}

// " (libtiff: ...)" when libtiff said something, else "".
std::string LibtiffSays(const ReadFile& file) {
  return file.libtiff_error().empty() ? std::string() : " (" + file.libtiff_error() + ")";
}

// Returns null for kinds not named here, min-is-black and min-is-white among them; DescribePage
// then goes on to its later checks.
const char* PhotometricName(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_RGB:
      return "RGB colour";
    case PHOTOMETRIC_PALETTE:
      return "palette colour";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr colour";
    case PHOTOMETRIC_SEPARATED:
      return "CMYK colour";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return "Lab colour";
    case PHOTOMETRIC_MASK:
      return "transparency mask";
    default:
      return nullptr;
  }
}

const char* SampleFormatName(uint16_t format) {
  switch (format) {
    case SAMPLEFORMAT_UINT:
      return "unsigned integer";
    case SAMPLEFORMAT_INT:
      return "signed integer";
    case SAMPLEFORMAT_IEEEFP:
      return "floating point";
    case SAMPLEFORMAT_VOID:
      return "untyped";
    case SAMPLEFORMAT_COMPLEXINT:
      return "complex integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP:
      return "complex floating point";
    default:
      return "unknown";
  }
}

// TIFFFindCODEC gives null for a scheme libtiff does not know, and the number is shown instead, as
// in "scheme 12345".
std::string CompressionName(uint16_t compression) {
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  if (codec != nullptr && codec->name != nullptr) return codec->name;
  return "scheme " + std::to_string(compression);
}

// Sets the text and passes the error through, so that a caller can refuse in a single return
// statement. A null message is accepted.
TiffError Refuse(TiffError error, std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
  return error;
}

// libtiff's client procedures on a WriteTarget.
tmsize_t TargetRead(thandle_t handle, void* buffer, tmsize_t size) {
  // The writer takes explicit offsets, so the current position that libtiff expects of a file
  // lives in the target. It moves by the bytes really obtained, and stays put when the read fails.
  auto* target = static_cast<WriteTarget*>(handle);
  if (size < 0) return -1;
  size_t got = 0;
  if (target->writer->ReadAt(target->position, buffer, static_cast<size_t>(size), &got) != 0)
    return -1;
  target->position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t TargetWrite(thandle_t handle, void* buffer, tmsize_t size) {
  auto* target = static_cast<WriteTarget*>(handle);
  if (size < 0) return -1;
  // The position advances after a successful write and by the full size; a failure leaves it
  // unchanged.
  if (target->writer->WriteAt(target->position, buffer, static_cast<size_t>(size)) != 0) return -1;
  target->position += static_cast<uint64_t>(size);
  return size;
}

toff_t TargetSeek(thandle_t handle, toff_t offset, int whence) {
  auto* target = static_cast<WriteTarget*>(handle);
  // toff_t is unsigned, so a backward step arrives as a huge number and the cast restores its
  // sign. With a size of 100, SEEK_END and -8 give position 92. Other whence values count from 0,
  // and a result before the start is refused without moving.
  const int64_t delta = static_cast<int64_t>(offset);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(target->position);
  if (whence == SEEK_END) base = static_cast<int64_t>(target->writer->Size());
  if (base + delta < 0) return static_cast<toff_t>(-1);
  target->position = static_cast<uint64_t>(base + delta);
  return target->position;
}

// Closing the TIFF handle leaves the writer untouched; whoever owns the target has to complete it.
int TargetClose(thandle_t) {
  return 0;
}

toff_t TargetSize(thandle_t handle) {
  return static_cast<WriteTarget*>(handle)->writer->Size();
}

// Returning 0 tells libtiff that the target cannot be memory-mapped, so it uses TargetRead
// instead.
int TargetMap(thandle_t, void**, toff_t*) {
  return 0;
}

void TargetUnmap(thandle_t, void*, toff_t) {}

}  // namespace

// libtiff copies the handlers and the messages pointer into each handle it opens. The options may
// therefore be freed right after the open, but the Messages object must outlive the handle. If the
// allocation fails, options_ stays null and nothing is set.
OpenOptions::OpenOptions(Messages* messages, int64_t max_alloc) {
  SilenceLibtiffOnce();
  options_ = TIFFOpenOptionsAlloc();
  if (options_ != nullptr) {
    TIFFOpenOptionsSetErrorHandlerExtR(options_, &CaptureError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, &CaptureWarning, messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options_, static_cast<tmsize_t>(max_alloc));
  }
}

OpenOptions::~OpenOptions() {
  if (options_ != nullptr) TIFFOpenOptionsFree(options_);
}

ReadFile::~ReadFile() {
  // This runs before the members are destroyed, so messages_ still exists if libtiff reports
  // something while closing. It also closes the descriptor that the handle took over in Open.
  if (tif_ != nullptr) TIFFClose(tif_);
}

TiffError ReadFile::Open(const std::string& path, std::string* message) {
  // O_NONBLOCK: opening a pipe must not wait for a writer (it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Refuse(TiffError::kCannotOpen, message, "cannot open the file: " + ReadErrorText(errno));
  // Zeroed so that st_mode can be read even when fstat fails; the file is then reported as "not a
  // regular file".
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return Refuse(TiffError::kCannotOpen, message, folder ? "is a folder" : "not a regular file");
  }
  file_size_ = static_cast<uint64_t>(st.st_size);
  unsigned char magic[4] = {0, 0, 0, 0};
  // pread leaves the file offset at 0, where libtiff starts reading the header. A file shorter
  // than four bytes gives a smaller count and is refused below.
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  // "II" marks little-endian and "MM" big-endian files. The 16-bit version that follows in that
  // byte order is 42 for classic TIFF and 43 for BigTIFF.
  const bool little =
      magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0;
  const bool big =
      magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43);
  if (got != static_cast<ssize_t>(sizeof magic) || !(little || big)) {
    ::close(fd);
    return Refuse(TiffError::kNotTiff, message, "not a TIFF file");
  }
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  OpenOptions options(&messages_);
  // The "m" turns memory mapping off: a file that shrinks while it is open then causes a failed
  // read instead of a SIGBUS. On success the descriptor belongs to tif_.
  tif_ = TIFFFdOpenExt(fd, name.c_str(), "rm", options.get());
  if (tif_ == nullptr) {
    ::close(fd);  // libtiff closes the descriptor only once it has opened the file
    return Refuse(TiffError::kNotTiff, message,
                  "broken TIFF header" +
                      (messages_.error.empty() ? std::string() : " (" + messages_.error + ")"));
  }
  return TiffError::kNone;
}

// Checks the directory in stages: pixel format, compression, orientation, size, then the place of
// each strip or tile in the file. The layout is filled at the very end, so a refused page leaves
// it untouched. ReadPage relies on these checks having passed.
TiffError DescribePage(const ReadFile& file, int max_side, PageLayout* layout,
                       std::string* message) {
  TIFF* tif = file.tif();
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return Refuse(TiffError::kNotTiff, message, "broken TIFF directory (no image size)");
  }
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);  // absent: taken as min-is-black
  uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // The Defaulted calls supply the TIFF default for an absent tag; a file without SAMPLEFORMAT,
  // for example, counts as unsigned integer.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);

  const std::string greyscale_only = " (only greyscale images are read)";
  // Tested before the sample count so that an RGB file is refused as "RGB colour" and not as "3
  // samples per pixel".
  if (const char* colour = PhotometricName(photometric)) {
    return Refuse(TiffError::kUnsupportedFormat, message,
                  std::string("unsupported TIFF: ") + colour + greyscale_only);
  }
  if (samples != 1) {
    return Refuse(
        TiffError::kUnsupportedFormat, message,
        "unsupported TIFF: " + std::to_string(samples) + " samples per pixel" + greyscale_only);
  }
  if (photometric != PHOTOMETRIC_MINISBLACK) {
    return Refuse(
        TiffError::kUnsupportedFormat, message,
        photometric == PHOTOMETRIC_MINISWHITE
            ? std::string(
                  "unsupported TIFF: min-is-white grey levels (only min-is-black images are read)")
            : "unsupported TIFF: photometric interpretation " + std::to_string(photometric) +
                  greyscale_only);
  }
  TiffSampleKind kind;
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    kind = TiffSampleKind::kUint8;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    kind = TiffSampleKind::kUint16;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    kind = TiffSampleKind::kFloat32;
  } else {
    return Refuse(
        TiffError::kUnsupportedFormat, message,
        "unsupported TIFF sample format: " + std::to_string(bits) + "-bit " +
            SampleFormatName(format) +
            " (only 8-bit and 16-bit unsigned integer and 32-bit float samples are read)");
  }
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW &&
      compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) {
    return Refuse(TiffError::kUnsupportedFormat, message,
                  "unsupported TIFF compression: " + CompressionName(compression) +
                      " (only uncompressed, LZW and deflate images are read)");
  }
  // libtiff can know a scheme by name and still be built without its decoder, so an accepted
  // scheme needs this second test.
  if (!TIFFIsCODECConfigured(compression)) {
    return Refuse(
        TiffError::kUnsupportedFormat, message,
        "TIFF compression " + CompressionName(compression) + " is not available in this libtiff");
  }
  if (orientation != ORIENTATION_TOPLEFT) {
    return Refuse(
        TiffError::kUnsupportedFormat, message,
        "unsupported TIFF orientation " + std::to_string(orientation) + " (only top-left is read)");
  }
  const std::string size_text = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width == 0 || height == 0)
    return Refuse(TiffError::kBadSize, message, "empty image (" + size_text + ")");
  if (width > static_cast<uint32_t>(max_side) || height > static_cast<uint32_t>(max_side)) {
    return Refuse(TiffError::kBadSize, message,
                  "image of " + size_text + " is larger than the limit of " +
                      std::to_string(max_side) + " pixels per side");
  }
  // The product is formed in 64 bits: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and
  // pass.
  if (uint64_t{width} * height > kMaxPixels) {
    return Refuse(TiffError::kBadSize, message, "image of " + size_text + " is too large");
  }

  const bool tiled = TIFFIsTiled(tif) != 0;
  const int bytes = bits / 8;
  uint64_t piece_bytes = 0;  // bytes of one decoded tile, or of one full strip
  uint32_t strip_rows = 0;
  if (tiled) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    piece_bytes = uint64_t{tile_width} * tile_height * bytes;
    // A zero tile side would also keep the loops in ReadPage from advancing.
    if (tile_width == 0 || tile_height == 0 || piece_bytes > kMaxTileBytes) {
      return Refuse(TiffError::kNotTiff, message,
                    "broken TIFF directory (tiles of " + std::to_string(tile_width) + " x " +
                        std::to_string(tile_height) + " pixels)");
    }
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows);
    // Without the tag the default is 2^32 - 1 rows, meaning a single strip; cutting it to the
    // height makes piece_bytes the size of real rows.
    if (strip_rows == 0 || strip_rows > height) strip_rows = height;
    piece_bytes = uint64_t{strip_rows} * width * bytes;
  }

  // Every strip or tile must lie inside the file (a truncated file is
  // refused here, before any pixel memory is taken).
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (pieces == 0) return Refuse(TiffError::kTruncated, message, "the file holds no pixel data");
  const char* piece_name = tiled ? "tile" : "strip";
  for (uint32_t i = 0; i < pieces; ++i) {
    int error = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
    const uint64_t count = error == 0 ? TIFFGetStrileByteCountWithErr(tif, i, &error) : 0;
    uint64_t raw_bytes = piece_bytes;  // what an uncompressed strip or tile must hold
    // The last strip may be shorter. With 100 rows in strips of 32, strip 3 starts at row 96 and
    // needs min(32, 4) = 4 rows. Tiles are stored at full size even at the image edge, so they
    // keep piece_bytes.
    if (!tiled && uint64_t{i} * strip_rows < height) {
      raw_bytes = std::min<uint64_t>(strip_rows, height - uint64_t{i} * strip_rows) * width * bytes;
    }
    // The byte count can be compared with the decoded size for uncompressed data alone; a
    // compressed piece that is too short shows up when ReadPage decodes it.
    const bool short_raw = compression == COMPRESSION_NONE && count < raw_bytes;
    // Comparing count with the space left after offset avoids the sum offset + count, which could
    // overflow. The offset test has to come first, or the subtraction would wrap.
    if (error != 0 || count == 0 || offset > file.file_size() ||
        count > file.file_size() - offset || short_raw) {
      return Refuse(TiffError::kTruncated, message,
                    std::string("the file ends before its pixel data (") + piece_name + " " +
                        std::to_string(i + 1) + " of " + std::to_string(pieces) + ")" +
                        LibtiffSays(file));
    }
  }
  layout->width = static_cast<int>(width);
  layout->height = static_cast<int>(height);
  layout->kind = kind;
  layout->bytes_per_sample = bytes;
  layout->tiled = tiled;
  return TiffError::kNone;
}

// Decodes the page into out, which must hold width x height samples of bytes_per_sample bytes;
// rows are packed from the top without padding. Strips are decoded straight into place, tiles
// through a buffer. The layout must come from DescribePage on the same file. After a failure, out
// may already be partly filled.
TiffError ReadPage(const ReadFile& file, const PageLayout& layout, void* out,
                   std::string* message) {
  TIFF* tif = file.tif();
  uint8_t* dst = static_cast<uint8_t*>(out);
  const size_t bytes = static_cast<size_t>(layout.bytes_per_sample);
  const size_t width = static_cast<size_t>(layout.width);
  const size_t height = static_cast<size_t>(layout.height);
  const size_t row_bytes = width * bytes;
  auto decode_failed = [&](const char* piece, uint32_t index, uint32_t pieces) {
    return Refuse(TiffError::kCorrupt, message,
                  std::string("the pixel data cannot be decoded (") + piece + " " +
                      std::to_string(index + 1) + " of " + std::to_string(pieces) + ")" +
                      LibtiffSays(file));
  };
  if (!layout.tiled) {
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows == 0 || rows > height) rows = static_cast<uint32_t>(height);
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // Rounds up: 100 rows in strips of 32 need (100 + 31) / 32 = 4 strips.
    const uint64_t needed = (height + rows - 1) / rows;
    // Names the first missing strip: with 3 present and 4 needed, the text says "strip 4 of 4".
    if (strips < needed) return decode_failed("strip", strips, static_cast<uint32_t>(needed));
    for (uint32_t s = 0; s < needed; ++s) {
      const size_t first = size_t{s} * rows;
      const size_t count = std::min<size_t>(rows, height - first);
      const tmsize_t want = static_cast<tmsize_t>(count * row_bytes);
      // Asks for exactly the rows that remain, so a short last strip cannot write past the end of
      // out. libtiff returns the bytes decoded, already in the machine's byte order, and any other
      // number than requested counts as corrupt data.
      if (TIFFReadEncodedStrip(tif, s, dst + first * row_bytes, want) != want) {
        return decode_failed("strip", s, strips);
      }
    }
    return TiffError::kNone;
  }
  uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
  const size_t tile_row_bytes = size_t{tile_width} * bytes;
  const tmsize_t tile_bytes = static_cast<tmsize_t>(tile_row_bytes * tile_height);
  // Tiles at the right and bottom edges include padding outside the image, so each tile is decoded
  // here first and its visible part copied out.
  std::vector<uint8_t> tile;
  try {
    tile.resize(static_cast<size_t>(tile_bytes));
  } catch (const std::bad_alloc&) {
    return Refuse(TiffError::kBadSize, message, "not enough memory for a tile");
  }
  const uint32_t tiles = TIFFNumberOfTiles(tif);
  for (size_t y = 0; y < height; y += tile_height) {
    for (size_t x = 0; x < width; x += tile_width) {
      const uint32_t index =
          TIFFComputeTile(tif, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
      if (index >= tiles ||
          TIFFReadEncodedTile(tif, index, tile.data(), tile_bytes) != tile_bytes) {
        return decode_failed("tile", index, tiles);
      }
      const size_t rows = std::min<size_t>(tile_height, height - y);
      // Clips the tile to the image: at width 100 with tiles 64 wide, the tile at x = 64
      // contributes 36 pixels per row.
      const size_t used = std::min<size_t>(tile_width, width - x) * bytes;
      for (size_t r = 0; r < rows; ++r) {
        // Source and destination have different row lengths, so the copy goes row by row:
        // tile_row_bytes steps through the tile and row_bytes through the image.
        std::memcpy(dst + (y + r) * row_bytes + x * bytes, tile.data() + r * tile_row_bytes, used);
      }
    }
  }
  return TiffError::kNone;
}

// "w8" creates a BigTIFF with 64-bit offsets; plain "w" creates a classic file, whose 32-bit
// offsets end at 4 GiB. libtiff keeps the target pointer and calls back through it until the
// handle is closed, so the target must live that long. The result is null when the open fails.
TIFF* OpenForWriting(WriteTarget* target, const std::string& name, bool big,
                     const OpenOptions& options) {
  return TIFFClientOpenExt(name.c_str(), big ? "w8" : "w", target, &TargetRead, &TargetWrite,
                           &TargetSeek, &TargetClose, &TargetSize, &TargetMap, &TargetUnmap,
                           options.get());
}

}  // namespace varnock::tiff_io
