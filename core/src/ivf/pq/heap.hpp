// The result heap of the IVF-PQ scans. It is not kernels/topk's
// ArrivalOrderTopKHeap: its max-heap is keyed by distance alone, so which of
// several tied worst pairs leaves is set by their places in the array, not
// by their order of arrival, and a NaN taken while it fills fails the
// search when the heap is sorted. Both rules are part of IVF-PQ's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/topk.hpp"

namespace tavren::ivf::pq {

// The result heap of one query, or of one list or group task: an array of
// (distance, row ID) pairs, in offer order until it holds k, then arranged as
// a max-heap by distance (build-max-heap, root = the worst). A full heap
// takes a candidate only when it is strictly nearer than the root, which it
// replaces before sifting down. Comparisons are strict, so on equal
// distances a parent stays above its child and the left child goes before an
// equal right one: which of several tied worst pairs leaves is fixed by the
// array, and the sort is stable over it. Row IDs are never compared, nor
// merged (a row offered twice may be held twice). A NaN distance has no
// place in the order: a full heap refuses it, and one offered while the heap
// fills makes the heap's sort an assertion failure (the search fails),
// whatever is offered after it. Inside the heap it ranks as +inf, so it never
// reaches a comparator. Room for min(k, max_offers) pairs is reserved at
// creation; pushing never allocates beyond it. One thread at a time.
class TopKHeap {
public:
    struct Entry {
        float distance;
        uint32_t slot;  // the pair's array position when sorted
        int64_t row_id;
    };
    // Slots are 32-bit: a heap never holds more pairs than this.
    static constexpr size_t kMaxEntries = std::numeric_limits<uint32_t>::max();

    explicit TopKHeap(size_t k) : TopKHeap(k, k) {}
    TopKHeap(size_t k, size_t max_offers);

    void push(int64_t row_id, float distance) {
        if (full_) {
            // Strictly nearer than the root only: never a NaN.
            if (kernels::topk::distance_rank(distance) < worst_rank_) replace_root(row_id, distance);
            return;
        }
        if (k_ != 0) append(row_id, distance);
    }

    // Empties the heap for another query with this k, keeping its storage
    // and growing it to min(k, max_offers) pairs when smaller.
    void reset(size_t k, size_t max_offers);

    size_t k() const noexcept { return k_; }
    size_t size() const noexcept { return entries_.size(); }
    size_t capacity() const noexcept { return entries_.capacity(); }
    bool full() const noexcept { return full_; }
    // The rank of the root of a full heap (asserts fullness).
    float worst_rank() const;

    // Whether a NaN distance was taken while the heap filled.
    bool holds_nan() const noexcept { return nan_; }
    // The held pairs ascending by rank, equal ranks in array order, sorted
    // where they lie; the heap is consumed (it takes nothing until reset).
    // A heap that took a NaN fails an assertion instead.
    std::span<const Entry> sort_in_place();
    // The same as a partial result; the heap is consumed.
    kernels::topk::PartialResult into_sorted() &&;

private:
    void append(int64_t row_id, float distance);
    void replace_root(int64_t row_id, float distance) noexcept;
    void sift_down(size_t i) noexcept;

    std::vector<Entry> entries_;
    size_t k_;
    float worst_rank_ = 0.0f;
    bool full_ = false;
    bool nan_ = false;
};

}  // namespace tavren::ivf::pq
