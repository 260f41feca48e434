// A batch read group query by query: one pool task per query scans its
// lists of the group in probe order with a whole table per pair (built per
// pair, from the precomputed terms, the query's cell, or the split's stable
// and ephemeral tables) into a fresh heap. The scanner takes it for a batch
// whose pairs' tables fit the first-level cache, and for 4-bit codes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/pool.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "ivf/pq/scan_split.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

namespace {

// Code bytes of a list asked for a few lines at a time during the scan
// before it; a larger list has the first kAskRows codes of each stripe
// asked for at once.
constexpr size_t kAskBytes = size_t{64} << 10;
constexpr size_t kAskRows = 1024;

// Asks for what a scan of `v` reads first: its row IDs (the first kAskRows)
// and, for a list above kAskBytes of codes, the first kAskRows codes of each
// stripe; returns the codes of a smaller list, for the scan before it to
// ask for as it goes. Hints, no effect on results. A batch's read group is
// copied long before most of its lists are scanned, so their codes come
// from the last-level cache or memory, where a lone query's list was copied
// just before its scan; the scan reads all stripes at once, more streams
// than the hardware prefetcher follows.
std::span<const uint8_t> ask_for_list(const lists::ListView& v) noexcept {
    const size_t rows = v.ids.size();
    if (rows == 0) return {};
    const size_t head = std::min(rows, kAskRows);
    kernels::ivfpq_scan::prefetch_bytes(v.ids.data(), head * sizeof(int64_t));
    if (v.codes.size() <= kAskBytes) return v.codes;
    const size_t stripes = v.codes.size() / rows;
    for (size_t j = 0; j < stripes; ++j) kernels::ivfpq_scan::prefetch_bytes(v.codes.data() + j * rows, head);
    return {};
}

}  // namespace

void PqScanner::scan_query_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const size_t nq = g.queries.size();
    const std::vector<std::vector<double>> stable = split_tables(g, rows);
    const GroupPairs p = group_pairs(g, rows);
    begin_group_results(g.k, p.rows);
    // One task per query: its lists of the group in its probe order, into a
    // fresh heap; then, query by query, its best k into its call-wide heap.
    // Tasks are handed out grouped by each query's nearest list of the group,
    // so that a worker's consecutive queries share lists (their tables and
    // codes stay in cache); each query's own scan and merge are unchanged.
    std::vector<uint32_t> task_order;
    task_order.reserve(nq);
    for (size_t i = 0; i < nq; ++i) {
        if (p.start[i + 1] > p.start[i]) task_order.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(task_order.begin(), task_order.end(),
                     [&](uint32_t a, uint32_t b) { return p.slot[p.start[a]] < p.slot[p.start[b]]; });
    base::pool::parallel_for_each_index(task_order.size(), [&](size_t t) {
        const size_t i = task_order[t];
        const std::span<const uint32_t> slots(p.slot.data() + p.start[i], p.start[i + 1] - p.start[i]);
        bool splits = false;
        for (uint32_t j : slots) splits = splits || (!stable.empty() && !stable[j].empty());
        const Query& q = g.queries[i];
        ScanScratch& s = scratch();
        if (splits) dot_table(q.values, *index_.pq, book_t_, s.ephemeral);
        const bool terms = method_ == TableMethod::Precomputed;
        if (terms) {
            // The query's inner products, once for all its lists.
            s.ip_one.resize(index_.m * index_.ksub);
            s.zero_one.resize(index_.m);
            query_terms(q.values, s.ip_one, s.zero_one);
        }
        TopKHeap& heap = s.heap;
        heap.reset(g.k, static_cast<size_t>(p.rows[i]));
        for (size_t x = 0; x < slots.size(); ++x) {
            const uint32_t j = slots[x];
            const lists::ListView& v = rows.views[j];
            // The list this worker most likely scans next (the query's next
            // one, else the next task's first), asked for while this one is
            // scored.
            const lists::ListView* next = nullptr;
            if (x + 1 < slots.size()) {
                next = &rows.views[slots[x + 1]];
            } else if (t + 1 < task_order.size()) {
                next = &rows.views[p.slot[p.start[task_order[t + 1]]]];
            }
            std::span<const uint8_t> ahead;
            if (!stable.empty() && !stable[j].empty()) {
                const size_t d = index_.d;
                combine_stable_ephemeral_tables(stable[j], s.ephemeral, q.values,
                                                index_.centroids.subspan(v.list * d, d), *index_.pq, s.table);
                if (next != nullptr) ahead = ask_for_list(*next);
                scan_reader_codes(s.table, v.codes, v.ids, 0.0f, index_.m, index_.nbits, rows.matching_of(j), s.dist,
                                  s.lut, heap, ahead);
            } else if (terms) {
                const float coarse = fill_terms_table(q, s.ip_one, v.list, s.table);
                if (next != nullptr) ahead = ask_for_list(*next);
                scan_reader_codes(s.table, v.codes, v.ids, coarse, index_.m, index_.nbits, rows.matching_of(j), s.dist,
                                  s.lut, heap, ahead);
            } else {
                // Not spread over this scan: asked for at once.
                if (next != nullptr) ahead = ask_for_list(*next);
                kernels::ivfpq_scan::prefetch_bytes(ahead.data(), ahead.size());
                scan_matching(q, v.list, v.ids, v.codes, rows.matching_of(j), true, heap);
            }
        }
        keep_group_result(i, heap);
    });
    merge_group_results(g.heaps);
}

}  // namespace tavren::ivf::pq
