// Large buffers filled once, such as a whole document or a packed image:
// asking for huge pages where the system gives them on request takes one
// page fault per 2 MiB instead of one per 4 KiB while they are filled.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace QVPack {

// Advises the huge pages that lie wholly inside `size` bytes at `data`;
// a hint only, which changes no byte and whose refusal changes nothing.
inline void adviseHugePages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace QVPack
