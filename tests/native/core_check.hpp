// What the parts of core_check share: the count of failures and the ways to
// report them, random data, zlib itself as the reference, pieces of a stream,
// PNG headers, the test images and the store they decode into, and each
// part's checks (core_check.cpp runs them in order). Definitions here are
// inline; the image helpers declared here are defined in
// core_check_png_rows.cpp.
#pragma once

#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace core = simg::core;

namespace core_check {

using Vec = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;
using Pieces = std::vector<core::ByteSpan>;

inline int failures = 0;

inline bool check(bool ok, const std::string& what) {
    if (!ok && ++failures <= 60) std::printf("FAIL: %s\n", what.c_str());
    return ok;
}

inline std::string describe(const core::Outcome& o) {
    std::string text = "status " + std::to_string(static_cast<int>(o.status));
    if (o.status == core::Status::ZlibError) {
        text += " zlib " + std::to_string(o.first) + " '" + (o.detail ? o.detail : "(none)") + "'";
    } else {
        text += std::string(" '") + core::statusText(o.status) + "' " + std::to_string(o.first) + " " +
                std::to_string(o.second);
    }
    return text;
}

inline bool expectStatus(const core::Outcome& o, core::Status status, const std::string& what) {
    return check(o.status == status, what + ": got " + describe(o) + ", expected status " +
                                         std::to_string(static_cast<int>(status)));
}

inline std::size_t below(Rng& rng, std::size_t bound) { return bound ? rng() % bound : 0; }

inline Vec randomBytes(Rng& rng, std::size_t size) {
    Vec out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Data deflate has something to do with: runs, repeated words and noise.
inline Vec mixedBytes(Rng& rng, std::size_t size) {
    static const char* words[] = {"chunk ", "IDAT ", "pixel ", "row ", "filter ", "\n"};
    Vec out;
    out.reserve(size);
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0: out.insert(out.end(), 1 + below(rng, 300), static_cast<std::uint8_t>(rng())); break;
            case 1: {
                const char* w = words[below(rng, 6)];
                out.insert(out.end(), w, w + std::strlen(w));
                break;
            }
            default: {
                Vec noise = randomBytes(rng, 1 + below(rng, 40));
                out.insert(out.end(), noise.begin(), noise.end());
            }
        }
    }
    out.resize(size);
    return out;
}

// ---- zlib itself, the reference ----

inline Vec zlibCompress(const Vec& data, int level = Z_DEFAULT_COMPRESSION) {
    uLongf length = compressBound(data.size());
    Vec out(length);
    const int err = compress2(out.data(), &length, data.data(), data.size(), level);
    if (err != Z_OK) {
        std::printf("compress2 refused the data: %d\n", err);
        std::exit(2);
    }
    out.resize(length);
    return out;
}

// A deflate stream with other window bits (31: gzip wrapper, -15: raw), a
// zlib stream that needs a preset dictionary, or one in blocks of 128
// symbols (memLevel 1).
inline Vec deflateWith(const Vec& data, int windowBits, const Vec* dictionary = nullptr, int memLevel = 8) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        std::exit(2);
    if (dictionary) deflateSetDictionary(&z, dictionary->data(), static_cast<uInt>(dictionary->size()));
    Vec out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(2);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- pieces, bytes and headers ----

inline Pieces onePiece(const Vec& data) { return {core::ByteSpan(data.data(), data.size())}; }

// Cuts data into pieces at random points; pieces may be empty.
inline Pieces randomPieces(const Vec& data, Rng& rng, std::size_t maxPieces) {
    const std::size_t count = 1 + below(rng, maxPieces);
    std::vector<std::size_t> cuts{0, data.size()};
    for (std::size_t i = 1; i < count; ++i) cuts.push_back(below(rng, data.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    Pieces pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        pieces.emplace_back(data.data() + cuts[i], cuts[i + 1] - cuts[i]);
    return pieces;
}

inline Vec bytesOf(const core::Bytes& b) { return Vec(b.data(), b.data() + b.size()); }

inline core::PngHeader header(std::int32_t width, std::int32_t height, bool alpha) {
    core::PngHeader h;
    const std::int32_t fields[] = {width, height, 8, alpha ? 6 : 2, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), h.field);
    return h;
}

// ---- PNG test images ----

// Grows std::vector planes, always into fresh memory (so a decoder that kept
// an old address would write into freed memory), fills new bytes with a
// pattern and keeps a guard after each plane. Checks that the rows asked for
// never exceed the image and never shrink; can refuse beyond a byte budget.
class TestStore final : public core::ImageStore {
public:
    TestStore(const core::PngGeometry& g, bool alpha, std::size_t budget = SIZE_MAX)
        : width_(static_cast<std::size_t>(g.width)), height_(g.height), alpha_(alpha), budget_(budget) {}

    bool holdRows(std::int64_t rows, core::ImagePlanes* planes) override {
        ++calls;
        // A store may need the thread that decodes (the binding's takes the
        // interpreter lock back), even while rows are decoded on a worker.
        if (std::this_thread::get_id() != owner_) problem = "asked on another thread";
        if (rows > height_ || rows < held)
            problem = "asked for " + std::to_string(rows) + " rows after " + std::to_string(held) + " of " +
                      std::to_string(height_);
        largest = std::max(largest, rows);
        const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
        if (n * (width_ * (alpha_ ? 4 : 3) + 1) > budget_) return false;
        try {
            grow(pixels, n * width_ * 3);
            if (alpha_) grow(alpha, n * width_);
            grow(filters, n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        held = rows;
        planes->pixels = pixels.data();
        planes->alpha = alpha_ ? alpha.data() : nullptr;
        planes->filterTypes = filters.data();
        return true;
    }

    bool guardsIntact() const {
        auto intact = [](const Vec& plane) {
            return plane.empty() ||
                   std::all_of(plane.end() - kGuard, plane.end(), [](auto b) { return b == kGuardByte; });
        };
        return intact(pixels) && intact(alpha) && intact(filters);
    }

    // The first `size` bytes of a plane (less when it holds fewer).
    static Vec content(const Vec& plane, std::size_t size) {
        const std::size_t have = plane.empty() ? 0 : plane.size() - kGuard;
        return Vec(plane.begin(), plane.begin() + std::min(size, have));
    }

    Vec pixels, alpha, filters;
    std::int64_t held = 0, largest = 0, calls = 0;
    std::string problem;
    const std::thread::id owner_ = std::this_thread::get_id();

private:
    static constexpr std::size_t kGuard = 16;
    static constexpr std::uint8_t kGuardByte = 0xA5, kFresh = 0xCD;

    static void grow(Vec& plane, std::size_t size) {
        Vec fresh(size + kGuard, kFresh);
        const std::size_t old = plane.empty() ? 0 : plane.size() - kGuard;
        std::copy_n(plane.begin(), std::min(old, size), fresh.begin());
        std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(size), fresh.end(), kGuardByte);
        plane.swap(fresh);
    }

    std::size_t width_;
    std::int64_t height_;
    bool alpha_;
    std::size_t budget_;
};

struct Image {
    std::int32_t width = 0, height = 0;
    bool hasAlpha = false, defaultFilters = false;
    Vec pixels, alpha, filters;

    core::ScanlineSource source() const {
        static const core::Byte emptyAlpha = 0;  // an empty alpha plane still marks the image as RGBA
        return {width, height, pixels.data(),
                hasAlpha ? (alpha.empty() ? &emptyAlpha : alpha.data()) : nullptr,
                defaultFilters ? nullptr : filters.data()};
    }
};

// Random or smooth pixels, random alpha, and filter types: one for every row,
// mixed, or left to the default.
Image randomImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha);

// An image of flat rectangles, as graphics are: its data compresses many
// times over (the decoder then reconstructs rows on a worker while it
// inflates, once the image is large enough).
Image flatImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha);

// The scanline stream written out from the filter definitions, byte by byte.
Vec referenceScanlines(const Image& img);

// The image's geometry; a refusal ends the program.
core::PngGeometry geometryOf(const Image& img);

// Checks a decoded store against the image: every plane exact, the store's
// contract kept.
void expectDecoded(const TestStore& store, const Image& img, const std::string& what);

// ---- the checks, in the order main runs them ----

// core_check_inflate.cpp
void checkInflate(Rng& rng);
void checkTakingUp(Rng& rng);
void checkPiecesReadNoFurther();
// core_check_deflater.cpp
void checkDeflater(Rng& rng);
// core_check_chunks.cpp
void checkChecksumsAndChunks(Rng& rng);
void checkHeaders();
// core_check_png_rows.cpp
void checkPngRows(Rng& rng);
// core_check_memory_bmp.cpp
void checkMemoryFollowsData();
void checkBmp(Rng& rng);
// core_check_stopping.cpp
void checkStopping(Rng& rng);

}  // namespace core_check
