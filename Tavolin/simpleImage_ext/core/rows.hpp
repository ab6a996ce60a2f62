// Per-row byte kernels shared by the PNG and BMP codecs.
//
// Plain bytes in, plain bytes out: no Python objects, no allocation and no
// error reporting. The codec layer checks every length before calling, so
// the kernels index their buffers without bounds checks. Output buffers never
// overlap input buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rows {

// Instruction sets the kernels use, in increasing order. SSE2 is part of every
// x86-64 CPU and is used wherever the compiler targets it; SSSE3, SSE4.1,
// AVX2 and AVX-512 (its VL instructions on AVX2's registers) are used when the
// CPU running the module has them (checked once, at load). Elsewhere the
// kernels are plain C++.
enum class Simd { None, Sse2, Ssse3, Sse41, Avx2, Avx512 };

// The best level this build can use on this CPU.
Simd simdSupported();

// The level in use, and a way to lower it (or raise it back, at most to
// simdSupported()) so that tests and benchmarks can run every path on one
// machine. Every level gives the same bytes; the plain C++ code is the reference.
Simd simdLevel();
void setSimdLevel(Simd level);

// Paeth predictor of the PNG standard on (left, up, upLeft); ties go to left, then up.
std::uint8_t paethPredictor(std::uint8_t a, std::uint8_t b, std::uint8_t c);

// Reconstructs one filtered PNG row (filter type 0..4, caller guarantees <=4) into recon.
// prev is the previous reconstructed row (all zeros for the first row); length bytes;
// bpp = bytes per pixel (3 or 4; any value >= 1 works). The predictor inputs left and
// upLeft are 0 for the first bpp bytes; Average halves the full sum left + up.
// recon must not overlap filtered or prev.
void applyPngFilter(std::uint8_t filterType, const std::uint8_t* filtered, const std::uint8_t* prev,
                    std::uint8_t* recon, std::size_t length, std::size_t bpp);

// Reconstructs two consecutive rows that both use Paeth (type 4): recon0 from
// filtered0 over prev, then recon1 from filtered1 over recon0. The same bytes as
// two applyPngFilter calls, faster where both rows' chains can be interleaved.
// No output overlaps an input or the other output.
void applyPaethTwoRows(const std::uint8_t* filtered0, const std::uint8_t* filtered1, const std::uint8_t* prev,
                       std::uint8_t* recon0, std::uint8_t* recon1, std::size_t length, std::size_t bpp);

// Filters one raw row with filter type 1..4 into out (out[i] = row[i] - predictor mod 256);
// prev is the previous raw row (all zeros for the first row). Type 0 copies the row.
// This is the exact inverse of applyPngFilter. out must not overlap row or prev.
void filterRow(std::uint8_t filterType, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
               std::size_t length, std::size_t bpp);

// Splits a reconstructed row of width pixels (bpp 3 = RGB, 4 = RGBA) into RGB samples
// (3 * width bytes) and, for bpp 4, alpha bytes (width bytes; alpha is unused for bpp 3).
void scatterPixels(const std::uint8_t* row, std::size_t width, std::size_t bpp, std::uint8_t* rgb,
                   std::uint8_t* alpha);

// Joins width RGB samples and (when alpha is not null) alpha bytes into one RGB or RGBA row
// (3 * width or 4 * width bytes).
void gatherPixels(const std::uint8_t* rgb, const std::uint8_t* alpha, std::size_t width, std::uint8_t* row);

// Swaps width pixels between BMP blue-green-red order and red-green-blue order
// (the same swap both ways; in and out do not overlap).
void swapRedBlue(const std::uint8_t* in, std::size_t width, std::uint8_t* out);

}  // namespace rows
