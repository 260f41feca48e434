/*
 * Builds an IVF-RQ index in memory. Training runs k-means on the rows, normalised first under
 * cosine, then derives the centroid squared norms and the rotated centroids. add routes each row
 * through the coarse assignment to a list, groups row positions by list, and hands each group to
 * append_encoded_rows. That function subtracts the list's unrotated centroid, rotates the residual
 * to D' values and quantises it against the rotated centroid. add asserts the centroid arrays have
 * their trained sizes, so training must come first; both calls time their stages with a
 * StageClock.
 */
#include "ivf/rq/index.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::ivf::rq {

using Clock = std::chrono::steady_clock;

namespace {

// Rows above which (with at least two lists) add encodes lists on the pool.
constexpr size_t kSequentialAddRows = 1000;

}  // namespace

// ---- stage timing log ----------------------------------------------------------

bool build_timing_enabled() noexcept { return base::logging::env_flag_present(kBuildTimingVariable); }

void log_build_elapsed(bool enabled, std::string_view stage, Clock::duration elapsed) {
    if (!enabled) return;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Whole seconds and the nanosecond remainder are converted separately, so each part becomes a
    // double exactly; 1,500,250,000 ns gives (1 + 0.50025) * 1000 = 1500.250 ms.
    const double ms = (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000.0;
    base::logging::emit_log(3, fmt::format("ivf_rq_build stage={} elapsed_ms={:.3f}", stage, ms));
}

void log_build_timing(bool enabled, std::string_view stage, Clock::time_point start) {
    if (!enabled) return;
    log_build_elapsed(enabled, stage, Clock::now() - start);
}

// stage_ starts equal to total_, so the first end() measures from construction.
StageClock::StageClock(bool enabled) : enabled_(enabled), total_(Clock::now()), stage_(total_) {}

void StageClock::end(std::string_view stage) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    log_build_elapsed(true, stage, now - stage_);
    // The next stage starts where this one ended, so stage times add up to the total up to the
    // last end().
    stage_ = now;
}

void StageClock::total(std::string_view stage) const { log_build_timing(enabled_, stage, total_); }

// ---- encoding --------------------------------------------------------------------

void append_encoded_rows(std::span<const float> rows, std::span<const int64_t> ids, std::span<const size_t> group,
                         const ListEncoding& encoding, ListArrays list, IVFRQEncodeScratch& scratch) {
    const quant::rabitq::RaBitQuantizer& q = *encoding.quantizer;
    const size_t d = q.dimension;
    const size_t code_bytes = q.code_bytes();
    // Reserving once for the whole group keeps the per-row appends below from reallocating.
    list.ids.reserve(list.ids.size() + group.size());
    list.codes.reserve(list.codes.size() + group.size() * code_bytes);
    list.factors.reserve(list.factors.size() + group.size());
    for (size_t j : group) {
        // Both bounds are checked before reading: j must index ids, and row j's d values, ending
        // at (j + 1) * d, must lie inside rows.
        check_index(j, ids.size());
        check_len((j + 1) * d, rows.size());
        const float* row = rows.data() + j * d;
        // The residual is formed in the unrotated d-value space, because the centroid is stored
        // unrotated; the rotation then widens it to D' values.
        for (size_t k = 0; k < d; ++k) scratch.residual[k] = row[k] - encoding.centroid[k];
        encoding.rotation->rotate(scratch.residual, scratch.rotated, scratch.rotation);
        // The code bytes land in scratch.codes and are copied out below, so the scratch can be
        // reused for the next row.
        quant::rabitq::RQVectorFactors factors = q.encode_with_scratch(scratch.rotated, encoding.rotated_centroid,
                                                                       encoding.metric, scratch.codes, scratch.encode);
        // The norm is taken on the row as passed in, which under cosine is the normalised row; a
        // zero input stays all zero after normalising.
        if (encoding.metric == kMetricCosine &&
            !(kernels::distance::fvec_norm_l2sqr(std::span<const float>(row, d)) > 0.0f)) {
            factors.bin_add += 0.5f;
            factors.ex_add += 0.5f;
        }
        // The three arrays grow in step: row i of the list owns ids[i], codes[i * code_bytes, (i +
        // 1) * code_bytes) and factors[i].
        list.ids.push_back(ids[j]);
        list.codes.insert(list.codes.end(), scratch.codes.begin(), scratch.codes.begin() + code_bytes);
        list.factors.push_back(factors);
    }
}

// ---- IVFRQIndex ---------------------------------------------------------------------

IVFRQIndex::IVFRQIndex(size_t d, size_t padded, size_t nlist, size_t bits, uint32_t metric, uint64_t seed,
                       uint32_t rounds)
    : list_ids_(nlist),
      list_codes_(nlist),
      list_factors_(nlist),
      rotation_(d, seed, rounds),
      quantizer_{d, padded, bits, padded / 8},
      d_(d),
      padded_(padded),
      nlist_(nlist),
      bits_(bits),
      seed_(seed),
      metric_(metric),
      rounds_(rounds) {}

// The quantizer is built here only to learn the padded dimension for (d, bits).
IVFRQIndex IVFRQIndex::with_options(size_t d, size_t nlist, size_t bits, uint32_t metric, uint64_t seed,
                                    uint32_t rounds) {
    const quant::rabitq::RaBitQuantizer q = quant::rabitq::RaBitQuantizer::create(d, bits);
    return IVFRQIndex(d, q.padded_dimension, nlist, bits, metric, seed, rounds);
}

// The constructor builds the rotation and nlist empty lists; the moved parts then replace the
// arrays without any size check, and centroid_norms_ stays empty.
IVFRQIndex IVFRQIndex::from_parts(Parts parts) {
    IVFRQIndex index(parts.dimension, parts.padded_dimension, parts.nlist, parts.bits, parts.metric, parts.seed,
                     parts.rounds);
    index.centroids_ = std::move(parts.centroids);
    index.rotated_centroids_ = std::move(parts.rotated_centroids);
    index.list_ids_ = std::move(parts.list_ids);
    index.list_codes_ = std::move(parts.list_codes);
    index.list_factors_ = std::move(parts.list_factors);
    return index;
}

// Every list is scanned, so a single row in any list blocks the change.
void IVFRQIndex::set_approximate_coarse_assignment(bool approximate) {
    for (const std::vector<int64_t>& ids : list_ids_) {
        if (!ids.empty()) panic("cannot change coarse assignment after vectors have been added");
    }
    coarse_.set_approximate(approximate);
}

void IVFRQIndex::train_with_config(std::span<const float> data, size_t n, const cluster::kmeans::KMeansConfig& config) {
    StageClock clock(build_timing_enabled());
    std::vector<float> normalised;
    std::span<const float> rows = data;
    // Normalising goes into a local copy that rows points at; the caller's data is left as it was.
    if (metric_ == kMetricCosine) {
        normalised = kernels::distance::preprocess_vectors(data, n, d_, metric_);
        rows = normalised;
    }
    clock.end("train.preprocess");
    centroids_ = cluster::kmeans::kmeans_train(config, rows, n, d_, nlist_);
    clock.end("train.kmeans");
    centroid_norms_.assign(nlist_, 0.0f);
    for (size_t i = 0; i < nlist_; ++i) {
        // Norm i is the squared L2 norm of centroid row i, the d values starting at i * d.
        centroid_norms_[i] = kernels::distance::fvec_norm_l2sqr(std::span<const float>(centroids_).subspan(i * d_, d_));
    }
    clock.end("train.centroid_norms");
    rebuild_rotated_centroids();
    clock.end("train.rotate_centroids");
    // add calls coarse_.prepare on the current centroids before it assigns any row.
    coarse_.reset();
    clock.end("train.assign_graph");
    clock.total("train.total");
}

void IVFRQIndex::rebuild_rotated_centroids() {
    // Each list owns padded_ values starting at i * padded_; the rotation fills them from the
    // list's d centroid values.
    rotated_centroids_.assign(nlist_ * padded_, 0.0f);
    std::vector<float> scratch(padded_);
    const std::span<const float> centroids(centroids_);
    const std::span<float> rotated(rotated_centroids_);
    for (size_t i = 0; i < nlist_; ++i) {
        rotation_.rotate(centroids.subspan(i * d_, d_), rotated.subspan(i * padded_, padded_), scratch);
    }
}

void IVFRQIndex::add(std::span<const float> vectors, std::span<const int64_t> ids, size_t n) {
    // The product n * d is checked for overflow before it is compared with vectors.size().
    const std::optional<uint64_t> values = checked_mul(n, d_);
    if (!values) panic("{} shape overflows usize", "vector");
    check_len(*values, vectors.size());
    check_len(n, ids.size());
    // Returning here comes before the training asserts and the StageClock, so an empty add on an
    // untrained index neither fails nor logs.
    if (n == 0) return;
    assert_eq(centroids_.size(), nlist_ * d_, "IVF-RQ index must be trained before vectors are added");
    assert_eq(rotated_centroids_.size(), nlist_ * padded_, "IVF-RQ rotated centroids must match the centroids");

    StageClock clock(build_timing_enabled());
    coarse_.prepare(centroids_, nlist_, d_);
    clock.end("add.assign_graph");
    std::vector<float> normalised;
    // Only the first n * d values are used, even when vectors holds more.
    std::span<const float> rows = vectors.first(static_cast<size_t>(*values));
    if (metric_ == kMetricCosine) {
        normalised = kernels::distance::preprocess_vectors(vectors, n, d_, metric_);
        rows = normalised;
    }
    clock.end("add.preprocess");
    const std::vector<size_t> labels = coarse_.assign(rows, n, centroids_, nlist_, d_);
    check_len(n, labels.size());
    clock.end("add.assign");
    std::vector<std::vector<size_t>> groups(nlist_);
    // Positions are pushed in ascending j, so each list receives its new rows in input order after
    // its earlier rows.
    for (size_t j = 0; j < n; ++j) {
        check_index(labels[j], nlist_);
        groups[labels[j]].push_back(j);
    }
    clock.end("add.group");

    const std::span<const float> centroids(centroids_);
    const std::span<const float> rotated(rotated_centroids_);
    auto encode_lists = [&](size_t lo, size_t hi, IVFRQEncodeScratch& scratch) {
        for (size_t l = lo; l < hi; ++l) {
            // Each list l encodes against its own centroid slice and rotated slice, and appends
            // only to its own three arrays.
            const ListEncoding encoding{centroids.subspan(l * d_, d_), rotated.subspan(l * padded_, padded_), metric_,
                                        &quantizer_, &rotation_};
            append_encoded_rows(rows, ids, groups[l], encoding, {list_ids_[l], list_codes_[l], list_factors_[l]},
                                scratch);
        }
    };
    // With n = 1000 the lists are encoded on the caller's thread; with n = 1001 and nlist >= 2
    // they are encoded on the pool.
    if (n <= kSequentialAddRows || nlist_ < 2) {
        IVFRQEncodeScratch scratch(d_, padded_, quantizer_.code_bytes());
        encode_lists(0, nlist_, scratch);
    } else {
        // Lists are disjoint: each task appends to its own lists only, and
        // keeps one scratch for all lists it processes.
        base::pool::parallel_for(0, nlist_, 1, [&](size_t lo, size_t hi) {
            // A task's scratch lives only for its own range of lists, so no buffers are shared
            // between tasks.
            IVFRQEncodeScratch scratch(d_, padded_, quantizer_.code_bytes());
            encode_lists(lo, hi, scratch);
        });
    }
    clock.end("add.encode");
    clock.total("add.total");
}

uint64_t IVFRQIndex::vector_count() const noexcept {
    uint64_t total = 0;
    // saturating_add makes the count stop at the largest value instead of wrapping.
    for (const std::vector<int64_t>& ids : list_ids_) total = saturating_add(total, ids.size());
    return total;
}

}  // namespace tavren::ivf::rq
