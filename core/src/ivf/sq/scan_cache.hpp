// The IVF-SQ list cache: decoded lists kept between searches within the
// reader's memory budget, first in first out, so a search reads from the host
// only the probed lists the cache does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ivf/sq/scan.hpp"

namespace tavren::ivf::sq {
// One decoded list: ascending row IDs, their blocked codes, the list index.
// The codes are the first count * d bytes of the buffer the payload was read
// into, which is kept whole (storage_bytes). Immutable once built; shared
// between the cache, a search and pool workers.
struct SqListData {
    std::vector<int64_t> ids;
    std::unique_ptr<uint8_t[]> storage;
    size_t storage_bytes = 0;
    size_t code_bytes = 0;
    size_t list = 0;

    std::span<const uint8_t> codes() const noexcept { return {storage.get(), code_bytes}; }
};
using SharedSqList = std::shared_ptr<const SqListData>;

// What a cache entry costs against the budget: 8 bytes per row ID, the whole
// payload storage and 72 bytes of bookkeeping.
uint64_t cached_list_cost(const SqListData& list) noexcept;

// One cache slot: the list and the offset-table entry (and code size) it was
// decoded with, so an entry that no longer matches the table is not served.
struct CachedSqList {
    SharedSqList list;
    int64_t offset = 0;
    uint64_t code_size = 0;
    int32_t count = 0;
    int32_t id_bytes_len = 0;
    // What the searches' scan bounds the list's distances with: made on the
    // caller's thread the first time a search finds the list here (a list
    // evicted before it is found again never pays for it), then read by
    // the scans; not charged against the budget.
    mutable std::shared_ptr<const SqListAids> aids;
};

// Decoded lists kept between searches within a byte budget, evicted in
// insertion order (hits do not refresh an entry). Used by one thread.
class SqListCache {
public:
    // Bookkeeping charged per list of the index (slot and queue position).
    static constexpr uint64_t kBytesPerList = 40;

    // No cache when nlist * 40 overflows or is not below the budget; else a
    // cache of capacity budget - 40 * nlist.
    static std::optional<SqListCache> create(size_t nlist, uint64_t budget);

    // Drops an entry that costs more than the capacity or whose list is
    // already held; otherwise evicts the oldest entries until it fits and
    // appends it.
    void insert(CachedSqList entry);
    // Empties the list's slot (its queue position stays until evicted).
    void remove(size_t list);
    // remove(list), and every queue position of the list is dropped.
    void remove_stale(size_t list);
    // The entry of a list, or null.
    const CachedSqList* find(size_t list) const;

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t used() const noexcept { return used_; }
    size_t entries() const noexcept;
    // List indexes in eviction order (oldest first), empty slots included.
    const std::deque<size_t>& order() const noexcept { return order_; }

private:
    SqListCache(size_t nlist, uint64_t capacity);

    std::vector<std::optional<CachedSqList>> slots_;
    std::deque<size_t> order_;
    uint64_t capacity_ = 0;
    uint64_t used_ = 0;
};

}  // namespace tavren::ivf::sq
