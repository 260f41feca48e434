// A batch's read batch scanned on the pool: waves of consecutive lists, each
// wave's (list, query block) tiles as pool tasks with heaps of their own,
// merged on the calling thread list by list before the next wave, so the
// result is the serial scan's at any pool size.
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

// One wave of scan_batch_in_parallel: its lists' tiles on the pool, then
// the merge on the calling thread.
template <ListScanner S>
void scan_wave_in_parallel(SearchScratch& sc, const S& scanner, std::span<const lists::ListView> lists,
                           std::span<const std::span<const size_t>> query_sets,
                           std::span<const typename S::Query> queries,
                           std::span<kernels::topk::ArrivalOrderTopKHeap> heaps, size_t k,
                           const base::row_id_filter::RowIdFilter* filter) {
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
        lists::check_capacity(places, sizeof(kernels::topk::ScoredRow));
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
    kernels::topk::ScoredRow* const partials = sc.partials.reserve(static_cast<size_t>(places));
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
    base::pool::parallel_for_each_index(sc.tiles.size(), [&](size_t index) {
        const SearchScratch::Tile& tile = sc.tiles[index];
        const size_t j = tile.list;
        const std::span<const size_t> members = query_sets[j].subspan(tile.first, tile.count);
        const size_t room = sc.list_room[j];
        const size_t rows = lists[j].ids.size();
        const auto place = [&](size_t t, std::span<const kernels::topk::ArrivalOrderTopKHeap::Entry> sorted) {
            kernels::topk::ScoredRow* out = partials + sc.list_base[j] + (tile.first + t) * room;
            for (const kernels::topk::ArrivalOrderTopKHeap::Entry& e : sorted)
                *out++ = kernels::topk::ScoredRow{e.distance, e.row_id};
            sc.partial_counts[sc.list_first_pair[j] + tile.first + t] = sorted.size();
        };
        const auto ceiling_of = [&](size_t t) {
            if constexpr (CeilingScanner<S>) return heap_ceiling(heaps[members[t]]);
            return std::numeric_limits<float>::infinity();
        };
        if (!tile.blocked) {
            kernels::topk::ArrivalOrderTopKHeap& heap = sc.task_heaps[tile.heap].heap;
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
                         lists[j].codes, filter, [&](size_t u) -> kernels::topk::ArrivalOrderTopKHeap& {
                             return sc.task_heaps[tile.heap + open[u]].heap;
                         });
        for (size_t u = 0; u < nopen; ++u) place(open[u], sc.task_heaps[tile.heap + open[u]].heap.sort_in_place());
    });
    for (size_t j = 0; j < n; ++j) {
        const std::span<const size_t> set = query_sets[j];
        for (size_t t = 0; t < set.size(); ++t) {
            const kernels::topk::ScoredRow* part = partials + sc.list_base[j] + t * sc.list_room[j];
            merge_partial(heaps[set[t]], std::span<const kernels::topk::ScoredRow>(
                                             part, sc.partial_counts[sc.list_first_pair[j] + t]));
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
void scan_batch_in_parallel(SearchScratch& sc, const S& scanner, std::span<const lists::ListView> lists,
                            std::span<const std::span<const size_t>> query_sets,
                            std::span<const typename S::Query> queries,
                            std::span<kernels::topk::ArrivalOrderTopKHeap> heaps, size_t k,
                            const base::row_id_filter::RowIdFilter* filter) {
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

}  // namespace detail

}  // namespace tavren::ivf::search
