// The fast inflater: table-driven Huffman decoding of DEFLATE blocks
// (RFC 1951) inside a zlib wrapper (RFC 1950).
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
//   blocks of a stream known to be short: pairing walks the whole table).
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
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(INFLATE_NO_SIMD)
#define INFLATE_SSE2 1
#include <emmintrin.h>
#else
#define INFLATE_SSE2 0
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(INFLATE_NO_SIMD)
#define INFLATE_BMI2 1
#define INFLATE_TARGET_WIDE __attribute__((target("bmi2,avx2")))
#else
#define INFLATE_BMI2 0
#endif

namespace simg::core {

namespace {

#if INFLATE_BMI2
// Whether this processor has BMI2 and AVX2 (checked once, at load).
const bool kWide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
}();
#endif

// ---- bytes ----

// Eight bytes as a little-endian number.
std::uint64_t load64(const Byte* p) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

void copy8(Byte* to, const Byte* from) { std::memcpy(to, from, 8); }

void copy16(Byte* to, const Byte* from) { std::memcpy(to, from, 16); }

// Copies 16 bytes at a time from at least 16 bytes back.
inline void copyFar(Byte* out, const Byte* from, const Byte* end) {
    do {
        copy16(out, from);
        out += 16;
        from += 16;
    } while (out < end);
}

// Copies a match of `length` bytes from `distance` bytes back. Writes up to
// 15 bytes past the match, which later output overwrites. A match from fewer
// than 16 bytes back repeats a pattern; once 16 bytes of it are written, the
// rest can be copied from a multiple of the distance at least 16 back.
inline void copyMatch(Byte* out, std::size_t distance, std::size_t length) {
    const Byte* from = out - distance;
    Byte* const end = out + length;
    if (distance >= 16) return copyFar(out, from, end);
    if (distance >= 8) {
        copy8(out, from);
        copy8(out + 8, from + 8);
    } else if (distance == 1) {
        const std::uint64_t run = std::uint64_t{from[0]} * 0x0101010101010101u;
        std::memcpy(out, &run, 8);
        std::memcpy(out + 8, &run, 8);
    } else {
        for (int i = 0; i < 16; ++i) out[i] = from[i];
    }
    // The least multiple of each distance below 16 that is 16 or more.
    static constexpr std::uint8_t kStep[16] = {0, 16, 16, 18, 16, 20, 18, 21, 16, 18, 20, 22, 24, 26, 28, 30};
    if (length > 16) copyFar(out + 16, out + 16 - kStep[distance], end);
}

#if INFLATE_BMI2
// Byte i of kPattern[d] (d < 16) is i % d, and of kPattern[16 + d] it is
// (16 + i) % d: shuffled with them, the d bytes before the output give the
// first 32 bytes of their repetition.
struct PatternMasks {
    alignas(16) std::uint8_t mask[32][16];
    constexpr PatternMasks() : mask() {
        for (unsigned d = 1; d < 16; ++d) {
            for (unsigned i = 0; i < 16; ++i) {
                mask[d][i] = static_cast<std::uint8_t>(i % d);
                mask[16 + d][i] = static_cast<std::uint8_t>((16 + i) % d);
            }
        }
    }
};
constexpr PatternMasks kPatterns;

// The largest whole number of periods of d bytes within 32 (d < 32).
constexpr std::uint8_t kPeriods32[32] = {0,  32, 32, 30, 32, 30, 30, 28, 32, 27, 30, 22, 24, 26, 28, 30,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// 32 bytes in one register (the compiler's vector type: the core includes no
// intrinsics header beyond SSE2's), and a 16-byte byte shuffle (SSSE3's
// pshufb: byte i of the result is byte order[i] & 15 of v).
using Wide32 = long long __attribute__((vector_size(32)));

INFLATE_TARGET_WIDE inline __m128i shuffle16(__m128i v, __m128i order) {
    return (__m128i)__builtin_ia32_pshufb128((__v16qi)v, (__v16qi)order);
}

// copyMatch for processors with AVX2: writes up to 31 bytes past the match.
INFLATE_TARGET_WIDE inline void copyMatchWide(Byte* out, std::size_t distance, std::size_t length) {
    const Byte* from = out - distance;
    Byte* const end = out + length;
    Wide32 pattern;
    if (distance >= 32) {
        do {
            std::memcpy(&pattern, from, 32);
            std::memcpy(out, &pattern, 32);
            out += 32;
            from += 32;
        } while (out < end);
        return;
    }
    if (distance < 16) {
        // The 16 bytes from `from` on reach past the output, into bytes not
        // yet written (inside the buffer); the masks pick none of them.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        alignas(32) Byte both[32];
        _mm_store_si128(
            reinterpret_cast<__m128i*>(both),
            shuffle16(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kPatterns.mask[distance]))));
        _mm_store_si128(
            reinterpret_cast<__m128i*>(both + 16),
            shuffle16(bytes,
                      _mm_load_si128(reinterpret_cast<const __m128i*>(kPatterns.mask[16 + distance]))));
        std::memcpy(&pattern, both, 32);
    } else {
        // The first 32 bytes in two steps (the second reads what the first
        // wrote), then read back whole: the pattern's first period and more.
        copy16(out, from);
        copy16(out + 16, from + 16);
        std::memcpy(&pattern, out, 32);
    }
    // Every store starts a whole number of periods after the last.
    const std::size_t step = kPeriods32[distance];
    do {
        std::memcpy(out, &pattern, 32);
        out += step;
    } while (out < end);
}
#endif

// ---- code tables ----

// A table entry:
//   bits 0-7    bits to drop: the code's length plus its extra bits
//               (a link: the root bits; a pair of literals: both codes)
//   bits 8-11   the code's length alone (a link: its subtable's index bits)
//   bits 13-15  kBad, kEnd, kLink
//   bits 16-30  the value: length or distance base, or the subtable's offset
//   bit 31      a literal: bits 8-15 hold it, and bits 16-23 a second one
//               when bit 30 is set; bits 8-29 then mean nothing else
constexpr std::uint32_t kLiteral = 1u << 31;
constexpr std::uint32_t kPair = 1u << 30;
constexpr std::uint32_t kLink = 1u << 15;
constexpr std::uint32_t kEnd = 1u << 14;
constexpr std::uint32_t kBad = 1u << 13;
constexpr std::uint32_t kSpecial = kLink | kEnd | kBad;

constexpr unsigned kLitRoot = 11, kDistRoot = 8, kLengthsRoot = 7;
// Root table plus the most subtables a complete code can need: a subtable of
// b index bits holds at least b + 1 codes, so 286 literal/length codes fill
// at most 286 / 5 * 16 entries beyond a root of 11 bits, and 30 distance
// codes at most 30 / 8 * 128 beyond a root of 8.
constexpr std::size_t kLitSize = (1u << kLitRoot) + 1024;
constexpr std::size_t kDistSize = (1u << kDistRoot) + 512;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code lengths' own code lengths.
constexpr std::uint8_t kLengthsOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What a symbol stands for, as an entry without its code length (bits 0-7
// hold a length's or distance's count of extra bits until withCode).
std::uint32_t literalLengthSymbol(unsigned symbol) {
    if (symbol < 256) return kLiteral | symbol << 8;
    if (symbol == 256) return kEnd;
    if (symbol >= 286) return kBad;
    return std::uint32_t{kLengthBase[symbol - 257]} << 16 | kLengthExtra[symbol - 257];
}

std::uint32_t distanceSymbol(unsigned symbol) {
    if (symbol >= 30) return kBad;
    return std::uint32_t{kDistBase[symbol]} << 16 | kDistExtra[symbol];
}

std::uint32_t lengthsSymbol(unsigned symbol) { return symbol << 16; }

std::uint32_t withCode(std::uint32_t symbol, unsigned codeLength) {
    if (symbol & kLiteral) return symbol | codeLength;
    return (symbol & ~0xFFu) | codeLength << 8 | (codeLength + (symbol & 0xFF));
}

// Each byte with its bits in reverse order.
struct ReversedBytes {
    std::uint8_t byte[256];
    constexpr ReversedBytes() : byte() {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned out = 0;
            for (unsigned i = 0, in = b; i < 8; ++i, in >>= 1) out = out << 1 | (in & 1);
            byte[b] = static_cast<std::uint8_t>(out);
        }
    }
};
constexpr ReversedBytes kReversed;

// The low `length` bits of code (at most 16) in reverse order.
unsigned reversed(unsigned code, unsigned length) {
    const unsigned both = unsigned{kReversed.byte[code & 0xFF]} << 8 | kReversed.byte[code >> 8 & 0xFF];
    return both >> (16 - length);
}

// Places one code (or, for a link, one root slot) in every slot of a table of
// 2**bits entries whose low `length` index bits are `index`.
void place(std::uint32_t* table, unsigned bits, unsigned index, unsigned length, std::uint32_t entry) {
    for (unsigned i = index; i < (1u << bits); i += 1u << length) table[i] = entry;
}

struct Code {
    std::uint16_t symbol, length, code;
};

// The codes of a set of code lengths, in canonical order (by length, then
// symbol), and how many there are. Returns false when the lengths are
// over-subscribed, or incomplete unless `sparse` allows one one-bit code or
// none at all (the incomplete codes zlib takes, for literals/lengths and
// distances).
bool canonicalCodes(std::span<const std::uint8_t> lengths, bool sparse, Code* codes, unsigned* count) {
    unsigned counts[16] = {};
    for (std::uint8_t length : lengths) ++counts[length];
    counts[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned length = 1; length < 16; ++length) {
        left = 2 * left - static_cast<int>(counts[length]);
        if (left < 0) return false;
        if (counts[length]) longest = length;
    }
    if (left > 0 && (!sparse || longest > 1)) return false;
    unsigned next[16] = {}, start[16] = {};
    for (unsigned length = 1, code = 0, at = 0; length < 16; ++length) {
        code = (code + counts[length - 1]) << 1;
        next[length] = code;
        start[length] = at;
        at += counts[length];
    }
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length) {
            codes[start[length]++] = {static_cast<std::uint16_t>(symbol), static_cast<std::uint16_t>(length),
                                      static_cast<std::uint16_t>(next[length]++)};
        }
    }
    *count = static_cast<unsigned>(start[15]);
    return true;
}

// Builds the decoding table of a code: a root table of 2**root entries, then
// subtables for the codes longer than root bits. Slots no code reaches (in
// the sparse codes only) hold kBad. False for lengths refused as above.
// The symbol function is a template argument so that it is inlined into the
// loops over the codes.
template <std::uint32_t (*symbolOf)(unsigned)>
bool buildTable(std::span<const std::uint8_t> lengths, unsigned root, bool sparse,
                std::span<std::uint32_t> table) {
    Code codes[288];
    unsigned count;
    if (lengths.size() > 288 || !canonicalCodes(lengths, sparse, codes, &count)) return false;
    unsigned i = 0;
    if (count < 2) {
        // An incomplete code (one code of one bit, or none): the slots no
        // code reaches hold kBad.
        std::fill(table.begin(), table.begin() + (1u << root), kBad | 1u);
        for (; i < count; ++i)
            place(table.data(), root, reversed(codes[i].code, codes[i].length), codes[i].length,
                  withCode(symbolOf(codes[i].symbol), codes[i].length));
    } else {
        // A complete code reaches every root slot, so the root table is
        // grown a bit at a time instead of filled: its first 2**length slots
        // hold the codes up to that length, and those slots copied after
        // themselves are the table of one bit more (the new top index bit
        // belongs to none of those codes), where the codes of that length go
        // next. Each code is written once, not once per slot it reaches. A
        // complete code of these sizes always has a code of at most root
        // bits; one without is left to zlib.
        unsigned length = codes[0].length;
        if (length > root) return false;
        for (std::size_t size = std::size_t{1} << length;; size *= 2, ++length) {
            for (; i < count && codes[i].length == length; ++i)
                table[reversed(codes[i].code, length)] = withCode(symbolOf(codes[i].symbol), length);
            if (length == root) break;
            std::memcpy(table.data() + size, table.data(), size * sizeof(std::uint32_t));
        }
    }
    std::size_t free = std::size_t{1} << root;
    while (i < count) {
        const Code& c = codes[i];
        // The codes sharing c's first root bits follow it; the last is the longest.
        const unsigned prefix = c.code >> (c.length - root);
        unsigned end = i;
        while (end < count && unsigned{codes[end].code} >> (codes[end].length - root) == prefix) ++end;
        const unsigned subBits = codes[end - 1].length - root;
        if (free + (std::size_t{1} << subBits) > table.size()) return false;
        table[reversed(prefix, root)] = kLink | static_cast<std::uint32_t>(free) << 16 | subBits << 8 | root;
        for (; i < end; ++i) {
            const unsigned length = codes[i].length - root;
            const unsigned index = reversed(codes[i].code & ((1u << length) - 1), length);
            place(table.data() + free, subBits, index, length, withCode(symbolOf(codes[i].symbol), length));
        }
        free += std::size_t{1} << subBits;
    }
    return true;
}

// Turns each root entry of a literal whose code leaves room in the root bits
// for the whole code of a next literal into an entry for both. Goes from the
// top down: the entry for the bits after a code is at a lower index, still
// holding a single literal.
void pairLiterals(std::uint32_t* table, unsigned root) {
    // Without branches: which entries pair up follows the code, and mispredicted
    // branches cost more than the loop's work.
    for (unsigned i = 1u << root; i-- > 0;) {
        const std::uint32_t first = table[i];
        const unsigned length = first & 0xFF;
        const std::uint32_t next = table[i >> (length & 31)];
        const unsigned both = length + (next & 0xFF);
        const bool pair = ((first & next) >> 31) & (both <= root);
        const std::uint32_t paired = kLiteral | kPair | (next & 0xFF00) << 8 | (first & 0xFF00) | both;
        table[i] = pair ? paired : first;
    }
}

struct FixedTables {
    std::uint32_t lit[kLitSize];
    std::uint32_t dist[kDistSize];

    FixedTables() {
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        buildTable<literalLengthSymbol>(lengths, kLitRoot, false, lit);
        pairLiterals(lit, kLitRoot);
        std::fill(lengths, lengths + 32, 5);
        buildTable<distanceSymbol>({lengths, 32}, kDistRoot, false, dist);
    }
};

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

// ---- the inflater ----

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kSlack = kMaxMatch + 64;  // past the chunk: one match and its overshoot
constexpr std::ptrdiff_t kInMargin = 32;        // input the fast loop needs ahead
// Streams of less input than this (when its size is known) decode their
// dynamic blocks without pairing literals.
constexpr std::uint64_t kPairInput = 16 << 10;
// Input read between two questions to the sink whether to stop, besides one
// after each chunk delivered: blocks that inflate to little are many per chunk.
constexpr std::uint64_t kPollInput = 256 << 10;

// Why the decoding of a block's symbols stopped.
enum class Stop { More, EndOfBlock, Unsure };

class Inflater {
public:
    Inflater(InflateInput& input, InflateSink& sink) : input_(input), sink_(sink) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        std::free(buffer_);
        std::free(litTable_);
    }

    FastInflate run();
    std::int64_t delivered() const { return delivered_; }
    // Whether the sink asked to stop.
    bool stopped() const { return stopped_; }
    // Where zlib can take up the stream, and the bytes before that place.
    const InflatePoint& resumePoint() const { return mark_; }
    // Into a buffer with room for 32 KiB.
    void copyWindow(Bytes* window) const;

private:
    bool allocate();
    bool header();
    bool block(bool* last);
    bool stored();
    bool dynamicTables();
    bool readLengths(const std::uint32_t* table, unsigned count);
    bool symbols();
    Stop fastSymbols();
#if INFLATE_BMI2
    // Flattened: the fast loop and its match copy inlined, for these processors.
    INFLATE_TARGET_WIDE __attribute__((flatten)) Stop fastSymbolsBmi2();
#endif
    template <bool Wide>
    __attribute__((always_inline)) inline Stop fastLoop();
    Stop slowSymbol();
    bool take(const std::uint32_t* table, unsigned root, std::uint32_t* entry, unsigned* value);
    bool trailer();

    bool markBlock();
    bool stopRequested();
    void refill();
    bool nextPiece();
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    std::size_t takeBytes(Byte* to, std::size_t n);
    void deliver();
    bool slide();

    // Input: the current piece (it starts at byte start_ of the input), its
    // unread bytes, and the bit buffer (count_ bits are the stream's; above
    // them may be bytes from in_ on).
    InflateInput& input_;
    std::uint64_t start_ = 0;
    const Byte* piece_ = nullptr;
    const Byte* in_ = nullptr;
    const Byte* end_ = nullptr;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;

    // Output: buffer_ starts with up to 32 KiB of history; the bytes from
    // pending_ to out_ are not yet with the sink.
    InflateSink& sink_;
    Byte* buffer_ = nullptr;
    Byte* out_ = nullptr;
    Byte* pending_ = nullptr;
    Byte* limit_ = nullptr;  // the fast loop's output limit
    std::int64_t delivered_ = 0;
    std::uint32_t adler_ = 1;

    // The last block's start; while markOut_ is set, the bytes before it
    // are still in the buffer, else the last 32 KiB of them are in markWindow_.
    InflatePoint mark_;
    const Byte* markOut_ = nullptr;
    Bytes markWindow_;

    // The input offset from which on the sink is asked again whether to stop.
    std::uint64_t pollAt_ = kPollInput;
    bool stopped_ = false;

    const std::uint32_t* lit_ = nullptr;
    const std::uint32_t* dist_ = nullptr;
    // The dynamic codes' tables, made at the first dynamic block (a small
    // stream often has none): kLitSize entries, then distTable_'s kDistSize.
    std::uint32_t* litTable_ = nullptr;
    std::uint32_t* distTable_ = nullptr;
    std::uint8_t lengths_[286 + 30];
    // The code lengths and counts (literal/length count << 8 | distance
    // count) litTable_ and distTable_ were built from; 0 while they hold none.
    unsigned builtCounts_ = 0;
    std::uint8_t builtLengths_[286 + 30];
};

bool Inflater::allocate() {
    // A chunk after the window: up to 128 KiB, less for a short input.
    const std::uint64_t input = input_.sizeHint();
    const std::size_t chunk = input ? std::clamp<std::size_t>(input * 4, 16384, 131072) : 131072;
    buffer_ = static_cast<Byte*>(std::malloc(kWindow + chunk + kSlack));
    if (!buffer_) return false;
    out_ = pending_ = buffer_;
    markOut_ = buffer_;
    limit_ = buffer_ + kWindow + chunk;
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

// A dynamic block's header: the code lengths' code, then the literal/length
// and distance code lengths it codes, then their tables.
bool Inflater::dynamicTables() {
    refill();
    if (count_ < 14) return false;
    const auto litCount = static_cast<unsigned>(bits_ & 31) + 257;
    const auto distCount = static_cast<unsigned>(bits_ >> 5 & 31) + 1;
    const auto lengthsCount = static_cast<unsigned>(bits_ >> 10 & 15) + 4;
    drop(14);
    if (litCount > 286 || distCount > 30) return false;
    std::uint8_t lengthsLengths[19] = {};
    for (unsigned i = 0; i < lengthsCount; ++i) {
        if (count_ < 3) refill();
        if (count_ < 3) return false;
        lengthsLengths[kLengthsOrder[i]] = static_cast<std::uint8_t>(bits_ & 7);
        drop(3);
    }
    std::uint32_t lengthsTable[1u << kLengthsRoot];
    if (!buildTable<lengthsSymbol>(lengthsLengths, kLengthsRoot, false, lengthsTable) ||
        !readLengths(lengthsTable, litCount + distCount) || lengths_[256] == 0)
        return false;
    if (!litTable_) {
        litTable_ = static_cast<std::uint32_t*>(std::malloc((kLitSize + kDistSize) * sizeof(std::uint32_t)));
        if (!litTable_) return false;
        distTable_ = litTable_ + kLitSize;
    }
    lit_ = litTable_;
    dist_ = distTable_;
    // A block that repeats the header of the tables built last uses them again.
    const unsigned counts = litCount << 8 | distCount;
    if (builtCounts_ == counts && std::memcmp(builtLengths_, lengths_, litCount + distCount) == 0)
        return true;
    builtCounts_ = 0;
    if (!buildTable<literalLengthSymbol>({lengths_, litCount}, kLitRoot, true, {litTable_, kLitSize}))
        return false;
    // Pairing walks the whole root table: it pays on a long stream, not on
    // the few hundred symbols of a small file's stream.
    const std::uint64_t input = input_.sizeHint();
    if (input == 0 || input >= kPairInput) pairLiterals(litTable_, kLitRoot);
    if (!buildTable<distanceSymbol>({lengths_ + litCount, distCount}, kDistRoot, true,
                                    {distTable_, kDistSize}))
        return false;
    builtCounts_ = counts;
    std::memcpy(builtLengths_, lengths_, litCount + distCount);
    return true;
}

// The code lengths of a dynamic block, run-length coded: 0-15 a length, 16
// the previous length 3-6 times, 17 and 18 zeros 3-10 and 11-138 times.
bool Inflater::readLengths(const std::uint32_t* table, unsigned count) {
    for (unsigned have = 0; have < count;) {
        if (count_ < 14) refill();
        const std::uint32_t entry = table[bits_ & ((1u << kLengthsRoot) - 1)];
        const unsigned codeLength = entry & 0xFF, symbol = entry >> 16;
        if (codeLength > count_) return false;
        drop(codeLength);
        if (symbol < 16) {
            lengths_[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (extra > count_ || (symbol == 16 && have == 0)) return false;
        const unsigned repeat = (symbol == 18 ? 11 : 3) + static_cast<unsigned>(bits_ & ((1u << extra) - 1));
        drop(extra);
        if (have + repeat > count) return false;
        const std::uint8_t value = symbol == 16 ? lengths_[have - 1] : std::uint8_t{0};
        std::fill(lengths_ + have, lengths_ + have + repeat, value);
        have += repeat;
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
        }
        const Stop stop = end_ - in_ > kInMargin ? fastSymbols() : slowSymbol();
        if (stop != Stop::More) return stop == Stop::EndOfBlock;
    }
}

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
    Byte* const outLimit = limit_;
    Byte* const start = buffer_;
    // Adds whole bytes up to 56-63 bits; the bits above count are the
    // input's next bits, so a top-up changes no bit already looked at.
    const auto topUp = [&] {
        bits |= load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    const auto consume = [&](unsigned n) {
        bits >>= n;
        count -= n;
    };
    Stop stop = Stop::More;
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
            copyMatchWide(out, distance, length);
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

// Tops the bit buffer up to at least 56 bits a byte at a time, as far as the
// input goes.
void Inflater::refill() {
    bits_ &= (std::uint64_t{1} << count_) - 1;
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

// Hands the pending bytes to the sink, checksumming them on the way.
void Inflater::deliver() {
    const auto count = static_cast<std::size_t>(out_ - pending_);
    adler_ = adler32({pending_, count}, adler_);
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

void Inflater::copyWindow(Bytes* window) const {
    window->clear();
    if (!markOut_) {
        window->append(markWindow_.data(), markWindow_.size());
        return;
    }
    const std::size_t size = std::min<std::size_t>(kWindow, static_cast<std::size_t>(markOut_ - buffer_));
    window->append(markOut_ - size, size);
}

// Keeps the last 32 KiB of output at the buffer's start, and the bytes before
// the last block's start where zlib may need them (room for them is made the
// first time: most small streams never slide). False when that room cannot be
// had; the buffer is then as it was.
bool Inflater::slide() {
    if (out_ - buffer_ > static_cast<std::ptrdiff_t>(kWindow)) {
        if (markOut_) {
            if (markWindow_.capacity() < kWindow && !markWindow_.reserveExactly(kWindow)) return false;
            copyWindow(&markWindow_);
            markOut_ = nullptr;
        }
        std::memmove(buffer_, out_ - kWindow, kWindow);
        out_ = pending_ = buffer_ + kWindow;
    }
    return true;
}

}  // namespace

FastInflate inflateFast(InflateInput& input, InflateSink& sink, std::int64_t* delivered, InflatePoint* resume,
                        Bytes* window) {
    *delivered = 0;
    *resume = {};
    window->clear();
    if (!window->reserve(kWindow)) return FastInflate::Unsure;
    auto* inflater = new (std::nothrow) Inflater(input, sink);
    if (!inflater) return FastInflate::Unsure;
    FastInflate result = inflater->run();
    if (inflater->stopped()) result = FastInflate::Stopped;
    *delivered = inflater->delivered();
    if (result == FastInflate::Unsure) {
        *resume = inflater->resumePoint();
        inflater->copyWindow(window);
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
