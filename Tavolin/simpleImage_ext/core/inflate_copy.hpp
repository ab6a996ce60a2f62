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
// Byte i of kPatterns.mask[d] (d < 16) is i % d, always below 16: the
// 32-byte shuffle picks within each 16-byte half, so with the 16 bytes from d
// bytes before the output held in both halves, the 32 bytes from mask[d] + p
// give 32 bytes of their repetition from phase p (p < 16) on.
struct PatternMasks {
    std::uint8_t mask[16][48];
    // ceil(2**32 / d): (x * inverse[d]) >> 32 is x / d for x below 2**24.
    std::uint64_t inverse[16];
    constexpr PatternMasks() : mask(), inverse() {
        for (unsigned d = 1; d < 16; ++d) {
            for (unsigned i = 0; i < 48; ++i) mask[d][i] = static_cast<std::uint8_t>(i % d);
            inverse[d] = ((std::uint64_t{1} << 32) + d - 1) / d;
        }
    }
};
constexpr PatternMasks kPatterns;

// The largest whole number of periods of d bytes within 32 (d < 32).
constexpr std::uint8_t kPeriods32[32] = {0,  32, 32, 30, 32, 30, 30, 28, 32, 27, 30, 22, 24, 26, 28, 30,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// 16 and 32 bytes in one register (the compiler's vector types: the core
// includes no intrinsics header beyond SSE2's).
using Wide16 = long long __attribute__((vector_size(16)));
using Wide32 = long long __attribute__((vector_size(32)));
using Bytes32 = char __attribute__((vector_size(32)));

// AVX2's byte shuffle: byte i of the result is byte order[i] & 15 of the
// 16-byte half of v that byte i is in.
INFLATE_TARGET_WIDE inline Wide32 shuffle32(Wide32 v, Wide32 order) {
    return (Wide32)__builtin_ia32_pshufb256((Bytes32)v, (Bytes32)order);
}

// The last run of a pattern (a match from fewer than 16 bytes back, and any
// that went on right after it from the same distance) while the fast loop
// goes on. A match that goes on with it finds its source among the bytes
// just stored: read back, they would wait for those stores to complete, so
// its pattern is made from the period kept here instead.
struct PatternRun {
    const Byte* start = nullptr;  // where the run began
    const Byte* end = nullptr;    // where it ends
    std::size_t distance = 0;
    Wide32 period = {};  // the 16 bytes from `distance` before `start`, in both halves
};

// copyMatch for processors with AVX2: writes up to 31 bytes past the match.
INFLATE_TARGET_WIDE inline void copyMatchWide(Byte* out, std::size_t distance, std::size_t length,
                                              PatternRun& run) {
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
    // Each store starts a whole number of periods (`step` bytes) after the
    // last, and only its first `step` bytes stay: the next store starts
    // there, and the last one's bytes from there on lie past the match. So
    // from 16 bytes back on, the 32 bytes from `from` serve as they are (their
    // first period is whole); nearer, a shuffle repeats the period. Either
    // way the pattern is made in registers: stored and read back whole, it
    // would wait for the stores to complete. The bytes read may reach past
    // the output, into bytes not yet written (inside the buffer).
    if (distance < 16) {
        std::size_t phase = 0;
        if (out == run.end && distance == run.distance) {
            // Bytes from the run's start on repeat its period: this one goes
            // on from their phase here.
            const auto along = static_cast<std::uint64_t>(out - run.start);
            phase = static_cast<std::size_t>(along - (along * kPatterns.inverse[distance] >> 32) * distance);
        } else {
            Wide16 first;
            std::memcpy(&first, from, 16);
            run.period = __builtin_shufflevector(first, first, 0, 1, 0, 1);
            run.start = out;
            run.distance = distance;
        }
        run.end = end;
        Wide32 order;
        std::memcpy(&order, kPatterns.mask[distance] + phase, 32);
        pattern = shuffle32(run.period, order);
    } else {
        std::memcpy(&pattern, from, 32);
    }
    const std::size_t step = kPeriods32[distance];
    do {
        std::memcpy(out, &pattern, 32);
        out += step;
    } while (out < end);
}
#endif

}  // namespace simg::core::fastinflate

#endif  // !SIMPLEIMAGE_ZLIB_INFLATE
