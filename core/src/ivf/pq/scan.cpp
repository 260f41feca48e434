/*
 * The entry points of the IVF-PQ scanner. The constructor checks the index against the table
 * method, and plan_batch fixes a batch's reuse choices before any prepare. prepare fills a Query,
 * which fill_table and scan_matching then turn into distance tables and scores. scan_group reads a
 * group, maps its lists to slots, runs the filter pass and hands the rows to one of the group
 * paths. The group-result helpers must run in order: begin_group_results, then one
 * keep_group_result per query from the tasks, then merge_group_results on the calling thread.
 */
#include "ivf/pq/scan.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "ivf/pq/row_terms.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "ivf/pq/scan_split.hpp"
#include "kernels/distance.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

// Each thread has its own buffers, so pool tasks never share them. They live as long as the thread
// and are reused from list to list and from search to search.
ScanScratch& scratch() {
    thread_local ScanScratch s;
    return s;
}

namespace {

// A lone query's inner-product table and zero rows: the calling thread's,
// read by the pool tasks of its search (calls on one thread never overlap).
struct LoneTables {
    std::vector<float> ip;
    std::vector<uint8_t> zero_rows;
};

// prepare points a lone query's ip and zero_rows spans into these buffers and resizes them.
// ensure_ip later checks that the span still starts at this thread's buffer before filling it.
LoneTables& lone_tables() {
    thread_local LoneTables t;
    return t;
}

}  // namespace

PqScanner::PqScanner(const ScanIndex& index, TableMethod method, BatchReuse reuse, BatchTiming* timing)
    : index_(index), method_(method), reuse_(reuse), timing_(timing) {
    TD_ASSERT(index_.pq != nullptr, "IVF-PQ scanner needs a product quantizer");
    // nlist is centroids.size() / d, with d = 0 read as 1 so nothing divides by zero. For example,
    // 1024 lists of d = 128 with m = 64 and ksub = 256 need 1024 x 16384 precomputed floats.
    TD_ASSERT(method_ != TableMethod::Precomputed || index_.precomputed.size() == index_.centroids.size() /
                                                                                      std::max<size_t>(index_.d, 1) *
                                                                                      index_.m * index_.ksub,
              "IVF-PQ precomputed table does not match nlist * m * ksub");
    TD_ASSERT(!reuse_.split || (index_.by_residual && index_.nbits == 8 && method_ == TableMethod::PerPair),
              "IVF-PQ split tables need 8-bit residual codes without precomputed terms");
    // A lone query and On keep their cells; Auto decides with the plan.
    cells_active_ = method_ == TableMethod::QueryTable && !reuse_.cells_auto;
    // The norms are kept only when there are m x ksub of them and d splits evenly into m
    // sub-vectors; otherwise terms_norms_ stays empty.
    if (method_ == TableMethod::Precomputed && index_.pq->centroid_norms().size() == index_.m * index_.ksub &&
        index_.m != 0 && index_.d % index_.m == 0) {
        terms_norms_ = index_.pq->centroid_norms();
    }
}

void PqScanner::plan_batch(const search::BatchPlan& plan) const {
    // From here on, prepare numbers the queries and skips the lone tables. cell_built_ holds one
    // flag per query.
    batch_ = true;
    prepared_ = 0;
    cell_built_.assign(plan.nq, 0);
    if (method_ == TableMethod::QueryTable && reuse_.cells_auto) {
        // P: probes of non-empty lists over every query's whole probe list
        // (ranks before the range's start too); A: queries with one or more.
        uint64_t probes = 0;
        uint64_t active = 0;
        for (const std::vector<size_t>& lists : plan.probe_lists) {
            uint64_t own = 0;
            for (size_t list : lists) own += plan.lists.count(list) > 0 ? 1 : 0;
            probes = saturating_add(probes, own);
            active += own > 0 ? 1 : 0;
        }
        // For example, with 100 queries, 80 of them active and 200 probes, 200 >= 160, so the
        // cells go on. With 150 probes, or with only 63 queries, they stay off. Saturating
        // arithmetic keeps huge counts from wrapping.
        cells_active_ = plan.nq >= 64 && active > 0 && probes >= saturating_mul(active, 2);
    }
    split_used_ = false;
    planned_lists_ = plan.order.size();
    if (timing_ != nullptr) {
        for (const std::vector<size_t>& lists : plan.probe_lists) {
            // Only ranks from probe_start on are counted. A shorter probe list adds nothing, which
            // also keeps the unsigned subtraction from going below zero.
            if (lists.size() > plan.probe_start) {
                timing_->query_list_pairs = saturating_add(timing_->query_list_pairs, lists.size() - plan.probe_start);
            }
        }
        timing_->unique_lists = saturating_add(timing_->unique_lists, plan.order.size());
    }
}

bool PqScanner::terms_batch() const noexcept {
    // Codes not of residuals have one table per query whatever the reuse
    // strategy (cells or a table per pair give the same bits): their 8-bit
    // lists go through the blocks too, with the queries' table rows.
    return batch_ && tiles_pay() && (method_ == TableMethod::Precomputed || (!index_.by_residual && index_.nbits == 8));
}

// With m = 64 and ksub = 256 the table is 64 KiB of floats. That size is compared against
// kWholeTableBytes.
bool PqScanner::tiles_pay() const noexcept { return index_.m * index_.ksub * sizeof(float) > kWholeTableBytes; }

void PqScanner::note_cell(size_t query) const {
    // A lone query counts on the shared atomic. A batch only marks the query's flag, and indexes
    // beyond the plan are ignored.
    if (!batch_) {
        tables_built_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (query < cell_built_.size()) cell_built_[query] = 1;
}

uint64_t PqScanner::tables_built() const noexcept {
    // A batch sums the per-query flags, so a query counts once however many tasks scan it.
    if (!batch_) return tables_built_.load(std::memory_order_relaxed);
    uint64_t built = 0;
    for (uint8_t b : cell_built_) built += b;
    return built;
}

void PqScanner::distance_table(std::span<const float> query, std::span<float> out) const {
    const size_t ksub = index_.ksub;
    // out is checked against m x ksub before any row is written; each row comes from the quantizer
    // for sub-quantizer j.
    check_len(index_.m * ksub, out.size());
    for (size_t j = 0; j < index_.m; ++j) {
        index_.pq->compute_distance_row(query, index_.metric, j, out.subspan(j * ksub, ksub));
    }
}

void PqScanner::query_distance_table(const Query& q, std::span<float> out) const {
    if (!q.zero) {
        distance_table(q.values, out);
        return;
    }
    const size_t ksub = index_.ksub;
    check_len(index_.m * ksub, out.size());
    for (size_t j = 0; j < index_.m; ++j) zero_query_row(j, out.subspan(j * ksub, ksub));
}

void PqScanner::zero_query_row(size_t j, std::span<float> row) const {
    // Only ksub values are written. Row 0 carries the whole distance, so any code sums to exactly
    // kZeroCosineDistance.
    std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(index_.ksub), j == 0 ? kZeroCosineDistance : 0.0f);
}

ZeroDecodedRows PqScanner::zero_decoded(std::span<const uint8_t> codes, size_t rows) const {
    // Without zero codewords the result is the default, inactive value. Otherwise the codes must
    // cover rows x code_size bytes.
    if (index_.zero_codewords == nullptr) return {};
    check_len(static_cast<uint64_t>(rows) * index_.pq->code_size(), codes.size());
    return ZeroDecodedRows{index_.zero_codewords, codes.data(), rows, index_.m, index_.nbits};
}

PqScanner::Query PqScanner::prepare(std::span<const float> query) const {
    Query q;
    q.values = query;
    // Normalisation leaves a query of norm 0 as it is.
    q.zero = index_.metric == kMetricCosine && !(kernels::distance::fvec_norm_l2sqr(query) > 0.0f);
    // Batch queries are numbered in prepare order, and that number indexes cell_built_.
    q.index = batch_ ? prepared_++ : 0;
    // A lone query under Precomputed gets the thread's buffers, which ensure_ip fills on first
    // need. A batch builds these terms per block instead.
    if (method_ == TableMethod::Precomputed && !batch_) {
        LoneTables& t = lone_tables();
        t.ip.resize(index_.m * index_.ksub);
        t.zero_rows.resize(index_.m);
        q.ip = t.ip;
        q.zero_rows = t.zero_rows;
    } else if (cells_active_) {
        // std::once_flag can be neither copied nor moved, so it sits behind a unique_ptr to keep
        // Query movable.
        q.table_once = std::make_unique<std::once_flag>();
    }
    return q;
}

void PqScanner::ensure_ip(const Query& q) const {
    // This does nothing for queries without lone buffers, and nothing once the table is built.
    if (q.ip.empty() || q.ip_ready) return;
    LoneTables& t = lone_tables();
    TD_ASSERT(q.ip.data() == t.ip.data(), "IVF-PQ lone query tables belong to the calling thread");
    query_terms(q.values, t.ip, t.zero_rows);
    q.ip_ready = true;
}

std::span<const float> PqScanner::query_table(const Query& q) const {
    TD_ASSERT(q.table_once != nullptr, "IVF-PQ query table without its guard");
    // Concurrent tasks of different lists wait on one build. Only the task that builds the table
    // counts the cell.
    std::call_once(*q.table_once, [&] {
        q.table.assign(index_.m * index_.ksub, 0.0f);
        query_distance_table(q, q.table);
        note_cell(q.index);
    });
    return q.table;
}

float PqScanner::fill_terms_table(const Query& q, std::span<const float> ip, size_t list,
                                  std::vector<float>& out) const {
    const size_t n = index_.m * index_.ksub;
    const size_t d = index_.d;
    // precomputed must reach through table list. For example, list 3 with n = 16384 needs at least
    // 65536 floats.
    check_len((static_cast<uint64_t>(list) + 1) * n, index_.precomputed.size());
    check_len(n, ip.size());
    out.resize(n);
    // out = P[list] - 2 x ip. The return value is the pair's coarse term, |query - centroid|^2.
    kernels::ivfpq_scan::sub_twice(index_.precomputed.data() + list * n, ip.data(), n, out.data());
    return kernels::distance::fvec_l2sqr(q.values, index_.centroids.subspan(list * d, d));
}

float PqScanner::fill_table(const Query& q, size_t list, std::vector<float>& out) const {
    const size_t n = index_.m * index_.ksub;
    const size_t d = index_.d;
    out.resize(n);
    if (method_ == TableMethod::Precomputed) {
        if (!q.ip.empty()) {
            ensure_ip(q);
            return fill_terms_table(q, q.ip, list, out);
        }
        // A batch query outside its block (a streamed list): its table now.
        ScanScratch& s = scratch();
        s.ip_one.resize(n);
        s.zero_one.resize(index_.m);
        query_terms(q.values, s.ip_one, s.zero_one);
        return fill_terms_table(q, s.ip_one, list, out);
    }
    // The query's cell is copied as it is. Codes that are not residuals carry no coarse term.
    if (cells_active_) {
        const std::span<const float> t = query_table(q);
        std::copy(t.begin(), t.end(), out.begin());
        return 0.0f;
    }
    // For residual codes the table is built from query - centroid, which sits in the thread's
    // scratch.
    if (index_.by_residual) {
        ScanScratch& s = scratch();
        s.residual.resize(d);
        kernels::distance::fvec_madd(q.values, -1.0f, index_.centroids.subspan(list * d, d), s.residual);
        distance_table(s.residual, out);
    } else {
        // The zero-query rows apply here, so a cosine query of norm 0 scores kZeroCosineDistance.
        query_distance_table(q, out);
    }
    return 0.0f;
}

void PqScanner::scan_matching(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                              const MatchingRows* matching, bool whole, TopKHeap& heap) const {
    const size_t rows = ids.size();
    // With an empty run or a filter that matches nothing, the function returns before any table is
    // built.
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    ScanScratch& s = scratch();
    // First path: Precomputed 8-bit terms on a query with lone buffers. The table is scored tile
    // by tile and never built whole.
    if (method_ == TableMethod::Precomputed && index_.nbits == 8 && tiles_pay() && !q.ip.empty() &&
        !gathers(matching, rows)) {
        // The pair's table one sub-quantizer at a time, never whole.
        ensure_ip(q);
        const size_t d = index_.d;
        check_len(static_cast<uint64_t>(rows) * index_.m, codes.size());
        check_len(index_.m * index_.ksub, q.ip.size());
        check_len(index_.m, q.zero_rows.size());
        if (s.dist.size() < rows) s.dist.resize(rows);
        // One pair: its table rows from the list's terms, read in order.
        const TermsList list_job = whole ? held_list(list, codes, rows) : TermsList{list, codes.data(), rows, false};
        const TermsQuery query_job{q.values, q.ip.data(), q.zero_rows.data()};
        // The coarse term is computed here from the centroid rather than taken from probe
        // selection.
        const TermsPair pair{0, 0, kernels::distance::fvec_l2sqr(q.values, index_.centroids.subspan(list * d, d)),
                             s.dist.data()};
        score_terms(std::span<const TermsList>(&list_job, 1), std::span<const TermsQuery>(&query_job, 1),
                    std::span<const TermsPair>(&pair, 1));
        offer_all(s.dist, ids, 0.0f, matching, heap);
        return;
    }
    // Second path: the query's cell read a tile at a time. zero_decoded marks the cosine rows that
    // decode to zero.
    if (cells_active_ && index_.nbits == 8 && tiles_pay() && !gathers(matching, rows)) {
        // The query's table read a tile of sub-quantizers at a time, the
        // tile's rows in the first-level cache.
        check_len(static_cast<uint64_t>(rows) * index_.m, codes.size());
        if (s.dist.size() < rows) s.dist.resize(rows);
        const TermsList list_job{list, codes.data(), rows, false, nullptr};
        const TermsQuery query_job{q.values, query_table(q).data(), nullptr};
        const TermsPair pair{0, 0, 0.0f, s.dist.data()};
        score_terms(std::span<const TermsList>(&list_job, 1), std::span<const TermsQuery>(&query_job, 1),
                    std::span<const TermsPair>(&pair, 1));
        offer_all(s.dist, ids, 0.0f, matching, heap, zero_decoded(codes, rows));
        return;
    }
    // Fallback: one whole table, either the shared cell or this pair's table in scratch together
    // with its coarse term.
    std::span<const float> table;
    float coarse = 0.0f;
    if (cells_active_) {
        table = query_table(q);
    } else {
        coarse = fill_table(q, list, s.table);
        table = s.table;
    }
    scan_reader_codes(table, codes, ids, coarse, index_.m, index_.nbits, matching, s.dist, s.lut, heap, {},
                      index_.zero_codewords);
}

void PqScanner::scan(const Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                     const base::row_id_filter::RowIdFilter* filter, TopKHeap& heap) const {
    TD_ASSERT(!index_.by_residual, "IVF-PQ residual codes are scanned with their list");
    // List 0 stands for any list, because the table of codes that are not residuals does not
    // depend on the list.
    scan_list(q, 0, ids, codes, filter, heap);
}

void PqScanner::scan_list(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                          const base::row_id_filter::RowIdFilter* filter, TopKHeap& heap) const {
    if (ids.empty()) return;
    if (filter == nullptr) {
        scan_matching(q, list, ids, codes, nullptr, false, heap);
        return;
    }
    // No match: no table is built and nothing is scored.
    const MatchingRows matching = matching_rows(ids, *filter, scratch().words);
    scan_matching(q, list, ids, codes, &matching, false, heap);
}
// ---- Read groups ----------------------------------------------------------------------

void PqScanner::scan_group(const search::GroupWork<Query, TopKHeap>& g) const {
    const Clock::time_point t0 = Clock::now();
    GroupRows rows;
    rows.views = g.read();
    rows.filter = g.filter;
    const Clock::time_point t1 = Clock::now();
    add_ms(timing_, &BatchTiming::decode_ms, t0, t1);
    const std::span<const lists::ListView> views = rows.views;
    const size_t n = views.size();

    // The position map: each query finds its lists of the group by it.
    if (!g.single) {
        const size_t nlist = index_.centroids.size() / std::max<size_t>(index_.d, 1);
        // The map is resized to nlist only when nlist changes. Between groups every entry stays
        // kNoSlot.
        if (slot_of_.size() != nlist) slot_of_.assign(nlist, kNoSlot);
        for (size_t j = 0; j < n; ++j) slot_of_[views[j].list] = static_cast<uint32_t>(j);
    }
    // The destructor puts every slot of this group back to kNoSlot, even if the scan throws.
    // group_pairs relies on lists of other groups reading as kNoSlot.
    struct ClearSlots {
        std::vector<uint32_t>& slot_of;
        std::span<const lists::ListView> views;
        bool active;
        ~ClearSlots() {
            if (!active) return;
            for (const lists::ListView& v : views) slot_of[v.list] = kNoSlot;
        }
    } clear_slots{slot_of_, views, !g.single};
    const Clock::time_point t2 = Clock::now();
    add_ms(timing_, &BatchTiming::prepare_ms, t1, t2);

    // The filter pass, once per list for all its queries.
    if (g.filter != nullptr) {
        rows.words.resize(n);
        rows.matching.resize(n);
        // Each list keeps its own filter words, so the matching rows of every list stay valid for
        // all of the list's queries.
        for (size_t j = 0; j < n; ++j) rows.matching[j] = matching_rows(views[j].ids, *g.filter, rows.words[j]);
    }
    const Clock::time_point t3 = Clock::now();
    add_ms(timing_, &BatchTiming::filter_ms, t2, t3);
    if (timing_ != nullptr) {
        for (size_t j = 0; j < n; ++j) {
            timing_->record_scan_work(
                views[j].ids.size(),
                g.filter != nullptr ? std::optional<uint64_t>(rows.matching[j].count) : std::nullopt,
                g.query_sets[j].size(), index_.nbits);
        }
    }
    const Clock::time_point t4 = Clock::now();
    // The checks run in order: single, then terms_batch, then the split. group_splits is only
    // asked when split_blocks holds.
    if (g.single) {
        scan_lone_group(g, rows);
    } else if (terms_batch()) {
        scan_terms_group(g, rows);
    } else if (split_blocks() && group_splits(g, rows)) {
        // The split's tables never built whole: its entries come a tile of
        // sub-quantizers at a time in the batch blocks.
        if (norms_.empty()) norms_ = compute_stable_ephemeral_pq_norms(*index_.pq);
        split_used_ = true;
        split_now_ = true;
        // The destructor clears split_now_ even if scan_terms_group throws.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{split_now_};
        scan_terms_group(g, rows);
    } else {
        scan_query_group(g, rows);
    }
    add_ms(timing_, &BatchTiming::scan_ms, t4, Clock::now());
}

GroupPairs PqScanner::group_pairs(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const size_t nq = g.queries.size();
    // start is laid out in offsets: query i's pairs are slot and coarse at [start[i], start[i+1]).
    // For example, a query probing lists 5 and 9, where 5 is in slot 2 with 40 rows and 9 is not
    // in the group, gets slot {2}, start {0, 1} and rows 40.
    GroupPairs p;
    p.start.assign(nq + 1, 0);
    p.rows.assign(nq, 0);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t j = slot_of_[probed[r]];
            // This skips lists outside the group and slots that rows.active rejects.
            if (j == kNoSlot || !rows.active(j)) continue;
            p.slot.push_back(j);
            // Only the precomputed terms take the coarse distance.
            p.coarse.push_back(method_ == TableMethod::Precomputed ? g.probe_distances[i][r] : 0.0f);
            p.rows[i] += rows.views[j].ids.size();
        }
        p.start[i + 1] = p.slot.size();
    }
    return p;
}

void PqScanner::begin_group_results(size_t k, std::span<const uint64_t> offerable) const {
    const size_t nq = offerable.size();
    group_offsets_.assign(nq + 1, 0);
    for (size_t i = 0; i < nq; ++i) {
        // Each room is the prefix sum of min(k, offerable). For example, k = 10 and offerable {3,
        // 50, 0} give offsets {0, 3, 13, 13}.
        group_offsets_[i + 1] = group_offsets_[i] + static_cast<size_t>(std::min<uint64_t>(k, offerable[i]));
    }
    // The total is checked against the row size before the buffer is resized.
    lists::check_capacity(group_offsets_[nq], sizeof(kernels::topk::ScoredRow));
    group_rows_.resize(group_offsets_[nq]);
    group_counts_.assign(nq, 0);
}

void PqScanner::keep_group_result(size_t i, TopKHeap& heap) const {
    // The result comes out ascending. Each task writes only its own query's slice, so tasks never
    // overlap.
    const std::span<const TopKHeap::Entry> sorted = heap.sort_in_place();
    TD_ASSERT(sorted.size() <= group_offsets_[i + 1] - group_offsets_[i], "IVF-PQ group result beyond its room");
    kernels::topk::ScoredRow* out = group_rows_.data() + group_offsets_[i];
    for (const TopKHeap::Entry& x : sorted) *out++ = kernels::topk::ScoredRow{x.distance, x.row_id};
    group_counts_[i] = sorted.size();
}

void PqScanner::merge_group_results(std::span<TopKHeap> heaps) const {
    // Runs on the calling thread after the tasks. Only the counted rows of each slice are merged.
    for (size_t i = 0; i < heaps.size(); ++i) {
        search::merge_partial(heaps[i], std::span<const kernels::topk::ScoredRow>(
                                            group_rows_.data() + group_offsets_[i], group_counts_[i]));
    }
}

}  // namespace tavren::ivf::pq
