// The centroid projection's kernels on both paths against plain loops: the
// query projection and the coordinate distances bit for bit (the scalar
// twin's separate operations in index order; the AVX2 kernels' fused
// multiply-adds in their lane order, written out with std::fma), and the
// scans (run minima, counts, comparison masks) exactly, around their
// 8-value and 64-value steps, with NaN, infinities and equal values.
#include "kernels/projection_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "guards.hpp"
#include "kernels/cpu.hpp"

namespace {

namespace pk = tavren::kernels::projection;
using pk::kDirections;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen);
    return v;
}

std::vector<uint32_t> bits(const float* v, size_t n) {
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = std::bit_cast<uint32_t>(v[i]);
    return out;
}

// Runs `body(avx2)` on the scalar twin and, where the processor has it, on
// the AVX2 path.
template <class F>
void on_both_paths(F body) {
    tavren::testing::RestoreDetection restore;
    for (bool avx2 : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(!avx2);
        if (avx2 && !tavren::kernels::cpu::avx2_enabled()) continue;
        SCOPED_TRACE(avx2 ? "avx2" : "scalar");
        body(avx2);
    }
}

// The query's squared norm and coordinates as the path computes them.
float expected_projection(bool avx2, const std::vector<float>& basis_t, size_t d, const float* q, float* coords) {
    if (!avx2) {
        float norm = 0.0f;
        for (size_t t = 0; t < d; ++t) norm += q[t] * q[t];
        for (size_t i = 0; i < kDirections; ++i) {
            float acc = 0.0f;
            for (size_t t = 0; t < d; ++t) acc += q[t] * basis_t[t * kDirections + i];
            coords[i] = acc;
        }
        return norm;
    }
    // Eight lanes of fused sums over whole runs of eight values, the lanes
    // added in order, then the rest one product at a time.
    float lanes[8] = {};
    size_t t = 0;
    for (; t + 8 <= d; t += 8) {
        for (size_t l = 0; l < 8; ++l) lanes[l] = std::fma(q[t + l], q[t + l], lanes[l]);
    }
    float norm = 0.0f;
    for (float l : lanes) norm += l;
    for (; t < d; ++t) norm += q[t] * q[t];
    // Even and odd values in separate fused chains, added at the end.
    for (size_t i = 0; i < kDirections; ++i) {
        float even = 0.0f, odd = 0.0f;
        for (t = 0; t < d; ++t) {
            float& acc = t % 2 == 0 ? even : odd;
            acc = std::fma(q[t], basis_t[t * kDirections + i], acc);
        }
        coords[i] = even + odd;
    }
    return norm;
}

TEST(ProjectionKernels, ProjectionBitsOnEachPath) {
    on_both_paths([](bool avx2) {
        for (size_t d : {1, 2, 7, 8, 9, 16, 33, 256, 785}) {
            const std::vector<float> basis_t = uniform(d * kDirections, static_cast<uint32_t>(d));
            const std::vector<float> query = uniform(d, static_cast<uint32_t>(d + 1000));
            float want[kDirections], got[kDirections];
            const float want_norm = expected_projection(avx2, basis_t, d, query.data(), want);
            const float got_norm = pk::project(basis_t.data(), d, query.data(), got);
            EXPECT_EQ(std::bit_cast<uint32_t>(got_norm), std::bit_cast<uint32_t>(want_norm)) << d;
            EXPECT_EQ(bits(got, kDirections), bits(want, kDirections)) << d;
        }
    });
}

TEST(ProjectionKernels, DistanceBitsOnEachPath) {
    on_both_paths([](bool avx2) {
        // Padded counts below, at and above one run of 8 x 8 lists.
        for (size_t padded : {8, 16, 24, 64, 72, 136}) {
            const std::vector<float> lists = uniform(kDirections * padded, static_cast<uint32_t>(padded));
            std::vector<float> list_norm = uniform(padded, static_cast<uint32_t>(padded + 1));
            list_norm.back() = kInf;  // a padding list
            const std::vector<float> coords = uniform(4 * kDirections, static_cast<uint32_t>(padded + 2));
            const float norms[4] = {3.0f, 0.5f, 10.0f, 0.0f};
            const float* rows[4] = {&coords[0], &coords[kDirections], &coords[2 * kDirections],
                                    &coords[3 * kDirections]};
            for (size_t nq = 0; nq <= pk::kQueriesAtOnce; ++nq) {
                std::vector<float> got(nq * padded, -1.0f), want(nq * padded);
                pk::distances(lists.data(), list_norm.data(), padded, rows, norms, nq, got.data());
                for (size_t t = 0; t < nq; ++t) {
                    for (size_t c = 0; c < padded; ++c) {
                        const float base = norms[t] + list_norm[c];
                        float dot = 0.0f;
                        for (size_t i = 0; i < kDirections; ++i) {
                            const float x = rows[t][i], y = lists[i * padded + c];
                            dot = avx2 ? std::fma(x, y, dot) : dot + x * y;
                        }
                        want[t * padded + c] = avx2 ? std::fma(-2.0f, dot, base) : base - 2.0f * dot;
                    }
                }
                EXPECT_EQ(bits(got.data(), got.size()), bits(want.data(), want.size())) << padded << " " << nq;
            }
        }
    });
}

// A processor with AVX2 but no FMA must not reach the fused kernels: the
// projection and the distances then give the scalar twin's bits.
TEST(ProjectionKernels, WithoutFmaTheFusedKernelsGiveWayToTheScalarTwin) {
    tavren::testing::RestoreDetection restore;
    if (!tavren::kernels::cpu::avx2_enabled()) GTEST_SKIP() << "no AVX2";
    tavren::kernels::cpu::force_no_fma_for_testing(true);
    const size_t d = 33;
    const std::vector<float> basis_t = uniform(d * kDirections, 7);
    const std::vector<float> query = uniform(d, 8);
    float want[kDirections], got[kDirections];
    const float want_norm = expected_projection(false, basis_t, d, query.data(), want);
    const float got_norm = pk::project(basis_t.data(), d, query.data(), got);
    EXPECT_EQ(std::bit_cast<uint32_t>(got_norm), std::bit_cast<uint32_t>(want_norm));
    EXPECT_EQ(bits(got, kDirections), bits(want, kDirections));

    const size_t padded = 16;
    const std::vector<float> lists = uniform(kDirections * padded, 9);
    const std::vector<float> list_norm = uniform(padded, 10);
    const float* rows[1] = {want};
    const float norms[1] = {want_norm};
    std::vector<float> dist(padded), expect(padded);
    pk::distances(lists.data(), list_norm.data(), padded, rows, norms, 1, dist.data());
    for (size_t c = 0; c < padded; ++c) {
        float dot = 0.0f;
        for (size_t i = 0; i < kDirections; ++i) dot = dot + want[i] * lists[i * padded + c];
        expect[c] = (want_norm + list_norm[c]) - 2.0f * dot;
    }
    EXPECT_EQ(bits(dist.data(), padded), bits(expect.data(), padded));
}

TEST(ProjectionKernels, ScansAreExact) {
    for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 200, 1029}) {
        std::vector<float> v = uniform(n, static_cast<uint32_t>(n + 5));
        // Values equal to the bound, and the floats that never compare.
        for (size_t i = 0; i < n; i += 5) v[i] = 0.25f;
        for (size_t i = 3; i < n; i += 11) v[i] = kNan;
        for (size_t i = 6; i < n; i += 13) v[i] = i % 2 == 0 ? kInf : -kInf;
        for (float x : {0.25f, -1.0f, kInf, -kInf, kNan}) {
            const size_t words = (n + 63) / 64;
            std::vector<uint64_t> less(words, 0), at_most(words, 0);
            for (size_t i = 0; i < n; ++i) {
                less[i / 64] |= uint64_t{v[i] < x} << (i % 64);
                at_most[i / 64] |= uint64_t{v[i] <= x} << (i % 64);
            }
            on_both_paths([&](bool) {
                std::vector<uint64_t> got(words + 1, ~uint64_t{0});
                pk::less_masks(v.data(), n, x, got.data());
                EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end() - 1), less) << n << " " << x;
                EXPECT_EQ(got.back(), ~uint64_t{0}) << "wrote past ceil(n / 64) words";
                pk::at_most_masks(v.data(), n, x, got.data());
                EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end() - 1), at_most) << n << " " << x;
            });
        }
    }
    // Run minima and counts, over the values without NaN they are used on.
    for (size_t runs : {1, 2, 9, 40}) {
        std::vector<float> v = uniform(8 * runs, static_cast<uint32_t>(runs));
        v[3] = kInf;
        v.back() = -kInf;
        std::vector<float> want(runs);
        for (size_t r = 0; r < runs; ++r) want[r] = *std::min_element(v.begin() + 8 * r, v.begin() + 8 * r + 8);
        on_both_paths([&](bool) {
            std::vector<float> got(runs);
            pk::run_minima(v.data(), runs, got.data());
            EXPECT_EQ(bits(got.data(), runs), bits(want.data(), runs)) << runs;
            for (float x : {-kInf, -1.0f, 0.0f, v[5], 1.5f, kInf}) {
                const size_t count =
                    static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](float y) { return y <= x; }));
                EXPECT_EQ(pk::count_at_most(v.data(), v.size(), x), count) << runs << " " << x;
            }
        });
    }
}

}  // namespace
