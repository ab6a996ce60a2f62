// Checks the sink that passes inflated bytes on to a worker thread while the
// inflater goes on, with an inner sink that pauses now and then, so that the
// worker falls behind by as many hand-overs as it may: every byte arrives,
// in order, unchanged (the inflater never writes over bytes the worker has
// yet to take); the owner prepares only while the worker has taken every
// byte handed over before; the inner sink's room() and filled() run on the
// calling thread. Built with every file of Tavolin/simpleImage_ext/core and
// -lz by tests/test_core_native.py; exits 0 when every check passes and
// prints each failure otherwise.
#include "../../Tavolin/simpleImage_ext/core/inflate_fast.hpp"
#include "../../Tavolin/simpleImage_ext/core/worker_sink.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace core = simg::core;

namespace {

using Vec = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
}

// Runs of a few byte values and repeats of earlier stretches: data that
// deflates to matches and literals, without stored blocks.
Vec compressible(Rng& rng, std::size_t size) {
    Vec data;
    data.reserve(size);
    while (data.size() < size) {
        if (data.size() > 4096 && rng() % 2) {
            const std::size_t from = rng() % (data.size() - 4096), length = 64 + rng() % 4000;
            for (std::size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
        } else {
            const auto value = static_cast<std::uint8_t>(rng() % 8);
            data.insert(data.end(), 1 + rng() % 300, value);
        }
    }
    data.resize(size);
    return data;
}

Vec compress(const Vec& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Vec out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) std::abort();
    out.resize(size);
    return out;
}

// Copies what it takes, on whichever thread takes it; before some of the
// bytes it pauses, as a slow worker would.
class SlowCopy final : public core::InflateSink {
public:
    SlowCopy(std::uint64_t seed, unsigned pauseOneIn) : rng_(seed), pauseOneIn_(pauseOneIn) {}

    std::span<core::Byte> room() override {
        onCaller("room()");
        room_.resize(1 + rng_() % 70000);
        return room_;
    }
    void filled(std::size_t count) override {
        onCaller("filled()");
        out.insert(out.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(count));
        filledBytes += count;
    }
    void take(std::span<const core::Byte> bytes) override {
        busy.store(true);
        if (pauseOneIn_ && rng_() % pauseOneIn_ == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(400));
        out.insert(out.end(), bytes.begin(), bytes.end());
        busy.store(false);
    }

    Vec out;
    std::size_t filledBytes = 0;  // of out, those that came through rooms
    std::atomic<bool> busy{false};

private:
    void onCaller(const char* what) {
        check(std::this_thread::get_id() == caller_, std::string(what) + " on another thread");
    }

    Rng rng_;  // used by one thread at a time: the worker waits while this one uses it
    const unsigned pauseOneIn_;
    const std::thread::id caller_ = std::this_thread::get_id();
    Vec room_;
};

// Asks for preparations every `step` bytes, and checks that each finds the
// worker done with every byte handed over before.
class CheckingOwner final : public core::WorkerSink::Owner {
public:
    CheckingOwner(const SlowCopy& inner, std::size_t step) : inner_(inner), step_(step) {}

    // Asked at each hand-over, with the bytes handed over once it is done.
    bool prepared(std::size_t total) const override {
        check(std::this_thread::get_id() == caller_, "prepared() on another thread");
        before_ = now_;
        now_ = {total, inner_.filledBytes};
        return total / step_ == preparedFor_ / step_;
    }
    void prepare(std::size_t total) override {
        check(std::this_thread::get_id() == caller_, "prepare() on another thread");
        check(!inner_.busy.load(), "prepare() while the worker takes bytes");
        // Handed over before this hand-over: up to the last one, and what
        // went through rooms since.
        const std::size_t handed = before_.total + inner_.filledBytes - before_.filled;
        check(inner_.out.size() == handed, "prepare() with " + std::to_string(inner_.out.size()) +
                                               " bytes of " + std::to_string(handed) + " taken");
        preparedFor_ = total;
        ++preparations;
    }

    int preparations = 0;

private:
    struct Seen {
        std::size_t total = 0, filled = 0;
    };

    const SlowCopy& inner_;
    const std::size_t step_;
    const std::thread::id caller_ = std::this_thread::get_id();
    std::size_t preparedFor_ = 0;
    mutable Seen before_, now_;  // at the hand-over before the last one, and at the last
};

}  // namespace

int main() {
    Rng rng(20261214);
    for (int round = 0; round < 6; ++round) {
        const Vec data = compressible(rng, (4 << 20) + rng() % (6 << 20));
        const Vec stream = compress(data);
        const unsigned pauseOneIn = round < 2 ? 2 : 3 + round;
        SlowCopy inner(rng(), pauseOneIn);
        CheckingOwner owner(inner, (1 << 20) + rng() % (2 << 20));
        std::int64_t total = 0;
        {
            core::WorkerSink sink(inner, owner, data.size());
            const core::ByteSpan pieces[] = {
                {stream.data(), stream.size() / 3},
                {stream.data() + stream.size() / 3, stream.size() - stream.size() / 3}};
            const core::Outcome outcome = core::inflateStream(pieces, sink, &total);
            check(outcome.status == core::Status::Ok, "round " + std::to_string(round) + " inflated");
            sink.close();
        }
        const std::string what =
            "round " + std::to_string(round) + " (" + std::to_string(data.size()) + " bytes)";
        check(total == static_cast<std::int64_t>(data.size()), what + ": the count of bytes");
        check(inner.out == data, what + ": the bytes");
#if !SIMPLEIMAGE_ZLIB_INFLATE
        check(owner.preparations > 1, what + ": prepared more than once");
#endif
    }
    if (failures) {
        std::printf("%d checks failed\n", failures);
        return 1;
    }
    std::printf("worker sink checks passed\n");
    return 0;
}
