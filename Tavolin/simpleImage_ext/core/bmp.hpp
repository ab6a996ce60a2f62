// The one BMP layout the module reads and writes: bottom-up (or top-down when
// read) rows of blue-green-red triples, each padded to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"

namespace simg::core {

// Bytes of one stored row of a 24-bit BMP `width` pixels wide.
inline std::int64_t bmpRowStride(std::int32_t width) { return (std::int64_t{width} * 3 + 3) / 4 * 4; }

// Converts one stored row into a row of RGB samples.
void bmpRowToPixels(const Byte* stored, std::int32_t width, Byte* pixels);

// Converts `count` stored rows, one after the other at `stored`, into rows of
// RGB samples: the first at `pixels`, each next one `step` bytes after the one
// before (a negative step goes upwards, as a bottom-up file's rows do).
void bmpRowsToPixels(const Byte* stored, std::int32_t width, std::int64_t count, Byte* pixels,
                     std::ptrdiff_t step);

// Reverses the order of `rows` rows of `rowBytes` bytes each, in place (a
// bottom-up file read in file order becomes rows from the top).
void reverseRows(Byte* rows, std::int64_t count, std::size_t rowBytes);

// Stores `count` rows of the image, from row `y` upwards (bottom-up, as the
// file holds them), blue-green-red with zero padding, at `out`.
void pixelsToBmpRows(const Byte* pixels, std::int32_t width, std::int64_t y, std::int64_t count, Byte* out);

}  // namespace simg::core
