// The projection's list scans on both kernel paths, across the lists one
// mask pass covers: seeds() with few runs keeps the count smallest
// coordinate distances, and within() collects every list at or below the
// limit in list order, or refuses once more than `most` would be held.
#include "cluster/kmeans_projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "guards.hpp"
#include "kernels/cpu.hpp"

namespace {

namespace km = tavren::cluster::kmeans;
namespace projection = tavren::cluster::kmeans::projection;
using km::Candidate;

// Distinct values in a random order, padded with +inf to a multiple of 8.
std::vector<float> distinct_distances(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    v.resize((n + 7) / 8 * 8, std::numeric_limits<float>::infinity());
    return v;
}

template <class F>
void on_both_paths(F body) {
    tavren::testing::RestoreDetection restore;
    for (bool avx2 : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(!avx2);
        if (avx2 && !tavren::kernels::cpu::avx2_enabled()) continue;
        SCOPED_TRACE(avx2 ? "avx2" : "scalar");
        body();
    }
}

TEST(ProjectionScans, FewRunsSeedTheSmallestDistances) {
    on_both_paths([] {
        for (size_t n : {9, 100, 1100, 2500}) {
            const std::vector<float> s2 = distinct_distances(n, static_cast<uint32_t>(n));
            // Few runs: count * 4 above the number of runs of eight.
            const size_t count = (n + 7) / 8 / 4 + 1;
            std::vector<float> minima;
            std::vector<Candidate> got;
            projection::seeds(s2.data(), n, count, minima, got);
            std::vector<size_t> order(n);
            std::iota(order.begin(), order.end(), size_t{0});
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s2[a] < s2[b]; });
            ASSERT_EQ(got.size(), count) << n;
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(got[i].list, order[i]) << n << " " << i;
                EXPECT_EQ(got[i].distance, s2[order[i]]) << n << " " << i;
            }
        }
    });
}

TEST(ProjectionScans, WithinCollectsInListOrderOrRefuses) {
    on_both_paths([] {
        for (size_t n : {5, 64, 1024, 1030, 3000}) {
            const std::vector<float> s2 = distinct_distances(n, static_cast<uint32_t>(n + 1));
            const float limit = static_cast<float>(n / 3);  // one list exactly at the limit
            std::vector<size_t> want;
            for (size_t c = 0; c < n; ++c) {
                if (s2[c] <= limit) want.push_back(c);
            }
            const std::vector<Candidate> held = {{0.5f, 7}, {0.25f, 3}};
            for (size_t most : {held.size() + want.size(), held.size() + want.size() - 1}) {
                std::vector<Candidate> out = held;
                const bool ok = projection::within(s2.data(), n, limit, most, out);
                EXPECT_EQ(ok, most == held.size() + want.size()) << n << " " << most;
                if (!ok) continue;
                ASSERT_EQ(out.size(), held.size() + want.size()) << n;
                for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[held.size() + i].list, want[i]) << n << " " << i;
                EXPECT_EQ(out[0].list, 7u);
            }
        }
    });
}

}  // namespace
