// core_check: CRC-32 and Adler-32 against zlib's, chunks and their framing in
// place; the PNG header checks and the geometry they give.
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "core_check.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace core_check {

namespace {

// Views a C string as bytes, its length taken by strlen, so the terminator is left out: "IDAT"
// gives 4 bytes.
core::ByteSpan spanOf(const char* text) {
    return core::ByteSpan(reinterpret_cast<const core::Byte*>(text), std::strlen(text));
}

// frameChunksInPlace against appendChunk piece by piece after the same head.
void checkFramingInPlace(Rng& rng) {
    // The first ten rounds use payloads of 0 to 9 bytes, so empty and tiny payloads are always
    // covered; later rounds draw 1 to 70000 bytes.
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = round < 10 ? static_cast<std::size_t>(round) : 1 + below(rng, 70000);
        const Vec payload = randomBytes(rng, size);
        // Every fourth round has no head, so the first chunk starts at the buffer's start.
        const Vec head = randomBytes(rng, round % 4 == 0 ? 0 : below(rng, 3000));
        std::vector<std::size_t> sizes;
        // Splits the payload size into piece sizes that add up to it; a draw can be 0, so empty
        // chunks appear among others. An empty payload gives one zero-size piece on odd rounds and
        // no piece at all on even ones. Every fifth round takes the whole payload in one piece.
        for (std::size_t left = size; left > 0 || (sizes.empty() && round % 2);) {
            const std::size_t take =
                round % 5 == 0 ? left
                               : std::min(left, below(rng, 3) == 0 ? below(rng, 20) : below(rng, 9000));
            sizes.push_back(take);
            left -= take;
        }
        // The reference is built the plain way: the head, then one appendChunk per piece over
        // consecutive subspans of the payload.
        core::Bytes expected;
        check(expected.append(head.data(), head.size()), "head appended");
        std::size_t offset = 0;
        for (std::size_t piece : sizes) {
            check(core::appendChunk(expected, spanOf("IDAT"), core::ByteSpan(payload).subspan(offset, piece)),
                  "appendChunk of a piece");
            offset += piece;
        }
        core::Bytes framed;
        // The payload held after room for less, exactly or more than what
        // goes before its first chunk's data; the buffer's room ranging from
        // just that to more than the framed file.
        const std::size_t firstData = head.size() + 8;
        // The payload sits at `lead` before framing: at 0, exactly where its first byte belongs,
        // short of that place, or past it, so frameChunksInPlace must move the data in either
        // direction.
        const std::size_t leads[] = {0, firstData, below(rng, firstData), firstData + 1 + below(rng, 50)};
        const std::size_t lead = leads[below(rng, 4)];
        const Vec filler = randomBytes(rng, lead);
        // Capacity is the payload's end plus nothing, or plus up to twice a random extra, so room
        // ranges from just the unframed bytes to more than the framed file.
        check(framed.reserveExactly(lead + size + below(rng, 3) * below(rng, size + 4000)) &&
                  framed.append(filler.data(), filler.size()) &&
                  framed.append(payload.data(), payload.size()),
              "payload held");
        // Spare room of 0, 100 or 200 bytes that must remain free after framing; it is checked
        // below against the final capacity.
        const std::size_t spare = below(rng, 3) * 100;
        const std::string what = "frameChunksInPlace, round " + std::to_string(round) + ", " +
                                 std::to_string(sizes.size()) + " pieces after " +
                                 std::to_string(head.size()) + " bytes, lead " + std::to_string(lead);
        // A failed framing is counted once and its comparisons are skipped, since the buffer's
        // content is then not comparable.
        if (!check(core::frameChunksInPlace(framed, lead, head, spanOf("IDAT"), sizes, spare), what))
            continue;
        check(bytesOf(framed) == bytesOf(expected), what + ": differs from appendChunk's chunks");
        check(framed.capacity() >= framed.size() + spare, what + ": spare room");
    }
}

// A million buffers of `many`'s bytes, of the lengths `size` draws for the
// i-th, anywhere in it and from the start values `start` draws: `ours` must
// sum each as `zlib` does. Stops at the first that differs.
template <class Ours, class Zlib, class Size, class Start>
void millionAgainstZlib(const std::string& name, const Vec& many, Rng& rng, Ours ours, Zlib zlib, Size size,
                        Start start) {
    // `at` is drawn so the buffer of `length` bytes always fits inside `many`; lengths are drawn
    // below its size, so the difference stays at least 1.
    for (int i = 0; i < 1'000'000; ++i) {
        const std::size_t length = size(i);
        const std::size_t at = below(rng, many.size() - length);
        const std::uint32_t from = start();
        const auto expected =
            static_cast<std::uint32_t>(zlib(from, many.data() + at, static_cast<uInt>(length)));
        // Stops at the first mismatch, so one bad sum reports one failure rather than up to a
        // million.
        if (ours({many.data() + at, length}, from) != expected) {
            check(false, name + " of " + std::to_string(length) + " bytes at " + std::to_string(at) +
                             ", input " + std::to_string(i) + " of a million");
            return;
        }
    }
}

}  // namespace

void checkChecksumsAndChunks(Rng& rng) {
    // With the default start of 0, the empty input leaves the CRC at 0.
    check(core::crc32({}) == 0, "CRC-32 of nothing is 0");
    for (std::size_t size : {1u, 7u, 1000u, 100000u}) {
        const Vec data = randomBytes(rng, size);
        const std::uint32_t expected =
            static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(size)));
        check(core::crc32(data) == expected, "CRC-32 of " + std::to_string(size) + " bytes");
        // Splits at any point from 0 to the full size: the CRC of the tail, started from the
        // head's CRC, must equal the whole buffer's.
        const std::size_t cut = below(rng, size + 1);
        check(core::crc32(core::ByteSpan(data).subspan(cut), core::crc32(core::ByteSpan(data).first(cut))) ==
                  expected,
              "CRC-32 continued at " + std::to_string(cut));
    }
    // Every length around the folded bulk's steps, at every alignment, from any start.
    const Vec bytes = randomBytes(rng, 4096);
    // Sizes 0 to 399 at offsets 0 to 63, so starts fall at every alignment and lengths cross each
    // step boundary.
    for (std::size_t size = 0; size < 400; ++size) {
        const std::size_t at = below(rng, 64);
        const auto start = static_cast<std::uint32_t>(rng());
        const auto expected =
            static_cast<std::uint32_t>(::crc32(start, bytes.data() + at, static_cast<uInt>(size)));
        check(core::crc32({bytes.data() + at, size}, start) == expected,
              "CRC-32 of " + std::to_string(size) + " bytes at " + std::to_string(at));
    }
    // A million buffers against zlib's CRC-32: chunk-sized ones (mostly the
    // short ones of small files, some past the folded bulk's start); and
    // against its Adler-32: the lengths the inflater sums at a time (up to
    // kCheckSpan, 16 KiB, often much less). From any start, in any bytes.
    const Vec many = randomBytes(rng, 20000);
    millionAgainstZlib(
        "CRC-32", many, rng,
        [](core::ByteSpan data, std::uint32_t start) { return core::crc32(data, start); }, ::crc32,
        [&](int i) { return i % 16 == 0 ? below(rng, 4000) : below(rng, 140); },
        [&] { return static_cast<std::uint32_t>(rng()); });
    millionAgainstZlib(
        "Adler-32", many, rng,
        [](core::ByteSpan data, std::uint32_t start) { return core::adler32(data, start); }, ::adler32,
        [&](int i) { return i % 64 == 0 ? below(rng, many.size()) : below(rng, 600); },
        [&] { return static_cast<std::uint32_t>(below(rng, 65521) << 16 | below(rng, 65521)); });
    // Adler-32: every length around the 32-byte steps at every alignment, and
    // long runs of the largest byte, where the sums come nearest to overflowing.
    check(core::adler32({}) == 1, "Adler-32 of nothing is 1");
    for (std::size_t size = 0; size < 400; ++size) {
        const std::size_t at = below(rng, 64);
        const auto start = static_cast<std::uint32_t>(below(rng, 65521) << 16 | below(rng, 65521));
        const auto expected =
            static_cast<std::uint32_t>(::adler32(start, bytes.data() + at, static_cast<uInt>(size)));
        check(core::adler32({bytes.data() + at, size}, start) == expected,
              "Adler-32 of " + std::to_string(size) + " bytes at " + std::to_string(at));
    }
    // Starting with both halves at 65520, their largest values, the sums grow fastest over long
    // runs; all-0xFF bytes push them hardest, random bytes serve as control.
    for (const Vec& data : {Vec(3'000'001, 0xFF), randomBytes(rng, 3'000'001)}) {
        const auto start = 65520u << 16 | 65520u;
        check(core::adler32(data, start) ==
                  static_cast<std::uint32_t>(::adler32(start, data.data(), static_cast<uInt>(data.size()))),
              "Adler-32 of 3 MB");
    }
    // IEND has no data, so its CRC covers only the four type bytes.
    check(core::chunkCrc(spanOf("IEND"), {}) == 0xAE426082u, "CRC of the IEND chunk");
    core::Bytes out;
    check(core::appendChunk(out, spanOf("IEND"), {}), "appendChunk IEND");
    // A zero length in four big-endian bytes, the type, then the CRC most significant byte first.
    check(bytesOf(out) == Vec{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82},
          "IEND chunk bytes");

    // A chunk with data lands after what the buffer held.
    const Vec data = randomBytes(rng, 13);
    // The CRC covers type and data but not the length field, so it is computed over these 17
    // bytes.
    Vec typeAndData{'I', 'H', 'D', 'R'};
    typeAndData.insert(typeAndData.end(), data.begin(), data.end());
    const auto crc =
        static_cast<std::uint32_t>(::crc32(0, typeAndData.data(), static_cast<uInt>(typeAndData.size())));
    check(core::chunkCrc(spanOf("IHDR"), data) == crc, "chunkCrc is the CRC of type then data");
    check(core::appendChunk(out, spanOf("IHDR"), data), "appendChunk IHDR");
    // The IEND chunk written before stays in front; the new chunk's length 13 follows in
    // big-endian.
    Vec expected{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82, 0, 0, 0, 13};
    expected.insert(expected.end(), typeAndData.begin(), typeAndData.end());
    expected.insert(expected.end(),
                    {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                     static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    check(bytesOf(out) == expected, "IHDR chunk appended after IEND");
    checkFramingInPlace(rng);
    core::Bytes u32;
    check(core::appendU32(u32, 0x01A2B3C4u) && bytesOf(u32) == Vec{0x01, 0xA2, 0xB3, 0xC4},
          "appendU32 is big-endian");
}

// ---- header and geometry ----

void checkHeaders() {
    using core::Status;
    using F = core::PngHeader;
    // A default-constructed header counts as one with no IHDR read.
    check(core::checkPngHeader(core::PngHeader{}) == Status::PngHeaderIncomplete, "no IHDR read");
    check(core::checkPngHeader(header(1, 1, false)) == Status::Ok, "RGB header");
    check(core::checkPngHeader(header(0, 0, true)) == Status::Ok, "RGBA header of an empty image");
    // Each refusal wins over the ones checked after it.
    for (int missing = 0; missing < F::Count; ++missing) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::BitDepth] = 16;
        h.field[F::ColorType] = 3;
        h.field[F::Interlace] = 1;
        h.field[missing] = -1;
        check(core::checkPngHeader(h) == Status::PngHeaderIncomplete,
              "field " + std::to_string(missing) + " missing");
    }
    // Each depth here is refused as a bit depth error although colour type and compression are
    // also wrong, so depth is checked before both.
    for (int depth : {0, 1, 2, 4, 7, 16}) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::BitDepth] = depth;
        h.field[F::ColorType] = 3;
        h.field[F::Compression] = 1;
        check(core::checkPngHeader(h) == Status::PngBitDepth, "bit depth " + std::to_string(depth));
    }
    // Colour types other than 2 and 6 are refused before the wrong filter method is noticed.
    for (int color : {0, 1, 3, 4, 7}) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::ColorType] = color;
        h.field[F::FilterMethod] = 1;
        check(core::checkPngHeader(h) == Status::PngColorType, "colour type " + std::to_string(color));
    }
    // Compression, filter method and interlace are each accepted only as 0.
    for (int field : {F::Compression, F::FilterMethod, F::Interlace}) {
        core::PngHeader h = header(1, 1, true);
        h.field[field] = 1;
        check(core::checkPngHeader(h) == Status::PngConfiguration,
              "field " + std::to_string(field) + " is 1");
    }

    struct Case {
        std::int32_t width, height;
        bool alpha, accepted;
    };
    // The limit is height × (width × bytes per pixel + 1) ≤ INT32_MAX: 715827882 × 3 + 1 =
    // 2147483647 passes, 715827883 × 3 exceeds it; 26754² RGB gives 2147356302, 26755² gives
    // 2147516830. Zero width still costs one filter byte per row, so 0 × INT32_MAX totals exactly
    // INT32_MAX; INT32_MAX × 0 is refused though it totals 0, so the width is bounded on its own.
    const Case cases[] = {
        {715827883, 1, false, false}, {715827882, 1, false, true},  {536870912, 1, true, false},
        {536870911, 1, true, true},   {30000, 30000, false, false}, {INT32_MAX, INT32_MAX, true, false},
        {1, 536870912, false, false}, {1, 536870911, false, true},  {26754, 26754, false, true},
        {26755, 26755, false, false}, {0, 5, false, true},          {5, 0, true, true},
        {0, INT32_MAX, false, true},  {0, 0, false, true},          {INT32_MAX, 0, false, false},
    };
    for (const Case& c : cases) {
        core::PngGeometry g;
        const core::Outcome o = core::pngGeometry(header(c.width, c.height, c.alpha), &g);
        const std::string what = "geometry " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                 (c.alpha ? " RGBA" : " RGB");
        if (!c.accepted) {
            expectStatus(o, Status::PngTooLarge, what);
            // A refusal carries the width in `first` and the height in `second`.
            check(o.first == c.width && o.second == c.height, what + ": refusal names the dimensions");
            continue;
        }
        if (!expectStatus(o, Status::Ok, what)) continue;
        const int bpp = c.alpha ? 4 : 3;
        // Computed in 64 bits so width × 4 cannot overflow; each row adds one filter byte to
        // `expected`.
        const std::int64_t rowLength = std::int64_t{c.width} * bpp;
        check(g.width == c.width && g.height == c.height && g.bytesPerPixel == bpp &&
                  g.rowLength == static_cast<std::size_t>(rowLength) &&
                  g.expected == c.height * (rowLength + 1) && g.expected <= INT32_MAX,
              what + ": fields");
    }
}

}  // namespace core_check
