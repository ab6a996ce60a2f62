// The public face of the exact deflate: one thread, or the stream cut into
// segments that workers parse ahead of the stream's own parse, which takes
// their matches over where the two parses meet (deflate_parse.hpp says why
// that gives the very same stream).
#include "deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "deflate_parse.hpp"
#include "pool.hpp"

namespace simg::core {
namespace {

using exactdeflate::Matcher;
using exactdeflate::SegmentMatch;
using exactdeflate::SegmentParse;

// The bytes before a segment its parse enters into the chains first, and
// the bytes past its end it may read (its parse goes on past the end, to a
// clean point kMeetAhead on, and needs 262 bytes ahead of each position).
constexpr std::size_t kHistory = exactdeflate::kWindow;
constexpr std::size_t kOverlap = 16 << 10;
// A segment's parse goes on this far past the segment's end. The next
// segment's parse has then met the stream's own (within a few bytes of its
// start on photos), so the stream's parse goes from one segment's parse to
// the next without searching, and without the chains it would need for that.
constexpr std::size_t kMeetAhead = 1 << 10;
// Matches keep their place in a segment in 32 bits.
constexpr std::size_t kLongestSegment = std::size_t{1} << 30;

// One segment of the stream and, once run, its parse. It owns all it reads,
// so a worker can finish it after the call that offered it has returned.
class Segment final : public PoolTask {
public:
    Bytes data;  // the stream from dataStart on: history, the segment, the overlap
    std::uint64_t dataStart = 0, start = 0, end = 0;
    bool offered = false;
    SegmentParse parse;
    bool parsed = false;              // false when memory ran short
    std::uint32_t adler = 1;          // of the segment alone,
    std::atomic<bool> summed{false};  // once worked out

    ByteSpan core() const {
        return {data.data() + (start - dataStart), static_cast<std::size_t>(end - start)};
    }

    // Whether the segment's parse has `position` among its clean points and
    // goes on past it.
    bool cleanAt(std::uint64_t position) const {
        if (!parsed || position >= parse.cleanEnd) return false;
        if (position == parse.start) return true;
        const SegmentMatch* after = parse.firstFrom(position);
        if (after == parse.matches.data()) return false;
        const SegmentMatch& before = after[-1];
        return parse.startOf(before) + before.length == position;
    }

protected:
    void run() override {
        adler = core::adler32(core(), 1);
        summed.store(true, std::memory_order_release);
        try {
            std::unique_ptr<Matcher> matcher(new (std::nothrow)
                                                 Matcher({data.data(), data.size()}, dataStart));
            parsed = matcher && matcher->parseSegment(start, end + kMeetAhead, &parse);
        } catch (const std::bad_alloc&) {
            parsed = false;
        }
    }
};

// Cuts the input into segments, offers each to the workers once the bytes
// past its end are known, and hands the stream's own parse the same bytes in
// order; tells that parse where it can take a segment's parse over, parsing
// other segments itself while it waits for one. Memory runs short as
// std::bad_alloc.
class SplitInput final : public DeflateInput, public exactdeflate::ParseHelp {
public:
    SplitInput(DeflateInput& source, std::size_t segment, unsigned workers, bool followEvery)
        : source_(source), segment_(segment), ahead_(2 * (workers + 1)), followEvery_(followEvery) {}

    bool sumsItself() const override { return true; }

    // The Adler-32 of the whole input, from the segments' own.
    std::uint32_t adler32() override {
        while (!segments_.empty()) sumFirst();
        return adler_;
    }

    ~SplitInput() override {
        // What no worker has taken is dropped.
        for (const auto& s : segments_) (void)s->claim();
    }

    ByteSpan next() override {
        while (!ended_ && end() < reading_ + ahead_) produce();
        if (reading_ >= end()) return {};
        const ByteSpan core = at(reading_).core();
        ++reading_;
        release();
        return core;
    }

    const SegmentParse* takeOver(std::uint64_t position) override {
        for (; following_ < end(); ++following_, release()) {
            Segment& s = at(following_);
            if (position < s.start || !s.offered) return nullptr;
            // One no worker has taken is this parse's to go through.
            if (s.claim()) {
                if (!followEvery_) continue;
                s.runClaimed();
            }
            while (!s.done()) {
                if (!runAnother()) s.waitDone();
            }
            if (s.cleanAt(position)) return &s.parse;
            // Not met yet, but they may meet further on.
            if (s.parsed && position < s.parse.cleanEnd) return nullptr;
        }
        return nullptr;
    }

private:
    std::size_t end() const { return first_ + segments_.size(); }
    Segment& at(std::size_t index) { return *segments_[index - first_]; }

    // Reads the next segment from the source and offers the one before it,
    // now that its overlap is known (the last one goes without).
    void produce() {
        auto made = std::make_shared<Segment>();
        const Segment* last = segments_.empty() ? nullptr : segments_.back().get();
        // Segments are at least as long as the history, so the last one holds it.
        const std::size_t history =
            last ? static_cast<std::size_t>(std::min<std::uint64_t>(kHistory, produced_)) : 0;
        made->start = produced_;
        made->dataStart = produced_ - history;
        if (!made->data.reserveExactly(history + segment_ + kOverlap) ||
            (last && !made->data.append(last->data.data() + (made->dataStart - last->dataStart), history)))
            throw std::bad_alloc();
        const std::size_t got = read(made->data, segment_);
        made->end = produced_ += got;
        if (last) {
            const ByteSpan core = made->core();
            if (!segments_.back()->data.append(core.data(), std::min(core.size(), kOverlap)))
                throw std::bad_alloc();
            offer(segments_.back());
        }
        ended_ = got < segment_;
        if (got == 0) return;
        segments_.push_back(std::move(made));
        if (ended_) offer(segments_.back());
    }

    // Appends up to `count` bytes of the source to `to`; gives how many.
    std::size_t read(Bytes& to, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            if (pending_.empty() && (pending_ = source_.next()).empty()) break;
            const std::size_t step = std::min(pending_.size(), count - got);
            if (!to.append(pending_.data(), step)) throw std::bad_alloc();
            pending_ = pending_.subspan(step);
            got += step;
        }
        return got;
    }

    void offer(const std::shared_ptr<Segment>& s) {
        s->offered = true;
        // The first segment's parse is the stream's own.
        if (s->start == 0)
            (void)s->claim();
        else
            poolOffer(s);
    }

    // Claims and runs a later segment no worker has taken yet; false when
    // there is none.
    bool runAnother() {
        for (std::size_t index = following_ + 1; index < end(); ++index) {
            Segment& s = at(index);
            if (s.offered && s.claim()) {
                s.runClaimed();
                return true;
            }
        }
        return false;
    }

    // Lets go of the segments both the reading and the following are past
    // (the one read last may still be the current piece).
    void release() {
        while (!segments_.empty() && first_ + 1 < reading_ && first_ < following_) sumFirst();
    }

    // Adds the first segment's Adler-32 to the input's (summing it here
    // unless its worker has) and lets it go.
    void sumFirst() {
        const Segment& s = *segments_.front();
        const std::uint32_t own =
            s.summed.load(std::memory_order_acquire) ? s.adler : core::adler32(s.core(), 1);
        adler_ =
            static_cast<std::uint32_t>(adler32_combine(adler_, own, static_cast<z_off_t>(s.end - s.start)));
        segments_.pop_front();
        ++first_;
    }

    DeflateInput& source_;
    const std::size_t segment_;
    const std::size_t ahead_;  // segments read ahead of the one being read
    std::deque<std::shared_ptr<Segment>> segments_;
    std::size_t first_ = 0;      // the index of segments_.front()
    std::size_t reading_ = 0;    // the next segment to hand over to read
    std::size_t following_ = 1;  // the next segment whose parse may be taken over
    std::uint64_t produced_ = 0;
    bool ended_ = false;
    const bool followEvery_;
    ByteSpan pending_;         // the source's piece not yet read
    std::uint32_t adler_ = 1;  // of the segments let go
};

}  // namespace

Outcome deflateExact(DeflateInput& input, Bytes* out, const DeflateWork& work) {
    try {
        const std::size_t segment = std::clamp<std::size_t>(work.segment, kHistory, kLongestSegment);
        const unsigned workers = work.split ? poolWorkers() : 0;
        std::unique_ptr<SplitInput> split;
        if (work.split && (workers > 0 || work.followEverySegment) && work.expected > segment)
            split = std::make_unique<SplitInput>(input, segment, workers, work.followEverySegment);
        std::unique_ptr<Matcher> matcher(new (std::nothrow) Matcher(split ? *split : input, out));
        if (!matcher || !matcher->run(split.get())) return fail(Status::DeflateNoMemory);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(Status::DeflateNoMemory);
    }
}

Outcome deflateExact(ByteSpan input, Bytes* out, const DeflateWork& work) {
    struct Whole final : DeflateInput {
        ByteSpan rest;
        ByteSpan next() override { return std::exchange(rest, {}); }
    } whole;
    whole.rest = input;
    return deflateExact(whole, out, work);
}

namespace {

// Some 40 KiB that take each kind of block and each of the matcher's paths:
// words drawn from a small vocabulary (lazy matches, long chains, dynamic
// codes), runs, then bytes from a generator (stored blocks).
Bytes probeInput() {
    Bytes data;
    static const char* const kWords[] = {"row ", "pixel ", "filter ",  "paeth ",  "average ", "sub ",
                                         "up ",  "none ",  "deflate ", "window ", "\n",       "  "};
    std::uint32_t state = 12345;
    const auto draw = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 4000; ++i) {
        const char* word = kWords[draw() % std::size(kWords)];
        if (!data.append(reinterpret_cast<const Byte*>(word), std::strlen(word))) return Bytes();
    }
    for (int i = 0; i < 3000; ++i) {
        const Byte run[] = {static_cast<Byte>(i / 300), static_cast<Byte>(draw())};
        if (!data.append(run, i % 7 == 0 ? 2 : 1)) return Bytes();
    }
    for (int i = 0; i < 9000; ++i) {
        const Byte noise = static_cast<Byte>(draw());
        if (!data.append(&noise, 1)) return Bytes();
    }
    return data;
}

bool probeAgrees() {
    if (std::strcmp(zlibVersion(), "1.2.13") != 0) return false;
    const Bytes input = probeInput();
    if (input.size() == 0) return false;
    std::vector<Byte> theirs(compressBound(static_cast<uLong>(input.size())));
    uLongf length = static_cast<uLongf>(theirs.size());
    if (compress2(theirs.data(), &length, input.data(), static_cast<uLong>(input.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    Bytes ours;
    return deflateExact(ByteSpan(input.data(), input.size()), &ours).ok() && ours.size() == length &&
           std::memcmp(ours.data(), theirs.data(), length) == 0;
}

}  // namespace

bool deflateExactIsZlibs() {
    static const bool agrees = probeAgrees();
    return agrees;
}

}  // namespace simg::core
