#include "diskann/caches.hpp"

#include <algorithm>
#include <utility>

#include "base/numeric.hpp"
#include "diskann/load.hpp"

namespace tavren::diskann::caches {

// ---- SharedWindowCache ----------------------------------------------------------------

struct SharedWindowCache::Shard {
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<uint64_t> capacity{0};
    // Guarded by mutex.
    bool poisoned = false;
    // The recency order indexes the windows: a window sits at its offset's
    // slot in `windows`, so a lookup probes one map (open addressing: one
    // probe run in one array) and relinks in place.
    windows::OffsetLru lru;
    std::vector<windows::SharedWindow> windows;  // by slot of `lru`; free slots hold null
    windows::OffsetSet pending;
    uint64_t resident_bytes = 0;
    // The order's index layout, republished under the lock whenever a new
    // window may have grown it, for prefetches by threads without the lock.
    std::atomic<uintptr_t> hint_base{0};
    std::atomic<size_t> hint_mask{0};

    // The window held at the offset, or null.
    windows::SharedWindow* find(uint64_t offset) noexcept {
        const uint32_t* slot = lru.slot_of(offset);
        return slot == nullptr ? nullptr : &windows[*slot];
    }
    // Makes the offset's window the newest and returns it (the offset must be held).
    const windows::SharedWindow& touch_held(uint64_t offset) noexcept {
        const uint32_t slot = *lru.slot_of(offset);
        lru.make_newest(slot);
        return windows[slot];
    }
    // Drops the offset's window (which must be held); returns it.
    windows::SharedWindow remove(uint64_t offset) noexcept { return lru.take(windows, offset); }
    // Stores the window as the newest; returns the window it replaced, if
    // any. Growth that fails throws std::bad_alloc and changes nothing.
    windows::SharedWindow store(uint64_t offset, windows::SharedWindow window) {
        const uint32_t slot = lru.touch_keeping(windows, offset);
        const windows::OffsetLru::IndexLayout layout = lru.index_layout();
        hint_base.store(layout.base, std::memory_order_relaxed);
        hint_mask.store(layout.mask, std::memory_order_relaxed);
        return std::exchange(windows[slot], std::move(window));
    }
    // Drops the oldest window (the shard must hold one); returns it.
    windows::SharedWindow pop_oldest() noexcept { return lru.take_oldest(windows); }
};

// Buffers of a shard's windows whose last reference has gone, kept for the
// next reads. Its own mutex, never held while taking another lock: a window's
// last reference can go while its shard's lock is held (an eviction).
struct SharedWindowCache::RecycleBin {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> buffers;  // guarded by mutex
    uint64_t bytes = 0;                         // guarded by mutex
    std::atomic<uint64_t> limit{0};

    void put(std::vector<uint8_t>&& buffer) noexcept {
        std::vector<uint8_t> dropped;  // freed after the lock is released
        {
            std::lock_guard<std::mutex> lock(mutex);
            const uint64_t cap = buffer.capacity();
            if (cap == 0 || bytes + cap > limit.load(std::memory_order_relaxed) || bytes + cap < bytes) {
                dropped = std::move(buffer);
            } else {
                try {
                    buffers.push_back(std::move(buffer));
                    bytes += cap;
                } catch (...) {
                    dropped = std::move(buffer);  // the list could not grow
                }
            }
        }
    }
    std::vector<uint8_t> take(uint64_t len) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = buffers.size(); i-- > 0;) {
            if (buffers[i].capacity() != len) continue;
            std::vector<uint8_t> out = std::move(buffers[i]);
            if (i + 1 != buffers.size()) buffers[i] = std::move(buffers.back());
            buffers.pop_back();
            bytes -= out.capacity();
            return out;
        }
        return {};
    }
    // Frees kept buffers until they fit the limit.
    void trim() noexcept {
        std::vector<std::vector<uint8_t>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const uint64_t l = limit.load(std::memory_order_relaxed);
            while (bytes > l && !buffers.empty()) {
                bytes -= buffers.back().capacity();
                try {
                    dropped.push_back(std::move(buffers.back()));
                } catch (...) {
                    // Freed under the lock instead.
                }
                buffers.pop_back();
            }
        }
    }
};

namespace {

using Shard = SharedWindowCache::Shard;

// Returns a shared window's buffer to its shard's bin when the last
// reference goes. The buffer object was made non-const (the handle only
// shows it as const), so taking its storage back is sound.
struct RecycleOnRelease {
    std::shared_ptr<SharedWindowCache::RecycleBin> bin;
    void operator()(const std::vector<uint8_t>* p) const noexcept {
        std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(p));
        bin->put(std::move(*owned));
    }
};

uint64_t charge_of(const windows::SharedWindow& w) noexcept { return w ? w->capacity() : 0; }

[[noreturn]] void poisoned_shard() { invalid_data("DiskANN shared window cache state is poisoned"); }

// A shard's lock with its wait measured. Refuses a poisoned shard. An
// assertion failure that escapes while the lock is held (see guarded())
// poisons the shard and wakes its waiters so they see the poison.
struct ShardLock {
    std::unique_lock<std::mutex> lock;
    load::LockWait wait;

    explicit ShardLock(Shard& shard) : lock(shard.mutex, std::try_to_lock) {
        // A lock taken at the first try cost no waiting: the clock is read
        // only when the lock is contended (two clock reads would cost more
        // than an uncontended acquisition, on every window lookup).
        if (lock.owns_lock()) {
            wait = load::LockWait{1, 0};
        } else {
            const auto start = std::chrono::steady_clock::now();
            lock.lock();
            wait = load::LockWait{1, load::elapsed_ns(start)};
        }
        if (shard.poisoned) {
            lock.unlock();
            poisoned_shard();
        }
    }
};

template <class F>
decltype(auto) guarded(Shard& shard, F&& f) {
    try {
        return f();
    } catch (const AssertionFailure&) {
        shard.poisoned = true;
        shard.ready.notify_all();
        throw;
    }
}

// Drops the oldest windows until the shard fits its capacity; the count.
uint64_t evict_to_capacity(Shard& s) {
    uint64_t evicted = 0;
    const uint64_t capacity = s.capacity.load(std::memory_order_relaxed);
    while (s.resident_bytes > capacity && !s.lru.empty()) {
        const windows::SharedWindow gone = s.pop_oldest();
        TD_ASSERT(gone != nullptr, "DiskANN LRU touched offset must hold a window");
        s.resident_bytes = saturating_sub(s.resident_bytes, charge_of(gone));
        ++evicted;
    }
    return evicted;
}

// Wakes every waiter of a shard when it goes out of scope, also on unwinding.
struct WakeAll {
    std::condition_variable& cv;
    ~WakeAll() { cv.notify_all(); }
};

}  // namespace

SharedWindowCache::SharedWindowCache(uint64_t total_capacity, size_t max_shards) {
    shard_count_ = total_capacity < kShardingThreshold ? 1 : std::max<size_t>(1, max_shards);
    shards_ = std::make_unique<Shard[]>(shard_count_);
    bins_.reserve(shard_count_);
    for (size_t i = 0; i < shard_count_; ++i) {
        const uint64_t capacity = total_capacity / shard_count_ + (i < total_capacity % shard_count_ ? 1 : 0);
        shards_[i].capacity.store(capacity, std::memory_order_relaxed);
        bins_.push_back(std::make_shared<RecycleBin>());
        bins_.back()->limit.store(recycled_limit(capacity), std::memory_order_relaxed);
    }
}

SharedWindowCache::~SharedWindowCache() = default;

size_t SharedWindowCache::shard_of(uint64_t offset) const noexcept {
    uint64_t x = offset / 4096 + 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<size_t>(x % shard_count_);
}

SharedWindowLookup SharedWindowCache::lookup_or_reserve(uint64_t offset, uint64_t expected_length) {
    Shard& s = shards_[shard_of(offset)];
    ShardLock guard(s);
    SharedWindowLookup result;
    result.lock_wait = guard.wait;
    guarded(s, [&] {
        if (const windows::SharedWindow* found = s.find(offset)) {
            if ((*found)->size() == expected_length) {
                result.kind = SharedWindowLookup::Kind::Hit;
                result.window = s.touch_held(offset);
                return;
            }
            // Stale: another length than the caller's window.
            s.resident_bytes = saturating_sub(s.resident_bytes, charge_of(s.remove(offset)));
        }
        if (s.pending.contains(offset)) {
            result.kind = SharedWindowLookup::Kind::Wait;
            return;
        }
        s.pending.insert(offset);
        result.kind = SharedWindowLookup::Kind::Reserved;
        result.reservation = WindowReservation(this, offset);
    });
    return result;
}

void SharedWindowCache::prefetch(uint64_t offset) const noexcept {
    const Shard& s = shards_[shard_of(offset)];
    windows::OffsetLru::prefetch_by_layout(
        {s.hint_base.load(std::memory_order_relaxed), s.hint_mask.load(std::memory_order_relaxed)}, offset);
}

WindowPublishResult SharedWindowCache::publish(uint64_t offset, windows::SharedWindow window) {
    TD_ASSERT(window != nullptr, "DiskANN published window must not be null");
    Shard& s = shards_[shard_of(offset)];
    WindowPublishResult result;
    // Declared before the lock: the waiters are woken after it is released,
    // and also when storing the window fails.
    WakeAll wake{s.ready};
    ShardLock guard(s);
    result.lock_wait = guard.wait;
    guarded(s, [&] {
        s.pending.erase(offset);
        const uint64_t charge = charge_of(window);
        if (const windows::SharedWindow replaced = s.store(offset, std::move(window))) {
            s.resident_bytes = saturating_sub(s.resident_bytes, charge_of(replaced));
        }
        s.resident_bytes = saturating_add(s.resident_bytes, charge);
        result.evicted = evict_to_capacity(s);
    });
    return result;
}

load::LockWait SharedWindowCache::cancel(std::span<const uint64_t> offsets) {
    load::LockWait total;
    if (offsets.empty()) return total;
    // Shards in ascending order; a shard no offset maps to is not locked.
    std::array<bool, kMaxShards> touched{};
    std::vector<bool> touched_many;
    const bool many = shard_count_ > kMaxShards;
    if (many) touched_many.assign(shard_count_, false);
    for (uint64_t o : offsets) {
        const size_t i = shard_of(o);
        if (many) touched_many[i] = true;
        else touched[i] = true;
    }
    for (size_t i = 0; i < shard_count_; ++i) {
        if (!(many ? touched_many[i] : touched[i])) continue;
        Shard& s = shards_[i];
        WakeAll wake{s.ready};
        ShardLock guard(s);
        for (uint64_t o : offsets) {
            if (shard_of(o) == i) s.pending.erase(o);
        }
        total.add(guard.wait);
    }
    return total;
}

WindowWaitResult SharedWindowCache::wait_for(uint64_t offset, uint64_t expected_length) {
    Shard& s = shards_[shard_of(offset)];
    ShardLock guard(s);
    WindowWaitResult result;
    result.lock_wait = guard.wait;
    while (s.pending.contains(offset)) {
        s.ready.wait(guard.lock);
        if (s.poisoned) {
            guard.lock.unlock();
            poisoned_shard();
        }
    }
    guarded(s, [&] {
        const windows::SharedWindow* found = s.find(offset);
        if (found != nullptr && (*found)->size() == expected_length) result.window = s.touch_held(offset);
    });
    return result;
}

void SharedWindowCache::set_total_capacity(uint64_t total) {
    for (size_t i = 0; i < shard_count_; ++i) {
        Shard& s = shards_[i];
        const uint64_t capacity = total / shard_count_ + (i < total % shard_count_ ? 1 : 0);
        s.capacity.store(capacity, std::memory_order_relaxed);
        bins_[i]->limit.store(recycled_limit(capacity), std::memory_order_relaxed);
        bins_[i]->trim();
        ShardLock guard(s);
        guarded(s, [&] { (void)evict_to_capacity(s); });
    }
}

windows::SharedWindow SharedWindowCache::share(uint64_t offset, std::vector<uint8_t> buffer) {
    auto* owned = new std::vector<uint8_t>(std::move(buffer));
    // Should the handle's allocation fail, the deleter still takes the buffer.
    return windows::SharedWindow(owned, RecycleOnRelease{bins_[shard_of(offset)]});
}

std::vector<uint8_t> SharedWindowCache::take_recycled(uint64_t offset, uint64_t len) noexcept {
    std::vector<uint8_t> out = bins_[shard_of(offset)]->take(len);
    // Within the capacity: no allocation, and the stale bytes stay as they are.
    out.resize(out.capacity());
    return out;
}

uint64_t SharedWindowCache::recycled_limit(uint64_t shard_capacity) noexcept {
    return std::min(shard_capacity / 16, kMaxRecycledBytesPerShard);
}

uint64_t SharedWindowCache::recycled_bytes() const noexcept {
    uint64_t sum = 0;
    for (const auto& bin : bins_) {
        std::lock_guard<std::mutex> lock(bin->mutex);
        sum += bin->bytes;
    }
    return sum;
}

uint64_t SharedWindowCache::total_capacity() const noexcept {
    uint64_t sum = 0;
    for (size_t i = 0; i < shard_count_; ++i) sum += shards_[i].capacity.load(std::memory_order_relaxed);
    return sum;
}

SharedWindowCache::ShardSnapshot SharedWindowCache::snapshot(size_t shard) const {
    check_index(shard, shard_count_);
    Shard& s = shards_[shard];
    std::lock_guard<std::mutex> lock(s.mutex);
    return ShardSnapshot{s.capacity.load(std::memory_order_relaxed), s.resident_bytes, s.lru.size(), s.pending.size(),
                         s.lru.oldest_to_newest()};
}

void SharedWindowCache::with_shard_lock_for_testing(size_t shard, const std::function<void()>& f) {
    check_index(shard, shard_count_);
    Shard& s = shards_[shard];
    ShardLock guard(s);
    guarded(s, f);
}

// ---- WindowReservation ---------------------------------------------------------------

WindowReservation::WindowReservation(WindowReservation&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), offset_(other.offset_) {}

WindowReservation& WindowReservation::operator=(WindowReservation&& other) noexcept {
    if (this != &other) {
        WindowReservation dropped(std::move(*this));
        cache_ = std::exchange(other.cache_, nullptr);
        offset_ = other.offset_;
    }
    return *this;
}

WindowReservation::~WindowReservation() {
    if (cache_ == nullptr) return;
    try {
        (void)cancel();
    } catch (...) {
        // A poisoned shard: its waiters were woken when it was poisoned and
        // fail on their own; nothing is left to withdraw here.
    }
}

WindowPublishResult WindowReservation::publish(windows::SharedWindow window) {
    TD_ASSERT(cache_ != nullptr, "DiskANN window reservation was already spent");
    SharedWindowCache* cache = std::exchange(cache_, nullptr);
    return cache->publish(offset_, std::move(window));
}

load::LockWait WindowReservation::cancel() {
    if (cache_ == nullptr) return {};
    SharedWindowCache* cache = std::exchange(cache_, nullptr);
    const uint64_t offsets[1] = {offset_};
    return cache->cancel(offsets);
}

uint64_t WindowReservation::release() noexcept {
    cache_ = nullptr;
    return offset_;
}

// ---- Validation cache -------------------------------------------------------------------

CachedValidationError CachedValidationError::from_error(const Error& error) {
    return CachedValidationError{error.kind(), error.message()};
}

Error CachedValidationError::to_error() const { return Error(kind, message); }

AdjacencyValidationClaim::~AdjacencyValidationClaim() {
    if (!published_) cache_->set_state_and_wake(page_, AdjacencyValidationCache::kUnchecked);
}

void AdjacencyValidationClaim::publish(uint8_t outcome) noexcept {
    published_ = true;
    cache_->set_state_and_wake(page_, outcome);
}

AdjacencyValidationCache::AdjacencyValidationCache(uint64_t page_count) : page_count_(page_count) {
    try {
        if (page_count > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
        states_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(page_count));
    } catch (const std::bad_alloc&) {
        invalid_data("DiskANN adjacency validation cache allocation failed");
    }
    for (uint64_t i = 0; i < page_count; ++i) states_[i].store(kUnchecked, std::memory_order_relaxed);
}

uint8_t AdjacencyValidationCache::state(uint64_t page) const noexcept {
    return page < page_count_ ? states_[page].load(std::memory_order_acquire) : kUnchecked;
}

void AdjacencyValidationCache::set_state_and_wake(uint64_t page, uint8_t state) noexcept {
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        states_[page].store(state, std::memory_order_release);
    }
    ready_.notify_all();
}

std::optional<AdjacencyValidationClaim> AdjacencyValidationCache::try_claim(uint64_t page) {
    if (page >= page_count_) invalid_data("DiskANN adjacency page is out of range");
    uint8_t expected = kUnchecked;
    if (!states_[page].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return std::nullopt;
    return AdjacencyValidationClaim(this, page);
}

uint8_t AdjacencyValidationCache::wait_while_claimed(uint64_t page) {
    if (page >= page_count_) invalid_data("DiskANN adjacency page is out of range");
    std::unique_lock<std::mutex> lock(wait_mutex_);
    ready_.wait(lock, [&] { return states_[page].load(std::memory_order_acquire) != kClaimed; });
    return states_[page].load(std::memory_order_acquire);
}

Error AdjacencyValidationCache::recorded_error(uint64_t page) {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    auto it = errors_.find(page);
    TD_ASSERT(it != errors_.end(), "DiskANN invalid adjacency page must have a recorded error");
    return it->second.to_error();
}

void AdjacencyValidationCache::validate_once(uint64_t page, const std::function<void()>& check) {
    if (page >= page_count_) invalid_data("DiskANN adjacency page is out of range");
    for (;;) {
        uint8_t state = states_[page].load(std::memory_order_acquire);
        switch (state) {
            case kValid: return;
            case kInvalid: throw recorded_error(page);
            case kClaimed: (void)wait_while_claimed(page); continue;
            default: break;
        }
        std::optional<AdjacencyValidationClaim> claim = try_claim(page);
        if (!claim) continue;
        try {
            check();
        } catch (const Error& e) {
            {
                std::lock_guard<std::mutex> lock(errors_mutex_);
                errors_.insert_or_assign(page, CachedValidationError::from_error(e));
            }
            claim->publish(kInvalid);
            throw;
        }
        claim->publish(kValid);
        return;
    }
}

void AdjacencyValidationCache::validate_page(uint64_t page, std::span<const uint8_t> bytes,
                                             const format::DiskAnnHeader& header, const format::AdjacencyIndex& index) {
    validate_once(page, [&] { format::validate_adjacency_page_payload(header, index, page, bytes); });
}

}  // namespace tavren::diskann::caches
