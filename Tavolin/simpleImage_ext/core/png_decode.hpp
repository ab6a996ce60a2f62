// PNG decoding over bytes: header checks, inflation of the image data,
// row reconstruction and the split into RGB samples and alpha.
#pragma once

#include <cstdint>
#include <span>

#include "zstream.hpp"

namespace simg::core {

// The IHDR fields in file order; -1 until an IHDR has been read.
struct PngHeader {
    enum Field { Width, Height, BitDepth, ColorType, Compression, FilterMethod, Interlace, Count };
    std::int32_t field[Count] = {-1, -1, -1, -1, -1, -1, -1};
};

// The decoder's checks of the header, in their order.
Status checkPngHeader(const PngHeader& header);

// The image a valid header describes.
struct PngGeometry {
    std::int32_t width = 0, height = 0;
    int bytesPerPixel = 3;
    std::size_t rowLength = 0;  // bytes of one reconstructed row
    std::int64_t expected = 0;  // exact length of the inflated image data
};

// Refuses (PngTooLarge) negative dimensions and those whose sizes leave the
// 32-bit range, before anything of their size is allocated.
Outcome pngGeometry(const PngHeader& header, PngGeometry* geometry);

// The decoded image's buffers: RGB samples, alpha (null without alpha) and
// one filter type per row.
struct ImagePlanes {
    Byte* pixels = nullptr;
    Byte* alpha = nullptr;
    Byte* filterTypes = nullptr;
};

// Where decoded rows go. The decoder asks for room as rows arrive, so memory
// grows with the data a file actually holds, never with what its header
// claims.
class ImageStore {
public:
    virtual ~ImageStore() = default;
    // Grows the planes to hold at least `rows` rows (never more than the
    // image has) and returns their current addresses; false when memory is
    // short.
    virtual bool holdRows(std::int64_t rows, ImagePlanes* planes) = 0;
};

// Inflates the IDAT payloads, in file order, reconstructing rows as they
// arrive. Refusals come in the decoder's order: zlib's, then
// PngDataMalformed when the inflated length is not the expected one, then
// PngFilterUnsupported for the first row whose filter type is above 4.
// `sizeHint` is how many inflated bytes to make room for at first.
Outcome decodePngData(const PngGeometry& geometry, std::span<const ByteSpan> idat, std::size_t sizeHint,
                      ImageStore& store);

// The same for image data inflated elsewhere.
Outcome decodeInflatedPngData(const PngGeometry& geometry, ByteSpan raw, ImageStore& store);

}  // namespace simg::core
