// Differential test of the core's inflateStream against zlib itself.
//
//   inflate_diff [--streams N] [--seed K]
//
// Makes N streams and checks that inflateStream, given each stream cut into
// random pieces and offering rooms of random sizes, gives what zlib's one-shot
// inflation gives (zlib.decompress's loop: inflateInit2(MAX_WBITS), all the
// input, Z_FINISH): the same bytes (also those inflated before a refusal), the
// same code and the same message. The streams:
// - made by zlib's deflate at every level, strategy, window size and memory
//   level, with flushes and parameter changes in between, over random,
//   repetitive, text-like, run-heavy, match-heavy and PNG-like data, empty
//   data too;
// - those truncated, with bits flipped, bytes set, inserted or deleted, and
//   spliced with others, or followed by other bytes;
// - written bit by bit here: blocks with random codes (up to 15-bit codes,
//   incomplete and over-subscribed sets, bad repeats, distances too far back,
//   wrong checksums; now and then the header of the block before again), one
//   stream for each refusal zlib words in its own way (header, block and code
//   checks), and match-heavy and run-heavy ones: matches of every length from
//   each distance up to 34 and some far ones, long runs of 258-byte matches.
// Every unaltered stream made by zlib must also be decoded by the fast
// inflater alone, without falling back to zlib. Exits 0 when all agree;
// prints the first differences otherwise. Built with -lz and the core's files
// by tests/test_core_native.py and by `make diff-inflate`; built with
// -DSIMPLEIMAGE_ZLIB_INFLATE=1 it checks the zlib-only inflateStream.
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"
#include "sample_bytes.hpp"
#include "zlib_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace core = simg::core;

namespace {

using namespace sample;

// ---- data to compress ----

// Scanlines of a small photo-like RGB(A) image, each row filtered with a
// random filter type, as PNG image data is.
Vec pngScanlines(Rng& rng, std::size_t n) {
    const int bpp = chance(rng, 50) ? 3 : 4;
    const std::size_t width = 1 + below(rng, 300), stride = width * bpp;
    const std::size_t height = std::max<std::size_t>(1, n / (stride + 1));
    Vec image(height * stride);
    const int fx = 1 + static_cast<int>(below(rng, 5)), fy = 1 + static_cast<int>(below(rng, 5));
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < stride; ++i)
            image[y * stride + i] =
                static_cast<std::uint8_t>((i / bpp) * fx + y * fy + (i % bpp) * 40 + below(rng, 12));
    Vec out;
    for (std::size_t y = 0; y < height; ++y) {
        const int type = static_cast<int>(below(rng, 5));
        out.push_back(static_cast<std::uint8_t>(type));
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = image[y * stride + i];
            const int a = i >= static_cast<std::size_t>(bpp) ? image[y * stride + i - bpp] : 0;
            const int b = y > 0 ? image[(y - 1) * stride + i] : 0;
            const int c = y > 0 && i >= static_cast<std::size_t>(bpp) ? image[(y - 1) * stride + i - bpp] : 0;
            const int predicted = type == 0   ? 0
                                  : type == 1 ? a
                                  : type == 2 ? b
                                  : type == 3 ? (a + b) / 2
                                              : paeth(a, b, c);
            out.push_back(static_cast<std::uint8_t>(x - predicted));
        }
    }
    return out;
}

Vec someData(Rng& rng) {
    static const std::size_t sizes[] = {0, 1, 64, 4096, 65536, 400000};
    const int tier = static_cast<int>(rng() % 100);
    const int band = tier < 5 ? 0 : tier < 25 ? 1 : tier < 65 ? 2 : tier < 95 ? 3 : 4;
    const std::size_t n = band == 0 ? 0 : sizes[band] + below(rng, sizes[band + 1] - sizes[band]);
    switch (rng() % 8) {
        case 0: return randomBytes(rng, n);
        case 1: return mixedBytes(rng, n);
        case 2: return skewedBytes(rng, n);
        case 3: return Vec(n, static_cast<std::uint8_t>(rng()));
        case 4: return runBytes(rng, n);
        case 5: return matchHeavyBytes(rng, n);
        default: return pngScanlines(rng, n);
    }
}

// ---- streams made by zlib ----

Vec deflateStream(Rng& rng, const Vec& data) {
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    static const int flushes[] = {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
    const int level = static_cast<int>(below(rng, 10));
    const int windowBits = 9 + static_cast<int>(below(rng, 7));
    const int memLevel = 1 + static_cast<int>(below(rng, 9));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategies[below(rng, 5)]) != Z_OK)
        std::exit(2);
    Vec out(deflateBound(&z, data.size()) + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const bool flushing = chance(rng, 20);
    for (std::size_t at = 0; at < data.size() || at == 0;) {
        const std::size_t step = flushing ? std::min(data.size() - at, 1 + below(rng, 5000)) : data.size();
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(step);
        at += step;
        const bool last = at >= data.size();
        if (!last && chance(rng, 30))
            deflateParams(&z, static_cast<int>(below(rng, 10)), strategies[below(rng, 5)]);
        if (z.avail_out < 1024) {  // flushes add a few bytes each
            const std::size_t used = out.size() - z.avail_out;
            out.resize(out.size() * 2);
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
        const int err = deflate(&z, last ? Z_FINISH : flushes[below(rng, 4)]);
        if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) std::exit(2);
        if (last) break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- streams written here ----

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
    void byte(std::uint8_t b) {
        align();
        put(b, 8);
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

std::uint32_t adlerOf(const Vec& data) {
    return static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

void putAdler(BitWriter& w, std::uint32_t adler) {
    w.align();
    for (int shift = 24; shift >= 0; shift -= 8) w.put(adler >> shift & 0xFF, 8);
}

// Canonical codes of a set of code lengths (over-subscribed sets get codes
// too, only some repeat).
std::vector<std::uint32_t> canonical(const std::vector<unsigned>& lengths) {
    unsigned counts[16] = {}, next[16] = {};
    for (unsigned l : lengths) ++counts[l];
    counts[0] = 0;
    for (unsigned l = 1, code = 0; l < 16; ++l) next[l] = code = (code + counts[l - 1]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++ & ((1u << lengths[s]) - 1);
    return codes;
}

// Random code lengths of a complete code with `count` codes over symbols in
// [0, size), none longer than maxLength (the leaves of a random tree; now and
// then a deep, thin one, for long codes). The `required` symbols get codes.
// A single code gets one bit, which leaves the set incomplete.
std::vector<unsigned> randomCode(Rng& rng, std::size_t size, std::size_t count, unsigned maxLength,
                                 const std::vector<unsigned>& required = {}) {
    std::vector<unsigned> depths = {0};
    const bool thin = chance(rng, 30);
    while (depths.size() < count) {
        std::size_t at = below(rng, depths.size());
        if (thin) at = std::max_element(depths.begin(), depths.end()) - depths.begin();
        if (depths[at] >= maxLength) at = std::min_element(depths.begin(), depths.end()) - depths.begin();
        if (depths[at] >= maxLength) break;
        ++depths[at];
        depths.push_back(depths[at]);
    }
    if (depths.size() == 1) depths[0] = 1;
    std::vector<unsigned> symbols;
    for (unsigned s = 0; s < size; ++s)
        if (std::find(required.begin(), required.end(), s) == required.end()) symbols.push_back(s);
    std::shuffle(symbols.begin(), symbols.end(), rng);
    symbols.insert(symbols.begin(), required.begin(), required.end());
    std::shuffle(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(depths.size()), rng);
    std::vector<unsigned> lengths(size, 0);
    for (std::size_t i = 0; i < depths.size() && i < symbols.size(); ++i) lengths[symbols[i]] = depths[i];
    return lengths;
}

// Spoils a complete code: one length shorter (over-subscribed), longer or
// gone (incomplete).
void spoil(Rng& rng, std::vector<unsigned>& lengths) {
    std::vector<std::size_t> used;
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) used.push_back(s);
    if (used.empty()) return;
    unsigned& l = lengths[used[below(rng, used.size())]];
    switch (rng() % 3) {
        case 0: l = l > 1 ? l - 1 : 2; break;
        case 1: l = l < 15 ? l + 1 : 14; break;
        default: l = 0;
    }
}

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr unsigned kLengthsOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Writes a stream by hand: header, blocks, checksum. With a fault rate above
// zero, each step may go wrong in one of the ways zlib refuses (or accepts in
// its own way); `out` follows what the blocks inflate to.
class StreamWriter {
public:
    StreamWriter(Rng& rng, int faultRate) : rng_(rng), faultRate_(faultRate) {}

    Vec write() {
        header();
        const int blocks = 1 + static_cast<int>(below(rng_, 4));
        for (int i = 0; i < blocks; ++i) {
            const bool last = i == blocks - 1 && !fault();
            const int kind = static_cast<int>(rng_() % 100);
            if (fault() && chance(rng_, 20)) {
                w_.put(last, 1);
                w_.put(3, 2);  // no such block type
            } else if (kind < 15) {
                stored(last);
            } else if (kind < 40) {
                fixed(last);
            } else {
                dynamic(last);
            }
        }
        putAdler(w_, fault() ? adlerOf(out_) ^ (1u << below(rng_, 32)) : adlerOf(out_));
        Vec stream = w_.bytes();
        if (chance(rng_, 10)) {
            const Vec tail = randomBytes(rng_, below(rng_, 20));
            stream.insert(stream.end(), tail.begin(), tail.end());
        }
        return stream;
    }

private:
    bool fault() { return faultRate_ > 0 && chance(rng_, faultRate_); }

    void header() {
        unsigned cmf = 8 | static_cast<unsigned>(below(rng_, 8)) << 4,
                 flg = static_cast<unsigned>(below(rng_, 4)) << 6;
        if (fault()) cmf = static_cast<unsigned>(rng_() & 0xFF);
        if (fault()) flg |= 0x20;
        flg |= (31 - (cmf << 8 | flg) % 31) % 31;
        if (fault()) flg ^= 1u << below(rng_, 5);
        w_.put(cmf, 8);
        w_.put(flg & 0xFF, 8);
        if (flg & 0x20) w_.put(static_cast<std::uint32_t>(rng_()), 32);
    }

    void stored(bool last) {
        w_.put(last, 1);
        w_.put(0, 2);
        const std::size_t length = chance(rng_, 5) ? 65535 - below(rng_, 3) : below(rng_, 3000);
        w_.align();
        w_.put(static_cast<std::uint32_t>(length), 16);
        w_.put(static_cast<std::uint32_t>(fault() ? length ^ (1u << below(rng_, 16)) : ~length & 0xFFFF), 16);
        for (std::size_t i = 0; i < length; ++i) {
            const auto b = static_cast<std::uint8_t>(rng_() % 7);
            w_.put(b, 8);
            out_.push_back(b);
        }
    }

    void fixed(bool last) {
        w_.put(last, 1);
        w_.put(1, 2);
        std::vector<unsigned> lit(288, 8), dist(32, 5);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        symbols(lit, dist, 288, 32);
    }

    void dynamic(bool last) {
        w_.put(last, 1);
        w_.put(2, 2);
        std::size_t litCount = 257 + below(rng_, 30), distCount = 1 + below(rng_, 30);
        std::vector<unsigned> lit = randomCode(rng_, litCount, 1 + below(rng_, litCount), 15, {256});
        std::vector<unsigned> dist;
        switch (rng_() % 8) {
            case 0: dist.assign(distCount, 0); break;                  // no distance codes: zlib takes that
            case 1: dist = randomCode(rng_, distCount, 1, 15); break;  // one one-bit code: so does zlib
            default: dist = randomCode(rng_, distCount, 1 + below(rng_, distCount), 15);
        }
        if (!lastLit_.empty() && chance(rng_, 40)) {  // the header of the last dynamic block again
            lit = lastLit_;
            dist = lastDist_;
            if (chance(rng_, 20)) dist.push_back(0);  // the same codes, one distance count more
            litCount = lit.size();
            distCount = std::min<std::size_t>(dist.size(), 30);
            dist.resize(distCount);
        }
        lastLit_ = lit;
        lastDist_ = dist;
        if (fault()) spoil(rng_, lit);
        if (fault()) spoil(rng_, dist);
        if (fault()) lit[256] = 0;
        std::vector<unsigned> all(lit);
        all.insert(all.end(), dist.begin(), dist.end());
        codeLengths(all, litCount, distCount);
        symbols(lit, dist, litCount, distCount);
    }

    // The code lengths, run-length coded, and the code of that coding first.
    void codeLengths(const std::vector<unsigned>& all, std::size_t litCount, std::size_t distCount) {
        struct Step {
            unsigned symbol, extra, extraBits;
        };
        std::vector<Step> steps;
        if (fault()) steps.push_back({16, 0, 2});  // a repeat with nothing before it
        for (std::size_t i = 0; i < all.size();) {
            std::size_t run = 1;
            while (i + run < all.size() && all[i + run] == all[i]) ++run;
            if (all[i] == 0 && run >= 3 && chance(rng_, 80)) {
                const std::size_t n = std::min<std::size_t>(run, 138);
                if (n >= 11 && chance(rng_, 70)) {
                    steps.push_back({18, static_cast<unsigned>(n - 11), 7});
                } else {
                    steps.push_back({17, static_cast<unsigned>(std::min<std::size_t>(n, 10) - 3), 3});
                }
                i += steps.back().symbol == 18 ? n : std::min<std::size_t>(n, 10);
            } else if (i > 0 && all[i] == all[i - 1] && run >= 3 && chance(rng_, 70)) {
                const std::size_t n = std::min<std::size_t>(run, 6);
                steps.push_back({16, static_cast<unsigned>(n - 3), 2});
                i += n;
            } else {
                steps.push_back({all[i], 0, 0});
                ++i;
            }
        }
        if (fault()) steps.push_back({18, static_cast<unsigned>(below(rng_, 128)), 7});  // past the end
        std::vector<unsigned> used;
        for (const Step& s : steps)
            if (std::find(used.begin(), used.end(), s.symbol) == used.end()) used.push_back(s.symbol);
        const std::size_t codes = std::clamp<std::size_t>(used.size() + below(rng_, 3), fault() ? 1 : 2, 19);
        std::vector<unsigned> lengths = randomCode(rng_, 19, codes, 7, used);
        if (fault()) spoil(rng_, lengths);
        if (fault()) std::fill(lengths.begin(), lengths.end(), 0);
        std::size_t written = 19;
        while (written > 4 && lengths[kLengthsOrder[written - 1]] == 0) --written;
        written = std::min<std::size_t>(19, written + below(rng_, 2));
        std::size_t declaredLit = litCount, declaredDist = distCount;
        if (fault()) (chance(rng_, 50) ? declaredLit : declaredDist) += 1 + below(rng_, 2);  // misaligned
        if (fault()) declaredLit = 287 + below(rng_, 2);  // too many symbols
        if (fault()) declaredDist = 31 + below(rng_, 2);
        w_.put(static_cast<std::uint32_t>(declaredLit - 257), 5);
        w_.put(static_cast<std::uint32_t>(declaredDist - 1), 5);
        w_.put(static_cast<std::uint32_t>(written - 4), 4);
        for (std::size_t i = 0; i < written; ++i) w_.put(lengths[kLengthsOrder[i]], 3);
        const std::vector<std::uint32_t> lengthCodes = canonical(lengths);
        for (const Step& s : steps) {
            w_.code(lengthCodes[s.symbol], lengths[s.symbol]);
            w_.put(s.extra, s.extraBits);
        }
    }

    // Random literals and matches, then the end of the block.
    void symbols(const std::vector<unsigned>& lit, const std::vector<unsigned>& dist, std::size_t litCount,
                 std::size_t distCount) {
        const std::vector<std::uint32_t> litCodes = canonical(lit), distCodes = canonical(dist);
        std::vector<unsigned> literals, lengths, distances;
        for (unsigned s = 0; s < litCount; ++s) {
            if (s == 256 || (!lit[s] && !fault()) || (s >= 286 && !fault())) continue;
            (s < 256 ? literals : lengths).push_back(s);
        }
        for (unsigned s = 0; s < distCount; ++s)
            if ((dist[s] && s < 30) || fault()) distances.push_back(s);
        const std::size_t count = chance(rng_, 10) ? below(rng_, 20000) : below(rng_, 400);
        for (std::size_t i = 0; i < count; ++i) {
            if (!lengths.empty() && !distances.empty() && !out_.empty() && chance(rng_, 40)) {
                if (!match(lit, litCodes, lengths, dist, distCodes, distances)) return;
            } else if (!literals.empty()) {
                const unsigned s = literals[below(rng_, literals.size())];
                w_.code(litCodes[s], lit[s]);
                out_.push_back(static_cast<std::uint8_t>(s));
            }
        }
        if (!fault()) w_.code(litCodes[256], lit[256]);
    }

    // One match whose distance reaches no further back than the output, but
    // now and then one that does. False when its codes are missing.
    bool match(const std::vector<unsigned>& lit, const std::vector<std::uint32_t>& litCodes,
               const std::vector<unsigned>& lengths, const std::vector<unsigned>& dist,
               const std::vector<std::uint32_t>& distCodes, const std::vector<unsigned>& distances) {
        const unsigned ls = lengths[below(rng_, lengths.size())];
        if (ls >= 286) {  // no length of its own: an invalid code
            w_.code(litCodes[ls], lit[ls]);
            return false;
        }
        const unsigned lengthExtra = static_cast<unsigned>(below(rng_, 1u << kLengthExtra[ls - 257]));
        const std::size_t length = kLengthBase[ls - 257] + lengthExtra;
        const bool tooFar = fault();
        std::vector<unsigned> fitting;
        for (unsigned d : distances)
            if (d >= 30 || kDistBase[d] <= out_.size() || tooFar) fitting.push_back(d);
        if (fitting.empty()) return true;
        unsigned ds = fitting[below(rng_, fitting.size())];
        const std::size_t justTooFar = out_.size() + 1;  // now and then exactly one byte too far
        if (tooFar && justTooFar <= 32768 && chance(rng_, 50)) {
            unsigned exact = 29;
            while (kDistBase[exact] > justTooFar) --exact;
            if (std::find(fitting.begin(), fitting.end(), exact) != fitting.end()) ds = exact;
        }
        w_.code(litCodes[ls], lit[ls]);
        w_.put(lengthExtra, kLengthExtra[ls - 257]);
        w_.code(distCodes[ds], dist[ds]);
        if (ds >= 30) return false;
        const std::size_t reach =
            tooFar ? (std::size_t{1} << kDistExtra[ds])
                   : std::min<std::size_t>(out_.size() - kDistBase[ds] + 1, std::size_t{1} << kDistExtra[ds]);
        unsigned distExtra = static_cast<unsigned>(below(rng_, reach));
        if (tooFar && kDistBase[ds] <= justTooFar && justTooFar - kDistBase[ds] < (1u << kDistExtra[ds]) &&
            chance(rng_, 50))
            distExtra = static_cast<unsigned>(justTooFar - kDistBase[ds]);
        w_.put(distExtra, kDistExtra[ds]);
        const std::size_t distance = kDistBase[ds] + distExtra;
        if (distance > out_.size()) return false;
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint8_t b = out_[out_.size() - distance];
            out_.push_back(b);
        }
        return true;
    }

    Rng& rng_;
    int faultRate_;
    BitWriter w_;
    Vec out_;
    std::vector<unsigned> lastLit_, lastDist_;  // the last dynamic block's code lengths
};

// ---- the hand-written streams of each refusal ----

// A stream of the given bits after a zlib header (0x78 0x9C).
template <typename Body>
Vec craft(Body body) {
    BitWriter w;
    w.put(0x78, 8);
    w.put(0x9C, 8);
    body(w);
    return w.bytes();
}

// A dynamic block header: the code length code given by lengthsLengths (in
// symbol order), then `steps` (symbol, extra, extra bits) coded with it.
void dynamicHeader(BitWriter& w, bool last, unsigned litCount, unsigned distCount,
                   const std::vector<unsigned>& lengthsLengths,
                   const std::vector<std::array<unsigned, 3>>& steps) {
    w.put(last, 1);
    w.put(2, 2);
    w.put(litCount - 257, 5);
    w.put(distCount - 1, 5);
    w.put(15, 4);
    for (unsigned i = 0; i < 19; ++i) w.put(lengthsLengths[kLengthsOrder[i]], 3);
    const std::vector<std::uint32_t> codes = canonical(lengthsLengths);
    for (const auto& [symbol, extra, bits] : steps) {
        w.code(codes[symbol], lengthsLengths[symbol]);
        w.put(extra, bits);
    }
}

// A complete code for the code lengths: 4 bits for 0-12, 5 for 13-18.
std::vector<unsigned> flatLengthsCode() {
    std::vector<unsigned> l(19, 4);
    std::fill(l.begin() + 13, l.end(), 5);
    return l;
}

// Steps that give `lengths` one by one, zeros through 18s.
std::vector<std::array<unsigned, 3>> lengthSteps(const std::vector<unsigned>& lengths) {
    std::vector<std::array<unsigned, 3>> steps;
    for (std::size_t i = 0; i < lengths.size();) {
        std::size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) ++run;
        if (run >= 11) {
            steps.push_back({18, static_cast<unsigned>(run - 11), 7});
            i += run;
        } else {
            steps.push_back({lengths[i], 0, 0});
            ++i;
        }
    }
    return steps;
}

// A dynamic block with these literal/length and distance code lengths,
// coding `symbols` (literal/length symbol, its extra bits, distance symbol,
// its extra bits; a distance symbol of -1 for none).
void dynamicBlock(BitWriter& w, bool last, const std::vector<unsigned>& lit,
                  const std::vector<unsigned>& dist, const std::vector<std::array<int, 4>>& symbols) {
    std::vector<unsigned> all(lit);
    all.insert(all.end(), dist.begin(), dist.end());
    dynamicHeader(w, last, static_cast<unsigned>(lit.size()), static_cast<unsigned>(dist.size()),
                  flatLengthsCode(), lengthSteps(all));
    const std::vector<std::uint32_t> litCodes = canonical(lit), distCodes = canonical(dist);
    for (const auto& [ls, lx, ds, dx] : symbols) {
        w.code(litCodes[ls], lit[ls]);
        if (ls > 256 && ls < 286) w.put(lx, kLengthExtra[ls - 257]);
        if (ds >= 0) {
            w.code(distCodes[ds], dist[ds]);
            if (ds < 30) w.put(dx, kDistExtra[ds]);
        }
    }
}

// Literal/length lengths: 'a' (97) and the end of block with 1 bit each, or
// as given.
std::vector<unsigned> litLengths(std::initializer_list<std::pair<unsigned, unsigned>> codes) {
    std::vector<unsigned> l(257, 0);
    for (auto [symbol, length] : codes) {
        if (symbol >= l.size()) l.resize(symbol + 1, 0);
        l[symbol] = length;
    }
    return l;
}

// Fixed-code block symbols.
void fixedSymbol(BitWriter& w, unsigned symbol) {
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xC0 + symbol - 280, 8);
}

// Ends a crafted stream of fixed-code blocks: 64 literals (input enough for
// the fast loop to meet what came before them), the end of block, and the
// Adler-32 of all the data.
void endWithLiterals(BitWriter& w, Vec& data) {
    for (int k = 0; k < 64; ++k) {
        fixedSymbol(w, 7);
        data.push_back(7);
    }
    fixedSymbol(w, 256);
    putAdler(w, adlerOf(data));
}

// A complete block of 'a' and the end of block, with these code lengths for
// the rest of the literal/length symbols, and this one-code distance set.
Vec blockWith(std::vector<unsigned> lit, unsigned distCount) {
    std::vector<unsigned> dist(distCount, 0);
    dist[0] = 1;
    return craft([&](BitWriter& w) {
        dynamicBlock(w, true, lit, dist, {{97, 0, -1, 0}, {256, 0, -1, 0}});
        putAdler(w, adlerOf({'a'}));
    });
}

// Lengths 2, 3, ..., 15, 15 for 'a', then symbols from 98 on; the end of
// block 1 bit: a complete code with codes of every length.
std::vector<unsigned> deepLengths() {
    std::vector<unsigned> lit(257, 0);
    lit[256] = 1;
    lit[97] = 2;
    for (unsigned l = 3; l <= 15; ++l) lit[95 + l] = l;
    lit[111] = 15;
    return lit;
}

// A match in a fixed-code block.
void fixedMatch(BitWriter& w, unsigned length, unsigned distance) {
    unsigned ls = 28;
    while (kLengthBase[ls] > length) --ls;
    fixedSymbol(w, 257 + ls);
    w.put(length - kLengthBase[ls], kLengthExtra[ls]);
    unsigned ds = 29;
    while (kDistBase[ds] > distance) --ds;
    w.code(ds, 5);
    w.put(distance - kDistBase[ds], kDistExtra[ds]);
}

// Matches of every length that a copy in wide steps treats apart (below,
// at and above 16, 32 and 64 bytes, up to 258), from distances 1 to 34 and a
// few far ones, back to back and with literals between; runs of 258 bytes
// over several output chunks; dynamic blocks that repeat the header before.
template <typename Add>
void matchCrafted(Add add) {
    static std::deque<std::string> names;
    static const unsigned distances[] = {1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,   12,
                                         13, 14, 15, 16, 17, 18,  19,  20,  21,   22,   23,   24,
                                         25, 26, 27, 28, 29, 30,  31,  32,  33,   34,   47,   48,
                                         63, 64, 65, 96, 97, 255, 256, 300, 7680, 7681, 32768};
    static const unsigned lengths[] = {3,  4,  5,  8,  15, 16, 17,  22,  30,  31,  32,  33,
                                       34, 47, 48, 63, 64, 65, 100, 127, 128, 129, 257, 258};
    for (const unsigned d : distances) {
        Vec data;
        const Vec stream = craft([&](BitWriter& w) {
            w.put(3, 3);
            for (unsigned i = 0; i < d; ++i) {
                const auto b = static_cast<std::uint8_t>((i * 37 + 11) % 251);
                fixedSymbol(w, b);
                data.push_back(b);
            }
            for (int pass = 0; pass < 2; ++pass) {
                for (const unsigned length : lengths) {
                    fixedMatch(w, length, d);
                    for (unsigned k = 0; k < length; ++k) data.push_back(data[data.size() - d]);
                    if (pass == 1) {  // a literal between matches shifts the pattern
                        fixedSymbol(w, 250);
                        data.push_back(250);
                    }
                }
            }
            endWithLiterals(w, data);
        });
        names.push_back("matches of every length from distance " + std::to_string(d));
        add(names.back().c_str(), stream, Z_OK, nullptr);
    }
    for (const unsigned period : {1u, 3u, 4u, 7u, 15u}) {
        Vec data;
        const Vec stream = craft([&](BitWriter& w) {
            w.put(3, 3);
            for (unsigned i = 0; i < period; ++i) {
                fixedSymbol(w, 40 + i);
                data.push_back(static_cast<std::uint8_t>(40 + i));
            }
            for (int i = 0; i < 2500; ++i) {  // 645,000 bytes: several chunks of output
                fixedMatch(w, 258, period);
                for (int k = 0; k < 258; ++k) data.push_back(data[data.size() - period]);
            }
            endWithLiterals(w, data);
        });
        names.push_back("a run of 258-byte matches from distance " + std::to_string(period));
        add(names.back().c_str(), stream, Z_OK, nullptr);
    }
    // Dynamic blocks with one header: 'a' and matches of 3 from distance 1.
    const std::vector<unsigned> lit = litLengths({{97, 1}, {256, 2}, {257, 2}});
    for (const bool moreDistances : {false, true}) {
        const std::vector<unsigned> second =
            moreDistances ? std::vector<unsigned>{1, 0} : std::vector<unsigned>{1};
        Vec data;
        const Vec stream = craft([&](BitWriter& w) {
            dynamicBlock(w, false, lit, {1}, {{97, 0, -1, 0}, {257, 0, 0, 0}, {256, 0, -1, 0}});
            dynamicBlock(w, false, lit, second, {{257, 0, 0, 0}, {97, 0, -1, 0}, {256, 0, -1, 0}});
            dynamicBlock(w, true, lit, {1}, {{97, 0, -1, 0}, {257, 0, 0, 0}, {256, 0, -1, 0}});
            data.assign(12, 'a');
            putAdler(w, adlerOf(data));
        });
        add(moreDistances ? "three dynamic blocks, the second with one distance count more"
                          : "three dynamic blocks with one header",
            stream, Z_OK, nullptr);
    }
}

template <typename Add>
void moreCrafted(Add add) {
    // Refusals of otherwise complete streams: a decoder that let them pass
    // would finish where zlib refuses.
    std::vector<unsigned> lit287 = deepLengths();
    lit287.resize(287, 0);
    lit287[286] = lit287[111];
    lit287[111] = 0;
    add("287 literal/length codes, complete otherwise", blockWith(lit287, 1), Z_DATA_ERROR,
        "too many length or distance symbols");
    add("31 distance codes, complete otherwise", blockWith(deepLengths(), 31), Z_DATA_ERROR,
        "too many length or distance symbols");
    add("codes of every length", blockWith(deepLengths(), 1), Z_OK, nullptr);
    std::vector<unsigned> over = deepLengths();
    over[112] = 15;  // one 15-bit code too many
    add("literal/length set over-subscribed by one 15-bit code", blockWith(over, 1), Z_DATA_ERROR,
        "invalid literal/lengths set");
    // 'a' and the end of block with 1 bit each, one distance code, then a
    // zero run that ends one length past the last.
    const auto oneTooMany = craft([](BitWriter& w) {
        dynamicHeader(
            w, true, 257, 3, flatLengthsCode(),
            {{18, 86, 7}, {1, 0, 0}, {18, 127, 7}, {17, 7, 3}, {17, 7, 3}, {1, 0, 0}, {1, 0, 0}, {17, 0, 3}});
        w.code(0, 1);
        w.code(1, 1);
        putAdler(w, adlerOf({'a'}));
    });
    add("repeat one past the end", oneTooMany, Z_DATA_ERROR, "invalid bit length repeat");
}

struct Crafted {
    const char* name;
    Vec stream;
    int code;             // what zlib must say, found by experiment
    const char* message;  // null: none
};

std::vector<Crafted> craftedStreams() {
    std::vector<Crafted> out;
    const auto add = [&](const char* name, Vec stream, int code, const char* message) {
        out.push_back({name, std::move(stream), code, message});
    };
    const auto fixedThen = [](std::initializer_list<unsigned> symbols, bool end) {
        return craft([&](BitWriter& w) {
            w.put(1, 1);
            w.put(1, 2);
            for (unsigned s : symbols) fixedSymbol(w, s);
            if (end) fixedSymbol(w, 256);
        });
    };
    const Vec empty = craft([](BitWriter& w) {
        w.put(1, 1);
        w.put(1, 2);
        fixedSymbol(w, 256);
        putAdler(w, 1);
    });
    add("empty fixed block", empty, Z_OK, nullptr);
    add("no input", {}, Z_BUF_ERROR, "incomplete or truncated stream");
    add("header only", {0x78, 0x9C}, Z_BUF_ERROR, "incomplete or truncated stream");
    add("header check", {0x78, 0x9D, 0x03, 0x00, 0, 0, 0, 1}, Z_DATA_ERROR, "incorrect header check");
    add("compression method", {0x77, 0x85, 0x03, 0x00}, Z_DATA_ERROR, "unknown compression method");
    // These two would be complete streams but for the header.
    add("window size", {0x88, 0x98, 0x03, 0x00, 0, 0, 0, 1}, Z_DATA_ERROR, "invalid window size");
    add("preset dictionary", {0x78, 0xBB, 0x03, 0x00, 0, 0, 0, 1}, Z_NEED_DICT, nullptr);
    add("preset dictionary, truncated", {0x78, 0xBB, 0, 0}, Z_BUF_ERROR, "incomplete or truncated stream");
    {
        // A header that declares a 256-byte window (CINFO 0), then a
        // distance of 1000: zlib inflates it all the same.
        Vec small = craft([](BitWriter& w) {
            w.put(3, 3);
            Vec data;
            for (int i = 0; i < 1200; ++i) {
                fixedSymbol(w, static_cast<unsigned>(i * 7 % 251));
                data.push_back(static_cast<std::uint8_t>(i * 7 % 251));
            }
            fixedSymbol(w, 284);  // length 227 + 4 = 231
            w.put(4, 5);
            w.code(19, 5);  // distance 769 + 231 = 1000
            w.put(231, 8);
            for (int i = 0; i < 231; ++i) data.push_back(data[data.size() - 1000]);
            fixedSymbol(w, 256);
            putAdler(w, adlerOf(data));
        });
        small[0] = 0x08;
        small[1] = static_cast<std::uint8_t>(0x80 | (31 - (0x0880 % 31)) % 31);
        add("small window, far distance", small, Z_OK, nullptr);
    }
    add("block type 3", craft([](BitWriter& w) { w.put(7, 3); }), Z_DATA_ERROR, "invalid block type");
    add("stored lengths", craft([](BitWriter& w) {
            w.put(1, 3);
            w.align();
            w.put(5, 16);
            w.put(0xFFFB, 16);
        }),
        Z_DATA_ERROR, "invalid stored block lengths");
    add("287 literal/length codes",
        craft([](BitWriter& w) { dynamicHeader(w, true, 287, 1, flatLengthsCode(), {}); }), Z_DATA_ERROR,
        "too many length or distance symbols");
    add("31 distance codes",
        craft([](BitWriter& w) { dynamicHeader(w, true, 257, 31, flatLengthsCode(), {}); }), Z_DATA_ERROR,
        "too many length or distance symbols");
    {
        std::vector<unsigned> over = flatLengthsCode(), incomplete = flatLengthsCode(), single(19, 0),
                              none(19, 0);
        over[2] = 3;
        incomplete[2] = 6;
        single[1] = 1;
        const auto lengthsCase = [&](const char* name, const std::vector<unsigned>& lengths) {
            add(name, craft([&](BitWriter& w) { dynamicHeader(w, true, 257, 1, lengths, {}); }), Z_DATA_ERROR,
                "invalid code lengths set");
        };
        lengthsCase("code length code over-subscribed", over);
        lengthsCase("code length code incomplete", incomplete);
        lengthsCase("code length code of one code", single);
        // No code length codes at all: zlib reads a zero length from every
        // bit and finds no end-of-block code.
        add("code length code empty", craft([&](BitWriter& w) {
                dynamicHeader(w, true, 257, 1, none, {});
                w.put(0, 258);
            }),
            Z_DATA_ERROR, "invalid code -- missing end-of-block");
        add("code length code empty, truncated",
            craft([&](BitWriter& w) { dynamicHeader(w, true, 257, 1, none, {}); }), Z_BUF_ERROR,
            "incomplete or truncated stream");
    }
    add("repeat first", craft([](BitWriter& w) {
            dynamicHeader(w, true, 257, 1, flatLengthsCode(), {{16, 0, 2}});
        }),
        Z_DATA_ERROR, "invalid bit length repeat");
    add("repeat past the end", craft([](BitWriter& w) {
            dynamicHeader(w, true, 257, 1, flatLengthsCode(), {{18, 127, 7}, {18, 127, 7}, {18, 0, 7}});
        }),
        Z_DATA_ERROR, "invalid bit length repeat");
    add("previous repeated past the end", craft([](BitWriter& w) {
            dynamicHeader(w, true, 257, 1, flatLengthsCode(),
                          {{18, 127, 7}, {18, 104, 7}, {1, 0, 0}, {16, 3, 2}});
        }),
        Z_DATA_ERROR, "invalid bit length repeat");
    add("no end of block", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{97, 1}, {98, 1}}), {1}, {});
        }),
        Z_DATA_ERROR, "invalid code -- missing end-of-block");
    add("literal/length set over-subscribed", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{97, 1}, {98, 1}, {256, 1}}), {1}, {});
        }),
        Z_DATA_ERROR, "invalid literal/lengths set");
    add("literal/length set incomplete", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{97, 1}, {256, 2}}), {1}, {});
        }),
        Z_DATA_ERROR, "invalid literal/lengths set");
    add("literal/length set of one 2-bit code", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{256, 2}}), {1}, {});
        }),
        Z_DATA_ERROR, "invalid literal/lengths set");
    add("literal/length set of one 1-bit code", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{256, 1}}), {1}, {{256, 0, -1, 0}});
            putAdler(w, 1);
        }),
        Z_OK, nullptr);
    add("literal/length set of one 1-bit code, other bit", craft([](BitWriter& w) {
            dynamicBlock(w, true, litLengths({{256, 1}}), {1}, {});
            w.put(1, 1);
        }),
        Z_DATA_ERROR, "invalid literal/length code");
    const std::vector<unsigned> aEnd = litLengths({{97, 1}, {256, 2}, {257, 2}});
    add("distance set over-subscribed", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {1, 1, 1}, {});
        }),
        Z_DATA_ERROR, "invalid distances set");
    add("distance set incomplete", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {2, 1}, {});
        }),
        Z_DATA_ERROR, "invalid distances set");
    add("distance set of one 2-bit code", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {0, 2}, {});
        }),
        Z_DATA_ERROR, "invalid distances set");
    add("distance set of one 1-bit code", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {1}, {{97, 0, -1, 0}, {257, 0, 0, 0}, {256, 0, -1, 0}});
            putAdler(w, adlerOf({'a', 'a', 'a', 'a'}));
        }),
        Z_OK, nullptr);
    add("distance set of one 1-bit code, other bit", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {1}, {{97, 0, -1, 0}, {257, 0, -1, 0}});
            w.put(1, 1);
        }),
        Z_DATA_ERROR, "invalid distance code");
    add("distance set empty", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {0}, {{97, 0, -1, 0}, {256, 0, -1, 0}});
            putAdler(w, adlerOf({'a'}));
        }),
        Z_OK, nullptr);
    add("distance set empty, used", craft([&](BitWriter& w) {
            dynamicBlock(w, true, aEnd, {0}, {{97, 0, -1, 0}, {257, 0, -1, 0}});
            w.put(0, 8);
        }),
        Z_DATA_ERROR, "invalid distance code");
    add("literal/length code 286", fixedThen({97, 286}, true), Z_DATA_ERROR, "invalid literal/length code");
    add("literal/length code 287", fixedThen({287}, true), Z_DATA_ERROR, "invalid literal/length code");
    for (unsigned d : {30u, 31u}) {
        add(d == 30 ? "distance code 30" : "distance code 31", craft([&](BitWriter& w) {
                w.put(3, 3);  // last, fixed codes
                fixedSymbol(w, 97);
                fixedSymbol(w, 257);
                w.code(d, 5);
                w.put(0, 16);
            }),
            Z_DATA_ERROR, "invalid distance code");
    }
    // Distances of n and n + 1 after n bytes; 32768 after 32767 bytes.
    const std::pair<unsigned, unsigned> reaches[] = {{1, 1},     {1, 2},     {5, 5},         {5, 6},
                                                     {300, 300}, {300, 301}, {32767, 32768}, {32768, 32768}};
    for (const auto& [n, distance] : reaches) {
        {
            Vec data;
            Vec stream = craft([&](BitWriter& w) {
                w.put(3, 3);
                for (unsigned i = 0; i < n; ++i) {
                    fixedSymbol(w, i % 200);
                    data.push_back(static_cast<std::uint8_t>(i % 200));
                }
                fixedSymbol(w, 257);
                unsigned ds = 29;
                while (kDistBase[ds] > distance) --ds;
                w.code(ds, 5);
                w.put(distance - kDistBase[ds], kDistExtra[ds]);
                for (int k = 0; k < 3 && distance <= data.size(); ++k)
                    data.push_back(data[data.size() - distance]);
                endWithLiterals(w, data);
            });
            const bool far = distance > n;
            add(far ? "distance too far back" : "distance as far back as the output", stream,
                far ? Z_DATA_ERROR : Z_OK, far ? "invalid distance too far back" : nullptr);
        }
    }
    moreCrafted(add);
    matchCrafted(add);
    Vec wrongCheck = empty;
    wrongCheck.back() ^= 1;
    add("data check", wrongCheck, Z_DATA_ERROR, "incorrect data check");
    Vec withTail = empty;
    withTail.insert(withTail.end(), {1, 2, 3});
    add("bytes after the end", withTail, Z_OK, nullptr);
    return out;
}

// ---- the comparison ----

using Result = ZlibResult;

// Keeps what it is given, offering rooms of one set size or of random sizes.
// One that may work later copies the bytes it takes as late as it may: at
// the kTurnBuffers-th turn after it took them, or when it settles (so the
// inflater must keep them until then).
class RecordingSink final : public core::InflateSink {
public:
    enum Later { Never, FromTheStart, FromTheSecondAsk, MayButDoesNot };
    RecordingSink(Rng& rng, std::size_t roomSize, Later later = Never, std::size_t expected = 0)
        : rng_(rng), roomSize_(roomSize), later_(later), expected_(expected) {}

    bool mayWorkLater() const override { return later_ != Never; }
    bool worksLater() override {
        return later_ == FromTheStart || (later_ == FromTheSecondAsk && ++asked_ > 1);
    }
    std::size_t expectedSize() const override { return expected_; }
    void take(std::span<const core::Byte> bytes) override {
        if (later_ == Never) return InflateSink::take(bytes);
        recent_.push_back(bytes);
    }
    void turn() override {
        turns_.push_back(std::move(recent_));
        recent_.clear();
        for (; turns_.size() > core::kTurnBuffers - 1; turns_.pop_front()) keep(turns_.front());
    }
    void settle() override {
        for (; !turns_.empty(); turns_.pop_front()) keep(turns_.front());
        keep(recent_);
    }

    std::span<core::Byte> room() override {
        if (later_ != Never) settle();
        if (offered_) failed = true;
        offered_ = true;
        room_.resize(roomSize_ ? roomSize_ : 1 + below(rng_, chance(rng_, 50) ? 8 : 70000));
        return room_;
    }

    void filled(std::size_t count) override {
        if (!offered_ || count > room_.size()) failed = true;
        offered_ = false;
        out.insert(out.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    Vec out;
    bool failed = false;

private:
    void keep(std::vector<std::span<const core::Byte>>& taken) {
        for (const auto bytes : taken) out.insert(out.end(), bytes.begin(), bytes.end());
        taken.clear();
    }

    Rng& rng_;
    std::size_t roomSize_;
    const Later later_;
    const std::size_t expected_;
    int asked_ = 0;
    Vec room_;
    bool offered_ = false;
    using Taken = std::vector<std::span<const core::Byte>>;
    std::deque<Taken> turns_;  // taken between turns, oldest first
    Taken recent_;             // since the last turn
};

// The stream cut into random pieces, some of them empty.
std::vector<core::ByteSpan> cutUp(Rng& rng, const Vec& stream) {
    std::vector<core::ByteSpan> pieces;
    const std::size_t count = chance(rng, 30) ? 1 : 1 + below(rng, chance(rng, 10) ? 200 : 8);
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t left = stream.size() - at;
        const std::size_t size = chance(rng, 20) ? below(rng, 4) : below(rng, left / (count - i) * 2 + 1);
        pieces.emplace_back(stream.data() + at, std::min(size, left));
        at += pieces.back().size();
    }
    pieces.emplace_back(stream.data() + at, stream.size() - at);
    return pieces;
}

struct Tally {
    std::uint64_t streams = 0, refused = 0, differences = 0, fastDone = 0, fastMisjudged = 0;
};

std::string hex(const Vec& v, std::size_t max = 64) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < v.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v[i]);
        s += buf;
    }
    return v.size() > max ? s + "..." : s;
}

bool sameMessage(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

// Compares inflateStream with zlib on one stream; returns zlib's result.
Result compare(Rng& rng, const Vec& stream, const char* kind, Tally& tally) {
    static const std::size_t roomSizes[] = {0, 1, 2, 3, 7, 255, 4096, 65536, 1 << 20};
    const Result expected = zlibInflate(stream);
    // The sink may expect nothing in particular, the bytes zlib inflates, or
    // a few more or fewer.
    const std::size_t inflated = expected.out.size();
    const std::size_t expectations[] = {0, inflated, inflated + 1, inflated / 2,
                                        inflated + below(rng, 100000)};
    RecordingSink sink(rng, roomSizes[below(rng, 9)], static_cast<RecordingSink::Later>(below(rng, 4)),
                       expectations[below(rng, 5)]);
    const std::vector<core::ByteSpan> pieces = cutUp(rng, stream);
    std::int64_t total = -1;
    core::Outcome o;
    if (chance(rng, 50)) {
        ArrivingCopies input(pieces, chance(rng, 20) ? below(rng, pieces.size() + 1) : SIZE_MAX);
        o = core::inflateStream(input, sink, &total);
    } else {
        o = core::inflateStream(pieces, sink, &total);
    }
    const int code = o.status == core::Status::ZlibError ? static_cast<int>(o.first) : o.ok() ? Z_OK : 1000;
    ++tally.streams;
    tally.refused += expected.code != Z_OK;
    std::string why;
    if (sink.failed) why = "the sink was misused";
    if (code != expected.code) why = "code " + std::to_string(code) + " != " + std::to_string(expected.code);
    if (!sameMessage(o.detail, expected.message))
        why = std::string("message '") + (o.detail ? o.detail : "(none)") + "' != '" +
              (expected.message ? expected.message : "(none)") + "'";
    if (sink.out != expected.out)
        why =
            "bytes differ: " + std::to_string(sink.out.size()) + " != " + std::to_string(expected.out.size());
    if (total != static_cast<std::int64_t>(sink.out.size())) why = "total " + std::to_string(total);
    if (!o.ok() && (!o.context || std::strcmp(o.context, "while decompressing data") != 0)) why = "context";
#if !SIMPLEIMAGE_ZLIB_INFLATE
    // The fast inflater alone finishes exactly the streams zlib accepts.
    RecordingSink whole(rng, 1 << 20);
    const core::ByteSpan all(stream.data(), stream.size());
    std::int64_t delivered = 0;
    const bool done = core::inflateFast({&all, 1}, whole, &delivered) == core::FastInflate::Done;
    tally.fastDone += done;
    if (done != (expected.code == Z_OK)) {
        ++tally.fastMisjudged;
        if (done) why = "the fast inflater finished a stream zlib refuses";
    }
#endif
    if (!why.empty() && ++tally.differences <= 20)
        std::printf("DIFFERENCE (%s, %zu bytes in %zu pieces): %s\n  stream %s\n", kind, stream.size(),
                    pieces.size(), why.c_str(), hex(stream).c_str());
    return expected;
}

// ---- altered streams ----

Vec alter(Rng& rng, Vec s, const Vec& other) {
    for (int ops = 1 + static_cast<int>(below(rng, 3)); ops > 0; --ops) {
        const std::size_t at = below(rng, s.size());
        switch (rng() % 8) {
            case 0: s.resize(below(rng, s.size() + 1)); break;                          // truncated anywhere
            case 1: s.resize(s.size() - std::min(s.size(), 1 + below(rng, 6))); break;  // near the end
            case 2:
                if (!s.empty()) s[at] ^= static_cast<std::uint8_t>(1u << below(rng, 8));
                break;
            case 3:
                if (!s.empty())
                    s[at] = static_cast<std::uint8_t>(chance(rng, 50) ? rng() : chance(rng, 50) ? 0 : 0xFF);
                break;
            case 4: {  // spliced: the start of one, the rest of another
                const std::size_t from = below(rng, other.size() + 1);
                s.resize(below(rng, s.size() + 1));
                s.insert(s.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 5: {
                const Vec bytes = randomBytes(rng, 1 + below(rng, 8));
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(rng, s.size() + 1)), bytes.begin(),
                         bytes.end());
                break;
            }
            case 6:
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(at),
                        s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), at + 1 + below(rng, 8))));
                break;
            default: {  // followed by other bytes: ignored after a complete stream
                const Vec tail = chance(rng, 50) ? other : randomBytes(rng, 1 + below(rng, 16));
                s.insert(s.end(), tail.begin(), tail.end());
            }
        }
    }
    return s;
}

int usage() {
    std::fprintf(stderr, "usage: inflate_diff [--streams N] [--seed K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t streams = 20000, seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--streams" && i + 1 < argc) {
            streams = std::stoull(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::stoull(argv[++i]);
        } else {
            return usage();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    Rng rng(seed);
    Tally tally;
    std::uint64_t zlibMade = 0, altered = 0, written = 0, unexpected = 0;

    // Each refusal, as zlib words it, cut up in several ways.
    // Each also followed by more bytes, so that the fast loop meets what the
    // slower one near the end of the input would.
    for (const Crafted& c : craftedStreams()) {
        for (int i = 0; i < 8; ++i) {
            const Result r = compare(rng, c.stream, c.name, tally);
            if (i == 0 && (r.code != c.code || !sameMessage(r.message, c.message)) && ++unexpected <= 20)
                std::printf("UNEXPECTED: zlib says %d '%s' to \"%s\"\n", r.code,
                            r.message ? r.message : "(none)", c.name);
            Vec padded = c.stream;
            const Vec tail = i % 2 ? randomBytes(rng, 64) : Vec(64, 0);
            padded.insert(padded.end(), tail.begin(), tail.end());
            compare(rng, padded, c.name, tally);
        }
    }
    const std::uint64_t craftedCount = tally.streams;

    Vec previous = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    while (tally.streams < craftedCount + streams) {
        if (chance(rng, 60)) {
            // One stream made by zlib, then a few alterations of it.
            const Vec stream = deflateStream(rng, someData(rng));
            const std::uint64_t misjudged = tally.fastMisjudged;
            compare(rng, stream, "made by zlib", tally);
            if (tally.fastMisjudged != misjudged && ++tally.differences <= 20)
                std::printf("DIFFERENCE: the fast inflater did not finish a stream made by zlib: %s\n",
                            hex(stream).c_str());
            ++zlibMade;
            for (int i = static_cast<int>(below(rng, 4)); i > 0; --i, ++altered)
                compare(rng, alter(rng, stream, previous), "altered", tally);
            previous = stream;
        } else {
            compare(rng, StreamWriter(rng, chance(rng, 40) ? 0 : 1 + static_cast<int>(below(rng, 8))).write(),
                    "written", tally);
            ++written;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "inflate_diff: %llu streams (seed %llu): %llu crafted, %llu made by zlib, %llu altered, %llu "
        "written; "
        "%llu refused by zlib; %llu differences; %llu unexpected zlib results; fast inflater finished %llu, "
        "misjudged %llu; %.1f s\n",
        static_cast<unsigned long long>(tally.streams), static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(craftedCount), static_cast<unsigned long long>(zlibMade),
        static_cast<unsigned long long>(altered), static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(tally.refused), static_cast<unsigned long long>(tally.differences),
        static_cast<unsigned long long>(unexpected), static_cast<unsigned long long>(tally.fastDone),
        static_cast<unsigned long long>(tally.fastMisjudged), seconds);
    return tally.differences == 0 && unexpected == 0 ? 0 : 1;
}
