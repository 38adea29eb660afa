/*
 * Stores 24-bit and 8-bit pictures as plain byte vectors and draws pen lines into the 24-bit one.
 * A reset sets the size and the buffer together, and the pixel access relies on the two agreeing,
 * because it checks coordinates against the size alone. A line is clipped along its longer axis,
 * stepped point by point from the stored pen position, and stamped through the pixel setter.
 * Saving checks the buffer against the size again before a bare pointer goes to the BMP writer.
 */
#include "platform/image.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "platform/bmp.h"

namespace varnock {

namespace {

// Bounds the work for each line point: at 256 the brush loops visit up to 65536 offsets.
constexpr int kMaxPenWidth = 256;

// Resizes v to count elements of value, or empties it when memory is short.
template <typename T>
int ResizeOrClear(std::vector<T>& v, size_t count, T value) {
  try {
    v.assign(count, value);
    return 0;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Swapping with a fresh vector gives the old storage back, which clear() would not do.
  std::vector<T>().swap(v);
  return 1;
}

}  // namespace

void Rgb24Image::Reset(int w, int h, uint32_t colour) {
  if (w <= 0 || h <= 0) w = h = 0;
  width = w;
  height = h;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (ResizeOrClear<uint8_t>(bgr, count * 3, 0) != 0) {
    // The size must drop to zero with the buffer, or the bounds checks would admit points that
    // have no memory.
    width = height = 0;
    return;
  }
  const uint8_t b = static_cast<uint8_t>(colour), g = static_cast<uint8_t>(colour >> 8),
                r = static_cast<uint8_t>(colour >> 16);
  // The buffer is already zero-filled. Only the low 24 bits count, so 0xFF000000 is black too.
  if (b == 0 && g == 0 && r == 0) return;
  for (size_t i = 0; i < count; ++i) {
    bgr[3 * i] = b;
    bgr[3 * i + 1] = g;
    bgr[3 * i + 2] = r;
  }
}

void Rgb24Image::SetPixel(int x, int y, uint32_t colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  // Widened before multiplying, since the offset can exceed an int on large images.
  uint8_t* p = bgr.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
  p[0] = static_cast<uint8_t>(colour);
  p[1] = static_cast<uint8_t>(colour >> 8);
  p[2] = static_cast<uint8_t>(colour >> 16);
}

uint32_t Rgb24Image::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return kBlack;
  const uint8_t* p = bgr.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}

void Rgb24Image::MoveTo(int x, int y) {
  pen_x = x;
  pen_y = y;
}

void Rgb24Image::LineTo(int x, int y) {
  // The difference of two ints can need 33 bits, hence 64-bit arithmetic from here on.
  const int64_t x0 = pen_x, y0 = pen_y;
  pen_x = x;
  pen_y = y;
  const int64_t dx = int64_t{x} - x0, dy = int64_t{y} - y0;
  const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  // Stepping along the longer axis leaves no gaps. An exact diagonal counts as x-major.
  const bool x_major = adx >= ady;
  const int64_t major_len = x_major ? adx : ady;
  const int64_t minor_len = x_major ? ady : adx;
  if (major_len == 0) return;  // nothing: the end point is never drawn
  const int64_t major_start = x_major ? x0 : y0;
  const int64_t minor_start = x_major ? y0 : x0;
  const int64_t major_step = (x_major ? dx : dy) < 0 ? -1 : 1;
  const int64_t minor_step = (x_major ? dy : dx) < 0 ? -1 : 1;

  // Brush: the square of pen_width points around each line point, with its
  // corners cut off for widths of 4 and more (a round pen tip).
  int pw = pen_width < 1 ? 1 : (pen_width > kMaxPenWidth ? kMaxPenWidth : pen_width);
  // An even width reaches one point further to the positive side: width 4 covers -1 to 2, width 3
  // covers -1 to 1.
  const int lo = -((pw - 1) / 2);
  const int hi = lo + pw - 1;

  // Only the steps whose major coordinate can touch the image are walked,
  // so far-away end points cost nothing.
  const int64_t major_size = x_major ? width : height;
  // A brush at major coordinate m covers m + lo to m + hi, so width 4 on 100 columns can touch the
  // image for m from -2 to 100.
  const int64_t visible_lo = -hi, visible_hi = major_size - 1 - lo;  // inclusive
  int64_t k_begin = 0, k_end = major_len;                            // steps 0 .. major_len - 1
  // Solves the visible range for k. With 100 columns and pen width 1, a start at -1000 going up
  // gives steps 1000 to 1099, and a start at 150 going down gives 51 to 150.
  if (major_step > 0) {
    k_begin = visible_lo - major_start;
    k_end = visible_hi - major_start + 1;
  } else {
    k_begin = major_start - visible_hi;
    k_end = major_start - visible_lo + 1;
  }
  if (k_begin < 0) k_begin = 0;
  if (k_end > major_len) k_end = major_len;

  for (int64_t k = k_begin; k < k_end; ++k) {
    // Midpoint rule: the minor coordinate is the nearest to the true line,
    // ties moving on.
    // (Both lengths reach 2^32 for far-apart points: the product needs 128 bits.)
    const int64_t minor_offset = static_cast<int64_t>(
        (2 * static_cast<__int128>(k) * minor_len + major_len) / (2 * major_len));
    const int64_t major = major_start + major_step * k;
    const int64_t minor = minor_start + minor_step * minor_offset;
    const int64_t px = x_major ? major : minor;
    const int64_t py = x_major ? minor : major;
    if (pw == 1) {
      if (px >= 0 && py >= 0 && px < width && py < height) {
        SetPixel(static_cast<int>(px), static_cast<int>(py), pen_colour);
      }
      continue;
    }
    for (int oy = lo; oy <= hi; ++oy) {
      const int64_t yy = py + oy;
      if (yy < 0 || yy >= height) continue;
      for (int ox = lo; ox <= hi; ++ox) {
        const int64_t xx = px + ox;
        if (xx < 0 || xx >= width) continue;
        // Doubled distances from the brush centre stay whole for even widths. At width 4 a corner
        // gives 9 + 9 = 18 > 16 and is cut; at width 3 it gives 4 + 4 = 8 <= 9 and stays.
        const int cx = 2 * ox - (lo + hi), cy = 2 * oy - (lo + hi);
        if (cx * cx + cy * cy > pw * pw) continue;
        SetPixel(static_cast<int>(xx), static_cast<int>(yy), pen_colour);
      }
    }
  }
}

int Rgb24Image::SaveBmp(const std::string& path, std::string* error) const {
  // The fields are public, so size and buffer may have been changed apart since the last reset.
  if (width <= 0 || height <= 0 ||
      bgr.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
    if (error != nullptr) *error = "empty picture";
    return 1;
  }
  return WriteBmp24(path, width, height, bgr.data(), error);
}

void Indexed8Image::Reset(int w, int h) {
  if (w <= 0 || h <= 0) w = h = 0;
  width = w;
  height = h;
  // Every pixel becomes index 0; the palette keeps its entries.
  if (ResizeOrClear<uint8_t>(pixels, static_cast<size_t>(w) * static_cast<size_t>(h), 0) != 0) {
    width = height = 0;
  }
}

int Indexed8Image::SaveBmp(const std::string& path, std::string* error) const {
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    if (error != nullptr) *error = "empty picture";
    return 1;
  }
  return WriteBmp8(path, width, height, pixels.data(), palette, error);
}

}  // namespace varnock
