// A small 2-D drawing surface with PNG output, over QImage/QPainter (32-bit ARGB).
//
// Pixel model: a filled rectangle (x, y, w, h) covers exactly the pixels x..x+w-1 and
// y..y+h-1; a 1-pixel line at integer coordinates covers exactly the pixels it names
// (the pen is centred on the pixel, so no anti-aliasing bleed into the neighbours).
// Text and shapes are anti-aliased.
//
// Threading: a canvas belongs to the thread that uses it; different canvases may be used
// on different threads at once. Loading images, filling, lines and PNG encoding work
// without any Qt application object. Drawing TEXT needs a QGuiApplication (the font
// database lives there): the program creates one at start; tests create one in their
// main() and run with QT_QPA_PLATFORM=offscreen (CTest sets it). Without one,
// DrawTextCentred draws nothing and returns false.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tablebot::platform {

// An image read from a file, ready to be drawn.
class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(LoadedImage&&) noexcept;
  LoadedImage& operator=(LoadedImage&&) noexcept;

  // nullopt when the file is missing or is not an image Qt can decode.
  static std::optional<LoadedImage> Load(const std::string& path);

  int Width() const;
  int Height() const;

 private:
  friend class PngCanvas;
  struct Impl;
  explicit LoadedImage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How text is drawn. `family` is asked for first; when it is not installed or cannot
// draw Chinese, an installed CJK family is used instead (see ResolveCjkFamily).
struct TextStyle {
  std::string family = "微软雅黑";
  int pixel_size = 20;
  bool bold = true;
};

// The family actually used for `wanted`: `wanted` itself when it is installed and covers
// Simplified Chinese, else the first installed of a short list of CJK families
// ("WenQuanYi Micro Hei" first), else any installed family that covers Simplified
// Chinese, else "" (no CJK font at all). Needs a QGuiApplication; "" without one.
std::string ResolveCjkFamily(const std::string& wanted);

class PngCanvas {
 public:
  // A width x height surface, every pixel 0x00000000 (transparent). Sizes below 1 (or a
  // surface too large to draw) give an invalid canvas on which every call does nothing and
  // EncodePng returns "". Drawing calls are kept and carried out when pixels are needed,
  // so they cost little until then.
  PngCanvas(int width, int height);
  ~PngCanvas();
  PngCanvas(const PngCanvas&) = delete;
  PngCanvas& operator=(const PngCanvas&) = delete;

  bool Valid() const;
  int Width() const;
  int Height() const;

  void FillRect(int x, int y, int width, int height, uint32_t argb);
  // A straight 1-pixel line from (x1, y1) to (x2, y2), both ends included.
  void DrawLine(int x1, int y1, int x2, int y2, uint32_t argb);
  // A circle centred on (cx, cy), anti-aliased: filled when `pen_width` is 0, else a ring
  // of that width centred on the radius.
  void DrawCircle(double cx, double cy, double radius, double pen_width, uint32_t argb);
  // A line `pen_width` wide from (x1, y1) to (x2, y2) with round ends, anti-aliased.
  void DrawStroke(double x1, double y1, double x2, double y2, double pen_width, uint32_t argb);
  // The image at its own size with its top-left corner at (x, y).
  void DrawImage(const LoadedImage& image, int x, int y);
  // UTF-8 text centred horizontally and vertically on (cx, cy). The text is not clipped
  // to any cell. False when no font could be used (no QGuiApplication).
  bool DrawTextCentred(const std::string& utf8, int cx, int cy, const TextStyle& style,
                       uint32_t argb);
  // The width DrawTextCentred gives the text, in pixels; -1 when no font could be used.
  double TextWidth(const std::string& utf8, const TextStyle& style);

  // The surface encoded as PNG on the calling thread (see png_encoder.h): RGB when every
  // pixel is opaque, else RGBA; "" when encoding failed. A surface that starts with an
  // opaque fill of the whole of it is drawn and encoded a band of rows at a time, never
  // held whole in memory.
  std::string EncodePng() const;

  // The colour of one pixel, 0 outside the surface (for checks and tests).
  uint32_t PixelAt(int x, int y) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::platform
