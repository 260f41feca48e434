// The one derivation of the magnitudes within which every distance stays
// finite, and the checks built on it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/value_limits.hpp"
#include "expect.hpp"
#include "kernels/distance.hpp"

namespace vl = tavren::base::value_limits;
using tavren::ErrorKind;
using tavren::testing::expect_error;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(ValueLimits, PowersOfTwoByDimensionAndMetric) {
    struct Case {
        uint64_t d;
        int l2, cosine, stored;  // exponents
    } const cases[] = {{1, 54, 62, 56},  {2, 53, 61, 56},  {3, 52, 61, 55},   {4, 52, 61, 55},    {5, 51, 60, 55},
                       {64, 48, 59, 53}, {65, 47, 58, 53}, {768, 44, 57, 51}, {1024, 44, 57, 51}, {32768, 39, 54, 49}};
    for (const Case& c : cases) {
        const vl::ValueLimits l2 = vl::for_index(c.d, tavren::kMetricL2);
        EXPECT_EQ(l2.vector, std::ldexp(1.0f, c.l2)) << c.d;
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricInnerProduct).vector, l2.vector) << c.d;
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricCosine).vector, std::ldexp(1.0f, c.cosine)) << c.d;
        EXPECT_EQ(l2.stored, std::ldexp(1.0f, c.stored)) << c.d;
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricCosine).stored, l2.stored) << c.d;
        EXPECT_EQ(std::bit_cast<float>(vl::stored_limit_bits(c.d)), l2.stored) << c.d;
        EXPECT_EQ(l2.rabitq_rescale, 4.0f * l2.stored);
        EXPECT_EQ(l2.rabitq_add, std::ldexp(1.0f, 122));
        EXPECT_EQ(l2.rabitq_error, std::ldexp(1.0f, 59));
        EXPECT_EQ(l2.rotation_row_norm, 2.0f);
    }
}

TEST(ValueLimits, TheRelationsTheBoundsRestOn) {
    // In units of S = 2^54: rows within d V <= S; stored values hold 4 sqrt(d)
    // rows' worth (rotated residuals) yet d T^2 <= 32 S^2; a cosine row's
    // squared norm stays below 2^124.
    const double s = std::ldexp(1.0, 54);
    for (uint64_t d = 1; d <= 70000; d += d < 300 ? 1 : 97) {
        const vl::ValueLimits l2 = vl::for_index(d, tavren::kMetricL2);
        const double v = l2.vector, t = l2.stored;
        const double c = vl::for_index(d, tavren::kMetricCosine).vector;
        EXPECT_LE(static_cast<double>(d) * v, s) << d;
        EXPECT_GT(2.0 * static_cast<double>(d) * v, s) << d;  // no tighter than it needs to be
        EXPECT_GE(t, 4.0 * std::sqrt(static_cast<double>(d)) * v) << d;
        EXPECT_LE(static_cast<double>(d) * t * t, 32.0 * s * s) << d;
        EXPECT_LE(static_cast<double>(d) * c * c, std::ldexp(1.0, 124)) << d;
        EXPECT_GE(c, v) << d;
        EXPECT_GE(v, 1.0) << d;
    }
}

TEST(ValueLimits, NormalisingAtTheCosineLimitKeepsTheDirection) {
    // The squared norm of a row at the limit is finite, so the row becomes
    // its direction instead of the zero vector an infinite norm would give.
    for (const uint64_t d : {1u, 7u, 64u, 1000u}) {
        const float c = vl::for_index(d, tavren::kMetricCosine).vector;
        std::vector<float> v(d, c);
        v[0] = -c;
        const float norm = tavren::kernels::distance::fvec_normalize(v);
        EXPECT_TRUE(std::isfinite(norm)) << d;
        EXPECT_NEAR(tavren::kernels::distance::fvec_norm_l2sqr(v), 1.0f, 1e-5f) << d;
        EXPECT_LT(v[0], 0.0f) << d;
    }
}

TEST(ValueLimits, FirstOutOfRange) {
    const float limit = 0x1p20f;
    std::vector<float> v(600, -limit);
    EXPECT_FALSE(vl::first_out_of_range(v, limit).has_value());
    EXPECT_FALSE(vl::first_out_of_range({}, limit).has_value());
    for (const float bad : {std::nextafter(limit, kInf), -std::nextafter(limit, kInf), kInf, -kInf, kNan, -kNan}) {
        for (const size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{599}}) {
            std::vector<float> b = v;
            b[at] = bad;
            if (at < 599) b[599] = kNan;  // a later one does not hide the first
            EXPECT_EQ(vl::first_out_of_range(b, limit), at) << bad << " at " << at;
        }
    }
}

TEST(ValueLimits, StoredChecksAndTexts) {
    EXPECT_EQ(vl::limit_text(0x1p56f), "2^56");
    EXPECT_EQ(vl::limit_text(2.0f), "2^1");
    EXPECT_EQ(vl::limit_text(3.0f), "3");
    EXPECT_EQ(vl::value_text(kNan), "NaN");
    EXPECT_EQ(vl::value_text(-kInf), "-inf");
    EXPECT_EQ(vl::value_text(1e30f), "1e+30");
    const std::vector<float> ok{1.0f, -0x1p56f};
    EXPECT_NO_THROW(vl::check_stored(ok, 0x1p56f, "IVFPQ centroids"));
    const std::vector<float> bad{1.0f, 2e34f, kNan};
    expect_error([&] { vl::check_stored(bad, 0x1p56f, "IVFPQ centroids"); }, ErrorKind::InvalidData,
                 "IVFPQ centroids holds out-of-range value at offset 1: 2e+34 (magnitude limit 2^56)");
    expect_error([&] { vl::check_stored(std::vector<float>{kNan}, 0x1p56f, "IVF-SQ centroids"); },
                 ErrorKind::InvalidData,
                 "IVF-SQ centroids holds out-of-range value at offset 0: NaN (magnitude limit 2^56)");
}
