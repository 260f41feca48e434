// The list walk every IVF family searches with: probe selection, grouping a
// batch's queries by list so each probed list is read once per batch, the
// walk over the lists (batched reads through ivf_lists, large lists
// streamed), the parallel scan of a batch (one pool task per list, each with
// its own heap), seeds, the merge of partial results and padding.
//
// A family plugs in a ListScanner: prepare() turns a query (normalised for
// cosine) into what its scans need, scan() offers a run of rows (their IDs
// and codes) to a heap. Heaps are topk::ArrivalOrderTopKHeap unless the
// scanner names its own (S::Heap): candidates of a query arrive list by list
// in walk order, within a list in row order (serial scan) or as that list's
// ascending best k (parallel scan), and ties keep arrival order, so results
// do not depend on the pool size.
//
// Family choices: the walk visits lists in probe order (first appearance
// over the queries), or, for a family that asks (ReaderView::visit), in
// ascending payload offset, so consecutive probed lists form one bounded read.
// A GroupScanner scans each batched read group and each streamed list itself
// (its own table reuse, filter pass and heaps); the engine still plans,
// orders, reads, seeds and pads.
//
// Thread rules: one search at a time per reader (its ListStore and
// SearchScratch); all reads on the calling thread; scans may run on the pool.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/default_init.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/row_id_filter.hpp"
#include "base/search_result.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_lists.hpp"
#include "kernels/distance.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf_search {

using row_id_filter::RowIdFilter;
using topk::ArrivalOrderTopKHeap;
using topk::ScoredRow;

// A batch whose work estimate (rows x queries x the scanner's row_work) is
// above this, and which holds at least two lists, is scanned on the pool,
// one task per list.
inline constexpr uint64_t kParallelScanWork = 0xFFFFF;

namespace detail {
template <class S>
struct ScannerHeap {
    using type = ArrivalOrderTopKHeap;
};
template <class S>
requires requires { typename S::Heap; }
struct ScannerHeap<S> {
    using type = typename S::Heap;
};
}  // namespace detail

// The result heap of a scanner's searches: S::Heap when it names one, else
// the arrival-order heap. A heap provides push, full, worst_rank, reset,
// sort_in_place (entries with distance and row_id) and into_sorted.
template <class S>
using HeapOf = typename detail::ScannerHeap<S>::type;

// What a family provides to search its lists.
//   Query         what a scan needs of one query (built once per query)
//   prepare(q)    from the query as searched (d values, normalised for cosine)
//   scan(...)     offers every row of a run (ids.size() codes of the family's
//                 code size, in `codes`) to the heap, skipping rows the filter
//                 (may be null) lacks before any distance work
//   row_work()    the cost of scoring one row, in the units of
//                 kParallelScanWork (d for rows of d values)
// Scanners are immutable during a search and may be used from several pool
// threads at once.
template <class S>
concept ListScanner = requires(const S& s, std::span<const float> query, const typename S::Query& q,
                               std::span<const int64_t> ids, std::span<const uint8_t> codes, const RowIdFilter* filter,
                               HeapOf<S>& heap) {
    typename S::Query;
    { s.prepare(query) } -> std::same_as<typename S::Query>;
    { s.scan(q, ids, codes, filter, heap) } -> std::same_as<void>;
    { s.row_work() } -> std::convertible_to<uint64_t>;
};

// A scanner may also score a run of rows for a block of queries at once,
// each row loaded once for the whole block:
//   scan_block(queries, ids, codes, filter, heaps)   offers every row of the
//                 run to heaps[j] for queries[j] (at most kQueryBlock of
//                 them), so that each heap receives exactly the pairs, the
//                 distances and the order that scan(*queries[j], ...) gives it
// Scanners without it are driven one query at a time (scan_query_block).
inline constexpr size_t kQueryBlock = 16;
// The parallel scan's heaps of (list, query) pairs scanned in blocks hold
// at most this many places together in one batched read.
inline constexpr uint64_t kBlockedHeapEntries = uint64_t{1} << 20;
// The places of a wave's partial results (ascending best k per (list,
// query) pair) in a batch scanned on the pool: its lists go in waves of at
// most this many (8 MiB of pairs, and as many in task heaps) unless one list
// alone holds more, and of about an eighth of the batch's when that is less.
inline constexpr uint64_t kWavePlaces = kBlockedHeapEntries / 2;
inline constexpr uint64_t kLeastWavePlaces = uint64_t{1} << 16;

template <class S>
concept QueryBlockScanner = ListScanner<S> &&
    requires(const S& s, std::span<const typename S::Query* const> qs, std::span<const int64_t> ids,
             std::span<const uint8_t> codes, const RowIdFilter* filter, std::span<HeapOf<S>* const> heaps) {
    { s.scan_block(qs, ids, codes, filter, heaps) } -> std::same_as<void>;
};

// A scanner may also scan a lone query's list under a ceiling:
//   scan_below(q, ids, codes, filter, heap, ceiling) -> bool
//                 into an empty arrival-order heap, offers the rows of the run
//                 as scan(q, ...) offers them, except that while the heap is
//                 not full it leaves out rows ranking at or above `ceiling`
//                 (finite, above 0); returns false when it cannot vouch that
//                 a row ranking below the ceiling was decided as scan()
//                 decides it (and then the heap does not count).
// A lone query's pool path then scans each list under the k-th rank its
// heap will have when that list is merged (lists ranking there are refused
// by the merge anyway), instead of filling a heap of k from every list.
template <class S>
concept CeilingScanner = ListScanner<S> && std::same_as<HeapOf<S>, ArrivalOrderTopKHeap> &&
    requires(const S& s, const typename S::Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes,
             const RowIdFilter* filter, ArrivalOrderTopKHeap& heap, float ceiling) {
    { s.scan_below(q, ids, codes, filter, heap, ceiling) } -> std::same_as<bool>;
};

// A scanner whose scores depend on the list (codes of residuals to the
// list's centroid) also provides scan_list(q, list, ids, codes, filter,
// heap); the walk then calls it, with the list index, instead of scan.
template <ListScanner S>
void scan_rows(const S& s, const typename S::Query& q, size_t list, std::span<const int64_t> ids,
               std::span<const uint8_t> codes, const RowIdFilter* filter, HeapOf<S>& heap) {
    if constexpr (requires { s.scan_list(q, list, ids, codes, filter, heap); }) {
        s.scan_list(q, list, ids, codes, filter, heap);
    } else {
        s.scan(q, ids, codes, filter, heap);
    }
}

// Offers a run of rows to the heaps of the queries `members` (indexes into
// `queries` and `heaps` alike, at most kQueryBlock), list-major when the
// scanner can, otherwise query by query. `heap_of(t)` is the heap of the
// t-th member.
template <ListScanner S, class HeapAt>
void scan_query_block(const S& scanner, std::span<const typename S::Query> queries, std::span<const size_t> members,
                      size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                      const RowIdFilter* filter, HeapAt&& heap_of) {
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
              std::span<const int64_t> ids, std::span<const uint8_t> codes, const RowIdFilter* filter,
              std::span<HeapOf<S>> heaps) {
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
        ArrivalOrderTopKHeap heap{0};
    };
    std::vector<TaskHeap> task_heaps;
    ivf_lists::ScratchArray<ScoredRow> partials;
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
    kmeans::CodedScratch probes;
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
    ivf_lists::ListStore& lists;
    const io::SeekRead& input;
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
    const kmeans::CodedCentroids* coded = nullptr;
};

// Pushes the pairs of `partial` (ascending by rank) in order, stopping at the
// first one a full heap refuses: every later one would be refused too (a
// full heap takes only what ranks strictly below its worst).
template <class Heap>
void merge_partial(Heap& heap, std::span<const ScoredRow> partial) {
    for (const ScoredRow& r : partial) {
        if (heap.full() && !(topk::distance_rank(r.distance) < heap.worst_rank())) break;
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
inline void seed_heaps(std::span<ArrivalOrderTopKHeap> heaps, std::span<const int64_t> seed_ids,
                       std::span<const float> seed_distances, size_t k) {
    seed_heaps<ArrivalOrderTopKHeap>(heaps, seed_ids, seed_distances, k);
}
// Exactly k pairs, ascending, padded with (-1, kF32Max).
template <class Heap>
SearchResult padded_results(Heap heap, size_t k) {
    ivf_lists::check_capacity(k, sizeof(int64_t));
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
// The same for the families that keep a topk::TopKHeap (IVF-SQ, IVF-RQ): the
// heap's sorted pairs, at most k, then (-1, kF32Max) up to k.
SearchResult padded_results(topk::TopKHeap heap, size_t k);
// Pushes seed pair q*k+j into heap q for every j < k whose distance is not
// kF32Max (a query whose range lies beyond either array gets what it has).
void seed_heaps(std::span<topk::TopKHeap> heaps, std::span<const int64_t> seed_ids,
                std::span<const float> seed_distances, size_t k);
// InvalidInput: "nq * k overflows usize"; "seed result lengths must both
// equal nq * k" unless both are empty or both hold nq * k.
void validate_batch_seed(std::span<const int64_t> seed_ids, std::span<const float> seed_distances, size_t nq, size_t k);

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
ListGroups group_by_list(const kmeans::TopKBatch& probes, size_t nq, size_t probe_start,
                         const ivf_lists::ListStore& lists, std::vector<uint32_t>& group_of);

namespace detail {

// The ceiling of a heap for a query's next list: the worst rank of a full
// heap, else +inf (no ceiling).
inline float heap_ceiling(const ArrivalOrderTopKHeap& heap) {
    return heap.full() ? heap.worst_rank() : std::numeric_limits<float>::infinity();
}

// Whether two neighbours of a sorted run share a rank: their order then came
// from their slots.
inline bool has_rank_tie(std::span<const ArrivalOrderTopKHeap::Entry> sorted) noexcept {
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (topk::distance_rank(sorted[i - 1].distance) == topk::distance_rank(sorted[i].distance)) return true;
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
std::span<const ArrivalOrderTopKHeap::Entry> scan_sorted_below(const S& scanner, const typename S::Query& query,
                                                               const ivf_lists::ListView& list, size_t k,
                                                               const RowIdFilter* filter, float ceiling,
                                                               ArrivalOrderTopKHeap& own) {
    const size_t rows = list.ids.size();
    const bool bounded = ceiling < std::numeric_limits<float>::infinity();
    if constexpr (CeilingScanner<S>) {
        if (bounded) {
            own.reset(k, rows);
            if (scanner.scan_below(query, list.ids, list.codes, filter, own, ceiling) && !own.replaced_tied_worst()) {
                const std::span<const ArrivalOrderTopKHeap::Entry> sorted = own.sort_in_place();
                if (!has_rank_tie(sorted)) return sorted;
            }
        }
    }
    own.reset(k, rows);
    scan_rows(scanner, query, list.list, list.ids, list.codes, filter, own);
    std::span<const ArrivalOrderTopKHeap::Entry> sorted = own.sort_in_place();
    if (bounded) {
        size_t keep = 0;
        while (keep < sorted.size() && topk::distance_rank(sorted[keep].distance) < ceiling) ++keep;
        sorted = sorted.first(keep);
    }
    return sorted;
}

// One wave of scan_batch_in_parallel: its lists' tiles on the pool, then
// the merge on the calling thread.
template <ListScanner S>
void scan_wave_in_parallel(SearchScratch& sc, const S& scanner, std::span<const ivf_lists::ListView> lists,
                           std::span<const std::span<const size_t>> query_sets,
                           std::span<const typename S::Query> queries, std::span<ArrivalOrderTopKHeap> heaps, size_t k,
                           const RowIdFilter* filter) {
    const size_t n = lists.size();
    // A task can offer at most its list's rows: a huge k must not make every
    // pair hold k places.
    sc.list_room.resize(n);
    sc.list_base.resize(n);
    sc.list_first_pair.resize(n);
    sc.tiles.clear();
    uint64_t places = 0;
    size_t pairs = 0;
    for (size_t j = 0; j < n; ++j) {
        const size_t room = std::min(k, lists[j].ids.size());
        sc.list_room[j] = room;
        sc.list_base[j] = static_cast<size_t>(places);
        sc.list_first_pair[j] = pairs;
        std::optional<uint64_t> next = checked_mul(room, query_sets[j].size());
        if (next) next = checked_add(places, *next);
        if (!next) panic("capacity overflow");
        places = *next;
        ivf_lists::check_capacity(places, sizeof(ScoredRow));
        pairs += query_sets[j].size();
    }
    // Lists scan in blocks of queries, a heap per pair, while the heaps of
    // such pairs hold at most kBlockedHeapEntries places together; the other
    // lists (a large k, a large batch) keep one task and one heap for all
    // their queries, as the pairs' room would otherwise double what the
    // partial results hold.
    size_t heap_count = 0;
    uint64_t blocked_places = 0;
    for (size_t j = 0; j < n; ++j) {
        const size_t count = query_sets[j].size();
        const uint64_t list_places = saturating_mul(sc.list_room[j], count);
        if (list_places <= kBlockedHeapEntries - blocked_places) {
            blocked_places += list_places;
            for (size_t t = 0; t < count; t += kQueryBlock) {
                const size_t c = std::min(kQueryBlock, count - t);
                sc.tiles.push_back(SearchScratch::Tile{j, t, c, heap_count, true});
                heap_count += c;
            }
        } else if (count != 0) {
            sc.tiles.push_back(SearchScratch::Tile{j, 0, count, heap_count, false});
            heap_count += 1;
        }
    }
    ScoredRow* const partials = sc.partials.reserve(static_cast<size_t>(places));
    sc.partial_counts.resize(pairs);

    // Each tile has heaps of its own (nothing depends on which thread runs
    // which tile, or on how many host threads share the pool), given their
    // room here so no task allocates.
    if (sc.task_heaps.size() < heap_count) sc.task_heaps.resize(heap_count);
    for (const SearchScratch::Tile& tile : sc.tiles) {
        const size_t heaps_of_tile = tile.blocked ? tile.count : 1;
        for (size_t h = 0; h < heaps_of_tile; ++h) {
            sc.task_heaps[tile.heap + h].heap.reset(sc.list_room[tile.list], sc.list_room[tile.list]);
        }
    }
    // The query heaps are only read while the tiles run: each pair's ceiling
    // is its query's worst before the wave.
    pool::parallel_for_each_index(sc.tiles.size(), [&](size_t index) {
        const SearchScratch::Tile& tile = sc.tiles[index];
        const size_t j = tile.list;
        const std::span<const size_t> members = query_sets[j].subspan(tile.first, tile.count);
        const size_t room = sc.list_room[j];
        const size_t rows = lists[j].ids.size();
        const auto place = [&](size_t t, std::span<const ArrivalOrderTopKHeap::Entry> sorted) {
            ScoredRow* out = partials + sc.list_base[j] + (tile.first + t) * room;
            for (const ArrivalOrderTopKHeap::Entry& e : sorted) *out++ = ScoredRow{e.distance, e.row_id};
            sc.partial_counts[sc.list_first_pair[j] + tile.first + t] = sorted.size();
        };
        const auto ceiling_of = [&](size_t t) {
            if constexpr (CeilingScanner<S>) return heap_ceiling(heaps[members[t]]);
            return std::numeric_limits<float>::infinity();
        };
        if (!tile.blocked) {
            ArrivalOrderTopKHeap& heap = sc.task_heaps[tile.heap].heap;
            for (size_t t = 0; t < members.size(); ++t) {
                place(t, scan_sorted_below(scanner, queries[members[t]], lists[j], k, filter, ceiling_of(t), heap));
            }
            return;
        }
        // The queries without a ceiling scan the list together, the others
        // one by one under theirs.
        size_t open[kQueryBlock];
        size_t nopen = 0;
        for (size_t t = 0; t < members.size(); ++t) {
            if (ceiling_of(t) < std::numeric_limits<float>::infinity()) {
                place(t, scan_sorted_below(scanner, queries[members[t]], lists[j], k, filter, ceiling_of(t),
                                           sc.task_heaps[tile.heap + t].heap));
            } else {
                open[nopen++] = t;
            }
        }
        if (nopen == 0) return;
        size_t open_members[kQueryBlock];
        for (size_t u = 0; u < nopen; ++u) {
            open_members[u] = members[open[u]];
            sc.task_heaps[tile.heap + open[u]].heap.reset(k, rows);
        }
        scan_query_block(scanner, queries, std::span<const size_t>(open_members, nopen), lists[j].list, lists[j].ids,
                         lists[j].codes, filter,
                         [&](size_t u) -> ArrivalOrderTopKHeap& { return sc.task_heaps[tile.heap + open[u]].heap; });
        for (size_t u = 0; u < nopen; ++u) place(open[u], sc.task_heaps[tile.heap + open[u]].heap.sort_in_place());
    });
    for (size_t j = 0; j < n; ++j) {
        const std::span<const size_t> set = query_sets[j];
        for (size_t t = 0; t < set.size(); ++t) {
            const ScoredRow* part = partials + sc.list_base[j] + t * sc.list_room[j];
            merge_partial(heaps[set[t]],
                          std::span<const ScoredRow>(part, sc.partial_counts[sc.list_first_pair[j] + t]));
        }
    }
}

// A read batch's lists on the pool: one task per (list, query block) tile;
// within a tile the block's queries scan the list together, each into a
// heap of the tile's own (or, for a large k, one after the other into one
// heap), and each keeps its ascending best k apart. Then, on the calling
// thread, list by list and query by query, each partial result is merged
// into its query's heap. The lists go in waves of consecutive lists, each
// merged before the next is scanned: a pair of a later wave that ranks at or
// above its query's worst when its list is merged is refused with all after
// it, so with a scanner that can (CeilingScanner) a query whose heap is full
// scans the list under its worst from before the wave (which its worst at
// the merge never exceeds), keeping the same pairs below it.
template <ListScanner S>
void scan_batch_in_parallel(SearchScratch& sc, const S& scanner, std::span<const ivf_lists::ListView> lists,
                            std::span<const std::span<const size_t>> query_sets,
                            std::span<const typename S::Query> queries, std::span<ArrivalOrderTopKHeap> heaps, size_t k,
                            const RowIdFilter* filter) {
    const size_t n = lists.size();
    uint64_t total = 0;
    for (size_t j = 0; j < n; ++j) {
        total = saturating_add(total, saturating_mul(std::min(k, lists[j].ids.size()), query_sets[j].size()));
    }
    const uint64_t wave = std::clamp(total / 8, kLeastWavePlaces, kWavePlaces);
    size_t j0 = 0;
    while (j0 < n) {
        uint64_t places = 0;
        size_t j1 = j0;
        while (j1 < n) {
            const uint64_t more = saturating_mul(std::min(k, lists[j1].ids.size()), query_sets[j1].size());
            if (j1 > j0 && saturating_add(places, more) > wave) break;
            places = saturating_add(places, more);
            ++j1;
        }
        scan_wave_in_parallel(sc, scanner, lists.subspan(j0, j1 - j0), query_sets.subspan(j0, j1 - j0), queries, heaps,
                              k, filter);
        j0 = j1;
    }
    sc.trim();
}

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
void scan_lone_in_parallel(SearchScratch& sc, const S& scanner, std::span<const ivf_lists::ListView> lists,
                           const typename S::Query& query, ArrivalOrderTopKHeap& heap, size_t k,
                           const RowIdFilter* filter) {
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
        ivf_lists::check_capacity(places, sizeof(ScoredRow));
        rows_total = saturating_add(rows_total, lists[j].ids.size());
    }
    ScoredRow* const partials = sc.partials.reserve(static_cast<size_t>(places));

    // Runs of consecutive lists of about equal rows, one per pool thread.
    const size_t runs = std::max<size_t>(1, std::min(n, pool::current_num_threads()));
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
        ArrivalOrderTopKHeap& own = sc.task_heaps[r].heap;
        ArrivalOrderTopKHeap& bound = sc.run_bounds[r].heap;
        for (size_t j = sc.run_start[r]; j < sc.run_start[r + 1]; ++j) {
            const std::span<const ArrivalOrderTopKHeap::Entry> sorted =
                scan_sorted_below(scanner, query, lists[j], k, filter, heap_ceiling(bound), own);
            ScoredRow* out = partials + sc.list_base[j];
            size_t count = 0;
            for (const ArrivalOrderTopKHeap::Entry& e : sorted) out[count++] = ScoredRow{e.distance, e.row_id};
            sc.partial_counts[j] = count;
            merge_partial(bound, std::span<const ScoredRow>(out, count));
        }
    };
    if (runs == 1) {
        run(0);
    } else {
        pool::parallel_for_each_index(runs, run);
    }
    for (size_t j = 0; j < n; ++j) {
        merge_partial(heap, std::span<const ScoredRow>(partials + sc.list_base[j], sc.partial_counts[j]));
    }
    sc.trim();
}

}  // namespace detail

// ---- A family's own group and stream scans --------------------------------------------

// One batched read group handed to a GroupScanner: its lists in walk order
// with the queries of each, every query's probe order (the walk's queries
// scan probe ranks [probe_start, end) of it), and the group's read, which the
// scanner calls once (it returns one view per list of `lists`, empty lists
// included, valid until the next read on the store).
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
    const RowIdFilter* filter;
    const std::function<std::span<const ivf_lists::ListView>()>& read;
    // Per query, the squared distances of its probe order to the centroids,
    // as probe selection gave them (empty when the walk has none).
    std::span<const std::vector<float>> probe_distances = {};
};

// One list above the stream threshold handed to a GroupScanner: the queries
// that probe it and its read, which hands the list over chunk by chunk.
template <class Query, class Heap>
struct StreamWork {
    bool single;
    size_t list;
    std::span<const size_t> query_set;  // its queries ascending
    std::span<const std::vector<size_t>> probe_lists;
    size_t probe_start;
    std::span<const Query> queries;
    std::span<Heap> heaps;
    const RowIdFilter* filter;
    const std::function<void(const ivf_lists::ChunkConsumer&)>& read;
    std::span<const std::vector<float>> probe_distances = {};  // as GroupWork's
};

// A scanner that scans read groups and streamed lists itself (its own table
// reuse, filter pass and per-group heaps) instead of the engine's list tasks.
template <class S>
concept GroupScanner = ListScanner<S> && requires(const S& s, const GroupWork<typename S::Query, HeapOf<S>>& group,
                                                  const StreamWork<typename S::Query, HeapOf<S>>& stream) {
    { s.scan_group(group) } -> std::same_as<void>;
    { s.scan_streamed(stream) } -> std::same_as<void>;
};

// What a scanner may learn of a batch's plan before any query is prepared
// (optional hook plan_batch): every query's probe order, the probe range's
// start, the lists the walk visits in order with the queries of each.
struct BatchPlan {
    std::span<const std::vector<size_t>> probe_lists;
    size_t probe_start;
    std::span<const size_t> order;
    std::span<const std::span<const size_t>> query_sets;
    const ivf_lists::ListStore& lists;
    size_t nq;
};

// Orders `order` (and the query set of each position) by the view's visit
// order. PayloadOffset drops the empty lists and sorts the others by their
// payload offset; equal offsets keep their order.
void order_for_visit(const ReaderView& r, std::vector<size_t>& order, std::vector<std::span<const size_t>>& sets);

// Reads and scans `order` (distinct lists) for the queries of each position
// into their heaps: batches of consecutive lists within the read budget,
// scanned serially or one pool task per list (or by a GroupScanner); lists
// above the stream threshold streamed alone. Heap q receives the candidates
// of its lists in `order`, within a list in row order (serial) or as that
// list's ascending best k (parallel).
template <ListScanner S>
void walk_lists(const ReaderView& r, const S& scanner, std::span<const size_t> order,
                std::span<const std::span<const size_t>> query_sets, std::span<const typename S::Query> queries,
                std::span<HeapOf<S>> heaps, size_t k, const RowIdFilter* filter, bool single,
                std::span<const std::vector<size_t>> probe_lists, size_t probe_start,
                std::span<const std::vector<float>> probe_distances = {}) {
    const uint64_t threshold = r.lists.budgets().stream_threshold;
    const uint64_t row_work = scanner.row_work();
    auto streamed = [&](size_t pos) { return r.lists.payload_len(order[pos]) > threshold; };
    // The end of the batch that starts at position p (not streamed).
    auto batch_end = [&](size_t p) {
        const size_t g = r.lists.batch_read_end(r.input, order.subspan(p));
        size_t end = std::min(order.size(), p + std::max<size_t>(g, 1));
        // Only a lowered stream threshold can put a list to stream inside a batch.
        if (threshold < index_io_util::kReadBudgetBytes) {
            for (size_t j = p + 1; j < end; ++j) {
                if (streamed(j)) {
                    end = j;
                    break;
                }
            }
        }
        return end;
    };
    auto on_pool = [&](std::span<const ivf_lists::ListView> lists, size_t p) {
        if (lists.size() < 2) return false;
        uint64_t work = 0;
        for (size_t j = 0; j < lists.size(); ++j) {
            const uint64_t rows = lists[j].ids.size();
            work = saturating_add(work, saturating_mul(saturating_mul(rows, query_sets[p + j].size()), row_work));
        }
        return work > kParallelScanWork;
    };

    size_t p = 0;
    while (p < order.size()) {
        if (streamed(p)) {
            const std::span<const size_t> set = query_sets[p];
            const size_t list = order[p];
            if constexpr (GroupScanner<S>) {
                const std::function<void(const ivf_lists::ChunkConsumer&)> read =
                    [&](const ivf_lists::ChunkConsumer& consumer) { r.lists.read_streamed(r.input, list, consumer); };
                scanner.scan_streamed(StreamWork<typename S::Query, HeapOf<S>>{
                    single, list, set, probe_lists, probe_start, queries, heaps, filter, read, probe_distances});
            } else {
                r.lists.read_streamed(r.input, list, [&](std::span<const int64_t> ids, std::span<const uint8_t> codes) {
                    scan_run(scanner, queries, set, list, ids, codes, filter, heaps);
                });
            }
            ++p;
            continue;
        }
        const size_t end = batch_end(p);
        const std::span<const size_t> group = order.subspan(p, end - p);
        if constexpr (GroupScanner<S>) {
            const std::function<std::span<const ivf_lists::ListView>()> read = [&] {
                return r.lists.read_views(r.input, group);
            };
            scanner.scan_group(GroupWork<typename S::Query, HeapOf<S>>{single, group, query_sets.subspan(p, end - p),
                                                                       probe_lists, probe_start, queries, heaps, k,
                                                                       filter, read, probe_distances});
        } else {
            const std::span<const ivf_lists::ListView> lists = r.lists.read_views(r.input, group);
            bool lone = false;
            if constexpr (CeilingScanner<S>) lone = single && queries.size() == 1;
            if (lone && on_pool(lists, p)) {
                if constexpr (CeilingScanner<S>) {
                    detail::scan_lone_in_parallel(r.scratch, scanner, lists, queries[0], heaps[0], k, filter);
                }
            } else if (on_pool(lists, p)) {
                detail::scan_batch_in_parallel(r.scratch, scanner, lists, query_sets.subspan(p, lists.size()), queries,
                                               heaps, k, filter);
            } else {
                for (size_t j = 0; j < lists.size(); ++j) {
                    scan_run(scanner, queries, query_sets[p + j], lists[j].list, lists[j].ids, lists[j].codes, filter,
                             heaps);
                }
            }
        }
        p = end;
    }
}

// One query: exactly k padded results. Expects a loaded reader. InvalidInput
// "query length {} does not match index dimension {}", "k must be greater
// than 0", "nprobe must be greater than 0".
template <ListScanner S>
SearchResult search_one(const ReaderView& r, const S& scanner, std::span<const float> query, size_t k, size_t nprobe,
                        const RowIdFilter* filter) {
    using Heap = HeapOf<S>;
    if (query.size() != r.d) invalid_input("query length {} does not match index dimension {}", query.size(), r.d);
    if (k == 0) invalid_input("k must be greater than 0");
    if (nprobe == 0) invalid_input("nprobe must be greater than 0");

    std::vector<float> q(query.begin(), query.end());
    if (r.metric == kMetricCosine) distance::fvec_normalize(q);
    kmeans::TopK probes = kmeans::select_probes(r.coded, q, r.centroids, r.nlist, r.d, nprobe, r.scratch.probes);

    uint64_t offerable = 0;
    for (size_t list : probes.lists) offerable = saturating_add(offerable, static_cast<uint64_t>(r.lists.count(list)));
    Heap heap(k, static_cast<size_t>(offerable));

    static constexpr size_t kSingleQuery[1] = {0};
    std::vector<size_t> order = probes.lists;
    std::vector<std::span<const size_t>> sets(order.size(), std::span<const size_t>(kSingleQuery));
    order_for_visit(r, order, sets);
    const typename S::Query prepared = scanner.prepare(q);
    walk_lists(r, scanner, order, sets, std::span<const typename S::Query>(&prepared, 1), std::span<Heap>(&heap, 1), k,
               filter, true, std::span<const std::vector<size_t>>(&probes.lists, 1), 0,
               std::span<const std::vector<float>>(&probes.distances, 1));
    return padded_results(std::move(heap), k);
}

// nq queries, probe ranks [probe_start, probe_end) of each query's probe
// order, optional seeds (both empty or both nq * k long), optional filter.
// Returns nq * k padded results. Each probed list is read once for all the
// queries that probe it. Expects a loaded reader.
template <ListScanner S>
SearchResult search_batch(const ReaderView& r, const S& scanner, std::span<const float> queries, size_t nq, size_t k,
                          size_t probe_start, size_t probe_end, std::span<const int64_t> seed_ids,
                          std::span<const float> seed_distances, const RowIdFilter* filter) {
    using Heap = HeapOf<S>;
    using Clock = std::chrono::steady_clock;
    const size_t d = r.d;
    index_io_util::validate_batch_queries(queries, nq, d, k);
    if (probe_start >= probe_end) invalid_input("probe range must be non-empty");
    validate_batch_seed(seed_ids, seed_distances, nq, k);
    const size_t total = nq * k;

    // The caller's values, or under cosine a normalised copy.
    DefaultInitVector<float> normalized;
    std::span<const float> q = queries;
    if (r.metric == kMetricCosine) {
        distance::preprocess_vectors_into(queries, nq, d, kMetricCosine, normalized);
        q = normalized;
    }
    const Clock::time_point t0 = Clock::now();
    const kmeans::TopKBatch probes =
        kmeans::select_probes_batch(r.coded, q, nq, r.centroids, {}, r.nlist, d, probe_end);
    const Clock::time_point t1 = Clock::now();
    const ListGroups groups = group_by_list(probes, nq, probe_start, r.lists, r.scratch.group_of);
    std::vector<size_t> order = groups.order;
    std::vector<std::span<const size_t>> sets = groups.sets;
    order_for_visit(r, order, sets);

    // Heaps reserve what their query can be offered, never more than k.
    const bool seeded = !seed_ids.empty();
    std::vector<Heap> heaps;
    heaps.reserve(nq);
    for (size_t i = 0; i < nq; ++i) {
        uint64_t offers = groups.offerable[i];
        if (seeded) {
            for (size_t j = i * k; j < i * k + k; ++j)
                offers = saturating_add(offers, seed_distances[j] != kF32Max ? 1 : 0);
        }
        heaps.emplace_back(k, static_cast<size_t>(offers));
    }
    seed_heaps<Heap>(heaps, seed_ids, seed_distances, k);

    // A scanner may size its reuse of work to the plan before preparing.
    if constexpr (requires { scanner.plan_batch(std::declval<const BatchPlan&>()); }) {
        scanner.plan_batch(BatchPlan{probes.lists, probe_start, order, sets, r.lists, nq});
    }
    std::vector<typename S::Query> prepared;
    prepared.reserve(nq);
    for (size_t i = 0; i < nq; ++i) prepared.push_back(scanner.prepare(std::span<const float>(q).subspan(i * d, d)));
    const Clock::time_point t2 = Clock::now();
    walk_lists(r, scanner, order, sets, prepared, std::span<Heap>(heaps), k, filter, false, probes.lists, probe_start,
               probes.distances);

    const Clock::time_point t3 = Clock::now();
    ivf_lists::check_capacity(total, sizeof(int64_t));
    SearchResult out;
    out.ids.assign(total, -1);
    out.distances.assign(total, kF32Max);
    for (size_t i = 0; i < nq; ++i) {
        const topk::PartialResult sorted = std::move(heaps[i]).into_sorted();
        for (size_t j = 0; j < sorted.size(); ++j) {
            out.ids[i * k + j] = sorted[j].row_id;
            out.distances[i * k + j] = sorted[j].distance;
        }
    }
    if (r.times != nullptr) {
        r.times->coarse += t1 - t0;
        r.times->plan += t2 - t1;
        r.times->finalize += Clock::now() - t3;
    }
    return out;
}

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
concept IvfIndexReader = requires(R& r, const R& cr, std::unique_ptr<io::SeekRead> input,
                                  std::span<const uint8_t, 64> header, std::span<const float> queries, size_t n,
                                  std::span<const int64_t> seed_ids, std::span<const float> seed_distances,
                                  const RowIdFilter* filter) {
    { R::open_with_header(std::move(input), header) } -> std::same_as<R>;
    { cr.dimension() } -> std::convertible_to<uint64_t>;
    { cr.nlist() } -> std::convertible_to<uint64_t>;
    { cr.metric() } -> std::convertible_to<uint32_t>;
    { cr.total() } -> std::convertible_to<uint64_t>;
    {r.ensure_loaded()};
    { r.search_with_filter(queries, n, n, filter) } -> std::same_as<SearchResult>;
    { r.search_batch_range(queries, n, n, n, n, seed_ids, seed_distances, filter) } -> std::same_as<SearchResult>;
};

// ---- Walks in probe order, with a family's heap, switch and statistics ----------------
//
// A family whose results are defined on another heap than the arrival-order
// one, whose lone query spreads a large read group over the pool, and which
// counts statistics per call, walks its probes with walk_probes: read groups
// of consecutive distinct lists (first appearance over the queries, probe
// ranks [probe_start, end)) through ivf_lists with the family's
// ListPayloadLayout (and, when it keeps decoded lists, its ListCache); within
// a group each query scans its lists in its own probe order, one pool task
// per query (a batch) or list by list (a lone query). A lone query over a
// group of scanner.parallel_rows() rows or more pre-scans part of the group
// into its heap (the family's LoneGroups choice), then scans the rest on the
// pool, one task per list, each into a heap of its own bounded by that
// heap's threshold, merged in list order. A family that streams lists above
// the store's threshold scans each chunk with every query that probes the
// list, query by query on the calling thread, before the next chunk is read.
// Results therefore do not depend on the pool size.

// What the walk needs of a family's heap.
//   Heap                    the heap type; Sorted what a finished heap gives
//   bounded(k, bound)       an empty heap of k places refusing offers at or above bound
//   bound(heap)             its threshold once it holds k pairs, else +inf
//   sorted(Heap&&)          its pairs, ascending
//   merge(heap, sorted)     offers them in that order
struct DistinctRowHeapPolicy {
    using Heap = topk::TopKHeap;
    using Sorted = std::vector<std::pair<float, int64_t>>;
    static Heap bounded(size_t k, float bound) { return Heap::with_max_distance(k, bound); }
    static float bound(const Heap& heap) noexcept {
        return heap.len() == heap.k() ? heap.threshold() : std::numeric_limits<float>::infinity();
    }
    static Sorted sorted(Heap&& heap) { return std::move(heap).into_sorted(); }
    // Stops at the first pair at or above the heap's threshold: the heap
    // would ignore it and every later one (none can lower a held row, which
    // lies at or below the threshold).
    static void merge(Heap& heap, const Sorted& part) {
        for (const auto& [distance, id] : part) {
            if (!(distance < heap.threshold())) break;
            heap.push(id, distance);
        }
    }
};

// What a family provides to walk_probes.
//   Work                    one prepared query and its buffers, reused from query
//                           to query (a pool thread keeps one for a batch)
//   offers_below_threshold() optional, true when scan offers a heap exactly
//                           the rows whose distance lies below the heap's
//                           threshold at the moment of the offer, with that
//                           distance, whatever rows the threshold let it skip
//                           scoring (then a lone query's lists may be scanned
//                           under a lower ceiling than the pool path's)
//   Stats                   per-call counters: add(other), count_prescan(),
//                           count_parallel_lists(n)
//   prepare(work, query)    from the query as searched (d values, preprocessed)
//   scan(work, view, probe_distance, filter, heap, stats, limit)
//                           scores the first min(limit, rows) rows of a list
//                           (probe_distance: the query's coarse distance to it,
//                           as probe selection gave it); allocates nothing
//   parallel_rows()         the group size at which a lone query goes parallel
//   prescan_rows()          rows of the pre-scan before it does
//   prefetch(view)          optional: asks for the first bytes of a list the
//                           query scans next within its read group (no effect
//                           on results)
// Scanners are immutable during a search and used from several threads.
template <class S, class Heap>
concept ProbeScanner = requires(const S& s, typename S::Work& work, const typename S::Work& cwork,
                                std::span<const float> query, const ivf_lists::ListView& view, float probe_distance,
                                const RowIdFilter* filter, Heap& heap, typename S::Stats& stats, size_t limit) {
    {s.prepare(work, query)};
    {s.scan(cwork, view, probe_distance, filter, heap, stats, limit)};
    { s.parallel_rows() } -> std::convertible_to<uint64_t>;
    { s.prescan_rows() } -> std::convertible_to<size_t>;
    {stats.add(stats)};
    {stats.count_prescan()};
    {stats.count_parallel_lists(limit)};
};

// A batch's read group handed to a scanner that scans it itself (optional
// scan_group(group), e.g. list by list for all the queries of each list):
// the group's lists and their views, where each list of the index lies in
// the group (kNoSlot outside it), every query's probe order and the rank
// range of the call, the queries as searched and their heaps. Each heap must
// end as the per-query walk leaves it: its query's lists of the group in
// probe order, each offered to it as scan(...) offers them. Views stay valid
// for the call; the scanner may use the pool.
inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
template <class Heap>
struct ProbeGroup {
    std::span<const size_t> lists;
    std::span<const ivf_lists::ListView> views;
    std::span<const uint32_t> slot;  // nlist entries: the list's position in the group
    const kmeans::TopKBatch& probes;
    size_t probe_start;
    std::span<const float> queries;  // nq x d
    size_t d;
    std::span<Heap> heaps;
    const RowIdFilter* filter;
};

// How a lone query spreads a read group of parallel_rows() rows or more over
// the pool (a family's choice; both merge the pool's heaps in list order).
enum class LoneGroups : uint8_t {
    // prescan_rows() rows of the group's first non-empty list into the
    // query's heap, then every list of the group on the pool (IVF-RQ).
    PrescanThenEveryList,
    // The group's first list whole into the query's heap, then the group's
    // other lists on the pool (IVF-SQ's single search).
    FirstListThenTheRest,
    // Never: a call with one query scans its groups as a batch's query does
    // (IVF-SQ's batch search).
    Never,
};

// The walk's own arrays, kept by a reader between calls so that a walk
// allocates nothing for them once they have grown.
struct ProbeWalkScratch {
    std::vector<uint8_t> seen;
    std::vector<size_t> unique;
    std::vector<uint32_t> slot;
    // A batch group's queries ordered by the first of their lists in it
    // (list_start: where each list's queries begin in by_list), then so that
    // consecutive queries share lists (see order_queries_by_list).
    std::vector<size_t> list_start;
    std::vector<size_t> by_list;
    // Per query of by_list (by position): where its slots begin in
    // query_slots; each list's probers (positions; prober_start: where they
    // begin), the next of them to look at, the positions placed, lists
    // shared with the last one placed, the positions sharing any, and the
    // order being built.
    std::vector<size_t> query_start;
    std::vector<uint32_t> query_slots;
    std::vector<uint32_t> prober_start;
    std::vector<uint32_t> probers;
    std::vector<uint32_t> cursor;
    std::vector<uint8_t> placed;
    std::vector<uint32_t> shared;
    std::vector<uint32_t> sharing;
    std::vector<size_t> order;
};

// Queries looked at per list of the last query placed when choosing the
// next: bounds the ordering's work by nq x nprobe x this for any batch.
inline constexpr size_t kOrderLookahead = 8;

// The queries of a read group that probe a list of it, each query's lists
// of the group visited in its own probe order, into ws.by_list. A query's
// scan reads its lists' blocks from memory (the group was read long before),
// and a list the previous query scanned may still be in the second-level
// cache: so after the first query (the one whose first list comes first),
// each next query is the unplaced one that shares the most lists with the
// query placed last, among the first kOrderLookahead unplaced probers of
// each of its lists (ties: the first met), else the next unplaced one in
// the order of the first of their lists. Heaps do not depend on the order:
// each query still scans its own lists in its probe order.
inline void order_queries_by_list(const kmeans::TopKBatch& probes, size_t probe_start, size_t nq,
                                  std::span<const uint32_t> slot, size_t group_size, ProbeWalkScratch& ws) {
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    const auto first_slot = [&](size_t i) {
        const std::vector<size_t>& probed = probes.lists[i];
        for (size_t r = probe_start; r < probed.size(); ++r) {
            if (slot[probed[r]] != kNone) return slot[probed[r]];
        }
        return kNone;
    };
    ws.list_start.assign(group_size + 1, 0);
    for (size_t i = 0; i < nq; ++i) {
        const uint32_t s = first_slot(i);
        if (s != kNone) ++ws.list_start[s + 1];
    }
    for (size_t j = 0; j < group_size; ++j) ws.list_start[j + 1] += ws.list_start[j];
    ws.by_list.resize(ws.list_start[group_size]);
    for (size_t i = 0; i < nq; ++i) {
        const uint32_t s = first_slot(i);
        if (s != kNone) ws.by_list[ws.list_start[s]++] = i;
    }
    const size_t m = ws.by_list.size();
    if (m < 3) return;

    // Positions p in the order above: each one's slots in the group (from
    // probe_start, in probe order) and each list's probers, ascending.
    ws.query_start.resize(m + 1);
    ws.query_slots.clear();
    ws.prober_start.assign(group_size + 1, 0);
    for (size_t p = 0; p < m; ++p) {
        ws.query_start[p] = ws.query_slots.size();
        const std::vector<size_t>& probed = probes.lists[ws.by_list[p]];
        for (size_t r = probe_start; r < probed.size(); ++r) {
            const uint32_t s = slot[probed[r]];
            if (s == kNone) continue;
            ws.query_slots.push_back(s);
            ++ws.prober_start[s + 1];
        }
    }
    ws.query_start[m] = ws.query_slots.size();
    // Positions and counts are 32-bit: a larger group keeps the order above.
    if (ws.query_slots.size() >= std::numeric_limits<uint32_t>::max()) return;
    for (size_t j = 0; j < group_size; ++j) ws.prober_start[j + 1] += ws.prober_start[j];
    ws.probers.resize(ws.prober_start[group_size]);
    ws.cursor.assign(ws.prober_start.begin(), ws.prober_start.end() - 1);
    for (size_t p = 0; p < m; ++p) {
        for (size_t t = ws.query_start[p]; t < ws.query_start[p + 1]; ++t) {
            ws.probers[ws.cursor[ws.query_slots[t]]++] = static_cast<uint32_t>(p);
        }
    }
    ws.cursor.assign(ws.prober_start.begin(), ws.prober_start.end() - 1);

    ws.placed.assign(m, 0);
    ws.shared.assign(m, 0);
    ws.sharing.resize(m);
    ws.order.clear();
    // Raw pointers: through the vectors, every byte store to `placed` made
    // the loop reload them.
    uint8_t* const placed = ws.placed.data();
    uint32_t* const shared = ws.shared.data();
    uint32_t* const sharing = ws.sharing.data();
    uint32_t* const cursor = ws.cursor.data();
    const uint32_t* const probers = ws.probers.data();
    const uint32_t* const prober_start = ws.prober_start.data();
    const uint32_t* const query_slots = ws.query_slots.data();
    const size_t* const query_start = ws.query_start.data();
    size_t next_default = 0;
    size_t current = 0;
    while (true) {
        ws.order.push_back(ws.by_list[current]);
        placed[current] = 1;
        if (ws.order.size() == m) break;
        size_t met = 0;
        for (size_t i = query_start[current]; i < query_start[current + 1]; ++i) {
            const uint32_t s = query_slots[i];
            uint32_t at = cursor[s];
            const uint32_t end = prober_start[s + 1];
            while (at < end && placed[probers[at]]) ++at;
            cursor[s] = at;
            const uint32_t stop = end - at < kOrderLookahead ? end : at + static_cast<uint32_t>(kOrderLookahead);
            for (uint32_t t = at; t < stop; ++t) {
                const uint32_t q = probers[t];
                if (placed[q]) continue;
                sharing[met] = q;
                met += shared[q]++ == 0 ? 1 : 0;
            }
        }
        size_t best = m;
        uint32_t most = 0;
        for (size_t i = 0; i < met; ++i) {
            const uint32_t q = sharing[i];
            if (shared[q] > most) {
                most = shared[q];
                best = q;
            }
            shared[q] = 0;
        }
        if (best == m) {
            while (placed[next_default]) ++next_default;
            best = next_default;
        }
        current = best;
    }
    ws.by_list.swap(ws.order);
}

// Where the probe walk reads from, and the family's choices for it.
struct ProbeSource {
    ivf_lists::ListStore& lists;
    const io::SeekRead& input;
    const ivf_lists::ListPayloadLayout& layout;
    // The family's decoded lists kept between searches, asked before each
    // read and offered what was read once its group is scanned; null for none.
    ivf_lists::ListCache* cache = nullptr;
    // Lists whose payload is above the store's stream threshold are streamed
    // in row chunks (never offered to the cache); otherwise every list is
    // read whole, as the first list of its group when it is large.
    bool stream = false;
    LoneGroups lone = LoneGroups::PrescanThenEveryList;
    ProbeWalkScratch* scratch = nullptr;  // null: the walk's arrays are its own
};

// The lists the first nq queries probe at ranks probe_start on, each once,
// in the order they are first met (query after query, rank after rank), into
// ws.unique; ws.seen is left marking them.
inline void collect_probed_lists(const kmeans::TopKBatch& probes, size_t probe_start, size_t nq, size_t nlist,
                                 ProbeWalkScratch& ws) {
    std::vector<size_t>& unique = ws.unique;
    unique.clear();
    std::vector<uint8_t>& seen = ws.seen;
    seen.assign(nlist, 0);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = probes.lists[i];
        for (size_t r = probe_start; r < probed.size(); ++r) {
            const size_t list = probed[r];
            TD_ASSERT(list < nlist, "probe list {} out of range", list);
            if (!seen[list]) {
                seen[list] = 1;
                unique.push_back(list);
            }
        }
    }
}

// A lone query's read group of parallel_rows() rows or more, spread over the
// pool as `lone` says: the first list or a prescan into the query's heap on
// the caller, then the other lists on the pool into heaps bounded by the
// query's, merged into it in list order. Counters into `total`.
template <class Policy, class S>
requires ProbeScanner<S, typename Policy::Heap>
void scan_lone_group(LoneGroups lone, const S& scanner, std::span<const size_t> group,
                     std::span<const ivf_lists::ListView> lists, const kmeans::TopKBatch& probes,
                     typename Policy::Heap& heap, typename S::Work& single, const RowIdFilter* filter,
                     typename S::Stats& total) {
    using Heap = typename Policy::Heap;
    using Stats = typename S::Stats;
    constexpr size_t kAllRows = std::numeric_limits<size_t>::max();
    const std::vector<size_t>& probed = probes.lists[0];
    const auto distance_of = [&](size_t list) {
        const auto it = std::find(probed.begin(), probed.end(), list);
        TD_ASSERT(it != probed.end(), "loaded list must belong to the query probe set");
        return probes.distances[0][static_cast<size_t>(it - probed.begin())];
    };
    size_t first_on_pool = 0;
    if (lone == LoneGroups::FirstListThenTheRest) {
        scanner.scan(single, lists[0], distance_of(group[0]), filter, heap, total, kAllRows);
        first_on_pool = 1;
    } else {
        for (size_t i = 0; i < group.size(); ++i) {
            if (lists[i].ids.empty()) continue;
            scanner.scan(single, lists[i], distance_of(group[i]), filter, heap, total, scanner.prescan_rows());
            total.count_prescan();
            break;
        }
    }
    // Each list of the pool part scans into a heap of its own bounded by the
    // query's heap after the pre-scan, and its sorted pairs are merged into
    // that heap in list order. A pair at or above the query heap's threshold
    // when its list is merged is refused, with all after it; so each list
    // keeps only its pairs below that threshold, which lists the merge
    // refuses anyway. The lists go in runs, one pool task per run; a run
    // follows its own copy of the heap, merging its lists' pairs into it,
    // whose threshold is never below the one the query's heap will have at
    // the same list (that heap merges what the copy does and the pairs of
    // the runs before). A list whose row IDs are distinct scans into a heap
    // without a map of IDs, which holds, evicts and sorts as the bounded
    // heap does. When the scanner offers exactly the rows below a heap's
    // threshold, such a list scans under the copy's threshold as its
    // ceiling: the pairs below it are those of the bounded heap unless two of
    // them share a distance (their order, or which of them stays, then
    // follows their place in the array, which the ceiling moves); such a
    // list is scanned again under the pool path's bound.
    const float bound = Policy::bound(heap);
    const size_t k = heap.k();
    struct Partial {
        typename Policy::Sorted pairs;
        Stats stats{};
    };
    const size_t n = group.size() - first_on_pool;
    std::vector<Partial> partials(group.size());
    constexpr bool kBelow = requires { scanner.offers_below_threshold(); };
    const auto distinct_ids = [](std::span<const int64_t> ids) {
        for (size_t i = 1; i < ids.size(); ++i) {
            if (!(ids[i - 1] < ids[i])) return false;
        }
        return true;
    };
    const auto has_tie = [](const typename Policy::Sorted& pairs) {
        for (size_t i = 1; i < pairs.size(); ++i) {
            if (total_order_key(pairs[i - 1].first) == total_order_key(pairs[i].first)) return true;
        }
        return false;
    };
    uint64_t rows_total = 0;
    for (size_t i = first_on_pool; i < group.size(); ++i) rows_total = saturating_add(rows_total, lists[i].ids.size());
    const size_t runs = std::max<size_t>(1, std::min(n, pool::current_num_threads()));
    std::vector<size_t> run_start(runs + 1, group.size());
    run_start[0] = first_on_pool;
    {
        uint64_t seen = 0;
        size_t r = 1;
        for (size_t i = first_on_pool; i < group.size() && r < runs; ++i) {
            seen = saturating_add(seen, lists[i].ids.size());
            while (r < runs && seen >= rows_total / runs * r) run_start[r++] = i + 1;
        }
        for (size_t r2 = 1; r2 <= runs; ++r2) run_start[r2] = std::max(run_start[r2], run_start[r2 - 1]);
    }
    std::vector<Heap> copies(runs, heap);
    const auto run = [&](size_t r) {
        Heap& copy = copies[r];
        Heap own = Heap::for_distinct_rows(0, bound);
        for (size_t i = run_start[r]; i < run_start[r + 1]; ++i) {
            const ivf_lists::ListView& view = lists[i];
            const float probe_distance = distance_of(group[i]);
            Partial& part = partials[i];
            const float ceiling = Policy::bound(copy);
            const bool distinct = distinct_ids(view.ids);
            bool kept = false;
            // A loose heap (or a lower ceiling) gives the pairs below the
            // ceiling unless two of them share a distance.
            const auto try_loose = [&](float limit) {
                own.reset_for_distinct_rows(k, limit, Heap::Placement::Loose);
                Stats stats{};
                scanner.scan(single, view, probe_distance, filter, own, stats, kAllRows);
                if (own.replaced_tied_worst()) return;
                own.sorted_below(ceiling, part.pairs);
                kept = !has_tie(part.pairs);
                if (kept) {
                    part.stats = stats;
                } else {
                    part.pairs.clear();
                }
            };
            if (distinct) {
                bool lower = false;
                if constexpr (kBelow) lower = scanner.offers_below_threshold() && ceiling < bound;
                try_loose(lower ? ceiling : bound);
            }
            if (!kept) {
                if (distinct) {
                    own.reset_for_distinct_rows(k, bound);
                    scanner.scan(single, view, probe_distance, filter, own, part.stats, kAllRows);
                    own.sorted_below(ceiling, part.pairs);
                } else {
                    Heap local = Policy::bounded(k, bound);
                    scanner.scan(single, view, probe_distance, filter, local, part.stats, kAllRows);
                    local.sorted_below(ceiling, part.pairs);
                }
            }
            Policy::merge(copy, part.pairs);
        }
    };
    if (runs == 1) {
        run(0);
    } else {
        pool::parallel_for_each_index(runs, run);
    }
    if (lone == LoneGroups::PrescanThenEveryList) total.count_parallel_lists(group.size());
    for (size_t i = first_on_pool; i < group.size(); ++i) {
        total.add(partials[i].stats);
        Policy::merge(heap, partials[i].pairs);
    }
}

// Walks probe ranks [probe_start, end) of `probes` for the nq = heaps.size()
// queries (`queries`, nq x d, as searched) into their heaps; `single` is the
// lone query's reused work. Returns the counters of the call (query_count
// aside). Errors: the layout's and the reads', in list order.
template <class Policy, class S>
requires ProbeScanner<S, typename Policy::Heap>
typename S::Stats walk_probes(const ProbeSource& src, const S& scanner, std::span<const float> queries, size_t d,
                              const kmeans::TopKBatch& probes, size_t probe_start,
                              std::span<typename Policy::Heap> heaps, typename S::Work& single,
                              const RowIdFilter* filter) {
    using Heap = typename Policy::Heap;
    using Stats = typename S::Stats;
    constexpr size_t kAllRows = std::numeric_limits<size_t>::max();
    const size_t nq = heaps.size();
    const size_t nlist = src.lists.nlist();
    const auto query_of = [&](size_t i) { return queries.subspan(i * d, d); };

    // A lone query is prepared once; a batch's queries in their tasks, each
    // pool thread reusing one Work, so prepared queries stay within one per
    // thread whatever nq is.
    if (nq == 1) scanner.prepare(single, query_of(0));
    pool::PerThread<typename S::Work> thread_work;

    ProbeWalkScratch own_scratch;
    ProbeWalkScratch& ws = src.scratch != nullptr ? *src.scratch : own_scratch;
    collect_probed_lists(probes, probe_start, nq, nlist, ws);
    const std::vector<size_t>& unique = ws.unique;

    Stats total{};
    std::vector<Stats> query_stats(nq);
    const uint64_t stream_threshold = src.lists.budgets().stream_threshold;
    const auto streamed = [&](size_t list) { return src.stream && src.layout.payload_len(list) > stream_threshold; };
    // Every query that probes `list` (within its ranks), ascending, scans each
    // chunk before the next is read.
    const auto stream_list = [&](size_t list) {
        src.lists.read_streamed(src.input, list, [&](std::span<const int64_t> ids, std::span<const uint8_t> codes) {
            const ivf_lists::ListView view{ids, codes, list, {}};
            for (size_t i = 0; i < nq; ++i) {
                const std::vector<size_t>& probed = probes.lists[i];
                for (size_t r = probe_start; r < probed.size(); ++r) {
                    if (probed[r] != list) continue;
                    typename S::Work& work = nq == 1 ? single : thread_work.local();
                    if (nq != 1) scanner.prepare(work, query_of(i));
                    scanner.scan(work, view, probes.distances[i][r], filter, heaps[i], query_stats[i], kAllRows);
                    break;
                }
            }
        });
    };

    std::vector<uint32_t>& slot = ws.slot;
    slot.assign(nlist, kNoSlot);
    size_t g = 0;
    while (g < unique.size()) {
        const std::span<const size_t> rest = std::span<const size_t>(unique).subspan(g);
        if (streamed(rest[0])) {
            stream_list(rest[0]);
            ++g;
            continue;
        }
        size_t count = std::max<size_t>(src.lists.batch_read_end(src.input, rest, src.layout), 1);
        if (src.stream) {
            // A lowered stream threshold can put a list to stream inside a group.
            for (size_t j = 1; j < count; ++j) {
                if (streamed(rest[j])) {
                    count = j;
                    break;
                }
            }
        }
        const std::span<const size_t> group = rest.subspan(0, count);
        const std::span<const ivf_lists::ListView> lists =
            src.cache != nullptr ? src.lists.read_views(src.input, group, src.layout, *src.cache)
                                 : src.lists.read_views(src.input, group, src.layout);
        uint64_t group_rows = 0;
        for (size_t i = 0; i < group.size(); ++i) {
            slot[group[i]] = static_cast<uint32_t>(i);
            group_rows += lists[i].ids.size();
        }

        if (nq == 1 && src.lone != LoneGroups::Never && group_rows >= scanner.parallel_rows()) {
            scan_lone_group<Policy>(src.lone, scanner, group, lists, probes, heaps[0], single, filter, total);
        } else {
            const auto scan_query = [&](size_t i) {
                const std::vector<size_t>& probed = probes.lists[i];
                typename S::Work* own = nq == 1 ? &single : nullptr;
                for (size_t r = probe_start; r < probed.size(); ++r) {
                    const uint32_t s = slot[probed[r]];
                    if (s == kNoSlot) continue;
                    if (own == nullptr) {
                        own = &thread_work.local();
                        scanner.prepare(*own, query_of(i));
                    }
                    if constexpr (requires { scanner.prefetch(lists[s]); }) {
                        // The query's next list of the group, asked for while
                        // this one is scanned.
                        for (size_t next = r + 1; next < probed.size(); ++next) {
                            const uint32_t t = slot[probed[next]];
                            if (t == kNoSlot) continue;
                            scanner.prefetch(lists[t]);
                            break;
                        }
                    }
                    scanner.scan(*own, lists[s], probes.distances[i][r], filter, heaps[i], query_stats[i], kAllRows);
                }
            };
            // A lone query's small group on the calling thread: a pool task
            // would cost more than the scan.
            if (nq == 1) {
                scan_query(0);
            } else if constexpr (requires { scanner.scan_group(std::declval<const ProbeGroup<Heap>&>()); }) {
                scanner.scan_group(
                    ProbeGroup<Heap>{group, lists, slot, probes, probe_start, queries, d, heaps, filter});
            } else {
                // Queries that share a list scan it one after another, while it
                // is in the near caches: a group is up to 64 MiB, read long
                // before most of its lists are scanned. Each query still scans
                // its own lists in its probe order, so its heap ends the same.
                order_queries_by_list(probes, probe_start, nq, slot, group.size(), ws);
                pool::parallel_for_each_index(ws.by_list.size(), [&](size_t t) { scan_query(ws.by_list[t]); });
            }
        }
        for (size_t list : group) slot[list] = kNoSlot;
        if (src.cache != nullptr) src.lists.offer_read(*src.cache);
        g += count;
    }
    for (const Stats& s : query_stats) total.add(s);
    return total;
}

// The nq = heaps.size() results of a batch over topk::TopKHeap heaps: each
// heap's sorted pairs (at most k), padded with (-1, kF32Max) to k, query
// after query. Consumes the heaps.
SearchResult padded_batch_results(std::span<topk::TopKHeap> heaps, size_t k);

}  // namespace tavren::ivf_search
