// The engine's hooks for families with their own payload layout, heap and
// statistics, driven by a toy family: payloads of
//   [u32 count][count x i64 row IDs][count code bytes][count f32 side values]
// scored as |code - query[0]| + side. Checks the store's planning and reads
// for a layout (groups, range cap, read pieces, budgets, alignment, faults)
// and walk_probes (results equal an exhaustive pass, batch equals single,
// the lone query's parallel switch and pre-scan, counters, pool sizes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_search.hpp"
#include "memory_source.hpp"

namespace {

using tavren::ErrorKind;
using tavren::ivf::lists::ListPayloadLayout;
using tavren::ivf::lists::ListStore;
using tavren::ivf::lists::ListView;
using tavren::testing::MemorySource;
using tavren::testing::PoolGuard;
using tavren::kernels::topk::TopKHeap;
namespace ivf_search = tavren::ivf::search;

// A file of toy payloads, one per list, laid one after the other from byte 0.
struct ToyFile {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lens;  // 0 for an empty list
    std::vector<std::vector<int64_t>> ids;
    std::vector<std::vector<uint8_t>> codes;
    std::vector<std::vector<float>> side;
};

// Row j of list l gets ID id_of(l, j) (ascending within a list), by
// default l x 1000 + j.
ToyFile make_toy(const std::vector<size_t>& rows, uint32_t seed,
                 const std::function<int64_t(size_t, size_t)>& id_of = {}) {
    ToyFile f;
    std::mt19937 gen(seed);
    for (size_t l = 0; l < rows.size(); ++l) {
        const size_t n = rows[l];
        f.ids.emplace_back();
        f.codes.emplace_back();
        f.side.emplace_back();
        f.offsets.push_back(f.bytes.size());
        if (n == 0) {
            f.lens.push_back(0);
            continue;
        }
        const uint32_t count = static_cast<uint32_t>(n);
        const auto put = [&](const void* p, size_t len) {
            f.bytes.insert(f.bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
        };
        put(&count, 4);
        for (size_t j = 0; j < n; ++j) {
            f.ids[l].push_back(id_of ? id_of(l, j) : static_cast<int64_t>(l * 1000 + j));
            put(&f.ids[l].back(), 8);
        }
        for (size_t j = 0; j < n; ++j) {
            f.codes[l].push_back(static_cast<uint8_t>(gen() % 200));
            put(&f.codes[l].back(), 1);
        }
        for (size_t j = 0; j < n; ++j) {
            f.side[l].push_back(static_cast<float>(gen() % 16) * 0.25f);
            put(&f.side[l].back(), 4);
        }
        f.lens.push_back(4 + 13 * n);
    }
    return f;
}

class ToyLayout final : public ListPayloadLayout {
public:
    ToyLayout(const ToyFile& f, uint64_t budget, uint64_t piece,
              uint64_t group_limit = tavren::ivf::io::kReadBudgetBytes)
        : f_(f), budget_(budget), piece_(piece), group_limit_(group_limit) {}
    uint64_t payload_len(size_t list) const override {
        if (list >= f_.lens.size()) tavren::invalid_input("toy list {} out of range", list);
        return f_.lens[list];
    }
    uint64_t payload_offset(size_t list) const override { return f_.offsets[list]; }
    uint64_t code_start(size_t list) const override { return 4 + 8 * f_.ids[list].size(); }
    void admit_group(uint64_t bytes) const override {
        admitted.push_back(bytes);
        if (bytes > budget_) tavren::invalid_input("toy group of {} bytes over budget", bytes);
    }
    uint64_t read_piece() const override { return piece_; }
    uint64_t group_byte_limit() const override { return group_limit_; }
    uint64_t max_rows(size_t list) const override { return f_.ids[list].size(); }
    void parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
               ListView& view) const override {
        uint32_t count = 0;
        std::memcpy(&count, payload.data(), 4);
        if (count != f_.ids[list].size()) tavren::invalid_data("toy count mismatch in list {}", list);
        for (size_t j = 0; j < count; ++j) {
            int64_t id = 0;
            std::memcpy(&id, payload.data() + 4 + 8 * j, 8);
            ids.push_back(id);
        }
        view.codes = payload.subspan(4 + 8 * count, count);
        view.side = payload.subspan(4 + 9 * count);
    }
    mutable std::vector<uint64_t> admitted;

private:
    const ToyFile& f_;
    uint64_t budget_;
    uint64_t piece_;
    uint64_t group_limit_;
};

void expect_views_match(const ToyFile& f, std::span<const size_t> lists, std::span<const ListView> views) {
    ASSERT_EQ(views.size(), lists.size());
    for (size_t s = 0; s < lists.size(); ++s) {
        const size_t l = lists[s];
        EXPECT_EQ(views[s].list, l);
        ASSERT_EQ(views[s].ids.size(), f.ids[l].size()) << "list " << l;
        EXPECT_TRUE(std::equal(views[s].ids.begin(), views[s].ids.end(), f.ids[l].begin()));
        ASSERT_EQ(views[s].codes.size(), f.codes[l].size());
        EXPECT_TRUE(std::equal(views[s].codes.begin(), views[s].codes.end(), f.codes[l].begin()));
        ASSERT_EQ(views[s].side.size(), 4 * f.side[l].size());
        if (!views[s].side.empty()) {
            EXPECT_EQ(std::memcmp(views[s].side.data(), f.side[l].data(), views[s].side.size()), 0);
        }
    }
}

// A list-walk scanner that scores nothing: the engine's argument assertions
// fire before any list is read.
struct SilentListScanner {
    using Query = std::vector<float>;
    Query prepare(std::span<const float> q) const { return Query(q.begin(), q.end()); }
    void scan(const Query&, std::span<const int64_t>, std::span<const uint8_t>,
              const tavren::base::row_id_filter::RowIdFilter*, tavren::kernels::topk::ArrivalOrderTopKHeap&) const {}
    uint64_t row_work() const { return 1; }
};
static_assert(ivf_search::ListScanner<SilentListScanner>);

// The readers check their callers' arguments; below them the engine asserts
// them, so a reader that forgot a check fails loudly instead of searching.
TEST(IvfSearchEngine, ArgumentsItsReaderChecksAreAssertions) {
    const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make({}, {}, nullptr);
    ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 2);
    ivf_search::SearchScratch scratch;
    const std::vector<float> centroids(4, 0.0f);
    const ivf_search::ReaderView view{store, *input, scratch, centroids, 2, 2, tavren::kMetricL2};
    const SilentListScanner scanner;
    const std::vector<float> q2(2, 0.0f);
    const std::vector<float> q3(3, 0.0f);
    const std::vector<float> q4(4, 0.0f);
    const std::vector<int64_t> ids3(3, 1);
    const std::vector<float> d3(3, 1.0f);
    const auto one = [&](std::span<const float> q, size_t k, size_t nprobe) {
        return [&, q, k, nprobe] { (void)ivf_search::search_one(view, scanner, q, k, nprobe, nullptr); };
    };
    const auto batch = [&](std::span<const float> q, size_t nq, size_t k, size_t start, size_t end,
                           std::span<const int64_t> si, std::span<const float> sd) {
        return [&, q, nq, k, start, end, si, sd] {
            (void)ivf_search::search_batch(view, scanner, q, nq, k, start, end, si, sd, nullptr);
        };
    };
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"query length", one(q3, 1, 1)},
        {"k", one(q2, 0, 1)},
        {"nprobe", one(q2, 1, 0)},
        {"nq", batch({}, 0, 1, 0, 1, {}, {})},
        {"queries length", batch(q3, 2, 1, 0, 1, {}, {})},
        {"batch k", batch(q4, 2, 0, 0, 1, {}, {})},
        {"probe range", batch(q4, 2, 1, 1, 1, {}, {})},
        {"seeds", batch(q4, 2, 1, 0, 1, ids3, d3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), tavren::AssertionFailure);
    }
}

TEST(IvfLayoutStore, GroupsReadsPiecesBudgetAndAlignment) {
    const ToyFile f = make_toy({3, 0, 70, 1, 5, 200, 0, 9}, 1);
    struct Case {
        const char* name;
        uint64_t max_ranges;
        uint64_t piece;
        size_t want_calls;  // host calls for all eight lists
    };
    const Case cases[] = {
        {"one call", 0, tavren::ivf::io::kReadBudgetBytes, 1},
        {"range cap 2", 2, tavren::ivf::io::kReadBudgetBytes, 3},
        // Lists 2 (914 bytes) and 5 (2604) read alone in pieces of 500
        // bytes (2 + 6 calls), then the rest in one batched call.
        {"pieces of 500", 0, 500, 9},
    };
    const std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    for (const Case& c : cases) {
        MemorySource::Options options;
        options.max_ranges_per_call = c.max_ranges;
        MemorySource::Observer observer;
        const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(f.bytes, options, &observer);
        ToyLayout layout(f, uint64_t{1} << 30, c.piece);
        ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 8);
        size_t p = 0;
        while (p < all.size()) {
            const std::span<const size_t> rest = std::span<const size_t>(all).subspan(p);
            const size_t end = store.batch_read_end(*input, rest, layout);
            ASSERT_GE(end, 1u);
            const std::span<const ListView> views = store.read_views(*input, rest.subspan(0, end), layout);
            expect_views_match(f, rest.subspan(0, end), views);
            for (const ListView& v : views) {
                // Codes of batched payloads start on a cache line.
                if (!v.ids.empty() && f.lens[v.list] <= c.piece) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.codes.data()) % 64, 0u) << c.name;
                }
            }
            p += end;
        }
        const tavren::testing::SourceStats stats = observer.stats();
        EXPECT_EQ(stats.calls, c.want_calls) << c.name;
        EXPECT_EQ(stats.cap_violations, 0u) << c.name;
        uint64_t payload = 0;
        for (uint64_t len : f.lens) payload += len;
        EXPECT_EQ(stats.bytes, payload) << c.name;
    }
}

// A layout's group byte limit ends a group where its next list would pass
// it (a list above it alone is a group of its own), so each group the store
// admits holds at most that many bytes but for such a list; the lists read
// are those of one unlimited read.
TEST(IvfLayoutStore, GroupsEndAtTheLayoutsByteLimit) {
    const ToyFile f = make_toy({3, 0, 70, 1, 5, 200, 0, 9}, 1);
    const std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    for (uint64_t limit : {uint64_t{1}, uint64_t{1000}, uint64_t{3000}, tavren::ivf::io::kReadBudgetBytes}) {
        const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(f.bytes, {}, nullptr);
        ToyLayout layout(f, uint64_t{1} << 30, tavren::ivf::io::kReadBudgetBytes, limit);
        ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 8);
        size_t p = 0;
        size_t groups = 0;
        while (p < all.size()) {
            const std::span<const size_t> rest = std::span<const size_t>(all).subspan(p);
            const size_t end = store.batch_read_end(*input, rest, layout);
            ASSERT_GE(end, 1u);
            const std::span<const ListView> views = store.read_views(*input, rest.subspan(0, end), layout);
            expect_views_match(f, rest.subspan(0, end), views);
            uint64_t bytes = 0;
            size_t non_empty = 0;
            for (size_t i = 0; i < end; ++i) {
                bytes += f.lens[rest[i]];
                non_empty += f.lens[rest[i]] != 0 ? 1 : 0;
            }
            EXPECT_TRUE(bytes <= limit || non_empty == 1) << "limit " << limit << " group at " << p;
            ASSERT_EQ(layout.admitted.back(), bytes);
            p += end;
            ++groups;
        }
        // Payloads of 43, 0, 914, 17, 69, 2604, 0 and 121 bytes: one list a
        // group under 1 byte; [43 0 914 17] [69] [2604] [0 121] under 1000;
        // [43 .. 69] [2604 0 121] under 3000.
        const size_t want = limit == 1 ? 8 : limit == 1000 ? 4 : limit == 3000 ? 2 : 1;
        EXPECT_EQ(groups, want) << "limit " << limit;
    }
}

TEST(IvfLayoutStore, BudgetAndParseFaultsStopTheGroup) {
    const ToyFile f = make_toy({3, 4, 5}, 2);
    const std::vector<size_t> all = {0, 1, 2};
    {
        MemorySource::Observer observer;
        const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(f.bytes, {}, &observer);
        ToyLayout layout(f, 100, tavren::ivf::io::kReadBudgetBytes);
        ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 3);
        tavren::testing::expect_error([&] { store.read_views(*input, all, layout); }, ErrorKind::InvalidInput,
                                      "toy group of 168 bytes over budget");
        EXPECT_EQ(observer.stats().calls, 0u);  // refused before any read
    }
    {
        std::vector<uint8_t> bad = f.bytes;
        bad[f.offsets[1]] = 9;  // list 1 claims 9 rows
        const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(bad, {}, nullptr);
        ToyLayout layout(f, uint64_t{1} << 30, tavren::ivf::io::kReadBudgetBytes);
        ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 3);
        tavren::testing::expect_error([&] { store.read_views(*input, all, layout); }, ErrorKind::InvalidData,
                                      "toy count mismatch in list 1");
    }
    {
        const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(f.bytes, {}, nullptr);
        ToyLayout layout(f, uint64_t{1} << 30, tavren::ivf::io::kReadBudgetBytes);
        ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, 3);
        const size_t out_of_range[1] = {7};
        tavren::testing::expect_error([&] { store.batch_read_end(*input, out_of_range, layout); },
                                      ErrorKind::InvalidInput, "toy list 7 out of range");
    }
}

// ---- walk_probes ---------------------------------------------------------------------------

struct ToyStats {
    uint64_t rows = 0;
    uint64_t prescans = 0;
    uint64_t parallel_lists = 0;
    void add(const ToyStats& o) {
        rows += o.rows;
        prescans += o.prescans;
        parallel_lists += o.parallel_lists;
    }
    void count_prescan() { ++prescans; }
    void count_parallel_lists(uint64_t n) { parallel_lists += n; }
};

struct ToyScanner {
    struct Work {
        float x = 0.0f;
    };
    using Stats = ToyStats;
    uint64_t parallel = 8192;
    size_t prescan = 32;
    void prepare(Work& w, std::span<const float> q) const { w.x = q[0]; }
    void scan(const Work& w, const ListView& v, float probe_distance,
              const tavren::base::row_id_filter::RowIdFilter* filter, TopKHeap& heap, Stats& stats,
              size_t limit) const {
        (void)filter;
        (void)probe_distance;
        const size_t n = std::min(limit, v.ids.size());
        for (size_t j = 0; j < n; ++j) {
            float side = 0.0f;
            std::memcpy(&side, v.side.data() + 4 * j, 4);
            heap.push(v.ids[j], std::fabs(static_cast<float>(v.codes[j]) - w.x) + side);
        }
        stats.rows += n;
    }
    uint64_t parallel_rows() const { return parallel; }
    size_t prescan_rows() const { return prescan; }
};

static_assert(ivf_search::ProbeScanner<ToyScanner, TopKHeap>);

struct WalkResult {
    std::vector<std::vector<std::pair<float, int64_t>>> results;
    ToyStats stats;
};

// Lists are probed in the order given per query (the toy has no centroids).
template <class Scanner = ToyScanner>
WalkResult walk(const ToyFile& f, const Scanner& scanner, const std::vector<float>& queries,
                const std::vector<std::vector<size_t>>& probe_lists, size_t k, size_t probe_start = 0,
                ivf_search::LoneGroups lone = ivf_search::LoneGroups::PrescanThenEveryList) {
    const std::unique_ptr<tavren::base::io::SeekRead> input = MemorySource::make(f.bytes, {}, nullptr);
    ToyLayout layout(f, uint64_t{1} << 30, tavren::ivf::io::kReadBudgetBytes);
    ListStore store(tavren::ivf::lists::ListFormat{"TOY", 1, 1, false}, f.lens.size());
    ivf_search::ProbeSource src{store, *input, layout};
    src.lone = lone;
    tavren::cluster::kmeans::TopKBatch probes;
    probes.lists = probe_lists;
    for (const auto& l : probe_lists) probes.distances.emplace_back(l.size(), 0.0f);
    const size_t nq = probe_lists.size();
    std::vector<TopKHeap> heaps;
    for (size_t i = 0; i < nq; ++i) heaps.emplace_back(k);
    typename Scanner::Work single;
    WalkResult out;
    out.stats = ivf_search::walk_probes<ivf_search::DistinctRowHeapPolicy>(
        src, scanner, queries, 1, probes, probe_start, std::span<TopKHeap>(heaps), single, nullptr);
    for (TopKHeap& h : heaps) out.results.push_back(std::move(h).into_sorted());
    return out;
}

std::vector<std::pair<float, int64_t>> exhaustive(const ToyFile& f, float x, const std::vector<size_t>& lists,
                                                  size_t k) {
    std::vector<std::pair<float, int64_t>> all;
    for (size_t l : lists) {
        for (size_t j = 0; j < f.ids[l].size(); ++j) {
            all.emplace_back(std::fabs(static_cast<float>(f.codes[l][j]) - x) + f.side[l][j], f.ids[l][j]);
        }
    }
    std::sort(all.begin(), all.end());
    if (all.size() > k) all.resize(k);
    return all;
}

// Equal lists up to the order of rows at equal distances (the distinct-row
// heap keeps ties in its array order, which the parallel merge changes).
bool same_up_to_ties(std::vector<std::pair<float, int64_t>> a, std::vector<std::pair<float, int64_t>> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

TEST(IvfProbeWalk, ResultsBatchSingleParallelSwitchAndPoolSizes) {
    const ToyFile f = make_toy({40, 0, 70, 1, 5, 200, 33, 9, 64, 12}, 3);
    const std::vector<float> queries = {10.0f, 150.0f, 77.5f, 3.0f};
    const std::vector<std::vector<size_t>> probes = {{5, 2, 0}, {1, 8, 6, 9}, {0, 2, 4, 5, 7}, {3}};
    const size_t k = 7;
    for (size_t threads : {1, 4}) {
        PoolGuard pool(threads);
        ToyScanner serial;
        const WalkResult batch = walk(f, serial, queries, probes, k);
        uint64_t rows = 0;
        for (size_t i = 0; i < probes.size(); ++i) {
            // Lists with equal distances may order ties differently; the
            // distances and the set of rows at each distance agree.
            const auto want = exhaustive(f, queries[i], probes[i], k);
            auto got = batch.results[i];
            ASSERT_EQ(got.size(), want.size()) << "query " << i;
            for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(got[j].first, want[j].first) << "query " << i;
            for (size_t l : probes[i]) rows += f.ids[l].size();
            // The lone query, serial and parallel (switch at the group's row
            // count), equals the batch's answer.
            for (uint64_t parallel : {uint64_t{8192}, uint64_t{1}}) {
                ToyScanner s;
                s.parallel = parallel;
                s.prescan = 3;
                const WalkResult one = walk(f, s, {queries[i]}, {probes[i]}, k);
                if (parallel == 1) {
                    EXPECT_TRUE(same_up_to_ties(one.results[0], batch.results[i])) << "query " << i;
                } else {
                    EXPECT_EQ(one.results[0], batch.results[i]) << "query " << i;
                }
                const bool went_parallel = parallel == 1;
                EXPECT_EQ(one.stats.prescans, went_parallel ? 1u : 0u);
                EXPECT_EQ(one.stats.parallel_lists, went_parallel ? probes[i].size() : 0u);
                uint64_t lone_rows = 0;
                uint64_t prescanned = 0;
                for (size_t l : probes[i]) {
                    if (prescanned == 0) prescanned = std::min<uint64_t>(3, f.ids[l].size());
                    lone_rows += f.ids[l].size();
                }
                EXPECT_EQ(one.stats.rows, lone_rows + (went_parallel ? prescanned : 0u));
            }
        }
        EXPECT_EQ(batch.stats.rows, rows);
        EXPECT_EQ(batch.stats.prescans, 0u);
        // Probe ranks from 1: the first-ranked lists are left out.
        const WalkResult later = walk(f, serial, queries, probes, k, 1);
        for (size_t i = 0; i < probes.size(); ++i) {
            const std::vector<size_t> rest(probes[i].begin() + 1, probes[i].end());
            const auto want = exhaustive(f, queries[i], rest, k);
            ASSERT_EQ(later.results[i].size(), want.size());
            for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(later.results[i][j].first, want[j].first);
        }
    }
}

// The toy scan saying that it offers exactly the rows below a heap's
// threshold (it offers every row, and the heap ignores the others).
struct BelowThresholdToy : ToyScanner {
    static constexpr bool offers_below_threshold() { return true; }
};

// A lone query's group on the pool as the pool path defines it: the
// pre-scan (or the first list) into the query's heap, then every other
// list into a heap of its own bounded by the query heap's threshold, whose
// sorted pairs are offered to the query's heap list by list.
std::vector<std::pair<float, int64_t>> lone_group_reference(const ToyFile& f, float x, const std::vector<size_t>& lists,
                                                            size_t k, ivf_search::LoneGroups lone, size_t prescan) {
    const auto offer = [&](TopKHeap& heap, size_t l, size_t limit) {
        for (size_t j = 0; j < std::min(limit, f.ids[l].size()); ++j) {
            heap.push(f.ids[l][j], std::fabs(static_cast<float>(f.codes[l][j]) - x) + f.side[l][j]);
        }
    };
    TopKHeap heap(k);
    size_t first = 0;
    if (lone == ivf_search::LoneGroups::FirstListThenTheRest) {
        offer(heap, lists[0], f.ids[lists[0]].size());
        first = 1;
    } else {
        for (size_t l : lists) {
            if (f.ids[l].empty()) continue;
            offer(heap, l, prescan);
            break;
        }
    }
    const float bound = heap.len() == k ? heap.threshold() : std::numeric_limits<float>::infinity();
    std::vector<std::vector<std::pair<float, int64_t>>> parts;
    for (size_t i = first; i < lists.size(); ++i) {
        TopKHeap local = TopKHeap::with_max_distance(k, bound);
        offer(local, lists[i], f.ids[lists[i]].size());
        parts.push_back(std::move(local).into_sorted());
    }
    for (const auto& part : parts) {
        for (const auto& [d, id] : part) heap.push(id, d);
    }
    return std::move(heap).into_sorted();
}

TEST(IvfProbeWalk, LoneQueryOnThePoolGivesThePerListHeapsMergedInOrder) {
    // The lone query's pool path scans each list against the threshold its
    // heap will have when the list is merged, in runs of lists per pool
    // thread, with heaps that keep no map of IDs: every pair and its order
    // must be those of the per-list heaps merged in list order. Distances
    // on a grid of quarters tie often (every fallback is taken), and IDs
    // repeat within and across lists.
    const std::vector<size_t> rows = {40, 0, 70, 1, 5, 200, 33, 9, 64, 12, 90, 3, 150};
    const std::function<int64_t(size_t, size_t)> id_cases[] = {
        {},
        [](size_t l, size_t j) { return static_cast<int64_t>(l * 1000 + j / 3); },
        [](size_t, size_t j) { return static_cast<int64_t>(j); },
    };
    const std::vector<std::vector<size_t>> probe_cases = {
        {5, 2, 0, 8, 10, 12, 6, 9},
        {1, 3, 12, 2, 7, 11, 4, 5, 0},
        {12, 10, 5},
    };
    for (size_t c = 0; c < 3; ++c) {
        const ToyFile f = make_toy(rows, 11 + static_cast<uint32_t>(c), id_cases[c]);
        // Threads 0: a pool of 8 while another caller spreads a query of its
        // own over it, so the lone query's lists stay on the calling thread.
        for (size_t threads : {1, 3, 8, 0}) {
            PoolGuard pool(threads == 0 ? 8 : threads);
            std::optional<tavren::base::pool::LoneSpread> other;
            if (threads == 0) other.emplace();
            for (const auto lone :
                 {ivf_search::LoneGroups::PrescanThenEveryList, ivf_search::LoneGroups::FirstListThenTheRest}) {
                for (size_t k : {1u, 4u, 10u, 37u, 100u, 1000u}) {
                    for (float x : {0.0f, 10.0f, 77.25f, 150.0f}) {
                        for (const auto& lists : probe_cases) {
                            SCOPED_TRACE(testing::Message() << "ids " << c << " threads " << threads << " lone "
                                                            << static_cast<int>(lone) << " k " << k << " x " << x);
                            const auto want = lone_group_reference(f, x, lists, k, lone, 3);
                            ToyScanner plain;
                            plain.parallel = 1;
                            plain.prescan = 3;
                            EXPECT_EQ(walk(f, plain, {x}, {lists}, k, 0, lone).results[0], want);
                            BelowThresholdToy below;
                            below.parallel = 1;
                            below.prescan = 3;
                            EXPECT_EQ(walk(f, below, {x}, {lists}, k, 0, lone).results[0], want);
                        }
                    }
                }
            }
        }
    }
}

// The toy scan, with a log of what the walk asks: prefetch(list) and then,
// for the query scanning, scan(list).
struct PrefetchLog : ToyScanner {
    struct Event {
        bool prefetch;
        size_t list;
        float query;  // the scanning query's value (scans only)
    };
    std::vector<Event>* events = nullptr;
    void prefetch(const ListView& v) const { events->push_back({true, v.list, 0.0f}); }
    void scan(const Work& w, const ListView& v, float probe_distance,
              const tavren::base::row_id_filter::RowIdFilter* filter, TopKHeap& heap, Stats& stats,
              size_t limit) const {
        events->push_back({false, v.list, w.x});
        ToyScanner::scan(w, v, probe_distance, filter, heap, stats, limit);
    }
};

static_assert(ivf_search::ProbeScanner<PrefetchLog, TopKHeap>);

TEST(IvfProbeWalk, PrefetchAsksForEachQuerysNextListAndChangesNothing) {
    // One pool thread, so one query's events are not interleaved with
    // another's: each scan but a query's last follows the prefetch of that
    // query's next list; results are those of the walk without prefetch.
    const ToyFile f = make_toy({40, 0, 70, 1, 5, 200, 33, 9, 64, 12}, 3);
    const std::vector<float> queries = {10.0f, 150.0f, 77.5f, 3.0f};
    const std::vector<std::vector<size_t>> probes = {{5, 2, 0}, {1, 8, 6, 9}, {0, 2, 4, 5, 7}, {3}};
    PoolGuard pool(1);
    for (size_t probe_start : {0, 1}) {
        std::vector<PrefetchLog::Event> events;
        PrefetchLog logged;
        logged.events = &events;
        const WalkResult got = walk(f, logged, queries, probes, 7, probe_start);
        const WalkResult want = walk(f, ToyScanner{}, queries, probes, 7, probe_start);
        EXPECT_EQ(got.results, want.results);
        EXPECT_EQ(got.stats.rows, want.stats.rows);
        size_t at = 0;
        size_t scans = 0;
        while (at < events.size()) {
            std::optional<size_t> asked;
            if (events[at].prefetch) asked = events[at++].list;
            ASSERT_LT(at, events.size());
            ASSERT_FALSE(events[at].prefetch) << "two prefetches in a row at event " << at;
            const PrefetchLog::Event scan = events[at++];
            ++scans;
            const size_t i =
                static_cast<size_t>(std::find(queries.begin(), queries.end(), scan.query) - queries.begin());
            ASSERT_LT(i, queries.size());
            const std::vector<size_t>& p = probes[i];
            const size_t r = static_cast<size_t>(
                std::find(p.begin() + static_cast<long>(probe_start), p.end(), scan.list) - p.begin());
            ASSERT_LT(r, p.size()) << "query " << i;
            if (r + 1 < p.size()) {
                ASSERT_TRUE(asked.has_value()) << "query " << i << " list " << scan.list;
                EXPECT_EQ(*asked, p[r + 1]) << "query " << i << " list " << scan.list;
            } else {
                EXPECT_FALSE(asked.has_value()) << "query " << i << " asked after its last list";
            }
        }
        size_t want_scans = 0;
        for (const auto& p : probes) want_scans += p.size() - std::min(p.size(), probe_start);
        EXPECT_EQ(scans, want_scans);
    }
}

TEST(IvfProbeWalk, AGroupsQueriesFollowTheListsTheyShare) {
    // A batch group's queries in scan order: after the one whose first list
    // comes first, the unplaced query sharing the most lists with the last
    // one placed (ties: the first met), else the next in first-list order.
    // Ranks below probe_start and lists outside the group do not count, and
    // a query with no list in the group is left out.
    constexpr uint32_t kNone = ivf_search::kNoSlot;
    struct Row {
        std::vector<std::vector<size_t>> probes;
        size_t probe_start;
        std::vector<size_t> want;
    };
    // Lists 0..7 form the group (slot = list), list 9 lies outside it.
    const std::vector<Row> table = {
        // q0 shares list 5 with q2, q1 list 6 with q3.
        {{{0, 5}, {1, 6}, {2, 5}, {3, 6}}, 0, {0, 2, 1, 3}},
        // q0 shares two lists with q3 and one with q1: q3 first.
        {{{0, 4, 5}, {1, 4}, {2, 9}, {3, 4, 5}}, 0, {0, 3, 1, 2}},
        // Equal shares (q1 and q2, one list each): the first met, q1.
        {{{0, 4, 5}, {1, 4}, {2, 5}}, 0, {0, 1, 2}},
        // From rank 1 on, q0's first list in the group is 5 (its 0 is
        // below probe_start), so q1 (first list 1) leads, shares nothing,
        // and q0 and q3 (sharing 5) follow; q2 has no list from rank 1.
        {{{0, 5}, {9, 1, 6}, {9}, {9, 7, 5}}, 1, {1, 0, 3}},
        // Only outside lists: nobody; two queries keep first-list order.
        {{{9}, {9}}, 0, {}},
        {{{3, 9}, {1}}, 0, {1, 0}},
    };
    for (size_t t = 0; t < table.size(); ++t) {
        const Row& row = table[t];
        tavren::cluster::kmeans::TopKBatch probes;
        probes.lists = row.probes;
        for (const auto& l : row.probes) probes.distances.emplace_back(l.size(), 0.0f);
        std::vector<uint32_t> slot(10, kNone);
        for (uint32_t list = 0; list < 8; ++list) slot[list] = list;
        ivf_search::ProbeWalkScratch ws;
        ivf_search::order_queries_by_list(probes, row.probe_start, row.probes.size(), slot, 8, ws);
        EXPECT_EQ(ws.by_list, row.want) << "case " << t;
        // The scratch is reused as a reader reuses it.
        ivf_search::order_queries_by_list(probes, row.probe_start, row.probes.size(), slot, 8, ws);
        EXPECT_EQ(ws.by_list, row.want) << "case " << t << " again";
    }
}

TEST(IvfProbeWalk, OrderingAManyQueryGroupPlacesEachQueryOnce) {
    // 3,000 queries over 40 lists, 6 probes each: every query that probes a
    // list of the group is placed exactly once.
    std::mt19937 gen(5);
    const size_t nq = 3000, nlist = 40;
    tavren::cluster::kmeans::TopKBatch probes;
    for (size_t i = 0; i < nq; ++i) {
        std::vector<size_t> l(nlist);
        std::iota(l.begin(), l.end(), size_t{0});
        std::shuffle(l.begin(), l.end(), gen);
        l.resize(6);
        probes.lists.push_back(l);
        probes.distances.emplace_back(6, 0.0f);
    }
    // The group: lists 0..19; a query whose six lists all lie above misses it.
    std::vector<uint32_t> slot(nlist, ivf_search::kNoSlot);
    for (uint32_t list = 0; list < 20; ++list) slot[list] = 19 - list;
    ivf_search::ProbeWalkScratch ws;
    ivf_search::order_queries_by_list(probes, 0, nq, slot, 20, ws);
    std::vector<size_t> want;
    for (size_t i = 0; i < nq; ++i) {
        if (std::any_of(probes.lists[i].begin(), probes.lists[i].end(), [](size_t l) { return l < 20; })) {
            want.push_back(i);
        }
    }
    std::vector<size_t> got = ws.by_list;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

}  // namespace
