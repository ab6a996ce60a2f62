#include "zstream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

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

// One round of zlib.decompress's loop: inflate until it stops short of
// filling the room it was given. Returns zlib's last code.
int inflateRound(z_stream& zst, InflateSink& sink, int flush, std::int64_t* total) {
    int err;
    do {
        std::span<Byte> room = sink.room();
        zst.next_out = room.data();
        zst.avail_out = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
        const uInt offered = zst.avail_out;
        err = inflate(&zst, flush);
        sink.filled(offered - zst.avail_out);
        *total += offered - zst.avail_out;
        if (err != Z_OK && err != Z_BUF_ERROR) break;
    } while (zst.avail_out == 0);
    return err;
}

// zlib.decompress's loop over the whole input.
Outcome inflateWithZlib(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* total) {
    *total = 0;
    z_stream zst{};
    int err = inflateInit2(&zst, MAX_WBITS);
    if (err != Z_OK) {
        if (err == Z_MEM_ERROR) return fail(Status::InflateNoMemory);
        inflateEnd(&zst);
        return zlibFailure(zst, err, "while preparing to decompress data");
    }
    // The input goes in piece by piece, the last round with Z_FINISH. Where a
    // piece ends does not change what inflate decodes or reports, only how
    // often it is called.
    PieceReader reader(pieces);
    bool moreInput;
    do {
        moreInput = reader.next(zst);
        err = inflateRound(zst, sink, moreInput ? Z_NO_FLUSH : Z_FINISH, total);
        if (err == Z_MEM_ERROR) {
            inflateEnd(&zst);
            return fail(Status::InflateNoMemory);
        }
        if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) {
            inflateEnd(&zst);
            return zlibFailure(zst, err, "while decompressing data");
        }
    } while (err != Z_STREAM_END && moreInput);

    if (err != Z_STREAM_END) {
        inflateEnd(&zst);
        return zlibFailure(zst, err, "while decompressing data");
    }
    err = inflateEnd(&zst);
    if (err != Z_OK) return zlibFailure(zst, err, "while finishing decompression");
    return {};
}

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
// zlib inflates the stream from its start and decides its outcome; the bytes
// the fast inflater delivered are the first bytes zlib inflates too, so the
// sink receives only what follows them.
Outcome inflateStream(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* total) {
#if SIMPLEIMAGE_ZLIB_INFLATE
    return inflateWithZlib(pieces, sink, total);
#else
    std::int64_t delivered = 0;
    if (inflateFast(pieces, sink, &delivered) == FastInflate::Done) {
        *total = delivered;
        return {};
    }
    if (delivered == 0) return inflateWithZlib(pieces, sink, total);
    ResumingSink rest(sink, delivered);
    return inflateWithZlib(pieces, rest, total);
#endif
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

std::uint32_t crc32(ByteSpan data, std::uint32_t crc) {
    uLong value = crc;
    const Byte* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const uInt step = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        value = ::crc32(value, p, step);
        p += step;
        left -= step;
    }
    return static_cast<std::uint32_t>(value & 0xFFFFFFFFUL);
}

const char* zlibLibraryVersion() { return zlibVersion(); }

}  // namespace simg::core
