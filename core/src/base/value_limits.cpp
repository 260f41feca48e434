// Why the limits keep every f32 distance finite.
//
// Notation: d the dimension, e = ceil(log2 d) (so d <= 2^e < 2d), S = 2^54,
// V = 2^(54 - e) the l2 and inner-product row limit, T = 2^(56 - floor(e/2))
// the stored limit, E(v) the sum of squares of a vector. f32's largest value
// is just under 2^128 = 2^20 S^2.
//
// 1. A query (or a row) within V has E <= d V^2 <= 2^(108 - e) <= S^2. After
//    a stored rotation whose rows have norm at most 2, each component is at
//    most 2 sqrt(E) (Cauchy-Schwarz), so E <= 4 d 2^(108 - e) <= 4 S^2. Every
//    query a kernel sees therefore has E <= 4 S^2 (root <= 2 S).
// 2. Any d stored values within T (a centroid, a raw vector, one codeword
//    per sub-quantizer whatever the codes pick) have E <= d T^2 <= 2^113 =
//    32 S^2 (root < 5.7 S). Per-component limits bound such sums of d squares
//    only because T shrinks like 1 / sqrt(d); that is why V shrinks like 1 / d:
//    T must still hold rotated values, which reach sqrt(d) V.
// 3. Then |x.y| <= sqrt(E(x) E(y)) and E(x - y) <= (sqrt E(x) + sqrt E(y))^2
//    bound every term, and a partial sum never exceeds the sum of its terms'
//    magnitudes. In units of S^2 the largest intermediates are:
//    - exact distances of rows, their batched form |q|^2 + |x|^2 - 2 q.x
//      (the matrix product keeps the dot product's terms), probe distances,
//      DiskANN rerank (f32, f16) and PQ tables: (2 + 5.7)^2 < 60;
//    - residuals q - c (E < 60, root < 7.7 S); PQ tables of residuals or
//      rows summed over the sub-quantizers for any codes: (7.7 + 5.7)^2 < 180;
//      the precomputed-table form (coarse term, 2 c.w + |w|^2, -2 q.w):
//      60 + 64 + 32 + 23 < 180; the 4-bit fast scan's m x smallest entry and
//      its dequantised sums stay below the largest exact sums;
//    - IVF-SQ decoding (c + min) + code x (max - min) / 255 is at most 4 T a
//      component (E <= 16 x 32), so |q - x|^2 and its expansions stay below
//      (2 + 22.63)^2 < 607;
//    - RaBitQ: the rotation is orthogonal (rebuilt from the seed, not read),
//      so the rotated residual q' keeps |q'| < 7.7 S and the sum of its
//      |components| is below sqrt(D') 7.7 S (D' the padded dimension, 64 up to
//      d = 64, below 2d beyond). A centred code is at most 127.5, and
//      4 T sqrt(D') <= 128 S (T <= 4 S where D' = 64; T sqrt(2d) <= 8 S
//      beyond), so a rescaled inner product is below 128 x 127.5 x 7.7 < 2^17;
//      with the additive factor (2^14), the query term (< 60) and error x
//      |q'| (32 x 7.7) every estimate and lower bound stays below 2^17.2.
//      FastScan's corrections (rescale x 2^(B-1) x the table error) are of
//      the same order up to D' = 2^24; an infinite one only makes a row a
//      candidate that is then scored exactly.
//    Rounding: an f32 sum of N terms lies within a factor (1 + 2^-24)^N of the
//    sum of magnitudes, below 1.3 for N <= 2^22 (every dimension an index can
//    have in practice), so the largest partial sum stays below 2^126.
// 4. Cosine rows and queries are normalised before anything else reads them
//    (fvec_normalize, preprocess_vectors). Within 2^(62 - ceil(e/2)) their
//    squared norm is at most 2^124 (times the rounding above), so it is
//    finite, its root at most 2^62.2 and its reciprocal a normal number: the
//    result is the vector's direction, never the zero vector an infinite norm
//    would give. After that every value is at most 1, within V and T.
// 5. What the writer stores from rows within V stays within the stored
//    limits, with a factor 2 to spare for rounding: centroids are means of
//    rows (<= V), residuals are at most 2 V, rows and centroids rotated by an
//    orthogonal matrix keep their norm (<= sqrt(d) V, residuals 2 sqrt(d) V),
//    and T >= 4 sqrt(d) V. RaBitQ's factors of a residual r (|r| <= 2 sqrt(d) V,
//    codes of the signs of r, so r.x >= |r|_1 / 2 and the scale l = |r|^2 / r.x
//    <= 2 |r|): |rescale| <= 2 l <= 8 sqrt(d) V <= 2 T; |add| <= |r|^2 + 2 l
//    |c| |x| < 2^13 S^2; the error |r| tan(angle of r and x) <= sqrt(D') |r|
//    <= 16 S.
#include "base/value_limits.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>

#include "base/error.hpp"
#include "base/metric.hpp"

namespace tavren::base::value_limits {

namespace {

constexpr int kScaleExponent = 54;  // S = 2^54; stored_limit_bits holds 2^(S's exponent + 2 - e/2)

// 2^exponent as a float (exponent within the normal range).
float power_of_two(int exponent) noexcept { return std::ldexp(1.0f, exponent); }

}  // namespace

ValueLimits for_index(uint64_t dimension, uint32_t metric) noexcept {
    const int e = dimension_exponent(dimension);
    ValueLimits l;
    l.vector = metric == kMetricL2 || metric == kMetricInnerProduct ? power_of_two(kScaleExponent - e)
                                                                    : power_of_two(62 - (e + 1) / 2);
    l.stored = std::bit_cast<float>(stored_limit_bits(dimension));
    l.rotation_row_norm = 2.0f;
    l.rabitq_add = power_of_two(2 * kScaleExponent + 14);
    l.rabitq_rescale = 4.0f * l.stored;
    l.rabitq_error = power_of_two(kScaleExponent + 5);
    return l;
}

std::optional<size_t> first_out_of_range(std::span<const float> values, float limit) noexcept {
    // The magnitude's bits compared as signed integers (both below 2^31):
    // ordered like the magnitudes, with infinities and NaNs above every
    // finite limit.
    const auto bound = static_cast<int32_t>(std::bit_cast<uint32_t>(limit) & 0x7FFFFFFFu);
    constexpr size_t kBlock = 256;
    for (size_t start = 0; start < values.size(); start += kBlock) {
        const size_t end = std::min(values.size(), start + kBlock);
        int32_t bad = 0;
        for (size_t i = start; i < end; ++i) {
            const auto magnitude = static_cast<int32_t>(std::bit_cast<uint32_t>(values[i]) & 0x7FFFFFFFu);
            bad |= magnitude > bound ? 1 : 0;
        }
        if (bad == 0) continue;
        for (size_t i = start; i < end; ++i) {
            if (static_cast<int32_t>(std::bit_cast<uint32_t>(values[i]) & 0x7FFFFFFFu) > bound) return i;
        }
    }
    return std::nullopt;
}

std::string value_text(float value) {
    if (value != value) return "NaN";
    if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
    return fmt::format("{}", value);
}

std::string limit_text(float limit) {
    int exponent = 0;
    if (std::isfinite(limit) && std::frexp(limit, &exponent) == 0.5f) return fmt::format("2^{}", exponent - 1);
    return value_text(limit);
}

std::string value_beside_limit(float value, float limit) {
    if (!std::isfinite(value) || !(std::fabs(limit) >= 1e6f)) return value_text(value);
    // Without a precision, to_chars gives the shortest round-trip digits.
    char text[32];
    const std::to_chars_result end =
        std::to_chars(std::begin(text), std::end(text), value, std::chars_format::scientific);
    return std::string(text, end.ptr);
}

std::string limit_with_value(float limit) {
    const std::string number = value_beside_limit(limit, limit);
    int exponent = 0;
    if (std::isfinite(limit) && std::frexp(limit, &exponent) == 0.5f) {
        return fmt::format("2^{} = {}", exponent - 1, number);
    }
    return number;
}

std::string vector_refusal(float value, float limit, uint64_t dimension, uint64_t vector, uint64_t component) {
    // The cosine limit bounds the sum of squares that normalising computes;
    // every other limit bounds the distances of the raw values.
    const bool cosine = limit == for_index(dimension, kMetricCosine).vector;
    return fmt::format("{} (vector {}, component {}, magnitude limit {}, beyond which {} can overflow); {}",
                       value_beside_limit(value, limit), vector, component, limit_with_value(limit),
                       cosine ? "computing its f32 norm" : "f32 distances",
                       cosine ? "scale this vector down, which leaves its cosine distances unchanged"
                              : "scale all rows and queries down by one common factor, which keeps their ranking");
}

std::string stored_refusal(float value, float limit, std::string_view place) {
    return fmt::format(
        "{} ({}{}magnitude limit {}, beyond which f32 distances can overflow); rebuild the index with this version "
        "from rows it accepts",
        value_beside_limit(value, limit), place, place.empty() ? "" : ", ", limit_with_value(limit));
}

void stored_out_of_range(std::string_view what, uint64_t offset, float value, float limit) {
    invalid_data("{} holds out-of-range value at offset {}: {}", what, offset, stored_refusal(value, limit));
}

void check_stored(std::span<const float> values, float limit, std::string_view what) {
    if (const std::optional<size_t> at = first_out_of_range(values, limit)) {
        stored_out_of_range(what, *at, values[*at], limit);
    }
}

}  // namespace tavren::base::value_limits
