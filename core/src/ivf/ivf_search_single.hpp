// A lone query's read batch of two lists or more scanned on the pool: each
// list under the ceiling the query's heap will have when it is merged, the
// lists in runs of about equal rows, merged in list order, so the result is
// the serial scan's at any pool size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "ivf/ivf_search_common.hpp"

namespace tavren::ivf::search {

namespace detail {

// The pool path of a lone query (one query, one read batch of two lists or
// more), with the same result as scan_batch_in_parallel gives it: each list's
// ascending best k of its own heap, merged into the query's heap in list
// order. A pair of a list's best k that ranks at or above the heap's worst
// when that list is merged is refused by the merge, and so are all after it;
// so each list is scanned with that worst as its ceiling
// (scan_sorted_below). The lists go in runs, one pool task per run; a run
// follows its own copy of the heap, merging its lists' pairs into it, whose
// worst is never below the worst the query's heap will have at the same
// list, since that heap merges what the copy does and the pairs of the runs
// before.
template <CeilingScanner S>
void scan_lone_in_parallel(SearchScratch& sc, const S& scanner, std::span<const lists::ListView> lists,
                           const typename S::Query& query, kernels::topk::ArrivalOrderTopKHeap& heap, size_t k,
                           const base::row_id_filter::RowIdFilter* filter) {
    const size_t n = lists.size();
    sc.list_room.resize(n);
    sc.list_base.resize(n);
    sc.partial_counts.resize(n);
    uint64_t places = 0;
    uint64_t rows_total = 0;
    for (size_t j = 0; j < n; ++j) {
        const size_t room = std::min(k, lists[j].ids.size());
        sc.list_room[j] = room;
        sc.list_base[j] = static_cast<size_t>(places);
        std::optional<uint64_t> next = checked_add(places, room);
        if (!next) panic("capacity overflow");
        places = *next;
        lists::check_capacity(places, sizeof(kernels::topk::ScoredRow));
        rows_total = saturating_add(rows_total, lists[j].ids.size());
    }
    kernels::topk::ScoredRow* const partials = sc.partials.reserve(static_cast<size_t>(places));

    // Runs of consecutive lists of about equal rows, one per pool thread, or
    // one run on the calling thread while other callers spread queries of
    // their own over the pool (the same result either way).
    const base::pool::LoneSpread spread;
    const size_t runs = std::max<size_t>(1, std::min(n, spread.tasks()));
    sc.run_start.assign(runs + 1, n);
    sc.run_start[0] = 0;
    {
        uint64_t seen = 0;
        size_t r = 1;
        for (size_t j = 0; j < n && r < runs; ++j) {
            seen = saturating_add(seen, lists[j].ids.size());
            // Run r begins once the rows before it reach r / runs of the total.
            while (r < runs && seen >= rows_total / runs * r) sc.run_start[r++] = j + 1;
        }
        for (size_t i = 1; i <= runs; ++i) sc.run_start[i] = std::max(sc.run_start[i], sc.run_start[i - 1]);
    }
    if (sc.task_heaps.size() < runs) sc.task_heaps.resize(runs);
    if (sc.run_bounds.size() < runs) sc.run_bounds.resize(runs);
    for (size_t r = 0; r < runs; ++r) sc.run_bounds[r].heap = heap;

    const auto run = [&](size_t r) {
        kernels::topk::ArrivalOrderTopKHeap& own = sc.task_heaps[r].heap;
        kernels::topk::ArrivalOrderTopKHeap& bound = sc.run_bounds[r].heap;
        for (size_t j = sc.run_start[r]; j < sc.run_start[r + 1]; ++j) {
            const std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> sorted =
                scan_sorted_below(scanner, query, lists[j], k, filter, heap_ceiling(bound), own);
            kernels::topk::ScoredRow* out = partials + sc.list_base[j];
            size_t count = 0;
            for (const kernels::topk::ArrivalOrderTopKHeap::Entry& e : sorted)
                out[count++] = kernels::topk::ScoredRow{e.distance, e.row_id};
            sc.partial_counts[j] = count;
            merge_partial(bound, std::span<const kernels::topk::ScoredRow>(out, count));
        }
    };
    spread.for_each_index(runs, run);
    for (size_t j = 0; j < n; ++j) {
        merge_partial(heap,
                      std::span<const kernels::topk::ScoredRow>(partials + sc.list_base[j], sc.partial_counts[j]));
    }
    sc.trim();
}

}  // namespace detail

}  // namespace tavren::ivf::search
