// The fast inflater's match copy: 16 bytes at a time, overshooting into the
// output buffer's slack, a repeating pattern where the match starts fewer
// than 16 bytes back; on processors with AVX2, 32 bytes at a time, a pattern
// held in one register. Inline: it runs inside the decoding loops of
// inflate_fast.cpp.
#pragma once

#include "inflater.hpp"

#if !SIMPLEIMAGE_ZLIB_INFLATE

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace simg::core::fastinflate {

inline void copy8(Byte* to, const Byte* from) { std::memcpy(to, from, 8); }

inline void copy16(Byte* to, const Byte* from) { std::memcpy(to, from, 16); }

// Copies 16 bytes at a time from at least 16 bytes back.
inline void copyFar(Byte* out, const Byte* from, const Byte* end) {
    do {
        copy16(out, from);
        out += 16;
        from += 16;
    } while (out < end);
}

// Copies a match of `length` bytes from `distance` bytes back. Writes up to
// 15 bytes past the match, which later output overwrites. A match from fewer
// than 16 bytes back repeats a pattern; once 16 bytes of it are written, the
// rest can be copied from a multiple of the distance at least 16 back.
inline void copyMatch(Byte* out, std::size_t distance, std::size_t length) {
    const Byte* from = out - distance;
    Byte* const end = out + length;
    if (distance >= 16) return copyFar(out, from, end);
    if (distance >= 8) {
        copy8(out, from);
        copy8(out + 8, from + 8);
    } else if (distance == 1) {
        const std::uint64_t run = std::uint64_t{from[0]} * 0x0101010101010101u;
        std::memcpy(out, &run, 8);
        std::memcpy(out + 8, &run, 8);
    } else {
        for (int i = 0; i < 16; ++i) out[i] = from[i];
    }
    // The least multiple of each distance below 16 that is 16 or more.
    static constexpr std::uint8_t kStep[16] = {0, 16, 16, 18, 16, 20, 18, 21, 16, 18, 20, 22, 24, 26, 28, 30};
    if (length > 16) copyFar(out + 16, out + 16 - kStep[distance], end);
}

#if INFLATE_BMI2
// Byte i of kPattern[d] (d < 16) is i % d, and of kPattern[16 + d] it is
// (16 + i) % d: shuffled with them, the d bytes before the output give the
// first 32 bytes of their repetition.
struct PatternMasks {
    alignas(16) std::uint8_t mask[32][16];
    constexpr PatternMasks() : mask() {
        for (unsigned d = 1; d < 16; ++d) {
            for (unsigned i = 0; i < 16; ++i) {
                mask[d][i] = static_cast<std::uint8_t>(i % d);
                mask[16 + d][i] = static_cast<std::uint8_t>((16 + i) % d);
            }
        }
    }
};
constexpr PatternMasks kPatterns;

// The largest whole number of periods of d bytes within 32 (d < 32).
constexpr std::uint8_t kPeriods32[32] = {0,  32, 32, 30, 32, 30, 30, 28, 32, 27, 30, 22, 24, 26, 28, 30,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// 32 bytes in one register (the compiler's vector type: the core includes no
// intrinsics header beyond SSE2's), and a 16-byte byte shuffle (SSSE3's
// pshufb: byte i of the result is byte order[i] & 15 of v).
using Wide32 = long long __attribute__((vector_size(32)));

INFLATE_TARGET_WIDE inline __m128i shuffle16(__m128i v, __m128i order) {
    return (__m128i)__builtin_ia32_pshufb128((__v16qi)v, (__v16qi)order);
}

// copyMatch for processors with AVX2: writes up to 31 bytes past the match.
INFLATE_TARGET_WIDE inline void copyMatchWide(Byte* out, std::size_t distance, std::size_t length) {
    const Byte* from = out - distance;
    Byte* const end = out + length;
    Wide32 pattern;
    if (distance >= 32) {
        do {
            std::memcpy(&pattern, from, 32);
            std::memcpy(out, &pattern, 32);
            out += 32;
            from += 32;
        } while (out < end);
        return;
    }
    if (distance < 16) {
        // The 16 bytes from `from` on reach past the output, into bytes not
        // yet written (inside the buffer); the masks pick none of them.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        alignas(32) Byte both[32];
        _mm_store_si128(
            reinterpret_cast<__m128i*>(both),
            shuffle16(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kPatterns.mask[distance]))));
        _mm_store_si128(
            reinterpret_cast<__m128i*>(both + 16),
            shuffle16(bytes,
                      _mm_load_si128(reinterpret_cast<const __m128i*>(kPatterns.mask[16 + distance]))));
        std::memcpy(&pattern, both, 32);
    } else {
        // The first 32 bytes in two steps (the second reads what the first
        // wrote), then read back whole: the pattern's first period and more.
        copy16(out, from);
        copy16(out + 16, from + 16);
        std::memcpy(&pattern, out, 32);
    }
    // Every store starts a whole number of periods after the last.
    const std::size_t step = kPeriods32[distance];
    do {
        std::memcpy(out, &pattern, 32);
        out += step;
    } while (out < end);
}
#endif

}  // namespace simg::core::fastinflate

#endif  // !SIMPLEIMAGE_ZLIB_INFLATE
