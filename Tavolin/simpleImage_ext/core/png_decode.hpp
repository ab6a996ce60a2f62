// PNG decoding over bytes: header checks, inflation of the image data,
// row reconstruction and the split into RGB samples and alpha.
#pragma once

#include <cstdint>
#include <span>

#include "stop.hpp"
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
// `sizeHint` is how many inflated bytes to make room for at first. `stop`
// (when given) is asked after each window of inflated bytes, rows or not:
// Status::Stopped when it says so.
Outcome decodePngData(const PngGeometry& geometry, std::span<const ByteSpan> idat, std::size_t sizeHint,
                      ImageStore& store, StopCheck* stop = nullptr);

// Decodes image data while its compressed pieces are still arriving, for the
// image of the header in effect when the first piece came. Should the header
// in effect at the end describe another image (an IHDR after the image
// data), the data is decoded again for that one: the rows decoded so far give
// back the inflated bytes up to the input's last mark, and the input still
// holds the compressed pieces from there on. So that the rows hold every byte
// before that mark, the input is frozen at the first byte beyond the image.
//
// `stop` (when given) is asked whether to stop as for decodePngData, also
// while finish() decodes again.
class PngDataStream {
public:
    PngDataStream(const PngGeometry& geometry, ImageStore& store, StopCheck* stop = nullptr);
    PngDataStream(const PngDataStream&) = delete;
    PngDataStream& operator=(const PngDataStream&) = delete;
    ~PngDataStream();

    // Inflates the input to the stream's end, decoding rows on the way.
    // Refusals: zlib's, InputStopped, Stopped and NoMemory; the checks of the
    // length and the filter types wait for finish().
    Outcome inflate(ArrivingInput& input);
    bool sameImage(const PngGeometry& geometry) const;

    // The decoder's outcome for the image of the header in effect at the end,
    // refusals in the decoder's order as for decodePngData. When it is not
    // the image decoded, the rows go to `store` instead.
    Outcome finish(const PngGeometry& geometry, ArrivingInput& input, ImageStore& store);

private:
    struct State;
    Outcome decodeAgain(const PngGeometry& geometry, ArrivingInput& input, ImageStore& store);

    const PngGeometry geometry_;
    StopCheck* const stop_;
    State* state_;
    Outcome inflation_;
    std::int64_t inflated_ = 0;
};

// The same for image data inflated elsewhere, `stop` asked after each band of rows.
Outcome decodeInflatedPngData(const PngGeometry& geometry, ByteSpan raw, ImageStore& store,
                              StopCheck* stop = nullptr);

}  // namespace simg::core
