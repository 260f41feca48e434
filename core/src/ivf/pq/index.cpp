/*
 * Builds an IVF-PQ index in memory. Training normalises rows under cosine, then trains and applies
 * the optional OPQ rotation, then runs k-means for the coarse centroids, then trains the product
 * quantizer on residuals (l2) or on the rows themselves. add splits input into fixed-size batches;
 * each batch is preprocessed the same way, assigned to lists, encoded, and appended to its lists'
 * IDs and codes. The assignment and encoding setters are refused once any list holds a row, since
 * stored codes would mix settings. Under cosine, a zero training row makes every sub-quantizer
 * keep a zero codeword.
 */
#include "ivf/pq/index.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::pq {

IVFPQIndex::IVFPQIndex(size_t d, size_t nlist, uint32_t metric, quant::pq::ProductQuantizer pq,
                       coarse::CentroidGraphBuilder builder)
    : pq_(std::move(pq)),
      list_ids_(nlist),
      list_codes_(nlist),
      coarse_(builder),
      d_(d),
      nlist_(nlist),
      metric_(metric),
      by_residual_(metric == kMetricL2) {}

IVFPQIndex IVFPQIndex::with_nbits(size_t d, size_t nlist, size_t m, size_t nbits, uint32_t metric, bool use_opq,
                                  coarse::CentroidGraphBuilder builder) {
    // Checked before the quantizer is built, so this message comes ahead of the quantizer's own
    // shape assertions.
    if (nbits == 4 && m % 2 != 0) panic("4-bit IVF-PQ requires even m, got {}", m);
    IVFPQIndex index(d, nlist, metric, quant::pq::ProductQuantizer::with_nbits(d, m, nbits), builder);
    if (use_opq) index.opq_.emplace(d, m);
    return index;
}

IVFPQIndex IVFPQIndex::from_parts(size_t d, size_t nlist, uint32_t metric, std::vector<float> centroids,
                                  quant::pq::ProductQuantizer pq, std::optional<quant::opq::OPQMatrix> opq,
                                  std::vector<std::vector<int64_t>> list_ids,
                                  std::vector<std::vector<uint8_t>> list_codes) {
    // No centroid graph builder: the centroids come ready-made and nothing is trained here.
    IVFPQIndex index(d, nlist, metric, std::move(pq), nullptr);
    index.centroids_ = std::move(centroids);
    index.opq_ = std::move(opq);
    index.list_ids_ = std::move(list_ids);
    index.list_codes_ = std::move(list_codes);
    return index;
}

bool IVFPQIndex::any_rows() const noexcept {
    // True once any list holds an ID; the setters use it because codes already stored were made
    // under the old settings.
    return std::any_of(list_ids_.begin(), list_ids_.end(), [](const auto& ids) { return !ids.empty(); });
}

void IVFPQIndex::set_approximate_coarse_assignment(bool approximate) {
    if (any_rows()) panic("cannot change coarse assignment after vectors have been added");
    coarse_.set_approximate(approximate);
}

void IVFPQIndex::set_pq_encoding(IvfPqEncoding encoding) {
    if (any_rows()) panic("cannot change PQ encoding after vectors have been added");
    encoding_ = encoding;
}

std::span<const float> IVFPQIndex::preprocess_queries(std::span<const float> queries, size_t nq,
                                                      std::vector<float>& owned) const {
    // checked_mul keeps nq × d from wrapping; values in the span past nq × d are ignored.
    const std::optional<uint64_t> values = checked_mul(nq, d_);
    if (!values) panic("{} shape overflows usize", "vector");
    check_len(*values, queries.size());
    std::span<const float> rows = queries.first(static_cast<size_t>(*values));
    if (metric_ == kMetricCosine) {
        owned = kernels::distance::preprocess_vectors(rows, nq, d_, metric_);
        rows = owned;
    }
    if (opq_) {
        // The rotation reads rows, which may point into owned, so its output goes to a fresh
        // buffer and replaces owned only afterwards.
        std::vector<float> rotated(rows.size(), 0.0f);
        opq_->apply_batch(rows, rotated, nq);
        owned = std::move(rotated);
        rows = owned;
    }
    return rows;
}

DefaultInitVector<float> compute_residuals(std::span<const float> rows, size_t n, size_t d,
                                           std::span<const size_t> labels, std::span<const float> centroids) {
    check_len(n * d, rows.size());
    check_len(n, labels.size());
    DefaultInitVector<float> out(n * d);
    base::pool::parallel_for_each_index(n, [&](size_t i) {
        // Checks that the last value of centroid labels[i] lies inside centroids, so the whole row
        // does; with d = 8 and label 3 that is index 31.
        check_index(labels[i] * d + d - 1, centroids.size());
        // Adds −1 times the centroid to the row and writes the result, row − centroid, to out.
        kernels::distance::fvec_madd(rows.subspan(i * d, d), -1.0f, centroids.subspan(labels[i] * d, d),
                                     std::span<float>(out).subspan(i * d, d));
    });
    return out;
}

void IVFPQIndex::train_with_config(std::span<const float> data, size_t n,
                                   const cluster::kmeans::KMeansConfig& coarse_config,
                                   const cluster::kmeans::KMeansConfig& pq_config) {
    std::vector<float> owned;
    std::span<const float> rows;
    {
        // The rotation is trained on the normalised rows before they are rotated.
        const std::optional<uint64_t> values = checked_mul(n, d_);
        if (!values) panic("{} shape overflows usize", "vector");
        check_len(*values, data.size());
        rows = data.first(static_cast<size_t>(*values));
        if (metric_ == kMetricCosine) {
            owned = kernels::distance::preprocess_vectors(rows, n, d_, metric_);
            rows = owned;
        }
        if (opq_) {
            opq_->train_with_config(rows, n, pq_, pq_config);
            std::vector<float> rotated(rows.size(), 0.0f);
            opq_->apply_batch(rows, rotated, n);
            owned = std::move(rotated);
            rows = owned;
        }
    }
    // The coarse centroids are trained in the same preprocessed space in which add assigns rows.
    centroids_ = cluster::kmeans::kmeans_train(coarse_config, rows, n, d_, nlist_);
    coarse_.reset();
    DefaultInitVector<float> residuals;
    std::span<const float> training = rows;
    if (by_residual_) {
        // Labels come from the same coarse assignment that add uses, so the quantizer learns the
        // residuals it will later encode.
        const std::vector<size_t> labels = coarse_.assign(rows, n, centroids_, nlist_, d_);
        residuals = compute_residuals(rows, n, d_, labels, centroids_);
        training = residuals;
    }
    // At least one thread, even if the pool reports none.
    const size_t threads = std::max<size_t>(1, base::pool::current_num_threads());
    pq_.train_hot_start_with_parallelism(training, n, pq_config, false, threads);
    // Checked on the preprocessed rows; normalisation and rotation both leave a zero row at zero.
    if (metric_ == kMetricCosine && holds_zero_row(rows, n, d_)) reserve_zero_codewords(pq_);
}

bool holds_zero_row(std::span<const float> rows, size_t n, size_t d) {
    check_len(static_cast<uint64_t>(n) * d, rows.size());
    for (size_t i = 0; i < n; ++i) {
        // The negated test also counts a row whose squared norm is NaN as a zero row.
        if (!(kernels::distance::fvec_norm_l2sqr(rows.subspan(i * d, d)) > 0.0f)) return true;
    }
    return false;
}

bool reserve_zero_codewords(quant::pq::ProductQuantizer& pq) {
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    // offsets[j] to offsets[j + 1] are sub-quantizer j's dimensions; its ksub codewords lie one
    // after another, each w values wide.
    const std::span<const size_t> offsets = pq.chunk_offsets();
    const std::vector<float> norms = pq.compute_centroid_norms();
    std::vector<float> book(pq.centroids().begin(), pq.centroids().end());
    check_len(m + 1, offsets.size());
    check_len(static_cast<uint64_t>(m) * ksub, norms.size());
    bool changed = false;
    for (size_t j = 0; j < m; ++j) {
        const size_t w = offsets[j + 1] - offsets[j];
        // With offsets {0, 4, 8} and ksub 256, sub-quantizer 1's block starts at 4 × 256 = 1024,
        // and codeword c at 1024 + 4c.
        float* block = book.data() + offsets[j] * ksub;
        bool has_zero = false;
        size_t nearest = 0;
        for (size_t c = 0; c < ksub; ++c) {
            const float* y = block + c * w;
            // v == 0.0f also accepts −0.0, so a codeword of negative zeros counts as a zero
            // codeword.
            has_zero = has_zero || std::all_of(y, y + w, [](float v) { return v == 0.0f; });
            // The first codeword of least norm, as a chunk of zeros is encoded.
            if (norms[j * ksub + c] < norms[j * ksub + nearest]) nearest = c;
        }
        // A sub-quantizer that already has a zero codeword keeps its block unchanged.
        if (has_zero) continue;
        std::fill(block + nearest * w, block + (nearest + 1) * w, 0.0f);
        changed = true;
    }
    // Written back only when at least one block was changed.
    if (changed) pq.set_centroids(std::move(book));
    return changed;
}

void IVFPQIndex::add(std::span<const float> vectors, std::span<const int64_t> ids, size_t n) {
    // Returns before the training check, so an empty add is accepted even on an untrained index.
    if (n == 0) return;
    const std::optional<uint64_t> values = checked_mul(n, d_);
    if (!values) panic("{} shape overflows usize", "vector");
    check_len(*values, vectors.size());
    check_len(n, ids.size());
    assert_eq(centroids_.size(), nlist_ * d_, "IVF-PQ index must be trained before vectors are added");
    // n = 70000 runs batches of 32768, 32768 and 4436 rows.
    for (size_t start = 0; start < n; start += kAddBatchRows) {
        const size_t b = std::min(kAddBatchRows, n - start);
        add_batch(vectors.subspan(start * d_, b * d_), ids.subspan(start, b), b);
    }
}

void IVFPQIndex::add_batch(std::span<const float> vectors, std::span<const int64_t> ids, size_t b) {
    std::vector<float> owned;
    // Rows get the same normalisation and rotation as queries, so stored codes and later queries
    // share one space.
    const std::span<const float> rows = preprocess_queries(vectors, b, owned);
    const std::vector<size_t> labels = coarse_.assign(rows, b, centroids_, nlist_, d_);
    check_len(b, labels.size());
    DefaultInitVector<float> residuals;
    std::span<const float> input = rows;
    if (by_residual_) {
        residuals = compute_residuals(rows, b, d_, labels, centroids_);
        input = residuals;
    }
    const size_t code_size = pq_.code_size();
    std::vector<uint8_t> codes(b * code_size, 0);
    // Canonical uses the plain encoder; Auto takes the blocked one.
    if (encoding_ == IvfPqEncoding::Canonical) {
        pq_.encode_batch(input, b, codes);
    } else {
        pq_.encode_batch_blocked(input, b, codes);
    }
    for (size_t i = 0; i < b; ++i) {
        const size_t l = labels[i];
        check_index(l, nlist_);
        // Each row goes to the end of its list, so a list keeps the order rows were added in,
        // across batches as well.
        list_ids_[l].push_back(ids[i]);
        // Copies the row's code_size bytes, keeping list_codes_[l] in step with list_ids_[l].
        list_codes_[l].insert(list_codes_[l].end(), codes.begin() + static_cast<std::ptrdiff_t>(i * code_size),
                              codes.begin() + static_cast<std::ptrdiff_t>((i + 1) * code_size));
    }
}

}  // namespace tavren::ivf::pq
