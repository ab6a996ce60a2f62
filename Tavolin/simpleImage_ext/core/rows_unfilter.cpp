// PNG row reconstruction (unfiltering): the decoder's kernels. See rows.hpp
// for the contracts.
//
// Speed notes. Decoding a large photo runs these loops over every byte:
// - The pixel stride is a template parameter for 3 and 4 bytes per pixel.
// - Reconstruction with Average and Paeth is a serial chain from pixel to
//   pixel, so it walks the row one pixel at a time and keeps the left and
//   upper-left pixels in registers. With SSE2 one pixel is one register of
//   16-bit lanes, so all channels advance together. With AVX2 a long row is
//   cut into four pieces worked on side by side (rows_pieces.cpp).
// - Sub is a running sum per channel: with SSE2, a block of whole pixels at a
//   time (the sums inside the block by shifted adds, then the block before's
//   last pixel added to all of it).
// - Reconstruction with Up has no such chain; with SSE2 it handles 16 bytes
//   per step.
// - Two consecutive Paeth rows are reconstructed together where SSSE3 is
//   there (and AVX2 is not, or the rows are short), the second row one pixel
//   behind the first in the same register: two chains advance per step, for
//   the latency of one.
// - Filter type 0 is a plain copy.
#include "rows.hpp"

#include <cstring>
#include <type_traits>

#include "rows_kernels.hpp"

namespace rows {
namespace {

#if ROWS_SSE2
// One pixel of Stride (3 or 4) bytes widened into the low 16-bit lanes. The
// bytes are assembled in a register: going through a 3-byte memcpy would make
// the CPU stall forwarding a narrow store into a wide load.
template <std::size_t Stride>
inline __m128i loadPixel(const Byte* p) {
    std::uint32_t bytes = p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16);
    if constexpr (Stride == 4) bytes |= std::uint32_t{p[3]} << 24;
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), _mm_setzero_si128());
}

// Narrows lanes holding 0..255 back to bytes and stores Stride of them.
template <std::size_t Stride>
inline void storePixel(Byte* p, __m128i pixel) {
    const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel)));
    p[0] = static_cast<Byte>(bytes);
    p[1] = static_cast<Byte>(bytes >> 8);
    p[2] = static_cast<Byte>(bytes >> 16);
    if constexpr (Stride == 4) p[3] = static_cast<Byte>(bytes >> 24);
}
#endif

// Reconstruction byte by byte from byte i on: a runtime stride, or what the
// loops over whole pixels or blocks left of the row.
template <class Predict>
void unfilterBytes(const Byte* filtered, const Byte* prev, Byte* recon, std::size_t i, std::size_t length,
                   std::size_t step) {
    for (; i < length; ++i) {
        const int left = i >= step ? recon[i - step] : 0;
        const int upLeft = i >= step ? prev[i - step] : 0;
        recon[i] = static_cast<Byte>(filtered[i] + Predict::at(left, prev[i], upLeft));
    }
}

// Reconstruction for the predictors that use the left neighbour, whole pixels
// of Stride (3 or 4) bytes at a time. The running left and upper-left pixels
// live in locals rather than being re-read from the row just written; both
// start as zero for the first pixel. Returns the bytes done.
template <std::size_t Stride, class Predict>
std::size_t unfilterPixels(const Byte* __restrict filtered, const Byte* __restrict prev,
                           Byte* __restrict recon, std::size_t length) {
    int left[Stride] = {};
    int upLeft[Stride] = {};
    std::size_t i = 0;
    for (; i + Stride <= length; i += Stride) {
        for (std::size_t k = 0; k < Stride; ++k) {
            const int up = prev[i + k];
            left[k] = static_cast<Byte>(filtered[i + k] + Predict::at(left[k], up, upLeft[k]));
            upLeft[k] = up;
            recon[i + k] = static_cast<Byte>(left[k]);
        }
    }
    return i;
}

#if ROWS_SSE2
// The same with one pixel in one register of 16-bit lanes.
template <std::size_t Stride, class Predict>
std::size_t unfilterPixelsSse2(const Byte* __restrict filtered, const Byte* __restrict prev,
                               Byte* __restrict recon, std::size_t length) {
    const __m128i lowByte = _mm_set1_epi16(0xff);
    __m128i left = _mm_setzero_si128();
    __m128i upLeft = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + Stride <= length; i += Stride) {
        const __m128i up = loadPixel<Stride>(prev + i);
        const __m128i sum = _mm_add_epi16(loadPixel<Stride>(filtered + i), Predict::at(left, up, upLeft));
        left = _mm_and_si128(sum, lowByte);
        upLeft = up;
        storePixel<Stride>(recon + i, left);
    }
    return i;
}

// Four bytes into the low lane of a register, and back.
inline __m128i load4(const Byte* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store4(Byte* p, __m128i v) {
    const std::int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(p, &bytes, 4);
}

// Average, one pixel a step in byte lanes, with the running left pixel held
// inverted: for bytes, floor((l + u) / 2) = ~avg(~l, ~u), where avg rounds up
// (pavgb), so the next inverted left is avg(~left, ~up) - filtered and the
// chain from pixel to pixel is two instructions. Each pixel is loaded and
// stored as 4 bytes; for Stride 3 the byte past the pixel is stored undefined
// and rewritten by the next pixel, so the row's last pixel is left to the
// byte loop. Returns the bytes done.
template <std::size_t Stride>
std::size_t unfilterAverageSse2(const Byte* __restrict filtered, const Byte* __restrict prev,
                                Byte* __restrict recon, std::size_t length) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i invertedLeft = ones;  // the first pixel's left is 0
    std::size_t i = 0;
    for (; i + 4 <= length; i += Stride) {
        const __m128i invertedUp = _mm_xor_si128(load4(prev + i), ones);
        invertedLeft = _mm_sub_epi8(_mm_avg_epu8(invertedLeft, invertedUp), load4(filtered + i));
        store4(recon + i, _mm_xor_si128(invertedLeft, ones));
    }
    return i;
}

// The pixel in bytes 12..14 (Stride 3) or 12..15 (Stride 4) copied into every
// whole pixel of the register (byte 15 is left undefined for Stride 3).
template <std::size_t Stride>
inline __m128i lastPixelEverywhere(__m128i v) {
    if constexpr (Stride == 4) {
        return _mm_shuffle_epi32(v, 0xff);
    } else {
        __m128i p = _mm_and_si128(_mm_srli_si128(v, 12), _mm_cvtsi32_si128(0xffffff));
        p = _mm_or_si128(p, _mm_slli_si128(p, 3));
        p = _mm_or_si128(p, _mm_slli_si128(p, 6));
        return _mm_or_si128(p, _mm_slli_si128(p, 12));
    }
}

// Sub: each byte plus the reconstructed byte one pixel to its left, a running
// sum per channel. A block of whole pixels (16 bytes for Stride 4, 15 for
// Stride 3) is summed within itself by shifted adds, then the last pixel of
// the block before is added to all of it. That carry is itself updated from
// the in-block sums, so the chain from block to block is a single add. For
// Stride 3 the block's 16th byte is stored undefined and rewritten by the
// next block or the byte loop. Returns the bytes done.
template <std::size_t Stride>
std::size_t unfilterSubSse2(const Byte* __restrict filtered, Byte* __restrict recon, std::size_t length) {
    constexpr std::size_t kBlock = 16 / Stride * Stride;
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= length; i += kBlock) {
        __m128i sums = load16(filtered + i);
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, Stride));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2 * Stride));
        if constexpr (Stride == 3) sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 12));
        store16(recon + i, _mm_add_epi8(sums, carry));
        carry = _mm_add_epi8(carry, lastPixelEverywhere<Stride>(sums));
    }
    return i;
}
#endif

#if ROWS_SSSE3
template <std::size_t Stride>
ROWS_TARGET_SSSE3 std::size_t unfilterPaethSsse3(const Byte* __restrict filtered, const Byte* __restrict prev,
                                                 Byte* __restrict recon, std::size_t length);
template <std::size_t Stride>
ROWS_TARGET_SSE41 std::size_t unfilterPaethSse41(const Byte* __restrict filtered, const Byte* __restrict prev,
                                                 Byte* __restrict recon, std::size_t length);
#endif

// Reconstruction with Sub, Average or Paeth. Stride is the pixel size when
// fixed at compile time (3 or 4), or 0 to use bpp byte by byte.
template <std::size_t Stride, class Predict>
void unfilterLeft(const Byte* __restrict filtered, const Byte* __restrict prev, Byte* __restrict recon,
                  std::size_t length, std::size_t bpp) {
    std::size_t i = 0;
    if constexpr (Stride != 0) {
#if ROWS_SSE2
        if (std::is_same_v<Predict, PredictSub> && use(Simd::Sse2))
            i = unfilterSubSse2<Stride>(filtered, recon, length);
#if ROWS_SSSE3
        else if (!std::is_same_v<Predict, PredictSub> && use(Simd::Avx2) && length >= kPiecesFrom * Stride)
            i = unfilterInPiecesAvx2<Stride, Predict>(filtered, prev, recon, length);
#endif
        else if (std::is_same_v<Predict, PredictAverage> && use(Simd::Sse2))
            i = unfilterAverageSse2<Stride>(filtered, prev, recon, length);
#if ROWS_SSSE3
        else if (std::is_same_v<Predict, PredictPaeth> && use(Simd::Sse41))
            i = unfilterPaethSse41<Stride>(filtered, prev, recon, length);
        else if (std::is_same_v<Predict, PredictPaeth> && use(Simd::Ssse3))
            i = unfilterPaethSsse3<Stride>(filtered, prev, recon, length);
#endif
        else if (use(Simd::Sse2))
            i = unfilterPixelsSse2<Stride, Predict>(filtered, prev, recon, length);
        else
#endif
            i = unfilterPixels<Stride, Predict>(filtered, prev, recon, length);
    }
    unfilterBytes<Predict>(filtered, prev, recon, i, length, Stride != 0 ? Stride : bpp);
}

// Up has no chain along the row: an element-wise sum of two rows.
void unfilterUp(const Byte* __restrict filtered, const Byte* __restrict prev, Byte* __restrict recon,
                std::size_t length) {
    std::size_t i = 0;
#if ROWS_SSE2
    if (use(Simd::Sse2))
        for (; i + 16 <= length; i += 16)
            store16(recon + i, _mm_add_epi8(load16(filtered + i), load16(prev + i)));
#endif
    for (; i < length; ++i) recon[i] = static_cast<Byte>(filtered[i] + prev[i]);
}

template <std::size_t Stride>
void unfilter(Byte filterType, const Byte* filtered, const Byte* prev, Byte* recon, std::size_t length,
              std::size_t bpp) {
    switch (filterType) {
        case 1: unfilterLeft<Stride, PredictSub>(filtered, prev, recon, length, bpp); break;
        case 2: unfilterUp(filtered, prev, recon, length); break;
        case 3: unfilterLeft<Stride, PredictAverage>(filtered, prev, recon, length, bpp); break;
        case 4: unfilterLeft<Stride, PredictPaeth>(filtered, prev, recon, length, bpp); break;
        default:  // 0 (None). The decoder refuses types above 4 before calling.
            copyBytes(recon, filtered, length);
            break;
    }
}

#if ROWS_SSSE3
// |v| per 16-bit lane in one instruction, for the kernels below: a lambda
// made inside each kernel of a target instruction set (the shared loops are
// templates without one, which a target function's helper is not inlined
// into: the call each pixel would cost more than the instruction).
#define ROWS_ABS_LANES [](__m128i v) { return (__m128i)__builtin_ia32_pabsw128((__v8hi)v); }

// Paeth, one pixel a step in 16-bit lanes, with what depends only on the row
// above (b - c and pa = |b - c|) worked out beside the chain from pixel to
// pixel: d = a - c, pb = |d|, pc = |d + (b - c)|, then c instead of b where
// pb > pc, and that instead of a where pa > min(pb, pc). Pixels are loaded
// and stored as 4 bytes, as for Average. Returns the bytes done. `Select`
// picks per lane (mask ? x : y): three logic instructions with SSSE3, one
// blend with SSE4.1, which shortens the chain by two.
template <std::size_t Stride, class Select, class Abs>
__attribute__((always_inline)) inline std::size_t unfilterPaethWith(const Byte* __restrict filtered,
                                                                    const Byte* __restrict prev,
                                                                    Byte* __restrict recon,
                                                                    std::size_t length, Select select,
                                                                    Abs absLanes) {
    const auto loadLanes = [](const Byte* p) { return _mm_unpacklo_epi8(load4(p), _mm_setzero_si128()); };
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 4 <= length; i += Stride) {
        const __m128i b = loadLanes(prev + i);
        const __m128i bMinusC = _mm_sub_epi16(b, c);
        const __m128i pa = absLanes(bMinusC);
        const __m128i bMinus2c = _mm_sub_epi16(bMinusC, c);
        const __m128i pb = absLanes(_mm_sub_epi16(a, c));
        const __m128i pc = absLanes(_mm_add_epi16(a, bMinus2c));
        const __m128i bOrC = select(_mm_cmpgt_epi16(pb, pc), c, b);
        const __m128i predicted = select(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), bOrC, a);
        // Byte adds: the lanes' high bytes are zero and stay so, the low
        // bytes wrap as the filter's sum does.
        a = _mm_add_epi8(predicted, loadLanes(filtered + i));
        store4(recon + i, _mm_packus_epi16(a, a));
        c = b;
    }
    return i;
}

template <std::size_t Stride>
ROWS_TARGET_SSSE3 std::size_t unfilterPaethSsse3(const Byte* __restrict filtered, const Byte* __restrict prev,
                                                 Byte* __restrict recon, std::size_t length) {
    return unfilterPaethWith<Stride>(
        filtered, prev, recon, length, [](__m128i mask, __m128i x, __m128i y) { return blend(mask, x, y); },
        ROWS_ABS_LANES);
}

template <std::size_t Stride>
ROWS_TARGET_SSE41 std::size_t unfilterPaethSse41(const Byte* __restrict filtered, const Byte* __restrict prev,
                                                 Byte* __restrict recon, std::size_t length) {
    return unfilterPaethWith<Stride>(
        filtered, prev, recon, length,
        [](__m128i mask, __m128i x, __m128i y) {
            return (__m128i)__builtin_ia32_pblendvb128((__v16qi)y, (__v16qi)x, (__v16qi)mask);
        },
        ROWS_ABS_LANES);
}

// Paeth on two consecutive rows at once, the second one pixel behind the
// first: one register holds a pixel of the first row in its low four lanes
// and the pixel before it of the second row in its high four, so each step
// advances both rows' chains with the instructions of one. The second row's
// up and upper-left pixels are the first row's, which the register held one
// and two steps before: up is the low half of the last result, moved up, and
// upper-left is the up of the step before (as in the first row). The first
// step has no pixel of the second row (its lanes work on zeros, which leaves
// its left and upper-left zero), the last none of the first. Returns the
// bytes of each row done.
template <std::size_t Stride, class Select, class Abs>
__attribute__((always_inline)) inline std::size_t unfilterPaethTwoRowsWith(
    const Byte* __restrict filtered0, const Byte* __restrict filtered1, const Byte* __restrict prev,
    Byte* __restrict recon0, Byte* __restrict recon1, std::size_t length, Select select, Abs absLanes) {
    const std::size_t pixels = length / Stride;
    if (pixels == 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    // The second row's up pixel comes from the step before, so b is on the
    // chain here: a - 2c is formed beside it (2c from the step before), and
    // b added last.
    __m128i a = zero, c = zero, twoC = zero;
    const auto step = [&](__m128i b, __m128i filtered) {
        const __m128i pa = absLanes(_mm_sub_epi16(b, c));
        const __m128i pb = absLanes(_mm_sub_epi16(a, c));
        const __m128i pc = absLanes(_mm_add_epi16(_mm_sub_epi16(a, twoC), b));
        const __m128i bOrC = select(_mm_cmpgt_epi16(pb, pc), c, b);
        const __m128i predicted = select(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), bOrC, a);
        a = _mm_add_epi8(predicted, filtered);
        c = b;
        twoC = _mm_add_epi16(b, b);
    };
    // Pixels are loaded and stored as 4 bytes while a whole pixel follows in
    // the row (for Stride 3 the fourth byte stored is the next pixel's first,
    // which the next step writes again); the last pixel of each row byte by
    // byte.
    const auto lanes = [](const Byte* p) { return _mm_unpacklo_epi8(load4(p), _mm_setzero_si128()); };
    const auto store = [](Byte* p, __m128i v) { store4(p, _mm_packus_epi16(v, v)); };
    const std::size_t wide = Stride == 4 ? pixels : pixels - 1;  // pixels with 4 bytes to read and write
    if (wide > 0) {
        step(_mm_unpacklo_epi64(lanes(prev), zero), _mm_unpacklo_epi64(lanes(filtered0), zero));
        store(recon0, a);
    } else {
        step(_mm_unpacklo_epi64(loadPixel<Stride>(prev), zero),
             _mm_unpacklo_epi64(loadPixel<Stride>(filtered0), zero));
        storePixel<Stride>(recon0, a);
    }
    std::size_t x = 1;
    for (; x < wide; ++x) {
        const std::size_t at = x * Stride;
        step(_mm_unpacklo_epi64(lanes(prev + at), a),
             _mm_unpacklo_epi64(lanes(filtered0 + at), lanes(filtered1 + at - Stride)));
        store(recon0 + at, a);
        store(recon1 + at - Stride, _mm_srli_si128(a, 8));
    }
    for (; x < pixels; ++x) {
        const std::size_t at = x * Stride;
        step(_mm_unpacklo_epi64(loadPixel<Stride>(prev + at), a),
             _mm_unpacklo_epi64(loadPixel<Stride>(filtered0 + at),
                                loadPixel<Stride>(filtered1 + at - Stride)));
        storePixel<Stride>(recon0 + at, a);
        storePixel<Stride>(recon1 + at - Stride, _mm_srli_si128(a, 8));
    }
    const std::size_t last = (pixels - 1) * Stride;
    step(_mm_unpacklo_epi64(zero, a), _mm_unpacklo_epi64(zero, loadPixel<Stride>(filtered1 + last)));
    storePixel<Stride>(recon1 + last, _mm_srli_si128(a, 8));
    return pixels * Stride;
}

template <std::size_t Stride>
ROWS_TARGET_SSSE3 std::size_t unfilterPaethTwoRowsSsse3(const Byte* __restrict filtered0,
                                                        const Byte* __restrict filtered1,
                                                        const Byte* __restrict prev, Byte* __restrict recon0,
                                                        Byte* __restrict recon1, std::size_t length) {
    return unfilterPaethTwoRowsWith<Stride>(
        filtered0, filtered1, prev, recon0, recon1, length,
        [](__m128i mask, __m128i x, __m128i y) { return blend(mask, x, y); }, ROWS_ABS_LANES);
}

template <std::size_t Stride>
ROWS_TARGET_SSE41 std::size_t unfilterPaethTwoRowsSse41(const Byte* __restrict filtered0,
                                                        const Byte* __restrict filtered1,
                                                        const Byte* __restrict prev, Byte* __restrict recon0,
                                                        Byte* __restrict recon1, std::size_t length) {
    return unfilterPaethTwoRowsWith<Stride>(
        filtered0, filtered1, prev, recon0, recon1, length,
        [](__m128i mask, __m128i x, __m128i y) {
            return (__m128i)__builtin_ia32_pblendvb128((__v16qi)y, (__v16qi)x, (__v16qi)mask);
        },
        ROWS_ABS_LANES);
}

#endif

}  // namespace

std::uint8_t paethPredictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return static_cast<std::uint8_t>(paeth(a, b, c));
}

void applyPngFilter(std::uint8_t filterType, const std::uint8_t* filtered, const std::uint8_t* prev,
                    std::uint8_t* recon, std::size_t length, std::size_t bpp) {
    if (bpp == 3)
        unfilter<3>(filterType, filtered, prev, recon, length, bpp);
    else if (bpp == 4)
        unfilter<4>(filterType, filtered, prev, recon, length, bpp);
    else
        unfilter<0>(filterType, filtered, prev, recon, length, bpp);
}

void applyPaethTwoRows(const std::uint8_t* filtered0, const std::uint8_t* filtered1, const std::uint8_t* prev,
                       std::uint8_t* recon0, std::uint8_t* recon1, std::size_t length, std::size_t bpp) {
    std::size_t done = 0;
#if ROWS_SSSE3
    if (use(Simd::Avx2) && (bpp == 3 || bpp == 4) && length >= kPiecesFrom * bpp) {
        // Cut into pieces, one row's chains are more than two rows' at once.
        applyPngFilter(4, filtered0, prev, recon0, length, bpp);
        applyPngFilter(4, filtered1, recon0, recon1, length, bpp);
        return;
    }
    if (use(Simd::Sse41) && bpp == 3)
        done = unfilterPaethTwoRowsSse41<3>(filtered0, filtered1, prev, recon0, recon1, length);
    else if (use(Simd::Sse41) && bpp == 4)
        done = unfilterPaethTwoRowsSse41<4>(filtered0, filtered1, prev, recon0, recon1, length);
    else if (use(Simd::Ssse3) && bpp == 3)
        done = unfilterPaethTwoRowsSsse3<3>(filtered0, filtered1, prev, recon0, recon1, length);
    else if (use(Simd::Ssse3) && bpp == 4)
        done = unfilterPaethTwoRowsSsse3<4>(filtered0, filtered1, prev, recon0, recon1, length);
#endif
    if (done == 0) {
        applyPngFilter(4, filtered0, prev, recon0, length, bpp);
        applyPngFilter(4, filtered1, recon0, recon1, length, bpp);
        return;
    }
    unfilterBytes<PredictPaeth>(filtered0, prev, recon0, done, length, bpp);
    unfilterBytes<PredictPaeth>(filtered1, recon0, recon1, done, length, bpp);
}

}  // namespace rows
