// IVF-SQ scanning and searching: the blocked-code kernels against a reference
// that follows their operation order bit for bit (l2 on both dispatch paths
// with early abandon, inner product and cosine on the portable path), the row
// scan's heap rules, recall against brute force, padding and filters, the
// parallel large-group path, batch search against single search, seeds, pool
// sizes, streamed lists with windowed IDs, and the facade's searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "facade/index_reader.hpp"
#include "guards.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/sq/reader.hpp"
#include "ivf/sq/scan.hpp"
#include "ivfsq_fixture.hpp"
#include "kernels/distance.hpp"
#include "kernels/topk.hpp"
#include "memory_source.hpp"
#include "options/read_options.hpp"

using tavren::kF32Max;
using tavren::SearchResult;
using tavren::ivf::sq::IVFSQIndexReader;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::quant::sq::ScalarQuantizer;
using tavren::ivf::sq::SqScanScratch;
using tavren::testing::make_sq_fixture;
using tavren::testing::open_sq_reader;
using tavren::kernels::topk::TopKHeap;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Reference kernels ----------------------------------------------------------------

// Code j of row i of a run in blocks of `br` rows.
uint8_t code_at(std::span<const uint8_t> codes, size_t n, size_t d, size_t br, size_t i, size_t j) {
    const size_t first = i / br * br;
    const size_t r = std::min(br, n - first);
    return codes[first * d + j * r + (i - first)];
}

std::vector<float> reference(const ScalarQuantizer& sq, std::span<const float> q, std::span<const float> c,
                             std::span<const uint8_t> codes, size_t n, float threshold, uint32_t metric, size_t br) {
    const size_t d = sq.dimension();
    std::vector<float> a(d), s(d);
    for (size_t j = 0; j < d; ++j) {
        s[j] = (sq.maxs()[j] - sq.mins()[j]) * 0.003921569f;
        a[j] = metric == 0 ? (q[j] - c[j]) - sq.mins()[j] : c[j] + sq.mins()[j];
    }
    std::vector<float> out(n);
    float qnorm = 0.0f;
    if (metric == 2) qnorm = std::sqrt(tavren::kernels::distance::fvec_norm_l2sqr(q));
    // Cosine: rows of a decoded root norm at or below 1/2 read as zero rows
    // while half a step in every dimension stays below 1/4 in all.
    double half_steps = 0.0;
    for (size_t j = 0; j < d; ++j) half_steps += 0.25 * static_cast<double>(s[j]) * s[j];
    const float zero_root = half_steps < 0.0625 ? 0.5f : 0.0f;
    const size_t m = d > 65 ? d / 2 : std::min<size_t>(d, 32);
    for (size_t first = 0; first < n; first += br) {
        const size_t r = std::min(br, n - first);
        if (metric == 0) {
            bool all = true;
            for (size_t i = first; i < first + r; ++i) {
                float sum = 0.0f;
                for (size_t j = 0; j < m; ++j) {
                    const float t = a[j] - s[j] * static_cast<float>(code_at(codes, n, d, br, i, j));
                    sum = sum + t * t;
                }
                out[i] = sum;
                all = all && sum >= threshold;
            }
            if (m < d && !all) {
                for (size_t i = first; i < first + r; ++i) {
                    for (size_t j = m; j < d; ++j) {
                        const float t = a[j] - s[j] * static_cast<float>(code_at(codes, n, d, br, i, j));
                        out[i] = out[i] + t * t;
                    }
                }
            }
            continue;
        }
        for (size_t i = first; i < first + r; ++i) {
            float dot = 0.0f, norm = 0.0f;
            for (size_t j = 0; j < d; ++j) {
                const float v = static_cast<float>(code_at(codes, n, d, br, i, j)) * s[j] + a[j];
                dot = dot + q[j] * v;
                norm = norm + v * v;
            }
            if (metric == 1) {
                out[i] = -dot;
            } else {
                const float root = std::sqrt(norm);
                const float den = root * qnorm;
                out[i] = den > 0.0f && root > zero_root ? 1.0f - dot / den : 1.0f;
            }
        }
    }
    return out;
}

struct CodeRun {
    ScalarQuantizer sq;
    std::vector<float> query, centroid;
    std::vector<uint8_t> codes;
};

CodeRun random_run(size_t n, size_t d, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
    std::vector<float> mins(d), maxs(d);
    for (size_t j = 0; j < d; ++j) {
        mins[j] = uni(gen);
        maxs[j] = j % 7 == 3 ? mins[j] : mins[j] + std::abs(uni(gen)) + 0.01f;  // some degenerate dimensions
    }
    CodeRun r{ScalarQuantizer::with_dimension_bounds(d, mins, maxs), std::vector<float>(d), std::vector<float>(d),
              std::vector<uint8_t>(n * d)};
    for (float& v : r.query) v = uni(gen) * 3.0f;
    for (float& v : r.centroid) v = uni(gen);
    for (uint8_t& b : r.codes) b = static_cast<uint8_t>(gen() & 0xFF);
    return r;
}

std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
    return out;
}

std::vector<float> kernel(const CodeRun& r, size_t n, float threshold, uint32_t metric, size_t br = 32) {
    SqScanScratch scratch;
    scratch.distances.assign(3, 99.0f);  // previous contents are never read
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(r.sq, r.query, r.codes, n, threshold, r.centroid, metric,
                                                            br, scratch);
    EXPECT_EQ(scratch.query_terms.size(), 2 * r.sq.dimension());
    return scratch.distances;
}

}  // namespace

TEST(SqKernels, L2MatchesTheReferenceBitForBitOnBothPaths) {
    tavren::testing::RestoreDetection restore;
    for (bool scalar : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        for (size_t d : {1, 5, 16, 32, 33, 65, 66, 128}) {
            for (size_t n : {0, 1, 31, 32, 33, 100}) {
                const CodeRun r = random_run(n, d, static_cast<uint32_t>(d * 1000 + n));
                const std::vector<float> full = reference(r.sq, r.query, r.centroid, r.codes, n, kInf, 0, 32);
                std::vector<float> sorted = full;
                std::sort(sorted.begin(), sorted.end());
                const float median = n == 0 ? 0.0f : sorted[n / 2];
                for (float threshold : {kInf, median, 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
                    const std::vector<float> want = reference(r.sq, r.query, r.centroid, r.codes, n, threshold, 0, 32);
                    EXPECT_EQ(bits(kernel(r, n, threshold, 0)), bits(want))
                        << "scalar " << scalar << " d " << d << " n " << n << " threshold " << threshold;
                }
            }
        }
    }
}

TEST(SqKernels, EarlyAbandonKeepsPartialSumsOnlyWhenTheWholeBlockIsBeyond) {
    const size_t d = 128, n = 64;
    const CodeRun r = random_run(n, d, 7);
    const std::vector<float> full = kernel(r, n, kInf, 0);
    const std::vector<float> abandoned = kernel(r, n, 0.0f, 0);  // every partial sum is >= 0
    for (size_t i = 0; i < n; ++i) {
        EXPECT_LE(abandoned[i], full[i]);
        EXPECT_GE(abandoned[i], 0.0f);
    }
    EXPECT_NE(bits(full), bits(abandoned));
    // d <= 32: nothing to abandon.
    const CodeRun small = random_run(40, 32, 8);
    EXPECT_EQ(bits(kernel(small, 40, 0.0f, 0)), bits(kernel(small, 40, kInf, 0)));
}

TEST(SqKernels, PortableBlocksOfAnySizeFollowTheirOwnLayout) {
    const CodeRun r = random_run(50, 70, 9);
    for (size_t br : {1, 7, 32, 64}) {
        EXPECT_EQ(bits(kernel(r, 50, kInf, 0, br)),
                  bits(reference(r.sq, r.query, r.centroid, r.codes, 50, kInf, 0, br)))
            << br;
    }
    EXPECT_EQ(tavren::testing::assertion_text([&] { (void)kernel(r, 50, kInf, 0, 0); }), "assertion failed: step != 0");
}

TEST(SqKernels, InnerProductAndCosineMatchTheReference) {
    for (uint32_t metric : {1u, 2u}) {
        for (size_t d : {1, 8, 33, 100}) {
            for (size_t n : {0, 5, 32, 70}) {
                const CodeRun r = random_run(n, d, static_cast<uint32_t>(metric * 7777 + d * 31 + n));
                EXPECT_EQ(bits(kernel(r, n, 0.0f, metric)),
                          bits(reference(r.sq, r.query, r.centroid, r.codes, n, 0.0f, metric, 32)))
                    << metric << " " << d << " " << n;
            }
        }
    }
}

TEST(SqKernels, InnerProductAndCosineGiveTheReferenceBitsOnBothPaths) {
    // Sizes around the 8-lane groups and the 32-row block, degenerate
    // dimensions (every seventh), large and tiny magnitudes.
    tavren::testing::RestoreDetection restore;
    for (bool scalar : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        for (uint32_t metric : {1u, 2u}) {
            for (size_t d : {1, 7, 8, 9, 31, 64, 130}) {
                for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 64, 95}) {
                    CodeRun r = random_run(n, d, static_cast<uint32_t>(metric * 104729 + d * 131 + n));
                    if (n % 3 == 1) {
                        for (float& v : r.query) v *= 1e6f;
                    } else if (n % 3 == 2) {
                        for (float& v : r.centroid) v *= 1e-6f;
                    }
                    EXPECT_EQ(bits(kernel(r, n, 0.0f, metric)),
                              bits(reference(r.sq, r.query, r.centroid, r.codes, n, 0.0f, metric, 32)))
                        << "scalar " << scalar << " metric " << metric << " d " << d << " n " << n;
                }
            }
        }
    }
}

TEST(SqKernels, ZeroDotIsNegativeZeroAndZeroVectorsHaveCosineOne) {
    const size_t d = 4;
    const ScalarQuantizer zero =
        ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, 0.0f), std::vector<float>(d, 0.0f));
    const std::vector<float> centroid(d, 0.0f), query = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<uint8_t> codes(3 * d, 200);
    SqScanScratch scratch;
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(zero, query, codes, 3, 0.0f, centroid, 1, 32, scratch);
    for (float v : scratch.distances) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0x80000000u);
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(zero, query, codes, 3, 0.0f, centroid, 2, 32, scratch);
    for (float v : scratch.distances) EXPECT_EQ(v, 1.0f);
    const ScalarQuantizer unit =
        ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, -1.0f), std::vector<float>(d, 1.0f));
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(unit, std::vector<float>(d, 0.0f), codes, 3, 0.0f, centroid,
                                                            2, 32, scratch);
    for (float v : scratch.distances) EXPECT_EQ(v, 1.0f);
}

TEST(SqRowScan, OffersRowsBelowTheLiveThresholdThatTheFilterContains) {
    const size_t d = 4, n = 6;
    const CodeRun r = random_run(n, d, 11);
    const std::vector<float> dist = reference(r.sq, r.query, r.centroid, r.codes, n, kInf, 0, 32);
    const std::vector<int64_t> ids = {10, 11, 12, 13, 14, 15};
    SqScanScratch scratch;
    // Ceiling at row 2's distance: row 2 itself is not admitted.
    TopKHeap heap = TopKHeap::with_max_distance(10, dist[2]);
    tavren::ivf::sq::scan_sq_rows(r.query, ids, r.codes, r.centroid, r.sq, 0, nullptr, scratch, heap);
    std::vector<std::pair<float, int64_t>> got = std::move(heap).into_sorted();
    size_t below = 0;
    for (float v : dist) below += v < dist[2] ? 1 : 0;
    EXPECT_EQ(got.size(), below);
    for (const auto& [v, id] : got) EXPECT_NE(id, 12);
    // A filter that rejects every row: nothing is offered.
    const RoaringTreemap none =
        tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes({}));
    const RowIdFilter filter(none);
    TopKHeap empty(3);
    tavren::ivf::sq::scan_sq_rows(r.query, ids, r.codes, r.centroid, r.sq, 0, &filter, scratch, empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(scratch.distances.size(), n);
}

// ---- Searches ---------------------------------------------------------------------------

namespace {

// The k nearest rows by exact distance on the raw rows (ties by row ID).
std::vector<int64_t> brute_force(const tavren::testing::SqFixture& f, std::span<const float> query, size_t k,
                                 uint32_t metric) {
    const size_t d = f.index.dimension();
    const size_t n = f.ids.size();
    std::vector<float> q(query.begin(), query.end());
    std::vector<std::pair<float, int64_t>> all;
    const std::vector<float> rows = tavren::kernels::distance::preprocess_vectors(f.rows, n, d, metric);
    const std::vector<float> pq = tavren::kernels::distance::preprocess_vectors(q, 1, d, metric);
    for (size_t i = 0; i < n; ++i) {
        all.emplace_back(
            tavren::kernels::distance::fvec_distance(pq, std::span<const float>(rows).subspan(i * d, d), metric),
            f.ids[i]);
    }
    std::sort(all.begin(), all.end());
    std::vector<int64_t> out;
    for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
    return out;
}

double recall(const tavren::testing::SqFixture& f, IVFSQIndexReader& r, size_t nprobe, uint32_t metric, size_t nq) {
    const size_t d = f.index.dimension();
    const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 99);
    size_t hits = 0;
    for (size_t i = 0; i < nq; ++i) {
        const std::span<const float> q = std::span<const float>(queries).subspan(i * d, d);
        const std::vector<int64_t> want = brute_force(f, q, 10, metric);
        const SearchResult got = r.search_with_filter(q, 10, nprobe, nullptr);
        const std::set<int64_t> got_set(got.ids.begin(), got.ids.end());
        for (int64_t id : want) hits += got_set.count(id);
    }
    return static_cast<double>(hits) / static_cast<double>(10 * nq);
}

void expect_same(const SearchResult& a, const SearchResult& b, const std::string& what) {
    EXPECT_EQ(a.ids, b.ids) << what;
    EXPECT_EQ(bits(a.distances), bits(b.distances)) << what;
}

SearchResult slice(const SearchResult& r, size_t q, size_t k) {
    return SearchResult{std::vector<int64_t>(r.ids.begin() + q * k, r.ids.begin() + (q + 1) * k),
                        std::vector<float>(r.distances.begin() + q * k, r.distances.begin() + (q + 1) * k)};
}

}  // namespace

TEST(IVFSQSearch, RecallReachesAFloorAtFullWidthAndRisesWithNprobe) {
    for (uint32_t metric : {0u, 1u, 2u}) {
        const auto f = make_sq_fixture(2000, 16, 16, metric, 21 + metric);
        IVFSQIndexReader r = open_sq_reader(f.file);
        const double r1 = recall(f, r, 1, metric, 40);
        const double r4 = recall(f, r, 4, metric, 40);
        const double full = recall(f, r, 16, metric, 40);
        EXPECT_LE(r1, r4) << metric;
        EXPECT_LE(r4, full) << metric;
        EXPECT_GE(full, 0.9) << metric;
    }
}

TEST(IVFSQSearch, ReturnsExactlyTopKPaddedAndHonoursTheFilter) {
    const auto f = make_sq_fixture(20, 8, 2, 0, 31);
    IVFSQIndexReader r = open_sq_reader(f.file);
    const std::vector<float> q(f.rows.begin(), f.rows.begin() + 8);
    const SearchResult all = r.search_with_filter(q, 50, 2, nullptr);
    ASSERT_EQ(all.ids.size(), 50u);
    ASSERT_EQ(all.distances.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(all.ids[i] == -1, i >= 20) << i;
        if (i >= 20) {
            EXPECT_EQ(all.distances[i], kF32Max);
        } else if (i + 1 < 20) {
            EXPECT_LE(all.distances[i], all.distances[i + 1]);
        }
    }
    EXPECT_EQ(all.ids[0], f.ids[0]);
    // A filter of three rows: exactly those, then padding.
    const std::vector<uint64_t> allowed = {static_cast<uint64_t>(f.ids[3]), static_cast<uint64_t>(f.ids[7]),
                                           static_cast<uint64_t>(f.ids[11]), 999999};
    const RoaringTreemap tm =
        tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(tm);
    const SearchResult some = r.search_with_filter(q, 5, 2, &filter);
    std::set<int64_t> got(some.ids.begin(), some.ids.begin() + 3);
    EXPECT_EQ(got, (std::set<int64_t>{f.ids[3], f.ids[7], f.ids[11]}));
    EXPECT_EQ(some.ids[3], -1);
    EXPECT_EQ(some.ids[4], -1);
    tavren::testing::expect_error([&] { (void)r.search_with_filter(std::vector<float>(3), 5, 2, nullptr); },
                                  "queries length 3 does not match nq * dimension 8");
    tavren::testing::expect_error([&] { (void)r.search_with_filter(q, 0, 2, nullptr); }, "k must be greater than 0");
    tavren::testing::expect_error([&] { (void)r.search_with_filter(q, 5, 0, nullptr); },
                                  "nprobe must be greater than 0");
}

TEST(IVFSQSearch, LargeGroupsScannedInParallelGiveTheSequentialResult) {
    // 9000 rows in 3 small lists: one group above 8191 rows.
    const auto f = make_sq_fixture(9000, 8, 3, 0, 41);
    IVFSQIndexReader r = open_sq_reader(f.file);
    const size_t d = 8;
    const std::vector<float> queries = tavren::testing::sq_rows(5, d, 42);
    for (size_t i = 0; i < 5; ++i) {
        const std::span<const float> q = std::span<const float>(queries).subspan(i * d, d);
        for (size_t threads : {1, 8}) {
            tavren::testing::PoolGuard pool(threads);
            const SearchResult got = r.search_with_filter(q, 10, 3, nullptr);
            // Sequential reference: every list, probe order, one heap.
            const auto probes = tavren::cluster::kmeans::find_topk(q, r.centroids(), 3, d, 3).lists;
            TopKHeap heap(10);
            SqScanScratch scratch;
            const auto lists = r.read_inverted_lists(probes);
            for (const auto& list : lists) {
                tavren::ivf::sq::scan_sq_rows(q, list.ids, list.codes(), r.centroid(list.list), r.list_sqs()[list.list],
                                              0, nullptr, scratch, heap);
            }
            expect_same(got, tavren::ivf::search::padded_results(std::move(heap), 10), "large group");
        }
    }
}

TEST(IVFSQBatchSearch, EqualsSingleSearchPerQueryAtEveryPoolSize) {
    for (uint32_t metric : {0u, 2u}) {
        const auto f = make_sq_fixture(1500, 12, 8, metric, 51);
        IVFSQIndexReader r = open_sq_reader(f.file);
        const size_t nq = 17, k = 7, d = 12;
        const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 52);
        SearchResult first;
        for (size_t threads : {1, 8}) {
            tavren::testing::PoolGuard pool(threads);
            const SearchResult batch =
                tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 3, {}, {}, nullptr);
            ASSERT_EQ(batch.ids.size(), nq * k);
            for (size_t q = 0; q < nq; ++q) {
                expect_same(slice(batch, q, k),
                            r.search_with_filter(std::span<const float>(queries).subspan(q * d, d), k, 3, nullptr),
                            "query " + std::to_string(q));
            }
            if (threads == 1) {
                first = batch;
            } else {
                expect_same(first, batch, "pool sizes");
            }
        }
        // One query, from rank 0, no seeds: the single search itself.
        const std::span<const float> q0 = std::span<const float>(queries).first(d);
        expect_same(tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, q0, 1, k, 0, 5, {}, {}, nullptr),
                    r.search_with_filter(q0, k, 5, nullptr), "nq = 1");
    }
}

// The batch scans each read group list by list for all its queries, keeping
// the rows of all but a query's first list of the group for a later offer;
// a query whose lists could yield more rows than the candidate budget is
// scanned alone, list after list, straight into its heap. Both must leave
// every heap as the per-query walk does: budgets that send no query, some
// queries or every query alone give the same bits, at every pool size, for
// every metric, with groups cut by a range cap, seeds and a filter.
TEST(IVFSQBatchSearch, ListByListScanGivesThePerQueryWalksBits) {
    for (uint32_t metric : {0u, 1u, 2u}) {
        const auto f = make_sq_fixture(2500, 16, 12, metric, 91);
        const size_t nq = 23, k = 6, d = 16;
        const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 92);
        std::vector<uint64_t> allowed;
        for (size_t i = 0; i < f.ids.size(); i += 3) {
            if (f.ids[i] >= 0) allowed.push_back(static_cast<uint64_t>(f.ids[i]));
        }
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        const RoaringTreemap tm =
            tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
        const RowIdFilter filter(tm);
        tavren::testing::MemorySource::Options capped;
        capped.max_ranges_per_call = 3;
        std::vector<SearchResult> runs;
        for (size_t budget : {size_t{16} << 20, size_t{400}, size_t{0}}) {
            for (size_t threads : {1, 8}) {
                tavren::testing::PoolGuard pool(threads);
                IVFSQIndexReader r = open_sq_reader(f.file, capped);
                r.set_candidate_budget_for_testing(budget);
                const SearchResult first =
                    tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 4, {}, {}, nullptr);
                const SearchResult widened = tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(
                    r, queries, nq, k, 4, 12, first.ids, first.distances, nullptr);
                const SearchResult filtered =
                    tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 9, {}, {}, &filter);
                runs.push_back(SearchResult{first.ids, first.distances});
                runs.push_back(SearchResult{widened.ids, widened.distances});
                runs.push_back(SearchResult{filtered.ids, filtered.distances});
            }
        }
        for (size_t i = 3; i < runs.size(); ++i) {
            expect_same(runs[i], runs[i % 3], "metric " + std::to_string(metric) + " run " + std::to_string(i));
        }
    }
}

// The scan aids a batch makes for a list read for its group (a list probed
// by several queries) go into the cache with the list, so the next batch
// over it does not make them again; the results stay those of a fresh
// reader, batch after batch.
TEST(IVFSQBatchSearch, AidsMadeForAGroupGoToTheCacheWithTheirLists) {
    for (uint32_t metric : {0u, 1u, 2u}) {
        const auto f = make_sq_fixture(2500, 16, 12, metric, 93);
        const size_t nq = 23, k = 6, d = 16;
        const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 94);
        IVFSQIndexReader r = open_sq_reader(f.file);
        ASSERT_NE(r.list_cache(), nullptr);
        const SearchResult first =
            tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 4, {}, {}, nullptr);
        size_t cached = 0, with_aids = 0;
        for (size_t l = 0; l < r.nlist(); ++l) {
            const tavren::ivf::sq::CachedSqList* entry = r.list_cache()->find(l);
            if (entry == nullptr || entry->list->ids.empty()) continue;
            ++cached;
            if (entry->aids) {
                ++with_aids;
                const tavren::ivf::sq::SqListAids want = tavren::ivf::sq::make_list_aids(
                    r.list_sqs()[l], r.centroid(l), entry->list->codes(), entry->list->ids.size(), metric);
                EXPECT_EQ(entry->aids->spread, want.spread) << "list " << l;
                EXPECT_EQ(entry->aids->center, want.center) << "list " << l;
            }
        }
        EXPECT_GT(cached, 0u);
        EXPECT_GT(with_aids, 0u) << "metric " << metric;  // 23 queries over 12 lists share lists
        const SearchResult second =
            tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 4, {}, {}, nullptr);
        expect_same(second, first, "second batch, metric " + std::to_string(metric));
        IVFSQIndexReader fresh = open_sq_reader(f.file);
        const SearchResult alone =
            tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(fresh, queries, nq, k, 0, 4, {}, {}, nullptr);
        expect_same(first, alone, "fresh reader, metric " + std::to_string(metric));
    }
}

// Lists whose rows decode to the same few vectors (centroid plus minimum is
// 0 in every list, all values integers, so every list's kernel terms are
// exact): rows of different lists tie exactly, and which of them a heap of 3
// keeps, and in what order, depends on the order the lists reach it. The
// list-by-list batch must keep each query's probe order.
TEST(IVFSQBatchSearch, ListByListScanKeepsEachQuerysOrderAmongExactTies) {
    const size_t d = 8, nlist = 6, rows = 40;
    std::vector<float> centroids(nlist * d);
    std::vector<tavren::quant::sq::ScalarQuantizer> sqs;
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    std::mt19937 gen(5);
    const uint8_t patterns[4][8] = {{10, 20, 30, 40, 50, 60, 70, 80},
                                    {90, 20, 30, 40, 50, 60, 70, 181},
                                    {12, 120, 30, 140, 50, 160, 70, 80},
                                    {200, 1, 2, 3, 4, 5, 6, 7}};
    int64_t next = 0;
    for (size_t l = 0; l < nlist; ++l) {
        std::vector<float> mins(d), maxs(d);
        for (size_t j = 0; j < d; ++j) {
            centroids[l * d + j] = static_cast<float>((l * 7 + j * 3) % 11);
            mins[j] = -centroids[l * d + j];
            maxs[j] = mins[j] + 255.0f;
        }
        sqs.push_back(tavren::quant::sq::ScalarQuantizer::with_dimension_bounds(d, mins, maxs));
        // One row of the nearest pattern per list, so that the lists a heap
        // of 3 takes its ties from are its first three in its order.
        for (size_t i = 0; i < rows; ++i) {
            ids[l].push_back(next++);
            const uint8_t* p = patterns[i == 0 ? 0 : 1 + gen() % 3];
            codes[l].insert(codes[l].end(), p, p + d);
        }
    }
    for (uint32_t metric : {0u, 1u}) {
        const tavren::ivf::sq::IVFSQIndex index =
            tavren::ivf::sq::IVFSQIndex::from_parts(d, nlist, metric, centroids, sqs[0], sqs, ids, codes);
        const std::vector<uint8_t> file = tavren::testing::sq_file_of(index);
        const size_t nq = 9, k = 3;
        std::vector<float> queries(nq * d);
        for (size_t i = 0; i < nq * d; ++i)
            queries[i] = static_cast<float>(patterns[0][i % d]) + static_cast<float>(i % 3);
        std::vector<SearchResult> runs;
        for (size_t budget : {size_t{16} << 20, size_t{0}}) {
            for (size_t threads : {1, 8}) {
                tavren::testing::PoolGuard pool(threads);
                IVFSQIndexReader r = open_sq_reader(file);
                r.set_candidate_budget_for_testing(budget);
                runs.push_back(
                    tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 6, {}, {}, nullptr));
                runs.push_back(
                    tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 1, 5, {}, {}, nullptr));
            }
        }
        for (size_t i = 2; i < runs.size(); ++i) {
            expect_same(runs[i], runs[i % 2], "metric " + std::to_string(metric) + " run " + std::to_string(i));
        }
        // The ties are real: the first query's heap holds rows of equal distance.
        EXPECT_EQ(runs[0].distances[0], runs[0].distances[2]) << metric;
    }
}

// A query's first list of a group may hold fewer rows than k (or none, or
// none the filter lets through): its heap is then not full, so nothing bounds
// the rows of its other lists yet, and the batch scans its next lists
// straight into the heap until it is. Lists of 0 to 3 rows lie nearest the
// queries, larger ones behind them; the list-by-list scan must leave every
// heap as scanning each query alone does, at every pool size and metric,
// with and without a filter.
TEST(IVFSQBatchSearch, FirstListsShorterThanTheHeapGiveThePerQueryWalksBits) {
    const size_t d = 8, nlist = 8;
    const size_t sizes[nlist] = {0, 2, 1, 3, 0, 40, 35, 50};
    std::vector<float> centroids(nlist * d);
    std::vector<tavren::quant::sq::ScalarQuantizer> sqs;
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    std::mt19937 gen(17);
    int64_t next = 0;
    for (size_t l = 0; l < nlist; ++l) {
        std::vector<float> mins(d), maxs(d);
        for (size_t j = 0; j < d; ++j) {
            // The short lists (0-4) close together, the long ones (5-7) a little further out.
            centroids[l * d + j] = static_cast<float>(l < 5 ? l : 3 * l) + 0.25f * static_cast<float>(j % 3);
            mins[j] = -4.0f - 0.5f * static_cast<float>(l);
            maxs[j] = 4.0f + 0.25f * static_cast<float>(j);
        }
        sqs.push_back(tavren::quant::sq::ScalarQuantizer::with_dimension_bounds(d, mins, maxs));
        for (size_t i = 0; i < sizes[l]; ++i) {
            ids[l].push_back(next++);
            for (size_t j = 0; j < d; ++j) codes[l].push_back(static_cast<uint8_t>(gen() % 256));
        }
    }
    const size_t nq = 11, k = 6;
    std::vector<float> queries(nq * d);
    for (size_t i = 0; i < nq; ++i) {
        for (size_t j = 0; j < d; ++j) queries[i * d + j] = static_cast<float>(i % 5) + 0.1f * static_cast<float>(j);
    }
    std::vector<uint64_t> allowed;
    for (int64_t id = 0; id < next; id += 2) allowed.push_back(static_cast<uint64_t>(id));
    const RoaringTreemap tm =
        tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    const RowIdFilter filter(tm);
    for (uint32_t metric : {0u, 1u, 2u}) {
        const tavren::ivf::sq::IVFSQIndex index =
            tavren::ivf::sq::IVFSQIndex::from_parts(d, nlist, metric, centroids, sqs[0], sqs, ids, codes);
        const std::vector<uint8_t> file = tavren::testing::sq_file_of(index);
        std::vector<SearchResult> runs;
        for (size_t budget : {size_t{0}, size_t{16} << 20}) {
            for (size_t threads : {1, 8}) {
                tavren::testing::PoolGuard pool(threads);
                IVFSQIndexReader r = open_sq_reader(file);
                r.set_candidate_budget_for_testing(budget);
                for (int pass = 0; pass < 2; ++pass) {  // the second over cached lists and their aids
                    for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                        runs.push_back(tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 8,
                                                                                               {}, {}, f));
                        runs.push_back(tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 1, 6,
                                                                                               {}, {}, f));
                    }
                }
            }
        }
        // Budget 0 scans every query alone, list after list: the first four runs.
        for (size_t i = 4; i < runs.size(); ++i) {
            expect_same(runs[i], runs[i % 4], "metric " + std::to_string(metric) + " run " + std::to_string(i));
        }
        // The heaps did fill: every query found k rows over the whole width.
        for (size_t i = 0; i < nq * k; ++i) EXPECT_GE(runs[0].ids[i], 0) << metric;
    }
}

TEST(IVFSQBatchSearch, SeedsPrefillTheHeapsAndWideningMatchesOnePass) {
    const auto f = make_sq_fixture(1200, 8, 8, 0, 61);
    IVFSQIndexReader r = open_sq_reader(f.file);
    const size_t nq = 4, k = 6, d = 8;
    const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 62);
    const SearchResult narrow =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 2, {}, {}, nullptr);
    const SearchResult widened = tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(
        r, queries, nq, k, 2, 5, narrow.ids, narrow.distances, nullptr);
    const SearchResult whole =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 5, {}, {}, nullptr);
    expect_same(widened, whole, "widened");
    // Seeds all at f32::MAX: nothing pre-filled.
    const std::vector<int64_t> ids(nq * k, 12345);
    const std::vector<float> max(nq * k, kF32Max);
    const SearchResult ignored =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 2, 5, ids, max, nullptr);
    const SearchResult unseeded =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 2, 5, {}, {}, nullptr);
    expect_same(ignored, unseeded, "max seeds");
    // Nothing left to probe: the seeds, sorted and padded.
    std::vector<int64_t> seed_ids(nq * k, 0);
    std::vector<float> seed_d(nq * k, kF32Max);
    seed_ids[0] = 5;
    seed_d[0] = 2.0f;
    seed_ids[1] = 4;
    seed_d[1] = 1.0f;
    const SearchResult seeds_only =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 8, 9, seed_ids, seed_d, nullptr);
    EXPECT_EQ(seeds_only.ids[0], 4);
    EXPECT_EQ(seeds_only.ids[1], 5);
    EXPECT_EQ(seeds_only.ids[2], -1);
    EXPECT_EQ(seeds_only.ids[k], -1);
    using tavren::testing::expect_error;
    expect_error(
        [&] { tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 2, 2, {}, {}, nullptr); },
        "probe range must be non-empty");
    expect_error(
        [&] { tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 3, 2, {}, {}, nullptr); },
        "probe range must be non-empty");
    expect_error(
        [&] {
            tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 2, ids, std::vector<float>(3),
                                                                    nullptr);
        },
        "seed result lengths must both equal nq * k");
    expect_error(
        [&] { tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, 0, k, 0, 2, {}, {}, nullptr); },
        "nq must be greater than 0");
    expect_error(
        [&] { tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(r, queries, nq, k, 0, 0, {}, {}, nullptr); },
        "nprobe must be greater than 0");
}

TEST(IVFSQStreamedSearch, WindowedIdsGiveTheResultsOfWholeReads) {
    const auto f = make_sq_fixture(3000, 8, 3, 0, 71);
    IVFSQIndexReader whole = open_sq_reader(f.file);
    tavren::testing::MemorySource::Observer obs;
    IVFSQIndexReader streamed = open_sq_reader(f.file, {}, &obs);
    tavren::ivf::sq::SqReadBudgets budgets;
    budgets.stream_threshold = 1000;  // every list streams
    budgets.id_block_budget = 100;    // IDs in windows
    budgets.id_window_bytes = 7;
    streamed.set_read_budgets_for_testing(budgets);
    const size_t d = 8, nq = 6, k = 10;
    const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 72);
    obs.reset();
    const SearchResult a =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(streamed, queries, nq, k, 0, 3, {}, {}, nullptr);
    const SearchResult b =
        tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(whole, queries, nq, k, 0, 3, {}, {}, nullptr);
    // Same candidates (chunks arrive in row order as whole lists do).
    expect_same(a, b, "windowed batch");
    EXPECT_GT(obs.stats().calls, 3u * 10);
    EXPECT_EQ(streamed.list_cache()->entries(), 0u);
    const std::span<const float> q0 = std::span<const float>(queries).first(d);
    expect_same(streamed.search_with_filter(q0, k, 3, nullptr), whole.search_with_filter(q0, k, 3, nullptr), "single");
}

TEST(IVFSQFacade, EverySearchFormReturnsExactlyTopK) {
    const auto f = make_sq_fixture(600, 8, 6, 0, 81);
    auto reader = tavren::facade::index_reader::VectorIndexReader::open_with_options(
        tavren::testing::MemorySource::make(f.file, {}, nullptr),
        tavren::options::read_options::VectorIndexReaderOptions{});
    const std::vector<float> queries = tavren::testing::sq_rows(3, 8, 82);
    const std::span<const float> q0 = std::span<const float>(queries).first(8);
    std::vector<uint64_t> allowed;
    for (size_t i = 0; i < 600; i += 50) {
        if (f.ids[i] >= 0) allowed.push_back(static_cast<uint64_t>(f.ids[i]));
    }
    std::sort(allowed.begin(), allowed.end());
    const std::vector<uint8_t> filter = tavren::testing::roaring_filter_bytes(allowed);
    for (uint32_t width_type : {0u, 1u}) {
        tavren::options::search_params::VectorSearchParams p;
        p.top_k = 15;
        p.width_type = width_type;
        p.width = width_type == 1 ? 2 : 0;
        const SearchResult one = reader.search(q0, p);
        EXPECT_EQ(one.ids.size(), 15u);
        const SearchResult filtered = reader.search_with_roaring_filter(q0, p, filter);
        ASSERT_EQ(filtered.ids.size(), 15u);
        size_t found = 0;
        for (int64_t id : filtered.ids) {
            if (id == -1) continue;
            ++found;
            EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), static_cast<uint64_t>(id)));
        }
        // The automatic width widens until every allowed row is reached; an
        // explicit one runs one pass.
        if (width_type == 0) {
            EXPECT_EQ(found, std::min<size_t>(allowed.size(), 15));
        } else {
            EXPECT_GT(found, 0u);
        }
        const SearchResult batch = reader.search_batch(queries, 3, p);
        EXPECT_EQ(batch.ids.size(), 45u);
        EXPECT_EQ(batch.distances.size(), 45u);
        const SearchResult fbatch = reader.search_batch_with_roaring_filter(queries, 3, p, filter);
        EXPECT_EQ(fbatch.ids.size(), 45u);
        expect_same(slice(fbatch, 0, 15), filtered, "filtered batch vs single");
    }
}

// Under cosine every row is normalised or a zero row: a row within its
// list's bounds decodes within E (half a step in every dimension) of
// itself. While E stays below 1/4 a decoded root norm of 1/2 tells a zero
// row from a unit one; beyond, nothing but a decoded zero reads 1.
TEST(SqKernels, ZeroRowRootHoldsWhileHalfAStepEverywhereStaysBelowAQuarter) {
    using tavren::ivf::sq::zero_row_root;
    // 16 dimensions of step s: E = 2 s, below 1/4 for s below 1/8.
    EXPECT_EQ(zero_row_root(std::vector<float>(16, 0.12f)), 0.5f);
    EXPECT_EQ(zero_row_root(std::vector<float>(16, 0.125f)), 0.0f);
    EXPECT_EQ(zero_row_root(std::vector<float>(16, 0.0f)), 0.5f);
    EXPECT_EQ(zero_row_root(std::vector<float>{0.49f}), 0.5f);
    EXPECT_EQ(zero_row_root(std::vector<float>{0.5f}), 0.0f);
    // Bounds [-1, 1] (step 2/255) in 4 dimensions: a code decoding to a
    // root norm of at most 1/2 reads 1, one above it its cosine.
    const size_t d = 4;
    const ScalarQuantizer unit =
        ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, -1.0f), std::vector<float>(d, 1.0f));
    const std::vector<float> centroid(d, 0.0f), query = {1.0f, 0.0f, 0.0f, 0.0f};
    // Codes c decode to -1 + c * 2/255: 128 to about 0.0039, 191 to about 0.498, 192 to about 0.506.
    const std::vector<uint8_t> codes = {128, 191, 192, 255, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    SqScanScratch scratch;
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(unit, query, codes, 4, 0.0f, centroid, 2, 32, scratch);
    EXPECT_EQ(scratch.distances[0], 1.0f);
    EXPECT_EQ(scratch.distances[1], 1.0f);
    EXPECT_LT(scratch.distances[2], 0.01f);
    EXPECT_LT(scratch.distances[3], 0.01f);
}

// IVF-SQ decodes a zero row to its list's centroid plus the nearest codes of
// its residual: a short vector of its own direction, whose cosine put the
// row anywhere from 0.85 to 1.15. Zero rows now read exactly 1 (cos 0), as
// every row does for a query of norm 0: single and batch, filtered, from the
// list cache (with its bound) and read afresh, at every pool size.
TEST(IVFSQSearch, CosineZeroRowsReadOneAsEveryRowForAZeroQuery) {
    const size_t n = 1800, d = 12, nlist = 6, nq = 9;
    tavren::testing::SqFixture f{
        tavren::testing::sq_rows(n, d, 61), std::vector<int64_t>(n), tavren::ivf::sq::IVFSQIndex(d, nlist, 2), {}};
    for (size_t i = 0; i < n; ++i) {
        f.ids[i] = static_cast<int64_t>(i);
        if (i % 9 == 4) std::fill_n(f.rows.begin() + static_cast<std::ptrdiff_t>(i * d), d, 0.0f);
    }
    f.index.set_approximate_coarse_assignment(false);
    f.index.train_with_config(f.rows, n, tavren::cluster::kmeans::KMeansConfig{});
    f.index.add(f.rows, f.ids, n);
    f.file = tavren::testing::sq_file_of(f.index);
    std::vector<float> queries = tavren::testing::sq_rows(nq, d, 62);
    std::fill_n(queries.begin() + 3 * d, d, 0.0f);
    std::vector<uint64_t> evens;
    for (uint64_t id = 0; id < n; id += 2) evens.push_back(id);
    const RoaringTreemap tm =
        tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(evens));
    const RowIdFilter filter(tm);
    const auto check = [&](const SearchResult& r, size_t query, const RowIdFilter* fl, const std::string& what) {
        size_t zero_rows = 0;
        for (size_t i = 0; i < r.ids.size(); ++i) {
            ASSERT_GE(r.ids[i], 0) << what;
            if (query == 3 || r.ids[i] % 9 == 4) {
                ASSERT_EQ(r.distances[i], 1.0f) << what << " row " << r.ids[i];
            }
            zero_rows += r.ids[i] % 9 == 4 ? 1 : 0;
        }
        EXPECT_EQ(zero_rows, fl == nullptr ? n / 9 : n / 18) << what;
    };
    for (uint64_t budget : {uint64_t{1} << 32, uint64_t{0}}) {  // with a list cache and without
        IVFSQIndexReader r = open_sq_reader(f.file, {}, nullptr, budget);
        for (size_t threads : {1, 8}) {
            tavren::testing::PoolGuard pool(threads);
            for (int pass = 0; pass < 2; ++pass) {
                for (const RowIdFilter* fl : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                    const size_t k = fl == nullptr ? n : n / 2;
                    const std::string what = "budget " + std::to_string(budget) + " threads " +
                                             std::to_string(threads) + " pass " + std::to_string(pass) + " filter " +
                                             std::to_string(fl != nullptr);
                    const SearchResult batch = tavren::ivf::sq::search_batch_ivfsq_reader_filter_range(
                        r, queries, nq, k, 0, nlist, {}, {}, fl);
                    for (size_t q = 0; q < nq; ++q) {
                        check(slice(batch, q, k), q, fl, what + " batch query " + std::to_string(q));
                        check(r.search_with_filter(std::span<const float>(queries).subspan(q * d, d), k, nlist, fl), q,
                              fl, what + " single query " + std::to_string(q));
                    }
                }
            }
        }
    }
}
