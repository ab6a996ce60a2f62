#include "bmp.hpp"

#include <algorithm>
#include <utility>

#include "rows.hpp"

namespace simg::core {

namespace {

// Asks for the bytes to be brought into the cache, without waiting for them.
void prefetch(const Byte* bytes, std::size_t count) {
#if defined(__GNUC__) || defined(__clang__)
    for (std::size_t at = 0; at < count; at += 64) __builtin_prefetch(bytes + at);
#else
    (void)bytes;
    (void)count;
#endif
}

}  // namespace

void bmpRowToPixels(const Byte* stored, std::int32_t width, Byte* pixels) {
    rows::swapRedBlue(stored, static_cast<std::size_t>(width), pixels);
}

void bmpRowsToPixels(const Byte* stored, std::int32_t width, std::int64_t count, Byte* pixels,
                     std::ptrdiff_t step) {
    const std::int64_t stride = bmpRowStride(width);
    for (std::int64_t i = 0; i < count; ++i)
        rows::swapRedBlue(stored + i * stride, static_cast<std::size_t>(width), pixels + i * step);
}

void reverseRows(Byte* rows, std::int64_t count, std::size_t rowBytes) {
    for (std::int64_t top = 0, bottom = count - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(rows + top * rowBytes, rows + (top + 1) * rowBytes, rows + bottom * rowBytes);
}

void pixelsToBmpRows(const Byte* pixels, std::int32_t width, std::int64_t y, std::int64_t count, Byte* out) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    const std::int64_t stride = bmpRowStride(width);
    for (std::int64_t i = 0; i < count; ++i, --y, out += stride) {
        // The rows go upwards through memory, which the processor's own
        // prefetching does not follow from one row to the next: the row
        // above is fetched while this one is converted.
        if (i + 1 < count) prefetch(pixels + (y - 1) * rowBytes, rowBytes);
        rows::swapRedBlue(pixels + y * rowBytes, static_cast<std::size_t>(width), out);
        std::fill(out + rowBytes, out + stride, 0);
    }
}

}  // namespace simg::core
