// SqScanner's batch group scan: every query's lists of a read group, list
// by list for all its queries, with candidates kept per pool thread.

#include "ivf/sq/scan_probe.hpp"

#include "base/prefetch.hpp"

namespace tavren::ivf::sq {

namespace {

// Queries of one list per task of the group scan's second phase.
constexpr size_t kQueriesPerTile = 16;

// The second phase's waves: at most this many, of at least this many tiles.
constexpr size_t kMaxWaves = 8;
constexpr size_t kTilesPerWave = 64;

// Asks for the cache lines of `values` ahead of their use. A batch's queries
// (4 * d bytes each) are taken list by list, each from wherever the codes
// streamed through since its last list left it; a scan's set-up then waits
// on every line of its query in turn unless they were asked for together.
[[gnu::always_inline]] inline void prefetch_floats(std::span<const float> values) noexcept {
    prefetch_bytes(values.data(), values.size() * sizeof(float));
}

}  // namespace

void SqScanner::scan_group(const search::ProbeGroup<kernels::topk::TopKHeap>& g) const {
    const size_t nq = g.heaps.size();
    const size_t npos = g.lists.size();
    // Each query's lists of the group, in its probe order.
    sc_.query_start.assign(nq + 1, 0);
    sc_.query_pos.clear();
    sc_.pos_queries.assign(npos, 0);
    for (size_t i = 0; i < nq; ++i) {
        const std::vector<size_t>& probed = g.probes.lists[i];
        for (size_t r = g.probe_start; r < probed.size(); ++r) {
            const uint32_t pos = g.slot[probed[r]];
            if (pos == search::kNoSlot) continue;
            sc_.query_pos.push_back(pos);
            ++sc_.pos_queries[pos];
        }
        sc_.query_start[i + 1] = sc_.query_pos.size();
    }
    // Aids: a cached list's, else made here for a list scanned by several queries.
    sc_.aids.assign(npos, nullptr);
    if (sc_.group_aids.size() < npos) sc_.group_aids.resize(npos);
    std::vector<uint32_t>& make = sc_.make_aids;
    make.clear();
    for (size_t p = 0; p < npos; ++p) {
        sc_.aids[p] = aids_of(g.views[p]);
        if (sc_.aids[p] == nullptr && sc_.pos_queries[p] >= 2 && !g.views[p].ids.empty()) {
            make.push_back(static_cast<uint32_t>(p));
        }
    }
    base::pool::parallel_for_each_index(make.size(), [&](size_t t) {
        const size_t p = make[t];
        const lists::ListView& v = g.views[p];
        sc_.group_aids[p] = std::make_shared<const SqListAids>(
            make_list_aids(lists_.quantizers[v.list], lists_.centroid(v.list), v.codes, v.ids.size(), lists_.metric));
    });
    for (uint32_t p : make) {
        sc_.aids[p] = sc_.group_aids[p].get();
        // The lists read for this group are offered to the cache once it is scanned.
        if (cache_ != nullptr) {
            const size_t list = g.views[p].list;
            if (sc_.made_aids.size() <= list) sc_.made_aids.resize(list + 1);
            sc_.made_aids[list] = sc_.group_aids[p];
            sc_.made_lists.push_back(static_cast<uint32_t>(list));
        }
    }
    sc_.norms.resize(nq);
    for (size_t i = 0; i < nq; ++i) sc_.norms[i] = scan_query_norm(g.queries.subspan(i * g.d, g.d), lists_.metric);

    // Chunks of queries whose other pairs could yield at most the budget.
    size_t q0 = 0;
    while (q0 < nq) {
        size_t room = 0;
        size_t q1 = q0;
        while (q1 < nq) {
            size_t own = 0;
            for (size_t at = sc_.query_start[q1] + 1; at < sc_.query_start[q1 + 1]; ++at) {
                own += g.views[sc_.query_pos[at]].ids.size();
            }
            if (q1 > q0 && room + own > sc_.candidate_budget) break;
            room += own;
            ++q1;
            if (room > sc_.candidate_budget) break;  // a query alone above the budget
        }
        if (room > sc_.candidate_budget) {
            // One query whose lists could yield more than the budget: its
            // lists in probe order straight into its heap.
            SqListQuery& scan = sc_.scans.local().scans[0];
            for (size_t at = sc_.query_start[q0]; at < sc_.query_start[q0 + 1]; ++at) {
                const size_t pos = sc_.query_pos[at];
                prepare_pair(scan, g, q0, pos);
                scan.scan(g.views[pos].ids, g.views[pos].codes, g.filter, g.heaps[q0]);
            }
        } else {
            sc_.scans.for_each([](SqScans& own) { own.room.used = 0; });
            scan_chunk(g, q0, q1);
        }
        q0 = q1;
    }
}

void SqScanner::scan_chunk(const search::ProbeGroup<kernels::topk::TopKHeap>& g, size_t q0, size_t q1) const {
    const size_t npos = g.lists.size();
    // The plan: each query's first list, and its other pairs with room for
    // every row of their list.
    sc_.first_start.assign(npos + 1, 0);
    sc_.pairs.clear();
    sc_.pair_start.assign(q1 - q0 + 1, 0);
    for (size_t i = q0; i < q1; ++i) {
        const size_t begin = sc_.query_start[i], end = sc_.query_start[i + 1];
        if (begin < end) ++sc_.first_start[sc_.query_pos[begin] + 1];
        for (size_t at = begin + 1; at < end; ++at) {
            const uint32_t pos = sc_.query_pos[at];
            sc_.pairs.push_back({pos, static_cast<uint32_t>(i), nullptr, 0, 0, false});
        }
        sc_.pair_start[i - q0 + 1] = sc_.pairs.size();
    }
    for (size_t p = 0; p < npos; ++p) sc_.first_start[p + 1] += sc_.first_start[p];
    sc_.first_queries.resize(sc_.first_start[npos]);
    sc_.fill.assign(sc_.first_start.begin(), sc_.first_start.end() - 1);
    for (size_t i = q0; i < q1; ++i) {
        if (sc_.query_start[i] < sc_.query_start[i + 1]) {
            const uint32_t pos = sc_.query_pos[sc_.query_start[i]];
            sc_.first_queries[sc_.fill[pos]++] = static_cast<uint32_t>(i);
        }
    }

    // 1: every query's first list, straight into its heap.
    sc_.first_tiles.clear();
    for (size_t p = 0; p < npos; ++p) {
        if (sc_.first_start[p] < sc_.first_start[p + 1]) sc_.first_tiles.push_back(static_cast<uint32_t>(p));
    }
    base::pool::parallel_for_each_index(sc_.first_tiles.size(), [&](size_t t) {
        const size_t pos = sc_.first_tiles[t];
        SqScans& own = sc_.scans.local();
        prefetch_first_block(g.views[pos].codes, g.d);
        // The queries whose first list this is, up to kQueriesPerLoad at a
        // time: their scans share the list's code loads.
        for (size_t at = sc_.first_start[pos]; at < sc_.first_start[pos + 1]; at += kQueriesPerLoad) {
            const size_t count = std::min(kQueriesPerLoad, sc_.first_start[pos + 1] - at);
            SqListQuery* scans[kQueriesPerLoad];
            kernels::topk::TopKHeap* heaps[kQueriesPerLoad];
            for (size_t k = 0; k < count; ++k) {
                const size_t i = sc_.first_queries[at + k];
                if (k + 1 < count) prefetch_floats(g.queries.subspan(sc_.first_queries[at + k + 1] * g.d, g.d));
                prepare_pair(own.scans[k], g, i, pos, count > 1);
                scans[k] = &own.scans[k];
                heaps[k] = &g.heaps[i];
            }
            SqListQuery::scan_many(std::span<SqListQuery* const>(scans, count), g.views[pos].ids, g.views[pos].codes,
                                   g.filter, std::span<kernels::topk::TopKHeap* const>(heaps, count));
        }
        SqListQuery& scan = own.scans[0];
        for (size_t at = sc_.first_start[pos]; at < sc_.first_start[pos + 1]; ++at) {
            const size_t i = sc_.first_queries[at];
            // While the heap is not full its threshold bounds nothing, and
            // every row of the other pairs would be kept and scored exactly:
            // the query's next lists go straight into its heap, in its probe
            // order, until one fills it (a short first list, a filter).
            kernels::topk::TopKHeap& heap = g.heaps[i];
            for (size_t k = sc_.pair_start[i - q0];
                 k < sc_.pair_start[i - q0 + 1] && !(heap.threshold() < std::numeric_limits<float>::infinity()); ++k) {
                SqSearchScratch::Pair& pair = sc_.pairs[k];
                prepare_pair(scan, g, i, pair.pos);
                scan.scan(g.views[pair.pos].ids, g.views[pair.pos].codes, g.filter, heap);
                pair.done = true;  // no candidates: count stays 0
            }
        }
    });

    // 2: the other pairs' rows below their query's threshold, wave by wave,
    // and after each wave every query offers, in its probe order, the pairs
    // whose earlier pairs have all been offered (3). Heaps change only
    // between waves, and a row left out was at or above a threshold its heap
    // can only have fallen below by the time the row would have been offered.
    // The lists are taken in the order of their pairs' mean rank among their
    // queries' pairs, so a query's earlier lists tend to reach its heap
    // before its later ones are bounded, while each list is still loaded
    // once for all its queries of the chunk.
    sc_.rest_start.assign(npos + 1, 0);
    sc_.rank_sum.assign(npos, 0);
    for (size_t i = q0; i < q1; ++i) {
        uint64_t rank = 0;
        for (size_t k = sc_.pair_start[i - q0]; k < sc_.pair_start[i - q0 + 1]; ++k) {
            const SqSearchScratch::Pair& pair = sc_.pairs[k];
            if (pair.done) continue;
            ++sc_.rest_start[pair.pos + 1];
            sc_.rank_sum[pair.pos] += rank++;
        }
    }
    sc_.pos_order.clear();
    for (size_t p = 0; p < npos; ++p) {
        if (sc_.rest_start[p + 1] != 0) sc_.pos_order.push_back(static_cast<uint32_t>(p));
    }
    // Mean ranks compared exactly: sum_a / n_a < sum_b / n_b.
    std::stable_sort(sc_.pos_order.begin(), sc_.pos_order.end(), [&](uint32_t x, uint32_t y) {
        return sc_.rank_sum[x] * sc_.rest_start[y + 1] < sc_.rank_sum[y] * sc_.rest_start[x + 1];
    });
    for (size_t p = 0; p < npos; ++p) sc_.rest_start[p + 1] += sc_.rest_start[p];
    sc_.rest_pairs.resize(sc_.rest_start[npos]);
    sc_.fill.assign(sc_.rest_start.begin(), sc_.rest_start.end() - 1);
    for (size_t k = 0; k < sc_.pairs.size(); ++k) {
        if (!sc_.pairs[k].done) sc_.rest_pairs[sc_.fill[sc_.pairs[k].pos]++] = k;
    }
    sc_.tiles.clear();
    for (uint32_t p : sc_.pos_order) {
        for (size_t at = sc_.rest_start[p]; at < sc_.rest_start[p + 1]; at += kQueriesPerTile) {
            sc_.tiles.push_back({p, at, std::min(at + kQueriesPerTile, sc_.rest_start[p + 1])});
        }
    }
    const auto collect_tile = [&](size_t t) {
        const SqSearchScratch::Tile& tile = sc_.tiles[t];
        SqScans& own = sc_.scans.local();
        const lists::ListView& view = g.views[tile.pos];
        const size_t rows = view.ids.size();
        for (size_t at = tile.begin; at < tile.end; at += kQueriesPerLoad) {
            const size_t count = std::min(kQueriesPerLoad, tile.end - at);
            SqListQuery* scans[kQueriesPerLoad];
            float thresholds[kQueriesPerLoad];
            SqCandidate* outs[kQueriesPerLoad];
            size_t kept[kQueriesPerLoad];
            if (at == tile.begin) prefetch_first_block(view.codes, g.d);
            for (size_t k = 0; k < count; ++k) {
                prefetch_floats(g.queries.subspan(sc_.pairs[sc_.rest_pairs[at + k]].query * g.d, g.d));
            }
            // Each pair may keep every row of the list; what it keeps is
            // then moved up behind the pair before it.
            SqCandidate* const out = own.room.reserve(count * rows);
            for (size_t k = 0; k < count; ++k) {
                const SqSearchScratch::Pair& pair = sc_.pairs[sc_.rest_pairs[at + k]];
                prepare_pair(own.scans[k], g, pair.query, tile.pos, count > 1);
                scans[k] = &own.scans[k];
                thresholds[k] = g.heaps[pair.query].threshold();
                outs[k] = out + k * rows;
            }
            SqListQuery::collect_many(std::span<SqListQuery* const>(scans, count), view.ids, view.codes, g.filter,
                                      std::span<const float>(thresholds, count),
                                      std::span<SqCandidate* const>(outs, count), std::span<size_t>(kept, count));
            for (size_t k = 0; k < count; ++k) {
                SqSearchScratch::Pair& pair = sc_.pairs[sc_.rest_pairs[at + k]];
                SqCandidate* const to = own.room.data.get() + own.room.used;
                if (to != outs[k] && kept[k] != 0) std::memmove(to, outs[k], kept[k] * sizeof(SqCandidate));
                pair.room = &own.room;
                pair.offset = own.room.used;
                pair.count = kept[k];
                pair.done = true;
                own.room.used += kept[k];
            }
        }
    };
    sc_.cursor.assign(sc_.pair_start.begin(), sc_.pair_start.end() - 1);
    const auto offer_ready = [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            kernels::topk::TopKHeap& heap = g.heaps[i];
            size_t& k = sc_.cursor[i - q0];
            // The threshold changes only with a push.
            float threshold = heap.threshold();
            for (; k < sc_.pair_start[i - q0 + 1] && sc_.pairs[k].done; ++k) {
                const SqSearchScratch::Pair& pair = sc_.pairs[k];
                const std::span<const int64_t> ids = g.views[pair.pos].ids;
                const SqCandidate* const candidates = pair.count != 0 ? pair.room->data.get() : nullptr;
                for (size_t c = 0; c < pair.count; ++c) {
                    const SqCandidate& cand = candidates[pair.offset + c];
                    if (cand.distance < threshold) {
                        heap.push(ids[cand.row], cand.distance);
                        threshold = heap.threshold();
                    }
                }
            }
        }
    };
    const size_t ntiles = sc_.tiles.size();
    const size_t waves = std::clamp<size_t>(ntiles / kTilesPerWave, 1, kMaxWaves);
    for (size_t w = 0; w < waves; ++w) {
        const size_t begin = ntiles * w / waves, end = ntiles * (w + 1) / waves;
        base::pool::parallel_for_each_index(end - begin, [&](size_t t) { collect_tile(begin + t); });
        base::pool::parallel_for(q0, q1, 8, offer_ready);
    }
}

}  // namespace tavren::ivf::sq
