// k-means training: seeded Lloyd iterations with k-means++ restarts, the
// hierarchical variant for large k, and row sampling.
#include "cluster/kmeans.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/distance.hpp"

namespace tavren::cluster::kmeans {
namespace {

// Rows of work (n * d) above which the k-means++ distance updates are spread
// over the pool. Each row's distance is computed alone and the running sums
// stay on the calling thread, so the result does not depend on the split.
constexpr uint64_t kParallelSeedingWork = uint64_t{1} << 18;
constexpr size_t kSeedingChunkRows = 4096;
// Rows per block of the seeding's kept running sums.
constexpr size_t kSeedingSumBlock = 64;

// k-means++ drops rows at distance 0 when at least 1 / this of them are.
constexpr size_t kMinDroppedShare = 32;
// The most row sets whose k-means++ draws are summed side by side.
constexpr size_t kMaxSeedingSets = 4;

// For each of the B sets, totals[b] + terms[b][0] + ... + terms[b][count - 1],
// added in that order. Each set's additions wait on one another, but the
// sets' chains are independent: B of them take about the time of one. A
// function of its own keeps the sums in registers (inline, a single sum was
// kept on the stack, each addition then waiting on a store).
template <size_t B>
[[gnu::noinline]] void add_in_order(float* totals, const float* const* terms, size_t count) noexcept {
    float t[B];
    const float* p[B];
    for (size_t b = 0; b < B; ++b) {
        t[b] = totals[b];
        p[b] = terms[b];
    }
    for (size_t j = 0; j < count; ++j)
        for (size_t b = 0; b < B; ++b) t[b] += p[b][j];
    for (size_t b = 0; b < B; ++b) totals[b] = t[b];
}

void add_in_order_sets(size_t sets, float* totals, const float* const* terms, size_t count) noexcept {
    switch (sets) {
        case 1: return add_in_order<1>(totals, terms, count);
        case 2: return add_in_order<2>(totals, terms, count);
        case 3: return add_in_order<3>(totals, terms, count);
        default: return add_in_order<4>(totals, terms, count);
    }
}

// The update step's sums: each row added into its cluster's sum, rows in
// order, value by value. The additions of one row are independent of each
// other, so a fixed width (PQ sub-vectors are 1 to 8 values wide) only lets the
// compiler unroll them into a few vector instructions; the bits are the plain
// loop's.
template <size_t W>
void add_rows_fixed_width(const float* rows, size_t ns, const size_t* labels, size_t k, uint64_t* counts, float* sums) {
    for (size_t i = 0; i < ns; ++i) {
        const size_t l = labels[i];
        check_index(l, k);
        counts[l] += 1;
        float* s = sums + l * W;
        const float* x = rows + i * W;
        for (size_t u = 0; u < W; ++u) s[u] += x[u];
    }
}

void add_rows_by_label(std::span<const float> rows, size_t ns, size_t d, const std::vector<size_t>& labels, size_t k,
                       std::vector<uint64_t>& counts, std::vector<float>& sums) {
    const float* r = rows.data();
    switch (d) {
        case 1: return add_rows_fixed_width<1>(r, ns, labels.data(), k, counts.data(), sums.data());
        case 2: return add_rows_fixed_width<2>(r, ns, labels.data(), k, counts.data(), sums.data());
        case 3: return add_rows_fixed_width<3>(r, ns, labels.data(), k, counts.data(), sums.data());
        case 4: return add_rows_fixed_width<4>(r, ns, labels.data(), k, counts.data(), sums.data());
        case 8: return add_rows_fixed_width<8>(r, ns, labels.data(), k, counts.data(), sums.data());
        default: break;
    }
    for (size_t i = 0; i < ns; ++i) {
        const size_t l = labels[i];
        check_index(l, k);
        counts[l] += 1;
        float* s = sums.data() + l * d;
        const float* x = r + i * d;
        for (size_t u = 0; u < d; ++u) s[u] += x[u];
    }
}

// What the update step of the distinct path needs of a training call's
// rows, found once per call: how often each distinct row occurs, and the rows
// that are not all zeros. A row of zeros adds nothing to a sum: a sum that
// starts at +0 never becomes -0 (x + (-x) rounds to +0), and s + (+-0) is s
// for any other s. Image sub-vectors are often all zeros.
struct DistinctUpdate {
    std::vector<uint64_t> multiplicity;  // per distinct row
    std::vector<uint32_t> summed;        // rows with a non-zero value, ascending
};

DistinctUpdate distinct_update(const DistinctRows& distinct, std::span<const float> rows, size_t ns, size_t d) {
    DistinctUpdate u;
    u.multiplicity.assign(distinct.count, 0);
    for (size_t i = 0; i < ns; ++i) u.multiplicity[distinct.of[i]] += 1;
    u.summed.reserve(ns);
    for (size_t i = 0; i < ns; ++i) {
        bool zero = true;
        for (size_t t = 0; t < d; ++t) zero &= rows[i * d + t] == 0.0f;
        if (!zero) u.summed.push_back(static_cast<uint32_t>(i));
    }
    return u;
}

// add_rows_by_label for the distinct path: the counts from the distinct
// rows' labels and multiplicities (integers: any order), the sums from the
// rows that are not all zeros, in row order, each with its distinct row's
// label. The same counts and sums bits as adding every row.
template <size_t W>
void add_summed_rows_fixed_width(const float* rows, const uint32_t* summed, size_t count, const uint32_t* of,
                                 const size_t* ulabels, float* sums) noexcept {
    for (size_t p = 0; p < count; ++p) {
        const size_t i = summed[p];
        float* s = sums + ulabels[of[i]] * W;
        const float* x = rows + i * W;
        for (size_t v = 0; v < W; ++v) s[v] += x[v];
    }
}

void add_distinct_rows_by_label(std::span<const float> rows, size_t d, const DistinctRows& distinct,
                                const DistinctUpdate& update, const std::vector<size_t>& ulabels, size_t k,
                                std::vector<uint64_t>& counts, std::vector<float>& sums) {
    for (size_t u = 0; u < distinct.count; ++u) {
        const size_t l = ulabels[u];
        check_index(l, k);
        counts[l] += update.multiplicity[u];
    }
    const float* r = rows.data();
    const uint32_t* summed = update.summed.data();
    const size_t count = update.summed.size();
    const uint32_t* of = distinct.of.data();
    switch (d) {
        case 1: return add_summed_rows_fixed_width<1>(r, summed, count, of, ulabels.data(), sums.data());
        case 2: return add_summed_rows_fixed_width<2>(r, summed, count, of, ulabels.data(), sums.data());
        case 3: return add_summed_rows_fixed_width<3>(r, summed, count, of, ulabels.data(), sums.data());
        case 4: return add_summed_rows_fixed_width<4>(r, summed, count, of, ulabels.data(), sums.data());
        case 8: return add_summed_rows_fixed_width<8>(r, summed, count, of, ulabels.data(), sums.data());
        default: break;
    }
    for (size_t p = 0; p < count; ++p) {
        const size_t i = summed[p];
        float* s = sums.data() + ulabels[of[i]] * d;
        const float* x = r + i * d;
        for (size_t v = 0; v < d; ++v) s[v] += x[v];
    }
}

// The checked centroid shape k * d.
size_t check_shapes(std::span<const float> data, size_t n, size_t d, size_t k,
                    const std::optional<std::span<const float>>& init) {
    auto nd = checked_mul(n, d);
    if (!nd) panic("{} shape overflows usize", "data");
    assert_eq(data.size(), *nd, "data length does not match n * d");
    auto kd = checked_mul(k, d);
    if (!kd) panic("{} shape overflows usize", "centroid");
    if (init) assert_eq(init->size(), *kd, "initial_centroids length does not match k * d");
    return *kd;
}

// The number of rows a call trains on at most: k * max_points_per_centroid.
// A cap of 0 points per centroid would leave nothing to train on (and a
// division by the empty sample), so it counts as 1; a product that wraps to 0
// means no cap.
uint64_t sample_cap(size_t k, uint64_t max_points_per_centroid) noexcept {
    const uint64_t per = std::max<uint64_t>(max_points_per_centroid, 1);
    const uint64_t cap = static_cast<uint64_t>(k) * per;  // wrapping
    return cap == 0 ? std::numeric_limits<uint64_t>::max() : cap;
}

// The rows a training call reads: rows 0 .. n-1 of `base`, or with `index`
// the rows index[0 .. n-1] of `base` (a cluster's members, read in place).
struct RowView {
    std::span<const float> base;
    const size_t* index = nullptr;
    size_t n = 0;
    size_t d = 0;
    size_t at(size_t i) const noexcept { return index != nullptr ? index[i] : i; }
};

// Copies the view's rows at `positions` (all rows when null) into one matrix.
std::vector<float> gather(const RowView& v, const std::vector<size_t>* positions) {
    const size_t m = positions != nullptr ? positions->size() : v.n;
    std::vector<float> out(m * v.d);
    for (size_t i = 0; i < m; ++i) {
        const size_t r = v.at(positions != nullptr ? (*positions)[i] : i);
        check_len(checked_mul(r + 1, v.d).value_or(SIZE_MAX), v.base.size());
        std::copy_n(v.base.begin() + static_cast<std::ptrdiff_t>(r * v.d), v.d,
                    out.begin() + static_cast<std::ptrdiff_t>(i * v.d));
    }
    return out;
}

// The training rows: the data itself, or a sample of at most `cap` rows.
struct Sample {
    std::vector<float> owned;
    std::span<const float> rows;
    size_t n = 0;
};

Sample draw_sample(const RowView& v, uint64_t cap, base::rng::StdRng& rng) {
    Sample s;
    if (v.n > cap) {
        const std::vector<size_t> positions = sample_positions(v.n, static_cast<size_t>(cap), rng);
        s.owned = gather(v, &positions);
        s.rows = s.owned;
        s.n = static_cast<size_t>(cap);
    } else if (v.index == nullptr) {
        s.rows = v.base.first(v.n * v.d);
        s.n = v.n;
    } else {
        s.owned = gather(v, nullptr);
        s.rows = s.owned;
        s.n = v.n;
    }
    return s;
}

void copy_row(std::span<const float> from, size_t from_row, std::span<float> to, size_t to_row, size_t d) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(from_row * d), d,
                to.begin() + static_cast<std::ptrdiff_t>(to_row * d));
}

constexpr float kSplitUp = 1.0009765625f;    // 1 + 1/1024
constexpr float kSplitDown = 0.9990234375f;  // 1 - 1/1024
constexpr float kSplitStep = 0.0009765625f;  // 1/1024

// The largest split step: 1/16 of the rows' root-mean-square distance to
// their centroids per dimension, sqrt(objective / (rows x d)) / 16; +inf when
// the objective is not a positive finite sum (a split then steps as it
// always does).
float split_step_cap(float objective, size_t rows, size_t d) noexcept {
    if (!(objective > 0.0f) || !std::isfinite(objective) || rows == 0 || d == 0) {
        return std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(
        std::sqrt(static_cast<double>(objective) / (static_cast<double>(rows) * static_cast<double>(d))) / 16.0);
}

std::atomic<bool> g_distinct_assignment{true};
// The widest rows whose repeats k-means assigns once.
constexpr size_t kMaxDistinctWidth = 16;

}  // namespace

void detail::set_distinct_assignment(bool on) noexcept { g_distinct_assignment.store(on, std::memory_order_relaxed); }

std::vector<size_t> sample_positions(size_t n, size_t m, base::rng::StdRng& rng) {
    TD_ASSERT(m <= n, "subsample size {} exceeds row count {}", m, n);
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), size_t{0});
    for (size_t i = 0; i < m; ++i) {
        const size_t j = static_cast<size_t>(rng.gen_range(i, n));
        std::swap(idx[i], idx[j]);
    }
    idx.resize(m);
    return idx;
}

std::vector<float> subsample(std::span<const float> data, size_t n, size_t d, size_t m, base::rng::StdRng& rng) {
    TD_ASSERT(m <= n, "subsample size {} exceeds row count {}", m, n);
    auto nd = checked_mul(n, d);
    if (!nd) panic("{} shape overflows usize", "data");
    check_len(*nd, data.size());
    const std::vector<size_t> positions = sample_positions(n, m, rng);
    return gather(RowView{data, nullptr, n, d}, &positions);
}

namespace {

// One row set's k-means++ seeding: its rows, its generator and what the
// draws keep between centres.
struct Seeding {
    std::span<const float> data;
    base::rng::StdRng* rng = nullptr;
    std::vector<float> centroids;
    // Per kept position: the row's distance to its nearest centre so far,
    // the row (when rows are dropped) and its values dimension-major (narrow
    // rows), positions 0 .. live - 1 in row order.
    std::vector<float> nearest;
    std::vector<uint32_t> rows;
    std::vector<float> cols;
    size_t live = 0;
    std::vector<float> block_ends;  // the running sum at the end of each block
};

// Drops the positions whose distance is +0 (rows equal to a centre): they
// add nothing to any later sum, since a distance never grows again and a sum
// of distances is never -0. The freed positions up to the old end read +0.
void drop_zero_distances(Seeding& s, size_t n, size_t d) {
    // Kept zeros add nothing either: rows are moved only when enough drop
    // to pay for the moves.
    size_t zeros = 0;
    for (size_t p = 0; p < s.live; ++p) zeros += s.nearest[p] == 0.0f ? 1 : 0;
    if (zeros * kMinDroppedShare < s.live) return;
    size_t kept = 0;
    for (size_t p = 0; p < s.live; ++p) {
        if (s.nearest[p] == 0.0f) continue;
        if (kept != p) {
            for (size_t t = 0; t < d; ++t) s.cols[t * n + kept] = s.cols[t * n + p];
            s.nearest[kept] = s.nearest[p];
            s.rows[kept] = s.rows[p];
        }
        ++kept;
    }
    std::fill(s.nearest.begin() + static_cast<std::ptrdiff_t>(kept),
              s.nearest.begin() + static_cast<std::ptrdiff_t>(s.live), 0.0f);
    s.live = kept;
}

// Seeds at most kMaxSeedingSets sets of n >= 1 rows of d values with k >= 1
// centres each (shapes checked by the caller). Every set makes the draws and
// gets the centres of a seeding of its own; only the sums of the sets' draws
// are added side by side.
void seed_sets(std::span<Seeding> sets, size_t n, size_t d, size_t k) {
    const size_t count = sets.size();
    TD_ASSERT(count >= 1 && count <= kMaxSeedingSets, "k-means++ seeds 1 to {} sets at once", kMaxSeedingSets);
    const bool parallel = saturating_mul(n, d) >= kParallelSeedingWork && n > kSeedingChunkRows;
    // Rows of at most eight values (PQ sub-vectors) are scored eight at a
    // time from a dimension-major copy, with the bits of one at a time; their
    // rows at distance 0 are dropped from time to time (image sub-vectors
    // repeat, so many distances end at 0).
    const bool columns = d >= 1 && d <= 8;
    const bool dropping = columns && n <= UINT32_MAX;
    for (Seeding& s : sets) {
        s.centroids.assign(k * d, 0.0f);
        const size_t first = static_cast<size_t>(s.rng->gen_range(0, n));
        copy_row(s.data, first, s.centroids, 0, d);
        s.nearest.assign(n, kF32Max);
        s.live = n;
        if (columns) {
            s.cols.resize(n * d);
            for (size_t j = 0; j < n; ++j)
                for (size_t t = 0; t < d; ++t) s.cols[t * n + j] = s.data[j * d + t];
        }
        if (dropping) {
            s.rows.resize(n);
            std::iota(s.rows.begin(), s.rows.end(), uint32_t{0});
        }
        s.block_ends.resize(div_ceil(n, kSeedingSumBlock));
    }
    // Positions lo .. hi - 1 (those below the set's live end) against a centre.
    auto update_rows = [&](Seeding& s, size_t lo, size_t hi, std::span<const float> centre) {
        hi = std::min(hi, s.live);
        if (lo >= hi) return;
        if (columns) {
            kernels::distance::l2sqr_min_update_cols(std::span<const float>(s.cols).subspan(lo), n, hi - lo, d, centre,
                                                     std::span<float>(s.nearest).subspan(lo, hi - lo));
            return;
        }
        for (size_t j = lo; j < hi; ++j) {
            const float e = kernels::distance::fvec_l2sqr(s.data.subspan(j * d, d), centre);
            if (s.nearest[j] > e) s.nearest[j] = e;
        }
    };
    auto centre_of = [&](const Seeding& s, size_t i) { return std::span<const float>(s.centroids).subspan(i * d, d); };
    // The draw takes the first row whose running sum (the rows' distances
    // added in row order) reaches the threshold. The sums are added once per
    // centre, for the total, and only the sum at the end of each block of rows
    // is kept: every distance is at least +0, so the sums never decrease, the
    // row lies in the first block whose end reaches the threshold, and that
    // block's sums are added again from the one before it (the same additions,
    // the same bits). Serially, a block's distances are updated just before
    // they are added, while the block is in cache; the additions wait on one
    // another, and the updates and the other sets' additions fill that wait.
    // A dropped row (+0) is never the first to reach a threshold above 0 (the
    // sum before it is the same), and a threshold of 0 takes row 0.
    float totals[kMaxSeedingSets];
    const float* terms[kMaxSeedingSets];
    const size_t chunks = div_ceil(n, kSeedingChunkRows);
    for (size_t i = 1; i < k; ++i) {
        // Rows are dropped after the updates of the centres 1, 2, 4, ...:
        // a pass over the kept rows each time, few passes in all.
        const bool drop = dropping && (i & (i - 1)) == 0;
        const bool apart = parallel || drop;
        if (parallel) {
            base::pool::parallel_for_each_index(count * chunks, [&](size_t task) {
                Seeding& s = sets[task / chunks];
                const size_t lo = task % chunks * kSeedingChunkRows;
                update_rows(s, lo, lo + kSeedingChunkRows, centre_of(s, i - 1));
            });
        } else if (drop) {
            for (Seeding& s : sets) update_rows(s, 0, s.live, centre_of(s, i - 1));
        }
        size_t live = 0;
        for (Seeding& s : sets) {
            if (drop) drop_zero_distances(s, n, d);
            live = std::max(live, s.live);
        }
        for (size_t b = 0; b < count; ++b) totals[b] = 0.0f;
        // Positions past a set's live end read +0 and leave its sum as it is.
        const size_t blocks = div_ceil(live, kSeedingSumBlock);
        for (size_t blk = 0; blk < blocks; ++blk) {
            const size_t lo = blk * kSeedingSumBlock;
            const size_t hi = std::min(live, lo + kSeedingSumBlock);
            for (size_t b = 0; b < count; ++b) {
                if (!apart) update_rows(sets[b], lo, hi, centre_of(sets[b], i - 1));
                terms[b] = sets[b].nearest.data() + lo;
            }
            add_in_order_sets(count, totals, terms, hi - lo);
            for (size_t b = 0; b < count; ++b) sets[b].block_ends[blk] = totals[b];
        }

        for (size_t b = 0; b < count; ++b) {
            Seeding& s = sets[b];
            const float threshold = totals[b] * s.rng->gen_f32();
            size_t chosen = threshold == 0.0f ? 0 : n - 1;
            const size_t own_blocks = threshold == 0.0f ? 0 : div_ceil(s.live, kSeedingSumBlock);
            for (size_t blk = 0; blk < own_blocks; ++blk) {
                if (!(s.block_ends[blk] >= threshold)) continue;
                float running = blk == 0 ? 0.0f : s.block_ends[blk - 1];
                const size_t hi = std::min(s.live, (blk + 1) * kSeedingSumBlock);
                for (size_t p = blk * kSeedingSumBlock; p < hi; ++p) {
                    running += s.nearest[p];
                    if (running >= threshold) {
                        chosen = dropping ? s.rows[p] : p;
                        break;
                    }
                }
                break;
            }
            copy_row(s.data, chosen, s.centroids, i, d);
        }
    }
}

}  // namespace

std::vector<float> kmeans_plusplus_init(std::span<const float> data, size_t n, size_t d, size_t k,
                                        base::rng::StdRng& rng) {
    return std::move(kmeans_plusplus_init_sets({&data, 1}, n, d, k, {&rng, 1})[0]);
}

std::vector<std::vector<float>> kmeans_plusplus_init_sets(std::span<const std::span<const float>> data, size_t n,
                                                          size_t d, size_t k, std::span<base::rng::StdRng> rngs) {
    assert_eq(rngs.size(), data.size(), "k-means++ needs one generator per row set");
    auto nd = checked_mul(n, d);
    if (!nd) panic("{} shape overflows usize", "data");
    for (const std::span<const float>& set : data) check_len(*nd, set.size());
    auto kd = checked_mul(k, d);
    if (!kd) panic("{} shape overflows usize", "centroid");
    std::vector<std::vector<float>> out(data.size());
    if (k == 0) {
        for (std::vector<float>& c : out) c.assign(*kd, 0.0f);
        return out;
    }
    for (size_t first = 0; first < data.size(); first += kMaxSeedingSets) {
        const size_t count = std::min(kMaxSeedingSets, data.size() - first);
        Seeding sets[kMaxSeedingSets];
        for (size_t b = 0; b < count; ++b) {
            sets[b].data = data[first + b];
            sets[b].rng = &rngs[first + b];
        }
        seed_sets({sets, count}, n, d, k);
        for (size_t b = 0; b < count; ++b) out[first + b] = std::move(sets[b].centroids);
    }
    return out;
}

bool objective_converged(float prev, float obj) noexcept {
    return prev < kF32Max && std::fabs(prev - obj) / std::fmax(prev, 1e-10f) < 1e-6f;
}

namespace {

// A training call up to its runs: its generator, after the sample's draws,
// and the rows it trains on.
struct TrainStart {
    base::rng::StdRng rng;
    Sample sample;
};

// Requires n >= 1 and k >= 1.
TrainStart start_training(const KMeansConfig& config, const RowView& view, size_t k) {
    TrainStart start{base::rng::StdRng::seed_from_u64(config.seed), Sample{}};
    start.sample = draw_sample(view, sample_cap(k, config.max_points_per_centroid), start.rng);
    return start;
}

// Whether a started call seeds a run by k-means++: more sampled rows than
// centres, at least one run, and no initial centroids.
bool seeds_first_run(const KMeansConfig& config, const TrainStart& start, size_t k) noexcept {
    return start.sample.n > k && config.nredo >= 1;
}

// The Lloyd runs of a started call. With `seeded`, run 0 starts from those
// k-means++ centres, drawn from start.rng as that run would have drawn them.
std::vector<float> train_runs(const KMeansConfig& config, TrainStart& start, size_t d, size_t k, size_t kd,
                              std::optional<std::span<const float>> init, KMeansTrace* trace,
                              std::vector<float>* seeded) {
    base::rng::StdRng& rng = start.rng;
    const std::span<const float> rows = start.sample.rows;
    const size_t ns = start.sample.n;  // at least 1: the cap is at least 1 and n > 0

    if (ns <= k) {
        std::vector<float> out(kd);
        for (size_t j = 0; j < k; ++j) copy_row(rows, j % ns, out, j, d);
        return out;
    }

    std::vector<float> best(kd, 0.0f);
    float best_obj = kF32Max;
    bool kept = false;
    // The first run's centroids, returned when no run reaches an objective
    // below the sentinel: zeros would put every vector in one list.
    std::vector<float> first_run;

    const uint64_t runs = init ? 1 : config.nredo;
    std::vector<size_t> labels;
    std::vector<uint64_t> counts(k);
    std::vector<float> sums(kd);
    AssignWorkspace workspace;  // kept across iterations: none allocates
    // Without balance: short rows that repeat (PQ sub-vectors of image
    // borders, say) are assigned once, and the rows' norms are computed once
    // for every iteration and run (the balanced assignment computes its own).
    // Long rows rarely repeat, and their distinct copy would be large.
    const bool plain = !(config.balance > 0.0f) && d > 0;
    DistinctRows distinct;
    if (plain && d <= kMaxDistinctWidth && g_distinct_assignment.load(std::memory_order_relaxed)) {
        distinct = distinct_rows(rows, ns, d);
    }
    if (plain) {
        const std::span<const float> assigned = distinct.count > 0 ? std::span<const float>(distinct.rows) : rows;
        const size_t na = distinct.count > 0 ? distinct.count : ns;
        workspace.row_norms.resize(na);
        for (size_t i = 0; i < na; ++i)
            workspace.row_norms[i] = kernels::distance::fvec_norm_l2sqr(assigned.subspan(i * d, d));
        workspace.row_norms_skippable = kernels::pq::skippable_row(assigned.first(na * d));
    }
    // The distinct path labels distinct rows only; every row's label is
    // that of its distinct row.
    DistinctUpdate update;
    if (distinct.count > 0) {
        update = distinct_update(distinct, rows, ns, d);
    } else {
        labels.resize(ns);
    }
    for (uint64_t run = 0; run < runs; ++run) {
        std::vector<float> c;
        if (init && run == 0) {
            c.assign(init->begin(), init->end());
        } else if (seeded != nullptr && run == 0) {
            c = std::move(*seeded);
        } else {
            c = kmeans_plusplus_init(rows, ns, d, k, rng);
        }
        std::fill(labels.begin(), labels.end(), size_t{0});
        if (trace) trace->runs.emplace_back();

        float prev = kF32Max;
        for (uint64_t t = 1; t <= config.max_iter; ++t) {
            const float obj = distinct.count > 0
                                  ? detail::assign_distinct_rows(distinct, ns, d, c, k, workspace)
                                  : assign_clusters_fast(rows, ns, d, config.balance, c, k, labels, workspace);
            if (trace) trace->runs.back().objectives.push_back(obj);

            std::fill(counts.begin(), counts.end(), uint64_t{0});
            std::fill(sums.begin(), sums.end(), 0.0f);
            if (distinct.count > 0) {
                add_distinct_rows_by_label(rows, d, distinct, update, workspace.distinct_labels, k, counts, sums);
            } else {
                add_rows_by_label(rows, ns, d, labels, k, counts, sums);
            }
            for (size_t j = 0; j < k; ++j) {
                if (counts[j] == 0) continue;
                const float inv = 1.0f / static_cast<float>(counts[j]);
                for (size_t u = 0; u < d; ++u) c[j * d + u] = sums[j * d + u] * inv;
            }
            // Empty clusters take half of the currently largest cluster (the
            // highest number among equals), nudged apart from it by 1/1024 of
            // each value: a small step near the origin against the rows'
            // spread, which splits the cluster by a plane through its centre.
            // Far from the origin that step would throw both centroids to the
            // cluster's edge or beyond, its rows would go to its neighbours
            // and leave it empty again. So a step is at most 1/16 of the rows'
            // root-mean-square distance to their centroids per dimension (from
            // the objective), a bound that rows within 64 spreads of the
            // origin never reach.
            const float step_cap = split_step_cap(obj, ns, d);
            for (size_t j = 0; j < k; ++j) {
                if (counts[j] != 0) continue;
                size_t q = 0;
                for (size_t i = 0; i < k; ++i) {
                    if (counts[i] >= counts[q]) q = i;
                }
                if (counts[q] < 2) {
                    const size_t r = static_cast<size_t>(rng.gen_range(0, ns));
                    copy_row(rows, r, c, j, d);
                    continue;
                }
                for (size_t u = 0; u < d; ++u) {
                    const float v = c[q * d + u];
                    float up = v * kSplitUp;
                    float down = v * kSplitDown;
                    if (std::fabs(v) * kSplitStep > step_cap) {
                        up = v + std::copysign(step_cap, v);
                        down = v - std::copysign(step_cap, v);
                    }
                    if (u % 2 == 0) {
                        c[j * d + u] = up;
                        c[q * d + u] = down;
                    } else {
                        c[j * d + u] = down;
                        c[q * d + u] = up;
                    }
                }
                const uint64_t h = counts[q] / 2;
                counts[j] = h;
                counts[q] -= h;
            }

            if (objective_converged(prev, obj)) break;
            prev = obj;
        }
        if (trace) trace->runs.back().objective = prev;

        if (best_obj > prev) {
            best = c;
            best_obj = prev;
            kept = true;
            if (trace) trace->kept_run = static_cast<size_t>(run);
        } else if (run == 0) {
            first_run = std::move(c);
        }
    }
    if (!kept && !first_run.empty()) return first_run;
    return best;
}

// The Lloyd core over a row view; shapes already checked (kd = k * d).
std::vector<float> train_view(const KMeansConfig& config, const RowView& view, size_t k, size_t kd,
                              std::optional<std::span<const float>> init, KMeansTrace* trace) {
    if (view.n == 0 || k == 0) return std::vector<float>(kd, 0.0f);
    TrainStart start = start_training(config, view, k);
    return train_runs(config, start, view.d, k, kd, init, trace, nullptr);
}

}  // namespace

std::vector<std::vector<float>> kmeans_train_sets(const KMeansConfig& config,
                                                  std::span<const std::span<const float>> sets, size_t n, size_t d,
                                                  size_t k) {
    std::vector<std::vector<float>> out(sets.size());
    size_t kd = 0;
    for (const std::span<const float>& set : sets) kd = check_shapes(set, n, d, k, std::nullopt);
    if (n == 0 || k == 0) {
        for (std::vector<float>& c : out) c.assign(kd, 0.0f);
        return out;
    }
    for (size_t first = 0; first < sets.size(); first += kMaxSeedingSets) {
        const size_t count = std::min(kMaxSeedingSets, sets.size() - first);
        std::vector<TrainStart> starts;
        starts.reserve(count);
        for (size_t b = 0; b < count; ++b) {
            starts.push_back(start_training(config, RowView{sets[first + b], nullptr, n, d}, k));
        }
        // The sets have one shape and one configuration, so their samples
        // are the same size and every set seeds its first run, or none does.
        std::vector<std::vector<float>> seeds(count);
        const bool seeding = seeds_first_run(config, starts[0], k);
        if (seeding) {
            Seeding seedings[kMaxSeedingSets];
            for (size_t b = 0; b < count; ++b) {
                seedings[b].data = starts[b].sample.rows;
                seedings[b].rng = &starts[b].rng;
            }
            seed_sets({seedings, count}, starts[0].sample.n, d, k);
            for (size_t b = 0; b < count; ++b) seeds[b] = std::move(seedings[b].centroids);
        }
        base::pool::parallel_for_each_index(count, [&](size_t b) {
            out[first + b] =
                train_runs(config, starts[b], d, k, kd, std::nullopt, nullptr, seeding ? &seeds[b] : nullptr);
        });
    }
    return out;
}

std::vector<float> kmeans_train_with_init(const KMeansConfig& config, std::span<const float> data, size_t n, size_t d,
                                          size_t k, std::optional<std::span<const float>> init, KMeansTrace* trace) {
    const size_t kd = check_shapes(data, n, d, k, init);
    return train_view(config, RowView{data, nullptr, n, d}, k, kd, init, trace);
}

// ---- cluster heap -------------------------------------------------------------

void ClusterHeap::sift_up(size_t pos) {
    Cluster item = std::move(items_[pos]);
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (item.members.size() <= items_[parent].members.size()) break;
        items_[pos] = std::move(items_[parent]);
        pos = parent;
    }
    items_[pos] = std::move(item);
}

void ClusterHeap::push(Cluster cluster) {
    items_.push_back(std::move(cluster));
    sift_up(items_.size() - 1);
}

std::optional<Cluster> ClusterHeap::pop() {
    if (items_.empty()) return std::nullopt;
    Cluster last = std::move(items_.back());
    items_.pop_back();
    if (items_.empty()) return last;
    Cluster result = std::move(items_[0]);
    // Move the hole at the root down to the bottom along the larger child
    // (the right one on equal counts), then put the former last element there
    // and let it rise.
    const size_t e = items_.size();
    size_t pos = 0;
    size_t child = 1;
    while (child + 2 <= e) {  // child <= e - 2
        if (items_[child].members.size() <= items_[child + 1].members.size()) ++child;
        items_[pos] = std::move(items_[child]);
        pos = child;
        child = 2 * pos + 1;
    }
    if (child == e - 1) {
        items_[pos] = std::move(items_[child]);
        pos = child;
    }
    items_[pos] = std::move(last);
    sift_up(pos);
    return result;
}

// ---- hierarchical variant -------------------------------------------------------

std::vector<float> kmeans_train_hierarchical(const KMeansConfig& config, std::span<const float> data, size_t n,
                                             size_t d, size_t k) {
    const size_t kd = check_shapes(data, n, d, k, std::nullopt);
    constexpr size_t kFirstLevel = 16;

    base::rng::StdRng rng = base::rng::StdRng::seed_from_u64(config.seed);
    const Sample sample = draw_sample(RowView{data, nullptr, n, d}, sample_cap(k, config.max_points_per_centroid), rng);
    const std::span<const float> rows = sample.rows;
    const size_t ns = sample.n;

    const KMeansConfig first_config{config.max_iter, 1, config.max_points_per_centroid, config.seed, 0.0f};
    const std::vector<float> c16 = kmeans_train_with_init(first_config, rows, ns, d, kFirstLevel, std::nullopt);
    std::vector<size_t> labels(ns, 0);
    (void)assign_clusters_fast(rows, ns, d, 0.0f, c16, kFirstLevel, labels);

    ClusterHeap heap;
    {
        std::vector<std::vector<size_t>> members(kFirstLevel);
        for (size_t i = 0; i < ns; ++i) members[labels[i]].push_back(i);
        for (size_t c = 0; c < kFirstLevel; ++c) {
            heap.push(Cluster{std::vector<float>(c16.begin() + static_cast<std::ptrdiff_t>(c * d),
                                                 c16.begin() + static_cast<std::ptrdiff_t>((c + 1) * d)),
                              std::move(members[c])});
        }
    }

    std::vector<float> finished;  // appended centroids, d values each
    size_t finished_count = 0;
    std::vector<size_t> part_labels;
    while (heap.size() + finished_count < k) {
        std::optional<Cluster> top = heap.pop();
        if (!top) break;
        Cluster parent = std::move(*top);
        const size_t mp = parent.members.size();
        if (mp < 4) {
            finished.insert(finished.end(), parent.centroid.begin(), parent.centroid.end());
            ++finished_count;
            continue;
        }
        // A 2-means over the members' rows (read in place: the nested call
        // copies only its sample), then every member labelled by it.
        const KMeansConfig split_config{10, 1, config.max_points_per_centroid,
                                        config.seed + static_cast<uint64_t>(finished_count), 0.0f};
        const std::vector<float> c2 =
            train_view(split_config, RowView{rows, parent.members.data(), mp, d}, 2, 2 * d, std::nullopt, nullptr);
        part_labels.assign(mp, 0);
        detail::assign_member_rows(rows, parent.members, d, c2, 2, part_labels);

        Cluster children[2];
        for (size_t c = 0; c < 2; ++c) {
            children[c].centroid.assign(c2.begin() + static_cast<std::ptrdiff_t>(c * d),
                                        c2.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        }
        for (size_t p = 0; p < mp; ++p) children[part_labels[p]].members.push_back(parent.members[p]);
        if (children[0].members.empty() || children[1].members.empty()) {
            finished.insert(finished.end(), parent.centroid.begin(), parent.centroid.end());
            ++finished_count;
        } else {
            heap.push(std::move(children[0]));
            heap.push(std::move(children[1]));
        }
    }

    std::vector<float> out;
    out.reserve(kd);
    out.insert(out.end(), finished.begin(), finished.end());
    size_t present = finished_count;
    while (present < k) {
        std::optional<Cluster> top = heap.pop();
        if (!top) break;
        out.insert(out.end(), top->centroid.begin(), top->centroid.end());
        ++present;
    }
    if (present == 0) return std::vector<float>(kd, 0.0f);
    const size_t h = present;
    for (size_t i = h; i < k; ++i) {
        const size_t src = (i % h) * d;
        for (size_t u = 0; u < d; ++u) out.push_back(out[src + u]);
    }
    return out;
}

std::vector<float> kmeans_train(const KMeansConfig& config, std::span<const float> data, size_t n, size_t d, size_t k) {
    // Both variants check the shapes first.
    if (k >= 257 && n > k) return kmeans_train_hierarchical(config, data, n, d, k);
    return kmeans_train_with_init(config, data, n, d, k, std::nullopt);
}

}  // namespace tavren::cluster::kmeans
