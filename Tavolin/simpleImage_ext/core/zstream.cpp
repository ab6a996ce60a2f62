#include "zstream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "inflate_fast.hpp"

namespace simg::core {

namespace {

// zlib's message for a refusal or, lacking one, a description of the code, as
// the interpreter's zlib module words it.
Outcome zlibFailure(const z_stream& zst, int err, const char* context) {
    Outcome outcome = fail(Status::ZlibError, err);
    outcome.context = context;
    outcome.detail = err == Z_VERSION_ERROR ? "library version mismatch" : zst.msg;
    if (!outcome.detail) {
        switch (err) {
            case Z_BUF_ERROR: outcome.detail = "incomplete or truncated stream"; break;
            case Z_STREAM_ERROR: outcome.detail = "inconsistent stream state"; break;
            case Z_DATA_ERROR: outcome.detail = "invalid input data"; break;
            default: break;
        }
    }
    return outcome;
}

// Walks the pieces of a split input, handing zlib at most UINT_MAX bytes at a time.
class PieceReader {
public:
    explicit PieceReader(std::span<const ByteSpan> pieces) : pieces_(pieces) {}

    // Points the stream at the next input and tells whether more follows it.
    bool next(z_stream& zst) {
        while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
            ++piece_;
            offset_ = 0;
        }
        const std::size_t available = piece_ < pieces_.size() ? pieces_[piece_].size() - offset_ : 0;
        zst.next_in = const_cast<Bytef*>(available ? pieces_[piece_].data() + offset_ : nullptr);
        zst.avail_in = static_cast<uInt>(std::min<std::size_t>(available, UINT_MAX));
        offset_ += zst.avail_in;
        for (std::size_t at = offset_, p = piece_; p < pieces_.size(); ++p, at = 0) {
            if (at < pieces_[p].size()) return true;
        }
        return false;
    }

private:
    std::span<const ByteSpan> pieces_;
    std::size_t piece_ = 0, offset_ = 0;
};

// What inflateRound returns when the sink asked to stop (no zlib code).
constexpr int kSinkStopped = -1000;

// One round of zlib.decompress's loop: inflate until it stops short of
// filling the room it was given. Returns zlib's last code, or kSinkStopped
// when the sink asks to stop after a room; *produced counts the bytes,
// *adler sums them when given.
int inflateRound(z_stream& zst, InflateSink& sink, int flush, std::int64_t* produced, uLong* adler) {
    int err;
    do {
        std::span<Byte> room = sink.room();
        zst.next_out = room.data();
        zst.avail_out = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
        const uInt offered = zst.avail_out;
        err = inflate(&zst, flush);
        const uInt count = offered - zst.avail_out;
        if (adler && count) *adler = ::adler32(*adler, room.data(), count);
        sink.filled(count);
        *produced += count;
        if (sink.stopNow()) return kSinkStopped;
        if (err != Z_OK && err != Z_BUF_ERROR) break;
    } while (zst.avail_out == 0);
    return err;
}

// Input handed to one inflate call at most. The sink is asked whether to stop
// after each call, and a call's work is bounded by its room and this input
// (a stream of empty blocks inflates to nothing however long it is).
constexpr std::size_t kFeedStep = 256 << 10;

// Points the stream at up to kFeedStep bytes of `piece` and drops them from it.
void feed(z_stream& zst, ByteSpan* piece) {
    const std::size_t step = std::min<std::size_t>(piece->size(), kFeedStep);
    zst.next_in = const_cast<Bytef*>(step ? piece->data() : nullptr);
    zst.avail_in = static_cast<uInt>(step);
    *piece = piece->subspan(step);
}

// The stream's own Adler-32 after its last block, big-endian from the next
// byte: what zlib checks in the trailer of a stream it inflates whole.
Outcome checkTrailer(InflateInput& input, ByteSpan rest, std::uint32_t adler) {
    Byte check[4];
    std::size_t got = 0;
    while (got < 4) {
        if (rest.empty() && (rest = input.next()).empty()) {
            if (input.stopped()) return fail(Status::InputStopped);
            return zlibFailure(z_stream{}, Z_BUF_ERROR, "while decompressing data");
        }
        const std::size_t step = std::min(rest.size(), 4 - got);
        std::memcpy(check + got, rest.data(), step);
        rest = rest.subspan(step);
        got += step;
    }
    const std::uint32_t expected = std::uint32_t{check[0]} << 24 | std::uint32_t{check[1]} << 16 |
                                   std::uint32_t{check[2]} << 8 | check[3];
    if (expected == adler) return {};
    z_stream failed{};
    failed.msg = const_cast<char*>("incorrect data check");
    return zlibFailure(failed, Z_DATA_ERROR, "while decompressing data");
}

// Starts zlib at `point`: at the stream's start a zlib stream, else a raw
// deflate stream at a block's first bit, with the bytes before it as the
// window. Returns the rest of the first piece.
int startAt(z_stream& zst, InflateInput& input, const InflatePoint& point, ByteSpan window, ByteSpan* piece) {
    const bool raw = point.bit != 0;
    int err = inflateInit2(&zst, raw ? -MAX_WBITS : MAX_WBITS);
    if (err != Z_OK || !raw) return err;
    window = window.last(std::min<std::size_t>(window.size(), 1u << MAX_WBITS));
    if (!window.empty()) err = inflateSetDictionary(&zst, window.data(), static_cast<uInt>(window.size()));
    *piece = input.next();
    const unsigned used = point.bit % 8;  // bits of the first byte read before the point
    if (err == Z_OK && used && !piece->empty()) {
        err = inflatePrime(&zst, static_cast<int>(8 - used), (*piece)[0] >> used);
        *piece = piece->subspan(1);
    }
    return err;
}

}  // namespace

ByteSpan PieceInput::next() {
    while (index_ < pieces_.size()) {
        const ByteSpan piece = pieces_[index_++].subspan(std::exchange(skip_, 0));
        start_ += pieces_[index_ - 1].size();
        if (!piece.empty()) return piece;
    }
    return {};
}

void PieceInput::rewind(std::uint64_t offset) {
    index_ = 0;
    start_ = 0;
    while (index_ < pieces_.size() && start_ + pieces_[index_].size() <= offset)
        start_ += pieces_[index_++].size();
    skip_ = index_ < pieces_.size() ? static_cast<std::size_t>(offset - start_) : 0;
}

std::uint64_t PieceInput::sizeHint() const {
    std::uint64_t size = 0;
    for (const ByteSpan& piece : pieces_) size += piece.size();
    return size;
}

ByteSpan ArrivingInput::next() {
    while (replay_ < held_.size()) {
        const ByteSpan piece = held_[replay_++].bytes.subspan(std::exchange(replaySkip_, 0));
        if (!piece.empty()) return piece;
    }
    // Pieces that end before the mark's byte are let go before a new one comes.
    std::size_t done = 0;
    while (!frozen_ && done < held_.size() && held_[done].start + held_[done].bytes.size() <= mark_.bit / 8)
        ++done;
    if (done) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
        release(done);
    }
    const ByteSpan piece = fetch();
    if (!piece.empty()) {
        held_.push_back({piece, end_});
        end_ += piece.size();
    }
    replay_ = held_.size();
    return piece;
}

void ArrivingInput::mark(const InflatePoint& point) {
    if (!frozen_) mark_ = point;
}

void ArrivingInput::rewind(std::uint64_t offset) {
    replay_ = 0;
    while (replay_ < held_.size() && held_[replay_].start + held_[replay_].bytes.size() <= offset) ++replay_;
    replaySkip_ = replay_ < held_.size() ? static_cast<std::size_t>(offset - held_[replay_].start) : 0;
}

// zlib.decompress's loop from `point` on: the input goes in piece by piece,
// then one last round with Z_FINISH. Where a piece ends changes neither what
// inflate decodes nor what it reports, only how often it is called.
Outcome inflateFrom(InflateInput& input, const InflatePoint& point, ByteSpan window, InflateSink& sink,
                    std::int64_t* total) {
    *total = point.total;
    z_stream zst{};
    ByteSpan piece;
    int err = startAt(zst, input, point, window, &piece);
    if (err != Z_OK) {
        if (err == Z_MEM_ERROR) return fail(Status::InflateNoMemory);
        inflateEnd(&zst);
        return zlibFailure(zst, err, "while preparing to decompress data");
    }
    // Past the header, zlib leaves the Adler-32 to us: it sums the bytes of a
    // raw stream only when asked.
    const bool raw = point.bit != 0;
    uLong adler = point.adler;
    bool ended = false;
    while (!ended) {
        if (piece.empty() && (piece = input.next()).empty()) break;
        feed(zst, &piece);
        err = inflateRound(zst, sink, Z_NO_FLUSH, total, raw ? &adler : nullptr);
        if (err == kSinkStopped) break;
        ended = err == Z_STREAM_END;
        if (!ended && err != Z_OK && err != Z_BUF_ERROR) break;
        if (zst.avail_in) piece = {zst.next_in, zst.avail_in + piece.size()};  // stopped inside the piece
    }
    if (!ended && (err == Z_OK || err == Z_BUF_ERROR)) {
        if (input.stopped()) {
            inflateEnd(&zst);
            return fail(Status::InputStopped);
        }
        zst.next_in = nullptr;
        zst.avail_in = 0;
        err = inflateRound(zst, sink, Z_FINISH, total, raw ? &adler : nullptr);
        ended = err == Z_STREAM_END;
    }
    if (err == kSinkStopped) {
        inflateEnd(&zst);
        return fail(Status::Stopped);
    }
    if (err == Z_MEM_ERROR) {
        inflateEnd(&zst);
        return fail(Status::InflateNoMemory);
    }
    if (!ended) {
        inflateEnd(&zst);
        return zlibFailure(zst, err, "while decompressing data");
    }
    if (raw) {
        inflateEnd(&zst);
        return checkTrailer(input, piece, static_cast<std::uint32_t>(adler));
    }
    err = inflateEnd(&zst);
    if (err != Z_OK) return zlibFailure(zst, err, "while finishing decompression");
    return {};
}

void InflateSink::take(std::span<const Byte> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const std::span<Byte> into = room();
        const std::size_t step = std::min(into.size(), bytes.size() - done);
        std::memcpy(into.data(), bytes.data() + done, step);
        filled(step);
        done += step;
    }
}

namespace {

#if !SIMPLEIMAGE_ZLIB_INFLATE
// Passes inflated bytes on to a sink that already has the first `skip` of
// them: those are counted and dropped.
class ResumingSink final : public InflateSink {
public:
    ResumingSink(InflateSink& sink, std::int64_t skip) : sink_(sink), skip_(skip) {}

    std::span<Byte> room() override {
        if (skip_ == 0) return sink_.room();
        if (scratch_.capacity() == 0 && !scratch_.reserve(kScratch)) return bounded(spare_);
        return bounded({scratch_.data(), scratch_.capacity()});
    }

    void filled(std::size_t count) override {
        if (skip_ == 0) return sink_.filled(count);
        skip_ -= static_cast<std::int64_t>(count);
    }

    bool stopNow() override { return sink_.stopNow(); }

private:
    // A room that ends where the bytes to drop end.
    std::span<Byte> bounded(std::span<Byte> room) const {
        return room.first(static_cast<std::size_t>(std::min(skip_, static_cast<std::int64_t>(room.size()))));
    }

    static constexpr std::size_t kScratch = 64 << 10;
    InflateSink& sink_;
    std::int64_t skip_;
    Bytes scratch_;
    Byte spare_[64];
};
#endif

}  // namespace

// The fast inflater decodes the streams it is sure of. When it stops short,
// zlib takes the stream up at the start of the block the fast inflater was
// in (or at the stream's start) and decides its outcome; the bytes the fast
// inflater delivered from that point on are the ones zlib inflates next, so
// the sink receives only what follows them.
Outcome inflateStream(InflateInput& input, InflateSink& sink, std::int64_t* total) {
#if SIMPLEIMAGE_ZLIB_INFLATE
    return inflateFrom(input, InflatePoint{}, {}, sink, total);
#else
    std::int64_t delivered = 0;
    InflatePoint point;
    Bytes window;
    const FastInflate fast = inflateFast(input, sink, &delivered, &point, &window);
    if (fast == FastInflate::Done) {
        *total = delivered;
        return {};
    }
    if (fast == FastInflate::Stopped) return fail(Status::Stopped);
    if (fast == FastInflate::NoMemory) return fail(Status::InflateNoMemory);
    if (input.stopped()) return fail(Status::InputStopped);
    input.rewind(point.bit / 8);
    const ByteSpan history(window.data(), window.size());
    if (delivered == point.total) return inflateFrom(input, point, history, sink, total);
    ResumingSink rest(sink, delivered - point.total);
    return inflateFrom(input, point, history, rest, total);
#endif
}

Outcome inflateStream(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* total) {
    PieceInput input(pieces);
    return inflateStream(input, sink, total);
}

Deflater::~Deflater() {
    if (stream_) {
        deflateEnd(static_cast<z_stream*>(stream_));
        delete static_cast<z_stream*>(stream_);
    }
}

Outcome Deflater::start(Bytes* out, std::size_t expectedInput) {
    out_ = out;
    auto* zst = new (std::nothrow) z_stream{};
    if (!zst) return fail(Status::DeflateNoMemory);
    // zlib.compress(data): the default level, window and memory level.
    const int err = deflateInit2(zst, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (err != Z_OK) {
        delete zst;
        if (err == Z_MEM_ERROR) return fail(Status::DeflateNoMemory);
        return zlibFailure(z_stream{}, err, "while compressing data");
    }
    stream_ = zst;
    // deflateBound takes a uLong. Without the room (or past that range) the
    // stream grows as it goes.
    if (expectedInput > 0 && expectedInput <= ULONG_MAX) {
        const std::size_t bound = deflateBound(zst, static_cast<uLong>(expectedInput));
        if (out->capacity() - out->size() < bound && bound <= SIZE_MAX - out->size())
            (void)out->reserveExactly(out->size() + bound);
    }
    return {};
}

Outcome Deflater::add(ByteSpan data) { return run(data, Z_NO_FLUSH); }

Outcome Deflater::finish() { return run({}, Z_FINISH); }

Outcome Deflater::run(ByteSpan data, int flush) {
    z_stream& zst = *static_cast<z_stream*>(stream_);
    std::span<const ByteSpan> pieces(&data, 1);
    PieceReader reader(pieces);
    bool moreInput;
    do {
        moreInput = reader.next(zst);
        const int roundFlush = moreInput ? Z_NO_FLUSH : flush;
        int err;
        do {
            // The room reserved is used first; past it the output grows by
            // at least half of itself, as zlib.compress's does.
            std::size_t room = out_->capacity() - out_->size();
            if (room == 0) {
                if (!out_->reserve(out_->size() + std::max<std::size_t>(out_->size() / 2, 1 << 16)))
                    return fail(Status::DeflateNoMemory);
                room = out_->capacity() - out_->size();
            }
            zst.next_out = out_->data() + out_->size();
            zst.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
            const uInt offered = zst.avail_out;
            err = deflate(&zst, roundFlush);
            out_->resize(out_->size() + (offered - zst.avail_out));
            if (err == Z_STREAM_ERROR) return zlibFailure(zst, err, "while compressing data");
        } while (zst.avail_out == 0);
    } while (moreInput);
    return {};
}

const char* zlibLibraryVersion() { return zlibVersion(); }

}  // namespace simg::core
