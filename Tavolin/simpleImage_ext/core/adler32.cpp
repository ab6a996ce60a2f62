// Adler-32 as zlib computes it, 32 bytes a step with SSE2 (AVX2 where the
// processor has it; 128 with AVX-512 and its dot products, VNNI), the sums
// reduced modulo 65521 only as often as their lanes could overflow. The inflater checks streams with it and
// the deflate writes it.
#include <algorithm>
#include <cstring>

#include "zstream.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(INFLATE_NO_SIMD)
#define ADLER_SSE2 1
#include <emmintrin.h>
#else
#define ADLER_SSE2 0
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(INFLATE_NO_SIMD)
#define ADLER_WIDE 1
#define ADLER_TARGET_WIDE __attribute__((target("avx2")))
#define ADLER_TARGET_512 __attribute__((target("avx512f,avx512bw,avx512vnni")))
#include <immintrin.h>
#else
#define ADLER_WIDE 0
#endif

namespace simg::core {

namespace {

#if ADLER_WIDE
// Whether this processor has AVX2, and AVX-512 with its byte and dot-product
// (VNNI) instructions (checked once, at load).
const bool kWide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
const bool k512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
}();
#endif

constexpr std::uint32_t kAdlerMod = 65521;

std::uint32_t adlerScalar(std::uint32_t adler, const Byte* p, std::size_t n) {
    std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (n > 0) {
        const std::size_t step = std::min<std::size_t>(n, 5552);  // no overflow before the reduction
        for (std::size_t i = 0; i < step; ++i) {
            a += p[i];
            b += a;
        }
        a %= kAdlerMod;
        b %= kAdlerMod;
        p += step;
        n -= step;
    }
    return b << 16 | a;
}

#if ADLER_SSE2
std::uint64_t laneSum(__m128i v) {
    std::uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

// Adler-32 over whole 32-byte blocks. Per block, with a the running sum:
// b grows by 32 * a plus the bytes weighted 32, 31, ..., 1. The bytes are
// summed per position (16-bit lanes, which hold 128 blocks) and weighted
// once per run of blocks.
std::uint32_t adlerBlocks(std::uint32_t adler, const Byte* p, std::size_t blocks) {
    std::uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (blocks > 0) {
        const std::size_t step = std::min<std::size_t>(blocks, 128);
        __m128i sums = zero, earlier = zero, c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (std::size_t i = 0; i < step; ++i, p += 32) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            earlier = _mm_add_epi32(earlier, sums);
            sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(lo, zero), _mm_sad_epu8(hi, zero)));
            c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(lo, zero));
            c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(lo, zero));
            c2 = _mm_add_epi16(c2, _mm_unpacklo_epi8(hi, zero));
            c3 = _mm_add_epi16(c3, _mm_unpackhi_epi8(hi, zero));
        }
        const __m128i weighted = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(c0, w0), _mm_madd_epi16(c1, w1)),
                                               _mm_add_epi32(_mm_madd_epi16(c2, w2), _mm_madd_epi16(c3, w3)));
        b = (b + 32 * step * a + 32 * laneSum(earlier) + laneSum(weighted)) % kAdlerMod;
        a = (a + laneSum(sums)) % kAdlerMod;
        blocks -= step;
    }
    return static_cast<std::uint32_t>(b << 16 | a);
}
#endif

#if ADLER_WIDE
using Bytes32 = char __attribute__((vector_size(32)));
using Shorts32 = short __attribute__((vector_size(32)));
using Ints32 = int __attribute__((vector_size(32)));

ADLER_TARGET_WIDE std::uint64_t laneSum256(Ints32 v) {
    std::uint32_t lanes[8];
    std::memcpy(lanes, &v, 32);
    std::uint64_t sum = 0;
    for (std::uint32_t lane : lanes) sum += lane;
    return sum;
}

// adlerBlocks with AVX2: one 32-byte block a step, its bytes summed by
// vpsadbw and weighted 32, 31, ..., 1 by vpmaddubsw. Per run of blocks,
// `earlier` sums the running byte sums before each block (32 times which b
// gains), in 32-bit lanes that hold a run of 1024 blocks.
ADLER_TARGET_WIDE std::uint32_t adlerBlocksWide(std::uint32_t adler, const Byte* p, std::size_t blocks) {
    std::uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const Bytes32 zero = {};
    const Bytes32 weights = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                             16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
    const Shorts32 ones = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    while (blocks > 0) {
        const std::size_t step = std::min<std::size_t>(blocks, 1024);
        Ints32 sums = {}, earlier = {}, weighted = {};
        for (std::size_t i = 0; i < step; ++i, p += 32) {
            Bytes32 bytes;
            std::memcpy(&bytes, p, 32);
            earlier += sums;
            sums += (Ints32)__builtin_ia32_psadbw256(bytes, zero);
            weighted += __builtin_ia32_pmaddwd256(__builtin_ia32_pmaddubsw256(bytes, weights), ones);
        }
        b = (b + 32 * step * a + 32 * laneSum256(earlier) + laneSum256(weighted)) % kAdlerMod;
        a = (a + laneSum256(sums)) % kAdlerMod;
        blocks -= step;
    }
    return static_cast<std::uint32_t>(b << 16 | a);
}

// The sum of the lanes, of 64 or 32 bits.
template <class Lane>
ADLER_TARGET_512 std::uint64_t laneSum512(__m512i v) {
    Lane lanes[64 / sizeof(Lane)];
    _mm512_storeu_si512(lanes, v);
    std::uint64_t sum = 0;
    for (Lane lane : lanes) sum += lane;
    return sum;
}

// adlerBlocksWide with AVX-512: 64-byte blocks, two a step, each weighted
// 64, 63, ..., 1 by vpdpbusd into an accumulator of its own, so that the two
// dot products overlap (one alone waits for the last). The byte sums and
// `earlier` are kept in 64-bit lanes, which cannot overflow; a weighted
// 32-bit lane gains at most 4 * 255 * 64 a block, so a run of 4096 blocks
// is reduced before it could.
ADLER_TARGET_512 std::uint32_t adlerBlocks512(std::uint32_t adler, const Byte* p, std::size_t blocks) {
    std::uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const __m512i zero = _mm512_setzero_si512();
    alignas(64) static constexpr std::int8_t kWeights[64] = {
        64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
        42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
        20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
    const __m512i weights = _mm512_load_si512(kWeights);
    while (blocks > 0) {
        const std::size_t step = std::min<std::size_t>(blocks, 4096);
        __m512i sums = zero, earlier = zero, weighted0 = zero, weighted1 = zero;
        std::size_t i = 0;
        for (; i + 2 <= step; i += 2, p += 128) {
            const __m512i first = _mm512_loadu_si512(p), second = _mm512_loadu_si512(p + 64);
            earlier = _mm512_add_epi64(earlier, sums);
            sums = _mm512_add_epi64(sums, _mm512_sad_epu8(first, zero));
            earlier = _mm512_add_epi64(earlier, sums);
            sums = _mm512_add_epi64(sums, _mm512_sad_epu8(second, zero));
            weighted0 = _mm512_dpbusd_epi32(weighted0, first, weights);
            weighted1 = _mm512_dpbusd_epi32(weighted1, second, weights);
        }
        if (i < step) {
            const __m512i last = _mm512_loadu_si512(p);
            earlier = _mm512_add_epi64(earlier, sums);
            sums = _mm512_add_epi64(sums, _mm512_sad_epu8(last, zero));
            weighted0 = _mm512_dpbusd_epi32(weighted0, last, weights);
            p += 64;
        }
        const std::uint64_t weighted = laneSum512<std::uint32_t>(_mm512_add_epi32(weighted0, weighted1));
        b = (b + 64 * step * a + 64 * laneSum512<std::uint64_t>(earlier) + weighted) % kAdlerMod;
        a = (a + laneSum512<std::uint64_t>(sums)) % kAdlerMod;
        blocks -= step;
    }
    return static_cast<std::uint32_t>(b << 16 | a);
}
#endif

}  // namespace

std::uint32_t adler32(ByteSpan data, std::uint32_t adler) {
    const Byte* p = data.data();
    std::size_t n = data.size();
#if ADLER_WIDE
    if (k512) {
        const std::size_t blocks = n / 64;
        adler = adlerBlocks512(adler, p, blocks);
        p += blocks * 64;
        n %= 64;
    }
#endif
#if ADLER_SSE2
    const std::size_t blocks = n / 32;
#if ADLER_WIDE
    adler = kWide ? adlerBlocksWide(adler, p, blocks) : adlerBlocks(adler, p, blocks);
#else
    adler = adlerBlocks(adler, p, blocks);
#endif
    p += blocks * 32;
    n %= 32;
#endif
    return adlerScalar(adler, p, n);
}

}  // namespace simg::core
