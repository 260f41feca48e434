// Read windows of a DiskANN file and the per-session window caches.
//
// A DiskANN search never reads single 4096-byte adjacency pages or single
// raw-vector records: it reads read windows, byte ranges sized by the reader's
// read plan, each fetched as one host range. This module holds
//   - the planners that map logical pages and node records onto windows
//     (pure arithmetic; they read nothing and never fail while planning),
//   - OffsetLru, the recency order over window offsets (of the per-session
//     caches and of each shard of the reader's shared window caches),
//   - the per-session caches of loaded windows and the buffer pool their
//     buffers are recycled through, so steady-state queries allocate nothing.
//
// Thread rules: planners are immutable values. Caches, the pool and the maps
// belong to one search session and are used by one thread at a time; the only
// state shared between sessions is the buffer behind a shared payload, which
// is never modified once shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "options/read_options.hpp"

namespace tavren::diskann::windows {

// Logical page size of the adjacency-page section.
inline constexpr uint64_t kLogicalPageBytes = 4096;
// Working limit of a session's adjacency window cache (8 MiB).
inline constexpr uint64_t kAdjacencyWindowCacheLimit = 8388608;
// Byte limit of a new session's buffer pool (8 MiB).
inline constexpr uint64_t kDefaultWindowBufferLimit = 8388608;

// One byte range of the index file read as one host range. A window is
// identified by its offset alone: no planner makes two windows with one
// offset and different lengths.
struct ReadWindow {
    uint64_t offset = 0;
    uint64_t len = 0;
    friend bool operator==(const ReadWindow&, const ReadWindow&) = default;
};

// Windows of 4096-byte logical pages of one section. window_bytes is never 0
// (the read plan keeps it a multiple of 4096 in [4096, 1 MiB]).
class ReadWindowPlanner {
public:
    ReadWindowPlanner(uint64_t section_offset, uint64_t section_len, uint64_t window_bytes);

    // The window holding logical page `page`; none when the page lies outside
    // the section. Windows start at multiples of window_bytes from the section
    // start; the section's last window is clipped at the section end.
    std::optional<ReadWindow> window_for_logical_page(uint64_t page) const noexcept;

    // The distinct windows of `pages` (any order, repetitions allowed),
    // ascending by offset; pages without a window are skipped. Touching
    // windows stay separate ranges.
    template <class Pages>
    std::vector<ReadWindow> plan_logical_pages(const Pages& pages) const {
        std::vector<ReadWindow> out;
        for (auto page : pages) {
            if (auto w = window_for_logical_page(static_cast<uint64_t>(page))) out.push_back(*w);
        }
        sort_unique(out);
        return out;
    }
    // The same into a caller's array (emptied first), keeping its capacity.
    template <class Pages>
    void plan_logical_pages_into(const Pages& pages, std::vector<ReadWindow>& out) const {
        out.clear();
        for (auto page : pages) {
            if (auto w = window_for_logical_page(static_cast<uint64_t>(page))) out.push_back(*w);
        }
        sort_unique(out);
    }

    // True when the window lies wholly inside the first `prefix_len` bytes of
    // the section (the adjacency preload).
    bool window_in_prefix(const ReadWindow& window, uint64_t prefix_len) const noexcept;

    uint64_t section_offset() const noexcept { return section_offset_; }
    uint64_t section_len() const noexcept { return section_len_; }
    uint64_t window_bytes() const noexcept { return window_bytes_; }

    // Ascending by offset, one entry per offset.
    static void sort_unique(std::vector<ReadWindow>& windows);

private:
    uint64_t section_offset_;
    uint64_t section_len_;
    uint64_t window_bytes_;
};

// Windows of whole fixed-size node records (the raw-vector section).
class VectorWindowPlanner {
public:
    // records_per_window = max(1, plan.window_bytes / record_bytes). Fails
    // with InvalidData "DiskANN raw-vector record size must be greater than
    // zero" for a zero record size.
    static VectorWindowPlanner create(const options::read_options::ReadPlan& plan, uint64_t section_offset,
                                      uint64_t section_len, uint64_t record_bytes);

    // The window of the node's record; none when the record lies outside the
    // section or the arithmetic overflows. A window holds records
    // first .. first + records_per_window - 1 (clipped at the section end) and
    // never splits one.
    // Inline: the rerank planners call it once per candidate.
    std::optional<ReadWindow> window_for_node(uint64_t node) const noexcept {
        const auto at = checked_mul(node, record_bytes_);
        if (!at || *at >= section_len_) return std::nullopt;
        const uint64_t first = node - node % records_per_window_;
        const auto start = checked_mul(first, record_bytes_);
        const auto span_bytes = checked_mul(records_per_window_, record_bytes_);
        if (!start || !span_bytes) return std::nullopt;
        const auto offset = checked_add(section_offset_, *start);
        if (!offset) return std::nullopt;
        return ReadWindow{*offset, std::min(section_len_ - *start, *span_bytes)};
    }

    // Window number `index` (the window of nodes index * records_per_window
    // onward), without window_for_node's checks and division. REQUIRES: some
    // node of this window or of a later one has a window (window_for_node
    // gave one), so that none of the arithmetic overflows.
    ReadWindow window_at_index(uint64_t index) const noexcept {
        const uint64_t span_bytes = records_per_window_ * record_bytes_;
        const uint64_t start = index * span_bytes;
        return ReadWindow{section_offset_ + start, std::min(section_len_ - start, span_bytes)};
    }

    // The distinct windows of the items' nodes, ascending by offset. Items are
    // node ids or records with a `node` field; items without a window are
    // skipped.
    template <class Items>
    std::vector<ReadWindow> plan_nodes(const Items& items) const {
        std::vector<ReadWindow> out;
        plan_nodes_into(items, out);
        return out;
    }
    template <class Items>
    void plan_nodes_into(const Items& items, std::vector<ReadWindow>& out) const {
        out.clear();
        for (const auto& item : items) {
            if (auto w = window_for_node(node_of(item))) out.push_back(*w);
        }
        ReadWindowPlanner::sort_unique(out);
    }

    // The record_bytes-long slice of `bytes` (the loaded contents of `window`)
    // holding the node's record. Only the bytes given bound the record, not
    // window.len. InvalidData: "DiskANN raw-vector offset overflows",
    // "DiskANN raw-vector window starts after its record", "DiskANN raw-vector
    // record range overflows", "DiskANN raw-vector record is truncated".
    std::span<const uint8_t> record(const ReadWindow& window, std::span<const uint8_t> bytes, uint64_t node) const;
    // The same slice, or an empty span where record() would fail.
    std::span<const uint8_t> record_if_present(const ReadWindow& window, std::span<const uint8_t> bytes,
                                               uint64_t node) const noexcept;

    uint64_t section_offset() const noexcept { return section_offset_; }
    uint64_t section_len() const noexcept { return section_len_; }
    uint64_t record_bytes() const noexcept { return record_bytes_; }
    uint64_t records_per_window() const noexcept { return records_per_window_; }

private:
    VectorWindowPlanner(uint64_t section_offset, uint64_t section_len, uint64_t record_bytes,
                        uint64_t records_per_window) noexcept
        : section_offset_(section_offset),
          section_len_(section_len),
          record_bytes_(record_bytes),
          records_per_window_(records_per_window) {}

    template <class T>
    static uint64_t node_of(const T& item) noexcept {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<uint64_t>(item);
        } else {
            return static_cast<uint64_t>(item.node);
        }
    }

    uint64_t section_offset_;
    uint64_t section_len_;
    uint64_t record_bytes_;
    uint64_t records_per_window_;
};

// ---- u64-keyed open-addressing map -----------------------------------------

// A map from u64 keys (window offsets, page numbers) to V, with linear probing
// and backward-shift deletion, so erasing leaves no tombstones. It grows
// (doubling) when 7/10 of its slots would be used and never shrinks, so a
// session that reuses it allocates only while it reaches a new peak.
// Growth that fails throws std::bad_alloc (callers that must report it catch
// it). One thread at a time.
template <class V>
class OffsetMap {
public:
    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    size_t slot_count() const noexcept { return slots_.size(); }

    V* find(uint64_t key) noexcept {
        const size_t i = locate(key);
        return i == kNone ? nullptr : &slots_[i].value;
    }
    const V* find(uint64_t key) const noexcept {
        const size_t i = locate(key);
        return i == kNone ? nullptr : &slots_[i].value;
    }
    bool contains(uint64_t key) const noexcept { return locate(key) != kNone; }
    // Starts loading the key's home slot into the caches (no effect on the map).
    void prefetch(uint64_t key) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(key) & (slots_.size() - 1)]);
    }
    // The slot array's address and index mask (both 0 while empty), for a
    // thread that may not read the map itself to prefetch a key's home slot
    // from a copy published under the map's lock. A copy gone stale only
    // makes the prefetch useless: a prefetch never faults.
    struct Layout {
        uintptr_t base = 0;
        size_t mask = 0;
    };
    Layout layout() const noexcept {
        if (slots_.empty()) return {};
        return Layout{reinterpret_cast<uintptr_t>(slots_.data()), slots_.size() - 1};
    }
    static void prefetch_home(Layout layout, uint64_t key) noexcept {
        if (layout.base == 0) return;
        __builtin_prefetch(reinterpret_cast<const void*>(layout.base + (home(key) & layout.mask) * sizeof(Slot)));
    }

    // Inserts or replaces; returns the value it replaced, if any.
    std::optional<V> insert_or_assign(uint64_t key, V value) {
        reserve_one();
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.used) {
                s.used = true;
                s.key = key;
                s.value = std::move(value);
                ++count_;
                return std::nullopt;
            }
            if (s.key == key) return std::exchange(s.value, std::move(value));
        }
    }
    // Inserts a key that must be absent-or-present; returns true when it was absent.
    bool insert(uint64_t key) requires std::is_default_constructible_v<V> {
        if (contains(key)) return false;
        insert_or_assign(key, V{});
        return true;
    }

    // Removes the key; returns its value, if it was present.
    std::optional<V> erase(uint64_t key) noexcept(std::is_nothrow_move_constructible_v<V>) {
        size_t i = locate(key);
        if (i == kNone) return std::nullopt;
        std::optional<V> out(std::move(slots_[i].value));
        const size_t mask = slots_.size() - 1;
        // Backward shift: pull later entries of the probe run into the hole
        // when the hole lies on their way from their home slot.
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (!slots_[j].used) break;
            const size_t h = home(slots_[j].key) & mask;
            const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (between) continue;
            slots_[i].key = slots_[j].key;
            slots_[i].value = std::move(slots_[j].value);
            i = j;
        }
        slots_[i].used = false;
        slots_[i].value = V{};
        --count_;
        return out;
    }

    // Empties the map in time proportional to the slot count; the slots stay allocated.
    void clear() noexcept {
        if (count_ == 0) return;
        for (Slot& s : slots_) {
            if (s.used) {
                s.used = false;
                s.value = V{};
            }
        }
        count_ = 0;
    }

    // Visits every (key, value) in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.used) f(s.key, s.value);
        }
    }

private:
    static constexpr size_t kNone = ~size_t{0};
    struct Slot {
        uint64_t key = 0;
        bool used = false;
        V value{};
    };

    // SplitMix64 finaliser: offsets are multiples of the page size, so their
    // low bits alone would cluster.
    static uint64_t home(uint64_t x) noexcept {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

    size_t locate(uint64_t key) const noexcept {
        if (count_ == 0) return kNone;
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(key) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.used) return kNone;
            if (s.key == key) return i;
        }
    }

    void reserve_one() {
        if (!slots_.empty() && (count_ + 1) * 10 <= slots_.size() * 7) return;
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }

public:
    // Makes room for `n` keys without further growth (std::bad_alloc on failure).
    void reserve(size_t n) {
        size_t want = slots_.empty() ? 16 : slots_.size();
        while (n * 10 > want * 7) want *= 2;
        if (want != slots_.size()) rehash(want);
    }

private:
    void rehash(size_t want) {
        std::vector<Slot> old(want);
        old.swap(slots_);
        count_ = 0;
        const size_t mask = slots_.size() - 1;
        for (Slot& s : old) {
            if (!s.used) continue;
            size_t i = home(s.key) & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i].used = true;
            slots_[i].key = s.key;
            slots_[i].value = std::move(s.value);
            ++count_;
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// A set of u64 keys (window offsets, page numbers) over OffsetMap.
class OffsetSet {
public:
    // True when the key was not in the set.
    bool insert(uint64_t key) { return map_.insert(key); }
    bool contains(uint64_t key) const noexcept { return map_.contains(key); }
    bool erase(uint64_t key) noexcept { return map_.erase(key).has_value(); }
    void clear() noexcept { map_.clear(); }
    size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    // Makes room for `n` keys without further growth (std::bad_alloc on failure).
    void reserve(size_t n) { map_.reserve(n); }

private:
    struct Unit {};
    OffsetMap<Unit> map_;
};

// ---- recency order ----------------------------------------------------------

// Recency order over u64 offsets: a doubly linked list over slots, with an
// index from offset to slot. A touch finds the slot and relinks it in place;
// the links of all slots lie together in one array of 8-byte pairs, small
// enough to stay in the processor's caches, so the neighbours a relink visits
// are near at hand, and an eviction never skips outdated entries. A removed
// offset's slot is reused by the next new offset, so the arrays grow only to
// the most offsets held at once. A cache keeps its per-offset data in an array
// of its own, by slot.
class OffsetLru {
public:
    static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

    // Makes the offset the newest, inserting it when absent; returns its slot.
    // Growth that fails throws std::bad_alloc and changes nothing.
    uint32_t touch(uint64_t offset);
    // Makes the offset the newest when present; returns whether it was.
    bool touch_if_present(uint64_t offset) noexcept;
    // Unlinks the offset when present.
    void remove(uint64_t offset) noexcept;
    // Removes and returns the least recently touched offset; none when empty.
    std::optional<uint64_t> pop_oldest() noexcept;

    std::optional<uint64_t> oldest() const noexcept {
        if (oldest_ == kNoSlot) return std::nullopt;
        return offsets_[oldest_];
    }
    std::optional<uint64_t> newest() const noexcept {
        if (newest_ == kNoSlot) return std::nullopt;
        return offsets_[newest_];
    }
    size_t size() const noexcept { return index_.size(); }
    bool empty() const noexcept { return index_.empty(); }
    bool contains(uint64_t offset) const noexcept { return index_.contains(offset); }
    // Offsets from oldest to newest (for tests and diagnostics; allocates).
    std::vector<uint64_t> oldest_to_newest() const;
    // Slots made so far, held or free (for tests).
    size_t entry_count() const noexcept { return offsets_.size(); }

    // The slot interface of a cache keeping data beside the order. A slot
    // belongs to its offset from the touch that inserts it until the offset
    // leaves; slot numbers stay below entry_count().
    const uint32_t* slot_of(uint64_t offset) const noexcept { return index_.find(offset); }
    uint32_t oldest_slot() const noexcept { return oldest_; }
    // The next newer slot, kNoSlot after the newest.
    uint32_t newer_slot(uint32_t slot) const noexcept { return links_[slot].newer; }
    uint64_t offset_at(uint32_t slot) const noexcept { return offsets_[slot]; }
    void make_newest(uint32_t slot) noexcept {
        if (slot == newest_) return;
        unlink(slot);
        link_newest(slot);
    }
    // touch() for a cache keeping `values` by slot: the array is grown
    // (doubling) to hold a new slot before the order takes the offset, so a
    // failure changes nothing.
    template <class V>
    uint32_t touch_keeping(std::vector<V>& values, uint64_t offset) {
        if (values.capacity() <= entry_count()) values.reserve(std::max<size_t>(16, 2 * values.capacity()));
        const uint32_t slot = touch(offset);
        if (slot == values.size()) values.emplace_back();
        return slot;
    }
    // Takes the offset's value out of `values` (leaving an empty one in its
    // slot) and drops the offset, which must be held.
    template <class V>
    V take(std::vector<V>& values, uint64_t offset) noexcept {
        return take_slot(values, *slot_of(offset));
    }
    // take() of the oldest offset, which must exist.
    template <class V>
    V take_oldest(std::vector<V>& values) noexcept {
        return take_slot(values, oldest_);
    }
    // Starts loading the offset's index slot into the processor's caches.
    void prefetch(uint64_t offset) const noexcept { index_.prefetch(offset); }
    using IndexLayout = OffsetMap<uint32_t>::Layout;
    // The index's layout, and the prefetch of an offset's home slot by it
    // (see OffsetMap::layout).
    IndexLayout index_layout() const noexcept { return index_.layout(); }
    static void prefetch_by_layout(IndexLayout layout, uint64_t offset) noexcept {
        OffsetMap<uint32_t>::prefetch_home(layout, offset);
    }
    // Starts loading the slot's offset and links.
    void prefetch_slot(uint32_t slot) const noexcept {
        __builtin_prefetch(&offsets_[slot]);
        __builtin_prefetch(&links_[slot]);
    }

private:
    struct Links {
        uint32_t older = kNoSlot;
        uint32_t newer = kNoSlot;
    };
    void link_newest(uint32_t slot) noexcept;
    void unlink(uint32_t slot) noexcept;
    // Unlinks and unindexes the slot and frees it.
    void drop(uint32_t slot) noexcept;
    template <class V>
    V take_slot(std::vector<V>& values, uint32_t slot) noexcept {
        V taken = std::exchange(values[slot], V{});
        drop(slot);
        return taken;
    }

    OffsetMap<uint32_t> index_;      // offset -> slot
    std::vector<uint64_t> offsets_;  // by slot
    std::vector<Links> links_;       // by slot
    std::vector<uint32_t> free_slots_;
    uint32_t oldest_ = kNoSlot;
    uint32_t newest_ = kNoSlot;
};

// ---- payloads, pool and caches ----------------------------------------------

// An immutable window buffer shared between the reader's shared window cache
// and any number of sessions' query caches; freed with its last reference.
using SharedWindow = std::shared_ptr<const std::vector<uint8_t>>;

// Wraps a loaded buffer for sharing without copying its bytes.
SharedWindow share_window_payload(std::vector<uint8_t> buffer);

// The bytes of one loaded window: owned by one query cache alone, or a
// reference to a shared buffer. The charge is the buffer's capacity.
class WindowPayload {
public:
    WindowPayload() = default;
    static WindowPayload owned(std::vector<uint8_t> buffer) noexcept {
        WindowPayload p;
        p.owned_ = std::move(buffer);
        return p;
    }
    static WindowPayload shared(SharedWindow buffer) noexcept {
        WindowPayload p;
        if (buffer) {
            p.shared_bytes_ = std::span<const uint8_t>(*buffer);
            p.shared_charge_ = buffer->capacity();
        }
        p.shared_ = std::move(buffer);
        return p;
    }
    bool is_shared() const noexcept { return shared_ != nullptr; }
    // A shared buffer's bytes and charge are kept beside the reference (the
    // buffer never changes once shared): a cache walking thousands of windows
    // then reads its own entries, not each buffer's separate allocation.
    std::span<const uint8_t> bytes() const noexcept {
        return shared_ ? shared_bytes_ : std::span<const uint8_t>(owned_);
    }
    uint64_t charge() const noexcept { return shared_ ? shared_charge_ : owned_.capacity(); }
    const SharedWindow& shared_buffer() const noexcept { return shared_; }
    // The owned buffer, taken out (empty for a shared payload).
    std::vector<uint8_t> take_owned() noexcept { return std::move(owned_); }

private:
    std::vector<uint8_t> owned_;
    SharedWindow shared_;
    std::span<const uint8_t> shared_bytes_;
    uint64_t shared_charge_ = 0;
};

// Empty buffers kept for reuse, within a byte limit on their capacities.
class WindowBufferPool {
public:
    explicit WindowBufferPool(uint64_t limit_bytes = kDefaultWindowBufferLimit) noexcept : limit_bytes_(limit_bytes) {}

    // A buffer of exactly `len` zero bytes. Best fit: the last pooled buffer
    // when its capacity is exactly `len`, else the smallest capacity >= len
    // (the earliest of equals), else the largest (the latest of equals),
    // grown. InvalidInput "DiskANN query window buffer allocation failed" when
    // growing fails (the chosen buffer is offered back).
    std::vector<uint8_t> take(uint64_t len);
    // Like take, chosen and grown the same way, for a buffer that a read
    // overwrites whole: bytes a pooled buffer already held are left as they
    // are rather than zeroed (only bytes beyond its previous size are zero).
    std::vector<uint8_t> take_for_read(uint64_t len);
    // Offers a buffer back: kept (contents and capacity intact, so that
    // take_for_read need not clear it again) when the pooled capacities stay
    // within the limit, else freed.
    void recycle(std::vector<uint8_t> buffer) noexcept;
    // Stores the limit and frees the most recently pooled buffers until the
    // pooled capacities fit it.
    void set_limit(uint64_t limit_bytes) noexcept;

    uint64_t pooled_bytes() const noexcept { return pooled_bytes_; }
    uint64_t limit_bytes() const noexcept { return limit_bytes_; }
    size_t buffer_count() const noexcept { return buffers_.size(); }
    // Capacities of the pooled buffers in pool order (for tests).
    std::vector<uint64_t> capacities() const;

private:
    // The best-fit buffer of at least `len` bytes of capacity, its contents
    // and size as pooled.
    std::vector<uint8_t> take_capacity(uint64_t len);

    std::vector<std::vector<uint8_t>> buffers_;
    uint64_t pooled_bytes_ = 0;
    uint64_t limit_bytes_;
};

// A session's cache of loaded windows keyed by offset, with a recency order
// (an OffsetLru, the payloads in an array by its slots) and a charge (the
// payloads' capacities, saturating).
class WindowCache {
public:
    // Inserts or replaces the payload at `offset` and makes it the newest. A
    // replaced payload is dropped (an owned buffer freed, not pooled).
    void insert(uint64_t offset, WindowPayload payload);
    bool contains_key(const ReadWindow& window) const noexcept { return lru_.contains(window.offset); }
    bool contains_offset(uint64_t offset) const noexcept { return lru_.contains(offset); }
    // Evicts oldest windows until charged_bytes <= limit; owned buffers go to
    // the pool. Returns the number evicted.
    uint64_t trim(WindowBufferPool& pool, uint64_t limit);
    // Evicts oldest windows like trim, but never one of the `pinned` newest
    // windows: the cache may stay above the limit.
    uint64_t trim_keeping_newest(WindowBufferPool& pool, uint64_t limit, size_t pinned);
    // Empties the cache into the pool; returns the number of windows it held.
    uint64_t recycle(WindowBufferPool& pool);
    // Makes the offset the newest when cached.
    void touch(uint64_t offset) noexcept { lru_.touch_if_present(offset); }
    // Makes every cached window of `windows` (repetitions allowed) the newest
    // and returns how many distinct cached windows that was: afterwards they
    // are exactly the newest entries of the recency order.
    size_t touch_distinct(std::span<const ReadWindow> windows);

    uint64_t charged_bytes() const noexcept { return charged_bytes_; }
    size_t len() const noexcept { return lru_.size(); }
    bool empty() const noexcept { return lru_.empty(); }
    // Cached offsets from the least to the most recently used (for tests and
    // diagnostics; allocates).
    std::vector<uint64_t> oldest_to_newest() const { return lru_.oldest_to_newest(); }

protected:
    const WindowPayload* find(uint64_t offset) const noexcept {
        const uint32_t* slot = lru_.slot_of(offset);
        return slot == nullptr ? nullptr : &entries_[*slot].payload;
    }
    // find() for many offsets, with the prefetches VectorWindowCache::locate_payloads describes.
    void find_many(std::span<const ReadWindow> windows, std::span<const WindowPayload*> out) const noexcept;

private:
    struct Entry {
        WindowPayload payload;
        uint64_t stamp = 0;  // the touch_distinct call that last counted it
    };
    void release(WindowPayload&& payload, WindowBufferPool& pool) noexcept;
    // Takes the oldest window out of the cache; its payload is returned. The
    // cache must not be empty.
    WindowPayload remove_oldest() noexcept;

    OffsetLru lru_;
    std::vector<Entry> entries_;  // by the order's slots; free slots hold empty payloads
    uint64_t charged_bytes_ = 0;
    uint64_t stamp_ = 0;
};

// Windows of adjacency pages held by one search session.
class AdjacencyWindowCache : public WindowCache {
public:
    // The cached payload; the recency order is unchanged.
    const WindowPayload* get(uint64_t offset) const noexcept { return find(offset); }
};

// Windows of raw-vector records held by one search session.
class VectorWindowCache : public WindowCache {
public:
    // The cached window's bytes; the recency order is unchanged.
    std::optional<std::span<const uint8_t>> get(const ReadWindow& window) const noexcept {
        const WindowPayload* p = find(window.offset);
        if (p == nullptr) return std::nullopt;
        return p->bytes();
    }
    // The cached window's payload (its bytes and charge), or null; the
    // recency order is unchanged.
    const WindowPayload* payload(const ReadWindow& window) const noexcept { return find(window.offset); }
    // payload() of every window into out[i] (out as long as windows). The
    // entries are only located here and requested from memory, the index
    // slots of windows further on too: a caller that then reads them finds
    // them arriving rather than waits on each in turn.
    void locate_payloads(std::span<const ReadWindow> windows, std::span<const WindowPayload*> out) const noexcept;
    // Makes each given window the newest, in order (the last ends newest).
    void touch_windows(std::span<const ReadWindow> windows);
};

// Before a round's adjacency windows are loaded: the needed windows (one per
// node, repetitions allowed) that are cached become the newest, then the cache
// is trimmed to 8 MiB minus the incoming bytes (0 when more than 8 MiB come
// in). A cached needed window is never evicted here: the caller relies on it
// being local after the load, so the cache may stay above the limit for the
// call. Returns the number of windows evicted.
uint64_t prepare_adjacency_window_cache(std::span<const ReadWindow> needed, uint64_t incoming_bytes,
                                        AdjacencyWindowCache& cache, WindowBufferPool& pool);

struct VectorCachePreparation {
    bool keep = false;     // true: trimmed, the windows may stay cached after the rerank
    uint64_t removed = 0;  // windows evicted or emptied out
};

// Before a rerank's windows are loaded: when all its windows (cached or not)
// together exceed `limit` (or their sum overflows) the cache is emptied
// ({false, windows held}); otherwise it is trimmed to `limit` ({true, evicted}).
VectorCachePreparation prepare_vector_window_cache(std::span<const ReadWindow> windows, VectorWindowCache& cache,
                                                   WindowBufferPool& pool, uint64_t limit);

}  // namespace tavren::diskann::windows
