// Per-row byte kernels: PNG row filtering and reconstruction, RGB(A) packing
// and the BMP channel swap. See rows.hpp for the contracts.
//
// Speed notes. Decoding or encoding a large photo runs these loops over every
// byte:
// - The pixel stride is a template parameter for 3 and 4 bytes per pixel.
// - Reconstruction with Average and Paeth is a serial chain from pixel to
//   pixel, so it walks the row one pixel at a time and keeps the left and
//   upper-left pixels in registers. With SSE2 one pixel is one register of
//   16-bit lanes, so all channels advance together.
// - Sub is a running sum per channel: with SSE2, a block of whole pixels at a
//   time (the sums inside the block by shifted adds, then the block before's
//   last pixel added to all of it).
// - Filtering, and reconstruction with Up, have no such chain; with SSE2 they
//   handle 8 (or 16) bytes per step.
// - The Paeth choice is made with masks rather than branches: on photographic
//   data its outcome is close to random and branches would mispredict.
// - The pixel shuffles (RGBA <-> RGB + alpha, BGR <-> RGB) use SSSE3's byte
//   shuffle when the CPU has it (checked once, at load), four pixels per step
//   (sixteen for the channel swap, which runs over whole BMP files).
// - Two consecutive Paeth rows are reconstructed together where SSSE3 is
//   there, the second row one pixel behind the first in the same register:
//   two chains advance per step, for the latency of one.
// - Filter type 0 is a plain copy.
// Each vector loop stops where its last full-width load or store would leave
// the row; the plain code finishes the row from there. Defining ROWS_NO_SIMD
// builds the plain code only, ROWS_NO_SSSE3 leaves out the SSSE3 kernels.
#include "rows.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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
#else
#define ROWS_SSSE3 0
#endif

namespace rows {
namespace {

using Byte = std::uint8_t;

Simd detectSimd() {
#if ROWS_SSSE3
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    if (__builtin_cpu_supports("sse4.1")) return Simd::Sse41;
    return __builtin_cpu_supports("ssse3") ? Simd::Ssse3 : Simd::Sse2;
#elif ROWS_SSE2
    return Simd::Sse2;
#else
    return Simd::None;
#endif
}

const Simd kSupported = detectSimd();
std::atomic<Simd> g_level{kSupported};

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

inline __m128i load16(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(Byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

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

#if ROWS_SSE2
// Eight bytes widened to 16-bit lanes, and back.
inline __m128i load8(const Byte* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline void store8(Byte* p, __m128i lanes) {
    const __m128i lowBytes = _mm_and_si128(lanes, _mm_set1_epi16(0xff));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lowBytes, lowBytes));
}
#endif

// Filtering reads raw bytes only, so each output byte is independent of the
// others: an element-wise loop, eight bytes at a time where SSE2 is available.
template <std::size_t Stride, class Predict>
void filterWith(const Byte* __restrict row, const Byte* __restrict prev, Byte* __restrict out,
                std::size_t length, std::size_t bpp) {
    const std::size_t step = Stride != 0 ? Stride : bpp;
    const std::size_t head = std::min(step, length);
    // The first pixel has no left or upper-left neighbour: both count as 0.
    for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<Byte>(row[i] - Predict::at(0, prev[i], 0));
    std::size_t i = head;
#if ROWS_SSE2
    if (use(Simd::Sse2))
        for (; i + 8 <= length; i += 8) {
            const __m128i predicted =
                Predict::at(load8(row + i - step), load8(prev + i), load8(prev + i - step));
            store8(out + i, _mm_sub_epi16(load8(row + i), predicted));
        }
#endif
    for (; i < length; ++i)
        out[i] = static_cast<Byte>(row[i] - Predict::at(row[i - step], prev[i], prev[i - step]));
}

template <std::size_t Stride>
void filter(Byte filterType, const Byte* row, const Byte* prev, Byte* out, std::size_t length,
            std::size_t bpp) {
    switch (filterType) {
        case 1: filterWith<Stride, PredictSub>(row, prev, out, length, bpp); break;
        case 2: filterWith<Stride, PredictUp>(row, prev, out, length, bpp); break;
        case 3: filterWith<Stride, PredictAverage>(row, prev, out, length, bpp); break;
        case 4: filterWith<Stride, PredictPaeth>(row, prev, out, length, bpp); break;
        default:  // 0 (None): the row itself
            copyBytes(out, row, length);
            break;
    }
}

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

void filterRow(std::uint8_t filterType, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
               std::size_t length, std::size_t bpp) {
    if (bpp == 3)
        filter<3>(filterType, row, prev, out, length, bpp);
    else if (bpp == 4)
        filter<4>(filterType, row, prev, out, length, bpp);
    else
        filter<0>(filterType, row, prev, out, length, bpp);
}

void scatterPixels(const std::uint8_t* row, std::size_t width, std::size_t bpp, std::uint8_t* rgb,
                   std::uint8_t* alpha) {
    if (bpp == 3) return copyBytes(rgb, row, width * 3);
    std::size_t x = 0;
#if ROWS_SSSE3
    if (use(Simd::Ssse3)) x = splitRgbaSsse3(row, width, rgb, alpha);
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

Simd simdSupported() { return kSupported; }

Simd simdLevel() { return g_level.load(); }

void setSimdLevel(Simd level) { g_level.store(std::min(level, kSupported)); }

}  // namespace rows
