// The comparison of inflate_diff: inflateStream, given a stream cut into
// random pieces (as it is or arriving in copies) and a sink offering rooms of
// random sizes, against zlib's one-shot inflation; and, in the build with the
// fast inflater, that inflater alone against zlib's verdict.
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"
#include "inflate_diff.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace core = simg::core;

namespace inflate_diff {

namespace {

// Keeps what it is given, offering rooms of one set size or of random sizes.
// One that may work later copies the bytes it takes as late as it may: at
// the kTurnBuffers-th turn after it took them, or when it settles (so the
// inflater must keep them until then).
class RecordingSink final : public core::InflateSink {
public:
    enum Later { Never, FromTheStart, FromTheSecondAsk, MayButDoesNot };
    RecordingSink(Rng& rng, std::size_t roomSize, Later later = Never, std::size_t expected = 0)
        : rng_(rng), roomSize_(roomSize), later_(later), expected_(expected) {}

    bool mayWorkLater() const override { return later_ != Never; }
    bool worksLater() override {
        return later_ == FromTheStart || (later_ == FromTheSecondAsk && ++asked_ > 1);
    }
    std::size_t expectedSize() const override { return expected_; }
    void take(std::span<const core::Byte> bytes) override {
        if (later_ == Never) return InflateSink::take(bytes);
        recent_.push_back(bytes);
    }
    void turn() override {
        turns_.push_back(std::move(recent_));
        recent_.clear();
        for (; turns_.size() > core::kTurnBuffers - 1; turns_.pop_front()) keep(turns_.front());
    }
    void settle() override {
        for (; !turns_.empty(); turns_.pop_front()) keep(turns_.front());
        keep(recent_);
    }

    std::span<core::Byte> room() override {
        if (later_ != Never) settle();
        if (offered_) failed = true;
        offered_ = true;
        room_.resize(roomSize_ ? roomSize_ : 1 + below(rng_, chance(rng_, 50) ? 8 : 70000));
        return room_;
    }

    void filled(std::size_t count) override {
        if (!offered_ || count > room_.size()) failed = true;
        offered_ = false;
        out.insert(out.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    Vec out;
    bool failed = false;

private:
    void keep(std::vector<std::span<const core::Byte>>& taken) {
        for (const auto bytes : taken) out.insert(out.end(), bytes.begin(), bytes.end());
        taken.clear();
    }

    Rng& rng_;
    std::size_t roomSize_;
    const Later later_;
    const std::size_t expected_;
    int asked_ = 0;
    Vec room_;
    bool offered_ = false;
    using Taken = std::vector<std::span<const core::Byte>>;
    std::deque<Taken> turns_;  // taken between turns, oldest first
    Taken recent_;             // since the last turn
};

// The stream cut into random pieces, some of them empty.
std::vector<core::ByteSpan> cutUp(Rng& rng, const Vec& stream) {
    std::vector<core::ByteSpan> pieces;
    const std::size_t count = chance(rng, 30) ? 1 : 1 + below(rng, chance(rng, 10) ? 200 : 8);
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t left = stream.size() - at;
        const std::size_t size = chance(rng, 20) ? below(rng, 4) : below(rng, left / (count - i) * 2 + 1);
        pieces.emplace_back(stream.data() + at, std::min(size, left));
        at += pieces.back().size();
    }
    pieces.emplace_back(stream.data() + at, stream.size() - at);
    return pieces;
}

}  // namespace

// Compares inflateStream with zlib on one stream; returns zlib's result.
Result compare(Rng& rng, const Vec& stream, const char* kind, Tally& tally) {
    static const std::size_t roomSizes[] = {0, 1, 2, 3, 7, 255, 4096, 65536, 1 << 20};
    const Result expected = zlibInflate(stream);
    // The sink may expect nothing in particular, the bytes zlib inflates, or
    // a few more or fewer.
    const std::size_t inflated = expected.out.size();
    const std::size_t expectations[] = {0, inflated, inflated + 1, inflated / 2,
                                        inflated + below(rng, 100000)};
    RecordingSink sink(rng, roomSizes[below(rng, 9)], static_cast<RecordingSink::Later>(below(rng, 4)),
                       expectations[below(rng, 5)]);
    const std::vector<core::ByteSpan> pieces = cutUp(rng, stream);
    std::int64_t total = -1;
    core::Outcome o;
    if (chance(rng, 50)) {
        ArrivingCopies input(pieces, chance(rng, 20) ? below(rng, pieces.size() + 1) : SIZE_MAX);
        o = core::inflateStream(input, sink, &total);
    } else {
        o = core::inflateStream(pieces, sink, &total);
    }
    const int code = o.status == core::Status::ZlibError ? static_cast<int>(o.first) : o.ok() ? Z_OK : 1000;
    ++tally.streams;
    tally.refused += expected.code != Z_OK;
    std::string why;
    if (sink.failed) why = "the sink was misused";
    if (code != expected.code) why = "code " + std::to_string(code) + " != " + std::to_string(expected.code);
    if (!sameMessage(o.detail, expected.message))
        why = std::string("message '") + (o.detail ? o.detail : "(none)") + "' != '" +
              (expected.message ? expected.message : "(none)") + "'";
    if (sink.out != expected.out)
        why =
            "bytes differ: " + std::to_string(sink.out.size()) + " != " + std::to_string(expected.out.size());
    if (total != static_cast<std::int64_t>(sink.out.size())) why = "total " + std::to_string(total);
    if (!o.ok() && (!o.context || std::strcmp(o.context, "while decompressing data") != 0)) why = "context";
#if !SIMPLEIMAGE_ZLIB_INFLATE
    // The fast inflater alone finishes exactly the streams zlib accepts.
    RecordingSink whole(rng, 1 << 20);
    const core::ByteSpan all(stream.data(), stream.size());
    std::int64_t delivered = 0;
    const bool done = core::inflateFast({&all, 1}, whole, &delivered) == core::FastInflate::Done;
    tally.fastDone += done;
    if (done != (expected.code == Z_OK)) {
        ++tally.fastMisjudged;
        if (done) why = "the fast inflater finished a stream zlib refuses";
    }
#endif
    if (!why.empty() && ++tally.differences <= 20)
        std::printf("DIFFERENCE (%s, %zu bytes in %zu pieces): %s\n  stream %s\n", kind, stream.size(),
                    pieces.size(), why.c_str(), hex(stream).c_str());
    return expected;
}

}  // namespace inflate_diff
