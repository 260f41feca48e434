/*
 * Sorts each list's row IDs into ascending order, with equal IDs kept in their original order, and
 * encodes them as delta-varint, with one pool task per list. It also sums row counts and works out
 * the payload offsets for the offset table. data_start gives the first payload's offset, past the
 * header, metadata and table. place_lists then assigns each entry its offset and moves past that
 * list's payload length with next_offset, where empty lists add nothing. write_id_block and
 * write_table write their records one field at a time.
 */
#include "ivf/ivf_writer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/pool.hpp"

namespace tavren::ivf::writer {

SortedList sort_list(std::span<const int64_t> ids) {
    SortedList list;
    list.rows = ids.size();
    // An empty list returns with rows 0, no order and default ids.
    if (ids.empty()) return list;
    TD_ASSERT(ids.size() <= std::numeric_limits<uint32_t>::max(), "IVF list of {} rows is too long to sort",
              ids.size());
    // An already non-decreasing list skips the pair sort and leaves order empty, so row_order
    // reads it as every row in place.
    if (std::is_sorted(ids.begin(), ids.end())) {
        list.ids = io::encode_delta_varint_ids(ids);
        return list;
    }
    // Sorting (ID, position) pairs orders equal IDs by position: a stable
    // sort by ID, with the keys beside each other rather than behind an index.
    std::vector<std::pair<int64_t, uint32_t>> keyed(ids.size());
    // The cast keeps every position, because the assertion above bounds the count by the u32
    // range.
    for (size_t i = 0; i < ids.size(); ++i) keyed[i] = {ids[i], static_cast<uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end());
    list.order.resize(ids.size());
    std::vector<int64_t> sorted(ids.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
        sorted[i] = keyed[i].first;
        list.order[i] = keyed[i].second;
    }
    // Frees the pairs before the encoded IDs are built, so both are never held at once.
    keyed = {};
    list.ids = io::encode_delta_varint_ids(sorted);
    return list;
}

std::vector<SortedList> sort_lists(std::span<const std::vector<int64_t>> list_ids) {
    std::vector<SortedList> lists(list_ids.size());
    base::pool::parallel_for_each_index(list_ids.size(), [&](size_t l) {
        // This guard keeps sort_list's assertion from firing inside a pool task.
        if (list_ids[l].size() <= std::numeric_limits<uint32_t>::max()) lists[l] = sort_list(list_ids[l]);
    });
    return lists;
}

void write_id_block(base::io::SeekWrite& out, const SortedList& list, int32_t id_bytes_len) {
    write_fields(out, format::IdBlockHeader{list.ids.base, id_bytes_len});
    out.write_all(list.ids.bytes);
}

int64_t total_rows(std::span<const std::vector<int64_t>> list_ids, std::string_view overflow_message) {
    int64_t total = 0;
    for (const std::vector<int64_t>& ids : list_ids) {
        std::optional<int64_t> sum;
        // A size that does not fit i64 leaves sum empty and is refused with the same message as an
        // overflowing sum.
        if (ids.size() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            sum = checked_add_i64(total, static_cast<int64_t>(ids.size()));
        }
        if (!sum) invalid_input("{}", overflow_message);
        total = *sum;
    }
    return total;
}

namespace detail {

uint64_t data_start(uint64_t header_bytes, uint64_t metadata_bytes, size_t nlist, const OffsetRule& rule) {
    // For example, nlist 3 with 16-byte entries gives 48, then metadata of 100 bytes and a 64-byte
    // header give a first offset of 212.
    std::optional<uint64_t> start = checked_mul(nlist, format::kOffsetEntryBytes);
    if (start) start = checked_add(*start, metadata_bytes);
    if (start) start = checked_add(*start, header_bytes);
    if (!start) invalid_input("{}", rule.start_overflow);
    return *start;
}

uint64_t next_offset(const TablePlan& plan, size_t list, uint64_t running, const OffsetRule& rule) {
    // An empty list takes no bytes, so the next list gets the same offset: lists of 0 and 30 bytes
    // starting at 212 both sit at 212.
    if (plan.entries[list].count == 0) return running;
    const std::optional<uint64_t> next = checked_add(running, plan.payload_bytes[list]);
    if (!next) invalid_input("{}", rule.offset_overflow);
    return *next;
}

void place_lists(TablePlan& plan, uint64_t start, const OffsetRule& rule) {
    uint64_t running = start;
    for (size_t list = 0; list < plan.entries.size(); ++list) {
        // Each offset is range-checked before its length is added, so a refused offset is the
        // start of the list being placed.
        plan.entries[list].offset = io::u64_to_i64(running, "list offset", rule.max_offset, rule.range_text);
        running = next_offset(plan, list, running, rule);
    }
}

void write_table(base::io::SeekWrite& out, const TablePlan& plan) {
    for (const format::OffsetEntry& entry : plan.entries) write_fields(out, entry);
}

}  // namespace detail

}  // namespace tavren::ivf::writer
