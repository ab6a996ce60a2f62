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
// prints the first differences otherwise. Built with its parts, -lz and the
// core's files by tests/test_core_native.py and by `make diff-inflate`; built
// with -DSIMPLEIMAGE_ZLIB_INFLATE=1 it checks the zlib-only inflateStream.
//
// This file runs the streams and reports; its parts make and compare them:
// inflate_diff_generated.cpp (data and the streams zlib makes of it, and
// those altered), inflate_diff_written.cpp (streams written bit by bit),
// inflate_diff_crafted.cpp (the hand-written streams) and
// inflate_diff_compare.cpp (the comparison); inflate_diff.hpp holds what
// they share.
#include "inflate_diff.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace inflate_diff;

namespace {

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
            compare(rng, writtenStream(rng, chance(rng, 40) ? 0 : 1 + static_cast<int>(below(rng, 8))),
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
