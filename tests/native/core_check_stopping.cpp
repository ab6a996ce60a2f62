// core_check: inflation, row decoding and deflation ask the stop check every
// so much work and end with Stopped when it says so.
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"
#include "core_check.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace core_check {

namespace {

// Answers whether to stop: no until it has been asked `stopAt` times, then
// yes for good; counts the questions.
class CountingStop final : public core::StopCheck {
public:
    explicit CountingStop(std::int64_t stopAt = INT64_MAX) : stopAt(stopAt) {}
    bool stopNow() override { return ++asked >= stopAt; }
    std::int64_t stopAt, asked = 0;
};

// Writes a deflate stream bit by bit, least significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++used_) {
            if (used_ % 8 == 0) out.push_back(0);
            out.back() |= static_cast<std::uint8_t>((value >> i & 1) << (used_ % 8));
        }
    }
    // A Huffman code, which goes most significant bit first.
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;) bits(value >> i & 1, 1);
    }
    Vec out;

private:
    std::size_t used_ = 0;
};

// One fixed-code block of `size` zeros (a zero, then matches of 258 one
// back), ended by a distance code that does not exist: zlib refuses it only
// after inflating all of it, so the fast inflater hands the whole block over
// to zlib, which inflates it again from its start.
Vec zerosThenBadDistance(std::size_t size) {
    BitWriter w;
    w.bits(0x78, 8);
    w.bits(0x01, 8);
    w.bits(1, 1);     // the last block
    w.bits(1, 2);     // fixed codes
    w.code(0x30, 8);  // literal 0
    for (std::size_t done = 1; done + 258 <= size; done += 258) {
        w.code(0xC5, 8);  // length 258
        w.code(0, 5);     // distance 1
    }
    w.code(0xC5, 8);
    w.code(30, 5);  // no such distance
    return w.out;
}

// `count` empty stored blocks, then an empty last block: a stream of nothing.
Vec emptyBlocks(std::size_t count) {
    Vec z = {0x78, 0x01};
    for (std::size_t i = 0; i < count; ++i) z.insert(z.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    z.insert(z.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    return z;
}

// Counts the questions whether to stop: all of them, and those asked with no
// bytes received (into a scratch room) since the question before.
class CountingSink final : public core::InflateSink {
public:
    std::span<core::Byte> room() override { return room_; }
    void filled(std::size_t count) override { received_ = received_ || count; }
    bool stopNow() override {
        ++asked;
        askedIdle += !std::exchange(received_, false);
        return false;
    }
    std::int64_t asked = 0, askedIdle = 0;

private:
    Vec room_ = Vec(64 << 10);
    bool received_ = false;
};

}  // namespace

// Inflation, row decoding and deflation ask the stop check every so much work,
// however little the work produces, and end with Stopped when it says so.
void checkStopping(Rng& rng) {
    constexpr std::int64_t kMiB = 1 << 20;
    core::PngGeometry tiny;
    core::pngGeometry(header(1, 1, false), &tiny);
    const Vec badDistance = zerosThenBadDistance(32 * kMiB);
    const struct {
        const char* what;
        Vec stream;
        std::int64_t mib;  // inflated or read
        core::Status status;
    } streams[] = {
        {"32 MiB of zeros for a 1x1 image", zlibCompress(Vec(32 * kMiB, 0)), 32,
         core::Status::PngDataMalformed},
        {"8 MiB of empty blocks", emptyBlocks(8 * kMiB / 5), 8, core::Status::PngDataMalformed},
        {"32 MiB of zeros, then a bad distance", badDistance, 32, core::Status::ZlibError},
    };
    for (const auto& s : streams) {
        const std::string what = s.what;
        for (int pieces : {1, 40}) {
            const Pieces split = pieces == 1 ? onePiece(s.stream) : randomPieces(s.stream, rng, 40);
            TestStore store(tiny, false);
            CountingStop never;
            expectStatus(core::decodePngData(tiny, split, 0, store, &never), s.status, what);
            check(never.asked >= s.mib, what + ": asked " + std::to_string(never.asked) + " times");
            for (std::int64_t at : {std::int64_t{1}, never.asked / 2, never.asked}) {
                TestStore stopped(tiny, false);
                CountingStop stop(at);
                expectStatus(core::decodePngData(tiny, split, 0, stopped, &stop), core::Status::Stopped,
                             what + ", stopped at question " + std::to_string(at));
                check(stop.asked == at, what + ": asked again after the stop");
            }
            // The same stream arriving piece by piece.
            ArrivingCopies input(split);
            TestStore arriving(tiny, false);
            CountingStop stop(never.asked / 2);
            core::PngDataStream data(tiny, arriving, &stop);
            expectStatus(data.inflate(input), core::Status::Stopped, what + ", arriving");
            expectStatus(data.finish(tiny, input, arriving), core::Status::Stopped,
                         what + ", arriving, finish");
        }
    }
    // The fast inflater hands that block over to zlib, which inflates it again
    // from its start, dropping the bytes the sink already has: the sink is
    // still asked while they are inflated again.
    CountingSink sink;
    std::int64_t total = 0;
    expectStatus(core::inflateStream(onePiece(badDistance), sink, &total), core::Status::ZlibError,
                 "bad distance, counted");
    check((SIMPLEIMAGE_ZLIB_INFLATE ? sink.asked : sink.askedIdle) >= 32,
          "bad distance: asked " + std::to_string(sink.asked) + " times, " + std::to_string(sink.askedIdle) +
              " with no bytes in between");

    // Images of many bands: decoding them, inflated or not, encoding them,
    // and decoding again for another header after the image data.
    const Image img = randomImage(rng, 800, 600, false);
    const Image row = randomImage(rng, 700 * 600, 1, true);
    const core::PngGeometry g = geometryOf(img);
    const Vec scanlines = referenceScanlines(img), stream = zlibCompress(scanlines);
    const std::int64_t bands = static_cast<std::int64_t>(scanlines.size()) / (256 << 10);
    const struct {
        const char* what;
        std::function<core::Outcome(CountingStop*)> run;
    } runs[] = {
        {"decodeInflatedPngData",
         [&](CountingStop* stop) {
             TestStore store(g, false);
             return core::decodeInflatedPngData(g, scanlines, store, stop);
         }},
        {"buildScanlines",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::buildScanlines(img.source(), &out, stop);
         }},
        {"compressScanlines",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::compressScanlines(img.source(), &out, 0, stop);
         }},
        {"compressScanlines of one long row",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::compressScanlines(row.source(), &out, 0, stop);
         }},
        {"decoding again for an RGBA header after the data",
         [&](CountingStop* stop) {
             // The check counts and stops only once the data is decoded for
             // the first header.
             const Pieces pieces = randomPieces(stream, rng, 20);
             ArrivingCopies input(pieces);
             TestStore first(g, false), second(g, true);
             CountingStop quiet;
             CountingStop& check = stop ? *stop : quiet;
             const std::int64_t stopAt = std::exchange(check.stopAt, INT64_MAX);
             core::PngDataStream data(g, first, &check);
             if (core::Outcome o = data.inflate(input); !o.ok()) return o;
             check.stopAt = stopAt;
             check.asked = 0;
             core::PngGeometry other;
             core::pngGeometry(header(600, 600, true), &other);
             return data.finish(other, input, second);
         }},
    };
    // Graphics, whose rows are reconstructed on a worker while the data is
    // inflated: as they arrive for their header, and decoded again for
    // another header after the data.
    const Image flat = flatImage(rng, 1200, 700, true);
    const core::PngGeometry flatG = geometryOf(flat);
    // In small blocks: inflation can be taken up again anywhere.
    const Vec flatScan = referenceScanlines(flat), flatStream = deflateWith(flatScan, 15, nullptr, 1);
    // The second header describes the data; the first, fewer rows of it:
    // the data beyond them must be inflated again.
    core::PngGeometry asRgb, fewerRows;
    core::pngGeometry(header(1600, 700, false), &asRgb);
    core::pngGeometry(header(1200, 600, true), &fewerRows);
    TestStore expectedRgb(asRgb, false);
    expectStatus(core::decodeInflatedPngData(asRgb, flatScan, expectedRgb), core::Status::Ok, "flat as RGB");
    for (const bool again : {false, true}) {
        const std::string what = again ? "flat graphics decoded again" : "flat graphics as they arrive";
        const auto run = [&](CountingStop* stop, TestStore* out) {
            const Pieces pieces = randomPieces(flatStream, rng, 40);
            ArrivingCopies input(pieces);
            const core::PngGeometry& firstG = again ? fewerRows : flatG;
            TestStore first(firstG, true);
            core::PngDataStream data(firstG, first, stop);
            core::Outcome o = data.inflate(input);
            if (o.ok()) o = data.finish(again ? asRgb : flatG, input, again ? *out : first);
            check(first.problem.empty(), what + ": " + first.problem);
            if (!again && o.ok()) expectDecoded(first, flat, what);
            return o;
        };
        TestStore out(asRgb, false);
        if (expectStatus(run(nullptr, &out), core::Status::Ok, what) && again) {
            check(out.problem.empty(), what + ": " + out.problem);
            check(TestStore::content(out.pixels, 1600 * 700 * 3) ==
                      TestStore::content(expectedRgb.pixels, 1600 * 700 * 3),
                  what + ": pixels differ");
        }
        CountingStop stop(2);
        TestStore stopped(asRgb, false);
        expectStatus(run(&stop, &stopped), core::Status::Stopped, what + ", stopped");
    }
    for (const auto& r : runs) {
        const std::string what = r.what;
        expectStatus(r.run(nullptr), core::Status::Ok, what);
        CountingStop never;
        r.run(&never);
        check(never.asked >= bands, what + ": asked " + std::to_string(never.asked) + " times");
        CountingStop stop(2);
        expectStatus(r.run(&stop), core::Status::Stopped, what + ", stopped");
    }
}

}  // namespace core_check
