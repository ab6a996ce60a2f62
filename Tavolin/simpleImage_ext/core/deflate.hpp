// Deflation of our own that writes, for every input, the very bytes zlib
// 1.2.13's compress() writes at its default settings (level 6, a 32 KiB window,
// memory level 8, the default strategy), which are also those of the
// interpreter's zlib.compress(data). RFC 1950 wrapper, RFC 1951 blocks.
#pragma once

#include "bytes.hpp"
#include "status.hpp"
#include "zstream.hpp"

namespace simg::core {

// Appends the zlib stream of `input` to *out (after what it holds): header
// 78 9C, the deflate blocks, the Adler-32 of the input. The only refusal is
// Status::DeflateNoMemory; *out then holds what it held plus an unfinished
// part of the stream.
Outcome deflateExact(ByteSpan input, Bytes* out);

}  // namespace simg::core
