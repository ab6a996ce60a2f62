// The hand-written streams of inflate_diff: one stream for each refusal zlib
// words in its own way (header, block and code checks), each with what zlib
// says to it, and match-heavy and run-heavy ones: matches of every length
// from each distance up to 34 and some far ones, long runs of 258-byte
// matches, dynamic blocks that repeat the header before.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "inflate_diff.hpp"

namespace inflate_diff {

namespace {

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

}  // namespace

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
    // The header goes on to its end: were the first repeat taken, the
    // lengths it gave would reach the tables.
    add("repeat first", craft([](BitWriter& w) {
            dynamicHeader(w, true, 257, 1, flatLengthsCode(),
                          {{16, 0, 2}, {18, 127, 7}, {18, 104, 7}, {1, 0, 0}, {1, 0, 0}});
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

}  // namespace inflate_diff
