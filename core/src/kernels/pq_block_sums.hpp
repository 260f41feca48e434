// Sums of PQ codes over one distance table, a block of codes side by side, a
// run of subspaces at a time, with the codes whose running sum has passed a
// bound leaving the block. The graph build and the search share it, each
// with its own per-run adder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tavren::kernels::pq_block_sums {

// The sums of `count` (at most Block) codes into out[0, count). add(codes,
// begin, end, sums) adds subspaces [begin, end) of Lanes codes side by side
// to their Lanes running sums, each in subspace order from +0.0, so every
// code's sum has the bits of that code summed alone. Lanes past the last
// code repeat the first and sum into spare slots, so each call takes whole
// lanes. The subspaces go in runs of `run`; with a finite `bound`, after
// each run but the last a code whose partial sum is above the bound stops
// there and out receives that partial sum. Callers keep the bound for
// tables whose running sums never fall (entries all >= 0, never NaN), so
// that such a code's whole sum is above the bound too. `codes` is scratch of
// at least Block + Lanes entries whose first `count` are the codes; it is
// reordered.
template <size_t Lanes, size_t Block, class Add>
void bounded_block_sums(const uint8_t** codes, size_t count, size_t m, size_t run, float bound, Add&& add, float* out) {
    static_assert(Block <= 256, "a slot is one byte");
    const bool bounded = bound < std::numeric_limits<float>::infinity();
    float sums[Block + Lanes];
    uint8_t slot[Block];  // the code of each lane, within the block
    for (size_t k = 0; k < count; ++k) slot[k] = static_cast<uint8_t>(k);
    size_t lanes = (count + Lanes - 1) / Lanes * Lanes;
    for (size_t k = count; k < lanes; ++k) codes[k] = codes[0];
    std::fill(sums, sums + lanes, 0.0f);
    for (size_t s = 0; s < m && count != 0; s += run) {
        const size_t end = std::min(m, s + run);
        for (size_t k = 0; k < lanes; k += Lanes) add(codes + k, s, end, sums + k);
        if (!bounded || end == m) continue;
        size_t kept = 0;
        for (size_t k = 0; k < count; ++k) {
            if (sums[k] > bound) {
                out[slot[k]] = sums[k];
                continue;
            }
            codes[kept] = codes[k];
            sums[kept] = sums[k];
            slot[kept] = slot[k];
            ++kept;
        }
        if (kept == count) continue;
        count = kept;
        lanes = (count + Lanes - 1) / Lanes * Lanes;
        for (size_t k = count; k < lanes; ++k) codes[k] = codes[0];
    }
    for (size_t k = 0; k < count; ++k) out[slot[k]] = sums[k];
}

}  // namespace tavren::kernels::pq_block_sums
