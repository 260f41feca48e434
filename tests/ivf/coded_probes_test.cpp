// Probe selection through the readers' 8-bit copy of the centroids: every
// family's single and batch searches return the same row IDs and distance
// bits with the copy as with the exact selection (the lists they probe and
// the probe distances they consume, e.g. IVF-PQ's residual terms and IVF-RQ's
// query terms, are the same), for each metric, dimensions that are not a
// multiple of 32, widths beyond nlist and centroids the copy cannot hold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/search_result.hpp"
#include "cluster/kmeans.hpp"
#include "guards.hpp"
#include "ivf/flat/reader.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/rq/reader.hpp"
#include "ivfflat_file_builder.hpp"
#include "ivfpq_fixture.hpp"
#include "ivfrq_fixture.hpp"

namespace {

using tavren::SearchResult;

enum class Family { Flat, Pq, Rq };

struct ProbeCase {
    std::string name;
    Family family;
    uint32_t metric;  // 0 l2, 1 inner product, 2 cosine
    size_t d;
    size_t nlist;
    std::vector<size_t> widths;
    bool infinite_centroid = false;  // the copy is not usable: the exact selection (IVF-RQ: the file is refused)
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> random_queries(size_t nq, size_t d, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> q(nq * d);
    for (float& v : q) v = dist(rng);
    return q;
}

std::vector<uint8_t> file_of(const ProbeCase& c) {
    constexpr size_t kRows = 2400;
    switch (c.family) {
        case Family::Flat: {
            std::mt19937 rng(static_cast<uint32_t>(c.d * 31 + c.metric));
            auto builder = tavren::testing::random_flat_file(c.d, c.nlist, kRows, c.metric, rng, 5);
            if (c.infinite_centroid) builder.centroids[3 * c.d + 1] = std::numeric_limits<float>::infinity();
            return builder.build();
        }
        case Family::Pq:
            return tavren::testing::make_pq_fixture(c.metric, c.d, c.d / 2, 8, c.nlist, kRows, 17 + c.metric).file;
        case Family::Rq: {
            std::vector<uint8_t> file =
                tavren::testing::make_rq_fixture(kRows, c.d, c.nlist, c.metric, 4, 23 + c.metric).file;
            if (c.infinite_centroid) {
                // The centroids follow the 64-byte header.
                const float inf = std::numeric_limits<float>::infinity();
                std::memcpy(file.data() + 64 + (3 * c.d + 1) * sizeof(float), &inf, sizeof inf);
            }
            return file;
        }
    }
    return {};
}

// Row IDs and distance bits, one by one.
void expect_same(const SearchResult& a, const SearchResult& b, const std::string& where) {
    ASSERT_EQ(a.ids.size(), b.ids.size()) << where;
    ASSERT_EQ(a.distances.size(), b.distances.size()) << where;
    for (size_t i = 0; i < a.ids.size(); ++i) {
        EXPECT_EQ(a.ids[i], b.ids[i]) << where << " place " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(a.distances[i]), std::bit_cast<uint32_t>(b.distances[i]))
            << where << " place " << i;
    }
}

template <class Reader>
void compare_paths(Reader& coded, Reader& exact, const ProbeCase& c) {
    constexpr size_t kQueries = 24;
    constexpr size_t kTop = 7;
    exact.set_coded_probes_for_testing(false);
    coded.ensure_loaded();
    EXPECT_EQ(coded.coded_centroids().usable, !c.infinite_centroid) << c.name;
    const std::vector<float> queries = random_queries(kQueries, c.d, static_cast<uint32_t>(c.d + c.nlist));
    for (size_t width : c.widths) {
        const std::string where = c.name + " nprobe " + std::to_string(width);
        for (size_t i = 0; i < kQueries; ++i) {
            const std::span<const float> q = std::span<const float>(queries).subspan(i * c.d, c.d);
            expect_same(coded.search_with_filter(q, kTop, width, nullptr),
                        exact.search_with_filter(q, kTop, width, nullptr), where + " query " + std::to_string(i));
        }
        expect_same(coded.search_batch_range(queries, kQueries, kTop, 0, width, {}, {}, nullptr),
                    exact.search_batch_range(queries, kQueries, kTop, 0, width, {}, {}, nullptr), where + " batch");
        // A later probe range only (a progressive search's pass).
        if (width > 2) {
            expect_same(coded.search_batch_range(queries, kQueries, kTop, 2, width, {}, {}, nullptr),
                        exact.search_batch_range(queries, kQueries, kTop, 2, width, {}, {}, nullptr),
                        where + " batch from rank 2");
        }
    }
}

class CodedProbes : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CodedProbes, SearchesEqualTheExactSelection) {
    const ProbeCase& c = GetParam();
    const std::vector<uint8_t> file = file_of(c);
    switch (c.family) {
        case Family::Flat: {
            auto coded = tavren::testing::open_flat_reader(file);
            auto exact = tavren::testing::open_flat_reader(file);
            compare_paths(coded, exact, c);
            break;
        }
        case Family::Pq: {
            auto coded = tavren::testing::open_pq_reader(file);
            auto exact = tavren::testing::open_pq_reader(file);
            compare_paths(coded, exact, c);
            // With the precomputed residual table too (its terms take the
            // probe distances).
            if (coded.prepare_for_search() && exact.prepare_for_search()) compare_paths(coded, exact, c);
            break;
        }
        case Family::Rq: {
            auto coded = tavren::testing::open_rq_reader(file);
            auto exact = tavren::testing::open_rq_reader(file);
            if (c.infinite_centroid) {
                // A centroid enters the distances of its list's rows: the
                // reader refuses the file, coded or not, before any search.
                for (auto* r : {&coded, &exact}) {
                    try {
                        r->ensure_loaded();
                        ADD_FAILURE() << c.name << ": loaded";
                    } catch (const tavren::Error& e) {
                        EXPECT_EQ(e.message().rfind("IVF-RQ centroids holds out-of-range value at offset 112: inf "
                                                    "(magnitude limit ",
                                                    0),
                                  0u)
                            << e.message();
                    }
                }
                break;
            }
            compare_paths(coded, exact, c);
            break;
        }
    }
}

// The coded batch runs its query blocks on the pool: any pool size gives the
// bits of one thread.
TEST(CodedProbesPool, PoolSizeChangesNothing) {
    const ProbeCase c{"flat_l2_d37", Family::Flat, 0, 37, 64, {6}};
    const std::vector<uint8_t> file = file_of(c);
    auto one = tavren::testing::open_flat_reader(file);
    auto many = tavren::testing::open_flat_reader(file);
    const std::vector<float> queries = random_queries(40, c.d, 3);
    SearchResult a;
    {
        tavren::testing::PoolGuard guard(1);
        a = one.search_batch_range(queries, 40, 5, 0, 6, {}, {}, nullptr);
    }
    tavren::testing::PoolGuard guard(4);
    expect_same(a, many.search_batch_range(queries, 40, 5, 0, 6, {}, {}, nullptr), c.name);
}

const std::vector<size_t> kWidths = {1, 3, 8, 16, 200};

INSTANTIATE_TEST_SUITE_P(Families, CodedProbes,
                         ::testing::Values(ProbeCase{"flat_l2_d37", Family::Flat, 0, 37, 64, kWidths},
                                           ProbeCase{"flat_ip_d70", Family::Flat, 1, 70, 64, kWidths},
                                           ProbeCase{"flat_cosine_d45", Family::Flat, 2, 45, 64, kWidths},
                                           ProbeCase{"flat_l2_d32", Family::Flat, 0, 32, 128, kWidths},
                                           ProbeCase{"flat_l2_infinite_centroid", Family::Flat, 0, 37, 64, kWidths,
                                                     true},
                                           ProbeCase{"pq_l2_d38", Family::Pq, 0, 38, 64, kWidths},
                                           ProbeCase{"pq_ip_d38", Family::Pq, 1, 38, 64, kWidths},
                                           ProbeCase{"pq_cosine_d70", Family::Pq, 2, 70, 64, kWidths},
                                           ProbeCase{"rq_l2_d37", Family::Rq, 0, 37, 64, kWidths},
                                           ProbeCase{"rq_ip_d70", Family::Rq, 1, 70, 64, kWidths},
                                           ProbeCase{"rq_cosine_d45", Family::Rq, 2, 45, 64, kWidths},
                                           ProbeCase{"rq_l2_infinite_centroid", Family::Rq, 0, 37, 64, kWidths, true}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
