// Row-ID filter bytes: decoding the 64-bit Roaring framing, and the filter lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <roaring/roaring64map.hh>

#include "base/pool.hpp"
#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "expect.hpp"

using tavren::Error;
using tavren::ErrorKind;
using tavren::base::row_id_filter::decode_roaring_filter;
using tavren::base::row_id_filter::decode_roaring_filter_cardinality;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;

namespace {

using Bytes = std::vector<uint8_t>;

using tavren::testing::put;

// The portable bytes of a 64-bit bitmap as the roaring library writes them.
Bytes serialize(const std::set<uint64_t>& values, bool run_optimize) {
    Roaring64Map map;
    for (uint64_t v : values) map.add(v);
    // runOptimize turns containers into run containers where that is smaller, so the optimize=true
    // cases also cover run-container decoding.
    if (run_optimize) map.runOptimize();
    // getSizeInBytes(true) predicts the portable size, so the buffer is sized exactly and the
    // check below confirms write filled every byte and no more.
    Bytes out(map.getSizeInBytes(true));
    size_t written = map.write(reinterpret_cast<char*>(out.data()), true);
    EXPECT_EQ(written, out.size());
    return out;
}

// The portable bytes of one 32-bit bitmap.
Bytes serialize32(std::initializer_list<uint32_t> values) {
    // The C API hands back a bitmap this function owns, so it is freed only after its portable
    // bytes have been copied into out.
    roaring_bitmap_t* r = roaring_bitmap_create();
    for (uint32_t v : values) roaring_bitmap_add(r, v);
    Bytes out(roaring_bitmap_portable_size_in_bytes(r));
    roaring_bitmap_portable_serialize(r, reinterpret_cast<char*>(out.data()));
    roaring_bitmap_free(r);
    return out;
}

// The 64-bit framing around given (key, 32-bit bitmap bytes) entries.
Bytes frame(uint64_t count, const std::vector<std::pair<uint32_t, Bytes>>& entries) {
    // The count is written exactly as given and never checked against entries, so tests can build
    // framings whose count disagrees with what follows, such as a count of 0 with an entry after
    // it or a maximal count with none.
    Bytes out;
    put<uint64_t>(out, count);
    for (const auto& [key, bitmap] : entries) {
        put<uint32_t>(out, key);
        out.insert(out.end(), bitmap.begin(), bitmap.end());
    }
    return out;
}

std::vector<uint64_t> values_of(const RoaringTreemap& t) {
    std::vector<uint64_t> out;
    // Returning true from every callback keeps the walk going, so the vector gets every value in
    // visiting order; the tests compare it with a std::set, so that order must be ascending.
    t.for_each([&](uint64_t v) {
        out.push_back(v);
        return true;
    });
    return out;
}

std::string decode_failure(const Bytes& bytes) {
    return tavren::testing::error_message([&] { decode_roaring_filter(bytes); });
}

const std::string kFilterPrefix = "invalid RoaringTreemap filter: ";
// The message for input that ends before a read completes, whether in the count, a key or inside a
// bitmap.
const std::string kTruncated = kFilterPrefix + "failed to fill whole buffer";

}  // namespace

TEST(RoaringFilter, ValidBitmapsDecodeToTheirValues) {
    // Values 70000, 70002, up to 79998 are 5000 values, all in chunk 70000 >> 16 = 1.
    std::set<uint64_t> dense;  // > 4096 values in one chunk: a bitset container
    for (uint64_t v = 70000; v < 80000; v += 2) dense.insert(v);
    std::set<uint64_t> runs;  // long runs: run containers once optimised
    for (uint64_t v = 1000; v < 60000; ++v) runs.insert(v);
    // A second block of 8995 values under high key 7 puts a second 32-bit bitmap into the framing.
    for (uint64_t v = (uint64_t{7} << 32) + 5; v < (uint64_t{7} << 32) + 9000; ++v) runs.insert(v);
    std::set<uint64_t> many_runs;  // five run containers in one 32-bit bitmap: offsets present
    for (uint64_t c = 0; c < 5; ++c) {
        // Each of chunks 0 to 4 gets 2900 consecutive values, 100 to 2999 past the chunk start.
        for (uint64_t v = c * 65536 + 100; v < c * 65536 + 3000; ++v) many_runs.insert(v);
    }
    many_runs.insert(5 * 65536 + 7);  // and an array container among them
    std::mt19937_64 rng(3);
    std::set<uint64_t> scattered;
    // Shifting by 0 to 63 bits spreads values over every magnitude, from tiny ones up to the full
    // 64-bit range; repeats collapse in the set.
    for (int i = 0; i < 3000; ++i) scattered.insert(rng() >> (rng() % 64));
    // The cases run from the empty set to extreme values: 0xFFFFFFFF << 32 and ~0 share the top
    // high key, and 2^63 - 1 and 2^63 sit on either side of the sign bit.
    const std::set<uint64_t> cases[] = {
        {},
        {0},
        {1, 2, 3, 65535, 65536, 131071},
        dense,
        runs,
        many_runs,
        scattered,
        {uint64_t{0xFFFFFFFF} << 32, ~uint64_t{0}, uint64_t{1} << 63, (uint64_t{1} << 63) - 1},
    };
    for (const auto& values : cases) {
        for (bool optimize : {false, true}) {
            const Bytes bytes = serialize(values, optimize);
            RoaringTreemap t = decode_roaring_filter(bytes);
            EXPECT_EQ(values_of(t), std::vector<uint64_t>(values.begin(), values.end()));
            EXPECT_EQ(t.cardinality(), values.size());
            EXPECT_EQ(t.is_empty(), values.empty());
            EXPECT_EQ(decode_roaring_filter_cardinality(bytes), values.size());
            for (uint64_t v : values) ASSERT_TRUE(t.contains(v)) << v;
            // 70001 is odd, so it is missing from dense; 999 and 60000 sit just outside the run
            // 1000..59999; 1 << 40 falls under high key 256.
            for (uint64_t probe : {uint64_t{4}, uint64_t{70001}, uint64_t{999}, uint64_t{60000}, uint64_t{1} << 40}) {
                EXPECT_EQ(t.contains(probe), values.count(probe) == 1) << probe;
            }
        }
    }
}

TEST(RoaringFilter, RepeatedKeyReplacesAndKeysAreOrdered) {
    // Key 9 appears twice; the later bitmap {3} replaces {1, 2}. Key 0 has an empty bitmap and
    // adds nothing, and the output comes out ordered by key whatever the order of the entries.
    const Bytes bytes =
        frame(4, {{9, serialize32({1, 2})}, {2, serialize32({7})}, {9, serialize32({3})}, {0, serialize32({})}});
    RoaringTreemap t = decode_roaring_filter(bytes);
    EXPECT_EQ(values_of(t), (std::vector<uint64_t>{(uint64_t{2} << 32) | 7, (uint64_t{9} << 32) | 3}));
    EXPECT_FALSE(t.contains((uint64_t{9} << 32) | 1));
    EXPECT_EQ(decode_roaring_filter_cardinality(bytes), 2u);
}

TEST(RoaringFilter, BytesAfterTheLastBitmapAreIgnored) {
    Bytes bytes = serialize({5, 6}, false);
    bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    EXPECT_EQ(values_of(decode_roaring_filter(bytes)), (std::vector<uint64_t>{5, 6}));
    // A count of 0 reads nothing after it.
    EXPECT_TRUE(decode_roaring_filter(frame(0, {{1, {0xFF}}})).is_empty());
}

TEST(RoaringFilter, EveryProperPrefixIsTruncated) {
    std::set<uint64_t> values{1, 2, 100000, uint64_t{3} << 32};
    // 500000 to 504999 is 5000 values in chunk 7, so one container is a bitset unless
    // run-optimised.
    for (uint64_t v = 500000; v < 505000; ++v) values.insert(v);
    for (bool optimize : {false, true}) {
        const Bytes bytes = serialize(values, optimize);
        // Every length from 0 up to one byte short, the empty input included, must give exactly
        // the truncation message and no other.
        for (size_t len = 0; len < bytes.size(); ++len) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));
            ASSERT_EQ(decode_failure(prefix), kTruncated) << "length " << len;
        }
        // The cardinality-only decoder reports under its own prefix; 7 bytes is short of the
        // 8-byte count.
        tavren::testing::expect_error(
            [&] { decode_roaring_filter_cardinality(Bytes(bytes.begin(), bytes.begin() + 7)); },
            ErrorKind::InvalidInput, "invalid serialized RoaringTreemap filter: failed to fill whole buffer");
    }
}

TEST(RoaringFilter, CorruptBitmapsAreRefusedQuietly) {
    // Builds a bitmap with the no-run cookie 12346: container count, then a key and
    // cardinality-minus-one pair per container, then one offset per container, then the container
    // payloads. A pair (0, 4096) claims 4097 values and so a bitset of 8192 bytes; smaller claims
    // mean an array of u16 values.
    auto no_run = [](std::vector<std::pair<uint16_t, uint16_t>> key_cards, const Bytes& containers) {
        Bytes b;
        put<uint32_t>(b, 12346);
        put<uint32_t>(b, static_cast<uint32_t>(key_cards.size()));
        for (auto [key, card_minus_one] : key_cards) {
            put<uint16_t>(b, key);
            put<uint16_t>(b, card_minus_one);
        }
        for (size_t i = 0; i < key_cards.size(); ++i) put<uint32_t>(b, 0);  // offsets, not read
        b.insert(b.end(), containers.begin(), containers.end());
        return b;
    };
    // Builds a bitmap with the run cookie, whose upper 16 bits hold the container count minus one
    // (0 here; 0xFFFF0000 | 12347 below claims 65536). It is followed by one run-flag byte, the
    // key pair, and a run count with (start, length) pairs.
    auto one_run_container = [](std::vector<std::pair<uint16_t, uint16_t>> runs) {
        Bytes b;
        put<uint32_t>(b, 12347);  // run cookie, one container
        b.push_back(0x01);        // container 0 is a run container
        put<uint16_t>(b, 0);      // key
        put<uint16_t>(b, 0);      // cardinality - 1, not used for runs
        put<uint16_t>(b, static_cast<uint16_t>(runs.size()));
        for (auto [start, length] : runs) {
            put<uint16_t>(b, start);
            put<uint16_t>(b, length);
        }
        return b;
    };
    // Two copies of value 5 under a claimed cardinality of 2, so the array is not strictly
    // ascending.
    Bytes two_values;
    put<uint16_t>(two_values, 5);
    put<uint16_t>(two_values, 5);
    Bytes one_value;
    put<uint16_t>(one_value, 1);
    // 8192 zero bytes are 65536 clear bits, while the bitset claims 4097 values.
    Bytes empty_bitset(8192, 0);
    Bytes too_many_containers;
    put<uint32_t>(too_many_containers, 12346);
    // 65537 containers are one more than the 65536 possible 16-bit keys.
    put<uint32_t>(too_many_containers, 65537);
    Bytes runs_missing = one_run_container({});
    // The last two bytes are the run count written as 0, now overwritten to 0xFFFF.
    runs_missing[runs_missing.size() - 2] = 0xFF;  // claims 65535 runs, holds none
    runs_missing[runs_missing.size() - 1] = 0xFF;

    struct Case {
        const char* name;
        Bytes bitmap;
        std::string reason;
    };
    const Case cases[] = {
        {"unknown cookie", Bytes{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, "unknown cookie value"},
        {"too many containers", too_many_containers, "size is greater than supported"},
        {"keys descending",
         no_run({{5, 0}, {3, 0}},
                [&] {
                    Bytes b = one_value;
                    b.insert(b.end(), one_value.begin(), one_value.end());
                    return b;
                }()),
         "container keys are not strictly ascending"},
        {"array values repeated", no_run({{0, 1}}, two_values), "array container values are not strictly ascending"},
        {"bitset count wrong", no_run({{0, 4096}}, empty_bitset),
         "bitset container cardinality does not match its bits"},
        {"runs overlapping", one_run_container({{10, 5}, {12, 3}}),
         "run container runs are not ascending and disjoint"},
        {"run container without runs", one_run_container({}), "run container has no runs"},
        {"run past 16 bits", one_run_container({{65530, 10}}), "run container runs are not ascending and disjoint"},
        {"array claims more than present", no_run({{0, 4095}}, one_value), "failed to fill whole buffer"},
        {"run count beyond the bytes", runs_missing, "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stderr is captured so each refusal is checked to print nothing as well as to report the
        // expected reason.
        testing::internal::CaptureStderr();
        std::string failure = decode_failure(frame(1, {{0, c.bitmap}}));
        std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, kFilterPrefix + c.reason);
        EXPECT_EQ(written, "");
    }
}

TEST(RoaringFilter, HugeClaimedCountsNeedTheirBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes claims_all_containers;  // no-run cookie, 65536 containers, no key table
    put<uint32_t>(claims_all_containers, 12346);
    put<uint32_t>(claims_all_containers, 65536);
    Bytes run_cookie_all;  // run cookie, 65536 containers, no run flags
    put<uint32_t>(run_cookie_all, 0xFFFF0000u | 12347);
    const Case cases[] = {
        {"maximal count, nothing after", frame(~uint64_t{0}, {})},
        {"maximal count, one bitmap", frame(~uint64_t{0}, {{1, serialize32({1, 2, 3})}})},
        {"count 2^40, a key but no bitmap",
         [] {
             Bytes b = frame(uint64_t{1} << 40, {});
             put<uint32_t>(b, 4);
             return b;
         }()},
        {"bitmap claims every container", frame(1, {{0, claims_all_containers}})},
        {"run bitmap claims every container", frame(1, {{0, run_cookie_all}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(decode_failure(c.bytes), kTruncated);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(RoaringFilter, ForEachStopsWhenAsked) {
    RoaringTreemap t = decode_roaring_filter(serialize({1, 2, 3, uint64_t{5} << 32}, false));
    std::vector<uint64_t> seen;
    // for_each returns false once the callback asks to stop; here it stops on the second value, so
    // 3 and 5 << 32 are never visited.
    EXPECT_FALSE(t.for_each([&](uint64_t v) {
        seen.push_back(v);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
    // An empty treemap never calls the callback, so for_each reports a completed walk.
    EXPECT_TRUE(RoaringTreemap().for_each([](uint64_t) { return false; }));
}

TEST(RoaringFilter, MovedTreemapsKeepTheirBitmaps) {
    RoaringTreemap a = decode_roaring_filter(serialize({10, 20}, false));
    RoaringTreemap b = std::move(a);
    EXPECT_TRUE(b.contains(20));
    EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move): a moved-from treemap is empty
    // A moved-from treemap can be assigned again, and the move-assignment then replaces the bitmap
    // b held.
    a = decode_roaring_filter(serialize({30}, false));
    b = std::move(a);
    EXPECT_EQ(values_of(b), std::vector<uint64_t>{30});
}

// ---- RowIdFilter ---------------------------------------------------------------

TEST(RowIdFilter, NegativeRowIdsNeverMatch) {
    const uint64_t top = ~uint64_t{0};
    const uint64_t sign = uint64_t{1} << 63;
    RoaringTreemap t =
        decode_roaring_filter(serialize({0, 5, sign, sign + 5, top, static_cast<uint64_t>(INT64_MAX)}, true));
    RowIdFilter filter(t);
    struct Case {
        int64_t row_id;
        bool contained;
    };
    const Case cases[] = {
        {0, true},
        {5, true},
        {6, false},
        {INT64_MAX, true},
        // The same 64 bits as values in the treemap, but negative row IDs.
        {-1, false},
        {INT64_MIN, false},
        {INT64_MIN + 5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(filter.contains(c.row_id), c.contained) << c.row_id;
    // The treemap itself holds these values, so the false results above come from RowIdFilter
    // refusing negative IDs, not from lookups that miss.
    EXPECT_TRUE(t.contains(top));
    EXPECT_TRUE(t.contains(sign));
}

TEST(RowIdFilter, EmptyFilterMatchesNothing) {
    RoaringTreemap t = decode_roaring_filter(frame(0, {}));
    RowIdFilter filter(t);
    for (int64_t id : {int64_t{0}, int64_t{1}, INT64_MAX, int64_t{-1}}) EXPECT_FALSE(filter.contains(id));
    RoaringTreemap default_made;
    // A default-constructed treemap gives a filter that matches nothing, just like one decoded
    // from a count of 0.
    EXPECT_FALSE(RowIdFilter(default_made).contains(0));
}

TEST(RowIdFilter, SharedAcrossPoolWorkers) {
    std::set<uint64_t> values;
    // Every third ID below 200000 (0 to 199998, 66667 values) plus 50000 consecutive IDs from 2 <<
    // 32, for 116667 values in total.
    for (uint64_t v = 0; v < 200000; v += 3) values.insert(v);
    for (uint64_t v = 0; v < 50000; ++v) values.insert((uint64_t{2} << 32) + v);
    RoaringTreemap t = decode_roaring_filter(serialize(values, true));
    const RowIdFilter filter(t);
    tavren::base::pool::set_num_threads_for_testing(4);
    std::atomic<uint64_t> matches{0};
    std::atomic<uint64_t> wrong{0};
    const int64_t hi_base = int64_t{2} << 32;
    // Indices 0 to 199999 probe the low IDs directly and 200000 to 399999 probe hi_base plus their
    // offset, so each value in the set is probed exactly once and the match total must equal
    // values.size().
    tavren::base::pool::parallel_for(0, 400000, 1000, [&](size_t lo, size_t hi) {
        // Counts are kept per chunk and added to the atomics once per chunk instead of once per
        // probe.
        uint64_t local = 0;
        uint64_t bad = 0;
        for (size_t i = lo; i < hi; ++i) {
            const int64_t id = i < 200000 ? static_cast<int64_t>(i) : hi_base + static_cast<int64_t>(i - 200000);
            const bool got = filter.contains(id);
            local += got ? 1 : 0;
            bad += got != (values.count(static_cast<uint64_t>(id)) == 1) ? 1 : 0;
            // -id - 1 is negative for every probe, -1 when id is 0, so any match there counts as
            // wrong.
            bad += filter.contains(-id - 1) ? 1 : 0;
        }
        matches += local;
        wrong += bad;
    });
    tavren::base::pool::set_num_threads_for_testing(0);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(matches.load(), values.size());
}
