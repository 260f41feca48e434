#include "ivf/pq/scan_codes.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

void offer_all(std::span<const float> dist, std::span<const int64_t> ids, float add, const MatchingRows* matching,
               TopKHeap& heap) {
    if (matching == nullptr) {
        const size_t n = ids.size();
        size_t r = 0;
        for (; r < n && !heap.full(); ++r) heap.push(ids[r], dist[r] + add);
        // Once the heap is full, 64 rows at a time: only the rows below its
        // worst, which the heap would take, are offered, in order.
        for (; r < n; r += 64) {
            uint64_t bits =
                kernels::ivfpq_scan::rows_below(dist.data() + r, std::min<size_t>(64, n - r), add, heap.worst_rank());
            while (bits != 0) {
                const size_t x = r + static_cast<size_t>(std::countr_zero(bits));
                heap.push(ids[x], dist[x] + add);
                bits &= bits - 1;
            }
        }
    } else {
        for_each_match(*matching, [&](size_t r) { heap.push(ids[r], dist[r] + add); });
    }
}

MatchingRows matching_rows(std::span<const int64_t> ids, const base::row_id_filter::RowIdFilter& filter,
                           std::vector<uint64_t>& words) {
    const size_t n = ids.size();
    words.assign((n + 63) / 64, 0);
    size_t count = 0;
    for (size_t r = 0; r < n; ++r) {
        if (filter.contains(ids[r])) {
            words[r / 64] |= uint64_t{1} << (r % 64);
            ++count;
        }
    }
    return MatchingRows{words, count};
}

void scan_reader_codes(std::span<const float> table, std::span<const uint8_t> codes, std::span<const int64_t> ids,
                       float coarse, size_t m, size_t nbits, const MatchingRows* matching, std::vector<float>& dist,
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead) {
    const size_t rows = ids.size();
    // Only the 8-bit full scan spreads the hint over its rows.
    if (nbits != 8 || rows == 0 || gathers(matching, rows))
        kernels::ivfpq_scan::prefetch_bytes(ahead.data(), ahead.size());
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    const size_t ksub = saturating_code_count(nbits);
    const size_t code_bytes = nbits == 4 ? m - m / 2 : m;
    check_len(static_cast<uint64_t>(m) * ksub, table.size());
    check_len(static_cast<uint64_t>(rows) * code_bytes, codes.size());
    if (matching != nullptr) check_len((rows + 63) / 64, matching->words.size());

    if (nbits == 8) {
        if (matching != nullptr && 8 * matching->count <= rows) {
            // Few matches: scattered reads of only their codes.
            for_each_match(*matching, [&](size_t r) {
                heap.push(ids[r], kernels::ivfpq_scan::scan8_row(table.data(), codes.data(), rows, r, m, coarse));
            });
            return;
        }
        if (dist.size() < rows) dist.resize(rows);
        kernels::ivfpq_scan::scan8_all(table.data(), codes.data(), rows, m, coarse, dist.data(), ahead);
        offer_all(dist, ids, 0.0f, matching, heap);
        return;
    }

    // 4-bit: the first rows exactly, the rest from the 8-bit quantised table;
    // every row is scored whatever the filter, then matching rows offered.
    if (dist.size() < rows) dist.resize(rows);
    const size_t exact = std::min(rows, kExactRows4);
    kernels::ivfpq_scan::scan4_exact(table.data(), codes.data(), rows, 0, exact, code_bytes, dist.data());
    if (rows > exact) {
        if (lut.size() < m * 16) lut.resize(m * 16);
        const kernels::ivfpq_scan::QuantizedTable q = kernels::ivfpq_scan::quantize_table4(table.first(m * 16), m, lut);
        kernels::ivfpq_scan::scan4_fast(lut.data(), codes.data(), rows, exact, rows, code_bytes, q, dist.data());
    }
    offer_all(dist, ids, coarse, matching, heap);
}

}  // namespace tavren::ivf::pq
