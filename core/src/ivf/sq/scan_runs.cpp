// SqListQuery's runs over a list: scan and scan_many offer rows to heaps,
// collect and collect_many keep them for later offers; every search's list
// scan goes through one of these.

#include "ivf/sq/scan.hpp"

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/prefetch.hpp"
#include "ivf/sq/scan_internal.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::sq {

namespace {

// Asks for the codes of the block after `first` (up to kScanBlockRows rows
// of d codes) while this one is scored. A batch reads a group of lists long
// before it scans most of them, so their codes come from the outer caches.
[[gnu::always_inline]] inline void prefetch_next_block(const uint8_t* codes, size_t first, size_t n,
                                                       size_t d) noexcept {
    const size_t next = first + kScanBlockRows;
    if (next >= n) return;
    prefetch_bytes(codes + next * d, std::min(kScanBlockRows, n - next) * d);
}

}  // namespace

template <class Threshold, class Room, class Emit>
size_t SqListQuery::step_head(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
                              const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room,
                              Emit&& emit, float& t) {
    float dist[kScanBlockRows];
    if (aids_ == nullptr) {
        exact_block(block, r, threshold(), dist);
        for (size_t i = 0; i < r; ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
        return r;
    }
    // While the threshold is infinite (a heap not yet full), group by group,
    // the threshold read afresh for each: the first groups a heap takes may
    // make it full, and the bounds (made when they can first rule a row out)
    // then apply to the rest. Those groups the bound cannot rule out at that
    // threshold are then scored together (their sums run side by side). The
    // threshold only falls, so a group scored here that a later threshold
    // would have ruled out holds only rows the offers below reject.
    const auto offer = [&](size_t g) {
        for (size_t i = g; i < std::min(g + kGroupRows, r); ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
    };
    if (!bounded_) {
        uint8_t groups[kScanBlockRows / kGroupRows] = {};
        size_t count = 0;
        for (size_t g = 0; g < r; g += kGroupRows) groups[count++] = static_cast<uint8_t>(g / kGroupRows);
        exact_groups(block, r, groups, count, first, dist);
        for (size_t k = 0; k < count; ++k) offer(kGroupRows * groups[k]);
        return r;
    }
    return fill_groups(block, r, first, dist, threshold, room, offer, t);
}

template <class Threshold, class Room, class Offer>
inline size_t SqListQuery::fill_groups(const uint8_t* block, size_t r, size_t first, float* dist, Threshold&& threshold,
                                       Room&& room, Offer&& offer, float& t) const {
    size_t g = 0;
    t = threshold();
    while (g < r && !(t < std::numeric_limits<float>::infinity())) {
        const size_t free = room();
        size_t count = 0;
        uint8_t some[4];
        for (size_t rows = 0; g < r && count < 4 && (count == 0 || rows < free); g += kGroupRows) {
            some[count++] = static_cast<uint8_t>(g / kGroupRows);
            rows += std::min(kGroupRows, r - g);
        }
        exact_groups(block, r, some, count, first, dist);
        for (size_t k = 0; k < count; ++k) offer(kGroupRows * some[k]);
        t = threshold();
    }
    return g;
}

template <class Threshold, class Room, class Emit>
void SqListQuery::step(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
                       const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit,
                       const int32_t* given_dots) {
    float dist[kScanBlockRows];
    if (aids_ == nullptr) {
        exact_block(block, r, threshold(), dist);
        for (size_t i = 0; i < r; ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
        return;
    }
    // While the threshold is infinite (a heap not yet full), group by group,
    // the threshold read afresh for each: the first groups a heap takes may
    // make it full, and the bounds (made when they can first rule a row out)
    // then apply to the rest. Those groups the bound cannot rule out at that
    // threshold are then scored together (their sums run side by side). The
    // threshold only falls, so a group scored here that a later threshold
    // would have ruled out holds only rows the offers below reject.
    const auto offer = [&](size_t g) {
        for (size_t i = g; i < std::min(g + kGroupRows, r); ++i) {
            const size_t row = first + i;
            if (filter != nullptr && !filter->contains(row_ids[row])) continue;
            emit(row, dist[i]);
        }
    };
    uint8_t groups[kScanBlockRows / kGroupRows];
    size_t count = 0;
    size_t g = 0;
    if (!bounded_) {
        for (; g < r; g += kGroupRows) groups[count++] = static_cast<uint8_t>(g / kGroupRows);
    } else {
        float t;
        g = fill_groups(block, r, first, dist, threshold, room, offer, t);
        if (g < r) {
            // The rest: only the rows the bound leaves open, packed.
            int32_t own[kScanBlockRows];
            if (given_dots == nullptr) dots(block, r, own);
            uint8_t rows[kScanBlockRows];
            const size_t open = open_rows(given_dots != nullptr ? given_dots : own, r, first, g, t, rows);
            if (open == 0) return;
            float exact[kScanBlockRows];
            SqListQuery* self = this;
            const uint8_t* row_list = rows;
            float* exact_out = exact;
            exact_rows(std::span<SqListQuery* const>(&self, 1), block, r, first, &row_list, &open, &exact_out);
            for (size_t i = 0; i < open; ++i) {
                const size_t row = first + rows[i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                emit(row, exact[i]);
            }
            return;
        }
    }
    if (count == 0) return;
    exact_groups(block, r, groups, count, first, dist);
    for (size_t k = 0; k < count; ++k) offer(kGroupRows * groups[k]);
}

template <class Threshold, class Room, class Emit>
void SqListQuery::run(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                      const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit) {
    const size_t n = row_ids.size();
    TD_ASSERT(d_ == 0 || codes.size() / d_ >= n, "SQ codes hold fewer than n rows");
    TD_ASSERT(!bounded_ || aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        prefetch_next_block(codes.data(), first, n, d_);
        step(row_ids, first, r, codes.data() + first * d_, filter, threshold, room, emit, nullptr);
    }
}

void SqListQuery::scan(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                       const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap) {
    if (heap.k() == 0) return;
    // The heap's threshold, which changes only with a push.
    float threshold = heap.threshold();
    run(
        row_ids, codes, filter, [&] { return threshold; }, [&] { return heap.k() - heap.len(); },
        [&](size_t row, float distance) {
            if (distance < threshold) {
                heap.push(row_ids[row], distance);
                threshold = heap.threshold();
            }
        });
}

void SqListQuery::scan_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                            std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                            std::span<kernels::topk::TopKHeap* const> heaps) {
    const size_t nq = scans.size();
    TD_ASSERT(nq == heaps.size() && nq <= kCollectShared, "one heap per scan, at most kCollectShared");
    if (nq == 0) return;
    const size_t n = row_ids.size();
    const SqListQuery& lead = *scans[0];
    const size_t d = lead.d_;
    for (size_t k = 0; k < nq; ++k) {
        const SqListQuery& q = *scans[k];
        TD_ASSERT(q.d_ == d && q.metric_ == lead.metric_ && q.aids_ == lead.aids_ && q.live_ == lead.live_,
                  "queries scanned together share their list");
        TD_ASSERT(d == 0 || codes.size() / d >= n, "SQ codes hold fewer than n rows");
        TD_ASSERT(!q.bounded_ || q.aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
    }
    // Each heap's threshold, which changes only with a push.
    float live[kCollectShared];
    for (size_t k = 0; k < nq; ++k)
        live[k] = heaps[k]->k() == 0 ? -std::numeric_limits<float>::infinity() : heaps[k]->threshold();
    const bool vnni = kernels::cpu::avx_vnni_enabled();
    const bool avx2 = kernels::cpu::avx2_enabled();
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        prefetch_next_block(codes.data(), first, n, d);
        // Per query as scan takes the block up to its bound; the bounded
        // rests then share the code loads of their products and the exact
        // kernel's vectors.
        SqListQuery* rest[kCollectShared];
        size_t which[kCollectShared];
        size_t from[kCollectShared];
        float at[kCollectShared];
        size_t nrest = 0;
        for (size_t k = 0; k < nq; ++k) {
            if (heaps[k]->k() == 0) continue;
            kernels::topk::TopKHeap& heap = *heaps[k];
            float& threshold = live[k];
            float t = 0.0f;
            const size_t g = scans[k]->step_head(
                row_ids, first, r, block, filter, [&] { return threshold; }, [&] { return heap.k() - heap.len(); },
                [&](size_t row, float distance) {
                    if (distance < threshold) {
                        heap.push(row_ids[row], distance);
                        threshold = heap.threshold();
                    }
                },
                t);
            if (g >= r) continue;
            rest[nrest] = scans[k];
            which[nrest] = k;
            from[nrest] = g;
            at[nrest++] = t;
        }
        if (nrest == 0) continue;
        int32_t dots[kCollectShared][kScanBlockRows];
        int32_t* dot_out[kCollectShared];
        const int8_t* weights[kCollectShared];
        bool joint = avx2 && nrest > 1;
        for (size_t m = 0; m < nrest; ++m) {
            dot_out[m] = dots[m];
            weights[m] = rest[m]->product_weights();
            joint = joint && (vnni || !rest[m]->wide_);
        }
        if (!joint) {
            for (size_t m = 0; m < nrest; ++m) rest[m]->dots(block, r, dots[m]);
        } else {
            dots_together(lead, weights, nrest, block, r, vnni, dot_out);
        }
        uint8_t rows[kCollectShared][kScanBlockRows];
        const uint8_t* row_lists[kCollectShared];
        size_t open[kCollectShared];
        float exact[kCollectShared][kScanBlockRows];
        float* exact_out[kCollectShared];
        for (size_t m = 0; m < nrest; ++m) {
            open[m] = rest[m]->open_rows(dots[m], r, first, from[m], at[m], rows[m]);
            row_lists[m] = rows[m];
            exact_out[m] = exact[m];
        }
        exact_rows(std::span<SqListQuery* const>(rest, nrest), block, r, first, row_lists, open, exact_out);
        for (size_t m = 0; m < nrest; ++m) {
            kernels::topk::TopKHeap& heap = *heaps[which[m]];
            float& threshold = live[which[m]];
            for (size_t i = 0; i < open[m]; ++i) {
                const size_t row = first + rows[m][i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                if (exact[m][i] < threshold) {
                    heap.push(row_ids[row], exact[m][i]);
                    threshold = heap.threshold();
                }
            }
        }
    }
}

size_t SqListQuery::collect(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                            const base::row_id_filter::RowIdFilter* filter, float threshold, SqCandidate* out) {
    size_t count = 0;
    // A threshold that bounds nothing never falls here: every group is
    // scored, several side by side.
    run(
        row_ids, codes, filter, [&] { return threshold; }, [] { return std::numeric_limits<size_t>::max(); },
        [&](size_t row, float distance) {
            if (distance < threshold) out[count++] = SqCandidate{static_cast<uint32_t>(row), distance};
        });
    return count;
}

void SqListQuery::collect_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                               std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                               std::span<const float> thresholds, std::span<SqCandidate* const> outs,
                               std::span<size_t> counts) {
    TD_ASSERT(thresholds.size() == scans.size() && outs.size() == scans.size() && counts.size() == scans.size(),
              "one threshold, output and count per scan");
    const size_t n = row_ids.size();
    // The queries whose bound is in use share the loads of each block's
    // codes (the block stays in the first-level cache while the products
    // of every group of four of them are taken); the others are scanned as
    // collect scans them.
    constexpr size_t kShared = kCollectShared;
    size_t shared[kShared];
    size_t nshared = 0;
    const bool vnni = kernels::cpu::avx_vnni_enabled();
    for (size_t t = 0; t < scans.size(); ++t) {
        counts[t] = 0;
        SqListQuery& q = *scans[t];
        TD_ASSERT(q.d_ == 0 || codes.size() / q.d_ >= n, "SQ codes hold fewer than n rows");
        const bool bound = q.bounded_ && thresholds[t] < std::numeric_limits<float>::infinity();
        if (!bound || !kernels::cpu::avx2_enabled() || nshared == kShared || (q.wide_ && !vnni)) {
            counts[t] = q.collect(row_ids, codes, filter, thresholds[t], outs[t]);
        } else {
            TD_ASSERT(q.aids_->spread.size() >= n, "SQ aids hold fewer than n rows");
            shared[nshared++] = t;
        }
    }
    if (nshared == 0) return;
    const size_t d = scans[shared[0]]->d_;
    const int8_t* coarse[kShared];
    int32_t dots[kShared][kScanBlockRows];
    int32_t* dot_out[kShared];
    SqListQuery* group[kShared];
    uint8_t rows[kShared][kScanBlockRows];
    const uint8_t* row_lists[kShared];
    size_t open[kShared];
    float exact[kShared][kScanBlockRows];
    float* exact_out[kShared];
    const SqListQuery& lead = *scans[shared[0]];
    for (size_t k = 0; k < nshared; ++k) {
        const SqListQuery& q = *scans[shared[k]];
        TD_ASSERT(q.d_ == d && q.live_ == lead.live_ && (!q.live_ || q.aids_ == lead.aids_),
                  "queries of one list share its dimension and its live dimensions");
        coarse[k] = q.product_weights();
        dot_out[k] = dots[k];
        group[k] = scans[shared[k]];
        row_lists[k] = rows[k];
        exact_out[k] = exact[k];
    }
    for (size_t first = 0; first < n; first += kScanBlockRows) {
        const size_t r = std::min(kScanBlockRows, n - first);
        const uint8_t* block = codes.data() + first * d;
        prefetch_next_block(codes.data(), first, n, d);
        dots_together(lead, coarse, nshared, block, r, vnni, dot_out);
        // Each query's open rows, then their exact distances for all the
        // queries at once (their sums side by side), then the keeps in row order.
        for (size_t k = 0; k < nshared; ++k) {
            open[k] = group[k]->open_rows(dots[k], r, first, 0, thresholds[shared[k]], rows[k]);
        }
        exact_rows(std::span<SqListQuery* const>(group, nshared), block, r, first, row_lists, open, exact_out);
        for (size_t k = 0; k < nshared; ++k) {
            const size_t t = shared[k];
            const float threshold = thresholds[t];
            SqCandidate* out = outs[t];
            size_t& count = counts[t];
            for (size_t i = 0; i < open[k]; ++i) {
                const size_t row = first + rows[k][i];
                if (filter != nullptr && !filter->contains(row_ids[row])) continue;
                if (exact[k][i] < threshold) out[count++] = SqCandidate{static_cast<uint32_t>(row), exact[k][i]};
            }
        }
    }
}

}  // namespace tavren::ivf::sq
