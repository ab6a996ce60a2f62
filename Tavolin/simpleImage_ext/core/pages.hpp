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

// How large a decoded image's buffers may be made at once, before the data
// has shown how much of the image it holds. Room is address space until it
// is written to, so a header claiming more than its data holds still costs
// memory only for what is decoded; one allocation in place of a series of
// growing ones is filled without moving and with few page faults. Larger
// images grow with their data.
constexpr std::size_t kRoomAtOnce = std::size_t{64} << 20;

}  // namespace simg::core
