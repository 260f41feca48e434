// The caches that reader clones share: the sharded window cache of a file
// section under a byte budget, and the adjacency page validation cache that
// checks each page at most once for the life of the resident data.
//
// Thread rules: both are safe to use from any number of threads; no lock of
// theirs is held during a host read, and no operation holds two shard locks
// at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "diskann/format.hpp"
#include "diskann/search.hpp"
#include "diskann/windows.hpp"

namespace tavren::diskann::caches {

// ---- Shared window cache -----------------------------------------------------------

class SharedWindowCache;

struct WindowPublishResult {
    uint64_t evicted = 0;
    load::LockWait lock_wait;
};

// The reservation of one offset, owned by the caller that must read the
// window. Publishing hands the window to the cache; dropping the reservation
// unpublished (a failed read, an exception, an early return) cancels it,
// which removes the pending mark and wakes every waiter, so no waiter can
// sleep on an offset whose reader is gone. Move-only. The cache must outlive
// the reservation (hold the resident data while reserving). Do not hold a
// reservation across nested parallel work or while calling wait_for.
class WindowReservation {
public:
    WindowReservation() noexcept = default;
    WindowReservation(SharedWindowCache* cache, uint64_t offset) noexcept : cache_(cache), offset_(offset) {}
    WindowReservation(WindowReservation&& other) noexcept;
    WindowReservation& operator=(WindowReservation&& other) noexcept;
    WindowReservation(const WindowReservation&) = delete;
    WindowReservation& operator=(const WindowReservation&) = delete;
    ~WindowReservation();

    bool active() const noexcept { return cache_ != nullptr; }
    uint64_t offset() const noexcept { return offset_; }
    // Publishes the window under the reserved offset; the reservation is
    // spent whatever happens (a publish that fails still clears the mark and
    // wakes the waiters).
    WindowPublishResult publish(windows::SharedWindow window);
    // Withdraws the reservation now (errors of a poisoned shard are thrown).
    load::LockWait cancel();
    // Gives up ownership without cancelling: the caller now answers for the
    // offset (publish or cancel on the cache). For batch cancellation.
    uint64_t release() noexcept;

private:
    SharedWindowCache* cache_ = nullptr;
    uint64_t offset_ = 0;
};

struct SharedWindowLookup {
    enum class Kind : uint8_t { Hit, Reserved, Wait };
    Kind kind = Kind::Wait;
    windows::SharedWindow window;   // Hit
    WindowReservation reservation;  // Reserved
    load::LockWait lock_wait;
};

struct WindowWaitResult {
    windows::SharedWindow window;  // null: cancelled, evicted or replaced by another length
    load::LockWait lock_wait;
};

// Windows of one file section shared among reader clones under a byte
// budget, in 1 or 16 shards (one mutex and one condition variable each).
// A caller either finds a window (Hit), owns its reservation (Reserved) and
// then publishes it or lets it cancel, or learns that another caller reads it
// (Wait) and calls wait_for after publishing or cancelling all of its own
// reservations. InvalidData "DiskANN shared window cache state is poisoned"
// from every operation on a shard whose holder failed an internal assertion.
class SharedWindowCache {
public:
    static constexpr size_t kMaxShards = 16;
    static constexpr uint64_t kShardingThreshold = 1048576;

    explicit SharedWindowCache(uint64_t total_capacity, size_t max_shards = kMaxShards);
    ~SharedWindowCache();
    SharedWindowCache(const SharedWindowCache&) = delete;
    SharedWindowCache& operator=(const SharedWindowCache&) = delete;

    SharedWindowLookup lookup_or_reserve(uint64_t offset, uint64_t expected_length);
    // Starts loading what a lookup of the offset reads first, without the
    // shard's lock: a caller about to look up many windows asks a few ahead.
    void prefetch(uint64_t offset) const noexcept;
    // Stores the window (the cache keeps its own reference), clears any
    // reservation of the offset, evicts oldest-first down to the shard's
    // capacity (the new window last) and wakes every waiter of the shard.
    WindowPublishResult publish(uint64_t offset, windows::SharedWindow window);
    // Withdraws the reservations of `offsets`, shard by shard in ascending order.
    load::LockWait cancel(std::span<const uint64_t> offsets);
    // Blocks while the offset is reserved; then the window if it is held with
    // the expected length.
    WindowWaitResult wait_for(uint64_t offset, uint64_t expected_length);
    // New shard capacities; evicts what no longer fits, wakes nobody.
    void set_total_capacity(uint64_t total);
    uint64_t total_capacity() const noexcept;

    // Wraps a loaded buffer of the window at `offset` for sharing. When its
    // last reference goes (evicted here and dropped by every query cache),
    // the buffer is kept for a later read of a window of the same length
    // instead of being freed, within a small bound per shard (see
    // recycled_limit), so a steady stream of window reads allocates nothing.
    // Throws std::bad_alloc when the shared handle cannot be made.
    windows::SharedWindow share(uint64_t offset, std::vector<uint8_t> buffer);
    // A kept buffer of capacity and size exactly `len` (its bytes are stale),
    // or an empty one when the offset's shard keeps none of that length.
    std::vector<uint8_t> take_recycled(uint64_t offset, uint64_t len) noexcept;
    // The most bytes of buffers a shard of `capacity` bytes keeps:
    // min(capacity / 16, 256 KiB).
    static uint64_t recycled_limit(uint64_t shard_capacity) noexcept;
    static constexpr uint64_t kMaxRecycledBytesPerShard = 262144;
    // Bytes of kept buffers over all shards (for tests).
    uint64_t recycled_bytes() const noexcept;

    size_t shard_count() const noexcept { return shard_count_; }
    size_t shard_of(uint64_t offset) const noexcept;

    // Introspection for tests and benchmarks (locks the shard).
    struct ShardSnapshot {
        uint64_t capacity = 0;
        uint64_t resident_bytes = 0;
        uint64_t windows = 0;
        uint64_t pending = 0;
        std::vector<uint64_t> lru_order;  // oldest first
    };
    ShardSnapshot snapshot(size_t shard) const;
    // Test-only: runs f under the shard's lock as an operation would; an
    // assertion failure escaping f poisons the shard.
    void with_shard_lock_for_testing(size_t shard, const std::function<void()>& f);

    struct Shard;
    struct RecycleBin;

private:
    std::unique_ptr<Shard[]> shards_;
    // One per shard, shared with the deleters of the shard's windows, which
    // may run after the cache is gone.
    std::vector<std::shared_ptr<RecycleBin>> bins_;
    size_t shard_count_ = 1;
};

// ---- Adjacency page validation cache ------------------------------------------------

struct CachedValidationError {
    ErrorKind kind = ErrorKind::InvalidData;
    std::string message;
    static CachedValidationError from_error(const Error& error);
    Error to_error() const;
};

class AdjacencyValidationCache;

// The right to record the outcome of one page, held by the caller that moved
// the page from unchecked to claimed. Dropped unpublished, it puts the page
// back to unchecked and wakes every waiter, so a check that unwinds never
// leaves waiters asleep.
class AdjacencyValidationClaim {
public:
    AdjacencyValidationClaim(AdjacencyValidationCache* cache, uint64_t page) noexcept : cache_(cache), page_(page) {}
    AdjacencyValidationClaim(AdjacencyValidationClaim&& other) noexcept
        : cache_(other.cache_), page_(other.page_), published_(other.published_) {
        other.published_ = true;
    }
    AdjacencyValidationClaim(const AdjacencyValidationClaim&) = delete;
    AdjacencyValidationClaim& operator=(const AdjacencyValidationClaim&) = delete;
    AdjacencyValidationClaim& operator=(AdjacencyValidationClaim&&) = delete;
    ~AdjacencyValidationClaim();

    // Records kValid or kInvalid and wakes every waiter.
    void publish(uint8_t outcome) noexcept;

private:
    AdjacencyValidationCache* cache_;
    uint64_t page_;
    bool published_ = false;
};

// One state byte per adjacency page: each page is checked at most once for
// the life of the resident data, concurrent askers wait for the outcome, and
// a failure is replayed with its first kind and text. A valid page costs one
// atomic load and no lock.
class AdjacencyValidationCache {
public:
    static constexpr uint8_t kUnchecked = 0;
    static constexpr uint8_t kClaimed = 1;
    static constexpr uint8_t kValid = 2;
    static constexpr uint8_t kInvalid = 3;

    // InvalidData "DiskANN adjacency validation cache allocation failed".
    explicit AdjacencyValidationCache(uint64_t page_count);
    AdjacencyValidationCache(const AdjacencyValidationCache&) = delete;
    AdjacencyValidationCache& operator=(const AdjacencyValidationCache&) = delete;

    uint64_t page_count() const noexcept { return page_count_; }
    uint8_t state(uint64_t page) const noexcept;

    // The validate-once procedure with `check` as the page check: returns
    // when the page is valid, throws the page's error otherwise. InvalidData
    // "DiskANN adjacency page is out of range" for a page not below the count.
    void validate_once(uint64_t page, const std::function<void()>& check);
    // validate_once with validate_adjacency_page_payload over `bytes`.
    void validate_page(uint64_t page, std::span<const uint8_t> bytes, const format::DiskAnnHeader& header,
                       const format::AdjacencyIndex& index);

    // Moves the page from unchecked to claimed; none when another caller
    // changed it first. For callers that check on their own.
    std::optional<AdjacencyValidationClaim> try_claim(uint64_t page);
    // Blocks while the page is claimed; returns the state it then has.
    uint8_t wait_while_claimed(uint64_t page);

private:
    friend class AdjacencyValidationClaim;
    void set_state_and_wake(uint64_t page, uint8_t state) noexcept;
    Error recorded_error(uint64_t page);

    std::unique_ptr<std::atomic<uint8_t>[]> states_;
    uint64_t page_count_ = 0;
    std::mutex errors_mutex_;
    std::unordered_map<uint64_t, CachedValidationError> errors_;
    std::mutex wait_mutex_;
    std::condition_variable ready_;
};

}  // namespace tavren::diskann::caches
