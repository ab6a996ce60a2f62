#include "deflate_parse.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace simg::core::exactdeflate {
namespace {

// Level 6.
constexpr unsigned kGoodLength = 8;
constexpr unsigned kMaxLazy = 16;
constexpr unsigned kNiceLength = 128;
constexpr unsigned kMaxChain = 128;

std::uint16_t load16(const Byte* at) {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

void prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// How far two strings whose first three bytes agree go on agreeing, at most
// 258 bytes; eight bytes are compared at a time (the buffer's end is at least
// 262 bytes past `scan`, so the last load stays inside).
unsigned matchLength(const Byte* scan, const Byte* match) {
    for (unsigned length = kMinMatch; length < kMaxMatch; length += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, scan + length, 8);
        std::memcpy(&b, match + length, 8);
        if (a != b) {
            // The first byte in memory is the lowest on little-endian machines.
            const int bits = std::endian::native == std::endian::little ? std::countr_zero(a ^ b)
                                                                        : std::countl_zero(a ^ b);
            const unsigned same = static_cast<unsigned>(bits) / 8;
            return std::min(length + same, kMaxMatch);
        }
    }
    return kMaxMatch;
}
}  // namespace

Matcher::Matcher(ByteSpan data, std::uint64_t dataStart) : blocks_(nullptr) {
    segmentData_.rest = data;
    input_ = &segmentData_;
    base_ = dataStart;
}

void Matcher::slideChains() {
    for (auto& entry : head_) entry = static_cast<std::uint16_t>(entry >= kWindow ? entry - kWindow : 0);
    for (auto& entry : prev_) entry = static_cast<std::uint16_t>(entry >= kWindow ? entry - kWindow : 0);
}

void Matcher::fillWindow() {
    do {
        unsigned free = kBuffer - lookahead_ - position_;
        if (position_ >= kWindow + kMaxDistance) {
            // Only the bytes in the upper half that hold data move down;
            // what lies past them stays as it was.
            std::memcpy(window_, window_ + kWindow, kWindow - free);
            matchStart_ -= kWindow;
            position_ -= kWindow;
            base_ += kWindow;
            blockStart_ -= static_cast<long>(kWindow);
            if (unhashed_ > position_) unhashed_ = position_;
            slideChains();
            free += kWindow;
        }
        if (!inputLeft()) break;
        // As much as there is room for, across pieces: the buffer then holds
        // what it would hold had the input come in one piece.
        unsigned taken = 0;
        while (taken < free && inputLeft()) {
            const std::size_t step = std::min<std::size_t>(piece_.size(), free - taken);
            std::memcpy(window_ + position_ + lookahead_ + taken, piece_.data(), step);
            piece_ = piece_.subspan(step);
            taken += static_cast<unsigned>(step);
        }
        lookahead_ += taken;
        // The hash restarts from the two bytes at the first position to hash.
        if (lookahead_ + unhashed_ >= kMinMatch) {
            unsigned at = position_ - unhashed_;
            hash_ = window_[at];
            hash_ = ((hash_ << kHashShift) ^ window_[at + 1]) & kHashMask;
            while (unhashed_ > 0) {
                insert(at);
                ++at;
                --unhashed_;
                if (lookahead_ + unhashed_ < kMinMatch) break;
            }
        }
    } while (lookahead_ < kMinLookahead && inputLeft());
}

// The longest match for the position among the chain from `candidate` on,
// if longer than prevLength_ (else prevLength_); sets matchStart_ when found.
unsigned Matcher::longestMatch(unsigned candidate) {
    unsigned chain = kMaxChain;
    const Byte* scan = window_ + position_;
    unsigned best = prevLength_;
    const unsigned limit = position_ > kMaxDistance ? position_ - kMaxDistance : 0;
    const std::uint16_t scanStart = load16(scan);
    std::uint16_t scanEnd = load16(scan + best - 1);
    if (prevLength_ >= kGoodLength) chain >>= 2;
    const unsigned nice = std::min(kNiceLength, lookahead_);
    do {
        const Byte* match = window_ + candidate;
        // Only a candidate that matches one byte past the best so far (and
        // the one before) can beat it; byte 2 is implied by the hash once
        // bytes 0 and 1 agree.
        if (load16(match + best - 1) != scanEnd || load16(match) != scanStart) continue;
        const unsigned length = matchLength(scan, match);
        if (length > best) {
            matchStart_ = candidate;
            best = length;
            if (length >= nice) break;
            scanEnd = load16(scan + best - 1);
        }
    } while ((candidate = prev_[candidate & kWindowMask]) > limit && --chain != 0);
    return std::min(best, lookahead_);
}
const SegmentMatch* SegmentParse::firstFrom(std::uint64_t position) const {
    const std::uint64_t offset = position - start;
    return std::lower_bound(matches.data(), matches.data() + matches.size(), offset,
                            [](const SegmentMatch& m, std::uint64_t at) { return m.offset < at; });
}

bool Matcher::endBlock(bool last) {
    // The stored form needs the block's bytes, gone once slid out of the buffer.
    const Byte* stored = blockStart_ >= 0 ? window_ + blockStart_ : nullptr;
    const auto length = static_cast<std::uint64_t>(static_cast<long>(position_) - blockStart_);
    if (!blocks_.emitBlock(stored, length, last)) return false;
    blockStart_ = position_;
    return true;
}

bool Matcher::run(ParseHelp* help) {
    return blocks_.begin() && parse<false>(help, 0, nullptr) &&
           blocks_.finish(inputSums_ ? input_->adler32() : adler_);
}

bool Matcher::parseSegment(std::uint64_t start, std::uint64_t stopAt, SegmentParse* segment) {
    // The bytes before the start enter the chains as the whole stream's
    // parse would have entered them.
    fillWindow();
    const auto before = static_cast<unsigned>(start - base_);
    if (lookahead_ < before + kMinMatch) return true;
    for (unsigned at = 0; at < before; ++at) insert(at);
    position_ = before;
    lookahead_ -= before;
    segment->start = segment->cleanEnd = start;
    segment->matches.clear();
    return parse<true>(nullptr, stopAt, segment);
}

// Goes on from a clean point of both parses to the segment's parse's last
// clean point, taking its matches instead of searching: every step the
// parse above would take, but for the searches and for entering positions
// into the chains (enterWindow does that once this parse searches again).
bool Matcher::follow(const SegmentParse& parse) {
    const SegmentMatch* next = parse.firstFrom(absolute(position_));
    const SegmentMatch* const last = parse.matches.data() + parse.matches.size();
    // Each step starts at a clean point and ends after the next match.
    for (;;) {
        // Steps that need no refill and leave room in the block (all but
        // those near a refill or a block's end) tally their literals and
        // match at once: the checks below would all come out the same way.
        const std::uint64_t from = absolute(position_);
        const std::uint64_t dataEnd = absolute(position_ + lookahead_);
        std::uint64_t at = from;
        for (unsigned room = blocks_.symbolsLeft(); next != last; ++next) {
            const std::uint64_t start = parse.startOf(*next);
            const auto literals = static_cast<unsigned>(start - at);
            if (start + 1 + kMinLookahead > dataEnd || literals + 1 >= room) break;
            blocks_.tallyLiterals(window_ + (at - base_), literals);
            blocks_.tallyMatch(next->distance, next->length - kMinMatch);
            room -= literals + 1;
            at = start + next->length;
        }
        position_ += static_cast<unsigned>(at - from);
        lookahead_ -= static_cast<unsigned>(at - from);
        if (at == parse.cleanEnd) break;
        // The step at the clean point: its byte awaits the next one.
        if (lookahead_ < kMinLookahead) fillWindow();
        ++position_;
        --lookahead_;
        // Up to the match's start and one past it, each step takes the byte
        // before as a literal, a run at a time between refills and block ends.
        const std::uint64_t matchStart = parse.startOf(*next);
        while (absolute(position_) <= matchStart) {
            if (lookahead_ < kMinLookahead) fillWindow();
            // The steps before the next refill (one when the input's end is near).
            const unsigned room = lookahead_ >= kMinLookahead ? lookahead_ - (kMinLookahead - 1) : 1;
            const unsigned steps = static_cast<unsigned>(
                std::min<std::uint64_t>({matchStart + 1 - absolute(position_), room, blocks_.symbolsLeft()}));
            const bool full = blocks_.tallyLiterals(window_ + position_ - 1, steps);
            lookahead_ -= steps;
            // A full block ends at the last step, before it moves on.
            position_ += steps - 1;
            if (full && !endBlock(false)) return false;
            ++position_;
        }
        // The step one past the match's start emits it.
        if (lookahead_ < kMinLookahead) fillWindow();
        const unsigned length = next->length;
        const bool full = blocks_.tallyMatch(next->distance, length - kMinMatch);
        lookahead_ -= length - 1;
        position_ += length - 1;
        ++next;
        if (full && !endBlock(false)) return false;
    }
    matchLength_ = kMinMatch - 1;
    pendingLiteral_ = false;
    return true;
}

// Enters the positions of the last 32 KiB before the position into emptied
// chains, as a parse that had gone through them would have entered them
// (every position enters, but for the last ones near the input's end, which
// no clean point a segment's parse reaches is near); the older positions it
// would have listed are out of reach of every search from here on.
void Matcher::enterWindow() {
    std::fill(std::begin(head_), std::end(head_), std::uint16_t{0});
    const unsigned first = position_ > kWindow ? position_ - kWindow : 0;
    hash_ = ((static_cast<unsigned>(window_[first]) << kHashShift) ^ window_[first + 1]) & kHashMask;
    for (unsigned at = first; at < position_; ++at) insert(at);
}

// Deflates with lazy matching. The whole stream's parse (kSegment false)
// tallies the symbols into blocks and ends with the last block; at each
// clean point it asks `help` for a segment's parse and, given one, takes its
// matches instead of searching, up to that parse's last clean point. A
// segment's parse (kSegment true) records its matches and stops at the
// first clean point at or past stopAt, or where the bytes ahead run short.
template <bool kSegment>
bool Matcher::parse(ParseHelp* help, std::uint64_t stopAt, SegmentParse* segment) {
    for (;;) {
        if (lookahead_ < kMinLookahead) {
            fillWindow();
            if constexpr (kSegment) {
                if (lookahead_ < kMinLookahead) return true;
            }
            if (lookahead_ == 0) break;
        }
        unsigned chainHead = 0;
        if (lookahead_ >= kMinMatch) chainHead = insert(position_);
        if (lookahead_ >= kMinLookahead) {
            // What the next searches will read first, asked for now: the
            // chain heads one and two positions on, and the first two
            // candidates of the next one with their links.
            const unsigned next = ((hash_ << kHashShift) ^ window_[position_ + 3]) & kHashMask;
            const unsigned after = ((next << kHashShift) ^ window_[position_ + 4]) & kHashMask;
            prefetch(&head_[after]);
            const unsigned nextHead = head_[next];
            prefetch(window_ + nextHead);
            const unsigned second = prev_[nextHead & kWindowMask];
            prefetch(window_ + second);
            prefetch(&prev_[second & kWindowMask]);
        }

        prevLength_ = matchLength_;
        prevMatch_ = matchStart_;
        matchLength_ = kMinMatch - 1;
        if (chainHead != 0 && prevLength_ < kMaxLazy && position_ - chainHead <= kMaxDistance) {
            // Position 0 is never a candidate: a chain's head 0 means empty.
            matchLength_ = longestMatch(chainHead);
            if (matchLength_ == kMinMatch && position_ - matchStart_ > kTooFar) matchLength_ = kMinMatch - 1;
        }

        if (prevLength_ >= kMinMatch && matchLength_ <= prevLength_) {
            // The match at the previous position stands.
            const unsigned lastHashed = position_ + lookahead_ - kMinMatch;
            const unsigned distance = position_ - 1 - prevMatch_;
            bool full = false;
            if constexpr (kSegment) {
                segment->matches.push_back(
                    {static_cast<std::uint32_t>(absolute(position_ - 1) - segment->start),
                     static_cast<std::uint16_t>(prevLength_), static_cast<std::uint16_t>(distance)});
            } else {
                full = blocks_.tallyMatch(distance, prevLength_ - kMinMatch);
            }
            // The previous position and this one are in the chains already.
            lookahead_ -= prevLength_ - 1;
            for (unsigned rest = prevLength_ - 2; rest > 0; --rest) {
                if (++position_ <= lastHashed) insert(position_);
            }
            pendingLiteral_ = false;
            matchLength_ = kMinMatch - 1;
            ++position_;
            if (full && !endBlock(false)) return false;
            // A clean point.
            const std::uint64_t here = absolute(position_);
            if constexpr (kSegment) {
                segment->cleanEnd = here;
                if (here >= stopAt) return true;
            } else if (help) {
                bool followed = false;
                for (const SegmentParse* taken; (taken = help->takeOver(absolute(position_)));) {
                    if (!follow(*taken)) return false;
                    followed = true;
                }
                if (followed) enterWindow();
            }
        } else if (pendingLiteral_) {
            // The byte before is a literal (or its match gives way to a longer one).
            if constexpr (!kSegment) {
                if (blocks_.tallyLiteral(window_[position_ - 1]) && !endBlock(false)) return false;
            }
            ++position_;
            --lookahead_;
        } else {
            pendingLiteral_ = true;
            ++position_;
            --lookahead_;
        }
    }
    // The last symbol may make the block one longer than the limit.
    if (pendingLiteral_) {
        blocks_.tallyLiteral(window_[position_ - 1]);
        pendingLiteral_ = false;
    }
    unhashed_ = std::min(position_, kMinMatch - 1);
    return endBlock(true);
}

}  // namespace simg::core::exactdeflate
