// The one derivation of the magnitudes within which every distance stays
// finite, and the checks built on it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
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

// For each dimension d the table gives the exponents of the l2 row limit, the cosine row limit and
// the stored limit. They match the relations checked in the next test. For example, at d = 3,
// 3·2^52 ≤ 2^54 < 3·2^53, so l2 is 2^52. Also at d = 3, 4·√3·2^52 ≈ 6.9·2^52 needs the next power
// 2^55 for stored. At d = 5, 5·2^122 > 2^124, so cosine drops to 2^60.
TEST(ValueLimits, PowersOfTwoByDimensionAndMetric) {
    struct Case {
        uint64_t d;
        int l2, cosine, stored;  // exponents
    } const cases[] = {{1, 54, 62, 56},  {2, 53, 61, 56},  {3, 52, 61, 55},   {4, 52, 61, 55},    {5, 51, 60, 55},
                       {64, 48, 59, 53}, {65, 47, 58, 53}, {768, 44, 57, 51}, {1024, 44, 57, 51}, {32768, 39, 54, 49}};
    for (const Case& c : cases) {
        const vl::ValueLimits l2 = vl::for_index(c.d, tavren::kMetricL2);
        EXPECT_EQ(l2.vector, std::ldexp(1.0f, c.l2)) << c.d;
        // Inner product shares l2's row limit. Only cosine gets its own, larger one.
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricInnerProduct).vector, l2.vector) << c.d;
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricCosine).vector, std::ldexp(1.0f, c.cosine)) << c.d;
        EXPECT_EQ(l2.stored, std::ldexp(1.0f, c.stored)) << c.d;
        // The stored limit depends on d alone, not on the metric.
        EXPECT_EQ(vl::for_index(c.d, tavren::kMetricCosine).stored, l2.stored) << c.d;
        // stored_limit_bits returns the raw bit pattern of the stored limit, so reading it back as
        // a float must give the same value.
        EXPECT_EQ(std::bit_cast<float>(vl::stored_limit_bits(c.d)), l2.stored) << c.d;
        EXPECT_EQ(l2.rabitq_rescale, 4.0f * l2.stored);
        // The RaBitQ and rotation limits are the same constants for every dimension in the table.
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
    // Every d up to 299 is tried, then every 97th value (300, 397, …) up to 70000.
    for (uint64_t d = 1; d <= 70000; d += d < 300 ? 1 : 97) {
        const vl::ValueLimits l2 = vl::for_index(d, tavren::kMetricL2);
        const double v = l2.vector, t = l2.stored;
        const double c = vl::for_index(d, tavren::kMetricCosine).vector;
        EXPECT_LE(static_cast<double>(d) * v, s) << d;
        // Doubling the limit must break d·V ≤ S, so V is the largest power of two that fits.
        EXPECT_GT(2.0 * static_cast<double>(d) * v, s) << d;  // no tighter than it needs to be
        EXPECT_GE(t, 4.0 * std::sqrt(static_cast<double>(d)) * v) << d;
        EXPECT_LE(static_cast<double>(d) * t * t, 32.0 * s * s) << d;
        // Keeping d·c² at or below 2^124 leaves the f32 sum of squares well under the f32 maximum,
        // which lies just below 2^128.
        EXPECT_LE(static_cast<double>(d) * c * c, std::ldexp(1.0, 124)) << d;
        // Cosine may allow more than l2, never less, and no limit falls below 1.
        EXPECT_GE(c, v) << d;
        EXPECT_GE(v, 1.0) << d;
    }
}

TEST(ValueLimits, NormalisingAtTheCosineLimitKeepsTheDirection) {
    // The squared norm of a row at the limit is finite, so the row becomes
    // its direction instead of the zero vector an infinite norm would give.
    for (const uint64_t d : {1u, 7u, 64u, 1000u}) {
        const float c = vl::for_index(d, tavren::kMetricCosine).vector;
        // Every component sits exactly at the limit, so the squared norm is d·c², the largest the
        // limit allows.
        std::vector<float> v(d, c);
        // Negating one component checks that normalising keeps signs, not just magnitudes.
        v[0] = -c;
        const float norm = tavren::kernels::distance::fvec_normalize(v);
        EXPECT_TRUE(std::isfinite(norm)) << d;
        EXPECT_NEAR(tavren::kernels::distance::fvec_norm_l2sqr(v), 1.0f, 1e-5f) << d;
        EXPECT_LT(v[0], 0.0f) << d;
    }
}

TEST(ValueLimits, FirstOutOfRange) {
    const float limit = 0x1p20f;
    // Values whose magnitude equals the limit are in range, so this vector must pass.
    std::vector<float> v(600, -limit);
    EXPECT_FALSE(vl::first_out_of_range(v, limit).has_value());
    // An empty span has nothing out of range and yields no index.
    EXPECT_FALSE(vl::first_out_of_range({}, limit).has_value());
    // The bad values are the first float above the limit (both signs), both infinities and NaN of
    // both signs.
    for (const float bad : {std::nextafter(limit, kInf), -std::nextafter(limit, kInf), kInf, -kInf, kNan, -kNan}) {
        // Positions cover the first value, the last, and both sides of 256.
        for (const size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{599}}) {
            std::vector<float> b = v;
            b[at] = bad;
            // A NaN planted at the end checks that the earliest bad index is returned, not the
            // last.
            if (at < 599) b[599] = kNan;  // a later one does not hide the first
            EXPECT_EQ(vl::first_out_of_range(b, limit), at) << bad << " at " << at;
        }
    }
}

TEST(ValueLimits, StoredChecksAndTexts) {
    // A power of two prints as "2^e". Any other limit prints as a plain number, as 3 does.
    EXPECT_EQ(vl::limit_text(0x1p56f), "2^56");
    EXPECT_EQ(vl::limit_text(2.0f), "2^1");
    EXPECT_EQ(vl::limit_text(3.0f), "3");
    EXPECT_EQ(vl::value_text(kNan), "NaN");
    EXPECT_EQ(vl::value_text(-kInf), "-inf");
    EXPECT_EQ(vl::value_text(1e30f), "1e+30");
    const std::vector<float> ok{1.0f, -0x1p56f};
    // -2^56 equals the limit in magnitude and is accepted.
    EXPECT_NO_THROW(vl::check_stored(ok, 0x1p56f, "IVFPQ centroids"));
    const std::vector<float> bad{1.0f, 2e34f, kNan};
    // The bad vector holds 2e34 at offset 1 and NaN at offset 2. Only the first is reported, and
    // the caller's name for the data leads the message.
    expect_error([&] { vl::check_stored(bad, 0x1p56f, "IVFPQ centroids"); }, ErrorKind::InvalidData,
                 "IVFPQ centroids holds out-of-range value at offset 1: 2e+34 (magnitude limit 2^56 = 7.2057594e+16, "
                 "beyond which f32 distances can overflow); rebuild the index with this version from rows it accepts");
    expect_error([&] { vl::check_stored(std::vector<float>{kNan}, 0x1p56f, "IVF-SQ centroids"); },
                 ErrorKind::InvalidData,
                 "IVF-SQ centroids holds out-of-range value at offset 0: NaN (magnitude limit 2^56 = 7.2057594e+16, "
                 "beyond which f32 distances can overflow); rebuild the index with this version from rows it accepts");
}

// Whether a value prints in scientific form is decided by its limit, not by the value itself.
// 600000 beside 2^19 = 524288 stays plain, while 2e6 beside 2^20 = 1048576 becomes "2e+06". The
// digits are the fewest that read back as the same f32, as 1.1259e+15 shows for the float just
// above 2^50.
TEST(ValueLimits, AValueAndItsLimitPrintInOneForm) {
    // Scientific from a limit of 1e6 on (every index's limit is above it),
    // for the value and the limit alike; non-finite values keep their names.
    struct Case {
        float value, limit;
        const char* value_text;
        const char* limit_text;
    } const cases[] = {
        {std::nextafter(0x1p50f, kInf), 0x1p50f, "1.1259e+15", "2^50 = 1.1258999e+15"},
        {-3e38f, 0x1p56f, "-3e+38", "2^56 = 7.2057594e+16"},
        {1e17f, 0x1p47f, "1e+17", "2^47 = 1.4073749e+14"},
        {2e6f, 0x1p20f, "2e+06", "2^20 = 1.048576e+06"},
        {600000.0f, 0x1p19f, "600000", "2^19 = 524288"},
        {-std::nextafter(1024.0f, kInf), 1024.0f, "-1024.0001", "2^10 = 1024"},
        {5.5f, 3.0f, "5.5", "3"},
        {kNan, 0x1p56f, "NaN", "2^56 = 7.2057594e+16"},
        {-kInf, 0x1p122f, "-inf", "2^122 = 5.316912e+36"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vl::value_beside_limit(c.value, c.limit), c.value_text) << c.value_text;
        EXPECT_EQ(vl::limit_with_value(c.limit), c.limit_text) << c.limit_text;
    }
    // The digits read back as the same f32, so the next value above any
    // limit never prints as the limit.
    for (int e = -3; e <= 127; ++e) {
        const float limit = std::ldexp(1.0f, e);
        const float above = std::nextafter(limit, kInf);
        const std::string limit_digits = vl::value_beside_limit(limit, limit);
        // Reading the printed limit back with strtof must give the limit itself.
        EXPECT_EQ(std::strtof(limit_digits.c_str(), nullptr), limit) << e;
        EXPECT_EQ(std::strtof(vl::value_beside_limit(above, limit).c_str(), nullptr), above) << e;
        // The limit's text repeats exactly the digits that value_beside_limit printed for it.
        EXPECT_EQ(vl::limit_with_value(limit), "2^" + std::to_string(e) + " = " + limit_digits) << e;
    }
}

// At d = 128, l2 and inner product allow 2^47, because 128·2^47 = 2^54. Cosine allows 2^58,
// because 128·2^116 = 2^123 ≤ 2^124. The last case's 2^56 is none of these, so it gets l2's
// wording.
TEST(ValueLimits, RefusalsSayWhyAndWhatToDo) {
    // Rows and queries: the advice follows the metric the limit belongs to;
    // a limit no index has (a test's) reads as l2's.
    const std::string scale_all = "; scale all rows and queries down by one common factor, which keeps their ranking";
    const std::string scale_one = "; scale this vector down, which leaves its cosine distances unchanged";
    struct Case {
        uint64_t d;
        float limit;
        std::string text;
    } const cases[] = {
        {128, vl::for_index(128, tavren::kMetricL2).vector,
         "1e+20 (vector 3, component 5, magnitude limit 2^47 = 1.4073749e+14, beyond which f32 distances can "
         "overflow)" +
             scale_all},
        {128, vl::for_index(128, tavren::kMetricInnerProduct).vector,
         "1e+20 (vector 3, component 5, magnitude limit 2^47 = 1.4073749e+14, beyond which f32 distances can "
         "overflow)" +
             scale_all},
        {128, vl::for_index(128, tavren::kMetricCosine).vector,
         "1e+20 (vector 3, component 5, magnitude limit 2^58 = 2.8823038e+17, beyond which computing its f32 norm "
         "can overflow)" +
             scale_one},
        {1, vl::for_index(1, tavren::kMetricCosine).vector,
         "1e+20 (vector 3, component 5, magnitude limit 2^62 = 4.611686e+18, beyond which computing its f32 norm "
         "can overflow)" +
             scale_one},
        {1, vl::for_index(1, tavren::kMetricL2).vector,
         "1e+20 (vector 3, component 5, magnitude limit 2^54 = 1.8014399e+16, beyond which f32 distances can "
         "overflow)" +
             scale_all},
        {128, 0x1p58f / 4.0f,
         "1e+20 (vector 3, component 5, magnitude limit 2^56 = 7.2057594e+16, beyond which f32 distances can "
         "overflow)" +
             scale_all},
    };
    // Arguments are the value, its limit, the dimension, then the vector number and component that
    // appear in the text.
    for (const Case& c : cases) EXPECT_EQ(vl::vector_refusal(1e20f, c.limit, c.d, 3, 5), c.text) << c.text;
    // Stored values: the place, when named, comes first.
    const std::string rebuild = "; rebuild the index with this version from rows it accepts";
    // A named place goes inside the parentheses ahead of the limit.
    EXPECT_EQ(vl::stored_refusal(-3e38f, 0x1p56f, "row 7, component 2"),
              "-3e+38 (row 7, component 2, magnitude limit 2^56 = 7.2057594e+16, beyond which f32 distances can "
              "overflow)" +
                  rebuild);
    // Without a place, the parentheses hold only the limit.
    EXPECT_EQ(vl::stored_refusal(kInf, 0x1p59f),
              "inf (magnitude limit 2^59 = 5.7646075e+17, beyond which f32 distances can overflow)" + rebuild);
}
