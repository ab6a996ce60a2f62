// Pixel shuffles: RGBA rows split into RGB samples and alpha and joined
// again (the PNG planes), and the BMP channel swap. See rows.hpp for the
// contracts.
//
// Speed notes. The pixel shuffles (RGBA <-> RGB + alpha, BGR <-> RGB) use
// SSSE3's byte shuffle when the CPU has it (checked once, at load), four
// pixels per step; the plain code finishes the row.
#include "rows.hpp"

#include <cstring>

#include "rows_kernels.hpp"

namespace rows {
namespace {

// Pixel shuffles. The buffers never overlap; saying so with restrict lets the
// compiler keep a loaded pixel in a register instead of re-reading it after
// every byte stored.
void splitRgba(const Byte* __restrict row, std::size_t width, Byte* __restrict rgb, Byte* __restrict alpha) {
    for (std::size_t x = 0; x < width; ++x) {
        rgb[x * 3] = row[x * 4];
        rgb[x * 3 + 1] = row[x * 4 + 1];
        rgb[x * 3 + 2] = row[x * 4 + 2];
        alpha[x] = row[x * 4 + 3];
    }
}

void joinRgba(const Byte* __restrict rgb, const Byte* __restrict alpha, std::size_t width,
              Byte* __restrict row) {
    for (std::size_t x = 0; x < width; ++x) {
        row[x * 4] = rgb[x * 3];
        row[x * 4 + 1] = rgb[x * 3 + 1];
        row[x * 4 + 2] = rgb[x * 3 + 2];
        row[x * 4 + 3] = alpha[x];
    }
}

void reverseTriples(const Byte* __restrict in, std::size_t width, Byte* __restrict out) {
    for (std::size_t x = 0; x < width; ++x) {
        out[x * 3] = in[x * 3 + 2];
        out[x * 3 + 1] = in[x * 3 + 1];
        out[x * 3 + 2] = in[x * 3];
    }
}

#if ROWS_SSSE3
// SSSE3's byte shuffle: byte i of the result is byte order[i] & 15 of v, or 0
// where order[i] is negative. Through the compiler's builtin, so the core
// includes no intrinsics header beyond SSE2's.
ROWS_TARGET_SSSE3 inline __m128i shuffleBytes(__m128i v, __m128i order) {
    return (__m128i)__builtin_ia32_pshufb128((__v16qi)v, (__v16qi)order);
}

// Four pixels per step, each through one 16-byte byte shuffle. A step over
// 3-byte pixels loads or stores 16 bytes for 12 useful ones, so it runs while
// 16 bytes remain; the 4 extra bytes it stores are rewritten by the next step
// or by the plain loop that finishes the row. Each returns the pixels done.

ROWS_TARGET_SSSE3 std::size_t splitRgbaSsse3(const Byte* __restrict row, std::size_t width,
                                             Byte* __restrict rgb, Byte* __restrict alpha) {
    // R G B of the four pixels in bytes 0..11, their alphas in 12..15.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
    std::size_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {
        const __m128i v = shuffleBytes(load16(row + 4 * x), order);
        store16(rgb + 3 * x, v);
        const auto alphas = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 12)));
        std::memcpy(alpha + x, &alphas, 4);
    }
    return x;
}

// Sixteen pixels per step with AVX2, in two 32-byte halves: the byte shuffle
// gathers each four pixels' colours into 12 bytes and their alphas into 4
// within each 16-byte lane, and a permutation across the lanes puts a half's
// 24 colour bytes first and its 8 alphas last. The second half's colours are
// stored 24 bytes after the first's, over the first's alphas, and the alphas
// of both go out in one 16-byte store: four stores for 64 bytes, where the
// step above makes eight. The second 32-byte store reaches 8 bytes beyond
// the step's 48, so the loop runs while 56 remain.
ROWS_TARGET_AVX2 std::size_t splitRgbaAvx2(const Byte* __restrict row, std::size_t width,
                                           Byte* __restrict rgb, Byte* __restrict alpha) {
    using Bytes32 = char __attribute__((vector_size(32)));
    using Ints32 = int __attribute__((vector_size(32)));
    using Longs32 = long long __attribute__((vector_size(32)));
    using Longs16 = long long __attribute__((vector_size(16)));
    const Bytes32 order = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15,
                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
    const Ints32 lanes = {0, 1, 2, 4, 5, 6, 3, 7};
    std::size_t x = 0;
    for (; 3 * x + 56 <= 3 * width; x += 16) {
        Bytes32 in0, in1;
        std::memcpy(&in0, row + 4 * x, 32);
        std::memcpy(&in1, row + 4 * x + 32, 32);
        const auto first =
            (Longs32)__builtin_ia32_permvarsi256((Ints32)__builtin_ia32_pshufb256(in0, order), lanes);
        const auto second =
            (Longs32)__builtin_ia32_permvarsi256((Ints32)__builtin_ia32_pshufb256(in1, order), lanes);
        std::memcpy(rgb + 3 * x, &first, 32);
        std::memcpy(rgb + 3 * x + 24, &second, 32);
        const Longs16 alphas = __builtin_shufflevector(first, second, 3, 7);
        std::memcpy(alpha + x, &alphas, 16);
    }
    return x;
}

ROWS_TARGET_SSSE3 std::size_t joinRgbaSsse3(const Byte* __restrict rgb, const Byte* __restrict alpha,
                                            std::size_t width, Byte* __restrict row) {
    // -1 selects a zero byte: the colours leave every fourth byte free for the alphas.
    const __m128i colours = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alphas = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3);
    std::size_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {
        std::uint32_t fourAlphas;
        std::memcpy(&fourAlphas, alpha + x, 4);
        const __m128i a = shuffleBytes(_mm_cvtsi32_si128(static_cast<int>(fourAlphas)), alphas);
        store16(row + 4 * x, _mm_or_si128(shuffleBytes(load16(rgb + 3 * x), colours), a));
    }
    return x;
}

// Four pixels per step: 16 bytes loaded, the first five pixels swapped and
// 16 bytes stored, of which the next step rewrites the last four. One shuffle
// a step, where taking 48 bytes apart and together again needs seven for
// three steps' worth; the stores overlap, so nothing is written past the
// row's last byte.
ROWS_TARGET_SSSE3 std::size_t reverseTriplesSsse3(const Byte* __restrict in, std::size_t width,
                                                  Byte* __restrict out) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    std::size_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) store16(out + 3 * x, shuffleBytes(load16(in + 3 * x), swap));
    return x;
}
#endif

}  // namespace

void scatterPixels(const std::uint8_t* row, std::size_t width, std::size_t bpp, std::uint8_t* rgb,
                   std::uint8_t* alpha) {
    if (bpp == 3) return copyBytes(rgb, row, width * 3);
    std::size_t x = 0;
#if ROWS_SSSE3
    if (use(Simd::Avx2)) x = splitRgbaAvx2(row, width, rgb, alpha);
    if (use(Simd::Ssse3)) x += splitRgbaSsse3(row + 4 * x, width - x, rgb + 3 * x, alpha + x);
#endif
    splitRgba(row + 4 * x, width - x, rgb + 3 * x, alpha + x);
}

void gatherPixels(const std::uint8_t* rgb, const std::uint8_t* alpha, std::size_t width, std::uint8_t* row) {
    if (alpha == nullptr) return copyBytes(row, rgb, width * 3);
    std::size_t x = 0;
#if ROWS_SSSE3
    if (use(Simd::Ssse3)) x = joinRgbaSsse3(rgb, alpha, width, row);
#endif
    joinRgba(rgb + 3 * x, alpha + x, width - x, row + 4 * x);
}

void swapRedBlue(const std::uint8_t* in, std::size_t width, std::uint8_t* out) {
    std::size_t x = 0;
#if ROWS_SSSE3
    if (use(Simd::Ssse3)) x = reverseTriplesSsse3(in, width, out);
#endif
    reverseTriples(in + 3 * x, width - x, out + 3 * x);
}

}  // namespace rows
