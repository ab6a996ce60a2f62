// Deflation of our own that writes, for every input, the very bytes zlib
// 1.2.13's compress() writes at its default settings (level 6, a 32 KiB window,
// memory level 8, the default strategy), which are also those of the
// interpreter's zlib.compress(data). RFC 1950 wrapper, RFC 1951 blocks.
#pragma once

#include "bytes.hpp"
#include "status.hpp"
#include "zstream.hpp"

namespace simg::core {

// The input of a deflation in pieces, pulled as the window needs them.
class DeflateInput {
public:
    virtual ~DeflateInput() = default;
    // The next piece, valid until the next call; empty at the end.
    virtual ByteSpan next() = 0;
};

// Appends the zlib stream of the input to *out (after what it holds): header
// 78 9C, the deflate blocks, the Adler-32 of the input. How the input is cut
// into pieces does not change the stream. The only refusal is
// Status::DeflateNoMemory; *out then holds what it held plus an unfinished
// part of the stream.
Outcome deflateExact(DeflateInput& input, Bytes* out);
Outcome deflateExact(ByteSpan input, Bytes* out);

// Whether deflateExact writes what the zlib library this process runs with
// writes: the library is the release it was checked against byte for byte on
// a million inputs, and a probe of a few kinds of data agrees (a build of
// the same release changed by its distributor would show there). Worked out
// once.
bool deflateExactIsZlibs();

}  // namespace simg::core
