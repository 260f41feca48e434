// Prefetch requests for byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavren {

// Asks for every cache line that [p, p + bytes) touches; reads nothing. A
// range that does not start on a line boundary can touch one line more than
// its length in lines: stepping 64 bytes from p alone leaves that last line
// to miss when it is read. Always inlined: a function that does nothing but
// prefetch looks free of effects to the compiler, which then drops its calls.
// A wrapper of it that does nothing else needs the same attribute (check the
// object code: `objdump -d x.o | grep -c prefetch`).
[[gnu::always_inline]] inline void prefetch_bytes(const void* p, size_t bytes) noexcept {
    if (bytes == 0) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes - 1) & ~uintptr_t{63};
    for (uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

}  // namespace tavren
