// Times the core's inflateStream on zlib streams read from files, for
// bench/bench_inflate.py, which builds it twice (with and without
// SIMPLEIMAGE_ZLIB_INFLATE=1) and runs the two builds in turn.
//
//   inflate_bench REPEATS FILE [WIDTH HEIGHT]
//
// Prints one line per repeat: the milliseconds one inflation took. The stream
// is handed over in pieces of 64 KiB, as IDAT chunks often carry it. With a
// width and height the stream is decoded as the image data of an RGB PNG of
// that size (inflation, unfiltering and the split into planes) instead.
#include "../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../Tavolin/simpleImage_ext/core/zstream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace core = simg::core;

namespace {

// Offers rooms of 256 KiB, as the PNG decoder's band does at first, and only
// counts the bytes.
class CountingSink final : public core::InflateSink {
public:
    std::span<core::Byte> room() override { return room_; }
    void filled(std::size_t count) override { total += count; }

    std::size_t total = 0;

private:
    std::vector<core::Byte> room_ = std::vector<core::Byte>(256 << 10);
};

class VectorStore final : public core::ImageStore {
public:
    VectorStore(std::size_t width, bool alpha) : width_(width), alpha_(alpha) {}

    bool holdRows(std::int64_t rows, core::ImagePlanes* planes) override {
        const auto n = static_cast<std::size_t>(rows);
        pixels_.resize(n * width_ * 3);
        if (alpha_) alpha_plane_.resize(n * width_);
        filters_.resize(n);
        *planes = {pixels_.data(), alpha_ ? alpha_plane_.data() : nullptr, filters_.data()};
        return true;
    }

private:
    std::size_t width_;
    bool alpha_;
    std::vector<core::Byte> pixels_, alpha_plane_, filters_;
};

std::vector<core::ByteSpan> pieces(const std::vector<core::Byte>& data) {
    std::vector<core::ByteSpan> out;
    for (std::size_t at = 0; at < data.size(); at += 65536)
        out.emplace_back(data.data() + at, std::min<std::size_t>(65536, data.size() - at));
    return out;
}

double inflateOnce(const std::vector<core::Byte>& data) {
    const std::vector<core::ByteSpan> idat = pieces(data);
    CountingSink sink;
    std::int64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    const core::Outcome outcome = core::inflateStream(idat, sink, &total);
    const auto stop = std::chrono::steady_clock::now();
    if (!outcome.ok()) std::exit(3);
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

double decodeOnce(const std::vector<core::Byte>& data, std::int32_t width, std::int32_t height) {
    core::PngHeader header;
    const std::int32_t fields[] = {width, height, 8, 2, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), header.field);
    core::PngGeometry geometry;
    if (!core::pngGeometry(header, &geometry).ok()) std::exit(3);
    const std::vector<core::ByteSpan> idat = pieces(data);
    VectorStore store(static_cast<std::size_t>(width), false);
    const auto start = std::chrono::steady_clock::now();
    const core::Outcome outcome = core::decodePngData(geometry, idat, data.size() * 4, store);
    const auto stop = std::chrono::steady_clock::now();
    if (!outcome.ok()) std::exit(3);
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: inflate_bench REPEATS FILE [WIDTH HEIGHT]\n");
        return 2;
    }
    const int repeats = std::atoi(argv[1]);
    std::ifstream file(argv[2], std::ios::binary);
    const std::vector<core::Byte> data((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    for (int i = 0; i < repeats; ++i) {
        const double ms =
            argc == 5 ? decodeOnce(data, std::atoi(argv[3]), std::atoi(argv[4])) : inflateOnce(data);
        std::printf("%.3f\n", ms);
    }
    return 0;
}
