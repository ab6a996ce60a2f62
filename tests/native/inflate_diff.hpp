// What the parts of inflate_diff share: the bit writer, checksum, canonical
// codes and deflate tables that the written and the hand-written streams are
// made with; what each part makes for the run loop (inflate_diff.cpp); and the
// comparison's result and tally.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sample_bytes.hpp"
#include "zlib_inflate.hpp"

namespace inflate_diff {

using namespace sample;

// ---- writing streams bit by bit ----

class BitWriter {
public:
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) bit(i < 32 ? value >> i & 1 : 0);
    }
    // A Huffman code: its bits from the most significant.
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;) bit(value >> i & 1);
    }
    void align() {
        while (used_ % 8) bit(0);
    }
    Vec bytes() const { return out_; }

private:
    void bit(unsigned b) {
        if (used_ % 8 == 0) out_.push_back(0);
        out_.back() |= static_cast<std::uint8_t>(b << (used_ % 8));
        ++used_;
    }
    Vec out_;
    std::size_t used_ = 0;
};

inline std::uint32_t adlerOf(const Vec& data) {
    return static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

inline void putAdler(BitWriter& w, std::uint32_t adler) {
    w.align();
    for (int shift = 24; shift >= 0; shift -= 8) w.put(adler >> shift & 0xFF, 8);
}

// Canonical codes of a set of code lengths (over-subscribed sets get codes
// too, only some repeat).
inline std::vector<std::uint32_t> canonical(const std::vector<unsigned>& lengths) {
    unsigned counts[16] = {}, next[16] = {};
    for (unsigned l : lengths) ++counts[l];
    counts[0] = 0;
    for (unsigned l = 1, code = 0; l < 16; ++l) next[l] = code = (code + counts[l - 1]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++ & ((1u << lengths[s]) - 1);
    return codes;
}

inline constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr unsigned kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                           33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr unsigned kLengthsOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// ---- the streams ----

// Random data of every kind to compress (inflate_diff_generated.cpp).
Vec someData(Rng& rng);
// `data` compressed by zlib's deflate at a random level, strategy, window size
// and memory level, now and then with flushes and parameter changes between.
Vec deflateStream(Rng& rng, const Vec& data);
// `s` truncated, with bits flipped, bytes set, inserted or deleted, spliced
// with `other` or followed by other bytes.
Vec alter(Rng& rng, Vec s, const Vec& other);

// A stream written bit by bit with random codes; with a fault rate above zero
// each step may go wrong one way or another (inflate_diff_written.cpp).
Vec writtenStream(Rng& rng, int faultRate);

// The hand-written stream of each refusal zlib words in its own way, and what
// zlib says to it (inflate_diff_crafted.cpp).
struct Crafted {
    const char* name;
    Vec stream;
    int code;             // what zlib must say, found by experiment
    const char* message;  // null: none
};

std::vector<Crafted> craftedStreams();

// ---- the comparison ----

using Result = ZlibResult;

struct Tally {
    std::uint64_t streams = 0, refused = 0, differences = 0, fastDone = 0, fastMisjudged = 0;
};

inline std::string hex(const Vec& v, std::size_t max = 64) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < v.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v[i]);
        s += buf;
    }
    return v.size() > max ? s + "..." : s;
}

inline bool sameMessage(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

// Compares inflateStream with zlib on one stream; returns zlib's result
// (inflate_diff_compare.cpp).
Result compare(Rng& rng, const Vec& stream, const char* kind, Tally& tally);

}  // namespace inflate_diff
