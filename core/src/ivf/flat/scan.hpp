// The IVF-FLAT list scan: a run of full-precision rows against one query, or
// against a block of queries with each row read once per four queries, into
// the arrival-order result heap. Pure functions of their arguments and the
// heaps they fill; any number of threads may scan with heaps of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/row_id_filter.hpp"
#include "ivf/ivf_search.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::flat {

// The arrival-order heap of the searches (see kernels/topk.hpp), under the names the
// reader tests and the fuzz target use.
using ReaderTopKHeap = kernels::topk::ArrivalOrderTopKHeap;

// Offers every row of a run (row_ids.size() rows of d values in `rows`) to
// `heap`. `query` has d values, already normalised for cosine. A row the
// filter (may be null) does not contain is skipped before any distance work.
// Under l2 a full heap first runs the early-exit test against its worst.
void scan_flat_rows(std::span<const float> query, std::span<const int64_t> row_ids, std::span<const float> rows,
                    size_t d, uint32_t metric, const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap);

// The IVF-FLAT list scanner of the shared walk (an search::ListScanner):
// a list's codes are its rows, d f32 values each, 4-byte aligned.
struct FlatScanner {
    size_t d = 0;
    uint32_t metric = 0;

    // The query (d values, normalised for cosine) and, under cosine, its norm.
    struct Query {
        std::span<const float> values;
        float norm = 0.0f;
    };
    Query prepare(std::span<const float> query) const;
    void scan(const Query& query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
              const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap) const;
    // The rows against several queries at once, each row read once per four
    // queries: every heap gets what scan() would give it.
    void scan_block(std::span<const Query* const> queries, std::span<const int64_t> row_ids,
                    std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                    std::span<ReaderTopKHeap* const> heaps) const;
    // scan() into an empty heap that leaves out, while it is not full, rows
    // ranking at or above `ceiling` (see search::CeilingScanner).
    bool scan_below(const Query& query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                    const base::row_id_filter::RowIdFilter* filter, ReaderTopKHeap& heap, float ceiling) const;
    uint64_t row_work() const noexcept { return d; }
};
static_assert(search::QueryBlockScanner<FlatScanner>);
static_assert(search::CeilingScanner<FlatScanner>);

}  // namespace tavren::ivf::flat
