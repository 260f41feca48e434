/*
 * Holds TopKHeap's out-of-line steps. Construction and reset reserve room for min(k, max_offers)
 * pairs. append gathers offers unsorted until k are held, then heapifies them once, and
 * replace_root with sift_down keep the max-heap after that. worst_rank_ caches the root's rank so
 * the inline push can refuse a candidate without touching the array. sort_in_place and into_sorted
 * end the heap's use: after either, push takes nothing until reset.
 */
#include "ivf/pq/heap.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/error.hpp"

namespace tavren::ivf::pq {

namespace {

void check_heap_room(size_t n) {
    // Refuses a reservation whose byte size would pass the largest ptrdiff_t, before the vector is
    // asked for it.
    if (n > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(TopKHeap::Entry)) {
        panic("capacity overflow");
    }
}

}  // namespace

TopKHeap::TopKHeap(size_t k, size_t max_offers) : k_(k) {
    // A scan that can offer at most 10 rows reserves 10 pairs, even for k = 1000.
    const size_t room = std::min(k, max_offers);
    check_heap_room(room);
    entries_.reserve(room);
}

void TopKHeap::reset(size_t k, size_t max_offers) {
    entries_.clear();
    k_ = k;
    full_ = false;
    nan_ = false;
    worst_rank_ = 0.0f;
    const size_t room = std::min(k, max_offers);
    check_heap_room(room);
    // Capacity only grows, so a heap reused across queries keeps its largest allocation.
    if (entries_.capacity() < room) entries_.reserve(room);
}

void TopKHeap::append(int64_t row_id, float distance) {
    TD_ASSERT(entries_.size() < kMaxEntries, "top-k heap holds at most {} pairs", kMaxEntries);
    // Kept for the sort: nothing that comes later may hide it.
    nan_ = nan_ || distance != distance;
    entries_.push_back(Entry{distance, 0, row_id});
    // With k = 3 the first two offers only append and the third builds the heap; with k = 1 the
    // first offer does.
    if (entries_.size() < k_) return;
    // Build the max-heap: sift down every parent, the last one first.
    for (size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
    full_ = true;
    worst_rank_ = kernels::topk::distance_rank(entries_.front().distance);
}

void TopKHeap::replace_root(int64_t row_id, float distance) noexcept {
    entries_.front() = Entry{distance, 0, row_id};
    sift_down(0);
    worst_rank_ = kernels::topk::distance_rank(entries_.front().distance);
}

void TopKHeap::sift_down(size_t i) noexcept {
    // The swaps of a textbook sift-down, with the moving pair held aside
    // and written once where it stops: the same array, fewer stores.
    Entry* e = entries_.data();
    const size_t n = entries_.size();
    const Entry moving = e[i];
    const float rank = kernels::topk::distance_rank(moving.distance);
    for (;;) {
        const size_t left = 2 * i + 1;
        if (left >= n) break;
        size_t largest = i;
        float largest_rank = rank;
        const float left_rank = kernels::topk::distance_rank(e[left].distance);
        // Strict tests: a child equal to the moving pair never moves up, which fixes which of
        // several tied pairs ends at the root.
        if (left_rank > largest_rank) {
            largest = left;
            largest_rank = left_rank;
        }
        const size_t right = left + 1;
        // A right child equal to the left one never wins, so the left goes up first.
        if (right < n && kernels::topk::distance_rank(e[right].distance) > largest_rank) largest = right;
        if (largest == i) break;
        e[i] = e[largest];
        i = largest;
    }
    e[i] = moving;
}

float TopKHeap::worst_rank() const {
    if (!full_) panic("a full top-k heap has a worst entry");
    return worst_rank_;
}

std::span<const TopKHeap::Entry> TopKHeap::sort_in_place() {
    if (nan_) panic("IVF-PQ result heap holds a NaN distance");
    // Stable over the array: equal ranks keep their array order.
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].slot = static_cast<uint32_t>(i);
    // std::sort is not stable by itself; the slots written above break ties, so equal ranks keep
    // the order they had in the array.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        const float ra = kernels::topk::distance_rank(a.distance);
        const float rb = kernels::topk::distance_rank(b.distance);
        return ra < rb || (ra == rb && a.slot < b.slot);
    });
    // With full_ false and k_ 0, push neither replaces nor appends.
    full_ = false;
    k_ = 0;  // consumed: takes nothing until reset
    return entries_;
}

kernels::topk::PartialResult TopKHeap::into_sorted() && {
    const std::span<const Entry> sorted = sort_in_place();
    kernels::topk::PartialResult out;
    out.reserve(sorted.size());
    for (const Entry& e : sorted) out.push_back(kernels::topk::ScoredRow{e.distance, e.row_id});
    // Releases the entries' storage once they are copied out.
    entries_ = {};
    return out;
}

}  // namespace tavren::ivf::pq
