// Deflation of our own that writes, for every input, the very bytes zlib
// 1.2.13's compress() writes at its default settings (level 6, a 32 KiB window,
// memory level 8, the default strategy), which are also those of the
// interpreter's zlib.compress(data). RFC 1950 wrapper, RFC 1951 blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"
#include "status.hpp"
#include "zstream.hpp"

namespace simg::core {

// How a deflation may share its work with the process's workers.
struct DeflateWork {
    // The input's size when known: only an input longer than one segment is
    // split.
    std::uint64_t expected = 0;
    // Bytes of input a worker parses at a time (at least 32 KiB).
    std::size_t segment = 256 << 10;
    // False: all of it on the calling thread.
    bool split = true;
    // For checks: every segment is parsed ahead and taken over where the
    // parses meet, those no worker has taken by the calling thread, rather
    // than gone through by the stream's own parse (with no workers too).
    bool followEverySegment = false;
};

// Appends the zlib stream of the input to *out (after what it holds): header
// 78 9C, the deflate blocks, the Adler-32 of the input. How the input is cut
// into pieces, and how the work is shared, does not change the stream. The
// only refusal is Status::DeflateNoMemory; *out then holds what it held plus
// an unfinished part of the stream.
Outcome deflateExact(DeflateInput& input, Bytes* out, const DeflateWork& work = {});
Outcome deflateExact(ByteSpan input, Bytes* out, const DeflateWork& work = {});

// Whether deflateExact writes what the zlib library this process runs with
// writes: the library is the release it was checked against byte for byte on
// a million inputs, and a probe of a few kinds of data agrees (a build of
// the same release changed by its distributor would show there). Worked out
// once.
bool deflateExactIsZlibs();

}  // namespace simg::core
