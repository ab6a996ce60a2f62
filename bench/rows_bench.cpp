// Throughput of the row kernels at every instruction-set level this CPU runs.
// Built and run by bench/bench_rows.py; prints one line per kernel: the
// median GB/s of each level (bytes of rows produced) over interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../Tavolin/simpleImage_ext/core/rows.hpp"

namespace {

// Each kernel handles kRows rows of kWidth pixels per timing; kRounds is odd, so the median is one
// measured value.
constexpr std::size_t kWidth = 3000, kRows = 200, kRounds = 15;

// One benchmarked row routine: its label, the bytes it produces per row (the rate's numerator),
// and a call that processes row `row`.
struct Kernel {
    std::string name;
    std::size_t bytesPerRow;
    std::function<void(std::size_t row)> run;
};

// Times one pass of `run` over rows 0 to kRows - 1 and returns the elapsed seconds.
double seconds(const std::function<void(std::size_t)>& run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t y = 0; y < kRows; ++y) run(y);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    // A fixed seed gives every run and every level the same random input.
    std::mt19937 rng(1);
    // The buffers hold kRows + 1 rows of up to 4 bytes a pixel, so the calls below can also reach
    // row y + 1 (and y + 2 for the two-row Paeth) at the last row they use.
    std::vector<std::uint8_t> in(kWidth * 4 * (kRows + 1)), out(kWidth * 4 * (kRows + 1)),
        alpha(kWidth * kRows);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    for (auto& b : alpha) b = static_cast<std::uint8_t>(rng());
    std::vector<Kernel> kernels;
    const char* filterNames[] = {"None", "Sub", "Up", "Average", "Paeth"};
    // Filter types 1 to 4 only; type 0 (None) has no kernel here. Length, filter and bpp are
    // captured by value because the loop variables change, while the buffers are captured by
    // reference.
    for (std::size_t bpp : {3, 4})
        for (int type = 1; type <= 4; ++type) {
            const std::size_t length = kWidth * bpp;
            const auto filter = static_cast<std::uint8_t>(type);
            kernels.push_back({std::string("unfilter ") + filterNames[type] + " bpp " + std::to_string(bpp),
                               length, [&, length, filter, bpp](std::size_t y) {
                                   rows::applyPngFilter(filter, in.data() + (y + 1) * length,
                                                        out.data() + y * length,
                                                        out.data() + (y + 1) * length, length, bpp);
                               }});
        }
    for (std::size_t bpp : {3, 4}) {
        const std::size_t length = kWidth * bpp;
        kernels.push_back(
            {"Paeth 2 rows bpp " + std::to_string(bpp), length, [&, length, bpp](std::size_t y) {
                 // One call covers rows y + 1 and y + 2, so only even rows call it. With kRows =
                 // 200 that makes 100 calls over 200 rows, which matches bytesPerRow * kRows.
                 if (y % 2 == 0 && y + 1 < kRows)
                     rows::applyPaethTwoRows(in.data() + (y + 1) * length, in.data() + (y + 2) * length,
                                             out.data() + y * length, out.data() + (y + 1) * length,
                                             out.data() + (y + 2) * length, length, bpp);
             }});
    }
    // The filtering direction is measured for 3 bytes per pixel only.
    for (int type = 1; type <= 4; ++type) {
        const auto filter = static_cast<std::uint8_t>(type);
        kernels.push_back(
            {std::string("filter ") + filterNames[type] + " bpp 3", kWidth * 3, [&, filter](std::size_t y) {
                 rows::filterRow(filter, in.data() + (y + 1) * kWidth * 3, in.data() + y * kWidth * 3,
                                 out.data() + y * kWidth * 3, kWidth * 3, 3);
             }});
    }
    kernels.push_back({"RGBA -> RGB + alpha", kWidth * 4, [&](std::size_t y) {
                           rows::scatterPixels(in.data() + y * kWidth * 4, kWidth, 4,
                                               out.data() + y * kWidth * 3, alpha.data() + y * kWidth);
                       }});
    kernels.push_back({"RGB + alpha -> RGBA", kWidth * 4, [&](std::size_t y) {
                           rows::gatherPixels(in.data() + y * kWidth * 3, alpha.data() + y * kWidth, kWidth,
                                              out.data() + y * kWidth * 4);
                       }});
    kernels.push_back({"BGR <-> RGB", kWidth * 3, [&](std::size_t y) {
                           rows::swapRedBlue(in.data() + y * kWidth * 3, kWidth, out.data() + y * kWidth * 3);
                       }});

    // Levels run from 0 (plain) up to the highest one simdSupported reports, and each level
    // indexes levelNames.
    const int levels = static_cast<int>(rows::simdSupported()) + 1;
    const char* levelNames[] = {"plain", "SSE2", "SSSE3", "SSE4.1", "AVX2", "AVX-512"};
    std::printf("%-24s", "GB/s (median)");
    for (int level = 0; level < levels; ++level) std::printf(" %8s", levelNames[level]);
    std::printf("   best/plain\n");
    for (const Kernel& kernel : kernels) {
        std::vector<std::vector<double>> times(levels);
        // Each round times every level in turn, so a slowdown part way through the run falls on
        // all levels alike.
        for (std::size_t round = 0; round < kRounds; ++round)
            for (int level = 0; level < levels; ++level) {
                rows::setSimdLevel(static_cast<rows::Simd>(level));
                times[level].push_back(seconds(kernel.run));
            }
        std::printf("%-24s", kernel.name.c_str());
        double plain = 0, best = 0;
        for (int level = 0; level < levels; ++level) {
            // This moves the median of the 15 times to index 7.
            std::nth_element(times[level].begin(), times[level].begin() + kRounds / 2, times[level].end());
            // For example, 9000 bytes a row times 200 rows in a median of 0.0009 s gives 2.00
            // GB/s.
            const double rate = kernel.bytesPerRow * kRows / times[level][kRounds / 2] / 1e9;
            if (level == 0) plain = rate;
            best = std::max(best, rate);
            std::printf(" %8.2f", rate);
        }
        // Best includes the plain rate, so the ratio is at least 1.
        std::printf("   %5.2fx\n", best / plain);
    }
    return 0;
}
