// The lazy-matching parse of zlib 1.2.13 at its default level, decision for
// decision, run either over a whole stream (its symbols cut into blocks) or
// over one segment of a stream, ahead of the whole stream's parse, on
// another thread.
//
// What has to agree with zlib, and where it is done here:
// - Matching (longestMatch, parse): a rolling hash of three bytes heads
//   chains of earlier positions; a search walks at most 128 links (32 once
//   the match to beat reaches 8 bytes) and stops at a match of 128 bytes or
//   the bytes left; a match found at one position is kept back one step and
//   given up for a longer one at the next (the lazy rule) as long as it is
//   under 16 bytes; a 3-byte match more than 4096 bytes back is not used.
//   Positions inside an emitted match enter the chains, except the last ones
//   within 3 bytes of the input's end.
// - The buffer (fillWindow): two windows of 32 KiB filled as far as they go,
//   the upper half moved down once the position reaches 32 KiB + 32506, the
//   chains rebased with it. A search compares bytes up to 258 past its
//   position, past the input's end too, and cuts a match to the bytes left
//   only afterwards. The bytes there are zeros where the buffer was never
//   written and leftovers of earlier data after a slide, as in zlib's buffer.
//
// Why a segment's parse can stand in for the whole stream's: once past the
// first window, a search sees the positions of the last 32506 bytes, each
// in its chain, and nothing older; the buffer's layout only changes which
// older positions are still listed, and those are out of reach. After a
// match is emitted the parse holds no state but its position (a "clean
// point"). So where both parses reach the same clean point, every decision
// from there on is the same for as long as the segment's parse had 262
// bytes ahead of each position, as the whole stream's has in its middle.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "deflate_blocks.hpp"
#include "zstream.hpp"

namespace simg::core::exactdeflate {

// A match a segment's parse emitted: where it starts (bytes from the
// parse's start), its length and distance.
struct SegmentMatch {
    std::uint32_t offset;
    std::uint16_t length;
    std::uint16_t distance;
};

// A segment's parse: the matches it emitted from its start (a clean point)
// up to its last clean point `cleanEnd`, the end of its last match.
struct SegmentParse {
    std::uint64_t start = 0;
    std::uint64_t cleanEnd = 0;
    std::vector<SegmentMatch> matches;

    std::uint64_t startOf(const SegmentMatch& m) const { return start + m.offset; }
    // The first match that starts at or after `position` (not before the start).
    const SegmentMatch* firstFrom(std::uint64_t position) const;
};

// Where the whole stream's parse may hand its work over to segments' parses.
class ParseHelp {
public:
    virtual ~ParseHelp() = default;
    // Asked at each clean point of the whole stream's parse, in order: a
    // segment's parse that has `position` among its clean points, or null.
    virtual const SegmentParse* takeOver(std::uint64_t position) = 0;
};

class Matcher {
public:
    // A parse of the whole of `input`, its blocks written to *out.
    Matcher(DeflateInput& input, Bytes* out) : input_(&input), inputSums_(input.sumsItself()), blocks_(out) {}
    // A parse of a segment: `data` is the stream from `dataStart` on, up to
    // 32 KiB before the segment's start and some KiB past its end.
    Matcher(ByteSpan data, std::uint64_t dataStart);

    // Writes the whole stream: header, blocks, trailer. False when memory
    // ran short. `help` (when given) offers segments' parses to take over.
    bool run(ParseHelp* help = nullptr);

    // Parses from `start` (within the data, at least its first byte) to the
    // first clean point at or past `stopAt`, or to where fewer than 262
    // bytes are left, into *parse. False when memory ran short.
    bool parseSegment(std::uint64_t start, std::uint64_t stopAt, SegmentParse* parse);

private:
    void fillWindow();
    void slideChains();
    // Enters the position into its hash chain; gives the chain's former head.
    unsigned insert(unsigned position) {
        hash_ = ((hash_ << kHashShift) ^ window_[position + kMinMatch - 1]) & kHashMask;
        const unsigned head = head_[hash_];
        prev_[position & kWindowMask] = static_cast<std::uint16_t>(head);
        head_[hash_] = static_cast<std::uint16_t>(position);
        return head;
    }
    unsigned longestMatch(unsigned candidate);
    template <bool kSegment>
    bool parse(ParseHelp* help, std::uint64_t stopAt, SegmentParse* segment);
    bool follow(const SegmentParse& parse);
    void enterWindow();
    bool endBlock(bool last);
    std::uint64_t absolute(unsigned position) const { return base_ + position; }

    // Whether input is left, pulling the next piece when the last one is used up.
    bool inputLeft() {
        while (piece_.empty() && !ended_) {
            piece_ = input_ ? input_->next() : ByteSpan();
            ended_ = piece_.empty();
            if (!inputSums_) adler_ = core::adler32(piece_, adler_);
        }
        return !piece_.empty();
    }

    // A segment's data, as one piece.
    struct WholeInput final : DeflateInput {
        ByteSpan rest;
        ByteSpan next() override { return std::exchange(rest, {}); }
    };

    // Input not yet in the buffer: the rest of the current piece, then the
    // pieces still to come.
    WholeInput segmentData_;
    DeflateInput* input_ = nullptr;
    ByteSpan piece_;
    bool ended_ = false;
    bool inputSums_ = false;   // the input works out its own Adler-32
    std::uint32_t adler_ = 1;  // else that of the input pulled so far

    // Starts as zeros: zlib zeroes the 258 bytes past the data before a
    // search can read them, and only bytes never written before.
    // Eight bytes past the buffer, never written, let tallyLiterals read
    // past the input's last bytes.
    Byte window_[kBuffer + 8] = {};
    std::uint16_t prev_[kWindow] = {};  // the previous position of the same hash
    std::uint16_t head_[kHashMask + 1] = {};
    std::uint64_t base_ = 0;  // the stream offset of window_[0]
    unsigned hash_ = 0;
    unsigned position_ = 0;   // the byte being matched
    unsigned lookahead_ = 0;  // bytes from it on in the buffer
    unsigned unhashed_ = 0;   // positions before it not yet in chains
    long blockStart_ = 0;     // may fall below the buffer after slides
    unsigned matchStart_ = 0;
    unsigned prevMatch_ = 0;
    unsigned matchLength_ = kMinMatch - 1;
    unsigned prevLength_ = kMinMatch - 1;
    bool pendingLiteral_ = false;  // the byte before the position awaits its decision

    BlockWriter blocks_;
};

}  // namespace simg::core::exactdeflate
