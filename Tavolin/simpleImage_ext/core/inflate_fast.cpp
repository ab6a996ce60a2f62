// The fast inflater: table-driven Huffman decoding of DEFLATE blocks
// (RFC 1951) inside a zlib wrapper (RFC 1950). The decoding is here; the
// code tables are built in inflate_tables.cpp, matches copied by
// inflate_copy.hpp, and inflater.hpp holds what these share.
//
// Speed notes.
// - Bits are read from a 64-bit buffer topped up eight bytes at a time while
//   the current piece of input has a margin left; near a piece's end a slower
//   reader takes single bytes and steps from piece to piece.
// - A code is looked up in one root table of 2**kLitRoot (or 2**kDistRoot)
//   entries; longer codes go through a link to a subtable. An entry packs the
//   kind of symbol, its value (literal, length or distance base) and how many
//   bits to drop, extra bits included. Where two literal codes fit in the
//   root bits together, one entry holds both literals (not in the dynamic
//   blocks of a stream known to be short: pairing walks the whole table, on
//   processors with AVX2 eight entries a step).
// - Up to three literal entries are decoded per top-up, and each next entry
//   is looked up as early as its bits are known, while the buffer is topped
//   up or a match copied.
// - The fixed codes' tables are built once. A dynamic block whose header
//   gives the same code lengths as the block whose tables were built last
//   uses those tables again.
// - Output goes into an internal buffer: the last 32 KiB (matches reach back
//   that far), then a chunk of fresh bytes. A full chunk is handed to the
//   sink, checksummed while still in cache, and the window slid down.
// - Matches are copied 16 bytes at a time, overshooting into the buffer's
//   slack; a match from fewer than 16 bytes back is a repeating pattern,
//   written once, then copied from a multiple of its distance.
// - Adler-32 sums the bytes per position in SSE2 lanes.
// - On x86-64 processors with BMI2 and AVX2 (nearly all since 2013) the fast
//   loop is compiled a second time for them: its shifts by a register count
//   become one instruction each, shortening the chain from one code to the
//   next, and matches are copied 32 bytes at a time. A match from fewer than
//   32 bytes back is a pattern held in one register (built by a byte shuffle
//   for distances below 16) and stored again and again, a whole number of
//   periods further each time, so no load waits for the stores before it.
//   Adler-32 then takes 32 bytes per step.
//
// Exactness. The inflater stops as Unsure at anything zlib refuses (and at
// any truncation), before it delivers a byte past it, and never accepts more
// than zlib does: the codes it takes are the complete ones and the two
// incomplete kinds zlib takes (a single one-bit code, no distance codes).
#include "inflate_fast.hpp"

#if !SIMPLEIMAGE_ZLIB_INFLATE

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "inflate_copy.hpp"
#include "inflater.hpp"

namespace simg::core {

namespace fastinflate {

#if INFLATE_BMI2
const bool kWide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
}();
#endif

namespace {

// ---- the inflater ----

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kSlack = kMaxMatch + 64;  // past the chunk: one match and its overshoot
constexpr std::ptrdiff_t kInMargin = 32;        // input the fast loop needs ahead

}  // namespace

bool Inflater::allocate() {
    // A chunk after the window: up to 128 KiB, less for a short input. A
    // sink that may work on the chunks on another thread takes larger ones
    // (a hand-over costs a few microseconds).
    const std::uint64_t input = input_.sizeHint();
    const std::size_t most = sink_.mayWorkLater() ? 524288 : 131072;
    const std::size_t chunk = input ? std::clamp<std::size_t>(input * 4, 16384, most) : most;
    full_ = kWindow + chunk;
    // A sink that expects fewer bytes gets a buffer for them (and one more,
    // so that the buffer grows only when more come).
    const std::size_t expected = sink_.mayWorkLater() ? 0 : sink_.expectedSize();
    const std::size_t first = expected && expected < full_ ? expected + 1 : full_;
    buffer_ = static_cast<Byte*>(std::malloc(first + kSlack));
    if (!buffer_) return false;
    out_ = pending_ = checked_ = buffer_;
    markOut_ = buffer_;
    limit_ = buffer_ + first;
    return true;
}

FastInflate Inflater::run() {
    if (!allocate() || !header()) return FastInflate::Unsure;
    bool last = false;
    while (!last) {
        if (!block(&last)) return FastInflate::Unsure;
    }
    return trailer() ? FastInflate::Done : FastInflate::Unsure;
}

// CMF and FLG: deflate, a window of at most 32 KiB, no preset dictionary,
// and the check bits right.
bool Inflater::header() {
    refill();
    if (count_ < 16) return false;
    const auto cmf = static_cast<unsigned>(bits_ & 0xFF), flg = static_cast<unsigned>(bits_ >> 8 & 0xFF);
    if ((cmf << 8 | flg) % 31 != 0 || (cmf & 15) != 8 || cmf >> 4 > 7 || flg & 0x20) return false;
    drop(16);
    return true;
}

bool Inflater::block(bool* last) {
    if (!markBlock()) return false;
    refill();
    if (count_ < 3) return false;
    *last = (bits_ & 1) != 0;
    const auto type = static_cast<unsigned>(bits_ >> 1 & 3);
    drop(3);
    switch (type) {
        case 0: return stored();
        case 1:
            lit_ = fixedTables().lit;
            dist_ = fixedTables().dist;
            return symbols();
        case 2: return dynamicTables() && symbols();
        default: return false;
    }
}

// A stored block: its bytes go through the buffer, which keeps the window.
bool Inflater::stored() {
    drop(count_ & 7);
    refill();
    if (count_ < 32) return false;
    auto length = static_cast<std::size_t>(bits_ & 0xFFFF);
    if (length != static_cast<std::size_t>(~bits_ >> 16 & 0xFFFF)) return false;
    drop(32);
    while (length > 0) {
        if (out_ >= limit_) {
            deliver();
            if (!slide()) return false;
        }
        const std::size_t got = takeBytes(out_, std::min(length, static_cast<std::size_t>(limit_ - out_)));
        if (got == 0) return false;
        out_ += got;
        length -= got;
    }
    return true;
}

// A block's symbols up to its end: the fast loop while the current piece has
// its margin of input, single symbols in between.
bool Inflater::symbols() {
    for (;;) {
        if (out_ >= limit_) {
            deliver();
            if (!slide() || stopRequested()) return false;
        } else if (out_ - checked_ >= static_cast<std::ptrdiff_t>(kCheckSpan)) {
            check();
        }
        const Stop stop = end_ - in_ > kInMargin ? fastSymbols() : slowSymbol();
        if (stop != Stop::More) return stop == Stop::EndOfBlock;
    }
}

namespace {

// The value of a length or distance entry: its base plus its extra bits.
inline std::uint32_t valueOf(std::uint32_t entry, std::uint64_t bits) {
    const std::uint32_t extra = static_cast<std::uint32_t>(bits) & ((1u << (entry & 0xFF)) - 1);
    return (entry >> 16) + (extra >> (entry >> 8 & 15));
}

// The entry of a code longer than the root table's bits, once those are dropped.
inline std::uint32_t linked(const std::uint32_t* table, std::uint32_t link, std::uint64_t bits) {
    return table[(link >> 16) + (bits & ((1u << (link >> 8 & 15)) - 1))];
}

// Writes the literal of an entry, or its two, and returns the next output
// position. Writes two bytes either way.
inline Byte* putLiterals(Byte* out, std::uint32_t entry) {
    out[0] = static_cast<Byte>(entry >> 8);
    out[1] = static_cast<Byte>(entry >> 16);
    return out + 1 + (entry >> 30 & 1);
}

}  // namespace

// The fast loop. Each round starts with at least 56 bits in the buffer: up
// to three literal entries take at most 45 bits and leave enough for the next
// root look-up; a length takes at most 20 bits, then the buffer is topped up
// again for its distance (at most 28 bits) and the next look-up. A round
// tops up at most three times, reading at most 29 bytes ahead: the input
// margin. One function, so that its state stays in registers.
template <bool Wide>
Stop Inflater::fastLoop() {
    const std::uint32_t* const lit = lit_;
    const std::uint32_t* const dist = dist_;
    constexpr std::uint64_t litMask = (1u << kLitRoot) - 1, distMask = (1u << kDistRoot) - 1;
    std::uint64_t bits = bits_;
    unsigned count = count_;
    const Byte* in = in_;
    const Byte* const inLimit = end_ - kInMargin;
    Byte* out = out_;
    // Back to the caller once kCheckSpan bytes are unchecked, while they are in cache.
    Byte* const outLimit =
        limit_ - checked_ > static_cast<std::ptrdiff_t>(kCheckSpan) ? checked_ + kCheckSpan : limit_;
    Byte* const start = buffer_;
    const auto topUp = [&] { fastinflate::topUp(bits, count, in); };
    const auto consume = [&](unsigned n) {
        bits >>= n;
        count -= n;
    };
    Stop stop = Stop::More;
#if INFLATE_BMI2
    [[maybe_unused]] PatternRun run;
#endif
    topUp();
    std::uint32_t e = lit[bits & litMask];
    while (in < inLimit && out < outLimit) {
        topUp();
        if (e & kLiteral) {
            consume(e & 0xFF);
            out = putLiterals(out, e);
            e = lit[bits & litMask];
            if (e & kLiteral) {
                consume(e & 0xFF);
                out = putLiterals(out, e);
                e = lit[bits & litMask];
                if (e & kLiteral) {
                    consume(e & 0xFF);
                    out = putLiterals(out, e);
                    e = lit[bits & litMask];
                    continue;
                }
            }
            topUp();  // a third top-up this round, then on with e
        }
        if (e & kLink) {
            consume(kLitRoot);
            e = linked(lit, e, bits);
            if (e & kLiteral) {
                consume(e & 0xFF);
                out = putLiterals(out, e);
                e = lit[bits & litMask];
                continue;
            }
        }
        if (e & kSpecial) {
            stop = e & kEnd ? Stop::EndOfBlock : Stop::Unsure;
            if (e & kEnd) consume(e & 0xFF);
            break;
        }
        const std::size_t length = valueOf(e, bits);
        consume(e & 0xFF);
        std::uint32_t d = dist[bits & distMask];
        topUp();  // while d loads
        if (d & kLink) {
            consume(kDistRoot);
            d = linked(dist, d, bits);
        }
        const std::size_t distance = valueOf(d, bits);
        consume(d & 0xFF);
        e = lit[bits & litMask];
        if (d & kSpecial || distance > static_cast<std::size_t>(out - start)) {
            stop = Stop::Unsure;
            break;
        }
#if INFLATE_BMI2
        if constexpr (Wide)
            copyMatchWide(out, distance, length, run);
        else
#endif
            copyMatch(out, distance, length);
        out += length;
    }
    bits_ = bits;
    count_ = count;
    in_ = in;
    out_ = out;
    return stop;
}

#if INFLATE_BMI2
Stop Inflater::fastSymbolsBmi2() { return fastLoop<true>(); }
#endif

Stop Inflater::fastSymbols() {
#if INFLATE_BMI2
    if (kWide) return fastSymbolsBmi2();
#endif
    return fastLoop<false>();
}

// One symbol (a literal, a match or the block's end), with the input read
// byte by byte: near a piece's end and the stream's.
Stop Inflater::slowSymbol() {
    refill();
    std::uint32_t entry;
    unsigned length, distance;
    if (!take(lit_, kLitRoot, &entry, &length)) return Stop::Unsure;
    if (entry & kLiteral) {
        out_ = putLiterals(out_, entry);
        return Stop::More;
    }
    if (entry & kEnd) return Stop::EndOfBlock;
    refill();
    if (!take(dist_, kDistRoot, &entry, &distance) || distance > static_cast<std::size_t>(out_ - buffer_))
        return Stop::Unsure;
    copyMatch(out_, distance, length);
    out_ += length;
    return Stop::More;
}

// Decodes one code and its extra bits from the bits present: false when they
// are too few or the code is not one to decode.
bool Inflater::take(const std::uint32_t* table, unsigned root, std::uint32_t* entry, unsigned* value) {
    std::uint32_t e = table[bits_ & ((1u << root) - 1)];
    if (!(e & kLiteral) && e & kLink) {
        if (count_ < root) return false;
        drop(root);
        e = linked(table, e, bits_);
    }
    const unsigned total = e & 0xFF;
    if (total > count_ || (!(e & kLiteral) && e & kBad)) return false;
    *value = e & kLiteral ? 0 : valueOf(e, bits_);
    *entry = e;
    drop(total);
    return true;
}

// After the last block: the Adler-32 of the data, big-endian, from the next
// byte boundary.
bool Inflater::trailer() {
    deliver();
    drop(count_ & 7);
    Byte check[4];
    if (takeBytes(check, 4) != 4) return false;
    const std::uint32_t expected = std::uint32_t{check[0]} << 24 | std::uint32_t{check[1]} << 16 |
                                   std::uint32_t{check[2]} << 8 | check[3];
    return expected == adler_;
}

// Tops the bit buffer up to at least 56 bits, as far as the input goes: in
// one load where eight bytes of the piece are left (as the fast loop does),
// else a byte at a time.
void Inflater::refill() {
    bits_ &= (std::uint64_t{1} << count_) - 1;
    if (end_ - in_ >= 8) return topUp(bits_, count_, in_);
    while (count_ < 56) {
        if (in_ == end_ && !nextPiece()) return;
        bits_ |= std::uint64_t{*in_++} << count_;
        count_ += 8;
    }
}

// Steps to the next piece with bytes; false at the end of the input.
bool Inflater::nextPiece() {
    const ByteSpan piece = input_.next();
    if (piece.empty()) return false;
    start_ += static_cast<std::uint64_t>(end_ - piece_);
    piece_ = in_ = piece.data();
    end_ = in_ + piece.size();
    return true;
}

// Takes up to n whole bytes, first those in the bit buffer (at a byte
// boundary), then from the pieces; fewer only at the end of the input.
std::size_t Inflater::takeBytes(Byte* to, std::size_t n) {
    std::size_t got = 0;
    for (; got < n && count_ >= 8; ++got) {
        to[got] = static_cast<Byte>(bits_);
        drop(8);
    }
    while (got < n && (in_ != end_ || nextPiece())) {
        const std::size_t step = std::min(n - got, static_cast<std::size_t>(end_ - in_));
        std::memcpy(to + got, in_, step);
        in_ += step;
        got += step;
    }
    return got;
}

// Sums the bytes written since the last check into the Adler-32.
void Inflater::check() {
    adler_ = adler32({checked_, static_cast<std::size_t>(out_ - checked_)}, adler_);
    checked_ = out_;
}

// Hands the pending bytes to the sink, checksumming them on the way.
void Inflater::deliver() {
    check();
    const auto count = static_cast<std::size_t>(out_ - pending_);
    sink_.take({pending_, count});
    delivered_ += static_cast<std::int64_t>(count);
    pending_ = out_;
}

// A block starts: zlib can take the stream up here. The bytes before it go
// to the sink now, so that the place's checksum is known. False when the
// sink, asked every kPollInput bytes of input, asks to stop.
bool Inflater::markBlock() {
    deliver();
    const std::uint64_t read = start_ + static_cast<std::uint64_t>(in_ - piece_);
    mark_ = {read * 8 - count_, delivered_, adler_};
    markOut_ = out_;
    input_.mark(mark_);
    if (read < pollAt_) return true;
    pollAt_ = read + kPollInput;
    return !stopRequested();
}

bool Inflater::stopRequested() {
    if (!stopped_ && sink_.stopNow()) stopped_ = true;
    return stopped_;
}

bool Inflater::copyWindow(Bytes* window) const {
    window->clear();
    if (!markOut_) return window->append(markWindow_.data(), markWindow_.size());
    const std::size_t size = std::min<std::size_t>(kWindow, static_cast<std::size_t>(markOut_ - buffer_));
    return window->append(markOut_ - size, size);
}

// Keeps the last 32 KiB of output at the buffer's start, and the bytes before
// the last block's start where zlib may need them (room for them is made the
// first time: most small streams never slide). A buffer made for fewer bytes
// than these grows instead. False when that room cannot be had; the buffer is
// then as it was.
bool Inflater::slide() {
    if (limit_ - buffer_ < static_cast<std::ptrdiff_t>(full_)) {
        Byte* const grown = static_cast<Byte*>(std::realloc(buffer_, full_ + kSlack));
        if (!grown) return false;
        out_ = grown + (out_ - buffer_);
        pending_ = grown + (pending_ - buffer_);
        checked_ = grown + (checked_ - buffer_);
        if (markOut_) markOut_ = grown + (markOut_ - buffer_);
        buffer_ = grown;
        limit_ = buffer_ + full_;
        return true;
    }
    if (out_ - buffer_ > static_cast<std::ptrdiff_t>(kWindow)) {
        if (markOut_) {
            if (markWindow_.capacity() < kWindow && !markWindow_.reserveExactly(kWindow)) return false;
            (void)copyWindow(&markWindow_);  // cannot fail: the room is there
            markOut_ = nullptr;
        }
        // Without the room for the other buffers, the sink is left to settle.
        if (others_[0] || (sink_.mayWorkLater() && sink_.worksLater() && makeOthers())) {
            // The sink may still read this buffer: the window goes to the
            // next one, once the sink is done with that.
            sink_.turn();
            Byte* const next = others_[0];
            std::memcpy(next, out_ - kWindow, kWindow);
            limit_ = next + (limit_ - buffer_);
            std::move(others_ + 1, std::end(others_), others_);
            others_[kTurnBuffers - 2] = buffer_;
            buffer_ = next;
        } else {
            sink_.settle();
            std::memmove(buffer_, out_ - kWindow, kWindow);
        }
        out_ = pending_ = checked_ = buffer_ + kWindow;
    }
    return true;
}

// The buffers written in turn with buffer_, all or none; false for none.
bool Inflater::makeOthers() {
    for (Byte*& buffer : others_) {
        buffer = static_cast<Byte*>(std::malloc(full_ + kSlack));
        if (buffer) continue;
        for (Byte*& made : others_) {
            std::free(made);
            made = nullptr;
        }
        return false;
    }
    return true;
}

}  // namespace fastinflate

using fastinflate::Inflater;
using fastinflate::kWindow;

FastInflate inflateFast(InflateInput& input, InflateSink& sink, std::int64_t* delivered, InflatePoint* resume,
                        Bytes* window) {
    *delivered = 0;
    *resume = {};
    window->clear();
    auto* inflater = new (std::nothrow) Inflater(input, sink);
    if (!inflater) return FastInflate::Unsure;
    FastInflate result = inflater->run();
    if (inflater->stopped()) result = FastInflate::Stopped;
    *delivered = inflater->delivered();
    if (result == FastInflate::Unsure) {
        *resume = inflater->resumePoint();
        // Room for the window only now: most streams end well without it.
        if (!inflater->copyWindow(window)) result = FastInflate::NoMemory;
    }
    delete inflater;
    return result;
}

FastInflate inflateFast(std::span<const ByteSpan> pieces, InflateSink& sink, std::int64_t* delivered) {
    PieceInput input(pieces);
    InflatePoint resume;
    Bytes window;
    return inflateFast(input, sink, delivered, &resume, &window);
}

}  // namespace simg::core

#endif  // !SIMPLEIMAGE_ZLIB_INFLATE
