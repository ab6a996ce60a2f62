// The fast inflater's code tables: built from a code's lengths into a root
// table and subtables of entries in the format inflater.hpp gives, root
// entries of two short literal codes paired into one, the fixed codes' tables
// built once, and a dynamic block's read from its header (and used again by
// a later block whose header gives the same code lengths).
#include "inflater.hpp"

#if !SIMPLEIMAGE_ZLIB_INFLATE

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <span>

namespace simg::core::fastinflate {

namespace {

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
constexpr std::uint32_t literalLengthEntry(unsigned symbol) {
    if (symbol < 256) return kLiteral | symbol << 8;
    if (symbol == 256) return kEnd;
    if (symbol >= 286) return kBad;
    return std::uint32_t{kLengthBase[symbol - 257]} << 16 | kLengthExtra[symbol - 257];
}

// The same for every literal/length symbol, looked up (a table is built from
// hundreds of them).
struct LiteralLengthEntries {
    std::uint32_t entry[288];
    constexpr LiteralLengthEntries() : entry() {
        for (unsigned symbol = 0; symbol < 288; ++symbol) entry[symbol] = literalLengthEntry(symbol);
    }
};
constexpr LiteralLengthEntries kLiteralLength;

std::uint32_t literalLengthSymbol(unsigned symbol) { return kLiteralLength.entry[symbol]; }

std::uint32_t distanceSymbol(unsigned symbol) {
    if (symbol >= 30) return kBad;
    return std::uint32_t{kDistBase[symbol]} << 16 | kDistExtra[symbol];
}

// A code-length symbol: the length it gives (bits 16-19: 0-15, or 0 for a
// run of zeros), whether it repeats the previous length instead (bit 12), the
// count of lengths before its extra bits (bits 20-23: one, or a run's least
// repeat), those extra bits' mask (bits 24-30) and their count (bits 0-7, as
// for a length).
constexpr std::uint32_t lengthsSymbol(unsigned symbol) {
    const unsigned length = symbol < 16 ? symbol : 0, previous = symbol == 16;
    const unsigned least = symbol < 16 ? 1 : symbol == 18 ? 11 : 3;
    const unsigned extra = symbol < 16 ? 0 : symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    return ((1u << extra) - 1) << 24 | least << 20 | length << 16 | previous << 12 | extra;
}

// An entry with its code's length: added to the bits to drop and, but for a
// literal's, stored in bits 8-11 (zero in every symbol's entry). Without a
// branch: literals and lengths alternate as a table is filled.
std::uint32_t withCode(std::uint32_t symbol, unsigned codeLength) {
    const std::uint32_t literal = 0u - (symbol >> 31);
    return symbol + codeLength + ((codeLength << 8) & ~literal);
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

// Bit k set where symbol first + k has a code, for the up to 64 symbols from
// `first` on.
std::uint64_t codedSymbols(std::span<const std::uint8_t> lengths, std::size_t first) {
    const std::uint8_t* p = lengths.data() + first;
    const std::size_t n = std::min<std::size_t>(64, lengths.size() - first);
    std::uint64_t coded = 0;
    std::size_t k = 0;
#if INFLATE_SSE2
    for (const __m128i zero = _mm_setzero_si128(); k + 16 <= n; k += 16) {
        const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const auto none = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, zero)));
        coded |= std::uint64_t{~none & 0xFFFFu} << k;
    }
#endif
    for (; k < n; ++k) coded |= std::uint64_t{p[k] != 0} << k;
    return coded;
}

// The symbols with a code, in canonical order (by length, then symbol), and
// how many codes each length has. Returns false when the lengths are
// over-subscribed, or incomplete unless `sparse` allows one one-bit code or
// none at all (the incomplete codes zlib takes, for literals/lengths and
// distances).
//
// Neither pass branches on each length (whether a symbol has a code is close
// to random in a sparse alphabet, and mispredicted branches cost more than
// the work): the lengths are counted into four tables in turn, so that a run
// of one length does not wait on its own increments, and only the symbols
// with a code are placed, found 64 at a time in a mask of them.
bool sortedSymbols(std::span<const std::uint8_t> lengths, bool sparse, std::uint16_t* sorted,
                   unsigned counts[16], unsigned* count) {
    unsigned fourCounts[4][16] = {};
    for (std::size_t i = 0; i < lengths.size(); ++i) ++fourCounts[i & 3][lengths[i]];
    for (unsigned length = 0; length < 16; ++length)
        counts[length] =
            fourCounts[0][length] + fourCounts[1][length] + fourCounts[2][length] + fourCounts[3][length];
    counts[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned length = 1; length < 16; ++length) {
        left = 2 * left - static_cast<int>(counts[length]);
        if (left < 0) return false;
        if (counts[length]) longest = length;
    }
    if (left > 0 && (!sparse || longest > 1)) return false;
    unsigned start[16];
    unsigned at = 0;
    for (unsigned length = 1; length < 16; ++length) {
        start[length] = at;
        at += counts[length];
    }
    *count = at;
    for (std::size_t first = 0; first < lengths.size(); first += 64) {
        for (std::uint64_t coded = codedSymbols(lengths, first); coded != 0; coded &= coded - 1) {
            const auto symbol = static_cast<unsigned>(first) + static_cast<unsigned>(std::countr_zero(coded));
            sorted[start[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
        }
    }
    return true;
}

// Builds the decoding table of a code: a root table of 2**root entries, then
// subtables for the codes longer than root bits. Slots no code reaches (in
// the sparse codes only) hold kBad. False for lengths refused as above.
// The symbol function is a template argument so that it is inlined into the
// loops over the codes.
//
// The codes are given in canonical order: each the one before plus one, and
// shifted left by a bit for each step to a longer length.
template <std::uint32_t (*symbolOf)(unsigned)>
bool buildTable(std::span<const std::uint8_t> lengths, unsigned root, bool sparse,
                std::span<std::uint32_t> table) {
    std::uint16_t sorted[288];
    unsigned counts[16], count;
    if (lengths.size() > 288 || !sortedSymbols(lengths, sparse, sorted, counts, &count)) return false;
    unsigned i = 0, code = 0, length = 1;
    if (count < 2) {
        // An incomplete code (one code of one bit, or none): the slots no
        // code reaches hold kBad.
        std::fill(table.begin(), table.begin() + (1u << root), kBad | 1u);
        if (count == 1) place(table.data(), root, 0, 1, withCode(symbolOf(sorted[0]), 1));
        return true;
    }
    // A complete code reaches every root slot, so the root table is grown a
    // bit at a time instead of filled: its first 2**length slots hold the
    // codes up to that length, and those slots copied after themselves are
    // the table of one bit more (the new top index bit belongs to none of
    // those codes), where the codes of that length go next. Each code is
    // written once, not once per slot it reaches. A complete code of these
    // sizes always has a code of at most root bits; one without is left to
    // zlib.
    while (counts[length] == 0) ++length;
    if (length > root) return false;
    for (std::size_t size = std::size_t{1} << length;; size *= 2, ++length, code <<= 1) {
        for (const unsigned end = i + counts[length]; i < end; ++i, ++code)
            table[reversed(code, length)] = withCode(symbolOf(sorted[i]), length);
        if (length == root) break;
        std::memcpy(table.data() + size, table.data(), size * sizeof(std::uint32_t));
    }
    // The codes longer than root bits, in subtables: the codes sharing a
    // code's first root bits follow it, the last the longest.
    Code longer[288];
    unsigned n = 0;
    while (i < count) {
        ++length;
        code <<= 1;
        for (const unsigned end = i + counts[length]; i < end; ++i, ++code)
            longer[n++] = {sorted[i], static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(code)};
    }
    std::size_t free = std::size_t{1} << root;
    for (unsigned k = 0; k < n;) {
        const unsigned prefix = longer[k].code >> (longer[k].length - root);
        unsigned end = k;
        while (end < n && unsigned{longer[end].code} >> (longer[end].length - root) == prefix) ++end;
        const unsigned subBits = longer[end - 1].length - root;
        if (free + (std::size_t{1} << subBits) > table.size()) return false;
        table[reversed(prefix, root)] = kLink | static_cast<std::uint32_t>(free) << 16 | subBits << 8 | root;
        for (; k < end; ++k) {
            const unsigned bits = longer[k].length - root;
            const unsigned index = reversed(longer[k].code & ((1u << bits) - 1), bits);
            place(table.data() + free, subBits, index, bits, withCode(symbolOf(longer[k].symbol), bits));
        }
        free += std::size_t{1} << subBits;
    }
    return true;
}

// Turns each root entry of a literal whose code leaves room in the root bits
// for the whole code of a next literal into an entry for both. Goes from the
// top down: the entry for the bits after a code is at a lower index, still
// holding a single literal. Entries from `from` down.
void pairLiteralsFrom(std::uint32_t* table, unsigned root, unsigned from) {
    // Without branches: which entries pair up follows the code, and mispredicted
    // branches cost more than the loop's work.
    for (unsigned i = from; i-- > 0;) {
        const std::uint32_t first = table[i];
        const unsigned length = first & 0xFF;
        const std::uint32_t next = table[i >> (length & 31)];
        const unsigned both = length + (next & 0xFF);
        const std::uint32_t pair = 0u - (((first & next) >> 31) & (both <= root));
        const std::uint32_t paired = kLiteral | kPair | (next & 0xFF00) << 8 | (first & 0xFF00) | both;
        table[i] = (paired & pair) | (first & ~pair);
    }
}

#if INFLATE_BMI2
using Entries8 = std::uint32_t __attribute__((vector_size(32)));
using Ints8 = int __attribute__((vector_size(32)));

// The same eight entries a step, their next entries gathered. A step's
// entries read only entries below the step's (an index shifted right by at
// least one bit), which are still single, down to the last eight.
INFLATE_TARGET_WIDE void pairLiteralsWide(std::uint32_t* table, unsigned root) {
    const Entries8 offsets = {0, 1, 2, 3, 4, 5, 6, 7};
    unsigned i = 1u << root;
    for (; i >= 16; i -= 8) {
        Entries8 first;
        std::memcpy(&first, table + i - 8, sizeof first);
        const Entries8 length = first & 0xFF;
        const Entries8 index = (offsets + (i - 8)) >> (length & 31);
        const auto next = (Entries8)__builtin_ia32_gathersiv8si(Ints8{}, reinterpret_cast<const int*>(table),
                                                                (Ints8)index, Ints8{} - 1, 4);
        const Entries8 both = length + (next & 0xFF);
        const auto pair = (Entries8)((Ints8)(first & next) >> 31 & (Ints8)(both <= root));
        const Entries8 paired = (kLiteral | kPair) | (next & 0xFF00) << 8 | (first & 0xFF00) | both;
        const Entries8 entries = (paired & pair) | (first & ~pair);
        std::memcpy(table + i - 8, &entries, sizeof entries);
    }
    pairLiteralsFrom(table, root, i);
}
#endif

void pairLiterals(std::uint32_t* table, unsigned root) {
#if INFLATE_BMI2
    if (kWide) return pairLiteralsWide(table, root);
#endif
    pairLiteralsFrom(table, root, 1u << root);
}

// Streams of less input than this (when its size is known) decode their
// dynamic blocks without pairing literals. Pairing a table costs about as
// much as it saves on a thousand or two literals (eight entries a step with
// AVX2): it pays from about 2 KiB of literal-heavy input on (a photo-like
// thumbnail), not on an icon's few hundred bytes, mostly matches.
constexpr std::uint64_t kPairInput = 2 << 10;

}  // namespace

FixedTables::FixedTables() {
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

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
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
    // Pairing walks the whole root table: it pays on all but the shortest
    // streams.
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
//
// The bit buffer is held in locals (kept in memory, each symbol's lookup
// would wait on the last one's store), and every symbol goes the same way,
// without a branch on its kind: a symbol is a value repeated, once for a
// length, and the first 32 repeats are stored whatever the count (lengths_
// has room for them past the last length; the next symbol stores over those
// too many).
bool Inflater::readLengths(const std::uint32_t* table, unsigned count) {
    std::uint64_t bits = bits_;
    unsigned held = count_;
    const Byte* in = in_;
    const Byte* end = end_;
    unsigned have = 0;
    unsigned previous = 16;  // no length yet: a repeat of it is refused
    // One symbol and its extra bits (14 bits at most); false for one refused.
    const auto symbol = [&] {
        const std::uint32_t entry = table[bits & ((1u << kLengthsRoot) - 1)];
        const unsigned drop = entry & 0xFF;
        if (drop > held) return false;
        const unsigned repeat =
            (entry >> 20 & 15) + (static_cast<unsigned>(bits >> (entry >> 8 & 15)) & entry >> 24);
        bits >>= drop;
        held -= drop;
        const unsigned value = (entry >> 16 & 15) | (previous & (0u - (entry >> 12 & 1)));
        if (value > 15 || have + repeat > count) return false;
        const std::uint64_t eight = value * 0x0101010101010101u;
        std::uint8_t* const to = lengths_ + have;
        for (unsigned at = 0; at < 32; at += 8) std::memcpy(to + at, &eight, 8);
        if (repeat > 32) std::memset(to + 32, static_cast<int>(value), repeat - 32);
        previous = value;
        have += repeat;
        return true;
    };
    while (have < count) {
        if (end - in >= 8) {
            topUp(bits, held, in);  // 56 bits or more: four symbols
            for (unsigned k = 0; k < 4 && have < count; ++k)
                if (!symbol()) return false;
            continue;
        }
        if (held < 14) {
            bits_ = bits, count_ = held, in_ = in;
            refill();
            bits = bits_, held = count_, in = in_, end = end_;
        }
        if (!symbol()) return false;
    }
    bits_ = bits, count_ = held, in_ = in;
    return true;
}

}  // namespace simg::core::fastinflate

#endif  // !SIMPLEIMAGE_ZLIB_INFLATE
