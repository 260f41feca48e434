// The searches' scan of IVF-SQ lists (SqListQuery with and without a list's
// aids) against the row scan it stands in for (scan_sq_rows): for every
// metric, on both kernel paths, over random lists of every size around the
// 8-row groups and 32-row blocks, with heaps empty, partly filled and full,
// ceilings set a hair above one row's distance (the tightest a bound can be
// tested: that row must still be offered), repeated rows (exact ties),
// filters and large magnitudes, the heap must end bit for bit and order for
// order as the row scan leaves it; collected candidates offered later must
// do the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "guards.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/sq/scan.hpp"
#include "kernels/cpu.hpp"
#include "kernels/topk.hpp"
#include "quant/sq.hpp"

using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::quant::sq::ScalarQuantizer;
using tavren::ivf::sq::SqCandidate;
using tavren::ivf::sq::SqListAids;
using tavren::ivf::sq::SqListQuery;
using tavren::ivf::sq::SqScanScratch;
using tavren::kernels::topk::TopKHeap;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct List {
    ScalarQuantizer sq;
    std::vector<float> centroid;
    std::vector<uint8_t> codes;  // blocked
    std::vector<int64_t> ids;
};

// The rows a collect kept for one query, in row order with their distance
// bits, against the rows below its threshold.
void expect_kept(const SqCandidate* got, size_t count, const std::vector<std::pair<uint32_t, float>>& want,
                 const std::string& what) {
    ASSERT_EQ(count, want.size()) << what;
    for (size_t c = 0; c < want.size(); ++c) {
        EXPECT_EQ(got[c].row, want[c].first) << what;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[c].distance), std::bit_cast<uint32_t>(want[c].second)) << what;
    }
}

// Row IDs first, first + step, ... below 3000, as a filter's set.
RoaringTreemap rows_every(uint64_t first, uint64_t step) {
    std::vector<uint64_t> ids;
    for (uint64_t i = first; i < 3000; i += step) ids.push_back(i);
    return tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(ids));
}

// Codes of n rows, blocked: `shape` 0 uniform, 1 near a per-dimension centre,
// 2 a few distinct rows repeated (exact ties), 3 only the codes' range ends
// (0 and 255).
List random_list(size_t n, size_t d, int shape, std::mt19937& gen) {
    std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
    std::vector<float> mins(d), maxs(d);
    for (size_t j = 0; j < d; ++j) {
        mins[j] = uni(gen);
        maxs[j] = j % 9 == 4 ? mins[j] : mins[j] + std::abs(uni(gen)) + 0.01f;
    }
    List l{ScalarQuantizer::with_dimension_bounds(d, mins, maxs), std::vector<float>(d), {}, {}};
    for (float& v : l.centroid) v = uni(gen);
    std::vector<uint8_t> rows(n * d);  // row-major first
    std::vector<uint8_t> centre(d);
    for (uint8_t& c : centre) c = static_cast<uint8_t>(gen());
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < d; ++j) {
            uint8_t c = static_cast<uint8_t>(gen());
            if (shape == 1)
                c = static_cast<uint8_t>(std::clamp<int>(centre[j] + static_cast<int>(gen() % 21) - 10, 0, 255));
            if (shape == 2) c = rows[(i % 3) * d + j];
            if (shape == 2 && i < 3) c = static_cast<uint8_t>(gen());
            if (shape == 3) c = gen() % 2 == 0 ? 0 : 255;
            rows[i * d + j] = c;
        }
    }
    l.codes.resize(n * d);
    for (size_t first = 0; first < n; first += 32) {
        const size_t r = std::min<size_t>(32, n - first);
        for (size_t j = 0; j < d; ++j) {
            for (size_t i = 0; i < r; ++i) l.codes[first * d + j * r + i] = rows[(first + i) * d + j];
        }
    }
    for (size_t i = 0; i < n; ++i) l.ids.push_back(static_cast<int64_t>(3 * i + (gen() % 3)));
    std::sort(l.ids.begin(), l.ids.end());
    return l;
}

// The same codes and IDs with every bound and centroid value times `factor`.
List scaled(const List& l, float factor) {
    const size_t d = l.sq.dimension();
    std::vector<float> mins(d), maxs(d), centroid(d);
    for (size_t j = 0; j < d; ++j) {
        mins[j] = l.sq.mins()[j] * factor;
        maxs[j] = l.sq.maxs()[j] * factor;
        centroid[j] = l.centroid[j] * factor;
    }
    return List{ScalarQuantizer::with_dimension_bounds(d, mins, maxs), centroid, l.codes, l.ids};
}

std::vector<float> query_for(const List& l, uint32_t metric, float scale, std::mt19937& gen) {
    const size_t d = l.sq.dimension();
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> q(d);
    for (size_t j = 0; j < d; ++j) q[j] = l.centroid[j] + scale * uni(gen);
    if (metric == 2) q = tavren::kernels::distance::preprocess_vectors(q, 1, d, 2);
    return q;
}

std::vector<float> exact_distances(const List& l, std::span<const float> q, uint32_t metric) {
    SqScanScratch scratch;
    tavren::ivf::sq::distances_to_blocked_codes_with_offset(l.sq, q, l.codes, l.ids.size(), kInf, l.centroid, metric,
                                                            32, scratch);
    return scratch.distances;
}

// A heap of k places with ceiling `ceiling`, holding `seeds` first.
TopKHeap heap_with(size_t k, float ceiling, const std::vector<std::pair<int64_t, float>>& seeds) {
    TopKHeap h = TopKHeap::with_max_distance(k, ceiling);
    for (const auto& [id, dist] : seeds) h.push(id, dist);
    return h;
}

std::string dump(TopKHeap h) {
    std::string out;
    for (const auto& [dist, id] : std::move(h).into_sorted()) {
        out += std::to_string(id) + ":" + std::to_string(std::bit_cast<uint32_t>(dist)) + " ";
    }
    return out;
}

}  // namespace

TEST(SqListQuery, OffersWhatTheRowScanOffersForEveryMetricSizeAndHeap) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(20240);
    const RoaringTreemap odd = rows_every(1, 2);
    const RowIdFilter filter(odd);
    size_t cases = 0, bounded = 0;
    for (int path : {0, 1, 2}) {  // as detected (AVX-VNNI where present), AVX2 alone, portable
        const bool scalar = path == 2;
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {1, 3, 8, 31, 64, 130}) {
                for (size_t n : {1, 7, 8, 9, 33, 100}) {
                    const int shape = static_cast<int>((d + n + metric) % 3);
                    const List l = random_list(n, d, shape, gen);
                    const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                    for (float scale : {0.1f, 3.0f, 3e5f}) {
                        const std::vector<float> q = query_for(l, metric, scale, gen);
                        const std::vector<float> dist = exact_distances(l, q, metric);
                        std::vector<float> sorted = dist;
                        std::sort(sorted.begin(), sorted.end());
                        // Heaps: empty; ceilings a hair above one row's
                        // distance; full of seeds at the median.
                        std::vector<TopKHeap> starts;
                        starts.push_back(heap_with(5, kInf, {}));
                        for (size_t i : {size_t{0}, n / 2, n - 1}) {
                            starts.push_back(heap_with(3, std::nextafter(dist[i], kInf), {}));
                            starts.push_back(heap_with(1, std::nextafter(sorted[i], kInf), {}));
                        }
                        std::vector<std::pair<int64_t, float>> seeds;
                        for (int64_t s = 0; s < 4; ++s) seeds.emplace_back(-1 - s, sorted[n / 2]);
                        starts.push_back(heap_with(4, kInf, seeds));
                        starts.push_back(heap_with(50, kInf, seeds));
                        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                            for (const TopKHeap& start : starts) {
                                TopKHeap want = start;
                                SqScanScratch scratch;
                                tavren::ivf::sq::scan_sq_rows(q, l.ids, l.codes, l.centroid, l.sq, metric, f, scratch,
                                                              want);
                                const std::string want_dump = dump(want);
                                const float norm = tavren::ivf::sq::scan_query_norm(q, metric);
                                for (const SqListAids* a : {static_cast<const SqListAids*>(nullptr), &aids}) {
                                    SqListQuery scan;
                                    scan.prepare(q, norm, l.centroid, l.sq, metric, a);
                                    bounded += scan.bounded() ? 1 : 0;
                                    TopKHeap got = start;
                                    scan.scan(l.ids, l.codes, f, got);
                                    const std::string what = "scalar " + std::to_string(scalar) + " metric " +
                                                             std::to_string(metric) + " d " + std::to_string(d) +
                                                             " n " + std::to_string(n) + " aids " +
                                                             std::to_string(a != nullptr);
                                    EXPECT_EQ(dump(got), want_dump) << what;
                                    // Collected against the start's threshold, offered afterwards.
                                    std::vector<SqCandidate> kept(n);
                                    TopKHeap later = start;
                                    const size_t count =
                                        scan.collect(l.ids, l.codes, f, later.threshold(), kept.data());
                                    for (size_t c = 0; c < count; ++c) {
                                        if (kept[c].distance < later.threshold()) {
                                            later.push(l.ids[kept[c].row], kept[c].distance);
                                        }
                                    }
                                    EXPECT_EQ(dump(later), want_dump) << what << " collected";
                                    ++cases;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 1000u);
    EXPECT_GT(bounded, cases / 4);  // the bound was in use in a good share of them
}

// While a heap fills, the groups whose offers cannot fill it are scored side
// by side before any is offered: heaps of every size around the 8-row
// groups, empty or holding a few seeds, with a filter that drops half the
// rows (so a heap stays short longer than its free places say) and with
// repeated rows, must end as the row scan leaves them.
TEST(SqListQuery, HeapsFillingOverSeveralGroupsGetTheRowScansOffers) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(777);
    const RoaringTreemap odd = rows_every(1, 2);
    const RowIdFilter filter(odd);
    size_t cases = 0;
    for (int path : {0, 2}) {  // as detected, portable
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        for (uint32_t metric : {0u, 2u}) {
            for (size_t n : {9, 31, 32, 40, 70}) {
                const size_t d = 20 + n % 7;
                List l = random_list(n, d, static_cast<int>(n % 3), gen);
                // Rows 1 and 2 repeat row 0's codes: their distances tie.
                for (size_t j = 0; j < d && n >= 3; ++j) {
                    const size_t block_rows = std::min<size_t>(32, n);
                    l.codes[j * block_rows + 1] = l.codes[j * block_rows];
                    l.codes[j * block_rows + 2] = l.codes[j * block_rows];
                }
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                const std::vector<float> q = query_for(l, metric, 3.0f, gen);
                const float norm = tavren::ivf::sq::scan_query_norm(q, metric);
                for (size_t k : {7, 8, 9, 15, 16, 17, 24, 25, 33}) {
                    for (size_t seeded : {0, 3}) {
                        std::vector<std::pair<int64_t, float>> seeds;
                        for (size_t s = 0; s < seeded; ++s) seeds.emplace_back(-1 - static_cast<int64_t>(s), 1e30f);
                        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                            TopKHeap want = heap_with(k, kInf, seeds);
                            SqScanScratch scratch;
                            tavren::ivf::sq::scan_sq_rows(q, l.ids, l.codes, l.centroid, l.sq, metric, f, scratch,
                                                          want);
                            SqListQuery scan;
                            scan.prepare(q, norm, l.centroid, l.sq, metric, &aids);
                            TopKHeap got = heap_with(k, kInf, seeds);
                            scan.scan(l.ids, l.codes, f, got);
                            EXPECT_EQ(dump(got), dump(want))
                                << "path " << path << " metric " << metric << " n " << n << " k " << k << " seeds "
                                << seeded << " filter " << (f != nullptr);
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(cases, 2u * 2 * 5 * 9 * 2 * 2);
}

// The bound never rules out a row whose distance is below the threshold: for
// lists whose rows crowd around the query (distances within a hair of each
// other), a ceiling just above each row's distance still admits that row.
TEST(SqListQuery, RowsJustBelowTheThresholdAreAlwaysScored) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(77);
    for (int path : {0, 1, 2}) {  // as detected (AVX-VNNI where present), AVX2 alone, portable
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {16, 784}) {
                const size_t n = 64;
                const List l = random_list(n, d, 1, gen);
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                const std::vector<float> q = query_for(l, metric, 0.01f, gen);
                const std::vector<float> dist = exact_distances(l, q, metric);
                SqListQuery scan;
                scan.prepare(q, tavren::ivf::sq::scan_query_norm(q, metric), l.centroid, l.sq, metric, &aids);
                ASSERT_TRUE(scan.bounded()) << metric << " " << d;
                for (size_t i = 0; i < n; ++i) {
                    TopKHeap heap = TopKHeap::with_max_distance(n, std::nextafter(dist[i], kInf));
                    scan.scan(l.ids, l.codes, nullptr, heap);
                    bool found = false;
                    for (const auto& [v, id] : std::move(heap).into_sorted()) found = found || id == l.ids[i];
                    EXPECT_TRUE(found) << "metric " << metric << " d " << d << " row " << i;
                }
            }
        }
    }
}

// The bound set up in single precision (every metric), at its edges:
// queries with most terms zero, one term dwarfing the rest (most weights
// round to 0 or to the limit), subnormal terms, magnitudes where the set-up
// falls back to double precision (weights beyond 2^60 or below 2^-60, f32
// squares that overflow), queries on the list's centre point, and rows
// crowding around the query; lists of uniform codes, of crowded codes, of
// codes at the range ends only, and lists scaled down so far that the
// kernels' products fall below the normal range. A ceiling a hair above any
// row's distance must still let that row in, on every kernel path.
TEST(SqListQuery, SinglePrecisionBoundSetUpNeverRulesOutARowBelowTheThreshold) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // AtCentre puts the query on the point the list's centre codes decode
    // to, give or take a few units in the last place: the l2 set-up's
    // differences then cancel down to their rounding errors.
    enum Shape { MostlyZero, OneDwarfsTheRest, Subnormal, Tiny, Huge, Plain, AtCentre };
    size_t bounded = 0, cases = 0;
    for (int path : {0, 1, 2}) {  // as detected (AVX-VNNI where present), AVX2 alone, portable
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {8, 100, 784}) {
                const size_t n = 40;
                // Uniform codes, then crowded; range ends; scaled by 2^-50.
                for (int list : {0, 1, 2}) {
                    const List l = list == 2 ? scaled(random_list(n, d, static_cast<int>(d % 2), gen), 0x1p-50f)
                                             : random_list(n, d, list == 1 ? 3 : static_cast<int>(d % 2), gen);
                    const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                    for (Shape shape : {MostlyZero, OneDwarfsTheRest, Subnormal, Tiny, Huge, Plain, AtCentre}) {
                        std::vector<float> q(d);
                        for (size_t j = 0; j < d; ++j) {
                            const float v = uni(gen);
                            switch (shape) {
                                case MostlyZero: q[j] = j % 5 == 0 ? v : 0.0f; break;
                                case OneDwarfsTheRest: q[j] = j == d / 2 ? 1e6f : 1e-3f * v; break;
                                case Subnormal: q[j] = j % 2 == 0 ? v * 1e-40f : v; break;
                                case Tiny: q[j] = v * 1e-25f; break;
                                case Huge: q[j] = v * 1e25f; break;
                                case Plain: q[j] = l.centroid[j] + 0.01f * v; break;
                                case AtCentre: {
                                    const float step = (l.sq.maxs()[j] - l.sq.mins()[j]) * tavren::quant::sq::kInv255;
                                    const float at = (l.centroid[j] + l.sq.mins()[j]) + step * aids.center[j];
                                    q[j] = std::nextafter(at, v < 0.0f ? -kInf : kInf);
                                    break;
                                }
                            }
                        }
                        if (metric == 2 && shape != Tiny && shape != Huge) {
                            q = tavren::kernels::distance::preprocess_vectors(q, 1, d, 2);
                        }
                        const std::vector<float> dist = exact_distances(l, q, metric);
                        SqListQuery scan;
                        scan.prepare(q, tavren::ivf::sq::scan_query_norm(q, metric), l.centroid, l.sq, metric, &aids);
                        bounded += scan.bounded() ? 1 : 0;
                        ++cases;
                        for (size_t i = 0; i < n; ++i) {
                            if (!std::isfinite(dist[i])) continue;
                            TopKHeap heap = TopKHeap::with_max_distance(n, std::nextafter(dist[i], kInf));
                            scan.scan(l.ids, l.codes, nullptr, heap);
                            bool found = false;
                            for (const auto& [v, id] : std::move(heap).into_sorted()) found = found || id == l.ids[i];
                            EXPECT_TRUE(found) << "path " << path << " metric " << metric << " d " << d << " list "
                                               << list << " shape " << shape << " row " << i;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(bounded, cases / 2);
}

// The worst case of the 8-bit query copy: every weight lies just under half
// a step above a step (so each rounds down by nearly half a step) and one
// row's codes all lie above the list's centre codes, so its real product
// exceeds the copy's by nearly half a step per unit of spread. The bound
// must still let that row in at a ceiling a hair above its distance.
TEST(SqListQuery, WeightsRoundedByNearlyHalfAStepEverywhereStillAdmitTheRow) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(5);
    for (int path : {0, 1, 2}) {
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {1u, 2u}) {
            for (size_t d : {100, 784}) {
                const size_t n = 33;
                List l{
                    ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, 0.0f), std::vector<float>(d, 1.0f)),
                    std::vector<float>(d, 0.0f),
                    std::vector<uint8_t>(n * d, 0),
                    {}};
                for (size_t i = 0; i < n; ++i) l.ids.push_back(static_cast<int64_t>(i));
                // Row 32 (alone in the second block) has code 255 everywhere.
                std::fill(l.codes.begin() + 32 * static_cast<std::ptrdiff_t>(d), l.codes.end(), uint8_t{255});
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                // Weights q s: the largest at the copy's limit (127 steps
                // with AVX-VNNI, else 64), the others k + 0.499 steps.
                const uint32_t top = tavren::kernels::cpu::avx_vnni_enabled() ? 127 : 64;
                std::vector<float> q(d);
                for (size_t j = 0; j < d; ++j) {
                    q[j] = j == 0 ? static_cast<float>(top) : static_cast<float>(1 + gen() % (top - 2)) + 0.499f;
                }
                if (metric == 2) q = tavren::kernels::distance::preprocess_vectors(q, 1, d, 2);
                const std::vector<float> dist = exact_distances(l, q, metric);
                SqListQuery scan;
                scan.prepare(q, tavren::ivf::sq::scan_query_norm(q, metric), l.centroid, l.sq, metric, &aids);
                ASSERT_TRUE(scan.bounded());
                TopKHeap heap = TopKHeap::with_max_distance(1, std::nextafter(dist[32], kInf));
                scan.scan(l.ids, l.codes, nullptr, heap);
                const auto got = std::move(heap).into_sorted();
                ASSERT_EQ(got.size(), 1u) << "path " << path << " metric " << metric << " d " << d;
                EXPECT_EQ(got[0].second, 32);
            }
        }
    }
}

// Products q v of the inner-product and cosine kernels below the normal
// range keep only a few bits (each loses up to 2^-150), while weights of one
// magnitude make the 8-bit copy exact, so the bound is tight: inner product
// with a query of +-2^-140 over codes of step 1/255, cosine with a query of
// +-1/sqrt(d) over a list of step 2^-130 / 255. Every row must still come
// in at a ceiling a hair above its distance, on every kernel path.
TEST(SqListQuery, ProductsBelowTheNormalRangeNeverRuleOutARowBelowTheThreshold) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(31);
    struct Row {
        uint32_t metric;
        float query;  // |q_j|
        float top;    // the list's maximum (minimum 0, centroid 0)
    };
    size_t rows = 0;
    for (int path : {0, 1, 2}) {
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (const Row& c : {Row{1, 0x1p-140f, 1.0f}, Row{1, 0x1p-135f, 1.0f}, Row{2, 1.0f, 0x1p-130f}}) {
            for (size_t d : {8, 13, 64}) {
                const size_t n = 64;
                List l{ScalarQuantizer::with_dimension_bounds(d, std::vector<float>(d, 0.0f),
                                                              std::vector<float>(d, c.top)),
                       std::vector<float>(d, 0.0f),
                       std::vector<uint8_t>(n * d),
                       {}};
                for (uint8_t& code : l.codes) code = static_cast<uint8_t>(gen());
                for (size_t i = 0; i < n; ++i) l.ids.push_back(static_cast<int64_t>(i));
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, c.metric);
                std::vector<float> q(d);
                for (size_t j = 0; j < d; ++j) q[j] = gen() % 2 == 0 ? c.query : -c.query;
                if (c.metric == 2) q = tavren::kernels::distance::preprocess_vectors(q, 1, d, 2);
                const std::vector<float> dist = exact_distances(l, q, c.metric);
                SqListQuery scan;
                scan.prepare(q, tavren::ivf::sq::scan_query_norm(q, c.metric), l.centroid, l.sq, c.metric, &aids);
                ASSERT_TRUE(scan.bounded()) << "metric " << c.metric << " d " << d;
                for (size_t i = 0; i < n; ++i) {
                    TopKHeap heap = TopKHeap::with_max_distance(n, std::nextafter(dist[i], kInf));
                    scan.scan(l.ids, l.codes, nullptr, heap);
                    bool found = false;
                    for (const auto& [v, id] : std::move(heap).into_sorted()) found = found || id == l.ids[i];
                    EXPECT_TRUE(found) << "path " << path << " metric " << c.metric << " query " << c.query << " d "
                                       << d << " row " << i;
                    ++rows;
                }
            }
        }
    }
    EXPECT_EQ(rows, 3u * 3 * 3 * 64);
}

// Several queries scanned into their heaps together end as each scanned
// alone: heaps empty, partly filled (seeds), full with a ceiling, of size 0,
// with a filter and without; lists with constant dimensions (their products
// then skip them); one query to sixteen; every metric; both kernel paths.
TEST(SqListQuery, ScanningManyQueriesAtOnceFillsEachHeapAsAlone) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(5151);
    const RoaringTreemap odd = rows_every(1, 2);
    const RowIdFilter filter(odd);
    size_t cases = 0;
    for (int path : {0, 1, 2}) {  // as detected, AVX2 alone, portable
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {6, 64, 131}) {
                const size_t n = 83;
                List l = random_list(n, d, static_cast<int>(d % 3), gen);
                // A dimension in four holds one code in every row.
                for (size_t j = 1; j < d; j += 4) {
                    const uint8_t code = static_cast<uint8_t>(gen());
                    for (size_t first = 0; first < n; first += 32) {
                        const size_t r = std::min<size_t>(32, n - first);
                        for (size_t i = 0; i < r; ++i) l.codes[first * d + j * r + i] = code;
                    }
                }
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                ASSERT_TRUE(aids.live_only);
                for (const SqListAids* a : {static_cast<const SqListAids*>(nullptr), &aids}) {
                    for (size_t nq : {1, 2, 5, 16}) {
                        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                            std::vector<std::vector<float>> queries;
                            std::vector<TopKHeap> starts;
                            for (size_t t = 0; t < nq; ++t) {
                                queries.push_back(query_for(l, metric, t % 2 == 0 ? 0.5f : 5.0f, gen));
                                const std::vector<float> dist = exact_distances(l, queries.back(), metric);
                                std::vector<float> sorted = dist;
                                std::sort(sorted.begin(), sorted.end());
                                switch (t % 5) {
                                    case 0: starts.push_back(heap_with(10, kInf, {})); break;
                                    case 1:
                                        starts.push_back(heap_with(3, std::nextafter(sorted[n / 3], kInf), {}));
                                        break;
                                    case 2:
                                        starts.push_back(heap_with(20, kInf, {{-1, sorted[n / 2]}, {-2, sorted[5]}}));
                                        break;
                                    case 3: starts.push_back(heap_with(0, kInf, {})); break;
                                    default: starts.push_back(heap_with(1, kInf, {})); break;
                                }
                            }
                            std::vector<SqListQuery> scans(nq);
                            std::vector<SqListQuery*> ptrs;
                            std::vector<TopKHeap> got = starts;
                            std::vector<TopKHeap*> heap_ptrs;
                            for (size_t t = 0; t < nq; ++t) {
                                scans[t].prepare(queries[t], tavren::ivf::sq::scan_query_norm(queries[t], metric),
                                                 l.centroid, l.sq, metric, a, nq > 1);
                                ptrs.push_back(&scans[t]);
                                heap_ptrs.push_back(&got[t]);
                            }
                            SqListQuery::scan_many(ptrs, l.ids, l.codes, f, heap_ptrs);
                            for (size_t t = 0; t < nq; ++t) {
                                SqListQuery alone;
                                alone.prepare(queries[t], tavren::ivf::sq::scan_query_norm(queries[t], metric),
                                              l.centroid, l.sq, metric, a);
                                TopKHeap want = starts[t];
                                alone.scan(l.ids, l.codes, f, want);
                                EXPECT_EQ(dump(got[t]), dump(want))
                                    << "path " << path << " metric " << metric << " d " << d << " aids "
                                    << (a != nullptr) << " queries " << nq << " query " << t;
                                ++cases;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(cases, 3u * 3 * 3 * 2 * 2 * (1 + 2 + 5 + 16));
}

// Several queries of one list collected together (each block's codes loaded
// once for up to sixteen of them, their products four at a time) keep what
// each collects alone: thresholds infinite and finite, lists with and
// without aids, more queries than share a block.
TEST(SqListQuery, CollectingManyQueriesAtOnceKeepsWhatEachKeepsAlone) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(4242);
    for (bool scalar : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {5, 64, 131}) {
                const size_t n = 75;
                const List l = random_list(n, d, 1, gen);
                const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                for (const SqListAids* a : {static_cast<const SqListAids*>(nullptr), &aids}) {
                    const size_t nq = 19;  // more than share a block (16), groups of four and a rest
                    std::vector<std::vector<float>> queries;
                    std::vector<float> thresholds;
                    for (size_t t = 0; t < nq; ++t) {
                        queries.push_back(query_for(l, metric, t % 2 == 0 ? 0.5f : 5.0f, gen));
                        const std::vector<float> dist = exact_distances(l, queries.back(), metric);
                        std::vector<float> sorted = dist;
                        std::sort(sorted.begin(), sorted.end());
                        thresholds.push_back(t == 3 ? kInf : sorted[(t * 11) % n]);
                    }
                    std::vector<SqListQuery> scans(nq);
                    std::vector<SqListQuery*> ptrs;
                    std::vector<std::vector<SqCandidate>> outs(nq, std::vector<SqCandidate>(n));
                    std::vector<SqCandidate*> out_ptrs;
                    for (size_t t = 0; t < nq; ++t) {
                        scans[t].prepare(queries[t], tavren::ivf::sq::scan_query_norm(queries[t], metric), l.centroid,
                                         l.sq, metric, a);
                        ptrs.push_back(&scans[t]);
                        out_ptrs.push_back(outs[t].data());
                    }
                    std::vector<size_t> counts(nq);
                    SqListQuery::collect_many(ptrs, l.ids, l.codes, nullptr, thresholds, out_ptrs, counts);
                    for (size_t t = 0; t < nq; ++t) {
                        SqListQuery alone;
                        alone.prepare(queries[t], tavren::ivf::sq::scan_query_norm(queries[t], metric), l.centroid,
                                      l.sq, metric, a);
                        std::vector<SqCandidate> want(n);
                        const size_t count = alone.collect(l.ids, l.codes, nullptr, thresholds[t], want.data());
                        ASSERT_EQ(counts[t], count) << metric << " " << d << " query " << t;
                        for (size_t c = 0; c < count; ++c) {
                            EXPECT_EQ(outs[t][c].row, want[c].row);
                            EXPECT_EQ(std::bit_cast<uint32_t>(outs[t][c].distance),
                                      std::bit_cast<uint32_t>(want[c].distance));
                        }
                    }
                }
            }
        }
    }
}

// The open rows of several queries scored together (up to four queries per
// code load, each query's open rows four to a half vector, halves of two
// queries in one vector) keep exactly the rows, in row order and with the
// bits, that the row scan would offer a heap whose threshold is the
// query's: thresholds that leave no row, a few rows or every row open,
// filters, tied rows, dimensions around the 32-byte loads, both kernel paths.
TEST(SqListQuery, RowsScoredTogetherAreTheRowScansOffers) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(4711);
    const RoaringTreemap every_third = rows_every(0, 3);
    const RowIdFilter filter(every_third);
    size_t kept_rows = 0;
    for (bool scalar : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {5, 33, 131}) {
                for (size_t n : {9, 40, 75}) {
                    const List l = random_list(n, d, static_cast<int>((d + n) % 3), gen);
                    const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                    for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
                        const size_t nq = 9;
                        std::vector<std::vector<float>> queries;
                        std::vector<float> thresholds;
                        std::vector<std::vector<float>> dists;
                        for (size_t t = 0; t < nq; ++t) {
                            queries.push_back(query_for(l, metric, t % 3 == 0 ? 0.2f : 4.0f, gen));
                            dists.push_back(exact_distances(l, queries.back(), metric));
                            std::vector<float> sorted = dists.back();
                            std::sort(sorted.begin(), sorted.end());
                            // Below every row, a few rows, most rows, a hair above a row.
                            const float cut[4] = {std::nextafter(sorted[0], -kInf), sorted[n / 8], sorted[n - 1],
                                                  std::nextafter(sorted[n / 2], kInf)};
                            thresholds.push_back(cut[t % 4]);
                        }
                        std::vector<SqListQuery> scans(nq);
                        std::vector<SqListQuery*> ptrs;
                        std::vector<std::vector<SqCandidate>> outs(nq, std::vector<SqCandidate>(n));
                        std::vector<SqCandidate*> out_ptrs;
                        for (size_t t = 0; t < nq; ++t) {
                            scans[t].prepare(queries[t], tavren::ivf::sq::scan_query_norm(queries[t], metric),
                                             l.centroid, l.sq, metric, &aids);
                            ptrs.push_back(&scans[t]);
                            out_ptrs.push_back(outs[t].data());
                        }
                        std::vector<size_t> counts(nq);
                        SqListQuery::collect_many(ptrs, l.ids, l.codes, f, thresholds, out_ptrs, counts);
                        for (size_t t = 0; t < nq; ++t) {
                            // The row scan's offers to a heap with this threshold.
                            std::vector<std::pair<uint32_t, float>> want;
                            for (size_t i = 0; i < n; ++i) {
                                if (f != nullptr && !f->contains(l.ids[i])) continue;
                                if (dists[t][i] < thresholds[t])
                                    want.emplace_back(static_cast<uint32_t>(i), dists[t][i]);
                            }
                            const std::string what = "scalar " + std::to_string(scalar) + " metric " +
                                                     std::to_string(metric) + " d " + std::to_string(d) + " n " +
                                                     std::to_string(n) + " query " + std::to_string(t);
                            expect_kept(outs[t].data(), counts[t], want, what);
                            kept_rows += want.size();
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(kept_rows, 1000u);
}

// Dimensions whose code is the same in every row of a list (image borders)
// leave the bound's products: the heap still ends as the row scan leaves
// it, and rows collected for many queries at once are the row scan's
// offers, for lists with every third dimension constant, runs of constant
// dimensions at both ends, all but one and all of them, on every kernel
// path.
TEST(SqListQuery, ConstantDimensionsLeaveTheOffersUnchanged) {
    tavren::testing::RestoreDetection restore;
    std::mt19937 gen(5150);
    const bool vnni = tavren::kernels::cpu::avx_vnni_enabled();
    size_t cases = 0, live_only = 0;
    for (int path : {0, 1, 2}) {  // as detected (AVX-VNNI where present), AVX2 alone, portable
        tavren::kernels::cpu::force_scalar_for_testing(path == 2);
        tavren::kernels::cpu::force_no_avx_vnni_for_testing(path == 1);
        for (uint32_t metric : {0u, 1u, 2u}) {
            for (size_t d : {5, 33, 131, 784}) {
                for (int pattern = 0; pattern < 4; ++pattern) {
                    const size_t n = pattern == 3 ? 40 : 75;
                    List l = random_list(n, d, 1, gen);
                    for (size_t j = 0; j < d; ++j) {
                        const bool constant = pattern == 0   ? j % 3 == 0
                                              : pattern == 1 ? (j < d / 4 || j + d / 5 >= d)
                                              : pattern == 2 ? j != d / 2
                                                             : true;
                        if (!constant) continue;
                        const uint8_t code = static_cast<uint8_t>(gen());
                        for (size_t first = 0; first < n; first += 32) {
                            const size_t r = std::min<size_t>(32, n - first);
                            for (size_t i = 0; i < r; ++i) l.codes[first * d + j * r + i] = code;
                        }
                    }
                    const SqListAids aids = tavren::ivf::sq::make_list_aids(l.sq, l.centroid, l.codes, n, metric);
                    ASSERT_TRUE(aids.live_only) << d << " " << pattern;
                    const size_t nq = 6;
                    std::vector<std::vector<float>> queries;
                    std::vector<std::vector<float>> dists;
                    std::vector<float> thresholds;
                    for (size_t t = 0; t < nq; ++t) {
                        queries.push_back(query_for(l, metric, t % 2 == 0 ? 0.3f : 3.0f, gen));
                        dists.push_back(exact_distances(l, queries.back(), metric));
                        std::vector<float> sorted = dists.back();
                        std::sort(sorted.begin(), sorted.end());
                        thresholds.push_back(t % 3 == 0 ? std::nextafter(sorted[n / 4], kInf) : sorted[(t * 7) % n]);
                    }
                    std::vector<SqListQuery> scans(nq);
                    std::vector<SqListQuery*> ptrs;
                    std::vector<std::vector<SqCandidate>> outs(nq, std::vector<SqCandidate>(n));
                    std::vector<SqCandidate*> out_ptrs;
                    for (size_t t = 0; t < nq; ++t) {
                        const float norm = tavren::ivf::sq::scan_query_norm(queries[t], metric);
                        scans[t].prepare(queries[t], norm, l.centroid, l.sq, metric, &aids, true);
                        live_only += scans[t].live_only() ? 1 : 0;
                        ptrs.push_back(&scans[t]);
                        out_ptrs.push_back(outs[t].data());
                        // One query into heaps of 3 places and of one place under the threshold.
                        for (const TopKHeap& start : {heap_with(3, kInf, {}), heap_with(1, thresholds[t], {})}) {
                            TopKHeap want = start;
                            SqScanScratch scratch;
                            tavren::ivf::sq::scan_sq_rows(queries[t], l.ids, l.codes, l.centroid, l.sq, metric, nullptr,
                                                          scratch, want);
                            TopKHeap got = start;
                            scans[t].scan(l.ids, l.codes, nullptr, got);
                            EXPECT_EQ(dump(got), dump(want))
                                << "path " << path << " metric " << metric << " d " << d << " pattern " << pattern;
                            ++cases;
                        }
                    }
                    std::vector<size_t> counts(nq);
                    SqListQuery::collect_many(ptrs, l.ids, l.codes, nullptr, thresholds, out_ptrs, counts);
                    for (size_t t = 0; t < nq; ++t) {
                        std::vector<std::pair<uint32_t, float>> want;
                        for (size_t i = 0; i < n; ++i) {
                            if (dists[t][i] < thresholds[t]) want.emplace_back(static_cast<uint32_t>(i), dists[t][i]);
                        }
                        const std::string what = "path " + std::to_string(path) + " metric " + std::to_string(metric) +
                                                 " d " + std::to_string(d) + " pattern " + std::to_string(pattern) +
                                                 " query " + std::to_string(t);
                        expect_kept(outs[t].data(), counts[t], want, what);
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 500u);
    if (vnni) {
        EXPECT_GT(live_only, 0u);
    }
}
