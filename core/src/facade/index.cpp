/*
 * Turns a validated index configuration into an IVF or DiskANN index held in a variant, trains it
 * on a sample and writes it out. A VectorIndexTrainer is created first and receives training rows
 * through add_training_vectors_mut, which keeps a bounded uniform sample. finish then consumes it,
 * trains the index and returns a VectorIndexWriter. The writer validates and adds vectors, then
 * serializes the index. Every call reaches the index through std::visit and the per-type overloads
 * in the anonymous namespace.
 */
#include "facade/index.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pages.hpp"
#include "base/pool.hpp"
#include "base/value_limits.hpp"
#include "diskann/writer.hpp"
#include "ivf/flat/writer.hpp"
#include "ivf/pq/writer.hpp"
#include "ivf/rq/writer.hpp"
#include "ivf/sq/writer.hpp"
#include "kernels/distance.hpp"
#include "options/autotune.hpp"
#include "options/diskann_limits.hpp"
#include "options/search_params.hpp"

namespace tavren::facade::index {

namespace {

constexpr uint64_t kDefaultPointsPerCentroid = cluster::kmeans::kDefaultMaxPointsPerCentroid;
// Rows the DiskANN trainer asks its PQ training plan for.
constexpr uint64_t kDiskAnnRequestedSampleRows = 50000;

// ---- the per-type operations of the closed set ----------------------------
// One overload per alternative of VectorIndexWriter::Index.

size_t index_dimension(const ivf::flat::IVFFlatIndex& index) noexcept { return index.dimension(); }

options::index_config::IndexType index_kind(const ivf::flat::IVFFlatIndex&) noexcept {
    return options::index_config::IndexType::IvfFlat;
}

// IVF-Flat, like IVF-SQ and IVF-RQ, trains only the coarse quantizer, so the PQ settings are
// ignored.
void train_index(ivf::flat::IVFFlatIndex& index, std::span<const float> sample, size_t rows,
                 const cluster::kmeans::KMeansConfig& coarse, const cluster::kmeans::KMeansConfig& /*pq*/) {
    index.train_with_config(sample, rows, coarse);
}

void add_to_index(ivf::flat::IVFFlatIndex& index, std::span<const int64_t> ids, std::span<const float> data, size_t n) {
    index.add(data, ids, n);
}

void write_index(const ivf::flat::IVFFlatIndex& index, base::io::SeekWrite& out) {
    ivf::flat::write_ivfflat_index(index, out);
}

size_t index_dimension(const ivf::sq::IVFSQIndex& index) noexcept { return index.dimension(); }

options::index_config::IndexType index_kind(const ivf::sq::IVFSQIndex&) noexcept {
    return options::index_config::IndexType::IvfSq;
}

void train_index(ivf::sq::IVFSQIndex& index, std::span<const float> sample, size_t rows,
                 const cluster::kmeans::KMeansConfig& coarse, const cluster::kmeans::KMeansConfig& /*pq*/) {
    index.train_with_config(sample, rows, coarse);
}

void add_to_index(ivf::sq::IVFSQIndex& index, std::span<const int64_t> ids, std::span<const float> data, size_t n) {
    index.add(data, ids, n);
}

void write_index(const ivf::sq::IVFSQIndex& index, base::io::SeekWrite& out) { ivf::sq::write_ivfsq_index(index, out); }

size_t index_dimension(const ivf::pq::IVFPQIndex& index) noexcept { return index.dimension(); }

options::index_config::IndexType index_kind(const ivf::pq::IVFPQIndex&) noexcept {
    return options::index_config::IndexType::IvfPq;
}

// IVF-PQ is the only kind here that takes both k-means settings.
void train_index(ivf::pq::IVFPQIndex& index, std::span<const float> sample, size_t rows,
                 const cluster::kmeans::KMeansConfig& coarse, const cluster::kmeans::KMeansConfig& pq) {
    index.train_with_config(sample, rows, coarse, pq);
}

void add_to_index(ivf::pq::IVFPQIndex& index, std::span<const int64_t> ids, std::span<const float> data, size_t n) {
    index.add(data, ids, n);
}

void write_index(const ivf::pq::IVFPQIndex& index, base::io::SeekWrite& out) { ivf::pq::write_ivfpq_index(index, out); }

size_t index_dimension(const ivf::rq::IVFRQIndex& index) noexcept { return index.dimension(); }

options::index_config::IndexType index_kind(const ivf::rq::IVFRQIndex&) noexcept {
    return options::index_config::IndexType::IvfRq;
}

void train_index(ivf::rq::IVFRQIndex& index, std::span<const float> sample, size_t rows,
                 const cluster::kmeans::KMeansConfig& coarse, const cluster::kmeans::KMeansConfig& /*pq*/) {
    index.train_with_config(sample, rows, coarse);
}

void add_to_index(ivf::rq::IVFRQIndex& index, std::span<const int64_t> ids, std::span<const float> data, size_t n) {
    index.add(data, ids, n);
}

void write_index(const ivf::rq::IVFRQIndex& index, base::io::SeekWrite& out) { ivf::rq::write_ivfrq_index(index, out); }

size_t index_dimension(const diskann::index::DiskAnnIndex& index) noexcept { return index.dimension(); }

options::index_config::IndexType index_kind(const diskann::index::DiskAnnIndex&) noexcept {
    return options::index_config::IndexType::DiskAnn;
}

// DiskANN trains with the PQ settings alone; the coarse settings are ignored.
void train_index(diskann::index::DiskAnnIndex& index, std::span<const float> sample, size_t rows,
                 const cluster::kmeans::KMeansConfig& /*coarse*/, const cluster::kmeans::KMeansConfig& pq) {
    index.train_with_config(sample, rows, pq);
}

void add_to_index(diskann::index::DiskAnnIndex& index, std::span<const int64_t> ids, std::span<const float> data,
                  size_t n) {
    // DiskANN's add takes no row count, so the data is cut to exactly n rows of the index
    // dimension.
    index.add(data.first(n * index.dimension()), ids);
}

// The build statistics stay inside the library: the host learns success or the error.
void write_index(const diskann::index::DiskAnnIndex& index, base::io::SeekWrite& out) {
    (void)diskann::writer::write_diskann_index_with_stats(index, out);
}

// The empty index of a validated configuration.
VectorIndexWriter::Index create_index(const options::index_config::VectorIndexConfig& config) {
    // Each alternative builds an empty index from the settings its config carries. The generic
    // lambda catches configurations with no case here and reports the type by name.
    return std::visit(
        options::index_config::Overloaded{
            [](const options::index_config::IvfFlatConfig& c) -> VectorIndexWriter::Index {
                ivf::flat::IVFFlatIndex index(c.dimension, c.nlist, c.metric);
                index.set_approximate_coarse_assignment(c.approximate_coarse_assignment);
                return index;
            },
            [](const options::index_config::IvfSqConfig& c) -> VectorIndexWriter::Index {
                ivf::sq::IVFSQIndex index(c.dimension, c.nlist, c.metric);
                index.set_approximate_coarse_assignment(c.approximate_coarse_assignment);
                return index;
            },
            [](const options::index_config::IvfPqConfig& c) -> VectorIndexWriter::Index {
                // The facade's indexes carry 8-bit codes.
                ivf::pq::IVFPQIndex index =
                    ivf::pq::IVFPQIndex::with_nbits(c.dimension, c.nlist, c.m, 8, c.metric, c.use_opq);
                index.set_approximate_coarse_assignment(c.approximate_coarse_assignment);
                index.set_pq_encoding(c.canonical_pq_encoding ? ivf::pq::IvfPqEncoding::Canonical
                                                              : ivf::pq::IvfPqEncoding::Auto);
                return index;
            },
            [](const options::index_config::IvfRqConfig& c) -> VectorIndexWriter::Index {
                // The seed and round count are the library defaults, not values from the config.
                ivf::rq::IVFRQIndex index = ivf::rq::IVFRQIndex::with_options(
                    c.dimension, c.nlist, c.bits, c.metric, quant::rabitq::kDefaultSeed, quant::rabitq::kDefaultRounds);
                index.set_approximate_coarse_assignment(c.approximate_coarse_assignment);
                return index;
            },
            [](const options::index_config::DiskAnnConfig& c) -> VectorIndexWriter::Index {
                diskann::index::DiskAnnIndex index(c.dimension, c.metric, c.m, c.pq_bits, c.diskann);
                index.set_pq_m_from_data(c.pq_m_from_data);
                index.set_named_values(c.named);
                return index;
            },
            [&](const auto&) -> VectorIndexWriter::Index {
                invalid_input("index type {} is not available in this build", index_type_name(config.index_type()));
            },
        },
        config.value);
}

// The sample capacity and the sample seed of a configuration.
std::pair<uint64_t, uint64_t> sample_plan(const options::index_config::VectorIndexConfig& config,
                                          const options::index_config::ResolvedIndexConfig& resolved) {
    // Returns how many sample rows the trainer keeps and the seed of its sampling generator. For
    // DiskANN, the row count comes from the PQ training plan, given the dimension, PQ settings,
    // the requested 50000 rows and the build's memory budget. Cosine passes two sample buffers to
    // that plan; other metrics pass one.
    if (config.index_type() == options::index_config::IndexType::DiskAnn) {
        const options::diskann_limits::DiskAnnBuildConfig build =
            resolved.diskann.value_or(options::diskann_limits::DiskAnnBuildConfig{});
        // Absent pq_bits or pq_m fall back to zero before reaching the plan.
        const uint64_t bits = resolved.pq_bits.value_or(0);
        const uint64_t ksub = saturating_code_count(bits);
        const uint64_t buffers = resolved.metric == kMetricCosine ? 2 : 1;
        const options::diskann_limits::PqTrainingPlan plan =
            options::diskann_limits::pq_training_plan_with_sample_buffers(resolved.dimension, resolved.pq_m.value_or(0),
                                                                          ksub, kDiskAnnRequestedSampleRows,
                                                                          build.memory_budget_bytes, buffers);
        return {plan.sample_rows, build.seed};
    }
    // IVF kinds take the autotuned training count for nlist and a fixed seed.
    return {options::autotune::default_training_vector_count(resolved.nlist), kIvfSampleSeed};
}

}  // namespace

std::string_view index_type_name(options::index_config::IndexType type) noexcept {
    switch (type) {
        case options::index_config::IndexType::IvfFlat: return "ivf_flat";
        case options::index_config::IndexType::IvfSq: return "ivf_sq";
        case options::index_config::IndexType::IvfPq: return "ivf_pq";
        case options::index_config::IndexType::IvfRq: return "ivf_rq";
        case options::index_config::IndexType::DiskAnn: return "diskann";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

// ---- VectorIndexWriter --------------------------------------------------------

size_t VectorIndexWriter::dimension() const noexcept {
    // Each query picks the overload for whichever index the variant holds.
    return std::visit([](const auto& index) { return index_dimension(index); }, index_);
}

options::index_config::IndexType VectorIndexWriter::index_type() const noexcept {
    return std::visit([](const auto& index) { return index_kind(index); }, index_);
}

uint32_t VectorIndexWriter::metric() const noexcept {
    return std::visit([](const auto& index) { return index.metric(); }, index_);
}

// The bound on vector values that validate_vectors enforces depends on both the dimension and the
// metric.
float VectorIndexWriter::row_limit() const noexcept {
    return base::value_limits::for_index(dimension(), metric()).vector;
}

// Both the data check and the ids-count check run before the index is touched.
void VectorIndexWriter::add_vectors(std::span<const int64_t> ids, std::span<const float> data, size_t n) {
    options::search_params::validate_vectors(data, n, dimension(), "vector data", row_limit());
    if (ids.size() != n) invalid_input("ids length {} does not match vector count {}", ids.size(), n);
    std::visit([&](auto& index) { add_to_index(index, ids, data, n); }, index_);
}

void VectorIndexWriter::write(base::io::SeekWrite& out) const {
    std::visit([&](const auto& index) { write_index(index, out); }, index_);
}

// ---- VectorIndexTrainer -------------------------------------------------------

VectorIndexTrainer VectorIndexTrainer::create(const options::index_config::VectorIndexConfig& config) {
    const options::index_config::ResolvedIndexConfig resolved = config.resolved();
    // Coarse k-means runs 25 iterations, once, with the library's default seed and no balance
    // term. The PQ settings copy these and differ only in the points-per-centroid cap.
    cluster::kmeans::KMeansConfig coarse;
    coarse.max_iter = 25;
    coarse.nredo = 1;
    coarse.max_points_per_centroid = resolved.max_points_per_centroid.value_or(kDefaultPointsPerCentroid);
    coarse.seed = cluster::kmeans::kDefaultSeed;
    coarse.balance = 0.0f;
    cluster::kmeans::KMeansConfig pq = coarse;
    pq.max_points_per_centroid = resolved.pq_max_points_per_centroid.value_or(kDefaultPointsPerCentroid);

    // The sample plan is worked out from the resolved config; validate_config then runs before any
    // index is built.
    const auto [capacity, seed] = sample_plan(config, resolved);
    options::index_config::validate_config(config);
    VectorIndexWriter index(create_index(config));
    // The sampling generator is seeded from the plan, so the same rows added in the same order
    // give the same sample.
    return VectorIndexTrainer(base::rng::StdRng::seed_from_u64(seed), coarse, pq, capacity, std::move(index));
}

// Keeps a uniform reservoir sample of at most capacity_ rows. Rows fill free slots in order until
// capacity_ is reached; after that, the row at overall position p draws j from [0, p] and replaces
// slot j only when j < capacity_. Example: with capacity 3, 2 rows seen and 3 added, one row fills
// slot 2, then positions 3 and 4 draw from [0, 3] and [0, 4].
void VectorIndexTrainer::add_training_vectors_mut(std::span<const float> data, size_t n) {
    const size_t d = dimension();
    options::search_params::validate_vectors(data, n, d, "training data", index_.row_limit());
    const std::optional<uint64_t> seen_after = checked_add(seen_, n);
    if (!seen_after) invalid_input("training vector count overflows usize");

    // Room for the rows this call appends, taken before anything changes so
    // that a failed allocation leaves the trainer as it was.
    const uint64_t rows_after = std::min(capacity_, *seen_after);
    if (rows_after > sample_rows_) {
        const size_t needed = sample_.size() + static_cast<size_t>(rows_after - sample_rows_) * d;
        if (needed > sample_.capacity()) {
            const size_t whole = static_cast<size_t>(saturating_mul(capacity_, d));
            // Capacity grows to twice its size or to the whole capacity_ * d sample, whichever is
            // smaller, but never below what this call needs. Replacements later write within
            // existing rows and never grow the vector.
            sample_.reserve(std::max(needed, std::min(sample_.capacity() * 2, whole)));
            // Before the copy below first writes them: large pages where granted.
            base::pages::advise_large_pages_past_size(sample_);
        }
    }

    // Rows that land in free slots are one contiguous run; a large one is
    // copied on the pool, so its fresh pages are faulted in by every thread
    // instead of one (the copy is most of a short training's serial time).
    const size_t direct = seen_ < capacity_ ? static_cast<size_t>(std::min<uint64_t>(n, capacity_ - seen_)) : 0;
    if (direct > 0) {
        const size_t at = sample_.size();
        sample_.resize(at + direct * d);  // within the reserve: no allocation, no fill
        float* to = sample_.data() + at;
        const float* from = data.data();
        base::pool::parallel_for_rows(
            direct, d, [&](size_t lo, size_t hi) { std::copy(from + lo * d, from + hi * d, to + lo * d); });
    }
    // Rows past the free slots each draw a slot, and a draw past the end of the sample discards
    // the row.
    for (size_t i = direct; i < n; ++i) {
        const uint64_t p = seen_ + i;
        const float* row = data.data() + i * d;
        // Position p has p + 1 equally likely choices, so row p is kept with probability capacity_
        // / (p + 1).
        const uint64_t j = rng_.gen_range_inclusive(0, p);
        if (j < capacity_) std::copy(row, row + d, sample_.begin() + static_cast<ptrdiff_t>(j * d));
    }
    seen_ = *seen_after;
    sample_rows_ = std::min(capacity_, seen_);
}

// Consumes the trainer. The sample is moved into a local, so its memory is released when finish
// returns, before the writer adds any vectors.
VectorIndexWriter VectorIndexTrainer::finish() && {
    if (sample_rows_ == 0 || sample_.empty()) invalid_input("no training vectors added");
    DefaultInitVector<float> sample = std::move(sample_);
    const size_t rows = static_cast<size_t>(sample_rows_);
    // Only sample_rows_ rows are passed, which is the filled part of the sample.
    std::visit([&](auto& index) { train_index(index, sample, rows, coarse_kmeans_, pq_kmeans_); }, index_.index());
    return std::move(index_);
}

}  // namespace tavren::facade::index
