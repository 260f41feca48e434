// The IVF-SQ list cache: which budgets leave room for one, first-in-first-out
// eviction that a hit does not refresh, entries already held or too large,
// and stale entries leaving slot and queue.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "ivf/sq/scan_cache.hpp"

using tavren::ivf::sq::CachedSqList;
using tavren::ivf::sq::SqListCache;
using tavren::ivf::sq::SqListData;

namespace {

CachedSqList entry_of(size_t list, size_t rows, size_t storage) {
    auto data = std::make_shared<SqListData>();
    data->ids.assign(rows, 0);
    data->storage = std::make_unique<uint8_t[]>(storage);
    data->storage_bytes = storage;
    data->list = list;
    return CachedSqList{data, 0, 4, static_cast<int32_t>(rows), 1, nullptr};
}

}  // namespace

TEST(SqListCache, ExistsOnlyAboveFortyBytesPerList) {
    EXPECT_FALSE(SqListCache::create(2, 80).has_value());
    ASSERT_TRUE(SqListCache::create(2, 81).has_value());
    EXPECT_EQ(SqListCache::create(2, 81)->capacity(), 1u);
    EXPECT_FALSE(SqListCache::create(std::numeric_limits<size_t>::max(), std::numeric_limits<uint64_t>::max()));
}

TEST(SqListCache, EvictsInInsertionOrderAndDropsWhatCannotFit) {
    // Each entry: 8 x 1 + 20 + 72 = 100 bytes; capacity 250.
    auto cache = *SqListCache::create(5, 250 + 200);
    cache.insert(entry_of(0, 1, 20));
    cache.insert(entry_of(1, 1, 20));
    EXPECT_EQ(cache.used(), 200u);
    ASSERT_NE(cache.find(0), nullptr);  // a hit does not refresh
    cache.insert(entry_of(2, 1, 20));   // evicts list 0, the oldest
    EXPECT_EQ(cache.find(0), nullptr);
    EXPECT_NE(cache.find(1), nullptr);
    EXPECT_NE(cache.find(2), nullptr);
    EXPECT_EQ(cache.used(), 200u);
    // Already held: the old entry stays.
    const auto* held = cache.find(2);
    cache.insert(entry_of(2, 1, 20));
    EXPECT_EQ(cache.find(2), held);
    // Too large for the whole capacity: dropped, nothing evicted.
    cache.insert(entry_of(3, 1, 200));
    EXPECT_EQ(cache.find(3), nullptr);
    EXPECT_EQ(cache.entries(), 2u);
    // A stale list leaves slot and queue.
    cache.remove_stale(1);
    EXPECT_EQ(cache.find(1), nullptr);
    EXPECT_EQ(cache.used(), 100u);
    EXPECT_EQ(cache.order(), std::deque<size_t>({2}));
}
