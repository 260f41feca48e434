#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "ivf/pq/row_terms.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_scratch.hpp"
#include "ivf/pq/scan_terms.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"

namespace tavren::ivf::pq {

void PqScanner::query_terms(std::span<const float> query, std::span<float> ip, std::span<uint8_t> zero_rows) const {
    const size_t ksub = index_.ksub;
    check_len(index_.m * ksub, ip.size());
    check_len(index_.m, zero_rows.size());
    for (size_t j = 0; j < index_.m; ++j) {
        // A zero row (a zero chunk of the query) makes the pair's table row
        // the list's terms themselves.
        zero_rows[j] = index_.pq->compute_inner_product_row(query, j, ip.subspan(j * ksub, ksub)) ? 1 : 0;
    }
}

void PqScanner::score_terms(std::span<const TermsList> lists, std::span<const TermsQuery> queries,
                            std::span<const TermsPair> pairs) const {
    const size_t m = index_.m;
    const size_t n = m * index_.ksub;
    const size_t d = index_.d;
    TD_ASSERT(index_.nbits == 8 && index_.ksub == 256, "IVF-PQ blocks are scored for 8-bit codes");
    ScanScratch& s = scratch();
    size_t most_rows = 0;
    for (const TermsList& l : lists) {
        if (method_ == TableMethod::Precomputed)
            check_len((static_cast<uint64_t>(l.list) + 1) * n, index_.precomputed.size());
        check_len((static_cast<uint64_t>(l.list) + 1) * d, index_.centroids.size());
        most_rows = std::max(most_rows, l.rows);
    }
    s.split_values.clear();
    for (const TermsQuery& q : queries) {
        s.split_values.push_back(q.values);
        check_len(d, q.values.size());
        if (q.ip != nullptr && method_ == TableMethod::Precomputed) {
            TD_ASSERT(q.zero_rows != nullptr, "IVF-PQ terms query without its zero rows");
        }
    }
    // The pairs of each list together, in the order given within a list.
    s.pair_first.assign(lists.size() + 1, 0);
    for (const TermsPair& p : pairs) ++s.pair_first[p.list + 1];
    for (size_t l = 0; l < lists.size(); ++l) s.pair_first[l + 1] += s.pair_first[l];
    s.pair_order.resize(pairs.size());
    s.pair_next.assign(s.pair_first.begin(), s.pair_first.end() - 1);
    s.differ.assign(lists.size(), 0);
    for (size_t e = 0; e < pairs.size(); ++e) s.pair_order[s.pair_next[pairs[e].list]++] = static_cast<uint32_t>(e);
    const size_t tile = kTermsTile;
    if (s.gathered.size() < tile * most_rows) s.gathered.resize(tile * most_rows);
    s.ip_rows.resize(queries.size() * tile * 256);
    s.zero_now.resize(queries.size() * tile);
    s.ip_of.resize(queries.size() * tile);
    s.row_tables.resize(tile * 256);
    if (split_now_) {
        s.eph_rows.resize(queries.size() * tile * 256);
        s.stable_rows.resize(tile * 256);
        if (s.g64.size() < tile * most_rows) s.g64.resize(tile * most_rows);
    }
    for (size_t j0 = 0; j0 < m; j0 += tile) {
        const size_t count = std::min(tile, m - j0);
        terms_tile_queries(queries, j0, count);
        for (size_t l = 0; l < lists.size(); ++l) {
            const std::span<const uint32_t> own(s.pair_order.data() + s.pair_first[l],
                                                s.pair_first[l + 1] - s.pair_first[l]);
            if (own.empty() || s.differ[l] != 0) continue;
            // The next list's held terms of this tile asked for now: asked
            // for only a tile ahead within their own list, they would come
            // from memory, or be pushed out of the first-level cache by the
            // tile's other lists before their use.
            if (split_now_ && l + 1 < lists.size()) {
                // The split reads the next list's centroid values of this
                // tile first, and a batch's centroids are not in cache.
                const size_t dsub = d / m;
                kernels::ivfpq_scan::prefetch_bytes_near(index_.centroids.data() + lists[l + 1].list * d + j0 * dsub,
                                                         count * dsub * sizeof(float));
            }
            if (l + 1 < lists.size() && lists[l + 1].row_terms != nullptr) {
                const TermsList& next = lists[l + 1];
                kernels::ivfpq_scan::prefetch_bytes_near(next.row_terms + j0 * next.rows,
                                                         count * next.rows * sizeof(float));
                if (next.held_codes != nullptr) {
                    kernels::ivfpq_scan::prefetch_bytes_near(next.held_codes + j0 * next.rows, count * next.rows);
                }
            }
            const TermsList& l_now = lists[l];
            if (l_now.held_codes != nullptr && std::memcmp(l_now.held_codes + j0 * l_now.rows,
                                                           l_now.codes + j0 * l_now.rows, count * l_now.rows) != 0) {
                // Held for other codes: scored from the table below.
                s.differ[l] = 1;
                continue;
            }
            score_terms_tile(l_now, pairs, own, j0, count);
        }
    }
    if (std::find(s.differ.begin(), s.differ.end(), uint8_t{1}) == s.differ.end()) return;
    // The lists whose codes read differently from their held copy, again
    // from the table (their distances so far are discarded).
    std::vector<TermsList> again;
    std::vector<TermsPair> again_pairs;
    for (size_t l = 0; l < lists.size(); ++l) {
        if (s.differ[l] == 0) continue;
        TermsList fresh{lists[l].list, lists[l].codes, lists[l].rows, lists[l].gathered};
        for (const TermsPair& p : pairs) {
            if (p.list != l) continue;
            TermsPair q = p;
            q.list = static_cast<uint32_t>(again.size());
            again_pairs.push_back(q);
        }
        again.push_back(fresh);
    }
    score_terms(again, queries, again_pairs);
}

void PqScanner::terms_tile_queries(std::span<const TermsQuery> queries, size_t j0, size_t count) const {
    // Each query's inner-product rows of the tile, and which are zero: a
    // lone query's from its table, a block's computed now.
    ScanScratch& s = scratch();
    const size_t tile = kTermsTile;
    if (split_now_) {
        // The split's ephemeral rows <q_j, y(j, c)> in f64, four queries
        // at a time against each sub-quantizer's codewords (the last
        // group repeats its last query).
        const quant::pq::TransposedCodebook& yt = index_.pq->transposed_codebook();
        const size_t dsub = index_.d / index_.m;
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            for (size_t b = 0; b < queries.size(); b += 4) {
                const float* x[4];
                double* out[4];
                for (size_t k = 0; k < 4; ++k) {
                    const size_t bk = std::min(b + k, queries.size() - 1);
                    TD_ASSERT(queries[bk].ip == nullptr, "IVF-PQ split query with an inner-product table");
                    x[k] = queries[bk].values.data() + j * dsub;
                    out[k] = s.eph_rows.data() + (bk * tile + t) * 256;
                }
                kernels::ivfpq_scan::dot_rows_f64_x4(x, yt.values.data() + j * yt.stride, dsub, 256, out);
            }
        }
        return;
    }
    for (size_t b = 0; b < queries.size(); ++b) {
        const TermsQuery& q = queries[b];
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            const size_t at = b * tile + t;
            if (q.ip != nullptr) {
                s.zero_now[at] = q.zero_rows != nullptr ? q.zero_rows[j] : 0;
                s.ip_of[at] = q.ip + j * 256;
                continue;
            }
            float* row = s.ip_rows.data() + at * 256;
            if (method_ == TableMethod::Precomputed) {
                s.zero_now[at] = index_.pq->compute_inner_product_row(q.values, j, std::span<float>(row, 256)) ? 1 : 0;
            } else if (q.zero_query) {
                zero_query_row(j, std::span<float>(row, 256));
                s.zero_now[at] = 0;
            } else {
                index_.pq->compute_distance_row(q.values, index_.metric, j, std::span<float>(row, 256));
                s.zero_now[at] = 0;
            }
            s.ip_of[at] = row;
        }
    }
}

void PqScanner::score_terms_tile(const TermsList& l, std::span<const TermsPair> pairs, std::span<const uint32_t> own,
                                 size_t j0, size_t count) const {
    ScanScratch& s = scratch();
    const size_t m = index_.m;
    const size_t n = m * index_.ksub;
    const size_t d = index_.d;
    const size_t dsub = d / std::max<size_t>(m, 1);
    const size_t tile = kTermsTile;
    const uint8_t* codes = l.codes + j0 * l.rows;
    std::array<const float*, kTermsTile> rows_of{};
    std::array<const float*, kTermsTile> ip_of{};
    if (split_now_) {
        score_split_tile(l, pairs, own, j0, count);
        return;
    }
    if (method_ != TableMethod::Precomputed) {
        // Codes not of residuals: the query's own table rows.
        for (uint32_t e : own) {
            const TermsPair& p = pairs[e];
            for (size_t t = 0; t < count; ++t) rows_of[t] = s.ip_of[p.query * tile + t];
            kernels::ivfpq_scan::add_table_tile(rows_of.data(), count, j0 == 0, codes, l.rows, p.coarse, p.out);
        }
        return;
    }
    if (l.row_terms != nullptr) {
        // The list's terms for its codes, held from an earlier scan (the
        // next tile's asked for now).
        for (size_t t = 0; t < count; ++t) rows_of[t] = l.row_terms + (j0 + t) * l.rows;
        const float* next = l.row_terms + (j0 + count) * l.rows;
        const size_t ahead = std::min(m - std::min(m, j0 + count), tile) * l.rows;
        for (size_t x = 0; x < ahead; x += 256) kernels::ivfpq_scan::prefetch_row(next + x);
    } else if (l.gathered) {
        // The list's terms for its codes, once for all its pairs: computed
        // from the codebook (a few rows codeword by codeword, more rows from
        // whole rows) or read from the table.
        const bool computed = !terms_norms_.empty();
        const quant::pq::TransposedCodebook* yt = computed ? &index_.pq->transposed_codebook() : nullptr;
        const bool by_codeword = l.rows * (dsub + 1) * 3 < 256 * (2 * dsub + 3);
        for (size_t t = 0; t < count; ++t) {
            const size_t j = j0 + t;
            const uint8_t* stripe = l.codes + j * l.rows;
            float* g = s.gathered.data() + t * l.rows;
            rows_of[t] = g;
            if (computed && by_codeword) {
                kernels::ivfpq_scan::compute_terms_row(index_.centroids.data() + l.list * d + j * dsub,
                                                       yt->values.data() + j * yt->stride, dsub,
                                                       terms_norms_.data() + j * 256, stripe, l.rows, g);
            } else if (computed) {
                kernels::ivfpq_scan::compute_terms_full_row(index_.centroids.data() + l.list * d + j * dsub,
                                                            yt->values.data() + j * yt->stride, dsub,
                                                            terms_norms_.data() + j * 256, s.row_table.data());
                kernels::ivfpq_scan::gather_terms_row(s.row_table.data(), stripe, l.rows, g);
            } else {
                kernels::ivfpq_scan::gather_terms_row(index_.precomputed.data() + l.list * n + j * 256, stripe, l.rows,
                                                      g);
            }
        }
    }
    if (l.row_terms != nullptr || l.gathered) {
        for (uint32_t e : own) {
            const TermsPair& p = pairs[e];
            for (size_t t = 0; t < count; ++t) {
                const size_t at = p.query * tile + t;
                ip_of[t] = s.zero_now[at] != 0 ? nullptr : s.ip_of[at];
            }
            kernels::ivfpq_scan::add_terms_tile(rows_of.data(), ip_of.data(), count, j0 == 0, codes, l.rows, p.coarse,
                                                p.out);
        }
        return;
    }
    // Each pair's table rows of the tile from the table's rows, read in
    // order (the next tile's asked for now).
    const float* terms = index_.precomputed.data() + l.list * n;
    for (size_t j = j0 + count; j < std::min(m, j0 + count + tile); ++j)
        kernels::ivfpq_scan::prefetch_row(terms + j * 256);
    for (uint32_t e : own) {
        const TermsPair& p = pairs[e];
        for (size_t t = 0; t < count; ++t) {
            const size_t at = p.query * tile + t;
            const float* row = terms + (j0 + t) * 256;
            if (s.zero_now[at] == 0) {
                kernels::ivfpq_scan::table_row(row, s.ip_of[at], s.row_tables.data() + t * 256);
                row = s.row_tables.data() + t * 256;
            }
            rows_of[t] = row;
        }
        kernels::ivfpq_scan::add_table_tile(rows_of.data(), count, j0 == 0, codes, l.rows, p.coarse, p.out);
    }
}

TermsList PqScanner::held_list(size_t list, std::span<const uint8_t> codes, size_t rows) const {
    TermsList l{list, codes.data(), rows, false};
    if (index_.row_terms == nullptr || method_ != TableMethod::Precomputed || index_.nbits != 8 || index_.ksub != 256) {
        return l;
    }
    const size_t n = index_.m * index_.ksub;
    check_len((static_cast<uint64_t>(list) + 1) * n, index_.precomputed.size());
    check_len(static_cast<uint64_t>(rows) * index_.m, codes.size());
    l.row_terms =
        index_.row_terms->unchecked_row_terms(list, codes, rows, index_.precomputed.data() + list * n, l.held_codes);
    return l;
}

}  // namespace tavren::ivf::pq
