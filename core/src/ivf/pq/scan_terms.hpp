// The terms path: pairs of (query, list) whose tables exceed the first-level
// cache (kWholeTableBytes) scored a tile of sub-quantizers at a time, never
// building a pair's table whole, with the bits of the whole table. The
// scanner takes it for 8-bit codes under the precomputed terms, under a
// query's own table (codes not of residuals, or a cell), and for the
// split's entries in a batch (scan_split). A lone query's lists go through
// it side by side (scan_lone), a batch's queries in blocks that share lists
// (scan_blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavren::ivf::pq {

// A set of (query, list) pairs scored together, a tile of sub-quantizers at
// a time (PqScanner::score_terms): under the precomputed terms, the split,
// or a query's own table (codes not of residuals). A list with two or more
// pairs has its terms for its codes taken once per sub-quantizer for all of
// them, and each pair adds terms + (-2) x inner product per row without
// building table rows it would read a few entries of; a list of one pair
// builds a table row from the table's row.
//
// Sub-quantizers scored together: a block of rows keeps its running
// distances in registers over them, and each query's inner-product rows of
// the tile (8 KiB) stay in the first-level cache while its lists pass.
inline constexpr size_t kTermsTile = 8;
// A pair's table up to this size (m x ksub floats) stays in the first-level
// cache whole: it is built whole and scanned with sums held in registers
// over every sub-quantizer, which costs less than the tiles' passes over
// the rows.
inline constexpr size_t kWholeTableBytes = size_t{32} << 10;
struct TermsList {
    size_t list;           // the list number
    const uint8_t* codes;  // rows x m, transposed
    size_t rows;
    bool gathered;  // its terms for its codes taken once per sub-quantizer for all its pairs
    // Its terms for its codes already held (ListTermsCache, rows x m), or null.
    const float* row_terms = nullptr;
    // The codes those terms were taken for, when not yet compared with
    // `codes`: score_terms compares them a tile at a time before using the
    // terms (the compare then reads them from the near caches, beside the
    // terms, instead of all of them from memory up front), and scores a
    // list whose codes differ from the table.
    const uint8_t* held_codes = nullptr;
};
struct TermsQuery {
    std::span<const float> values;
    // Its whole inner-product table and zero rows (a lone query), or null:
    // each row is computed when its sub-quantizer comes (a batch block).
    const float* ip = nullptr;
    const uint8_t* zero_rows = nullptr;
    // Cosine, a query of norm 0 (PqScanner::Query::zero): its rows computed
    // for a block are PqScanner::zero_query_row's.
    bool zero_query = false;
};
struct TermsPair {
    uint32_t list;   // into the lists
    uint32_t query;  // into the queries
    float coarse;
    float* out;  // rows distances
};

}  // namespace tavren::ivf::pq
