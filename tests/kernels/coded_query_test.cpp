// The two passes that code a probe query into 8-bit weights: both kernel
// paths give the same bits for every length (lengths that leave every lane
// tail), and the values are the true ones the selection's bounds rest on:
// the weights rounded half to even and clamped, the largest magnitudes and
// the weight sum exact, the sums of squares within their rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "guards.hpp"
#include "kernels/distance.hpp"

namespace {

struct Coded {
    std::vector<double> w, rest;
    std::vector<int8_t> weights;
    double norm = 0.0, wmax = 0.0;
    tavren::kernels::distance::CodedRounding r;
};

Coded code(bool scalar, const std::vector<float>& q, const std::vector<double>& offset, const std::vector<double>& step,
           double limit) {
    tavren::testing::RestoreDetection restore;
    tavren::kernels::cpu::force_scalar_for_testing(scalar);
    const size_t d = q.size();
    Coded c;
    c.w.assign(d, -1.0);
    c.norm = tavren::kernels::distance::coded_query_scale(q.data(), offset.data(), step.data(), d, c.w.data(), &c.wmax);
    const double lambda = c.wmax > 0.0 ? c.wmax / limit : 1.0;
    c.rest = c.w;
    c.weights.assign(d, 99);
    c.r = tavren::kernels::distance::coded_query_round(c.rest.data(), d, lambda, 1.0 / lambda, limit, c.weights.data());
    return c;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

void expect_true_values(const Coded& c, const std::vector<float>& q, const std::vector<double>& offset,
                        const std::vector<double>& step, double limit, const std::string& where) {
    const size_t d = q.size();
    const double lambda = c.wmax > 0.0 ? c.wmax / limit : 1.0;
    long double norm = 0.0L, rsq = 0.0L;
    double wmax = 0.0, rmax = 0.0, sum = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double p = static_cast<double>(q[j]) - offset[j];
        ASSERT_EQ(bits(c.w[j]), bits(p * step[j])) << where << " j " << j;
        norm += static_cast<long double>(p) * p;
        wmax = std::max(wmax, std::abs(c.w[j]));
        const double v = std::clamp(std::nearbyint(c.w[j] * (1.0 / lambda)), -limit, limit);
        ASSERT_EQ(c.weights[j], static_cast<int8_t>(v)) << where << " j " << j;
        const double rest = c.w[j] - lambda * v;
        ASSERT_EQ(c.rest[j], rest) << where << " j " << j;  // either zero
        rmax = std::max(rmax, std::abs(rest));
        rsq += static_cast<long double>(rest) * rest;
        sum += v;
    }
    EXPECT_EQ(c.wmax, wmax) << where;
    EXPECT_EQ(c.r.rmax, rmax) << where;
    EXPECT_EQ(c.r.sum, sum) << where;
    // Sums of non-negative terms: within d units of rounding of the true sum.
    const long double tol = static_cast<long double>(d) * 0x1p-52L;
    EXPECT_LE(std::abs(static_cast<long double>(c.norm) - norm), tol * norm) << where;
    EXPECT_LE(std::abs(static_cast<long double>(c.r.rsq) - rsq), tol * rsq) << where;
}

TEST(CodedQueryCoding, EveryPathGivesTheSameTrueValues) {
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const double limit = 64.0;
    for (size_t d : {1, 2, 3, 4, 5, 7, 8, 31, 33, 784, 785}) {
        for (float scale : {1.0f, 1e19f, 1e-21f}) {
            std::vector<float> q(d);
            std::vector<double> offset(d), step(d);
            for (size_t j = 0; j < d; ++j) {
                q[j] = gauss(rng) * scale;
                offset[j] = static_cast<double>(gauss(rng) * scale) * 0.1;
                // Some dimensions every centroid shares (step 0).
                step[j] = j % 5 == 3 ? 0.0 : static_cast<double>(std::abs(gauss(rng)) + 0.01f) / 254.0 * scale;
            }
            const std::string where = "d " + std::to_string(d) + " scale " + std::to_string(scale);
            const Coded fast = code(false, q, offset, step, limit);
            const Coded plain = code(true, q, offset, step, limit);
            expect_true_values(fast, q, offset, step, limit, where + " (detected path)");
            expect_true_values(plain, q, offset, step, limit, where + " (scalar)");
            EXPECT_EQ(bits(fast.norm), bits(plain.norm)) << where;
            EXPECT_EQ(bits(fast.r.rsq), bits(plain.r.rsq)) << where;
            EXPECT_EQ(fast.weights, plain.weights) << where;
            for (size_t j = 0; j < d; ++j) ASSERT_EQ(bits(fast.rest[j]), bits(plain.rest[j])) << where << " j " << j;
        }
    }
}

// Weights that land half-way between two integers round to the even one,
// and the largest magnitude maps to the limit exactly, on both paths.
TEST(CodedQueryCoding, HalfWayWeightsRoundToEven) {
    const std::vector<float> q{64.0f, 2.5f, 3.5f, -2.5f, -0.5f, 0.5f, 1.5f, -64.0f, 63.5f};
    const std::vector<double> offset(q.size(), 0.0), step(q.size(), 1.0);
    const std::vector<int8_t> want{64, 2, 4, -2, 0, 0, 2, -64, 64};
    for (bool scalar : {false, true}) {
        const Coded c = code(scalar, q, offset, step, 64.0);
        EXPECT_EQ(c.weights, want) << (scalar ? "scalar" : "detected path");
        EXPECT_EQ(c.r.rmax, 0.5);
        EXPECT_EQ(c.r.sum, 70.0);
    }
}

}  // namespace
