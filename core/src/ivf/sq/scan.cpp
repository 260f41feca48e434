// Distances of a query to whole runs of blocked codes and the plain row scan
// over them (scan_sq_rows): the reference whose offers the searches' bounded
// scan must reproduce, used by tests and benchmarks; its portable block
// kernels also serve SqListQuery's scalar path.

#include "ivf/sq/scan.hpp"

#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "ivf/sq/scan_internal.hpp"
#include "kernels/distance.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::ivf::sq {

// One block of r rows of squared L2, starting at `block` (r * d codes) into
// out[0..r). The same operations, in the same order per row, as the AVX2
// block kernel.
void l2_block_scalar(const float* a, const float* s, const uint8_t* block, float threshold, size_t r, size_t d,
                     float* out) noexcept {
    // Each row's sum accumulates across dimensions, so all r outputs start at zero; the inner
    // loops below add one dimension at a time to every row.
    for (size_t i = 0; i < r; ++i) out[i] = 0.0f;
    // The split decides how many dimensions are summed before the abandon test: d = 128 gives m =
    // 64, d = 40 gives 32, and d = 20 gives 20, so the block finishes at the first pass.
    const size_t m = l2_abandon_split(d);
    for (size_t j = 0; j < m; ++j) {
        // The codes are dimension-major inside a block, so dimension j of the r rows is the
        // contiguous run block[j * r .. j * r + r).
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            const float diff = a[j] - s[j] * static_cast<float>(codes[i]);
            out[i] += diff * diff;
        }
    }
    // When m reaches d, there is nothing left to sum and no abandon test to make.
    if (m == d) return;
    bool all_beyond = true;
    for (size_t i = 0; i < r; ++i) {
        // The negated comparison treats a NaN partial sum as not beyond the threshold, so a NaN in
        // any row keeps the whole block from being abandoned.
        if (!(out[i] >= threshold)) {
            all_beyond = false;
            break;
        }
    }
    // The abandoned rows keep their partial sums, which are already at or above the threshold, so
    // a caller that offers only distances strictly below it skips them just as it would skip their
    // full sums.
    if (all_beyond) return;
    // Once any row is still open, every row of the block is finished, including rows that had
    // already passed the threshold, in the same per-row order as the first pass.
    for (size_t j = m; j < d; ++j) {
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            const float diff = a[j] - s[j] * static_cast<float>(codes[i]);
            out[i] += diff * diff;
        }
    }
}

namespace {

void check_run(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes, size_t n, size_t d,
               std::span<const float> out) {
    // When d is zero, the codes check is skipped, which keeps it from dividing by zero.
    TD_ASSERT(a.size() >= d && s.size() >= d, "SQ query terms hold fewer than d values");
    TD_ASSERT(d == 0 || codes.size() / d >= n, "SQ codes hold fewer than n rows");
    TD_ASSERT(out.size() >= n, "SQ distances hold fewer than n values");
}

}  // namespace

// Inner product (cosine = false) or cosine of one block of r rows; the dot
// products accumulate in out, the decoded rows' squared norms in `norm` (r
// values, cosine only).
void dot_block(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t d,
               float query_norm, bool cosine, float zero_root, float* norm, float* out) noexcept {
    for (size_t i = 0; i < r; ++i) out[i] = 0.0f;
    if (cosine) {
        for (size_t i = 0; i < r; ++i) norm[i] = 0.0f;
    }
    for (size_t j = 0; j < d; ++j) {
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) {
            // Each code is decoded as c * s[j] + a[j]. For these metrics, a already holds the
            // centroid plus the minimum.
            const float v = static_cast<float>(codes[i]) * s[j] + a[j];
            out[i] = out[i] + q[j] * v;
            if (cosine) norm[i] = norm[i] + v * v;
        }
    }
    for (size_t i = 0; i < r; ++i) {
        if (!cosine) {
            // The inner product is negated so that, as with the other metrics, a smaller value is
            // a better match.
            out[i] = -out[i];
            continue;
        }
        const float root = std::sqrt(norm[i]);
        const float den = root * query_norm;
        // A zero denominator, or a row whose root norm is at or below zero_root, reads 1 instead
        // of being divided.
        out[i] = den > 0.0f && root > zero_root ? 1.0f - out[i] / den : 1.0f;
    }
}

void blocked_sq_l2_scalar(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                          float threshold, size_t n, size_t d, size_t block_rows, std::span<float> out) {
    // A zero block size would keep first from ever advancing, so it panics before the loop.
    if (block_rows == 0) panic("assertion failed: step != 0");
    check_run(a, s, codes, n, d, out);
    for (size_t first = 0; first < n; first += block_rows) {
        // The last block may be partial: with n = 70 and 32-row blocks, r runs 32, 32, 6.
        const size_t r = n - first < block_rows ? n - first : block_rows;
        // Every earlier block is full, so block number first / block_rows starts at byte first *
        // d.
        l2_block_scalar(a.data(), s.data(), codes.data() + first * d, threshold, r, d, out.data() + first);
    }
}

void blocked_sq_l2_avx2(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                        float threshold, size_t n, size_t d, std::span<float> out) {
    check_run(a, s, codes, n, d, out);
    // The partial last block too: its rows get the portable twin's operations
    // in the same order, so the bits are the same.
    kernels::sq::blocked_sq_l2_avx2_blocks(a.data(), s.data(), codes.data(), threshold, n, d, l2_abandon_split(d),
                                           out.data());
}

void distances_to_blocked_codes_with_offset(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> query,
                                            std::span<const uint8_t> codes, size_t n, float threshold,
                                            std::span<const float> offset, uint32_t metric, size_t block_rows,
                                            SqScanScratch& scratch) {
    const size_t d = quantizer.dimension();
    const std::vector<float>& mins = quantizer.mins();
    const std::vector<float>& maxs = quantizer.maxs();
    TD_ASSERT(query.size() >= d && offset.size() >= d && mins.size() >= d && maxs.size() >= d,
              "SQ scan inputs hold fewer than d values");
    // query_terms holds the d offsets first, then the d scales, so a and s point into one buffer.
    scratch.query_terms.resize(2 * d);
    float* a = scratch.query_terms.data();
    float* s = a + d;
    for (size_t j = 0; j < d; ++j) {
        s[j] = (maxs[j] - mins[j]) * quant::sq::kInv255;
        // For L2, the offset moves the query into the list's code space. For the dot metrics, it
        // is the decoded value of code 0.
        a[j] = metric == kMetricL2 ? (query[j] - offset[j]) - mins[j] : offset[j] + mins[j];
    }
    scratch.distances.resize(n);
    const std::span<const float> terms_a(a, d);
    const std::span<const float> terms_s(s, d);
    if (metric == kMetricL2) {
        // The AVX2 kernel assumes 32-row blocks, so any other block size takes the portable loop.
        if (block_rows == kScanBlockRows && kernels::cpu::avx2_enabled()) {
            blocked_sq_l2_avx2(terms_a, terms_s, codes, threshold, n, d, scratch.distances);
        } else {
            blocked_sq_l2_scalar(terms_a, terms_s, codes, threshold, n, d, block_rows, scratch.distances);
        }
        return;
    }
    if (block_rows == 0) panic("assertion failed: step != 0");
    check_run(terms_a, terms_s, codes, n, d, scratch.distances);
    const bool cosine = metric == kMetricCosine;
    // The query norm and zero_root are computed only for cosine. The other metrics pass 0 and
    // never read them.
    const float query_norm = cosine ? std::sqrt(kernels::distance::fvec_norm_l2sqr(query.first(d))) : 0.0f;
    const float zero_root = cosine ? zero_row_root(terms_s) : 0.0f;
    if (block_rows == kScanBlockRows && kernels::cpu::avx2_enabled()) {
        kernels::sq::blocked_sq_dot_avx2_blocks(query.data(), a, s, codes.data(), n, d, cosine, query_norm, zero_root,
                                                scratch.distances.data());
        return;
    }
    // Norms for blocks of up to 32 rows fit on the stack. Only cosine with larger blocks and more
    // than 32 rows needs a heap buffer, sized min(n, block_rows).
    float small_norm[kScanBlockRows];
    std::vector<float> large_norm;
    float* norm = small_norm;
    if (cosine && block_rows > kScanBlockRows && n > kScanBlockRows) {
        large_norm.resize(n < block_rows ? n : block_rows);
        norm = large_norm.data();
    }
    for (size_t first = 0; first < n; first += block_rows) {
        const size_t r = n - first < block_rows ? n - first : block_rows;
        dot_block(query.data(), a, s, codes.data() + first * d, r, d, query_norm, cosine, zero_root, norm,
                  scratch.distances.data() + first);
    }
}

void scan_sq_rows(std::span<const float> query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                  std::span<const float> centroid, const quant::sq::ScalarQuantizer& quantizer, uint32_t metric,
                  const base::row_id_filter::RowIdFilter* filter, SqScanScratch& scratch,
                  kernels::topk::TopKHeap& heap) {
    // All distances are computed with the heap's threshold as it stands at entry, which only
    // matters for L2's block abandon.
    distances_to_blocked_codes_with_offset(quantizer, query, codes, row_ids.size(), heap.threshold(), centroid, metric,
                                           kScanBlockRows, scratch);
    // A heap with k = 0 takes nothing, but the distances are still left in the scratch.
    if (heap.k() == 0) return;
    const size_t n = scratch.distances.size() < row_ids.size() ? scratch.distances.size() : row_ids.size();
    for (size_t i = 0; i < n; ++i) {
        if (filter != nullptr && !filter->contains(row_ids[i])) continue;
        const float dist = scratch.distances[i];
        // The threshold is read again for each row, so earlier pushes that lower it tighten the
        // test for the rows that follow.
        if (dist < heap.threshold()) heap.push(row_ids[i], dist);
    }
}

}  // namespace tavren::ivf::sq
