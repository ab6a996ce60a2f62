// Checks the codec core on its own, without the interpreter: zlib streams
// against zlib's own one-shot calls, the chunk CRC and framing, the header
// checks, PNG row decoding of images encoded here, memory that grows with the
// data a stream holds rather than with its header, and the BMP row helpers.
// Built with every file of Tavolin/simpleImage_ext/core and -lz by
// tests/test_core_native.py; exits 0 when every check passes and prints each
// failure otherwise.
#include "../../Tavolin/simpleImage_ext/core/bmp.hpp"
#include "../../Tavolin/simpleImage_ext/core/deflate.hpp"
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_decode.hpp"
#include "../../Tavolin/simpleImage_ext/core/png_encode.hpp"
#include "../../Tavolin/simpleImage_ext/core/worker_sink.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "arriving_copies.hpp"

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CORE_CHECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_CHECK_ASAN 1
#endif
#endif
#ifndef CORE_CHECK_ASAN
#define CORE_CHECK_ASAN 0
#endif

namespace core = simg::core;

namespace {

using Vec = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;
using Pieces = std::vector<core::ByteSpan>;

int failures = 0;

bool check(bool ok, const std::string& what) {
    if (!ok && ++failures <= 60) std::printf("FAIL: %s\n", what.c_str());
    return ok;
}

std::string describe(const core::Outcome& o) {
    std::string text = "status " + std::to_string(static_cast<int>(o.status));
    if (o.status == core::Status::ZlibError) {
        text += " zlib " + std::to_string(o.first) + " '" + (o.detail ? o.detail : "(none)") + "'";
    } else {
        text += std::string(" '") + core::statusText(o.status) + "' " + std::to_string(o.first) + " " +
                std::to_string(o.second);
    }
    return text;
}

bool expectStatus(const core::Outcome& o, core::Status status, const std::string& what) {
    return check(o.status == status, what + ": got " + describe(o) + ", expected status " +
                                         std::to_string(static_cast<int>(status)));
}

std::size_t below(Rng& rng, std::size_t bound) { return bound ? rng() % bound : 0; }

Vec randomBytes(Rng& rng, std::size_t size) {
    Vec out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Data deflate has something to do with: runs, repeated words and noise.
Vec mixedBytes(Rng& rng, std::size_t size) {
    static const char* words[] = {"chunk ", "IDAT ", "pixel ", "row ", "filter ", "\n"};
    Vec out;
    out.reserve(size);
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0: out.insert(out.end(), 1 + below(rng, 300), static_cast<std::uint8_t>(rng())); break;
            case 1: {
                const char* w = words[below(rng, 6)];
                out.insert(out.end(), w, w + std::strlen(w));
                break;
            }
            default: {
                Vec noise = randomBytes(rng, 1 + below(rng, 40));
                out.insert(out.end(), noise.begin(), noise.end());
            }
        }
    }
    out.resize(size);
    return out;
}

// ---- zlib itself, the reference ----

Vec zlibCompress(const Vec& data, int level = Z_DEFAULT_COMPRESSION) {
    uLongf length = compressBound(data.size());
    Vec out(length);
    const int err = compress2(out.data(), &length, data.data(), data.size(), level);
    if (err != Z_OK) {
        std::printf("compress2 refused the data: %d\n", err);
        std::exit(2);
    }
    out.resize(length);
    return out;
}

// A deflate stream with other window bits (31: gzip wrapper, -15: raw), a
// zlib stream that needs a preset dictionary, or one in blocks of 128
// symbols (memLevel 1).
Vec deflateWith(const Vec& data, int windowBits, const Vec* dictionary = nullptr, int memLevel = 8) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        std::exit(2);
    if (dictionary) deflateSetDictionary(&z, dictionary->data(), static_cast<uInt>(dictionary->size()));
    Vec out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(2);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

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

// ---- inflateStream ----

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

Pieces onePiece(const Vec& data) { return {core::ByteSpan(data.data(), data.size())}; }

// Cuts data into pieces at random points; pieces may be empty.
Pieces randomPieces(const Vec& data, Rng& rng, std::size_t maxPieces) {
    const std::size_t count = 1 + below(rng, maxPieces);
    std::vector<std::size_t> cuts{0, data.size()};
    for (std::size_t i = 1; i < count; ++i) cuts.push_back(below(rng, data.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    Pieces pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        pieces.emplace_back(data.data() + cuts[i], cuts[i + 1] - cuts[i]);
    return pieces;
}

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

void checkTakingUp(Rng& rng) {
#if !SIMPLEIMAGE_ZLIB_INFLATE
    for (const bool viaWorker : {false, true}) checkTakingUp(rng, viaWorker);
#else
    (void)rng;
#endif
}

// ---- Deflater ----

void checkDeflater(Rng& rng) {
    // The deflate of our own stands in for zlib's wherever zlib is the
    // release it was checked against (a failing probe would quietly leave
    // every save to zlib).
    check(core::deflateExactIsZlibs() == (std::strcmp(zlibVersion(), "1.2.13") == 0),
          "deflateExact agrees with zlib 1.2.13, and only with it");
    const std::size_t sizes[] = {0, 1, 2, 100, 5000, 70000, 400000, 2500000};
    for (std::size_t size : sizes) {
        const Vec data = size > 100000 ? mixedBytes(rng, size) : randomBytes(rng, size);
        const Vec expected = zlibCompress(data);
        for (int plan = 0; plan < 6; ++plan) {
            core::Bytes out;
            // Some streams start after bytes already held, and with room
            // reserved for an input of the right size, a smaller or a larger one.
            const std::size_t held = plan % 3 == 2 ? 1 + below(rng, 40) : 0;
            const Vec prefix = randomBytes(rng, held);
            check(out.append(prefix.data(), prefix.size()), "bytes before the stream");
            const std::size_t expectedInputs[] = {0, size, size / 3, size * 2 + 1000};
            const std::size_t expectedInput = expectedInputs[below(rng, 4)];
            core::Deflater deflater;
            core::Outcome o = deflater.start(&out, expectedInput);
            std::size_t at = 0, calls = 0;
            // Plan 0 hands everything over at once; plan 1 calls add() only
            // with nothing; the others use random pieces, some of them empty.
            while (o.ok() && (plan == 0   ? at < data.size()
                              : plan == 1 ? calls < 3
                                          : at < data.size() || calls < 2)) {
                std::size_t n = plan == 0            ? data.size()
                                : plan == 1          ? 0
                                : below(rng, 4) == 0 ? 0
                                                     : 1 + below(rng, size / 3 + 2);
                n = std::min(n, data.size() - at);
                o = deflater.add(core::ByteSpan(data.data() + at, n));
                at += n;
                ++calls;
            }
            if (plan == 1) {
                o = deflater.add(core::ByteSpan(data.data(), data.size()));
                at = data.size();
            }
            if (o.ok()) o = deflater.finish();
            const std::string what =
                "Deflater, " + std::to_string(size) + " bytes, plan " + std::to_string(plan);
            if (!check(o.ok(), what + ": " + describe(o))) continue;
            Vec withPrefix = prefix;
            withPrefix.insert(withPrefix.end(), expected.begin(), expected.end());
            check(at == data.size() && Vec(out.data(), out.data() + out.size()) == withPrefix,
                  what + ": stream differs from compress2's");
        }
        // deflateExact on one thread, split among the workers, and with
        // every segment parsed ahead and taken over, in pieces of every
        // size, segments as short as allowed.
        for (const int way : {0, 1, 2}) {
            struct Pieces final : core::DeflateInput {
                const Vec* data;
                Rng* rng;
                std::size_t at = 0;
                core::ByteSpan next() override {
                    const std::size_t n = std::min(data->size() - at, 1 + below(*rng, 100000));
                    at += n;
                    return {data->data() + at - n, n};
                }
            } pieces;
            pieces.data = &data;
            pieces.rng = &rng;
            core::Bytes out;
            const core::Outcome o = core::deflateExact(
                pieces, &out,
                {.expected = size, .segment = 32768, .split = way > 0, .followEverySegment = way == 2});
            check(o.ok() && Vec(out.data(), out.data() + out.size()) == expected,
                  "deflateExact, way " + std::to_string(way) + ", " + std::to_string(size) + " bytes");
        }
    }
    // A segment's parse may read 16 KiB past its segment's end, and parses
    // only where 262 bytes lie ahead. Here bytes without a repeated triple
    // (so without matches) run from a segment's start past that reach, and
    // a repeat crosses it: a repeat of 1000 bytes ends at the start, where
    // both parses meet.
    Vec straddle;
    std::vector<bool> seen(1 << 24);
    while (straddle.size() < 81920 + 400) {
        const auto byte = static_cast<std::uint8_t>(rng());
        const std::size_t n = straddle.size();
        if (n >= 2) {
            const std::size_t triple =
                std::size_t{straddle[n - 2]} << 16 | std::size_t{straddle[n - 1]} << 8 | byte;
            if (seen[triple]) continue;
            seen[triple] = true;
        }
        straddle.push_back(byte);
    }
    std::copy_n(straddle.begin() + 1000, 1000, straddle.begin() + 32768 - 1000);
    std::copy_n(straddle.begin() + 60000, 300, straddle.begin() + 81920 - 100);
    core::Bytes out;
    const core::Outcome o =
        core::deflateExact({straddle.data(), straddle.size()}, &out,
                           {.expected = straddle.size(), .segment = 32768, .followEverySegment = true});
    check(o.ok() && Vec(out.data(), out.data() + out.size()) == zlibCompress(straddle),
          "deflateExact split, a repeat across a segment's reach");
}

// ---- CRC and chunks ----

Vec bytesOf(const core::Bytes& b) { return Vec(b.data(), b.data() + b.size()); }

core::ByteSpan spanOf(const char* text) {
    return core::ByteSpan(reinterpret_cast<const core::Byte*>(text), std::strlen(text));
}

// frameChunksInPlace against appendChunk piece by piece after the same head.
void checkFramingInPlace(Rng& rng) {
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = round < 10 ? static_cast<std::size_t>(round) : 1 + below(rng, 70000);
        const Vec payload = randomBytes(rng, size);
        const Vec head = randomBytes(rng, round % 4 == 0 ? 0 : below(rng, 3000));
        std::vector<std::size_t> sizes;
        for (std::size_t left = size; left > 0 || (sizes.empty() && round % 2);) {
            const std::size_t take =
                round % 5 == 0 ? left
                               : std::min(left, below(rng, 3) == 0 ? below(rng, 20) : below(rng, 9000));
            sizes.push_back(take);
            left -= take;
        }
        core::Bytes expected;
        check(expected.append(head.data(), head.size()), "head appended");
        std::size_t offset = 0;
        for (std::size_t piece : sizes) {
            check(core::appendChunk(expected, spanOf("IDAT"), core::ByteSpan(payload).subspan(offset, piece)),
                  "appendChunk of a piece");
            offset += piece;
        }
        core::Bytes framed;
        // The payload held after room for less, exactly or more than what
        // goes before its first chunk's data; the buffer's room ranging from
        // just that to more than the framed file.
        const std::size_t firstData = head.size() + 8;
        const std::size_t leads[] = {0, firstData, below(rng, firstData), firstData + 1 + below(rng, 50)};
        const std::size_t lead = leads[below(rng, 4)];
        const Vec filler = randomBytes(rng, lead);
        check(framed.reserveExactly(lead + size + below(rng, 3) * below(rng, size + 4000)) &&
                  framed.append(filler.data(), filler.size()) &&
                  framed.append(payload.data(), payload.size()),
              "payload held");
        const std::size_t spare = below(rng, 3) * 100;
        const std::string what = "frameChunksInPlace, round " + std::to_string(round) + ", " +
                                 std::to_string(sizes.size()) + " pieces after " +
                                 std::to_string(head.size()) + " bytes, lead " + std::to_string(lead);
        if (!check(core::frameChunksInPlace(framed, lead, head, spanOf("IDAT"), sizes, spare), what))
            continue;
        check(bytesOf(framed) == bytesOf(expected), what + ": differs from appendChunk's chunks");
        check(framed.capacity() >= framed.size() + spare, what + ": spare room");
    }
}

void checkChecksumsAndChunks(Rng& rng) {
    check(core::crc32({}) == 0, "CRC-32 of nothing is 0");
    for (std::size_t size : {1u, 7u, 1000u, 100000u}) {
        const Vec data = randomBytes(rng, size);
        const std::uint32_t expected =
            static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(size)));
        check(core::crc32(data) == expected, "CRC-32 of " + std::to_string(size) + " bytes");
        const std::size_t cut = below(rng, size + 1);
        check(core::crc32(core::ByteSpan(data).subspan(cut), core::crc32(core::ByteSpan(data).first(cut))) ==
                  expected,
              "CRC-32 continued at " + std::to_string(cut));
    }
    // Every length around the folded bulk's steps, at every alignment, from any start.
    const Vec bytes = randomBytes(rng, 4096);
    for (std::size_t size = 0; size < 400; ++size) {
        const std::size_t at = below(rng, 64);
        const auto start = static_cast<std::uint32_t>(rng());
        const auto expected =
            static_cast<std::uint32_t>(::crc32(start, bytes.data() + at, static_cast<uInt>(size)));
        check(core::crc32({bytes.data() + at, size}, start) == expected,
              "CRC-32 of " + std::to_string(size) + " bytes at " + std::to_string(at));
    }
    // Adler-32: every length around the 32-byte steps at every alignment, and
    // long runs of the largest byte, where the sums come nearest to overflowing.
    check(core::adler32({}) == 1, "Adler-32 of nothing is 1");
    for (std::size_t size = 0; size < 400; ++size) {
        const std::size_t at = below(rng, 64);
        const auto start = static_cast<std::uint32_t>(below(rng, 65521) << 16 | below(rng, 65521));
        const auto expected =
            static_cast<std::uint32_t>(::adler32(start, bytes.data() + at, static_cast<uInt>(size)));
        check(core::adler32({bytes.data() + at, size}, start) == expected,
              "Adler-32 of " + std::to_string(size) + " bytes at " + std::to_string(at));
    }
    for (const Vec& data : {Vec(3'000'001, 0xFF), randomBytes(rng, 3'000'001)}) {
        const auto start = 65520u << 16 | 65520u;
        check(core::adler32(data, start) ==
                  static_cast<std::uint32_t>(::adler32(start, data.data(), static_cast<uInt>(data.size()))),
              "Adler-32 of 3 MB");
    }
    check(core::chunkCrc(spanOf("IEND"), {}) == 0xAE426082u, "CRC of the IEND chunk");
    core::Bytes out;
    check(core::appendChunk(out, spanOf("IEND"), {}), "appendChunk IEND");
    check(bytesOf(out) == Vec{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82},
          "IEND chunk bytes");

    // A chunk with data lands after what the buffer held.
    const Vec data = randomBytes(rng, 13);
    Vec typeAndData{'I', 'H', 'D', 'R'};
    typeAndData.insert(typeAndData.end(), data.begin(), data.end());
    const auto crc =
        static_cast<std::uint32_t>(::crc32(0, typeAndData.data(), static_cast<uInt>(typeAndData.size())));
    check(core::chunkCrc(spanOf("IHDR"), data) == crc, "chunkCrc is the CRC of type then data");
    check(core::appendChunk(out, spanOf("IHDR"), data), "appendChunk IHDR");
    Vec expected{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82, 0, 0, 0, 13};
    expected.insert(expected.end(), typeAndData.begin(), typeAndData.end());
    expected.insert(expected.end(),
                    {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                     static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    check(bytesOf(out) == expected, "IHDR chunk appended after IEND");
    checkFramingInPlace(rng);
    core::Bytes u32;
    check(core::appendU32(u32, 0x01A2B3C4u) && bytesOf(u32) == Vec{0x01, 0xA2, 0xB3, 0xC4},
          "appendU32 is big-endian");
}

// ---- header and geometry ----

core::PngHeader header(std::int32_t width, std::int32_t height, bool alpha) {
    core::PngHeader h;
    const std::int32_t fields[] = {width, height, 8, alpha ? 6 : 2, 0, 0, 0};
    std::copy(std::begin(fields), std::end(fields), h.field);
    return h;
}

void checkHeaders() {
    using core::Status;
    using F = core::PngHeader;
    check(core::checkPngHeader(core::PngHeader{}) == Status::PngHeaderIncomplete, "no IHDR read");
    check(core::checkPngHeader(header(1, 1, false)) == Status::Ok, "RGB header");
    check(core::checkPngHeader(header(0, 0, true)) == Status::Ok, "RGBA header of an empty image");
    // Each refusal wins over the ones checked after it.
    for (int missing = 0; missing < F::Count; ++missing) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::BitDepth] = 16;
        h.field[F::ColorType] = 3;
        h.field[F::Interlace] = 1;
        h.field[missing] = -1;
        check(core::checkPngHeader(h) == Status::PngHeaderIncomplete,
              "field " + std::to_string(missing) + " missing");
    }
    for (int depth : {0, 1, 2, 4, 7, 16}) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::BitDepth] = depth;
        h.field[F::ColorType] = 3;
        h.field[F::Compression] = 1;
        check(core::checkPngHeader(h) == Status::PngBitDepth, "bit depth " + std::to_string(depth));
    }
    for (int color : {0, 1, 3, 4, 7}) {
        core::PngHeader h = header(1, 1, false);
        h.field[F::ColorType] = color;
        h.field[F::FilterMethod] = 1;
        check(core::checkPngHeader(h) == Status::PngColorType, "colour type " + std::to_string(color));
    }
    for (int field : {F::Compression, F::FilterMethod, F::Interlace}) {
        core::PngHeader h = header(1, 1, true);
        h.field[field] = 1;
        check(core::checkPngHeader(h) == Status::PngConfiguration,
              "field " + std::to_string(field) + " is 1");
    }

    struct Case {
        std::int32_t width, height;
        bool alpha, accepted;
    };
    const Case cases[] = {
        {715827883, 1, false, false}, {715827882, 1, false, true},  {536870912, 1, true, false},
        {536870911, 1, true, true},   {30000, 30000, false, false}, {INT32_MAX, INT32_MAX, true, false},
        {1, 536870912, false, false}, {1, 536870911, false, true},  {26754, 26754, false, true},
        {26755, 26755, false, false}, {0, 5, false, true},          {5, 0, true, true},
        {0, INT32_MAX, false, true},  {0, 0, false, true},          {INT32_MAX, 0, false, false},
    };
    for (const Case& c : cases) {
        core::PngGeometry g;
        const core::Outcome o = core::pngGeometry(header(c.width, c.height, c.alpha), &g);
        const std::string what = "geometry " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                 (c.alpha ? " RGBA" : " RGB");
        if (!c.accepted) {
            expectStatus(o, Status::PngTooLarge, what);
            check(o.first == c.width && o.second == c.height, what + ": refusal names the dimensions");
            continue;
        }
        if (!expectStatus(o, Status::Ok, what)) continue;
        const int bpp = c.alpha ? 4 : 3;
        const std::int64_t rowLength = std::int64_t{c.width} * bpp;
        check(g.width == c.width && g.height == c.height && g.bytesPerPixel == bpp &&
                  g.rowLength == static_cast<std::size_t>(rowLength) &&
                  g.expected == c.height * (rowLength + 1) && g.expected <= INT32_MAX,
              what + ": fields");
    }
}

// ---- PNG rows ----

// Grows std::vector planes, always into fresh memory (so a decoder that kept
// an old address would write into freed memory), fills new bytes with a
// pattern and keeps a guard after each plane. Checks that the rows asked for
// never exceed the image and never shrink; can refuse beyond a byte budget.
class TestStore final : public core::ImageStore {
public:
    TestStore(const core::PngGeometry& g, bool alpha, std::size_t budget = SIZE_MAX)
        : width_(static_cast<std::size_t>(g.width)), height_(g.height), alpha_(alpha), budget_(budget) {}

    bool holdRows(std::int64_t rows, core::ImagePlanes* planes) override {
        ++calls;
        // A store may need the thread that decodes (the binding's takes the
        // interpreter lock back), even while rows are decoded on a worker.
        if (std::this_thread::get_id() != owner_) problem = "asked on another thread";
        if (rows > height_ || rows < held)
            problem = "asked for " + std::to_string(rows) + " rows after " + std::to_string(held) + " of " +
                      std::to_string(height_);
        largest = std::max(largest, rows);
        const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
        if (n * (width_ * (alpha_ ? 4 : 3) + 1) > budget_) return false;
        try {
            grow(pixels, n * width_ * 3);
            if (alpha_) grow(alpha, n * width_);
            grow(filters, n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        held = rows;
        planes->pixels = pixels.data();
        planes->alpha = alpha_ ? alpha.data() : nullptr;
        planes->filterTypes = filters.data();
        return true;
    }

    bool guardsIntact() const {
        auto intact = [](const Vec& plane) {
            return plane.empty() ||
                   std::all_of(plane.end() - kGuard, plane.end(), [](auto b) { return b == kGuardByte; });
        };
        return intact(pixels) && intact(alpha) && intact(filters);
    }

    // The first `size` bytes of a plane (less when it holds fewer).
    static Vec content(const Vec& plane, std::size_t size) {
        const std::size_t have = plane.empty() ? 0 : plane.size() - kGuard;
        return Vec(plane.begin(), plane.begin() + std::min(size, have));
    }

    Vec pixels, alpha, filters;
    std::int64_t held = 0, largest = 0, calls = 0;
    std::string problem;
    const std::thread::id owner_ = std::this_thread::get_id();

private:
    static constexpr std::size_t kGuard = 16;
    static constexpr std::uint8_t kGuardByte = 0xA5, kFresh = 0xCD;

    static void grow(Vec& plane, std::size_t size) {
        Vec fresh(size + kGuard, kFresh);
        const std::size_t old = plane.empty() ? 0 : plane.size() - kGuard;
        std::copy_n(plane.begin(), std::min(old, size), fresh.begin());
        std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(size), fresh.end(), kGuardByte);
        plane.swap(fresh);
    }

    std::size_t width_;
    std::int64_t height_;
    bool alpha_;
    std::size_t budget_;
};

struct Image {
    std::int32_t width = 0, height = 0;
    bool hasAlpha = false, defaultFilters = false;
    Vec pixels, alpha, filters;

    core::ScanlineSource source() const {
        static const core::Byte emptyAlpha = 0;  // an empty alpha plane still marks the image as RGBA
        return {width, height, pixels.data(),
                hasAlpha ? (alpha.empty() ? &emptyAlpha : alpha.data()) : nullptr,
                defaultFilters ? nullptr : filters.data()};
    }
};

Image randomImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha) {
    Image img;
    img.width = width;
    img.height = height;
    img.hasAlpha = hasAlpha;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    img.pixels = randomBytes(rng, count * 3);
    if (rng() % 2) {  // smooth content, so that prediction has something to predict
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>(
                i / 3 % static_cast<std::size_t>(std::max(width, 1)) * 3 + i % 3 * 50 + below(rng, 4));
    }
    if (hasAlpha) img.alpha = randomBytes(rng, count);
    img.defaultFilters = rng() % 8 == 0;
    img.filters.resize(static_cast<std::size_t>(height));
    const std::uint8_t common = static_cast<std::uint8_t>(below(rng, 5));
    const bool mixed = rng() % 2;
    for (auto& f : img.filters) f = mixed ? static_cast<std::uint8_t>(below(rng, 5)) : common;
    return img;
}

// An image of flat rectangles, as graphics are: its data compresses many
// times over (the decoder then reconstructs rows on a worker while it
// inflates, once the image is large enough).
Image flatImage(Rng& rng, std::int32_t width, std::int32_t height, bool hasAlpha) {
    Image img = randomImage(rng, width, height, hasAlpha);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t across = 1 + below(rng, 97), down = 1 + below(rng, 61);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t block = x / across * 7 + y / down * 13, at = y * w + x;
            for (std::size_t c = 0; c < 3; ++c)
                img.pixels[at * 3 + c] = static_cast<std::uint8_t>(block * (c + 3));
            if (hasAlpha) img.alpha[at] = static_cast<std::uint8_t>(block % 3 == 0 ? 255 : block);
        }
    }
    return img;
}

// The scanline stream written out from the filter definitions, byte by byte.
int referencePaeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

Vec referenceScanlines(const Image& img) {
    const std::size_t bpp = img.hasAlpha ? 4 : 3, width = static_cast<std::size_t>(img.width);
    Vec out, prev(width * bpp, 0), row(width * bpp);
    for (std::size_t y = 0; y < static_cast<std::size_t>(img.height); ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t k = 0; k < 3; ++k) row[x * bpp + k] = img.pixels[(y * width + x) * 3 + k];
            if (img.hasAlpha) row[x * bpp + 3] = img.alpha[y * width + x];
        }
        const int type = img.defaultFilters ? 0 : img.filters[y];
        out.push_back(static_cast<std::uint8_t>(type));
        for (std::size_t i = 0; i < row.size(); ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0, up = prev[i], upLeft = i >= bpp ? prev[i - bpp] : 0;
            const int predicted = type == 1   ? left
                                  : type == 2 ? up
                                  : type == 3 ? (left + up) / 2
                                  : type == 4 ? referencePaeth(left, up, upLeft)
                                              : 0;
            out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
        }
        prev = row;
    }
    return out;
}

core::PngGeometry geometryOf(const Image& img) {
    core::PngGeometry g;
    if (!core::pngGeometry(header(img.width, img.height, img.hasAlpha), &g).ok()) {
        std::printf("test image %d x %d refused\n", img.width, img.height);
        std::exit(2);
    }
    return g;
}

// Checks a decoded store against the image: every plane exact, the store's
// contract kept.
void expectDecoded(const TestStore& store, const Image& img, const std::string& what) {
    const std::size_t count = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
    check(store.problem.empty(), what + ": " + store.problem);
    check(store.guardsIntact(), what + ": a plane was written past its end");
    check(store.held == img.height, what + ": holds " + std::to_string(store.held) + " rows");
    check(TestStore::content(store.pixels, count * 3) == img.pixels, what + ": pixels differ");
    if (img.hasAlpha) check(TestStore::content(store.alpha, count) == img.alpha, what + ": alpha differs");
    const Vec filters = img.defaultFilters ? Vec(img.filters.size(), 0) : img.filters;
    check(TestStore::content(store.filters, filters.size()) == filters, what + ": filter types differ");
}

std::size_t randomHint(Rng& rng, std::size_t compressed) {
    const std::size_t hints[] = {0, compressed, compressed * 4, std::size_t{1} << 30, SIZE_MAX};
    return hints[below(rng, 5)];
}

// Encodes the image, checks the scanlines and their stream against the
// references, decodes both ways and compares.
void roundTrip(Rng& rng, const Image& img, const std::string& what) {
    core::Bytes scan, z;
    const core::ScanlineSource source = img.source();
    if (!check(core::buildScanlines(source, &scan).ok(), what + ": buildScanlines")) return;
    const Vec scanlines = bytesOf(scan);
    check(scanlines == referenceScanlines(img), what + ": scanlines differ from the reference filter");
    if (!check(core::compressScanlines(source, &z).ok(), what + ": compressScanlines")) return;
    const Vec stream = bytesOf(z);
    check(stream == zlibCompress(scanlines), what + ": stream differs from compress2 of the scanlines");
    core::Bytes led;
    const std::size_t lead = 1 + below(rng, 64);
    if (check(core::compressScanlines(source, &led, lead).ok(), what + ": compressScanlines after room"))
        check(led.size() == lead + stream.size() && Vec(led.data() + lead, led.data() + led.size()) == stream,
              what + ": stream after room differs");

    const core::PngGeometry g = geometryOf(img);
    check(g.expected == static_cast<std::int64_t>(scanlines.size()), what + ": expected length");
    TestStore streamed(g, img.hasAlpha);
    const core::Outcome o =
        core::decodePngData(g, randomPieces(stream, rng, 4), randomHint(rng, stream.size()), streamed);
    if (expectStatus(o, core::Status::Ok, what + ": decodePngData"))
        expectDecoded(streamed, img, what + " (stream)");
    TestStore whole(g, img.hasAlpha);
    const core::Outcome w = core::decodeInflatedPngData(g, scanlines, whole);
    if (expectStatus(w, core::Status::Ok, what + ": decodeInflatedPngData"))
        expectDecoded(whole, img, what + " (inflated)");
}

// Decodes a scanline stream both ways, expecting one refusal.
void expectRefused(Rng& rng, const core::PngGeometry& g, bool alpha, const Vec& scanlines,
                   core::Status status, long long first, const std::string& what) {
    const Vec stream = zlibCompress(scanlines);
    TestStore a(g, alpha), b(g, alpha);
    const core::Outcome o =
        core::decodePngData(g, randomPieces(stream, rng, 3), randomHint(rng, stream.size()), a);
    const core::Outcome w = core::decodeInflatedPngData(g, scanlines, b);
    const struct {
        const core::Outcome& outcome;
        const TestStore& store;
        const char* how;
    } runs[] = {{o, a, " (stream)"}, {w, b, " (inflated)"}};
    for (const auto& run : runs) {
        if (expectStatus(run.outcome, status, what + run.how))
            check(run.outcome.first == first,
                  what + run.how + ": value " + std::to_string(run.outcome.first));
        check(run.store.problem.empty(), what + run.how + ": " + run.store.problem);
        check(run.store.guardsIntact(), what + run.how + ": a plane was written past its end");
    }
}

void checkPngRows(Rng& rng) {
    for (int trial = 0; trial < 1500; ++trial) {
        const Image img = randomImage(rng, static_cast<std::int32_t>(below(rng, 41)),
                                      static_cast<std::int32_t>(below(rng, 41)), rng() % 2);
        roundTrip(rng, img,
                  "image " + std::to_string(img.width) + " x " + std::to_string(img.height) +
                      (img.hasAlpha ? " RGBA" : " RGB") + " trial " + std::to_string(trial));
    }
    // Rows longer than the decoder's band, many bands of short rows, many
    // rows of nothing.
    const struct {
        std::int32_t width, height;
        bool alpha;
    } shapes[] = {{100000, 2, false}, {70000, 3, true},   {1400000, 1, true}, {1, 200000, true},
                  {3000, 300, false}, {0, 300000, false}, {0, 70000, true}};
    for (const auto& s : shapes) {
        const Image img = randomImage(rng, s.width, s.height, s.alpha);
        roundTrip(rng, img, "image " + std::to_string(s.width) + " x " + std::to_string(s.height));
    }
    // Graphics large enough that rows are reconstructed while the data is
    // inflated: every filter, long and short rows, odd and whole row counts
    // per handed-over buffer.
    const struct {
        std::int32_t width, height;
        bool alpha;
    } flatShapes[] = {{1000, 400, false}, {700, 500, true},  {1, 400000, false},
                      {2, 300000, true},  {300000, 2, true}, {4093, 97, false}};
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : flatShapes) {
            const Image img = flatImage(rng, s.width, s.height, s.alpha);
            roundTrip(rng, img,
                      "flat image " + std::to_string(s.width) + " x " + std::to_string(s.height) + " round " +
                          std::to_string(round));
        }
    }
    // Their refusals: too much or too little data, a truncated stream, a bad
    // filter type late in the image.
    for (bool alpha : {false, true}) {
        const Image img = flatImage(rng, 900, 500, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img);
        const std::string kind = alpha ? "flat RGBA" : "flat RGB";
        Vec longer = scan;
        longer.resize(scan.size() + 700000, 1);
        expectRefused(rng, g, alpha, longer, core::Status::PngDataMalformed, 0,
                      kind + " 700000 bytes too many");
        expectRefused(rng, g, alpha, Vec(scan.begin(), scan.end() - 1), core::Status::PngDataMalformed, 0,
                      kind + " one byte missing");
        Vec bad = scan;
        bad[(g.rowLength + 1) * 450] = 7;
        expectRefused(rng, g, alpha, bad, core::Status::PngFilterUnsupported, 7,
                      kind + " filter 7 in row 450");
        const Vec stream = zlibCompress(scan);
        for (std::size_t cut : {std::size_t{4}, stream.size() / 2}) {
            TestStore store(g, alpha);
            const core::Outcome o = core::decodePngData(
                g, randomPieces(Vec(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut)), rng, 5),
                0, store);
            if (expectStatus(o, core::Status::ZlibError, kind + " truncated by " + std::to_string(cut)))
                check(o.first == Z_BUF_ERROR, kind + " truncated: code " + std::to_string(o.first));
            check(store.problem.empty(), kind + " truncated: " + store.problem);
        }
    }

    // One inflated byte too many or too few; an unsupported filter type; the
    // length refusal wins over the filter one.
    for (bool alpha : {false, true}) {
        const Image img = randomImage(rng, 9, 7, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img);
        const std::size_t stride = g.rowLength + 1;
        const std::string kind = alpha ? "RGBA" : "RGB";
        Vec longer = scan;
        longer.push_back(0);
        expectRefused(rng, g, alpha, longer, core::Status::PngDataMalformed, 0, kind + " one byte too many");
        expectRefused(rng, g, alpha, Vec(scan.begin(), scan.end() - 1), core::Status::PngDataMalformed, 0,
                      kind + " one byte missing");
        Vec extraRows = scan;
        extraRows.insert(extraRows.end(), scan.begin(), scan.begin() + static_cast<std::ptrdiff_t>(stride));
        expectRefused(rng, g, alpha, extraRows, core::Status::PngDataMalformed, 0,
                      kind + " one whole row too many");
        extraRows.resize(scan.size() + 300000, 1);
        expectRefused(rng, g, alpha, extraRows, core::Status::PngDataMalformed, 0,
                      kind + " 300000 bytes too many");
        expectRefused(rng, g, alpha, {}, core::Status::PngDataMalformed, 0, kind + " no data");
        for (std::uint8_t type : {5, 6, 255}) {
            for (std::size_t row : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
                Vec bad = scan;
                bad[row * stride] = type;
                if (row == 3) bad[5 * stride] = 9;  // a later bad row does not change the verdict
                const std::string what =
                    kind + " filter " + std::to_string(type) + " in row " + std::to_string(row);
                expectRefused(rng, g, alpha, bad, core::Status::PngFilterUnsupported, type, what);
                Vec badLonger = bad;
                badLonger.push_back(1);
                expectRefused(rng, g, alpha, badLonger, core::Status::PngDataMalformed, 0,
                              what + ", one byte too many");
                expectRefused(rng, g, alpha, Vec(bad.begin(), bad.end() - 1), core::Status::PngDataMalformed,
                              0, what + ", one byte missing");
            }
        }
        // A zlib refusal comes first of all.
        Vec bad = scan;
        bad[0] = 5;
        bad.push_back(0);
        const Vec stream = zlibCompress(bad);
        TestStore store(g, alpha);
        const core::Outcome o =
            core::decodePngData(g, onePiece(Vec(stream.begin(), stream.end() - 1)), 0, store);
        if (expectStatus(o, core::Status::ZlibError, kind + " truncated stream of bad rows"))
            check(o.first == Z_BUF_ERROR, kind + " truncated stream: code " + std::to_string(o.first));
    }

    // No rows: the empty stream decodes, without asking for room; a byte is too many.
    {
        const Image img = randomImage(rng, 7, 0, false);
        const core::PngGeometry g = geometryOf(img);
        TestStore store(g, false);
        const core::Outcome o = core::decodePngData(g, onePiece(zlibCompress({})), 0, store);
        expectStatus(o, core::Status::Ok, "zero height");
        check(store.calls == 0, "zero height: store asked for room");
        expectRefused(rng, g, false, {0}, core::Status::PngDataMalformed, 0, "zero height, one byte");
    }
    // No columns: only filter bytes, and they are still checked.
    {
        Image img = randomImage(rng, 0, 100000, true);
        const core::PngGeometry g = geometryOf(img);
        Vec scan = referenceScanlines(img);
        scan[77777] = 6;
        expectRefused(rng, g, true, scan, core::Status::PngFilterUnsupported, 6,
                      "zero width, filter 6 in row 77777");
    }

    // A store that refuses memory gives NoMemory, at once or after some rows.
    for (bool alpha : {false, true}) {
        const Image img = randomImage(rng, 50, 300, alpha);
        const core::PngGeometry g = geometryOf(img);
        const Vec scan = referenceScanlines(img), stream = zlibCompress(scan);
        for (std::size_t budget : {std::size_t{0}, 100 * (g.rowLength + 1)}) {
            const std::string what = std::string(alpha ? "RGBA" : "RGB") + " store refusing beyond " +
                                     std::to_string(budget) + " bytes";
            TestStore a(g, alpha, budget), b(g, alpha, budget);
            expectStatus(core::decodePngData(g, randomPieces(stream, rng, 3), 0, a), core::Status::NoMemory,
                         what + " (stream)");
            expectStatus(core::decodeInflatedPngData(g, scan, b), core::Status::NoMemory,
                         what + " (inflated)");
            check(a.problem.empty() && b.problem.empty(), what + ": " + a.problem + b.problem);
            check(a.guardsIntact() && b.guardsIntact(), what + ": a plane was written past its end");
        }
    }
}

// ---- memory grows with the data present ----

void checkMemoryFollowsData() {
    // 20000 x 20000 RGB (1.2 GB of samples) with the rows of a tiny stream:
    // room is asked for a few rows only, and nothing of the image's size is
    // allocated (the address space is limited below it, see main). The hint
    // is none, or the binding's: four times the compressed size.
    core::PngGeometry g;
    if (!expectStatus(core::pngGeometry(header(20000, 20000, false), &g), core::Status::Ok, "20000 x 20000"))
        return;
    for (std::int64_t rows : {0, 2, 200}) {
        const Vec stream = zlibCompress(Vec(static_cast<std::size_t>(rows) * (g.rowLength + 1), 0));
        for (std::size_t hint : {std::size_t{0}, stream.size() * 4}) {
            const std::int64_t bound =
                std::max<std::int64_t>({64, 2 * rows, static_cast<std::int64_t>(hint / (g.rowLength + 1))});
            const std::string what = "20000 x 20000 with " + std::to_string(rows) + " rows in " +
                                     std::to_string(stream.size()) + " bytes, hint " + std::to_string(hint);
            TestStore store(g, false, std::size_t{256} << 20);
            expectStatus(core::decodePngData(g, onePiece(stream), hint, store),
                         core::Status::PngDataMalformed, what);
            check(store.problem.empty(), what + ": " + store.problem);
            check(store.largest <= bound,
                  what + ": asked room for " + std::to_string(store.largest) + " rows");
            TestStore cut(g, false, std::size_t{256} << 20);
            const core::Outcome o =
                core::decodePngData(g, onePiece(Vec(stream.begin(), stream.end() - 4)), hint, cut);
            check(o.status == core::Status::ZlibError && o.first == Z_BUF_ERROR,
                  what + ", truncated: " + describe(o));
            check(cut.largest <= bound,
                  what + ", truncated: asked room for " + std::to_string(cut.largest) + " rows");
        }
    }
    // One row of 2 GB with a few KB of data: no complete row, so no room is
    // asked, and the band holding the partial row stays small.
    if (!expectStatus(core::pngGeometry(header(715827882, 1, false), &g), core::Status::Ok, "715827882 x 1"))
        return;
    const Vec stream = zlibCompress(Vec(std::size_t{4} << 20, 0));
    for (std::size_t hint : {std::size_t{0}, stream.size() * 4, std::size_t{64} << 20}) {
        const std::string what =
            "715827882 x 1 with " + std::to_string(stream.size()) + " bytes, hint " + std::to_string(hint);
        TestStore store(g, false, std::size_t{256} << 20);
        expectStatus(core::decodePngData(g, onePiece(stream), hint, store), core::Status::PngDataMalformed,
                     what);
        check(store.calls == 0, what + ": store asked for room");
    }
}

// ---- BMP rows ----

void checkBmp(Rng& rng) {
    const std::int64_t strides[] = {0, 4, 8, 12, 12, 16};
    for (std::int32_t w = 0; w <= 5; ++w)
        check(core::bmpRowStride(w) == strides[w], "bmpRowStride(" + std::to_string(w) + ")");
    check(core::bmpRowStride(INT32_MAX) == 6442450944LL, "bmpRowStride(INT32_MAX) does not overflow");

    for (std::int64_t count = 0; count <= 6; ++count) {
        for (std::size_t rowBytes : {0u, 1u, 3u, 13u}) {
            const Vec rows = randomBytes(rng, static_cast<std::size_t>(count) * rowBytes);
            Vec reversed = rows;
            core::reverseRows(reversed.data(), count, rowBytes);
            Vec expected;
            for (std::int64_t r = count - 1; r >= 0; --r)
                expected.insert(expected.end(), rows.begin() + r * rowBytes,
                                rows.begin() + (r + 1) * rowBytes);
            check(reversed == expected,
                  "reverseRows " + std::to_string(count) + " x " + std::to_string(rowBytes));
        }
    }

    for (int trial = 0; trial < 300; ++trial) {
        const std::int32_t w = static_cast<std::int32_t>(below(rng, 21)),
                           h = static_cast<std::int32_t>(below(rng, 11));
        const std::size_t rowBytes = static_cast<std::size_t>(w) * 3,
                          stride = static_cast<std::size_t>(core::bmpRowStride(w));
        const Vec pixels = randomBytes(rng, rowBytes * static_cast<std::size_t>(h));
        // Rows stored in bands from the bottom up, over a buffer of stale bytes.
        Vec stored(stride * static_cast<std::size_t>(h) + 8, 0xEE);
        for (std::int64_t y = h - 1; y >= 0;) {
            const std::int64_t count =
                std::min<std::int64_t>(1 + static_cast<std::int64_t>(below(rng, 4)), y + 1);
            core::pixelsToBmpRows(pixels.data(), w, y, count, stored.data() + (h - 1 - y) * stride);
            y -= count;
        }
        const std::string what = "BMP rows " + std::to_string(w) + " x " + std::to_string(h);
        check(std::all_of(stored.end() - 8, stored.end(), [](auto b) { return b == 0xEE; }),
              what + ": written past the rows");
        Vec back(pixels.size());
        bool bgr = true, padding = true;
        for (std::int32_t i = 0; i < h; ++i) {
            const std::size_t y = static_cast<std::size_t>(h - 1 - i);
            const std::uint8_t* row = stored.data() + static_cast<std::size_t>(i) * stride;
            for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
                const std::uint8_t* p = pixels.data() + y * rowBytes + x * 3;
                bgr = bgr && row[x * 3] == p[2] && row[x * 3 + 1] == p[1] && row[x * 3 + 2] == p[0];
            }
            padding = padding && std::all_of(row + rowBytes, row + stride, [](auto b) { return b == 0; });
            core::bmpRowToPixels(row, w, back.data() + y * rowBytes);
        }
        check(bgr, what + ": stored rows are not blue-green-red from the bottom");
        check(padding, what + ": padding not zeroed");
        check(back == pixels, what + ": bmpRowToPixels does not give the pixels back");
        // All rows at once, each to its place from the bottom up.
        Vec whole(pixels.size() + 8, 0xEE);
        if (h > 0)
            core::bmpRowsToPixels(stored.data(), w, h, whole.data() + (h - 1) * rowBytes,
                                  -static_cast<std::ptrdiff_t>(rowBytes));
        check(std::equal(pixels.begin(), pixels.end(), whole.begin()) &&
                  std::all_of(whole.end() - 8, whole.end(), [](auto b) { return b == 0xEE; }),
              what + ": bmpRowsToPixels does not give the pixels back in place");
    }
}

// ---- stopping long work ----

// Answers whether to stop: no until it has been asked `stopAt` times, then
// yes for good; counts the questions.
class CountingStop final : public core::StopCheck {
public:
    explicit CountingStop(std::int64_t stopAt = INT64_MAX) : stopAt(stopAt) {}
    bool stopNow() override { return ++asked >= stopAt; }
    std::int64_t stopAt, asked = 0;
};

// Writes a deflate stream bit by bit, least significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++used_) {
            if (used_ % 8 == 0) out.push_back(0);
            out.back() |= static_cast<std::uint8_t>((value >> i & 1) << (used_ % 8));
        }
    }
    // A Huffman code, which goes most significant bit first.
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;) bits(value >> i & 1, 1);
    }
    Vec out;

private:
    std::size_t used_ = 0;
};

// One fixed-code block of `size` zeros (a zero, then matches of 258 one
// back), ended by a distance code that does not exist: zlib refuses it only
// after inflating all of it, so the fast inflater hands the whole block over
// to zlib, which inflates it again from its start.
Vec zerosThenBadDistance(std::size_t size) {
    BitWriter w;
    w.bits(0x78, 8);
    w.bits(0x01, 8);
    w.bits(1, 1);     // the last block
    w.bits(1, 2);     // fixed codes
    w.code(0x30, 8);  // literal 0
    for (std::size_t done = 1; done + 258 <= size; done += 258) {
        w.code(0xC5, 8);  // length 258
        w.code(0, 5);     // distance 1
    }
    w.code(0xC5, 8);
    w.code(30, 5);  // no such distance
    return w.out;
}

// `count` empty stored blocks, then an empty last block: a stream of nothing.
Vec emptyBlocks(std::size_t count) {
    Vec z = {0x78, 0x01};
    for (std::size_t i = 0; i < count; ++i) z.insert(z.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    z.insert(z.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    return z;
}

// Counts the questions whether to stop: all of them, and those asked with no
// bytes received (into a scratch room) since the question before.
class CountingSink final : public core::InflateSink {
public:
    std::span<core::Byte> room() override { return room_; }
    void filled(std::size_t count) override { received_ = received_ || count; }
    bool stopNow() override {
        ++asked;
        askedIdle += !std::exchange(received_, false);
        return false;
    }
    std::int64_t asked = 0, askedIdle = 0;

private:
    Vec room_ = Vec(64 << 10);
    bool received_ = false;
};

// Inflation, row decoding and deflation ask the stop check every so much work,
// however little the work produces, and end with Stopped when it says so.
void checkStopping(Rng& rng) {
    constexpr std::int64_t kMiB = 1 << 20;
    core::PngGeometry tiny;
    core::pngGeometry(header(1, 1, false), &tiny);
    const Vec badDistance = zerosThenBadDistance(32 * kMiB);
    const struct {
        const char* what;
        Vec stream;
        std::int64_t mib;  // inflated or read
        core::Status status;
    } streams[] = {
        {"32 MiB of zeros for a 1x1 image", zlibCompress(Vec(32 * kMiB, 0)), 32,
         core::Status::PngDataMalformed},
        {"8 MiB of empty blocks", emptyBlocks(8 * kMiB / 5), 8, core::Status::PngDataMalformed},
        {"32 MiB of zeros, then a bad distance", badDistance, 32, core::Status::ZlibError},
    };
    for (const auto& s : streams) {
        const std::string what = s.what;
        for (int pieces : {1, 40}) {
            const Pieces split = pieces == 1 ? onePiece(s.stream) : randomPieces(s.stream, rng, 40);
            TestStore store(tiny, false);
            CountingStop never;
            expectStatus(core::decodePngData(tiny, split, 0, store, &never), s.status, what);
            check(never.asked >= s.mib, what + ": asked " + std::to_string(never.asked) + " times");
            for (std::int64_t at : {std::int64_t{1}, never.asked / 2, never.asked}) {
                TestStore stopped(tiny, false);
                CountingStop stop(at);
                expectStatus(core::decodePngData(tiny, split, 0, stopped, &stop), core::Status::Stopped,
                             what + ", stopped at question " + std::to_string(at));
                check(stop.asked == at, what + ": asked again after the stop");
            }
            // The same stream arriving piece by piece.
            ArrivingCopies input(split);
            TestStore arriving(tiny, false);
            CountingStop stop(never.asked / 2);
            core::PngDataStream data(tiny, arriving, &stop);
            expectStatus(data.inflate(input), core::Status::Stopped, what + ", arriving");
            expectStatus(data.finish(tiny, input, arriving), core::Status::Stopped,
                         what + ", arriving, finish");
        }
    }
    // The fast inflater hands that block over to zlib, which inflates it again
    // from its start, dropping the bytes the sink already has: the sink is
    // still asked while they are inflated again.
    CountingSink sink;
    std::int64_t total = 0;
    expectStatus(core::inflateStream(onePiece(badDistance), sink, &total), core::Status::ZlibError,
                 "bad distance, counted");
    check((SIMPLEIMAGE_ZLIB_INFLATE ? sink.asked : sink.askedIdle) >= 32,
          "bad distance: asked " + std::to_string(sink.asked) + " times, " + std::to_string(sink.askedIdle) +
              " with no bytes in between");

    // Images of many bands: decoding them, inflated or not, encoding them,
    // and decoding again for another header after the image data.
    const Image img = randomImage(rng, 800, 600, false);
    const Image row = randomImage(rng, 700 * 600, 1, true);
    const core::PngGeometry g = geometryOf(img);
    const Vec scanlines = referenceScanlines(img), stream = zlibCompress(scanlines);
    const std::int64_t bands = static_cast<std::int64_t>(scanlines.size()) / (256 << 10);
    const struct {
        const char* what;
        std::function<core::Outcome(CountingStop*)> run;
    } runs[] = {
        {"decodeInflatedPngData",
         [&](CountingStop* stop) {
             TestStore store(g, false);
             return core::decodeInflatedPngData(g, scanlines, store, stop);
         }},
        {"buildScanlines",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::buildScanlines(img.source(), &out, stop);
         }},
        {"compressScanlines",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::compressScanlines(img.source(), &out, 0, stop);
         }},
        {"compressScanlines of one long row",
         [&](CountingStop* stop) {
             core::Bytes out;
             return core::compressScanlines(row.source(), &out, 0, stop);
         }},
        {"decoding again for an RGBA header after the data",
         [&](CountingStop* stop) {
             // The check counts and stops only once the data is decoded for
             // the first header.
             const Pieces pieces = randomPieces(stream, rng, 20);
             ArrivingCopies input(pieces);
             TestStore first(g, false), second(g, true);
             CountingStop quiet;
             CountingStop& check = stop ? *stop : quiet;
             const std::int64_t stopAt = std::exchange(check.stopAt, INT64_MAX);
             core::PngDataStream data(g, first, &check);
             if (core::Outcome o = data.inflate(input); !o.ok()) return o;
             check.stopAt = stopAt;
             check.asked = 0;
             core::PngGeometry other;
             core::pngGeometry(header(600, 600, true), &other);
             return data.finish(other, input, second);
         }},
    };
    // Graphics, whose rows are reconstructed on a worker while the data is
    // inflated: as they arrive for their header, and decoded again for
    // another header after the data.
    const Image flat = flatImage(rng, 1200, 700, true);
    const core::PngGeometry flatG = geometryOf(flat);
    // In small blocks: inflation can be taken up again anywhere.
    const Vec flatScan = referenceScanlines(flat), flatStream = deflateWith(flatScan, 15, nullptr, 1);
    // The second header describes the data; the first, fewer rows of it:
    // the data beyond them must be inflated again.
    core::PngGeometry asRgb, fewerRows;
    core::pngGeometry(header(1600, 700, false), &asRgb);
    core::pngGeometry(header(1200, 600, true), &fewerRows);
    TestStore expectedRgb(asRgb, false);
    expectStatus(core::decodeInflatedPngData(asRgb, flatScan, expectedRgb), core::Status::Ok, "flat as RGB");
    for (const bool again : {false, true}) {
        const std::string what = again ? "flat graphics decoded again" : "flat graphics as they arrive";
        const auto run = [&](CountingStop* stop, TestStore* out) {
            const Pieces pieces = randomPieces(flatStream, rng, 40);
            ArrivingCopies input(pieces);
            const core::PngGeometry& firstG = again ? fewerRows : flatG;
            TestStore first(firstG, true);
            core::PngDataStream data(firstG, first, stop);
            core::Outcome o = data.inflate(input);
            if (o.ok()) o = data.finish(again ? asRgb : flatG, input, again ? *out : first);
            check(first.problem.empty(), what + ": " + first.problem);
            if (!again && o.ok()) expectDecoded(first, flat, what);
            return o;
        };
        TestStore out(asRgb, false);
        if (expectStatus(run(nullptr, &out), core::Status::Ok, what) && again) {
            check(out.problem.empty(), what + ": " + out.problem);
            check(TestStore::content(out.pixels, 1600 * 700 * 3) ==
                      TestStore::content(expectedRgb.pixels, 1600 * 700 * 3),
                  what + ": pixels differ");
        }
        CountingStop stop(2);
        TestStore stopped(asRgb, false);
        expectStatus(run(&stop, &stopped), core::Status::Stopped, what + ", stopped");
    }
    for (const auto& r : runs) {
        const std::string what = r.what;
        expectStatus(r.run(nullptr), core::Status::Ok, what);
        CountingStop never;
        r.run(&never);
        check(never.asked >= bands, what + ": asked " + std::to_string(never.asked) + " times");
        CountingStop stop(2);
        expectStatus(r.run(&stop), core::Status::Stopped, what + ", stopped");
    }
}

// Limits the address space to 1 GiB, so that an allocation of an image's
// claimed size fails (and shows as NoMemory) instead of quietly succeeding.
// AddressSanitizer reserves far more address space for itself, so not there.
bool limitAddressSpace() {
    if (CORE_CHECK_ASAN) return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 30);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

int main() {
    const bool limited = limitAddressSpace();
    std::printf("core_check: zlib %s, address space %s\n", core::zlibLibraryVersion(),
                limited ? "limited to 1 GiB" : "not limited");
    Rng rng(20240611);
    checkInflate(rng);
    checkTakingUp(rng);
    checkDeflater(rng);
    checkChecksumsAndChunks(rng);
    checkHeaders();
    checkPngRows(rng);
    checkMemoryFollowsData();
    checkBmp(rng);
    checkStopping(rng);
    if (failures) {
        std::printf("core_check: %d failure(s)\n", failures);
        return 1;
    }
    std::printf("core_check: all checks passed\n");
    return 0;
}
