// Fuzz target for the codec core, with a driver of our own so that it builds
// with any C++ compiler. Built with -DCORE_FUZZ_LIBFUZZER (clang,
// -fsanitize=fuzzer) the driver is left out and libFuzzer calls
// LLVMFuzzerTestOneInput instead.
//
//   core_fuzz [--iterations N] [--seconds S] [--seed K] [--crash-dir DIR] FILE_OR_DIR...
//   core_fuzz --write-seeds DIR
//
// The driver runs every given file once (a folder's files but for README
// and hidden ones), then, when given iterations or seconds, mutates those
// inputs and runs the results: exactly N of them, or as many as S seconds
// allow. Any failed check aborts; the input being run is then saved as
// DIR/crash-<hash> (default: the current folder). A long run says on stderr
// every minute how far it is; the last line on stdout is always
//   core_fuzz: summary: inputs T files F mutated M seconds S seed K
// (T = F + M). --write-seeds writes a few small valid inputs.
//
// An input is read as:
//   byte 0     flags: bit 0 alpha (colour type 6, else 2); bits 1-2 cut the
//              payload into 1 + value % 3 pieces; bits 3-4 the size hint
//              (none, four times the payload as the binding gives, 1 MiB,
//              8 MiB); bit 5 the payload is the inflated scanline stream
//              itself, its height following from its length; bit 6 then keeps
//              the bytes of an incomplete last row.
//   bytes 1-3  width, little-endian, low 20 bits
//   bytes 4-6  height, little-endian
//   bytes 7-8  where the payload is cut (offset = length * byte / 256); in
//              scanline mode byte 7 also picks the compression level
//   the rest   the payload: a zlib stream of scanlines
// Each input is checked three ways:
// - inflation: the whole input, and the payload's zlib stream, inflated by
//   the core as zlib itself inflates them (same bytes, count, code and
//   message), whole, in pieces and as pieces arriving; the fast inflater
//   alone never finishes a stream zlib refuses;
// - BMP rows: the whole input read as the stored rows of a 24-bit BMP, as
//   the reader converts them (in bands, bottom-up and top-down), against
//   plain byte swaps, and written back;
// - deflation: the whole input deflated by deflateExact, in one piece and in
//   pieces, byte for byte as zlib's compress deflates it;
// - PNG decoding: the payload decoded as the image data of the header's
//   image, from pieces at hand and arriving, against the data inflated
//   whole; a decoded image encodes back to the scanlines it came from, and
//   its stream is zlib's.
#include "../../Tavolin/simpleImage_ext/core/bmp.hpp"
#include "../../Tavolin/simpleImage_ext/core/deflate.hpp"
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"
#include "zlib_inflate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace core = simg::core;

namespace {

using Vec = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 9;
constexpr std::size_t kBudget = std::size_t{64} << 20;  // bytes a store may hold

[[noreturn]] void finding(const char* what, int line) {
    std::fprintf(stderr, "core_fuzz: check failed (core_fuzz.cpp:%d): %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                       \
    do {                                       \
        if (!(cond)) finding(#cond, __LINE__); \
    } while (0)

bool sameText(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

bool sameOutcome(const core::Outcome& a, const core::Outcome& b) {
    return a.status == b.status && a.first == b.first && a.second == b.second &&
           sameText(a.detail, b.detail) && sameText(a.context, b.context);
}

// ---- the whole input as a zlib stream ----

// Keeps the first `cap` inflated bytes and counts the rest, offering rooms of
// `roomSize` bytes (64 KiB once past the cap).
class CapSink final : public core::InflateSink {
public:
    CapSink(std::size_t cap, std::size_t roomSize) : cap_(cap), roomSize_(roomSize) {}

    // The room is left unfilled (filling 64 KiB for every stream would
    // cost more than inflating most of them): bytes the inflater says it
    // wrote and did not are whatever was there, unlike zlib's.
    std::span<core::Byte> room() override {
        FUZZ_CHECK(!offered_);
        offered_ = true;
        const std::size_t size = kept.size() < cap_ ? roomSize_ : 65536;
        if (size != offer_) room_.reset(new core::Byte[offer_ = size]);
        return {room_.get(), size};
    }

    void filled(std::size_t count) override {
        FUZZ_CHECK(offered_ && count <= offer_);
        offered_ = false;
        seen += static_cast<std::int64_t>(count);
        const std::size_t keep = std::min(count, cap_ - std::min(cap_, kept.size()));
        kept.insert(kept.end(), room_.get(), room_.get() + keep);
    }

    Vec kept;
    std::int64_t seen = 0;

private:
    std::size_t cap_, roomSize_;
    std::unique_ptr<core::Byte[]> room_;
    std::size_t offer_ = 0;  // the room's size
    bool offered_ = false;
};

struct Inflation {
    core::Outcome outcome;
    Vec kept;
    std::int64_t total = 0;
};

Inflation inflatePieces(std::span<const core::ByteSpan> pieces, std::size_t cap, std::size_t roomSize) {
    CapSink sink(cap, roomSize);
    Inflation result;
    result.outcome = core::inflateStream(pieces, sink, &result.total);
    FUZZ_CHECK(result.total == sink.seen);
    result.kept = std::move(sink.kept);
    return result;
}

Inflation inflateArriving(std::span<const core::ByteSpan> pieces, std::size_t cap, std::size_t roomSize) {
    CapSink sink(cap, roomSize);
    ArrivingCopies input(pieces);
    Inflation result;
    result.outcome = core::inflateStream(input, sink, &result.total);
    FUZZ_CHECK(result.total == sink.seen);
    result.kept = std::move(sink.kept);
    return result;
}

// Cuts [data, data + size) at two byte-chosen fractions into up to 3 pieces.
std::vector<core::ByteSpan> cut(const std::uint8_t* data, std::size_t size, int count, std::uint8_t a,
                                std::uint8_t b) {
    std::size_t x = size * a / 256, y = size * b / 256;
    if (x > y) std::swap(x, y);
    if (count == 1) return {{data, size}};
    if (count == 2) return {{data, x}, {data + x, size - x}};
    return {{data, x}, {data + x, y - x}, {data + y, size - y}};
}

// The core's inflation gives zlib's outcome (its code and message on a
// refusal), zlib's bytes and zlib's count; where the pieces end and how much
// room each call has change nothing. The fast inflater alone is never less
// strict than zlib: a stream it finishes zlib accepts, with the same bytes,
// and where it stops short it has given only bytes zlib gives first.
void checkInflate(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kKeep = std::size_t{1} << 20;
    const core::ByteSpan whole(data, size);
    const Inflation one = inflatePieces({&whole, 1}, kKeep, 65536);
    const ZlibResult z = zlibInflate(whole, kKeep);
    if (one.outcome.ok()) {
        FUZZ_CHECK(z.code == Z_OK);
    } else {
        FUZZ_CHECK(one.outcome.status == core::Status::ZlibError && one.outcome.first == z.code &&
                   sameText(one.outcome.detail, z.message) &&
                   sameText(one.outcome.context, "while decompressing data"));
    }
    FUZZ_CHECK(one.total == z.total && one.kept == z.out);
#if !SIMPLEIMAGE_ZLIB_INFLATE
    CapSink fast(kKeep, 65536);
    std::int64_t delivered = -1;
    const bool done = core::inflateFast({&whole, 1}, fast, &delivered) == core::FastInflate::Done;
    FUZZ_CHECK(delivered == fast.seen);
    FUZZ_CHECK(done ? z.code == Z_OK && delivered == z.total : delivered <= z.total);
    FUZZ_CHECK(std::equal(fast.kept.begin(), fast.kept.end(), z.out.begin()));
#endif
    if (size == 0) return;
    const auto pieces = cut(data, size, 3, data[0], data[size - 1]);
    const Inflation split = inflatePieces(pieces, std::size_t{1} << 20, 1 + data[size / 2] % 13);
    FUZZ_CHECK(sameOutcome(one.outcome, split.outcome));
    FUZZ_CHECK(one.total == split.total && one.kept == split.kept);
    FUZZ_CHECK(one.outcome.ok() || one.outcome.status == core::Status::ZlibError);
    const Inflation arriving = inflateArriving(pieces, std::size_t{1} << 20, 1 + data[size / 3] % 7);
    FUZZ_CHECK(sameOutcome(one.outcome, arriving.outcome));
    FUZZ_CHECK(one.total == arriving.total && one.kept == arriving.kept);
}

// ---- the whole input as BMP rows ----

void checkBmp(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const std::int32_t width = (data[0] | data[1] << 8) % 300;
    const std::size_t stride = static_cast<std::size_t>(core::bmpRowStride(width));
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    FUZZ_CHECK(stride >= rowBytes && stride < rowBytes + 4 && stride % 4 == 0);
    const std::int64_t rows =
        stride ? static_cast<std::int64_t>(std::min<std::size_t>((size - 2) / stride, 200)) : 0;
    const Vec stored(data + 2, data + 2 + static_cast<std::size_t>(rows) * stride);

    // The stored rows, bottom-up, as pixels from the top (each stored row's
    // blue-green-red triples as red-green-blue); and back, in bands.
    Vec pixels(static_cast<std::size_t>(rows) * rowBytes);
    for (std::int64_t i = 0; i < rows; ++i)
        core::bmpRowToPixels(stored.data() + i * stride, width, pixels.data() + (rows - 1 - i) * rowBytes);
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::uint8_t* row = stored.data() + i * stride;  // blue, green, red
        for (std::size_t x = 0; x < rowBytes; ++x)
            FUZZ_CHECK(pixels[static_cast<std::size_t>(rows - 1 - i) * rowBytes + x] ==
                       row[x / 3 * 3 + 2 - x % 3]);
    }

    // Read as a file's rows are: bands of stored rows converted straight into
    // their places in a buffer of exactly the image's size, upwards from the
    // last row for a bottom-up file, downwards for a top-down one.
    const auto step = static_cast<std::ptrdiff_t>(rowBytes);
    for (const bool bottomUp : {true, false}) {
        Vec read(pixels.size());
        for (std::int64_t first = 0, i = 0; first < rows; ++i) {
            const std::int64_t count = std::min<std::int64_t>(
                1 + data[size - 1 - static_cast<std::size_t>(i) % size] % 7, rows - first);
            const std::int64_t place = bottomUp ? rows - 1 - first : first;
            core::bmpRowsToPixels(stored.data() + first * stride, width, count, read.data() + place * step,
                                  bottomUp ? -step : step);
            first += count;
        }
        for (std::int64_t y = 0; y < rows; ++y) {
            const std::int64_t from = bottomUp ? y : rows - 1 - y;  // the row of `pixels` it should be
            FUZZ_CHECK(std::equal(read.begin() + y * step, read.begin() + (y + 1) * step,
                                  pixels.begin() + from * step));
        }
    }

    Vec back(stored.size() + 4, 0xEE);
    for (std::int64_t y = rows - 1, i = 0; y >= 0; ++i) {
        const std::int64_t count =
            std::min<std::int64_t>(1 + data[static_cast<std::size_t>(i) % size] % 5, y + 1);
        core::pixelsToBmpRows(pixels.data(), width, y, count, back.data() + (rows - 1 - y) * stride);
        y -= count;
    }
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::uint8_t* row = back.data() + i * stride;
        FUZZ_CHECK(std::equal(row, row + rowBytes, stored.data() + i * stride));
        FUZZ_CHECK(std::all_of(row + rowBytes, row + stride, [](std::uint8_t b) { return b == 0; }));
    }
    FUZZ_CHECK(std::all_of(back.end() - 4, back.end(), [](std::uint8_t b) { return b == 0xEE; }));

    Vec reversed = stored;
    core::reverseRows(reversed.data(), rows, stride);
    for (std::int64_t i = 0; i < rows; ++i)
        FUZZ_CHECK(std::equal(reversed.begin() + i * stride, reversed.begin() + (i + 1) * stride,
                              stored.begin() + (rows - 1 - i) * stride));
    core::reverseRows(reversed.data(), rows, stride);
    FUZZ_CHECK(reversed == stored);
}

// ---- PNG image data ----

// Grows planes into fresh memory, with a guard after each, up to kBudget
// bytes; checks that the rows asked for grow and stay within the image.
class FuzzStore final : public core::ImageStore {
public:
    FuzzStore(const core::PngGeometry& g, bool alpha)
        : width_(static_cast<std::size_t>(g.width)), height_(g.height), alpha_(alpha) {}

    bool holdRows(std::int64_t rows, core::ImagePlanes* planes) override {
        FUZZ_CHECK(rows > held && rows <= height_);
        const std::size_t n = static_cast<std::size_t>(rows);
        if (n * (width_ * (alpha_ ? 4 : 3) + 1) > kBudget) return false;
        grow(pixels, n * width_ * 3);
        if (alpha_) grow(alpha, n * width_);
        grow(filters, n);
        held = rows;
        planes->pixels = pixels.data();
        planes->alpha = alpha_ ? alpha.data() : nullptr;
        planes->filterTypes = filters.data();
        return true;
    }

    void checkGuards() const {
        for (const Vec* plane : {&pixels, &alpha, &filters})
            FUZZ_CHECK(plane->empty() || std::all_of(plane->end() - kGuard, plane->end(),
                                                     [](std::uint8_t b) { return b == kGuardByte; }));
    }

    // The planes' bytes, without the guards.
    static Vec content(const Vec& plane) {
        return plane.empty() ? Vec{} : Vec(plane.begin(), plane.end() - kGuard);
    }

    const core::Byte* at(const Vec& plane) const { return plane.empty() ? &kGuardByte : plane.data(); }

    Vec pixels, alpha, filters;
    std::int64_t held = 0;

private:
    static constexpr std::size_t kGuard = 8;
    static constexpr std::uint8_t kGuardByte = 0xA5;

    static void grow(Vec& plane, std::size_t size) {
        Vec fresh(size + kGuard, 0xCD);
        const std::size_t old = plane.empty() ? 0 : plane.size() - kGuard;
        std::copy_n(plane.begin(), std::min(old, size), fresh.begin());
        std::fill(fresh.end() - kGuard, fresh.end(), kGuardByte);
        plane.swap(fresh);
    }

    std::size_t width_;
    std::int64_t height_;
    bool alpha_;
};

Vec compress(const Vec& data, int level) {
    uLongf length = compressBound(data.size());
    Vec out(length);
    FUZZ_CHECK(compress2(out.data(), &length, data.data(), data.size(), level) == Z_OK);
    out.resize(length);
    return out;
}

// The input deflated by the core, whole and in pieces whose sizes its first
// bytes choose, is what zlib's compress makes of it.
void checkDeflate(const std::uint8_t* data, std::size_t size) {
    const Vec expected = compress(Vec(data, data + size), Z_DEFAULT_COMPRESSION);
    core::Bytes whole;
    FUZZ_CHECK(core::deflateExact(core::ByteSpan(data, size), &whole).ok());
    FUZZ_CHECK(Vec(whole.data(), whole.data() + whole.size()) == expected);
    struct Pieces final : core::DeflateInput {
        const std::uint8_t* at;
        std::size_t left;
        std::uint32_t sizes;
        core::ByteSpan next() override {
            const std::size_t step = std::min<std::size_t>(left, 1 + (sizes & 0x3ff) * (sizes >> 10 & 7));
            sizes = sizes >> 3 | sizes << 29;
            const core::ByteSpan piece(at, step);
            at += step;
            left -= step;
            return piece;
        }
    } pieces;
    pieces.at = data;
    pieces.left = size;
    pieces.sizes =
        size >= 4 ? static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) : 7;
    core::Bytes cut;
    FUZZ_CHECK(core::deflateExact(pieces, &cut).ok());
    FUZZ_CHECK(Vec(cut.data(), cut.data() + cut.size()) == expected);
}

int depth = 0;  // how far the last input went: 1 geometry, 2 decoded, 3 filter refusal, 4 image

// A decoded image encodes back to the very scanlines it came from, and its
// stream decodes to the same image.
void checkReencode(const core::PngGeometry& g, bool alpha, const FuzzStore& store, const Vec& scanlines) {
    const core::ScanlineSource source{g.width, g.height, store.at(store.pixels),
                                      alpha ? store.at(store.alpha) : nullptr, store.at(store.filters)};
    core::Bytes built, stream;
    FUZZ_CHECK(core::buildScanlines(source, &built).ok());
    FUZZ_CHECK(Vec(built.data(), built.data() + built.size()) == scanlines);
    FUZZ_CHECK(core::compressScanlines(source, &stream).ok());
    FUZZ_CHECK(Vec(stream.data(), stream.data() + stream.size()) ==
               compress(scanlines, Z_DEFAULT_COMPRESSION));
    const core::ByteSpan piece(stream.data(), stream.size());
    FuzzStore again(g, alpha);
    FUZZ_CHECK(core::decodePngData(g, {&piece, 1}, stream.size() * 4, again).ok());
    again.checkGuards();
    FUZZ_CHECK(again.pixels == store.pixels && again.alpha == store.alpha && again.filters == store.filters);
}

// Decoded as the pieces arrive, perhaps first for another image (as when an
// IHDR after the image data changes it), then for this one: the same outcome
// and image as decoded from pieces at hand.
void checkArriving(std::uint8_t a, std::uint8_t b, const core::PngGeometry& g, bool alpha,
                   std::span<const core::ByteSpan> pieces, const core::Outcome& expected,
                   const FuzzStore& image) {
    core::PngGeometry first = g;
    core::PngHeader other;
    const std::int32_t fields[] = {a % 40, b % 40, 8, a & 0x80 ? 6 : 2, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), other.field);
    if (b & 1) FUZZ_CHECK(core::pngGeometry(other, &first).ok());
    FuzzStore firstStore(first, first.bytesPerPixel == 4), finalStore(g, alpha);
    core::PngDataStream stream(first, firstStore);
    ArrivingCopies input(pieces);
    core::Outcome o = stream.inflate(input);
    const bool same = stream.sameImage(g);
    if (o.ok()) o = stream.finish(g, input, same ? firstStore : finalStore);
    firstStore.checkGuards();
    finalStore.checkGuards();
    if (o.status == core::Status::NoMemory || expected.status == core::Status::NoMemory) return;
    FUZZ_CHECK(sameOutcome(o, expected));
    const FuzzStore& decoded = same ? firstStore : finalStore;
    if (o.ok())
        FUZZ_CHECK(FuzzStore::content(decoded.pixels) == FuzzStore::content(image.pixels) &&
                   FuzzStore::content(decoded.alpha) == FuzzStore::content(image.alpha) &&
                   FuzzStore::content(decoded.filters) == FuzzStore::content(image.filters));
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
    depth = 0;
    checkInflate(data, size);
    checkDeflate(data, size);
    checkBmp(data, size);
    if (size < kHeader) return 0;

    const std::uint8_t flags = data[0];
    const bool alpha = flags & 1, scanlineMode = flags & 0x20;
    const int pieceCount = 1 + (flags >> 1 & 3) % 3;
    const std::int32_t width = (data[1] | data[2] << 8 | data[3] << 16) & 0xFFFFF;
    std::int32_t height = data[4] | data[5] << 8 | data[6] << 16;
    const std::int64_t rowLength = std::int64_t{width} * (alpha ? 4 : 3);
    const std::uint8_t* payload = data + kHeader;
    std::size_t payloadSize = size - kHeader;
    Vec scanlines, stream;
    if (scanlineMode) {
        const std::size_t stride = static_cast<std::size_t>(rowLength) + 1;
        height = static_cast<std::int32_t>(payloadSize / stride);
        if (!(flags & 0x40)) payloadSize = static_cast<std::size_t>(height) * stride;
        scanlines.assign(payload, payload + payloadSize);
        stream = compress(scanlines, data[7] % 10);
    } else {
        stream.assign(payload, payload + payloadSize);
    }
    // The image data's stream, mostly one that zlib made or one near it, is
    // where inflation meets real blocks, so it is held to zlib as well.
    checkInflate(stream.data(), stream.size());
    const std::size_t hints[] = {0, payloadSize * 4, std::size_t{1} << 20, std::size_t{8} << 20};
    const std::size_t hint = hints[flags >> 3 & 3];

    core::PngHeader header;
    const std::int32_t fields[] = {width, height, 8, alpha ? 6 : 2, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), header.field);
    FUZZ_CHECK(core::checkPngHeader(header) == core::Status::Ok);
    core::PngGeometry g;
    const core::Outcome geometry = core::pngGeometry(header, &g);
    // Every size stays within 32 bits: the row, the samples, the inflated data.
    const bool fits = rowLength < INT32_MAX && std::int64_t{width} * height * 3 <= INT32_MAX &&
                      height * (rowLength + 1) <= INT32_MAX;
    FUZZ_CHECK(geometry.ok() == fits);
    if (!geometry.ok()) {
        FUZZ_CHECK(geometry.status == core::Status::PngTooLarge && geometry.first == width &&
                   geometry.second == height);
        return 0;
    }
    FUZZ_CHECK(g.width == width && g.height == height && g.rowLength == static_cast<std::size_t>(rowLength) &&
               g.expected == height * (rowLength + 1));
    depth = 1;

    // Decoded as it is inflated, from pieces...
    const auto pieces = cut(stream.data(), stream.size(), pieceCount, data[7], data[8]);
    FuzzStore streamed(g, alpha);
    const core::Outcome o = core::decodePngData(g, pieces, hint, streamed);
    streamed.checkGuards();

    checkArriving(data[size - 1], data[size - 2], g, alpha, pieces, o, streamed);

    // ...and inflated whole (up to one byte past the image), then decoded.
    const core::ByteSpan whole(stream.data(), stream.size());
    const Inflation inflation = inflatePieces({&whole, 1}, static_cast<std::size_t>(g.expected) + 1, 65536);
    if (scanlineMode)
        FUZZ_CHECK(inflation.outcome.ok() &&
                   inflation.kept == Vec(scanlines.begin(), scanlines.begin() + static_cast<std::ptrdiff_t>(
                                                                                    inflation.kept.size())));
    if (o.status == core::Status::ZlibError || !inflation.outcome.ok()) {
        FUZZ_CHECK(sameOutcome(o, inflation.outcome));
        return 0;
    }
    FuzzStore inflated(g, alpha);
    const core::Outcome w = core::decodeInflatedPngData(g, inflation.kept, inflated);
    inflated.checkGuards();
    if (o.status == core::Status::NoMemory || w.status == core::Status::NoMemory) return 0;
    FUZZ_CHECK(sameOutcome(o, w));
    FUZZ_CHECK((o.status == core::Status::PngDataMalformed) == (inflation.total != g.expected));
    depth = 2;
    if (o.status == core::Status::PngFilterUnsupported) {
        depth = 3;
        FUZZ_CHECK(o.first > 4 && o.first < 256);
        FUZZ_CHECK(streamed.filters == inflated.filters);
        const Vec filters = FuzzStore::content(streamed.filters);
        const auto firstBad =
            std::find_if(filters.begin(), filters.end(), [](std::uint8_t f) { return f > 4; });
        FUZZ_CHECK(firstBad != filters.end() && *firstBad == o.first);
        return 0;
    }
    if (!o.ok()) return 0;
    depth = 4;
    FUZZ_CHECK(streamed.held == height && inflated.held == height);
    FUZZ_CHECK(streamed.pixels == inflated.pixels && streamed.alpha == inflated.alpha &&
               streamed.filters == inflated.filters);
    checkReencode(g, alpha, streamed, inflation.kept);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzOne(data, size);
}

#ifndef CORE_FUZZ_LIBFUZZER

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

constexpr std::size_t kMaxSize = 16384;
constexpr unsigned kInputSeconds = 60;   // an input running longer than this is a finding
constexpr double kProgressSeconds = 60;  // how often a long run says how far it is

// The input being run, saved when the process dies on it.
const std::uint8_t* current = nullptr;
std::size_t currentSize = 0;
char crashDir[2048] = ".";
volatile sig_atomic_t saved = 0;

void writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Only async-signal-safe calls: this runs from signal handlers.
void saveCurrent() {
    if (!current || saved) return;
    saved = 1;
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < currentSize; ++i) hash = (hash ^ current[i]) * 1099511628211ull;
    char path[2100];
    std::size_t n = 0;
    for (const char* s = crashDir; *s && n < 2040; ++s) path[n++] = *s;
    for (const char* s = "/crash-"; *s; ++s) path[n++] = *s;
    for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[hash >> shift & 15];
    path[n] = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    writeAll(fd, current, currentSize);
    close(fd);
    writeAll(2, "core_fuzz: input saved as ", 26);
    writeAll(2, path, n);
    writeAll(2, "\n", 1);
}

void onSignal(int sig) {
    if (sig == SIGALRM) writeAll(2, "core_fuzz: an input ran too long\n", 33);
    saveCurrent();
    signal(sig == SIGALRM ? SIGABRT : sig, SIG_DFL);
    raise(sig == SIGALRM ? SIGABRT : sig);
}

void armCrashSaving() {
    signal(SIGABRT, onSignal);
    signal(SIGALRM, onSignal);
    if (__sanitizer_set_death_callback) {
        __sanitizer_set_death_callback(saveCurrent);  // sanitizers report faults themselves
    } else {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, onSignal);
    }
}

int run(const Vec& input) {
    current = input.data();
    currentSize = input.size();
    alarm(kInputSeconds);
    fuzzOne(input.data(), input.size());
    alarm(0);
    current = nullptr;
    return depth;
}

// ---- seeds ----

void put24(Vec& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Vec seedInput(std::uint8_t flags, std::int32_t width, std::int32_t height, std::uint8_t cutA,
              std::uint8_t cutB, const Vec& payload) {
    Vec out{flags};
    put24(out, static_cast<std::uint32_t>(width));
    put24(out, static_cast<std::uint32_t>(height));
    out.push_back(cutA);
    out.push_back(cutB);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Scanlines of a small image, smooth enough for the filters to matter.
Vec scanlinesOf(std::int32_t width, std::int32_t height, bool alpha, const Vec& filterTypes) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Vec pixels(count * 3), alphaPlane(count);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    for (std::size_t i = 0; i < count; ++i) alphaPlane[i] = static_cast<std::uint8_t>(255 - i);
    const core::ScanlineSource source{width, height, pixels.data(), alpha ? alphaPlane.data() : nullptr,
                                      filterTypes.data()};
    core::Bytes out;
    FUZZ_CHECK(core::buildScanlines(source, &out).ok());
    return Vec(out.data(), out.data() + out.size());
}

std::vector<std::pair<std::string, Vec>> seeds() {
    Vec badFilter = scanlinesOf(2, 2, false, {0, 1});
    badFilter[7] = 5;
    return {
        {"rgb-3x2", seedInput(0x00, 3, 2, 0, 0, compress(scanlinesOf(3, 2, false, {0, 1}), 6))},
        {"rgba-4x3-split", seedInput(0x03, 4, 3, 40, 200, compress(scanlinesOf(4, 3, true, {2, 3, 4}), 6))},
        {"rgb-0x5", seedInput(0x00, 0, 5, 0, 0, compress(Vec{0, 1, 2, 3, 4}, 6))},
        {"rgba-5x0", seedInput(0x01, 5, 0, 0, 0, compress({}, 6))},
        {"rgb-8x8-three-pieces",
         seedInput(0x0C, 8, 8, 60, 150, compress(scanlinesOf(8, 8, false, {0, 1, 2, 3, 4, 4, 3, 2}), 9))},
        {"rgba-16x6-paeth",
         seedInput(0x19, 16, 6, 128, 128, compress(scanlinesOf(16, 6, true, {4, 4, 4, 4, 4, 4}), 1))},
        {"rgb-2x2-filter-5", seedInput(0x00, 2, 2, 0, 0, compress(badFilter, 6))},
        {"scanlines-rgba-4x4", seedInput(0x21, 4, 0, 6, 0, scanlinesOf(4, 4, true, {1, 2, 3, 4}))},
    };
}

// ---- mutation ----

std::size_t below(Rng& rng, std::size_t bound) { return bound ? rng() % bound : 0; }

Vec inflateAll(const Vec& stream) {
    const core::ByteSpan piece(stream.data(), stream.size());
    Inflation result = inflatePieces({&piece, 1}, std::size_t{4} << 20, 65536);
    return result.outcome.ok() && result.kept.size() == static_cast<std::size_t>(result.total) ? result.kept
                                                                                               : Vec{};
}

// Changes scanlines where a decoder looks: filter bytes, row ends, samples.
void mutateScanlines(Vec& scan, std::size_t stride, Rng& rng) {
    const std::size_t rows = scan.size() / stride;
    switch (rng() % 5) {
        case 0:
            if (rows) scan[below(rng, rows) * stride] = static_cast<std::uint8_t>(below(rng, 8));
            break;
        case 1: scan.push_back(static_cast<std::uint8_t>(rng())); break;
        case 2:
            if (!scan.empty()) scan.pop_back();
            break;
        case 3:
            scan.insert(scan.end(), scan.begin(),
                        scan.begin() + static_cast<std::ptrdiff_t>(std::min(stride, scan.size())));
            break;
        default:
            for (int i = 0; i < 4 && !scan.empty(); ++i)
                scan[below(rng, scan.size())] = static_cast<std::uint8_t>(rng());
    }
}

Vec mutate(Vec in, const std::vector<Vec>& pool, Rng& rng) {
    static const std::uint8_t interesting[] = {0, 1, 2, 3, 4, 5, 6, 0x7F, 0x80, 0xFF, 0x78, 0x9C, 0xDA};
    for (int ops = 1 + static_cast<int>(below(rng, 4)); ops > 0; --ops) {
        const std::size_t pos = below(rng, in.size());
        switch (rng() % 11) {
            case 0:
                if (!in.empty()) in[pos] ^= static_cast<std::uint8_t>(1u << below(rng, 8));
                break;
            case 1:
                if (!in.empty())
                    in[pos] = rng() % 2 ? interesting[below(rng, sizeof interesting)]
                                        : static_cast<std::uint8_t>(rng());
                break;
            case 2: in.resize(pos); break;
            case 3: {
                const Vec bytes =
                    rng() % 2 || in.empty()
                        ? Vec(1 + below(rng, 16), static_cast<std::uint8_t>(rng()))
                        : Vec(in.begin() + pos, in.begin() + std::min(in.size(), pos + 1 + below(rng, 16)));
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(rng, in.size() + 1)), bytes.begin(),
                          bytes.end());
                break;
            }
            case 4:
                in.erase(
                    in.begin() + static_cast<std::ptrdiff_t>(pos),
                    in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), pos + 1 + below(rng, 16))));
                break;
            case 5: {
                const Vec& other = pool[below(rng, pool.size())];
                const std::size_t from = below(rng, other.size() + 1);
                in.resize(below(rng, in.size() + 1));
                in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 6:  // declared width or height: small, nudged, or anything
                if (in.size() >= kHeader) {
                    const std::size_t at = rng() % 2 ? 1 : 4;
                    std::uint32_t v = static_cast<std::uint32_t>(in[at] | in[at + 1] << 8 | in[at + 2] << 16);
                    const int how = static_cast<int>(rng() % 3);
                    v = how == 0   ? static_cast<std::uint32_t>(below(rng, 65))
                        : how == 1 ? v + static_cast<std::uint32_t>(below(rng, 5)) - 2
                                   : static_cast<std::uint32_t>(rng());
                    for (int i = 0; i < 3; ++i)
                        in[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
                }
                break;
            case 7:  // colour type, pieces, hint, mode
                if (!in.empty()) in[0] ^= static_cast<std::uint8_t>(1u << below(rng, 7));
                break;
            case 8:
                if (in.size() >= kHeader) in[7 + below(rng, 2)] = static_cast<std::uint8_t>(rng());
                break;
            default: {  // the scanlines inside the payload
                if (in.size() < kHeader) break;
                const bool alpha = in[0] & 1;
                const std::size_t width =
                    static_cast<std::size_t>(in[1] | in[2] << 8 | in[3] << 16) & 0xFFFFF;
                const std::size_t stride = width * (alpha ? 4 : 3) + 1;
                Vec payload(in.begin() + kHeader, in.end());
                if (in[0] & 0x20) {
                    mutateScanlines(payload, stride, rng);
                } else {
                    Vec scan = inflateAll(payload);
                    if (scan.empty() && !payload.empty()) break;
                    mutateScanlines(scan, stride, rng);
                    payload = compress(scan, static_cast<int>(below(rng, 10)));
                }
                in.resize(kHeader);
                in.insert(in.end(), payload.begin(), payload.end());
            }
        }
    }
    if (in.size() > kMaxSize) in.resize(kMaxSize);
    return in;
}

Vec readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Vec(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A folder's inputs are its files but for a README that says what the
// folder holds and hidden files.
bool isInput(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.rfind("README", 0) != 0 && name.rfind('.', 0) != 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: core_fuzz [--iterations N] [--seconds S] [--seed K] [--crash-dir DIR] FILE_OR_DIR...\n"
        "       core_fuzz --write-seeds DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long iterations = 0, seed = std::random_device{}();
    double seconds = 0;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--iterations" && hasValue) {
            iterations = std::stoull(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--seed" && hasValue) {
            seed = std::stoull(argv[++i]);
        } else if (arg == "--crash-dir" && hasValue) {
            std::snprintf(crashDir, sizeof crashDir, "%s", argv[++i]);
        } else if (arg == "--write-seeds" && hasValue) {
            const fs::path dir = argv[++i];
            fs::create_directories(dir);
            for (const auto& [name, input] : seeds()) {
                std::ofstream(dir / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(input.data()),
                           static_cast<std::streamsize>(input.size()));
            }
            return 0;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else if (fs::is_directory(arg)) {
            std::vector<fs::path> inDir;
            for (const auto& entry : fs::directory_iterator(arg))
                if (entry.is_regular_file() && isInput(entry.path())) inDir.push_back(entry.path());
            std::sort(inDir.begin(), inDir.end());
            files.insert(files.end(), inDir.begin(), inDir.end());
        } else if (fs::is_regular_file(arg)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "core_fuzz: no such file or folder: %s\n", arg.c_str());
            return 2;
        }
    }
    armCrashSaving();
    const auto begun = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };

    std::vector<Vec> pool;
    for (const fs::path& path : files) {
        std::fprintf(stderr, "core_fuzz: running %s\n", path.c_str());
        pool.push_back(readFile(path));
        run(pool.back());
    }
    std::printf("core_fuzz: ran %zu input file(s)\n", files.size());
    // The last line, in one form whatever the run: what a script adds up.
    const auto summary = [&](unsigned long long mutated) {
        std::printf("core_fuzz: summary: inputs %llu files %zu mutated %llu seconds %.1f seed %llu\n",
                    files.size() + mutated, files.size(), mutated, since(begun), seed);
    };
    if (iterations == 0 && seconds <= 0) {
        summary(0);
        return 0;
    }

    if (pool.empty())
        for (auto& [name, input] : seeds()) pool.push_back(std::move(input));
    const std::size_t seedCount = pool.size();
    Rng rng(seed);
    const auto start = std::chrono::steady_clock::now();
    unsigned long long done = 0, reached[5] = {};
    double reported = 0;
    for (;; ++done) {
        if (iterations && done >= iterations) break;
        if ((done & 63) == 0) {
            const double elapsed = since(start);
            if (seconds > 0 && elapsed >= seconds) break;
            if (elapsed >= reported + kProgressSeconds) {
                reported = elapsed;
                std::fprintf(stderr, "core_fuzz: %llu mutated inputs in %.0f s\n", done, elapsed);
            }
        }
        // Mostly from the seeds, sometimes from inputs that went deep.
        const Vec& parent = pool[rng() % 4 ? below(rng, seedCount) : below(rng, pool.size())];
        const Vec input = mutate(parent, pool, rng);
        const int reachedDepth = run(input);
        ++reached[reachedDepth];
        if (reachedDepth >= 3) {
            if (pool.size() < seedCount + 512)
                pool.push_back(input);
            else
                pool[seedCount + below(rng, 512)] = input;
        }
    }
    std::printf(
        "core_fuzz: %llu mutated inputs in %.1f s (seed %llu); reached: early %llu, geometry %llu, "
        "decoded %llu, filter refusal %llu, image %llu\n",
        done, since(start), seed, reached[0], reached[1], reached[2], reached[3], reached[4]);
    summary(done);
    return 0;
}

#endif  // CORE_FUZZ_LIBFUZZER
