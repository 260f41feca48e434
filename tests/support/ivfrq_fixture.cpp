/*
 * Builds trained IVF-RQ files over the clustered rows of sq_rows, opens readers over them from
 * memory, and recomputes row estimates outside the reader's scan. rq_exhaustive loads every list
 * through read_group and takes each list's terms from pair_terms, using the probe-selection coarse
 * distance. It then scores every row with rq_row_estimate. RqOneList keeps the single list of a
 * one-list file; prepare must run before its ctx, q_term and q_norm are used.
 */
#include "ivfrq_fixture.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/numeric.hpp"
#include "cluster/kmeans.hpp"
#include "ivf/rq/format.hpp"
#include "ivf/rq/writer.hpp"
#include "ivfsq_fixture.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"

namespace tavren::testing {

RqFixture make_rq_fixture(size_t n, size_t d, size_t nlist, uint32_t metric, size_t bits, uint32_t seed) {
    std::vector<int64_t> ids(n);
    // IDs are (i * 7919) mod 3n minus 5, so they are unordered within [-5, 3n - 6]; for n = 10,
    // rows 0, 1, 2 get -5, 24, 23. They stay distinct while 7919 does not divide 3n.
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>((i * 7919) % (3 * n)) - 5;
    return make_rq_fixture_of(sq_rows(n, d, seed), std::move(ids), d, nlist, metric, bits);
}

RqFixture make_rq_fixture_of(std::vector<float> rows, std::vector<int64_t> ids, size_t d, size_t nlist, uint32_t metric,
                             size_t bits) {
    const size_t n = ids.size();
    RqFixture f{std::move(rows), std::move(ids), {}};
    // Uses the default RaBitQ seed and rounds, exact coarse assignment and default k-means
    // settings. Training precedes add, and the file is written only after both.
    auto index = ivf::rq::IVFRQIndex::with_options(d, nlist, bits, metric, quant::rabitq::kDefaultSeed,
                                                   quant::rabitq::kDefaultRounds);
    index.set_approximate_coarse_assignment(false);
    index.train_with_config(f.rows, n, cluster::kmeans::KMeansConfig{});
    index.add(f.rows, f.ids, n);
    MemorySink sink;
    ivf::rq::write_ivfrq_index(index, sink);
    f.file = sink.bytes();
    return f;
}

ivf::rq::IVFRQIndexReader open_rq_reader(const std::vector<uint8_t>& file, MemorySource::Options options,
                                         MemorySource::Observer* observer, uint64_t memory_budget) {
    // Zero-padding the header copy to 64 bytes means a shorter file still yields a full header
    // here, rather than a read past the vector's end.
    std::vector<uint8_t> header(file.begin(),
                                file.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(64, file.size())));
    header.resize(64, 0);
    std::unique_ptr<base::io::SeekRead> source = MemorySource::make(file, options, observer);
    options::read_options::VectorIndexReaderOptions opts;
    opts.memory_budget_bytes = memory_budget;
    return ivf::rq::IVFRQIndexReader::open_with_header_and_options(
        std::move(source), std::span<const uint8_t, 64>(header.data(), 64), opts);
}

// This overload gives the residual form: q_term, a zero second term, and residual set.
float rq_row_estimate(const ivf::lists::ListView& list, size_t j, const quant::rabitq::RaBitQuantizer& quantizer,
                      const quant::rabitq::RQQueryContext& ctx, float q_term) {
    return rq_row_estimate(list, j, quantizer, ctx, quant::rabitq::RQQueryTerms{q_term, 0.0f, true});
}

float rq_row_estimate(const ivf::lists::ListView& list, size_t j, const quant::rabitq::RaBitQuantizer& quantizer,
                      const quant::rabitq::RQQueryContext& ctx, const quant::rabitq::RQQueryTerms& terms) {
    const float q_term = terms.q_term;
    const size_t bits = quantizer.bits;
    const size_t p = quantizer.plane_size;
    const size_t fields = ivf::rq::factor_fields(bits);
    // Rows sit in blocks of 32: s is the block's first row, n its row count (fewer in the last
    // block) and r the row within it. For j = 70 of 80 rows, s = 64, n = 16, r = 6. In a block,
    // plane b's byte c of row r is at b * n * p + c * n + r, and factor field f at f * n + r.
    const size_t s = j / 32 * 32;
    const size_t n = std::min<size_t>(32, list.ids.size() - s);
    const size_t r = j - s;
    const uint8_t* block = list.codes.data() + s * bits * p;
    // The block's factors, as stored (little-endian f32, any alignment).
    float fac[5 * 32];
    std::memcpy(fac, list.side.data() + 4 * s * fields, 4 * n * fields);
    // The query form leaves the add factors out.
    if (!terms.residual) {
        for (size_t i = 0; i < n; ++i) fac[i] = 0.0f;
        if (fields > 2) {
            for (size_t i = 0; i < n; ++i) fac[3 * n + i] = 0.0f;
        }
    }
    // sign sums, over the p bytes of plane 0, each byte's lookup value in its own 256-entry slice.
    float sign = 0.0f;
    for (size_t c = 0; c < p; ++c) sign += ctx.byte_lut[256 * c + block[c * n + r]];
    // The 1-bit estimate is (sign - query_sum / 2) scaled by field 1, plus field 0 and q_term.
    // Field 0 is the add factor zeroed in the query form.
    if (bits == 1) return (sign - 0.5f * ctx.query_sum) * fac[n + r] + (fac[r] + q_term);
    // Plane b is weighted 2^(bits - 1 - b), so 3 bits give 4, 2, 1. t = (2^bits - 1) / 2 (3.5 for
    // 3 bits) centres the code before field 4 scales it and field 3 is added.
    const float w0 = static_cast<float>(1u << (bits - 1));
    float acc = sign * w0;
    for (size_t b = 1; b < bits; ++b) {
        const float w = static_cast<float>(1u << (bits - 1 - b));
        for (size_t c = 0; c < p; ++c) acc += ctx.byte_lut[256 * c + block[b * n * p + c * n + r]] * w;
    }
    const float t = static_cast<float>((1u << bits) - 1) * 0.5f;
    return (acc - t * ctx.query_sum) * fac[4 * n + r] + (fac[3 * n + r] + q_term);
}

SearchResult rq_exhaustive(const std::vector<uint8_t>& file, std::span<const float> query, size_t k,
                           const base::row_id_filter::RowIdFilter* filter) {
    ivf::rq::IVFRQIndexReader r = open_rq_reader(file);
    r.ensure_loaded();
    const size_t d = r.dimension();
    const std::vector<float> q = kernels::distance::preprocess_vectors(query, 1, d, r.metric());
    std::vector<float> rotated(r.padded_dimension()), scratch(r.padded_dimension());
    r.rotation().rotate(q, rotated, scratch);
    const quant::rabitq::RQQueryContext ctx = r.quantizer().prepare_query(rotated);
    const float qn = kernels::distance::fvec_norm_l2sqr(q);
    // Asking for all nlist nearest centroids yields a coarse distance for every list, which is
    // stored by list number below.
    const cluster::kmeans::TopKBatch probes = cluster::kmeans::find_topk_batch_with_centroid_norms(
        q, 1, r.centroids(), r.centroid_norms(), r.nlist(), d, r.nlist());
    std::vector<float> probe_distance(r.nlist());
    for (size_t i = 0; i < probes.lists[0].size(); ++i) probe_distance[probes.lists[0][i]] = probes.distances[0][i];
    std::vector<size_t> every(r.nlist());
    std::iota(every.begin(), every.end(), size_t{0});
    std::vector<std::pair<float, int64_t>> all;
    // read_group may return fewer lists than asked, so the loop advances by the group's size. Each
    // group's views are scored before the next read_group call.
    for (size_t next = 0; next < every.size();) {
        const std::span<const ivf::lists::ListView> group = r.read_group(std::span<const size_t>(every).subspan(next));
        for (const ivf::lists::ListView& list : group) {
            const size_t l = list.list;
            // The coarse distance exactly as the search's probe selection gives it.
            const float coarse = probe_distance[l];
            const quant::rabitq::RQQueryTerms t = quant::rabitq::pair_terms(
                coarse, r.metric(), qn, r.centroid_norms()[l], q, r.centroids().subspan(l * d, d));
            for (size_t j = 0; j < list.ids.size(); ++j) {
                if (filter != nullptr && !filter->contains(list.ids[j])) continue;
                all.emplace_back(rq_row_estimate(list, j, r.quantizer(), ctx, t), list.ids[j]);
            }
        }
        next += group.size();
    }
    // Orders by total order on the estimate, then by row ID, and pads to k with (-1, kF32Max), as
    // the other exhaustive references do.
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

// reader is initialised from fixture.file, which works only because fixture is declared before
// reader. List 0 is read once and its view kept.
RqOneList::RqOneList(size_t n, size_t d, uint32_t metric_, size_t bits, uint32_t seed)
    : fixture(make_rq_fixture(n, d, 1, metric_, bits, seed)), reader(open_rq_reader(fixture.file)), metric(metric_) {
    const size_t zero = 0;
    list = reader.read_group(std::span<const size_t>(&zero, 1))[0];
}

void RqOneList::prepare(std::vector<float> query) {
    const size_t d = query.size();
    query = kernels::distance::preprocess_vectors(query, 1, d, metric);
    std::vector<float> rotated(reader.padded_dimension()), scratch(reader.padded_dimension());
    reader.rotation().rotate(query, rotated, scratch);
    ctx = reader.quantizer().prepare_query(rotated);
    // With one list the centroid array holds exactly d values, so the whole array is the centroid.
    // The terms come from query_terms here, not pair_terms.
    const float coarse = kernels::distance::fvec_l2sqr(query, reader.centroids());
    const float qn = kernels::distance::fvec_norm_l2sqr(query);
    const float cn = kernels::distance::fvec_norm_l2sqr(reader.centroids());
    const auto t = quant::rabitq::query_terms(coarse, metric, qn, cn);
    q_term = t.q_term;
    q_norm = t.q_norm;
}

}  // namespace tavren::testing
