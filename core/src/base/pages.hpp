// Hints for large fresh allocations: how their pages are backed and when
// they are faulted in. Each page fault is costly on virtual machines.
#pragma once

#include <cstddef>

namespace tavren::base::pages {

// Asks the system to back a large allocation with large pages, so that
// filling it for the first time takes a few page faults rather than one per
// 4 KiB. A hint only: nothing changes when the system declines; small ranges
// are left alone. Call it before the range is first written.
void advise_large_pages(void* p, size_t bytes) noexcept;

// The same for the reserved part of a vector past its size, before a copy
// first writes it.
template <class Vector>
void advise_large_pages_past_size(Vector& v) noexcept {
    advise_large_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(*v.data()));
}

// Touches every page of a large fresh allocation, spread over the pool, so
// the first batched read that fills it does not take its page faults one
// after the other on the calling thread (on a virtual machine faulting in
// tens of MiB of fresh pages on one thread costs far more than the read).
// Writes a zero byte per page; small ranges are left alone.
void prefault_pages(void* p, size_t bytes);

}  // namespace tavren::base::pages
