// PNG row reconstruction with AVX2 for the filters whose prediction chains
// from pixel to pixel (Average and Paeth), on rows of kPiecesFrom pixels or
// more: the row is cut into four pieces of equal whole pixels, and a pixel of
// each piece is worked out at each step, in one register, so four chains
// advance for the latency of one. See rows.hpp for the contracts.
//
// Only the first piece starts from its true left pixel (none). Each other one
// starts from a guess, its upper-left pixel, and is set right afterwards: from
// its start on, each pixel is worked out again from the true one before it
// until one comes out as it was; the rest are then right too, since a pixel
// depends only on the row above and its left pixel. A wrong left pixel seldom
// lasts: Average halves its error at every step, and with Paeth a channel
// that once predicts from the row above is right from there on (in a flat
// stretch, which predicts from the left, it lasts to the stretch's end).
//
// Four steps are taken at a time while a pixel of each piece is left after
// them: 16 bytes are loaded and stored per piece (for 3-byte pixels, 12 and 4
// that the next store writes again; they reach at most into the piece's last
// pixel), turned about in registers so that one register holds a pixel of
// each piece. Then pixel by pixel, 4 bytes each, and the last pixel of each
// piece only its own, so that nothing reaches into the next piece.
#include <cstring>
#include <type_traits>

#include "rows_kernels.hpp"

#if ROWS_SSSE3

#include <immintrin.h>

namespace rows {
namespace {

using Lanes16 = short __attribute__((vector_size(32)));
using Bytes32 = char __attribute__((vector_size(32)));
using Octets32 = unsigned char __attribute__((vector_size(32)));  // for sums that wrap
using Bytes16 = char __attribute__((vector_size(16)));
using Words4 = int __attribute__((vector_size(16)));
using Words8 = int __attribute__((vector_size(32)));

// 16 bytes widened into 16-bit lanes.
ROWS_TARGET_AVX2 inline Lanes16 widenBytes(Words4 w) {
    return (Lanes16)__builtin_ia32_pmovzxbw256((Bytes16)w);
}

// The pixel at p in the low bytes of a word: 4 bytes read, or only its own
// where Exact.
template <std::size_t Stride, bool Exact>
inline std::int32_t pixelWord(const Byte* p) {
    std::int32_t v;
    if constexpr (Exact && Stride == 3) {
        v = p[0] | p[1] << 8 | p[2] << 16;
    } else {
        std::memcpy(&v, p, 4);
    }
    return v;
}

// One pixel of each piece, at `at` and then every `piece` bytes, into a
// word each, or widened into 16-bit lanes.
template <std::size_t Stride, bool Last>
inline void loadOne(const Byte* at, std::size_t piece, Words4& out) {
    out = Words4{pixelWord<Stride, Last>(at), pixelWord<Stride, Last>(at + piece),
                 pixelWord<Stride, Last>(at + 2 * piece), pixelWord<Stride, Last>(at + 3 * piece)};
}

template <std::size_t Stride, bool Last>
ROWS_TARGET_AVX2 inline void loadOne(const Byte* at, std::size_t piece, Lanes16& out) {
    Words4 words;
    loadOne<Stride, Last>(at, piece, words);
    out = widenBytes(words);
}

// And back: 4 bytes a pixel, or only the pixel's own at the last.
template <std::size_t Stride, bool Last>
inline void storeOne(Byte* at, std::size_t piece, Words4 pixels) {
    for (int k = 0; k < 4; ++k) {
        const std::int32_t word = pixels[k];
        std::memcpy(at + k * piece, &word, Last ? Stride : 4);
    }
}

template <std::size_t Stride, bool Last>
ROWS_TARGET_AVX2 inline void storeOne(Byte* at, std::size_t piece, Lanes16 v) {
    const Words8 words = (Words8)__builtin_ia32_packuswb256(v, v);
    storeOne<Stride, Last>(at, piece, Words4{words[0], words[1], words[4], words[5]});
}

// Four words of each of four vectors, turned about: word j of out k is word
// k of in j.
inline void transposeFour(Words4 in0, Words4 in1, Words4 in2, Words4 in3, Words4& out0, Words4& out1,
                          Words4& out2, Words4& out3) {
    const Words4 low01 = __builtin_shufflevector(in0, in1, 0, 4, 1, 5);
    const Words4 low23 = __builtin_shufflevector(in2, in3, 0, 4, 1, 5);
    const Words4 high01 = __builtin_shufflevector(in0, in1, 2, 6, 3, 7);
    const Words4 high23 = __builtin_shufflevector(in2, in3, 2, 6, 3, 7);
    out0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    out1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
    out2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
    out3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
}

// Four pixels of each piece, from `at` and then every `piece` bytes: 16
// bytes loaded from each (for Stride 3, 12 of them spread over 16), turned
// about so that the k-th result holds the k-th pixel of each piece. (Named
// values, not arrays, keep everything in registers.)
template <std::size_t Stride>
ROWS_TARGET_AVX2 __attribute__((always_inline)) inline void loadFour(const Byte* at, std::size_t piece,
                                                                     Words4& out0, Words4& out1, Words4& out2,
                                                                     Words4& out3) {
    const auto load = [](const Byte* p) {
        Words4 w;
        std::memcpy(&w, p, 16);
        if constexpr (Stride == 3) {
            const Bytes16 spread = {0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1};
            w = (Words4)__builtin_ia32_pshufb128((Bytes16)w, spread);
        }
        return w;
    };
    transposeFour(load(at), load(at + piece), load(at + 2 * piece), load(at + 3 * piece), out0, out1, out2,
                  out3);
}

// The same, widened into 16-bit lanes.
template <std::size_t Stride>
ROWS_TARGET_AVX2 __attribute__((always_inline)) inline void loadFour(const Byte* at, std::size_t piece,
                                                                     Lanes16& out0, Lanes16& out1,
                                                                     Lanes16& out2, Lanes16& out3) {
    Words4 w0, w1, w2, w3;
    loadFour<Stride>(at, piece, w0, w1, w2, w3);
    out0 = widenBytes(w0);
    out1 = widenBytes(w1);
    out2 = widenBytes(w2);
    out3 = widenBytes(w3);
}

// The other way for words of bytes: four steps' pixels of each piece turned
// back and stored as 16 bytes from `at` and every `piece` bytes on (for
// Stride 3, 12 and 4 bytes that the next pixels' stores write again).
template <std::size_t Stride>
ROWS_TARGET_AVX2 __attribute__((always_inline)) inline void storeFour(Byte* at, std::size_t piece, Words4 in0,
                                                                      Words4 in1, Words4 in2, Words4 in3) {
    Words4 p0, p1, p2, p3;
    transposeFour(in0, in1, in2, in3, p0, p1, p2, p3);
    const auto store = [](Byte* to, Words4 w) {
        if constexpr (Stride == 3) {
            const Bytes16 gather = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1};
            w = (Words4)__builtin_ia32_pshufb128((Bytes16)w, gather);
        }
        std::memcpy(to, &w, 16);
    };
    store(at, p0);
    store(at + piece, p1);
    store(at + 2 * piece, p2);
    store(at + 3 * piece, p3);
}

// The same for 16-bit lanes: four steps' pixels of each piece narrowed to
// bytes on the way.
template <std::size_t Stride>
ROWS_TARGET_AVX2 __attribute__((always_inline)) inline void storeFour(Byte* at, std::size_t piece,
                                                                      Lanes16 in0, Lanes16 in1, Lanes16 in2,
                                                                      Lanes16 in3) {
    // Words of x: the first two steps' pixels of pieces 0, 1 (low half) and
    // 2, 3 (high half), step by step; of y the same for the last two steps.
    const Words8 x = (Words8)__builtin_ia32_packuswb256(in0, in1);
    const Words8 y = (Words8)__builtin_ia32_packuswb256(in2, in3);
    // Pieces 0 and 2, and 1 and 3, step by step.
    Words8 even = __builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14);
    Words8 odd = __builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15);
    if constexpr (Stride == 3) {
        const Bytes32 gather = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1};
        even = (Words8)__builtin_ia32_pshufb256((Bytes32)even, gather);
        odd = (Words8)__builtin_ia32_pshufb256((Bytes32)odd, gather);
    }
    const Words4 piece0 = __builtin_shufflevector(even, even, 0, 1, 2, 3);
    const Words4 piece2 = __builtin_shufflevector(even, even, 4, 5, 6, 7);
    const Words4 piece1 = __builtin_shufflevector(odd, odd, 0, 1, 2, 3);
    const Words4 piece3 = __builtin_shufflevector(odd, odd, 4, 5, 6, 7);
    std::memcpy(at, &piece0, 16);
    std::memcpy(at + piece, &piece1, 16);
    std::memcpy(at + 2 * piece, &piece2, 16);
    std::memcpy(at + 3 * piece, &piece3, 16);
}

// The walk of both kernels over the pieces (see the top): `step` takes a
// step's pixels of the row above and filtered ones, as Value (Words4 or
// Lanes16), and gives the step's reconstructed pixels.
template <std::size_t Stride, class Value, class Step>
ROWS_TARGET_AVX2 __attribute__((always_inline)) inline void walkPieces(const Byte* __restrict filtered,
                                                                       const Byte* __restrict prev,
                                                                       Byte* __restrict recon,
                                                                       std::size_t piece, Step step) {
    const std::size_t last = piece - Stride;
    std::size_t i = 0;
    for (; i + 4 * Stride < last; i += 4 * Stride) {
        Value up0, up1, up2, up3, f0, f1, f2, f3;
        loadFour<Stride>(prev + i, piece, up0, up1, up2, up3);
        loadFour<Stride>(filtered + i, piece, f0, f1, f2, f3);
        const Value out0 = step(up0, f0), out1 = step(up1, f1), out2 = step(up2, f2);
        storeFour<Stride>(recon + i, piece, out0, out1, out2, step(up3, f3));
    }
    Value up, f;
    for (; i < last; i += Stride) {
        loadOne<Stride, false>(prev + i, piece, up);
        loadOne<Stride, false>(filtered + i, piece, f);
        storeOne<Stride, false>(recon + i, piece, step(up, f));
    }
    loadOne<Stride, true>(prev + i, piece, up);
    loadOne<Stride, true>(filtered + i, piece, f);
    storeOne<Stride, true>(recon + i, piece, step(up, f));
}

// Each piece's guess for its left pixel (and its upper-left): the pixel above
// that left one; none for the first piece.
template <std::size_t Stride>
inline Words4 guesses(const Byte* prev, std::size_t piece) {
    return Words4{0, pixelWord<Stride, true>(prev + piece - Stride),
                  pixelWord<Stride, true>(prev + 2 * piece - Stride),
                  pixelWord<Stride, true>(prev + 3 * piece - Stride)};
}

// Sets each piece after the first right from its true left pixel on (see
// above), a pixel a step in 16-bit lanes.
template <std::size_t Stride, class Predict>
void setPiecesRight(const Byte* __restrict filtered, const Byte* __restrict prev, Byte* __restrict recon,
                    std::size_t piece) {
    constexpr std::uint32_t kPixel = Stride == 4 ? 0xFFFFFFFFu : 0xFFFFFFu;
    const __m128i lowBytes = _mm_set1_epi16(0xFF);
    const auto lanes = [](std::int32_t word) {
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
    };
    for (std::size_t start = piece; start < 4 * piece; start += piece) {
        __m128i left = lanes(pixelWord<Stride, true>(recon + start - Stride));
        __m128i upLeft = lanes(pixelWord<Stride, true>(prev + start - Stride));
        for (std::size_t x = start; x < start + piece; x += Stride) {
            const __m128i up = lanes(pixelWord<Stride, true>(prev + x));
            const __m128i sum =
                _mm_add_epi16(Predict::at(left, up, upLeft), lanes(pixelWord<Stride, true>(filtered + x)));
            left = _mm_and_si128(sum, lowBytes);
            upLeft = up;
            const auto now = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(left, left)));
            const auto was = static_cast<std::uint32_t>(pixelWord<Stride, true>(recon + x));
            std::memcpy(recon + x, &now, Stride);
            if (((now ^ was) & kPixel) == 0) break;
        }
    }
}

// Paeth's two choices in 16-bit lanes, as the SSE4.1 kernel makes them for a
// pixel (see there): c over b, and either over a.
struct PaethChoices {
    Lanes16 cOverB, notA;
};

ROWS_TARGET_AVX2 __attribute__((always_inline)) inline PaethChoices paethChoices(Lanes16 a, Lanes16 b,
                                                                                 Lanes16 c) {
    const Lanes16 bMinusC = b - c;
    const Lanes16 pa = __builtin_ia32_pabsw256(bMinusC);
    const Lanes16 pb = __builtin_ia32_pabsw256(a - c);
    const Lanes16 pc = __builtin_ia32_pabsw256(a + (bMinusC - c));
    return {pb > pc, pa > __builtin_ia32_pminsw256(pb, pc)};
}

// Paeth in 16-bit lanes. The chain from each pixel to the next bounds the
// kernel, and its two choices, made with vpblendvb, are its slowest links.
template <std::size_t Stride>
ROWS_TARGET_AVX2 void unfilterPaethPieces(const Byte* __restrict filtered, const Byte* __restrict prev,
                                          Byte* __restrict recon, std::size_t piece) {
    Lanes16 c = widenBytes(guesses<Stride>(prev, piece)), a = c;
    const auto step = [&](Lanes16 b, Lanes16 f) __attribute__((target("avx2"))) {
        const PaethChoices choices = paethChoices(a, b, c);
        const Lanes16 bOrC = choices.cOverB ? c : b;
        const Lanes16 predicted = choices.notA ? bOrC : a;
        a = (Lanes16)((Octets32)predicted + (Octets32)f);  // the high bytes stay zero
        c = b;
        return a;
    };
    walkPieces<Stride, Lanes16>(filtered, prev, recon, piece, step);
}

// mask ? x : y, bit by bit, in one instruction (0xCA is the truth table of
// that choice).
ROWS_TARGET_AVX512 __attribute__((always_inline)) inline Lanes16 choose(Lanes16 mask, Lanes16 x, Lanes16 y) {
    return (Lanes16)_mm256_ternarylogic_epi32((__m256i)mask, (__m256i)x, (__m256i)y, 0xCA);
}

// The same with the choices made by AVX-512's ternary logic, an instruction
// of one cycle each: a screenshot's Paeth rows are reconstructed a fifth to a
// quarter faster.
template <std::size_t Stride>
ROWS_TARGET_AVX512 void unfilterPaethPiecesTernary(const Byte* __restrict filtered,
                                                   const Byte* __restrict prev, Byte* __restrict recon,
                                                   std::size_t piece) {
    Lanes16 c = widenBytes(guesses<Stride>(prev, piece)), a = c;
    const auto step = [&](Lanes16 b, Lanes16 f) __attribute__((target("avx2,avx512vl"))) {
        const PaethChoices choices = paethChoices(a, b, c);
        const Lanes16 predicted = choose(choices.notA, choose(choices.cOverB, c, b), a);
        a = (Lanes16)((Octets32)predicted + (Octets32)f);  // the high bytes stay zero
        c = b;
        return a;
    };
    walkPieces<Stride, Lanes16>(filtered, prev, recon, piece, step);
}

// Average in byte lanes, a word a piece, with the running left pixels held
// inverted as unfilterAverageSse2 holds its one.
template <std::size_t Stride>
ROWS_TARGET_AVX2 void unfilterAveragePieces(const Byte* __restrict filtered, const Byte* __restrict prev,
                                            Byte* __restrict recon, std::size_t piece) {
    using Octets16 = unsigned char __attribute__((vector_size(16)));  // for differences that wrap
    Words4 invertedLeft = ~guesses<Stride>(prev, piece);
    const auto step = [&](Words4 up, Words4 f) {
        const auto average = (Words4)__builtin_ia32_pavgb128((Bytes16)invertedLeft, (Bytes16)~up);
        invertedLeft = (Words4)((Octets16)average - (Octets16)f);
        return ~invertedLeft;
    };
    walkPieces<Stride, Words4>(filtered, prev, recon, piece, step);
}

}  // namespace

template <std::size_t Stride, class Predict>
std::size_t unfilterInPiecesAvx2(const Byte* filtered, const Byte* prev, Byte* recon, std::size_t length) {
    const std::size_t piece = length / Stride / 4 * Stride;
    if constexpr (std::is_same_v<Predict, PredictPaeth>) {
        if (use(Simd::Avx512))
            unfilterPaethPiecesTernary<Stride>(filtered, prev, recon, piece);
        else
            unfilterPaethPieces<Stride>(filtered, prev, recon, piece);
    } else {
        unfilterAveragePieces<Stride>(filtered, prev, recon, piece);
    }
    setPiecesRight<Stride, Predict>(filtered, prev, recon, piece);
    return 4 * piece;
}

template std::size_t unfilterInPiecesAvx2<3, PredictAverage>(const Byte*, const Byte*, Byte*, std::size_t);
template std::size_t unfilterInPiecesAvx2<4, PredictAverage>(const Byte*, const Byte*, Byte*, std::size_t);
template std::size_t unfilterInPiecesAvx2<3, PredictPaeth>(const Byte*, const Byte*, Byte*, std::size_t);
template std::size_t unfilterInPiecesAvx2<4, PredictPaeth>(const Byte*, const Byte*, Byte*, std::size_t);

}  // namespace rows

#endif  // ROWS_SSSE3
