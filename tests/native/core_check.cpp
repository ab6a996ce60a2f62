// Checks the codec core on its own, without the interpreter: zlib streams
// against zlib's own one-shot calls, the chunk CRC and framing, the header
// checks, PNG row decoding of images encoded here, memory that grows with the
// data a stream holds rather than with its header, and the BMP row helpers.
// This file runs the checks; they live in the parts beside it
// (core_check_*.cpp), what they share in core_check.hpp. Built with every file
// of Tavolin/simpleImage_ext/core and -lz by tests/test_core_native.py; exits
// 0 when every check passes and prints each failure otherwise.
#include "core_check.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define CORE_CHECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_CHECK_ASAN 1
#endif
#endif
#ifndef CORE_CHECK_ASAN
#define CORE_CHECK_ASAN 0
#endif

namespace {

// Limits the address space to 1 GiB, so that an allocation of an image's
// claimed size fails (and shows as NoMemory) instead of quietly succeeding.
// AddressSanitizer reserves far more address space for itself, so not there.
bool limitAddressSpace() {
    if (CORE_CHECK_ASAN) return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 30);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

int main() {
    using namespace core_check;
    const bool limited = limitAddressSpace();
    std::printf("core_check: zlib %s, address space %s\n", core::zlibLibraryVersion(),
                limited ? "limited to 1 GiB" : "not limited");
    Rng rng(20240611);
    checkInflate(rng);
    checkTakingUp(rng);
    checkPiecesReadNoFurther();
    checkDeflater(rng);
    checkChecksumsAndChunks(rng);
    checkHeaders();
    checkPngRows(rng);
    checkMemoryFollowsData();
    checkBmp(rng);
    checkStopping(rng);
    if (failures) {
        std::printf("core_check: %d failure(s)\n", failures);
        return 1;
    }
    std::printf("core_check: all checks passed\n");
    return 0;
}
