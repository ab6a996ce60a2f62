// Sample data for the native differential tests: a random generator and
// kinds of bytes that exercise compressors and inflaters differently.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace sample {

using Vec = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;

inline std::size_t below(Rng& rng, std::size_t bound) { return bound ? rng() % bound : 0; }

inline bool chance(Rng& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

inline Vec randomBytes(Rng& rng, std::size_t n) {
    Vec out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Runs, repeated words and noise.
inline Vec mixedBytes(Rng& rng, std::size_t n) {
    static const char* words[] = {"chunk ", "IDAT ", "pixel ", "row ", "filter ", "\n", "the ", "zlib "};
    Vec out;
    while (out.size() < n) {
        switch (rng() % 4) {
            case 0: out.insert(out.end(), 1 + below(rng, 300), static_cast<std::uint8_t>(rng())); break;
            case 1: {
                const char* w = words[below(rng, 8)];
                out.insert(out.end(), w, w + std::strlen(w));
                break;
            }
            default: {
                const Vec noise = randomBytes(rng, 1 + below(rng, 40));
                out.insert(out.end(), noise.begin(), noise.end());
            }
        }
    }
    out.resize(n);
    return out;
}

// A few distinct bytes in skewed proportions: long codes, few matches,
// lengths clipped.
inline Vec skewedBytes(Rng& rng, std::size_t n) {
    Vec out(n);
    const unsigned spread = 1 + static_cast<unsigned>(below(rng, 8));
    for (auto& b : out) b = static_cast<std::uint8_t>(std::countr_zero(rng() | 1u << 20) * spread);
    return out;
}

// Runs of one byte and short repeating patterns (periods of 1 to 40 bytes),
// as flat graphics give: long matches from every short distance.
inline Vec runBytes(Rng& rng, std::size_t n) {
    Vec out;
    while (out.size() < n) {
        const std::size_t period = 1 + below(rng, chance(rng, 70) ? 15 : 40);
        const Vec pattern = randomBytes(rng, period);
        const std::size_t length = period + below(rng, chance(rng, 20) ? 5000 : 600);
        for (std::size_t i = 0; i < length; ++i) out.push_back(pattern[i % period]);
        if (chance(rng, 30)) {
            const Vec noise = randomBytes(rng, 1 + below(rng, 8));
            out.insert(out.end(), noise.begin(), noise.end());
        }
    }
    out.resize(n);
    return out;
}

// Stretches copied from every reach back (1 byte to 32 KiB), of every length,
// with a few literals between: as screenshots and diagrams repeat rows and
// shapes.
inline Vec matchHeavyBytes(Rng& rng, std::size_t n) {
    Vec out = randomBytes(rng, std::min<std::size_t>(n, 1 + below(rng, 64)));
    while (out.size() < n) {
        const std::size_t reach = std::min<std::size_t>(out.size(), chance(rng, 50) ? 64 : 32768);
        const std::size_t distance = 1 + below(rng, reach);
        const std::size_t length = 3 + below(rng, chance(rng, 50) ? 300 : 40);
        for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
        if (chance(rng, 25)) out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

inline int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace sample
