// Deflate blocks as zlib 1.2.13 writes them at its default level, from the
// symbols a parse of the input gives: a block ends after 16383 symbols or at
// the input's end; it is written stored, with the fixed codes or with codes
// of its own, whichever zlib's size estimates pick, the stored form only
// while the block's bytes are still in the buffer. The codes are Huffman
// trees built on a heap that breaks ties of weight by subtree depth, lengths
// limited to 15 (7 for the code length code) by zlib's way of moving leaves,
// code lengths sent with the same runs and repeats.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytes.hpp"
#include "zstream.hpp"

namespace simg::core::exactdeflate {

// Geometry of a 15-bit window and memory level 8.
constexpr unsigned kWindow = 1u << 15;
constexpr unsigned kWindowMask = kWindow - 1;
constexpr unsigned kBuffer = 2 * kWindow;  // the buffer holds two windows
constexpr unsigned kHashBits = 15;
constexpr unsigned kHashMask = (1u << kHashBits) - 1;
constexpr unsigned kHashShift = 5;  // after three shifts a byte has left the hash
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
// Bytes kept ahead of the position while input remains: a longest match and
// the three bytes hashed after it.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDistance = kWindow - kMinLookahead;
constexpr unsigned kTooFar = 4096;  // a 3-byte match farther back than this is not worth it
// A block holds at most this many symbols (a symbol buffer of 16384, one
// short of full).
constexpr unsigned kBlockSymbols = (1u << 14) - 1;

// Codes of RFC 1951.
constexpr int kLiterals = 256;
constexpr int kEndOfBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLitLenCodes = kLiterals + 1 + kLengthCodes;
constexpr int kFixedLitLenCodes = kLitLenCodes + 2;
constexpr int kDistCodes = 30;
constexpr int kCodeLenCodes = 19;
constexpr int kNodes = 2 * kLitLenCodes + 1;  // leaves and inner nodes of the largest tree
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLenBits = 7;
constexpr int kRepeatPrevious = 16;   // 3 to 6 more of the last length
constexpr int kRepeatZeros = 17;      // 3 to 10 zeros
constexpr int kRepeatManyZeros = 18;  // 11 to 138 zeros

constexpr int kLengthExtra[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistExtra[kDistCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kCodeLenExtra[kCodeLenCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order code length code lengths are sent in.
constexpr int kCodeLenOrder[kCodeLenCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Symbol tables worked out once.
struct CodeTables {
    std::uint8_t lengthCode[256];  // match length - 3 -> length code - 257
    std::uint16_t lengthBase[kLengthCodes];
    std::uint8_t distCode[kWindow];  // distance - 1 -> distance code
    std::uint16_t distBase[kDistCodes];
    std::uint16_t fixedLitLen[kFixedLitLenCodes];
    std::uint16_t fixedLitCode[kFixedLitLenCodes];
    std::uint16_t fixedDistLen[kDistCodes];
    std::uint16_t fixedDistCode[kDistCodes];

    CodeTables();
};

const CodeTables& tables();

// One of the three alphabets: its size, its extra bits, its length limit and
// its lengths under the fixed codes (none for the code length code).
struct Alphabet {
    int symbols;
    const int* extra;
    int extraFrom;  // the first symbol with extra bits
    int maxLength;
    const std::uint16_t* fixedLengths;
};

// A tree under construction: weights, then lengths and codes. Entries past
// the alphabet are its inner nodes.
struct Tree {
    std::uint16_t weight[kNodes];
    std::uint16_t parent[kNodes];
    std::uint16_t length[kNodes];
    std::uint16_t code[kNodes];
    int maxCode = 0;  // the largest symbol with a code
};

// Stores eight bytes as eight 16-bit values.
inline void widen8(const Byte* from, std::uint16_t* to) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
    for (int k = 0; k < 8; ++k) to[k] = from[k];
#endif
}

// Collects a block's symbols and writes blocks, bit by bit, into *out.
class BlockWriter {
public:
    explicit BlockWriter(Bytes* out) : out_(out) {}

    // Writes the zlib header; false when memory ran short.
    bool begin();
    // Tallies a symbol; true when the block is full.
    bool tallyLiteral(Byte value) {
        symbolDistance_[symbols_] = 0;
        symbolValue_[symbols_] = value;
        ++symbols_;
        ++lit_.weight[value];
        return symbols_ == kBlockSymbols;
    }
    // Tallies `count` literals, no more than symbolsLeft(); true when the
    // block is full. Reads up to 7 bytes past them. A step of a parse taken
    // over tallies the few literals before its match here, so the count
    // changes from call to call: the symbols are stored eight at a time and
    // the first four counted without a branch on the count (those past it
    // adding 0), which leaves a branch only for longer runs.
    bool tallyLiterals(const Byte* values, unsigned count) {
        std::uint16_t* const distance = symbolDistance_ + symbols_;
        std::uint16_t* const value = symbolValue_ + symbols_;
        for (unsigned i = 0;; i += 8) {
            widen8(values + i, value + i);
            std::memset(distance + i, 0, 8 * sizeof *distance);
            if (i + 8 >= count) break;
        }
        lit_.weight[values[0]] += count > 0;
        lit_.weight[values[1]] += count > 1;
        lit_.weight[values[2]] += count > 2;
        lit_.weight[values[3]] += count > 3;
        for (unsigned k = 4; k < count; ++k) ++lit_.weight[values[k]];
        symbols_ += count;
        return symbols_ == kBlockSymbols;
    }
    unsigned symbolsLeft() const { return kBlockSymbols - symbols_; }
    bool tallyMatch(unsigned distance, unsigned lengthLess3) {
        symbolDistance_[symbols_] = static_cast<std::uint16_t>(distance);
        symbolValue_[symbols_] = static_cast<std::uint16_t>(lengthLess3);
        ++symbols_;
        ++lit_.weight[tables_.lengthCode[lengthLess3] + kLiterals + 1];
        ++dist_.weight[tables_.distCode[distance - 1]];
        return symbols_ == kBlockSymbols;
    }
    // Writes the block of the symbols tallied; `stored` (null when they are
    // no longer at hand) holds its storedLength bytes. False when memory ran
    // short.
    bool emitBlock(const Byte* stored, std::uint64_t storedLength, bool last);
    // Writes the Adler-32 trailer and gives *out its final size.
    bool finish(std::uint32_t adler);

private:
    void startBlock();
    void buildTree(Tree& tree, const Alphabet& alphabet);
    void siftDown(int at);
    void assignLengths(Tree& tree, const Alphabet& alphabet);
    void countRuns(Tree& tree, int maxCode);
    void sendRuns(Tree& tree, int maxCode);
    int buildCodeLengthTree();
    void sendSymbols(const std::uint16_t* litCode, const std::uint16_t* litLength,
                     const std::uint16_t* distCode, const std::uint16_t* distLength);

    bool room(std::size_t bytes);
    // Appends `count` bits (at most 32), first bit lowest.
    void put(unsigned value, unsigned count) {
        bits_ |= static_cast<std::uint64_t>(value) << bitCount_;
        bitCount_ += count;
        if (bitCount_ >= 32) {
            const auto low = static_cast<std::uint32_t>(bits_);
            const Byte bytes[4] = {static_cast<Byte>(low), static_cast<Byte>(low >> 8),
                                   static_cast<Byte>(low >> 16), static_cast<Byte>(low >> 24)};
            std::memcpy(at_, bytes, 4);
            at_ += 4;
            bits_ >>= 32;
            bitCount_ -= 32;
        }
    }
    void putByte(Byte value) { *at_++ = value; }
    void alignToByte() {
        while (bitCount_ > 0) {
            putByte(static_cast<Byte>(bits_));
            bits_ >>= 8;
            bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
        }
        bits_ = 0;
    }

    const CodeTables& tables_ = tables();
    // Past the block's symbols, room for tallyLiterals' last eight.
    std::uint16_t symbolDistance_[kBlockSymbols + 8];  // 0 for a literal
    std::uint16_t symbolValue_[kBlockSymbols + 8];  // the literal, or the match length - 3 (not a char type:
                                                    // its stores need not be taken to change anything else)
    unsigned symbols_ = 0;

    Tree lit_{};
    Tree dist_{};
    Tree codeLen_{};
    int heap_[kNodes];  // 1-based heap of symbols by weight; its tail holds the nodes taken out
    int heapLength_ = 0;
    int heapTaken_ = 0;           // heap_[heapTaken_..] lists nodes taken out, root first
    std::uint32_t rank_[kNodes];  // weight << 8 | depth of the subtree
    std::uint16_t lengthCount_[kMaxBits + 1];
    std::uint64_t optimalBits_ = 0;  // the block with its own codes
    std::uint64_t fixedBits_ = 0;    // the block with the fixed codes

    Bytes* out_;
    Byte* at_ = nullptr;
    std::uint64_t bits_ = 0;
    unsigned bitCount_ = 0;
};

}  // namespace simg::core::exactdeflate
