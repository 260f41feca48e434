// The probe walk of the families whose results are defined on the
// distinct-row heap or whose payloads have a layout of their own: read
// groups through the family's ListPayloadLayout (and ListCache), each query's
// lists in its own probe order, a lone query's large group spread over the
// pool. Its scanner is a ProbeScanner (ivf_scanner.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/search_result.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_scanner.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::search {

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
    using Heap = kernels::topk::TopKHeap;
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
inline void order_queries_by_list(const cluster::kmeans::TopKBatch& probes, size_t probe_start, size_t nq,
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
    // Raw pointers: through the vectors, every byte store to `placed` (which
    // may alias anything) would make the loop reload them.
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
    lists::ListStore& lists;
    const base::io::SeekRead& input;
    const lists::ListPayloadLayout& layout;
    // The family's decoded lists kept between searches, asked before each
    // read and offered what was read once its group is scanned; null for none.
    lists::ListCache* cache = nullptr;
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
inline void collect_probed_lists(const cluster::kmeans::TopKBatch& probes, size_t probe_start, size_t nq, size_t nlist,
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
                     std::span<const lists::ListView> lists, const cluster::kmeans::TopKBatch& probes,
                     typename Policy::Heap& heap, typename S::Work& single,
                     const base::row_id_filter::RowIdFilter* filter, typename S::Stats& total) {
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
    // list is scanned again under the pool path's bound. A scanner that
    // cannot offer exactly those rows may still scan under the ceiling and
    // say whether that gives the bound's pairs below it (scan_below); when
    // it cannot vouch, the list takes the bound's scan.
    const float bound = Policy::bound(heap);
    const size_t k = heap.k();
    struct Partial {
        typename Policy::Sorted pairs;
        Stats stats{};
    };
    const size_t n = group.size() - first_on_pool;
    std::vector<Partial> partials(group.size());
    constexpr bool kBelow = requires { scanner.offers_below_threshold(); };
    constexpr bool kScanBelow = requires(const lists::ListView& view, Heap& h, Stats& st) {
        { scanner.scan_below(single, view, 0.0f, filter, h, st, 0.0f) } -> std::same_as<bool>;
    };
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
    // On the pool unless other callers are spreading queries of their own
    // (then one run on the calling thread: the same pairs, see above).
    const base::pool::LoneSpread spread;
    const size_t runs = std::max<size_t>(1, std::min(n, spread.tasks()));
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
            const lists::ListView& view = lists[i];
            const float probe_distance = distance_of(group[i]);
            Partial& part = partials[i];
            const float ceiling = Policy::bound(copy);
            const bool distinct = distinct_ids(view.ids);
            bool kept = false;
            // A loose heap (or a lower ceiling) gives the pairs below the
            // ceiling unless two of them share a distance.
            // The pairs below the ceiling of a scan that did not replace a
            // tied worst, kept unless two of them tie.
            const auto keep_below = [&](const Stats& stats) {
                own.sorted_below(ceiling, part.pairs);
                kept = !has_tie(part.pairs);
                if (kept) {
                    part.stats = stats;
                } else {
                    part.pairs.clear();
                }
            };
            const auto try_loose = [&](float limit) {
                own.reset_for_distinct_rows(k, limit, Heap::Placement::Loose);
                Stats stats{};
                scanner.scan(single, view, probe_distance, filter, own, stats, kAllRows);
                if (!own.replaced_tied_worst()) keep_below(stats);
            };
            if constexpr (kScanBelow) {
                if (distinct && ceiling < bound) {
                    own.reset_for_distinct_rows(k, ceiling, Heap::Placement::Loose);
                    Stats stats{};
                    if (scanner.scan_below(single, view, probe_distance, filter, own, stats, bound) &&
                        !own.replaced_tied_worst()) {
                        keep_below(stats);
                    }
                }
            }
            if (distinct && !kept) {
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
    spread.for_each_index(runs, run);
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
                              const cluster::kmeans::TopKBatch& probes, size_t probe_start,
                              std::span<typename Policy::Heap> heaps, typename S::Work& single,
                              const base::row_id_filter::RowIdFilter* filter) {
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
    base::pool::PerThread<typename S::Work> thread_work;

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
            const lists::ListView view{ids, codes, list, {}};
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
        const std::span<const lists::ListView> lists =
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
                base::pool::parallel_for_each_index(ws.by_list.size(), [&](size_t t) { scan_query(ws.by_list[t]); });
            }
        }
        for (size_t list : group) slot[list] = kNoSlot;
        if (src.cache != nullptr) src.lists.offer_read(*src.cache);
        g += count;
    }
    for (const Stats& s : query_stats) total.add(s);
    return total;
}

// The nq = heaps.size() results of a batch over kernels::topk::TopKHeap heaps: each
// heap's sorted pairs (at most k), padded with (-1, kF32Max) to k, query
// after query. Consumes the heaps.
SearchResult padded_batch_results(std::span<kernels::topk::TopKHeap> heaps, size_t k);

}  // namespace tavren::ivf::search
