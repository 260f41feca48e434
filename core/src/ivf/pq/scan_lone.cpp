// A lone query's read group: each list into a heap of its own, merged in
// walk order; on the pool, one task per list, when the group holds enough
// work, else one after the other, with the 8-bit lists of large tables
// scored side by side through the terms path first.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "ivf/pq/row_terms.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "kernels/distance.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

namespace {

// A list's scored rows offered to a lone query's full heap without a heap
// of their own. Only rows below the query heap's worst rank can enter it.
// When those rows' distances all differ, the list's own heap would keep the
// nearest min(k, count) of them whatever its other rows did, and give them
// in ascending order: offering them all in that order leaves the query heap
// as that merge does (the ones past the k-th are refused). Two equal ones
// could leave that heap in an order set by the other rows: then nothing is
// offered and the caller takes the list's heap. So does a NaN among the
// list's first k rows, which its own heap would take while it fills (and
// then fail its sort), and a row below the worst that decodes to zero
// (offered at kZeroCosineDistance, not its sum).
bool offer_below_worst(std::span<const float> dist, std::span<const int64_t> ids, TopKHeap& query_heap,
                       const ZeroDecodedRows& zero, std::vector<std::pair<float, uint32_t>>& below) {
    const size_t n = ids.size();
    const float worst = query_heap.worst_rank();
    // Without a branch per row, so that the test vectorises.
    const size_t filling = std::min(n, query_heap.k());
    bool nan = false;
    for (size_t r = 0; r < filling; ++r) nan |= dist[r] != dist[r];
    if (nan) return false;
    below.clear();
    for (size_t r = 0; r < n; r += 64) {
        uint64_t bits = kernels::ivfpq_scan::rows_below(dist.data() + r, std::min<size_t>(64, n - r), 0.0f, worst);
        while (bits != 0) {
            const size_t x = r + static_cast<size_t>(std::countr_zero(bits));
            if (zero.active() && zero.decodes_to_zero(x)) return false;
            // The list heap's offer: the distance plus +0.
            below.emplace_back(dist[x] + 0.0f, static_cast<uint32_t>(x));
            bits &= bits - 1;
        }
    }
    // No NaN here: each distance is below the worst rank.
    std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < below.size(); ++i) {
        if (below[i - 1].first == below[i].first) return false;
    }
    for (const auto& [distance, x] : below) query_heap.push(ids[x], distance);
    return true;
}

}  // namespace

float PqScanner::lone_coarse(const search::GroupWork<Query, TopKHeap>& g, size_t list) const {
    // Probe selection gave the query's distance to each of its lists with
    // fvec_l2sqr's bits: taken from there rather than computed again (d
    // values a list).
    if (!g.probe_distances.empty() && !g.probe_lists.empty()) {
        const std::vector<size_t>& probed = g.probe_lists[0];
        const std::vector<float>& distances = g.probe_distances[0];
        for (size_t r = 0; r < probed.size() && r < distances.size(); ++r) {
            if (probed[r] == list) return distances[r];
        }
    }
    const size_t d = index_.d;
    return kernels::distance::fvec_l2sqr(g.queries[0].values, index_.centroids.subspan(list * d, d));
}

void PqScanner::scan_lone_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    // Each list into a heap of its own, merged in walk order: on the pool,
    // one task per list, when the group holds enough work to pay for it,
    // else one after the other (the same heaps, so the same results; once
    // the query's heap is full, a list scored together hands over its rows
    // below that heap's worst as its own heap would, offer_below_worst).
    const std::span<const lists::ListView> views = rows.views;
    const size_t n = views.size();
    uint64_t work = 0;
    for (size_t j = 0; j < n; ++j) {
        if (rows.active(j)) work = saturating_add(work, saturating_mul(views[j].ids.size(), index_.m));
    }
    if (n >= 2 && work > search::kParallelScanWork) {
        ensure_ip(g.queries[0]);  // before any task reads it
        std::vector<kernels::topk::PartialResult> parts(n);
        const auto scan_list = [&](size_t j) {
            if (!rows.active(j)) return;
            TopKHeap& heap = scratch().heap;
            heap.reset(g.k, views[j].ids.size());
            scan_matching(g.queries[0], views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), true, heap);
            const std::span<const TopKHeap::Entry> sorted = heap.sort_in_place();
            parts[j].reserve(sorted.size());
            for (const TopKHeap::Entry& e : sorted) parts[j].push_back(kernels::topk::ScoredRow{e.distance, e.row_id});
        };
        // The same per-list heaps on the calling thread while other callers
        // spread queries of their own over the pool.
        base::pool::LoneSpread().for_each_index(n, scan_list);
        for (const kernels::topk::PartialResult& part : parts) search::merge_partial(g.heaps[0], part);
        return;
    }
    // Under the precomputed terms the 8-bit lists are scored together first,
    // sub-quantizer by sub-quantizer: the query's inner products one row at
    // a time, the lists' terms read side by side.
    ScanScratch& s = scratch();
    const Query& q = g.queries[0];
    const bool precomputed = method_ == TableMethod::Precomputed && !q.ip.empty();
    const bool together = index_.nbits == 8 && tiles_pay() && (precomputed || cells_active_);
    auto scored_together = [&](size_t j) { return together && !gathers(rows.matching_of(j), views[j].ids.size()); };
    if (together) {
        s.terms_lists.clear();
        s.terms_pairs.clear();
        // A query's cell is its whole table, read a tile at a time.
        s.terms_queries.assign(1, precomputed ? TermsQuery{q.values} : TermsQuery{q.values, query_table(q).data()});
        size_t at = 0;
        for (size_t j = 0; j < n; ++j) {
            if (!rows.active(j) || !scored_together(j)) continue;
            at += views[j].ids.size();
            // Every list's held codes on their way before the first compare.
            if (precomputed && index_.row_terms != nullptr) index_.row_terms->prefetch(views[j].list);
        }
        if (s.pair_dist.size() < at) s.pair_dist.resize(at);
        at = 0;
        for (size_t j = 0; j < n; ++j) {
            if (!rows.active(j) || !scored_together(j)) continue;
            const lists::ListView& v = views[j];
            check_len(static_cast<uint64_t>(v.ids.size()) * index_.m, v.codes.size());
            const float coarse = precomputed ? lone_coarse(g, v.list) : 0.0f;
            s.terms_pairs.push_back(
                TermsPair{static_cast<uint32_t>(s.terms_lists.size()), 0, coarse, s.pair_dist.data() + at});
            s.terms_lists.push_back(precomputed ? held_list(v.list, v.codes, v.ids.size())
                                                : TermsList{v.list, v.codes.data(), v.ids.size(), false});
            at += v.ids.size();
        }
        score_terms(s.terms_lists, s.terms_queries, s.terms_pairs);
    }
    TopKHeap& heap = s.heap;
    TopKHeap& query_heap = g.heaps[0];
    size_t at = 0;
    for (size_t j = 0; j < n; ++j) {
        if (!rows.active(j)) continue;
        heap.reset(g.k, views[j].ids.size());
        if (scored_together(j)) {
            const size_t r = views[j].ids.size();
            const std::span<const float> dist = std::span<const float>(s.pair_dist).subspan(at, r);
            at += r;
            const ZeroDecodedRows zero = zero_decoded(views[j].codes, r);
            if (rows.matching_of(j) == nullptr && query_heap.full() &&
                offer_below_worst(dist, views[j].ids, query_heap, zero, s.below)) {
                continue;
            }
            offer_all(dist, views[j].ids, 0.0f, rows.matching_of(j), heap, zero);
        } else {
            scan_matching(q, views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), true, heap);
        }
        for (const TopKHeap::Entry& e : heap.sort_in_place()) {
            // Ascending: once the query's full heap refuses one, it refuses the rest.
            if (query_heap.full() && !(kernels::topk::distance_rank(e.distance) < query_heap.worst_rank())) break;
            query_heap.push(e.row_id, e.distance);
        }
    }
}

}  // namespace tavren::ivf::pq
