// The list walk every IVF family with standard payloads searches with:
// probe selection, grouping a batch's queries by list so each probed list is
// read once per batch, the walk over the lists (batched reads through
// ivf_lists, large lists streamed), seeds, the merge of partial results and
// padding. search_one and search_batch are the entries; a family's reader
// checks its caller's arguments (ivf_io validate_search_inputs) and these
// assert them.
//
// The engine's other headers, all included here:
//   ivf_scanner.hpp        the hooks a family's scanner fills in (required,
//                          then optional, each with its default)
//   ivf_search_common.hpp  the reader view and scratch, seeds, padding, a
//                          batch's grouping by list, the reader contract
//   ivf_search_single.hpp  a lone query's read batch on the pool
//   ivf_search_batch.hpp   a batch's read batch on the pool, in waves
//   ivf_probe_walk.hpp     walk_probes, for the distinct-row families
//
// Heaps are kernels::topk::ArrivalOrderTopKHeap unless the scanner names its own
// (S::Heap): candidates of a query arrive list by list in walk order, within
// a list in row order (serial scan) or as that list's ascending best k
// (parallel scan), and ties keep arrival order, so results do not depend on
// the pool size. The walk visits lists in probe order (first appearance over
// the queries), or, for a family that asks (ReaderView::visit), in ascending
// payload offset, so consecutive probed lists form one bounded read.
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
#include "ivf/ivf_probe_walk.hpp"
#include "ivf/ivf_scanner.hpp"
#include "ivf/ivf_search_batch.hpp"
#include "ivf/ivf_search_common.hpp"
#include "ivf/ivf_search_single.hpp"
#include "kernels/distance.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::search {

// Reads and scans `order` (distinct lists) for the queries of each position
// into their heaps: batches of consecutive lists within the read budget,
// scanned serially or one pool task per list (or by a GroupScanner); lists
// above the stream threshold streamed alone. Heap q receives the candidates
// of its lists in `order`, within a list in row order (serial) or as that
// list's ascending best k (parallel).
template <ListScanner S>
void walk_lists(const ReaderView& r, const S& scanner, std::span<const size_t> order,
                std::span<const std::span<const size_t>> query_sets, std::span<const typename S::Query> queries,
                std::span<HeapOf<S>> heaps, size_t k, const base::row_id_filter::RowIdFilter* filter, bool single,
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
        if (threshold < io::kReadBudgetBytes) {
            for (size_t j = p + 1; j < end; ++j) {
                if (streamed(j)) {
                    end = j;
                    break;
                }
            }
        }
        return end;
    };
    auto on_pool = [&](std::span<const lists::ListView> lists, size_t p) {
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
                const std::function<void(const lists::ChunkConsumer&)> read =
                    [&](const lists::ChunkConsumer& consumer) { r.lists.read_streamed(r.input, list, consumer); };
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
            const std::function<std::span<const lists::ListView>()> read = [&] {
                return r.lists.read_views(r.input, group);
            };
            scanner.scan_group(GroupWork<typename S::Query, HeapOf<S>>{single, group, query_sets.subspan(p, end - p),
                                                                       probe_lists, probe_start, queries, heaps, k,
                                                                       filter, read, probe_distances});
        } else {
            const std::span<const lists::ListView> lists = r.lists.read_views(r.input, group);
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

// One query: exactly k padded results. Expects a loaded reader and the
// arguments its reader checked (validate_search_inputs): a query of d values,
// k and nprobe above 0.
template <ListScanner S>
SearchResult search_one(const ReaderView& r, const S& scanner, std::span<const float> query, size_t k, size_t nprobe,
                        const base::row_id_filter::RowIdFilter* filter) {
    using Heap = HeapOf<S>;
    TD_ASSERT(query.size() == r.d, "query length {} does not match index dimension {}", query.size(), r.d);
    TD_ASSERT(k > 0 && nprobe > 0, "search with k {} and nprobe {}", k, nprobe);

    std::vector<float> q(query.begin(), query.end());
    if (r.metric == kMetricCosine) kernels::distance::fvec_normalize(q);
    cluster::kmeans::TopK probes =
        cluster::kmeans::select_probes(r.coded, q, r.centroids, r.nlist, r.d, nprobe, r.scratch.probes);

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
// queries that probe it. Expects a loaded reader and the arguments its
// reader checked (validate_search_inputs).
template <ListScanner S>
SearchResult search_batch(const ReaderView& r, const S& scanner, std::span<const float> queries, size_t nq, size_t k,
                          size_t probe_start, size_t probe_end, std::span<const int64_t> seed_ids,
                          std::span<const float> seed_distances, const base::row_id_filter::RowIdFilter* filter) {
    using Heap = HeapOf<S>;
    using Clock = std::chrono::steady_clock;
    const size_t d = r.d;
    const std::optional<uint64_t> values = checked_mul(nq, d);
    const std::optional<uint64_t> pairs = checked_mul(nq, k);
    TD_ASSERT(nq > 0 && k > 0 && values && queries.size() == *values && pairs,
              "batch of {} values for nq {}, dimension {}, k {}", queries.size(), nq, d, k);
    TD_ASSERT(probe_start < probe_end, "probe range [{}, {}) is empty", probe_start, probe_end);
    TD_ASSERT(
        (seed_ids.empty() && seed_distances.empty()) || (seed_ids.size() == *pairs && seed_distances.size() == *pairs),
        "seeds of {} and {} pairs for nq * k {}", seed_ids.size(), seed_distances.size(), *pairs);
    const size_t total = nq * k;

    // The caller's values, or under cosine a normalised copy.
    DefaultInitVector<float> normalized;
    std::span<const float> q = queries;
    if (r.metric == kMetricCosine) {
        kernels::distance::preprocess_vectors_into(queries, nq, d, kMetricCosine, normalized);
        q = normalized;
    }
    const Clock::time_point t0 = Clock::now();
    const cluster::kmeans::TopKBatch probes =
        cluster::kmeans::select_probes_batch(r.coded, q, nq, r.centroids, {}, r.nlist, d, probe_end);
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
    lists::check_capacity(total, sizeof(int64_t));
    SearchResult out;
    out.ids.assign(total, -1);
    out.distances.assign(total, kF32Max);
    for (size_t i = 0; i < nq; ++i) {
        const kernels::topk::PartialResult sorted = std::move(heaps[i]).into_sorted();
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

}  // namespace tavren::ivf::search
