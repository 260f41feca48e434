/*
 * Plans, parses and caches fixed-size read windows over a DiskANN file section. ReadWindowPlanner
 * maps logical pages to window-aligned byte ranges clipped to the section, and VectorWindowPlanner
 * finds a node's fixed-size record inside a window that has already been read. WindowBufferPool
 * reuses buffer capacity under a byte limit. WindowCache holds window payloads in a slot-based
 * recency list and charges each one's size; it evicts the oldest first and returns owned buffers
 * to the pool. OffsetLru keeps its own recency order of offsets and drops stale entries lazily.
 */
#include "diskann_windows.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace tavren::diskann_windows {

// ---- planners ------------------------------------------------------------------

ReadWindowPlanner::ReadWindowPlanner(uint64_t section_offset, uint64_t section_len, uint64_t window_bytes)
    : section_offset_(section_offset), section_len_(section_len), window_bytes_(window_bytes) {
    TD_ASSERT(window_bytes > 0, "DiskANN read window size must be positive");
}

// Finds the window holding a logical page, aligned down to a multiple of window_bytes_ from the
// section start and clipped to the section's end. Returns nullopt past the section or on overflow.
// Example: with a window of 65536, a section_len of 100000 and page 20, p is 81920, start is 65536
// and the length is min(34464, 65536) = 34464.
std::optional<ReadWindow> ReadWindowPlanner::window_for_logical_page(uint64_t page) const noexcept {
    // page * 4096 must fit in 64 bits.
    if (page >= (uint64_t{1} << 52)) return std::nullopt;
    const uint64_t p = page * kLogicalPageBytes;
    if (p >= section_len_) return std::nullopt;
    const uint64_t start = p - p % window_bytes_;
    const auto offset = checked_add(section_offset_, start);
    if (!offset) return std::nullopt;
    return ReadWindow{*offset, std::min(section_len_ - start, window_bytes_)};
}

// True only when the whole window lies within the first prefix_len bytes of the section. A window
// that starts before the section, or whose end overflows, is never in the prefix.
bool ReadWindowPlanner::window_in_prefix(const ReadWindow& window, uint64_t prefix_len) const noexcept {
    if (window.offset < section_offset_) return false;
    const auto end = checked_add(window.offset - section_offset_, window.len);
    return end && *end <= prefix_len;
}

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

// per_window is how many whole records fit in one plan window, but never less than one. Example:
// 65536-byte windows with 516-byte records give 127; 100000-byte records give 1.
VectorWindowPlanner VectorWindowPlanner::create(const read_options::ReadPlan& plan, uint64_t section_offset,
                                                uint64_t section_len, uint64_t record_bytes) {
    if (record_bytes == 0) invalid_data("DiskANN raw-vector record size must be greater than zero");
    const uint64_t per_window = std::max<uint64_t>(1, plan.window_bytes / record_bytes);
    return VectorWindowPlanner(section_offset, section_len, record_bytes, per_window);
}


namespace {

// What record() found: the record's slice, or the first check it failed.
enum class RecordFault : uint8_t { None, OffsetOverflows, WindowAfterRecord, RangeOverflows, Truncated };

// Computes the node's absolute range, starting at section_offset + node * record_bytes, and checks
// it in order: start overflow, a window beginning past it, end overflow, and bytes too short to
// reach its end. Example: with section_offset 4096 and 512-byte records, node 10 starts at 9216; a
// window at 8192 yields bytes [1024, 1536) and needs at least 1536 bytes read.
std::pair<std::span<const uint8_t>, RecordFault> find_record(uint64_t section_offset, uint64_t record_bytes,
                                                                    const ReadWindow& window,
                                                                    std::span<const uint8_t> bytes,
                                                                    uint64_t node) noexcept {
    const auto rel = checked_mul(node, record_bytes);
    const auto start = rel ? checked_add(*rel, section_offset) : std::nullopt;
    if (!start) return {{}, RecordFault::OffsetOverflows};
    if (*start < window.offset) return {{}, RecordFault::WindowAfterRecord};
    const auto end_abs = checked_add(*start, record_bytes);
    if (!end_abs) return {{}, RecordFault::RangeOverflows};
    if (bytes.size() < *end_abs - window.offset) return {{}, RecordFault::Truncated};
    return {bytes.subspan(*start - window.offset, record_bytes), RecordFault::None};
}

}  // namespace

std::span<const uint8_t> VectorWindowPlanner::record(const ReadWindow& window, std::span<const uint8_t> bytes,
                                                     uint64_t node) const {
    // Same lookup as record_if_present, but each fault goes through invalid_data with a message
    // naming the check that failed.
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

// Absence and every fault alike give an empty span, so the caller cannot tell why, and nothing is
// thrown.
std::span<const uint8_t> VectorWindowPlanner::record_if_present(const ReadWindow& window,
                                                                std::span<const uint8_t> bytes,
                                                                uint64_t node) const noexcept {
    return find_record(section_offset_, record_bytes_, window, bytes, node).first;
}

// ---- sets and recency order ----------------------------------------------------

void OffsetLru::append(uint64_t offset, uint64_t* stamp) {
    // Each offset has exactly one current entry, so the list's other entries
    // are counted without looking at them. A full list is swept rather than
    // grown while at least half of it is spent: the list then grows only
    // with the number of offsets, and a cache that keeps touching the same
    // windows stops allocating.
    if (order_.size() == order_.capacity()) {
        // Entries beyond one per live offset are stale. Example: with size and capacity both 8 and
        // 3 live offsets, 5 are spent, and 10 >= 8 triggers compact() instead of a reallocation.
        const size_t spent = order_.size() - stamps_.size();
        if (spent > 0 && 2 * spent >= order_.size()) compact();
    }
    // The clock advances only after push_back succeeds, so a failed allocation leaves both clock
    // and list as they were.
    order_.push_back(Entry{offset, clock_ + 1});
    ++clock_;
    // touch_if_present passes the map's existing stamp, so the offset is restamped without a
    // second lookup. The entry it had before becomes stale.
    if (stamp != nullptr) {
        *stamp = clock_;
    } else {
        try {
            stamps_.insert_or_assign(offset, clock_);
        } catch (...) {
            order_.pop_back();
            throw;
        }
    }
    // Drops stale entries exposed at either end, such as this offset's previous entry when that
    // was the oldest.
    trim_ends();
}

void OffsetLru::touch(uint64_t offset) {
    if (!touch_if_present(offset)) append(offset, nullptr);
}

bool OffsetLru::touch_if_present(uint64_t offset) {
    uint64_t* stamp = stamps_.find(offset);
    if (stamp == nullptr) return false;
    // The last entry is always current, so this tells whether it is already the newest.
    if (order_.back().offset != offset) append(offset, stamp);
    return true;
}

// Only the map entry is erased; the offset's entry in order_ goes stale and is dropped later by
// trim_ends or compact.
void OffsetLru::remove(uint64_t offset) {
    if (!stamps_.erase(offset)) return;
    trim_ends();
}

// trim_ends keeps order_[head_] live, so the entry at head_ is the oldest live offset.
std::optional<uint64_t> OffsetLru::pop_oldest() {
    if (head_ == order_.size()) return std::nullopt;
    const uint64_t offset = order_[head_].offset;
    ++head_;
    if (!stamps_.erase(offset)) panic("DiskANN LRU oldest offset must exist");
    trim_ends();
    return offset;
}

// Leaves the list either empty or with live entries at both head_ and back; pop_oldest and
// touch_if_present rely on this.
void OffsetLru::trim_ends() noexcept {
    while (head_ < order_.size() && !current(order_[head_])) ++head_;
    while (order_.size() > head_ && !current(order_.back())) order_.pop_back();
    if (head_ == order_.size()) {
        order_.clear();
        head_ = 0;
    }
}

// Slides the live entries from head_ onward to the front in their order. Capacity is kept, so the
// push_back that follows in append reuses the freed room.
void OffsetLru::compact() noexcept {
    // The stamps of the entries a few places ahead are requested early: the
    // sweep then waits on several scattered reads at once, not on each.
    constexpr size_t kAhead = 8;
    size_t out = 0;
    for (size_t i = head_; i < order_.size(); ++i) {
        if (i + kAhead < order_.size()) stamps_.prefetch(order_[i + kAhead].offset);
        if (current(order_[i])) order_[out++] = order_[i];
    }
    order_.resize(out);
    head_ = 0;
}

std::vector<uint64_t> OffsetLru::oldest_to_newest() const {
    std::vector<uint64_t> out;
    out.reserve(stamps_.size());
    for (size_t i = head_; i < order_.size(); ++i) {
        if (current(order_[i])) out.push_back(order_[i].offset);
    }
    return out;
}

// ---- payloads and pool -----------------------------------------------------------

SharedWindow share_window_payload(std::vector<uint8_t> buffer) {
    // The buffer is moved in, so the window's bytes are not copied; from here on the payload is
    // read-only.
    return std::make_shared<const std::vector<uint8_t>>(std::move(buffer));
}

// Picks the last pooled buffer if its capacity equals len exactly. Otherwise it picks the smallest
// buffer with capacity at least len, or failing that the largest, which is then grown. Example:
// capacities [4096, 65536, 16384] with len 10000 pick 16384.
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
        // Removes by swap with the last buffer, so pool order is not kept.
        if (chosen + 1 != buffers_.size()) buffers_[chosen] = std::move(buffers_.back());
        buffers_.pop_back();
        pooled_bytes_ = saturating_sub(pooled_bytes_, buffer.capacity());
    }
    if (buffer.capacity() < len) {
        try {
            // len is a 64-bit request, so it is checked against max_size before the size_t cast in
            // reserve.
            if (len > buffer.max_size()) throw std::bad_alloc();
            buffer.clear();  // growing copies nothing
            buffer.reserve(static_cast<size_t>(len));
        } catch (const std::bad_alloc&) {
            // The buffer goes back to the pool before the error is raised, so its capacity is not
            // lost.
            recycle(std::move(buffer));
            invalid_input("DiskANN query window buffer allocation failed");
        } catch (const std::length_error&) {
            recycle(std::move(buffer));
            invalid_input("DiskANN query window buffer allocation failed");
        }
    }
    return buffer;
}

// Clearing first makes resize value-initialize all len bytes. take_for_read instead keeps whatever
// the reused buffer held.
std::vector<uint8_t> WindowBufferPool::take(uint64_t len) {
    std::vector<uint8_t> buffer = take_capacity(len);
    buffer.clear();
    buffer.resize(static_cast<size_t>(len));
    return buffer;
}

std::vector<uint8_t> WindowBufferPool::take_for_read(uint64_t len) {
    std::vector<uint8_t> buffer = take_capacity(len);
    // Shrinking writes nothing; within the capacity, growing zeroes only the
    // bytes past the old size.
    buffer.resize(static_cast<size_t>(len));
    return buffer;
}

// Keeps the buffer only if its capacity fits under limit_bytes_ without overflowing the count;
// empty buffers are never pooled. Example: with a 1 MiB limit and 960 KiB already pooled, a 128
// KiB buffer is dropped.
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

// Lowering the limit frees buffers from the back until the pooled total fits. Raising it frees
// nothing.
void WindowBufferPool::set_limit(uint64_t limit_bytes) noexcept {
    limit_bytes_ = limit_bytes;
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

uint32_t WindowCache::take_slot() {
    if (!free_slots_.empty()) {
        const uint32_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }
    if (entries_.size() >= kNone) throw std::bad_alloc();
    entries_.emplace_back();
    try {
        links_.emplace_back();
    } catch (...) {
        // entries_ and links_ must stay the same length, so the first push is undone when the
        // second fails.
        entries_.pop_back();
        throw;
    }
    return static_cast<uint32_t>(entries_.size() - 1);
}

// Slots form a doubly linked list through links_, with older pointing toward oldest_ and newer
// toward newest_. If the list is empty, the slot becomes both ends.
void WindowCache::link_newest(uint32_t slot) noexcept {
    links_[slot] = Links{newest_, kNone};
    if (newest_ != kNone) {
        links_[newest_].newer = slot;
    } else {
        oldest_ = slot;
    }
    newest_ = slot;
}

void WindowCache::unlink(uint32_t slot) noexcept {
    const Links l = links_[slot];
    if (l.older != kNone) {
        links_[l.older].newer = l.newer;
    } else {
        oldest_ = l.newer;
    }
    if (l.newer != kNone) {
        links_[l.newer].older = l.older;
    } else {
        newest_ = l.older;
    }
}

// Requires at least one cached window. charged_bytes_ is not changed here: trim subtracts the
// payload's charge, and recycle zeroes the total.
WindowPayload WindowCache::remove_oldest() noexcept {
    const uint32_t slot = oldest_;
    TD_ASSERT(slot != kNone, "DiskANN window cache must hold a window to remove");
    unlink(slot);
    Entry& e = entries_[slot];
    index_.erase(e.offset);
    WindowPayload payload = std::move(e.payload);
    e.payload = WindowPayload();
    // Reserved up front by insert, so this never allocates.
    free_slots_.push_back(slot);
    return payload;
}

void WindowCache::insert(uint64_t offset, WindowPayload payload) {
    const uint64_t charge = payload.charge();
    // An offset already cached keeps its slot. Only the payload and its charge are replaced, and
    // the slot becomes the newest.
    if (uint32_t* held = index_.find(offset)) {
        Entry& e = entries_[*held];
        charged_bytes_ = saturating_sub(charged_bytes_, e.payload.charge());
        e.payload = std::move(payload);
        charged_bytes_ = saturating_add(charged_bytes_, charge);
        make_newest(*held);
        return;
    }
    // Everything that can fail comes first: the free list has room for every
    // slot, so an eviction later never allocates.
    free_slots_.reserve(entries_.size() + 1);
    const uint32_t slot = take_slot();
    try {
        index_.insert_or_assign(offset, slot);
    } catch (...) {
        // take_slot succeeded but the index insert did not, so the slot is given back. The reserve
        // above means this push does not allocate.
        free_slots_.push_back(slot);
        throw;
    }
    Entry& e = entries_[slot];
    e.offset = offset;
    e.payload = std::move(payload);
    // Cleared so that a stamp left by the slot's previous window cannot make touch_distinct count
    // this one as already touched.
    e.stamp = 0;
    charged_bytes_ = saturating_add(charged_bytes_, charge);
    link_newest(slot);
}

uint64_t WindowCache::trim(WindowBufferPool& pool, uint64_t limit) {
    return trim_keeping_newest(pool, limit, 0);
}

// Evicts from the oldest end until the charge fits limit or only pinned windows remain, so the
// pinned newest survive even over the limit. Example: charges 80, 90, 80 (oldest first), limit 100
// and pinned 1 evict two; with pinned 2, only one is evicted and 170 stays charged.
uint64_t WindowCache::trim_keeping_newest(WindowBufferPool& pool, uint64_t limit, size_t pinned) {
    if (limit >= charged_bytes_) return 0;
    uint64_t evicted = 0;
    while (limit < charged_bytes_ && index_.size() > pinned) {
        WindowPayload payload = remove_oldest();
        evicted = saturating_add(evicted, 1);
        charged_bytes_ = saturating_sub(charged_bytes_, payload.charge());
        release(std::move(payload), pool);
    }
    return evicted;
}

// Empties the cache, returns owned buffers to the pool, and reports how many windows it held.
uint64_t WindowCache::recycle(WindowBufferPool& pool) {
    uint64_t held = 0;
    while (!index_.empty()) {
        release(remove_oldest(), pool);
        ++held;
    }
    charged_bytes_ = 0;
    return held;
}

void WindowCache::touch(uint64_t offset) noexcept {
    if (const uint32_t* slot = index_.find(offset)) make_newest(*slot);
}

// Each call takes a fresh stamp, so a window listed twice is moved to newest and counted once. The
// count therefore equals how many of the newest slots now hold requested windows.
size_t WindowCache::touch_distinct(std::span<const ReadWindow> windows) {
    ++stamp_;
    size_t distinct = 0;
    for (const ReadWindow& w : windows) {
        const uint32_t* slot = index_.find(w.offset);
        if (slot == nullptr) continue;
        Entry& e = entries_[*slot];
        if (e.stamp == stamp_) continue;
        e.stamp = stamp_;
        make_newest(*slot);
        ++distinct;
    }
    return distinct;
}

std::vector<uint64_t> WindowCache::oldest_to_newest() const {
    std::vector<uint64_t> out;
    out.reserve(index_.size());
    for (uint32_t slot = oldest_; slot != kNone; slot = links_[slot].newer) out.push_back(entries_[slot].offset);
    return out;
}

void VectorWindowCache::touch_windows(std::span<const ReadWindow> windows) {
    // Unlike touch_distinct, duplicates are touched again and nothing is counted.
    for (const ReadWindow& w : windows) touch(w.offset);
}

// Trims the adjacency cache to leave room for incoming_bytes. If the incoming load alone exceeds
// the limit, the target is zero and every window but the pinned ones is evicted. Example: an
// incoming load of a quarter of the limit trims the cache to three quarters.
uint64_t prepare_adjacency_window_cache(std::span<const ReadWindow> needed, uint64_t incoming_bytes,
                                        AdjacencyWindowCache& cache, WindowBufferPool& pool) {
    const uint64_t limit =
        incoming_bytes <= kAdjacencyWindowCacheLimit ? kAdjacencyWindowCacheLimit - incoming_bytes : 0;
    // The needed windows that are cached become the newest and are pinned:
    // the trim stops before them, so every node of the call finds its window
    // local once the load returns, even if the cache overshoots the limit.
    size_t pinned = 0;
    if (!needed.empty() && !cache.empty()) pinned = cache.touch_distinct(needed);
    return cache.trim_keeping_newest(pool, limit, pinned);
}

// If the windows' total length overflows or exceeds limit, the cache is emptied and false is
// returned with the count released. Otherwise the cache is trimmed to limit and true is returned
// with the count evicted.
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

}  // namespace tavren::diskann_windows
