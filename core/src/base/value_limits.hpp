// The magnitudes within which every f32 distance of every index family stays
// finite: one derivation, from the dimension and the metric, used by the
// writer's and the searches' input checks and by every reader's file checks.
//
// A value whose magnitude exceeds its limit is refused where it enters: a
// row by the writer, a query by the search, a stored value by the reader
// that loads it. Values within the limits keep every intermediate of every
// kernel finite (the argument is in value_limits.cpp), so a search either
// refuses its inputs or returns distances its formula can give; no kernel
// checks for overflow itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavren::base::value_limits {

struct ValueLimits {
    // A component of a row added to a writer (training rows included) or
    // of a query: 2^(54 - e) under l2 and inner product, where e =
    // ceil(log2 d); 2^(62 - ceil(e / 2)) under cosine, whose rows and queries
    // are normalised before anything else reads them.
    float vector = 0.0f;
    // A component of a vector stored in a file, whatever the metric: rows,
    // centroids, codebooks (of residuals or after a rotation), scalar
    // quantizer bounds, DiskANN raw vectors: 2^(56 - floor(e / 2)), at
    // least 4 sqrt(d) times the l2 row limit.
    float stored = 0.0f;
    // The Euclidean norm of a row of a stored rotation (an orthogonal one
    // has rows of norm 1).
    float rotation_row_norm = 0.0f;
    // RaBitQ per-row factors: the additive terms, the rescale factors and
    // the error factor.
    float rabitq_add = 0.0f;
    float rabitq_rescale = 0.0f;
    float rabitq_error = 0.0f;
};

// e = ceil(log2 d), the exponent every limit is derived from.
constexpr int dimension_exponent(uint64_t dimension) noexcept {
    return dimension <= 1 ? 0 : static_cast<int>(std::bit_width(dimension - 1));
}

// The bits of the stored limit (ValueLimits::stored) as an f32, in integer
// arithmetic alone: for checks made once per stored record.
constexpr uint32_t stored_limit_bits(uint64_t dimension) noexcept {
    return static_cast<uint32_t>(127 + 56 - dimension_exponent(dimension) / 2) << 23;
}

// The limits of an index of `dimension` (at least 1) values per vector under
// `metric` (a MetricType code; any code above 1 is treated as cosine, as the
// distance kernels do).
ValueLimits for_index(uint64_t dimension, uint32_t metric) noexcept;

// The position of the first value whose magnitude exceeds `limit` (a finite,
// non-negative limit): an infinity or a NaN always does. Whole blocks
// without an early exit, so the compiler vectorises the common case.
std::optional<size_t> first_out_of_range(std::span<const float> values, float limit) noexcept;

// "NaN", "inf", "-inf" as the messages print them; other values in fmt's
// shortest form.
std::string value_text(float value);

// A limit as the rotation-norm message prints it: "2^e" for a power of two,
// else fmt's shortest form.
std::string limit_text(float limit);

// The out-of-range refusals print a value and its limit so that a reader can
// compare them: both in the shortest digits that read back as the same f32
// (so a value above the limit never prints as the limit), in scientific
// notation when the limit is 1e6 or more (every index's limits are);
// non-finite values as value_text prints them.
std::string value_beside_limit(float value, float limit);
// "2^e = {limit}" for a power of two, else the limit alone, the number in
// value_beside_limit's form.
std::string limit_with_value(float limit);

// A row's or query's refusal from the value on: "{value} (vector {vector},
// component {component}, magnitude limit {limit_with_value}, beyond which
// f32 distances can overflow); scale all rows and queries down by one common
// factor, which keeps their ranking" (under l2 and inner product every
// distance scales by the factor's square). The metric is read from the
// limit: the cosine row limit of `dimension` (for_index) bounds the norm
// normalising computes instead ("beyond which computing its f32 norm can
// overflow); scale this vector down, which leaves its cosine distances
// unchanged").
std::string vector_refusal(float value, float limit, uint64_t dimension, uint64_t vector, uint64_t component);

// A stored value's refusal from the value on: "{value} ({place}, magnitude
// limit {limit_with_value}, beyond which f32 distances can overflow); rebuild
// the index with this version from rows it accepts" (no place: "{value}
// (magnitude limit ..."). This version's writer stores nothing beyond the
// limits from the rows it accepts, so such a value comes from a file written
// before the limits (from rows beyond today's row limit) or a damaged one.
std::string stored_refusal(float value, float limit, std::string_view place = {});

// InvalidData "{what} holds out-of-range value at offset {offset}: " then
// stored_refusal.
[[noreturn]] void stored_out_of_range(std::string_view what, uint64_t offset, float value, float limit);

// Refuses (stored_out_of_range) the first value of a file section beyond
// `limit`; `what` names the section ("IVFPQ centroids").
void check_stored(std::span<const float> values, float limit, std::string_view what);

}  // namespace tavren::base::value_limits
