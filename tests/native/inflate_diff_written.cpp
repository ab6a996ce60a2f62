// The streams of inflate_diff written bit by bit: a header, blocks (stored,
// fixed and dynamic, with random codes up to 15 bits, now and then the header
// of the block before again) and a checksum; with a fault rate above zero,
// incomplete and over-subscribed sets, bad repeats, distances too far back,
// wrong checksums and the like.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "inflate_diff.hpp"

namespace inflate_diff {

namespace {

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

}  // namespace

Vec writtenStream(Rng& rng, int faultRate) { return StreamWriter(rng, faultRate).write(); }

}  // namespace inflate_diff
