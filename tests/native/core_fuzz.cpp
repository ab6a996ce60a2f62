// Fuzz target for the codec core: what one input exercises. Its driver of our
// own (core_fuzz_driver.cpp) lets it build with any C++ compiler; built with
// -DCORE_FUZZ_LIBFUZZER (clang, -fsanitize=fuzzer) the driver is left out and
// libFuzzer calls LLVMFuzzerTestOneInput instead.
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
// Each input is checked four ways:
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
#include "core_fuzz.hpp"
#include "../../Tavolin/simpleImage_ext/core/bmp.hpp"
#include "../../Tavolin/simpleImage_ext/core/deflate.hpp"
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"
#include "zlib_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr std::size_t kBudget = std::size_t{64} << 20;  // bytes a store may hold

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

}  // namespace

Inflation inflatePieces(std::span<const core::ByteSpan> pieces, std::size_t cap, std::size_t roomSize) {
    CapSink sink(cap, roomSize);
    Inflation result;
    result.outcome = core::inflateStream(pieces, sink, &result.total);
    FUZZ_CHECK(result.total == sink.seen);
    result.kept = std::move(sink.kept);
    return result;
}

namespace {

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
