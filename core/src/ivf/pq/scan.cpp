#include "ivf/pq/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivfpq {

namespace kern = ivfpq_scan_kernels;

namespace {

// One pair of a batch block under the precomputed-term method: the list's
// position in the read group, the block query it belongs to, its coarse
// term and where its distances start in the block's buffer.
struct BlockPair {
    uint32_t slot;
    uint32_t query;  // position in the block
    float coarse;
    size_t at;
};

// One worker's buffers, kept from list to list and search to search; they
// only grow, so a scan allocates only when a list (or a block) is larger
// than any before.
struct ScanScratch {
    std::vector<float> table;
    std::vector<float> residual;
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    std::vector<uint64_t> words;
    // The split's ephemeral table of the query this worker scans.
    std::vector<double> ephemeral;
    // Precomputed terms: a job's lists, queries and pairs (PqScanner::TermsJob),
    // the current sub-quantizer's inner-product rows of its queries and
    // which of them are zero, its short lists' terms for their codes, and
    // a batch block's pairs and their distances.
    std::vector<TermsList> terms_lists;
    std::vector<TermsQuery> terms_queries;
    std::vector<TermsPair> terms_pairs;
    std::vector<float> ip_rows;
    std::vector<uint8_t> zero_now;
    std::vector<float> gathered;
    std::vector<BlockPair> pairs;
    std::vector<float> pair_dist;
    std::vector<uint32_t> list_index;  // a group position's index in terms_lists, or none
    std::vector<uint32_t> pair_count;  // pairs per list of terms_lists
    std::vector<uint32_t> pair_first;  // score_terms: each list's first place in pair_order
    std::vector<uint32_t> pair_order;  // the pairs list by list
    std::vector<uint32_t> pair_next;
    std::vector<float> row_tables;    // a pair's table rows of one tile
    std::vector<uint8_t> differ;      // score_terms: a list's codes differ from its held copy
    std::vector<const float*> ip_of;  // each query's inner-product rows of the tile
    // The split in blocks: each query's ephemeral rows of the tile (f64), a
    // list's stable rows of the tile and its terms for its codes, the
    // queries' values.
    std::vector<double> eph_rows;
    std::vector<double> stable_rows;
    std::vector<double> g64;
    std::vector<std::span<const float>> split_values;
    // A lone query's rows below its full heap's worst (distance, row).
    std::vector<std::pair<float, uint32_t>> below;
    // One query's inner-product table outside a block (streamed lists).
    std::vector<float> ip_one;
    std::vector<uint8_t> zero_one;
    // One sub-quantizer's table row of a pair, built and read in the
    // first-level cache.
    alignas(64) std::array<float, 256> row_table{};
    TopKHeap heap{0};
};

ScanScratch& scratch() {
    thread_local ScanScratch s;
    return s;
}

// A lone query's inner-product table and zero rows: the calling thread's,
// read by the pool tasks of its search (calls on one thread never overlap).
struct LoneTables {
    std::vector<float> ip;
    std::vector<uint8_t> zero_rows;
};

LoneTables& lone_tables() {
    thread_local LoneTables t;
    return t;
}

// 8-bit codes scored row by row only for the matches: 8 x matches <= rows.
bool gathers(const MatchingRows* matching, size_t rows) { return matching != nullptr && 8 * matching->count <= rows; }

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
        const size_t n = ids.size();
        size_t r = 0;
        for (; r < n && !heap.full(); ++r) heap.push(ids[r], dist[r] + add);
        // Once the heap is full, 64 rows at a time: only the rows below its
        // worst, which the heap would take, are offered, in order.
        for (; r < n; r += 64) {
            uint64_t bits =
                ivfpq_scan_kernels::rows_below(dist.data() + r, std::min<size_t>(64, n - r), add, heap.worst_rank());
            while (bits != 0) {
                const size_t x = r + static_cast<size_t>(std::countr_zero(bits));
                heap.push(ids[x], dist[x] + add);
                bits &= bits - 1;
            }
        }
    } else {
        for_each_match(*matching, [&](size_t r) { heap.push(ids[r], dist[r] + add); });
    }
}

// A list's scored rows offered to a lone query's full heap without a heap
// of their own. Only rows below the query heap's worst rank can enter it.
// When those rows' distances all differ, the list's own heap would keep the
// nearest min(k, count) of them whatever its other rows did, and give them
// in ascending order: offering them all in that order leaves the query heap
// as that merge does (the ones past the k-th are refused). Two equal ones
// could leave that heap in an order set by the other rows: then nothing is
// offered and the caller takes the list's heap. So does a NaN among the
// list's first k rows, which its own heap would take while it fills (and
// then fail its sort).
bool offer_below_worst(std::span<const float> dist, std::span<const int64_t> ids, TopKHeap& query_heap,
                       std::vector<std::pair<float, uint32_t>>& below) {
    const size_t n = ids.size();
    const float worst = query_heap.worst_rank();
    // Without a branch per row, so that the test vectorises.
    const size_t filling = std::min(n, query_heap.k());
    bool nan = false;
    for (size_t r = 0; r < filling; ++r) nan |= dist[r] != dist[r];
    if (nan) return false;
    below.clear();
    for (size_t r = 0; r < n; r += 64) {
        uint64_t bits = ivfpq_scan_kernels::rows_below(dist.data() + r, std::min<size_t>(64, n - r), 0.0f, worst);
        while (bits != 0) {
            const size_t x = r + static_cast<size_t>(std::countr_zero(bits));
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
            for (size_t t = 0; t < w; ++t)
                s = s + static_cast<double>(y[c * w + t]) * static_cast<double>(y[c * w + t]);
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
                       std::vector<uint8_t>& lut, TopKHeap& heap, std::span<const uint8_t> ahead) {
    const size_t rows = ids.size();
    // Only the 8-bit full scan spreads the hint over its rows.
    if (nbits != 8 || rows == 0 || gathers(matching, rows)) kern::prefetch_bytes(ahead.data(), ahead.size());
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    const size_t ksub = saturating_code_count(nbits);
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
        kern::scan8_all(table.data(), codes.data(), rows, m, coarse, dist.data(), ahead);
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

// ---- Row terms ------------------------------------------------------------------------

struct ListTermsCache::Entry {
    // 0 empty, 1 being filled, 2 filled, 3 never (over the cap, no memory).
    std::atomic<uint8_t> state{0};
    size_t rows = 0;
    std::unique_ptr<float[]> terms;
    std::unique_ptr<uint8_t[]> codes;
};

ListTermsCache::ListTermsCache(size_t nlist, size_t m, uint64_t cap_bytes)
    : entries_(std::make_unique<Entry[]>(nlist)), nlist_(nlist), m_(m), cap_(cap_bytes) {}

ListTermsCache::~ListTermsCache() = default;

const float* ListTermsCache::row_terms(size_t list, std::span<const uint8_t> codes, size_t rows,
                                       const float* list_terms) noexcept {
    const uint8_t* held_codes = nullptr;
    const float* terms = unchecked_row_terms(list, codes, rows, list_terms, held_codes);
    if (terms == nullptr || held_codes == nullptr) return terms;
    return std::memcmp(held_codes, codes.data(), rows * m_) == 0 ? terms : nullptr;
}

const float* ListTermsCache::unchecked_row_terms(size_t list, std::span<const uint8_t> codes, size_t rows,
                                                 const float* list_terms, const uint8_t*& held_codes) noexcept {
    held_codes = nullptr;
    if (list >= nlist_ || rows == 0 || rows > kMaxRows || m_ == 0 || codes.size() / m_ < rows) return nullptr;
    const size_t n = rows * m_;  // no overflow: the codes hold n bytes
    Entry& e = entries_[list];
    uint8_t state = e.state.load(std::memory_order_acquire);
    if (state == 2) {
        if (e.rows != rows) return nullptr;
        held_codes = e.codes.get();
        return e.terms.get();
    }
    if (state != 0 || !e.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(n) * (sizeof(float) + 1);
    const uint64_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
    if (before > cap_ || bytes > cap_ - before) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        e.state.store(3, std::memory_order_release);
        return nullptr;
    }
    e.terms.reset(new (std::nothrow) float[n]);
    e.codes.reset(new (std::nothrow) uint8_t[n]);
    if (e.terms == nullptr || e.codes == nullptr) {
        e.terms.reset();
        e.codes.reset();
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        e.state.store(3, std::memory_order_release);
        return nullptr;
    }
    for (size_t j = 0; j < m_; ++j) {
        kern::gather_terms_row(list_terms + j * 256, codes.data() + j * rows, rows, e.terms.get() + j * rows);
    }
    std::memcpy(e.codes.get(), codes.data(), n);
    e.rows = rows;
    e.state.store(2, std::memory_order_release);
    return e.terms.get();
}

void ListTermsCache::prefetch(size_t list) const noexcept {
    if (list >= nlist_) return;
    const Entry& e = entries_[list];
    if (e.state.load(std::memory_order_acquire) != 2) return;
    kern::prefetch_bytes(e.codes.get(), e.rows * std::min(m_, kTermsTile));
    kern::prefetch_bytes(e.terms.get(), e.rows * std::min(m_, kTermsTile) * sizeof(float));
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
    nan_ = false;
    worst_rank_ = 0.0f;
    const size_t room = std::min(k, max_offers);
    check_heap_room(room);
    if (entries_.capacity() < room) entries_.reserve(room);
}

void TopKHeap::append(int64_t row_id, float distance) {
    TD_ASSERT(entries_.size() < kMaxEntries, "top-k heap holds at most {} pairs", kMaxEntries);
    // Kept for the sort: nothing that comes later may hide it.
    nan_ = nan_ || distance != distance;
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
    // The swaps of a textbook sift-down, with the moving pair held aside
    // and written once where it stops: the same array, fewer stores.
    Entry* e = entries_.data();
    const size_t n = entries_.size();
    const Entry moving = e[i];
    const float rank = topk::distance_rank(moving.distance);
    for (;;) {
        const size_t left = 2 * i + 1;
        if (left >= n) break;
        size_t largest = i;
        float largest_rank = rank;
        const float left_rank = topk::distance_rank(e[left].distance);
        if (left_rank > largest_rank) {
            largest = left;
            largest_rank = left_rank;
        }
        const size_t right = left + 1;
        if (right < n && topk::distance_rank(e[right].distance) > largest_rank) largest = right;
        if (largest == i) break;
        e[i] = e[largest];
        i = largest;
    }
    e[i] = moving;
}

float TopKHeap::worst_rank() const {
    if (!full_) panic("a full top-k heap has a worst entry");
    return worst_rank_;
}

std::span<const TopKHeap::Entry> TopKHeap::sort_in_place() {
    if (nan_) panic("IVF-PQ result heap holds a NaN distance");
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
void add_ms(ivfpq_batch_log::BatchTiming* timing, double ivfpq_batch_log::BatchTiming::*field, Clock::time_point from,
            Clock::time_point to) {
    if (timing != nullptr) timing->*field += ms_of(to - from);
}

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Queries of one batch block, and the rows of its pairs whose distances it
// buffers (1 MiB, in the second-level cache). Larger blocks share more lists
// (at nprobe 8 on Fashion-MNIST, 1,000 queries over 980 lists, blocks of 64
// read each list's terms for 5 queries on average, blocks of 16 for 3).
constexpr size_t kTermsBlockQueries = 64;
constexpr size_t kTermsBlockRows = size_t{1} << 18;
// Lists of at least this many rows combine each split pair's whole table
// rows (256 entries a sub-quantizer) rather than the entries their codes
// select one by one.
constexpr size_t kSplitWholeRows = 144;
// Shorter lists compute the stable terms of the codewords their codes
// select, not whole rows to gather from (measured: 1.11 times the batch's
// speed at nlist 980, m 98, about 61 rows a list; level at 117).
constexpr size_t kSplitSelectedRows = 112;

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
std::span<const uint8_t> ask_for_list(const ivf_lists::ListView& v) noexcept {
    const size_t rows = v.ids.size();
    if (rows == 0) return {};
    const size_t head = std::min(rows, kAskRows);
    kern::prefetch_bytes(v.ids.data(), head * sizeof(int64_t));
    if (v.codes.size() <= kAskBytes) return v.codes;
    const size_t stripes = v.codes.size() / rows;
    for (size_t j = 0; j < stripes; ++j) kern::prefetch_bytes(v.codes.data() + j * rows, head);
    return {};
}

}  // namespace

// A read group as the scans see it: its lists and, with a filter, the rows
// of each that pass it (tested once per list for all its queries).
struct PqScanner::GroupRows {
    std::span<const ivf_lists::ListView> views;
    const RowIdFilter* filter = nullptr;
    std::vector<std::vector<uint64_t>> words;
    std::vector<MatchingRows> matching;

    const MatchingRows* matching_of(size_t j) const { return filter != nullptr ? &matching[j] : nullptr; }
    bool active(size_t j) const { return !views[j].ids.empty() && (filter == nullptr || matching[j].count > 0); }
};

PqScanner::PqScanner(const ScanIndex& index, TableMethod method, BatchReuse reuse, ivfpq_batch_log::BatchTiming* timing)
    : index_(index), method_(method), reuse_(reuse), timing_(timing) {
    TD_ASSERT(index_.pq != nullptr, "IVF-PQ scanner needs a product quantizer");
    TD_ASSERT(method_ != TableMethod::Precomputed || index_.precomputed.size() == index_.centroids.size() /
                                                                                      std::max<size_t>(index_.d, 1) *
                                                                                      index_.m * index_.ksub,
              "IVF-PQ precomputed table does not match nlist * m * ksub");
    TD_ASSERT(!reuse_.split || (index_.by_residual && index_.nbits == 8 && method_ == TableMethod::PerPair),
              "IVF-PQ split tables need 8-bit residual codes without precomputed terms");
    // A lone query and On keep their cells; Auto decides with the plan.
    cells_active_ = method_ == TableMethod::QueryTable && !reuse_.cells_auto;
    if (method_ == TableMethod::Precomputed && index_.pq->centroid_norms().size() == index_.m * index_.ksub &&
        index_.m != 0 && index_.d % index_.m == 0) {
        terms_norms_ = index_.pq->centroid_norms();
    }
}

void PqScanner::plan_batch(const ivf_search::BatchPlan& plan) const {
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

void PqScanner::query_terms(std::span<const float> query, std::span<float> ip, std::span<uint8_t> zero_rows) const {
    const size_t ksub = index_.ksub;
    check_len(index_.m * ksub, ip.size());
    check_len(index_.m, zero_rows.size());
    for (size_t j = 0; j < index_.m; ++j) {
        // A zero row (a zero chunk of the query) makes the pair's table row
        // the list's terms themselves.
        zero_rows[j] = index_.pq->compute_inner_product_row(query, j, ip.subspan(j * ksub, ksub)) ? 1 : 0;
    }
}

void PqScanner::score_terms(std::span<const TermsList> lists, std::span<const TermsQuery> queries,
                            std::span<const TermsPair> pairs) const {
    const size_t m = index_.m;
    const size_t n = m * index_.ksub;
    const size_t d = index_.d;
    TD_ASSERT(index_.nbits == 8 && index_.ksub == 256, "IVF-PQ blocks are scored for 8-bit codes");
    ScanScratch& s = scratch();
    size_t most_rows = 0;
    for (const TermsList& l : lists) {
        if (method_ == TableMethod::Precomputed)
            check_len((static_cast<uint64_t>(l.list) + 1) * n, index_.precomputed.size());
        check_len((static_cast<uint64_t>(l.list) + 1) * d, index_.centroids.size());
        most_rows = std::max(most_rows, l.rows);
    }
    s.split_values.clear();
    for (const TermsQuery& q : queries) {
        s.split_values.push_back(q.values);
        check_len(d, q.values.size());
        if (q.ip != nullptr && method_ == TableMethod::Precomputed) {
            TD_ASSERT(q.zero_rows != nullptr, "IVF-PQ terms query without its zero rows");
        }
    }
    // The pairs of each list together, in the order given within a list.
    s.pair_first.assign(lists.size() + 1, 0);
    for (const TermsPair& p : pairs) ++s.pair_first[p.list + 1];
    for (size_t l = 0; l < lists.size(); ++l) s.pair_first[l + 1] += s.pair_first[l];
    s.pair_order.resize(pairs.size());
    s.pair_next.assign(s.pair_first.begin(), s.pair_first.end() - 1);
    s.differ.assign(lists.size(), 0);
    for (size_t e = 0; e < pairs.size(); ++e) s.pair_order[s.pair_next[pairs[e].list]++] = static_cast<uint32_t>(e);
    const size_t tile = kTermsTile;
    if (s.gathered.size() < tile * most_rows) s.gathered.resize(tile * most_rows);
    s.ip_rows.resize(queries.size() * tile * 256);
    s.zero_now.resize(queries.size() * tile);
    s.ip_of.resize(queries.size() * tile);
    s.row_tables.resize(tile * 256);
    if (split_now_) {
        s.eph_rows.resize(queries.size() * tile * 256);
        s.stable_rows.resize(tile * 256);
        if (s.g64.size() < tile * most_rows) s.g64.resize(tile * most_rows);
    }
    for (size_t j0 = 0; j0 < m; j0 += tile) {
        const size_t count = std::min(tile, m - j0);
        terms_tile_queries(queries, j0, count);
        for (size_t l = 0; l < lists.size(); ++l) {
            const std::span<const uint32_t> own(s.pair_order.data() + s.pair_first[l],
                                                s.pair_first[l + 1] - s.pair_first[l]);
            if (own.empty() || s.differ[l] != 0) continue;
            // The next list's held terms of this tile asked for now: asked
            // for only a tile ahead within their own list, they still came
            // from memory, or were pushed out of the first-level cache by the
            // tile's other lists before their use (with this, the terms tile
            // of a single query takes about 0.7 of its time).
            if (split_now_ && l + 1 < lists.size()) {
                // The split reads the next list's centroid values of this
                // tile first, and a batch's centroids are not in cache.
                const size_t dsub = d / m;
                kern::prefetch_bytes_near(index_.centroids.data() + lists[l + 1].list * d + j0 * dsub,
                                          count * dsub * sizeof(float));
            }
            if (l + 1 < lists.size() && lists[l + 1].row_terms != nullptr) {
                const TermsList& next = lists[l + 1];
                kern::prefetch_bytes_near(next.row_terms + j0 * next.rows, count * next.rows * sizeof(float));
                if (next.held_codes != nullptr) {
                    kern::prefetch_bytes_near(next.held_codes + j0 * next.rows, count * next.rows);
                }
            }
            const TermsList& l_now = lists[l];
            if (l_now.held_codes != nullptr && std::memcmp(l_now.held_codes + j0 * l_now.rows,
                                                           l_now.codes + j0 * l_now.rows, count * l_now.rows) != 0) {
                // Held for other codes: scored from the table below.
                s.differ[l] = 1;
                continue;
            }
            score_terms_tile(l_now, pairs, own, j0, count);
        }
    }
    if (std::find(s.differ.begin(), s.differ.end(), uint8_t{1}) == s.differ.end()) return;
    // The lists whose codes read differently from their held copy, again
    // from the table (their distances so far are discarded).
    std::vector<TermsList> again;
    std::vector<TermsPair> again_pairs;
    for (size_t l = 0; l < lists.size(); ++l) {
        if (s.differ[l] == 0) continue;
        TermsList fresh{lists[l].list, lists[l].codes, lists[l].rows, lists[l].gathered};
        for (const TermsPair& p : pairs) {
            if (p.list != l) continue;
            TermsPair q = p;
            q.list = static_cast<uint32_t>(again.size());
            again_pairs.push_back(q);
        }
        again.push_back(fresh);
    }
    score_terms(again, queries, again_pairs);
}

void PqScanner::terms_tile_queries(std::span<const TermsQuery> queries, size_t j0, size_t count) const {
    // Each query's inner-product rows of the tile, and which are zero: a
    // lone query's from its table, a block's computed now.
    ScanScratch& s = scratch();
    const size_t tile = kTermsTile;
    if (split_now_) {
        // The split's ephemeral rows <q_j, y(j, c)> in f64, four queries
        // at a time against each sub-quantizer's codewords (the last
        // group repeats its last query).
        const pq::TransposedCodebook& yt = index_.pq->transposed_codebook();
        const size_t dsub = index_.d / index_.m;
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            for (size_t b = 0; b < queries.size(); b += 4) {
                const float* x[4];
                double* out[4];
                for (size_t k = 0; k < 4; ++k) {
                    const size_t bk = std::min(b + k, queries.size() - 1);
                    TD_ASSERT(queries[bk].ip == nullptr, "IVF-PQ split query with an inner-product table");
                    x[k] = queries[bk].values.data() + j * dsub;
                    out[k] = s.eph_rows.data() + (bk * tile + t) * 256;
                }
                kern::dot_rows_f64_x4(x, yt.values.data() + j * yt.stride, dsub, 256, out);
            }
        }
        return;
    }
    for (size_t b = 0; b < queries.size(); ++b) {
        const TermsQuery& q = queries[b];
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            const size_t at = b * tile + t;
            if (q.ip != nullptr) {
                s.zero_now[at] = q.zero_rows != nullptr ? q.zero_rows[j] : 0;
                s.ip_of[at] = q.ip + j * 256;
                continue;
            }
            float* row = s.ip_rows.data() + at * 256;
            if (method_ == TableMethod::Precomputed) {
                s.zero_now[at] = index_.pq->compute_inner_product_row(q.values, j, std::span<float>(row, 256)) ? 1 : 0;
            } else {
                index_.pq->compute_distance_row(q.values, index_.metric, j, std::span<float>(row, 256));
                s.zero_now[at] = 0;
            }
            s.ip_of[at] = row;
        }
    }
}

void PqScanner::score_terms_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                                 size_t j0, size_t count) const {
    ScanScratch& s = scratch();
    const size_t m = index_.m;
    const size_t n = m * index_.ksub;
    const size_t d = index_.d;
    const size_t dsub = d / std::max<size_t>(m, 1);
    const size_t tile = kTermsTile;
    const uint8_t* codes = l.codes + j0 * l.rows;
    std::array<const float*, kTermsTile> rows_of{};
    std::array<const float*, kTermsTile> ip_of{};
    if (split_now_) {
        score_split_tile(l, pairs, own, j0, count);
        return;
    }
    if (method_ != TableMethod::Precomputed) {
        // Codes not of residuals: the query's own table rows.
        for (uint32_t e : own) {
            const TermsPair& p = pairs[e];
            for (size_t t = 0; t < count; ++t) rows_of[t] = s.ip_of[p.query * tile + t];
            kern::add_table_tile(rows_of.data(), count, j0 == 0, codes, l.rows, p.coarse, p.out);
        }
        return;
    }
    if (l.row_terms != nullptr) {
        // The list's terms for its codes, held from an earlier scan (the
        // next tile's asked for now).
        for (size_t t = 0; t < count; ++t) rows_of[t] = l.row_terms + (j0 + t) * l.rows;
        const float* next = l.row_terms + (j0 + count) * l.rows;
        const size_t ahead = std::min(m - std::min(m, j0 + count), tile) * l.rows;
        for (size_t x = 0; x < ahead; x += 256) kern::prefetch_row(next + x);
    } else if (l.gathered) {
        // The list's terms for its codes, once for all its pairs: computed
        // from the codebook (a few rows codeword by codeword, more rows from
        // whole rows) or read from the table.
        const bool computed = !terms_norms_.empty();
        const pq::TransposedCodebook* yt = computed ? &index_.pq->transposed_codebook() : nullptr;
        const bool by_codeword = l.rows * (dsub + 1) * 3 < 256 * (2 * dsub + 3);
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            const uint8_t* stripe = l.codes + j * l.rows;
            float* g = s.gathered.data() + t * l.rows;
            rows_of[t] = g;
            if (computed && by_codeword) {
                kern::compute_terms_row(index_.centroids.data() + l.list * d + j * dsub,
                                        yt->values.data() + j * yt->stride, dsub, terms_norms_.data() + j * 256, stripe,
                                        l.rows, g);
            } else if (computed) {
                kern::compute_terms_full_row(index_.centroids.data() + l.list * d + j * dsub,
                                             yt->values.data() + j * yt->stride, dsub, terms_norms_.data() + j * 256,
                                             s.row_table.data());
                kern::gather_terms_row(s.row_table.data(), stripe, l.rows, g);
            } else {
                kern::gather_terms_row(index_.precomputed.data() + l.list * n + j * 256, stripe, l.rows, g);
            }
        }
    }
    if (l.row_terms != nullptr || l.gathered) {
        for (uint32_t e : own) {
            const TermsPair& p = pairs[e];
            for (size_t t = 0; t < count; ++t) {
                const size_t at = p.query * tile + t;
                ip_of[t] = s.zero_now[at] != 0 ? nullptr : s.ip_of[at];
            }
            kern::add_terms_tile(rows_of.data(), ip_of.data(), count, j0 == 0, codes, l.rows, p.coarse, p.out);
        }
        return;
    }
    // Each pair's table rows of the tile from the table's rows, read in
    // order (the next tile's asked for now).
    const float* terms = index_.precomputed.data() + l.list * n;
    for (size_t j = j0 + count; j < std::min(m, j0 + count + tile); ++j) kern::prefetch_row(terms + j * 256);
    for (uint32_t e : own) {
        const TermsPair& p = pairs[e];
        for (size_t t = 0; t < count; ++t) {
            const size_t at = p.query * tile + t;
            const float* row = terms + (j0 + t) * 256;
            if (s.zero_now[at] == 0) {
                kern::table_row(row, s.ip_of[at], s.row_tables.data() + t * 256);
                row = s.row_tables.data() + t * 256;
            }
            rows_of[t] = row;
        }
        kern::add_table_tile(rows_of.data(), count, j0 == 0, codes, l.rows, p.coarse, p.out);
    }
}

void PqScanner::score_split_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                                 size_t j0, size_t count) const {
    // The list's stable rows (s + s) + |y|^2, s = <C_j, y(j, c)> in f64,
    // once for all its pairs of the block; then each pair's squared
    // residuals and combined entries from its query's ephemeral rows. A long
    // list combines each pair's whole rows, in order, and adds them as table
    // rows: its codes select nearly every entry anyway. A short one combines
    // only the entries its codes select, from its rows' stable terms.
    ScanScratch& s = scratch();
    const size_t d = index_.d;
    const size_t dsub = d / index_.m;
    const size_t tile = kTermsTile;
    const pq::TransposedCodebook& yt = index_.pq->transposed_codebook();
    const float* centroid = index_.centroids.data() + l.list * d;
    const bool whole = l.rows >= kSplitWholeRows;
    std::array<const double*, kTermsTile> g_of{};
    std::array<const double*, kTermsTile> eph_of{};
    std::array<const float*, kTermsTile> rows_of{};
    std::array<double, kTermsTile> r_sq{};
    for (size_t t = 0; t < count; ++t) {
        const size_t j = j0 + t;
        const float* c_j = centroid + j * dsub;
        const float* y_j = yt.values.data() + j * yt.stride;
        const double* norms_j = norms_.data() + j * 256;
        if (!whole && l.rows < kSplitSelectedRows) {
            double* g = s.g64.data() + t * l.rows;
            const float* book_j = index_.pq->centroids().data() + index_.pq->chunk_offsets()[j] * 256;
            kern::stable_terms_f64(c_j, y_j, book_j, dsub, norms_j, l.codes + j * l.rows, l.rows, g);
            g_of[t] = g;
            continue;
        }
        double* st = s.stable_rows.data() + t * 256;
        kern::stable_row_f64(c_j, y_j, dsub, 256, norms_j, st);
        if (whole) {
            g_of[t] = st;
            rows_of[t] = s.row_tables.data() + t * 256;
            continue;
        }
        double* g = s.g64.data() + t * l.rows;
        kern::gather_f64_row(st, l.codes + j * l.rows, l.rows, g);
        g_of[t] = g;
    }
    const float* chunk_centroid = centroid + j0 * dsub;
    for (uint32_t e : own) {
        const TermsPair& p = pairs[e];
        const float* q = s.split_values[p.query].data() + j0 * dsub;
        kern::split_residuals(q, chunk_centroid, dsub, count, r_sq.data());
        for (size_t t = 0; t < count; ++t) eph_of[t] = s.eph_rows.data() + (p.query * tile + t) * 256;
        if (whole) {
            for (size_t t = 0; t < count; ++t) {
                kern::combine_rows_f64(g_of[t], eph_of[t], r_sq[t], 256, s.row_tables.data() + t * 256);
            }
            kern::add_table_tile(rows_of.data(), count, j0 == 0, l.codes + j0 * l.rows, l.rows, 0.0f, p.out);
        } else {
            kern::add_split_tile(g_of.data(), eph_of.data(), r_sq.data(), count, j0 == 0, l.codes + j0 * l.rows, l.rows,
                                 p.out);
        }
    }
}

bool PqScanner::split_blocks() const noexcept {
    return batch_ && reuse_.split && tiles_pay() && index_.nbits == 8 && index_.ksub == 256;
}

bool PqScanner::terms_batch() const noexcept {
    // Codes not of residuals have one table per query whatever the reuse
    // strategy (cells or a table per pair give the same bits): their 8-bit
    // lists go through the blocks too, with the queries' table rows.
    return batch_ && tiles_pay() && (method_ == TableMethod::Precomputed || (!index_.by_residual && index_.nbits == 8));
}

bool PqScanner::tiles_pay() const noexcept { return index_.m * index_.ksub * sizeof(float) > kWholeTableBytes; }

void PqScanner::note_cell(size_t query) const {
    if (!batch_) {
        tables_built_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (query < cell_built_.size()) cell_built_[query] = 1;
}

uint64_t PqScanner::tables_built() const noexcept {
    if (!batch_) return tables_built_.load(std::memory_order_relaxed);
    uint64_t built = 0;
    for (uint8_t b : cell_built_) built += b;
    return built;
}

void PqScanner::distance_table(std::span<const float> query, std::span<float> out) const {
    const size_t ksub = index_.ksub;
    check_len(index_.m * ksub, out.size());
    for (size_t j = 0; j < index_.m; ++j) {
        index_.pq->compute_distance_row(query, index_.metric, j, out.subspan(j * ksub, ksub));
    }
}

PqScanner::Query PqScanner::prepare(std::span<const float> query) const {
    Query q;
    q.values = query;
    q.index = batch_ ? prepared_++ : 0;
    if (method_ == TableMethod::Precomputed && !batch_) {
        LoneTables& t = lone_tables();
        t.ip.resize(index_.m * index_.ksub);
        t.zero_rows.resize(index_.m);
        q.ip = t.ip;
        q.zero_rows = t.zero_rows;
    } else if (cells_active_) {
        q.table_once = std::make_unique<std::once_flag>();
    }
    return q;
}

void PqScanner::ensure_ip(const Query& q) const {
    if (q.ip.empty() || q.ip_ready) return;
    LoneTables& t = lone_tables();
    TD_ASSERT(q.ip.data() == t.ip.data(), "IVF-PQ lone query tables belong to the calling thread");
    query_terms(q.values, t.ip, t.zero_rows);
    q.ip_ready = true;
}

std::span<const float> PqScanner::query_table(const Query& q) const {
    TD_ASSERT(q.table_once != nullptr, "IVF-PQ query table without its guard");
    std::call_once(*q.table_once, [&] {
        q.table.assign(index_.m * index_.ksub, 0.0f);
        distance_table(q.values, q.table);
        note_cell(q.index);
    });
    return q.table;
}

float PqScanner::fill_terms_table(const Query& q, std::span<const float> ip, size_t list,
                                  std::vector<float>& out) const {
    const size_t n = index_.m * index_.ksub;
    const size_t d = index_.d;
    check_len((static_cast<uint64_t>(list) + 1) * n, index_.precomputed.size());
    check_len(n, ip.size());
    out.resize(n);
    kern::sub_twice(index_.precomputed.data() + list * n, ip.data(), n, out.data());
    return distance::fvec_l2sqr(q.values, index_.centroids.subspan(list * d, d));
}

TermsList PqScanner::held_list(size_t list, std::span<const uint8_t> codes, size_t rows) const {
    TermsList l{list, codes.data(), rows, false};
    if (index_.row_terms == nullptr || method_ != TableMethod::Precomputed || index_.nbits != 8 || index_.ksub != 256) {
        return l;
    }
    const size_t n = index_.m * index_.ksub;
    check_len((static_cast<uint64_t>(list) + 1) * n, index_.precomputed.size());
    check_len(static_cast<uint64_t>(rows) * index_.m, codes.size());
    l.row_terms =
        index_.row_terms->unchecked_row_terms(list, codes, rows, index_.precomputed.data() + list * n, l.held_codes);
    return l;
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
    if (cells_active_) {
        const std::span<const float> t = query_table(q);
        std::copy(t.begin(), t.end(), out.begin());
        return 0.0f;
    }
    if (index_.by_residual) {
        ScanScratch& s = scratch();
        s.residual.resize(d);
        distance::fvec_madd(q.values, -1.0f, index_.centroids.subspan(list * d, d), s.residual);
        distance_table(s.residual, out);
    } else {
        distance_table(q.values, out);
    }
    return 0.0f;
}

void PqScanner::scan_matching(const Query& q, size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes,
                              const MatchingRows* matching, bool whole, TopKHeap& heap) const {
    const size_t rows = ids.size();
    if (rows == 0 || (matching != nullptr && matching->count == 0)) return;
    ScanScratch& s = scratch();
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
        const TermsPair pair{0, 0, distance::fvec_l2sqr(q.values, index_.centroids.subspan(list * d, d)),
                             s.dist.data()};
        score_terms(std::span<const TermsList>(&list_job, 1), std::span<const TermsQuery>(&query_job, 1),
                    std::span<const TermsPair>(&pair, 1));
        offer_all(s.dist, ids, 0.0f, matching, heap);
        return;
    }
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
        offer_all(s.dist, ids, 0.0f, matching, heap);
        return;
    }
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
        scan_matching(q, list, ids, codes, nullptr, false, heap);
        return;
    }
    // No match: no table is built and nothing is scored.
    const MatchingRows matching = matching_rows(ids, *filter, scratch().words);
    scan_matching(q, list, ids, codes, &matching, false, heap);
}

// ---- Read groups ----------------------------------------------------------------------

void PqScanner::scan_group(const ivf_search::GroupWork<Query, TopKHeap>& g) const {
    const Clock::time_point t0 = Clock::now();
    GroupRows rows;
    rows.views = g.read();
    rows.filter = g.filter;
    const Clock::time_point t1 = Clock::now();
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::decode_ms, t0, t1);
    const std::span<const ivf_lists::ListView> views = rows.views;
    const size_t n = views.size();

    // The position map: each query finds its lists of the group by it.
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

    // The filter pass, once per list for all its queries.
    if (g.filter != nullptr) {
        rows.words.resize(n);
        rows.matching.resize(n);
        for (size_t j = 0; j < n; ++j) rows.matching[j] = matching_rows(views[j].ids, *g.filter, rows.words[j]);
    }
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
        scan_lone_group(g, rows);
    } else if (terms_batch()) {
        scan_terms_group(g, rows);
    } else if (split_blocks() && group_splits(g, rows)) {
        // The split's tables never built whole: its entries come a tile of
        // sub-quantizers at a time in the batch blocks.
        if (norms_.empty()) norms_ = compute_stable_ephemeral_pq_norms(*index_.pq);
        split_used_ = true;
        split_now_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{split_now_};
        scan_terms_group(g, rows);
    } else {
        scan_query_group(g, rows);
    }
    add_ms(timing_, &ivfpq_batch_log::BatchTiming::scan_ms, t4, Clock::now());
}

float PqScanner::lone_coarse(const ivf_search::GroupWork<Query, TopKHeap>& g, size_t list) const {
    // Probe selection gave the query's distance to each of its lists with
    // fvec_l2sqr's bits: taken from there rather than computed again (d
    // values a list, 784 on Fashion-MNIST).
    if (!g.probe_distances.empty() && !g.probe_lists.empty()) {
        const std::vector<size_t>& probed = g.probe_lists[0];
        const std::vector<float>& distances = g.probe_distances[0];
        for (size_t r = 0; r < probed.size() && r < distances.size(); ++r) {
            if (probed[r] == list) return distances[r];
        }
    }
    const size_t d = index_.d;
    return distance::fvec_l2sqr(g.queries[0].values, index_.centroids.subspan(list * d, d));
}

void PqScanner::scan_lone_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    // Each list into a heap of its own, merged in walk order: on the pool,
    // one task per list, when the group holds enough work to pay for it,
    // else one after the other (the same heaps, so the same results; once
    // the query's heap is full, a list scored together hands over its rows
    // below that heap's worst as its own heap would, offer_below_worst).
    const std::span<const ivf_lists::ListView> views = rows.views;
    const size_t n = views.size();
    uint64_t work = 0;
    for (size_t j = 0; j < n; ++j) {
        if (rows.active(j)) work = saturating_add(work, saturating_mul(views[j].ids.size(), index_.m));
    }
    if (n >= 2 && work > ivf_search::kParallelScanWork) {
        ensure_ip(g.queries[0]);  // before any task reads it
        std::vector<topk::PartialResult> parts(n);
        pool::parallel_for_each_index(n, [&](size_t j) {
            if (!rows.active(j)) return;
            TopKHeap& heap = scratch().heap;
            heap.reset(g.k, views[j].ids.size());
            scan_matching(g.queries[0], views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), true, heap);
            const std::span<const TopKHeap::Entry> sorted = heap.sort_in_place();
            parts[j].reserve(sorted.size());
            for (const TopKHeap::Entry& e : sorted) parts[j].push_back(topk::ScoredRow{e.distance, e.row_id});
        });
        for (const topk::PartialResult& part : parts) ivf_search::merge_partial(g.heaps[0], part);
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
            const ivf_lists::ListView& v = views[j];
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
            if (rows.matching_of(j) == nullptr && query_heap.full() &&
                offer_below_worst(dist, views[j].ids, query_heap, s.below)) {
                continue;
            }
            offer_all(dist, views[j].ids, 0.0f, rows.matching_of(j), heap);
        } else {
            scan_matching(q, views[j].list, views[j].ids, views[j].codes, rows.matching_of(j), true, heap);
        }
        for (const TopKHeap::Entry& e : heap.sort_in_place()) {
            // Ascending: once the query's full heap refuses one, it refuses the rest.
            if (query_heap.full() && !(topk::distance_rank(e.distance) < query_heap.worst_rank())) break;
            query_heap.push(e.row_id, e.distance);
        }
    }
}

namespace {

// Blocks of queries that share lists, so that each list's precomputed terms
// are read once for all the queries of a block that probe it. A block starts
// from the first unplaced query of the list with the most unplaced queries,
// then repeatedly takes the unplaced query with the most lists among those
// the block already probes, until it holds `cap` queries (or `row_cap` rows
// of pairs, a lone query always fitting) or no unplaced query shares a list
// with it. Deterministic: the blocks do not depend on the pool. Formed one
// at a time, so that the first blocks are scored while the next are formed
// (at nprobe 16 forming them all took 15 ms of an eight-thread batch of
// 10,000 queries at nlist 980, on the calling thread alone).
class BlockFormer {
public:
    BlockFormer(const GroupPairs& p, size_t nslots, size_t cap, uint64_t row_cap)
        : p_(p), cap_(cap), row_cap_(row_cap), pending_(nslots, 0), first_(nslots + 1, 0), in_block_(nslots, 0) {
        const size_t nq = p.start.size() - 1;
        for (uint32_t s : p.slot) ++pending_[s];
        // The queries of each position, ascending.
        for (uint32_t s : p.slot) ++first_[s + 1];
        for (size_t s = 0; s < nslots; ++s) first_[s + 1] += first_[s];
        queries_of_.resize(p.slot.size());
        std::vector<size_t> at(first_.begin(), first_.end() - 1);
        for (size_t i = 0; i < nq; ++i) {
            for (size_t e = p.start[i]; e < p.start[i + 1]; ++e) {
                queries_of_[at[p.slot[e]]++] = static_cast<uint32_t>(i);
            }
        }
        placed_.assign(nq, 0);
        for (size_t i = 0; i < nq; ++i) {
            if (p.start[i + 1] > p.start[i]) {
                ++left_;
            } else {
                placed_[i] = 1;
            }
        }
        score_.assign(nq, 0);
    }

    // Queries that will be placed in blocks (those with a pair).
    size_t left() const noexcept { return left_; }

    // Appends the next block's queries to `members`; false once every
    // query with a pair is placed.
    bool next(std::vector<uint32_t>& members) {
        if (left_ == 0) return false;
        const size_t block_first = members.size();
        block_rows_ = 0;
        const uint32_t seed =
            static_cast<uint32_t>(std::max_element(pending_.begin(), pending_.end()) - pending_.begin());
        for (size_t e = first_[seed]; e < first_[seed + 1]; ++e) {
            if (!placed_[queries_of_[e]]) {
                place(queries_of_[e], members);
                break;
            }
        }
        while (members.size() - block_first < cap_) {
            uint32_t next = kNoSlot;
            for (size_t level = buckets_.size(); next == kNoSlot && level-- > 1;) {
                while (!buckets_[level].empty()) {
                    const uint32_t r = buckets_[level].back();
                    buckets_[level].pop_back();
                    // Stale, or too many rows for this block (its rows only grow).
                    if (placed_[r] || score_[r] != level || block_rows_ + p_.rows[r] > row_cap_) continue;
                    next = r;
                    break;
                }
            }
            if (next == kNoSlot) break;
            place(next, members);
        }
        for (uint32_t r : touched_) score_[r] = 0;
        for (uint32_t s : block_slots_) in_block_[s] = 0;
        for (std::vector<uint32_t>& b : buckets_) b.clear();
        touched_.clear();
        block_slots_.clear();
        return true;
    }

private:
    void place(uint32_t i, std::vector<uint32_t>& members) {
        placed_[i] = 1;
        --left_;
        members.push_back(i);
        block_rows_ += p_.rows[i];
        for (size_t x = p_.start[i]; x < p_.start[i + 1]; ++x) {
            const uint32_t s = p_.slot[x];
            --pending_[s];
            if (in_block_[s]) continue;
            in_block_[s] = 1;
            block_slots_.push_back(s);
            for (size_t e = first_[s]; e < first_[s + 1]; ++e) {
                const uint32_t r = queries_of_[e];
                if (placed_[r]) continue;
                if (score_[r] == 0) touched_.push_back(r);
                ++score_[r];
                if (buckets_.size() <= score_[r]) buckets_.resize(score_[r] + 1);
                buckets_[score_[r]].push_back(r);
            }
        }
    }

    const GroupPairs& p_;
    size_t cap_;
    uint64_t row_cap_;
    std::vector<uint32_t> pending_;
    std::vector<size_t> first_;
    std::vector<uint8_t> in_block_;
    std::vector<uint32_t> queries_of_;
    std::vector<uint8_t> placed_;
    size_t left_ = 0;
    // A candidate's score is the number of its lists the block probes; the
    // buckets hold candidates by score (entries go stale when a score rises
    // or the query is placed, and are skipped).
    std::vector<uint32_t> score_;
    std::vector<uint32_t> block_slots_;
    std::vector<uint32_t> touched_;
    std::vector<std::vector<uint32_t>> buckets_;
    uint64_t block_rows_ = 0;
};

}  // namespace

GroupPairs PqScanner::group_pairs(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const size_t nq = g.queries.size();
    GroupPairs p;
    p.start.assign(nq + 1, 0);
    p.rows.assign(nq, 0);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t j = slot_of_[probed[r]];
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
        group_offsets_[i + 1] = group_offsets_[i] + static_cast<size_t>(std::min<uint64_t>(k, offerable[i]));
    }
    ivf_lists::check_capacity(group_offsets_[nq], sizeof(topk::ScoredRow));
    group_rows_.resize(group_offsets_[nq]);
    group_counts_.assign(nq, 0);
}

void PqScanner::keep_group_result(size_t i, TopKHeap& heap) const {
    const std::span<const TopKHeap::Entry> sorted = heap.sort_in_place();
    TD_ASSERT(sorted.size() <= group_offsets_[i + 1] - group_offsets_[i], "IVF-PQ group result beyond its room");
    topk::ScoredRow* out = group_rows_.data() + group_offsets_[i];
    for (const TopKHeap::Entry& x : sorted) *out++ = topk::ScoredRow{x.distance, x.row_id};
    group_counts_[i] = sorted.size();
}

void PqScanner::merge_group_results(std::span<TopKHeap> heaps) const {
    for (size_t i = 0; i < heaps.size(); ++i) {
        ivf_search::merge_partial(
            heaps[i], std::span<const topk::ScoredRow>(group_rows_.data() + group_offsets_[i], group_counts_[i]));
    }
}

void PqScanner::scan_terms_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const size_t nq = g.queries.size();
    TD_ASSERT(g.probe_distances.size() == nq, "IVF-PQ precomputed terms need the probe distances");
    const GroupPairs p = group_pairs(g, rows);
    // Each query's part of the group results: its best min(k, rows) pairs.
    begin_group_results(g.k, p.rows);
    const size_t threads = std::max<size_t>(pool::current_num_threads(), 1);
    size_t active = 0;
    for (size_t i = 0; i < nq; ++i) active += p.start[i + 1] > p.start[i] ? 1 : 0;
    // Enough blocks for the pool: two per thread while the batch allows.
    const size_t cap = std::max<size_t>(1, std::min(kTermsBlockQueries, active / (2 * threads)));
    BlockFormer former(p, rows.views.size(), cap, kTermsBlockRows);
    // Every block is a span of `members`, which never moves: it holds every
    // placed query.
    std::vector<uint32_t> members;
    members.reserve(former.left());
    // A block's error is kept for the caller, the first block's first: each
    // block's work is the same whichever thread runs it.
    std::mutex error_mutex;
    std::exception_ptr error;
    size_t error_block = std::numeric_limits<size_t>::max();
    pool::run_spawning([&](pool::Spawner& spawner) {
        for (size_t block = 0;; ++block) {
            const size_t from = members.size();
            if (!former.next(members)) break;
            const std::span<const uint32_t> qs(members.data() + from, members.size() - from);
            spawner.spawn([&, qs, block]() noexcept {
                try {
                    score_terms_block(g, rows, p, qs);
                    offer_terms_block(g, rows, p, qs);
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(error_mutex);
                    if (block < error_block) {
                        error_block = block;
                        error = std::current_exception();
                    }
                }
            });
        }
    });
    if (error) std::rethrow_exception(error);
    merge_group_results(g.heaps);
}

void PqScanner::score_terms_block(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows,
                                  const GroupPairs& p, std::span<const uint32_t> qs) const {
    // The block's 8-bit pairs scored together, each list's terms read or
    // computed once for all its queries of the block. Pairs the scan gathers
    // (a selective filter) and 4-bit pairs are scored when offered.
    const std::span<const ivf_lists::ListView> views = rows.views;
    ScanScratch& s = scratch();
    s.pairs.clear();
    size_t at = 0;
    for (size_t b = 0; b < qs.size(); ++b) {
        const size_t i = qs[b];
        for (size_t e = p.start[i]; e < p.start[i + 1]; ++e) {
            const uint32_t j = p.slot[e];
            s.pairs.push_back(BlockPair{j, static_cast<uint32_t>(b), p.coarse[e], at});
            at += views[j].ids.size();
        }
    }
    if (s.pair_dist.size() < at) s.pair_dist.resize(at);
    if (s.list_index.size() < views.size()) s.list_index.resize(views.size(), kNoSlot);
    s.terms_lists.clear();
    s.terms_pairs.clear();
    s.terms_queries.clear();
    for (size_t b = 0; b < qs.size(); ++b) {
        s.terms_queries.push_back(TermsQuery{g.queries[qs[b]].values});
        // A query with a list to scan is one whose cell would be built.
        if (cells_active_ && p.start[qs[b] + 1] > p.start[qs[b]]) note_cell(qs[b]);
    }
    for (const BlockPair& pair : s.pairs) {
        const ivf_lists::ListView& v = views[pair.slot];
        const size_t r = v.ids.size();
        if (index_.nbits != 8 || gathers(rows.matching_of(pair.slot), r)) continue;
        if (s.list_index[pair.slot] == kNoSlot) {
            check_len(static_cast<uint64_t>(r) * index_.m, v.codes.size());
            s.list_index[pair.slot] = static_cast<uint32_t>(s.terms_lists.size());
            s.terms_lists.push_back(held_list(v.list, v.codes, r));
        }
        s.terms_pairs.push_back(
            TermsPair{s.list_index[pair.slot], pair.query, pair.coarse, s.pair_dist.data() + pair.at});
    }
    for (const BlockPair& pair : s.pairs) s.list_index[pair.slot] = kNoSlot;
    // A list with two or more pairs takes its terms for its codes once for
    // them all; a list of one pair reads its table rows in order (either
    // only when its terms by row are not held).
    s.pair_count.assign(s.terms_lists.size(), 0);
    for (const TermsPair& pair : s.terms_pairs) ++s.pair_count[pair.list];
    for (size_t l = 0; l < s.terms_lists.size(); ++l) s.terms_lists[l].gathered = s.pair_count[l] >= 2;
    score_terms(s.terms_lists, s.terms_queries, s.terms_pairs);
}

void PqScanner::offer_terms_block(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows,
                                  const GroupPairs& p, std::span<const uint32_t> qs) const {
    // Each query's pairs offered in its rank order into a fresh heap.
    const size_t m = index_.m;
    ScanScratch& s = scratch();
    size_t e = 0;
    for (size_t b = 0; b < qs.size(); ++b) {
        const size_t i = qs[b];
        TopKHeap& heap = s.heap;
        heap.reset(g.k, static_cast<size_t>(p.rows[i]));
        bool own_table = false;  // s.ip_one holds this query's inner products (or table)
        for (; e < s.pairs.size() && s.pairs[e].query == b; ++e) {
            const BlockPair& pair = s.pairs[e];
            const ivf_lists::ListView& v = rows.views[pair.slot];
            const MatchingRows* matching = rows.matching_of(pair.slot);
            if (index_.nbits == 8 && !gathers(matching, v.ids.size())) {
                offer_all(std::span<const float>(s.pair_dist).subspan(pair.at, v.ids.size()), v.ids, 0.0f, matching,
                          heap);
                continue;
            }
            if (!own_table) {
                // The precomputed terms' inner products, or the query's
                // own table (codes not of residuals).
                s.ip_one.resize(m * index_.ksub);
                s.zero_one.resize(m);
                if (method_ == TableMethod::Precomputed) {
                    query_terms(g.queries[i].values, s.ip_one, s.zero_one);
                } else if (!split_now_) {
                    distance_table(g.queries[i].values, s.ip_one);
                }
                own_table = true;
            }
            std::span<const float> table = s.ip_one;
            if (method_ == TableMethod::Precomputed) {
                fill_terms_table(g.queries[i], s.ip_one, v.list, s.table);
                table = s.table;
            } else if (split_now_) {
                // A gathered pair of a splitting group: its combined table.
                std::vector<double> stable;
                const size_t d = index_.d;
                fill_stable_ephemeral_list_table(index_.centroids.subspan(v.list * d, d), d, *index_.pq, norms_,
                                                 stable);
                fill_stable_ephemeral_query_table(g.queries[i].values, d, *index_.pq, s.ephemeral);
                combine_stable_ephemeral_tables(stable, s.ephemeral, g.queries[i].values,
                                                index_.centroids.subspan(v.list * d, d), *index_.pq, s.table);
                table = s.table;
            }
            scan_reader_codes(table, v.codes, v.ids, pair.coarse, m, index_.nbits, matching, s.dist, s.lut, heap);
        }
        keep_group_result(i, heap);
    }
}

bool PqScanner::group_splits(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    // The split, judged for this group: G active lists, P_g probes of them
    // from the range's start over A_g queries; its tables (G stable, one
    // ephemeral per task alive at once, the norms) must fit the budget.
    if (!reuse_.split) return false;
    const size_t n = rows.views.size();
    const size_t nq = g.queries.size();
    uint64_t active_lists = 0;
    for (size_t j = 0; j < n; ++j) active_lists += rows.active(j) ? 1 : 0;
    uint64_t pairs = 0;
    uint64_t active_queries = 0;
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probe_lists[i];
        uint64_t own = 0;
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t j = slot_of_[probed[r]];
            own += j != kNoSlot && rows.active(j) ? 1 : 0;
        }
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
    return active_lists != 0 && fits && pays;
}

std::vector<std::vector<double>> PqScanner::split_tables(const ivf_search::GroupWork<Query, TopKHeap>& g,
                                                         const GroupRows& rows) const {
    std::vector<std::vector<double>> stable;
    if (!group_splits(g, rows)) return stable;
    if (norms_.empty()) norms_ = compute_stable_ephemeral_pq_norms(*index_.pq);
    if (book_t_.empty()) book_t_ = transposed_codebook(*index_.pq);
    const std::span<const ivf_lists::ListView> views = rows.views;
    stable.resize(views.size());
    pool::parallel_for_each_index(views.size(), [&](size_t j) {
        if (!rows.active(j)) return;
        const size_t d = index_.d;
        list_table(index_.centroids.subspan(views[j].list * d, d), *index_.pq, book_t_, norms_, stable[j]);
    });
    split_used_ = true;
    return stable;
}

void PqScanner::scan_query_group(const ivf_search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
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
    pool::parallel_for_each_index(task_order.size(), [&](size_t t) {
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
            const ivf_lists::ListView& v = rows.views[j];
            // The list this worker most likely scans next (the query's next
            // one, else the next task's first), asked for while this one is
            // scored.
            const ivf_lists::ListView* next = nullptr;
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
                kern::prefetch_bytes(ahead.data(), ahead.size());
                scan_matching(q, v.list, v.ids, v.codes, rows.matching_of(j), true, heap);
            }
        }
        keep_group_result(i, heap);
    });
    merge_group_results(g.heaps);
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
