// The table path, which every other path ends in or falls back to: a ready
// m x ksub distance table scored over the codes of one list or streamed
// chunk, and the rows offered to a heap. 8-bit codes are scored for every
// row, or row by row for the matches of a selective filter; 4-bit codes
// exactly for the first rows and from the 8-bit quantised table after them.
// Also the filter pass (the rows of a list that pass the row-ID filter) and
// the offer rules the other paths share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/row_id_filter.hpp"
#include "ivf/pq/heap.hpp"

namespace tavren::ivf::pq {

// Rows of one 4-bit list or chunk scored exactly before the fast scan.
inline constexpr size_t kExactRows4 = 200;

// The rows of one list or chunk that pass the filter: ceil(R / 64) words,
// bit r % 64 of word r / 64 set for each matching position r, and their
// number. Held in the worker's scratch.
struct MatchingRows {
    std::span<const uint64_t> words;
    size_t count = 0;
};
// Tests every ID once, in order, into `words` (resized to ceil(R / 64)).
MatchingRows matching_rows(std::span<const int64_t> ids, const base::row_id_filter::RowIdFilter& filter,
                           std::vector<uint64_t>& words);

// Scores the rows of a code buffer (ids.size() rows, transposed) with a ready
// table, plus `coarse`, into `heap`; with `matching`, only matching rows are
// offered (8-bit: gathered when 8 x matches <= rows, else every row scored
// and the matching ones offered; 4-bit: every row scored). `dist` is scratch.
// 4-bit: rows [0, min(R, 200)) exactly, the rest from the quantised table.
// `ahead`: bytes the caller scans next, asked for during an 8-bit full scan
// (a hint, no effect on results).
void scan_reader_codes(std::span<const float> table, std::span<const uint8_t> codes, std::span<const int64_t> ids,
                       float coarse, size_t m, size_t nbits, const MatchingRows* matching, std::vector<float>& dist,
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead = {});

// 8-bit codes scored row by row only for the matches: 8 x matches <= rows.
inline bool gathers(const MatchingRows* matching, size_t rows) {
    return matching != nullptr && 8 * matching->count <= rows;
}

// Visits the positions of the set bits of `m`, ascending.
template <class Visit>
void for_each_match(const MatchingRows& m, Visit&& visit) {
    for (size_t w = 0; w < m.words.size(); ++w) {
        uint64_t bits = m.words[w];
        while (bits != 0) {
            visit(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
}

// Offers dist[r] + add for row ids[r] to `heap`: every row, or with
// `matching` only the matching ones, in row order. Once the heap is full only
// rows below its worst rank are offered, which it would take anyway.
void offer_all(std::span<const float> dist, std::span<const int64_t> ids, float add, const MatchingRows* matching,
               TopKHeap& heap);

}  // namespace tavren::ivf::pq
