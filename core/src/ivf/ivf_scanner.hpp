// The hooks a family's scanner fills in for the IVF engine's walks.
//
// The list walk (search_one, search_batch in ivf/ivf_search.hpp) serves a
// family whose payloads are "ID block, then rows" and whose results follow
// the arrival-order heap. Its scanner must provide three calls (ListScanner,
// below: prepare, scan, row_work, with its Query type); every other hook is
// optional, and the engine uses its default for each one a scanner leaves
// out. The probe walk (walk_probes in ivf/ivf_probe_walk.hpp) serves a
// family whose results are defined on the distinct-row heap; its scanner is
// a ProbeScanner, at the end of this file.
//
// Choices a family makes on its reader rather than its scanner (the coded
// centroid copy and the visit order of ReaderView, the ListFormat of its
// ListStore, the payload layout, list cache and lone-group spread of a
// ProbeSource) are stated where those records are defined.
//
// Scanners are immutable during a search and may be used from several pool
// threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "base/row_id_filter.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_lists.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::search {

namespace detail {
template <class S>
struct ScannerHeap {
    using type = kernels::topk::ArrivalOrderTopKHeap;
};
template <class S>
requires requires { typename S::Heap; }
struct ScannerHeap<S> {
    using type = typename S::Heap;
};
}  // namespace detail

// The result heap of a scanner's searches: S::Heap when it names one (an
// optional hook, below), else the arrival-order heap. A heap provides push,
// full, worst_rank, reset, sort_in_place (entries with distance and row_id)
// and into_sorted.
template <class S>
using HeapOf = typename detail::ScannerHeap<S>::type;

// ---- Required: what every list-walk family writes ------------------------------------

// The three calls of a list walk's scanner, and its prepared query:
//   Query         what a scan needs of one query (built once per query)
//   prepare(q)    from the query as searched (d values, normalised for cosine)
//   scan(...)     offers every row of a run (ids.size() codes of the family's
//                 code size, in `codes`) to the heap, skipping rows the filter
//                 (may be null) lacks before any distance work
//   row_work()    the cost of scoring one row, in the units of
//                 kParallelScanWork (d for rows of d values)
template <class S>
concept ListScanner = requires(const S& s, std::span<const float> query, const typename S::Query& q,
                               std::span<const int64_t> ids, std::span<const uint8_t> codes,
                               const base::row_id_filter::RowIdFilter* filter, HeapOf<S>& heap) {
    typename S::Query;
    { s.prepare(query) } -> std::same_as<typename S::Query>;
    { s.scan(q, ids, codes, filter, heap) } -> std::same_as<void>;
    { s.row_work() } -> std::convertible_to<uint64_t>;
};

// ---- Optional: what a list-walk family may add ---------------------------------------
//
//   Heap            the family's own result heap, with the arrival-order
//                   heap's operations; default kernels::topk::ArrivalOrderTopKHeap.
//   scan_list       scan() with the list index, for scores that depend on
//                   the list; default scan().
//   scan_block      scores a run of rows for a block of queries at once;
//                   default: one query at a time through scan_list or scan.
//   scan_below      scans a list under a rank ceiling for the pool paths;
//                   default: every list fills a heap of k.
//   plan_batch      learns a batch's plan before its queries are prepared;
//                   default: not told.
//   scan_group and  scan each read group and each streamed list in the
//   scan_streamed   family's own way; default: the engine's serial and pool
//                   scans of each list.

// scan_list(q, list, ids, codes, filter, heap): for a scanner whose scores
// depend on the list (codes of residuals to the list's centroid); the walk
// then calls it, with the list index, instead of scan.
template <ListScanner S>
void scan_rows(const S& s, const typename S::Query& q, size_t list, std::span<const int64_t> ids,
               std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter, HeapOf<S>& heap) {
    if constexpr (requires { s.scan_list(q, list, ids, codes, filter, heap); }) {
        s.scan_list(q, list, ids, codes, filter, heap);
    } else {
        s.scan(q, ids, codes, filter, heap);
    }
}

// scan_block(queries, ids, codes, filter, heaps): offers every row of the run
// to heaps[j] for queries[j] (at most kQueryBlock of them), each row loaded
// once for the whole block, so that each heap receives exactly the pairs, the
// distances and the order that scan(*queries[j], ...) gives it.
inline constexpr size_t kQueryBlock = 16;

template <class S>
concept QueryBlockScanner = ListScanner<S> &&
    requires(const S& s, std::span<const typename S::Query* const> qs, std::span<const int64_t> ids,
             std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
             std::span<HeapOf<S>* const> heaps) {
    { s.scan_block(qs, ids, codes, filter, heaps) } -> std::same_as<void>;
};

// scan_below(q, ids, codes, filter, heap, ceiling) -> bool: into an empty
// arrival-order heap, offers the rows of the run as scan(q, ...) offers them,
// except that while the heap is not full it leaves out rows ranking at or
// above `ceiling` (finite, above 0); returns false when it cannot vouch that
// a row ranking below the ceiling was decided as scan() decides it (and then
// the heap does not count). The pool paths then scan each list under the
// k-th rank its query's heap will have when that list is merged (rows
// ranking there are refused by the merge anyway), instead of filling a heap
// of k from every list.
template <class S>
concept CeilingScanner = ListScanner<S> && std::same_as<HeapOf<S>, kernels::topk::ArrivalOrderTopKHeap> &&
    requires(const S& s, const typename S::Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes,
             const base::row_id_filter::RowIdFilter* filter, kernels::topk::ArrivalOrderTopKHeap& heap, float ceiling) {
    { s.scan_below(q, ids, codes, filter, heap, ceiling) } -> std::same_as<bool>;
};

// plan_batch(const BatchPlan&): called once per batch before any query is
// prepared, with every query's probe order, the probe range's start, and the
// lists the walk visits in order with the queries of each, so a scanner can
// size its reuse of work.
struct BatchPlan {
    std::span<const std::vector<size_t>> probe_lists;
    size_t probe_start;
    std::span<const size_t> order;
    std::span<const std::span<const size_t>> query_sets;
    const lists::ListStore& lists;
    size_t nq;
};

// scan_group(const GroupWork&) and scan_streamed(const StreamWork&): the
// scanner scans each batched read group and each list above the stream
// threshold itself (its own table reuse, filter pass and heaps) instead of
// the engine's list tasks; the engine still plans, orders, reads, seeds and
// pads.
//
// A read group: its lists in walk order with the queries of each, every
// query's probe order (the walk's queries scan probe ranks [probe_start,
// end) of it), and the group's read, which the scanner calls once (it
// returns one view per list of `lists`, empty lists included, valid until
// the next read on the store).
template <class Query, class Heap>
struct GroupWork {
    bool single;  // a lone query's search (search_one) rather than a batch
    std::span<const size_t> lists;
    std::span<const std::span<const size_t>> query_sets;  // per list, its queries ascending
    std::span<const std::vector<size_t>> probe_lists;     // per query, its probe order
    size_t probe_start;
    std::span<const Query> queries;
    std::span<Heap> heaps;  // per query, for the whole call
    size_t k;
    const base::row_id_filter::RowIdFilter* filter;
    const std::function<std::span<const lists::ListView>()>& read;
    // Per query, the squared distances of its probe order to the centroids,
    // as probe selection gave them (empty when the walk has none).
    std::span<const std::vector<float>> probe_distances = {};
};

// A list above the stream threshold: the queries that probe it and its read,
// which hands the list over chunk by chunk.
template <class Query, class Heap>
struct StreamWork {
    bool single;
    size_t list;
    std::span<const size_t> query_set;  // its queries ascending
    std::span<const std::vector<size_t>> probe_lists;
    size_t probe_start;
    std::span<const Query> queries;
    std::span<Heap> heaps;
    const base::row_id_filter::RowIdFilter* filter;
    const std::function<void(const lists::ChunkConsumer&)>& read;
    std::span<const std::vector<float>> probe_distances = {};  // as GroupWork's
};

template <class S>
concept GroupScanner = ListScanner<S> && requires(const S& s, const GroupWork<typename S::Query, HeapOf<S>>& group,
                                                  const StreamWork<typename S::Query, HeapOf<S>>& stream) {
    { s.scan_group(group) } -> std::same_as<void>;
    { s.scan_streamed(stream) } -> std::same_as<void>;
};

// ---- The probe walk's scanner ------------------------------------------------------

// What a family provides to walk_probes. Required:
//   Work                    one prepared query and its buffers, reused from query
//                           to query (a pool thread keeps one for a batch)
//   Stats                   per-call counters: add(other), count_prescan(),
//                           count_parallel_lists(n)
//   prepare(work, query)    from the query as searched (d values, preprocessed)
//   scan(work, view, probe_distance, filter, heap, stats, limit)
//                           scores the first min(limit, rows) rows of a list
//                           (probe_distance: the query's coarse distance to it,
//                           as probe selection gave it); allocates nothing
//   parallel_rows()         the group size at which a lone query goes parallel
//   prescan_rows()          rows of the pre-scan before it does
// Optional:
//   offers_below_threshold() true when scan offers a heap exactly the rows
//                           whose distance lies below the heap's threshold at
//                           the moment of the offer, with that distance,
//                           whatever rows the threshold let it skip scoring;
//                           a lone query's lists may then be scanned under a
//                           lower ceiling. Default: the pool path's bound.
//   scan_below(work, view, probe_distance, filter, heap, stats, outer) -> bool
//                           scans a whole list into an empty heap bounded by
//                           its own ceiling, standing in for a scan into one
//                           bounded by `outer`, of which only the pairs below
//                           the ceiling count; true when they are those
//                           pairs but for ties (the walk checks those), false
//                           when it cannot vouch (then the list takes the
//                           scan under `outer`). Default: that scan.
//   prefetch(view)          asks for the first bytes of the list the query
//                           scans next within its read group (no effect on
//                           results). Default: none.
//   scan_group(const ProbeGroup&)  scans a batch's read group as a whole.
//                           Default: one pool task per query.
template <class S, class Heap>
concept ProbeScanner = requires(const S& s, typename S::Work& work, const typename S::Work& cwork,
                                std::span<const float> query, const lists::ListView& view, float probe_distance,
                                const base::row_id_filter::RowIdFilter* filter, Heap& heap, typename S::Stats& stats,
                                size_t limit) {
    {s.prepare(work, query)};
    {s.scan(cwork, view, probe_distance, filter, heap, stats, limit)};
    { s.parallel_rows() } -> std::convertible_to<uint64_t>;
    { s.prescan_rows() } -> std::convertible_to<size_t>;
    {stats.add(stats)};
    {stats.count_prescan()};
    {stats.count_parallel_lists(limit)};
};

// scan_group(group): a batch's read group scanned by the family (e.g. list
// by list for all the queries of each list): the group's lists and their
// views, where each list of the index lies in the group (kNoSlot outside
// it), every query's probe order and the rank range of the call, the queries
// as searched and their heaps. Each heap must end as the per-query walk
// leaves it: its query's lists of the group in probe order, each offered to
// it as scan(...) offers them. Views stay valid for the call; the scanner
// may use the pool.
inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
template <class Heap>
struct ProbeGroup {
    std::span<const size_t> lists;
    std::span<const lists::ListView> views;
    std::span<const uint32_t> slot;  // nlist entries: the list's position in the group
    const cluster::kmeans::TopKBatch& probes;
    size_t probe_start;
    std::span<const float> queries;  // nq x d
    size_t d;
    std::span<Heap> heaps;
    const base::row_id_filter::RowIdFilter* filter;
};

}  // namespace tavren::ivf::search
