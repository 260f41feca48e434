// What the list walk's searches share: the reader view and scratch, seeds,
// merges and padding of results, a batch's grouping by list, the serial scan
// of a run of rows, and the reader contract of the facade.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/numeric.hpp"
#include "base/search_result.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_scanner.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::search {

// A batch whose work estimate (rows x queries x the scanner's row_work) is
// above this, and which holds at least two lists, is scanned on the pool,
// one task per list.
inline constexpr uint64_t kParallelScanWork = 0xFFFFF;

// The parallel scan's heaps of (list, query) pairs scanned in blocks hold
// at most this many places together in one batched read.
inline constexpr uint64_t kBlockedHeapEntries = uint64_t{1} << 20;
// The places of a wave's partial results (ascending best k per (list,
// query) pair) in a batch scanned on the pool: its lists go in waves of at
// most this many (8 MiB of pairs, and as many in task heaps) unless one list
// alone holds more, and of about an eighth of the batch's when that is less.
inline constexpr uint64_t kWavePlaces = kBlockedHeapEntries / 2;
inline constexpr uint64_t kLeastWavePlaces = uint64_t{1} << 16;

// Offers a run of rows to the heaps of the queries `members` (indexes into
// `queries` and `heaps` alike, at most kQueryBlock), list-major when the
// scanner can, otherwise query by query. `heap_of(t)` is the heap of the
// t-th member.
template <ListScanner S, class HeapAt>
void scan_query_block(const S& scanner, std::span<const typename S::Query> queries, std::span<const size_t> members,
                      size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                      const base::row_id_filter::RowIdFilter* filter, HeapAt&& heap_of) {
    if constexpr (QueryBlockScanner<S>) {
        if (members.size() >= 2) {
            const typename S::Query* qs[kQueryBlock];
            HeapOf<S>* hs[kQueryBlock];
            TD_ASSERT(members.size() <= kQueryBlock, "a query block holds at most 16 queries");
            for (size_t t = 0; t < members.size(); ++t) {
                qs[t] = &queries[members[t]];
                hs[t] = &heap_of(t);
            }
            scanner.scan_block(std::span<const typename S::Query* const>(qs, members.size()), ids, codes, filter,
                               std::span<HeapOf<S>* const>(hs, members.size()));
            return;
        }
    }
    for (size_t t = 0; t < members.size(); ++t)
        scan_rows(scanner, queries[members[t]], list, ids, codes, filter, heap_of(t));
}

// Every query of `set` over one run of rows, in blocks of kQueryBlock.
template <ListScanner S>
void scan_run(const S& scanner, std::span<const typename S::Query> queries, std::span<const size_t> set, size_t list,
              std::span<const int64_t> ids, std::span<const uint8_t> codes,
              const base::row_id_filter::RowIdFilter* filter, std::span<HeapOf<S>> heaps) {
    for (size_t b = 0; b < set.size(); b += kQueryBlock) {
        const std::span<const size_t> members = set.subspan(b, std::min(kQueryBlock, set.size() - b));
        scan_query_block(scanner, queries, members, list, ids, codes, filter,
                         [&](size_t t) -> HeapOf<S>& { return heaps[members[t]]; });
    }
}

// What the searches reuse from call to call: the parallel scan's heaps (one
// per list task of a batch), the partial results of every (list, query) pair
// of one batch and where each list's lie, and the batch grouping's list
// groups (all "none" between calls). Kept by the reader.
struct SearchScratch {
    // Each heap on its own cache lines: a heap's fields change on every
    // accepted candidate, and neighbouring tasks must not share those lines.
    struct alignas(64) TaskHeap {
        kernels::topk::ArrivalOrderTopKHeap heap{0};
    };
    std::vector<TaskHeap> task_heaps;
    lists::ScratchArray<kernels::topk::ScoredRow> partials;
    std::vector<size_t> partial_counts;
    std::vector<size_t> list_room;
    std::vector<size_t> list_base;
    std::vector<size_t> list_first_pair;
    std::vector<uint32_t> group_of;
    // The parallel scan's tiles: a list and the first of its queries (rank
    // within the list's query set) of a block of at most kQueryBlock.
    struct Tile {
        size_t list;
        size_t first;
        size_t count;  // queries of the tile
        size_t heap;   // its first task heap
        bool blocked;  // the queries scan together, one heap each; else one after the other in one heap
    };
    std::vector<Tile> tiles;
    // A single search's probe selection buffers (through the coded copy).
    cluster::kmeans::CodedScratch probes;
    // A lone query's pool path: per run of lists, a copy of the query's heap
    // followed as the run's lists will be merged into it, and where each run
    // begins.
    std::vector<TaskHeap> run_bounds;
    std::vector<size_t> run_start;

    size_t bytes() const noexcept;
    // After a batch: releases what is above the kept bounds (partials above
    // 64 MiB; task heaps holding room for more than kBlockedHeapEntries
    // pairs together).
    void trim();
};

// The order in which a walk visits its lists (a family's choice).
enum class VisitOrder : uint8_t {
    // First appearance over the queries (a lone query: its probe order),
    // empty lists included (they cost no range).
    Probe,
    // The non-empty lists in ascending payload offset (equal offsets in probe
    // order), so that consecutive probed lists form one bounded read.
    PayloadOffset,
};

// Where a batch search spent its time outside the reads and scans, for a
// family's diagnostics (monotonic clock, summed over the call).
struct WalkTimes {
    std::chrono::nanoseconds coarse{};    // probe selection
    std::chrono::nanoseconds plan{};      // list plan and order, the scanner's plan, preparing the queries
    std::chrono::nanoseconds finalize{};  // sorting the heaps into the result
};

// What a search needs of an open reader.
struct ReaderView {
    lists::ListStore& lists;
    const base::io::SeekRead& input;
    SearchScratch& scratch;
    std::span<const float> centroids;  // nlist x d
    size_t d;
    size_t nlist;
    uint32_t metric;
    VisitOrder visit = VisitOrder::Probe;
    WalkTimes* times = nullptr;  // filled by search_batch when given
    // A family's 8-bit copy of the centroids (made when its reader loads
    // them): probe selection reads it instead of every centroid, with the
    // same lists and distance bits. Null: the exact selection.
    const cluster::kmeans::CodedCentroids* coded = nullptr;
};

// Pushes the pairs of `partial` (ascending by rank) in order, stopping at the
// first one a full heap refuses: every later one would be refused too (a
// full heap takes only what ranks strictly below its worst).
template <class Heap>
void merge_partial(Heap& heap, std::span<const kernels::topk::ScoredRow> partial) {
    for (const kernels::topk::ScoredRow& r : partial) {
        if (heap.full() && !(kernels::topk::distance_rank(r.distance) < heap.worst_rank())) break;
        heap.push(r.row_id, r.distance);
    }
}
// Pre-fills heap q with seeds q*k .. q*k+k-1 (skipping distance kF32Max); a
// query whose range lies beyond either array gets none.
template <class Heap>
void seed_heaps(std::span<Heap> heaps, std::span<const int64_t> seed_ids, std::span<const float> seed_distances,
                size_t k) {
    if (heaps.empty() || k == 0) return;
    for (size_t q = 0; q < heaps.size(); ++q) {
        std::optional<uint64_t> start = checked_mul(q, k);
        if (!start) return;
        std::optional<uint64_t> end = checked_add(*start, k);
        if (!end || *end > seed_ids.size() || *end > seed_distances.size()) continue;
        for (size_t j = static_cast<size_t>(*start); j < *end; ++j) {
            if (seed_distances[j] != kF32Max) heaps[q].push(seed_ids[j], seed_distances[j]);
        }
    }
}
inline void seed_heaps(std::span<kernels::topk::ArrivalOrderTopKHeap> heaps, std::span<const int64_t> seed_ids,
                       std::span<const float> seed_distances, size_t k) {
    seed_heaps<kernels::topk::ArrivalOrderTopKHeap>(heaps, seed_ids, seed_distances, k);
}
// Exactly k pairs, ascending, padded with (-1, kF32Max).
template <class Heap>
SearchResult padded_results(Heap heap, size_t k) {
    lists::check_capacity(k, sizeof(int64_t));
    const auto sorted = heap.sort_in_place();
    SearchResult out;
    out.ids.reserve(k);
    out.distances.reserve(k);
    for (const auto& r : sorted) {
        out.ids.push_back(r.row_id);
        out.distances.push_back(r.distance);
    }
    if (sorted.size() < k) {
        out.ids.resize(k, -1);
        out.distances.resize(k, kF32Max);
    }
    return out;
}
// The same for the families that keep a kernels::topk::TopKHeap (IVF-SQ, IVF-RQ): the
// heap's sorted pairs, at most k, then (-1, kF32Max) up to k.
SearchResult padded_results(kernels::topk::TopKHeap heap, size_t k);
// Pushes seed pair q*k+j into heap q for every j < k whose distance is not
// kF32Max (a query whose range lies beyond either array gets what it has).
void seed_heaps(std::span<kernels::topk::TopKHeap> heaps, std::span<const int64_t> seed_ids,
                std::span<const float> seed_distances, size_t k);
// The seed checks of the readers' batch entries (ivf/ivf_io), under the
// engine's name the family readers use.

// A batch's probed lists in order of first appearance over the queries, with
// each list's queries ascending (stored flat, one span per list), and what
// each query can be offered.
struct ListGroups {
    std::vector<size_t> order;
    std::vector<size_t> members;
    std::vector<std::span<const size_t>> sets;
    std::vector<uint64_t> offerable;
};
// Groups probe ranks [probe_start, end) of each query's probe order.
// `group_of` (nlist entries, all "none") is used and left as it was.
ListGroups group_by_list(const cluster::kmeans::TopKBatch& probes, size_t nq, size_t probe_start,
                         const lists::ListStore& lists, std::vector<uint32_t>& group_of);

namespace detail {

// The ceiling of a heap for a query's next list: the worst rank of a full
// heap, else +inf (no ceiling).
inline float heap_ceiling(const kernels::topk::ArrivalOrderTopKHeap& heap) {
    return heap.full() ? heap.worst_rank() : std::numeric_limits<float>::infinity();
}

// Whether two neighbours of a sorted run share a rank: their order then came
// from their slots.
inline bool has_rank_tie(std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> sorted) noexcept {
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (kernels::topk::distance_rank(sorted[i - 1].distance) == kernels::topk::distance_rank(sorted[i].distance))
            return true;
    }
    return false;
}

// One query's scan of one list into `own` (made empty here) with its pairs
// sorted, as scan_rows into an empty heap of k leaves them; when `ceiling`
// is finite only the pairs ranking below it, which may then come from a scan
// under that ceiling (scan_below): the pairs below it are those of the
// unbounded heap unless two of them share a rank (their order, or which of
// them stays, then follows their slots, which the ceiling moves) or
// scan_below cannot vouch for a row, and such a list is scanned again
// without the ceiling.
template <ListScanner S>
std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> scan_sorted_below(
    const S& scanner, const typename S::Query& query, const lists::ListView& list, size_t k,
    const base::row_id_filter::RowIdFilter* filter, float ceiling, kernels::topk::ArrivalOrderTopKHeap& own) {
    const size_t rows = list.ids.size();
    const bool bounded = ceiling < std::numeric_limits<float>::infinity();
    if constexpr (CeilingScanner<S>) {
        if (bounded) {
            own.reset(k, rows);
            if (scanner.scan_below(query, list.ids, list.codes, filter, own, ceiling) && !own.replaced_tied_worst()) {
                const std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> sorted = own.sort_in_place();
                if (!has_rank_tie(sorted)) return sorted;
            }
        }
    }
    own.reset(k, rows);
    scan_rows(scanner, query, list.list, list.ids, list.codes, filter, own);
    std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> sorted = own.sort_in_place();
    if (bounded) {
        size_t keep = 0;
        while (keep < sorted.size() && kernels::topk::distance_rank(sorted[keep].distance) < ceiling) ++keep;
        sorted = sorted.first(keep);
    }
    return sorted;
}

}  // namespace detail

// Orders `order` (and the query set of each position) by the view's visit
// order. PayloadOffset drops the empty lists and sorts the others by their
// payload offset; equal offsets keep their order.
void order_for_visit(const ReaderView& r, std::vector<size_t>& order, std::vector<std::span<const size_t>>& sets);

// ---- The reader contract -------------------------------------------------------------

// What the reader facade (facade/index_reader.cpp) needs of an IVF family's file
// reader, so a family joins with its module files, one variant entry and one
// case in the magic switch:
//   open_with_header(input, header)  checks the 64 header bytes, reads nothing
//   dimension(), nlist(), metric(), total()   from the header (total unchecked)
//   ensure_loaded()                  loads the metadata once
//   search_with_filter(query, k, nprobe, filter)   one query, probe ranks
//                                    [0, nprobe), exactly k padded pairs
//   search_batch_range(queries, nq, k, start, end, seed_ids, seed_distances,
//                      filter)       probe ranks [start, end) of each query,
//                                    optional seeds, nq x k padded pairs
// Errors are tavren::Error with the family's texts; the facade adds none.
template <class R>
concept IvfIndexReader = requires(R& r, const R& cr, std::unique_ptr<base::io::SeekRead> input,
                                  std::span<const uint8_t, 64> header, std::span<const float> queries, size_t n,
                                  std::span<const int64_t> seed_ids, std::span<const float> seed_distances,
                                  const base::row_id_filter::RowIdFilter* filter) {
    { R::open_with_header(std::move(input), header) } -> std::same_as<R>;
    { cr.dimension() } -> std::convertible_to<uint64_t>;
    { cr.nlist() } -> std::convertible_to<uint64_t>;
    { cr.metric() } -> std::convertible_to<uint32_t>;
    { cr.total() } -> std::convertible_to<uint64_t>;
    {r.ensure_loaded()};
    { r.search_with_filter(queries, n, n, filter) } -> std::same_as<SearchResult>;
    { r.search_batch_range(queries, n, n, n, n, seed_ids, seed_distances, filter) } -> std::same_as<SearchResult>;
};

}  // namespace tavren::ivf::search
