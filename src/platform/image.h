// Plain in-memory pictures that the engine draws into and the windows show:
// a 24-bit image with a pen for lines, and an 8-bit palettised image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnock {

// Colours are 0x00RRGGBB.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kLime = 0x00FF00;
constexpr uint32_t kRed = 0xFF0000;

struct Rgb24Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;  // width x height x 3 (blue, green, red), top row first

  // Resizes and fills with colour. A size that is not positive, or one whose
  // memory cannot be had, leaves an empty 0 x 0 image.
  void Reset(int w, int h, uint32_t colour = kBlack);
  void SetPixel(int x, int y, uint32_t colour);  // ignores points outside
  uint32_t Pixel(int x, int y) const;

  // Pen: MoveTo sets the pen position; LineTo draws from it to (x, y) with
  // the pen colour and width and moves the pen there. As with the classic
  // desktop pen, the end point itself is not drawn; points outside the image
  // are clipped. A pen_width above 1 puts a brush of that width (a square,
  // round for 4 and more; at most 256) on each point of the line.
  void MoveTo(int x, int y);
  void LineTo(int x, int y);
  uint32_t pen_colour = kBlack;
  int pen_width = 1;
  int pen_x = 0;
  int pen_y = 0;

  // 0, or 1 with the reason in *error when given.
  [[nodiscard]] int SaveBmp(const std::string& path, std::string* error = nullptr) const;
};

struct Indexed8Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width x height indices, top row first
  uint32_t palette[256] = {};   // 0x00RRGGBB

  void Reset(int w, int h);
  // 0, or 1 with the reason in *error when given.
  [[nodiscard]] int SaveBmp(const std::string& path, std::string* error = nullptr) const;
};

}  // namespace varnock
