/*
 * Builds a DiskANN file with the library's own trainer, index and writer over seeded rows, and
 * computes exact nearest-neighbour answers over the same rows to compare searches against.
 * build_diskann_index fills the rows and IDs, trains and adds them to a DiskAnnIndex, and keeps
 * the written bytes from an in-memory sink. brute_force_ids ranks the stored rows with
 * exact_distance, so both sides see identical values.
 */
#include "diskann_built_index.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/rng.hpp"
#include "cluster/kmeans.hpp"
#include "diskann/writer.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"

namespace tavren::testing {

BuiltDiskAnn build_diskann_index(size_t n, size_t d, uint32_t metric, options::diskann_limits::StorageLayout layout,
                                 options::diskann_limits::RawVectorEncoding encoding, size_t bits, uint64_t seed,
                                 uint32_t max_degree) {
    BuiltDiskAnn b;
    b.d = d;
    auto rng = base::rng::StdRng::seed_from_u64(seed);
    b.rows.resize(n * d);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < d; ++j) {
            // Row i is raised to 2.0 on each coordinate j with j % 8 == i % 8, then gets gen_f32()
            // minus 0.5 added; with d = 16, row 3 is raised on coordinates 3 and 11.
            const float centre = static_cast<float>((i % 8) == j % 8 ? 2.0 : 0.0);
            b.rows[i * d + j] = centre + (rng.gen_f32() - 0.5f);
        }
    }
    // Each value is rounded through f16 and back, so the kept rows equal what an f16 file stores
    // and exact distances match what a reader decodes.
    if (encoding == options::diskann_limits::RawVectorEncoding::F16) {
        for (float& x : b.rows) x = kernels::distance::f16_bits_to_f32(kernels::distance::f32_to_f16_bits(x));
    }
    for (size_t i = 0; i < n; ++i) b.ids.push_back(static_cast<int64_t>(1000 + 3 * i));
    options::diskann_limits::DiskAnnBuildConfig c;
    c.max_degree = max_degree;
    c.build_search_list_size = 32;
    // The build seed is fixed; `seed` only drives the row noise.
    c.seed = 11;
    c.memory_budget_bytes = uint64_t{1} << 30;
    c.alpha = 1.2f;
    c.storage_layout = layout;
    c.raw_vector_encoding = encoding;
    diskann::index::DiskAnnIndex index(d, metric, 8, bits, c);
    cluster::kmeans::KMeansConfig km;
    km.max_iter = 5;
    index.train_with_config(b.rows, n, km);
    index.add(b.rows, b.ids);
    // The whole file goes to an in-memory sink whose bytes become b.bytes.
    MemorySink sink;
    diskann::writer::write_diskann_index_with_stats(index, sink);
    b.bytes = sink.bytes();
    return b;
}

float exact_distance(uint32_t metric, std::span<const float> q, std::span<const float> r) {
    if (metric == 0) return kernels::distance::fvec_l2sqr(q, r);
    double dot = 0, qq = 0, rr = 0;
    for (size_t j = 0; j < q.size(); ++j) {
        dot += double{q[j]} * r[j];
        qq += double{q[j]} * q[j];
        rr += double{r[j]} * r[j];
    }
    // The inner product is negated so that, as with l2, a smaller value is nearer.
    if (metric == 1) return static_cast<float>(-dot);
    // Any metric other than 0 or 1 is treated as cosine distance, 1 minus the cosine.
    return static_cast<float>(1.0 - dot / (std::sqrt(qq) * std::sqrt(rr)));
}

std::vector<int64_t> brute_force_ids(const BuiltDiskAnn& b, uint32_t metric, std::span<const float> q, size_t k,
                                     const std::function<bool(int64_t)>& admit) {
    std::vector<std::pair<float, int64_t>> all;
    for (size_t i = 0; i < b.ids.size(); ++i) {
        // An empty `admit` accepts every row.
        if (admit && !admit(b.ids[i])) continue;
        all.push_back({exact_distance(metric, q, std::span<const float>(b.rows).subspan(i * b.d, b.d)), b.ids[i]});
    }
    // Pairs sort by distance, then by ID, which gives ties to the smaller row ID.
    std::sort(all.begin(), all.end());
    std::vector<int64_t> out;
    // Fewer than k admitted rows give a shorter result.
    for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
    return out;
}

}  // namespace tavren::testing
