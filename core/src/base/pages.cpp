/*
 * Marks the 2 MiB-aligned interior of a range for transparent huge pages on Linux, and writes one
 * byte per 4 KiB page spread over the pool so page faults are shared among threads. Both return
 * early for ranges under 4 MiB.
 */
#include "base/pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>

#include "base/pool.hpp"

namespace tavren::base::pages {

void advise_large_pages(void* p, size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    if (p == nullptr || bytes < 2 * kLarge) return;
    // The whole large pages inside the allocation.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
    // Rounded down, as begin is rounded up: p = 0x201000 with 5 MiB gives begin 0x400000 and end
    // 0x600000, so 2 MiB is advised.
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kLarge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void prefault_pages(void* p, size_t bytes) {
    constexpr size_t kPage = 4096;
    constexpr size_t kPiece = size_t{2} << 20;  // one large page per task
    // With fewer than two pool threads, touching would only move the faults earlier on the same
    // thread.
    if (p == nullptr || bytes < 2 * kPiece || pool::current_num_threads() < 2) return;
    uint8_t* const base = static_cast<uint8_t*>(p);
    const size_t pieces = (bytes + kPiece - 1) / kPiece;
    pool::parallel_for(0, pieces, 1, [&](size_t lo, size_t hi) {
        // Clamped so the last piece stops at the allocation's end: 5 MiB gives 3 pieces, the last
        // covering 4 to 5 MiB.
        const size_t end = std::min(bytes, hi * kPiece);
        for (size_t at = lo * kPiece; at < end; at += kPage) {
            // volatile: the store must happen although nothing reads it back.
            *static_cast<volatile uint8_t*>(base + at) = 0;
        }
    });
}

}  // namespace tavren::base::pages
