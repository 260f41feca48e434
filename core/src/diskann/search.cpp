#include "diskann/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/metric.hpp"
#include "base/value_limits.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_block_sums.hpp"

namespace tavren::diskann::search {

namespace {

// ---- PQ code access ---------------------------------------------------------------

// Start of node's code within `codes`; the three range messages.
inline const uint8_t* code_of(std::span<const uint8_t> codes, size_t code_bytes, uint64_t node) {
    const auto start = checked_mul(node, code_bytes);
    if (!start) invalid_data("DiskANN PQ code offset overflows");
    const auto end = checked_add(*start, code_bytes);
    if (!end) invalid_data("DiskANN PQ code range overflows");
    if (*end > codes.size()) invalid_data("DiskANN PQ codes are truncated");
    return codes.data() + *start;
}

void check_table(std::span<const float> table, const PqCodeLayout& layout) {
    if (table.size() < layout.m * layout.ksub) invalid_data("DiskANN PQ distance table is truncated");
}

// The scalar sum of one node, in subspace order.
inline float sum_8bit(const float* table, const uint8_t* c, size_t m) noexcept {
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) s += table[j * 256 + c[j]];
    return s;
}
inline float sum_4bit(const float* table, const uint8_t* c, size_t m) noexcept {
    float s = 0.0f;
    size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const uint8_t b = c[j >> 1];
        s += table[j * 16 + (b & 15)];
        s += table[(j + 1) * 16 + (b >> 4)];
    }
    if (j < m) s += table[j * 16 + (c[j >> 1] & 15)];
    return s;
}

inline void sum4_4bit(const float* table, const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* c3,
                      size_t m, float out[4]) noexcept {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const size_t b = j >> 1;
        const float* lo = table + j * 16;
        const float* hi = lo + 16;
        s0 += lo[c0[b] & 15];
        s1 += lo[c1[b] & 15];
        s2 += lo[c2[b] & 15];
        s3 += lo[c3[b] & 15];
        s0 += hi[c0[b] >> 4];
        s1 += hi[c1[b] >> 4];
        s2 += hi[c2[b] >> 4];
        s3 += hi[c3[b] >> 4];
    }
    if (j < m) {
        const size_t b = j >> 1;
        const float* lo = table + j * 16;
        s0 += lo[c0[b] & 15];
        s1 += lo[c1[b] & 15];
        s2 += lo[c2[b] & 15];
        s3 += lo[c3[b] & 15];
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

// Prefetch every cache line of one node's code bytes (a code longer than a
// line, m = 196 say, spans four), when its offset is valid. Always inlined,
// like prefetch_lines: out of line, its calls were dropped.
[[gnu::always_inline]] inline void prefetch_code(std::span<const uint8_t> codes, size_t code_bytes,
                                                 uint32_t node) noexcept {
    const auto off = checked_mul(node, code_bytes);
    if (!off || *off >= codes.size()) return;
    prefetch_lines(codes.subspan(*off, std::min<size_t>(codes.size() - *off, code_bytes)));
}

template <class T>
void grow_for_one(std::vector<T>& v, const char* message) {
    if (v.size() < v.capacity()) return;
    try {
        v.reserve(std::max<size_t>(8, 2 * v.capacity()));
    } catch (const std::bad_alloc&) {
        invalid_input("{}", message);
    } catch (const std::length_error&) {
        invalid_input("{}", message);
    }
}

// std::upper_bound in candidate order over a sorted, non-empty list, without
// a branch per step: where an offer lands is close to random, and each
// mispredicted step of a branching search cost more than the step.
size_t sorted_upper_bound(const std::vector<SearchCandidate>& sorted, const SearchCandidate& c) noexcept {
    const int32_t key = total_order_key(c.distance);
    const auto less = [&](const SearchCandidate& e) noexcept {
        const int32_t k = total_order_key(e.distance);
        return static_cast<size_t>((key < k) | ((key == k) & (c.node < e.node)));
    };
    const SearchCandidate* base = sorted.data();
    size_t len = sorted.size();
    while (len > 1) {
        const size_t half = len / 2;
        // c < base[half]: the place lies at or before it.
        base += (1 - less(base[half])) * half;
        len -= half;
    }
    return static_cast<size_t>(base - sorted.data()) + (1 - less(*base));
}

inline bool candidate_greater(const SearchCandidate& a, const SearchCandidate& b) noexcept {
    return candidate_less(b, a);
}

inline float load_le_f32(const uint8_t* p) noexcept {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return std::bit_cast<float>(bits);
}

// Within the stored limit's bits (which no infinity or NaN is).
inline bool f32_bits_within(uint32_t bits, uint32_t limit_bits) noexcept { return (bits & 0x7FFFFFFFu) <= limit_bits; }

// An f32 record (d = its size / 4 values) with a value beyond the stored
// limit for d: a non-finite value keeps its own message, a finite one names
// its component.
[[noreturn]] void refuse_f32_record(std::span<const uint8_t> record) {
    if (!format::raw_vector_record_is_finite(record, options::diskann_limits::RawVectorEncoding::F32)) {
        invalid_data("DiskANN raw vectors must be finite");
    }
    const std::optional<size_t> at = format::raw_vector_record_out_of_range(record);
    if (!at) panic("DiskANN raw vector refused within its limit");
    invalid_data("DiskANN raw vector holds out-of-range value at component {}: {}", *at,
                 base::value_limits::stored_refusal(
                     load_le_f32(record.data() + 4 * *at),
                     std::bit_cast<float>(base::value_limits::stored_limit_bits(record.size() / 4))));
}

void check_f32_record(std::span<const float> query, std::span<const uint8_t> record) {
    if (record.size() % 4 != 0 || record.size() / 4 != query.size()) {
        invalid_data("DiskANN raw vector record has invalid length");
    }
}

}  // namespace

// ---- PQ scoring ----------------------------------------------------------------------

PqCodeLayout pq_code_layout(size_t m, uint32_t bits) {
    if (m == 0) invalid_data("DiskANN PQ subspace count must be positive");
    PqCodeLayout layout;
    layout.m = m;
    if (bits == 4) {
        layout.ksub = 16;
        layout.code_bytes = m - m / 2;
    } else if (bits == 8) {
        layout.ksub = 256;
        layout.code_bytes = m;
    } else {
        invalid_data("DiskANN PQ bits must be 4 or 8");
    }
    if (!checked_mul(m, layout.ksub)) invalid_data("DiskANN PQ distance-table length overflows");
    return layout;
}

void score_pq_neighbors(std::span<const float> table, std::span<const uint8_t> codes, size_t m, uint32_t bits,
                        std::span<const uint32_t> nodes, std::vector<ScoredNeighbor>& out) {
    score_pq_neighbors_bounded(table, codes, m, bits, nodes, std::numeric_limits<float>::infinity(), out);
}

void score_pq_neighbors_bounded(std::span<const float> table, std::span<const uint8_t> codes, size_t m, uint32_t bits,
                                std::span<const uint32_t> nodes, float bound, std::vector<ScoredNeighbor>& out) {
    const PqCodeLayout layout = pq_code_layout(m, bits);
    check_table(table, layout);
    out.clear();
    out.reserve(nodes.size());
    const size_t cb = layout.code_bytes;
    const size_t n = nodes.size();
    if (bits == 8) {
        // The last one to three nodes take pq_distance_avx2's order when
        // AVX2 is in use (m >= 8), every other node the sequential sum.
        const bool gather = m >= 8 && kernels::cpu::avx2_enabled();
        const size_t head = gather ? n - n % 4 : n;
        // A block's codes are all asked for before any is summed: they lie
        // scattered over the code section, and waiting for them group by
        // group cost more than the sums.
        for (size_t i = head; i < n; ++i) prefetch_code(codes, cb, nodes[i]);
        // The other nodes' sums in subspace order from +0.0, 64 nodes at a
        // time. With a bound they go in runs of kBoundRun subspaces, after
        // each of which a node whose sum has passed the bound stops there.
        // Sixteen subspaces of rows are 16 KiB, and a run checks the bound
        // once per node: shorter runs stop rejected nodes sooner but pay
        // more calls.
        constexpr size_t kChunk = 64;
        constexpr size_t kBoundRun = 16;
        const bool bounded = bound < std::numeric_limits<float>::infinity();
        kernels::pq_block_sums::bounded_table_sums<8, kChunk>(
            table.data(), head, m, bounded ? kBoundRun : m, bound,
            [&](size_t at, size_t len, const uint8_t** c) {
                for (size_t k = 0; k < len; ++k) {
                    c[k] = code_of(codes, cb, nodes[at + k]);
                    prefetch_lines(std::span<const uint8_t>(c[k], cb));
                }
            },
            [&](size_t at, size_t len, const float* d) {
                for (size_t k = 0; k < len; ++k) out.push_back({nodes[at + k], d[k]});
            });
        for (size_t i = head; i < n; ++i) {
            const uint8_t* ci = code_of(codes, cb, nodes[i]);
            out.push_back({nodes[i], kernels::distance::pq_distance_avx2(table, std::span<const uint8_t>(ci, cb), m)});
        }
        return;
    }
    const float* t = table.data();
    const size_t ahead = cb > 256 ? 4 : std::min<size_t>(16, std::max<size_t>(4, 256 / cb));
    size_t i = 0;
    // Two groups of four at a time through the eight-lane kernel: each
    // node's sum in subspace order, the same bits as one group at a time.
    for (; i + 8 <= n; i += 8) {
        for (size_t p = i + ahead; p < i + ahead + 8 && p < n; ++p) prefetch_code(codes, cb, nodes[p]);
        const uint8_t* c[8];
        for (size_t k = 0; k < 8; ++k) c[k] = code_of(codes, cb, nodes[i + k]);
        float d[8];
        kernels::distance::pq4_table_sums8(table, c, m, d);
        for (size_t k = 0; k < 8; ++k) out.push_back({nodes[i + k], d[k]});
    }
    for (; i + 4 <= n; i += 4) {
        for (size_t p = i + ahead; p < i + ahead + 4 && p < n; ++p) prefetch_code(codes, cb, nodes[p]);
        const uint8_t* c0 = code_of(codes, cb, nodes[i]);
        const uint8_t* c1 = code_of(codes, cb, nodes[i + 1]);
        const uint8_t* c2 = code_of(codes, cb, nodes[i + 2]);
        const uint8_t* c3 = code_of(codes, cb, nodes[i + 3]);
        float d[4];
        sum4_4bit(t, c0, c1, c2, c3, m, d);
        for (size_t k = 0; k < 4; ++k) out.push_back({nodes[i + k], d[k]});
    }
    for (; i < n; ++i) out.push_back({nodes[i], sum_4bit(t, code_of(codes, cb, nodes[i]), m)});
}

bool table_never_falls(std::span<const float> table) noexcept {
    // NaN fails; -0 passes, and adding it changes no sum.
    return kernels::distance::all_at_least_zero(table);
}

float score_pq_node(std::span<const float> table, std::span<const uint8_t> codes, size_t m, uint32_t bits,
                    size_t node) {
    const PqCodeLayout layout = pq_code_layout(m, bits);
    check_table(table, layout);
    const uint8_t* c = code_of(codes, layout.code_bytes, node);
    if (bits == 8) {
        if (m > 7 && kernels::cpu::avx2_enabled()) {
            return kernels::distance::pq_distance_avx2(table, std::span<const uint8_t>(c, layout.code_bytes), m);
        }
        return sum_8bit(table.data(), c, m);
    }
    return sum_4bit(table.data(), c, m);
}

// ---- bounded heaps ---------------------------------------------------------------

namespace {

// Keeps the `limit` least entries of a max-heap under `less`: an entry that
// is not less than the worst kept is dropped, else it replaces the worst.
template <class T, class Less>
void push_bounded(std::vector<T>& heap, const T& entry, size_t limit, Less less, const char* allocation_text) {
    if (limit == 0) return;
    if (heap.size() < limit) {
        grow_for_one(heap, allocation_text);
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), less);
        return;
    }
    if (!less(entry, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), less);
    heap.back() = entry;
    std::push_heap(heap.begin(), heap.end(), less);
}

}  // namespace

void push_bounded_candidate(std::vector<SearchCandidate>& heap, size_t node, size_t limit, float distance) {
    push_bounded(heap, SearchCandidate{node, distance}, limit, candidate_less,
                 "DiskANN filtered candidate allocation failed");
}

void sort_candidates(std::span<SearchCandidate> candidates) {
    // Candidates that compare equal are equal in every field, so an unstable
    // sort gives the stable order, without the stable sort's buffer allocation.
    std::sort(candidates.begin(), candidates.end(), candidate_less);
}

void push_bounded_exact_result(std::vector<ExactSearchResult>& heap, int64_t row_id, size_t k, float distance) {
    push_bounded(heap, ExactSearchResult{row_id, distance}, k, exact_result_less,
                 "DiskANN exact result allocation failed");
}

void finish_exact_results(std::vector<ExactSearchResult>& heap, size_t k, std::vector<int64_t>& ids,
                          std::vector<float>& distances) {
    std::sort_heap(heap.begin(), heap.end(), exact_result_less);
    ids.assign(k, -1);
    distances.assign(k, kF32Max);
    const size_t held = std::min(k, heap.size());
    for (size_t i = 0; i < held; ++i) {
        ids[i] = heap[i].row_id;
        distances[i] = heap[i].distance;
    }
    heap.clear();
}

// ---- exact distance ----------------------------------------------------------------

RawVectorKernel selected_raw_vector_distance_kernel(size_t dimension) noexcept {
    return dimension >= 8 && kernels::cpu::avx2_enabled() ? RawVectorKernel::Avx2 : RawVectorKernel::Scalar;
}

float l2_distance_from_le_bytes_avx2(std::span<const float> query, std::span<const uint8_t> record) {
    check_f32_record(query, record);
    const uint32_t limit = base::value_limits::stored_limit_bits(query.size());
    const kernels::distance::RecordDistance r = kernels::distance::fvec_l2sqr_le_record(query, record, true, limit);
    if (!r.in_range) refuse_f32_record(record);
    return r.distance;
}

float cosine_distance_f32(std::span<const float> query, std::span<const uint8_t> record) {
    check_f32_record(query, record);
    const size_t d = query.size();
    float vv = 0.0f;
    float qq = 0.0f;
    float dot = 0.0f;
    const uint32_t limit = base::value_limits::stored_limit_bits(d);
    bool within = true;
    for (size_t i = 0; i < d; ++i) {
        uint32_t bits;
        std::memcpy(&bits, record.data() + 4 * i, 4);
        within &= f32_bits_within(bits, limit);
        const float v = std::bit_cast<float>(bits);
        vv += v * v;
        qq += query[i] * query[i];
        dot += v * query[i];
    }
    if (!within) refuse_f32_record(record);
    // The root of the product of the squared sums, whenever it is finite and
    // not zero (a NaN from an infinite sum times 0 is neither) and the dot
    // product did not overflow on its own.
    const float norms = std::sqrt(vv * qq);
    if (norms > 0.0f && std::isfinite(norms) && std::isfinite(dot)) return 1.0f - dot / norms;
    // A squared sum or their product overflowed or underflowed, or a vector
    // is zero: recompute in double, where finite f32 inputs of at most 2^32
    // values cannot overflow. A vector that is really zero gives 1.
    double dvv = 0.0, dqq = 0.0, ddot = 0.0;
    for (size_t i = 0; i < d; ++i) {
        const double v = load_le_f32(record.data() + 4 * i);
        const double q = query[i];
        dvv += v * v;
        dqq += q * q;
        ddot += v * q;
    }
    if (!(dvv > 0.0) || !(dqq > 0.0)) return 1.0f;
    return static_cast<float>(1.0 - ddot / (std::sqrt(dvv) * std::sqrt(dqq)));
}

float raw_vector_distance(std::span<const float> query, std::span<const uint8_t> record, uint32_t encoding,
                          uint32_t metric, RawVectorKernel kernel) {
    const size_t d = query.size();
    if (encoding == kRawVectorF32) {
        check_f32_record(query, record);
        if (metric == kMetricL2) {
            const bool avx2 = kernel == RawVectorKernel::Avx2 && kernels::cpu::avx2_enabled();
            const uint32_t limit = base::value_limits::stored_limit_bits(d);
            const kernels::distance::RecordDistance r =
                kernels::distance::fvec_l2sqr_le_record(query, record, avx2, limit);
            if (!r.in_range) refuse_f32_record(record);
            return r.distance;
        }
        if (metric == kMetricInnerProduct) {
            float dot = 0.0f;
            const uint32_t limit = base::value_limits::stored_limit_bits(d);
            bool within = true;
            for (size_t i = 0; i < d; ++i) {
                uint32_t bits;
                std::memcpy(&bits, record.data() + 4 * i, 4);
                within &= f32_bits_within(bits, limit);
                dot += std::bit_cast<float>(bits) * query[i];
            }
            if (!within) refuse_f32_record(record);
            return -dot;
        }
        return cosine_distance_f32(query, record);
    }
    if (encoding == kRawVectorF16) {
        if (record.size() % 2 != 0 || record.size() / 2 != d) {
            invalid_data("DiskANN f16 raw-vector record has invalid length");
        }
        if (d > kMaxF16Dimension) invalid_data("DiskANN f16 raw-vector dimension exceeds the v1 limit");
        if (metric == kMetricL2 && d >= 8 && kernels::cpu::avx2_enabled() && kernels::distance::f16c_enabled()) {
            // The bits of the conversion below followed by fvec_l2sqr, read
            // in place in one pass.
            const kernels::distance::RecordDistance r = kernels::distance::fvec_l2sqr_f16_record(query, record);
            if (!r.in_range) invalid_data("DiskANN raw vectors must be finite");
            return r.distance;
        }
        uint16_t half[kMaxF16Dimension];
        float values[kMaxF16Dimension];
        std::memcpy(half, record.data(), 2 * d);
        uint16_t bad = 0;
        for (size_t i = 0; i < d; ++i) bad |= static_cast<uint16_t>((half[i] & 0x7C00u) == 0x7C00u);
        if (bad != 0) invalid_data("DiskANN raw vectors must be finite");
        const std::span<float> converted(values, d);
        kernels::distance::f16_to_f32(std::span<const uint16_t>(half, d), converted);
        if (metric == kMetricL2) return kernels::distance::fvec_l2sqr(query, converted);
        return kernels::distance::fvec_distance(query, converted, metric);
    }
    invalid_data("DiskANN raw-vector encoding is invalid");
}

// ---- query scratch ---------------------------------------------------------------------

bool uses_sparse_visited_set(uint64_t n, uint64_t list_size, uint64_t max_degree) noexcept {
    const auto product = checked_mul(list_size, max_degree);
    if (!product) return false;
    const auto reach = checked_add(*product, 1);
    if (!reach) return false;
    const uint64_t w = std::min(n, *reach);
    const auto twice = checked_mul(w, 2);
    if (!twice) return false;
    const uint64_t want = std::max<uint64_t>(*twice, 8);
    if (want > (uint64_t{1} << 63)) return false;
    const uint64_t slots = std::bit_ceil(want);
    const auto slot_bytes = checked_mul(slots, 4);
    const auto key_bytes = checked_mul(w, 4);
    if (!slot_bytes || !key_bytes) return false;
    const auto sum = checked_add(*slot_bytes, *key_bytes);
    if (!sum) return false;
    const auto cost = checked_mul(*sum, 2);
    if (!cost) return false;
    return *cost < div_ceil(n, 8);
}

std::unique_ptr<DiskAnnQueryScratch> DiskAnnQueryScratch::create() {
    auto visited = SparseVisited::try_with_capacity(0);
    if (!visited) panic("SparseTable allocation failed for the DiskANN query scratch");
    return std::unique_ptr<DiskAnnQueryScratch>(new DiskAnnQueryScratch(std::move(*visited)));
}

void DiskAnnQueryScratch::begin_rerank() {
    if (uses_sparse_visited) {
        visited_sparse.clear();
    } else {
        for (size_t i = 0; i < visited_word_count; ++i) visited_bits[visited_words[i]] = 0;
    }
    visited_word_count = 0;
    candidates.clear();
    rerank_set.clear();
    seed_windows.clear();
    retained.clear();
    frontier.clear();
    retained_expanded.clear();
    retained_cursor = 0;
    round_nodes.clear();
    validated_pages.clear();
    neighbor_ids.clear();
    scored_neighbors.clear();
    expanded_exact.clear();
    recycle_adjacency_windows();
}

void DiskAnnQueryScratch::begin_graph_search(size_t n, size_t list_size, size_t max_degree) {
    begin_rerank();
    // Up to a few thousand entries, one sorted list with an expanded flag per
    // entry beats the two heaps: an offer the list takes costs a search and a
    // short move instead of three heap updates, and the next node to expand
    // is found by a cursor. Beyond that the moves grow with L, so long lists
    // keep the heaps. Both choose the same nodes in the same order.
    retained_sorted = list_size <= kSortedRetainedListMax && !prefer_heaps_for_testing;
    if (retained_sorted) {
        try {
            // One more than L: an offer is placed before the worst is dropped.
            retained.reserve(list_size + 1);
            retained_expanded.reserve(list_size + 1);
        } catch (const std::bad_alloc&) {
            invalid_input("DiskANN graph candidate allocation failed");
        } catch (const std::length_error&) {
            invalid_input("DiskANN graph candidate allocation failed");
        }
    }
    if (uses_sparse_visited_set(n, list_size, max_degree)) {
        // Cannot overflow: the rule above checked it.
        const uint64_t w = std::min<uint64_t>(n, uint64_t{list_size} * max_degree + 1);
        if (w > visited_sparse.slot_count() * 7 / 10) {
            auto table = SparseVisited::try_with_capacity(w);
            if (!table) invalid_input("DiskANN sparse visited allocation failed");
            visited_sparse = std::move(*table);
        }
        uses_sparse_visited = true;
    } else {
        const size_t words = n / 64 + (n % 64 != 0 ? 1 : 0);
        try {
            if (visited_bits.size() < words) visited_bits.resize(words, 0);
        } catch (const std::bad_alloc&) {
            invalid_input("DiskANN graph candidate allocation failed");
        } catch (const std::length_error&) {
            invalid_input("DiskANN graph candidate allocation failed");
        }
        visited_nodes = n;
        uses_sparse_visited = false;
    }
}

namespace {

// Room for `more` entries past `used` in the touched-word list.
void reserve_visited_words(std::vector<uint32_t>& words, size_t used, size_t more) {
    if (words.size() - used >= more) return;
    try {
        words.resize(std::max(used + more, 2 * words.size()));
    } catch (const std::bad_alloc&) {
        invalid_input("DiskANN graph candidate allocation failed");
    } catch (const std::length_error&) {
        invalid_input("DiskANN graph candidate allocation failed");
    }
}

}  // namespace

bool DiskAnnQueryScratch::mark_visited(size_t node) {
    if (uses_sparse_visited) {
        TD_ASSERT(node < base::sparse_table::SparseSet::kEmptyKey, "DiskANN visited node {} exceeds u32", node);
        return !visited_sparse.insert(static_cast<uint32_t>(node));
    }
    check_index(node, visited_nodes);
    uint64_t& word = visited_bits[node / 64];
    const uint64_t bit = uint64_t{1} << (node % 64);
    if ((word & bit) != 0) return false;
    if (word == 0) {
        reserve_visited_words(visited_words, visited_word_count, 1);
        visited_words[visited_word_count++] = static_cast<uint32_t>(node / 64);
    }
    word |= bit;
    return true;
}

void DiskAnnQueryScratch::keep_unvisited(std::vector<uint32_t>& nodes) {
    if (uses_sparse_visited) {
        for (const uint32_t v : nodes) {
            TD_ASSERT(v < base::sparse_table::SparseSet::kEmptyKey, "DiskANN visited node {} exceeds u32", v);
        }
        visited_sparse.insert_keeping_new(nodes);
        return;
    }
    // Whether a neighbour was seen is close to a coin toss: every mark is
    // written and the kept count and the touched-word list advanced by the
    // tests' values, without a branch on either.
    reserve_visited_words(visited_words, visited_word_count, nodes.size());
    uint64_t* bits = visited_bits.data();
    uint32_t* touched = visited_words.data();
    size_t used = visited_word_count;
    size_t kept = 0;
    for (const uint32_t v : nodes) {
        check_index(v, visited_nodes);
        const uint64_t w = bits[v / 64];
        const uint64_t bit = uint64_t{1} << (v % 64);
        touched[used] = v / 64;
        used += w == 0 ? 1 : 0;
        bits[v / 64] = w | bit;
        nodes[kept] = v;
        kept += (w & bit) == 0 ? 1 : 0;
    }
    visited_word_count = used;
    nodes.resize(kept);
}

std::span<float> DiskAnnQueryScratch::prepare_distance_table(size_t len) {
    distance_table.resize(len, 0.0f);
    return distance_table;
}

void DiskAnnQueryScratch::select_round(size_t count) {
    round_nodes.clear();
    if (retained_sorted) {
        for (size_t i = retained_cursor; round_nodes.size() < count && i < retained.size(); ++i) {
            if (retained_expanded[i] != 0) continue;
            retained_expanded[i] = 1;
            round_nodes.push_back(retained[i].node);
        }
        while (retained_cursor < retained.size() && retained_expanded[retained_cursor] != 0) ++retained_cursor;
        return;
    }
    while (round_nodes.size() < count && !frontier.empty()) {
        std::pop_heap(frontier.begin(), frontier.end(), candidate_greater);
        const SearchCandidate best = frontier.back();
        frontier.pop_back();
        if (!retained.empty() && candidate_less(retained.front(), best)) {
            // Everything left in the frontier is at least as bad.
            frontier.clear();
            break;
        }
        round_nodes.push_back(best.node);
    }
}

void DiskAnnQueryScratch::admit_graph_candidate(size_t node, size_t list_size, float distance) {
    const SearchCandidate c{node, distance};
    if (retained_sorted) {
        // The offer goes after every entry not greater than it; capacity for
        // L + 1 entries was reserved, so nothing here allocates. A short
        // list moves its greater entries up one by one as it scans them.
        size_t at = retained.size();
        if (at <= kSortedRetainedLinearSearch) {
            retained.push_back(c);
            retained_expanded.push_back(0);
            for (; at > 0 && candidate_less(c, retained[at - 1]); --at) {
                retained[at] = retained[at - 1];
                retained_expanded[at] = retained_expanded[at - 1];
            }
            retained[at] = c;
            retained_expanded[at] = 0;
        } else {
            at = sorted_upper_bound(retained, c);
            if (retained.size() < list_size) {
                retained.insert(retained.begin() + static_cast<std::ptrdiff_t>(at), c);
                retained_expanded.insert(retained_expanded.begin() + static_cast<std::ptrdiff_t>(at), uint8_t{0});
            } else {
                // Full: the worst entry leaves as the offer comes in.
                const size_t last = retained.size() - 1;
                std::memmove(retained.data() + at + 1, retained.data() + at, (last - at) * sizeof(SearchCandidate));
                std::memmove(retained_expanded.data() + at + 1, retained_expanded.data() + at, last - at);
                retained[at] = c;
                retained_expanded[at] = 0;
            }
        }
        if (retained.size() > list_size) {
            retained.pop_back();
            retained_expanded.pop_back();
        }
        retained_cursor = std::min(retained_cursor, at);
        return;
    }
    if (retained.size() >= list_size) {
        grow_for_one(frontier, "DiskANN graph frontier allocation failed");
        std::pop_heap(retained.begin(), retained.end(), candidate_less);
        retained.pop_back();
    } else {
        grow_for_one(retained, "DiskANN graph candidate allocation failed");
        grow_for_one(frontier, "DiskANN graph frontier allocation failed");
    }
    retained.push_back(c);
    std::push_heap(retained.begin(), retained.end(), candidate_less);
    frontier.push_back(c);
    std::push_heap(frontier.begin(), frontier.end(), candidate_greater);
    if (list_size < (size_t{1} << 63) && frontier.size() > 2 * list_size) {
        if (retained.empty()) panic("non-empty retained DiskANN candidates");
        const SearchCandidate worst = retained.front();
        std::erase_if(frontier, [&](const SearchCandidate& f) { return candidate_less(worst, f); });
        std::make_heap(frontier.begin(), frontier.end(), candidate_greater);
    }
}

void DiskAnnQueryScratch::finish_graph_candidates() {
    candidates.insert(candidates.end(), retained.begin(), retained.end());
    retained.clear();
    retained_expanded.clear();
    retained_cursor = 0;
    if (!std::is_sorted(candidates.begin(), candidates.end(), candidate_less)) {
        std::sort(candidates.begin(), candidates.end(), candidate_less);
    }
}

void DiskAnnQueryScratch::record_expanded_exact(size_t node, float distance) {
    grow_for_one(expanded_exact, "DiskANN exact result allocation failed");
    expanded_exact.push_back({node, distance});
}

void DiskAnnQueryScratch::recycle_adjacency_windows() { adjacency_cache.recycle(buffer_pool); }

void DiskAnnQueryScratch::recycle_window_caches() {
    recycle_adjacency_windows();
    vector_cache.recycle(buffer_pool);
}

void DiskAnnQueryScratch::set_window_buffer_limit(uint64_t limit_bytes) noexcept { buffer_pool.set_limit(limit_bytes); }

}  // namespace tavren::diskann::search
