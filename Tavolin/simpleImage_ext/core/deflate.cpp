// Deflation that takes every decision zlib 1.2.13 takes at its default level,
// so that its stream is byte for byte the one zlib writes for the same input.
//
// What has to agree, and where it is done here:
// - Matching (longestMatch, deflateInput): a rolling hash of three bytes
//   heads chains of earlier positions; a search walks at most 128 links (32
//   once the match to beat reaches 8 bytes) and stops at a match of 128 bytes
//   or the bytes left; a match found at one position is kept back one step
//   and given up for a longer one at the next (the lazy rule) as long as it
//   is under 16 bytes; a 3-byte match more than 4096 bytes back is not used.
//   Positions inside an emitted match enter the chains, except the last ones
//   within 3 bytes of the input's end.
// - The buffer (fillWindow): two windows of 32 KiB filled as far as they go,
//   the upper half moved down once the position reaches 32 KiB + 32506, the
//   chains rebased with it. A search compares bytes up to 258 past its
//   position, past the input's end too, and cuts a match to the bytes left
//   only afterwards. The bytes there are zeros where the buffer was never
//   written and leftovers of earlier data after a slide, as in zlib's buffer
//   (the search stops at the first match reaching the end, so they do not
//   change the choice as far as we can see, but they are kept the same).
// - Blocks (emitBlock): a block ends after 16383 symbols or at the input's
//   end; it is written stored, with the fixed codes or with codes of its own,
//   whichever zlib's size estimates pick, the stored form only while the
//   block's bytes are still in the buffer.
// - Codes (buildTree and its helpers): Huffman trees built on a heap that
//   breaks ties of weight by subtree depth, lengths limited to 15 (7 for the
//   code length code) by zlib's way of moving leaves, code lengths sent with
//   the same runs and repeats.
#include "deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace simg::core {
namespace {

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
// Level 6.
constexpr unsigned kGoodLength = 8;
constexpr unsigned kMaxLazy = 16;
constexpr unsigned kNiceLength = 128;
constexpr unsigned kMaxChain = 128;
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

unsigned reverseBits(unsigned code, int length) {
    unsigned reversed = 0;
    for (int i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// Canonical codes for the lengths of symbols 0..maxSymbol, given how many
// codes there are of each length; stored bit-reversed, first bit lowest, as
// they are sent.
void assignCodes(const std::uint16_t* lengths, std::uint16_t* codes, int maxSymbol,
                 const std::uint16_t* count) {
    std::uint16_t next[kMaxBits + 1] = {};
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n <= maxSymbol; ++n) {
        const int length = lengths[n];
        if (length == 0) continue;
        codes[n] = static_cast<std::uint16_t>(reverseBits(next[length]++, length));
    }
}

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

    CodeTables() {
        int length = 0;
        for (int code = 0; code < kLengthCodes - 1; ++code) {
            lengthBase[code] = static_cast<std::uint16_t>(length);
            for (int i = 0; i < (1 << kLengthExtra[code]); ++i)
                lengthCode[length++] = static_cast<std::uint8_t>(code);
        }
        // 258 has a code of its own; 257 keeps the last code with extra bits.
        lengthBase[kLengthCodes - 1] = kMaxMatch - kMinMatch;
        lengthCode[kMaxMatch - kMinMatch] = kLengthCodes - 1;
        unsigned distance = 0;
        for (int code = 0; code < kDistCodes; ++code) {
            distBase[code] = static_cast<std::uint16_t>(distance);
            for (unsigned i = 0; i < (1u << kDistExtra[code]); ++i)
                distCode[distance++] = static_cast<std::uint8_t>(code);
        }
        std::uint16_t count[kMaxBits + 1] = {};
        for (int n = 0; n < kFixedLitLenCodes; ++n) {
            fixedLitLen[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
            ++count[fixedLitLen[n]];
        }
        assignCodes(fixedLitLen, fixedLitCode, kFixedLitLenCodes - 1, count);
        for (int n = 0; n < kDistCodes; ++n) {
            fixedDistLen[n] = 5;
            fixedDistCode[n] = static_cast<std::uint16_t>(reverseBits(static_cast<unsigned>(n), 5));
        }
    }
};

const CodeTables& tables() {
    static const CodeTables built;
    return built;
}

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

// Adler-32 of data, continued from `adler` (1 to start).
std::uint32_t adler32(ByteSpan data, std::uint32_t adler) {
    constexpr std::uint32_t kBase = 65521;
    constexpr std::size_t kRun = 5552;  // bytes summed before the sums could overflow
    std::uint32_t a = adler & 0xffff, b = adler >> 16;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t end = std::min(data.size(), at + kRun);
        for (; at < end; ++at) {
            a += data[at];
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
    return (b << 16) | a;
}

class ExactDeflate {
public:
    ExactDeflate(DeflateInput& input, Bytes* out) : input_(input), out_(out) {}

    // Writes the whole stream; false when memory ran short.
    bool run();

private:
    // ---- matching ----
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
    bool deflateInput();

    // ---- symbols and blocks ----
    bool tallyLiteral(Byte value) {
        symbolDistance_[symbols_] = 0;
        symbolValue_[symbols_] = value;
        ++symbols_;
        ++lit_.weight[value];
        return symbols_ == kBlockSymbols;
    }
    bool tallyMatch(unsigned distance, unsigned lengthLess3) {
        symbolDistance_[symbols_] = static_cast<std::uint16_t>(distance);
        symbolValue_[symbols_] = static_cast<std::uint8_t>(lengthLess3);
        ++symbols_;
        ++lit_.weight[tables().lengthCode[lengthLess3] + kLiterals + 1];
        ++dist_.weight[tables().distCode[distance - 1]];
        return symbols_ == kBlockSymbols;
    }
    bool endBlock(bool last);
    bool emitBlock(const Byte* stored, std::uint64_t storedLength, bool last);
    void startBlock();

    // ---- Huffman codes ----
    void buildTree(Tree& tree, const Alphabet& alphabet);
    void siftDown(const Tree& tree, int at);
    void assignLengths(Tree& tree, const Alphabet& alphabet);
    void countRuns(Tree& tree, int maxCode);
    void sendRuns(const Tree& tree, int maxCode);
    int buildCodeLengthTree();
    void sendSymbols(const std::uint16_t* litCode, const std::uint16_t* litLength,
                     const std::uint16_t* distCode, const std::uint16_t* distLength);

    // ---- output ----
    bool room(std::size_t bytes);
    void put(unsigned value, unsigned count) {
        bits_ |= static_cast<std::uint64_t>(value) << bitCount_;
        bitCount_ += count;
        if (bitCount_ >= 32) {
            for (int i = 0; i < 4; ++i) at_[i] = static_cast<Byte>(bits_ >> (8 * i));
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

    // Whether input is left, pulling the next piece when the last one is used up.
    bool inputLeft() {
        while (piece_.empty() && !ended_) {
            piece_ = input_.next();
            ended_ = piece_.empty();
            adler_ = adler32(piece_, adler_);
        }
        return !piece_.empty();
    }

    // Input not yet in the buffer: the rest of the current piece, then the
    // pieces still to come.
    DeflateInput& input_;
    ByteSpan piece_;
    bool ended_ = false;
    std::uint32_t adler_ = 1;  // of the input pulled so far

    // Starts as zeros: zlib zeroes the 258 bytes past the data before a
    // search can read them, and only bytes never written before.
    Byte window_[kBuffer] = {};
    std::uint16_t prev_[kWindow] = {};  // the previous position of the same hash
    std::uint16_t head_[kHashMask + 1] = {};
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

    std::uint16_t symbolDistance_[kBlockSymbols + 1];  // 0 for a literal
    std::uint8_t symbolValue_[kBlockSymbols + 1];      // the literal, or the match length - 3
    unsigned symbols_ = 0;

    Tree lit_{};
    Tree dist_{};
    Tree codeLen_{};
    int heap_[kNodes];  // 1-based heap of symbols by weight; its tail holds the nodes taken out
    int heapLength_ = 0;
    int heapTaken_ = 0;  // heap_[heapTaken_..] lists nodes taken out, root first
    std::uint8_t depth_[kNodes];
    std::uint16_t lengthCount_[kMaxBits + 1];
    std::uint64_t optimalBits_ = 0;  // the block with its own codes
    std::uint64_t fixedBits_ = 0;    // the block with the fixed codes

    Bytes* out_;
    Byte* at_ = nullptr;
    std::uint64_t bits_ = 0;
    unsigned bitCount_ = 0;
};

// ---- matching ----

void ExactDeflate::slideChains() {
    for (auto& entry : head_) entry = static_cast<std::uint16_t>(entry >= kWindow ? entry - kWindow : 0);
    for (auto& entry : prev_) entry = static_cast<std::uint16_t>(entry >= kWindow ? entry - kWindow : 0);
}

void ExactDeflate::fillWindow() {
    do {
        unsigned free = kBuffer - lookahead_ - position_;
        if (position_ >= kWindow + kMaxDistance) {
            // Only the bytes in the upper half that hold data move down;
            // what lies past them stays as it was.
            std::memcpy(window_, window_ + kWindow, kWindow - free);
            matchStart_ -= kWindow;
            position_ -= kWindow;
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

// The longest match for the position among the chain from `candidate` on,
// if longer than prevLength_ (else prevLength_); sets matchStart_ when found.
unsigned ExactDeflate::longestMatch(unsigned candidate) {
    unsigned chain = kMaxChain;
    const Byte* scan = window_ + position_;
    unsigned best = prevLength_;
    const unsigned limit = position_ > kMaxDistance ? position_ - kMaxDistance : 0;
    Byte bestEndLast = scan[best - 1];
    Byte bestEnd = scan[best];
    if (prevLength_ >= kGoodLength) chain >>= 2;
    const unsigned nice = std::min(kNiceLength, lookahead_);
    do {
        const Byte* match = window_ + candidate;
        // Only a candidate that matches one byte past the best so far can
        // beat it; byte 2 is implied by the hash once bytes 0 and 1 agree.
        if (match[best] != bestEnd || match[best - 1] != bestEndLast || match[0] != scan[0] ||
            match[1] != scan[1])
            continue;
        const unsigned length = matchLength(scan, match);
        if (length > best) {
            matchStart_ = candidate;
            best = length;
            if (length >= nice) break;
            bestEndLast = scan[best - 1];
            bestEnd = scan[best];
        }
    } while ((candidate = prev_[candidate & kWindowMask]) > limit && --chain != 0);
    return std::min(best, lookahead_);
}

// Deflates the whole input with lazy matching, ending with the last block.
bool ExactDeflate::deflateInput() {
    for (;;) {
        if (lookahead_ < kMinLookahead) {
            fillWindow();
            if (lookahead_ == 0) break;
        }
        unsigned chainHead = 0;
        if (lookahead_ >= kMinMatch) chainHead = insert(position_);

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
            const bool full = tallyMatch(position_ - 1 - prevMatch_, prevLength_ - kMinMatch);
            // The previous position and this one are in the chains already.
            lookahead_ -= prevLength_ - 1;
            for (unsigned rest = prevLength_ - 2; rest > 0; --rest) {
                if (++position_ <= lastHashed) insert(position_);
            }
            pendingLiteral_ = false;
            matchLength_ = kMinMatch - 1;
            ++position_;
            if (full && !endBlock(false)) return false;
        } else if (pendingLiteral_) {
            // The byte before is a literal (or its match gives way to a longer one).
            if (tallyLiteral(window_[position_ - 1]) && !endBlock(false)) return false;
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
        tallyLiteral(window_[position_ - 1]);
        pendingLiteral_ = false;
    }
    unhashed_ = std::min(position_, kMinMatch - 1);
    return endBlock(true);
}

// ---- blocks ----

bool ExactDeflate::endBlock(bool last) {
    // The stored form needs the block's bytes, gone once slid out of the buffer.
    const Byte* stored = blockStart_ >= 0 ? window_ + blockStart_ : nullptr;
    const auto length = static_cast<std::uint64_t>(static_cast<long>(position_) - blockStart_);
    if (!emitBlock(stored, length, last)) return false;
    blockStart_ = position_;
    return true;
}

void ExactDeflate::startBlock() {
    std::fill(std::begin(lit_.weight), std::begin(lit_.weight) + kLitLenCodes, 0);
    std::fill(std::begin(dist_.weight), std::begin(dist_.weight) + kDistCodes, 0);
    std::fill(std::begin(codeLen_.weight), std::begin(codeLen_.weight) + kCodeLenCodes, 0);
    lit_.weight[kEndOfBlock] = 1;
    optimalBits_ = fixedBits_ = 0;
    symbols_ = 0;
}

bool ExactDeflate::emitBlock(const Byte* stored, std::uint64_t storedLength, bool last) {
    const CodeTables& t = tables();
    const Alphabet litAlphabet{kLitLenCodes, kLengthExtra, kLiterals + 1, kMaxBits, t.fixedLitLen};
    const Alphabet distAlphabet{kDistCodes, kDistExtra, 0, kMaxBits, t.fixedDistLen};
    buildTree(lit_, litAlphabet);
    buildTree(dist_, distAlphabet);
    const int lastCodeLen = buildCodeLengthTree();

    // Sizes in bytes with the 3-bit block header, rounded up.
    std::uint64_t chosenBytes = (optimalBits_ + 3 + 7) >> 3;
    const std::uint64_t fixedBytes = (fixedBits_ + 3 + 7) >> 3;
    if (fixedBytes <= chosenBytes) chosenBytes = fixedBytes;

    // Worst case of a coded block: 48 bits a symbol, and the code lengths.
    if (!room((stored ? storedLength : 0) + 6 * static_cast<std::size_t>(symbols_) + 1024)) return false;
    const unsigned lastBit = last ? 1 : 0;
    if (stored && storedLength + 4 <= chosenBytes) {
        put(lastBit, 3);
        alignToByte();
        const auto length = static_cast<unsigned>(storedLength);
        putByte(static_cast<Byte>(length));
        putByte(static_cast<Byte>(length >> 8));
        putByte(static_cast<Byte>(~length));
        putByte(static_cast<Byte>(~length >> 8));
        std::memcpy(at_, stored, storedLength);
        at_ += storedLength;
    } else if (fixedBytes == chosenBytes) {
        put((1u << 1) + lastBit, 3);
        sendSymbols(t.fixedLitCode, t.fixedLitLen, t.fixedDistCode, t.fixedDistLen);
    } else {
        put((2u << 1) + lastBit, 3);
        const int litCodes = lit_.maxCode + 1;
        const int distCodes = dist_.maxCode + 1;
        put(static_cast<unsigned>(litCodes - 257), 5);
        put(static_cast<unsigned>(distCodes - 1), 5);
        put(static_cast<unsigned>(lastCodeLen + 1 - 4), 4);
        for (int rank = 0; rank <= lastCodeLen; ++rank) put(codeLen_.length[kCodeLenOrder[rank]], 3);
        sendRuns(lit_, litCodes - 1);
        sendRuns(dist_, distCodes - 1);
        sendSymbols(lit_.code, lit_.length, dist_.code, dist_.length);
    }
    startBlock();
    if (last) alignToByte();
    return true;
}

void ExactDeflate::sendSymbols(const std::uint16_t* litCode, const std::uint16_t* litLength,
                               const std::uint16_t* distCode, const std::uint16_t* distLength) {
    const CodeTables& t = tables();
    for (unsigned i = 0; i < symbols_; ++i) {
        const unsigned distance = symbolDistance_[i];
        const unsigned value = symbolValue_[i];
        if (distance == 0) {
            put(litCode[value], litLength[value]);
            continue;
        }
        const unsigned lengthCode = t.lengthCode[value];
        put(litCode[lengthCode + kLiterals + 1], litLength[lengthCode + kLiterals + 1]);
        if (kLengthExtra[lengthCode]) put(value - t.lengthBase[lengthCode], kLengthExtra[lengthCode]);
        const unsigned code = t.distCode[distance - 1];
        put(distCode[code], distLength[code]);
        if (kDistExtra[code]) put(distance - 1 - t.distBase[code], kDistExtra[code]);
    }
    put(litCode[kEndOfBlock], litLength[kEndOfBlock]);
}

// ---- Huffman codes ----

// Lighter first; of equal weights, the shallower subtree first.
bool lighter(const Tree& tree, const std::uint8_t* depth, int n, int m) {
    return tree.weight[n] < tree.weight[m] || (tree.weight[n] == tree.weight[m] && depth[n] <= depth[m]);
}

void ExactDeflate::siftDown(const Tree& tree, int at) {
    const int node = heap_[at];
    int child = at << 1;
    while (child <= heapLength_) {
        if (child < heapLength_ && lighter(tree, depth_, heap_[child + 1], heap_[child])) ++child;
        if (lighter(tree, depth_, node, heap_[child])) break;
        heap_[at] = heap_[child];
        at = child;
        child <<= 1;
    }
    heap_[at] = node;
}

void ExactDeflate::buildTree(Tree& tree, const Alphabet& alphabet) {
    int maxCode = -1;
    heapLength_ = 0;
    heapTaken_ = kNodes;
    for (int n = 0; n < alphabet.symbols; ++n) {
        if (tree.weight[n] != 0) {
            heap_[++heapLength_] = maxCode = n;
            depth_[n] = 0;
        } else {
            tree.length[n] = 0;
        }
    }
    // A code needs two symbols at least: unused low ones are added with
    // weight 1, their bits taken back out of the estimates.
    while (heapLength_ < 2) {
        const int node = heap_[++heapLength_] = maxCode < 2 ? ++maxCode : 0;
        tree.weight[node] = 1;
        depth_[node] = 0;
        --optimalBits_;
        if (alphabet.fixedLengths) fixedBits_ -= alphabet.fixedLengths[node];
    }
    tree.maxCode = maxCode;

    for (int at = heapLength_ / 2; at >= 1; --at) siftDown(tree, at);
    int node = alphabet.symbols;
    do {
        // The two lightest become the children of a new node.
        const int first = heap_[1];
        heap_[1] = heap_[heapLength_--];
        siftDown(tree, 1);
        const int second = heap_[1];
        heap_[--heapTaken_] = first;
        heap_[--heapTaken_] = second;
        tree.weight[node] = static_cast<std::uint16_t>(tree.weight[first] + tree.weight[second]);
        depth_[node] = static_cast<std::uint8_t>(std::max(depth_[first], depth_[second]) + 1);
        tree.parent[first] = tree.parent[second] = static_cast<std::uint16_t>(node);
        heap_[1] = node++;
        siftDown(tree, 1);
    } while (heapLength_ >= 2);
    heap_[--heapTaken_] = heap_[1];

    assignLengths(tree, alphabet);
    assignCodes(tree.length, tree.code, maxCode, lengthCount_);
}

// Lengths from the depths in the tree, limited to the alphabet's maximum, and
// the block's size under these codes and under the fixed ones.
void ExactDeflate::assignLengths(Tree& tree, const Alphabet& alphabet) {
    std::fill(std::begin(lengthCount_), std::end(lengthCount_), 0);
    tree.length[heap_[heapTaken_]] = 0;  // the root
    int tooLong = 0;
    int at = heapTaken_ + 1;
    for (; at < kNodes; ++at) {
        const int n = heap_[at];
        int bits = tree.length[tree.parent[n]] + 1;
        if (bits > alphabet.maxLength) {
            bits = alphabet.maxLength;
            ++tooLong;
        }
        tree.length[n] = static_cast<std::uint16_t>(bits);
        if (n > tree.maxCode) continue;  // an inner node
        ++lengthCount_[bits];
        const int extra = n >= alphabet.extraFrom ? alphabet.extra[n - alphabet.extraFrom] : 0;
        const std::uint64_t weight = tree.weight[n];
        optimalBits_ += weight * static_cast<unsigned>(bits + extra);
        if (alphabet.fixedLengths)
            fixedBits_ += weight * static_cast<unsigned>(alphabet.fixedLengths[n] + extra);
    }
    if (tooLong == 0) return;

    // Each step moves a leaf from the deepest level with room one level down,
    // where it and one clipped leaf become siblings; two clipped leaves find
    // their place per step.
    do {
        int bits = alphabet.maxLength - 1;
        while (lengthCount_[bits] == 0) --bits;
        --lengthCount_[bits];
        lengthCount_[bits + 1] += 2;
        --lengthCount_[alphabet.maxLength];
        tooLong -= 2;
    } while (tooLong > 0);

    // Then the lengths are dealt out again, longest to the lightest symbols
    // (the order the nodes left the heap in).
    for (int bits = alphabet.maxLength; bits != 0; --bits) {
        int count = lengthCount_[bits];
        while (count != 0) {
            const int n = heap_[--at];
            if (n > tree.maxCode) continue;
            if (tree.length[n] != bits) {
                optimalBits_ += (static_cast<std::uint64_t>(bits) - tree.length[n]) * tree.weight[n];
                tree.length[n] = static_cast<std::uint16_t>(bits);
            }
            --count;
        }
    }
}

// Counts the code length code symbols that sendRuns will send for the tree's
// lengths 0..maxCode: lengths alone, repeats of the last length, runs of zeros.
void ExactDeflate::countRuns(Tree& tree, int maxCode) {
    int previous = -1;
    int nextLength = tree.length[0];
    int count = 0;
    int maxCount = nextLength == 0 ? 138 : 7;
    int minCount = nextLength == 0 ? 3 : 4;
    tree.length[maxCode + 1] = 0xffff;  // ends the last run
    for (int n = 0; n <= maxCode; ++n) {
        const int current = nextLength;
        nextLength = tree.length[n + 1];
        if (++count < maxCount && current == nextLength) continue;
        if (count < minCount) {
            codeLen_.weight[current] = static_cast<std::uint16_t>(codeLen_.weight[current] + count);
        } else if (current != 0) {
            if (current != previous) ++codeLen_.weight[current];
            ++codeLen_.weight[kRepeatPrevious];
        } else if (count <= 10) {
            ++codeLen_.weight[kRepeatZeros];
        } else {
            ++codeLen_.weight[kRepeatManyZeros];
        }
        count = 0;
        previous = current;
        if (nextLength == 0) {
            maxCount = 138, minCount = 3;
        } else if (current == nextLength) {
            maxCount = 6, minCount = 3;
        } else {
            maxCount = 7, minCount = 4;
        }
    }
}

void ExactDeflate::sendRuns(const Tree& tree, int maxCode) {
    auto send = [this](int symbol) { put(codeLen_.code[symbol], codeLen_.length[symbol]); };
    int previous = -1;
    int nextLength = tree.length[0];
    int count = 0;
    int maxCount = nextLength == 0 ? 138 : 7;
    int minCount = nextLength == 0 ? 3 : 4;
    // tree.length[maxCode + 1] still ends the last run, from countRuns.
    for (int n = 0; n <= maxCode; ++n) {
        const int current = nextLength;
        nextLength = tree.length[n + 1];
        if (++count < maxCount && current == nextLength) continue;
        if (count < minCount) {
            do send(current);
            while (--count != 0);
        } else if (current != 0) {
            if (current != previous) {
                send(current);
                --count;
            }
            send(kRepeatPrevious);
            put(static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            send(kRepeatZeros);
            put(static_cast<unsigned>(count - 3), 3);
        } else {
            send(kRepeatManyZeros);
            put(static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        previous = current;
        if (nextLength == 0) {
            maxCount = 138, minCount = 3;
        } else if (current == nextLength) {
            maxCount = 6, minCount = 3;
        } else {
            maxCount = 7, minCount = 4;
        }
    }
}

// Builds the code length code; gives the last rank (in the sending order) with
// a nonzero length, at least 3, and adds the header's bits to the estimate.
int ExactDeflate::buildCodeLengthTree() {
    countRuns(lit_, lit_.maxCode);
    countRuns(dist_, dist_.maxCode);
    const Alphabet alphabet{kCodeLenCodes, kCodeLenExtra, 0, kMaxCodeLenBits, nullptr};
    buildTree(codeLen_, alphabet);
    int last = kCodeLenCodes - 1;
    for (; last >= 3; --last) {
        if (codeLen_.length[kCodeLenOrder[last]] != 0) break;
    }
    optimalBits_ += 3 * (static_cast<std::uint64_t>(last) + 1) + 5 + 5 + 4;
    return last;
}

// ---- output ----

bool ExactDeflate::room(std::size_t bytes) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_->data());
    if (!out_->resize(used)) return false;
    // Eight bytes of slack for the bit buffer's 4-byte stores.
    if (!out_->reserve(used + bytes + 8)) return false;
    at_ = out_->data() + used;
    return true;
}

bool ExactDeflate::run() {
    const std::size_t base = out_->size();
    if (!out_->reserve(base + 64)) return false;
    at_ = out_->data() + base;
    // The header: deflate with a 32 KiB window, level flags for the default.
    putByte(0x78);
    putByte(0x9c);
    startBlock();
    if (!deflateInput()) return false;
    if (!room(4)) return false;
    for (int shift = 24; shift >= 0; shift -= 8) putByte(static_cast<Byte>(adler_ >> shift));
    return out_->resize(static_cast<std::size_t>(at_ - out_->data()));
}

}  // namespace

Outcome deflateExact(DeflateInput& input, Bytes* out) {
    std::unique_ptr<ExactDeflate> deflater(new (std::nothrow) ExactDeflate(input, out));
    if (!deflater || !deflater->run()) return fail(Status::DeflateNoMemory);
    return {};
}

Outcome deflateExact(ByteSpan input, Bytes* out) {
    struct Whole final : DeflateInput {
        ByteSpan rest;
        ByteSpan next() override { return std::exchange(rest, {}); }
    } whole;
    whole.rest = input;
    return deflateExact(whole, out);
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
