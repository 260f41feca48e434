/*
 * Turns per-query probe lists into per-list work and turns heaps into fixed-size result rows.
 * group_by_list inverts probes into each visited list's ascending query set, order_for_visit may
 * then reorder those lists by storage offset, seed_heaps preloads heaps from earlier results, and
 * the padded_* functions write k slots per query. SearchScratch holds the reused buffers; trim
 * drops the oversized ones between batches.
 */
#include "ivf/ivf_search.hpp"

#include <algorithm>
#include <limits>

namespace tavren::ivf::search {

namespace {

// Partial results and task heaps above these are released after the batch
// that needed them instead of being kept for the next one: a wave's partial
// results fit unless one list alone holds more.
constexpr size_t kKeptPartialBytes = static_cast<size_t>(kWavePlaces) * sizeof(kernels::topk::ScoredRow);
// A task-heap vector whose heaps together hold more entries than this is dropped in trim.
constexpr size_t kKeptTaskHeapEntries = static_cast<size_t>(kBlockedHeapEntries);

}  // namespace

// Counts reserved capacity, not size, because capacity is what stays allocated between batches.
size_t SearchScratch::bytes() const noexcept {
    size_t n = partials.bytes();
    n += task_heaps.capacity() * sizeof(TaskHeap);
    for (const TaskHeap& t : task_heaps) n += t.heap.capacity() * sizeof(kernels::topk::ArrivalOrderTopKHeap::Entry);
    n += (partial_counts.capacity() + list_room.capacity() + list_base.capacity() + list_first_pair.capacity()) *
         sizeof(size_t);
    n += group_of.capacity() * sizeof(uint32_t);
    n += tiles.capacity() * sizeof(Tile);
    return n;
}

void SearchScratch::trim() {
    if (partials.bytes() > kKeptPartialBytes) partials.release();
    size_t heap_entries = 0;
    for (const TaskHeap& t : task_heaps) heap_entries += t.heap.capacity();
    // Swapping with an empty vector frees the buffer; clear() would keep the capacity.
    if (heap_entries > kKeptTaskHeapEntries) std::vector<TaskHeap>().swap(task_heaps);
}

// Counting sort by list. Example: query 0 probes [3,5] and query 1 probes [5,7], with probe_start
// 0. This gives order [3,5,7], sizes [1,2,1], starts [0,1,3,4] and members [0,0,1,1]. The sets are
// then {0} for list 3, {0,1} for list 5 and {1} for list 7.
ListGroups group_by_list(const cluster::kmeans::TopKBatch& probes, size_t nq, size_t probe_start,
                         const lists::ListStore& lists, std::vector<uint32_t>& group_of) {
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    const size_t nlist = lists.nlist();
    // group_of is kept all kNone between calls, so it is rebuilt only when nlist changes.
    if (group_of.size() != nlist) group_of.assign(nlist, kNone);
    ListGroups out;
    // Every entry set here is cleared on the way out, whatever happens.
    struct ClearGroups {
        std::vector<uint32_t>& group_of;
        const std::vector<size_t>& order;
        void clear() noexcept {
            for (size_t l : order) group_of[l] = kNone;
        }
        ~ClearGroups() { clear(); }
    } clear_groups{group_of, out.order};
    std::vector<size_t> group_sizes;
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = probes.lists[i];
        for (size_t r = probe_start; r < probed.size(); ++r) {
            const size_t l = probed[r];
            if (group_of[l] == kNone) {
                out.order.push_back(l);  // first, so the guard clears whatever was set
                group_of[l] = static_cast<uint32_t>(out.order.size() - 1);
                group_sizes.push_back(0);
            }
            ++group_sizes[group_of[l]];
        }
    }
    std::vector<size_t> starts(out.order.size() + 1, 0);
    for (size_t g = 0; g < out.order.size(); ++g) starts[g + 1] = starts[g] + group_sizes[g];
    out.members.resize(starts.back());
    out.offerable.assign(nq, 0);
    {
        // fill[g] is the next free slot of group g. Because queries are visited in ascending
        // order, each set comes out ascending.
        std::vector<size_t> fill(starts.begin(), starts.end() - 1);
        for (size_t i = 0; i < nq; ++i) {
            const std::vector<size_t>& probed = probes.lists[i];
            for (size_t r = probe_start; r < probed.size(); ++r) {
                const size_t l = probed[r];
                out.members[fill[group_of[l]]++] = i;
                // offerable[i] is the sum of the row counts of the lists query i probes, clamped
                // rather than wrapped on overflow.
                out.offerable[i] = saturating_add(out.offerable[i], static_cast<uint64_t>(lists.count(l)));
            }
        }
    }
    out.sets.reserve(out.order.size());
    for (size_t g = 0; g < out.order.size(); ++g) {
        // The sets point into members' buffer, which keeps its address when out is moved.
        out.sets.emplace_back(out.members.data() + starts[g], starts[g + 1] - starts[g]);
    }
    clear_groups.clear();  // before `out` may be moved from
    return out;
}

// Slots beyond the heap's size keep id -1 and distance kF32Max.
SearchResult padded_results(kernels::topk::TopKHeap heap, size_t k) {
    const std::vector<std::pair<float, int64_t>> sorted = std::move(heap).into_sorted();
    SearchResult out;
    out.ids.assign(k, -1);
    out.distances.assign(k, kF32Max);
    for (size_t j = 0; j < sorted.size() && j < k; ++j) {
        out.distances[j] = sorted[j].first;
        out.ids[j] = sorted[j].second;
    }
    return out;
}

SearchResult padded_batch_results(std::span<kernels::topk::TopKHeap> heaps, size_t k) {
    // Row i of the flat result occupies slots i*k through i*k+k-1.
    const std::optional<uint64_t> total = checked_mul(heaps.size(), k);
    TD_ASSERT(total.has_value(), "nq * k overflows usize");
    lists::check_capacity(*total, sizeof(int64_t));
    SearchResult out;
    out.ids.assign(static_cast<size_t>(*total), -1);
    out.distances.assign(static_cast<size_t>(*total), kF32Max);
    for (size_t i = 0; i < heaps.size(); ++i) {
        const std::vector<std::pair<float, int64_t>> sorted = std::move(heaps[i]).into_sorted();
        for (size_t j = 0; j < sorted.size() && j < k; ++j) {
            out.distances[i * k + j] = sorted[j].first;
            out.ids[i * k + j] = sorted[j].second;
        }
    }
    return out;
}

// Reads row q's k slots of an earlier result. Slots padded with kF32Max are skipped so that
// padding never enters a heap. Short spans end the row early.
void seed_heaps(std::span<kernels::topk::TopKHeap> heaps, std::span<const int64_t> seed_ids,
                std::span<const float> seed_distances, size_t k) {
    for (size_t q = 0; q < heaps.size(); ++q) {
        for (size_t j = q * k; j < q * k + k && j < seed_ids.size() && j < seed_distances.size(); ++j) {
            if (seed_distances[j] != kF32Max) heaps[q].push(seed_ids[j], seed_distances[j]);
        }
    }
}

void order_for_visit(const ReaderView& r, std::vector<size_t>& order, std::vector<std::span<const size_t>>& sets) {
    TD_ASSERT(order.size() == sets.size(), "one query set per visited list");
    // Probe order keeps every list, empty ones included.
    if (r.visit == VisitOrder::Probe) return;
    std::vector<size_t> positions;
    positions.reserve(order.size());
    for (size_t p = 0; p < order.size(); ++p) {
        // Lists with no rows are dropped from the visit along with their query sets.
        if (r.lists.count(order[p]) > 0) positions.push_back(p);
    }
    // Sorting positions, not lists, lets each set move with its list; stable_sort keeps probe
    // order among equal offsets.
    std::stable_sort(positions.begin(), positions.end(),
                     [&](size_t a, size_t b) { return r.lists.offset(order[a]) < r.lists.offset(order[b]); });
    std::vector<size_t> sorted_order;
    std::vector<std::span<const size_t>> sorted_sets;
    sorted_order.reserve(positions.size());
    sorted_sets.reserve(positions.size());
    for (size_t p : positions) {
        sorted_order.push_back(order[p]);
        sorted_sets.push_back(sets[p]);
    }
    order = std::move(sorted_order);
    sets = std::move(sorted_sets);
}

}  // namespace tavren::ivf::search
