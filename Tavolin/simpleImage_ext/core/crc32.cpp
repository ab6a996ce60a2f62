// CRC-32 as zlib.crc32 computes it (the polynomial of ISO 3309 and PNG).
//
// Where the processor multiplies carry-less (PCLMULQDQ, on nearly every x86-64
// since 2010), the bulk of a long buffer is folded 64 bytes at a time, four
// 128-bit lanes each multiplied by x^512 mod P and added to the next bytes,
// then folded down to 128 and 64 bits and reduced to 32 with a Barrett step.
// The constants are powers of x modulo the bit-reflected polynomial, in the
// reflected bit order the CRC runs in. The last bytes, every short buffer
// (a small file's chunks) and everything on other processors go eight bytes
// a step through tables, one for each byte's distance from the step's end.
#include <array>
#include <cstdint>

#include "zstream.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CRC_CLMUL 1
#include <emmintrin.h>
#include <wmmintrin.h>
#else
#define CRC_CLMUL 0
#endif

namespace simg::core {

namespace {

// table[k][b]: the CRC register after byte b and then k zero bytes.
constexpr auto kTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> table{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t reg = b;
        for (int bit = 0; bit < 8; ++bit) reg = reg >> 1 ^ (reg & 1 ? 0xEDB88320u : 0);
        table[0][b] = reg;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b)
            table[k][b] = table[k - 1][b] >> 8 ^ table[0][table[k - 1][b] & 0xFF];
    }
    return table;
}();

std::uint32_t word(const Byte* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The CRC register after `left` bytes, starting from `reg`.
std::uint32_t tableBytes(const Byte* p, std::size_t left, std::uint32_t reg) {
    const auto& t = kTables;
    for (; left >= 8; p += 8, left -= 8) {
        const std::uint32_t low = reg ^ word(p), high = word(p + 4);
        reg = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][high >> 8 & 0xFF] ^ t[1][high >> 16 & 0xFF] ^ t[0][high >> 24];
    }
    for (; left > 0; ++p, --left) reg = reg >> 8 ^ t[0][(reg ^ *p) & 0xFF];
    return reg;
}

#if CRC_CLMUL
#define CLMUL_TARGET __attribute__((target("pclmul,sse2")))

CLMUL_TARGET inline __m128i load(const Byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lane carried forward over the distance its constants stand for, plus the bytes it lands on.
CLMUL_TARGET inline __m128i fold(__m128i lane, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The 128-bit remainder reduced to the CRC register's 32 bits.
CLMUL_TARGET std::uint32_t reduce(__m128i x, __m128i k3k4) {
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // P and its Barrett quotient
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k3k4, 0x10));  // 128 -> 96 bits
    x = _mm_xor_si128(_mm_srli_si128(x, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00));  // -> 64
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x, q), 4)));
}

// The CRC register after `length` bytes (at least 64, a multiple of 16),
// starting from `reg` (the register, not the inverted CRC).
CLMUL_TARGET std::uint32_t foldBytes(const Byte* p, std::size_t length, std::uint32_t reg) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // x^(512+32), x^(512-32) mod P
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // x^(128+32), x^(128-32) mod P
    __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
    for (p += 64, length -= 64; length >= 64; p += 64, length -= 64) {
        a = fold(a, k1k2, load(p));
        b = fold(b, k1k2, load(p + 16));
        c = fold(c, k1k2, load(p + 32));
        d = fold(d, k1k2, load(p + 48));
    }
    a = fold(fold(fold(a, k3k4, b), k3k4, c), k3k4, d);
    for (; length >= 16; p += 16, length -= 16) a = fold(a, k3k4, load(p));
    return reduce(a, k3k4);
}

bool hasClmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}
#endif

}  // namespace

std::uint32_t crc32(ByteSpan data, std::uint32_t crc) {
    const Byte* p = data.data();
    std::size_t left = data.size();
#if CRC_CLMUL
    if (left >= 64 && hasClmul()) {
        const std::size_t bulk = left & ~std::size_t{15};
        crc = ~foldBytes(p, bulk, ~crc);
        p += bulk;
        left -= bulk;
    }
#endif
    return ~tableBytes(p, left, ~crc);
}

}  // namespace simg::core
