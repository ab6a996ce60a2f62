// What the codec core's fuzz target (core_fuzz.cpp), its driver
// (core_fuzz_driver.cpp) and its seed inputs (core_fuzz_seeds.cpp) share: the
// size of an input's header, a failed check, zlib's compress, the core's
// inflation of a whole stream, the target itself and how far an input went in
// it, and the seeds.
#pragma once

#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace core = simg::core;

using Vec = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeader = 9;

// Says which check failed, and where, then aborts (the driver saves the input).
[[noreturn]] inline void finding(const char* what, const char* file, int line) {
    const char* name = std::strrchr(file, '/');
    std::fprintf(stderr, "core_fuzz: check failed (%s:%d): %s\n", name ? name + 1 : file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                 \
    do {                                                 \
        if (!(cond)) finding(#cond, __FILE__, __LINE__); \
    } while (0)

inline Vec compress(const Vec& data, int level) {
    uLongf length = compressBound(data.size());
    Vec out(length);
    FUZZ_CHECK(compress2(out.data(), &length, data.data(), data.size(), level) == Z_OK);
    out.resize(length);
    return out;
}

struct Inflation {
    core::Outcome outcome;
    Vec kept;
    std::int64_t total = 0;
};

// The stream in `pieces` inflated by the core: its outcome, its first `cap`
// bytes and the count of all, the inflater offered rooms of `roomSize` bytes.
Inflation inflatePieces(std::span<const core::ByteSpan> pieces, std::size_t cap, std::size_t roomSize);

inline int depth = 0;  // how far the last input went: 1 geometry, 2 decoded, 3 filter refusal, 4 image

// Runs one input through the core; always returns 0.
int fuzzOne(const std::uint8_t* data, std::size_t size);

// The seed inputs, by name: a few small valid inputs.
std::vector<std::pair<std::string, Vec>> seeds();
