// What the scan files share inside the scanner: each worker's reused
// buffers, a read group's rows as the scans see them, a group's pairs, and
// the timing helpers. Not for callers of PqScanner.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "ivf/pq/heap.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_codes.hpp"
#include "ivf/pq/scan_terms.hpp"

namespace tavren::ivf::pq {

// One pair of a batch block under the precomputed-term method: the list's
// position in the read group, the block query it belongs to, its coarse
// term and where its distances start in the block's buffer.
struct BlockPair {
    uint32_t slot;
    uint32_t query;  // position in the block
    float coarse;
    size_t at;
};

// One worker's buffers, kept from list to list and search to search; they
// only grow, so a scan allocates only when a list (or a block) is larger
// than any before.
struct ScanScratch {
    std::vector<float> table;
    std::vector<float> residual;
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    std::vector<uint64_t> words;
    // The split's ephemeral table of the query this worker scans.
    std::vector<double> ephemeral;
    // Precomputed terms: a job's lists, queries and pairs (score_terms),
    // the current sub-quantizer's inner-product rows of its queries and
    // which of them are zero, its short lists' terms for their codes, and
    // a batch block's pairs and their distances.
    std::vector<TermsList> terms_lists;
    std::vector<TermsQuery> terms_queries;
    std::vector<TermsPair> terms_pairs;
    std::vector<float> ip_rows;
    std::vector<uint8_t> zero_now;
    std::vector<float> gathered;
    std::vector<BlockPair> pairs;
    std::vector<float> pair_dist;
    std::vector<uint32_t> list_index;  // a group position's index in terms_lists, or none
    std::vector<uint32_t> pair_count;  // pairs per list of terms_lists
    std::vector<uint32_t> pair_first;  // score_terms: each list's first place in pair_order
    std::vector<uint32_t> pair_order;  // the pairs list by list
    std::vector<uint32_t> pair_next;
    std::vector<float> row_tables;    // a pair's table rows of one tile
    std::vector<uint8_t> differ;      // score_terms: a list's codes differ from its held copy
    std::vector<const float*> ip_of;  // each query's inner-product rows of the tile
    // The split in blocks: each query's ephemeral rows of the tile (f64), a
    // list's stable rows of the tile and its terms for its codes, the
    // queries' values.
    std::vector<double> eph_rows;
    std::vector<double> stable_rows;
    std::vector<double> g64;
    std::vector<std::span<const float>> split_values;
    // A lone query's rows below its full heap's worst (distance, row).
    std::vector<std::pair<float, uint32_t>> below;
    // One query's inner-product table outside a block (streamed lists).
    std::vector<float> ip_one;
    std::vector<uint8_t> zero_one;
    // One sub-quantizer's table row of a pair, built and read in the
    // first-level cache.
    alignas(64) std::array<float, 256> row_table{};
    TopKHeap heap{0};
};

// The calling thread's buffers (thread-local).
ScanScratch& scratch();

// A batch read group's pairs of every query (CSR, in each query's rank
// order): the list's position in the group and the query's coarse distance
// to it, and per query the rows of its pairs.
struct GroupPairs {
    std::vector<size_t> start;  // nq + 1
    std::vector<uint32_t> slot;
    std::vector<float> coarse;
    std::vector<uint64_t> rows;
};

// A read group as the scans see it: its lists and, with a filter, the rows
// of each that pass it (tested once per list for all its queries).
struct PqScanner::GroupRows {
    std::span<const lists::ListView> views;
    const base::row_id_filter::RowIdFilter* filter = nullptr;
    std::vector<std::vector<uint64_t>> words;
    std::vector<MatchingRows> matching;

    const MatchingRows* matching_of(size_t j) const { return filter != nullptr ? &matching[j] : nullptr; }
    bool active(size_t j) const { return !views[j].ids.empty() && (filter == nullptr || matching[j].count > 0); }
};

using Clock = std::chrono::steady_clock;

inline double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds the time since `from` to `field` when a timing record is kept.
inline void add_ms(BatchTiming* timing, double BatchTiming::*field, Clock::time_point from, Clock::time_point to) {
    if (timing != nullptr) timing->*field += ms_of(to - from);
}

inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

}  // namespace tavren::ivf::pq
