// What the row kernels' files share: the instruction-set switches, the level
// in use, the predictors of PNG filter method 0 (scalar and on vectors of
// 16-bit lanes) and loads and stores of 16 bytes. Inline, as they run inside
// the kernels' loops.
//
// The Paeth choice is made with masks rather than branches: on photographic
// data its outcome is close to random and branches would mispredict. Each
// vector loop stops where its last full-width load or store would leave the
// row; the plain code finishes the row from there. Defining ROWS_NO_SIMD
// builds the plain code only, ROWS_NO_SSSE3 leaves out the SSSE3 kernels and
// those of the levels above.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rows.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(ROWS_NO_SIMD)
#define ROWS_SSE2 1
#include <emmintrin.h>
#else
#define ROWS_SSE2 0
#endif

// SSSE3 and SSE4.1 kernels are built with GCC and Clang, which compile a
// function for a chosen instruction set whatever the target of the build;
// elsewhere (MSVC) the SSE2 and plain kernels run.
#if ROWS_SSE2 && !defined(ROWS_NO_SSSE3) && (defined(__GNUC__) || defined(__clang__))
#define ROWS_SSSE3 1
#define ROWS_TARGET_SSSE3 __attribute__((target("ssse3")))
#define ROWS_TARGET_SSE41 __attribute__((target("sse4.1")))
#define ROWS_TARGET_AVX2 __attribute__((target("avx2")))
#define ROWS_TARGET_AVX512 __attribute__((target("avx2,avx512vl")))
#else
#define ROWS_SSSE3 0
#endif

namespace rows {

using Byte = std::uint8_t;

// The level in use (rows.cpp). Declared hidden where the compiler has the
// attribute, so that the kernels load it directly, as a variable of their own
// file, rather than through the global offset table.
#if defined(__GNUC__) || defined(__clang__)
extern std::atomic<Simd> g_level __attribute__((visibility("hidden")));
#else
extern std::atomic<Simd> g_level;
#endif

inline bool use(Simd level) { return g_level.load(std::memory_order_relaxed) >= level; }

// memcpy that also accepts the null pointers an empty buffer may come with.
inline void copyBytes(Byte* out, const Byte* in, std::size_t length) {
    if (length != 0) std::memcpy(out, in, length);
}

// x when take is true, else y, through a mask rather than a branch (compilers
// otherwise like to turn the Paeth choice into an unpredictable jump).
inline int select(bool take, int x, int y) {
    const int mask = -static_cast<int>(take);
    return y ^ ((x ^ y) & mask);
}

// Paeth on int operands: whichever of a, b, c is closest to p = a + b - c,
// preferring a, then b. |p - a| = |b - c|, |p - b| = |a - c|,
// |p - c| = |a + b - 2c|; a wins when its distance is the smallest of the three.
inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bOrC = select(pb <= pc, b, c);
    return select(pa <= std::min(pb, pc), a, bOrC);
}

// The predictors of PNG filter method 0 on (left, up, upLeft). Each has a
// scalar form and a form on vectors of 16-bit lanes, each lane holding one
// byte value (one pixel's channels when reconstructing, eight consecutive
// bytes when filtering).
struct PredictSub {
    static int at(int left, int, int) { return left; }
#if ROWS_SSE2
    static __m128i at(__m128i left, __m128i, __m128i) { return left; }
#endif
};

struct PredictUp {
    static int at(int, int up, int) { return up; }
#if ROWS_SSE2
    static __m128i at(__m128i, __m128i up, __m128i) { return up; }
#endif
};

struct PredictAverage {
    // The sum is taken at full width: (200 + 100) / 2 is 150, not 22.
    static int at(int left, int up, int) { return (left + up) >> 1; }
#if ROWS_SSE2
    static __m128i at(__m128i left, __m128i up, __m128i) {
        return _mm_srli_epi16(_mm_add_epi16(left, up), 1);
    }
#endif
};

#if ROWS_SSE2
// |x| per 16-bit lane.
inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// mask ? x : y per lane (mask lanes are all ones or all zeros).
inline __m128i blend(__m128i mask, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}
#endif

struct PredictPaeth {
    static int at(int left, int up, int upLeft) { return paeth(left, up, upLeft); }
#if ROWS_SSE2
    // Same rule as paeth() above, lane by lane; values 0..255 keep every
    // difference well inside 16 bits.
    static __m128i at(__m128i a, __m128i b, __m128i c) {
        const __m128i bMinusC = _mm_sub_epi16(b, c);
        const __m128i aMinusC = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(bMinusC);
        const __m128i pb = abs16(aMinusC);
        const __m128i pc = abs16(_mm_add_epi16(aMinusC, bMinusC));
        const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i bOrC = blend(_mm_cmpeq_epi16(pb, smallest), b, c);
        return blend(_mm_cmpeq_epi16(pa, smallest), a, bOrC);
    }
#endif
};

#if ROWS_SSSE3
// Reconstruction with Average or Paeth (Predict) of a row of at least
// kPiecesFrom pixels of Stride (3 or 4) bytes, in four pieces side by side,
// with AVX2, and AVX-512's ternary logic for Paeth's choice where the level
// allows (rows_pieces.cpp). Returns the bytes done.
constexpr std::size_t kPiecesFrom = 64;
template <std::size_t Stride, class Predict>
std::size_t unfilterInPiecesAvx2(const Byte* filtered, const Byte* prev, Byte* recon, std::size_t length);
#endif

#if ROWS_SSE2
inline __m128i load16(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(Byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

}  // namespace rows
