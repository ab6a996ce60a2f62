// PNG row filtering: the encoder's kernel. See rows.hpp for the contract.
//
// Speed notes. Encoding a large photo runs these loops over every byte: the
// pixel stride is a template parameter for 3 and 4 bytes per pixel;
// filtering has no chain along the row, so with SSE2 it handles 8 bytes per
// step; filter type 0 is a plain copy.
#include "rows.hpp"

#include <algorithm>

#include "rows_kernels.hpp"

namespace rows {
namespace {

#if ROWS_SSE2
// Eight bytes widened to 16-bit lanes, and back.
inline __m128i load8(const Byte* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline void store8(Byte* p, __m128i lanes) {
    const __m128i lowBytes = _mm_and_si128(lanes, _mm_set1_epi16(0xff));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lowBytes, lowBytes));
}
#endif

// Filtering reads raw bytes only, so each output byte is independent of the
// others: an element-wise loop, eight bytes at a time where SSE2 is available.
template <std::size_t Stride, class Predict>
void filterWith(const Byte* __restrict row, const Byte* __restrict prev, Byte* __restrict out,
                std::size_t length, std::size_t bpp) {
    const std::size_t step = Stride != 0 ? Stride : bpp;
    const std::size_t head = std::min(step, length);
    // The first pixel has no left or upper-left neighbour: both count as 0.
    for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<Byte>(row[i] - Predict::at(0, prev[i], 0));
    std::size_t i = head;
#if ROWS_SSE2
    if (use(Simd::Sse2))
        for (; i + 8 <= length; i += 8) {
            const __m128i predicted =
                Predict::at(load8(row + i - step), load8(prev + i), load8(prev + i - step));
            store8(out + i, _mm_sub_epi16(load8(row + i), predicted));
        }
#endif
    for (; i < length; ++i)
        out[i] = static_cast<Byte>(row[i] - Predict::at(row[i - step], prev[i], prev[i - step]));
}

template <std::size_t Stride>
void filter(Byte filterType, const Byte* row, const Byte* prev, Byte* out, std::size_t length,
            std::size_t bpp) {
    switch (filterType) {
        case 1: filterWith<Stride, PredictSub>(row, prev, out, length, bpp); break;
        case 2: filterWith<Stride, PredictUp>(row, prev, out, length, bpp); break;
        case 3: filterWith<Stride, PredictAverage>(row, prev, out, length, bpp); break;
        case 4: filterWith<Stride, PredictPaeth>(row, prev, out, length, bpp); break;
        default:  // 0 (None): the row itself
            copyBytes(out, row, length);
            break;
    }
}

}  // namespace

void filterRow(std::uint8_t filterType, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
               std::size_t length, std::size_t bpp) {
    if (bpp == 3)
        filter<3>(filterType, row, prev, out, length, bpp);
    else if (bpp == 4)
        filter<4>(filterType, row, prev, out, length, bpp);
    else
        filter<0>(filterType, row, prev, out, length, bpp);
}

}  // namespace rows
