#include "ivf/pq/scan.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "kernels/distance.hpp"
#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"

namespace tavren::ivfpq {

namespace kern = ivfpq_scan_kernels;

namespace {

// One worker's buffers, kept from list to list and search to search; they
// only grow, so a scan allocates only when a list is larger than any before.
struct ScanScratch {
    std::vector<float> table;
    std::vector<float> residual;
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    std::vector<uint64_t> words;
    // The split's ephemeral table of the query this worker scans.
    std::vector<double> ephemeral;
};

ScanScratch& scratch() {
    thread_local ScanScratch s;
    return s;
}

template <class Visit>
void for_each_match(const MatchingRows& m, Visit&& visit) {
    for (size_t w = 0; w < m.words.size(); ++w) {
        uint64_t bits = m.words[w];
        while (bits != 0) {
            visit(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
}

void offer_all(std::span<const float> dist, std::span<const int64_t> ids, float add, const MatchingRows* matching,
               TopKHeap& heap) {
    if (matching == nullptr) {
        for (size_t r = 0; r < ids.size(); ++r) heap.push(ids[r], dist[r] + add);
    } else {
        for_each_match(*matching, [&](size_t r) { heap.push(ids[r], dist[r] + add); });
    }
}

}  // namespace

std::vector<double> compute_stable_ephemeral_pq_norms(const pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    const std::span<const float> book = pq.centroids();
    std::vector<double> norms(m * ksub, 0.0);
    for (size_t j = 0; j < m; ++j) {
        const size_t w = off[j + 1] - off[j];
        const float* y = book.data() + off[j] * ksub;
        for (size_t c = 0; c < ksub; ++c) {
            double s = 0.0;
            for (size_t t = 0; t < w; ++t) s = s + static_cast<double>(y[c * w + t]) * static_cast<double>(y[c * w + t]);
            norms[j * ksub + c] = s;
        }
    }
    return norms;
}

namespace {

// The codebook with each sub-quantizer's codewords transposed (dimension-
// major: entry offsets[j] * ksub + t * ksub + c), so the f64 dot rows load
// eight codewords' values at once.
std::vector<float> transposed_codebook(const pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    const std::span<const float> book = pq.centroids();
    std::vector<float> t(book.size());
    for (size_t j = 0; j < m; ++j) {
        const size_t w = off[j + 1] - off[j];
        const float* y = book.data() + off[j] * ksub;
        float* yt = t.data() + off[j] * ksub;
        for (size_t c = 0; c < ksub; ++c) {
            for (size_t d = 0; d < w; ++d) yt[d * ksub + c] = y[c * w + d];
        }
    }
    return t;
}

// out[j * ksub + c] = <v_j, y(j, c)> in f64.
void dot_table(std::span<const float> v, const pq::ProductQuantizer& pq, std::span<const float> book_t,
               std::vector<double>& out) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    check_len(pq.centroids().size(), book_t.size());
    out.resize(m * ksub);
    for (size_t j = 0; j < m; ++j) {
        kern::dot_rows_f64(v.data() + off[j], book_t.data() + off[j] * ksub, off[j + 1] - off[j], ksub,
                           out.data() + j * ksub);
    }
}

void list_table(std::span<const float> centroid, const pq::ProductQuantizer& pq, std::span<const float> book_t,
                std::span<const double> norms, std::vector<double>& out) {
    check_len(static_cast<uint64_t>(pq.m()) * pq.ksub(), norms.size());
    dot_table(centroid, pq, book_t, out);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (out[i] + out[i]) + norms[i];
}

}  // namespace

void fill_stable_ephemeral_list_table(std::span<const float> centroid, size_t d, const pq::ProductQuantizer& pq,
                                      std::span<const double> norms, std::vector<double>& out) {
    check_len(d, centroid.size());
    list_table(centroid, pq, transposed_codebook(pq), norms, out);
}

void fill_stable_ephemeral_query_table(std::span<const float> query, size_t d, const pq::ProductQuantizer& pq,
                                       std::vector<double>& out) {
    check_len(d, query.size());
    dot_table(query, pq, transposed_codebook(pq), out);
}

void combine_stable_ephemeral_tables(std::span<const double> stable, std::span<const double> ephemeral,
                                     std::span<const float> query, std::span<const float> centroid,
                                     const pq::ProductQuantizer& pq, std::vector<float>& out) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::span<const size_t> off = pq.chunk_offsets();
    check_len(static_cast<uint64_t>(m) * ksub, stable.size());
    check_len(static_cast<uint64_t>(m) * ksub, ephemeral.size());
    check_len(off.back(), query.size());
    check_len(off.back(), centroid.size());
    out.resize(m * ksub);
    for (size_t j = 0; j < m; ++j) {
        double r = 0.0;
        for (size_t t = off[j]; t < off[j + 1]; ++t) {
            const double diff = static_cast<double>(query[t]) - static_cast<double>(centroid[t]);
            r += diff * diff;
        }
        kern::combine_rows_f64(stable.data() + j * ksub, ephemeral.data() + j * ksub, r, ksub, out.data() + j * ksub);
    }
}

MatchingRows matching_rows(std::span<const int64_t> ids, const RowIdFilter& filter, std::vector<uint64_t>& words) {
    const size_t n = ids.size();
    words.assign((n + 63) / 64, 0);
    size_t count = 0;
    for (size_t r = 0; r < n; ++r) {
        if (filter.contains(ids[r])) {
            words[r / 64] |= uint64_t{1} << (r % 64);
            ++count;
        }
    }
    return MatchingRows{words, count};
}

void scan_reader_codes(std::span<const float> table, std::span<const uint8_t> codes, std::span<const int64_t> ids,
                       float coarse, size_t m, size_t nbits, const MatchingRows* matching, std::vector<float>& dist,
                       std::vector<uint8_t>& lut, TopKHeap& heap) {
    const size_t rows = ids.size();
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    const size_t ksub = size_t{1} << nbits;
    const size_t code_bytes = nbits == 4 ? m - m / 2 : m;
    check_len(static_cast<uint64_t>(m) * ksub, table.size());
    check_len(static_cast<uint64_t>(rows) * code_bytes, codes.size());
    if (matching != nullptr) check_len((rows + 63) / 64, matching->words.size());

    if (nbits == 8) {
        if (matching != nullptr && 8 * matching->count <= rows) {
            // Few matches: scattered reads of only their codes.
            for_each_match(*matching, [&](size_t r) {
                heap.push(ids[r], kern::scan8_row(table.data(), codes.data(), rows, r, m, coarse));
            });
            return;
        }
        if (dist.size() < rows) dist.resize(rows);
        kern::scan8_all(table.data(), codes.data(), rows, m, coarse, dist.data());
        offer_all(dist, ids, 0.0f, matching, heap);
        return;
    }

    // 4-bit: the first rows exactly, the rest from the 8-bit quantised table;
    // every row is scored whatever the filter, then matching rows offered.
    if (dist.size() < rows) dist.resize(rows);
    const size_t exact = std::min(rows, kExactRows4);
    kern::scan4_exact(table.data(), codes.data(), rows, 0, exact, code_bytes, dist.data());
    if (rows > exact) {
        if (lut.size() < m * 16) lut.resize(m * 16);
        const kern::QuantizedTable q = kern::quantize_table4(table.first(m * 16), m, lut);
        kern::scan4_fast(lut.data(), codes.data(), rows, exact, rows, code_bytes, q, dist.data());
    }
    offer_all(dist, ids, coarse, matching, heap);
}

// ---- Result heap ----------------------------------------------------------------------

namespace {

void check_heap_room(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(TopKHeap::Entry)) {
        panic("capacity overflow");
    }
}

}  // namespace

TopKHeap::TopKHeap(size_t k, size_t max_offers) : k_(k) {
    const size_t room = std::min(k, max_offers);
    check_heap_room(room);
    entries_.reserve(room);
}

void TopKHeap::reset(size_t k, size_t max_offers) {
    entries_.clear();
    k_ = k;
    full_ = false;
    worst_rank_ = 0.0f;
    const size_t room = std::min(k, max_offers);
    check_heap_room(room);
    if (entries_.capacity() < room) entries_.reserve(room);
}

void TopKHeap::append(int64_t row_id, float distance) {
    TD_ASSERT(entries_.size() < kMaxEntries, "top-k heap holds at most {} pairs", kMaxEntries);
    entries_.push_back(Entry{distance, 0, row_id});
    if (entries_.size() < k_) return;
    // Build the max-heap: sift down every parent, the last one first.
    for (size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
    full_ = true;
    worst_rank_ = topk::distance_rank(entries_.front().distance);
}

void TopKHeap::replace_root(int64_t row_id, float distance) noexcept {
    entries_.front() = Entry{distance, 0, row_id};
    sift_down(0);
    worst_rank_ = topk::distance_rank(entries_.front().distance);
}

void TopKHeap::sift_down(size_t i) noexcept {
    Entry* e = entries_.data();
    const size_t n = entries_.size();
    for (;;) {
        size_t largest = i;
        float largest_rank = topk::distance_rank(e[i].distance);
        const size_t left = 2 * i + 1;
        if (left < n && topk::distance_rank(e[left].distance) > largest_rank) {
            largest = left;
            largest_rank = topk::distance_rank(e[left].distance);
        }
        const size_t right = left + 1;
        if (right < n && topk::distance_rank(e[right].distance) > largest_rank) largest = right;
        if (largest == i) return;
        std::swap(e[i], e[largest]);
        i = largest;
    }
}

float TopKHeap::worst_rank() const {
    if (!full_) panic("a full top-k heap has a worst entry");
    return worst_rank_;
}

std::span<const TopKHeap::Entry> TopKHeap::sort_in_place() {
    // Stable over the array: equal ranks keep their array order.
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].slot = static_cast<uint32_t>(i);
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        const float ra = topk::distance_rank(a.distance);
        const float rb = topk::distance_rank(b.distance);
        return ra < rb || (ra == rb && a.slot < b.slot);
    });
    full_ = false;
    k_ = 0;  // consumed: takes nothing until reset
    return entries_;
}

topk::PartialResult TopKHeap::into_sorted() && {
    const std::span<const Entry> sorted = sort_in_place();
    topk::PartialResult out;
    out.reserve(sorted.size());
    for (const Entry& e : sorted) out.push_back(topk::ScoredRow{e.distance, e.row_id});
    entries_ = {};
    return out;
}

// ---- Scanner --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds the time since `from` to `field` when a timing record is kept.
void add_ms(ivfpq_batch_log::BatchTiming* timing, double ivfpq_batch_log::BatchTiming::* field, Clock::time_point from,
            Clock::time_point to) {
    if (timing != nullptr) timing->*field += ms_of(to - from);
}

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

}  // namespace

PqScanner::PqScanner(const ScanIndex& index, TableMethod method, BatchReuse reuse,
                     ivfpq_batch_log::BatchTiming* timing)
    : index_(index), method_(method), reuse_(reuse), timing_(timing) {
    TD_ASSERT(index_.pq != nullptr, "IVF-PQ scanner needs a product quantizer");
    TD_ASSERT(method_ != TableMethod::Precomputed ||
                  index_.precomputed.size() == index_.centroids.size() / std::max<size_t>(index_.d, 1) * index_.m *
                                                   index_.ksub,
              "IVF-PQ precomputed table does not match nlist * m * ksub");
    TD_ASSERT(!reuse_.split || (index_.by_residual && index_.nbits == 8 && method_ == TableMethod::PerPair),
              "IVF-PQ split tables need 8-bit residual codes without precomputed terms");
    // A lone query and On keep their cells; Auto decides with the plan.
    cells_active_ = method_ == TableMethod::QueryTable && !reuse_.cells_auto;
}

void PqScanner::plan_batch(const ivf_search::BatchPlan& plan) const {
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
        cells_active_ = plan.nq >= 64 && active > 0 && probes >= saturating_mul(active, 2);
    }
    split_used_ = false;
    planned_lists_ = plan.order.size();
    if (timing_ != nullptr) {
        for (const std::vector<size_t>& lists : plan.probe_lists) {
            if (lists.size() > plan.probe_start) {
                timing_->query_list_pairs = saturating_add(timing_->query_list_pairs, lists.size() - plan.probe_start);
            }
        }
        timing_->unique_lists = saturating_add(timing_->unique_lists, plan.order.size());
    }
}

PqScanner::Query PqScanner::prepare(std::span<const float> query) const {
    Query q;
    q.values = query;
    const size_t n = index_.m * index_.ksub;
    if (method_ == TableMethod::Precomputed) {
        q.table.assign(n, 0.0f);
        index_.pq->compute_inner_product_table(query, q.table);
    } else if (cells_active_) {
        q.table_once = std::make_unique<std::once_flag>();
    }
    return q;
}

std::span<const float> PqScanner::query_table(const Query& q) const {
    TD_ASSERT(q.table_once != nullptr, "IVF-PQ query table without its guard");
    std::call_once(*q.table_once, [&] {
        q.table.assign(index_.m * index_.ksub, 0.0f);
        index_.pq->compute_distance_table(q.values, index_.metric, q.table);
        tables_built_.fetch_add(1, std::memory_order_relaxed);
    });
    return q.table;
}

float PqScanner::fill_table(const Query& q, size_t list, std::vector<float>& out) const {
    const size_t n = index_.m * index_.ksub;
    const size_t d = index_.d;
    out.resize(n);
    if (method_ == TableMethod::Precomputed) {
        check_len((static_cast<uint64_t>(list) + 1) * n, index_.precomputed.size());
        kern::sub_twice(index_.precomputed.data() + list * n, q.table.data(), n, out.data());
        return distance::fvec_l2sqr(q.values, index_.centroids.subspan(list * d, d));
    }
    if (cells_active_) {
        const std::span<const float> t = query_table(q);
        std::copy(t.begin(), t.end(), out.begin());
        return 0.0f;
    }
    if (index_.by_residual) {
        ScanScratch& s = scratch();
        s.residual.resize(d);
        distance::fvec_madd(q.values, -1.0f, index_.centroids.subspan(list * d, d), s.residual);
        index_.pq->compute_distance_table(s.residual, index_.metric, out);
    } else {
        index_.pq->compute_distance_table(q.values, index_.metric, out);
    }
    return 0.0f;
}

void PqScanner::scan_matching(const Query& q, size_t list, std::span<const int64_t> ids,
                              std::span<const uint8_t> codes, const MatchingRows* matching, TopKHeap& heap) const {
    if (ids.empty() || (matching != nullptr && matching->count == 0)) return;
    ScanScratch& s = scratch();
    std::span<const float> table;
    float coarse = 0.0f;
    if (cells_active_) {
        table = query_table(q);
    } else {
        coarse = fill_table(q, list, s.table);
        table = s.table;
    }
    scan_reader_codes(table, codes, ids, coarse, index_.m, index_.nbits, matching, s.dist, s.lut, heap);
}

void PqScanner::scan(const Query& q, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                     const RowIdFilter* filter, TopKHeap& heap) const {
    TD_ASSERT(!index_.by_residual, "IVF-PQ residual codes are scanned with their list");
    scan_list(q, 0, ids, codes, filter, heap);
}

void PqScanner::scan_list(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                          const RowIdFilter* filter, TopKHeap& heap) const {
    if (ids.empty()) return;
    if (filter == nullptr) {
        scan_matching(q, list, ids, codes, nullptr, heap);
        return;
    }
    // No match: no table is built and nothing is scored.
    const MatchingRows matching = matching_rows(ids, *filter, scratch().words);
    scan_matching(q, list, ids, codes, &matching, heap);
}

// The filter pass of a read group, once per list for all its queries, and
// which of its lists have rows to offer.
struct PqScanner::GroupRows {
    GroupRows(std::span<const ivf_lists::ListView> group_views, const RowIdFilter* group_filter)
        : views(group_views), filter(group_filter) {
        if (filter == nullptr) return;
        words.resize(views.size());
        matching.resize(views.size());
        for (size_t j = 0; j < views.size(); ++j) matching[j] = matching_rows(views[j].ids, *filter, words[j]);
    }
    const MatchingRows* matching_of(size_t j) const { return filter != nullptr ? &matching[j] : nullptr; }
    bool active(size_t j) const { return !views[j].ids.empty() && (filter == nullptr || matching[j].count > 0); }
    // The group's slot of list `list` when it is active there.
    bool active_slot(uint32_t slot) const { return slot != kNoSlot && active(slot); }

    std::span<const ivf_lists::ListView> views;
    const RowIdFilter* filter;
    std::vector<std::vector<uint64_t>> words;
    std::vector<MatchingRows> matching;
};

void PqScanner::scan_group(const ivf_search::GroupWork<Query, TopKHeap>& g) const {
    const Clock::time_point t0 = Clock::now();
    const std::span<const ivf_lists::ListView> views = g.read();
    const Clock::time_point t1 = Clock::now();
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::decode_ms, t0, t1);
    const size_t n = views.size();

    // The position map: each query task finds its lists of the group by it.
    if (!g.single) {
        const size_t nlist = index_.centroids.size() / std::max<size_t>(index_.d, 1);
        if (slot_of_.size() != nlist) slot_of_.assign(nlist, kNoSlot);
        for (size_t j = 0; j < n; ++j) slot_of_[views[j].list] = static_cast<uint32_t>(j);
    }
    struct ClearSlots {
        std::vector<uint32_t>& slot_of;
        std::span<const ivf_lists::ListView> views;
        bool active;
        ~ClearSlots() {
            if (!active) return;
            for (const ivf_lists::ListView& v : views) slot_of[v.list] = kNoSlot;
        }
    } clear_slots{slot_of_, views, !g.single};
    const Clock::time_point t2 = Clock::now();
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::prepare_ms, t1, t2);

    const GroupRows rows(views, g.filter);
    const Clock::time_point t3 = Clock::now();
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::filter_ms, t2, t3);
    if (timing_ != nullptr) {
        for (size_t j = 0; j < n; ++j) {
            timing_->record_scan_work(
                views[j].ids.size(),
                g.filter != nullptr ? std::optional<uint64_t>(rows.matching[j].count) : std::nullopt,
                g.query_sets[j].size(), index_.nbits);
        }
    }
    const Clock::time_point t4 = Clock::now();
    if (g.single) {
        scan_lone_query_group(g, rows);
    } else {
        scan_query_tasks(g, rows);
    }
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::scan_ms, t4, Clock::now());
}

void PqScanner::scan_lone_query_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    // Each list into a heap of its own, merged in walk order: on the pool,
    // one task per list, when the group holds enough work to pay for it,
    // else one after the other (the same heaps, so the same results).
    const std::span<const ivf_lists::ListView> views = rows.views;
    const size_t n = views.size();
    uint64_t work = 0;
    for (size_t j = 0; j < n; ++j) {
        if (rows.active(j)) work = saturating_add(work, saturating_mul(views[j].ids.size(), index_.m));
    }
    if (n >= 2 && work > ivf_search::kParallelScanWork) {
        std::vector<topk::PartialResult> parts(n);
        pool::parallel_for_each_index(n, [&](size_t j) {
            if (!rows.active(j)) return;
            TopKHeap heap(g.k, views[j].ids.size());
            scan_matching(g.queries[0], views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), heap);
            parts[j] = std::move(heap).into_sorted();
        });
        for (const topk::PartialResult& part : parts) ivf_search::merge_partial(g.heaps[0], part);
        return;
    }
    TopKHeap heap(0);
    TopKHeap& query_heap = g.heaps[0];
    for (size_t j = 0; j < n; ++j) {
        if (!rows.active(j)) continue;
        heap.reset(g.k, views[j].ids.size());
        scan_matching(g.queries[0], views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), heap);
        for (const TopKHeap::Entry& e : heap.sort_in_place()) {
            // Ascending: once the query's full heap refuses one, it refuses the rest.
            if (query_heap.full() && !(topk::distance_rank(e.distance) < query_heap.worst_rank())) break;
            query_heap.push(e.row_id, e.distance);
        }
    }
}

std::vector<std::vector<double>> PqScanner::split_tables(const ivf_search::GroupWork<Query, TopKHeap>& g,
                                                         const GroupRows& rows) const {
    // The split, judged for this group: G active lists, P_g probes of them
    // from the range's start over A_g queries; its tables (G stable, one
    // ephemeral per task alive at once, the norms) must fit the budget.
    std::vector<std::vector<double>> stable;
    if (!reuse_.split) return stable;
    const std::span<const ivf_lists::ListView> views = rows.views;
    const size_t n = views.size();
    uint64_t active_lists = 0;
    for (size_t j = 0; j < n; ++j) active_lists += rows.active(j) ? 1 : 0;
    uint64_t pairs = 0;
    uint64_t active_queries = 0;
    for (size_t i = 0; i < g.queries.size(); ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        uint64_t own = 0;
        for (size_t r = g.probe_start; r < probed.size(); ++r) own += rows.active_slot(slot_of_[probed[r]]) ? 1 : 0;
        pairs = saturating_add(pairs, own);
        active_queries += own > 0 ? 1 : 0;
    }
    const uint64_t threads = std::max<size_t>(pool::current_num_threads(), 1);
    std::optional<uint64_t> tables = checked_add(active_lists, std::min(threads, active_queries));
    if (tables) tables = checked_add(*tables, 1);
    std::optional<uint64_t> bytes = tables;
    if (bytes) bytes = checked_mul(*bytes, index_.m);
    if (bytes) bytes = checked_mul(*bytes, index_.ksub);
    if (bytes) bytes = checked_mul(*bytes, sizeof(double));
    const bool fits = bytes && *bytes <= reuse_.budget_bytes;
    const bool pays = !reuse_.split_auto || pairs >= saturating_mul(saturating_add(active_lists, active_queries), 2);
    if (active_lists == 0 || !fits || !pays) return stable;
    if (norms_.empty()) {
        norms_ = compute_stable_ephemeral_pq_norms(*index_.pq);
        book_t_ = transposed_codebook(*index_.pq);
    }
    stable.resize(n);
    pool::parallel_for_each_index(n, [&](size_t j) {
        if (!rows.active(j)) return;
        const size_t d = index_.d;
        list_table(index_.centroids.subspan(views[j].list * d, d), *index_.pq, book_t_, norms_, stable[j]);
    });
    split_used_ = true;
    return stable;
}

void PqScanner::scan_query_tasks(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const std::vector<std::vector<double>> stable = split_tables(g, rows);
    // One task per query: its lists of the group in its probe order, into a
    // fresh heap; then, query by query, its best k into its call-wide heap.
    // Tasks are handed out grouped by each query's nearest list of the group,
    // so that a worker's consecutive queries share lists (their tables and
    // codes stay in cache); each query's own scan and merge are unchanged.
    const size_t nq = g.queries.size();
    std::vector<uint32_t> first_slot(nq, kNoSlot);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t j = slot_of_[probed[r]];
            if (rows.active_slot(j)) {
                first_slot[i] = j;
                break;
            }
        }
    }
    std::vector<uint32_t> task_order;
    task_order.reserve(nq);
    for (size_t i = 0; i < nq; ++i) {
        if (first_slot[i] != kNoSlot) task_order.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(task_order.begin(), task_order.end(),
                     [&](uint32_t a, uint32_t b) { return first_slot[a] < first_slot[b]; });
    std::vector<topk::PartialResult> parts(nq);
    pool::parallel_for_each_index(task_order.size(), [&](size_t t) {
        const size_t i = task_order[t];
        parts[i] = scan_query_of_group(g, i, rows, stable);
    });
    for (size_t i = 0; i < nq; ++i) ivf_search::merge_partial(g.heaps[i], parts[i]);
}

topk::PartialResult PqScanner::scan_query_of_group(const ivf_search::GroupWork<Query, TopKHeap>& g, size_t i,
                                                   const GroupRows& rows,
                                                   const std::vector<std::vector<double>>& stable) const {
    const std::vector<size_t>& probed = g.probe_lists[i];
    auto split = [&](uint32_t j) { return !stable.empty() && !stable[j].empty(); };
    uint64_t offerable = 0;
    bool splits = false;
    for (size_t r = g.probe_start; r < probed.size(); ++r) {
        const uint32_t j = slot_of_[probed[r]];
        if (!rows.active_slot(j)) continue;
        offerable = saturating_add(offerable, rows.views[j].ids.size());
        splits = splits || split(j);
    }
    if (offerable == 0) return {};
    const Query& q = g.queries[i];
    ScanScratch& s = scratch();
    if (splits) dot_table(q.values, *index_.pq, book_t_, s.ephemeral);
    TopKHeap heap(g.k, static_cast<size_t>(offerable));
    for (size_t r = g.probe_start; r < probed.size(); ++r) {
        const uint32_t j = slot_of_[probed[r]];
        if (!rows.active_slot(j)) continue;
        const ivf_lists::ListView& v = rows.views[j];
        if (split(j)) {
            const size_t d = index_.d;
            combine_stable_ephemeral_tables(stable[j], s.ephemeral, q.values, index_.centroids.subspan(v.list * d, d),
                                            *index_.pq, s.table);
            scan_reader_codes(s.table, v.codes, v.ids, 0.0f, index_.m, index_.nbits, rows.matching_of(j), s.dist, s.lut,
                              heap);
        } else {
            scan_matching(q, v.list, v.ids, v.codes, rows.matching_of(j), heap);
        }
    }
    return std::move(heap).into_sorted();
}

void PqScanner::scan_streamed(const ivf_search::StreamWork<Query, TopKHeap>& w) const {
    const Clock::time_point t0 = Clock::now();
    // One entry per query of the list: its table for every chunk (a cell is
    // built at the first chunk that needs it) and its coarse term. The
    // tables are kept for the whole list while they fit the batch's reuse
    // budget (a lone query's one table always); beyond it each is rebuilt
    // for every chunk in one buffer, so thousands of queries on one streamed
    // list never hold thousands of tables.
    struct Entry {
        size_t query;
        float coarse = 0.0f;
        std::vector<float> table;
    };
    std::optional<uint64_t> kept_bytes = checked_mul(w.query_set.size(), index_.m);
    if (kept_bytes) kept_bytes = checked_mul(*kept_bytes, index_.ksub);
    if (kept_bytes) kept_bytes = checked_mul(*kept_bytes, sizeof(float));
    const bool keep = !cells_active_ && (w.single || (kept_bytes && *kept_bytes <= reuse_.budget_bytes));
    std::vector<Entry> entries;
    entries.reserve(w.query_set.size());
    for (size_t i : w.query_set) {
        Entry e{i, 0.0f, {}};
        if (keep) e.coarse = fill_table(w.queries[i], w.list, e.table);
        entries.push_back(std::move(e));
    }
    const Clock::time_point t1 = Clock::now();
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::prepare_ms, t0, t1);

    std::vector<uint64_t> words;
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    std::vector<float> chunk_table;
    Clock::duration filtering{};
    Clock::duration scanning{};
    w.read([&](std::span<const int64_t> ids, std::span<const uint8_t> codes) {
        const Clock::time_point c0 = Clock::now();
        std::optional<MatchingRows> matching;
        if (w.filter != nullptr) matching = matching_rows(ids, *w.filter, words);
        const Clock::time_point c1 = Clock::now();
        filtering += c1 - c0;
        if (timing_ != nullptr) {
            timing_->record_scan_work(ids.size(), matching ? std::optional<uint64_t>(matching->count) : std::nullopt,
                                      entries.size(), index_.nbits);
        }
        if (ids.empty() || (matching && matching->count == 0)) return;
        const Clock::time_point c2 = Clock::now();
        for (const Entry& e : entries) {
            std::span<const float> table = e.table;
            float coarse = e.coarse;
            if (cells_active_) {
                table = query_table(w.queries[e.query]);
            } else if (!keep) {
                coarse = fill_table(w.queries[e.query], w.list, chunk_table);
                table = chunk_table;
            }
            scan_reader_codes(table, codes, ids, coarse, index_.m, index_.nbits, matching ? &*matching : nullptr, dist,
                              lut, w.heaps[e.query]);
        }
        scanning += Clock::now() - c2;
    });
    if (timing_ != nullptr) {
        const Clock::duration whole = Clock::now() - t1;
        timing_->filter_ms += ms_of(filtering);
        timing_->scan_ms += ms_of(scanning);
        if (whole > filtering + scanning) timing_->decode_ms += ms_of(whole - filtering - scanning);
    }
}

}  // namespace tavren::ivfpq
