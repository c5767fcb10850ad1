#include "platform/stack_wipe.hpp"

#include <alloca.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::stack {

namespace {

// How much stack below the caller's frame to overwrite: more than the
// deepest calls of the run reach.
constexpr std::size_t stack_to_wipe = std::size_t{24} * 1024;

// What the wipe's own call needs below the wiped area.
constexpr std::size_t wipe_call_room = 1024;

// How many bytes below `here` the stack already has mapped, up to `wanted`:
// mincore(2) answers for a page without touching it, and fails for one that
// is not mapped. The deepest calls of the run mapped what they used.
std::size_t mapped_below(std::uintptr_t here, std::size_t wanted) {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return 0;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    std::uintptr_t lowest = here & ~(page - 1);
    while (here - lowest < wanted && lowest >= page) {
        unsigned char resident = 0;
        if (mincore(reinterpret_cast<void*>(lowest - page), page, &resident) != 0) {
            break;
        }
        lowest -= page;
    }
    return std::min<std::size_t>(here - lowest, wanted);
}

}  // namespace

// Only what is mapped already is written. The space is taken on the stack,
// so that the stack pointer stays below everything written.
[[gnu::noinline]] void wipe_below() {
    const std::size_t mapped =
        mapped_below(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), stack_to_wipe + wipe_call_room);
    if (mapped <= wipe_call_room) {
        return;
    }
    const std::size_t size = mapped - wipe_call_room;
    void* below = alloca(size);
    explicit_bzero(below, size);
}

}  // namespace platform::stack
