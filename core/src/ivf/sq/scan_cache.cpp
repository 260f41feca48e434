// The IVF-SQ list cache's bookkeeping: what an entry costs, insertion with
// first-in-first-out eviction, and the removal of stale entries.

#include "ivf/sq/scan_cache.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/numeric.hpp"

namespace tavren::ivf::sq {

namespace {

// Fixed per-entry overhead added to every entry's cost, on top of the row IDs and payload storage.
constexpr uint64_t kEntryOverheadBytes = 72;

}  // namespace

// For example, 100 row IDs and 1000 storage bytes cost 800 + 1000 + 72 = 1872 bytes.
uint64_t cached_list_cost(const SqListData& list) noexcept {
    return 8 * static_cast<uint64_t>(list.ids.size()) + list.storage_bytes + kEntryOverheadBytes;
}

// With nlist 1000 and budget 1,000,000, bookkeeping is 40,000 and capacity 960,000; rejecting
// bookkeeping >= budget keeps capacity at least 1.
std::optional<SqListCache> SqListCache::create(size_t nlist, uint64_t budget) {
    const std::optional<uint64_t> bookkeeping = checked_mul(nlist, kBytesPerList);
    if (!bookkeeping || *bookkeeping >= budget) return std::nullopt;
    return SqListCache(nlist, budget - *bookkeeping);
}

SqListCache::SqListCache(size_t nlist, uint64_t capacity) : slots_(nlist), capacity_(capacity) {}

void SqListCache::insert(CachedSqList entry) {
    TD_ASSERT(entry.list != nullptr, "cache entry without a list");
    const size_t list = entry.list->list;
    check_index(list, slots_.size());
    const uint64_t cost = cached_list_cost(*entry.list);
    if (cost > capacity_ || slots_[list]) return;
    // Remaining room is capacity_ - used_, which cannot wrap because used_ never exceeds
    // capacity_; popping a front whose slot is already empty frees nothing and the loop goes on.
    while (capacity_ - used_ < cost) {
        if (order_.empty()) panic("nonempty cache over budget");
        const size_t oldest = order_.front();
        order_.pop_front();
        remove(oldest);
    }
    used_ += cost;
    order_.push_back(list);
    slots_[list] = std::move(entry);
}

void SqListCache::remove(size_t list) {
    check_index(list, slots_.size());
    if (!slots_[list]) return;
    // The cost is recomputed from the list, which is immutable, so it equals what insert charged.
    used_ -= cached_list_cost(*slots_[list]->list);
    slots_[list].reset();
}

void SqListCache::remove_stale(size_t list) {
    remove(list);
    // Drops every queue position of the list, scanning the whole queue.
    std::erase(order_, list);
}

const CachedSqList* SqListCache::find(size_t list) const {
    check_index(list, slots_.size());
    return slots_[list] ? &*slots_[list] : nullptr;
}

size_t SqListCache::entries() const noexcept {
    // Counts by scanning every slot, so the cost grows with nlist.
    size_t n = 0;
    for (const std::optional<CachedSqList>& slot : slots_) n += slot.has_value() ? 1 : 0;
    return n;
}

}  // namespace tavren::ivf::sq
