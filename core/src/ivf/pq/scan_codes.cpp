/*
 * Scores the product-quantized codes of one list or chunk against a ready distance table and
 * offers rows to a top-k heap, with the helpers the other scan paths share. zero_codewords flags
 * all-zero codewords, and ZeroDecodedRows reads those flags over transposed codes so that
 * offer_all and the gathered path can swap in kZeroCosineDistance. matching_rows builds the filter
 * bitmap that scan_reader_codes and offer_all walk with for_each_match. scan_reader_codes chooses
 * the gathered 8-bit path, the full 8-bit path, or the 4-bit exact-then-quantized path, and each
 * of them ends in heap pushes.
 */
#include "ivf/pq/scan_codes.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

std::vector<uint8_t> zero_codewords(const quant::pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> offsets = pq.chunk_offsets();
    const std::span<const float> book = pq.centroids();
    // When the chunk offsets or the codebook size do not fit m chunks of ksub codewords over d
    // values, no flags are returned, so zero detection stays off.
    if (offsets.size() != m + 1 || book.size() != pq.d() * ksub) return {};
    std::vector<uint8_t> zero(m * ksub, 0);
    for (size_t j = 0; j < m; ++j) {
        const size_t w = offsets[j + 1] - offsets[j];
        // Sub-quantizer j's codewords start at float offsets[j] * ksub, each w floats long; with
        // offsets[j] = 4 and ksub = 256 that is float 1024.
        const float* block = book.data() + offsets[j] * ksub;
        bool any = false;
        for (size_t c = 0; c < ksub; ++c) {
            const float* y = block + c * w;
            // -0.0 == 0.0: a codeword of either zero decodes to norm 0.
            const bool z = std::all_of(y, y + w, [](float v) { return v == 0.0f; });
            zero[j * ksub + c] = z ? 1 : 0;
            any = any || z;
        }
        // If a sub-quantizer has no zero codeword, no code can decode to the zero vector, so the
        // whole table is dropped.
        if (!any) return {};
    }
    return zero;
}

bool ZeroDecodedRows::decodes_to_zero(size_t r) const noexcept {
    if (nbits == 8) {
        for (size_t k = 0; k < m; ++k) {
            // Codes are transposed, so sub-quantizer k's code for row r sits at k * rows + r; one
            // nonzero codeword is enough to clear the row.
            if (zero[k * 256 + codes[k * rows + r]] == 0) return false;
        }
        return true;
    }
    // 4-bit: byte k holds sub-quantizer 2k in its low and 2k + 1 in its high nibble.
    for (size_t j = 0; j < m; ++j) {
        // For example, j = 3 reads the high nibble of byte 1.
        const uint8_t b = codes[(j / 2) * rows + r];
        const uint8_t c = j % 2 == 0 ? (b & 0x0F) : (b >> 4);
        if (zero[j * 16 + c] == 0) return false;
    }
    return true;
}

void offer_all(std::span<const float> dist, std::span<const int64_t> ids, float add, const MatchingRows* matching,
               TopKHeap& heap, const ZeroDecodedRows& zero) {
    if (zero.active()) assert_eq(zero.rows, ids.size(), "IVF-PQ zero-row check must cover the offered rows");
    if (matching == nullptr) {
        const size_t n = ids.size();
        size_t r = 0;
        // While the heap is filling, rows are pushed without the rank test.
        for (; r < n && !heap.full(); ++r) heap.push(ids[r], zero.offered(dist[r] + add, r));
        // Once the heap is full, 64 rows at a time: only the rows below its
        // worst, which the heap would take, are offered, in order.
        for (; r < n; r += 64) {
            uint64_t bits =
                kernels::ivfpq_scan::rows_below(dist.data() + r, std::min<size_t>(64, n - r), add, heap.worst_rank());
            while (bits != 0) {
                const size_t x = r + static_cast<size_t>(std::countr_zero(bits));
                heap.push(ids[x], zero.offered(dist[x] + add, x));
                bits &= bits - 1;
            }
        }
    } else {
        for_each_match(*matching, [&](size_t r) { heap.push(ids[r], zero.offered(dist[r] + add, r)); });
    }
}

MatchingRows matching_rows(std::span<const int64_t> ids, const base::row_id_filter::RowIdFilter& filter,
                           std::vector<uint64_t>& words) {
    const size_t n = ids.size();
    // Every word is reset first, so bits left from an earlier list are cleared; 130 rows take 3
    // words.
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
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead, const uint8_t* zero) {
    const size_t rows = ids.size();
    // Only the 8-bit full scan spreads the hint over its rows.
    if (nbits != 8 || rows == 0 || gathers(matching, rows))
        kernels::ivfpq_scan::prefetch_bytes(ahead.data(), ahead.size());
    // An empty list, or a filter with no matches, offers nothing.
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    const size_t ksub = saturating_code_count(nbits);
    // At 4 bits two sub-quantizers share a byte, rounded up: m = 5 takes 3 bytes.
    const size_t code_bytes = nbits == 4 ? m - m / 2 : m;
    check_len(static_cast<uint64_t>(m) * ksub, table.size());
    check_len(static_cast<uint64_t>(rows) * code_bytes, codes.size());
    if (matching != nullptr) check_len((rows + 63) / 64, matching->words.size());
    const ZeroDecodedRows zero_rows{zero, codes.data(), rows, m, nbits};

    if (nbits == 8) {
        // Gathered when matches are at most an eighth of the rows, for example 100 matches out of
        // 1000 rows.
        if (matching != nullptr && 8 * matching->count <= rows) {
            // Few matches: scattered reads of only their codes.
            for_each_match(*matching, [&](size_t r) {
                heap.push(ids[r],
                          zero_rows.offered(
                              kernels::ivfpq_scan::scan8_row(table.data(), codes.data(), rows, r, m, coarse), r));
            });
            return;
        }
        if (dist.size() < rows) dist.resize(rows);
        kernels::ivfpq_scan::scan8_all(table.data(), codes.data(), rows, m, coarse, dist.data(), ahead);
        // scan8_all already adds `coarse`, so nothing more is added here.
        offer_all(dist, ids, 0.0f, matching, heap, zero_rows);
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
    // The 4-bit kernels leave `coarse` out, so it is added when each row is offered.
    offer_all(dist, ids, coarse, matching, heap, zero_rows);
}

}  // namespace tavren::ivf::pq
