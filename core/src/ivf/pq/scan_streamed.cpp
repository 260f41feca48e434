// A streamed list (one above the stream threshold, read chunk by chunk) on
// the calling thread: each query's table built once for all chunks while
// the list's tables fit the reuse budget, the filter once per chunk, scores
// straight into the queries' heaps through the table path.
#include <optional>
#include <utility>
#include <vector>

#include "base/numeric.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"

namespace tavren::ivf::pq {

void PqScanner::scan_streamed(const search::StreamWork<Query, TopKHeap>& w) const {
    const Clock::time_point t0 = Clock::now();
    // One entry per query of the list: its table for every chunk (a cell is
    // built at the first chunk that needs it) and its coarse term. The
    // tables are kept for the whole list while they fit the batch's reuse
    // budget (a lone query's one table always); beyond it each is rebuilt
    // for every chunk in one buffer, so thousands of queries on one streamed
    // list never hold thousands of tables.
    struct Entry {
        size_t query;
        float coarse = 0.0f;
        std::vector<float> table;
    };
    std::optional<uint64_t> kept_bytes = checked_mul(w.query_set.size(), index_.m);
    if (kept_bytes) kept_bytes = checked_mul(*kept_bytes, index_.ksub);
    if (kept_bytes) kept_bytes = checked_mul(*kept_bytes, sizeof(float));
    const bool keep = !cells_active_ && (w.single || (kept_bytes && *kept_bytes <= reuse_.budget_bytes));
    std::vector<Entry> entries;
    entries.reserve(w.query_set.size());
    for (size_t i : w.query_set) {
        Entry e{i, 0.0f, {}};
        if (keep) e.coarse = fill_table(w.queries[i], w.list, e.table);
        entries.push_back(std::move(e));
    }
    const Clock::time_point t1 = Clock::now();
    add_ms(timing_, &BatchTiming::prepare_ms, t0, t1);

    std::vector<uint64_t> words;
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    std::vector<float> chunk_table;
    Clock::duration filtering{};
    Clock::duration scanning{};
    w.read([&](std::span<const int64_t> ids, std::span<const uint8_t> codes) {
        const Clock::time_point c0 = Clock::now();
        std::optional<MatchingRows> matching;
        if (w.filter != nullptr) matching = matching_rows(ids, *w.filter, words);
        const Clock::time_point c1 = Clock::now();
        filtering += c1 - c0;
        if (timing_ != nullptr) {
            timing_->record_scan_work(ids.size(), matching ? std::optional<uint64_t>(matching->count) : std::nullopt,
                                      entries.size(), index_.nbits);
        }
        if (ids.empty() || (matching && matching->count == 0)) return;
        const Clock::time_point c2 = Clock::now();
        for (const Entry& e : entries) {
            std::span<const float> table = e.table;
            float coarse = e.coarse;
            if (cells_active_) {
                table = query_table(w.queries[e.query]);
            } else if (!keep) {
                coarse = fill_table(w.queries[e.query], w.list, chunk_table);
                table = chunk_table;
            }
            scan_reader_codes(table, codes, ids, coarse, index_.m, index_.nbits, matching ? &*matching : nullptr, dist,
                              lut, w.heaps[e.query], {}, index_.zero_codewords);
        }
        scanning += Clock::now() - c2;
    });
    if (timing_ != nullptr) {
        const Clock::duration whole = Clock::now() - t1;
        timing_->filter_ms += ms_of(filtering);
        timing_->scan_ms += ms_of(scanning);
        if (whole > filtering + scanning) timing_->decode_ms += ms_of(whole - filtering - scanning);
    }
}

}  // namespace tavren::ivf::pq
