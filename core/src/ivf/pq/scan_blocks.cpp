// A batch read group through the terms path: its queries in blocks that
// share lists, each block's 8-bit pairs scored together (each list's terms
// taken once for the block's queries), then each query's pairs offered in
// its rank order into a fresh heap. The scanner takes it when a pair's table
// exceeds the first-level cache under the precomputed terms or a query's own
// table, and for a group that splits (scan_split).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "ivf/pq/scan_split.hpp"

namespace tavren::ivf::pq {

namespace {

// Queries of one batch block, and the rows of its pairs whose distances it
// buffers (1 MiB, in the second-level cache). Larger blocks share more
// lists, so each list's terms are read for more queries at once.
constexpr size_t kTermsBlockQueries = 64;
constexpr size_t kTermsBlockRows = size_t{1} << 18;

// Blocks of queries that share lists, so that each list's precomputed terms
// are read once for all the queries of a block that probe it. A block starts
// from the first unplaced query of the list with the most unplaced queries,
// then repeatedly takes the unplaced query with the most lists among those
// the block already probes, until it holds `cap` queries (or `row_cap` rows
// of pairs, a lone query always fitting) or no unplaced query shares a list
// with it. Deterministic: the blocks do not depend on the pool. Formed one
// at a time on the calling thread, so that the first blocks are scored on
// the pool while the next are formed, rather than the pool waiting for all.
class BlockFormer {
public:
    BlockFormer(const GroupPairs& p, size_t nslots, size_t cap, uint64_t row_cap)
        : p_(p), cap_(cap), row_cap_(row_cap), pending_(nslots, 0), first_(nslots + 1, 0), in_block_(nslots, 0) {
        const size_t nq = p.start.size() - 1;
        for (uint32_t s : p.slot) ++pending_[s];
        // The queries of each position, ascending.
        for (uint32_t s : p.slot) ++first_[s + 1];
        for (size_t s = 0; s < nslots; ++s) first_[s + 1] += first_[s];
        queries_of_.resize(p.slot.size());
        std::vector<size_t> at(first_.begin(), first_.end() - 1);
        for (size_t i = 0; i < nq; ++i) {
            for (size_t e = p.start[i]; e < p.start[i + 1]; ++e) {
                queries_of_[at[p.slot[e]]++] = static_cast<uint32_t>(i);
            }
        }
        placed_.assign(nq, 0);
        for (size_t i = 0; i < nq; ++i) {
            if (p.start[i + 1] > p.start[i]) {
                ++left_;
            } else {
                placed_[i] = 1;
            }
        }
        score_.assign(nq, 0);
    }

    // Queries that will be placed in blocks (those with a pair).
    size_t left() const noexcept { return left_; }

    // Appends the next block's queries to `members`; false once every
    // query with a pair is placed.
    bool next(std::vector<uint32_t>& members) {
        if (left_ == 0) return false;
        const size_t block_first = members.size();
        block_rows_ = 0;
        const uint32_t seed =
            static_cast<uint32_t>(std::max_element(pending_.begin(), pending_.end()) - pending_.begin());
        for (size_t e = first_[seed]; e < first_[seed + 1]; ++e) {
            if (!placed_[queries_of_[e]]) {
                place(queries_of_[e], members);
                break;
            }
        }
        while (members.size() - block_first < cap_) {
            uint32_t next = kNoSlot;
            for (size_t level = buckets_.size(); next == kNoSlot && level-- > 1;) {
                while (!buckets_[level].empty()) {
                    const uint32_t r = buckets_[level].back();
                    buckets_[level].pop_back();
                    // Stale, or too many rows for this block (its rows only grow).
                    if (placed_[r] || score_[r] != level || block_rows_ + p_.rows[r] > row_cap_) continue;
                    next = r;
                    break;
                }
            }
            if (next == kNoSlot) break;
            place(next, members);
        }
        for (uint32_t r : touched_) score_[r] = 0;
        for (uint32_t s : block_slots_) in_block_[s] = 0;
        for (std::vector<uint32_t>& b : buckets_) b.clear();
        touched_.clear();
        block_slots_.clear();
        return true;
    }

private:
    void place(uint32_t i, std::vector<uint32_t>& members) {
        placed_[i] = 1;
        --left_;
        members.push_back(i);
        block_rows_ += p_.rows[i];
        for (size_t x = p_.start[i]; x < p_.start[i + 1]; ++x) {
            const uint32_t s = p_.slot[x];
            --pending_[s];
            if (in_block_[s]) continue;
            in_block_[s] = 1;
            block_slots_.push_back(s);
            for (size_t e = first_[s]; e < first_[s + 1]; ++e) {
                const uint32_t r = queries_of_[e];
                if (placed_[r]) continue;
                if (score_[r] == 0) touched_.push_back(r);
                ++score_[r];
                if (buckets_.size() <= score_[r]) buckets_.resize(score_[r] + 1);
                buckets_[score_[r]].push_back(r);
            }
        }
    }

    const GroupPairs& p_;
    size_t cap_;
    uint64_t row_cap_;
    std::vector<uint32_t> pending_;
    std::vector<size_t> first_;
    std::vector<uint8_t> in_block_;
    std::vector<uint32_t> queries_of_;
    std::vector<uint8_t> placed_;
    size_t left_ = 0;
    // A candidate's score is the number of its lists the block probes; the
    // buckets hold candidates by score (entries go stale when a score rises
    // or the query is placed, and are skipped).
    std::vector<uint32_t> score_;
    std::vector<uint32_t> block_slots_;
    std::vector<uint32_t> touched_;
    std::vector<std::vector<uint32_t>> buckets_;
    uint64_t block_rows_ = 0;
};

}  // namespace

void PqScanner::scan_terms_group(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows) const {
    const size_t nq = g.queries.size();
    TD_ASSERT(g.probe_distances.size() == nq, "IVF-PQ precomputed terms need the probe distances");
    const GroupPairs p = group_pairs(g, rows);
    // Each query's part of the group results: its best min(k, rows) pairs.
    begin_group_results(g.k, p.rows);
    const size_t threads = std::max<size_t>(base::pool::current_num_threads(), 1);
    size_t active = 0;
    for (size_t i = 0; i < nq; ++i) active += p.start[i + 1] > p.start[i] ? 1 : 0;
    // Enough blocks for the pool: two per thread while the batch allows.
    const size_t cap = std::max<size_t>(1, std::min(kTermsBlockQueries, active / (2 * threads)));
    BlockFormer former(p, rows.views.size(), cap, kTermsBlockRows);
    // Every block is a span of `members`, which never moves: it holds every
    // placed query.
    std::vector<uint32_t> members;
    members.reserve(former.left());
    // A block's error is kept for the caller, the first block's first: each
    // block's work is the same whichever thread runs it.
    std::mutex error_mutex;
    std::exception_ptr error;
    size_t error_block = std::numeric_limits<size_t>::max();
    base::pool::run_spawning([&](base::pool::Spawner& spawner) {
        for (size_t block = 0;; ++block) {
            const size_t from = members.size();
            if (!former.next(members)) break;
            const std::span<const uint32_t> qs(members.data() + from, members.size() - from);
            spawner.spawn([&, qs, block]() noexcept {
                try {
                    score_terms_block(g, rows, p, qs);
                    offer_terms_block(g, rows, p, qs);
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(error_mutex);
                    if (block < error_block) {
                        error_block = block;
                        error = std::current_exception();
                    }
                }
            });
        }
    });
    if (error) std::rethrow_exception(error);
    merge_group_results(g.heaps);
}

void PqScanner::score_terms_block(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows,
                                  const GroupPairs& p, std::span<const uint32_t> qs) const {
    // The block's 8-bit pairs scored together, each list's terms read or
    // computed once for all its queries of the block. Pairs the scan gathers
    // (a selective filter) and 4-bit pairs are scored when offered.
    const std::span<const lists::ListView> views = rows.views;
    ScanScratch& s = scratch();
    s.pairs.clear();
    size_t at = 0;
    for (size_t b = 0; b < qs.size(); ++b) {
        const size_t i = qs[b];
        for (size_t e = p.start[i]; e < p.start[i + 1]; ++e) {
            const uint32_t j = p.slot[e];
            s.pairs.push_back(BlockPair{j, static_cast<uint32_t>(b), p.coarse[e], at});
            at += views[j].ids.size();
        }
    }
    if (s.pair_dist.size() < at) s.pair_dist.resize(at);
    if (s.list_index.size() < views.size()) s.list_index.resize(views.size(), kNoSlot);
    s.terms_lists.clear();
    s.terms_pairs.clear();
    s.terms_queries.clear();
    for (size_t b = 0; b < qs.size(); ++b) {
        s.terms_queries.push_back(TermsQuery{g.queries[qs[b]].values, nullptr, nullptr, g.queries[qs[b]].zero});
        // A query with a list to scan is one whose cell would be built.
        if (cells_active_ && p.start[qs[b] + 1] > p.start[qs[b]]) note_cell(qs[b]);
    }
    for (const BlockPair& pair : s.pairs) {
        const lists::ListView& v = views[pair.slot];
        const size_t r = v.ids.size();
        if (index_.nbits != 8 || gathers(rows.matching_of(pair.slot), r)) continue;
        if (s.list_index[pair.slot] == kNoSlot) {
            check_len(static_cast<uint64_t>(r) * index_.m, v.codes.size());
            s.list_index[pair.slot] = static_cast<uint32_t>(s.terms_lists.size());
            s.terms_lists.push_back(held_list(v.list, v.codes, r));
        }
        s.terms_pairs.push_back(
            TermsPair{s.list_index[pair.slot], pair.query, pair.coarse, s.pair_dist.data() + pair.at});
    }
    for (const BlockPair& pair : s.pairs) s.list_index[pair.slot] = kNoSlot;
    // A list with two or more pairs takes its terms for its codes once for
    // them all; a list of one pair reads its table rows in order (either
    // only when its terms by row are not held).
    s.pair_count.assign(s.terms_lists.size(), 0);
    for (const TermsPair& pair : s.terms_pairs) ++s.pair_count[pair.list];
    for (size_t l = 0; l < s.terms_lists.size(); ++l) s.terms_lists[l].gathered = s.pair_count[l] >= 2;
    score_terms(s.terms_lists, s.terms_queries, s.terms_pairs);
}

void PqScanner::offer_terms_block(const search::GroupWork<Query, TopKHeap>& g, const GroupRows& rows,
                                  const GroupPairs& p, std::span<const uint32_t> qs) const {
    // Each query's pairs offered in its rank order into a fresh heap.
    const size_t m = index_.m;
    ScanScratch& s = scratch();
    size_t e = 0;
    for (size_t b = 0; b < qs.size(); ++b) {
        const size_t i = qs[b];
        TopKHeap& heap = s.heap;
        heap.reset(g.k, static_cast<size_t>(p.rows[i]));
        bool own_table = false;  // s.ip_one holds this query's inner products (or table)
        for (; e < s.pairs.size() && s.pairs[e].query == b; ++e) {
            const BlockPair& pair = s.pairs[e];
            const lists::ListView& v = rows.views[pair.slot];
            const MatchingRows* matching = rows.matching_of(pair.slot);
            if (index_.nbits == 8 && !gathers(matching, v.ids.size())) {
                offer_all(std::span<const float>(s.pair_dist).subspan(pair.at, v.ids.size()), v.ids, 0.0f, matching,
                          heap, zero_decoded(v.codes, v.ids.size()));
                continue;
            }
            if (!own_table) {
                // The precomputed terms' inner products, or the query's
                // own table (codes not of residuals).
                s.ip_one.resize(m * index_.ksub);
                s.zero_one.resize(m);
                if (method_ == TableMethod::Precomputed) {
                    query_terms(g.queries[i].values, s.ip_one, s.zero_one);
                } else if (!split_now_) {
                    query_distance_table(g.queries[i], s.ip_one);
                }
                own_table = true;
            }
            std::span<const float> table = s.ip_one;
            if (method_ == TableMethod::Precomputed) {
                fill_terms_table(g.queries[i], s.ip_one, v.list, s.table);
                table = s.table;
            } else if (split_now_) {
                // A gathered pair of a splitting group: its combined table.
                std::vector<double> stable;
                const size_t d = index_.d;
                fill_stable_ephemeral_list_table(index_.centroids.subspan(v.list * d, d), d, *index_.pq, norms_,
                                                 stable);
                fill_stable_ephemeral_query_table(g.queries[i].values, d, *index_.pq, s.ephemeral);
                combine_stable_ephemeral_tables(stable, s.ephemeral, g.queries[i].values,
                                                index_.centroids.subspan(v.list * d, d), *index_.pq, s.table);
                table = s.table;
            }
            scan_reader_codes(table, v.codes, v.ids, pair.coarse, m, index_.nbits, matching, s.dist, s.lut, heap, {},
                              index_.zero_codewords);
        }
        keep_group_result(i, heap);
    }
}

}  // namespace tavren::ivf::pq
