// core_check: inflateStream against zlib, whole, split at every point, cut
// short and corrupted; and the fast inflater stopped anywhere, with zlib
// taking the stream up again from the place it names.
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/worker_sink.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "core_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace core_check {

namespace {

// What zlib makes of a whole input handed over at once: code (0 for a
// complete stream), message (zlib's own or the usual wording of the code) and
// the bytes inflated.
struct Inflated {
    int code = Z_OK;
    bool hasMessage = false;
    std::string message;
    Vec out;
};

Inflated zlibInflateWhole(const Vec& in) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::exit(2);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    Inflated result;
    int err;
    do {
        const std::size_t had = result.out.size();
        result.out.resize(had + 65536);
        z.next_out = result.out.data() + had;
        z.avail_out = 65536;
        err = inflate(&z, Z_FINISH);
        result.out.resize(had + 65536 - z.avail_out);
    } while ((err == Z_OK || err == Z_BUF_ERROR) && z.avail_out == 0);
    result.code = err == Z_STREAM_END ? Z_OK : err;
    const char* message = z.msg;
    if (!message && err == Z_BUF_ERROR) message = "incomplete or truncated stream";
    if (!message && err == Z_DATA_ERROR) message = "invalid input data";
    if (!message && err == Z_STREAM_ERROR) message = "inconsistent stream state";
    if (result.code != Z_OK && message) {
        result.hasMessage = true;
        result.message = message;
    }
    inflateEnd(&z);
    return result;
}

// Collects what inflateStream produces, offering rooms of random sizes (down
// to one byte) and checking that every fill follows a room and fits it.
class CollectSink final : public core::InflateSink {
public:
    CollectSink(Rng& rng, std::size_t largestRoom) : rng_(rng), largest_(largestRoom) {}

    std::span<core::Byte> room() override {
        room_.resize(1 + below(rng_, largest_));
        offered_ = true;
        return room_;
    }

    void filled(std::size_t count) override {
        if (!offered_ || count > room_.size()) misuse = true;
        offered_ = false;
        out.insert(out.end(), room_.begin(), room_.begin() + std::min(count, room_.size()));
    }

    Vec out;
    bool misuse = false;

private:
    Rng& rng_;
    std::size_t largest_;
    Vec room_;
    bool offered_ = false;
};

void expectInflated(const Pieces& pieces, const Inflated& reference, Rng& rng, std::size_t largestRoom,
                    const std::string& what) {
    CollectSink sink(rng, largestRoom);
    std::int64_t total = -1;
    const core::Outcome o = core::inflateStream(pieces, sink, &total);
    check(!sink.misuse, what + ": the sink was filled without room");
    check(total == static_cast<std::int64_t>(sink.out.size()),
          what + ": total " + std::to_string(total) + " but the sink got " + std::to_string(sink.out.size()));
    if (reference.code == Z_OK) {
        if (!check(o.ok(), what + ": " + describe(o))) return;
        check(sink.out == reference.out, what + ": inflated bytes differ from zlib's");
        return;
    }
    if (!expectStatus(o, core::Status::ZlibError, what)) return;
    check(o.first == reference.code,
          what + ": zlib code " + std::to_string(o.first) + ", zlib gives " + std::to_string(reference.code));
    check((o.detail != nullptr) == reference.hasMessage && (!o.detail || reference.message == o.detail),
          what + ": message '" + (o.detail ? o.detail : "(none)") + "', zlib gives '" + reference.message +
              "'");
    check(o.context && std::string(o.context) == "while decompressing data", what + ": context");
}

}  // namespace

void checkInflate(Rng& rng) {
    // A small stream cut at every point, and a shorter one at every pair of points.
    const Vec data = mixedBytes(rng, 1200);
    const Vec z = zlibCompress(data);
    {
        Vec back(data.size() + 1);
        uLongf length = back.size();
        check(uncompress(back.data(), &length, z.data(), z.size()) == Z_OK && length == data.size() &&
                  std::equal(data.begin(), data.end(), back.begin()),
              "uncompress gives back the data");
    }
    Inflated whole;
    whole.out = data;
    for (std::size_t i = 0; i <= z.size(); ++i) {
        expectInflated({{z.data(), i}, {z.data() + i, z.size() - i}}, whole, rng, 1 + i % 17,
                       "split at " + std::to_string(i));
    }
    const Vec shortData = mixedBytes(rng, 150);
    const Vec shortZ = zlibCompress(shortData);
    Inflated shortWhole;
    shortWhole.out = shortData;
    for (std::size_t i = 0; i <= shortZ.size(); ++i) {
        for (std::size_t j = i; j <= shortZ.size(); ++j) {
            expectInflated(
                {{shortZ.data(), i}, {shortZ.data() + i, j - i}, {shortZ.data() + j, shortZ.size() - j}},
                shortWhole, rng, 64, "split at " + std::to_string(i) + " and " + std::to_string(j));
        }
    }

    // A big stream, cut at random points into up to 40 pieces.
    const Vec big = mixedBytes(rng, 3 << 20);
    const Vec bigZ = zlibCompress(big);
    Inflated bigWhole;
    bigWhole.out = big;
    for (int round = 0; round < 25; ++round) {
        expectInflated(randomPieces(bigZ, rng, 40), bigWhole, rng, round % 2 ? 300000 : 5000,
                       "big stream, random split " + std::to_string(round));
    }

    // Every truncation: zlib wants more input (-5), however the rest is split.
    for (std::size_t n = 0; n < z.size(); ++n) {
        const Vec cut(z.begin(), z.begin() + n);
        const Inflated reference = zlibInflateWhole(cut);
        check(reference.code == Z_BUF_ERROR && reference.message == "incomplete or truncated stream",
              "zlib on a truncation to " + std::to_string(n) + " bytes gives " +
                  std::to_string(reference.code));
        expectInflated(randomPieces(cut, rng, 4), reference, rng, 4096, "truncated to " + std::to_string(n));
    }
    expectInflated({}, zlibInflateWhole({}), rng, 16, "no pieces at all");
    expectInflated({{z.data(), 0}, {z.data(), 0}}, zlibInflateWhole({}), rng, 16, "only empty pieces");

    // Every byte corrupted: zlib's verdict on the whole, whatever the split.
    for (std::size_t i = 0; i < z.size(); ++i) {
        Vec bad = z;
        bad[i] ^= static_cast<std::uint8_t>(1 + below(rng, 255));
        expectInflated(randomPieces(bad, rng, 3), zlibInflateWhole(bad), rng, 4096,
                       "byte " + std::to_string(i) + " corrupted");
    }

    // Known refusals, with zlib's own words.
    struct Known {
        const char* what;
        Vec stream;
        int code;
        const char* message;  // "?": whichever zlib words it with
    };
    Vec badCheck = z;
    badCheck.back() ^= 1;
    const Vec dictionary = mixedBytes(rng, 100);
    const Known known[] = {
        {"gzip wrapper", deflateWith(data, 31), Z_DATA_ERROR, "incorrect header check"},
        {"raw deflate", deflateWith(data, -15), Z_DATA_ERROR, "?"},
        {"wrong Adler-32", badCheck, Z_DATA_ERROR, "incorrect data check"},
        {"empty input", {}, Z_BUF_ERROR, "incomplete or truncated stream"},
        {"truncated", Vec(z.begin(), z.end() - 5), Z_BUF_ERROR, "incomplete or truncated stream"},
        {"preset dictionary", deflateWith(data, 15, &dictionary), Z_NEED_DICT, nullptr},
    };
    for (const Known& k : known) {
        const Inflated reference = zlibInflateWhole(k.stream);
        const bool anyMessage = k.message && std::string(k.message) == "?";
        check(reference.code == k.code && reference.hasMessage == (k.message != nullptr) &&
                  (!k.message || anyMessage || reference.message == k.message),
              std::string(k.what) + ": zlib itself gives " + std::to_string(reference.code) + " '" +
                  reference.message + "'");
        expectInflated(onePiece(k.stream), reference, rng, 4096, k.what);
        expectInflated(randomPieces(k.stream, rng, 5), reference, rng, 7, std::string(k.what) + ", split");
    }

    // Bytes after the end of the stream are ignored, in its last piece or in
    // pieces of their own.
    Vec trailing = z;
    const Vec garbage = randomBytes(rng, 100);
    trailing.insert(trailing.end(), garbage.begin(), garbage.end());
    expectInflated(onePiece(trailing), whole, rng, 4096, "garbage after the stream");
    expectInflated({{z.data(), z.size()}, {garbage.data(), garbage.size()}}, whole, rng, 4096,
                   "garbage in a piece after the stream");
    Vec twice = z;
    twice.insert(twice.end(), z.begin(), z.end());
    expectInflated(randomPieces(twice, rng, 6), whole, rng, 4096, "a second stream after the first");

    // Nothing to inflate.
    Inflated nothing;
    expectInflated(randomPieces(zlibCompress({}), rng, 3), nothing, rng, 1, "empty stream");
}

// ---- taking a stream up again ----

namespace {

// Gives the pieces one by one and ends the input early, as stopped, after
// the first `count` of them.
class StoppingInput final : public core::ArrivingInput {
public:
    StoppingInput(const Pieces& pieces, std::size_t count) : pieces_(pieces), count_(count) {}
    bool stopped() const override { return next_ >= count_; }

private:
    core::ByteSpan fetch() override {
        while (next_ < std::min(count_, pieces_.size())) {
            const core::ByteSpan piece = pieces_[next_++];
            if (!piece.empty()) return piece;
        }
        next_ = count_;
        return {};
    }
    void release(std::size_t) override {}

    const Pieces& pieces_;
    std::size_t next_ = 0, count_;
};

// What a worker's sink prepares for: nothing.
class NothingToPrepare final : public core::WorkerSink::Owner {
public:
    bool prepared(std::size_t) const override { return true; }
    void prepare(std::size_t) override {}
};

// Stopped anywhere, the fast inflater names a place where zlib takes the
// stream up, with the bytes before it; zlib then gives exactly the rest, and
// checks the stream's Adler-32 over all of it; also when the bytes go to a
// worker (the inflater then turns its buffers).
#if !SIMPLEIMAGE_ZLIB_INFLATE
void checkTakingUp(Rng& rng, bool viaWorker) {
    const Vec data = mixedBytes(rng, viaWorker ? 3'000'000 : 600000);
    const Vec z = zlibCompress(data);
    Vec badCheck = z;
    badCheck.back() ^= 0x10;
    const Vec shortCheck(z.begin(), z.end() - 1);
    for (int round = 0; round < 40; ++round) {
        const Pieces pieces = randomPieces(z, rng, 30);
        const std::size_t stopAt = below(rng, pieces.size() + 1);
        StoppingInput input(pieces, stopAt);
        CollectSink first(rng, 70000);
        NothingToPrepare owner;
        core::WorkerSink worker(first, owner, data.size());
        std::int64_t delivered = 0;
        core::InflatePoint point;
        core::Bytes window;
        const std::string what =
            std::string(viaWorker ? "via a worker, " : "") + "stopped after piece " + std::to_string(stopAt);
        const core::FastInflate result = core::inflateFast(
            input, viaWorker ? static_cast<core::InflateSink&>(worker) : first, &delivered, &point, &window);
        worker.close();
        if (result == core::FastInflate::Done) continue;
        check(point.total <= delivered && Vec(data.begin(), data.begin() + delivered) == first.out,
              what + ": delivered bytes");
        const std::size_t before = static_cast<std::size_t>(point.total);
        check(window.size() == std::min<std::size_t>(before, 32768) &&
                  std::equal(window.data(), window.data() + window.size(),
                             data.begin() + before - window.size()),
              what + ": the window is the bytes before the place");
        for (const Vec* stream : {&z, static_cast<const Vec*>(&badCheck), &shortCheck}) {
            const Pieces all = randomPieces(*stream, rng, 5);
            core::PieceInput again(all);
            again.rewind(point.bit / 8);
            CollectSink rest(rng, 70000);
            std::int64_t total = 0;
            const core::Outcome o =
                core::inflateFrom(again, point, {window.data(), window.size()}, rest, &total);
            check(Vec(data.begin() + before, data.end()) == rest.out && total == std::int64_t(data.size()),
                  what + ": the bytes from the place on");
            if (stream == &z) {
                check(o.ok(), what + ": " + describe(o));
            } else {
                const bool truncated = stream == &shortCheck;
                check(o.status == core::Status::ZlibError &&
                          o.first == (truncated ? Z_BUF_ERROR : Z_DATA_ERROR) &&
                          std::string(o.detail) ==
                              (truncated ? "incomplete or truncated stream" : "incorrect data check"),
                      what + ": the trailer: " + describe(o));
            }
        }
    }
}
#endif

}  // namespace

namespace {

// A copy of some bytes that ends where an unreadable page begins, so that
// reading even one byte past it faults.
class GuardedCopy {
public:
    explicit GuardedCopy(std::span<const core::Byte> bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = (bytes.size() + page - 1) / page * page + page;
        void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) std::exit(2);
        base_ = static_cast<core::Byte*>(at);
        if (mprotect(base_ + size_ - page, page, PROT_NONE) != 0) std::exit(2);
        data_ = base_ + size_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    ~GuardedCopy() { munmap(base_, size_); }

    core::ByteSpan span(std::size_t size) const { return {data_, size}; }

private:
    core::Byte* base_ = nullptr;
    core::Byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

// Streams whose every piece ends where an unreadable page begins, so that
// reading even a byte past a piece faults: cut into pieces of up to 64 bytes
// (where the fast loop reaches each piece's end) and of up to 4 KiB. Its own
// random numbers, so the other checks draw what they drew before.
void checkPiecesReadNoFurther() {
    Rng rng(20261214);
    for (int round = 0; round < 40; ++round) {
        const Vec data =
            round % 2 ? mixedBytes(rng, 2000 + below(rng, 30000)) : randomBytes(rng, 500 + below(rng, 5000));
        const Vec z = zlibCompress(data, round % 10);
        Inflated whole;
        whole.out = data;
        std::vector<std::unique_ptr<GuardedCopy>> copies;
        Pieces pieces;
        for (std::size_t at = 0; at < z.size();) {
            const std::size_t n = std::min(z.size() - at, 1 + below(rng, round < 20 ? 64 : 4096));
            copies.push_back(std::make_unique<GuardedCopy>(std::span(z.data() + at, n)));
            pieces.push_back(copies.back()->span(n));
            at += n;
        }
        expectInflated(pieces, whole, rng, 70000,
                       "pieces that end at an unreadable page, round " + std::to_string(round));
    }
}

void checkTakingUp(Rng& rng) {
#if !SIMPLEIMAGE_ZLIB_INFLATE
    for (const bool viaWorker : {false, true}) checkTakingUp(rng, viaWorker);
#else
    (void)rng;
#endif
}

}  // namespace core_check
