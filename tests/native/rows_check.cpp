// Checks the row kernels against deliberately naive reference code, at every
// instruction-set level this CPU runs, and the vector kernels against the plain
// ones byte for byte. Build together with Tavolin/simpleImage_ext/core/rows*.cpp;
// exits 0 when every check passes and prints each failure otherwise.
#include "../../Tavolin/simpleImage_ext/core/rows.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts every failure across all levels, including those beyond the first 50 that fail no longer
// prints; main returns 1 whenever it is above zero.
int failures = 0;

// Turns a level into the name used in messages; a value outside the six listed enumerators leaves
// the switch and gets "?".
const char* levelName(rows::Simd level) {
    switch (level) {
        case rows::Simd::None: return "plain";
        case rows::Simd::Sse2: return "SSE2";
        case rows::Simd::Ssse3: return "SSSE3";
        case rows::Simd::Sse41: return "SSE4.1";
        case rows::Simd::Avx2: return "AVX2";
        case rows::Simd::Avx512: return "AVX-512";
    }
    return "?";
}

// Each message is labelled with the level that rows::simdLevel() reports at that moment. In
// checkAgainstPlain the comparison runs after the level is set back, so those failures carry the
// level under test.
void fail(const std::string& what) {
    if (++failures <= 50) std::printf("FAIL (%s): %s\n", levelName(rows::simdLevel()), what.c_str());
}

// For example, describe("filterRow", 3, 4, 12) gives "filterRow type 3 bpp 4 length 12".
std::string describe(const char* name, int type, std::size_t bpp, std::size_t length) {
    return std::string(name) + " type " + std::to_string(type) + " bpp " + std::to_string(bpp) + " length " +
           std::to_string(length);
}

// ---- reference code, written straight from the PNG filter definitions ----

int refPaeth(int a, int b, int c) {
    // Ties go to a, then b. For a=10 b=20 c=10: p=20, pa=10, pb=0, pc=10, so b is returned.
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Types 0 and anything above 4 predict 0, so the bytes pass through unchanged. Average adds in
// int, so 200 and 100 give 150 with no 8-bit wrap.
int refPredict(int type, int left, int up, int upLeft) {
    switch (type) {
        case 1: return left;
        case 2: return up;
        case 3: return (left + up) / 2;
        case 4: return refPaeth(left, up, upLeft);
        default: return 0;
    }
}

// Left comes from the bytes already reconstructed, and up-left from prev. The first bpp bytes see
// 0 for both, and prev must be at least as long as the filtered row.
Bytes refUnfilter(int type, const Bytes& filtered, const Bytes& prev, std::size_t bpp) {
    Bytes recon(filtered.size());
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        int left = i >= bpp ? recon[i - bpp] : 0;
        int upLeft = i >= bpp ? prev[i - bpp] : 0;
        recon[i] = static_cast<std::uint8_t>((filtered[i] + refPredict(type, left, prev[i], upLeft)) % 256);
    }
    return recon;
}

// Left here is the raw row's byte, not the output's. Adding 256 before % keeps the value
// non-negative, so 0 minus 1 becomes 255.
Bytes refFilter(int type, const Bytes& row, const Bytes& prev, std::size_t bpp) {
    Bytes out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        int upLeft = i >= bpp ? prev[i - bpp] : 0;
        out[i] = static_cast<std::uint8_t>((row[i] - refPredict(type, left, prev[i], upLeft) + 256) % 256);
    }
    return out;
}

// ---- calling the kernels with guard bytes behind every output ----

constexpr std::size_t kGuard = 32;
// Every kernel output gets 32 bytes of this value behind it, so a write past the length changes at
// least one of them.
constexpr std::uint8_t kGuardByte = 0xA5;

Bytes guarded(std::size_t length) { return Bytes(length + kGuard, kGuardByte); }

// Checks the guard bytes and strips them.
Bytes unguard(Bytes buffer, const std::string& what) {
    // Only the last kGuard bytes are checked, and one failure is reported per buffer. The stripped
    // buffer is still returned, so the contents are compared even after an overrun.
    for (std::size_t i = buffer.size() - kGuard; i < buffer.size(); ++i)
        if (buffer[i] != kGuardByte) {
            fail(what + ": wrote past the end of its output");
            break;
        }
    buffer.resize(buffer.size() - kGuard);
    return buffer;
}

// The output is allocated with guard bytes behind it, and prev must be as long as the filtered
// row, as in the reference.
Bytes unfilter(int type, const Bytes& filtered, const Bytes& prev, std::size_t bpp) {
    Bytes out = guarded(filtered.size());
    rows::applyPngFilter(static_cast<std::uint8_t>(type), filtered.data(), prev.data(), out.data(),
                         filtered.size(), bpp);
    return unguard(out, describe("applyPngFilter", type, bpp, filtered.size()));
}

// Same guarding as unfilter, but for the forward filter.
Bytes filter(int type, const Bytes& row, const Bytes& prev, std::size_t bpp) {
    Bytes out = guarded(row.size());
    rows::filterRow(static_cast<std::uint8_t>(type), row.data(), prev.data(), out.data(), row.size(), bpp);
    return unguard(out, describe("filterRow", type, bpp, row.size()));
}

// Reports only the first differing byte. The scan needs no bound because equal sizes with got !=
// want guarantee that a difference exists.
void expectEqual(const Bytes& got, const Bytes& want, const std::string& what) {
    if (got == want) return;
    if (got.size() != want.size()) {
        fail(what + ": length " + std::to_string(got.size()) + ", want " + std::to_string(want.size()));
        return;
    }
    std::size_t i = 0;
    while (got[i] == want[i]) ++i;
    fail(what + ": byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", want " +
         std::to_string(want[i]));
}

// ---- checks ----

void checkPaethExhaustive() {
    // Tries all 16,777,216 triples and stops at the first mismatch. main runs this once, before
    // any level is set.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c) {
                int got = rows::paethPredictor(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                               static_cast<std::uint8_t>(c));
                if (got != refPaeth(a, b, c)) {
                    fail("paethPredictor(" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                         std::to_string(c) + ") = " + std::to_string(got));
                    return;
                }
            }
}

void checkWorkedExamples() {
    // Paeth: all equal -> left; a=10 b=20 c=10 -> up; a=20 b=10 c=10 -> left (pa = 0).
    if (rows::paethPredictor(77, 77, 77) != 77 || rows::paethPredictor(10, 20, 10) != 20 ||
        rows::paethPredictor(20, 10, 10) != 20)
        fail("Paeth worked examples");

    // Stands for the previous row of an image's first row. In the Sub example, bytes 4 5 6 add
    // their left neighbours 1 2 3 and give 5 7 9.
    const Bytes zeros6(6, 0);
    // A 2x1 RGB Sub row 1..6 reconstructs to 1 2 3 5 7 9.
    expectEqual(unfilter(1, {1, 2, 3, 4, 5, 6}, zeros6, 3), {1, 2, 3, 5, 7, 9}, "Sub example");
    // Sub byte 200 with a left neighbour 100 wraps to 44.
    expectEqual(unfilter(1, {100, 0, 0, 200, 0, 0}, zeros6, 3), {100, 0, 0, 44, 0, 0}, "Sub wrap");
    // Average with left 200 and up 100 predicts 150, not (300 mod 256) / 2.
    expectEqual(unfilter(3, {200, 0, 0, 0, 0, 0}, {0, 0, 0, 100, 0, 0}, 3), {200, 0, 0, 150, 0, 0},
                "Average full-width sum");
    // First row: Up and Paeth see an all-zero previous row.
    const Bytes raw = {10, 20, 30, 15, 25, 35};
    expectEqual(unfilter(2, raw, zeros6, 3), raw, "Up on a zero row");
    // With up and up-left both 0, Paeth gets p = left and predicts left, so 15-10, 25-20 and 35-30
    // all filter to 5.
    expectEqual(unfilter(4, {10, 20, 30, 5, 5, 5}, zeros6, 3), raw, "Paeth on a zero row");
    // Filtering: Sub of (10,20,30)(15,25,35); Up on row 0 keeps the bytes;
    // Average on row 0 subtracts half the left byte; 0 minus 1 wraps to 255.
    expectEqual(filter(1, raw, zeros6, 3), {10, 20, 30, 5, 5, 5}, "Sub filter example");
    expectEqual(filter(2, raw, zeros6, 3), raw, "Up filter on row 0");
    // With up at 0 the prediction is left/2, so 15-5=10, 25-10=15 and 35-15=20, while the first
    // pixel keeps its bytes.
    expectEqual(filter(3, raw, zeros6, 3), {10, 20, 30, 10, 15, 20}, "Average filter on row 0");
    expectEqual(filter(2, {0, 0, 0}, {1, 1, 1}, 3), {255, 255, 255}, "filter wraps");
}

// Every byte draws from rng, so what later calls get depends on call order; the fixed seeds keep
// each run identical.
Bytes randomBytes(std::mt19937& rng, std::size_t length) {
    // Mix fully random rows with rows from a tiny alphabet, which makes the
    // Paeth ties (pa == pb, pb == pc) frequent.
    const bool ties = rng() % 3 == 0;
    Bytes out(length);
    // (rng() % 3) * 127 gives only 0, 127 or 254.
    for (auto& b : out) b = static_cast<std::uint8_t>(ties ? (rng() % 3) * 127 : rng());
    return out;
}

// Solid runs of one pixel value, 1 to 40 pixels long. Paeth predicts each
// run from the left, where a row worked on in pieces keeps a wrong guess of
// a piece's left pixel longest.
Bytes runsOf(std::mt19937& rng, std::size_t length, std::size_t bpp) {
    // Each run covers whole pixels, so a run starts on a pixel boundary and k % bpp picks the
    // matching channel. Only the last run may be cut short, even mid-pixel.
    Bytes out(length), pixel(bpp);
    for (std::size_t i = 0; i < length;) {
        for (auto& b : pixel) b = static_cast<std::uint8_t>(rng());
        const std::size_t run = (1 + rng() % 40) * bpp;
        for (std::size_t k = 0; k < run && i < length; ++k, ++i) out[i] = pixel[k % bpp];
    }
    return out;
}

void checkFilterRoundTrips() {
    std::mt19937 rng(20240611);
    const std::size_t bpps[] = {1, 2, 3, 4, 6, 8};
    std::vector<std::size_t> lengths;
    // There are 73 lengths in all: 0 to 70 and two long rows. With six pixel sizes, five types and
    // five rounds, that makes 10,950 cases per level.
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(3 * 997);
    lengths.push_back(4 * 1001);
    for (std::size_t bpp : bpps)
        for (std::size_t length : lengths)
            for (int type = 0; type <= 4; ++type)
                for (int round = 0; round < 5; ++round) {
                    // Round 0 is a first row with an all-zero previous row. Round 3 is an all-255
                    // row, round 4 is solid runs in both rows, and the other rounds are random.
                    const Bytes prevRaw = round == 0   ? Bytes(length, 0)
                                          : round == 4 ? runsOf(rng, length, bpp)
                                                       : randomBytes(rng, length);
                    const Bytes row = round == 3   ? Bytes(length, 255)
                                      : round == 4 ? runsOf(rng, length, bpp)
                                                   : randomBytes(rng, length);
                    const std::string what = describe("round trip", type, bpp, length);

                    // The filtered bytes must match the reference, and unfiltering them with the
                    // same previous row must give the row back.
                    const Bytes filtered = filter(type, row, prevRaw, bpp);
                    expectEqual(filtered, refFilter(type, row, prevRaw, bpp), what + " filterRow");
                    expectEqual(unfilter(type, filtered, prevRaw, bpp), row, what + " applyPngFilter");

                    // Reconstruction of arbitrary filtered bytes, independent of filterRow.
                    const Bytes noise = randomBytes(rng, length);
                    // Random input is used so that the check also covers filtered bytes filterRow
                    // would never produce.
                    expectEqual(unfilter(type, noise, prevRaw, bpp), refUnfilter(type, noise, prevRaw, bpp),
                                what + " applyPngFilter on noise");
                }
}

// Two Paeth rows at once give the rows of the reference, row after row, on
// every length (tail bytes of other pixel sizes too), with Paeth ties frequent.
void checkPaethTwoRows() {
    std::mt19937 rng(31);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(3 * 997);
    lengths.push_back(4 * 1001);
    for (std::size_t bpp : {1, 3, 4, 6})
        for (std::size_t length : lengths)
            for (int round = 0; round < 3; ++round) {
                const Bytes prev = round == 0 ? Bytes(length, 0) : randomBytes(rng, length);
                const Bytes first = randomBytes(rng, length), second = randomBytes(rng, length);
                // Each row has its own guard, so an overrun in either output is reported
                // separately.
                Bytes recon0 = guarded(length), recon1 = guarded(length);
                rows::applyPaethTwoRows(first.data(), second.data(), prev.data(), recon0.data(),
                                        recon1.data(), length, bpp);
                const std::string what = describe("applyPaethTwoRows", 4, bpp, length);
                // The second row's previous row is the first row's reconstruction, so the kernel
                // is expected to reuse its own first output as up.
                const Bytes want0 = refUnfilter(4, first, prev, bpp);
                expectEqual(unguard(recon0, what + " first row"), want0, what + " first row");
                expectEqual(unguard(recon1, what + " second row"), refUnfilter(4, second, want0, bpp),
                            what + " second row");
            }
}

// Pixel counts that give every length of the vector kernels' last step, and a few long rows.
std::vector<std::size_t> widths() {
    // Widths 0 to 70 are included, plus 997, 1001 and 4099 pixels.
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 70; ++n) out.push_back(n);
    for (std::size_t n : {997, 1001, 4099}) out.push_back(n);
    return out;
}

void checkPixelShuffles() {
    std::mt19937 rng(7);
    for (std::size_t width : widths()) {
        const Bytes rgb = randomBytes(rng, width * 3);
        const Bytes alpha = randomBytes(rng, width);
        const std::string w = " width " + std::to_string(width);

        // Builds the expected results by hand: RGBA interleaves alpha after each pixel's three
        // bytes, and BGR reverses each pixel's three channels.
        Bytes rgba(width * 4), bgr(width * 3);
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t k = 0; k < 3; ++k) {
                rgba[x * 4 + k] = rgb[x * 3 + k];
                bgr[x * 3 + k] = rgb[x * 3 + 2 - k];
            }
            rgba[x * 4 + 3] = alpha[x];
        }

        Bytes row = guarded(width * 4);
        rows::gatherPixels(rgb.data(), alpha.data(), width, row.data());
        expectEqual(unguard(row, "gather RGBA" + w), rgba, "gather RGBA" + w);

        row = guarded(width * 3);
        // Passing no alpha is expected to copy the RGB bytes unchanged into a three-byte-per-pixel
        // row.
        rows::gatherPixels(rgb.data(), nullptr, width, row.data());
        expectEqual(unguard(row, "gather RGB" + w), rgb, "gather RGB" + w);

        Bytes outRgb = guarded(width * 3), outAlpha = guarded(width);
        rows::scatterPixels(rgba.data(), width, 4, outRgb.data(), outAlpha.data());
        expectEqual(unguard(outRgb, "scatter RGBA" + w), rgb, "scatter RGBA rgb" + w);
        expectEqual(unguard(outAlpha, "scatter RGBA alpha" + w), alpha, "scatter RGBA alpha" + w);

        outRgb = guarded(width * 3);
        outAlpha = guarded(0);
        rows::scatterPixels(rgb.data(), width, 3, outRgb.data(), nullptr);
        expectEqual(unguard(outRgb, "scatter RGB" + w), rgb, "scatter RGB" + w);

        Bytes swapped = guarded(width * 3);
        rows::swapRedBlue(rgb.data(), width, swapped.data());
        swapped = unguard(swapped, "swap" + w);
        expectEqual(swapped, bgr, "swap" + w);
        // Swapping red and blue a second time must give back the original row.
        Bytes back = guarded(width * 3);
        rows::swapRedBlue(swapped.data(), width, back.data());
        expectEqual(unguard(back, "swap back" + w), rgb, "swap back" + w);
    }
}

// Every kernel at `level` gives the bytes of the plain kernel, on random rows
// of every tail length, every filter type and both pixel sizes.
void checkAgainstPlain(rows::Simd level) {
    std::mt19937 rng(99);
    using Run = Bytes (*)(int, const Bytes&, const Bytes&, std::size_t);
    // Runs the plain kernel first and the tested level second, so the level under test is left set
    // for the next call.
    auto both = [level](Run run, int type, const Bytes& a, const Bytes& b, std::size_t bpp) {
        rows::setSimdLevel(rows::Simd::None);
        const Bytes plain = run(type, a, b, bpp);
        rows::setSimdLevel(level);
        expectEqual(run(type, a, b, bpp), plain, describe("against plain", type, bpp, a.size()));
    };
    auto shuffles = [](const Bytes& rgb, const Bytes& rgba, const Bytes& alpha, std::size_t width) {
        // The four outputs sit end to end at offsets 0, 4w, 7w and 10w, so width 2 gives 8+6+6+2 =
        // 22 bytes with one guard after them all.
        Bytes out = guarded(width * 4 + width * 3 + width * 3 + width);
        rows::gatherPixels(rgb.data(), alpha.data(), width, out.data());
        rows::swapRedBlue(rgb.data(), width, out.data() + width * 4);
        rows::scatterPixels(rgba.data(), width, 4, out.data() + width * 7, out.data() + width * 10);
        return unguard(out, "shuffles width " + std::to_string(width));
    };
    for (std::size_t width : widths()) {
        for (std::size_t bpp : {3, 4}) {
            // Only pixel sizes 3 and 4 are used, with prev and row both width*bpp bytes long.
            const Bytes prev = randomBytes(rng, width * bpp), row = randomBytes(rng, width * bpp);
            for (int type = 0; type <= 4; ++type) {
                both(unfilter, type, row, prev, bpp);
                both(filter, type, row, prev, bpp);
            }
        }
        const Bytes rgb = randomBytes(rng, width * 3), rgba = randomBytes(rng, width * 4);
        const Bytes alpha = randomBytes(rng, width);
        // The shuffle kernels run at whatever level is current, so the level is switched to plain
        // for the reference and then restored.
        rows::setSimdLevel(rows::Simd::None);
        const Bytes plain = shuffles(rgb, rgba, alpha, width);
        rows::setSimdLevel(level);
        expectEqual(shuffles(rgb, rgba, alpha, width), plain, "shuffles width " + std::to_string(width));
    }
}

}  // namespace

int main() {
    checkPaethExhaustive();
    // Each integer from 0 up to the value of simdSupported() is cast to a level and checked in
    // turn.
    const int best = static_cast<int>(rows::simdSupported());
    for (int i = 0; i <= best; ++i) {
        const auto level = static_cast<rows::Simd>(i);
        rows::setSimdLevel(level);
        checkWorkedExamples();
        checkFilterRoundTrips();
        checkPixelShuffles();
        checkPaethTwoRows();
        // The plain level is not compared with itself.
        if (level != rows::Simd::None) checkAgainstPlain(level);
        std::printf("checked the %s kernels\n", levelName(level));
    }
    // Failures from every level add up here, and any failure gives exit status 1.
    if (failures != 0) {
        std::printf("%d failure(s)\n", failures);
        return 1;
    }
    std::printf("all row kernel checks passed\n");
    return 0;
}
