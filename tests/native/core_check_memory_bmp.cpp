// core_check: memory that grows with the data a PNG stream holds rather than
// with its header; the BMP row helpers.
#include "../../Tavolin/simpleImage_ext/core/bmp.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "core_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace core_check {

void checkMemoryFollowsData() {
    // 20000 x 20000 RGB (1.2 GB of samples) with the rows of a tiny stream:
    // room is asked for a few rows only, and nothing of the image's size is
    // allocated (the address space is limited below it, see main). The hint
    // is none, or the binding's: four times the compressed size.
    core::PngGeometry g;
    if (!expectStatus(core::pngGeometry(header(20000, 20000, false), &g), core::Status::Ok, "20000 x 20000"))
        return;
    for (std::int64_t rows : {0, 2, 200}) {
        const Vec stream = zlibCompress(Vec(static_cast<std::size_t>(rows) * (g.rowLength + 1), 0));
        for (std::size_t hint : {std::size_t{0}, stream.size() * 4}) {
            const std::int64_t bound =
                std::max<std::int64_t>({64, 2 * rows, static_cast<std::int64_t>(hint / (g.rowLength + 1))});
            const std::string what = "20000 x 20000 with " + std::to_string(rows) + " rows in " +
                                     std::to_string(stream.size()) + " bytes, hint " + std::to_string(hint);
            TestStore store(g, false, std::size_t{256} << 20);
            expectStatus(core::decodePngData(g, onePiece(stream), hint, store),
                         core::Status::PngDataMalformed, what);
            check(store.problem.empty(), what + ": " + store.problem);
            check(store.largest <= bound,
                  what + ": asked room for " + std::to_string(store.largest) + " rows");
            TestStore cut(g, false, std::size_t{256} << 20);
            const core::Outcome o =
                core::decodePngData(g, onePiece(Vec(stream.begin(), stream.end() - 4)), hint, cut);
            check(o.status == core::Status::ZlibError && o.first == Z_BUF_ERROR,
                  what + ", truncated: " + describe(o));
            check(cut.largest <= bound,
                  what + ", truncated: asked room for " + std::to_string(cut.largest) + " rows");
        }
    }
    // One row of 2 GB with a few KB of data: no complete row, so no room is
    // asked, and the band holding the partial row stays small.
    if (!expectStatus(core::pngGeometry(header(715827882, 1, false), &g), core::Status::Ok, "715827882 x 1"))
        return;
    const Vec stream = zlibCompress(Vec(std::size_t{4} << 20, 0));
    for (std::size_t hint : {std::size_t{0}, stream.size() * 4, std::size_t{64} << 20}) {
        const std::string what =
            "715827882 x 1 with " + std::to_string(stream.size()) + " bytes, hint " + std::to_string(hint);
        TestStore store(g, false, std::size_t{256} << 20);
        expectStatus(core::decodePngData(g, onePiece(stream), hint, store), core::Status::PngDataMalformed,
                     what);
        check(store.calls == 0, what + ": store asked for room");
    }
}

// ---- BMP rows ----

void checkBmp(Rng& rng) {
    const std::int64_t strides[] = {0, 4, 8, 12, 12, 16};
    for (std::int32_t w = 0; w <= 5; ++w)
        check(core::bmpRowStride(w) == strides[w], "bmpRowStride(" + std::to_string(w) + ")");
    check(core::bmpRowStride(INT32_MAX) == 6442450944LL, "bmpRowStride(INT32_MAX) does not overflow");

    for (std::int64_t count = 0; count <= 6; ++count) {
        for (std::size_t rowBytes : {0u, 1u, 3u, 13u}) {
            const Vec rows = randomBytes(rng, static_cast<std::size_t>(count) * rowBytes);
            Vec reversed = rows;
            core::reverseRows(reversed.data(), count, rowBytes);
            Vec expected;
            for (std::int64_t r = count - 1; r >= 0; --r)
                expected.insert(expected.end(), rows.begin() + r * rowBytes,
                                rows.begin() + (r + 1) * rowBytes);
            check(reversed == expected,
                  "reverseRows " + std::to_string(count) + " x " + std::to_string(rowBytes));
        }
    }

    for (int trial = 0; trial < 300; ++trial) {
        const std::int32_t w = static_cast<std::int32_t>(below(rng, 21)),
                           h = static_cast<std::int32_t>(below(rng, 11));
        const std::size_t rowBytes = static_cast<std::size_t>(w) * 3,
                          stride = static_cast<std::size_t>(core::bmpRowStride(w));
        const Vec pixels = randomBytes(rng, rowBytes * static_cast<std::size_t>(h));
        // Rows stored in bands from the bottom up, over a buffer of stale bytes.
        Vec stored(stride * static_cast<std::size_t>(h) + 8, 0xEE);
        for (std::int64_t y = h - 1; y >= 0;) {
            const std::int64_t count =
                std::min<std::int64_t>(1 + static_cast<std::int64_t>(below(rng, 4)), y + 1);
            core::pixelsToBmpRows(pixels.data(), w, y, count, stored.data() + (h - 1 - y) * stride);
            y -= count;
        }
        const std::string what = "BMP rows " + std::to_string(w) + " x " + std::to_string(h);
        check(std::all_of(stored.end() - 8, stored.end(), [](auto b) { return b == 0xEE; }),
              what + ": written past the rows");
        Vec back(pixels.size());
        bool bgr = true, padding = true;
        for (std::int32_t i = 0; i < h; ++i) {
            const std::size_t y = static_cast<std::size_t>(h - 1 - i);
            const std::uint8_t* row = stored.data() + static_cast<std::size_t>(i) * stride;
            for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
                const std::uint8_t* p = pixels.data() + y * rowBytes + x * 3;
                bgr = bgr && row[x * 3] == p[2] && row[x * 3 + 1] == p[1] && row[x * 3 + 2] == p[0];
            }
            padding = padding && std::all_of(row + rowBytes, row + stride, [](auto b) { return b == 0; });
            core::bmpRowToPixels(row, w, back.data() + y * rowBytes);
        }
        check(bgr, what + ": stored rows are not blue-green-red from the bottom");
        check(padding, what + ": padding not zeroed");
        check(back == pixels, what + ": bmpRowToPixels does not give the pixels back");
        // All rows at once, each to its place from the bottom up.
        Vec whole(pixels.size() + 8, 0xEE);
        if (h > 0)
            core::bmpRowsToPixels(stored.data(), w, h, whole.data() + (h - 1) * rowBytes,
                                  -static_cast<std::ptrdiff_t>(rowBytes));
        check(std::equal(pixels.begin(), pixels.end(), whole.begin()) &&
                  std::all_of(whole.end() - 8, whole.end(), [](auto b) { return b == 0xEE; }),
              what + ": bmpRowsToPixels does not give the pixels back in place");
    }
}

}  // namespace core_check
