// The host calls and ranges of IVF-SQ searches, and a digest of their
// results, against a recorded expectation: batched group reads within the
// range cap, cache hits that read nothing, a cache too small for every list
// evicting in insertion order, a reader without a cache reading every probed
// list each time, lists above the stream threshold streamed (IDs at once or
// in windows with the 32-row chunks) and never cached, and the same calls
// and bits whatever the pool size (the large single-query group scanned on
// the pool included). A change in how lists are planned, loaded, cached or
// walked that moves a byte, or a result that changes by a bit, shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "guards.hpp"
#include "ivf/sq/reader.hpp"
#include "ivfsq_fixture.hpp"
#include "memory_source.hpp"

namespace {

using tavren::SearchResult;
using tavren::ivf::sq::IVFSQIndexReader;
using tavren::ivf::sq::SqReadBudgets;
using tavren::testing::calls_after;
using tavren::testing::MemorySource;
using tavren::testing::PoolGuard;

// FNV-1a over every ID and the bits of every distance.
std::string digest(const SearchResult& r) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(r.ids.data(), r.ids.size() * sizeof(int64_t));
    mix(r.distances.data(), r.distances.size() * sizeof(float));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The reader's budget less its metadata: what its list cache may hold, plus
// the 40 bytes per list of the cache's bookkeeping.
uint64_t budget_for_cache(const std::vector<uint8_t>& file, size_t nlist, uint64_t cache_bytes) {
    return tavren::testing::open_sq_reader(file).resident_estimate() + 40 * nlist + cache_bytes;
}

struct Case {
    const char* name;
    uint32_t metric;
    size_t max_ranges;
    uint64_t cache_bytes;  // what the list cache may hold; 0: no cache; UINT64_MAX: the 4 GiB default
    SqReadBudgets budgets;
    // Host calls of: a batch of 6 queries over probe ranks [0, 3); one
    // query, nprobe 4; the batch again over ranks [3, 9) seeded with the
    // first batch's results; the single query again. " || " between them.
    std::string want_calls;
    std::string want_digest;  // the four results, in that order
};

TEST(IvfSqReadPattern, SearchesReadTheRecordedRangesAndGiveTheRecordedResults) {
    PoolGuard pool(2);
    const size_t n = 900, d = 8, nlist = 9;
    SqReadBudgets streamed;  // the lists above 800 payload bytes stream, their IDs at once
    streamed.stream_threshold = 800;
    SqReadBudgets windowed = streamed;  // ... and their IDs in windows of 50 bytes
    windowed.id_block_budget = 64;
    windowed.id_window_bytes = 50;
    const uint64_t kDefault = UINT64_MAX;
    const Case cases[] = {
        {"l2, range cap 3, every list cached", 0, 3, kDefault, SqReadBudgets{},
         "5751+732,8443+913,1136+1632 | 7610+833,3582+537,6975+635 | 6483+492 || 2768+814 || 4119+1632 || ",
         "45a1538c105b78c7 46f6fd9580449f5c 45a1538c105b78c7 46f6fd9580449f5c"},
        {"inner product, range cap 2, no cache", 1, 2, 0, SqReadBudgets{},
         "5751+732,8443+913 | 1136+1632,7610+833 | 3582+537,6975+635 | 6483+492 || 5751+732,7610+833 | "
         "8443+913,2768+814 || 6975+635,3582+537 | 6483+492,7610+833 | 2768+814,4119+1632 | 1136+1632,5751+732 | "
         "8443+913 || 5751+732,7610+833 | 8443+913,2768+814",
         "3d33903e9c3c9cbb 26e75dfb38f24346 d9602b43a9b47a68 26e75dfb38f24346"},
        {"cosine, no range cap, a cache of three lists", 2, 0, 6000, SqReadBudgets{},
         "4262+1632,1136+1632,8318+395,6896+724,2768+921,8713+644,3689+573,7620+698 || "
         "4262+1632,6896+724,1136+1632 || "
         "7620+698,3689+573,2768+921,8713+644,5894+1002,8318+395,4262+1632 || 6896+724,2768+921,1136+1632",
         "6755219132c85e08 040a9c65bd7cfc3e 6755219132c85e08 040a9c65bd7cfc3e"},
        {"l2, streamed lists with their IDs at once", 0, 3, kDefault, streamed,
         "5751+732 | 9243+113 | 8443+800 | 2576+192 | 1136+1440 | 8338+105 | 7610+728 | "
         "3582+537,6975+635,6483+492 || "
         "8338+105 | 7610+728 | 9243+113 | 8443+800 | 3480+102 | 2768+712 || "
         "8338+105 | 7610+728 | 3480+102 | 2768+712 | 5559+192 | 4119+1440 | 2576+192 | 1136+1440 | 9243+113 | "
         "8443+800 || "
         "8338+105 | 7610+728 | 9243+113 | 8443+800 | 3480+102 | 2768+712",
         "45a1538c105b78c7 46f6fd9580449f5c 45a1538c105b78c7 46f6fd9580449f5c"},
        {"l2, streamed lists with their IDs in windows", 0, 3, kDefault, windowed,
         "5751+732 | 9243+12 | 8443+800 | 9255+50 | 9305+50 | 9355+1 | 2576+12 | 1136+1440 | 2588+50 | 2638+50 | "
         "2688+50 | 2738+30 | 8338+12 | 7610+728 | 8350+50 | 8400+43 | 3582+537,6975+635,6483+492 || "
         "8338+12 | 7610+728 | 8350+50 | 8400+43 | 9243+12 | 8443+800 | 9255+50 | 9305+50 | 9355+1 | 3480+12 | "
         "2768+712 | 3492+50 | 3542+40 || "
         "8338+12 | 7610+728 | 8350+50 | 8400+43 | 3480+12 | 2768+712 | 3492+50 | 3542+40 | 5559+12 | 4119+1440 | "
         "5571+50 | 5621+50 | 5671+50 | 5721+30 | 2576+12 | 1136+1440 | 2588+50 | 2638+50 | 2688+50 | 2738+30 | "
         "9243+12 | 8443+800 | 9255+50 | 9305+50 | 9355+1 || "
         "8338+12 | 7610+728 | 8350+50 | 8400+43 | 9243+12 | 8443+800 | 9255+50 | 9305+50 | 9355+1 | 3480+12 | "
         "2768+712 | 3492+50 | 3542+40",
         "45a1538c105b78c7 46f6fd9580449f5c 45a1538c105b78c7 46f6fd9580449f5c"},
    };
    for (const Case& c : cases) {
        const tavren::testing::SqFixture f = tavren::testing::make_sq_fixture(n, d, nlist, c.metric, 11);
        MemorySource::Options options;
        options.max_ranges_per_call = c.max_ranges;
        MemorySource::Observer observer;
        const uint64_t budget =
            c.cache_bytes == kDefault ? uint64_t{1} << 32 : budget_for_cache(f.file, nlist, c.cache_bytes);
        IVFSQIndexReader r = tavren::testing::open_sq_reader(f.file, options, &observer, budget);
        ASSERT_EQ(r.list_cache() == nullptr, c.cache_bytes == 0) << c.name;
        r.set_read_budgets_for_testing(c.budgets);
        const std::vector<float> q = tavren::testing::sq_rows(6, d, 5);
        const std::span<const float> one = std::span<const float>(q).subspan(d, d);
        std::string calls;
        size_t seen = observer.stats().log.size();
        const auto step = [&](const SearchResult& result) {
            if (!calls.empty()) calls += " || ";
            calls += calls_after(observer.stats(), seen);
            seen = observer.stats().log.size();
            return digest(result);
        };
        const SearchResult first = r.search_batch_range(q, 6, 5, 0, 3, {}, {}, nullptr);
        std::string got_digest = step(first);
        got_digest += ' ';
        got_digest += step(r.search_with_filter(one, 5, 4, nullptr));
        got_digest += ' ';
        got_digest += step(r.search_batch_range(q, 6, 5, 3, 9, first.ids, first.distances, nullptr));
        got_digest += ' ';
        got_digest += step(r.search_with_filter(one, 5, 4, nullptr));
        EXPECT_EQ(calls, c.want_calls) << c.name;
        EXPECT_EQ(got_digest, c.want_digest) << c.name;
    }
}

// A single query over one group of more than 8191 rows (scanned on the
// pool after its first list), a batch over several groups, lists streamed
// between groups, and a failing read: pools of 2 and 8 threads make the
// host calls of a pool of one thread, in the same order, give the same bits
// and fail with the same error.
TEST(IvfSqReadPattern, SearchesAreTheSameAtEveryPoolSize) {
    const size_t d = 16, nlist = 12, nq = 30;
    const tavren::testing::SqFixture f = tavren::testing::make_sq_fixture(12000, d, nlist, 0, 23);
    const std::vector<float> queries = tavren::testing::sq_rows(nq, d, 24);
    struct Run {
        std::string calls;
        std::string digests;
        std::string error;
    };
    auto run = [&](size_t threads, const SqReadBudgets& budgets, size_t max_ranges, std::optional<uint64_t> fail) {
        PoolGuard pool(threads);
        MemorySource::Options options;
        options.max_ranges_per_call = max_ranges;
        options.fail_on_call = fail;
        MemorySource::Observer observer;
        IVFSQIndexReader r = tavren::testing::open_sq_reader(f.file, options, &observer);
        r.set_read_budgets_for_testing(budgets);
        Run out;
        try {
            out.digests = digest(r.search_with_filter(std::span<const float>(queries).first(d), 10, nlist, nullptr));
            out.digests += ' ';
            out.digests += digest(r.search_batch_range(queries, nq, 10, 0, 7, {}, {}, nullptr));
        } catch (const tavren::Error& e) {
            out.error = e.what();
        }
        out.calls = calls_after(observer.stats(), 0);
        return out;
    };
    SqReadBudgets streamed;
    streamed.stream_threshold = 20000;  // the largest lists stream
    struct PoolCase {
        const char* name;
        SqReadBudgets budgets;
        size_t max_ranges;
        std::optional<uint64_t> fail;
        std::string want_digests;
    };
    const PoolCase cases[] = {
        {"one group", SqReadBudgets{}, 0, std::nullopt, "ec35f4c66414d099 a460b2deb4c15de6"},
        {"groups of four lists", SqReadBudgets{}, 4, std::nullopt, "ec35f4c66414d099 a460b2deb4c15de6"},
        {"streamed between groups", streamed, 4, std::nullopt, "ec35f4c66414d099 a460b2deb4c15de6"},
        {"third call fails", SqReadBudgets{}, 4, uint64_t{2}, ""},
    };
    for (const PoolCase& c : cases) {
        const Run serial = run(1, c.budgets, c.max_ranges, c.fail);
        EXPECT_EQ(serial.digests, c.want_digests) << c.name;
        EXPECT_EQ(serial.error.empty(), !c.fail.has_value()) << c.name << ": " << serial.error;
        for (size_t threads : {size_t{2}, size_t{8}}) {
            const Run pooled = run(threads, c.budgets, c.max_ranges, c.fail);
            EXPECT_EQ(pooled.calls, serial.calls) << c.name << ", " << threads << " threads";
            EXPECT_EQ(pooled.digests, serial.digests) << c.name << ", " << threads << " threads";
            EXPECT_EQ(pooled.error, serial.error) << c.name << ", " << threads << " threads";
        }
    }
}

}  // namespace
