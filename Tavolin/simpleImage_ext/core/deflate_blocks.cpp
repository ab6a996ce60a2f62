#include "deflate_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace simg::core::exactdeflate {
namespace {

// Stores the value's eight bytes, lowest first.
void storeLittle64(Byte* at, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    std::memcpy(at, &value, 8);
}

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

}  // namespace

CodeTables::CodeTables() {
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

const CodeTables& tables() {
    static const CodeTables built;
    return built;
}

bool BlockWriter::begin() {
    if (!out_->reserve(out_->size() + 64)) return false;
    at_ = out_->data() + out_->size();
    // The header: deflate with a 32 KiB window, level flags for the default.
    putByte(0x78);
    putByte(0x9c);
    startBlock();
    return true;
}

bool BlockWriter::finish(std::uint32_t adler) {
    if (!room(4)) return false;
    for (int shift = 24; shift >= 0; shift -= 8) putByte(static_cast<Byte>(adler >> shift));
    return out_->resize(static_cast<std::size_t>(at_ - out_->data()));
}

void BlockWriter::startBlock() {
    std::fill(std::begin(lit_.weight), std::begin(lit_.weight) + kLitLenCodes, 0);
    std::fill(std::begin(dist_.weight), std::begin(dist_.weight) + kDistCodes, 0);
    std::fill(std::begin(codeLen_.weight), std::begin(codeLen_.weight) + kCodeLenCodes, 0);
    lit_.weight[kEndOfBlock] = 1;
    optimalBits_ = fixedBits_ = 0;
    symbols_ = 0;
}

bool BlockWriter::emitBlock(const Byte* stored, std::uint64_t storedLength, bool last) {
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

void BlockWriter::sendSymbols(const std::uint16_t* litCode, const std::uint16_t* litLength,
                              const std::uint16_t* distCode, const std::uint16_t* distLength) {
    const CodeTables& t = tables_;
    // Each symbol's first part from one table: a literal's code, or a
    // length's code with its extra bits (at most 20 bits).
    struct Bits {
        std::uint32_t value;
        std::uint32_t count;
    };
    Bits first[2 * 256];
    for (unsigned v = 0; v < 256; ++v) {
        first[v] = {litCode[v], litLength[v]};
        const unsigned lengthCode = t.lengthCode[v];
        const unsigned symbol = lengthCode + kLiterals + 1;
        // A length code the block does not use has no code (and the one past
        // the last used holds the end marker of the code length runs).
        const unsigned bits = litLength[symbol];
        first[256 + v] = bits <= kMaxBits ? Bits{litCode[symbol] | (v - t.lengthBase[lengthCode]) << bits,
                                                 static_cast<std::uint32_t>(bits + kLengthExtra[lengthCode])}
                                          : Bits{0, 0};
    }
    // Then a match's distance code with its extra bits (at most 28), by its
    // code; a literal takes one of the entries past them, which hold nothing.
    struct Tail {
        std::uint32_t code;
        std::uint32_t shift;  // the code's length, where the extra bits go
        std::uint32_t base;
        std::uint32_t count;
    };
    Tail tails[64] = {};
    for (unsigned code = 0; code < kDistCodes; ++code) {
        tails[code] = {distCode[code], distLength[code], t.distBase[code],
                       static_cast<std::uint32_t>(distLength[code] + kDistExtra[code])};
    }
    // A symbol's bits (at most 48), without a branch on its kind.
    const auto symbolBits = [&](unsigned i, std::uint64_t& value, unsigned& length) {
        const unsigned distance = symbolDistance_[i];
        const unsigned match = distance != 0;
        const Bits head = first[symbolValue_[i] | match << 8];
        const unsigned back = distance - match;  // distance - 1, 0 for a literal
        const Tail& tail = tails[t.distCode[back] | (match ^ 1) << 5];
        value = head.value | static_cast<std::uint64_t>(tail.code | (back - tail.base) << tail.shift)
                                 << head.count;
        length = head.count + tail.count;
    };
    // The bits of a symbol, or of two literals (at most 30), join the fewer
    // than 8 left over in a 64-bit buffer; all eight bytes are stored and
    // the whole ones kept.
    // room() leaves 6 bytes a symbol and 8 of slack, so the store fits.
    while (bitCount_ >= 8) {
        putByte(static_cast<Byte>(bits_));
        bits_ >>= 8;
        bitCount_ -= 8;
    }
    std::uint64_t bits = bits_;
    unsigned count = bitCount_;
    Byte* at = at_;
    const auto send = [&](std::uint64_t value, unsigned length) {
        bits |= value << count;
        count += length;
        storeLittle64(at, bits);
        at += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    };
    const unsigned symbols = symbols_;
    unsigned matches = 0;
    for (int code = 0; code < kDistCodes; ++code) matches += dist_.weight[code];
    if (matches * 8 < symbols) {
        // Mostly literals (a photo's filter-None rows are 99 % literals):
        // two literals in a row, nearly every step, go without the match's
        // part. Where matches are more common, which of the two ways a step
        // takes follows the data, and a branch on it is too often
        // mispredicted to pay.
        for (unsigned i = 0; i < symbols;) {
            std::uint32_t pair = 1;
            if (i + 1 < symbols) std::memcpy(&pair, symbolDistance_ + i, sizeof pair);
            std::uint64_t value;
            unsigned length;
            if (pair == 0) {
                const Bits a = first[symbolValue_[i]];
                const Bits b = first[symbolValue_[i + 1]];
                value = a.value | static_cast<std::uint64_t>(b.value) << a.count;
                length = a.count + b.count;
                i += 2;
            } else {
                symbolBits(i, value, length);
                i += 1;
            }
            send(value, length);
        }
    } else {
        for (unsigned i = 0; i < symbols; ++i) {
            std::uint64_t value;
            unsigned length;
            symbolBits(i, value, length);
            send(value, length);
        }
    }
    bits_ = bits;
    bitCount_ = count;
    at_ = at;
    put(litCode[kEndOfBlock], litLength[kEndOfBlock]);
}

// ---- Huffman codes ----

// The heap orders by rank_: the weight, then the subtree's depth, so that
// of equal weights the shallower subtree comes first.
void BlockWriter::siftDown(int at) {
    const int node = heap_[at];
    const std::uint32_t rank = rank_[node];
    int child = at << 1;
    while (child <= heapLength_) {
        if (child < heapLength_ && rank_[heap_[child + 1]] <= rank_[heap_[child]]) ++child;
        if (rank <= rank_[heap_[child]]) break;
        heap_[at] = heap_[child];
        at = child;
        child <<= 1;
    }
    heap_[at] = node;
}

void BlockWriter::buildTree(Tree& tree, const Alphabet& alphabet) {
    int maxCode = -1;
    heapLength_ = 0;
    heapTaken_ = kNodes;
    for (int n = 0; n < alphabet.symbols; ++n) {
        if (tree.weight[n] != 0) {
            heap_[++heapLength_] = maxCode = n;
            rank_[n] = std::uint32_t{tree.weight[n]} << 8;
        } else {
            tree.length[n] = 0;
        }
    }
    // A code needs two symbols at least: unused low ones are added with
    // weight 1, their bits taken back out of the estimates.
    while (heapLength_ < 2) {
        const int node = heap_[++heapLength_] = maxCode < 2 ? ++maxCode : 0;
        tree.weight[node] = 1;
        rank_[node] = 1 << 8;
        --optimalBits_;
        if (alphabet.fixedLengths) fixedBits_ -= alphabet.fixedLengths[node];
    }
    tree.maxCode = maxCode;

    for (int at = heapLength_ / 2; at >= 1; --at) siftDown(at);
    int node = alphabet.symbols;
    do {
        // The two lightest become the children of a new node.
        const int first = heap_[1];
        heap_[1] = heap_[heapLength_--];
        siftDown(1);
        const int second = heap_[1];
        heap_[--heapTaken_] = first;
        heap_[--heapTaken_] = second;
        tree.weight[node] = static_cast<std::uint16_t>(tree.weight[first] + tree.weight[second]);
        const std::uint32_t depth = (std::max(rank_[first] & 0xff, rank_[second] & 0xff) + 1) & 0xff;
        rank_[node] = std::uint32_t{tree.weight[node]} << 8 | depth;
        tree.parent[first] = tree.parent[second] = static_cast<std::uint16_t>(node);
        heap_[1] = node++;
        siftDown(1);
    } while (heapLength_ >= 2);
    heap_[--heapTaken_] = heap_[1];

    assignLengths(tree, alphabet);
    assignCodes(tree.length, tree.code, maxCode, lengthCount_);
}

// Lengths from the depths in the tree, limited to the alphabet's maximum, and
// the block's size under these codes and under the fixed ones.
void BlockWriter::assignLengths(Tree& tree, const Alphabet& alphabet) {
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

namespace {

// Walks the tree's code lengths 0..maxCode as the code length code sends
// them: lengths alone, repeats of the last length (16), runs of zeros (17,
// 18). Each symbol goes to emit(symbol, extra bits' value, their count).
template <class Emit>
void forEachRunSymbol(Tree& tree, int maxCode, Emit&& emit) {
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
            do emit(current, 0, 0);
            while (--count != 0);
        } else if (current != 0) {
            if (current != previous) {
                emit(current, 0, 0);
                --count;
            }
            emit(kRepeatPrevious, count - 3, 2);
        } else if (count <= 10) {
            emit(kRepeatZeros, count - 3, 3);
        } else {
            emit(kRepeatManyZeros, count - 11, 7);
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

}  // namespace

void BlockWriter::countRuns(Tree& tree, int maxCode) {
    forEachRunSymbol(tree, maxCode, [this](int symbol, int, int) { ++codeLen_.weight[symbol]; });
}

void BlockWriter::sendRuns(Tree& tree, int maxCode) {
    forEachRunSymbol(tree, maxCode, [this](int symbol, int extra, int bits) {
        put(codeLen_.code[symbol], codeLen_.length[symbol]);
        if (bits) put(static_cast<unsigned>(extra), static_cast<unsigned>(bits));
    });
}

// Builds the code length code; gives the last rank (in the sending order) with
// a nonzero length, at least 3, and adds the header's bits to the estimate.
int BlockWriter::buildCodeLengthTree() {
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

bool BlockWriter::room(std::size_t bytes) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_->data());
    if (!out_->resize(used)) return false;
    // Eight bytes of slack for the bit buffer's 4-byte stores.
    if (!out_->reserve(used + bytes + 8)) return false;
    at_ = out_->data() + used;
    return true;
}

}  // namespace simg::core::exactdeflate
