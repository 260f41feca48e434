// Sums of PQ codes over one distance table, a block of codes side by side, a
// run of subspaces at a time, with the codes whose running sum has passed a
// bound leaving the block. The graph build and the DiskANN search share it,
// each gathering its own codes and taking the sums its own way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kernels/distance.hpp"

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

// The 4-bit code value of subspace s: a nibble of byte s / 2, the low one
// first.
inline size_t nibble_at(const uint8_t* code, size_t s) noexcept { return (code[s >> 1] >> ((s & 1) ? 4 : 0)) & 0xFu; }

// Adds subspaces [s, end) of four 4-bit codes side by side to their running
// sums: sums[k] runs over the subspaces in order, exactly as one code alone
// from +0.0. `table` holds 16 entries per subspace.
inline void add_four_4bit(const float* table, size_t s, size_t end, const uint8_t* const* codes, float* sums) noexcept {
    float sum[4];
    for (size_t k = 0; k < 4; ++k) sum[k] = sums[k];
    for (; s < end; ++s) {
        const float* row = table + 16 * s;
        for (size_t k = 0; k < 4; ++k) sum[k] += row[nibble_at(codes[k], s)];
    }
    for (size_t k = 0; k < 4; ++k) sums[k] = sum[k];
}

// The sums of n codes of Bits (8 or 4) bits over a table of m subspaces
// (2^Bits entries each, entry c of subspace j at 2^Bits * j + c), Block
// codes at a time through bounded_block_sums with runs of `run` subspaces:
// eight codes side by side through distance::pq_row_sums8 with 8-bit
// codes, four through add_four_4bit with 4-bit codes. gather(b, count,
// codes) puts the codes of [b, b + count) into codes[0, count) (checking
// and prefetching them as the caller needs). `take` is either a float*
// that receives the sum of code i at take[i], or called as take(b, count,
// sums) after each block with sums[k] that of code b + k. Every code's sum
// (or partial sum above the bound) has the bits of that code summed alone
// from +0.0 in subspace order.
template <uint32_t Bits, size_t Block, class Gather, class Take>
void bounded_table_sums(const float* table, size_t n, size_t m, size_t run, float bound, Gather&& gather, Take&& take) {
    static_assert(Bits == 8 || Bits == 4, "8- or 4-bit codes");
    constexpr size_t kLanes = Bits == 8 ? 8 : 4;
    constexpr bool kDirect = std::is_same_v<std::decay_t<Take>, float*>;
    const auto add = [table](const uint8_t** codes, size_t s, size_t end, float* sums) {
        if constexpr (Bits == 8) {
            distance::pq_row_sums8(table, codes, s, end, sums);
        } else {
            add_four_4bit(table, s, end, codes, sums);
        }
    };
    const uint8_t* codes[Block + kLanes];
    for (size_t b = 0; b < n; b += Block) {
        const size_t count = std::min(Block, n - b);
        gather(b, count, codes);
        if constexpr (kDirect) {
            bounded_block_sums<kLanes, Block>(codes, count, m, run, bound, add, take + b);
        } else {
            float sums[Block];
            bounded_block_sums<kLanes, Block>(codes, count, m, run, bound, add, sums);
            take(b, count, static_cast<const float*>(sums));
        }
    }
}

}  // namespace tavren::kernels::pq_block_sums
