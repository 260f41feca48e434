// RaBitQ rotation and quantizer: the SplitMix64 stream, a frozen rotation,
// the SIMD and scalar kernels, the encoder's edge cases and an estimator that
// uses only the stored codes and factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "guards.hpp"
#include "kernels/distance.hpp"
#include "kernels/rabitq_avx2.hpp"
#include "quant/rabitq.hpp"

namespace rq = tavren::quant::rabitq;
using rq::RaBitQuantizer;
using rq::RQEncodeScratch;
using rq::RQRotation;
using rq::RQVectorFactors;
using tavren::testing::RestoreDetection;

namespace {

// Runs `body` once on the AVX2 path (when the processor has it) and once on
// the scalar path.
template <class Body>
void on_both_paths(Body&& body) {
    // The guard lives across both iterations, so whatever it restores when it is destroyed covers
    // both forced settings made in the loop below.
    RestoreDetection restore;
    // The AVX2 run comes first and the scalar run last. The two runs share anything `body`
    // captures by reference, so callers create or refill their outputs inside `body` rather than
    // outside it.
    for (bool scalar : {false, true}) {
        // Each failure is tagged with the path it came from, because the two runs of `body` would
        // otherwise print identical messages.
        SCOPED_TRACE(scalar ? "scalar" : "avx2");
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        body();
    }
}

// Draws n values in order from a normal distribution with mean 0 and standard deviation `scale`.
// Every call advances `g`, so the order of calls in a test fixes which vectors a seed produces.
std::vector<float> random_vector(std::mt19937& g, size_t n, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(g);
    return v;
}

// Accumulates in double so that float summation error stays far below the 1e-5 relative tolerance
// of the norm-preservation check.
double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * double(x);
    return std::sqrt(s);
}

// Floats are compared through their bit patterns so that -0.0 differs from 0.0 and a NaN equals
// the same NaN. Plain float equality would hide both cases.
std::vector<uint32_t> bit_patterns(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
    return out;
}

// The rotation of d = 5, the default seed and 4 rounds, as first computed by
// this implementation; any change breaks every file written before it.
const std::vector<std::vector<uint8_t>> kGoldenSigns = {{{
                                                            0xDE,
                                                            0x54,
                                                            0xDF,
                                                            0xF1,
                                                            0xD1,
                                                            0xD6,
                                                            0xF4,
                                                            0x9E,
                                                        }},
                                                        {{
                                                            0x87,
                                                            0x23,
                                                            0x64,
                                                            0x40,
                                                            0x0B,
                                                            0x7D,
                                                            0x3D,
                                                            0x88,
                                                        }},
                                                        {{
                                                            0xD3,
                                                            0xF6,
                                                            0x35,
                                                            0x57,
                                                            0x4D,
                                                            0xC4,
                                                            0x4A,
                                                            0xB0,
                                                        }},
                                                        {{
                                                            0xCA,
                                                            0x08,
                                                            0x0D,
                                                            0x3F,
                                                            0x49,
                                                            0x7E,
                                                            0xEC,
                                                            0xD7,
                                                        }}};
// There is one permutation per round, four in all, and each has 64 entries because d = 5 pads to
// 64. They are checked entry by entry against the rotation's tables.
const std::vector<std::vector<size_t>> kGoldenPermutations = {
    {{
        38, 58, 41, 31, 39, 18, 12, 2,  62, 0,  54, 53, 23, 42, 25, 7,  45, 3,  49, 60, 56, 34,
        8,  32, 14, 16, 44, 22, 55, 57, 52, 21, 5,  1,  40, 50, 24, 59, 13, 19, 61, 33, 48, 4,
        6,  9,  36, 37, 15, 47, 51, 30, 28, 20, 46, 26, 63, 43, 10, 27, 11, 29, 35, 17,
    }},
    {{
        42, 24, 38, 15, 17, 28, 58, 31, 32, 18, 63, 8,  44, 62, 50, 29, 51, 2,  4,  30, 41, 57,
        6,  26, 20, 14, 10, 0,  35, 47, 5,  23, 9,  46, 48, 61, 36, 59, 37, 40, 54, 25, 39, 16,
        13, 55, 27, 56, 60, 33, 1,  49, 43, 21, 45, 19, 11, 52, 34, 7,  3,  12, 53, 22,
    }},
    {{
        53, 10, 40, 32, 28, 1,  38, 18, 59, 26, 30, 19, 17, 58, 21, 50, 62, 25, 41, 22, 42, 44,
        23, 6,  9,  15, 7,  33, 27, 11, 35, 0,  43, 45, 24, 61, 13, 52, 12, 8,  47, 5,  34, 46,
        4,  39, 37, 16, 3,  20, 48, 31, 56, 36, 29, 49, 54, 57, 2,  51, 63, 55, 60, 14,
    }},
    {{
        19, 13, 23, 51, 14, 17, 46, 47, 41, 52, 6,  38, 45, 27, 28, 43, 50, 1,  62, 44, 37, 15,
        60, 4,  26, 61, 34, 59, 16, 12, 33, 11, 10, 24, 9,  39, 54, 25, 40, 20, 0,  3,  29, 5,
        36, 57, 55, 21, 32, 7,  49, 22, 35, 53, 56, 18, 42, 30, 2,  31, 63, 48, 8,  58,
    }}};
// rotate({1, -2, 0.5, 3.25, -0.125}) as f32 bit patterns.
const std::vector<uint32_t> kGoldenRotated = {
    0x3F476000, 0xBE780000, 0xBE8F4000, 0x3F6E0000, 0x3D3A0000, 0xBF8DB000, 0xBEB00000, 0xBEE40000,
    0x3CD40000, 0xBFA61000, 0xBED88000, 0x3CB00000, 0x3EBCC000, 0xBEAA4000, 0x3EB50000, 0xBDA60000,
    0x3ED78000, 0x3E2F8000, 0xBDB50000, 0xBEAD0000, 0xBE070000, 0x3E9B4000, 0xBE0B8000, 0xBE778000,
    0x3E018000, 0x3DF90000, 0xBD880000, 0x3EE60000, 0xBF35C000, 0x3ED78000, 0xBE338000, 0xBF040000,
    0xBE478000, 0xBD660000, 0x3F6E2000, 0x3E7C8000, 0xBF016000, 0xBF386000, 0xBD660000, 0xBEBE8000,
    0x3F356000, 0xBE8CC000, 0xBF16C000, 0x3F95B000, 0xBC8C0000, 0xBECCC000, 0xBF1E2000, 0xBE4C0000,
    0x3E348000, 0x3EAD0000, 0xBE308000, 0xBE6D0000, 0x3E920000, 0xBF600000, 0xBEE80000, 0xBD540000,
    0x3ED08000, 0x3ED98000, 0xBF714000, 0xBEF20000, 0x3E8B8000, 0x3F722000, 0x3E8F8000, 0xBECD8000,
};

}  // namespace

// Pins the generator's exact output for seed 0 and for seed 1234567. The signs and permutations
// are derived from this stream, so a change here also moves the golden rotation below.
TEST(SplitMix64, ReferenceOutputs) {
    rq::SplitMix64 zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(zero.next(), 0x06C45D188009454FULL);
    // A second seed confirms that the seed itself enters the state, not just the call count.
    rq::SplitMix64 g(1234567);
    for (uint64_t want : {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                          4593380528125082431ULL, 16408922859458223821ULL}) {
        EXPECT_EQ(g.next(), want);
    }
}

// The padded dimension rounds up to a multiple of 64 and is never below 64. For example, 784 = 12
// × 64 + 16 becomes 13 × 64 = 832, and d = 0 still gives 64.
TEST(RQRotation, PaddedDimension) {
    const std::pair<size_t, size_t> cases[] = {{0, 64},   {1, 64},    {63, 64},   {64, 64},
                                               {65, 128}, {100, 128}, {128, 128}, {784, 832}};
    // Streaming `d` prints the failing dimension, since the loop variable would otherwise not
    // appear in the failure message.
    for (const auto& [d, want] : cases) EXPECT_EQ(rq::padded_dimension(d), want) << d;
}

TEST(RQRotation, FrozenGoldenRotation) {
    // d = 5 with four rounds gives a single 64-value block, which keeps the golden tables small.
    const RQRotation rot(5, rq::kDefaultSeed, 4);
    EXPECT_EQ(rot.dimension(), 5u);
    EXPECT_EQ(rot.padded_dimension(), 64u);
    EXPECT_EQ(rot.rounds(), 4u);
    // Each round's sign table holds 8 bytes, and both tables must match exactly, not just produce
    // an equivalent rotation.
    EXPECT_EQ(rot.signs(), kGoldenSigns);
    EXPECT_EQ(rot.permutations(), kGoldenPermutations);
    on_both_paths([&] {
        // `out` and `scratch` start at 9 and 7. An entry that rotate failed to write, or leftover
        // scratch that it read, would then show up in the bit comparison.
        std::vector<float> out(64, 9.0f), scratch(64, 7.0f);
        // The input has d = 5 values, not 64, so rotate must supply the padding itself.
        rot.rotate(std::vector<float>{1.0f, -2.0f, 0.5f, 3.25f, -0.125f}, out, scratch);
        // The SIMD path must reproduce the scalar path's float rounding exactly, because stored
        // codes depend on these bits.
        EXPECT_EQ(bit_patterns(out), kGoldenRotated);
    });
}

TEST(RQRotation, PreservesNormsAndIsDeterministic) {
    std::mt19937 g(11);
    // The dimensions cover below one block, exactly one block, one past a block, a non-multiple of
    // 64, and 784, which pads to 832.
    for (size_t d : {size_t{1}, size_t{64}, size_t{65}, size_t{100}, size_t{784}}) {
        SCOPED_TRACE(d);
        // Two rotations built separately from the same arguments must agree, which shows the
        // tables depend only on (d, seed, rounds).
        const RQRotation a(d, rq::kDefaultSeed, 4), b(d, rq::kDefaultSeed, 4);
        EXPECT_EQ(a.signs(), b.signs());
        EXPECT_EQ(a.permutations(), b.permutations());
        // Every index is in range and none repeats. With perm.size() entries, that makes each
        // table a full permutation of 0 .. padded-1.
        for (const auto& perm : a.permutations()) {
            std::vector<bool> seen(perm.size(), false);
            for (size_t p : perm) {
                ASSERT_LT(p, perm.size());
                EXPECT_FALSE(seen[p]);
                seen[p] = true;
            }
        }
        const std::vector<float> x = random_vector(g, d);
        const size_t padded = rq::padded_dimension(d);
        // The outputs and scratch have the padded length, while x has only d values.
        std::vector<float> ra(padded), rb(padded), scratch(padded);
        a.rotate(x, ra, scratch);
        b.rotate(x, rb, scratch);
        // Rotation is deterministic to the bit, not just within rounding.
        EXPECT_EQ(bit_patterns(ra), bit_patterns(rb));
        // The norm is preserved within a relative 1e-5. The zero padding adds nothing to the norm,
        // so the rotated padded vector must have the input's length.
        EXPECT_NEAR(norm(ra), norm(x), 1e-5 * norm(x));
    }
}

TEST(RQRotation, DimensionEdges) {
    // d = 0: 64 values, the empty input rotates to 64 zeros.
    const RQRotation empty(0, rq::kDefaultSeed, 4);
    // Even the empty dimension keeps the 64-value minimum.
    EXPECT_EQ(empty.padded_dimension(), 64u);
    std::vector<float> out(64, 5.0f), scratch(64);
    // An empty span is accepted as the input when d = 0.
    empty.rotate(std::span<const float>(), out, scratch);
    // `out` started at 5, so this also shows that all 64 entries are written.
    for (float v : out) EXPECT_EQ(v, 0.0f);

    // d = 64 stays in one block; d = 65 mixes two blocks and permutes across them.
    EXPECT_EQ(RQRotation(64, rq::kDefaultSeed, 4).padded_dimension(), 64u);
    // A single round keeps the effect of one permutation traceable.
    const RQRotation two(65, rq::kDefaultSeed, 1);
    ASSERT_EQ(two.padded_dimension(), 128u);
    std::vector<float> e0(65, 0.0f), rotated(128), scratch2(128);
    // A one-hot input on coordinate 0 lets the test follow where a single value spreads.
    e0[0] = 1.0f;
    two.rotate(e0, rotated, scratch2);
    size_t nonzero = 0;
    for (size_t l = 0; l < 128; ++l) {
        if (rotated[l] != 0.0f) {
            ++nonzero;
            // 64 values of magnitude 0.125 have squared norm 64 × 1/64 = 1, which matches the unit
            // input.
            EXPECT_EQ(std::fabs(rotated[l]), 0.125f);
        }
    }
    // Exactly 64 values are nonzero. The mixing stayed inside the first 64-value block, and the
    // other block is still zero after the permutation moves values.
    EXPECT_EQ(nonzero, 64u);
    // One round: the 64 values of the first block go where the permutation sends them.
    for (size_t l = 0; l < 64; ++l) EXPECT_EQ(std::fabs(rotated[two.permutations()[0][l]]), 0.125f);
    bool crosses = false;
    // At least one target index is 64 or above. This shows the permutation ranges over all 128
    // positions rather than staying within a block.
    for (size_t l = 0; l < 64; ++l) crosses = crosses || two.permutations()[0][l] >= 64;
    EXPECT_TRUE(crosses);

    // The dimension is mixed into the seed.
    const RQRotation d5(5, rq::kDefaultSeed, 4), d6(6, rq::kDefaultSeed, 4);
    // d = 5 and d = 6 with the same seed give different tables, so the dimension enters the seed.
    EXPECT_NE(d5.signs(), d6.signs());
    EXPECT_NE(d5.permutations(), d6.permutations());
}

TEST(RQRotation, ZeroRoundsIsIdentityAndMisuseAsserts) {
    // With zero rounds there is nothing to apply, so the tables stay empty and the vector is left
    // as it was.
    const RQRotation none(10, 42, 0);
    EXPECT_TRUE(none.signs().empty());
    EXPECT_TRUE(none.permutations().empty());
    std::vector<float> x(64), scratch(64);
    // Negative and non-integer values make any accidental change visible.
    for (size_t i = 0; i < 64; ++i) x[i] = float(i) - 3.5f;
    const std::vector<float> before = x;
    // For d = 10 the padded length is 64, which is the length of both buffers here.
    none.apply_in_place(x, scratch);
    EXPECT_EQ(x, before);

    const RQRotation rot(10, 42, 4);
    std::vector<float> short_scratch(63);
    // A scratch buffer one short of the padded length is rejected by the assertion, which throws
    // AssertionFailure.
    EXPECT_THROW(rot.apply_in_place(x, short_scratch), tavren::AssertionFailure);
    std::vector<float> long_x(128), long_scratch(128);
    // A 128-long buffer for a 64-wide rotation is also rejected, so apply_in_place needs exactly
    // the padded length, not at least that length.
    EXPECT_THROW(rot.apply_in_place(long_x, long_scratch), tavren::AssertionFailure);
    std::vector<float> wrong_input(9);
    // rotate needs exactly d input values, so 9 values for d = 10 throw.
    EXPECT_THROW(rot.rotate(wrong_input, x, scratch), tavren::AssertionFailure);
}

TEST(RaBitQKernels, SimdMatchesScalarBitForBit) {
    // Without AVX2 both runs would take the scalar path, and the comparison would prove nothing.
    if (!tavren::kernels::cpu::avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 g(3);
    // Padded widths of 64, 128 and 832. With d = padded − 3, every case has some padding.
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{13}}) {
        const size_t padded = 64 * blocks;
        const RQRotation rot(padded - 3, 99, 4);
        // A scale of 10 spreads magnitudes so that rounding differences would show in the bits.
        const std::vector<float> x = random_vector(g, padded - 3, 10.0f);
        std::vector<float> simd(padded), scalar(padded), scratch(padded);
        // The guard covers both forced settings made in this iteration.
        RestoreDetection restore;
        tavren::kernels::cpu::force_scalar_for_testing(false);
        rot.rotate(x, simd, scratch);
        tavren::kernels::cpu::force_scalar_for_testing(true);
        rot.rotate(x, scalar, scratch);
        EXPECT_EQ(bit_patterns(simd), bit_patterns(scalar));
    }
    // Quantization: halves, NaN, infinities and values past the clamp, in
    // the SIMD body and the scalar tail.
    for (size_t bits : {1u, 3u, 8u}) {
        // `big` is the largest code, 2^bits − 1, and `t` is half of it. For example, bits = 3
        // gives 7 and 3.5.
        const float big = float((1u << bits) - 1), t = 0.5f * big;
        std::vector<float> r = random_vector(g, 203, 3.0f);
        // 0.49999997f is the largest float below 0.5, a near-tie that rounding must not push
        // across the half.
        const float specials[] = {-0.5f,     0.5f,  -1.0f,  1.0f, 2.0f,  -2.0f,       std::nanf(""), INFINITY,
                                  -INFINITY, 1e30f, -1e30f, 0.0f, -0.0f, 0.49999997f, -0.49999997f};
        // Positions i × 13 reach 182, inside the body. Positions 200, 199 and 198 are reused, so
        // later specials overwrite earlier ones there. Because 203 = 25 × 8 + 3, they sit on both
        // sides of the end of the last full group of eight floats.
        for (size_t i = 0; i < std::size(specials); ++i) {
            r[i * 13] = specials[i];
            r[200 - i % 3] = specials[i];
        }
        std::vector<uint8_t> simd_codes(r.size()), scalar_codes(r.size());
        std::vector<float> simd_centred(r.size()), scalar_centred(r.size());
        // 0.37 is not a power of two, so r / step rounds inexactly. Steps 1 and 0.5 divide
        // exactly.
        for (float step : {1.0f, 0.5f, 0.37f}) {
            tavren::kernels::rabitq::quantize_avx2(r.data(), r.size(), step, t, big, simd_codes.data(),
                                                   simd_centred.data());
            // The scalar kernel writes the same two outputs from the same step, t and big.
            rq::detail::quantize_scalar(r, step, t, big, scalar_codes.data(), scalar_centred.data());
            EXPECT_EQ(simd_codes, scalar_codes);
            // The centred outputs are compared bitwise, so a -0.0 against 0.0, or a NaN
            // difference, fails.
            EXPECT_EQ(bit_patterns(simd_centred), bit_patterns(scalar_centred));
        }
    }
    // The NaN-ignoring maximum.
    std::vector<float> v = random_vector(g, 37);
    // NaN appears at index 3 and at the last index, 36, so both the body and the tail see one.
    v[3] = std::nanf("");
    v[20] = -40.0f;
    v[36] = std::nanf("");
    // The NaNs are skipped, and the absolute value makes -40 the maximum.
    EXPECT_EQ(tavren::kernels::rabitq::max_abs_avx2(v.data(), v.size()), 40.0f);
    EXPECT_EQ(rq::detail::max_abs_scalar(v), 40.0f);
    v[20] = 0.0f;
    // Moving the maximum to index 35 checks the tail's own comparison.
    v[35] = -41.0f;  // in the scalar tail of the SIMD kernel
    EXPECT_EQ(tavren::kernels::rabitq::max_abs_avx2(v.data(), v.size()), 41.0f);
    EXPECT_EQ(rq::detail::max_abs_scalar(v), 41.0f);
}

// ---- encoder ------------------------------------------------------------------

namespace {

// Holds the written bytes and factors together with copies of the encoder's scratch buffers
// (codes, centred and sign), which the tests read as the encoder's intermediate results.
struct Encoded {
    std::vector<uint8_t> bytes;
    RQVectorFactors factors;
    std::vector<uint8_t> codes;
    std::vector<float> centred;
    std::vector<float> sign;
};

// Builds a quantizer for r.size(), so r must already have the padded length. The tests pass
// multiples of 64.
Encoded encode(size_t bits, const std::vector<float>& r, const std::vector<float>& c, uint32_t metric) {
    const RaBitQuantizer q = RaBitQuantizer::create(r.size(), bits);
    // create() pads r.size(). Equality holds only when the caller's length is already a padded
    // length.
    EXPECT_EQ(q.padded_dimension, r.size());
    RQEncodeScratch scratch(q.padded_dimension);
    Encoded e;
    // The 0xAB fill means any byte the encoder leaves unwritten breaks the all-zero and exact-byte
    // checks below.
    e.bytes.assign(q.code_bytes(), 0xAB);
    e.factors = q.encode_with_scratch(r, c, metric, e.bytes, scratch);
    // Copies are taken after the call, because the scratch is owned here and dropped on return.
    e.codes = scratch.codes;
    e.centred = scratch.centred;
    e.sign = scratch.sign;
    return e;
}

// The codes of the encoder's definition, stopping after `max_passes` passes;
// `passes` receives how many ran.
std::vector<uint8_t> reference_codes(const std::vector<float>& r, size_t bits, int max_passes, int* passes) {
    // `big` is the largest code and `t` centres the codes on zero.
    const float big = float((1u << bits) - 1), t = 0.5f * big;
    float m = 0.0f;
    // `m` is the largest magnitude. It starts at 0, and fmax skips a NaN operand.
    for (float v : r) m = std::fmax(m, std::fabs(v));
    std::vector<uint8_t> codes(r.size(), 0);
    *passes = 0;
    // If m ≤ epsilon, the codes stay 0 and `passes` stays 0. No step is computed from a near-zero
    // maximum.
    if (m <= rq::kEpsilon) return codes;
    float rx = 0, xx = 0;
    // One quantization pass. It rounds r / step + t, clamps the result, and accumulates rx = ⟨r,
    // x⟩ and xx = ⟨x, x⟩ over the centred codes x. Those two sums give the next step.
    auto pass = [&](float step) {
        rx = 0;
        xx = 0;
        for (size_t k = 0; k < r.size(); ++k) {
            // std::round sends halves away from zero, which fixes the tie rule the encoder must
            // follow.
            float v = std::round(r[k] / step + t);
            // The clamp to [0, big] keeps the code within its bit width before it is cast to a
            // byte.
            v = std::fmin(std::fmax(v, 0.0f), big);
            codes[k] = uint8_t(v);
            const float x = float(codes[k]) - t;
            rx += r[k] * x;
            xx += x * x;
        }
        ++*passes;
    };
    // The first step 2m / big maps the range [−m, m] onto [0, big]. For example, bits = 3 and m =
    // 3.5 give step 1, and r = 3.5 maps to 3.5 + 3.5 = 7.
    pass((m + m) / big);
    while (*passes < 3 && *passes < max_passes && rx > rq::kEpsilon && xx > rq::kEpsilon) pass(rx / xx);
    return codes;
}

// The code of coordinate k read back from the bit planes.
unsigned code_from_planes(const std::vector<uint8_t>& bytes, size_t bits, size_t plane, size_t k) {
    unsigned code = 0;
    // Plane p occupies bytes [p · plane, (p + 1) · plane), and coordinate k is bit k % 8 of byte k
    // / 8. Plane 0 ends up as the most significant bit, so bits 1, 1, 0 from planes 0..2 give code
    // 6.
    for (size_t p = 0; p < bits; ++p) code = code << 1 | ((bytes[p * plane + k / 8] >> (k % 8)) & 1u);
    return code;
}

}  // namespace

// The exact byte-table block sums (eight rows in local sums, then a group of
// the rest) and the block additions, on the AVX2 and the portable path,
// give the same bits for every row count of a block, table widths up to
// D' = 2048, weights of every plane, and tables holding NaN, infinities,
// signed zeros and values of mixed magnitude; both equal a row-by-row sum in
// byte-position order.
TEST(RaBitQKernels, ByteTableBlockSumsMatchBitForBit) {
    // This checks avx2_enabled, where the other SIMD tests check avx2_available.
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float specials[] = {0.0f,  -0.0f,   std::numeric_limits<float>::infinity(),
                              1e30f, -1e-30f, std::numeric_limits<float>::quiet_NaN()};
    for (size_t plane : {1, 2, 8, 16, 104, 256}) {
        std::vector<float> lut(256 * plane);
        // Every seventh entry is scaled by 1000. With such mixed magnitudes the summation order
        // changes the rounded result, which makes the bitwise check meaningful.
        for (size_t i = 0; i < lut.size(); ++i) lut[i] = u(gen) * (i % 7 == 0 ? 1000.0f : 1.0f);
        // Rare specials, in the last table only for the wide case so most
        // rows stay finite.
        if (plane <= 16) {
            // Entries 250 to 255 of one table hold the specials. Random bytes reach them only
            // about 6 times in 256, so most rows stay finite.
            for (size_t i = 0; i < 6; ++i) lut[256 * (plane - 1) + 250 + i] = specials[i];
        }
        // Every row count from 1 to 32, a full block.
        for (size_t n = 1; n <= 32; ++n) {
            // Byte position c of row v is stored at c · n + v, so each position's n bytes are
            // contiguous.
            std::vector<uint8_t> block(plane * n);
            for (uint8_t& b : block) b = static_cast<uint8_t>(gen());
            std::vector<float> reference(n);
            for (size_t v = 0; v < n; ++v) {
                float sum = 0.0f;
                // The reference adds in byte-position order, c = 0 .. plane − 1, in float.
                for (size_t c = 0; c < plane; ++c) sum += lut[256 * c + block[c * n + v]];
                reference[v] = sum;
            }
            for (float w : {1.0f, 4.0f, 64.0f}) {
                std::vector<float> simd(n), scalar(n);
                {
                    RestoreDetection restore;
                    tavren::kernels::cpu::force_scalar_for_testing(false);
                    // The sums overwrite `simd`, and the add then accumulates onto the sums. The
                    // order matters, because add does not reset its output.
                    rq::byte_table_block_sums(lut.data(), block.data(), plane, n, simd.data());
                    rq::byte_table_block_add(lut.data(), block.data(), plane, n, w, simd.data());
                    tavren::kernels::cpu::force_scalar_for_testing(true);
                    rq::byte_table_block_sums(lut.data(), block.data(), plane, n, scalar.data());
                    rq::byte_table_block_add(lut.data(), block.data(), plane, n, w, scalar.data());
                }
                for (size_t v = 0; v < n; ++v) {
                    float want = reference[v];
                    // Each entry is multiplied by w and then added in position order. Summing
                    // first and scaling once would round differently.
                    for (size_t c = 0; c < plane; ++c) want += lut[256 * c + block[c * n + v]] * w;
                    EXPECT_EQ(std::bit_cast<uint32_t>(simd[v]), std::bit_cast<uint32_t>(scalar[v]))
                        << "plane " << plane << " n " << n << " row " << v;
                    // The scalar result must equal the plain loop, not just agree with the SIMD
                    // result.
                    EXPECT_EQ(std::bit_cast<uint32_t>(scalar[v]), std::bit_cast<uint32_t>(want))
                        << "plane " << plane << " n " << n << " row " << v;
                }
            }
        }
    }
}

// The query tables as the recursions define them, written out plainly: the
// byte tables entry by entry, the group sums, their span, the codes rounded
// half away from zero, the table error and the offset in group order.
rq::RQQueryContext reference_context(const std::vector<float>& q, size_t padded) {
    rq::RQQueryContext ctx;
    // One byte position covers 8 coordinates and one group covers 4, so padded 64 gives 8
    // positions and 16 groups.
    const size_t plane = padded / 8, groups = padded / 4;
    ctx.byte_lut.assign(plane * 256, 0.0f);
    for (size_t c = 0; c < plane; ++c) {
        for (unsigned x = 1; x < 256; ++x) {
            // Entry x is the entry with x's lowest set bit cleared (x & (x − 1)), plus the query
            // value at that bit's coordinate. For example, lut[6] = lut[4] + q[8c + 1], and lut[4]
            // = lut[0] + q[8c + 2]. This fixes both the sums and their addition order.
            ctx.byte_lut[c * 256 + x] = ctx.byte_lut[c * 256 + (x & (x - 1))] + q[8 * c + std::countr_zero(x)];
        }
    }
    float sum = 0.0f, abs_sum = 0.0f;
    // The signed sum and the absolute sum run in index order. The absolute sum is used only in the
    // error bound.
    for (size_t i = 0; i < padded; ++i) sum += q[i];
    for (size_t i = 0; i < padded; ++i) abs_sum += std::fabs(q[i]);
    ctx.query_sum = sum;
    std::vector<std::array<float, 16>> t(groups);
    std::vector<float> lo(groups), hi(groups);
    float range = 0.0f;
    for (size_t g = 0; g < groups; ++g) {
        t[g][0] = 0.0f;
        // The same lowest-bit recursion applied to the 16 nibble values of group g, over q[4g ..
        // 4g + 3].
        for (unsigned n = 1; n < 16; ++n) t[g][n] = t[g][n & (n - 1)] + q[4 * g + std::countr_zero(n)];
        lo[g] = std::numeric_limits<float>::infinity();
        hi[g] = -std::numeric_limits<float>::infinity();
        // t[g][0] is 0, so every group has lo ≤ 0 ≤ hi.
        for (float v : t[g]) {
            lo[g] = std::fmin(lo[g], v);
            hi[g] = std::fmax(hi[g], v);
        }
        // One range, the widest span over all groups, sets a single step shared by every group.
        range = std::fmax(range, hi[g] - lo[g]);
    }
    // Dividing by 255 lets every group's span fit a byte code from 0 to 255.
    const float delta = range / 255.0f;
    ctx.fastscan_lut.assign(plane * 32, 0);
    float err_sum = 0.0f, offset = 0.0f;
    for (size_t g = 0; g < groups; ++g) {
        float e = 0.0f;
        for (unsigned n = 0; n < 16; ++n) {
            float code = 0.0f;
            // If delta ≤ epsilon, as for an all-zero query, every code stays 0 and no division by
            // a tiny step takes place.
            if (delta > rq::kEpsilon) {
                const float v = std::round((t[g][n] - lo[g]) / delta);
                // A NaN quotient becomes code 0, and the rest is clamped to [0, 255] before the
                // byte cast.
                code = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 255.0f);
            }
            ctx.fastscan_lut[16 * g + n] = static_cast<uint8_t>(code);
            // `e` is the group's largest gap between the decoded value code · delta + lo and the
            // exact sum over its 16 entries.
            e = std::fmax(e, std::fabs(code * delta + lo[g] - t[g][n]));
        }
        err_sum += e;
    }
    // The offset adds the group minima in group order, in a loop of its own.
    for (size_t g = 0; g < groups; ++g) offset += lo[g];
    ctx.lut_offset = offset;
    ctx.lut_delta = delta;
    // The group errors plus a rounding allowance: epsilon times the largest code total (groups ×
    // 255 × delta), plus |offset| and the absolute query sum, all multiplied by 8.
    ctx.lut_error_bound =
        err_sum + ((static_cast<float>(groups) * (255.0f * delta) + std::fabs(offset) + abs_sum) * rq::kEpsilon) * 8.0f;
    return ctx;
}

// Query preparation: the AVX2 table builders (eight byte positions' entries
// per register, eight groups per register, rounding by truncation and a
// half-step test) and the portable loops give the recursions' bits for every
// table entry, code and scalar: Gaussian queries of several widths, values
// of mixed magnitude, exact halves of a step, signed zeros, an all-zero and
// a nearly constant (degenerate) query.
TEST(RaBitQuantizer, PreparedQueryTablesMatchTheRecursionsBitForBit) {
    std::mt19937 gen(99);
    std::vector<std::vector<float>> queries;
    // Several widths, including 832 (the padding of 784) and widths that are not powers of two.
    for (size_t padded : {64, 128, 256, 832, 1024}) {
        queries.push_back(random_vector(gen, padded));
        std::vector<float> mixed = random_vector(gen, padded, 100.0f);
        // Every third value is scaled by 1e-6 against a scale of 100, which gives values of widely
        // mixed magnitude.
        for (size_t i = 0; i < padded; i += 3) mixed[i] *= 1e-6f;
        // -0.0 is placed every seventh value, so the signed zeros must survive the recursions bit
        // for bit.
        for (size_t i = 1; i < padded; i += 7) mixed[i] = -0.0f;
        queries.push_back(mixed);
    }
    // An all-zero query has range 0, so delta is 0 and all codes are 0.
    queries.push_back(std::vector<float>(256, 0.0f));
    std::vector<float> flat(256, 1e-9f);
    flat[5] = 2e-9f;
    queries.push_back(flat);
    // Sums that land on exact halves of the step: integers with span 255 * 2.
    std::vector<float> halves(128, 0.0f);
    // 37 is odd and 128 is a power of two, so i · 37 % 128 visits each residue once. The values
    // are then -64 .. 63 in a scrambled order.
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<float>((i * 37) % 128) - 64.0f;
    queries.push_back(halves);
    for (const std::vector<float>& q : queries) {
        const size_t padded = q.size();
        const RaBitQuantizer qz = RaBitQuantizer::create(padded, 4);
        const rq::RQQueryContext want = reference_context(q, padded);
        on_both_paths([&] {
            rq::RQQueryContext got;
            // padded × 32 equals plane × 256, the full byte-table size, so every prefilled 7 must
            // be overwritten.
            got.byte_lut.assign(padded * 32, 7.0f);  // a reused context: every entry is written
            qz.prepare_query_into(q, got);
            EXPECT_EQ(bit_patterns(got.byte_lut), bit_patterns(want.byte_lut)) << "D' " << padded;
            EXPECT_EQ(got.fastscan_lut, want.fastscan_lut) << "D' " << padded;
            EXPECT_EQ(std::bit_cast<uint32_t>(got.query_sum), std::bit_cast<uint32_t>(want.query_sum));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.lut_offset), std::bit_cast<uint32_t>(want.lut_offset));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.lut_delta), std::bit_cast<uint32_t>(want.lut_delta));
            EXPECT_EQ(std::bit_cast<uint32_t>(got.lut_error_bound), std::bit_cast<uint32_t>(want.lut_error_bound));
        });
    }
}

// The refinement of a whole block (one sweep of the byte positions, later
// planes' terms held back until their plane's turn) and the pair of sums
// (one lookup for two sums) give, on both paths, each row the bits of the
// plane-by-plane sums: the sign plane's exact sum times w0, then every later
// plane's terms; and the approximate sum from its own start. Every width
// from 2 to 8 bits, rows 8 to 32 (with a scalar tail), tables up to 120
// positions.
TEST(RaBitQKernels, BlockRefinementKeepsThePlaneByPlaneBits) {
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t plane : {1, 8, 16, 104, 120}) {
        std::vector<float> lut(256 * plane);
        for (size_t i = 0; i < lut.size(); ++i) lut[i] = u(gen) * (i % 5 == 0 ? 300.0f : 1.0f);
        for (size_t bits = 2; bits <= 8; ++bits) {
            for (size_t n : {8, 13, 16, 31, 32}) {
                std::vector<uint8_t> codes(bits * plane * n);
                for (uint8_t& b : codes) b = static_cast<uint8_t>(gen());
                std::vector<float> est(n);
                for (float& e : est) e = u(gen) * 50.0f;
                // w0 = 2^(bits − 1) is the weight of plane 0, the most significant bit.
                const float w0 = static_cast<float>(1u << (bits - 1));
                // The plane-by-plane reference, row by row.
                std::vector<float> want_acc(n), want_exact(n);
                for (size_t v = 0; v < n; ++v) {
                    float sign = 0.0f;
                    // The sign plane's exact sum, in position order, before it is scaled by w0.
                    for (size_t c = 0; c < plane; ++c) sign += lut[256 * c + codes[c * n + v]];
                    float a = est[v] * w0;
                    float e = sign * w0;
                    for (size_t b = 1; b < bits; ++b) {
                        const float w = static_cast<float>(1u << (bits - 1 - b));
                        for (size_t c = 0; c < plane; ++c) {
                            // Plane b starts at b · n · plane, and each term is scaled by 2^(bits
                            // − 1 − b) and added to both chains in the same order.
                            const float t = lut[256 * c + codes[b * n * plane + c * n + v]] * w;
                            a += t;
                            e += t;
                        }
                    }
                    want_acc[v] = a;
                    want_exact[v] = e;
                }
                on_both_paths([&] {
                    // The scratch size comes from refine_terms, and the 9 fill keeps results from
                    // depending on zeroed scratch.
                    std::vector<float> terms(rq::refine_terms(bits, plane, n) + 1, 9.0f);
                    for (bool with_exact : {false, true}) {
                        // `exact` starts at 5. With nullptr the kernel must leave it alone; with a
                        // pointer it must overwrite it.
                        std::vector<float> acc(n), exact(n, 5.0f);
                        for (size_t v = 0; v < n; ++v) acc[v] = est[v] * w0;
                        rq::byte_table_block_refine(lut.data(), codes.data(), plane, bits, n, w0, acc.data(),
                                                    with_exact ? exact.data() : nullptr, terms.data());
                        EXPECT_EQ(bit_patterns(acc), bit_patterns(want_acc))
                            << "plane " << plane << " bits " << bits << " n " << n;
                        if (with_exact) {
                            EXPECT_EQ(bit_patterns(exact), bit_patterns(want_exact))
                                << "plane " << plane << " bits " << bits << " n " << n;
                        }
                    }
                    // The pair of sums, plane by plane, from the same starts.
                    std::vector<float> acc(n), exact(n);
                    // The pair path's exact chain starts from the plain block sums, scaled once by
                    // w0. This matches sign × w0 in the reference.
                    rq::byte_table_block_sums(lut.data(), codes.data(), plane, n, exact.data());
                    for (size_t v = 0; v < n; ++v) {
                        acc[v] = est[v] * w0;
                        exact[v] *= w0;
                    }
                    for (size_t b = 1; b < bits; ++b) {
                        // Each later plane is added with its own weight, and one lookup feeds both
                        // chains.
                        rq::byte_table_block_add_pair(lut.data(), codes.data() + b * n * plane, plane, n,
                                                      static_cast<float>(1u << (bits - 1 - b)), acc.data(),
                                                      exact.data());
                    }
                    EXPECT_EQ(bit_patterns(acc), bit_patterns(want_acc));
                    EXPECT_EQ(bit_patterns(exact), bit_patterns(want_exact));
                });
            }
        }
    }
}

TEST(RaBitQKernels, ListedRowsGetTheirBlockRefinementBits) {
    // Each listed row of a block (any n up to 32, any subset, 1 to n rows) gets
    // from byte_table_rows_refine the bits the whole-block kernel gives it;
    // rows not listed keep their values. The codes are exactly the block's
    // size, so a read past them shows under the address sanitizer.
    std::mt19937 gen(29);
    // Entries are mixed to magnitude 200 so that the addition order shows in the bits.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t plane : {8, 104}) {
        std::vector<float> lut(256 * plane);
        for (size_t i = 0; i < lut.size(); ++i) lut[i] = u(gen) * (i % 7 == 0 ? 200.0f : 1.0f);
        for (size_t bits = 2; bits <= 8; ++bits) {
            for (size_t n : {1, 2, 5, 8, 13, 17, 29, 32}) {
                std::vector<uint8_t> codes(bits * plane * n);
                for (uint8_t& b : codes) b = static_cast<uint8_t>(gen());
                std::vector<float> est(n);
                for (float& e : est) e = u(gen) * 50.0f;
                const float w0 = static_cast<float>(1u << (bits - 1));
                std::vector<float> want_acc(n), want_exact(n);
                // The block refine accumulates onto `acc`, so the reference seeds it with est ·
                // w0, as in the previous test.
                for (size_t v = 0; v < n; ++v) want_acc[v] = est[v] * w0;
                {
                    // The block reference on the scalar path.
                    RestoreDetection restore;
                    // The scalar whole-block kernel serves as the reference for both paths of the
                    // row kernel.
                    tavren::kernels::cpu::force_scalar_for_testing(true);
                    std::vector<float> terms(rq::refine_terms(bits, plane, n) + 1);
                    rq::byte_table_block_refine(lut.data(), codes.data(), plane, bits, n, w0, want_acc.data(),
                                                want_exact.data(), terms.data());
                }
                // Subsets: one row, the last, every other, a random few, all.
                std::vector<std::vector<uint8_t>> subsets = {{0}, {static_cast<uint8_t>(n - 1)}};
                std::vector<uint8_t> odd, all;
                for (size_t v = 0; v < n; ++v) {
                    all.push_back(static_cast<uint8_t>(v));
                    if (v % 2 == 1) odd.push_back(static_cast<uint8_t>(v));
                }
                // For n = 1 there are no odd rows, so that subset is skipped.
                if (!odd.empty()) subsets.push_back(odd);
                subsets.push_back(all);
                std::vector<uint8_t> shuffled = all;
                std::shuffle(shuffled.begin(), shuffled.end(), gen);
                // A random 1 to 15 rows, capped at n, in shuffled order.
                shuffled.resize(std::min<size_t>(n, 1 + gen() % 15));
                subsets.push_back(shuffled);
                subsets.push_back({});  // nothing listed: nothing changes
                // Counts around the groups of local sums (at most six rows
                // each, split near-equally: 7 as 4 + 3, 13 as 5 + 4 + 4; at
                // most eight for the exact sums alone: 9 as 5 + 4, 17 as
                // 6 + 6 + 5), rows in no order.
                for (size_t count : {2, 3, 4, 5, 6, 7, 9, 12, 13, 17, 19, 20, 25, 28, 31}) {
                    // The counts ascend, so the first one above n ends the loop.
                    if (count > n) break;
                    std::vector<uint8_t> some = all;
                    std::shuffle(some.begin(), some.end(), gen);
                    some.resize(count);
                    subsets.push_back(some);
                }
                on_both_paths([&] {
                    for (const auto& rows : subsets) {
                        std::vector<bool> listed(n, false);
                        for (uint8_t v : rows) listed[v] = true;
                        auto where = [&](const char* what, size_t v) {
                            return std::string(what) + "plane " + std::to_string(plane) + " bits " +
                                   std::to_string(bits) + " n " + std::to_string(n) + " row " + std::to_string(v) +
                                   " of " + std::to_string(rows.size());
                        };
                        // The exact sums alone, and where each chain starts.
                        std::vector<float> exact(n, 5.0f), sign(n, 3.0f);
                        // Only listed rows are written. The 5 and 3 fills reveal any write to an
                        // unlisted row.
                        rq::byte_table_rows_exact(lut.data(), codes.data(), plane, bits, n, rows.data(), rows.size(),
                                                  w0, exact.data(), sign.data());
                        for (size_t v = 0; v < n; ++v) {
                            const std::string at = where("exact alone: ", v);
                            if (!listed[v]) {
                                EXPECT_EQ(exact[v], 5.0f) << at;
                                EXPECT_EQ(sign[v], 3.0f) << at;
                                continue;
                            }
                            float t = 0.0f;
                            // The sign plane's plain sum in position order. Times w0, it is where
                            // the exact chain starts.
                            for (size_t c = 0; c < plane; ++c) t += lut[256 * c + codes[c * n + v]];
                            EXPECT_EQ(std::bit_cast<uint32_t>(exact[v]), std::bit_cast<uint32_t>(want_exact[v])) << at;
                            EXPECT_EQ(std::bit_cast<uint32_t>(sign[v]), std::bit_cast<uint32_t>(t * w0)) << at;
                        }
                        for (bool with_exact : {false, true}) {
                            std::vector<float> acc(n, -7.0f), exact(n, 5.0f);
                            // Only listed rows are seeded, with est · w0. Unlisted rows keep -7 to
                            // catch stray writes.
                            for (uint8_t v : rows) acc[v] = est[v] * w0;
                            rq::byte_table_rows_refine(lut.data(), codes.data(), plane, bits, n, rows.data(),
                                                       rows.size(), w0, acc.data(),
                                                       with_exact ? exact.data() : nullptr);
                            for (size_t v = 0; v < n; ++v) {
                                const std::string at = where("", v);
                                if (!listed[v]) {
                                    EXPECT_EQ(acc[v], -7.0f) << at;
                                    EXPECT_EQ(exact[v], 5.0f) << at;
                                    continue;
                                }
                                EXPECT_EQ(std::bit_cast<uint32_t>(acc[v]), std::bit_cast<uint32_t>(want_acc[v])) << at;
                                // Without an exact output, `exact` must keep its fill of 5.
                                const float want_e = with_exact ? want_exact[v] : 5.0f;
                                EXPECT_EQ(std::bit_cast<uint32_t>(exact[v]), std::bit_cast<uint32_t>(want_e)) << at;
                            }
                        }
                    }
                });
            }
        }
    }
}

TEST(RaBitQKernels, FastScanOfAnyRowCountMatchesThePaddedBlock) {
    // fastscan_rows over n rows at stride n equals fastscan_coarse_block over
    // the same rows padded to 32, on both paths, also past the 120-position
    // flush; the plane is exactly its size (no read past it).
    std::mt19937 gen(31);
    for (size_t d : {64, 832, 1024}) {
        const RaBitQuantizer qz = RaBitQuantizer::create(d, 4);
        // `p` is the byte positions per plane for this dimension.
        const size_t p = qz.plane_size;
        const std::vector<float> q = random_vector(gen, qz.padded_dimension, 3.0f);
        const rq::RQQueryContext ctx = qz.prepare_query(q);
        for (size_t n : {1, 3, 16, 31, 32}) {
            // n rows at stride n, with exactly p · n bytes and no slack.
            std::vector<uint8_t> plane(p * n);
            for (uint8_t& b : plane) b = static_cast<uint8_t>(gen());
            std::vector<uint8_t> padded(32 * p, 0);
            // Each position's n bytes are copied into a 32-byte slot. Rows past n stay zero and
            // are never compared.
            for (size_t c = 0; c < p; ++c) std::memcpy(padded.data() + 32 * c, plane.data() + c * n, n);
            on_both_paths([&] {
                float want[32], got[32];
                qz.fastscan_coarse_block(ctx, padded, want);
                // plane.size() is passed as the length the kernel may read.
                rq::fastscan_rows(ctx, p, plane.data(), n, plane.size(), got);
                for (size_t v = 0; v < n; ++v) {
                    EXPECT_EQ(std::bit_cast<uint32_t>(got[v]), std::bit_cast<uint32_t>(want[v]))
                        << "d " << d << " n " << n << " row " << v;
                }
            });
        }
    }
}

TEST(RaBitQKernels, FastScanOfSeveralPlanesMatchesOneCallPerPlane) {
    // fastscan_plane_rows over 1 to 7 consecutive planes equals the scalar
    // path's fastscan_rows of each plane, for row counts 1 to 32, also past
    // the 120-position flush and past the kernel's three planes per sweep;
    // the block is exactly its size (no read past it).
    std::mt19937 gen(53);
    for (size_t d : {64, 832, 1000}) {
        // 8 bits gives up to seven planes after the first one.
        const RaBitQuantizer qz = RaBitQuantizer::create(d, 8);
        const size_t p = qz.plane_size;
        const rq::RQQueryContext ctx = qz.prepare_query(random_vector(gen, qz.padded_dimension, 2.0f));
        for (size_t n : {1, 7, 8, 17, 31, 32}) {
            for (size_t planes = 1; planes <= 7; ++planes) {
                // The planes follow one another, each p · n bytes.
                std::vector<uint8_t> codes(planes * p * n);
                for (uint8_t& b : codes) b = static_cast<uint8_t>(gen());
                std::vector<float> want(32 * planes);
                {
                    RestoreDetection restore;
                    tavren::kernels::cpu::force_scalar_for_testing(true);
                    for (size_t b = 0; b < planes; ++b) {
                        // Each call is bounded by the bytes from its plane's start to the end of
                        // the block.
                        rq::fastscan_rows(ctx, p, codes.data() + b * p * n, n, codes.size() - b * p * n,
                                          want.data() + 32 * b);
                    }
                }
                on_both_paths([&] {
                    std::vector<float> got(32 * planes);
                    // One call covers all the planes, bounded by the whole block size.
                    rq::fastscan_plane_rows(ctx, p, codes.data(), n, planes, codes.size(), got.data());
                    for (size_t b = 0; b < planes; ++b) {
                        for (size_t v = 0; v < n; ++v) {
                            EXPECT_EQ(std::bit_cast<uint32_t>(got[32 * b + v]),
                                      std::bit_cast<uint32_t>(want[32 * b + v]))
                                << "d " << d << " n " << n << " planes " << planes << " plane " << b << " row " << v;
                        }
                    }
                });
            }
        }
    }
}

TEST(RaBitQKernels, FastScanSumsAtTheirLimitsMatchTheScalarLoop) {
    // Table bytes near 255 and every nibble pattern: a row's 16-bit sum
    // reaches 61,200 at the 120-position flush and the kernel's packed lanes
    // (two rows per 16-bit lane) wrap many times; the rows' sums must still
    // be those of the scalar loop, on both kernels, also across flushes and
    // for lanes that differ only in their odd or even rows.
    if (!tavren::kernels::cpu::avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 gen(47);
    // 119, 120 and 121 bracket the flush, while 240 and 361 cross it two and three times.
    for (size_t p : {1, 119, 120, 121, 240, 361}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<uint8_t> lut(32 * p), block(32 * p);
            for (size_t i = 0; i < lut.size(); ++i) {
                // Pattern 0 is all 255, pattern 1 is 254 or 255, and patterns 2 and 3 are any
                // byte. Each position has 32 table bytes, two 16-entry nibble tables, so 120
                // positions give 120 × 2 × 255 = 61,200, just under 65,536.
                lut[i] = pattern == 0 ? 255 : static_cast<uint8_t>(255 - gen() % (pattern == 1 ? 2 : 256));
            }
            for (size_t i = 0; i < block.size(); ++i) {
                // Pattern 3: odd rows at the largest bytes, even rows at 0.
                block[i] = pattern == 3   ? static_cast<uint8_t>(i % 2 ? 0xFF : 0x00)
                           : pattern == 0 ? 0xFF
                                          : static_cast<uint8_t>(gen());
            }
            float want[32], got[32], strided[32];
            // The scalar block loop is the reference, and every kernel gets the same two float
            // arguments.
            rq::detail::fastscan_block_scalar(lut, block, p, -3.5f, 0.25f, want);
            tavren::kernels::rabitq::fastscan_block_avx2(lut.data(), block.data(), p, -3.5f, 0.25f, got);
            // Stride 32 makes the strided layout identical to the block layout.
            tavren::kernels::rabitq::fastscan_strided_avx2(lut.data(), block.data(), 32, block.size(), p, -3.5f, 0.25f,
                                                           strided);
            float planes[32];
            // With one plane, the multi-plane kernel must match the single-block result.
            tavren::kernels::rabitq::fastscan_planes_avx2(lut.data(), block.data(), 32, block.size(), p, 1, -3.5f,
                                                          0.25f, planes);
            for (size_t v = 0; v < 32; ++v) {
                EXPECT_EQ(std::bit_cast<uint32_t>(got[v]), std::bit_cast<uint32_t>(want[v]))
                    << "p " << p << " pattern " << pattern << " row " << v;
                EXPECT_EQ(std::bit_cast<uint32_t>(strided[v]), std::bit_cast<uint32_t>(want[v]))
                    << "p " << p << " pattern " << pattern << " row " << v;
                EXPECT_EQ(std::bit_cast<uint32_t>(planes[v]), std::bit_cast<uint32_t>(want[v]))
                    << "p " << p << " pattern " << pattern << " row " << v;
            }
        }
    }
}

// The refinement lower bounds: the AVX2 kernel (four rows per register, the
// rest by the row formula) gives every row the scalar formula's bits, for
// every row count up to a block, widths of 2 to 8 bits, both kinds of block,
// rescales of either sign and zero, and rows whose values overflow or hold
// NaN, infinities, signed zeros and subnormals (their bounds are -infinity
// or the formula's, never a different finite value).
TEST(RaBitQKernels, RefinementLowerBoundsMatchTheScalarFormula) {
    std::mt19937 gen(61);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              1e-40f,
                              3e38f,
                              -3e38f};
    for (size_t bits : {2, 4, 8}) {
        for (int kind = 0; kind < 4; ++kind) {
            for (size_t n = 1; n <= 32; ++n) {
                // Each later plane has 32 sums, one per possible row. Only the first n are filled
                // with meaning.
                std::vector<float> est(n), sums(32 * (bits - 1)), rescale(n), add(n);
                for (float& e : est) e = u(gen) * 400.0f;
                for (float& f : sums) f = u(gen) * 300.0f;
                for (size_t j = 0; j < n; ++j) {
                    // Rows 3, 10, 17 and so on get a zero rescale.
                    rescale[j] = j % 7 == 3 ? 0.0f : u(gen) * 2.0f;
                    add[j] = u(gen) * 1000.0f;
                }
                if (kind == 3) {
                    // Special values in every input of some rows.
                    for (size_t j = 0; j < n; j += 3) {
                        // Every third row takes a special chosen by (j / 3 + n) % 8, and its
                        // target input cycles by (j / 3) % 4.
                        const float v = specials[(j / 3 + n) % 8];
                        switch ((j / 3) % 4) {
                            case 0: est[j] = v; break;
                            // Row j's sum in plane j % (bits − 1).
                            case 1: sums[32 * (j % (bits - 1)) + j] = v; break;
                            case 2: rescale[j] = v; break;
                            default: add[j] = v; break;
                        }
                    }
                }
                rq::RefineBoundTerms t;
                t.w0 = static_cast<double>(1u << (bits - 1));
                t.t_sum = static_cast<double>(u(gen)) * 900.0;
                t.lut_error = 0.75;
                t.fixed = 3.5 + static_cast<double>(kind);
                t.per_s0 = 1e-5;
                // Only kind 1 has a nonzero sign spread.
                t.sign_spread = kind == 1 ? t.w0 * 1.0625 * t.lut_error : 0.0;
                t.q_term = u(gen) * 50.0f;
                // Kinds 2 and 3 take the approximate branch, and kind 3 also carries the special
                // values.
                t.approximate = kind == 2 || kind == 3;
                std::vector<double> want(n), got(n);
                rq::detail::refine_lower_bounds_scalar(est.data(), sums.data(), bits, rescale.data(), add.data(), t, n,
                                                       want.data());
                on_both_paths([&] {
                    // The fill of 7 is reset inside the body, so the scalar run cannot inherit the
                    // AVX2 run's results.
                    std::fill(got.begin(), got.end(), 7.0);
                    rq::refine_lower_bounds(est.data(), sums.data(), bits, rescale.data(), add.data(), t, n,
                                            got.data());
                    for (size_t j = 0; j < n; ++j) {
                        EXPECT_EQ(std::bit_cast<uint64_t>(got[j]), std::bit_cast<uint64_t>(want[j]))
                            << "bits " << bits << " kind " << kind << " n " << n << " row " << j;
                    }
                });
                // A bound is finite or -infinity, and no finite row of the
                // plain cases is left without one.
                for (size_t j = 0; j < n; ++j) {
                    // A special value may turn a bound into −infinity, but never NaN or +infinity.
                    EXPECT_TRUE(std::isfinite(want[j]) || want[j] == -std::numeric_limits<double>::infinity());
                    if (kind != 3) {
                        // Without special values, every bound must be finite.
                        EXPECT_TRUE(std::isfinite(want[j])) << "bits " << bits << " row " << j;
                    }
                }
            }
        }
    }
}

TEST(RaBitQuantizer, ZeroResidualAndEpsilon) {
    const std::vector<float> zero(64, 0.0f), c(64, 0.25f);
    for (size_t bits : {1u, 4u, 8u}) {
        // Metric 0, with a nonzero centre, shows that the centre alone does not produce codes.
        const Encoded e = encode(bits, zero, c, 0);
        const float t = 0.5f * float((1u << bits) - 1);
        for (size_t k = 0; k < 64; ++k) {
            // A zero residual gives code 0, so the centred value is −t and the sign is −0.5.
            EXPECT_EQ(e.codes[k], 0);
            EXPECT_EQ(e.centred[k], -t);
            EXPECT_EQ(e.sign[k], -0.5f);
        }
        // Every byte overwrote the 0xAB fill with zero.
        for (uint8_t b : e.bytes) EXPECT_EQ(b, 0);
        EXPECT_EQ(e.factors, RQVectorFactors{});
    }
    // Largest magnitude exactly epsilon: all codes 0, degenerate factors of its own rr.
    std::vector<float> tiny(64, 0.0f);
    // A maximum exactly at epsilon takes the m ≤ epsilon branch, so the codes are all zero.
    tiny[5] = rq::kEpsilon;
    const Encoded e = encode(4, tiny, c, 0);
    for (uint8_t code : e.codes) EXPECT_EQ(code, 0);
    const float rr = rq::kEpsilon * rq::kEpsilon;
    // The same (rr, 0, 2·√rr) triple appears twice, matching the metric-0 degenerate case of
    // compute_factors below.
    EXPECT_EQ(e.factors, (RQVectorFactors{rr, 0.0f, 2.0f * std::sqrt(rr), rr, 0.0f, 2.0f * std::sqrt(rr)}));
}

TEST(RaBitQuantizer, OneBitZeroCoordinateAndPlanes) {
    std::vector<float> r(64, 0.0f);
    r[0] = 1.0f;
    r[1] = -1.0f;
    r[9] = -0.25f;
    // With 1 bit, big = 1 and t = 0.5. m = 1 gives step 2, so r = −0.25 maps to 0.375 and code 0.
    const Encoded e = encode(1, r, std::vector<float>(64, 0.0f), 0);
    for (size_t k = 0; k < 64; ++k) {
        const bool negative = k == 1 || k == 9;
        EXPECT_EQ(e.codes[k], negative ? 0 : 1) << k;  // 0 / step + 0.5 rounds up to 1
        EXPECT_EQ(e.sign[k], negative ? -0.5f : 0.5f);
    }
    // Byte 0 covers coordinates 0–7 with bit 1 clear (0xFD), and byte 1 covers 8–15 with bit 1
    // (coordinate 9) clear. Eight bytes form the single plane.
    EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0xFD, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // With 1 bit the code is its own top bit, so both reconstructions coincide and the factors
    // must be equal.
    EXPECT_EQ(e.factors.ex_add, e.factors.bin_add);
    EXPECT_EQ(e.factors.ex_rescale, e.factors.bin_rescale);
    EXPECT_EQ(e.factors.ex_error, e.factors.bin_error);
}

TEST(RaBitQuantizer, HalvesRoundAwayFromZero) {
    // B = 3 (M = 7, t = 3.5). Coordinate 0 sets the first step to 1, so
    // coordinate 1 lands on -1 + 3.5 = 2.5: away from zero gives 3, and the
    // refits only move it further from the tie; half-to-even would give 2.
    std::vector<float> r(64);
    const float pattern[] = {0.5f, -2.5f, 1.5f, -0.5f, 2.5f, -1.5f, 3.5f, -3.5f};
    for (size_t k = 0; k < 64; ++k) r[k] = pattern[k % 8];
    // r[0] = 3.5 is the largest magnitude, so the first step is 2 · 3.5 / 7 = 1.
    r[0] = 3.5f;
    r[1] = -1.0f;
    const Encoded e = encode(3, r, std::vector<float>(64, 0.0f), 0);
    EXPECT_EQ(e.codes[1], 3);
    // 3 − 3.5 = −0.5.
    EXPECT_EQ(e.centred[1], -0.5f);
    // 3.5 / 1 + 3.5 = 7, the largest code.
    EXPECT_EQ(e.codes[0], 7);
    // 64 coordinates give 8 bytes per plane.
    EXPECT_EQ(code_from_planes(e.bytes, 3, 8, 1), 3u);
}

TEST(RaBitQuantizer, CodesFollowTheRefitPasses) {
    on_both_paths([] {
        std::mt19937 g(21);
        bool refit_changed_codes = false, third_pass_changed_codes = false;
        for (size_t bits = 1; bits <= 8; ++bits) {
            for (int trial = 0; trial < 40; ++trial) {
                const std::vector<float> r = random_vector(g, 128);
                const Encoded e = encode(bits, r, std::vector<float>(128, 0.0f), 0);
                int passes = 0;
                // The encoder must match the three-pass reference, and these Gaussian inputs
                // always run all three passes.
                EXPECT_EQ(e.codes, reference_codes(r, bits, 3, &passes));
                EXPECT_EQ(passes, 3);
                int p1 = 0, p2 = 0;
                // The one- and two-pass references must each differ from the encoder in some
                // trial, which proves both refits can change codes.
                refit_changed_codes |= e.codes != reference_codes(r, bits, 1, &p1);
                third_pass_changed_codes |= e.codes != reference_codes(r, bits, 2, &p2);
                for (size_t k = 0; k < 128; ++k) {
                    // 128 coordinates give 16 bytes per plane.
                    ASSERT_EQ(code_from_planes(e.bytes, bits, 16, k), e.codes[k]);
                    ASSERT_EQ(e.centred[k], float(e.codes[k]) - 0.5f * float((1u << bits) - 1));
                }
            }
        }
        EXPECT_TRUE(refit_changed_codes);
        EXPECT_TRUE(third_pass_changed_codes);

        // One pass only: r . x = 1e-7 after the first pass, at most epsilon.
        std::vector<float> tiny(64, 0.0f);
        // With 1 bit, step 4e-7 puts every coordinate at code 1, x = 0.5. Then r · x = 2e-7 × 0.5
        // = 1e-7 stops the refit.
        tiny[0] = 2e-7f;
        int passes = 0;
        const Encoded e = encode(1, tiny, std::vector<float>(64, 0.0f), 0);
        EXPECT_EQ(e.codes, reference_codes(tiny, 1, 3, &passes));
        EXPECT_EQ(passes, 1);
    });
}

TEST(RaBitQuantizer, MetricsShareCodesNotFactors) {
    std::mt19937 g(8);
    const std::vector<float> r = random_vector(g, 64), c = random_vector(g, 64);
    const Encoded l2 = encode(4, r, c, 0), ip = encode(4, r, c, 1), cosine = encode(4, r, c, 2);
    // Codes depend only on the residual, so all three metrics write the same bytes.
    EXPECT_EQ(l2.bytes, ip.bytes);
    EXPECT_EQ(l2.bytes, cosine.bytes);
    EXPECT_NE(l2.factors, ip.factors);
    EXPECT_NE(ip.factors, cosine.factors);
    // B = 8 spans the odd halves -127.5 .. 127.5.
    const Encoded wide = encode(8, r, c, 0);
    // bits = 8 gives t = 127.5, so each centred value is a code minus 127.5 and has a fractional
    // part of exactly 0.5.
    for (float x : wide.centred) {
        EXPECT_GE(x, -127.5f);
        EXPECT_LE(x, 127.5f);
        EXPECT_EQ(x - std::floor(x), 0.5f);
    }
    // Widths must lie between 1 and 8 bits.
    EXPECT_THROW(RaBitQuantizer::create(64, 0), tavren::AssertionFailure);
    EXPECT_THROW(RaBitQuantizer::create(64, 9), tavren::AssertionFailure);
}

TEST(RaBitQuantizer, DegenerateFactorsPerMetric) {
    // rr <= epsilon: no code term.
    std::vector<float> r(64, 0.0f), c(64, 0.0f), x(64, 0.5f);
    r[0] = 1e-4f;
    c[0] = 2.0f;
    // rr = 1e-8, small enough to take the degenerate branch.
    const float rr = 1e-4f * 1e-4f;
    const rq::FactorTriple l2 = rq::compute_factors(r, c, x, 0);
    EXPECT_EQ(l2.add, rr);
    EXPECT_EQ(l2.rescale, 0.0f);
    EXPECT_EQ(l2.error, 2.0f * std::sqrt(rr));
    const rq::FactorTriple ip = rq::compute_factors(r, c, x, 1);
    // The negated product of the only nonzero pair, r[0] × c[0] = 1e-4 × 2.
    EXPECT_EQ(ip.add, -(2.0f * 1e-4f));
    EXPECT_EQ(ip.error, std::sqrt(rr));
    const rq::FactorTriple cosine = rq::compute_factors(r, c, x, 2);
    // Cosine's add is half of rr.
    EXPECT_EQ(cosine.add, 0.5f * rr);
    EXPECT_EQ(cosine.error, std::sqrt(rr));
}

// add + rescale * <x, q'> + T estimates the metric's distance within
// error * |q - c| (plus rounding), for both reconstructions.
TEST(RaBitQuantizer, EstimatorFromStoredCodesStaysWithinItsBound) {
    std::mt19937 g(5);
    const size_t d = 100;
    const RQRotation rot(d, rq::kDefaultSeed, 4);
    const size_t padded = rot.padded_dimension();
    std::vector<float> scratch(padded);
    // Every rotation here shares one scratch buffer, which is fine because the calls run one after
    // another.
    auto rotated = [&](const std::vector<float>& v) {
        std::vector<float> out(padded);
        rot.rotate(v, out, scratch);
        return out;
    };
    // Normalises in double, then stores floats.
    auto unit = [](std::vector<float> v) {
        const double n = norm(v);
        for (float& x : v) x = float(x / n);
        return v;
    };
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits = 1; bits <= 8; ++bits) {
            SCOPED_TRACE(testing::Message() << "metric " << metric << " bits " << bits);
            const RaBitQuantizer q = RaBitQuantizer::create(d, bits);
            RQEncodeScratch es(padded);
            std::vector<uint8_t> bytes(q.code_bytes());
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<float> o = random_vector(g, d), qv = random_vector(g, d), c = random_vector(g, d, 0.5f);
                // Cosine uses unit vectors, so 1 − ⟨o, q⟩ is its distance.
                if (metric == 2) {
                    o = unit(o);
                    qv = unit(qv);
                }
                std::vector<float> r(d);
                // The residual against the centre is what gets encoded.
                for (size_t k = 0; k < d; ++k) r[k] = o[k] - c[k];
                const std::vector<float> rr = rotated(r), cr = rotated(c), qr = rotated(qv);
                // The encoder sees only rotated vectors. The estimate pairs its factors with the
                // rotated query.
                const RQVectorFactors f = q.encode_with_scratch(rr, cr, metric, bytes, es);

                double dot_oq = 0, l2_oq = 0, dot_qc = 0, l2_qc = 0;
                for (size_t k = 0; k < d; ++k) {
                    dot_oq += double(o[k]) * qv[k];
                    l2_oq += double(o[k] - qv[k]) * (o[k] - qv[k]);
                    dot_qc += double(qv[k]) * c[k];
                    l2_qc += double(qv[k] - c[k]) * (qv[k] - c[k]);
                }
                // Metric 0 is squared L2, metric 1 is the negated dot product, and metric 2 is 1 −
                // dot.
                const double truth = metric == 0 ? l2_oq : metric == 1 ? -dot_oq : 1.0 - dot_oq;
                // T per metric is |q − c|², −⟨q, c⟩, or half of |q − c|².
                const double term = metric == 0 ? l2_qc : metric == 1 ? -dot_qc : 0.5 * l2_qc;
                // The reconstructions from the stored bit planes only.
                double ex_dot = 0, bin_dot = 0;
                const double t = 0.5 * double((1u << bits) - 1);
                for (size_t k = 0; k < padded; ++k) {
                    const unsigned code = code_from_planes(bytes, bits, q.plane_size, k);
                    ex_dot += (double(code) - t) * qr[k];
                    // The binary reconstruction keeps only the top plane's bit, as ±0.5.
                    bin_dot += ((code >> (bits - 1)) & 1u ? 0.5 : -0.5) * qr[k];
                }
                const double bin_est = f.bin_add + f.bin_rescale * bin_dot + term;
                const double ex_est = f.ex_add + f.ex_rescale * ex_dot + term;
                // Relative slack for float rounding in the encoder and the factors.
                const double slack = 1e-3 * (1.0 + std::fabs(truth));
                EXPECT_LE(std::fabs(bin_est - truth), f.bin_error * std::sqrt(l2_qc) + slack);
                EXPECT_LE(std::fabs(ex_est - truth), f.ex_error * std::sqrt(l2_qc) + slack);
                if (bits >= 4) {
                    // From 4 bits up, the multi-bit bound must be tighter than the sign-only
                    // bound.
                    EXPECT_LT(f.ex_error, f.bin_error);
                }
            }
        }
    }
}
