// What the fast inflater's files share: the switches for its vector code,
// the format of a code table entry, the fixed codes' tables, and the Inflater
// itself. inflate_fast.cpp decodes (the zlib wrapper, the blocks, the fast
// loop), inflate_tables.cpp builds the code tables (the fixed codes' once, a
// dynamic block's from its header), inflate_copy.hpp copies matches.
#pragma once

#include "inflate_fast.hpp"

#if !SIMPLEIMAGE_ZLIB_INFLATE

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(INFLATE_NO_SIMD)
#define INFLATE_SSE2 1
#include <emmintrin.h>
#else
#define INFLATE_SSE2 0
#endif

// The wide loop's match copy also uses SSE2's loads and stores.
#if INFLATE_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define INFLATE_BMI2 1
#define INFLATE_TARGET_WIDE __attribute__((target("bmi2,avx2")))
#else
#define INFLATE_BMI2 0
#endif

namespace simg::core::fastinflate {

#if INFLATE_BMI2
// Whether this processor has BMI2 and AVX2 (checked once, at load).
extern const bool kWide;
#endif

// ---- bits ----

// Eight bytes as a little-endian number.
inline std::uint64_t load64(const Byte* p) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

// Tops a bit buffer of `count` bits up to 56-63 with one load of the eight
// bytes at `in`, which must be readable. The buffer's bits above `count` are
// zero or the bytes from `in` on, and stay so: a top-up changes no bit
// already looked at.
__attribute__((always_inline)) inline void topUp(std::uint64_t& bits, unsigned& count, const Byte*& in) {
    bits |= load64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
}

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

// The fixed codes' tables, built once.
struct FixedTables {
    std::uint32_t lit[kLitSize];
    std::uint32_t dist[kDistSize];

    FixedTables();
};

const FixedTables& fixedTables();

// ---- the inflater ----

// Input read between two questions to the sink whether to stop, besides one
// after each chunk delivered: blocks that inflate to little are many per chunk.
constexpr std::uint64_t kPollInput = 256 << 10;

// Output the fast loop writes before it returns to have it checked (summed
// into the Adler-32) while it is still in the first-level cache.
constexpr std::size_t kCheckSpan = 16 << 10;

// Why the decoding of a block's symbols stopped.
enum class Stop { More, EndOfBlock, Unsure };

class Inflater {
public:
    Inflater(InflateInput& input, InflateSink& sink) : input_(input), sink_(sink) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        sink_.settle();
        std::free(buffer_);
        for (Byte* buffer : others_) std::free(buffer);
        std::free(litTable_);
    }

    FastInflate run();
    std::int64_t delivered() const { return delivered_; }
    // Whether the sink asked to stop.
    bool stopped() const { return stopped_; }
    // Where zlib can take up the stream, and the bytes before that place.
    const InflatePoint& resumePoint() const { return mark_; }
    // Into *window (emptied first); false when memory ran short.
    bool copyWindow(Bytes* window) const;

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
    void check();
    void deliver();
    bool slide();
    bool makeOthers();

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
    Byte* checked_ = nullptr;  // the bytes before it are in adler_
    Byte* limit_ = nullptr;    // the output limit (the fast loop's, or kCheckSpan past checked_)
    std::size_t full_ = 0;     // the window and a chunk: where limit_ lies once the buffer is whole
    // While the sink works later: the buffers written after buffer_, in turn,
    // the next first.
    Byte* others_[kTurnBuffers - 1] = {};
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
    std::uint8_t lengths_[286 + 30 + 32];  // room for readLengths' stores past the last
    // The code lengths and counts (literal/length count << 8 | distance
    // count) litTable_ and distTable_ were built from; 0 while they hold none.
    unsigned builtCounts_ = 0;
    std::uint8_t builtLengths_[286 + 30];
};

}  // namespace simg::core::fastinflate

#endif  // !SIMPLEIMAGE_ZLIB_INFLATE
