#include "diskann/index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pages.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"
#include "diskann/code_fit.hpp"
#include "kernels/distance.hpp"

namespace tavren::diskann::index {

namespace {

template <class... Args>
[[noreturn]] void invalid(fmt::format_string<Args...> f, Args&&... args) {
    fail(ErrorKind::InvalidInput, f, std::forward<Args>(args)...);
}

std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

uint64_t pool_size() { return std::max<uint64_t>(base::pool::current_num_threads(), 1); }

using Clock = std::chrono::steady_clock;

// The build's one line about its code when training widened it: the m
// stored and why.
std::string code_choice_line(const DiskAnnIndex& index, CodeChoice choice) {
    const size_t first = index.trained_code(0).m();
    const size_t widest = index.pq().m();
    const size_t stored = index.trained_code(choice.code).m();
    const uint64_t budget = index.config().memory_budget_bytes;
    switch (choice.reason) {
        case CodeChoiceReason::Only:
        case CodeChoiceReason::Widest:
            return fmt::format(
                "DiskANN PQ code widened from m {} to m {}: the narrower codes could not rank the training "
                "sample's nearest neighbours",
                first, stored);
        case CodeChoiceReason::WidestThatFits:
            return fmt::format(
                "DiskANN PQ code widened from m {} to m {}, not to m {}: that build would not fit "
                "diskann.memory-budget-bytes {} in one piece",
                first, stored, widest, budget);
        case CodeChoiceReason::NoWiderFits:
            return fmt::format(
                "DiskANN PQ code kept at m {}, not widened to m {}: no wider code's build fits "
                "diskann.memory-budget-bytes {} in one piece",
                first, widest, budget);
        case CodeChoiceReason::FirstDoesNotFit:
            return fmt::format(
                "DiskANN PQ code kept at m {}, not widened to m {}: even its build does not fit "
                "diskann.memory-budget-bytes {} in one piece",
                first, widest, budget);
    }
    return {};
}

}  // namespace

std::span<const float> PreparedDiskAnn::vector(const DiskAnnIndex& index, uint64_t k) const {
    check_index(k, permutation.order.size());
    const size_t d = index.dimension();
    return std::span<const float>(index.vectors()).subspan(size_t{permutation.order[k]} * d, d);
}

std::span<const uint8_t> PreparedDiskAnn::pq_code(const DiskAnnIndex& /*index*/, uint64_t k) const {
    check_index(k, permutation.order.size());
    TD_ASSERT(pq != nullptr, "prepared DiskANN build has no stored code");
    const size_t cb = pq->code_size();
    return std::span<const uint8_t>(pq_codes).subspan(size_t{permutation.order[k]} * cb, cb);
}

DiskAnnIndex::DiskAnnIndex(size_t dimension, uint32_t metric, size_t pq_m, size_t pq_bits,
                           const options::diskann_limits::DiskAnnBuildConfig& config)
    : pq_(quant::pq::ProductQuantizer::with_nbits_balanced(dimension, pq_m, pq_bits)),
      config_(config),
      dimension_(dimension),
      metric_(metric),
      pq_bits_(pq_bits),
      named_{.preset = false, .alpha = true, .build_list = true, .preset_alpha = config.alpha, .encoding = true},
      configured_alpha_(config.alpha),
      configured_build_list_(config.build_search_list_size),
      configured_encoding_(config.raw_vector_encoding),
      configured_layout_(config.storage_layout) {}

void DiskAnnIndex::train_with_config(std::span<const float> data, uint64_t rows,
                                     const cluster::kmeans::KMeansConfig& kmeans) {
    if (rows == 0) invalid("DiskANN training vector count must be greater than zero");
    const auto expected = mul(rows, dimension_);
    if (!expected) invalid("DiskANN training data length overflows usize");
    if (data.size() != *expected) {
        invalid("DiskANN training data length {} does not match n * dimension {}", data.size(), *expected);
    }
    const options::diskann_limits::PqTrainingPlan plan = options::diskann_limits::pq_training_plan_with_sample_buffers(
        dimension_, pq_.m(), pq_.ksub(), rows, config_.memory_budget_bytes, metric_ == kMetricCosine ? 2 : 1);
    const uint64_t s = plan.sample_rows;
    const size_t d = dimension_;

    std::vector<float> sample;
    std::span<const float> train = data;
    if (s < rows) {
        // Reservoir sample: rows 0..s-1, then row i replaces a uniform slot j <= i when j < s.
        sample.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(s * d));
        auto rng = base::rng::StdRng::seed_from_u64(config_.seed);
        for (uint64_t i = s; i < rows; ++i) {
            const uint64_t j = rng.gen_range_inclusive(0, i);
            if (j < s) std::copy_n(data.data() + i * d, d, sample.data() + j * d);
        }
        train = sample;
    }
    std::vector<float> normalized;
    if (metric_ == kMetricCosine) {
        normalized = kernels::distance::preprocess_vectors(train, s, d, metric_);
        train = normalized;
    }
    narrower_.clear();
    graph_rule_ = GraphRule::AsConfigured;
    raw_rule_ = RawRule::AsConfigured;
    config_.alpha = configured_alpha_;
    config_.build_search_list_size = configured_build_list_;
    config_.raw_vector_encoding = configured_encoding_;
    config_.storage_layout = configured_layout_;
    pq_.train_hot_start_with_parallelism(train, s, kmeans, false, plan.workers);
    const bool f16 = config_.raw_vector_encoding == options::diskann_limits::RawVectorEncoding::F16;
    if (!pq_m_from_data_ && !f16) return;
    // The graph is built over normalised rows under cosine: the l2 geometry.
    const uint32_t fit_metric = metric_ == kMetricCosine ? kMetricL2 : metric_;
    const code_fit::SampleNeighbours neighbours = code_fit::sample_neighbours(train, s, d, fit_metric);
    if (f16) choose_raw_encoding(train, neighbours, fit_metric);
    if (!pq_m_from_data_) return;
    const size_t first_m = pq_.m();
    double first_noise = 0.0;  // the first code's noise to gap
    while (pq_.m() < d) {
        const double noise = code_fit::code_noise_to_neighbour_gap(pq_, train, neighbours, fit_metric);
        if (pq_.m() == first_m) first_noise = noise;
        if (!(noise > kCodeFitMaxNoiseToGap)) break;  // a NaN stops too
        const size_t m = std::min<size_t>(2 * pq_.m(), d);
        // More chunks of fewer dimensions lower the training peak: the plan
        // that fitted the first code fits this one.
        const options::diskann_limits::PqTrainingPlan wider_plan =
            options::diskann_limits::pq_training_plan_with_sample_buffers(
                d, m, pq_.ksub(), s, config_.memory_budget_bytes, metric_ == kMetricCosine ? 2 : 1);
        quant::pq::ProductQuantizer wider = quant::pq::ProductQuantizer::with_nbits_balanced(d, m, pq_bits_);
        wider.train_hot_start_with_parallelism(train, s, kmeans, false, wider_plan.workers);
        // Every narrower code is kept: the build stores the widest whose
        // build fits the budget (choose_code), and a PQ-guided graph build
        // follows the first or the second (guide_code).
        narrower_.push_back(std::move(pq_));
        pq_ = std::move(wider);
    }
    if (pq_.m() == first_m) return;  // the graph is built as configured
    // Rows dense enough to need a wider code, whose nearest neighbours are
    // all nearly equally near (isotropic clusters in many dimensions): an
    // alpha above their distance spread prunes none of them, so each list
    // fills with near-equidistant cluster mates and loses the edges between
    // clusters, which the search needs most as the rows grow. Such a graph
    // is pruned with a smaller alpha, and its build searches a longer list
    // to find the neighbours that the stricter prune keeps. Only for squared
    // L2 distances, whose ratios the alpha compares. The rows are judged
    // against the preset's alpha, so that a caller's alpha replaces only
    // the alpha.
    if (fit_metric == kMetricL2 && code_fit::neighbour_distance_spread(neighbours) < named_.preset_alpha) {
        graph_rule_ = GraphRule::EquidistantNeighbours;
        if (named_.alpha_open()) config_.alpha = std::min(configured_alpha_, kEquidistantNeighboursAlpha);
        if (named_.build_list_open()) {
            config_.build_search_list_size = std::max(configured_build_list_, kEquidistantNeighboursBuildList);
        }
    } else if (first_noise > kGuideMaxNoiseToGap &&
               config_.build_distance == options::diskann_limits::BuildDistance::ProductQuantized) {
        // A first code far from ranking near neighbours misguides the graph
        // build: its searches collect the wrong candidates, and the prune
        // keeps too few of the right edges. The first widening ranks them
        // well enough for those searches, so it guides whatever the list:
        // the guide is part of the code, which a preset does not name.
        // Where the caller left the list open it drops to the degree, the
        // shortest the build takes, which pays for the guide's longer sums.
        // A first code nearer the mark guides as well as the wider one. Only
        // for a PQ-guided build: a full-precision one has no guide to mend.
        graph_rule_ = GraphRule::SecondCodeGuides;
        if (named_.build_list_open()) config_.build_search_list_size = config_.max_degree;
    }
}

void DiskAnnIndex::choose_raw_encoding(std::span<const float> sample, const code_fit::SampleNeighbours& neighbours,
                                       uint32_t fit_metric) {
    // f16 keeps 11 significant bits of each value: its error grows with the
    // values, not with the distances between rows, so rows far from the
    // origin against their spread lose the order of their neighbours to it,
    // and the exact rerank then ranks by rounding.
    f16_overflow_ = !code_fit::fits_f16(sample);
    f16_noise_ = f16_overflow_ ? std::numeric_limits<double>::infinity()
                               : code_fit::f16_noise_to_neighbour_gap(sample, dimension_, neighbours, fit_metric);
    if (!(f16_noise_ > kF16MaxNoiseToGap)) return;  // a NaN keeps f16 too
    using options::diskann_limits::RawVectorEncoding;
    using options::diskann_limits::StorageLayout;
    // Rows stored beside their adjacency must still fit one page as f32.
    const bool fits_page =
        dimension_ * options::diskann_limits::raw_bytes_per_value(RawVectorEncoding::F32) + 4 * config_.max_degree <=
        options::diskann_limits::kPageBytes;
    const bool layout_blocks = config_.storage_layout == StorageLayout::Interleaved && !fits_page && named_.layout;
    if (!named_.encoding_open() || layout_blocks) {
        raw_rule_ = RawRule::F16Costs;
        return;
    }
    raw_rule_ = RawRule::F32ForNeighbours;
    config_.raw_vector_encoding = RawVectorEncoding::F32;
    if (config_.storage_layout == StorageLayout::Interleaved && !fits_page) {
        config_.storage_layout = StorageLayout::Compact;
    }
}

std::string DiskAnnIndex::raw_encoding_line() const {
    const std::string cost = f16_overflow_
                                 ? std::string("the training sample holds values beyond the finite f16 range")
                                 : fmt::format(
                                       "f16 rounding reorders the training sample's nearest neighbours (its error is "
                                       "{:.3g} of the gap between a row's nearest and tenth neighbour)",
                                       f16_noise_);
    if (raw_rule_ == RawRule::F32ForNeighbours) {
        return fmt::format(
            "DiskANN raw vectors stored as f32, not f16: {}; give diskann.raw-vector-encoding=f16 to "
            "store f16",
            cost);
    }
    std::vector<std::string_view> keys;
    if (named_.encoding) keys.push_back("diskann.raw-vector-encoding");
    if (named_.preset) keys.push_back("diskann.build-preset");
    if (named_.byte_budget) keys.push_back("max-bytes-per-vector");
    if (named_.layout) keys.push_back("diskann.storage-layout");
    return fmt::format(
        "DiskANN raw vectors kept as f16, named by {}: {}, so the exact rerank loses recall on this "
        "data; diskann.raw-vector-encoding=f32 keeps the neighbours",
        fmt::join(keys, " and "), cost);
}

void DiskAnnIndex::add(std::span<const float> vectors, std::span<const int64_t> ids) {
    const size_t k = ids.size();
    const size_t values = k * dimension_;
    check_len(values, vectors.size());
    // Room for both first, so that a failed allocation leaves the index as
    // it was; growth at least doubles, so many small adds stay linear.
    if (row_ids_.size() + k > row_ids_.capacity()) {
        row_ids_.reserve(std::max(row_ids_.size() + k, 2 * row_ids_.capacity()));
    }
    if (vectors_.size() + values > vectors_.capacity()) {
        vectors_.reserve(std::max(vectors_.size() + values, 2 * vectors_.capacity()));
        // Before the copy below first writes them: large pages where granted.
        base::pages::advise_large_pages_past_size(vectors_);
    }
    row_ids_.insert(row_ids_.end(), ids.begin(), ids.end());
    const size_t at = vectors_.size();
    vectors_.resize(at + values);  // within the reserve: no allocation, no fill
    // The rows are copied (and under cosine normalised, each on its own) on
    // the pool, so their fresh pages are faulted in by every thread instead
    // of one: for a large add this copy is most of the time before training.
    float* to = vectors_.data() + at;
    const float* from = vectors.data();
    const size_t d = dimension_;
    const bool cosine = metric_ == kMetricCosine && d > 0;
    base::pool::parallel_for_rows(k, d, [&](size_t lo, size_t hi) {
        std::copy(from + lo * d, from + hi * d, to + lo * d);
        if (cosine) {
            for (size_t i = lo; i < hi; ++i) kernels::distance::fvec_normalize({to + i * d, d});
        }
    });
}

namespace {

// The smallest magnitude that rounds (to nearest, ties to even) to the f16
// infinity: halfway between the largest finite f16, 65504, and 65536.
constexpr float kF16RoundsToInfinity = 65520.0f;

// Whether every value's magnitude is below `limit` (false for a NaN or an
// infinity): one branch-free pass the compiler vectorises, so checking the
// rows before a write stays small beside the write. Magnitudes are compared
// as their bits, which order non-negative floats (NaNs above the infinity)
// and, as signed integers, have a lane compare in the baseline instruction
// set; the compiler leaves a float compare loop with a flag scalar.
bool all_below_in_magnitude(std::span<const float> values, float limit) noexcept {
    const auto bound = static_cast<int32_t>(std::bit_cast<uint32_t>(limit) & 0x7FFFFFFFu);
    int32_t bad = 0;
    for (const float v : values) {
        const auto magnitude = static_cast<int32_t>(std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu);
        bad |= magnitude >= bound ? 1 : 0;
    }
    return bad == 0;
}

}  // namespace

void DiskAnnIndex::validate_for_write() const {
    options::diskann_limits::validate_diskann_format_configuration(dimension_, pq_.m(), pq_bits_, config_);
    options::diskann_limits::validate_diskann_training_budget(dimension_, metric_, pq_.m(), pq_bits_,
                                                              config_.memory_budget_bytes);
    const uint64_t n = row_ids_.size();
    if (n < 1 || n > std::numeric_limits<uint32_t>::max()) {
        invalid("DiskANN vector count must be between 1 and u32::MAX");
    }
    const auto values = mul(n, dimension_);
    if (!values) invalid("DiskANN vector shape overflows usize");
    if (vectors_.size() != *values) {
        invalid("DiskANN vector length {} does not match {} row IDs * dimension {}", vectors_.size(), n, dimension_);
    }
    const bool f16 = config_.raw_vector_encoding == options::diskann_limits::RawVectorEncoding::F16;
    if (!all_below_in_magnitude(vectors_, f16 ? kF16RoundsToInfinity : std::numeric_limits<float>::infinity())) {
        // Something is wrong: name the first offending value, non-finite ones first.
        for (size_t i = 0; i < vectors_.size(); ++i) {
            if (!std::isfinite(vectors_[i])) invalid("DiskANN vector data contains a non-finite value at offset {}", i);
        }
        if (f16) {
            for (size_t i = 0; i < vectors_.size(); ++i) {
                // 0x7C00 is the f16 infinity: the value rounds to 65520 or more in magnitude.
                if ((kernels::distance::f32_to_f16_bits(vectors_[i]) & 0x7FFF) == 0x7C00) {
                    invalid("DiskANN vector data at offset {} is outside the finite f16 range", i);
                }
            }
        }
    }
    const std::optional<uint64_t> code_count = checked_code_count(pq_bits_);
    if (!code_count) invalid("DiskANN PQ centroid count overflows usize");
    const uint64_t ksub = *code_count;
    const auto codebook = mul(dimension_, ksub);
    if (!codebook) invalid("DiskANN PQ codebook shape overflows usize");
    if (pq_.d() != dimension_ || pq_.ksub() != ksub || pq_.centroids().size() != *codebook || !pq_.has_valid_layout()) {
        invalid("DiskANN PQ codebook shape is invalid");
    }
    const auto c = pq_.centroids();
    for (size_t i = 0; i < c.size(); ++i) {
        if (!std::isfinite(c[i])) invalid("DiskANN PQ codebook contains a non-finite value at offset {}", i);
    }
    for (const quant::pq::ProductQuantizer& code : narrower_) {
        // Trained on the same sample as the stored code, so it can only fail
        // where that one would.
        if (code.d() != dimension_ || code.ksub() != ksub || !code.has_valid_layout() || !code.centroids_finite()) {
            invalid("DiskANN PQ codebook shape is invalid");
        }
    }
}

std::string DiskAnnIndex::named_values_line() const {
    // What a named value kept, what the data would have taken, and the keys
    // that named it.
    struct Kept {
        std::string kept;
        std::string data;
    };
    std::vector<Kept> kept;
    std::vector<std::string_view> keys;
    const auto named_by = [&](bool given, std::string_view key) {
        const auto add = [&](std::string_view k) {
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        };
        if (given) add(key);
        if (named_.preset) add("diskann.build-preset");
    };
    std::string reason;
    if (graph_rule_ == GraphRule::EquidistantNeighbours) {
        reason = "rows whose nearest neighbours are nearly equally near";
        if (!named_.alpha_open() && configured_alpha_ > kEquidistantNeighboursAlpha) {
            kept.push_back(
                {fmt::format("alpha {}", configured_alpha_), fmt::format("alpha {}", kEquidistantNeighboursAlpha)});
            named_by(named_.alpha, "diskann.alpha");
        }
        if (!named_.build_list_open() && configured_build_list_ < kEquidistantNeighboursBuildList) {
            kept.push_back({fmt::format("build list {}", configured_build_list_),
                            fmt::format("build list {}", kEquidistantNeighboursBuildList)});
            named_by(named_.build_list, "diskann.build-search-list-size");
        }
    } else if (graph_rule_ == GraphRule::SecondCodeGuides) {
        reason = fmt::format("a graph guided by the m {} code", trained_code(1).m());
        if (!named_.build_list_open() && configured_build_list_ != config_.max_degree) {
            kept.push_back({fmt::format("build list {}", configured_build_list_),
                            fmt::format("build list {} (the degree)", config_.max_degree)});
            named_by(named_.build_list, "diskann.build-search-list-size");
        }
    }
    if (kept.empty()) return {};
    const auto join = [&](auto field) {
        std::string out;
        for (const Kept& k : kept) out += (out.empty() ? "" : " and ") + k.*field;
        return out;
    };
    return fmt::format("DiskANN graph keeps {} where {} would take {}; leave {} open to get {}", join(&Kept::kept),
                       reason, join(&Kept::data), fmt::join(keys, " and "), kept.size() == 1 ? "it" : "them");
}

const quant::pq::ProductQuantizer& DiskAnnIndex::trained_code(size_t i) const {
    check_index(i, trained_code_count());
    return i < narrower_.size() ? narrower_[i] : pq_;
}

options::diskann_limits::DiskAnnBuildConfig DiskAnnIndex::config_for_code(size_t i) const {
    check_index(i, trained_code_count());
    options::diskann_limits::DiskAnnBuildConfig config = config_;
    if (i == 0) {
        config.alpha = configured_alpha_;
        config.build_search_list_size = configured_build_list_;
    }
    return config;
}

size_t DiskAnnIndex::guide_code(size_t i) const {
    check_index(i, trained_code_count());
    return graph_rule_ == GraphRule::SecondCodeGuides && i > 0 ? 1 : 0;
}

uint64_t DiskAnnIndex::estimate_for_code(size_t i, const options::diskann_limits::DiskAnnBuildConfig& config,
                                         uint64_t pool_threads) const {
    const quant::pq::ProductQuantizer& code = trained_code(i);
    options::diskann_limits::BuildMemoryInputs in;
    in.vector_count = row_ids_.size();
    in.stored_values = vectors_.size();
    in.code_bytes_per_vector = code.code_size();
    in.codebook_values = code.centroids().size();
    in.m = code.m();
    const size_t g = guide_code(i);
    if (g != i && config.build_distance == options::diskann_limits::BuildDistance::ProductQuantized) {
        // A narrower code guides the graph build beside the stored one.
        const quant::pq::ProductQuantizer& guide = trained_code(g);
        in.guide_code_bytes_per_vector = guide.code_size();
        in.guide_codebook_values = guide.centroids().size();
        in.guide_m = guide.m();
    }
    in.ksub = code.ksub();
    in.config = config;
    in.workers = std::max<uint64_t>(pool_threads, 1);
    return options::diskann_limits::estimate_build_memory_bytes(in);
}

uint64_t DiskAnnIndex::estimate_build_memory_bytes_for_code(size_t i, uint64_t pool_threads) const {
    return estimate_for_code(i, config_for_code(i), pool_threads);
}

CodeChoice DiskAnnIndex::choose_code(uint64_t pool_threads) const {
    const size_t count = trained_code_count();
    if (count == 1) return {0, CodeChoiceReason::Only};
    const uint64_t budget = config_.memory_budget_bytes;
    // The first code's estimate fails as the build without widening would.
    if (estimate_build_memory_bytes_for_code(0, pool_threads) > budget) return {0, CodeChoiceReason::FirstDoesNotFit};
    for (size_t i = count - 1; i > 0; --i) {
        uint64_t estimate = 0;
        try {
            estimate = estimate_build_memory_bytes_for_code(i, pool_threads);
        } catch (const Error&) {
            continue;  // not representable: more than any budget
        }
        if (estimate <= budget) {
            return {i, i == count - 1 ? CodeChoiceReason::Widest : CodeChoiceReason::WidestThatFits};
        }
    }
    return {0, CodeChoiceReason::NoWiderFits};
}

uint64_t DiskAnnIndex::estimate_build_memory_bytes(uint64_t pool_threads) const {
    return estimate_build_memory_bytes_for_code(choose_code(pool_threads).code, pool_threads);
}

GraphBuildPlan DiskAnnIndex::plan_graph_build(uint64_t pool_threads) const {
    return plan_for_code(choose_code(pool_threads), pool_threads);
}

std::optional<uint64_t> DiskAnnIndex::sharded_graph_estimate(uint64_t shards, uint64_t pool_threads) const {
    return sharded_estimate_for_code(choose_code(pool_threads).code, shards, pool_threads);
}

GraphBuildPlan DiskAnnIndex::plan_for_code(CodeChoice choice, uint64_t pool_threads) const {
    const options::diskann_limits::DiskAnnBuildConfig config = config_for_code(choice.code);
    const uint64_t budget = config.memory_budget_bytes;
    const uint64_t n = row_ids_.size();
    GraphBuildPlan plan;
    plan.code = choice;
    plan.estimate = estimate_for_code(choice.code, config, pool_threads);
    if (plan.estimate <= budget) return plan;

    const auto vam = graph::build_settings::estimate_vamana_memory_bytes(
        n, config.max_degree, config.build_search_list_size, std::max<uint64_t>(pool_threads, 1));
    if (!vam) invalid("DiskANN Vamana memory estimate overflows usize");
    const uint64_t one_piece = std::max(vam->parallel_peak, vam->finish_peak);
    if (plan.estimate < one_piece) invalid("DiskANN fixed memory estimate underflows");
    const uint64_t fixed = plan.estimate - one_piece;
    if (n >= 4) {
        const uint64_t last = std::min<uint64_t>(n / 2, 64);
        for (uint64_t s = 2; s <= last; ++s) {
            const auto sharded = sharded_estimate_for_code(choice.code, s, pool_threads);
            uint64_t total = 0;
            if (sharded && !__builtin_add_overflow(fixed, *sharded, &total) && total <= budget) {
                plan.shard_count = s;
                if (config.build_distance == options::diskann_limits::BuildDistance::FullPrecision) {
                    // Sequential shard builds use one thread each: build
                    // several at once when what the plan leaves of the
                    // budget holds their copies and working memory.
                    const auto each = graph::build_settings::estimate_concurrent_shard_bytes(
                        n, dimension_, std::min<uint64_t>(config.max_degree, n - 1), config.build_search_list_size, s);
                    if (each && *each > 0) {
                        plan.concurrent_shards =
                            std::min<uint64_t>(1 + (budget - total) / *each, std::max<uint64_t>(pool_threads, 1));
                    }
                }
                return plan;
            }
        }
    }
    invalid("DiskANN estimated build memory {} exceeds memory budget {}; overlapping sharded build also cannot fit",
            plan.estimate, budget);
}

std::optional<uint64_t> DiskAnnIndex::sharded_estimate_for_code(size_t code, uint64_t shards,
                                                                uint64_t pool_threads) const {
    const options::diskann_limits::DiskAnnBuildConfig config = config_for_code(code);
    const uint64_t n = row_ids_.size();
    if (n == 0) return std::nullopt;
    const uint64_t r = std::min<uint64_t>(config.max_degree, n - 1);
    const bool pq_guided = config.build_distance == options::diskann_limits::BuildDistance::ProductQuantized;
    // A PQ-guided build follows its guide code, whichever code is stored.
    const size_t guide_code_bytes = trained_code(guide_code(code)).code_size();
    const auto sharded = graph::build_settings::estimate_sharded_vamana_memory_bytes(n, dimension_, r, shards,
                                                                                     pq_guided ? guide_code_bytes : 0);
    if (!sharded || !pq_guided) return sharded;
    // PQ-guided shards are built by the parallel build, whose per-worker
    // scratch the sharded estimate does not hold: without it a plan that
    // "fits" can exceed the budget (or fail the shard's own budget check)
    // on a wide pool.
    const auto workers = graph::build_settings::estimate_pq_shard_worker_bytes(
        n, r, config.build_search_list_size, shards, std::max<uint64_t>(pool_threads, 1));
    uint64_t total = 0;
    if (!workers || __builtin_add_overflow(*sharded, *workers, &total)) return std::nullopt;
    return total;
}

LocalityPermutation locality_order(const graph::vamana::CompactAdjacency& adjacency, uint32_t entry) {
    const size_t n = adjacency.node_count();
    LocalityPermutation p;
    std::vector<uint8_t> visited(n, 0);
    p.order.reserve(n);
    if (entry < n) {
        std::deque<uint32_t> queue;
        visited[entry] = 1;
        queue.push_back(entry);
        while (!queue.empty()) {
            const uint32_t node = queue.front();
            queue.pop_front();
            p.order.push_back(node);
            for (const uint32_t c : adjacency[node]) {
                if (c < n && !visited[c]) {
                    visited[c] = 1;
                    queue.push_back(c);
                }
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (!visited[i]) p.order.push_back(static_cast<uint32_t>(i));
    }
    p.inverse.assign(n, 0);
    for (size_t k = 0; k < n; ++k) p.inverse[p.order[k]] = static_cast<uint32_t>(k);
    return p;
}

PreparedDiskAnn DiskAnnIndex::prepare_build() const {
    validate_for_write();
    const GraphBuildPlan plan = plan_graph_build(pool_size());
    if (raw_rule_ != RawRule::AsConfigured && !(raw_rule_ == RawRule::F16Costs && f16_overflow_)) {
        // A costly f16 with values beyond its range fails the write instead.
        base::logging::emit_log(3, raw_encoding_line());
    }
    if (trained_code_count() > 1) base::logging::emit_log(3, code_choice_line(*this, plan.code));
    if (plan.code.code > 0) {
        const std::string named = named_values_line();
        if (!named.empty()) base::logging::emit_log(3, named);
    }
    const uint64_t n = row_ids_.size();
    const quant::pq::ProductQuantizer& stored = trained_code(plan.code.code);

    PreparedDiskAnn out;
    out.pq = &stored;
    out.config = config_for_code(plan.code.code);
    out.shard_count = plan.shard_count;
    const options::diskann_limits::DiskAnnBuildConfig& config = out.config;
    const bool pq_guided = config.build_distance == options::diskann_limits::BuildDistance::ProductQuantized;
    auto t0 = Clock::now();
    out.pq_codes.assign(n * stored.code_size(), 0);
    stored.encode_batch(vectors_, n, out.pq_codes);
    // A PQ-guided build follows its guide code (guide_code), encoded apart
    // when it is not the stored one.
    LineAlignedVector<uint8_t> guide_codes;
    const size_t g = guide_code(plan.code.code);
    const bool separate_guide = pq_guided && plan.code.code != g;
    const quant::pq::ProductQuantizer& guide = trained_code(g);
    if (separate_guide) {
        guide_codes.assign(n * guide.code_size(), 0);
        guide.encode_batch(vectors_, n, guide_codes);
    }
    const std::span<const uint8_t> guide_span =
        separate_guide ? std::span<const uint8_t>(guide_codes) : std::span<const uint8_t>(out.pq_codes);
    out.timings.pq_encoding = Clock::now() - t0;

    // Cosine rows are stored normalised, so their graph is an l2 graph, whose
    // builds keep zero rows apart (they have no direction).
    const uint32_t graph_metric = metric_ == kMetricCosine ? kMetricL2 : metric_;
    graph::build_settings::VamanaBuildConfig graph_config = config;
    graph_config.zero_rows_apart = metric_ == kMetricCosine;
    graph::vamana::BuiltGraph built;
    if (plan.shard_count > 1) {
        built = graph::vamana::VamanaGraph::build_sharded_with_optional_pq(
            vectors_, pq_guided ? &guide : nullptr, pq_guided ? guide_span : std::span<const uint8_t>(), n, dimension_,
            graph_metric, graph_config, plan.shard_count, plan.concurrent_shards);
    } else if (pq_guided) {
        built = graph::vamana::VamanaGraph::build_with_pq_stats(vectors_, guide, guide_span, n, dimension_,
                                                                graph_metric, graph_config);
    } else {
        built = graph::vamana::VamanaGraph::build_with_search_distance(
            vectors_, n, dimension_, graph_metric, graph_config,
            graph::vamana::FullPrecisionSearch{vectors_, dimension_, graph_metric});
    }
    out.timings.graph = built.timings;
    out.graph = std::move(built.graph);

    t0 = Clock::now();
    out.permutation = locality_order(out.graph.adjacency(), out.graph.entry());
    out.graph.adjacency().permute_and_map_neighbors(out.permutation.inverse);
    if (out.graph.entry() < n) out.graph.set_entry(out.permutation.inverse[out.graph.entry()]);
    out.timings.locality = Clock::now() - t0;
    return out;
}

}  // namespace tavren::diskann::index
