// Loading the read windows a DiskANN query needs: the adjacency pages of a
// beam round (validated once per reader family) and the raw-vector windows of
// a rerank, through the reader's shared window caches or by direct host
// reads, into the session's query caches.
//
// The reader core supplies what lives in its resident data through the two
// narrow views below (the shared window cache, the adjacency locators and the
// once-per-family page validation); everything else is plain values.
//
// Guarantees beyond the plain protocol:
//   - every window reserved in the shared cache by a load is published or
//     cancelled on every exit path, errors included, so no other session
//     blocks on it for ever; a failed cancel or publish still lets the other
//     reservations be cancelled one by one;
//   - when a load returns, every given node's window is local (preload or
//     query cache): windows the call needs are never evicted to make room.
//
// Thread rules: a load runs on one thread for one session; several sessions
// of one reader load at once and meet only in the shared views, which must be
// safe for concurrent use. No lock is held while the host is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "diskann/format.hpp"
#include "diskann/windows.hpp"

namespace tavren::diskann::load {

// Shard-lock statistics of shared-cache operations (both saturating).
struct LockWait {
    uint64_t acquisitions = 0;
    uint64_t wait_ns = 0;
    void add(const LockWait& other) noexcept {
        acquisitions = saturating_add(acquisitions, other.acquisitions);
        wait_ns = saturating_add(wait_ns, other.wait_ns);
    }
    friend bool operator==(const LockWait&, const LockWait&) = default;
};

enum class SharedLookupKind : uint8_t { Hit, Reserved, Wait };
struct SharedLookup {
    SharedLookupKind kind = SharedLookupKind::Reserved;
    windows::SharedWindow window;  // set for Hit
    LockWait lock;
};
struct SharedPublish {
    uint64_t evicted = 0;
    LockWait lock;
};
struct SharedWaitResult {
    windows::SharedWindow window;  // none when the reservation was cancelled (or the window went)
    LockWait lock;
};

// A reader's shared window cache as the loaders use it. Implementations are
// safe for concurrent use and may throw Error (a poisoned shard).
class SharedWindowCacheView {
public:
    virtual ~SharedWindowCacheView() = default;
    virtual SharedLookup lookup_or_reserve(uint64_t offset, uint64_t len) = 0;
    virtual SharedPublish publish(uint64_t offset, windows::SharedWindow window) = 0;
    virtual LockWait cancel(std::span<const uint64_t> offsets) = 0;
    virtual SharedWaitResult wait_for(uint64_t offset, uint64_t len) = 0;
    // The cache's independent parts: lookups of offsets in different shards
    // share no state, so a loader may run each shard's lookups on a thread of
    // its own. An unsharded view keeps the defaults.
    virtual size_t shard_count() const noexcept { return 1; }
    virtual size_t shard_of(uint64_t) const noexcept { return 0; }
    // Starts loading what a lookup of the offset reads first; a hint only.
    virtual void prefetch(uint64_t) const noexcept {}
    // Wraps a buffer just read for the window at `offset` for sharing (the
    // cache may take the buffer back once every reference is gone).
    virtual windows::SharedWindow share(uint64_t, std::vector<uint8_t> buffer) {
        return windows::share_window_payload(std::move(buffer));
    }
    // A buffer the cache took back, of size and capacity exactly `len` (its
    // bytes stale), for the window at `offset`; empty when it has none.
    virtual std::vector<uint8_t> take_recycled(uint64_t, uint64_t) noexcept { return {}; }
};

// What the adjacency loader needs of the reader's resident data.
class AdjacencyPageSource {
public:
    virtual ~AdjacencyPageSource() = default;
    // Errors of the reader core ("DiskANN resident sections are not loaded",
    // "DiskANN adjacency index is truncated").
    virtual format::AdjacencyLocator adjacency_locator(size_t node) const = 0;
    // Validates one 4096-byte page once per reader family: the first session
    // validates, the others wait for it or replay its cached error. Throws the
    // validation error.
    virtual void validate_page_once(uint64_t page, std::span<const uint8_t> page_bytes) = 0;
    // The shared adjacency window cache; InvalidData "DiskANN resident
    // sections are not loaded" without resident data.
    virtual SharedWindowCacheView& shared_adjacency_cache() = 0;
};

// The statistics counters an adjacency load adds to (saturating), named as
// in the search statistics.
struct AdjacencyLoadStats {
    uint64_t adjacency_shared_hits = 0;
    uint64_t adjacency_windows_read = 0;
    uint64_t adjacency_shared_waits = 0;
    uint64_t adjacency_shared_evictions = 0;
    uint64_t shared_cache_lock_acquisitions = 0;
    uint64_t shared_cache_lock_wait_ns = 0;
    uint64_t adjacency_cache_peak_bytes = 0;
    uint64_t adjacency_cache_evictions = 0;
};

// Reusable working arrays of the loaders (kept by the session so that warm
// loads allocate nothing). load_vector_windows leaves `planned` alone, so a
// caller may plan into it and pass it in.
struct WindowLoadWork {
    std::vector<windows::ReadWindow> needed;
    std::vector<uint8_t> needed_held;
    std::vector<uint64_t> pages;
    std::vector<windows::ReadWindow> planned;
    std::vector<windows::ReadWindow> missing;
    std::vector<size_t> missing_at;                      // the place of each missing window among those asked for
    std::vector<const windows::WindowPayload*> located;  // each window's cached payload, or null
    std::vector<windows::ReadWindow> reserved;
    std::vector<uint64_t> reserved_offsets;
    std::vector<windows::ReadWindow> waiting;
    std::vector<SharedLookup> lookups;  // the shared-cache answer for each missing window
    std::vector<size_t> shard_start;    // missing windows by shard: positions [start[s], start[s + 1])
    std::vector<size_t> by_shard;       //   of this array
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint64_t> read_offsets;
    std::vector<std::span<uint8_t>> read_spans;
};

// The reader's side of an adjacency load.
struct AdjacencyLoadInput {
    windows::ReadWindowPlanner planner;        // over the adjacency-page section, the plan's window size
    std::span<const uint8_t> preload;          // the adjacency preload (a prefix of the section)
    const base::io::SeekRead* file = nullptr;  // the host file; its max_ranges_per_call bounds each call
    bool shared_cache = false;                 // the adjacency cache budget is above 0
};

// Makes every given node's adjacency page local (in the preload or the query
// cache) and known valid. A node whose page is in `validated_pages` and whose
// window is local needs nothing: a warm round takes no lock and reads nothing.
// Missing windows go to the host in ascending order, at most
// max_ranges_per_call per call, never merged or split. Errors: the locator's,
// InvalidData "DiskANN adjacency page is out of range", "DiskANN query window
// buffer allocation failed" (InvalidInput), "DiskANN paged section is
// truncated" for a short host read (other host errors unchanged), the shared
// cache's, "DiskANN adjacency validation window is not loaded", "DiskANN
// adjacency page is truncated" and the validation errors.
void load_adjacency_pages(const AdjacencyLoadInput& input, AdjacencyPageSource& source, std::span<const size_t> nodes,
                          windows::AdjacencyWindowCache& cache, windows::OffsetSet& validated_pages,
                          windows::WindowBufferPool& pool, AdjacencyLoadStats& stats, WindowLoadWork& work);

// What a raw-vector load did.
struct VectorWindowLoad {
    uint64_t windows_found = 0;     // in the query cache already, or served by the shared cache
    uint64_t windows_read = 0;      // read through the host by this session
    uint64_t shared_evictions = 0;  // evicted from the shared cache by this session's publications
    uint64_t charge = 0;            // with `bytes`: the windows' cache charges (saturating sum)
};

// What a window load may hand to the pool (the streaming batch rerank, whose
// caller is outside the pool): the host reads of many windows, and the
// shared-cache lookups of many missing windows. A caller whose pool is busy
// scoring keeps the lookups: waiting for a pool thread to take them costs
// more than the lookups themselves.
struct LoadOnPool {
    bool reads = false;
    bool lookups = false;
};

// Makes the given distinct raw-vector windows local in the query cache:
// directly from the host when `shared` is null (no shared raw-vector cache),
// else through it. Same read grouping and error mapping as the adjacency
// load; nothing is validated. With `on_pool.reads` the host reads of a load
// of many windows are issued from the pool in slices of kParallelReadWindows
// windows, each slice grouped as one serial read would be; the host's read
// callback accepts concurrent calls. With `on_pool.lookups` the shared-cache
// lookups of many missing windows run shard by shard on the pool. Which
// windows are read, and how often, is the same as serially. With `bytes` (one
// entry per window) it also gives each window's bytes, taken as the window is
// found or loaded rather than looked up again afterwards; they stay valid
// while the window stays in the query cache (a later load moves no buffer).
VectorWindowLoad load_vector_windows(std::span<const windows::ReadWindow> windows, SharedWindowCacheView* shared,
                                     const base::io::SeekRead& file, windows::VectorWindowCache& cache,
                                     windows::WindowBufferPool& pool, WindowLoadWork& work, LoadOnPool on_pool = {},
                                     std::span<std::span<const uint8_t>> bytes = {});

// Windows per pool task of a parallel window read.
inline constexpr size_t kParallelReadWindows = 128;

// Rethrows a host read error: a premature end of input becomes InvalidData
// "DiskANN paged section is truncated"; other errors unchanged.
[[noreturn]] void rethrow_paged_read_error(std::exception_ptr error);

// ---- Read errors and timing ----------------------------------------------------

// An early end of input becomes InvalidData "DiskANN {what} is truncated";
// every other error is returned unchanged.
Error map_read_error(const Error& error, std::string_view what);
// One pread of `requests`, its failure passed through map_read_error.
void pread_mapped(const base::io::SeekRead& input, std::span<base::io::ReadRequest> requests, std::string_view what);

// Nanoseconds since `start` on the steady clock (0 if the clock went back).
uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace tavren::diskann::load
