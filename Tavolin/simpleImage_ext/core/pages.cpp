/*
 * Rounds a buffer inward to whole 2 MiB pages and advises the kernel to back that span with huge
 * pages; elsewhere nothing happens.
 */
#include "pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace simg::core {

void adviseHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // First rounds up and end rounds down, e.g. start 0x1FF000, size 4 MiB gives 0x200000 to
    // 0x400000.
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + size) & ~(kHuge - 1);
    // A buffer holding no whole aligned 2 MiB leaves end at or below first, so no advice is given.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace simg::core
