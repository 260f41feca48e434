/*
 * Builds random IVF-PQ indexes with their written bytes, and ranks every row three ways for the
 * search tests to compare against. make_pq_fixture draws everything from one seeded generator, so
 * a seed fixes the whole fixture. The rankers share two helpers: prepared puts the query into the
 * codes' space, and ranked sorts and pads. brute_force_pq sums a distance table per list,
 * brute_force_pq_terms builds that table from precomputed terms, and decoded_ranking reconstructs
 * each row.
 */
#include "ivfpq_fixture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <utility>

#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/pq/writer.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"
#include "memory_source.hpp"
#include "quant/opq.hpp"
#include "quant/pq.hpp"

namespace tavren::testing {

// Draws run in a fixed order: codebook, centroids, rotation, ID shuffle, then list picks and code
// bytes. Adding or reordering a draw changes every fixture for an existing seed. Codewords lie in
// [-1, 1) and coarse centroids in [-2, 2).
PqFixture make_pq_fixture(uint32_t metric, size_t d, size_t m, size_t nbits, size_t nlist, size_t n, uint32_t seed,
                          bool rotation) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    quant::pq::ProductQuantizer quantizer = quant::pq::ProductQuantizer::with_nbits(d, m, nbits);
    std::vector<float> codebook(d * quantizer.ksub());
    for (float& x : codebook) x = u(rng);
    quantizer.set_centroids(std::move(codebook));
    std::vector<float> centroids(nlist * d);
    for (float& x : centroids) x = 2.0f * u(rng);
    std::optional<quant::opq::OPQMatrix> opq;
    if (rotation) {
        std::vector<size_t> perm(d);
        for (size_t i = 0; i < d; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);
        std::vector<float> r(d * d, 0.0f);
        // Row i gets a single entry, at column perm[i]: +1 on even rows and -1 on odd ones. The
        // matrix therefore only moves and negates coordinates.
        for (size_t i = 0; i < d; ++i) r[i * d + perm[i]] = (i % 2 == 0) ? 1.0f : -1.0f;
        opq = quant::opq::OPQMatrix::from_rotation(d, m, std::move(r));
    }
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    const size_t code_size = quantizer.code_size();
    std::uniform_int_distribution<size_t> pick(0, nlist - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<int64_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<int64_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
    // IDs go out in shuffled order, each to a uniformly picked list, so a list's IDs are unsorted
    // and a list may stay empty. Each row's code_size random bytes are appended in the same order
    // as its ID.
    for (int64_t id : order) {
        const size_t l = pick(rng);
        ids[l].push_back(id);
        for (size_t k = 0; k < code_size; ++k) codes[l].push_back(static_cast<uint8_t>(byte(rng)));
    }
    PqFixture f{ivf::pq::IVFPQIndex::from_parts(d, nlist, metric, std::move(centroids), std::move(quantizer),
                                                std::move(opq), std::move(ids), std::move(codes)),
                {}};
    MemorySink sink;
    ivf::pq::write_ivfpq_index(f.index, sink);
    f.file = sink.bytes();
    return f;
}

// bytes must hold at least 64 bytes, because the header copy reads 64 unchecked. The copy is taken
// before bytes is moved into the source.
ivf::pq::IVFPQIndexReader open_pq_reader(std::vector<uint8_t> bytes) {
    std::array<uint8_t, 64> header{};
    std::memcpy(header.data(), bytes.data(), 64);
    return ivf::pq::IVFPQIndexReader::open_with_header(std::make_unique<MemorySource>(std::move(bytes)), header);
}

namespace {

// Cosine normalisation comes before the optional rotation; with no rotation the normalised copy
// itself is returned.
std::vector<float> prepared(const ivf::pq::IVFPQIndex& index, std::span<const float> query) {
    std::vector<float> q(query.begin(), query.end());
    if (index.metric() == kMetricCosine) kernels::distance::fvec_normalize(q);
    if (index.opq()) {
        std::vector<float> r(q.size());
        index.opq()->apply(q, r);
        return r;
    }
    return q;
}

// Sorts by total_order_less on distance, then by ID, and fills k slots, padding with (-1,
// kF32Max). For example, {(0.5, 7), (0.5, 3)} with k = 3 gives IDs 3, 7, -1.
SearchResult ranked(std::vector<std::pair<float, int64_t>> all, size_t k) {
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return total_order_less(a.first, b.first);
        return a.second < b.second;
    });
    SearchResult out;
    out.ids.assign(k, -1);
    out.distances.assign(k, kF32Max);
    for (size_t i = 0; i < k && i < all.size(); ++i) {
        out.distances[i] = all[i].first;
        out.ids[i] = all[i].second;
    }
    return out;
}

}  // namespace

SearchResult brute_force_pq(const ivf::pq::IVFPQIndex& index, std::span<const float> query, size_t k,
                            const base::row_id_filter::RowIdFilter* filter) {
    const quant::pq::ProductQuantizer& quantizer = index.pq();
    const size_t d = index.dimension();
    const size_t m = quantizer.m();
    const size_t ksub = quantizer.ksub();
    const size_t code_size = quantizer.code_size();
    const std::vector<float> q = prepared(index, query);
    std::vector<float> table(m * ksub);
    std::vector<float> residual(d);
    std::vector<std::pair<float, int64_t>> all;
    for (size_t l = 0; l < index.nlist(); ++l) {
        // Under residual coding each list needs its own table, built from q minus the list's
        // centroid (fvec_madd with factor -1); otherwise the table depends only on the query.
        if (index.by_residual()) {
            kernels::distance::fvec_madd(q, -1.0f, std::span<const float>(index.centroids()).subspan(l * d, d),
                                         residual);
            quantizer.compute_distance_table(residual, index.metric(), table);
        } else {
            quantizer.compute_distance_table(q, index.metric(), table);
        }
        const auto& ids = index.list_ids()[l];
        const auto& codes = index.list_codes()[l];
        for (size_t r = 0; r < ids.size(); ++r) {
            if (filter != nullptr && !filter->contains(ids[r])) continue;
            const uint8_t* c = codes.data() + r * code_size;
            float s;
            // For 8-bit codes there is one byte per chunk, and chunk j's entries start at j * 256.
            // Adding 0.0f to the first term turns -0.0 into +0.0, so total order does not split
            // equal zeros. The sum runs left to right in chunk order; another order can round
            // differently.
            if (ksub == 256) {
                s = table[c[0]] + 0.0f;
                for (size_t j = 1; j < m; ++j) s = s + table[j * 256 + c[j]];
            } else {
                s = 0.0f;
                for (size_t b = 0; b < code_size; ++b) {
                    s = s + table[32 * b + (c[b] & 0xF)];
                    s = s + table[32 * b + 16 + (c[b] >> 4)];
                }
                s = s + 0.0f;
            }
            all.emplace_back(s, ids[r]);
        }
    }
    return ranked(std::move(all), k);
}

// Assumes 8-bit codes (256 codewords per chunk, one byte per chunk, so row r's codes start at r *
// m) and d divisible by m. ip holds each chunk's inner products with its 256 codewords and is
// shared by all lists.
SearchResult brute_force_pq_terms(const ivf::pq::IVFPQIndex& index, std::span<const float> query, size_t k,
                                  const base::row_id_filter::RowIdFilter* filter) {
    const quant::pq::ProductQuantizer& quantizer = index.pq();
    const size_t d = index.dimension();
    const size_t m = quantizer.m();
    const size_t dsub = d / m;
    const std::vector<float> q = prepared(index, query);
    const auto terms = ivf::pq::compute_precomputed_table(index.centroids(), quantizer, index.nlist(), d);
    std::vector<float> ip(m * 256);
    for (size_t j = 0; j < m; ++j) {
        kernels::distance::fvec_ip_batch(std::span<const float>(q).subspan(j * dsub, dsub),
                                         quantizer.centroids().subspan(j * dsub * 256, 256 * dsub), dsub, 256,
                                         std::span<float>(ip).subspan(j * 256, 256));
    }
    std::vector<float> table(m * 256);
    std::vector<std::pair<float, int64_t>> all;
    for (size_t l = 0; l < index.nlist(); ++l) {
        // Each entry is the list's precomputed term plus -2 times the inner product, added in that
        // order.
        for (size_t i = 0; i < m * 256; ++i) table[i] = terms[l * m * 256 + i] + -2.0f * ip[i];
        const float coarse =
            kernels::distance::fvec_l2sqr(q, std::span<const float>(index.centroids()).subspan(l * d, d));
        const auto& ids = index.list_ids()[l];
        const auto& codes = index.list_codes()[l];
        for (size_t r = 0; r < ids.size(); ++r) {
            if (filter != nullptr && !filter->contains(ids[r])) continue;
            const uint8_t* c = codes.data() + r * m;
            // The coarse distance joins after the first table entry, not before, and the trailing
            // + 0.0f folds -0.0 into +0.0. Both keep the float sum in this method's stated order.
            float s = table[c[0]] + coarse;
            for (size_t j = 1; j < m; ++j) s = s + table[j * 256 + c[j]];
            all.emplace_back(s + 0.0f, ids[r]);
        }
    }
    return ranked(std::move(all), k);
}

// Reconstructs each row, adding back the list centroid under residual coding. Inner product is
// negated so ascending order ranks larger products first; every other metric takes the squared
// difference.
SearchResult decoded_ranking(const ivf::pq::IVFPQIndex& index, std::span<const float> query, size_t k) {
    const quant::pq::ProductQuantizer& quantizer = index.pq();
    const size_t d = index.dimension();
    const size_t code_size = quantizer.code_size();
    const std::vector<float> q = prepared(index, query);
    std::vector<float> x(d);
    std::vector<std::pair<float, int64_t>> all;
    for (size_t l = 0; l < index.nlist(); ++l) {
        const auto& ids = index.list_ids()[l];
        for (size_t r = 0; r < ids.size(); ++r) {
            quantizer.decode(std::span<const uint8_t>(index.list_codes()[l]).subspan(r * code_size, code_size), x);
            if (index.by_residual()) {
                for (size_t t = 0; t < d; ++t) x[t] += index.centroids()[l * d + t];
            }
            float dist = 0.0f;
            if (index.metric() == kMetricInnerProduct) {
                for (size_t t = 0; t < d; ++t) dist -= q[t] * x[t];
            } else {
                for (size_t t = 0; t < d; ++t) dist += (q[t] - x[t]) * (q[t] - x[t]);
            }
            all.emplace_back(dist, ids[r]);
        }
    }
    return ranked(std::move(all), k);
}

}  // namespace tavren::testing
