/*
 * Rotates, encodes and scans vectors for a bit-plane quantizer. An RQRotation applies a fixed
 * number of seeded rounds, each flipping signs, transforming fixed-size blocks with a Hadamard
 * butterfly and permuting positions. encode_with_scratch turns a rotated residual into a multi-bit
 * code per coordinate, stored as bit planes, and returns correction factors from compute_factors.
 * On the query side, prepare_query_into builds a float table per code byte and, optionally, 8-bit
 * per-group tables; the fastscan_* and byte_table_* helpers add table entries over a block's
 * planes, and refine_lower_bounds turns those sums into lower bounds. Most steps use an AVX2
 * kernel when kernels::cpu::avx2_enabled() and a scalar version in detail otherwise.
 */
#include "quant/rabitq.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "kernels/distance.hpp"
#include "kernels/rabitq_avx2.hpp"

namespace tavren::quant::rabitq {

size_t padded_dimension(size_t d) noexcept {
    // d = 0 is treated as 1, so the padded length is at least one block; a d that is already a
    // multiple of kBlock is returned unchanged.
    const size_t at_least = std::max<size_t>(d, 1);
    return (at_least + kBlock - 1) / kBlock * kBlock;
}

uint64_t SplitMix64::next() noexcept {
    // One SplitMix64 step: the state advances by a fixed increment, and the new state is mixed by
    // xor-shifts and multiplies. The sequence depends only on the seed, so every rotation built
    // from a seed can be rebuilt from it.
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// ---- rotation -------------------------------------------------------------------

namespace detail {

void hadamard_blocks_scalar(float* x, size_t blocks) noexcept {
    for (size_t b = 0; b < blocks; ++b) {
        float* p = x + kBlock * b;
        // In-place butterfly over one block: at each stride h, the pair (a, c) becomes (a + c, a -
        // c), with h doubling until it reaches kBlock. The block length must therefore be a power
        // of two for the pairs to tile it.
        for (size_t h = 1; h < kBlock; h *= 2) {
            for (size_t i = 0; i < kBlock; i += 2 * h) {
                for (size_t j = i; j < i + h; ++j) {
                    const float a = p[j];
                    const float c = p[j + h];
                    p[j] = a + c;
                    p[j + h] = a - c;
                }
            }
        }
        // The butterfly leaves values unscaled, and every block is multiplied by the same fixed
        // factor after it.
        for (size_t j = 0; j < kBlock; ++j) p[j] *= 0.125f;
    }
}

void quantize_scalar(std::span<const float> r, float step, float t, float max_code, uint8_t* codes,
                     float* centred) noexcept {
    for (size_t k = 0; k < r.size(); ++k) {
        // Maps r / step onto the code scale shifted by t. For example, with 2 bits (max_code 3, t
        // 1.5) and r / step = 0.7: round(2.2) = 2, the code is 2 and the centred value is 0.5.
        const float v = std::round(r[k] / step + t);
        // NaN -> 0; otherwise clamped to [0, M].
        const float clamped = v != v ? 0.0f : std::fmin(std::fmax(v, 0.0f), max_code);
        codes[k] = static_cast<uint8_t>(clamped);
        // The centred value is the code's position relative to the middle of the code range, the
        // value the least-squares refit and the factors are computed against.
        centred[k] = clamped - t;
    }
}

float max_abs_scalar(std::span<const float> v) noexcept {
    float m = 0.0f;
    // std::fmax returns the non-NaN operand, so NaN inputs are skipped; an empty span gives 0.
    for (float value : v) m = std::fmax(m, std::fabs(value));
    return m;
}

}  // namespace detail

namespace {

void hadamard_blocks(float* x, size_t blocks) noexcept {
    if (kernels::cpu::avx2_enabled()) {
        kernels::rabitq::hadamard_blocks_avx2(x, blocks);
    } else {
        detail::hadamard_blocks_scalar(x, blocks);
    }
}

float max_abs(std::span<const float> v) noexcept {
    // Spans shorter than eight values always go through the scalar loop.
    if (v.size() >= 8 && kernels::cpu::avx2_enabled()) return kernels::rabitq::max_abs_avx2(v.data(), v.size());
    return detail::max_abs_scalar(v);
}

}  // namespace

RQRotation::RQRotation(size_t dimension, uint64_t seed, uint32_t rounds)
    : dimension_(dimension), padded_(rabitq::padded_dimension(dimension)), seed_(seed), rounds_(rounds) {
    // The dimension, rotated by 17 bits, is mixed into the seed, so one seed gives different
    // streams for different dimensions. The draws come in a fixed order per round (sign bytes,
    // then the shuffle), and reordering them would change every rotation built from a given seed.
    SplitMix64 rng(seed ^ std::rotl(static_cast<uint64_t>(dimension), 17));
    signs_.reserve(rounds);
    perms_.reserve(rounds);
    for (uint32_t r = 0; r < rounds; ++r) {
        // One sign bit per padded coordinate: padded_ / 8 random bytes, with bit k % 8 of byte k /
        // 8 for coordinate k.
        std::vector<uint8_t> signs(padded_ / 8);
        for (uint8_t& byte : signs) byte = static_cast<uint8_t>(rng.next());
        std::vector<size_t> perm(padded_);
        for (size_t l = 0; l < padded_; ++l) perm[l] = l;
        // Fisher–Yates shuffle from the top: position j - 1 swaps with a draw in [0, j), using
        // rng.next() % j.
        for (size_t j = padded_; j >= 2; --j) {
            const uint64_t t = rng.next() % j;
            std::swap(perm[j - 1], perm[static_cast<size_t>(t)]);
        }
        // Where each position's value comes from: applying reads each value
        // once and writes the output in order.
        std::vector<uint32_t> sources(padded_);
        // Inverts the permutation. The value at position l moves to position perm[l], so output
        // position perm[l] reads from l.
        for (size_t l = 0; l < padded_; ++l) sources[perm[l]] = static_cast<uint32_t>(l);
        signs_.push_back(std::move(signs));
        perms_.push_back(std::move(perm));
        sources_.push_back(std::move(sources));
    }
}

void RQRotation::apply_in_place(std::span<float> x, std::span<float> scratch) const {
    const size_t n = x.size();
    TD_ASSERT(scratch.size() == n, "RQ rotation scratch length {} does not match input length {}", scratch.size(), n);
    // Only rounds that have both a sign vector and a permutation are applied.
    const size_t applied = std::min(signs_.size(), perms_.size());
    // Each round permutes from one buffer into the other, so the value is
    // in x again after an even number of rounds.
    float* at = x.data();
    float* other = scratch.data();
    for (size_t r = 0; r < applied; ++r) {
        const std::vector<uint8_t>& signs = signs_[r];
        const std::vector<size_t>& perm = perms_[r];
        // Any length between the permutation's size and the sign bits' count is accepted. The
        // rotation's own padded length meets both bounds.
        TD_ASSERT(n <= signs.size() * 8, "RQ rotation input of {} values exceeds its {} sign bits", n,
                  signs.size() * 8);
        TD_ASSERT(n >= perm.size(), "RQ rotation input of {} values is shorter than its permutation of {}", n,
                  perm.size());
        // The sign bit flipped by an XOR of the sign byte's bit, without a
        // branch: the bits are random, so a branch would be mispredicted half the time.
        if (kernels::cpu::avx2_enabled()) {
            kernels::rabitq::flip_signs_avx2(at, signs.data(), n);
        } else {
            for (size_t k = 0; k < n; ++k) {
                // Bit 31 of a float is its sign, so the XOR negates the value, turns 0 into -0 and
                // leaves a NaN a NaN.
                const uint32_t flip = static_cast<uint32_t>((signs[k / 8] >> (k % 8)) & 1u) << 31;
                at[k] = std::bit_cast<float>(std::bit_cast<uint32_t>(at[k]) ^ flip);
            }
        }
        // Only whole blocks are transformed: n % kBlock trailing values skip the Hadamard step in
        // every round.
        hadamard_blocks(at, n / kBlock);
        // The sources are a permutation of [0, perm.size()), and n is at
        // least that; positions past it (none for the rotation's own
        // length) keep their value.
        const std::vector<uint32_t>& sources = sources_[r];
        for (size_t l = 0; l < sources.size(); ++l) other[l] = at[sources[l]];
        if (n > sources.size()) std::memcpy(other + sources.size(), at + sources.size(), (n - sources.size()) * 4);
        std::swap(at, other);
    }
    // After an odd number of rounds the result sits in scratch and is copied back. With zero
    // rounds x is unchanged.
    if (at != x.data()) std::memcpy(x.data(), at, n * sizeof(float));
}

void RQRotation::rotate(std::span<const float> input, std::span<float> output, std::span<float> scratch) const {
    // output may be longer than input. Its tail is zeroed before rotating, which pads the vector,
    // and scratch must be exactly as long as output for apply_in_place.
    assert_eq(input.size(), dimension_, "RQ rotation input length must equal its dimension");
    check_len(dimension_, output.size());
    std::fill(output.begin(), output.end(), 0.0f);
    std::copy(input.begin(), input.end(), output.begin());
    apply_in_place(output, scratch);
}

// ---- quantizer ------------------------------------------------------------------

FactorTriple compute_factors(std::span<const float> r, std::span<const float> c, std::span<const float> x,
                             uint32_t metric) {
    // The three spans are read only up to the shortest. rr = |r|^2, rx = r.x, cr = c.r and cx =
    // c.x are each summed in index order in float.
    const size_t n = std::min({r.size(), c.size(), x.size()});
    float rr = 0.0f, rx = 0.0f, cr = 0.0f, cx = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        rr += r[i] * r[i];
        rx += r[i] * x[i];
        cr += c[i] * r[i];
        cx += c[i] * x[i];
    }
    FactorTriple f;
    // A zero residual, or a code vector orthogonal to it, has no usable scale. These cases return
    // a zero rescale and an error term built from |r| alone. The comparison is false for NaN, so
    // NaN sums fall through to the general case.
    if (rr <= kEpsilon || std::fabs(rx) <= kEpsilon) {
        const float norm = std::sqrt(rr);
        switch (metric) {
            case 0: f = {rr, 0.0f, 2.0f * norm}; break;
            case 1: f = {-cr, 0.0f, norm}; break;
            default: f = {0.5f * rr, 0.0f, norm}; break;
        }
        return f;
    }
    // l = rr / rx scales x so that its projection onto r equals r, and e = |r - l x| is what that
    // scaled code misses. Example: r = (1, 0) and x = (0.5, 0.5) give rr 1, rx 0.5, l 2, r - l x =
    // (0, -1) and e 1. With metric 0 and c = 0 the factors are add 1, rescale -4 and error 2.
    const float l = rr / rx;
    float ee = 0.0f;
    const size_t m = std::min(r.size(), x.size());
    for (size_t i = 0; i < m; ++i) {
        const float diff = r[i] - x[i] * l;
        ee += diff * diff;
    }
    const float e = std::sqrt(ee);
    switch (metric) {
        // Factors in {add, rescale, error} order, one formula per metric. Metric 0 doubles the l
        // terms and the error. Metric 1 (inner product) subtracts c.r. Every other metric adds
        // half of rr.
        case 0: f = {rr + cx * (l + l), l * -2.0f, e + e}; break;
        case 1: f = {cx * l - cr, -l, e}; break;
        default: f = {cx * l + 0.5f * rr, -l, e}; break;
    }
    return f;
}

RaBitQuantizer RaBitQuantizer::create(size_t dimension, size_t bits) {
    TD_ASSERT(bits >= 1 && bits <= 8, "RQ bits must be in 1..=8");
    const size_t padded = rabitq::padded_dimension(dimension);
    // The last argument is the plane size in bytes: one bit per padded coordinate per plane.
    return RaBitQuantizer{dimension, padded, bits, padded / 8};
}

namespace {

// One coordinate pass with `step`: codes and centred values of every
// coordinate; returns (sum r*x, sum x*x), each summed in index order.
std::pair<float, float> quantize_pass(std::span<const float> r, float step, float t, float max_code,
                                      RQEncodeScratch& s) {
    if (kernels::cpu::avx2_enabled()) {
        kernels::rabitq::quantize_avx2(r.data(), r.size(), step, t, max_code, s.codes.data(), s.centred.data());
    } else {
        detail::quantize_scalar(r, step, t, max_code, s.codes.data(), s.centred.data());
    }
    // These sums are taken serially in index order whichever kernel produced the codes, so rx and
    // xx do not depend on which code path ran.
    float rx = 0.0f, xx = 0.0f;
    for (size_t k = 0; k < r.size(); ++k) {
        rx += r[k] * s.centred[k];
        xx += s.centred[k] * s.centred[k];
    }
    return {rx, xx};
}

}  // namespace

RQVectorFactors RaBitQuantizer::encode_with_scratch(std::span<const float> r, std::span<const float> c, uint32_t metric,
                                                    std::span<uint8_t> out, RQEncodeScratch& scratch) const {
    const size_t n = r.size();
    const size_t total = code_bytes();
    // out must hold code_bytes(), and all three scratch vectors must hold r.size(). The code is
    // cleared first because the plane loop below only sets bits.
    check_len(total, out.size());
    check_len(n, scratch.codes.size());
    check_len(n, scratch.centred.size());
    check_len(n, scratch.sign.size());
    TD_ASSERT(n <= 8 * plane_size, "RQ residual of {} values exceeds the plane size {}", n, plane_size);
    std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(total), uint8_t{0});

    // Example with bits = 4: max_code 15 and t 7.5.
    const float max_code = static_cast<float>((1u << bits) - 1);
    const float t = 0.5f * max_code;
    const float m = max_abs(r);
    // A residual whose largest value is at most kEpsilon gets code 0 everywhere, with centred
    // values -t.
    if (m <= kEpsilon) {
        std::fill(scratch.codes.begin(), scratch.codes.begin() + static_cast<ptrdiff_t>(n), uint8_t{0});
        std::fill(scratch.centred.begin(), scratch.centred.begin() + static_cast<ptrdiff_t>(n), -t);
    } else {
        // The first step maps [-m, m] onto [0, max_code]. With bits 4 and m = 3 the step is 0.4,
        // so r = 3 gives 3 / 0.4 + 7.5 = 15.
        auto [rx, xx] = quantize_pass(r, (m + m) / max_code, t, max_code, scratch);
        // Refit the step to the least-squares scale of the current codes, at
        // most twice.
        if (rx > kEpsilon && xx > kEpsilon) {
            // rx / xx is the least-squares scale of r on the current centred codes, and it becomes
            // the next step. The third pass's sums are not used; its codes and centred values are
            // the ones kept.
            std::tie(rx, xx) = quantize_pass(r, rx / xx, t, max_code, scratch);
            if (rx > kEpsilon && xx > kEpsilon) quantize_pass(r, rx / xx, t, max_code, scratch);
        }
    }

    const std::span<uint8_t> codes(scratch.codes.data(), n);
    // Plane p holds bit bits - 1 - p of every code, so plane 0 is the top bit. Within a plane,
    // coordinate k is bit k % 8 of byte k / 8.
    for (size_t p = 0; p < bits; ++p) {
        uint8_t* plane = out.data() + p * plane_size;
        const unsigned bit = static_cast<unsigned>(bits - 1 - p);
        for (size_t k = 0; k < n; ++k) {
            if ((codes[k] >> bit) & 1u) plane[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        }
    }
    const unsigned top = static_cast<unsigned>(bits - 1);
    // The top bit alone, as ±0.5, is the 1-bit view of the code used for the bin factors.
    for (size_t k = 0; k < n; ++k) scratch.sign[k] = ((codes[k] >> top) & 1u) ? 0.5f : -0.5f;

    const std::span<const float> sign(scratch.sign.data(), n);
    const std::span<const float> centred(scratch.centred.data(), n);
    const FactorTriple bin = compute_factors(r, c, sign, metric);
    // With one bit the centred values (code - 0.5) equal the sign vector, so both factor sets are
    // the same and are computed once.
    const FactorTriple ex = bits == 1 ? bin : compute_factors(r, c, centred, metric);
    // Returned in order: the sign-plane factors first, then the factors of the full code.
    return {bin.add, bin.rescale, bin.error, ex.add, ex.rescale, ex.error};
}

// ---- query side -------------------------------------------------------------------

RQQueryTerms query_terms(float coarse_distance, uint32_t metric, float query_norm_sq, float centroid_norm_sq) noexcept {
    // Probe selection can round a distance slightly below zero; NaN counts as 0.
    const float d = coarse_distance > 0.0f ? coarse_distance : 0.0f;
    RQQueryTerms t;
    if (metric == 0) {
        // d is clamped at 0, and the comparison also maps NaN to 0.
        t.q_term = d;
    } else if (metric == 1) {
        // From d = |q|^2 + |c|^2 - 2 q.c, this term equals -q.c. For example, |q|^2 = 2, |c|^2 = 1
        // and d = 1 give -0.5 × 2 = -1, so q.c = 1.
        t.q_term = -0.5f * (query_norm_sq + centroid_norm_sq - d);
    } else {
        t.q_term = 0.5f * d;
    }
    // q_norm is the square root of the clamped distance.
    t.q_norm = std::sqrt(d);
    return t;
}

RQQueryTerms pair_terms(float coarse_distance, uint32_t metric, float query_norm_sq, float centroid_norm_sq,
                        std::span<const float> query, std::span<const float> centroid) {
    RQQueryTerms t;
    t.residual = false;
    // The test !(query_norm_sq > 0) also catches a NaN norm, not only zero. This early return
    // leaves q_norm at its default.
    if (metric == 2 && !(query_norm_sq > 0.0f)) {
        // A zero query is at cosine distance 1 from every row. The add
        // factors left out, rescale <x, 0> + 1 is 1 exactly for every row
        // (a zero row's extra 0.5 is left out with them).
        t.q_term = 1.0f;
        return t;
    }
    const float d = coarse_distance > 0.0f ? coarse_distance : 0.0f;
    // Every metric other than 1, and metric 1 when the clamped distance does not exceed |q|^2, use
    // the terms derived from norms in query_terms.
    if (metric != 1 || !(d > query_norm_sq)) {
        return query_terms(coarse_distance, metric, query_norm_sq, centroid_norm_sq);
    }
    // For metric 1 with d above |q|^2, q.c is taken from the vectors themselves instead of being
    // derived from the norms and d.
    t.q_term = -kernels::distance::fvec_inner_product(query, centroid);
    t.q_norm = std::sqrt(query_norm_sq);
    return t;
}

RQQueryContext RaBitQuantizer::prepare_query(std::span<const float> rotated_query) const {
    RQQueryContext ctx;
    prepare_query_into(rotated_query, ctx);
    return ctx;
}

void RaBitQuantizer::prepare_query_into(std::span<const float> q, RQQueryContext& ctx, bool fastscan_tables) const {
    // The query must already be rotated and hold at least the padded length; only the first
    // padded_dimension values are read.
    TD_ASSERT(q.size() >= padded_dimension, "rotated query holds {} values, expected {}", q.size(), padded_dimension);
    const size_t plane = plane_size;
    const size_t groups = padded_dimension / 4;

    // Two independent chains, each in index order (the AVX2 table builder
    // runs them beside its own work).
    float sum = 0.0f;
    float abs_sum = 0.0f;
    // The table is resized only when its size differs, so reusing one context across queries does
    // not reallocate.
    if (ctx.byte_lut.size() != plane * 256) ctx.byte_lut.resize(plane * 256);
    const bool simd = kernels::cpu::avx2_enabled();
    if (simd) {
        kernels::rabitq::byte_lut_avx2(q.data(), plane, ctx.byte_lut.data(), &sum, &abs_sum);
    } else {
        for (size_t i = 0; i < padded_dimension; ++i) {
            sum += q[i];
            abs_sum += std::fabs(q[i]);
        }
        // byte_lut row c holds, for every byte value x, the sum of q[8c + i] over the set bits i
        // of x. A plane's byte at position c then reads its partial dot product in one lookup.
        detail::byte_lut_scalar(q.data(), plane, ctx.byte_lut.data());
    }
    ctx.query_sum = sum;
    ctx.query_abs_sum = abs_sum;

    // Without the 8-bit tables, the fastscan fields are cleared so that no stale table from an
    // earlier query is used.
    if (!fastscan_tables) {
        ctx.fastscan_lut.clear();
        ctx.lut_offset = 0.0f;
        ctx.lut_delta = 0.0f;
        ctx.lut_error_bound = 0.0f;
        return;
    }
    // Group sums first, then one offset and one step shared by every group.
    ctx.fastscan_lut.resize(plane * 32);
    float offset = 0.0f;
    // The code functions add to offset and table_err, so both must start at 0 here.
    float table_err = 0.0f;
    // Two passes over the groups (the step needs every group's span); the
    // sums are recomputed rather than kept, so preparing allocates only the
    // context.
    const float range =
        simd ? kernels::rabitq::fastscan_range_avx2(q.data(), groups) : detail::fastscan_range_scalar(q.data(), groups);
    // One step for all groups: the widest group span divided by 255, so every group's codes fit in
    // a byte.
    const float delta = range / 255.0f;
    const bool degenerate = delta <= kEpsilon;
    if (simd) {
        kernels::rabitq::fastscan_codes_avx2(q.data(), groups, delta, degenerate, ctx.fastscan_lut.data(), &offset,
                                             &table_err);
    } else {
        detail::fastscan_codes_scalar(q.data(), groups, delta, degenerate, ctx.fastscan_lut.data(), &offset,
                                      &table_err);
    }
    ctx.lut_offset = offset;
    ctx.lut_delta = delta;
    const float rounding =
        ((static_cast<float>(groups) * (255.0f * delta) + std::fabs(offset) + abs_sum) * kEpsilon) * 8.0f;
    ctx.lut_error_bound = table_err + rounding;
}

namespace detail {

void byte_lut_scalar(const float* q, size_t plane, float* lut) noexcept {
    // Each entry extends the entry without its lowest set bit by one value.
    for (size_t c = 0; c < plane; ++c) {
        float* row = lut + c * 256;
        row[0] = 0.0f;
        const float* qc = q + 8 * c;
        // x & (x - 1) clears the lowest set bit of x, and countr_zero(x) is that bit's index, so
        // each entry adds one value to an entry already filled. Example: row[6] = row[4] + qc[1],
        // and row[4] = row[0] + qc[2].
        for (unsigned x = 1; x < 256; ++x) row[x] = row[x & (x - 1)] + qc[std::countr_zero(x)];
    }
}

namespace {

// The 16 sums of one group of four values, and their smallest and largest
// (folded from +inf and -inf, a NaN sum ignored).
void group_table(const float* qg, float table[16], float& lo, float& hi) noexcept {
    table[0] = 0.0f;
    // The same construction as byte_lut_scalar, over four values (16 subsets).
    for (unsigned n = 1; n < 16; ++n) table[n] = table[n & (n - 1)] + qg[std::countr_zero(n)];
    lo = std::numeric_limits<float>::infinity();
    hi = -std::numeric_limits<float>::infinity();
    for (int n = 0; n < 16; ++n) {
        // std::fmin and std::fmax skip NaN sums. If every sum is NaN, lo stays +inf and hi stays
        // -inf.
        lo = std::fmin(lo, table[n]);
        hi = std::fmax(hi, table[n]);
    }
}

}  // namespace

float fastscan_range_scalar(const float* q, size_t groups) noexcept {
    float range = 0.0f;
    float table[16];
    for (size_t g = 0; g < groups; ++g) {
        float lo, hi;
        group_table(q + 4 * g, table, lo, hi);
        // range starts at 0 and never goes below it. A group whose span is NaN is ignored by
        // std::fmax.
        range = std::fmax(range, hi - lo);
    }
    return range;
}

void fastscan_codes_scalar(const float* q, size_t groups, float delta, bool degenerate, uint8_t* codes, float* offset,
                           float* table_err) noexcept {
    float table[16];
    for (size_t g = 0; g < groups; ++g) {
        float lo, hi;
        group_table(q + 4 * g, table, lo, hi);
        float err = 0.0f;
        // Group g's 16 codes are at codes + 16g, so byte position c's two groups (2c and 2c + 1)
        // fill 32 consecutive bytes.
        uint8_t* out = codes + 16 * g;
        for (unsigned n = 0; n < 16; ++n) {
            float code = 0.0f;
            if (!degenerate) {
                const float v = std::round((table[n] - lo) / delta);
                // NaN is stored as code 0. Other values are clamped to [0, 255], so a rounding
                // overshoot past the top still fits in a byte.
                code = v != v ? 0.0f : std::fmin(std::fmax(v, 0.0f), 255.0f);
            }
            out[n] = static_cast<uint8_t>(code);
            const float back = code * delta;
            // err is the group's worst reconstruction error. When the tables are degenerate every
            // code is 0, so the error is |lo - table[n]|.
            err = std::fmax(err, std::fabs(back + lo - table[n]));
        }
        *table_err += err;
        *offset += lo;
    }
}

void fastscan_block_scalar(std::span<const uint8_t> lut, std::span<const uint8_t> block, size_t plane_size,
                           float lut_offset, float lut_delta, float* out) {
    // Sums are kept in uint32_t, so they are exact: each byte position adds at most 255 + 255.
    uint32_t sums[kFastScanRows] = {};
    for (size_t c = 0; c < plane_size; ++c) {
        TD_ASSERT(block.size() >= 32 * (c + 1) && lut.size() >= 32 * (c + 1), "FastScan block or table too short");
        const uint8_t* bytes = block.data() + 32 * c;
        const uint8_t* low = lut.data() + 32 * c;
        const uint8_t* high = low + 16;
        // Byte v at position c holds row v's two 4-bit group indices: the low nibble reads the
        // first 16 table bytes (group 2c) and the high nibble reads the next 16 (group 2c + 1).
        for (size_t v = 0; v < kFastScanRows; ++v) sums[v] += uint32_t{low[bytes[v] & 15]} + high[bytes[v] >> 4];
    }
    for (size_t v = 0; v < kFastScanRows; ++v) {
        const float scaled = static_cast<float>(sums[v]) * lut_delta;
        // Decoding reverses the table quantization: sum × delta plus the summed group minimums.
        out[v] = scaled + lut_offset;
    }
}

}  // namespace detail

void RaBitQuantizer::fastscan_coarse_block(const RQQueryContext& ctx, std::span<const uint8_t> block,
                                           float* out) const {
    if (kernels::cpu::avx2_enabled()) {
        // The kernel does not check lengths, so they are asserted here. The scalar path asserts
        // per byte position instead.
        TD_ASSERT(block.size() >= 32 * plane_size && ctx.fastscan_lut.size() >= 32 * plane_size,
                  "FastScan block or table too short");
        kernels::rabitq::fastscan_block_avx2(ctx.fastscan_lut.data(), block.data(), plane_size, ctx.lut_offset,
                                             ctx.lut_delta, out);
        return;
    }
    detail::fastscan_block_scalar(ctx.fastscan_lut, block, plane_size, ctx.lut_offset, ctx.lut_delta, out);
}

namespace {

// The sums of R consecutive rows from `first`, side by side in local sums,
// each its row's chain of additions in byte-position order.
template <size_t R>
void block_sums_local(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, size_t first,
                      float* out) noexcept {
    float s[R];
    for (size_t i = 0; i < R; ++i) s[i] = 0.0f;
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        // Planes are stored byte-position major: byte c of row v is at plane + c × n + v, where n
        // is the block's row count.
        const uint8_t* bytes = plane + c * n + first;
        for (size_t i = 0; i < R; ++i) s[i] += row[bytes[i]];
    }
    for (size_t i = 0; i < R; ++i) out[first + i] = s[i];
}

}  // namespace

void byte_table_block_sums(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, float* out) noexcept {
    // Eight rows at a time in local sums, on every processor: an eight-lane
    // gather costs more than the eight rows' scalar loads.
    size_t v = 0;
    // Whole groups of eight first. The switch handles the 0 to 7 rows left, and its default covers
    // exactly 7.
    for (; v + 8 <= n; v += 8) block_sums_local<8>(lut, plane, plane_size, n, v, out);
    switch (n - v) {
        case 0: break;
        case 1: block_sums_local<1>(lut, plane, plane_size, n, v, out); break;
        case 2: block_sums_local<2>(lut, plane, plane_size, n, v, out); break;
        case 3: block_sums_local<3>(lut, plane, plane_size, n, v, out); break;
        case 4: block_sums_local<4>(lut, plane, plane_size, n, v, out); break;
        case 5: block_sums_local<5>(lut, plane, plane_size, n, v, out); break;
        case 6: block_sums_local<6>(lut, plane, plane_size, n, v, out); break;
        default: block_sums_local<7>(lut, plane, plane_size, n, v, out); break;
    }
}

void byte_table_block_add(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, float w,
                          float* out) noexcept {
    // Blocks of fewer than eight rows always use the scalar loop.
    if (n >= 8 && kernels::cpu::avx2_enabled())
        return kernels::rabitq::byte_table_add_avx2(lut, plane, plane_size, n, w, out);
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        const uint8_t* b = plane + c * n;
        // Each byte position's term is added to out on its own, scaled by w, rather than summed
        // first and scaled once. out accumulates; it is not overwritten.
        for (size_t v = 0; v < n; ++v) out[v] += row[b[v]] * w;
    }
}

void byte_table_block_add_pair(const float* lut, const uint8_t* plane, size_t plane_size, size_t n, float w,
                               float* first, float* second) noexcept {
    if (n >= 8 && kernels::cpu::avx2_enabled()) {
        return kernels::rabitq::byte_table_add_pair_avx2(lut, plane, plane_size, n, w, first, second);
    }
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        const uint8_t* b = plane + c * n;
        for (size_t v = 0; v < n; ++v) {
            const float term = row[b[v]] * w;
            first[v] += term;
            second[v] += term;
        }
    }
}

void byte_table_block_refine(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n, float w0,
                             float* acc, float* exact, float* terms) noexcept {
    if (n >= 8 && kernels::cpu::avx2_enabled()) {
        return kernels::rabitq::byte_table_refine_avx2(lut, codes, plane_size, bits, n, w0, acc, exact, terms);
    }
    // exact receives the plane-0 sums times w0. acc gets no plane-0 term here and only receives
    // the planes below it.
    if (exact != nullptr) {
        byte_table_block_sums(lut, codes, plane_size, n, exact);
        for (size_t v = 0; v < n; ++v) exact[v] *= w0;
    }
    for (size_t b = 1; b < bits; ++b) {
        // Plane b carries weight 2^(bits - 1 - b). With bits = 4, planes 1, 2 and 3 add with
        // weights 4, 2 and 1.
        const float w = static_cast<float>(1u << (bits - 1 - b));
        // Each plane occupies n × plane_size bytes, one after another.
        const uint8_t* plane = codes + b * n * plane_size;
        if (exact != nullptr) {
            byte_table_block_add_pair(lut, plane, plane_size, n, w, acc, exact);
        } else {
            byte_table_block_add(lut, plane, plane_size, n, w, acc);
        }
    }
}

void fastscan_rows(const RQQueryContext& ctx, size_t plane_size, const uint8_t* codes, size_t n, size_t readable,
                   float* out) {
    // At most 32 rows, whose codes are laid out byte-position major with stride n. readable is the
    // number of bytes that may be read from codes.
    TD_ASSERT(n <= 32 && ctx.fastscan_lut.size() >= 32 * plane_size && readable >= plane_size * n,
              "FastScan rows out of range");
    if (kernels::cpu::avx2_enabled()) {
        kernels::rabitq::fastscan_strided_avx2(ctx.fastscan_lut.data(), codes, n, readable, plane_size, ctx.lut_offset,
                                               ctx.lut_delta, out);
        return;
    }
    // The scalar path copies each byte position's n bytes into a 32-byte slot and zero-fills the
    // rest, so the block kernel can run on it. The thread-local buffer only grows. The padding
    // rows also produce values in out, which decode to lut_offset plus the zero codes' table sums.
    thread_local std::vector<uint8_t> padded;
    if (padded.size() < 32 * plane_size) padded.resize(32 * plane_size);
    for (size_t c = 0; c < plane_size; ++c) {
        std::memcpy(padded.data() + 32 * c, codes + c * n, n);
        std::memset(padded.data() + 32 * c + n, 0, 32 - n);
    }
    detail::fastscan_block_scalar(ctx.fastscan_lut, std::span<const uint8_t>(padded.data(), 32 * plane_size),
                                  plane_size, ctx.lut_offset, ctx.lut_delta, out);
}

void fastscan_plane_rows(const RQQueryContext& ctx, size_t plane_size, const uint8_t* codes, size_t n, size_t planes,
                         size_t readable, float* out) {
    TD_ASSERT(n <= 32 && ctx.fastscan_lut.size() >= 32 * plane_size && readable >= planes * plane_size * n,
              "FastScan rows out of range");
    if (kernels::cpu::avx2_enabled()) {
        kernels::rabitq::fastscan_planes_avx2(ctx.fastscan_lut.data(), codes, n, readable, plane_size, planes,
                                              ctx.lut_offset, ctx.lut_delta, out);
        return;
    }
    for (size_t b = 0; b < planes; ++b) {
        const size_t at = b * n * plane_size;
        // Plane b's codes start at b × n × plane_size, its results go to out + 32b, and the
        // readable length shrinks by the same offset.
        fastscan_rows(ctx, plane_size, codes + at, n, readable - at, out + 32 * b);
    }
}

namespace {

// The lower bound of one row (see refine_lower_bounds), in the order the
// AVX2 kernel takes its operations.
inline double refine_lower_bound_row(const float* est, const float* plane_sums, size_t planes, const float* ex_rescale,
                                     const float* ex_add, const RefineBoundTerms& t, size_t j) noexcept {
    constexpr double u = 5.9604644775390625e-8;  // 2^-24
    constexpr double tiny = 1e-30;
    // The sum is rebuilt in double: the plane-0 estimate times w0, plus each lower plane's sum
    // weighted by 2^(planes - 1 - b).
    const double ew = static_cast<double>(est[j]) * t.w0;
    double x = ew;
    for (size_t b = 0; b < planes; ++b) {
        const double w = static_cast<double>(1u << (planes - 1 - b));
        x += w * static_cast<double>(plane_sums[32 * b + j]);
    }
    const double s0 = std::fabs(ew) + t.sign_spread;
    const double spread = t.fixed + t.per_s0 * s0 + t.sign_spread;
    const double r = static_cast<double>(ex_rescale[j]);
    const double a = static_cast<double>(ex_add[j] + t.q_term);
    // [lo, hi] widens the estimate by the spread and shifts it by t_sum.
    const double lo = x - spread - t.t_sum;
    const double hi = x + spread - t.t_sum;
    // The smaller product (lo r for r >= 0, hi r below, as lo <= hi) as a
    // minimum, never above the chosen one; a NaN makes the bound NaN.
    const double lo_r = lo * r;
    const double hi_r = hi * r;
    const double least = lo_r < hi_r ? lo_r : hi_r;
    // The margin is four float unit roundoffs of the largest magnitude involved, plus tiny, so the
    // bound stays below the value even after float rounding.
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi)) * std::fabs(r) + std::fabs(a);
    double bound = least + a - 4.0 * u * magnitude - tiny;
    if (t.approximate) {
        // Approximate sums subtract the table error scaled by |r| and w0, then take another
        // rounding margin.
        const double y = bound - std::fabs(r) * t.w0 * t.lut_error * (1.0 + 3.0 * u);
        bound = y - 2.0 * u * std::fabs(y) - tiny;
    }
    // x - x is 0 exactly for a finite x, NaN for an infinite or NaN one.
    return bound - bound == 0.0 ? bound : -std::numeric_limits<double>::infinity();
}

}  // namespace

namespace detail {

void refine_lower_bounds_scalar(const float* est, const float* plane_sums, size_t bits, const float* ex_rescale,
                                const float* ex_add, const RefineBoundTerms& terms, size_t n, double* lower) noexcept {
    for (size_t j = 0; j < n; ++j) {
        // The planes after the sign plane are counted: bits - 1.
        lower[j] = refine_lower_bound_row(est, plane_sums, bits - 1, ex_rescale, ex_add, terms, j);
    }
}

}  // namespace detail

void refine_lower_bounds(const float* est, const float* plane_sums, size_t bits, const float* ex_rescale,
                         const float* ex_add, const RefineBoundTerms& terms, size_t n, double* lower) noexcept {
    if (!kernels::cpu::avx2_enabled()) {
        detail::refine_lower_bounds_scalar(est, plane_sums, bits, ex_rescale, ex_add, terms, n, lower);
        return;
    }
    // The AVX2 kernel takes rows in multiples of four. The one to three rows left over go through
    // the scalar row function, which follows the same operation order.
    const size_t whole = n / 4 * 4;
    kernels::rabitq::refine_lower_bounds_avx2(est, plane_sums, bits - 1, ex_rescale, ex_add, terms.q_term, terms.w0,
                                              terms.t_sum, terms.lut_error, terms.fixed, terms.per_s0,
                                              terms.sign_spread, terms.approximate, whole, lower);
    for (size_t j = whole; j < n; ++j) {
        lower[j] = refine_lower_bound_row(est, plane_sums, bits - 1, ex_rescale, ex_add, terms, j);
    }
}

namespace {

// byte_table_rows_refine for C listed rows, their sums in local variables:
// through memory, every addition of a row's dependent chain also waited on a
// store and a reload. Each row's terms in the block kernel's order.
template <size_t C, bool Exact>
void rows_refine_local(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                       const uint8_t* rows, float w0, float* acc, float* exact) noexcept {
    // Row indices come as uint8_t, so listed rows must be below 256. acc is read first and then
    // added to, not overwritten.
    size_t at[C];
    float a[C];
    float e[C];
    for (size_t i = 0; i < C; ++i) {
        at[i] = rows[i];
        a[i] = acc[rows[i]];
        e[i] = 0.0f;
    }
    if constexpr (Exact) {
        for (size_t c = 0; c < plane_size; ++c) {
            const float* row = lut + 256 * c;
            const uint8_t* bytes = codes + c * n;
            for (size_t i = 0; i < C; ++i) e[i] += row[bytes[at[i]]];
        }
        // exact starts from the plane-0 sum times w0 and then gets the same plane terms as acc.
        for (size_t i = 0; i < C; ++i) e[i] *= w0;
    }
    // Byte position c of plane b lies at codes + (b x plane_size + c) x n:
    // one column pointer steps through the planes after the sign plane.
    const uint8_t* column = codes + plane_size * n;
    for (size_t b = 1; b < bits; ++b) {
        const float w = static_cast<float>(1u << (bits - 1 - b));
        const float* row = lut;
        for (size_t c = 0; c < plane_size; ++c, row += 256, column += n) {
            for (size_t i = 0; i < C; ++i) {
                const float term = row[column[at[i]]] * w;
                a[i] += term;
                // Without the exact sums their chain would double the
                // additions, the unit this loop waits on.
                if constexpr (Exact) e[i] += term;
            }
        }
    }
    // If a row is listed twice in one group, both slots start from the same acc value and the
    // later store wins, so its terms land once, not twice.
    for (size_t i = 0; i < C; ++i) {
        acc[rows[i]] = a[i];
        if constexpr (Exact) exact[rows[i]] = e[i];
    }
}

// One group of m <= kLocalSumRows listed rows.
template <bool Exact>
void refine_group(size_t m, const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                  const uint8_t* at, float w0, float* acc, float* exact) noexcept {
    switch (m) {
        case 1: rows_refine_local<1, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
        case 2: rows_refine_local<2, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
        case 3: rows_refine_local<3, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
        case 4: rows_refine_local<4, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
        case 5: rows_refine_local<5, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
        // The default handles m = 6. Callers keep m within 1 to 6.
        default: rows_refine_local<6, Exact>(lut, codes, plane_size, bits, n, at, w0, acc, exact); break;
    }
}

// byte_table_rows_exact for C listed rows: the exact chains alone, each in
// the order of rows_refine_local's, in local sums.
template <size_t C>
void rows_exact_local(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                      const uint8_t* rows, float w0, float* exact, float* sign_w0) noexcept {
    size_t at[C];
    float e[C];
    for (size_t i = 0; i < C; ++i) {
        at[i] = rows[i];
        e[i] = 0.0f;
    }
    for (size_t c = 0; c < plane_size; ++c) {
        const float* row = lut + 256 * c;
        const uint8_t* bytes = codes + c * n;
        for (size_t i = 0; i < C; ++i) e[i] += row[bytes[at[i]]];
    }
    for (size_t i = 0; i < C; ++i) {
        e[i] *= w0;
        // sign_w0 gets the plane-0 part alone, times w0, before the other planes are added to
        // exact.
        sign_w0[rows[i]] = e[i];
    }
    const uint8_t* column = codes + plane_size * n;
    for (size_t b = 1; b < bits; ++b) {
        const float w = static_cast<float>(1u << (bits - 1 - b));
        const float* row = lut;
        for (size_t c = 0; c < plane_size; ++c, row += 256, column += n) {
            for (size_t i = 0; i < C; ++i) e[i] += row[column[at[i]]] * w;
        }
    }
    for (size_t i = 0; i < C; ++i) exact[rows[i]] = e[i];
}

// One group of m <= kExactSumRows listed rows.
void exact_group(size_t m, const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                 const uint8_t* at, float w0, float* exact, float* sign_w0) noexcept {
    switch (m) {
        case 1: rows_exact_local<1>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 2: rows_exact_local<2>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 3: rows_exact_local<3>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 4: rows_exact_local<4>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 5: rows_exact_local<5>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 6: rows_exact_local<6>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        case 7: rows_exact_local<7>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
        // The default handles m = 8.
        default: rows_exact_local<8>(lut, codes, plane_size, bits, n, at, w0, exact, sign_w0); break;
    }
}

}  // namespace

void byte_table_rows_refine(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                            const uint8_t* rows, size_t count, float w0, float* acc, float* exact) noexcept {
    // The rows in near-equal groups of at most kLocalSumRows, each group's
    // dependent chains side by side in local sums: on AVX2 a packed group of
    // eight through the gathering block kernel costs more than eight rows in
    // two groups of local sums (a gather waits on eight table loads), and
    // groups above six rows run out of registers.
    const size_t groups = (count + kLocalSumRows - 1) / kLocalSumRows;
    for (size_t done = 0, g = 0; g < groups; ++g) {
        // Each group takes the ceiling of the rows left divided by the groups left, so sizes
        // differ by at most one. Example: 13 rows in three groups give 5, 4 and 4.
        const size_t m = (count - done) / (groups - g) + ((count - done) % (groups - g) != 0 ? 1 : 0);
        const uint8_t* at = rows + done;
        if (exact != nullptr) {
            refine_group<true>(m, lut, codes, plane_size, bits, n, at, w0, acc, exact);
        } else {
            refine_group<false>(m, lut, codes, plane_size, bits, n, at, w0, acc, exact);
        }
        done += m;
    }
}

void byte_table_rows_exact(const float* lut, const uint8_t* codes, size_t plane_size, size_t bits, size_t n,
                           const uint8_t* rows, size_t count, float w0, float* exact, float* sign_w0) noexcept {
    // Near-equal groups of at most kExactSumRows: one chain per row leaves
    // registers for eight.
    const size_t groups = (count + kExactSumRows - 1) / kExactSumRows;
    for (size_t done = 0, g = 0; g < groups; ++g) {
        // The same near-equal split as byte_table_rows_refine. For example, 9 rows in two groups
        // give 5 and 4.
        const size_t m = (count - done) / (groups - g) + ((count - done) % (groups - g) != 0 ? 1 : 0);
        exact_group(m, lut, codes, plane_size, bits, n, rows + done, w0, exact, sign_w0);
        done += m;
    }
}

}  // namespace tavren::quant::rabitq
