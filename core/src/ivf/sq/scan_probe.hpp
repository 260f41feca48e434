// IVF-SQ's scanner of the engine's probe walk: each probed list scanned for
// its queries with the row scan of scan.hpp, and a batch's read group scanned
// list by list for all the queries that probe it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "base/row_id_filter.hpp"
#include "ivf/ivf_lists.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/sq/scan.hpp"
#include "ivf/sq/scan_cache.hpp"
#include "kernels/topk.hpp"

namespace tavren::ivf::sq {

// Candidates a batch's group scan may hold at once (8 bytes each): the
// queries of a group are taken in chunks whose lists could yield at most
// this many; a query whose lists alone could yield more is scanned on its own.
inline constexpr size_t kCandidateBudget = size_t{16} << 20;
// Above this much room for candidates held by the pool threads together, the
// rooms are released after the batch instead of being kept for the next one.
inline constexpr size_t kKeptCandidates = size_t{4} << 20;

// A single-query group with more rows than this is scanned on the pool.
inline constexpr uint64_t kSequentialGroupRows = 8191;

// Queries of one list whose codes a task loads once for all of them.
inline constexpr size_t kQueriesPerLoad = kCollectShared;

// Asks for the first code block of a list (into the second-level cache: a
// block is larger than the first) before a scan's set-up, which then runs
// while the block comes from memory; the scan asks for each next block itself.
inline void prefetch_first_block(std::span<const uint8_t> codes, size_t d) noexcept {
    const size_t bytes = std::min(codes.size(), kScanBlockRows * d);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(codes.data() + off, 0, 2);
}

// The candidates a pool thread keeps for later offers: what its pairs of
// the current chunk of queries kept, one after the other. It grows with what
// is kept, not with every row that could be, and lasts from batch to batch:
// a room for every row of every pair is as large as the probed lists, and
// faulting in fresh pages of that size for each batch would cost more than
// the scan itself.
struct CandidateRoom {
    std::unique_ptr<SqCandidate[]> data;
    size_t capacity = 0;
    size_t used = 0;

    // Room for `more` candidates after the ones used; keeps those.
    SqCandidate* reserve(size_t more) {
        const size_t need = used + more;
        if (need > capacity) {
            const size_t grown = std::max({need, capacity * 2, size_t{1} << 16});
            std::unique_ptr<SqCandidate[]> next(new SqCandidate[grown]);
            if (used != 0) std::memcpy(next.get(), data.get(), used * sizeof(SqCandidate));
            data = std::move(next);
            capacity = grown;
        }
        return data.get() + used;
    }
};

// A pool thread's list scans: one per query it scans a list for at once.
struct SqScans {
    SqListQuery scans[kQueriesPerLoad];
    CandidateRoom room;
};

// What the searches reuse from call to call.
struct SqSearchScratch {
    base::pool::PerThread<SqScans> scans;  // per pool thread
    // The batch group scan's plan: per query its lists of the group in probe
    // order (positions), per position its first-list queries and its other
    // pairs, the candidates of those pairs.
    struct Pair {
        uint32_t pos;
        uint32_t query;
        const CandidateRoom* room;  // where its candidates are kept (set when collected)
        size_t offset;              // into that room
        size_t count;
        bool done;  // its candidates are kept (or it went straight into its query's heap)
    };
    std::vector<size_t> query_start;
    std::vector<uint32_t> query_pos;
    std::vector<uint32_t> pos_queries;                          // per position: how many queries of the batch probe it
    std::vector<std::shared_ptr<const SqListAids>> group_aids;  // per position, made for this group
    // Per list: the aids made for a list of the group just scanned, handed
    // to the cache with the list (so the next batch need not make them again).
    std::vector<std::shared_ptr<const SqListAids>> made_aids;
    std::vector<uint32_t> made_lists;
    std::vector<const SqListAids*> aids;  // per position
    std::vector<Pair> pairs;
    std::vector<size_t> pair_start;   // per query of a chunk, into pairs
    std::vector<size_t> first_start;  // per position, into first_queries
    std::vector<uint32_t> first_queries;
    std::vector<size_t> rest_start;  // per position, into rest_pairs
    std::vector<size_t> rest_pairs;
    std::vector<size_t> fill;
    struct Tile {
        uint32_t pos;
        size_t begin, end;  // into rest_pairs
    };
    std::vector<Tile> tiles;
    std::vector<uint32_t> first_tiles;  // positions with first-list queries
    std::vector<uint64_t> rank_sum;     // per position: its pairs' ranks among their queries' other pairs
    std::vector<uint32_t> pos_order;    // positions with other pairs, by mean rank
    std::vector<size_t> cursor;         // per query of a chunk: its next pair to offer
    std::vector<uint32_t> make_aids;
    std::vector<float> norms;  // per query of the batch: its scan_query_norm
    size_t candidate_budget = kCandidateBudget;
};

// What the scans need of an open index: each list's centroid and
// quantizer, and the metric. Views into the reader, which must outlive them.
struct SqScanLists {
    std::span<const float> centroids;                        // nlist * d values
    std::span<const quant::sq::ScalarQuantizer> quantizers;  // one per list
    size_t d = 0;
    uint32_t metric = 0;

    // Asserts list < nlist.
    std::span<const float> centroid(size_t list) const {
        check_index(list, quantizers.size());
        return centroids.subspan(list * d, d);
    }
};

// IVF-SQ's scanner of the engine's probe walk: the searches' scan of
// scan.hpp with the list's centroid, quantizer and, for a list the cache
// holds, its aids; one SqListQuery per pool thread. A batch's group is
// scanned list by list for all its queries (scan_group).
class SqScanner {
public:
    struct Work {
        std::span<const float> query;  // as searched (normalised for cosine)
        float norm = 0.0f;             // its scan_query_norm
    };
    // IVF-SQ counts nothing per search.
    struct Stats {
        void add(const Stats&) noexcept {}
        void count_prescan() noexcept {}
        void count_parallel_lists(size_t) noexcept {}
    };

    SqScanner(const SqScanLists& lists, const SqListCache* cache, SqSearchScratch& scratch) noexcept
        : lists_(lists), cache_(cache), sc_(scratch) {}
    void prepare(Work& work, std::span<const float> query) const {
        work.query = query;
        work.norm = scan_query_norm(query, lists_.metric);
    }
    void scan(const Work& work, const lists::ListView& list, float, const base::row_id_filter::RowIdFilter* filter,
              kernels::topk::TopKHeap& heap, Stats&, size_t limit) const {
        SqListQuery& scan = sc_.scans.local().scans[0];
        prefetch_first_block(list.codes, work.query.size());
        scan.prepare(work.query, work.norm, lists_.centroid(list.list), lists_.quantizers[list.list], lists_.metric,
                     aids_of(list));
        scan.scan(list.ids.first(std::min(limit, list.ids.size())), list.codes, filter, heap);
    }
    // Groups of more than 8191 rows: the single search's first list alone,
    // then the others on the pool.
    uint64_t parallel_rows() const noexcept { return kSequentialGroupRows + 1; }
    // The scan offers a heap exactly the rows below its threshold (its
    // bounds only skip rows that could not be).
    static constexpr bool offers_below_threshold() noexcept { return true; }
    size_t prescan_rows() const noexcept { return std::numeric_limits<size_t>::max(); }

    // A batch's group, list by list. Each query's first list of the group
    // (and its next ones while its heap is not full) is scanned into its
    // heap (one task per list, each query in one task);
    // then every other (query, list) pair keeps the rows below the query's
    // threshold, which from then on can only fall (one task per list and
    // block of queries, the lists in up to eight waves); after each wave
    // each query offers to its heap, in its probe order, the rows of the
    // pairs it can offer next. A row left out could not have entered, so every
    // heap ends as the per-query walk leaves it, and each list is read from
    // memory about once for all its queries.
    void scan_group(const search::ProbeGroup<kernels::topk::TopKHeap>& g) const;

private:
    // The aids of a list the cache holds (the view is then its codes); the
    // cache does not change while a group is scanned.
    const SqListAids* aids_of(const lists::ListView& list) const {
        if (cache_ == nullptr) return nullptr;
        const CachedSqList* entry = cache_->find(list.list);
        if (entry == nullptr || entry->list->codes().data() != list.codes.data()) return nullptr;
        return entry->aids.get();
    }
    // `shared`: the list's queries are bounded together (a tile), so its
    // products skip the constant dimensions.
    void prepare_pair(SqListQuery& scan, const search::ProbeGroup<kernels::topk::TopKHeap>& g, size_t query, size_t pos,
                      bool shared = false) const {
        const std::span<const float> q = g.queries.subspan(query * g.d, g.d);
        const size_t list = g.views[pos].list;
        scan.prepare(q, sc_.norms[query], lists_.centroid(list), lists_.quantizers[list], lists_.metric, sc_.aids[pos],
                     shared);
    }
    void scan_chunk(const search::ProbeGroup<kernels::topk::TopKHeap>& g, size_t q0, size_t q1) const;

    SqScanLists lists_;
    const SqListCache* cache_;
    SqSearchScratch& sc_;
};

}  // namespace tavren::ivf::sq
