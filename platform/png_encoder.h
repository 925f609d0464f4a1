// PNG encoding of a premultiplied ARGB32 surface, written for pictures made of flat areas
// (tables, bands, grid lines, text) with perhaps a photo-like strip (a title image).
//
// The deflate stream is made here rather than by zlib: a table repeats whole rows and long
// runs of one colour, and those are found by comparing 32-bit pixels with the pixel to the
// left and the pixel above, then written as one copy each; zlib would search them byte by
// byte. Rows with few such runs (a photo) are Paeth-filtered and written as literals. Each
// block has its own Huffman codes. Lossless: the file decodes to exactly the pixels given
// (un-premultiplied where not opaque).
//
// Threading: a pure function of its input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tablebot::platform {

// `height` rows of `width` pixels, row y starting at first_row + y * bytes_per_line, each
// pixel a native-endian uint32 0xAARRGGBB with the colour premultiplied by alpha (the
// layout of QImage::Format_ARGB32_Premultiplied). Written as RGB when every pixel is
// opaque, else as RGBA. "" when width or height is below 1 or the picture is too large
// for PNG.
std::string EncodePremultipliedArgbPng(const unsigned char* first_row, int width, int height,
                                       size_t bytes_per_line);

// The same encoding fed a few rows at a time, for a picture drawn in bands: a band's rows
// need not be kept once added. Used by one thread at a time.
class PngRowEncoder {
 public:
  // A PNG of width x height pixels, RGBA when `alpha`, else RGB.
  PngRowEncoder(int width, int height, bool alpha);
  ~PngRowEncoder();
  PngRowEncoder(const PngRowEncoder&) = delete;
  PngRowEncoder& operator=(const PngRowEncoder&) = delete;

  // The next `count` rows (laid out as for EncodePremultipliedArgbPng). False, and of no
  // further use, when a pixel of an RGB picture is not opaque or the picture has fewer rows.
  bool AddRows(const unsigned char* first_row, int count, size_t bytes_per_line);
  // The PNG file once all rows were added; "" otherwise.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::platform
