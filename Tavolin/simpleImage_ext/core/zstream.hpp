// zlib streams with exactly the results of the interpreter's zlib module:
// inflation as zlib.decompress does it, deflation as zlib.compress does it at
// the default level, and the CRC-32 of zlib.crc32. They use the same zlib
// library the interpreter's module is linked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.hpp"
#include "status.hpp"

namespace simg::core {

using ByteSpan = std::span<const Byte>;

// Where the inflated bytes of a zlib stream go, in order: inflate writes
// straight into the room the sink offers.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    // Room for the next inflated bytes: at least one byte.
    virtual std::span<Byte> room() = 0;
    // The first `count` bytes of the last room were filled.
    virtual void filled(std::size_t count) = 0;
};

// Inflates one zlib stream exactly as zlib.decompress(b"".join(pieces))
// does (default window, bytes after the stream's end ignored), without joining
// the pieces: inflated bytes go to `sink`, and *total counts them. A stream
// that zlib refuses gives Status::ZlibError with zlib's code, message and the
// context zlib.decompress names.
Outcome inflateStream(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* total);

// Deflates one stream exactly as zlib.compress(data) does, the data handed
// over in any number of pieces.
class Deflater {
public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    // Starts a stream whose bytes are appended to *out (after what it holds).
    // With the input's total size given, room for its whole stream is
    // reserved at once (reserved, not touched: pages are committed only as
    // the stream fills them), so that the output never moves while it grows.
    Outcome start(Bytes* out, std::size_t expectedInput = 0);
    Outcome add(ByteSpan data);
    Outcome finish();

private:
    Outcome run(ByteSpan data, int flush);

    void* stream_ = nullptr;  // z_stream
    Bytes* out_ = nullptr;
};

// zlib's CRC-32 of data, continued from crc (0 to start).
std::uint32_t crc32(ByteSpan data, std::uint32_t crc = 0);

// The zlib library version this core runs with ("1.2.13").
const char* zlibLibraryVersion();

}  // namespace simg::core
