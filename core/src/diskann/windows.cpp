/*
 * Maps section pages and raw-vector records onto read windows, keeps loaded window bytes in
 * byte-charged recency caches, and reuses window buffers through a bounded pool. ReadWindowPlanner
 * aligns a logical page down to a window boundary inside its section, and VectorWindowPlanner cuts
 * a node's fixed-size record out of a window's bytes. OffsetLru keeps an offset-to-slot index plus
 * a doubly linked recency list over reusable slots. WindowCache holds payloads in recency order,
 * evicts oldest first until its charged bytes fit a limit, and hands owned buffers back to
 * WindowBufferPool. The prepare functions run before a load: they size the limit for the incoming
 * windows and pin the windows the call still needs.
 */
#include "diskann/windows.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace tavren::diskann::windows {

// ---- planners ------------------------------------------------------------------

ReadWindowPlanner::ReadWindowPlanner(uint64_t section_offset, uint64_t section_len, uint64_t window_bytes)
    : section_offset_(section_offset), section_len_(section_len), window_bytes_(window_bytes) {
    TD_ASSERT(window_bytes > 0, "DiskANN read window size must be positive");
}

// Finds the window that holds a page, aligned down to a multiple of window_bytes_ from the section
// start. With window_bytes_ 8192, page 3 gives p = 12288 and start = 8192, so the window is
// {section_offset_ + 8192, min(section_len_ - 8192, 8192)}. The last window is cut short at the
// section end.
std::optional<ReadWindow> ReadWindowPlanner::window_for_logical_page(uint64_t page) const noexcept {
    // page * 4096 must fit in 64 bits.
    if (page >= (uint64_t{1} << 52)) return std::nullopt;
    const uint64_t p = page * kLogicalPageBytes;
    // Rejecting pages at or past the section end keeps start below section_len_, so the length
    // subtraction below cannot wrap.
    if (p >= section_len_) return std::nullopt;
    const uint64_t start = p - p % window_bytes_;
    const auto offset = checked_add(section_offset_, start);
    if (!offset) return std::nullopt;
    return ReadWindow{*offset, std::min(section_len_ - start, window_bytes_)};
}

// True only when the whole window lies in the first prefix_len bytes of the section, as the
// preload does in local_window_bytes; a window before the section or one whose end overflows is
// refused.
bool ReadWindowPlanner::window_in_prefix(const ReadWindow& window, uint64_t prefix_len) const noexcept {
    if (window.offset < section_offset_) return false;
    const auto end = checked_add(window.offset - section_offset_, window.len);
    return end && *end <= prefix_len;
}

// Sorts by offset, then compacts in place, with `out` marking the end of the kept prefix. For
// example, {8192, 0, 8192} becomes {0, 8192}.
void ReadWindowPlanner::sort_unique(std::vector<ReadWindow>& windows) {
    std::sort(windows.begin(), windows.end(),
              [](const ReadWindow& a, const ReadWindow& b) { return a.offset < b.offset; });
    // A planner gives one length per offset; keep the last seen all the same.
    auto out = windows.begin();
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (out != windows.begin() && std::prev(out)->offset == it->offset) {
            std::prev(out)->len = it->len;
        } else {
            *out++ = *it;
        }
    }
    windows.erase(out, windows.end());
}

VectorWindowPlanner VectorWindowPlanner::create(const options::read_options::ReadPlan& plan, uint64_t section_offset,
                                                uint64_t section_len, uint64_t record_bytes) {
    if (record_bytes == 0) invalid_data("DiskANN raw-vector record size must be greater than zero");
    // Whole records per window, at least one, so a record larger than the window still gets a
    // window of its own. A window of 8192 bytes with 3000-byte records gives 2; with 10000-byte
    // records it gives 1.
    const uint64_t per_window = std::max<uint64_t>(1, plan.window_bytes / record_bytes);
    return VectorWindowPlanner(section_offset, section_len, record_bytes, per_window);
}

namespace {

// What record() found: the record's slice, or the first check it failed.
enum class RecordFault : uint8_t { None, OffsetOverflows, WindowAfterRecord, RangeOverflows, Truncated };

// Runs the checks in a fixed order and reports the first one that fails. The record starts at node
// * record_bytes + section_offset, must not start before the window, and must end within the bytes
// held.
std::pair<std::span<const uint8_t>, RecordFault> find_record(uint64_t section_offset, uint64_t record_bytes,
                                                             const ReadWindow& window, std::span<const uint8_t> bytes,
                                                             uint64_t node) noexcept {
    const auto rel = checked_mul(node, record_bytes);
    const auto start = rel ? checked_add(*rel, section_offset) : std::nullopt;
    if (!start) return {{}, RecordFault::OffsetOverflows};
    if (*start < window.offset) return {{}, RecordFault::WindowAfterRecord};
    const auto end_abs = checked_add(*start, record_bytes);
    if (!end_abs) return {{}, RecordFault::RangeOverflows};
    // The check above keeps *start at or after window.offset, so the relative end cannot wrap.
    if (bytes.size() < *end_abs - window.offset) return {{}, RecordFault::Truncated};
    return {bytes.subspan(*start - window.offset, record_bytes), RecordFault::None};
}

}  // namespace

// Throws for the first failed check, while record_if_present returns an empty span instead, which
// suits prefetch hints that must not throw.
std::span<const uint8_t> VectorWindowPlanner::record(const ReadWindow& window, std::span<const uint8_t> bytes,
                                                     uint64_t node) const {
    const auto [slice, fault] = find_record(section_offset_, record_bytes_, window, bytes, node);
    switch (fault) {
        case RecordFault::None: break;
        case RecordFault::OffsetOverflows: invalid_data("DiskANN raw-vector offset overflows");
        case RecordFault::WindowAfterRecord: invalid_data("DiskANN raw-vector window starts after its record");
        case RecordFault::RangeOverflows: invalid_data("DiskANN raw-vector record range overflows");
        case RecordFault::Truncated: invalid_data("DiskANN raw-vector record is truncated");
    }
    return slice;
}

std::span<const uint8_t> VectorWindowPlanner::record_if_present(const ReadWindow& window,
                                                                std::span<const uint8_t> bytes,
                                                                uint64_t node) const noexcept {
    return find_record(section_offset_, record_bytes_, window, bytes, node).first;
}

// ---- sets and recency order ----------------------------------------------------

uint32_t OffsetLru::touch(uint64_t offset) {
    // A known offset keeps its slot and only moves to the newest end.
    if (const uint32_t* held = index_.find(offset)) {
        make_newest(*held);
        return *held;
    }
    // Everything that can fail comes first. The free list can take every
    // slot, so a removal never allocates.
    uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        // The index insert comes before the pop, so a throwing insert leaves the free list as it
        // was.
        index_.insert_or_assign(offset, slot);
        free_slots_.pop_back();
    } else {
        // Slot numbers must stay below kNoSlot, which marks the list ends.
        if (offsets_.size() >= kNoSlot) throw std::bad_alloc();
        if (offsets_.size() == offsets_.capacity()) {
            // Doubling: a cache filling up must not copy its arrays on every
            // new offset.
            const size_t grown = std::max<size_t>(16, 2 * offsets_.capacity());
            // free_slots_ grows with the other arrays, so it can always hold every slot and drop
            // never allocates.
            free_slots_.reserve(grown);
            offsets_.reserve(grown);
            links_.reserve(grown);
        }
        // A new slot is the next index of offsets_ and links_, which grow together, one entry per
        // slot.
        slot = static_cast<uint32_t>(offsets_.size());
        index_.insert_or_assign(offset, slot);
        offsets_.push_back(0);
        links_.emplace_back();
    }
    offsets_[slot] = offset;
    link_newest(slot);
    return slot;
}

bool OffsetLru::touch_if_present(uint64_t offset) noexcept {
    const uint32_t* slot = index_.find(offset);
    if (slot == nullptr) return false;
    make_newest(*slot);
    return true;
}

void OffsetLru::remove(uint64_t offset) noexcept {
    if (const uint32_t* slot = index_.find(offset)) drop(*slot);
}

std::optional<uint64_t> OffsetLru::pop_oldest() noexcept {
    // An empty list has oldest_ at kNoSlot.
    if (oldest_ == kNoSlot) return std::nullopt;
    const uint64_t offset = offsets_[oldest_];
    drop(oldest_);
    return offset;
}

// The slot's older link is the previous newest; when the list was empty, the slot becomes the
// oldest as well.
void OffsetLru::link_newest(uint32_t slot) noexcept {
    links_[slot] = Links{newest_, kNoSlot};
    if (newest_ != kNoSlot) {
        links_[newest_].newer = slot;
    } else {
        oldest_ = slot;
    }
    newest_ = slot;
}

// Patches the neighbours, or the list ends when the slot has none. The slot's own links are left
// as they are, because link_newest overwrites them.
void OffsetLru::unlink(uint32_t slot) noexcept {
    const Links l = links_[slot];
    if (l.older != kNoSlot) {
        links_[l.older].newer = l.newer;
    } else {
        oldest_ = l.newer;
    }
    if (l.newer != kNoSlot) {
        links_[l.newer].older = l.older;
    } else {
        newest_ = l.older;
    }
}

// The offsets_ entry stays stale until touch reuses the slot and overwrites it.
void OffsetLru::drop(uint32_t slot) noexcept {
    unlink(slot);
    index_.erase(offsets_[slot]);
    free_slots_.push_back(slot);  // within the capacity reserved when the slot was made
}

std::vector<uint64_t> OffsetLru::oldest_to_newest() const {
    std::vector<uint64_t> out;
    out.reserve(index_.size());
    for (uint32_t slot = oldest_; slot != kNoSlot; slot = links_[slot].newer) out.push_back(offsets_[slot]);
    return out;
}

// ---- payloads and pool -----------------------------------------------------------

SharedWindow share_window_payload(std::vector<uint8_t> buffer) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(buffer));
}

// Prefers the last buffer when its capacity matches exactly. Otherwise it takes the smallest
// buffer that fits, or failing that the largest one to grow. With capacities {4096, 16384, 8192}
// and len 6000, it picks 8192; with len 20000 nothing fits, so 16384 is taken and then
// reallocated.
std::vector<uint8_t> WindowBufferPool::take_capacity(uint64_t len) {
    std::vector<uint8_t> buffer;
    if (!buffers_.empty()) {
        size_t chosen = buffers_.size() - 1;
        if (buffers_[chosen].capacity() != len) {
            std::optional<size_t> best_fit;
            size_t largest = 0;
            for (size_t i = 0; i < buffers_.size(); ++i) {
                const uint64_t cap = buffers_[i].capacity();
                if (cap >= len && (!best_fit || cap < buffers_[*best_fit].capacity())) best_fit = i;
                if (cap >= buffers_[largest].capacity()) largest = i;
            }
            chosen = best_fit ? *best_fit : largest;
        }
        buffer = std::move(buffers_[chosen]);
        // Swap-removal: the last buffer fills the hole so the pop is O(1).
        if (chosen + 1 != buffers_.size()) buffers_[chosen] = std::move(buffers_.back());
        buffers_.pop_back();
        pooled_bytes_ = saturating_sub(pooled_bytes_, buffer.capacity());
    }
    // If the reserve fails, the buffer goes back to the pool before the error is raised, so its
    // memory is not lost to the pool.
    if (buffer.capacity() < len) {
        try {
            if (len > buffer.max_size()) throw std::bad_alloc();
            buffer.clear();  // growing copies nothing
            buffer.reserve(static_cast<size_t>(len));
        } catch (const std::bad_alloc&) {
            recycle(std::move(buffer));
            invalid_input("DiskANN query window buffer allocation failed");
        } catch (const std::length_error&) {
            recycle(std::move(buffer));
            invalid_input("DiskANN query window buffer allocation failed");
        }
    }
    return buffer;
}

std::vector<uint8_t> WindowBufferPool::take(uint64_t len) {
    std::vector<uint8_t> buffer = take_capacity(len);
    // Clearing first makes resize zero every byte of the returned buffer.
    buffer.clear();
    buffer.resize(static_cast<size_t>(len));
    return buffer;
}

// Unlike take, the old contents up to len are left in place, so this suits buffers a read
// overwrites.
std::vector<uint8_t> WindowBufferPool::take_for_read(uint64_t len) {
    std::vector<uint8_t> buffer = take_capacity(len);
    // Shrinking writes nothing; within the capacity, growing zeroes only the
    // bytes past the old size.
    buffer.resize(static_cast<size_t>(len));
    return buffer;
}

// The buffer is dropped when it has no capacity, when the sum overflows, or when it would push the
// pool past limit_bytes_. pooled_bytes_ changes only after the push succeeds.
void WindowBufferPool::recycle(std::vector<uint8_t> buffer) noexcept {
    const auto total = checked_add(pooled_bytes_, buffer.capacity());
    if (!total || *total > limit_bytes_ || buffer.capacity() == 0) return;
    try {
        buffers_.push_back(std::move(buffer));
    } catch (...) {
        return;  // could not grow the list: the buffer is freed instead
    }
    pooled_bytes_ = *total;
}

void WindowBufferPool::set_limit(uint64_t limit_bytes) noexcept {
    limit_bytes_ = limit_bytes;
    // Drops buffers from the back until the total fits; a count left over with no buffers is reset
    // to 0.
    while (pooled_bytes_ > limit_bytes_) {
        if (buffers_.empty()) {
            pooled_bytes_ = 0;
            break;
        }
        pooled_bytes_ = saturating_sub(pooled_bytes_, buffers_.back().capacity());
        buffers_.pop_back();
    }
}

std::vector<uint64_t> WindowBufferPool::capacities() const {
    std::vector<uint64_t> out;
    for (const auto& b : buffers_) out.push_back(b.capacity());
    return out;
}

// ---- caches ------------------------------------------------------------------------

void WindowCache::release(WindowPayload&& payload, WindowBufferPool& pool) noexcept {
    if (!payload.is_shared()) pool.recycle(payload.take_owned());
    // A shared reference is released when `payload` goes out of scope.
}

// Charged bytes are not adjusted here: trim subtracts each payload's charge, and recycle zeroes
// the total.
WindowPayload WindowCache::remove_oldest() noexcept {
    TD_ASSERT(!lru_.empty(), "DiskANN window cache must hold a window to remove");
    return lru_.take_oldest(entries_).payload;
}

void WindowCache::insert(uint64_t offset, WindowPayload payload) {
    const uint64_t charge = payload.charge();
    // Replacing an offset swaps the charge of the old payload for the new one, resets the stamp
    // and makes the slot newest.
    if (const uint32_t* held = lru_.slot_of(offset)) {
        const uint32_t slot = *held;
        charged_bytes_ = saturating_sub(charged_bytes_, entries_[slot].payload.charge());
        entries_[slot] = Entry{std::move(payload), 0};
        charged_bytes_ = saturating_add(charged_bytes_, charge);
        lru_.make_newest(slot);
        return;
    }
    entries_[lru_.touch_keeping(entries_, offset)] = Entry{std::move(payload), 0};
    charged_bytes_ = saturating_add(charged_bytes_, charge);
}

uint64_t WindowCache::trim(WindowBufferPool& pool, uint64_t limit) { return trim_keeping_newest(pool, limit, 0); }

// Evicts oldest first while over the limit and while more than `pinned` entries remain. The pinned
// newest entries stay even when the cache is still over the limit. Returns the number evicted.
uint64_t WindowCache::trim_keeping_newest(WindowBufferPool& pool, uint64_t limit, size_t pinned) {
    if (limit >= charged_bytes_) return 0;
    // An eviction reads the window's entry, its index slot and its shared
    // buffer's count, each likely a cache miss. The walk from the oldest asks
    // for the entries eight places ahead, and for their index slots and
    // buffers four places ahead, so the misses of several evictions overlap.
    constexpr int kEntriesAhead = 8;
    constexpr int kTargetsAhead = 4;
    const auto prefetch_entry = [&](uint32_t slot) {
        __builtin_prefetch(&entries_[slot]);
        lru_.prefetch_slot(slot);
    };
    const auto prefetch_targets = [&](uint32_t slot) {
        lru_.prefetch(lru_.offset_at(slot));
        const WindowPayload& p = entries_[slot].payload;
        if (p.is_shared()) __builtin_prefetch(p.shared_buffer().get());
    };
    // Both cursors start at the oldest entry. far is advanced eight entries and near four, and
    // each eviction moves both on by one, so they stay that far ahead of the entry being removed.
    uint32_t far = lru_.oldest_slot();
    uint32_t near = far;
    for (int i = 0; i < kEntriesAhead && far != OffsetLru::kNoSlot; ++i, far = lru_.newer_slot(far))
        prefetch_entry(far);
    for (int i = 0; i < kTargetsAhead && near != OffsetLru::kNoSlot; ++i, near = lru_.newer_slot(near)) {
        prefetch_targets(near);
    }
    uint64_t evicted = 0;
    while (limit < charged_bytes_ && lru_.size() > pinned) {
        if (far != OffsetLru::kNoSlot) {
            prefetch_entry(far);
            far = lru_.newer_slot(far);
        }
        if (near != OffsetLru::kNoSlot) {
            prefetch_targets(near);
            near = lru_.newer_slot(near);
        }
        WindowPayload payload = remove_oldest();
        evicted = saturating_add(evicted, 1);
        charged_bytes_ = saturating_sub(charged_bytes_, payload.charge());
        release(std::move(payload), pool);
    }
    return evicted;
}

// Empties the whole cache, giving owned buffers to the pool, and returns how many windows were
// held.
uint64_t WindowCache::recycle(WindowBufferPool& pool) {
    uint64_t held = 0;
    while (!lru_.empty()) {
        release(remove_oldest(), pool);
        ++held;
    }
    charged_bytes_ = 0;
    return held;
}

// A fresh stamp per call lets duplicate windows count once. The distinct cached windows end up as
// the newest entries, in request order, and the count is what prepare_adjacency_window_cache
// passes as `pinned`.
size_t WindowCache::touch_distinct(std::span<const ReadWindow> windows) {
    ++stamp_;
    size_t distinct = 0;
    for (const ReadWindow& w : windows) {
        const uint32_t* slot = lru_.slot_of(w.offset);
        if (slot == nullptr) continue;
        Entry& e = entries_[*slot];
        if (e.stamp == stamp_) continue;
        e.stamp = stamp_;
        lru_.make_newest(*slot);
        ++distinct;
    }
    return distinct;
}

// out needs at least windows.size() entries and gets null for each window not cached. Index
// lookups are prefetched sixteen windows ahead.
void WindowCache::find_many(std::span<const ReadWindow> windows, std::span<const WindowPayload*> out) const noexcept {
    constexpr size_t kIndexAhead = 16;
    const size_t n = windows.size();
    for (size_t i = 0; i < std::min(n, kIndexAhead); ++i) lru_.prefetch(windows[i].offset);
    for (size_t i = 0; i < n; ++i) {
        if (i + kIndexAhead < n) lru_.prefetch(windows[i + kIndexAhead].offset);
        const uint32_t* slot = lru_.slot_of(windows[i].offset);
        if (slot == nullptr) {
            out[i] = nullptr;
            continue;
        }
        const Entry& e = entries_[*slot];
        __builtin_prefetch(&e);
        out[i] = &e.payload;
    }
}

void VectorWindowCache::locate_payloads(std::span<const ReadWindow> windows,
                                        std::span<const WindowPayload*> out) const noexcept {
    find_many(windows, out);
}

void VectorWindowCache::touch_windows(std::span<const ReadWindow> windows) {
    for (const ReadWindow& w : windows) touch(w.offset);
}

uint64_t prepare_adjacency_window_cache(std::span<const ReadWindow> needed, uint64_t incoming_bytes,
                                        AdjacencyWindowCache& cache, WindowBufferPool& pool) {
    // Leaves room so that the cached bytes plus the incoming bytes stay within
    // kAdjacencyWindowCacheLimit. When the incoming bytes alone exceed it, the limit is 0 and
    // everything but the pinned windows is evicted.
    const uint64_t limit =
        incoming_bytes <= kAdjacencyWindowCacheLimit ? kAdjacencyWindowCacheLimit - incoming_bytes : 0;
    // The needed windows that are cached become the newest and are pinned:
    // the trim stops before them, so every node of the call finds its window
    // local once the load returns, even if the cache overshoots the limit.
    size_t pinned = 0;
    if (!needed.empty() && !cache.empty()) pinned = cache.touch_distinct(needed);
    return cache.trim_keeping_newest(pool, limit, pinned);
}

// Counts every requested window, cached or not. If the total overflows or exceeds the limit, the
// whole cache is recycled and keep is false, so rerank recycles again after scoring instead of
// keeping the windows. Otherwise the cache is trimmed to the limit and keep is true.
VectorCachePreparation prepare_vector_window_cache(std::span<const ReadWindow> windows, VectorWindowCache& cache,
                                                   WindowBufferPool& pool, uint64_t limit) {
    uint64_t total = 0;
    bool overflow = false;
    for (const ReadWindow& w : windows) {
        const auto sum = checked_add(total, w.len);
        if (!sum) {
            overflow = true;
            break;
        }
        total = *sum;
    }
    if (overflow || total > limit) return {false, cache.recycle(pool)};
    return {true, cache.trim(pool, limit)};
}

}  // namespace tavren::diskann::windows
