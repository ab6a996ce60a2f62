// A fast inflater for zlib streams that is never less strict than zlib.
//
// It decodes the streams it is sure of exactly as zlib does. At the first
// thing it is not sure of (any refusal, a truncated stream, a code zlib
// treats in its own way, a failed allocation) it stops and says so, having
// given the sink only bytes that zlib gives first as well. inflateStream
// (zstream.cpp) then lets zlib decide the stream from its start, holding
// back the bytes the sink already has, so every outcome is zlib's own.
//
// Building with SIMPLEIMAGE_ZLIB_INFLATE=1 leaves it out: inflateStream then
// inflates with zlib alone.
#pragma once

#include <cstdint>
#include <span>

#include "zstream.hpp"

#ifndef SIMPLEIMAGE_ZLIB_INFLATE
#define SIMPLEIMAGE_ZLIB_INFLATE 0
#endif

namespace simg::core {

enum class FastInflate {
    Done,      // the stream ended well (Adler-32 checked); bytes after its end are ignored
    Unsure,    // stopped short: what follows the bytes delivered is for zlib to tell
    Stopped,   // the sink asked to stop
    NoMemory,  // stopped short, and the bytes zlib would go on from could not be held
};

#if !SIMPLEIMAGE_ZLIB_INFLATE

// Inflates the zlib stream `input` carries into `sink`; *delivered counts
// the bytes the sink received. Done: they are all the bytes zlib inflates
// from the stream, and zlib accepts it. Unsure: they are the first bytes zlib
// inflates from it, and *resume is the last place before the stop where zlib
// can take the stream up (the start of a block, or of the stream), *window
// the bytes inflated before it (up to 32 KiB). The input has been marked there.
// Stopped: the sink asked to stop (it is asked after each window delivered and
// every few hundred KiB of input read). NoMemory: as Unsure, but the window
// could not be held.
FastInflate inflateFast(InflateInput& input, InflateSink& sink, std::int64_t* delivered, InflatePoint* resume,
                        Bytes* window);

// The same over pieces all at hand.
FastInflate inflateFast(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* delivered);

#endif

}  // namespace simg::core
