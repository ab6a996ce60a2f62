// PNG encoding over bytes: the scanline stream (each row filtered with its
// filter type), its zlib stream, and chunk framing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stop.hpp"
#include "zstream.hpp"

namespace simg::core {

// An image to encode. The caller has checked that pixels holds
// width x height x 3 bytes, alpha (when not null) width x height and
// filterTypes (when not null) height; width is not negative.
struct ScanlineSource {
    std::int32_t width = 0, height = 0;
    const Byte* pixels = nullptr;
    const Byte* alpha = nullptr;
    const Byte* filterTypes = nullptr;  // null: filter type 0 for every row
};

// PngFilterUnsupported for the first row whose filter type is above 4.
Outcome checkFilterTypes(const ScanlineSource& source);

// The uncompressed scanline stream: per row its filter type byte, then the
// row filtered with that type. PngFilterUnsupported for the first row whose
// filter type is above 4. `stop` (when given) is asked after each band of
// rows: Status::Stopped when it says so.
Outcome buildScanlines(const ScanlineSource& source, Bytes* out, StopCheck* stop = nullptr);

// The scanline stream's zlib stream, exactly zlib.compress(scanlines), built
// a band of rows at a time without holding the whole scanline stream. The
// stream starts `lead` bytes into *out (room left for what goes before it).
// Room for the whole stream is reserved at once, untouched until written.
// `stop` (when given) is asked after each band of rows deflated (each few
// hundred KiB of a longer row): Status::Stopped when it says so.
Outcome compressScanlines(const ScanlineSource& source, Bytes* out, std::size_t lead = 0,
                          StopCheck* stop = nullptr);

// The sizes of the pieces a payload of `total` bytes is cut into for the
// retained IDAT sizes `lengths`: the sizes in order while the payload lasts
// (non-positive ones skipped), the last size taking whatever is left, and
// what remains after all of them as one more piece.
std::vector<std::size_t> idatPieceSizes(std::size_t total, std::span<const long long> lengths);

// The chunk CRC: CRC-32 of the type, continued over the data.
std::uint32_t chunkCrc(ByteSpan type, ByteSpan data);

// Appends one chunk: big-endian length, type, data, CRC. False when memory
// is short.
bool appendChunk(Bytes& out, ByteSpan type, ByteSpan data);

// Frames the payload held in `buffer` from offset `lead` on as consecutive
// chunks of type `type` whose data sizes are `sizes` (adding up to the
// payload's size), in place: afterwards `buffer` holds `head`, then the
// chunks, with room for `spare` more bytes. The pieces are moved towards the
// end, the last one first, opening the gaps for their lengths, types and
// CRCs, so the payload is never held twice; a piece already in its place
// (the first one, when `lead` is head's size plus its length and type) is
// not moved. False when memory is short, buffer then unchanged.
bool frameChunksInPlace(Bytes& buffer, std::size_t lead, ByteSpan head, ByteSpan type,
                        std::span<const std::size_t> sizes, std::size_t spare);

// Appends a big-endian 32-bit value.
bool appendU32(Bytes& out, std::uint32_t value);

}  // namespace simg::core
