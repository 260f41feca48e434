/*
 * Tests VectorSearchParams: its defaults, validate(), and how a search width resolves into an IVF
 * nprobe or a DiskANN l_search. It then tests the vector checks validate_query, validate_queries,
 * validate_vectors and validate_finite_values. These refuse wrong lengths, overflowing sizes,
 * non-finite values and, when given a limit, values of too great a magnitude. Most cases compare
 * exact error text through expect_error, so the wording, which check runs first and the reported
 * offsets are all pinned down.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/value_limits.hpp"
#include "expect.hpp"
#include "options/search_params.hpp"

using namespace tavren;
using namespace tavren::options::search_params;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using tavren::testing::expect_error;

// Sets only the four fields under test, leaving the IVF-PQ reuse fields at their defaults; without
// a factor none is set.
VectorSearchParams params(uint64_t top_k, uint32_t width_type, uint64_t width,
                          std::optional<uint64_t> factor = std::nullopt) {
    VectorSearchParams p;
    p.top_k = top_k;
    p.width_type = width_type;
    p.width = width;
    p.max_initial_filter_expansion_factor = factor;
    return p;
}

}  // namespace

TEST(SearchParams, Defaults) {
    const VectorSearchParams p;
    EXPECT_EQ(p.ivfpq_table_reuse_mode, IvfPqBatchTableReuseMode::Auto);
    // 536870912 bytes is 512 MiB.
    EXPECT_EQ(p.ivfpq_table_reuse_max_bytes, 536870912u);
    EXPECT_EQ(p.max_initial_filter_expansion_factor, std::nullopt);
    EXPECT_EQ(static_cast<uint32_t>(IvfPqBatchTableReuseMode::Off), 0u);
    EXPECT_EQ(static_cast<uint32_t>(IvfPqBatchTableReuseMode::On), 1u);
}

TEST(SearchParams, Validate) {
    VectorSearchParams no_cap = params(10, kWidthAutomatic, 0);
    no_cap.ivfpq_table_reuse_max_bytes = 0;
    // all_bad has a zero top_k, a zero factor, a factor with an explicit nprobe and a zero reuse
    // cap at once, yet only the top_k message is expected: the first failing check wins.
    VectorSearchParams all_bad = params(0, kWidthIvfNprobe, 0, 0);
    all_bad.ivfpq_table_reuse_max_bytes = 0;
    struct Case {
        VectorSearchParams p;
        std::string message;
    };
    // A zero factor is reported before the factor's need for automatic IVF search, even under
    // kWidthIvfNprobe.
    const Case cases[] = {
        {params(10, kWidthAutomatic, 0), ""},
        {params(10, kWidthAutomatic, 0, 4), ""},
        {params(10, kWidthDiskAnnLSearch, 0), ""},  // a zero width fails at resolution, not here
        {all_bad, "top_k must be greater than 0"},
        {params(10, kWidthAutomatic, 0, 0), "maximum initial filter expansion factor must be greater than 0"},
        {params(10, kWidthIvfNprobe, 8, 0), "maximum initial filter expansion factor must be greater than 0"},
        {params(10, kWidthIvfNprobe, 8, 4), "maximum initial filter expansion factor requires automatic IVF search"},
        {params(10, kWidthDiskAnnLSearch, 8, 4),
         "maximum initial filter expansion factor requires automatic IVF search"},
        {no_cap, "IVF-PQ batch table reuse max bytes must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty message marks a case that must pass.
        if (c.message.empty()) {
            EXPECT_NO_THROW(c.p.validate());
        } else {
            expect_error([&] { c.p.validate(); }, c.message);
        }
    }
}

TEST(SearchParams, IvfNprobe) {
    // An explicit nprobe above nlist is held to nlist, so 1000 gives 256. An explicit width needs
    // no vector count, so 0 vectors still yields 7.
    EXPECT_EQ(params(10, kWidthIvfNprobe, 1000).resolve_ivf_nprobe(256, 100, std::nullopt), 256u);
    EXPECT_EQ(params(10, kWidthIvfNprobe, 7).resolve_ivf_nprobe(256, 0, std::nullopt), 7u);  // empty index is fine
    // Automatic width over 1024 lists and a million vectors gives 64. The third argument changes
    // that: 10000 lifts it to all 1024 lists, a factor of 4 holds it to 256 (four times the value
    // without it), and 0 gives 1.
    EXPECT_EQ(params(10, kWidthAutomatic, 0).resolve_ivf_nprobe(1024, 1000000, std::nullopt), 64u);
    EXPECT_EQ(params(10, kWidthAutomatic, 0).resolve_ivf_nprobe(1024, 1000000, 10000), 1024u);
    EXPECT_EQ(params(10, kWidthAutomatic, 0, 4).resolve_ivf_nprobe(1024, 1000000, 10000), 256u);
    EXPECT_EQ(params(10, kWidthAutomatic, 0).resolve_ivf_nprobe(1024, 1000000, 0), 1u);
    // A zero explicit nprobe fails. Under automatic width a zero vector count or a zero nlist
    // fails. A DiskANN width and an unknown type are refused by name.
    expect_error([] { params(10, kWidthIvfNprobe, 0).resolve_ivf_nprobe(256, 100, std::nullopt); },
                 "nprobe must be greater than 0");
    expect_error([] { params(10, kWidthAutomatic, 0).resolve_ivf_nprobe(256, 0, std::nullopt); },
                 "vector count must be greater than 0");
    expect_error([] { params(10, kWidthAutomatic, 0).resolve_ivf_nprobe(0, 10, std::nullopt); },
                 "nlist must be greater than 0");
    expect_error([] { params(10, kWidthDiskAnnLSearch, 50).resolve_ivf_nprobe(256, 100, std::nullopt); },
                 "DiskANN l_search cannot be used with an IVF index");
    expect_error([] { params(10, 7, 50).resolve_ivf_nprobe(256, 100, std::nullopt); }, "invalid search width type: 7");
}

TEST(SearchParams, DiskAnnLSearch) {
    struct Case {
        uint64_t top_k;
        uint32_t type;
        uint64_t width;
        std::optional<uint64_t> calibrated;
        uint64_t l_search;
    };
    // An explicit l_search below top_k is raised to it (10 becomes 50 for top_k 50), and
    // calibration is then ignored. Without calibration, automatic width gives 100 for top_k 10 and
    // 160 for top_k 80. A calibrated value takes over but stays at least top_k: 120 for top_k 10,
    // and 200 for top_k 200.
    const Case cases[] = {
        {50, kWidthDiskAnnLSearch, 10, std::nullopt, 50},
        {5, kWidthDiskAnnLSearch, 10, 300, 10},  // explicit width ignores calibration
        {10, kWidthAutomatic, 0, std::nullopt, 100},
        {80, kWidthAutomatic, 0, std::nullopt, 160},
        {10, kWidthAutomatic, 0, 120, 120},
        {200, kWidthAutomatic, 0, 120, 200},
        {kU64Max, kWidthAutomatic, 0, std::nullopt, kU64Max},  // the doubling saturates
    };
    for (const Case& c : cases) {
        EXPECT_EQ(params(c.top_k, c.type, c.width).resolve_diskann_l_search_with(c.calibrated), c.l_search);
    }
    // Any filter expansion factor is refused for DiskANN, whatever the width type. The other
    // errors mirror resolve_ivf_nprobe, and a zero explicit l_search that validate lets through
    // fails here.
    expect_error([] { params(10, kWidthAutomatic, 0, 4).resolve_diskann_l_search_with(std::nullopt); },
                 "maximum initial filter expansion factor is only valid for IVF indexes");
    expect_error([] { params(10, kWidthDiskAnnLSearch, 20, 4).resolve_diskann_l_search_with(std::nullopt); },
                 "maximum initial filter expansion factor is only valid for IVF indexes");
    expect_error([] { params(0, kWidthAutomatic, 0).resolve_diskann_l_search_with(std::nullopt); },
                 "top_k must be greater than 0");
    expect_error([] { params(10, kWidthIvfNprobe, 8).resolve_diskann_l_search_with(std::nullopt); },
                 "IVF nprobe cannot be used with a DiskANN index");
    expect_error([] { params(10, kWidthDiskAnnLSearch, 0).resolve_diskann_l_search_with(std::nullopt); },
                 "l_search must be greater than 0");
}

TEST(VectorChecks, Query) {
    const std::vector<float> ok{1, 2, 3};
    EXPECT_NO_THROW(validate_query(ok, 3));
    // The length is checked before the values, so with the wrong dimension the bad values go
    // unreported. With the right one, the first bad value, -inf at offset 1, is named rather than
    // the NaN after it.
    expect_error([&] { validate_query(ok, 4); }, "query length 3 does not match index dimension 4");
    const std::vector<float> bad{1, -kInf, kNan};
    expect_error([&] { validate_query(bad, 2); }, "query length 3 does not match index dimension 2");
    expect_error([&] { validate_query(bad, 3); }, "query contains non-finite value at offset 1: -inf");
    // An empty query matches dimension 0.
    EXPECT_NO_THROW(validate_query({}, 0));
}

TEST(VectorChecks, Queries) {
    // Dimension 4; the second query holds a NaN at its third value: offset 6.
    std::vector<float> q(8, 0.5f);
    q[6] = kNan;
    expect_error([&] { validate_queries(q, 2, 4); }, "queries contains non-finite value at offset 6: NaN");
    q[6] = -kNan;  // the sign of a NaN is not shown
    expect_error([&] { validate_queries(q, 2, 4); }, "queries contains non-finite value at offset 6: NaN");
    q[6] = kInf;
    expect_error([&] { validate_queries(q, 2, 4); }, "queries contains non-finite value at offset 6: inf");
    // The largest finite float passes, since without a limit only non-finite values are refused.
    q[6] = std::numeric_limits<float>::max();
    EXPECT_NO_THROW(validate_queries(q, 2, 4));
    // A zero count fails even with a nonzero dimension. kU64Max queries of 2 values overflow
    // before the length is compared. Three queries of dimension 0 need no data.
    expect_error([&] { validate_queries({}, 0, 4); }, "query count must be greater than 0");
    expect_error([&] { validate_queries(q, kU64Max, 2); }, "nq * dimension overflows usize");
    expect_error([&] { validate_queries(q, 3, 4); }, "queries length 8 does not match nq * dimension 12");
    EXPECT_NO_THROW(validate_queries({}, 3, 0));
}

TEST(VectorChecks, LongBatchesReportTheFirstBadOffset) {
    // 1,000 queries of 7 values: the check runs block by block, and the
    // offset reported is the first bad one wherever the blocks fall
    // (within a block, on block edges, in the short last block).
    const size_t n = 7000;
    std::vector<float> q(n, -0.0f);
    // Every value is finite but extreme: negative zero, ±max at every third offset and the
    // smallest subnormal at offset 4, so the unbroken batch passes.
    for (size_t i = 0; i < n; i += 3) q[i] = (i % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
    q[4] = std::numeric_limits<float>::denorm_min();
    EXPECT_NO_THROW(validate_queries(q, 1000, 7));
    const struct {
        std::vector<size_t> bad;
        size_t first;
    } cases[] = {{{6999}, 6999}, {{255, 256}, 255}, {{6913, 512, 4000}, 512}, {{0, 6999}, 0}, {{6911, 6912}, 6911}};
    for (const auto& c : cases) {
        std::vector<float> b = q;
        for (size_t at : c.bad) b[at] = at % 2 ? kInf : kNan;
        const std::string text = c.first % 2 ? "inf" : "NaN";
        expect_error([&] { validate_queries(b, 1000, 7); },
                     "queries contains non-finite value at offset " + std::to_string(c.first) + ": " + text);
    }
}

TEST(VectorChecks, Vectors) {
    std::vector<float> v(6, 1.0f);
    // The label opens each message, and the overflow and length texts speak of vector count
    // instead of nq.
    EXPECT_NO_THROW(validate_vectors(v, 2, 3, "training data"));
    expect_error([&] { validate_vectors(v, 0, 3, "training data"); }, "vector count must be greater than 0");
    expect_error([&] { validate_vectors(v, kU64Max, 3, "vector data"); }, "vector count * dimension overflows usize");
    expect_error([&] { validate_vectors(v, 3, 3, "vector data"); },
                 "vector data length 6 does not match vector count * dimension 9");
    // Any NaN bit pattern counts, including signalling and negative ones.
    v[5] = std::bit_cast<float>(0xFF800001u);
    expect_error([&] { validate_vectors(v, 2, 3, "training data"); },
                 "training data contains non-finite value at offset 5: NaN");
}

TEST(VectorChecks, FiniteValuesPrefix) {
    // Only the first count values are checked: 2 leaves the inf out and 3 reaches it. 4 runs past
    // the end and throws AssertionFailure instead of a validation error.
    const std::vector<float> v{1, 2, kInf};
    EXPECT_NO_THROW(validate_finite_values(v, 2, "warmup queries"));
    expect_error([&] { validate_finite_values(v, 3, "warmup queries"); },
                 "warmup queries contains non-finite value at offset 2: inf");
    EXPECT_THROW(validate_finite_values(v, 4, "warmup queries"), AssertionFailure);
}

TEST(VectorChecks, MagnitudeLimit) {
    // Dimension 3, limit 2^10: a value at the limit passes, the next f32
    // above it is refused, naming its vector and component, why and what to
    // do. A non-finite value anywhere is reported first, with its own text.
    const float limit = 1024.0f;
    const float above = std::nextafter(limit, kInf);
    const std::string tail =
        " (vector 1, component 1, magnitude limit 2^10 = 1024, beyond which f32 distances can overflow); scale all "
        "rows and queries down by one common factor, which keeps their ranking";
    // Two rows of 3 with ±limit itself at offsets 1 and 5, which pass.
    std::vector<float> v{1, -limit, 3, 4, 5, limit};
    EXPECT_NO_THROW(validate_vectors(v, 2, 3, "vector data", limit));
    EXPECT_NO_THROW(validate_queries(v, 2, 3, limit));
    v[4] = -above;
    // Offset 4 is vector 1, component 1 (4 = 1 × 3 + 1), and the value prints with enough digits
    // to show it lies above 1024.
    expect_error([&] { validate_vectors(v, 2, 3, "vector data", limit); },
                 "vector data contains out-of-range value at offset 4: -1024.0001" + tail);
    expect_error([&] { validate_queries(v, 2, 3, limit); },
                 "queries contains out-of-range value at offset 4: -1024.0001" + tail);
    // Over the subspan from offset 3 the same value sits at offset 1, in vector 0.
    expect_error(
        [&] { validate_query(std::span<const float>(v).subspan(3), 3, limit); },
        "query contains out-of-range value at offset 1: -1024.0001 (vector 0, component 1, magnitude limit 2^10 = "
        "1024, beyond which f32 distances can overflow); scale all rows and queries down by one common factor, which "
        "keeps their ranking");
    // Given a dimension of 3, validate_finite_values names the vector and component too.
    expect_error([&] { validate_finite_values(v, 6, "warmup queries", limit, 3); },
                 "warmup queries contains out-of-range value at offset 4: -1024.0001" + tail);
    v[5] = kNan;
    // The NaN at offset 5 is reported, though the out-of-range value at offset 4 comes earlier.
    expect_error([&] { validate_vectors(v, 2, 3, "vector data", limit); },
                 "vector data contains non-finite value at offset 5: NaN");
    // Without a limit only non-finite values are refused.
    v[5] = 1.0f;
    EXPECT_NO_THROW(validate_vectors(v, 2, 3, "vector data"));
    // Blocks of 256 values: the first out-of-range value wins wherever the
    // blocks fall, and a non-finite one in a later block still comes first.
    std::vector<float> long_batch(7000, 1.0f);
    long_batch[6999] = above;
    long_batch[300] = above;
    // Offset 300 is vector 42, component 6 (42 × 7 = 294); the later value at 6999 goes unnamed.
    expect_error([&] { validate_queries(long_batch, 1000, 7, limit); },
                 "queries contains out-of-range value at offset 300: 1024.0001 (vector 42, component 6, magnitude "
                 "limit 2^10 = 1024, beyond which f32 distances can overflow); scale all rows and queries down by one "
                 "common factor, which keeps their ranking");
    long_batch[6000] = kInf;
    expect_error([&] { validate_queries(long_batch, 1000, 7, limit); },
                 "queries contains non-finite value at offset 6000: inf");
}

TEST(VectorChecks, IndexLimitsNameTheirMetricsRemedy) {
    // An index's row limits (d 3): scientific digits beside the power of
    // two, and under cosine the advice to scale the one vector.
    struct Case {
        uint32_t metric;
        std::string tail;
    } const cases[] = {
        {kMetricL2,
         "1e+17 (vector 1, component 2, magnitude limit 2^52 = 4.5035996e+15, beyond which f32 distances can "
         "overflow); scale all rows and queries down by one common factor, which keeps their ranking"},
        {kMetricInnerProduct,
         "1e+17 (vector 1, component 2, magnitude limit 2^52 = 4.5035996e+15, beyond which f32 distances can "
         "overflow); scale all rows and queries down by one common factor, which keeps their ranking"},
        {kMetricCosine,
         "1e+19 (vector 1, component 2, magnitude limit 2^61 = 2.305843e+18, beyond which computing its f32 norm "
         "can overflow); scale this vector down, which leaves its cosine distances unchanged"},
    };
    for (const Case& c : cases) {
        // At dimension 3, for_index gives 2^52 for L2 and inner product and 2^61 for cosine, as
        // the texts show. Rows made entirely of −limit pass, and offset 5 is vector 1, component
        // 2.
        const float limit = base::value_limits::for_index(3, c.metric).vector;
        std::vector<float> v(6, -limit);
        EXPECT_NO_THROW(validate_queries(v, 2, 3, limit));
        v[5] = c.metric == kMetricCosine ? 1e19f : 1e17f;
        expect_error([&] { validate_queries(v, 2, 3, limit); },
                     "queries contains out-of-range value at offset 5: " + c.tail);
    }
}
