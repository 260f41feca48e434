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
#include "quant/pq.hpp"

namespace tavren::ivf::pq {

// Rows of one 4-bit list or chunk scored exactly before the fast scan.
inline constexpr size_t kExactRows4 = 200;

// Under cosine a row's distance is |q - x|^2 between the normalised query and
// the decoded row x, 2 (1 - cos) for a row of unit length. A row that decodes
// to the zero vector (a zero row stays zero when normalised) and a query of
// norm 0 have no direction: such a pair reads as a unit row at cos 0 does,
// 2, not |q|^2 = 1 (the value of a unit row at cos 0.5) or |x|^2.
inline constexpr float kZeroCosineDistance = 2.0f;

// Under cosine, per codeword (m x ksub flags, entry j * ksub + c) whether it
// is all zeros, when every sub-quantizer has such a codeword; empty
// otherwise (then no code decodes to the zero vector).
std::vector<uint8_t> zero_codewords(const quant::pq::ProductQuantizer& pq);

// The rows of a run (its codes transposed, R rows) that decode to the zero
// vector: every code names a zero codeword. Inactive (zero null) outside
// cosine or when no code decodes to zero.
struct ZeroDecodedRows {
    const uint8_t* zero = nullptr;  // zero_codewords()
    const uint8_t* codes = nullptr;
    size_t rows = 0;
    size_t m = 0;
    size_t nbits = 8;

    bool active() const noexcept { return zero != nullptr; }
    bool decodes_to_zero(size_t r) const noexcept;
    // The distance row r is offered with: `distance`, or kZeroCosineDistance
    // for a row that decodes to zero. Never below `distance` for a query of
    // unit length (a zero row's table sum is |q|^2), so a row left out for
    // its table sum would be left out at this distance too.
    float offered(float distance, size_t r) const noexcept {
        return zero != nullptr && decodes_to_zero(r) ? kZeroCosineDistance : distance;
    }
};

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
// (a hint, no effect on results). `zero`: zero_codewords() under cosine (rows
// that decode to zero are offered at kZeroCosineDistance), or null.
void scan_reader_codes(std::span<const float> table, std::span<const uint8_t> codes, std::span<const int64_t> ids,
                       float coarse, size_t m, size_t nbits, const MatchingRows* matching, std::vector<float>& dist,
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead = {},
                       const uint8_t* zero = nullptr);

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

// Offers dist[r] + add for row ids[r] to `heap` (zero.offered of it): every
// row, or with `matching` only the matching ones, in row order. Once the heap
// is full only rows below its worst rank are offered, which it would take
// anyway.
void offer_all(std::span<const float> dist, std::span<const int64_t> ids, float add, const MatchingRows* matching,
               TopKHeap& heap, const ZeroDecodedRows& zero = {});

}  // namespace tavren::ivf::pq
