// The fuzz target's seed inputs (core_fuzz.cpp says how an input is read): a
// few small valid inputs, of both colour types, empty ones, in pieces, with
// size hints, with each filter and an unknown one, and scanlines as they are.
// The driver writes them with --write-seeds, and mutates them when given no
// input.
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "core_fuzz.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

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

}  // namespace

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
