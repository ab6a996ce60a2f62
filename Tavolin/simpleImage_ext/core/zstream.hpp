// zlib streams with exactly the results of the interpreter's zlib module:
// inflation as zlib.decompress does it, deflation as zlib.compress does it at
// the default level, and the CRC-32 of zlib.crc32. They use the same zlib
// library the interpreter's module is linked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "status.hpp"

namespace simg::core {

using ByteSpan = std::span<const Byte>;

// The buffers a fast inflater writes into in turn for a sink that works on
// taken bytes later (see InflateSink): the more, the further the sink may
// fall behind while its bytes are slow to work on, and catch up later.
constexpr std::size_t kTurnBuffers = 4;

// Where the inflated bytes of a zlib stream go, in order: inflate writes
// straight into the room the sink offers.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    // Room for the next inflated bytes: at least one byte.
    virtual std::span<Byte> room() = 0;
    // The first `count` bytes of the last room were filled.
    virtual void filled(std::size_t count) = 0;
    // The next inflated bytes, where the inflater holds them (until the call
    // returns): copied into rooms, unless the sink uses them where they are.
    virtual void take(std::span<const Byte> bytes);
    // Asked after each room filled, and every few hundred KiB of input read
    // besides (for streams that inflate to little), whether to stop: the
    // inflation then ends with Status::Stopped. Once true, true again.
    virtual bool stopNow() { return false; }
    // How many bytes the sink expects in all, when it knows (else 0): room
    // for more is made only when they come.
    virtual std::size_t expectedSize() const { return 0; }

    // A sink may go on working on taken bytes after take() returns (on
    // another thread). One that may says so in mayWorkLater(), and the fast
    // inflater then asks worksLater() each time its buffer is full, until
    // the answer is yes. While the sink works later, the inflater writes into
    // kTurnBuffers buffers in turn and calls turn() before it writes over
    // one: the bytes taken between two turns stay where they are until
    // kTurnBuffers - 1 more turns, and must be done with when the last of
    // them returns. Otherwise it calls settle() before it writes over bytes
    // taken, and before its buffers go: every byte taken must then be done
    // with. room() and filled() are not part of this: a sink settles before
    // it offers room.
    virtual bool mayWorkLater() const { return false; }
    virtual bool worksLater() { return false; }
    virtual void turn() {}
    virtual void settle() {}
};

// A place in a zlib stream where inflation can be taken up again: the start
// of a deflate block, or the stream's own start.
struct InflatePoint {
    std::uint64_t bit = 0;    // input bits before it; 0 is the stream's start, before its header
    std::int64_t total = 0;   // bytes inflated before it
    std::uint32_t adler = 1;  // their Adler-32
};

// The compressed input of one stream, in pieces that may still be arriving
// while the stream is inflated.
class InflateInput {
public:
    virtual ~InflateInput() = default;
    // The next piece; empty at the end of the input.
    virtual ByteSpan next() = 0;
    // Inflation may go back to `point` (and to no earlier place): the input
    // before its byte is no longer needed.
    virtual void mark(const InflatePoint& point) = 0;
    // From now on, next() gives the input again from byte `offset` on (at or
    // after the last mark's byte).
    virtual void rewind(std::uint64_t offset) = 0;
    // True when the input ended early for a reason of its owner's; the
    // inflation then stops with Status::InputStopped.
    virtual bool stopped() const { return false; }
    // How many bytes of input there are in all, when known (else 0).
    virtual std::uint64_t sizeHint() const { return 0; }
};

// An input whose pieces are all at hand.
class PieceInput final : public InflateInput {
public:
    explicit PieceInput(std::span<const ByteSpan> pieces) : pieces_(pieces) {}
    ByteSpan next() override;
    void mark(const InflatePoint&) override {}
    void rewind(std::uint64_t offset) override;
    std::uint64_t sizeHint() const override;

private:
    std::span<const ByteSpan> pieces_;
    std::size_t index_ = 0;
    std::uint64_t start_ = 0;  // the offset of pieces_[index_]
    std::size_t skip_ = 0;     // bytes of pieces_[index_] not to give again
};

// An input whose pieces arrive one at a time from fetch(). It holds each
// piece until no mark can lead back before its end, and, once frozen, every
// piece from the mark current then on, so that the stream can be inflated
// again from there after its first inflation.
class ArrivingInput : public InflateInput {
public:
    ByteSpan next() override;
    void mark(const InflatePoint& point) override;
    void rewind(std::uint64_t offset) override;

    // Keeps the current mark and every piece from it on.
    void freeze() { frozen_ = true; }
    bool frozen() const { return frozen_; }
    const InflatePoint& lastMark() const { return mark_; }
    // Bytes of input fetched so far.
    std::uint64_t fetched() const { return end_; }

protected:
    // A new piece, empty at the end of the input. It stays valid until
    // release() lets it go.
    virtual ByteSpan fetch() = 0;
    // The oldest `count` pieces fetched and not yet released are no longer needed.
    virtual void release(std::size_t count) = 0;

private:
    struct Held {
        ByteSpan bytes;
        std::uint64_t start;
    };
    std::vector<Held> held_;      // oldest first; held_[0] starts at or before the mark's byte
    std::size_t replay_ = 0;      // next held piece to give again after a rewind
    std::size_t replaySkip_ = 0;  // bytes of it to leave out
    std::uint64_t end_ = 0;       // offset after the last piece fetched
    InflatePoint mark_;
    bool frozen_ = false;
};

// Inflates one zlib stream exactly as zlib.decompress(b"".join(pieces))
// does (default window, bytes after the stream's end ignored), without joining
// the pieces: inflated bytes go to `sink`, and *total counts them. A stream
// that zlib refuses gives Status::ZlibError with zlib's code, message and the
// context zlib.decompress names; Status::Stopped when the sink asked to stop.
Outcome inflateStream(InflateInput& input, InflateSink& sink, std::int64_t* total);
Outcome inflateStream(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* total);

// Inflates a stream from `point` on as zlib.decompress would go on from
// there: next() gives the input from the point's byte on, `window` holds the
// bytes inflated before the point (its last 32 KiB matter), and *total
// counts all bytes inflated, those before the point included. Only the bytes
// from the point on go to the sink.
Outcome inflateFrom(InflateInput& input, const InflatePoint& point, ByteSpan window, InflateSink& sink,
                    std::int64_t* total);

// The input of a deflation in pieces, pulled as the window needs them.
class DeflateInput {
public:
    virtual ~DeflateInput() = default;
    // The next piece, valid until the next call; empty at the end.
    virtual ByteSpan next() = 0;
    // An input that works out the Adler-32 of all it gave itself says so,
    // and gives it once at its end.
    virtual bool sumsItself() const { return false; }
    virtual std::uint32_t adler32() { return 1; }
};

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

// zlib's Adler-32 of data, continued from adler (1 to start).
std::uint32_t adler32(ByteSpan data, std::uint32_t adler = 1);

// The zlib library version this core runs with ("1.2.13").
const char* zlibLibraryVersion();

}  // namespace simg::core
