// The harness's host callbacks: file and memory sources and sinks, counters,
// range limits and injected latency.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "host_io.hpp"

namespace ta = tavren::ann;
namespace fs = std::filesystem;

namespace {

// Puts the process id and the tag in the file name, so two test processes, or two tests in one
// process, never share a temporary file.
std::string temp_file(const char* tag) {
    return (fs::temp_directory_path() / ("ann_host_test_" + std::to_string(::getpid()) + "_" + tag)).string();
}

// Byte i is (i * 31 + 7) mod 256, for example 7, 38, 69. Because 31 is odd, any 256 consecutive
// bytes are all different, so a read from a wrong offset less than 256 bytes away returns wrong
// bytes.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// Takes the ranges by value so a test can pass a braced list inline. It returns the host
// callback's status, which the tests treat as success only when it is 0.
int call(const FfiInputFile& f, std::vector<FfiReadRange> ranges) {
    return f.read_ranges_fn(f.user_data, ranges.data(), ranges.size());
}

// Writes `bytes` through the sink's callbacks as a library would: several
// appends, position checks, one flush.
void write_through(ta::OutputSink& sink, const std::vector<uint8_t>& bytes, bool position) {
    // The second argument decides whether a position callback is supplied, which the next line
    // checks. The flush callback that ends the function is called without a null check, so the
    // first argument here must be true.
    FfiOutputCallbacks cb = sink.callbacks(true, position);
    // ASSERT rather than EXPECT, because the position checks below would call through a null
    // pointer.
    ASSERT_EQ(cb.position_fn != nullptr, position);
    if (position) {
        EXPECT_EQ(cb.position_fn(cb.user_data), 0);
    }
    size_t done = 0;
    // For 5000 bytes the chunks are 0, 5, 1000 and the remaining 3995, which is four write calls
    // including an empty one. The min clamps each chunk to what is left, so 64 bytes give 0, 5, 59
    // and 0.
    for (size_t chunk : {size_t{0}, size_t{5}, size_t{1000}, bytes.size()}) {
        chunk = std::min(chunk, bytes.size() - done);
        ASSERT_EQ(cb.write_fn(cb.user_data, bytes.data() + done, chunk), 0);
        done += chunk;
        // Position must equal the bytes written so far after every write, a zero-length write
        // included.
        if (position) {
            EXPECT_EQ(cb.position_fn(cb.user_data), static_cast<int64_t>(done));
        }
    }
    // The only flush, which the FileSink test counts as exactly one.
    ASSERT_EQ(cb.flush_fn(cb.user_data), 0);
}

}  // namespace

TEST(AnnHost, FileAndMemoryRoundTripWithTheSameReads) {
    const auto bytes = pattern(5000);
    const std::string path = temp_file("roundtrip");
    {
        // The block ends the sink's life before the file is read back below.
        ta::FileSink sink(path, /*sync=*/true);
        write_through(sink, bytes, true);
        EXPECT_EQ(sink.bytes_written(), 5000u);
        // The zero-length write counts as a call too.
        EXPECT_EQ(sink.write_calls(), 4u);
        EXPECT_EQ(sink.flush_calls(), 1u);
        sink.close();
    }
    ta::MemorySink msink;
    write_through(msink, bytes, false);
    EXPECT_EQ(msink.size(), 5000u);
    const std::vector<uint8_t> joined = msink.take();
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(ta::read_file(path), bytes);

    ta::FileSource fsrc(path);
    ta::MemorySource msrc(joined);
    // The same reads and counter checks run through the base-class pointer against both source
    // implementations.
    for (ta::InputSource* src : {static_cast<ta::InputSource*>(&fsrc), static_cast<ta::InputSource*>(&msrc)}) {
        EXPECT_EQ(src->size(), 5000u);
        FfiInputFile f = src->record();
        std::vector<uint8_t> a(10), b(3), c(1);
        // Out of order, one empty range, one ending exactly at the end.
        ASSERT_EQ(call(f, {{4990, a.data(), 10}, {0, b.data(), 3}, {77, nullptr, 0}, {4999, c.data(), 1}}), 0);
        EXPECT_EQ(a, std::vector<uint8_t>(bytes.begin() + 4990, bytes.end()));
        EXPECT_EQ(b, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3));
        EXPECT_EQ(c[0], bytes[4999]);
        // One call has been made, with four ranges, the empty one included, and 10 + 3 + 0 + 1 =
        // 14 bytes.
        ta::IoSnapshot s = src->counters().snapshot();
        EXPECT_EQ(s.calls, 1u);
        EXPECT_EQ(s.ranges, 4u);
        EXPECT_EQ(s.bytes, 14u);
        EXPECT_EQ(src->failures(), 0u);
    }
    fs::remove(path);
}

TEST(AnnHost, RefusesRangesItCannotFill) {
    const auto bytes = pattern(100);
    ta::MemorySource src(bytes);
    FfiInputFile f = src.record();
    std::vector<uint8_t> buf(16);
    struct Case {
        const char* what;
        std::vector<FfiReadRange> ranges;
    };
    // Each case needs a different check: 90 + 11 = 101 passes the end, offset 101 is refused even
    // with length 0, and 2^64 - 3 + 8 wraps to a small number that a plain sum check would accept.
    // The last case fails the whole call although its first range is valid.
    const std::vector<Case> cases = {
        {"past the end", {{90, buf.data(), 11}}},
        {"offset beyond the end", {{101, buf.data(), 0}}},
        {"offset + len wraps", {{~uint64_t{0} - 2, buf.data(), 8}}},
        {"null buffer", {{0, nullptr, 4}}},
        {"second range bad", {{0, buf.data(), 4}, {200, buf.data() + 4, 4}}},
    };
    for (const auto& c : cases) EXPECT_NE(call(f, c.ranges), 0) << c.what;
    // One failure per failed call, not per bad range.
    EXPECT_EQ(src.failures(), cases.size());
    EXPECT_EQ(src.counters().snapshot().calls, cases.size()) << "failed calls are counted too";
}

TEST(AnnHost, EnforcesItsRangeLimitAndAdvertisesHints) {
    const auto bytes = pattern(64);
    ta::MemorySource src(bytes);
    src.set_max_ranges_per_call(2);
    src.set_io_block_size(4096);
    src.set_latency_ns(1500);
    FfiInputFile f = src.record();
    EXPECT_EQ(f.max_ranges_per_call, 2u);
    EXPECT_EQ(f.io_block_size, 4096u);
    EXPECT_EQ(f.read_latency_ns, 1500u);
    // user_data is the source itself, so the callbacks dispatch back to this object and its
    // counters.
    EXPECT_EQ(f.user_data, &src);
    uint8_t a, b, c;
    EXPECT_EQ(call(f, {{0, &a, 1}, {1, &b, 1}}), 0);
    // Three ranges exceed the limit of 2 set above, so the call is refused and counted as a
    // failure.
    EXPECT_NE(call(f, {{0, &a, 1}, {1, &b, 1}, {2, &c, 1}}), 0);
    EXPECT_EQ(src.failures(), 1u);
    // Without injected latency a memory host still says it is fast (1 us),
    // so the library never times a read to pick its profile.
    src.set_latency_ns(0);
    EXPECT_EQ(src.record().read_latency_ns, 1000u);
}

// Every host gives the read-latency hint an embedder should: a local file
// the local_storage profile's, memory the memory profile's, an injected
// latency itself; --no-latency-hint gives none.
TEST(AnnHost, GivesTheLatencyHintOfItsStorage) {
    const auto bytes = pattern(64);
    const std::string path = temp_file("hint");
    {
        ta::FileSink sink(path);
        write_through(sink, bytes, false);
        sink.close();
    }
    ta::FileSource fsrc(path);
    ta::MemorySource msrc(bytes);
    struct Case {
        const char* name;
        ta::InputSource* src;
        uint64_t injected_ns;
        bool give;
        uint64_t want_ns;
    };
    // The two sources are shared by every case, so each case sets both the injected latency and
    // the hint flag; otherwise settings would carry over from the case before. Giving no hint
    // yields 0 even when latency is injected.
    const Case cases[] = {
        {"file", &fsrc, 0, true, ta::kLocalFileLatencyHintNs},
        {"memory", &msrc, 0, true, ta::kMemoryLatencyHintNs},
        {"file, injected", &fsrc, 200'000, true, 200'000},
        {"memory, injected", &msrc, 3'000'000, true, 3'000'000},
        {"file, none", &fsrc, 0, false, 0},
        {"memory, injected, none", &msrc, 200'000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.src->set_latency_ns(c.injected_ns);
        c.src->set_latency_hint(c.give);
        EXPECT_EQ(c.src->latency_hint_ns(), c.want_ns);
        // The hint the source reports and the hint put in the record must agree.
        EXPECT_EQ(c.src->record().read_latency_ns, c.want_ns);
    }
    // The library's read-profile bands: memory below 50 us, local storage
    // from 50 us to below 750 us.
    EXPECT_LT(ta::kMemoryLatencyHintNs, 50'000u);
    EXPECT_GE(ta::kLocalFileLatencyHintNs, 50'000u);
    EXPECT_LT(ta::kLocalFileLatencyHintNs, 750'000u);
    fs::remove(path);
}

TEST(AnnHost, CountsConcurrentCallsExactly) {
    const auto bytes = pattern(1 << 16);
    const std::string path = temp_file("concurrent");
    {
        ta::FileSink sink(path);
        write_through(sink, bytes, true);
        sink.close();
    }
    ta::FileSource src(path);
    // A 2000 ns latency in Spin mode is added to every call made by the eight threads.
    src.set_latency_ns(2000, ta::LatencyMode::Spin);
    FfiInputFile f = src.record();
    constexpr int kThreads = 8, kCalls = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> a(100), b(28);
            for (int i = 0; i < kCalls; ++i) {
                // The modulus 65436 is 65536 - 100, so off + 100 never passes the 65536-byte end,
                // and the second range ends at off + 31. For example t = 7, i = 199 gives 6839 +
                // 26069 = 32908.
                uint64_t off = static_cast<uint64_t>((t * 977 + i * 131) % (65536 - 100));
                std::vector<FfiReadRange> r = {{off, a.data(), 100}, {off + 3, b.data(), 28}};
                // A failed call or a wrong byte in either buffer is tallied in the atomic and
                // checked once all threads have joined.
                if (f.read_ranges_fn(f.user_data, r.data(), r.size()) != 0 ||
                    !std::equal(a.begin(), a.end(), bytes.begin() + static_cast<ptrdiff_t>(off)) ||
                    !std::equal(b.begin(), b.end(), bytes.begin() + static_cast<ptrdiff_t>(off + 3))) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    ta::IoSnapshot s = src.counters().snapshot();
    EXPECT_EQ(s.calls, uint64_t{kThreads} * kCalls);
    EXPECT_EQ(s.ranges, uint64_t{kThreads} * kCalls * 2);
    // Each call reads 100 + 28 = 128 bytes, so the totals are 1600 calls, 3200 ranges and 204800
    // bytes; any lost increment would show.
    EXPECT_EQ(s.bytes, uint64_t{kThreads} * kCalls * 128);
    // reset() brings the shared counters back to zero.
    src.counters().reset();
    EXPECT_EQ(src.counters().snapshot().calls, 0u);
    fs::remove(path);
}

TEST(AnnHost, MemorySinkJoinsBlocksAcrossBoundaries) {
    // 8 MiB blocks: writes that end exactly on, straddle and span boundaries.
    const size_t block = size_t{8} << 20;
    const auto bytes = pattern(2 * block + 12345);
    ta::MemorySink sink;
    FfiOutputCallbacks cb = sink.callbacks(false, true);
    size_t done = 0;
    // For 2 * block + 12345 bytes, the running totals are block (exactly on a boundary), block +
    // 7, 2 * block + 107 (spanning a whole block), unchanged after the empty write, and finally
    // all bytes after a last write of 12238.
    for (size_t chunk : {block, size_t{7}, block + 100, size_t{0}, bytes.size()}) {
        chunk = std::min(chunk, bytes.size() - done);
        ASSERT_EQ(cb.write_fn(cb.user_data, bytes.data() + done, chunk), 0);
        done += chunk;
        EXPECT_EQ(cb.position_fn(cb.user_data), static_cast<int64_t>(done));
    }
    EXPECT_EQ(sink.take(), bytes);
    EXPECT_EQ(sink.size(), 0u) << "take() empties the sink";
}

TEST(AnnHost, SinkFailuresReachTheCaller) {
    ta::FileSink sink(temp_file("closed"));
    // Closing before asking for callbacks makes every later callback report failure instead of
    // writing.
    sink.close();
    FfiOutputCallbacks cb = sink.callbacks(false, true);
    EXPECT_EQ(cb.flush_fn, nullptr);
    const uint8_t byte = 1;
    EXPECT_NE(cb.write_fn(cb.user_data, &byte, 1), 0) << "a write after close fails";
    EXPECT_LT(cb.position_fn(cb.user_data), 0) << "no position once closed";
    EXPECT_NE(cb.write_fn(cb.user_data, nullptr, 1), 0);
    EXPECT_EQ(sink.bytes_written(), 0u);
    // temp_file is deterministic for a tag and process, so this removes the same path the sink was
    // given.
    fs::remove(temp_file("closed"));
    EXPECT_THROW(ta::FileSink("/nonexistent-dir/x"), std::runtime_error);
    EXPECT_THROW(ta::FileSource("/nonexistent-dir/x"), std::runtime_error);
}
