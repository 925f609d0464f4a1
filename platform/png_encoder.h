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
#include <string>

namespace tablebot::platform {

// `height` rows of `width` pixels, row y starting at first_row + y * bytes_per_line, each
// pixel a native-endian uint32 0xAARRGGBB with the colour premultiplied by alpha (the
// layout of QImage::Format_ARGB32_Premultiplied). Written as RGB when every pixel is
// opaque, else as RGBA. "" when width or height is below 1 or the picture is too large
// for PNG.
std::string EncodePremultipliedArgbPng(const unsigned char* first_row, int width, int height,
                                       size_t bytes_per_line);

}  // namespace tablebot::platform
