// Bounded inflation of PNG image data with the zlib library the interpreter's
// zlib module uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "py.hpp"

namespace simg {

// Where the inflated bytes of a zlib stream go, in order: inflate writes
// straight into the room the sink offers.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    // Room for the next inflated bytes: at least one byte.
    virtual std::span<std::uint8_t> room() = 0;
    // The first `count` bytes of the last room were filled.
    virtual void filled(std::size_t count) = 0;
};

// Remembers the interpreter's zlib module, its decompress and its error
// class, so that callers can tell whether the module's `zlib` is still that
// module. Called once by the execution step, after `zlib` is bound.
int initInflate(PyObject* zlibModule);

// Whether `zlib` is the standard module with its own decompress, so that
// inflating natively gives exactly what zlib.decompress would. -1 on error.
int nativeInflateApplies(PyObject* zlibModule);

// Inflates one zlib stream exactly as zlib.decompress(b"".join(pieces))
// does (default window, bytes after the stream's end ignored), without joining
// the pieces and without collecting the output: inflated bytes go to `sink`.
// A stream that zlib refuses raises zlib.error with the message
// zlib.decompress gives. Returns the total inflated length, or -1.
std::int64_t inflateStream(std::span<const std::span<const std::uint8_t>> pieces, InflateSink& sink);

}  // namespace simg
