// core_check: PNG rows of images encoded here, against reference scanlines and
// zlib, decoded from the stream and from the inflated bytes; and their
// refusals. Also the test images core_check.hpp declares.
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "core_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace core_check {

// ---- the test images ----

Image randomImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha) {
    Image img;
    img.width = width;
    img.height = height;
    img.hasAlpha = hasAlpha;
    // The pixel count is taken in size_t, so shapes used below such as 1400000 x 1 RGBA or 1 x
    // 400000 give a count and plane sizes that are not limited to int range; pixels hold RGB
    // triples and alpha is a separate plane of one byte per pixel.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    img.pixels = randomBytes(rng, count * 3);
    // Half the images are overwritten with a gradient: value = column * 3 + channel * 50 + noise
    // of 0 to 3, wrapped to a byte. For width 10 and i = 35 (pixel 11, column 1, blue) that is 3 +
    // 100 + 0..3 = 103..106. The max with 1 keeps the modulus nonzero for width 0.
    if (rng() % 2) {  // smooth content, so that prediction has something to predict
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>(
                i / 3 % static_cast<std::size_t>(std::max(width, 1)) * 3 + i % 3 * 50 + below(rng, 4));
    }
    if (hasAlpha) img.alpha = randomBytes(rng, count);
    // About one image in eight asks for default filters; referenceScanlines then uses type 0 for
    // every row, and expectDecoded expects a plane of zeros in place of the drawn filter types.
    img.defaultFilters = rng() % 8 == 0;
    img.filters.resize(static_cast<std::size_t>(height));
    const std::uint8_t common = static_cast<std::uint8_t>(below(rng, 5));
    // Filter types are 0 to 4: either every row shares one drawn type, or each row draws its own.
    const bool mixed = rng() % 2;
    for (auto& f : img.filters) f = mixed ? static_cast<std::uint8_t>(below(rng, 5)) : common;
    return img;
}

Image flatImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha) {
    // randomImage supplies the filter choices and an alpha plane of the right size; the pixels and
    // alpha are then replaced with solid rectangles of random size.
    Image img = randomImage(rng, width, height, hasAlpha);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t across = 1 + below(rng, 97), down = 1 + below(rng, 61);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // The block index grows 7 per block across and 13 per block down. With across 10 and
            // down 5, pixel (25, 12) is in block 2 * 7 + 2 * 13 = 40, giving channels 120, 160,
            // 200 and alpha 40 (40 % 3 is 1); blocks divisible by 3 are opaque. Values wrap to a
            // byte.
            const std::size_t block = x / across * 7 + y / down * 13, at = y * w + x;
            for (std::size_t c = 0; c < 3; ++c)
                img.pixels[at * 3 + c] = static_cast<std::uint8_t>(block * (c + 3));
            if (hasAlpha) img.alpha[at] = static_cast<std::uint8_t>(block % 3 == 0 ? 255 : block);
        }
    }
    return img;
}

namespace {

// The Paeth predictor, written out plainly.
int referencePaeth(int a, int b, int c) {
    // Picks whichever of left, up and upper-left is nearest to left + up - upper-left, preferring
    // left and then up on ties. For a = 10, b = 20, c = 15: p = 15 and pc = 0, so c wins.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// Builds each row interleaved (RGB or RGBA), writes its filter byte, then each byte minus its
// prediction from the unfiltered current and previous rows; the result is height * (1 + width *
// bpp) bytes.
Vec referenceScanlines(const Image& img) {
    const std::size_t bpp = img.hasAlpha ? 4 : 3, width = static_cast<std::size_t>(img.width);
    Vec out, prev(width * bpp, 0), row(width * bpp);
    for (std::size_t y = 0; y < static_cast<std::size_t>(img.height); ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t k = 0; k < 3; ++k) row[x * bpp + k] = img.pixels[(y * width + x) * 3 + k];
            if (img.hasAlpha) row[x * bpp + 3] = img.alpha[y * width + x];
        }
        const int type = img.defaultFilters ? 0 : img.filters[y];
        out.push_back(static_cast<std::uint8_t>(type));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Bytes of the first pixel have no left or upper-left neighbour and use 0; on row 0,
            // prev is all zeros, so up and upper-left are 0 too.
            const int left = i >= bpp ? row[i - bpp] : 0, up = prev[i], upLeft = i >= bpp ? prev[i - bpp] : 0;
            const int predicted = type == 1   ? left
                                  : type == 2 ? up
                                  : type == 3 ? (left + up) / 2
                                  : type == 4 ? referencePaeth(left, up, upLeft)
                                              : 0;
            // The difference wraps modulo 256: byte 3 predicted as 10 stores 249.
            out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
        }
        // The previous row is kept unfiltered, because every prediction works on raw bytes, never
        // on filtered ones.
        prev = row;
    }
    return out;
}

// Every test image is meant to have a valid header, so a refusal ends the run with code 2 rather
// than testing against a geometry that was never filled.
core::PngGeometry geometryOf(const Image& img) {
    core::PngGeometry g;
    if (!core::pngGeometry(header(img.width, img.height, img.hasAlpha), &g).ok()) {
        std::printf("test image %d x %d refused\n", img.width, img.height);
        std::exit(2);
    }
    return g;
}

// The store must hold exactly height rows with untouched guards; filter types are compared against
// zeros when the image asked for default filters.
void expectDecoded(const TestStore& store, const Image& img, const std::string& what) {
    const std::size_t count = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
    check(store.problem.empty(), what + ": " + store.problem);
    check(store.guardsIntact(), what + ": a plane was written past its end");
    check(store.held == img.height, what + ": holds " + std::to_string(store.held) + " rows");
    check(TestStore::content(store.pixels, count * 3) == img.pixels, what + ": pixels differ");
    if (img.hasAlpha) check(TestStore::content(store.alpha, count) == img.alpha, what + ": alpha differs");
    const Vec filters = img.defaultFilters ? Vec(img.filters.size(), 0) : img.filters;
    check(TestStore::content(store.filters, filters.size()) == filters, what + ": filter types differ");
}

// ---- PNG rows ----

namespace {

std::size_t randomHint(Rng& rng, std::size_t compressed) {
    // The hint ranges from none through the compressed size and four times it up to 1 GiB and
    // SIZE_MAX; roundTrip expects the same decoded image whichever is drawn.
    const std::size_t hints[] = {0, compressed, compressed * 4, std::size_t{1} << 30, SIZE_MAX};
    return hints[below(rng, 5)];
}

// Encodes the image, checks the scanlines and their stream against the
// references, decodes both ways and compares.
void roundTrip(Rng& rng, const Image& img, const std::string& what) {
    core::Bytes scan, z;
    const core::ScanlineSource source = img.source();
    if (!check(core::buildScanlines(source, &scan).ok(), what + ": buildScanlines")) return;
    const Vec scanlines = bytesOf(scan);
    // The encoder's scanlines must equal the plain reference byte for byte, and its stream must
    // equal zlibCompress of those scanlines.
    check(scanlines == referenceScanlines(img), what + ": scanlines differ from the reference filter");
    if (!check(core::compressScanlines(source, &z).ok(), what + ": compressScanlines")) return;
    const Vec stream = bytesOf(z);
    check(stream == zlibCompress(scanlines), what + ": stream differs from compress2 of the scanlines");
    core::Bytes led;
    // Asks for 1 to 64 bytes of room ahead of the stream; the buffer must be that many bytes
    // followed by the same stream, whatever the room holds.
    const std::size_t lead = 1 + below(rng, 64);
    if (check(core::compressScanlines(source, &led, lead).ok(), what + ": compressScanlines after room"))
        check(led.size() == lead + stream.size() && Vec(led.data() + lead, led.data() + led.size()) == stream,
              what + ": stream after room differs");

    const core::PngGeometry g = geometryOf(img);
    // The geometry's expected length must match the scanlines, height * (rowLength + 1).
    check(g.expected == static_cast<std::int64_t>(scanlines.size()), what + ": expected length");
    TestStore streamed(g, img.hasAlpha);
    // One decode takes the compressed stream in up to four random pieces with a random hint; the
    // other takes the whole inflated scanlines at once. Both must rebuild the image.
    const core::Outcome o =
        core::decodePngData(g, randomPieces(stream, rng, 4), randomHint(rng, stream.size()), streamed);
    if (expectStatus(o, core::Status::Ok, what + ": decodePngData"))
        expectDecoded(streamed, img, what + " (stream)");
    TestStore whole(g, img.hasAlpha);
    const core::Outcome w = core::decodeInflatedPngData(g, scanlines, whole);
    if (expectStatus(w, core::Status::Ok, what + ": decodeInflatedPngData"))
        expectDecoded(whole, img, what + " (inflated)");
}

// Decodes a scanline stream both ways, expecting one refusal.
void expectRefused(Rng& rng, const core::PngGeometry& g, bool alpha, const Vec& scanlines,
                   core::Status status, long long first, const std::string& what) {
    // The scanlines are compressed properly, so any refusal must come from the length or filter
    // checks, and both paths must agree on status and value.
    const Vec stream = zlibCompress(scanlines);
    TestStore a(g, alpha), b(g, alpha);
    const core::Outcome o =
        core::decodePngData(g, randomPieces(stream, rng, 3), randomHint(rng, stream.size()), a);
    const core::Outcome w = core::decodeInflatedPngData(g, scanlines, b);
    const struct {
        const core::Outcome& outcome;
        const TestStore& store;
        const char* how;
    } runs[] = {{o, a, " (stream)"}, {w, b, " (inflated)"}};
    for (const auto& run : runs) {
        // The value is checked only when the status matches, so one wrong verdict does not bring a
        // second, misleading message.
        if (expectStatus(run.outcome, status, what + run.how))
            check(run.outcome.first == first,
                  what + run.how + ": value " + std::to_string(run.outcome.first));
        check(run.store.problem.empty(), what + run.how + ": " + run.store.problem);
        check(run.store.guardsIntact(), what + run.how + ": a plane was written past its end");
    }
}

}  // namespace

void checkPngRows(Rng& rng) {
    for (int trial = 0; trial < 1500; ++trial) {
        // Sides of 0 to 40 include images with no rows or no columns.
        const Image img = randomImage(rng, static_cast<std::int32_t>(below(rng, 41)),
                                      static_cast<std::int32_t>(below(rng, 41)), rng() % 2);
        roundTrip(rng, img,
                  "image " + std::to_string(img.width) + " x " + std::to_string(img.height) +
                      (img.hasAlpha ? " RGBA" : " RGB") + " trial " + std::to_string(trial));
    }
    // Rows longer than the decoder's band, many bands of short rows, many
    // rows of nothing.
    const struct {
        std::int32_t width, height;
        bool alpha;
    } shapes[] = {{100000, 2, false}, {70000, 3, true},   {1400000, 1, true}, {1, 200000, true},
                  {3000, 300, false}, {0, 300000, false}, {0, 70000, true}};
    for (const auto& s : shapes) {
        const Image img = randomImage(rng, s.width, s.height, s.alpha);
        roundTrip(rng, img, "image " + std::to_string(s.width) + " x " + std::to_string(s.height));
    }
    // Graphics large enough that rows are reconstructed while the data is
    // inflated: every filter, long and short rows, odd and whole row counts
    // per handed-over buffer.
    const struct {
        std::int32_t width, height;
        bool alpha;
    } flatShapes[] = {{1000, 400, false}, {700, 500, true},  {1, 400000, false},
                      {2, 300000, true},  {300000, 2, true}, {4093, 97, false}};
    // Three rounds draw new block sizes, filters and alpha for each shape.
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : flatShapes) {
            const Image img = flatImage(rng, s.width, s.height, s.alpha);
            roundTrip(rng, img,
                      "flat image " + std::to_string(s.width) + " x " + std::to_string(s.height) + " round " +
                          std::to_string(round));
        }
    }
    // Their refusals: too much or too little data, a truncated stream, a bad
    // filter type late in the image.
    for (bool alpha : {false, true}) {
        const Image img = flatImage(rng, 900, 500, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img);
        const std::string kind = alpha ? "flat RGBA" : "flat RGB";
        Vec longer = scan;
        // Extra bytes of value 1 past the expected length are refused as malformed, with value 0.
        longer.resize(scan.size() + 700000, 1);
        expectRefused(rng, g, alpha, longer, core::Status::PngDataMalformed, 0,
                      kind + " 700000 bytes too many");
        expectRefused(rng, g, alpha, Vec(scan.begin(), scan.end() - 1), core::Status::PngDataMalformed, 0,
                      kind + " one byte missing");
        Vec bad = scan;
        // (rowLength + 1) * 450 is the filter byte of row 450 of 500.
        bad[(g.rowLength + 1) * 450] = 7;
        expectRefused(rng, g, alpha, bad, core::Status::PngFilterUnsupported, 7,
                      kind + " filter 7 in row 450");
        const Vec stream = zlibCompress(scan);
        // Cutting 4 bytes drops only the Adler-32 trailer, so every row can still inflate; cutting
        // half drops data too. Both must end as Z_BUF_ERROR.
        for (std::size_t cut : {std::size_t{4}, stream.size() / 2}) {
            TestStore store(g, alpha);
            const core::Outcome o = core::decodePngData(
                g, randomPieces(Vec(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut)), rng, 5),
                0, store);
            if (expectStatus(o, core::Status::ZlibError, kind + " truncated by " + std::to_string(cut)))
                check(o.first == Z_BUF_ERROR, kind + " truncated: code " + std::to_string(o.first));
            check(store.problem.empty(), kind + " truncated: " + store.problem);
        }
    }

    // One inflated byte too many or too few; an unsupported filter type; the
    // length refusal wins over the filter one.
    for (bool alpha : {false, true}) {
        const Image img = randomImage(rng, 9, 7, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img);
        // Each row is its filter byte plus rowLength data bytes; the filter byte of row r sits at
        // r * stride.
        const std::size_t stride = g.rowLength + 1;
        const std::string kind = alpha ? "RGBA" : "RGB";
        Vec longer = scan;
        longer.push_back(0);
        expectRefused(rng, g, alpha, longer, core::Status::PngDataMalformed, 0, kind + " one byte too many");
        expectRefused(rng, g, alpha, Vec(scan.begin(), scan.end() - 1), core::Status::PngDataMalformed, 0,
                      kind + " one byte missing");
        Vec extraRows = scan;
        // One extra row, a copy of row 0; it is then grown to 300000 extra bytes of value 1.
        extraRows.insert(extraRows.end(), scan.begin(), scan.begin() + static_cast<std::ptrdiff_t>(stride));
        expectRefused(rng, g, alpha, extraRows, core::Status::PngDataMalformed, 0,
                      kind + " one whole row too many");
        extraRows.resize(scan.size() + 300000, 1);
        expectRefused(rng, g, alpha, extraRows, core::Status::PngDataMalformed, 0,
                      kind + " 300000 bytes too many");
        expectRefused(rng, g, alpha, {}, core::Status::PngDataMalformed, 0, kind + " no data");
        // Bad types go in the first, a middle and the last of the 7 rows; for row 3, row 5 also
        // gets type 9, and the verdict must still name the first bad type.
        for (std::uint8_t type : {5, 6, 255}) {
            for (std::size_t row : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
                Vec bad = scan;
                bad[row * stride] = type;
                if (row == 3) bad[5 * stride] = 9;  // a later bad row does not change the verdict
                const std::string what =
                    kind + " filter " + std::to_string(type) + " in row " + std::to_string(row);
                expectRefused(rng, g, alpha, bad, core::Status::PngFilterUnsupported, type, what);
                // With a bad filter type present, one byte more or less must still give the length
                // refusal with value 0.
                Vec badLonger = bad;
                badLonger.push_back(1);
                expectRefused(rng, g, alpha, badLonger, core::Status::PngDataMalformed, 0,
                              what + ", one byte too many");
                expectRefused(rng, g, alpha, Vec(bad.begin(), bad.end() - 1), core::Status::PngDataMalformed,
                              0, what + ", one byte missing");
            }
        }
        // A zlib refusal comes first of all.
        Vec bad = scan;
        // Row 0 has bad type 5 and the data one byte too many, yet the stream cut by one byte must
        // give zlib's Z_BUF_ERROR over both row refusals.
        bad[0] = 5;
        bad.push_back(0);
        const Vec stream = zlibCompress(bad);
        TestStore store(g, alpha);
        const core::Outcome o =
            core::decodePngData(g, onePiece(Vec(stream.begin(), stream.end() - 1)), 0, store);
        if (expectStatus(o, core::Status::ZlibError, kind + " truncated stream of bad rows"))
            check(o.first == Z_BUF_ERROR, kind + " truncated stream: code " + std::to_string(o.first));
    }

    // No rows: the empty stream decodes, without asking for room; a byte is too many.
    {
        // Height 0: the compressed empty input decodes without the store being asked for room,
        // while one inflated byte is already too many.
        const Image img = randomImage(rng, 7, 0, false);
        const core::PngGeometry g = geometryOf(img);
        TestStore store(g, false);
        const core::Outcome o = core::decodePngData(g, onePiece(zlibCompress({})), 0, store);
        expectStatus(o, core::Status::Ok, "zero height");
        check(store.calls == 0, "zero height: store asked for room");
        expectRefused(rng, g, false, {0}, core::Status::PngDataMalformed, 0, "zero height, one byte");
    }
    // No columns: only filter bytes, and they are still checked.
    {
        // Width 0: every row is its filter byte alone, so stride is 1 and scan[77777] is row
        // 77777's type.
        Image img = randomImage(rng, 0, 100000, true);
        const core::PngGeometry g = geometryOf(img);
        Vec scan = referenceScanlines(img);
        scan[77777] = 6;
        expectRefused(rng, g, true, scan, core::Status::PngFilterUnsupported, 6,
                      "zero width, filter 6 in row 77777");
    }

    // A store that refuses memory gives NoMemory, at once or after some rows.
    for (bool alpha : {false, true}) {
        const Image img = randomImage(rng, 50, 300, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img), stream = zlibCompress(scan);
        // A budget of 0 refuses the first request; 100 rows' worth lets some rows through before
        // refusing. Both paths must give NoMemory and keep their guards.
        for (std::size_t budget : {std::size_t{0}, 100 * (g.rowLength + 1)}) {
            const std::string what = std::string(alpha ? "RGBA" : "RGB") + " store refusing beyond " +
                                     std::to_string(budget) + " bytes";
            TestStore a(g, alpha, budget), b(g, alpha, budget);
            expectStatus(core::decodePngData(g, randomPieces(stream, rng, 3), 0, a), core::Status::NoMemory,
                         what + " (stream)");
            expectStatus(core::decodeInflatedPngData(g, scan, b), core::Status::NoMemory,
                         what + " (inflated)");
            check(a.problem.empty() && b.problem.empty(), what + ": " + a.problem + b.problem);
            check(a.guardsIntact() && b.guardsIntact(), what + ": a plane was written past its end");
        }
    }
}

}  // namespace core_check
