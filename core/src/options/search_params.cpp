/*
 * Checks per-call search parameters and caller-supplied vectors, and turns the width choice into
 * an IVF nprobe or a DiskANN l_search. validate covers the fields that hold for either index. Each
 * resolve function refuses the width code or expansion factor that belongs to the other index
 * kind, then clamps its result: nprobe to nlist, and l_search to at least top_k. The query and
 * vector checks test the count, overflow and length first, then pass every value to
 * validate_finite_values, which reports non-finite values ahead of out-of-range ones.
 */
#include "options/search_params.hpp"

#include <algorithm>
#include <bit>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/value_limits.hpp"
#include "options/autotune.hpp"
#include "options/index_config.hpp"

namespace tavren::options::search_params {

namespace {

// This is the floor of the uncalibrated automatic l_search: top_k 30 gives max(100, 60) = 100, and
// top_k 80 gives 160.
constexpr uint64_t kMinAutomaticLSearch = 100;

// NaN, inf and -inf, spelled as the host's messages show them.
std::string_view non_finite_text(float value) noexcept {
    // Only NaN compares unequal to itself; any other value reaching here is an infinity, signed by
    // its comparison with zero.
    if (value != value) return "NaN";
    return value < 0.0f ? "-inf" : "inf";
}

// Both resolve switches end here for a width code outside 0 to 2.
[[noreturn]] void invalid_width_type(uint32_t width_type) {
    invalid_input("invalid search width type: {}", width_type);
}

}  // namespace

void VectorSearchParams::validate() const {
    index_config::validate_positive(top_k, "top_k");
    // The factor is refused with explicit widths of either kind, because only the automatic IVF
    // path passes it on.
    if (max_initial_filter_expansion_factor) {
        index_config::validate_positive(*max_initial_filter_expansion_factor,
                                        "maximum initial filter expansion factor");
        if (width_type != kWidthAutomatic) {
            invalid_input("maximum initial filter expansion factor requires automatic IVF search");
        }
    }
    index_config::validate_positive(ivfpq_table_reuse_max_bytes, "IVF-PQ batch table reuse max bytes");
}

uint64_t VectorSearchParams::resolve_ivf_nprobe(uint64_t nlist, uint64_t vector_count,
                                                std::optional<uint64_t> filter_row_count) const {
    switch (width_type) {
        case kWidthAutomatic:
            return autotune::infer_ivf_nprobe_with_filter_expansion_cap(nlist, vector_count, top_k, filter_row_count,
                                                                        max_initial_filter_expansion_factor);
        case kWidthIvfNprobe:
            if (width == 0) invalid_input("nprobe must be greater than 0");
            // An nprobe above the list count is cut to it, so width 64 with nlist 32 probes 32.
            return std::min(width, nlist);
        case kWidthDiskAnnLSearch: invalid_input("DiskANN l_search cannot be used with an IVF index");
    }
    invalid_width_type(width_type);
}

uint64_t VectorSearchParams::resolve_diskann_l_search_with(std::optional<uint64_t> calibrated_l_search) const {
    // This refusal comes before the width type is read, so even an automatic DiskANN search fails
    // when a factor is set.
    if (max_initial_filter_expansion_factor) {
        invalid_input("maximum initial filter expansion factor is only valid for IVF indexes");
    }
    switch (width_type) {
        case kWidthAutomatic: {
            index_config::validate_positive(top_k, "top_k");
            // A calibrated size replaces the floor entirely but is still raised to top_k, so
            // calibrated 50 with top_k 80 gives 80. saturating_mul keeps 2 x top_k from wrapping.
            const uint64_t base =
                calibrated_l_search.value_or(std::max(kMinAutomaticLSearch, saturating_mul(top_k, 2)));
            return std::max(base, top_k);
        }
        case kWidthIvfNprobe: invalid_input("IVF nprobe cannot be used with a DiskANN index");
        case kWidthDiskAnnLSearch:
            if (width == 0) invalid_input("l_search must be greater than 0");
            // An explicit size below top_k is raised to it, so width 10 with top_k 20 searches 20.
            return std::max(width, top_k);
    }
    invalid_width_type(width_type);
}

void validate_finite_values(std::span<const float> values, uint64_t count, std::string_view name, float limit,
                            uint64_t dimension) {
    check_len(count, values.size());
    // Only this prefix is scanned; values past count are ignored.
    const std::span<const float> checked = values.first(static_cast<size_t>(count));
    const std::optional<size_t> first = base::value_limits::first_out_of_range(checked, limit);
    if (!first) return;
    // Every non-finite value is beyond the limit: the first one lies at or
    // after the first value beyond it, and is reported before any finite one.
    const std::optional<size_t> non_finite = base::value_limits::first_out_of_range(checked.subspan(*first), kF32Max);
    // Searching from *first with f32's largest as the limit finds only non-finite values, and the
    // offset it returns is relative to *first.
    if (non_finite) {
        const size_t i = *first + *non_finite;
        invalid_input("{} contains non-finite value at offset {}: {}", name, i, non_finite_text(values[i]));
    }
    // A dimension of 0 is read as 1 so the vector/component split never divides by zero. With d =
    // 4, offset 9 is vector 2, component 1.
    const uint64_t d = dimension == 0 ? 1 : dimension;
    invalid_input("{} contains out-of-range value at offset {}: {}", name, *first,
                  base::value_limits::vector_refusal(values[*first], limit, d, *first / d, *first % d));
}

void validate_query(std::span<const float> query, uint64_t dimension, float limit) {
    // The length is checked before the values, so a query of the wrong size never reaches the
    // value scan.
    if (query.size() != dimension) {
        invalid_input("query length {} does not match index dimension {}", query.size(), dimension);
    }
    validate_finite_values(query, query.size(), "query", limit, dimension);
}

void validate_queries(std::span<const float> queries, uint64_t nq, uint64_t dimension, float limit) {
    index_config::validate_positive(nq, "query count");
    // checked_mul yields nothing on overflow, and that is refused before the length comparison.
    auto expected = checked_mul(nq, dimension);
    if (!expected) invalid_input("nq * dimension overflows usize");
    if (queries.size() != *expected) {
        invalid_input("queries length {} does not match nq * dimension {}", queries.size(), *expected);
    }
    validate_finite_values(queries, queries.size(), "queries", limit, dimension);
}

void validate_vectors(std::span<const float> values, uint64_t count, uint64_t dimension, std::string_view name,
                      float limit) {
    // Zero rows are refused first, so an empty span with count 0 does not pass.
    index_config::validate_positive(count, "vector count");
    auto expected = checked_mul(count, dimension);
    if (!expected) invalid_input("vector count * dimension overflows usize");
    if (values.size() != *expected) {
        invalid_input("{} length {} does not match vector count * dimension {}", name, values.size(), *expected);
    }
    validate_finite_values(values, values.size(), name, limit, dimension);
}

}  // namespace tavren::options::search_params
