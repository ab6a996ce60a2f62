// Differential test of the core's deflateExact against zlib's compress().
//
//   deflate_diff [--inputs N] [--seed K] [--save-dir DIR]
//   deflate_diff --bench
//
// Deflates inputs with both and requires the very same bytes. The inputs:
// - crafted at each of deflate's decision points: every size up to 300 bytes;
//   matches running into the last 262 bytes of the input, also over leftovers
//   of earlier data in the buffer after a slide; 258-byte matches; distances
//   around 4096 (3-byte matches too far back), 32506 (the farthest a match
//   may reach) and 32768/32769; match pairs around the lazy thresholds (8,
//   16, 128); long chains over two- and four-letter alphabets; blocks that
//   end at 16383 symbols; incompressible data across 65535 bytes and
//   megabytes of it; blocks whose start has slid out of the buffer; many
//   window slides;
// - random mixtures of data kinds, from empty to a few MB, now and then tens
//   of MB;
// - PNG-like scanline streams: rows of synthetic images filtered with every
//   filter type.
// The first differences are printed (kind, size, first differing offset) and
// their inputs saved under --save-dir (default: the working directory). Ends
// with the totals; exits 0 when there is no difference.
//
// --bench times both on the scanlines of a 3000 x 2000 photo-like RGB image.
//
// Built with -lz and the core's files by tests/test_core_native.py (a sample)
// and by `make diff-deflate` (a million inputs).
#include "../../Tavolin/simpleImage_ext/core/deflate.hpp"
#include "sample_bytes.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace core = simg::core;

namespace {

using namespace sample;
using Clock = std::chrono::steady_clock;

// ---- data kinds ----

// Bytes drawn from the first `letters` of an alphabet: long hash chains.
Vec lettersBytes(Rng& rng, std::size_t n, unsigned letters) {
    Vec out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + below(rng, letters));
    return out;
}

// A random block repeated: matches that run on to the end of the input.
Vec periodicBytes(Rng& rng, std::size_t n, std::size_t period) {
    const Vec block = randomBytes(rng, std::max<std::size_t>(period, 1));
    Vec out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = block[i % block.size()];
    return out;
}

// Copies of earlier stretches from all distances, with mutations.
Vec copiesBytes(Rng& rng, std::size_t n) {
    Vec out = randomBytes(rng, std::min<std::size_t>(n, 1 + below(rng, 64)));
    while (out.size() < n) {
        const std::size_t length = std::min(n - out.size(), 1 + below(rng, chance(rng, 20) ? 600 : 40));
        const std::size_t reach = std::min<std::size_t>(out.size(), chance(rng, 30) ? 33000 : 300);
        const std::size_t from = out.size() - 1 - below(rng, reach);
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        if (chance(rng, 50)) out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

// The filtered row `y` of an image (filter type byte first).
void filterRow(const Vec& image, std::size_t y, std::size_t stride, int bpp, int type, Vec& out) {
    out.push_back(static_cast<std::uint8_t>(type));
    const std::uint8_t* row = image.data() + y * stride;
    const std::uint8_t* above = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
        const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
        const int b = above ? above[i] : 0;
        const int c = above && i >= static_cast<std::size_t>(bpp) ? above[i - bpp] : 0;
        const int predicted = type == 0   ? 0
                              : type == 1 ? a
                              : type == 2 ? b
                              : type == 3 ? (a + b) / 2
                                          : paeth(a, b, c);
        out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
    }
}

// A photo-like image: smooth waves over the picture plus sensor noise.
Vec photoImage(Rng& rng, std::size_t width, std::size_t height, int bpp, int noise) {
    Vec image(width * height * bpp);
    double f[4][3];
    for (auto& channel : f)
        for (auto& v : channel) v = 0.002 + static_cast<double>(below(rng, 1000)) / 20000.0;
    std::size_t at = 0;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (int c = 0; c < bpp; ++c) {
                const double v = 128 + 70 * std::sin(x * f[c][0] + y * f[c][1]) +
                                 40 * std::cos((x + 2.0 * y) * f[c][2]) +
                                 static_cast<double>(below(rng, 2 * noise + 1)) - noise;
                image[at++] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return image;
}

// A drawing: flat areas and sharp edges, repeating exactly from row to row.
Vec drawnImage(Rng& rng, std::size_t width, std::size_t height, int bpp) {
    Vec image(width * height * bpp);
    const std::size_t cell = 1 + below(rng, 40);
    Vec palette = randomBytes(rng, 8 * bpp);
    std::size_t at = 0;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t colour = ((x / cell) * 3 + (y / cell) * 5 + (x * y / (cell * cell + 7))) % 8;
            for (int c = 0; c < bpp; ++c) image[at++] = palette[colour * bpp + c];
        }
    return image;
}

// PNG image data before compression: rows of a synthetic RGB or RGBA image,
// each filtered with one type (0 to 4: each type alone, or a mix).
Vec pngScanlines(Rng& rng, std::size_t n) {
    const int bpp = chance(rng, 50) ? 3 : 4;
    const std::size_t width = 1 + below(rng, chance(rng, 20) ? 3000 : 300), stride = width * bpp;
    const std::size_t height = std::max<std::size_t>(1, n / (stride + 1));
    const Vec image = chance(rng, 70) ? photoImage(rng, width, height, bpp, static_cast<int>(below(rng, 12)))
                                      : drawnImage(rng, width, height, bpp);
    const int fixedType = static_cast<int>(below(rng, 6));  // 5: a type per row
    Vec out;
    out.reserve(height * (stride + 1));
    for (std::size_t y = 0; y < height; ++y)
        filterRow(image, y, stride, bpp, fixedType == 5 ? static_cast<int>(below(rng, 5)) : fixedType, out);
    return out;
}

Vec someKind(Rng& rng, std::size_t n) {
    switch (rng() % 10) {
        case 0: return randomBytes(rng, n);
        case 1: return mixedBytes(rng, n);
        case 2: return skewedBytes(rng, n);
        case 3: return Vec(n, static_cast<std::uint8_t>(rng()));
        case 4: return lettersBytes(rng, n, chance(rng, 50) ? 2 : 4);
        case 5: return periodicBytes(rng, n, 1 + below(rng, chance(rng, 50) ? 64 : 40000));
        case 6: return copiesBytes(rng, n);
        default: return pngScanlines(rng, n);
    }
}

// A size: mostly small, some up to a few MB, rarely tens of MB.
std::size_t someSize(Rng& rng) {
    const std::size_t tier = below(rng, 100000);
    if (tier < 1000) return 0;
    if (tier < 63000) return 1 + below(rng, 300);
    if (tier < 90000) return 300 + below(rng, 4000);
    if (tier < 99000) return 4000 + below(rng, 20000);
    if (tier < 99950) return 64000 + below(rng, 130000);
    if (tier < 99998) return 500000 + below(rng, 2500000);
    if (tier < 99999) return 4000000 + below(rng, 6000000);
    return 10000000 + below(rng, 30000000);
}

// Several kinds one after another: data that changes its nature.
Vec someMixture(Rng& rng, std::size_t n) {
    if (n < 1000 || chance(rng, 50)) return someKind(rng, n);
    Vec out;
    while (out.size() < n) {
        const Vec part = someKind(rng, std::min(n - out.size(), 1 + below(rng, n / 2)));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- crafted inputs ----

// Text of 16 letters (a block of it is coded, never stored) and bytes from
// 128 up that never occur in it: a match of key bytes in filler is the only
// one there is, and the block's coded form shows how it was decided.
Vec filler(Rng& rng, std::size_t n) { return lettersBytes(rng, n, 16); }

Vec keyBytes(Rng& rng, std::size_t n) {
    Vec out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(128 + below(rng, 128));
    return out;
}

struct Case {
    std::string name;
    Vec data;
};

// Filler with `key` at `lead` and again `distance` bytes later (followed by
// `after` bytes of filler): one match of that distance.
Vec withMatchAt(Rng& rng, const Vec& key, std::size_t distance, std::size_t lead, std::size_t after) {
    Vec out = filler(rng, lead + distance);
    std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(lead));
    out.insert(out.end(), key.begin(), key.end());
    const Vec more = filler(rng, after);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

std::vector<Case> craftedCases(Rng& rng) {
    std::vector<Case> cases;
    auto add = [&](std::string name, Vec data) { cases.push_back({std::move(name), std::move(data)}); };

    // Every small size, of every nature.
    for (std::size_t n = 0; n <= 300; ++n) {
        add("small random", randomBytes(rng, n));
        add("small constant", Vec(n, static_cast<std::uint8_t>(rng())));
        add("small two letters", lettersBytes(rng, n, 2));
        add("small four letters", lettersBytes(rng, n, 4));
        add("small periodic", periodicBytes(rng, n, 1 + below(rng, 12)));
        add("small text", mixedBytes(rng, n));
    }

    // Matches into the last 262 bytes: a repeat of an earlier stretch ends
    // the input; the lookahead cuts it.
    for (std::size_t tail = 0; tail <= 262; ++tail) {
        Vec data = filler(rng, 300);
        const Vec key = keyBytes(rng, 300);
        data.insert(data.end(), key.begin(), key.end());
        const std::size_t from = 300 + below(rng, 300 - tail / 2);
        for (std::size_t i = 0; i < tail; ++i) data.push_back(data[from + i]);
        add("match into the end", std::move(data));
    }
    // Periodic data ending after slides: past the end lie leftovers that
    // continue the period (period divides the window) or not.
    for (const std::size_t period : {1, 3, 7, 100, 256, 1024, 4096, 32768, 32000}) {
        for (int i = 0; i < 12; ++i) {
            const std::size_t n = 65536 + below(rng, 200000);
            add("periodic over slides", periodicBytes(rng, n, period));
        }
    }
    for (std::size_t n = 65536 - 300; n <= 65536 + 300; n += 1 + below(rng, 7))
        add("periodic near a full buffer", periodicBytes(rng, n, 1 + below(rng, 300)));
    for (std::size_t n : {32768u - 262u, 65536u - 262u, 65536u - 262u + 32768u}) {
        for (std::size_t d = 0; d < 8; ++d) {
            add("four letters near a fill", lettersBytes(rng, n - 4 + d, 4));
            add("text near a fill", mixedBytes(rng, n - 4 + d));
        }
    }

    // 258-byte matches: runs and repeats around the longest length.
    for (std::size_t length : {255, 256, 257, 258, 259, 260, 515, 516, 517, 774}) {
        Vec run(length, 'r');
        add("run", run);
        Vec data = filler(rng, 300);
        const Vec stretch = keyBytes(rng, length);
        data.insert(data.end(), stretch.begin(), stretch.end());
        data.insert(data.end(), 1 + below(rng, 40), 'x');
        data.insert(data.end(), stretch.begin(), stretch.end());
        data.push_back('y');
        add("repeat of a long stretch", std::move(data));
    }

    // Distances: too far for 3 bytes, the farthest allowed, the window's size.
    for (std::size_t distance :
         {4095, 4096, 4097, 4098, 32505, 32506, 32507, 32508, 32767, 32768, 32769, 40000}) {
        for (std::size_t length : {3, 4, 5, 6, 8, 30, 258}) {
            for (std::size_t lead : {0, 1, 100, 40000}) {
                add("match at a distance", withMatchAt(rng, keyBytes(rng, length), distance, lead, 0));
                add("match at a distance", withMatchAt(rng, keyBytes(rng, length), distance, lead, 300));
            }
        }
    }

    // Lazy decisions: a match of length first at one position, of length
    // second at the next one.
    const std::size_t lengths[] = {3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 127, 128, 129, 200, 258};
    for (std::size_t first : lengths) {
        for (std::size_t second : lengths) {
            const Vec y = keyBytes(rng, 300);
            Vec data = filler(rng, 20);
            data.insert(data.end(), y.begin(), y.begin() + static_cast<std::ptrdiff_t>(first));
            data.push_back(static_cast<std::uint8_t>(y[first] ^ 0x55));
            const Vec gap = filler(rng, below(rng, 3) == 0 ? 5000 : 10);
            data.insert(data.end(), gap.begin(), gap.end());
            data.insert(data.end(), y.begin() + 1, y.begin() + 1 + static_cast<std::ptrdiff_t>(second));
            data.push_back(static_cast<std::uint8_t>(y[1 + second] ^ 0x55));
            data.insert(data.end(), gap.begin(),
                        gap.begin() + static_cast<std::ptrdiff_t>(below(rng, gap.size())));
            data.insert(data.end(), y.begin(), y.end());
            add("lazy pair", std::move(data));
        }
    }

    // Chain budgets: long chains of small alphabets.
    for (std::size_t n : {1000, 10000, 65536, 100000, 300000}) {
        for (int i = 0; i < 4; ++i) {
            add("two letters", lettersBytes(rng, n + below(rng, 1000), 2));
            add("four letters", lettersBytes(rng, n + below(rng, 1000), 4));
        }
    }

    // Blocks ending at 16383 symbols: incompressible data is all literals.
    for (std::size_t n : {16383, 32766, 49149}) {
        for (std::size_t d = 0; d < 6; ++d) add("literals around a block end", randomBytes(rng, n - 2 + d));
    }
    // Stored blocks: incompressible data across 65535 bytes, and megabytes.
    for (std::size_t n = 65535 - 8; n <= 65535 + 8; ++n)
        add("incompressible around 65535", randomBytes(rng, n));
    for (std::size_t n : {131070, 1 << 20, 3 << 20})
        add("incompressible megabytes", randomBytes(rng, n + below(rng, 99)));
    // Noise with short copies from far back: blocks where matches barely
    // pay, stored and coded forms close in size.
    for (int i = 0; i < 8; ++i) {
        Vec data = randomBytes(rng, 40000);
        while (data.size() < 300000) {
            const Vec noise = randomBytes(rng, 2 + below(rng, 12));
            data.insert(data.end(), noise.begin(), noise.end());
            const std::size_t length = 3 + below(rng, 4);
            const std::size_t from = data.size() - 1000 - below(rng, 31000);
            for (std::size_t k = 0; k < length; ++k) data.push_back(data[from + k]);
        }
        add("short copies in noise", std::move(data));
    }
    // Blocks whose start slid out: a compressible stretch, then noise.
    for (int i = 0; i < 12; ++i) {
        Vec data = chance(rng, 50) ? Vec(20000 + below(rng, 200000), 'z')
                                   : periodicBytes(rng, 100000, 1 + below(rng, 500));
        const Vec noise = randomBytes(rng, 1000 + below(rng, 100000));
        data.insert(data.end(), noise.begin(), noise.end());
        add("compressible then noise", std::move(data));
    }
    // Many slides.
    add("many slides, text", mixedBytes(rng, 8 << 20));
    add("many slides, copies", copiesBytes(rng, 6 << 20));
    add("many slides, scanlines", pngScanlines(rng, 6 << 20));
    add("many slides, constant", Vec(12 << 20, 0));
    return cases;
}

// ---- comparison ----

struct Tally {
    std::uint64_t inputs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t differences = 0;
    double oursSeconds = 0;
    double zlibSeconds = 0;
};

Vec zlibCompress(const Vec& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Vec out(size);
    if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) std::exit(2);
    out.resize(size);
    return out;
}

std::string saveDir = ".";

// The segment size an input longer than 32 KiB is also deflated with, split
// among the workers: from the shortest allowed to a few times the window.
std::size_t segmentFor(std::uint64_t inputs) {
    const std::size_t sizes[] = {32768, 32768 + 4097, 65536, 100000, 262144};
    return sizes[inputs % std::size(sizes)];
}

void compare(const Vec& data, const char* kind, std::uint64_t seed, Tally& tally) {
    auto start = Clock::now();
    const Vec expected = zlibCompress(data);
    auto mid = Clock::now();
    core::Bytes ours;
    core::Outcome outcome = core::deflateExact({data.data(), data.size()}, &ours, {.split = false});
    auto end = Clock::now();
    tally.zlibSeconds += std::chrono::duration<double>(mid - start).count();
    tally.oursSeconds += std::chrono::duration<double>(end - mid).count();
    ++tally.inputs;
    tally.bytes += data.size();
    const auto sameAs = [&expected](const core::Outcome& o, const core::Bytes& bytes) {
        return o.ok() && bytes.size() == expected.size() &&
               (expected.empty() || std::memcmp(bytes.data(), expected.data(), expected.size()) == 0);
    };
    bool same = sameAs(outcome, ours);
    const std::size_t segment = segmentFor(tally.inputs);
    if (same && data.size() > segment) {
        ours = core::Bytes();
        // Every other one with each segment parsed ahead and taken over,
        // whether or not a worker was quick enough to take it.
        outcome = core::deflateExact(
            {data.data(), data.size()}, &ours,
            {.expected = data.size(), .segment = segment, .followEverySegment = tally.inputs % 2 == 0});
        same = sameAs(outcome, ours);
        if (!same) kind = "split";
    }
    if (same) return;
    if (++tally.differences > 10) return;
    std::size_t at = 0;
    while (at < expected.size() && at < ours.size() && ours.data()[at] == expected[at]) ++at;
    const std::string path = saveDir + "/deflate_diff-seed" + std::to_string(seed) + "-input" +
                             std::to_string(tally.inputs) + ".bin";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    std::printf(
        "DIFFERENCE: %s input of %zu bytes (#%llu): %s; first differing byte at %zu of %zu (zlib) / %zu "
        "(ours); input saved to %s\n",
        kind, data.size(), static_cast<unsigned long long>(tally.inputs),
        outcome.ok() ? "streams differ" : "deflateExact failed", at, expected.size(), ours.size(),
        path.c_str());
    std::fflush(stdout);
}

// Scanlines of a 3000 x 2000 photo-like RGB image, each row with the filter
// type of the smallest sum of absolute values, timed with both.
int bench() {
    Rng rng(7);
    const std::size_t width = 3000, height = 2000, stride = width * 3;
    const Vec image = photoImage(rng, width, height, 3, 4);
    Vec data, row;
    data.reserve(height * (stride + 1));
    for (std::size_t y = 0; y < height; ++y) {
        Vec best;
        long bestSum = -1;
        for (int type = 0; type < 5; ++type) {
            row.clear();
            filterRow(image, y, stride, 3, type, row);
            long sum = 0;
            for (std::size_t i = 1; i < row.size(); ++i) sum += std::abs(static_cast<std::int8_t>(row[i]));
            if (bestSum < 0 || sum < bestSum) bestSum = sum, best = row;
        }
        data.insert(data.end(), best.begin(), best.end());
    }
    const double mb = static_cast<double>(data.size()) / 1e6;
    double zlibBest = 1e9, oursBest = 1e9, splitBest = 1e9;
    std::size_t zlibSize = 0, oursSize = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        const Vec expected = zlibCompress(data);
        auto mid = Clock::now();
        core::Bytes ours;
        if (!core::deflateExact({data.data(), data.size()}, &ours, {.split = false}).ok()) return 1;
        auto end = Clock::now();
        core::Bytes split;
        if (!core::deflateExact({data.data(), data.size()}, &split, {.expected = data.size()}).ok()) return 1;
        auto last = Clock::now();
        zlibBest = std::min(zlibBest, std::chrono::duration<double>(mid - start).count());
        oursBest = std::min(oursBest, std::chrono::duration<double>(end - mid).count());
        splitBest = std::min(splitBest, std::chrono::duration<double>(last - end).count());
        zlibSize = expected.size();
        oursSize = ours.size();
        for (const core::Bytes* made : {&ours, &split}) {
            if (made->size() != expected.size() ||
                std::memcmp(made->data(), expected.data(), expected.size()) != 0) {
                std::printf("DIFFERENCE on the bench image\n");
                return 1;
            }
        }
    }
    std::printf(
        "deflate_diff --bench: 3000x2000 RGB photo-like scanlines, %.1f MB -> %zu bytes (same: %s); "
        "zlib %.1f MB/s, ours %.1f MB/s on one thread, %.1f MB/s split among the workers (best of 3)\n",
        mb, zlibSize, zlibSize == oursSize ? "yes" : "no", mb / zlibBest, mb / oursBest, mb / splitBest);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: deflate_diff [--inputs N] [--seed K] [--save-dir DIR] | --bench\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t inputs = 20000, seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--inputs" && i + 1 < argc) {
            inputs = std::stoull(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::stoull(argv[++i]);
        } else if (arg == "--save-dir" && i + 1 < argc) {
            saveDir = argv[++i];
        } else if (arg == "--bench") {
            return bench();
        } else {
            return usage();
        }
    }
    const auto start = Clock::now();
    Rng rng(seed);
    Tally tally;

    // The crafted cases first. A sample run (fewer inputs than a full one)
    // leaves out those of more than a megabyte, and takes every other case
    // when asked for fewer inputs than twice their number.
    {
        const bool sample = inputs < 100000;
        const std::vector<Case> cases = craftedCases(rng);
        const std::size_t step = inputs >= 2 * cases.size() ? 1 : 2;
        for (std::size_t i = 0; i < cases.size(); i += step) {
            if (sample && cases[i].data.size() > (1u << 20)) continue;
            compare(cases[i].data, cases[i].name.c_str(), seed, tally);
        }
    }
    const std::uint64_t crafted = tally.inputs;

    std::uint64_t scanlines = 0, mixtures = 0;
    while (tally.inputs < std::max(inputs, crafted)) {
        if (chance(rng, 15)) {
            const std::size_t tier = below(rng, 1000);
            const std::size_t n = tier < 950   ? 1 + below(rng, 8000)
                                  : tier < 999 ? 8000 + below(rng, 200000)
                                               : 300000 + below(rng, 2700000);
            compare(pngScanlines(rng, n), "scanlines", seed, tally);
            ++scanlines;
        } else {
            compare(someMixture(rng, someSize(rng)), "mixture", seed, tally);
            ++mixtures;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "deflate_diff: %llu inputs (seed %llu): %llu crafted, %llu mixtures, %llu scanline streams; "
        "%.1f MB; %llu differences; deflating %.1f s ours, %.1f s zlib; %.1f s\n",
        static_cast<unsigned long long>(tally.inputs), static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(crafted), static_cast<unsigned long long>(mixtures),
        static_cast<unsigned long long>(scanlines), static_cast<double>(tally.bytes) / 1e6,
        static_cast<unsigned long long>(tally.differences), tally.oursSeconds, tally.zlibSeconds, seconds);
    return tally.differences == 0 ? 0 : 1;
}
