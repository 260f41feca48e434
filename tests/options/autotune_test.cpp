/*
 * Pins down the automatic tuning helpers in options::autotune with tables of input/expected pairs,
 * each checked in a loop that streams the inputs into the failure message, followed by
 * expect_error calls that match each rejection by its exact message text. The suites are
 * independent and share no state: nlist and nprobe for IVF, bit width for RQ codes, DiskANN build
 * presets, training sample size, and the PQ sub-quantizer count. Many cases sit exactly on a
 * boundary, with the neighbouring value just past it, so a changed comparison or rounding rule
 * shows up as a failed case.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "expect.hpp"
#include "options/autotune.hpp"

using namespace tavren;
using options::read_options::DeploymentProfile;
using options::index_config::DiskAnnBuildPreset;

namespace {

using tavren::testing::expect_error;

}  // namespace

// Expected nlist is the power of two nearest to sqrt(n), held under a cap that grows with n: 1000
// gives sqrt 31.6, so candidate 32, but the cap keeps it at 8; 1000000 gives sqrt 1000, hence
// 1024.
TEST(Autotune, Nlist) {
    struct Case {
        uint64_t n, nlist;
    };
    const Case cases[] = {
        {1, 1},
        {100, 1},  // below 128 vectors the cap is 1
        {127, 1},
        {128, 2},
        {1000, 8},   // candidate 32, cap 8
        {9216, 64},  // sqrt 96: exactly between 64 and 128, the lower wins
        {9217, 128},
        {1000000, 1024},
        {100000000, 8192},
        {kU64Max, 4294967296},  // sqrt just below 2^32 rounds to 2^32 in f64
    };
    // Streaming c.n names the failing row, since the cases carry no labels.
    for (const Case& c : cases) {
        EXPECT_EQ(options::autotune::infer_ivf_nlist(c.n), c.nlist) << c.n;
    }
    expect_error([] { options::autotune::infer_ivf_nlist(0); },
                 "expected vector count must be greater than 0 for automatic nlist");
}

// With nlist 1024, a million rows and top_k 10, the unfiltered base is 64; a filter widens it by
// rows over matches (500000 matches doubles it to 128), clipped by base × factor and by nlist.
TEST(Autotune, Nprobe) {
    struct Case {
        uint64_t nlist, n, top_k;
        std::optional<uint64_t> filter, factor;
        uint64_t nprobe;
    };
    // A product that overflows or exceeds nlist falls back to nlist alone, so both the no-factor
    // and huge-factor rows land on 1024.
    const Case cases[] = {
        {1024, 1000000, 10, std::nullopt, std::nullopt, 64},
        {1024, 1000000, 10, 10000, std::nullopt, 1024},
        {1024, 1000000, 10, 10000, 4, 256},
        {1024, 1000000, 10, 0, std::nullopt, 1},  // empty filter: nothing can match
        {1024, 1000000, 10, 0, 4, 1},
        {1024, 1000000, 10, 5000000, std::nullopt, 64},  // cardinality above n counts as n
        {1024, 1000000, 10, 1000000, 2, 64},
        {1024, 1000000, 10, 500000, std::nullopt, 128},
        {1024, 1000000, 10, 500000, 1, 64},         // factor 1 keeps the base
        {1024, 1000000, 10, 10000, kU64Max, 1024},  // base x factor overflows: no cap
        {100, 1000, 100, std::nullopt, std::nullopt, 40},
        {4, 1000, 10, std::nullopt, std::nullopt, 4},  // never above nlist
        {1, 1, 1, 1, std::nullopt, 1},
        // 128-bit product: base x n does not fit 64 bits.
        {uint64_t{1} << 40, kU64Max, 1, 3, std::nullopt, uint64_t{1} << 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(c.nlist, c.n, c.top_k, c.filter, c.factor),
            c.nprobe)
            << c.nlist << " " << c.n << " " << c.top_k;
    }
    // Checks run in argument order: nlist, then vector count, then top_k, so each later call
    // passes valid earlier arguments to reach its own message.
    expect_error(
        [] { options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(0, 0, 0, std::nullopt, std::nullopt); },
        "nlist must be greater than 0");
    expect_error(
        [] { options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 0, 0, std::nullopt, std::nullopt); },
        "vector count must be greater than 0");
    expect_error(
        [] { options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 8, 0, std::nullopt, std::nullopt); },
        "top_k must be greater than 0");
    // The overflow boundary for top_k lies exactly at 2^62: this call fails while the next, one
    // below it, succeeds and is clipped to nlist 8.
    expect_error(
        [] {
            options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 8, uint64_t{1} << 62, std::nullopt,
                                                                          std::nullopt);
        },
        "automatic nprobe candidate count overflows usize");
    EXPECT_EQ(options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 8, (uint64_t{1} << 62) - 1, std::nullopt,
                                                                            std::nullopt),
              8u);
    // A zero factor fails with or without a filter.
    expect_error([] { options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 8, 1, std::nullopt, 0); },
                 "maximum initial filter expansion factor must be greater than 0");
    expect_error([] { options::autotune::infer_ivf_nprobe_with_filter_expansion_cap(8, 8, 1, 0, 0); },
                 "maximum initial filter expansion factor must be greater than 0");
}

// A row costs the padded code bytes plus an overhead for factors, as the case comments trace: at d
// = 128 eight bits take 128 + 20 = 148 bytes, so 148 fits and 147 drops to seven bits.
TEST(Autotune, RqBits) {
    struct Case {
        uint64_t d, budget, bits;
    };
    // One-bit codes carry a smaller overhead than wider ones: d = 128 needs 16 + 8 = 24 bytes, so
    // budget 24 still gives one bit.
    const Case cases[] = {
        {128, 148, 8}, {128, 147, 7}, {128, 90, 4},      {128, 52, 2},
        {128, 51, 1},  {128, 24, 1},  {100, 34 - 10, 1},  // d = 100 pads to 128
        {1, 28, 1},  // d = 1 pads to 64: 2 bits need 16 + 20 = 36, 1 bit needs 8 + 8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(options::autotune::infer_rq_bits(c.d, c.budget), c.bits) << c.d << " " << c.budget;
    }
    // With d = 1 padded to 64, eight bits need 64 + 20 = 84 bytes; one byte less falls back to
    // seven bits.
    EXPECT_EQ(options::autotune::infer_rq_bits(1, 84), 8u);
    EXPECT_EQ(options::autotune::infer_rq_bits(1, 83), 7u);
    // 23 is one byte below the one-bit row size of 24, so nothing fits and the call fails instead
    // of returning zero bits.
    expect_error([] { options::autotune::infer_rq_bits(128, 23); },
                 "max bytes per vector 23 cannot fit one-bit RQ codes and factors");
    expect_error([] { options::autotune::infer_rq_bits(0, 1000); }, "dimension must be greater than 0");
    // The byte estimate uses checked arithmetic, so padding a maximal dimension reports overflow
    // rather than wrapping to a small size.
    expect_error([] { options::autotune::infer_rq_bits(kU64Max, kU64Max); }, "RQ row byte estimate overflows usize");
}

// Besides the tuned fields, each preset must pass the memory budget and seed through unchanged.
TEST(Autotune, DiskAnnPresets) {
    struct Case {
        DiskAnnBuildPreset preset;
        uint64_t d;
        DeploymentProfile profile;
        uint64_t degree, list_size;
        float alpha;
        options::diskann_limits::RawVectorEncoding encoding;
        options::diskann_limits::BuildDistance distance;
        options::diskann_limits::StorageLayout layout;
    };
    using options::diskann_limits::BuildDistance;
    using options::diskann_limits::RawVectorEncoding;
    using options::diskann_limits::StorageLayout;
    // Layout follows whether an interleaved node fits a 4096-byte page: vector bytes plus a
    // neighbour list whose size tracks the degree (256 at degree 64, 384 at degree 96).
    const Case cases[] = {
        {DiskAnnBuildPreset::FastBuild, 128, DeploymentProfile::Memory, 48, 64, 1.15f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Interleaved},
        // 2048 + 256 = 2304 bytes per node: one page.
        {DiskAnnBuildPreset::Balanced, 1024, DeploymentProfile::Memory, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Interleaved},
        {DiskAnnBuildPreset::Balanced, 1024, DeploymentProfile::LocalStorage, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Interleaved},
        // 4096 + 256 = 4352 bytes: compact.
        {DiskAnnBuildPreset::Balanced, 2048, DeploymentProfile::Memory, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Compact},
        {DiskAnnBuildPreset::Balanced, 16, DeploymentProfile::Auto, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Compact},
        {DiskAnnBuildPreset::Balanced, 16, DeploymentProfile::RemoteStorage, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Compact},
        {DiskAnnBuildPreset::Balanced, 16, DeploymentProfile::ObjectStore, 64, 100, 1.2f, RawVectorEncoding::F16,
         BuildDistance::ProductQuantized, StorageLayout::Compact},
        // 4 x 928 + 384 = 4096 exactly fits; 929 does not.
        {DiskAnnBuildPreset::HighRecall, 928, DeploymentProfile::LocalStorage, 96, 200, 1.2f, RawVectorEncoding::F32,
         BuildDistance::FullPrecision, StorageLayout::Interleaved},
        {DiskAnnBuildPreset::HighRecall, 929, DeploymentProfile::LocalStorage, 96, 200, 1.2f, RawVectorEncoding::F32,
         BuildDistance::FullPrecision, StorageLayout::Compact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        // 12345 and 77 are arbitrary markers that the last two checks look for untouched.
        const auto cfg = options::autotune::diskann_build_preset(c.preset, c.d, c.profile, 12345, 77);
        EXPECT_EQ(cfg.max_degree, c.degree);
        EXPECT_EQ(cfg.build_search_list_size, c.list_size);
        EXPECT_EQ(cfg.alpha, c.alpha);
        EXPECT_EQ(cfg.raw_vector_encoding, c.encoding);
        EXPECT_EQ(cfg.build_distance, c.distance);
        EXPECT_EQ(cfg.storage_layout, c.layout);
        EXPECT_EQ(cfg.seed, 77u);
        EXPECT_EQ(cfg.memory_budget_bytes, 12345u);
    }
    // Dimension is validated before the budget, so the zero-dimension case passes a zero budget
    // and still gets the dimension message.
    expect_error(
        [] { options::autotune::diskann_build_preset(DiskAnnBuildPreset::Balanced, 0, DeploymentProfile::Auto, 0, 1); },
        "dimension must be greater than 0");
    expect_error(
        [] { options::autotune::diskann_build_preset(DiskAnnBuildPreset::Balanced, 8, DeploymentProfile::Auto, 0, 1); },
        "DiskANN memory budget must be greater than 0");
    // Half the u64 range times four bytes per F32 component cannot be represented, so the row-size
    // computation must report overflow.
    expect_error(
        [] {
            options::autotune::diskann_build_preset(DiskAnnBuildPreset::HighRecall, kU64Max / 2,
                                                    DeploymentProfile::Auto, 1, 1);
        },
        "DiskANN interleaved row size overflows usize");
}

// Training size is 64 vectors per list with a floor of 65536: 1024 lists sit exactly on the floor,
// 1025 gives 65600.
TEST(Autotune, TrainingVectorCount) {
    EXPECT_EQ(options::autotune::default_training_vector_count(1), 65536u);
    EXPECT_EQ(options::autotune::default_training_vector_count(1024), 65536u);
    EXPECT_EQ(options::autotune::default_training_vector_count(1025), 65600u);
    // 2^58 − 1 is the largest nlist whose product with 64 fits in 64 bits; 2^58 would reach 2^64
    // and is rejected below.
    EXPECT_EQ(options::autotune::default_training_vector_count((uint64_t{1} << 58) - 1),
              ((uint64_t{1} << 58) - 1) * 64);
    expect_error([] { options::autotune::default_training_vector_count(0); }, "nlist must be greater than 0");
    expect_error([] { options::autotune::default_training_vector_count(uint64_t{1} << 58); },
                 "automatic training vector count overflows usize");
}

// The target t is 4·d·ratio bytes divided by the bytes per code: 128 × 4 × 0.0625 = 32 for eight
// bits, doubled to 128 for four-bit codes at 0.125.
TEST(Autotune, PqMChoice) {
    struct Case {
        uint64_t d, bits;
        double ratio;
        uint64_t nearest, rounded;
    };
    // The first result column is the divisor of d nearest t, ties going to the larger; the second
    // is t rounded half away from zero, which need not divide d.
    const Case cases[] = {
        {128, 8, 0.0625, 32, 32},      {100, 8, 0.0625, 25, 25},
        {8, 8, 0.09375, 4, 3},  // t = 3 lies between the divisors 2 and 4: the larger wins
        {128, 4, 0.125, 128, 128},     {128, 4, 0.0625, 64, 64},
        {97, 8, 0.0625, 1, 24},                               // t = 24.25; a prime: 1 (error 23.25) beats 97 (72.75)
        {12, 8, 0.25, 12, 12},         {1, 8, 0.0001, 1, 1},  // never below 1
        {10, 8, 0.0875, 5, 4},          // t = 3.5: 2 and 5 tie, the larger wins; 3.5 rounds away from zero
        {96, 8, 40.0 / 384.0, 48, 40},  // t = 40: 32 and 48 tie, the larger wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        EXPECT_EQ(options::autotune::infer_uniform_pq_m(c.d, c.bits, c.ratio), c.nearest);
        EXPECT_EQ(options::autotune::infer_rounded_pq_m(c.d, c.bits, c.ratio), c.rounded);
    }
    // Both functions share the same validation, so each message is checked against each of them.
    for (auto fn : {options::autotune::infer_uniform_pq_m, options::autotune::infer_rounded_pq_m}) {
        expect_error([&] { fn(0, 8, 0.0625); }, "dimension must be greater than 0");
        expect_error([&] { fn(8, 6, 0.0625); }, "pq.bits must be 4 or 8, got 6");
        // Four-bit codes limit the ratio to at most 0.125, so 0.25 fails even though it is finite
        // and positive.
        expect_error([&] { fn(8, 4, 0.25); }, "pq.code-ratio must be finite and in (0, 0.125] for 4-bit PQ");
    }
}

// Here the byte budget is a hard limit, so the chosen count is the largest divisor of d whose
// codes fit, never the nearest one above.
TEST(Autotune, PqMWithinBudget) {
    // d = 96 with 40 code bytes: 32 and 48 are equally near 40, but only 32 fits.
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(96, 8, 40), 32u);
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(96, 8, 48), 48u);
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(96, 8, 47), 32u);
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(96, 8, 1000), 96u);  // at most one per dimension
    // 97 is prime, so its only divisor below 97 is 1.
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(97, 8, 96), 1u);
    // Four-bit codes take half a byte each, so 40 bytes hold 80 codes and 64 is the largest
    // divisor of 128 up to 80.
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(128, 4, 40),
              64u);  // 80 four-bit codes fit; 64 divides
    EXPECT_EQ(options::autotune::infer_uniform_pq_m_within_budget(7, 8, kU64Max), 7u);
    expect_error([] { options::autotune::infer_uniform_pq_m_within_budget(0, 8, 10); },
                 "dimension must be greater than 0");

    // A limit of zero still returns 1, so callers always get a usable divisor.
    EXPECT_EQ(options::autotune::largest_divisor_at_most(96, 40), 32u);
    EXPECT_EQ(options::autotune::largest_divisor_at_most(96, 0), 1u);
    EXPECT_EQ(options::autotune::largest_divisor_at_most(36, 6), 6u);
    // 36 has no divisor between 19 and 35, so 18 wins.
    EXPECT_EQ(options::autotune::largest_divisor_at_most(36, 35), 18u);
}
