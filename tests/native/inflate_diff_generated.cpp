// The streams of inflate_diff made by zlib: data of every kind to compress
// (random, repetitive, text-like, run-heavy, match-heavy, PNG-like, empty),
// its compression by zlib's deflate with random settings, and those streams
// altered.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "inflate_diff.hpp"

namespace inflate_diff {

// ---- data to compress ----

namespace {

// Scanlines of a small photo-like RGB(A) image, each row filtered with a
// random filter type, as PNG image data is.
Vec pngScanlines(Rng& rng, std::size_t n) {
    const int bpp = chance(rng, 50) ? 3 : 4;
    const std::size_t width = 1 + below(rng, 300), stride = width * bpp;
    // Each row takes stride bytes plus one filter-type byte, so height is picked to bring the
    // output near n, with at least one row even when n is 0: for n = 4096, width 100 and bpp 3,
    // stride is 300, height 4096 / 301 = 13, and the output is 13 × 301 = 3913 bytes.
    const std::size_t height = std::max<std::size_t>(1, n / (stride + 1));
    Vec image(height * stride);
    // Each byte rises by fx per pixel and fy per row, with a fixed offset per channel and a little
    // noise, so neighbours are close and the filters predict them well.
    const int fx = 1 + static_cast<int>(below(rng, 5)), fy = 1 + static_cast<int>(below(rng, 5));
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < stride; ++i)
            image[y * stride + i] =
                static_cast<std::uint8_t>((i / bpp) * fx + y * fy + (i % bpp) * 40 + below(rng, 12));
    Vec out;
    for (std::size_t y = 0; y < height; ++y) {
        // The filter type is picked per row; predictions come from the unfiltered image, so each
        // row's filter is independent of the filters chosen for the rows before it.
        const int type = static_cast<int>(below(rng, 5));
        out.push_back(static_cast<std::uint8_t>(type));
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = image[y * stride + i];
            // Neighbours left of the first pixel or above the first row count as 0, and a and c
            // lie a whole pixel (bpp bytes) back, in the same channel.
            const int a = i >= static_cast<std::size_t>(bpp) ? image[y * stride + i - bpp] : 0;
            const int b = y > 0 ? image[(y - 1) * stride + i] : 0;
            const int c = y > 0 && i >= static_cast<std::size_t>(bpp) ? image[(y - 1) * stride + i - bpp] : 0;
            const int predicted = type == 0   ? 0
                                  : type == 1 ? a
                                  : type == 2 ? b
                                  : type == 3 ? (a + b) / 2
                                              : paeth(a, b, c);
            // The cast wraps the difference modulo 256, so negative residues become high bytes.
            out.push_back(static_cast<std::uint8_t>(x - predicted));
        }
    }
    return out;
}

}  // namespace

Vec someData(Rng& rng) {
    static const std::size_t sizes[] = {0, 1, 64, 4096, 65536, 400000};
    // Five in a hundred draws give empty data; the rest fall into bands starting at 1, 64, 4096
    // and 65536 bytes, with the largest band the rarest (tiers 95-99).
    const int tier = static_cast<int>(rng() % 100);
    const int band = tier < 5 ? 0 : tier < 25 ? 1 : tier < 65 ? 2 : tier < 95 ? 3 : 4;
    const std::size_t n = band == 0 ? 0 : sizes[band] + below(rng, sizes[band + 1] - sizes[band]);
    // Cases 0 to 5 each come one draw in eight; cases 6 and 7 both fall to PNG-like scanlines, two
    // in eight.
    switch (rng() % 8) {
        case 0: return randomBytes(rng, n);
        case 1: return mixedBytes(rng, n);
        case 2: return skewedBytes(rng, n);
        case 3: return Vec(n, static_cast<std::uint8_t>(rng()));
        case 4: return runBytes(rng, n);
        case 5: return matchHeavyBytes(rng, n);
        default: return pngScanlines(rng, n);
    }
}

// ---- streams made by zlib ----

Vec deflateStream(Rng& rng, const Vec& data) {
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    static const int flushes[] = {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
    const int level = static_cast<int>(below(rng, 10));
    const int windowBits = 9 + static_cast<int>(below(rng, 7));
    const int memLevel = 1 + static_cast<int>(below(rng, 9));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategies[below(rng, 5)]) != Z_OK)
        std::exit(2);
    // deflateBound covers one Z_FINISH call; the extra 1024 bytes and the doubling below leave
    // room for the markers each flush adds.
    Vec out(deflateBound(&z, data.size()) + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One stream in five is fed in steps of up to 5000 bytes with a random flush after each,
    // putting block boundaries and sync points in the middle of the data.
    const bool flushing = chance(rng, 20);
    // The at == 0 test lets empty data still pass through one deflate call with Z_FINISH, so it
    // too yields a complete stream.
    for (std::size_t at = 0; at < data.size() || at == 0;) {
        const std::size_t step = flushing ? std::min(data.size() - at, 1 + below(rng, 5000)) : data.size();
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = static_cast<uInt>(step);
        at += step;
        const bool last = at >= data.size();
        // Changing level and strategy between steps gives one stream blocks made with different
        // settings.
        if (!last && chance(rng, 30))
            deflateParams(&z, static_cast<int>(below(rng, 10)), strategies[below(rng, 5)]);
        if (z.avail_out < 1024) {  // flushes add a few bytes each
            // The buffer may move on resize, so next_out is reset from the count already written.
            const std::size_t used = out.size() - z.avail_out;
            out.resize(out.size() * 2);
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
        const int err = deflate(&z, last ? Z_FINISH : flushes[below(rng, 4)]);
        if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) std::exit(2);
        if (last) break;
    }
    // total_out counts the bytes deflate wrote, cutting off the unused room.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- altered streams ----

Vec alter(Rng& rng, Vec s, const Vec& other) {
    // One to three alterations, each applied to the result of the one before.
    for (int ops = 1 + static_cast<int>(below(rng, 3)); ops > 0; --ops) {
        // The position is drawn for every alteration, though only cases 2, 3 and 6 use it.
        const std::size_t at = below(rng, s.size());
        switch (rng() % 8) {
            case 0: s.resize(below(rng, s.size() + 1)); break;                          // truncated anywhere
            case 1: s.resize(s.size() - std::min(s.size(), 1 + below(rng, 6))); break;  // near the end
            case 2:
                if (!s.empty()) s[at] ^= static_cast<std::uint8_t>(1u << below(rng, 8));
                break;
            case 3:
                if (!s.empty())
                    s[at] = static_cast<std::uint8_t>(chance(rng, 50) ? rng() : chance(rng, 50) ? 0 : 0xFF);
                break;
            case 4: {  // spliced: the start of one, the rest of another
                const std::size_t from = below(rng, other.size() + 1);
                s.resize(below(rng, s.size() + 1));
                s.insert(s.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 5: {
                const Vec bytes = randomBytes(rng, 1 + below(rng, 8));
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(rng, s.size() + 1)), bytes.begin(),
                         bytes.end());
                break;
            }
            case 6:
                // Erases one to eight bytes starting at the position, clipped at the end of the
                // stream.
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(at),
                        s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), at + 1 + below(rng, 8))));
                break;
            default: {  // followed by other bytes: ignored after a complete stream
                const Vec tail = chance(rng, 50) ? other : randomBytes(rng, 1 + below(rng, 16));
                s.insert(s.end(), tail.begin(), tail.end());
            }
        }
    }
    return s;
}

}  // namespace inflate_diff
