// Loading adjacency pages and raw-vector windows: range grouping, warm rounds,
// the preload, shared-cache protocol with other sessions, host failures,
// corrupt pages, and windows kept local for the whole call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "diskann/load.hpp"
#include "diskann/reader_views.hpp"
#include "diskann/search.hpp"
#include "diskann/windows.hpp"
#include "expect.hpp"
#include "guards.hpp"

namespace {

using namespace tavren::diskann::load;
using namespace tavren::diskann::search;
using tavren::diskann::format::AdjacencyLocator;
using tavren::diskann::windows::ReadWindow;
using tavren::diskann::windows::ReadWindowPlanner;
using tavren::diskann::windows::SharedWindow;
using namespace tavren::diskann::windows;
using tavren::Error;
using tavren::ErrorKind;
using tavren::base::io::ReadCapabilities;
using tavren::base::io::ReadRequest;
using tavren::testing::expect_error;
using tavren::testing::failure_of;

// The paged section starts one 4096-byte page into the file, so page p lies at 4096 + p * 4096.
constexpr uint64_t kSectionOffset = 4096;

// An in-memory file that counts host calls and ranges and can fail one call.
class CountingFile final : public tavren::base::io::SeekRead {
public:
    // Page p is filled with the byte (p * 7 + 1) mod 256: page 3 is all 22 and page 40 all 25. A
    // max_ranges of 0 means no range limit.
    CountingFile(uint64_t pages, uint64_t max_ranges) : max_ranges_(max_ranges) {
        bytes_.resize(kSectionOffset + pages * 4096);
        for (uint64_t p = 0; p < pages; ++p) {
            std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(kSectionOffset + p * 4096), 4096,
                        static_cast<uint8_t>(p * 7 + 1));
        }
    }
    // Bookkeeping happens under the mutex, and the hook runs after the lock is released. A hook
    // that blocks one session's read therefore does not stop other sessions' calls from being
    // recorded.
    void pread(std::span<ReadRequest> requests) const override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_);
            // The count is raised first, so calls are numbered from 1 and a fail_call_ of 0 never
            // fires.
            ++call_count_;
            // A max_ranges of 0 turns this check off.
            if (max_ranges_ != 0 && requests.size() > max_ranges_) ADD_FAILURE() << "too many ranges";
            std::vector<uint64_t> offsets;
            for (const auto& r : requests) offsets.push_back(r.offset);
            calls_.push_back(offsets);
            // A failing call is recorded in calls_ but not in reads_per_offset_, and it copies
            // nothing.
            if (call_count_ == fail_call_) {
                if (fail_eof_) tavren::fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
                tavren::fail(ErrorKind::Other, "read_ranges callback failed");
            }
            for (const auto& r : requests) reads_per_offset_[r.offset]++;
            hook = before_copy_;
        }
        if (hook) hook();
        for (const auto& r : requests) {
            // A range past the end of the file fails like a short read, which is how the
            // truncated-section cases arise.
            if (r.offset + r.len > bytes_.size()) tavren::fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
            std::memcpy(r.buf, bytes_.data() + r.offset, r.len);
        }
    }
    // Only the range limit is reported; the other two fields are zero.
    ReadCapabilities capabilities() const override { return {0, 0, max_ranges_}; }

    // k numbers calls from 1. eof chooses between an UnexpectedEof failure and one of kind Other.
    void fail_call(uint64_t k, bool eof) {
        std::lock_guard<std::mutex> lock(m_);
        fail_call_ = k;
        fail_eof_ = eof;
    }
    void set_hook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_);
        before_copy_ = std::move(hook);
    }
    // Returns a copy, so callers can inspect it while other threads keep reading.
    std::vector<std::vector<uint64_t>> calls() const {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    std::map<uint64_t, int> reads_per_offset() const {
        std::lock_guard<std::mutex> lock(m_);
        return reads_per_offset_;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t max_ranges_;
    mutable std::mutex m_;
    mutable uint64_t call_count_ = 0;
    mutable std::vector<std::vector<uint64_t>> calls_;
    mutable std::map<uint64_t, int> reads_per_offset_;
    uint64_t fail_call_ = 0;
    bool fail_eof_ = true;
    std::function<void()> before_copy_;
};

// A shared window cache with the reservation protocol and no capacity limit.
class TestSharedCache final : public SharedWindowCacheView {
public:
    // A hit needs a window held at the offset with the requested length. A pending offset tells
    // the caller to wait. Otherwise the caller now owns a reservation and must publish or cancel
    // it.
    SharedLookup lookup_or_reserve(uint64_t offset, uint64_t len) override {
        std::lock_guard<std::mutex> lock(m_);
        ++calls_;
        auto it = windows_.find(offset);
        if (it != windows_.end() && it->second->size() == len) return {SharedLookupKind::Hit, it->second, {1, 0}};
        if (pending_.count(offset)) return {SharedLookupKind::Wait, nullptr, {1, 0}};
        pending_.insert(offset);
        return {SharedLookupKind::Reserved, nullptr, {1, 0}};
    }
    // Throws for fail_publish_ before the reservation is erased, so that window stays pending
    // until the loader cancels it. A successful publish wakes every waiter.
    SharedPublish publish(uint64_t offset, SharedWindow window) override {
        std::lock_guard<std::mutex> lock(m_);
        ++calls_;
        if (offset == fail_publish_) tavren::invalid_data("DiskANN shared window cache state is poisoned");
        pending_.erase(offset);
        windows_[offset] = std::move(window);
        cv_.notify_all();
        return {0, {1, 0}};
    }
    // A batch containing fail_publish_ together with other offsets throws at that offset, after
    // erasing the ones before it. That offset cancelled on its own goes through.
    LockWait cancel(std::span<const uint64_t> offsets) override {
        std::lock_guard<std::mutex> lock(m_);
        ++calls_;
        for (uint64_t o : offsets) {
            if (o == fail_publish_ && offsets.size() > 1)
                tavren::invalid_data("DiskANN shared window cache state is poisoned");
            pending_.erase(o);
        }
        cv_.notify_all();
        return {1, 0};
    }
    // Blocks until the offset is no longer pending. If the reserver cancelled instead of
    // publishing, no window comes back and the waiter must try again.
    SharedWaitResult wait_for(uint64_t offset, uint64_t len) override {
        std::unique_lock<std::mutex> lock(m_);
        ++calls_;
        cv_.wait(lock, [&] { return pending_.count(offset) == 0; });
        auto it = windows_.find(offset);
        if (it != windows_.end() && it->second->size() == len) return {it->second, {1, 0}};
        return {nullptr, {1, 0}};
    }
    uint64_t calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(m_);
        return pending_.size();
    }
    bool holds(uint64_t offset) {
        std::lock_guard<std::mutex> lock(m_);
        return windows_.count(offset) != 0;
    }
    // All ones matches no offset used here, so publish fails only when a test sets this.
    uint64_t fail_publish_ = ~uint64_t{0};

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<uint64_t, SharedWindow> windows_;
    std::set<uint64_t> pending_;
    uint64_t calls_ = 0;
};

// Two nodes per page; pages validated once per family (the reader core's
// rule, modelled here), with an instrumented count and a corrupt-page set.
class TestPages final : public AdjacencyPageSource {
public:
    explicit TestPages(TestSharedCache* shared, uint64_t pages) : shared_(shared), pages_(pages) {}
    // Node k sits on page k / 2, at byte 0 or 2048. Pages five or more past the last are reported
    // as a truncated index, so with 10 pages node 20 (page 10) passes here and node 40 (page 20)
    // does not.
    AdjacencyLocator adjacency_locator(size_t node) const override {
        if (node / 2 >= pages_ + 5) tavren::invalid_data("DiskANN adjacency index is truncated");
        return {static_cast<uint32_t>(node / 2), static_cast<uint16_t>((node % 2) * 2048), 4};
    }
    // A recorded error is thrown to every caller, and a page already valid returns uncounted.
    // Otherwise the bytes are checked against CountingFile's fill and counted once, then marked
    // valid or, if corrupt, given a remembered error.
    void validate_page_once(uint64_t page, std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = errors_.find(page);
        if (it != errors_.end()) tavren::invalid_data("{}", it->second);
        if (valid_.count(page)) return;
        ++validations_[page];
        EXPECT_EQ(bytes.size(), 4096u);
        EXPECT_EQ(bytes[0], static_cast<uint8_t>(page * 7 + 1)) << "page " << page;
        EXPECT_EQ(bytes[4095], static_cast<uint8_t>(page * 7 + 1)) << "page " << page;
        if (corrupt_.count(page)) {
            errors_[page] = "DiskANN adjacency record runs past its page";
            tavren::invalid_data("DiskANN adjacency record runs past its page");
        }
        valid_.insert(page);
    }
    // Without a cache the request fails, as a shared load does in the Errors test.
    SharedWindowCacheView& shared_adjacency_cache() override {
        if (shared_ == nullptr) tavren::invalid_data("DiskANN resident sections are not loaded");
        return *shared_;
    }
    std::map<uint64_t, int> validations() {
        std::lock_guard<std::mutex> lock(m_);
        return validations_;
    }
    std::set<uint64_t> corrupt_;

private:
    TestSharedCache* shared_;
    uint64_t pages_;
    std::mutex m_;
    std::set<uint64_t> valid_;
    std::map<uint64_t, std::string> errors_;
    std::map<uint64_t, int> validations_;
};

// One search session's caches.
struct Session {
    // Each session owns its own scratch, so its query caches, validated pages and buffers are
    // separate from other sessions'. stats accumulate over all its loads.
    std::unique_ptr<DiskAnnQueryScratch> s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats stats;
    void load(const AdjacencyLoadInput& in, AdjacencyPageSource& src, const std::vector<size_t>& nodes) {
        load_adjacency_pages(in, src, nodes, s->adjacency_cache, s->validated_pages, s->buffer_pool, stats,
                             s->load_work);
    }
};

// The planner covers pages * 4096 bytes from the section offset in windows of window bytes. shared
// makes the load use the source's shared cache, and a source without one then fails.
AdjacencyLoadInput input_for(const CountingFile& file, uint64_t pages, uint64_t window, bool shared,
                             std::span<const uint8_t> preload = {}) {
    return AdjacencyLoadInput{ReadWindowPlanner(kSectionOffset, pages * 4096, window), preload, &file, shared};
}

// Every node's window is local after a load: in the preload or the query cache.
void expect_local(const AdjacencyLoadInput& in, AdjacencyPageSource& src, Session& session,
                  const std::vector<size_t>& nodes) {
    for (size_t node : nodes) {
        // A node whose page has no window fails here.
        const auto w = in.planner.window_for_logical_page(src.adjacency_locator(node).page);
        ASSERT_TRUE(w.has_value());
        EXPECT_TRUE(in.planner.window_in_prefix(*w, in.preload.size()) || session.s->adjacency_cache.contains_key(*w))
            << "node " << node;
    }
}

TEST(LoadAdjacencyPages, RangesPerCallAscendingNeverMergedOrSplit) {
    struct Case {
        uint64_t max_ranges;
        bool shared;
        std::vector<size_t> ranges_per_call;
    };
    // Seven windows give calls of 3, 3 and 1 under a limit of 3, one call without a limit, and
    // seven calls under a limit of 1. The shared cache does not change the grouping.
    for (const Case& c : std::vector<Case>{{3, false, {3, 3, 1}},
                                           {0, false, {7}},
                                           {3, true, {3, 3, 1}},
                                           {7, true, {7}},
                                           {1, false, {1, 1, 1, 1, 1, 1, 1}}}) {
        CountingFile file(10, c.max_ranges);
        TestSharedCache shared;
        TestPages pages(&shared, 10);
        Session session;
        const auto in = input_for(file, 10, 4096, c.shared);
        // Pages 6, 0, 3, 5, 1, 2, 4 (nodes given out of order, two per page).
        session.load(in, pages, {12, 13, 0, 6, 7, 10, 2, 4, 8});
        const auto calls = file.calls();
        std::vector<size_t> sizes;
        std::vector<uint64_t> all;
        for (const auto& call : calls) {
            sizes.push_back(call.size());
            all.insert(all.end(), call.begin(), call.end());
        }
        EXPECT_EQ(sizes, c.ranges_per_call);
        // Offsets ascend across all calls, not just within each one.
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
        // Seven ranges for seven pages: nodes sharing page 6 or page 3 share one range, and
        // neighbouring windows are not merged.
        EXPECT_EQ(all.size(), 7u);
        EXPECT_EQ(session.stats.adjacency_windows_read, 7u);
        // At the peak, seven 4096-byte windows were held at once.
        EXPECT_EQ(session.stats.adjacency_cache_peak_bytes, 7 * 4096u);
        EXPECT_EQ(pages.validations().size(), 7u);
        EXPECT_EQ(shared.pending(), 0u);
        expect_local(in, pages, session, {12, 13, 0, 6, 7, 10, 2, 4, 8});
    }
}

TEST(LoadAdjacencyPages, WarmRoundTakesNoLockAndReadsNothing) {
    CountingFile file(10, 0);
    TestSharedCache shared;
    TestPages pages(&shared, 10);
    Session session;
    // 16 KiB windows hold four pages. Nodes 0, 1 and 2 are on pages 0 and 1 in the first window,
    // and node 9 is on page 4 in the second.
    const auto in = input_for(file, 10, 16384, true);
    session.load(in, pages, {0, 1, 2, 9});
    const auto calls = file.calls().size();
    const auto cache_calls = shared.calls();
    const auto stats = session.stats;
    // The same nodes in another order find every window in the query cache: no host call, no
    // shared-cache call and no new lock acquisition.
    session.load(in, pages, {9, 2, 1, 0});
    EXPECT_EQ(file.calls().size(), calls);
    EXPECT_EQ(shared.calls(), cache_calls);
    EXPECT_EQ(session.stats.shared_cache_lock_acquisitions, stats.shared_cache_lock_acquisitions);
    EXPECT_EQ(session.stats.adjacency_windows_read, stats.adjacency_windows_read);
    // Two pages (0, 1) in one 16 KiB window and page 4 in the next: two windows, three validations.
    EXPECT_EQ(stats.adjacency_windows_read, 2u);
    EXPECT_EQ(pages.validations(), (std::map<uint64_t, int>{{0, 1}, {1, 1}, {4, 1}}));
    // A new query (reset) forgets its validated pages but keeps nothing local either.
    session.s->begin_rerank();
    session.load(in, pages, {0});
    EXPECT_EQ(pages.validations().at(0), 1);     // the family still knows the page is valid
    EXPECT_EQ(shared.calls(), cache_calls + 1);  // one shared-cache hit, no host read
    EXPECT_EQ(file.calls().size(), calls);
}

TEST(LoadAdjacencyPages, PreloadedPagesAreValidatedOnceAndNeverRead) {
    CountingFile file(10, 0);
    TestPages pages(nullptr, 10);  // no shared cache
    Session session;
    // The preload is the first 16 KiB of the section, exactly the first window.
    const std::span<const uint8_t> preload(file.bytes().data() + kSectionOffset, 16384);
    const auto in = input_for(file, 10, 16384, false, preload);
    session.load(in, pages, {0, 3, 7});  // pages 0, 1, 3: all in the preload's first window
    EXPECT_TRUE(file.calls().empty());
    EXPECT_EQ(pages.validations(), (std::map<uint64_t, int>{{0, 1}, {1, 1}, {3, 1}}));
    // Preloaded windows are used in place, not copied into the query cache.
    EXPECT_TRUE(session.s->adjacency_cache.empty());
    // A second pass over the same nodes issues no host call.
    session.load(in, pages, {0, 3, 7});
    EXPECT_TRUE(file.calls().empty());
    // A page outside the preload is read directly (no shared cache).
    session.load(in, pages, {9});
    EXPECT_EQ(file.calls().size(), 1u);
    EXPECT_EQ(session.stats.adjacency_windows_read, 1u);
}

TEST(LoadAdjacencyPages, Errors) {
    CountingFile file(10, 0);
    TestPages pages(nullptr, 10);
    Session session;
    // Node 20 is on page 10, one past the last of 10 pages. The locator allows it but the load
    // rejects it.
    expect_error([&] { session.load(input_for(file, 10, 4096, false), pages, {20}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency page is out of range");
    expect_error([&] { session.load(input_for(file, 10, 4096, false), pages, {40}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency index is truncated");
    expect_error([&] { session.load(input_for(file, 10, 4096, true), pages, {0}); }, ErrorKind::InvalidData,
                 "DiskANN resident sections are not loaded");
    // A section longer than the file: the last window is short.
    CountingFile short_file(9, 0);
    expect_error([&] { session.load(input_for(short_file, 10, 4096, false), pages, {18}); }, ErrorKind::InvalidData,
                 "DiskANN paged section is truncated");
    EXPECT_GT(session.s->buffer_pool.pooled_bytes(), 0u);  // the buffer went back to the pool
}

TEST(LoadAdjacencyPages, HostFailureCancelsReservationsAndWaitersRetry) {
    for (bool eof : {true, false}) {
        // A limit of two ranges splits the five windows, pages 0 to 4, into calls of 2, 2 and 1.
        CountingFile file(10, 2);
        TestSharedCache shared;
        TestPages pages(&shared, 10);
        Session a, b;
        const auto in = input_for(file, 10, 4096, true);
        // With calls numbered from 1, the call carrying pages 2 and 3 fails.
        file.fail_call(2, eof);  // the second call of the first session fails
        const auto f = failure_of([&] { a.load(in, pages, {0, 2, 4, 6, 8}); });
        // An end-of-file failure is mapped to InvalidData. Any other host failure keeps its own
        // kind and message.
        if (eof) {
            EXPECT_EQ(f.kind, ErrorKind::InvalidData);
            EXPECT_EQ(f.message, "DiskANN paged section is truncated");
        } else {
            EXPECT_EQ(f.kind, ErrorKind::Other);
            EXPECT_EQ(f.message, "read_ranges callback failed");
        }
        EXPECT_EQ(shared.pending(), 0u);                 // nothing left reserved
        EXPECT_EQ(a.s->buffer_pool.buffer_count(), 5u);  // every buffer of the round went back
        // Another session now reads the windows itself.
        b.load(in, pages, {0, 2, 4, 6, 8});
        EXPECT_EQ(b.stats.adjacency_windows_read, 5u);
        expect_local(in, pages, b, {0, 2, 4, 6, 8});
    }
}

TEST(LoadAdjacencyPages, WaiterReservesAndReadsAfterTheLoaderFails) {
    CountingFile file(10, 0);
    TestSharedCache shared;
    TestPages pages(&shared, 10);
    Session a, b;
    const auto in = input_for(file, 10, 4096, true);
    std::promise<void> a_reading, release_a;
    std::shared_future<void> release = release_a.get_future().share();
    bool first = true;
    // Only the first host call blocks. It signals that a is reading, waits for the release, then
    // fails as a short read.
    file.set_hook([&] {
        if (!first) return;
        first = false;
        a_reading.set_value();
        release.wait();
        tavren::fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    });
    // a reserves the windows of pages 0 and 1 and blocks inside its only host call.
    auto fa = std::async(std::launch::async, [&] { return failure_of([&] { a.load(in, pages, {0, 2}); }); });
    a_reading.get_future().wait();
    // b wants only page 1's window, which a has reserved, so it has to wait on the shared cache
    // rather than read.
    auto fb = std::async(std::launch::async, [&] { b.load(in, pages, {2}); });
    // b waits for a's reservation of page 1's window.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Once released, a's read fails. Its reservations must be cancelled so that b wakes, finds no
    // window, reserves it and reads.
    release_a.set_value();
    // The timeouts turn a waiter left hanging into a failure instead of a stuck test.
    ASSERT_EQ(fa.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fa.get().message, "DiskANN paged section is truncated");
    fb.get();
    EXPECT_EQ(b.stats.adjacency_windows_read, 1u);  // reserved and read it itself
    expect_local(in, pages, b, {2});
}

TEST(LoadAdjacencyPages, EightSessionsReadEachWindowOnceAndValidateEachPageOnce) {
    const uint64_t n_pages = 64;
    // 64 pages in 8 KiB windows of two pages each, with at most four ranges per call.
    CountingFile file(n_pages, 4);
    TestSharedCache shared;
    TestPages pages(&shared, n_pages);
    const auto in = input_for(file, n_pages, 8192, true);
    std::vector<std::thread> threads;
    std::vector<Session> sessions(8);
    std::atomic<int> failures{0};
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t));
            try {
                // Forty rounds of six random nodes among 128. Every fifth round starts a new
                // query, which drops the session's validated pages.
                for (int round = 0; round < 40; ++round) {
                    std::vector<size_t> nodes;
                    for (int i = 0; i < 6; ++i) nodes.push_back(rng() % (2 * n_pages));
                    sessions[t].load(in, pages, nodes);
                    expect_local(in, pages, sessions[t], nodes);
                    if (round % 5 == 4) sessions[t].s->begin_rerank();
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Across all eight sessions, each window offset reached the host once and each page was
    // validated once. Concurrent misses on one window must be served through the shared cache, not
    // by a second read.
    for (const auto& [offset, count] : file.reads_per_offset()) EXPECT_EQ(count, 1) << offset;
    for (const auto& [page, count] : pages.validations()) EXPECT_EQ(count, 1) << page;
    EXPECT_EQ(shared.pending(), 0u);
}

TEST(LoadAdjacencyPages, CorruptPageFailsEverySessionWithTheSameMessage) {
    CountingFile file(10, 0);
    TestSharedCache shared;
    TestPages pages(&shared, 10);
    // Nodes 6 and 7 both sit on page 3.
    pages.corrupt_.insert(3);
    Session a, b;
    const auto in = input_for(file, 10, 4096, true);
    expect_error([&] { a.load(in, pages, {6}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency record runs past its page");
    // b gets the remembered error from the page source without a second validation.
    expect_error([&] { b.load(in, pages, {7}); }, ErrorKind::InvalidData,
                 "DiskANN adjacency record runs past its page");
    EXPECT_EQ(pages.validations().at(3), 1);
    // The failed page is not marked validated in a's query state.
    EXPECT_FALSE(a.s->validated_pages.contains(3));
}

TEST(LoadAdjacencyPages, WindowsOfTheCallAreNeverEvictedForIt) {
    // Interleaved files under the object-store profile: 64 KiB windows. 200
    // nodes on 200 windows (12.5 MiB): 100 are cached and validated by an
    // earlier load, 100 come in. Every node's window is local afterwards.
    const uint64_t window = 65536, pages_per_window = 16, n_windows = 200;
    const uint64_t n_pages = n_windows * pages_per_window;
    CountingFile file(n_pages, 0);
    TestSharedCache shared;
    TestPages pages(&shared, n_pages);
    Session session;
    const auto in = input_for(file, n_pages, window, true);
    std::vector<size_t> first, all;
    for (uint64_t w = 0; w < n_windows; ++w) {
        const size_t node = static_cast<size_t>(w * pages_per_window * 2);  // first node of the window's first page
        all.push_back(node);
        if (w % 2 == 0) first.push_back(node);
    }
    // The even windows are loaded first, leaving 100 windows in the query cache.
    session.load(in, pages, first);
    ASSERT_EQ(session.s->adjacency_cache.len(), 100u);
    // The second load needs all 200. The 100 already held must stay while the other 100 come in.
    session.load(in, pages, all);
    expect_local(in, pages, session, all);
    EXPECT_EQ(session.stats.adjacency_cache_evictions, 0u);
    EXPECT_EQ(session.s->adjacency_cache.len(), 200u);
}

TEST(LoadAdjacencyPages, FailedPublishCancelsTheOtherReservations) {
    CountingFile file(10, 0);
    TestSharedCache shared;
    TestPages pages(&shared, 10);
    Session a;
    const auto in = input_for(file, 10, 4096, true);
    shared.fail_publish_ = kSectionOffset + 4096;  // page 1's window: the second of three
    expect_error(
        [&] {
            a.load(in, pages, {0, 2, 4});
        },
        ErrorKind::InvalidData, "DiskANN shared window cache state is poisoned");
    EXPECT_EQ(shared.pending(), 0u);  // page 2's reservation was cancelled too
    // Page 0's window, published before the failure, stays in the shared cache.
    EXPECT_TRUE(shared.holds(kSectionOffset));
}

// ---- raw-vector windows ---------------------------------------------------------------

TEST(LoadVectorWindows, DirectAndSharedCounts) {
    CountingFile file(10, 0);
    std::vector<ReadWindow> windows;
    for (uint64_t i = 0; i < 8; ++i) windows.push_back({kSectionOffset + i * 4096, 4096});
    {
        auto s = DiskAnnQueryScratch::create();
        // Windows 0, 3 and 7 are placed in the query cache with zero bytes. The other five come
        // from one host call without a shared cache.
        for (uint64_t i : {0, 3, 7})
            s->vector_cache.insert(windows[i].offset, WindowPayload::owned(std::vector<uint8_t>(4096)));
        const auto r = load_vector_windows(windows, nullptr, file, s->vector_cache, s->buffer_pool, s->load_work);
        EXPECT_EQ(r.windows_found, 3u);
        EXPECT_EQ(r.windows_read, 5u);
        EXPECT_EQ(r.shared_evictions, 0u);
        EXPECT_EQ(file.calls().size(), 1u);
        // A window that was read holds the file's bytes: window 1 is page 1, all 8.
        EXPECT_EQ((*s->vector_cache.get(windows[1]))[0], static_cast<uint8_t>(1 * 7 + 1));
        // All cached: no read.
        const auto again = load_vector_windows(windows, nullptr, file, s->vector_cache, s->buffer_pool, s->load_work);
        EXPECT_EQ(again.windows_found, 8u);
        EXPECT_EQ(again.windows_read, 0u);
        EXPECT_EQ(file.calls().size(), 1u);
    }
    TestSharedCache shared;
    auto a = DiskAnnQueryScratch::create();
    auto b = DiskAnnQueryScratch::create();
    // With the shared cache, a reads all eight in one more call and publishes them. b starts with
    // an empty query cache and finds all eight there without a host call.
    const auto ra = load_vector_windows(windows, &shared, file, a->vector_cache, a->buffer_pool, a->load_work);
    EXPECT_EQ(ra.windows_read, 8u);
    const auto rb = load_vector_windows(windows, &shared, file, b->vector_cache, b->buffer_pool, b->load_work);
    EXPECT_EQ(rb.windows_found, 8u);
    EXPECT_EQ(rb.windows_read, 0u);
    EXPECT_EQ(file.calls().size(), 2u);
    // A truncated raw-vector section.
    auto c = DiskAnnQueryScratch::create();
    // Page 10 of a 10-page file lies past its end. The read fails as a truncated section, and the
    // reservation is cancelled.
    const std::vector<ReadWindow> beyond = {{kSectionOffset + 10 * 4096, 4096}};
    expect_error([&] { load_vector_windows(beyond, &shared, file, c->vector_cache, c->buffer_pool, c->load_work); },
                 ErrorKind::InvalidData, "DiskANN paged section is truncated");
    EXPECT_EQ(shared.pending(), 0u);
}

// The bytes a load hands back are the query cache's bytes of each window,
// found or loaded, with or without a shared cache, and stay so after a later
// load grows the cache; the charge is the sum of the windows' charges.
TEST(LoadVectorWindows, BytesOfEveryWindowAsCachedAfterTheLoad) {
    for (const bool with_shared : {false, true}) {
        SCOPED_TRACE(with_shared);
        CountingFile file(300, 0);
        TestSharedCache shared_cache;
        SharedWindowCacheView* shared = with_shared ? &shared_cache : nullptr;
        auto s = DiskAnnQueryScratch::create();
        std::vector<ReadWindow> windows;
        for (uint64_t i = 0; i < 8; ++i) windows.push_back({kSectionOffset + i * 4096, 4096});
        // Windows 0, 3 and 7 are cached already, with bytes and a capacity of their own.
        for (uint64_t i : {0, 3, 7}) {
            // The prefilled byte 200 + i tells cached windows apart from read ones, whose fill is
            // i * 7 + 1.
            std::vector<uint8_t> held(4096, static_cast<uint8_t>(200 + i));
            held.reserve(8192);
            s->vector_cache.insert(windows[i].offset, WindowPayload::owned(std::move(held)));
        }
        // One span per window, filled in the order of windows.
        std::vector<std::span<const uint8_t>> bytes(windows.size());
        const auto r =
            load_vector_windows(windows, shared, file, s->vector_cache, s->buffer_pool, s->load_work, {}, bytes);
        EXPECT_EQ(r.windows_found, 3u);
        EXPECT_EQ(r.windows_read, 5u);
        uint64_t charge = 0;
        for (size_t i = 0; i < windows.size(); ++i) {
            const auto cached = s->vector_cache.get(windows[i]);
            ASSERT_TRUE(cached.has_value());
            // Each span points at the query cache's own storage, not at a copy.
            EXPECT_EQ(bytes[i].data(), cached->data()) << i;
            EXPECT_EQ(bytes[i].size(), cached->size()) << i;
            charge += s->vector_cache.payload(windows[i])->charge();
        }
        // The returned charge is the sum of the cached payloads' charges over all eight windows,
        // found or read.
        EXPECT_EQ(r.charge, charge);
        EXPECT_EQ(bytes[3][0], 203u);
        EXPECT_EQ(bytes[1][0], static_cast<uint8_t>(1 * 7 + 1));
        // A load of 200 more windows grows the cache's tables; the spans
        // taken before still show the same buffers.
        const std::vector<std::span<const uint8_t>> before = bytes;
        std::vector<ReadWindow> more;
        for (uint64_t i = 8; i < 208; ++i) more.push_back({kSectionOffset + i * 4096, 4096});
        load_vector_windows(more, shared, file, s->vector_cache, s->buffer_pool, s->load_work);
        for (size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(s->vector_cache.get(windows[i])->data(), before[i].data()) << i;
        }
        // Without the spans nothing is charged.
        EXPECT_EQ(load_vector_windows(windows, shared, file, s->vector_cache, s->buffer_pool, s->load_work).charge, 0u);
    }
}

// The streaming batch rerank reads a load of many windows from the pool in
// slices: every window still read exactly once with the right bytes, no call
// above the host's range limit, a failing slice fails the load with the
// host's error (mapped as serially) and leaves no reservation or window
// behind, and the next load reads everything.
TEST(LoadVectorWindows, ParallelReadsReadEachWindowOnce) {
    tavren::testing::PoolGuard threads(4);
    constexpr uint64_t kWindows = 600;  // five slices of at most 128
    struct Case {
        bool shared;
        uint64_t max_ranges;
        uint64_t fail_call;  // 0: no failure
        bool eof;
        const char* message;
    };
    // Four cases run without failure, with and without a shared cache and a limit of 7. Three
    // fail: on the third call, on the twentieth (shared, limit 7), and on the second as a short
    // read.
    const std::vector<Case> cases = {
        {false, 0, 0, false, nullptr},
        {true, 0, 0, false, nullptr},
        {false, 7, 0, false, nullptr},
        {true, 7, 0, false, nullptr},
        {false, 0, 3, false, "read_ranges callback failed"},
        {true, 7, 20, false, "read_ranges callback failed"},
        {true, 0, 2, true, "DiskANN paged section is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shared " << c.shared << " max ranges " << c.max_ranges << " fail call "
                                        << c.fail_call);
        CountingFile file(kWindows, c.max_ranges);
        TestSharedCache shared_cache;
        SharedWindowCacheView* shared = c.shared ? &shared_cache : nullptr;
        std::vector<ReadWindow> windows;
        for (uint64_t i = 0; i < kWindows; ++i) windows.push_back({kSectionOffset + i * 4096, 4096});
        auto s = DiskAnnQueryScratch::create();
        // The failing load must leave neither a reservation nor a window in the query cache.
        // fail_call(0) then disables failing, since calls are numbered from 1.
        if (c.fail_call != 0) {
            file.fail_call(c.fail_call, c.eof);
            expect_error(
                [&] {
                    load_vector_windows(windows, shared, file, s->vector_cache, s->buffer_pool, s->load_work,
                                        {true, true});
                },
                c.eof ? ErrorKind::InvalidData : ErrorKind::Other, c.message);
            EXPECT_EQ(shared_cache.pending(), 0u);
            EXPECT_EQ(s->vector_cache.len(), 0u);
            file.fail_call(0, false);
        }
        const size_t calls_before = file.calls().size();
        const auto r =
            load_vector_windows(windows, shared, file, s->vector_cache, s->buffer_pool, s->load_work, {true, true});
        // Every case starts with an empty query cache, and a failed load keeps nothing, so all 600
        // windows are read.
        EXPECT_EQ(r.windows_found, 0u);
        EXPECT_EQ(r.windows_read, kWindows);
        const size_t calls = file.calls().size() - calls_before;
        // This needs at least one call per slice of kParallelReadWindows windows. With a limit of
        // 7, it needs at least ceil(600 / 7) = 86 calls.
        EXPECT_GE(calls, (kWindows + kParallelReadWindows - 1) / kParallelReadWindows);
        if (c.max_ranges != 0) {
            EXPECT_GE(calls, (kWindows + c.max_ranges - 1) / c.max_ranges);
        }
        // Read counts are checked only without a failure, because the failed load's successful
        // calls have already counted some offsets.
        if (c.fail_call == 0) {
            const auto reads = file.reads_per_offset();
            ASSERT_EQ(reads.size(), kWindows);
            for (const auto& [offset, n] : reads) EXPECT_EQ(n, 1) << offset;
        }
        ASSERT_EQ(s->vector_cache.len(), kWindows);
        for (uint64_t i = 0; i < kWindows; ++i) {
            const auto bytes = s->vector_cache.get(windows[i]);
            ASSERT_TRUE(bytes.has_value());
            ASSERT_EQ(bytes->size(), 4096u);
            // Window i must hold page i's fill, (i * 7 + 1) mod 256.
            const uint8_t want = static_cast<uint8_t>(i * 7 + 1);
            ASSERT_TRUE(std::all_of(bytes->begin(), bytes->end(), [&](uint8_t b) { return b == want; })) << i;
        }
    }
}

}  // namespace

// A load with many missing windows looks them up in the shared cache shard by
// shard on the pool. The shards share nothing, so every shard must end as one
// loop over the windows leaves it: the same windows in the same recency
// order, hence the same evictions later, and the same counts. A lookup that
// fails leaves no reservation behind, in any shard, and the next load works.
TEST(LoadVectorWindows, ShardedLookupsOnThePoolLeaveWhatOneLoopLeaves) {
    using tavren::diskann::reader::SharedCacheView;
    using tavren::diskann::caches::SharedWindowCache;
    constexpr uint64_t kWindows = 400;
    // Room for about 300 windows: later publications evict.
    constexpr uint64_t kCapacity = 300 * 4096;
    std::vector<ReadWindow> all;
    for (uint64_t i = 0; i < kWindows; ++i) all.push_back({kSectionOffset + i * 4096, 4096});
    // second is windows 100 to 399, and third is every third window from 0, 134 windows. The four
    // loads therefore overlap, hit, miss and evict in different mixes.
    std::vector<ReadWindow> second(all.begin() + 100, all.end());
    std::vector<ReadWindow> third;
    for (uint64_t i = 0; i < kWindows; i += 3) third.push_back(all[i]);

    struct Outcome {
        std::vector<std::array<uint64_t, 3>> counts;
        std::vector<std::vector<uint64_t>> lru;
        std::map<uint64_t, int> reads;
    };
    const auto run = [&](bool parallel) {
        // One worker gives the serial loop that the pooled run must reproduce. Each run starts
        // from a fresh file and cache.
        tavren::testing::PoolGuard threads(parallel ? 4 : 1);
        CountingFile file(kWindows, 0);
        SharedWindowCache cache(kCapacity);
        EXPECT_GT(cache.shard_count(), 1u);
        SharedCacheView view(cache);
        Outcome out;
        for (const auto* windows : {&all, &second, &third, &all}) {
            // A new scratch for every load sends every window through the shared cache.
            auto s = DiskAnnQueryScratch::create();
            const auto r = load_vector_windows(*windows, &view, file, s->vector_cache, s->buffer_pool, s->load_work,
                                               {parallel, parallel});
            out.counts.push_back({r.windows_found, r.windows_read, r.shared_evictions});
            for (const ReadWindow& w : *windows) EXPECT_TRUE(s->vector_cache.get(w).has_value());
        }
        // Records each shard's recency order and requires no reservation to be left pending after
        // the four loads.
        for (size_t shard = 0; shard < cache.shard_count(); ++shard) {
            const auto snap = cache.snapshot(shard);
            EXPECT_EQ(snap.pending, 0u);
            out.lru.push_back(snap.lru_order);
        }
        out.reads = file.reads_per_offset();
        return out;
    };
    const Outcome serial = run(false);
    const Outcome pooled = run(true);
    EXPECT_EQ(pooled.counts, serial.counts);
    EXPECT_EQ(pooled.lru, serial.lru);
    EXPECT_EQ(pooled.reads, serial.reads);
    // The runs evicted and read again, so the recency order mattered.
    uint64_t evictions = 0;
    for (const auto& c : serial.counts) evictions += c[2];
    EXPECT_GT(evictions, 0u);

    // A lookup that fails in one shard while the other shards reserve.
    class FailingView final : public SharedWindowCacheView {
    public:
        // Forwards every call to the real view, except a lookup of the bad offset, which throws.
        FailingView(SharedCacheView& inner, uint64_t bad) : inner_(inner), bad_(bad) {}
        SharedLookup lookup_or_reserve(uint64_t offset, uint64_t len) override {
            if (offset == bad_) tavren::invalid_data("DiskANN shared window cache state is poisoned");
            return inner_.lookup_or_reserve(offset, len);
        }
        SharedPublish publish(uint64_t offset, SharedWindow w) override { return inner_.publish(offset, std::move(w)); }
        LockWait cancel(std::span<const uint64_t> offsets) override { return inner_.cancel(offsets); }
        SharedWaitResult wait_for(uint64_t offset, uint64_t len) override { return inner_.wait_for(offset, len); }
        size_t shard_count() const noexcept override { return inner_.shard_count(); }
        size_t shard_of(uint64_t offset) const noexcept override { return inner_.shard_of(offset); }

    private:
        SharedCacheView& inner_;
        uint64_t bad_;
    };
    tavren::testing::PoolGuard threads(4);
    CountingFile file(kWindows, 0);
    SharedWindowCache cache(kCapacity);
    SharedCacheView view(cache);
    // Window 250's lookup fails while lookups in other shards may already hold reservations.
    FailingView failing(view, all[250].offset);
    auto s = DiskAnnQueryScratch::create();
    expect_error(
        [&] {
            load_vector_windows(all, &failing, file, s->vector_cache, s->buffer_pool, s->load_work, {true, true});
        },
        ErrorKind::InvalidData, "DiskANN shared window cache state is poisoned");
    uint64_t pending = 0;
    for (size_t shard = 0; shard < cache.shard_count(); ++shard) pending += cache.snapshot(shard).pending;
    // A reservation left behind would make the next load wait for ever.
    ASSERT_EQ(pending, 0u);
    // The failure came during lookups, before any host read.
    EXPECT_EQ(file.calls().size(), 0u);
    // The same scratch loads again through the plain view and must read all 400 windows. So
    // neither its query cache nor the shared cache kept anything from the failed load.
    const auto r = load_vector_windows(all, &view, file, s->vector_cache, s->buffer_pool, s->load_work, {true, true});
    EXPECT_EQ(r.windows_read, kWindows);
}
