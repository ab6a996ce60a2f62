// Advice to the kernel about large buffers.
#pragma once

#include <cstddef>

namespace simg::core {

// Asks for the 2 MiB-aligned part of a large buffer not yet written to be
// backed by huge pages, so that filling it takes a page fault per 2 MiB
// instead of one per 4 KiB (the faults cost more than the copying on a large
// image). Only advice: where the kernel has no such pages, or on other
// systems, nothing changes.
void adviseHugePages(void* data, std::size_t size);

}  // namespace simg::core
