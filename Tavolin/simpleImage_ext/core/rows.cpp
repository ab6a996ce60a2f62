// The instruction-set level of the row kernels: the best this build can use
// on this CPU, found once at load, and the level in use, which tests and
// benchmarks may lower. The kernels: PNG row reconstruction in
// rows_unfilter.cpp (and, in pieces with AVX2, rows_pieces.cpp), filtering in
// rows_filter.cpp, the pixel shuffles in rows_pixels.cpp; rows_kernels.hpp
// holds what they share. See rows.hpp for the contracts.
#include "rows.hpp"

#include <algorithm>
#include <atomic>

#include "rows_kernels.hpp"

namespace rows {
namespace {

Simd detectSimd() {
#if ROWS_SSSE3
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    if (__builtin_cpu_supports("avx2")) return __builtin_cpu_supports("avx512vl") ? Simd::Avx512 : Simd::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Simd::Sse41;
    return __builtin_cpu_supports("ssse3") ? Simd::Ssse3 : Simd::Sse2;
#elif ROWS_SSE2
    return Simd::Sse2;
#else
    return Simd::None;
#endif
}

const Simd kSupported = detectSimd();

}  // namespace

std::atomic<Simd> g_level{kSupported};

Simd simdSupported() { return kSupported; }

Simd simdLevel() { return g_level.load(); }

void setSimdLevel(Simd level) { g_level.store(std::min(level, kSupported)); }

}  // namespace rows
