// Product quantizer: plans, codebook installation, training, encoders,
// decoding and distance tables.
#include "quant/pq.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "kernels/blas.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"
#include "kernels/pq_kernels.hpp"

namespace tavren::quant::pq {
namespace {

// Rows that one task of a blocked encoder holds at most.
constexpr size_t kMaxRowsPerTask = 512;
// Chunks that train as one bundle at most (the sets k-means seeds side by side).
constexpr size_t kMaxBundleChunks = 4;

}  // namespace

// Multiplies two sizes with checked_mul and panics, naming `what`, when the product does not fit.
// Every buffer size in this file goes through it, so an oversized shape stops before any
// allocation or offset is computed from a wrapped value.
size_t checked_size_product(size_t a, size_t b, const char* what) {
    auto r = checked_mul(a, b);
    if (!r) panic("{} overflows usize", what);
    return static_cast<size_t>(*r);
}

// ---- plans ------------------------------------------------------------------

ProductQuantizer ProductQuantizer::with_nbits(size_t d, size_t m, size_t nbits) {
    // Builds equal chunks: m must be nonzero and divide d. For d = 128 and m = 16 the width is 8
    // and the offsets are 0, 8, 16, ..., 128. nbits is checked later by
    // with_validated_chunk_offsets.
    if (m == 0 || d % m != 0) panic("dimension {} must be divisible by m={}", d, m);
    const size_t dsub = d / m;
    std::vector<size_t> offsets(m + 1);
    for (size_t i = 0; i <= m; ++i) offsets[i] = i * dsub;
    return with_validated_chunk_offsets(d, nbits, std::move(offsets));
}

// Unlike with_nbits, d need not be divisible by m: the first d % m chunks take one extra value.
// For d = 10 and m = 3 the base width is 3 with remainder 1, so the widths are 4, 3, 3 and the
// offsets 0, 4, 7, 10.
ProductQuantizer ProductQuantizer::with_nbits_balanced(size_t d, size_t m, size_t nbits) {
    if (d == 0) panic("dimension must be greater than zero");
    if (m == 0 || m > d) panic("m must be in 1..=dimension");
    const size_t base = d / m;
    const size_t rem = d % m;
    std::vector<size_t> offsets(m + 1, 0);
    for (size_t i = 0; i < m; ++i) offsets[i + 1] = offsets[i] + base + (i < rem ? 1 : 0);
    return with_validated_chunk_offsets(d, nbits, std::move(offsets));
}

// The builder for caller-given plans that does not panic. It returns a message instead of a
// quantizer when d is 0, when nbits is neither 4 nor 8, when the plan has fewer than two offsets,
// when it does not run from 0 to d, or when any chunk would be empty. For d = 6, offsets {0, 2, 2,
// 6} fail the strictly increasing test at the third offset.
std::variant<ProductQuantizer, std::string_view> ProductQuantizer::try_with_chunk_offsets(
    size_t d, size_t nbits, std::vector<size_t> chunk_offsets) {
    if (d == 0 || (nbits != 4 && nbits != 8) || chunk_offsets.size() < 2) return std::string_view("invalid PQ shape");
    if (chunk_offsets.front() != 0 || chunk_offsets.back() != d) return std::string_view("invalid PQ chunk bounds");
    for (size_t i = 1; i < chunk_offsets.size(); ++i) {
        if (chunk_offsets[i] <= chunk_offsets[i - 1]) {
            return std::string_view("PQ chunk offsets must be strictly increasing");
        }
    }
    return with_validated_chunk_offsets(d, nbits, std::move(chunk_offsets));
}

// Builds the quantizer from a plan its callers have already checked; only nbits and the offset
// count are tested again here. m is one less than the number of offsets. max_chunk_width_ is
// recorded because the transposed codebook and the blocked encoders size their per-chunk buffers
// by it. The codebook is left empty, so the result is untrained.
ProductQuantizer ProductQuantizer::with_validated_chunk_offsets(size_t d, size_t nbits,
                                                                std::vector<size_t> chunk_offsets) {
    if (nbits != 4 && nbits != 8) panic("nbits must be 4 or 8, got {}", nbits);
    if (chunk_offsets.size() < 2) panic("validated non-empty PQ chunk plan");
    ProductQuantizer pq;
    pq.d_ = d;
    pq.m_ = chunk_offsets.size() - 1;
    pq.nbits_ = nbits;
    // ksub_ comes from saturating_code_count of nbits; the 8-bit encoders below also require it to
    // be 256.
    pq.ksub_ = saturating_code_count(nbits);
    size_t widest = 0;
    for (size_t j = 0; j < pq.m_; ++j) widest = std::max(widest, chunk_offsets[j + 1] - chunk_offsets[j]);
    pq.max_chunk_width_ = widest;
    pq.chunk_offsets_ = std::move(chunk_offsets);
    return pq;
}

// ---- codebook -----------------------------------------------------------------

bool ProductQuantizer::try_set_centroids(std::vector<float> centroids) {
    // Installs a codebook laid out chunk by chunk: chunk j's ksub codewords of width w lie one
    // after another from lo * ksub. The norms are allocated first, so on allocation failure the
    // method returns false and leaves the previous codebook, norms and caches untouched. On
    // success the cached transposed copy and lost costs are dropped, because both are derived from
    // the old codewords and get_or_init would otherwise keep serving them.
    assert_eq(centroids.size(), checked_size_product(d_, ksub_, "d * ksub"), "PQ centroids must hold d * ksub values");
    std::vector<float> norms;
    try {
        norms.assign(checked_size_product(m_, ksub_, "m * ksub"), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        for (size_t c = 0; c < ksub_; ++c) {
            // Codeword c of chunk j starts at lo * ksub + c * w. With lo = 8, w = 4 and ksub =
            // 256, codeword 3 starts at 2048 + 12 = 2060.
            norms[j * ksub_ + c] = kernels::distance::fvec_norm_l2sqr({centroids.data() + lo * ksub_ + c * w, w});
        }
    }
    // The zero-chunk shortcuts and zero_codes rely on this flag, because a zero query chunk yields
    // exactly the codeword norm only when every codeword is finite (0 times infinity is NaN).
    centroids_finite_ = std::all_of(centroids.begin(), centroids.end(), [](float v) { return std::isfinite(v); });
    centroids_ = std::move(centroids);
    centroid_norms_ = std::move(norms);
    transposed_.reset();
    lost_.reset();
    return true;
}

// Panics where try_set_centroids would return false, so on return the new codebook, its norms and
// the cleared caches are always in place.
void ProductQuantizer::set_centroids(std::vector<float> centroids) {
    if (!try_set_centroids(std::move(centroids))) panic("PQ centroid norms allocation failed");
}

// Returns a copy of the cached norms when they exist. Otherwise it recomputes them from centroids_
// with the same layout as try_set_centroids and does not store them, so it still gives a full m *
// ksub table.
std::vector<float> ProductQuantizer::compute_centroid_norms() const {
    if (!centroid_norms_.empty()) return centroid_norms_;
    check_len(checked_size_product(d_, ksub_, "d * ksub"), centroids_.size());
    std::vector<float> norms(checked_size_product(m_, ksub_, "m * ksub"));
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        for (size_t c = 0; c < ksub_; ++c) {
            norms[j * ksub_ + c] = kernels::distance::fvec_norm_l2sqr({centroids_.data() + lo * ksub_ + c * w, w});
        }
    }
    return norms;
}

// Rechecks every field against the chunk plan instead of relying on the builders. The offsets must
// run from 0 to d and strictly increase, and m, the widest chunk and ksub must match their
// derivations. The codebook must hold exactly ksub * d values, and an overflowing ksub * d counts
// as invalid rather than panicking.
bool ProductQuantizer::has_valid_layout() const {
    if (d_ == 0 || (nbits_ != 4 && nbits_ != 8)) return false;
    if (chunk_offsets_.size() < 2 || chunk_offsets_.front() != 0 || chunk_offsets_.back() != d_) return false;
    size_t widest = 0;
    for (size_t j = 0; j + 1 < chunk_offsets_.size(); ++j) {
        if (chunk_offsets_[j + 1] <= chunk_offsets_[j]) return false;
        widest = std::max(widest, chunk_offsets_[j + 1] - chunk_offsets_[j]);
    }
    if (m_ != chunk_offsets_.size() - 1 || max_chunk_width_ != widest || ksub_ != saturating_code_count(nbits_))
        return false;
    auto cells = checked_mul(ksub_, d_);
    return cells && centroids_.size() == *cells;
}

// ---- training -------------------------------------------------------------------

namespace {

// Rows of one chunk out of rows `stride` values apart, `w` values each. Chunks
// are mostly 1 to 8 values wide: a fixed width turns each row's copy into a
// load and a store instead of a call.
template <size_t W>
void copy_chunk_rows_fixed(const float* from, size_t stride, size_t n, float* to) {
    // Copies n rows of a W-wide chunk into a dense n x W buffer; row i is read from from + i *
    // stride.
    for (size_t i = 0; i < n; ++i) std::copy_n(from + i * stride, W, to + i * W);
}

// Widths 1, 2, 4 and 8 take the fixed-width copy. Any other width, such as 3 or 16, takes the same
// loop with a runtime width and gives identical results.
void copy_chunk_rows(const float* from, size_t stride, size_t n, size_t w, float* to) {
    switch (w) {
        case 1: return copy_chunk_rows_fixed<1>(from, stride, n, to);
        case 2: return copy_chunk_rows_fixed<2>(from, stride, n, to);
        case 4: return copy_chunk_rows_fixed<4>(from, stride, n, to);
        case 8: return copy_chunk_rows_fixed<8>(from, stride, n, to);
        default: break;
    }
    for (size_t i = 0; i < n; ++i) std::copy_n(from + i * stride, w, to + i * w);
}

// The rows of `count` neighbouring chunks of width w each (values from `from`
// on, rows `stride` values apart) into to[0 .. count - 1]: one pass over the
// rows, so each row's cache lines are read once for all the chunks.
template <size_t W>
void copy_bundle_rows_fixed(const float* from, size_t stride, size_t n, size_t count, float* const* to) {
    // The loop runs over rows outside and chunks inside. Chunk b of row i is the W values starting
    // b * W after the bundle's first value. That holds only because the chunks of a bundle are
    // adjacent and of one width, which is how train_hot_start_with_parallelism builds them.
    for (size_t i = 0; i < n; ++i)
        for (size_t b = 0; b < count; ++b) std::copy_n(from + i * stride + b * W, W, to[b] + i * W);
}

void copy_bundle_rows(const float* from, size_t stride, size_t n, size_t w, size_t count, float* const* to) {
    switch (w) {
        case 1: return copy_bundle_rows_fixed<1>(from, stride, n, count, to);
        case 2: return copy_bundle_rows_fixed<2>(from, stride, n, count, to);
        case 4: return copy_bundle_rows_fixed<4>(from, stride, n, count, to);
        case 8: return copy_bundle_rows_fixed<8>(from, stride, n, count, to);
        default: break;
    }
    // Other widths fall back to one pass per chunk, each rereading every row; the output is the
    // same and only the access order differs.
    for (size_t b = 0; b < count; ++b) copy_chunk_rows(from + b * w, stride, n, w, to[b]);
}

}  // namespace

// Trains chunk j's ksub codewords by k-means on the j-th slice of the n rows, then installs the
// assembled codebook with set_centroids. All pool work runs inside
// run_with_thread_cap(max_threads, ...). Each task writes only its own entries of results, so the
// tasks share no mutable state.
void ProductQuantizer::train_hot_start_with_parallelism(std::span<const float> data, size_t n,
                                                        const cluster::kmeans::KMeansConfig& config, bool hot_start,
                                                        size_t max_threads) {
    check_len(checked_size_product(n, d_, "n * d"), data.size());
    // A hot start on an untrained quantizer is a cold start.
    std::optional<std::vector<float>> initial;
    // The copy keeps the starting codewords readable by the tasks apart from centroids_, which
    // set_centroids replaces at the end. A hot start with an empty codebook falls through to the
    // cold, bundled path.
    if (hot_start && !centroids_.empty()) initial = centroids_;

    std::vector<std::vector<float>> results(m_);
    auto width = [&](size_t j) { return chunk_offsets_[j + 1] - chunk_offsets_[j]; };
    // The first value of a chunk in the first row. Without rows nothing is
    // copied and data may be null, which no offset may be applied to.
    auto chunk_start = [&](size_t lo) { return n == 0 ? data.data() : data.data() + lo; };
    // Hot start runs one task per chunk. Each task is seeded with that chunk's own block of the
    // previous codebook, taken at lo * ksub with w * ksub values, which is the same layout as the
    // result.
    if (initial) {
        base::pool::run_with_thread_cap(max_threads, [&] {
            base::pool::parallel_for_each_index(m_, [&](size_t j) {
                const size_t lo = chunk_offsets_[j];
                const size_t w = width(j);
                std::vector<float> sub(checked_size_product(n, w, "n * chunk width"));
                copy_chunk_rows(chunk_start(lo), d_, n, w, sub.data());
                const std::span<const float> init = std::span<const float>(*initial).subspan(lo * ksub_, w * ksub_);
                results[j] = cluster::kmeans::kmeans_train_with_init(config, sub, n, w, ksub_, init);
            });
        });
    } else {
        // Neighbouring chunks of one width train as a bundle: their
        // k-means++ draws, each a chain of dependent additions, are summed
        // side by side. A bundle holds the rows and seeding state of all its
        // chunks at once, so it grows only within the assignment scratch that
        // a worker is allowed (which narrow rows do not use).
        std::vector<std::pair<size_t, size_t>> bundles;
        // Groups neighbouring chunks of equal width into bundles of at most `most` chunks.
        // per_chunk estimates a chunk's bytes as n * (2w + 1) floats, and the allowance is half of
        // min(n * ksub, kMaxKmeansDistanceBlock) floats, in bytes. For n = 1000, w = 4, ksub = 256
        // and a block cap above 256000, per_chunk is 36000 bytes and the allowance 512000. 512000
        // / 36000 = 14 is capped at kMaxBundleChunks - 1 = 3, so most = 4.
        for (size_t j = 0; j < m_;) {
            const size_t w = width(j);
            const uint64_t per_chunk = saturating_mul(saturating_mul(n, 2 * w + 1), sizeof(float));
            const uint64_t allowance =
                std::min<uint64_t>(saturating_mul(n, ksub_), cluster::kmeans::kMaxKmeansDistanceBlock) * sizeof(float) /
                2;
            // most is at least 1, so the loop always advances. The max with 1 avoids a division by
            // zero when n is 0, and the saturating products keep a huge n from wrapping into a
            // small cost.
            const size_t most = 1 + static_cast<size_t>(std::min<uint64_t>(
                                        kMaxBundleChunks - 1, allowance / std::max<uint64_t>(per_chunk, 1)));
            size_t end = j + 1;
            while (end < m_ && end - j < most && width(end) == w) ++end;
            bundles.emplace_back(j, end);
            j = end;
        }
        base::pool::run_with_thread_cap(max_threads, [&] {
            // Runs one task per bundle. `to` has room for kMaxBundleChunks pointers, which end -
            // first never exceeds because most is capped there.
            base::pool::parallel_for_each_index(bundles.size(), [&](size_t b) {
                const auto [first, end] = bundles[b];
                const size_t w = width(first);
                std::vector<std::vector<float>> subs(end - first);
                std::vector<std::span<const float>> sets(end - first);
                float* to[kMaxBundleChunks];
                for (size_t j = first; j < end; ++j) {
                    std::vector<float>& sub = subs[j - first];
                    sub.resize(checked_size_product(n, w, "n * chunk width"));
                    sets[j - first] = sub;
                    to[j - first] = sub.data();
                }
                copy_bundle_rows(chunk_start(chunk_offsets_[first]), d_, n, w, end - first, to);
                // kmeans_train_sets returns one codebook of ksub * w values per set, in set order,
                // so set index i maps back to chunk first + i.
                std::vector<std::vector<float>> trained = cluster::kmeans::kmeans_train_sets(config, sets, n, w, ksub_);
                for (size_t j = first; j < end; ++j) results[j] = std::move(trained[j - first]);
            });
        });
    }

    // Reassembles the per-chunk results into the chunk-by-chunk layout. The assertion catches a
    // k-means result of the wrong size before it could spill into the next chunk's block.
    std::vector<float> codebook(checked_size_product(d_, ksub_, "d * ksub"), 0.0f);
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        assert_eq(results[j].size(), w * ksub_, "PQ chunk k-means must return ksub * width values");
        std::copy(results[j].begin(), results[j].end(), codebook.begin() + static_cast<std::ptrdiff_t>(lo * ksub_));
    }
    // set_centroids panics on a failed norm allocation and clears the cached transposed copy and
    // lost costs.
    set_centroids(std::move(codebook));
}

// ---- encoding and decoding -----------------------------------------------------------

void ProductQuantizer::check_encode_shapes(std::span<const float> data, size_t n, std::span<uint8_t> codes) const {
    // Holds the shape checks shared by every batch encoder: n * d input values and n * code_size()
    // code bytes, with both products checked for overflow first.
    check_len(checked_size_product(n, d_, "n * d"), data.size());
    check_len(checked_size_product(n, code_size(), "n * code size"), codes.size());
}

// With 8 bits, chunk j is byte j. With 4 bits two chunks share a byte, the even one in the low
// nibble, so chunk 5 is the high nibble of byte 2.
size_t ProductQuantizer::code_value(std::span<const uint8_t> code, size_t j) const {
    if (nbits_ == 8) {
        check_index(j, code.size());
        return code[j];
    }
    check_index(j / 2, code.size());
    const uint8_t byte = code[j / 2];
    return j % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
}

// Writing an even chunk overwrites its whole byte and clears the high nibble, while an odd chunk
// ORs into the byte. For 4-bit codes, chunks must therefore be written in increasing order, each
// pair's even chunk first, as every encoder here does. Only the low four bits of value are kept.
void ProductQuantizer::put_code_value(std::span<uint8_t> code, size_t j, size_t value) const {
    if (nbits_ == 8) {
        code[j] = static_cast<uint8_t>(value);
    } else if (j % 2 == 0) {
        code[j / 2] = static_cast<uint8_t>(value & 0x0F);  // the high nibble follows, or stays 0
    } else {
        code[j / 2] = static_cast<uint8_t>(code[j / 2] | ((value & 0x0F) << 4));
    }
}

namespace {

// Checks every value with no early exit. -0.0 compares equal to 0.0 and counts as zero; NaN does
// not.
bool all_zero(std::span<const float> x) noexcept {
    bool zero = true;
    for (const float v : x) zero &= v == 0.0f;
    return zero;
}

}  // namespace

std::vector<uint32_t> ProductQuantizer::zero_codes() const {
    // A chunk of zeros (+0 or -0) has squared norm +0 and dot product +-0
    // with any finite codeword, so each expanded cost (cn + 0) - (+-0 + +-0)
    // is the codeword's squared norm cn exactly: the nearest-codeword rule
    // over the clamped norms, once per chunk instead of once per row. Data
    // with constant borders (images) has many zero chunks.
    std::vector<uint32_t> out;
    // Without finite codewords the equality argument fails, and with ksub below 8 the encoder
    // never takes the zero shortcut. An empty result disables the shortcut in
    // encode_with_distances through its j < zero_codes.size() test.
    if (!centroids_finite_ || ksub_ < 8) return out;
    check_len(checked_size_product(m_, ksub_, "m * ksub"), centroid_norms_.size());
    out.resize(m_);
    std::vector<float> costs(ksub_);
    for (size_t j = 0; j < m_; ++j) {
        for (size_t c = 0; c < ksub_; ++c)
            costs[c] = kernels::distance::expanded_l2(centroid_norms_[j * ksub_ + c], 0.0f, 0.0f);
        out[j] = static_cast<uint32_t>(kernels::pq::nearest_codeword(costs));
    }
    return out;
}

// Chooses one code per chunk of a row by one of four routes. An all-zero chunk of at least four
// values takes the precomputed zero code, and chunks under four values take a direct-difference
// search. When ksub is below 8 the sub-distances are materialised. Otherwise an expanded-score
// argmin is used and corrected by settle_lost_code. distances is scratch sized to ksub and used
// only by the third route.
void ProductQuantizer::encode_with_distances(std::span<const float> row, std::span<uint8_t> code,
                                             std::span<float> distances, std::span<const uint32_t> zero_codes) const {
    check_len(d_, row.size());
    check_len(code_size(), code.size());
    check_len(ksub_, distances.size());
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        if (w >= 4 && ksub_ >= 8 && j < zero_codes.size() && all_zero(row.subspan(lo, w))) {
            put_code_value(code, j, zero_codes[j]);
            continue;
        }
        if (w < 4 && ksub_ >= 8) {
            // The direct differences of compute_sub_l2_distances for narrow
            // chunks, eight codewords at a time, without materialising them.
            const TransposedCodebook& t = transposed_codebook();
            // by_value is built only for width-1 chunks. A k of 0, or a row the kernel does not
            // mark skippable, goes on to the general direct search below.
            if (w == 1 && t.by_value[j].k != 0 && kernels::pq::skippable_row(row.subspan(lo, 1))) {
                // One value: only the codewords around it can win.
                put_code_value(code, j, kernels::pq::nearest_l2_direct_by_value(row[lo], t.by_value[j]));
                continue;
            }
            put_code_value(
                code, j,
                kernels::pq::nearest_l2_direct(
                    row.subspan(lo, w), std::span<const float>(t.values).subspan(j * t.stride, w * ksub_), ksub_));
            continue;
        }
        // After the narrow branch above, only ksub below 8 reaches here.
        if (w < 4 || ksub_ < 8) {
            compute_sub_l2_distances(row, j, distances);
            put_code_value(code, j, kernels::pq::nearest_codeword(distances.first(ksub_)));
            continue;
        }
        // The scores of compute_sub_l2_distances (the same dot products, norms
        // and clamp) without materialising them.
        const TransposedCodebook& t = transposed_codebook();
        // On the wide route, xn is the chunk's squared norm, combined with the precomputed
        // codeword norms; settle_lost_code may replace the argmin with an exact search.
        check_len((j + 1) * ksub_, centroid_norms_.size());
        float best = 0.0f;
        const float xn = kernels::distance::fvec_norm_l2sqr(row.subspan(lo, w));
        const size_t c = kernels::pq::nearest_expanded_l2(
            row.subspan(lo, w), std::span<const float>(t.values).subspan(j * t.stride, w * ksub_), ksub_, ksub_,
            std::span<const float>(centroid_norms_).subspan(j * ksub_, ksub_), xn, true, best);
        put_code_value(code, j, settle_lost_code(row.subspan(lo, w), xn, j, c));
    }
}

// Rows are independent and write disjoint code slices, so each parallel_for task needs only its
// own distance scratch. zero_codes is computed once for the whole batch.
void ProductQuantizer::encode_batch(std::span<const float> data, size_t n, std::span<uint8_t> codes) const {
    check_encode_shapes(data, n, codes);
    const size_t cs = code_size();
    const std::vector<uint32_t> zeros = zero_codes();
    base::pool::parallel_for(0, n, 16, [&](size_t lo, size_t hi) {
        std::vector<float> distances(ksub_);
        for (size_t i = lo; i < hi; ++i) {
            encode_with_distances(data.subspan(i * d_, d_), codes.subspan(i * cs, cs), distances, zeros);
        }
    });
}

// The blocked encoders need 8-bit codes with 256 codewords and every chunk at least four wide.
// With FMA the transposed encoder is chosen. Without FMA the matrix-product encoder is used only
// when all codewords are finite, and every other case falls back to encode_batch.
EncoderPath ProductQuantizer::blocked_encoder_path() const {
    bool wide = true;
    for (size_t j = 0; j < m_; ++j) wide = wide && chunk_offsets_[j + 1] - chunk_offsets_[j] >= 4;
    if (nbits_ != 8 || ksub_ != 256 || !wide) return EncoderPath::Canonical;
    if (kernels::cpu::fma_enabled()) return EncoderPath::Transposed;
    return centroids_finite_ ? EncoderPath::Sgemm : EncoderPath::Canonical;
}

// All three routes fill the same code layout; which one runs depends only on blocked_encoder_path.
void ProductQuantizer::encode_batch_blocked(std::span<const float> data, size_t n, std::span<uint8_t> codes) const {
    switch (blocked_encoder_path()) {
        case EncoderPath::Transposed: encode_batch_8bit_transposed(data, n, codes); return;
        case EncoderPath::Sgemm: encode_batch_8bit_sgemm(data, n, codes); return;
        case EncoderPath::Canonical: encode_batch(data, n, codes); return;
    }
}

// Computes ceil(n / threads), clamped to 1 .. 512. With 8 threads, n = 20 gives 3 rows a task, and
// n = 10000 gives 512 instead of 1250. At least one thread is assumed even if the pool reports
// none.
size_t ProductQuantizer::rows_per_task(size_t n) const {
    const size_t threads = std::max<size_t>(base::pool::current_num_threads(), 1);
    return std::clamp<size_t>(static_cast<size_t>(div_ceil(n, threads)), 1, kMaxRowsPerTask);
}

// Gives each chunk a slot of max_chunk_width * ksub floats and stores its codewords there
// dimension-major: value s of codeword c goes to s * ksub + c, so one load reads that value for
// consecutive codewords. A chunk narrower than the widest leaves the rest of its slot zero. For w
// = 2 and ksub = 16, codeword 5's second value moves from 5 * 2 + 1 = 11 to 16 + 5 = 21.
TransposedCodebook ProductQuantizer::build_transposed_codebook() const {
    auto stride = checked_mul(max_chunk_width_, ksub_);
    if (!stride) panic("transposed codebook stride overflows usize");
    check_len(checked_size_product(d_, ksub_, "d * ksub"), centroids_.size());
    TransposedCodebook t;
    t.stride = static_cast<size_t>(*stride);
    t.values.assign(checked_size_product(m_, t.stride, "transposed codebook size"), 0.0f);
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        const float* block = centroids_.data() + lo * ksub_;
        float* out = t.values.data() + j * t.stride;
        for (size_t c = 0; c < ksub_; ++c)
            for (size_t s = 0; s < w; ++s) out[s * ksub_ + c] = block[c * w + s];
    }
    // by_value orderings are built only for width-1 chunks. The entries of other chunks stay
    // default, and the encoder consults them only when w == 1.
    t.by_value.resize(m_);
    for (size_t j = 0; j < m_; ++j) {
        if (chunk_offsets_[j + 1] - chunk_offsets_[j] != 1) continue;
        (void)kernels::pq::order_by_value({centroids_.data() + chunk_offsets_[j] * ksub_, ksub_}, t.by_value[j]);
    }
    return t;
}

// The copy is built on first use and kept until try_set_centroids resets it. A reference taken
// here must not be used after a new codebook is installed.
const TransposedCodebook& ProductQuantizer::transposed_codebook() const {
    return transposed_.get_or_init([this] { return build_transposed_codebook(); });
}

// Scores each chunk with a kernel picked once per chunk by its width, then takes the argmin per
// row, one byte per chunk. Unlike the other encoders it applies no zero shortcut and no
// settle_lost_code.
void ProductQuantizer::encode_batch_8bit_transposed(std::span<const float> data, size_t n,
                                                    std::span<uint8_t> codes) const {
    TD_ASSERT(nbits_ == 8 && ksub_ == 256, "the transposed encoder needs 8-bit codes");
    check_encode_shapes(data, n, codes);
    if (n == 0) return;
    const TransposedCodebook& transposed = transposed_codebook();
    std::vector<kernels::pq::ScoreKernel> kernels(m_);
    for (size_t j = 0; j < m_; ++j) {
        kernels[j] = kernels::pq::choose_score_kernel(chunk_offsets_[j + 1] - chunk_offsets_[j], ksub_);
    }
    const size_t rows = rows_per_task(n);
    const size_t cs = code_size();
    // Splits the rows into div_ceil(n, rows) pieces of consecutive rows. The last piece may be
    // shorter, hence the clamp of end to n.
    base::pool::parallel_for_each_index(static_cast<size_t>(div_ceil(n, rows)), [&](size_t piece) {
        std::vector<float> scores(ksub_);
        const size_t end = std::min(n, (piece + 1) * rows);
        for (size_t i = piece * rows; i < end; ++i) {
            const float* x = data.data() + i * d_;
            uint8_t* code = codes.data() + i * cs;
            for (size_t j = 0; j < m_; ++j) {
                const size_t lo = chunk_offsets_[j];
                const size_t w = chunk_offsets_[j + 1] - lo;
                const std::span<const float> block(transposed.values.data() + j * transposed.stride, w * ksub_);
                code[j] =
                    static_cast<uint8_t>(kernels::pq::score_argmin(kernels[j], {x + lo, w}, block, ksub_, scores));
            }
        }
    });
}

// For each piece and chunk, gathers the piece's chunk values into a dense count x w block. One
// sgemm then forms all count x 256 dot products against that chunk's codewords. Each product
// becomes an expanded squared distance from the row and codeword norms, and the argmin is
// corrected by settle_lost_code. block is sized by the widest chunk so it serves every chunk of
// the piece.
void ProductQuantizer::encode_batch_8bit_sgemm(std::span<const float> data, size_t n, std::span<uint8_t> codes) const {
    TD_ASSERT(nbits_ == 8 && ksub_ == 256, "the matrix-product encoder needs 8-bit codes");
    check_encode_shapes(data, n, codes);
    if (n == 0) return;
    check_len(checked_size_product(d_, ksub_, "d * ksub"), centroids_.size());
    const size_t rows = rows_per_task(n);
    const size_t cs = code_size();
    base::pool::parallel_for_each_index(static_cast<size_t>(div_ceil(n, rows)), [&](size_t piece) {
        const size_t first = piece * rows;
        const size_t count = std::min(n, first + rows) - first;
        std::vector<float> block(count * max_chunk_width_);
        std::vector<float> products(count * ksub_);
        for (size_t j = 0; j < m_; ++j) {
            const size_t lo = chunk_offsets_[j];
            const size_t w = chunk_offsets_[j + 1] - lo;
            for (size_t r = 0; r < count; ++r) {
                std::copy_n(data.data() + (first + r) * d_ + lo, w, block.data() + r * w);
            }
            kernels::blas::sgemm_a_bt(count, ksub_, w, 1.0f, std::span<const float>(block).first(count * w),
                                      std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w), 0.0f,
                                      products);
            const float* norms = centroid_norms_.data() + j * ksub_;
            for (size_t r = 0; r < count; ++r) {
                const float xn = kernels::distance::fvec_norm_l2sqr({block.data() + r * w, w});
                float* s = products.data() + r * ksub_;
                // expanded_l2 turns each product into a squared distance from the two norms,
                // overwriting the products in place before the argmin.
                for (size_t c = 0; c < ksub_; ++c) s[c] = kernels::distance::expanded_l2(norms[c], xn, s[c]);
                const size_t chosen = kernels::pq::nearest_codeword({s, ksub_});
                codes[(first + r) * cs + j] =
                    static_cast<uint8_t>(settle_lost_code({block.data() + r * w, w}, xn, j, chosen));
            }
        }
    });
}

// Copies each chunk's chosen codeword back into the output positions lo .. lo + w. The source
// range is checked against the codebook size before the copy.
void ProductQuantizer::decode(std::span<const uint8_t> code, std::span<float> out) const {
    check_len(code_size(), code.size());
    check_len(d_, out.size());
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        const size_t from = lo * ksub_ + code_value(code, j) * w;
        check_len(from + w, centroids_.size());
        std::copy_n(centroids_.data() + from, w, out.data() + lo);
    }
}

// ---- distance tables ----------------------------------------------------------------

void ProductQuantizer::fill_distance_table(std::span<const float> query, uint32_t metric, std::span<float> table,
                                           const TransposedCodebook* transposed) const {
    // Fills m rows of ksub entries for one query. With a transposed copy every chunk must be four
    // wide, since each block is read as 4 * ksub values, and compute_distance_table_by_dimension
    // passes the copy only then. Inner-product entries are negated so the smallest entry is the
    // best match under both metrics.
    check_len(d_, query.size());
    check_len(checked_size_product(m_, ksub_, "m * ksub"), table.size());
    for (size_t j = 0; j < m_; ++j) {
        const size_t lo = chunk_offsets_[j];
        const size_t w = chunk_offsets_[j + 1] - lo;
        const std::span<const float> q = query.subspan(lo, w);
        const std::span<float> row = table.subspan(j * ksub_, ksub_);
        // Row-major: chunk j's ksub codewords of w values. Dimension-major
        // (w = 4): its 4 rows of ksub values.
        const std::span<const float> block =
            transposed != nullptr
                ? std::span<const float>(transposed->values).subspan(j * transposed->stride, 4 * ksub_)
                : std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w);
        if (metric == kMetricInnerProduct) {
            // Chunks of 4 and more dimensions go through the matrix product.
            if (transposed != nullptr) {
                kernels::distance::fvec_ip_batch_dim4_cols(q, block, ksub_, row);
            } else {
                kernels::distance::fvec_ip_batch(q, block, w, ksub_, row);
            }
            for (float& v : row) v = -v;
            continue;
        }
        check_len((j + 1) * ksub_, centroid_norms_.size());
        const std::span<const float> norms = std::span<const float>(centroid_norms_).subspan(j * ksub_, ksub_);
        if (centroids_finite_ && std::all_of(q.begin(), q.end(), [](float v) { return v == 0.0f; })) {
            // A zero chunk (images have many) has a zero dot product with every
            // finite codeword and a zero norm, so each entry (cn + 0) - (+-0)
            // is the codeword's norm: a sum of squares, never negative, never
            // NaN. Copying the norms gives the formula's bits without reading
            // the chunk's codewords.
            std::copy(norms.begin(), norms.end(), row.begin());
            continue;
        }
        if (transposed != nullptr) {
            kernels::distance::fvec_expanded_l2_batch_dim4_cols(q, block, norms, ksub_, row);
        } else {
            kernels::distance::fvec_expanded_l2_batch(q, block, norms, w, ksub_, row);
        }
        // Only L2 rows built from expanded scores go through the lost-cost correction; the
        // zero-chunk copy and the inner-product rows skip it.
        settle_lost_table_row(q, j, row);
    }
}

// Builds the row-major table with no transposed copy.
void ProductQuantizer::compute_distance_table(std::span<const float> query, uint32_t metric,
                                              std::span<float> table) const {
    fill_distance_table(query, metric, table, nullptr);
}

// When the widest chunk is 4 and d = 4m, all m chunks are exactly 4 wide, because no chunk is
// empty and their widths sum to d.
bool ProductQuantizer::distance_table_by_dimension() const noexcept {
    return max_chunk_width_ == 4 && d_ == 4 * m_ && kernels::cpu::avx2_enabled();
}

void ProductQuantizer::compute_distance_table_by_dimension(std::span<const float> query, uint32_t metric,
                                                           std::span<float> table) const {
    // Every chunk is four wide when the copy is read.
    fill_distance_table(query, metric, table, distance_table_by_dimension() ? &transposed_codebook() : nullptr);
}

// Calls compute_inner_product_row once per chunk; the rows hold raw dot products and are not
// negated.
void ProductQuantizer::compute_inner_product_table(std::span<const float> query, std::span<float> table) const {
    check_len(d_, query.size());
    check_len(checked_size_product(m_, ksub_, "m * ksub"), table.size());
    for (size_t j = 0; j < m_; ++j) compute_inner_product_row(query, j, table.subspan(j * ksub_, ksub_));
}

// Returns true only when the row was filled with zeros from a zero query chunk, which tells a
// caller the row is all zero without reading it. Every computed row returns false.
bool ProductQuantizer::compute_inner_product_row(std::span<const float> query, size_t j, std::span<float> row) const {
    check_index(j, m_);
    check_len(d_, query.size());
    check_len(ksub_, row.size());
    const size_t lo = chunk_offsets_[j];
    const size_t w = chunk_offsets_[j + 1] - lo;
    const std::span<const float> q = query.subspan(lo, w);
    const std::span<float> out = row.first(ksub_);
    if (centroids_finite_ && std::all_of(q.begin(), q.end(), [](float v) { return v == 0.0f; })) {
        // A zero chunk: every product with a finite codeword is +-0 and
        // every sum of them, from +0, is +0, whichever order it takes.
        std::fill(out.begin(), out.end(), 0.0f);
        return true;
    }
    // With the AVX2 kernels and chunks of at least four values, the
    // dimension-major copy gives the matrix product's bits from plain loads
    // of eight codewords (a third of the time of the row-major product at
    // eight values per chunk).
    if (kernels::cpu::avx2_enabled() && ksub_ >= 8 && w >= 4) {
        const TransposedCodebook& t = transposed_codebook();
        // The case of 8 values and 256 codewords has its own kernel; other widths of four or more
        // use the column-form product over the transposed slot.
        if (w == 8 && ksub_ == 256) {
            // The same sums with the query's eight values read once per row.
            kernels::ivfpq_scan::codeword_dots8(q.data(), t.values.data() + j * t.stride, out.data());
            return false;
        }
        kernels::distance::fvec_ip_batch_cols(q, std::span<const float>(t.values).subspan(j * t.stride, w * ksub_), w,
                                              ksub_, out);
        return false;
    }
    kernels::distance::fvec_ip_batch(q, std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w), w, ksub_,
                                     out);
    return false;
}

// The L2 row matches fill_distance_table's, but under AVX2 it uses the transposed copy for any
// chunk at least four wide, not only in four-wide plans. Inner-product rows are the negated dot
// products.
void ProductQuantizer::compute_distance_row(std::span<const float> query, uint32_t metric, size_t j,
                                            std::span<float> row) const {
    check_index(j, m_);
    check_len(d_, query.size());
    check_len(ksub_, row.size());
    const std::span<float> out = row.first(ksub_);
    if (metric == kMetricInnerProduct) {
        compute_inner_product_row(query, j, out);
        for (float& v : out) v = -v;
        return;
    }
    const size_t lo = chunk_offsets_[j];
    const size_t w = chunk_offsets_[j + 1] - lo;
    const std::span<const float> q = query.subspan(lo, w);
    check_len((j + 1) * ksub_, centroid_norms_.size());
    const std::span<const float> norms = std::span<const float>(centroid_norms_).subspan(j * ksub_, ksub_);
    if (centroids_finite_ && std::all_of(q.begin(), q.end(), [](float v) { return v == 0.0f; })) {
        // The zero chunk of fill_distance_table: the codeword norms.
        std::copy(norms.begin(), norms.end(), out.begin());
        return;
    }
    if (kernels::cpu::avx2_enabled() && ksub_ >= 8 && w >= 4) {
        const TransposedCodebook& t = transposed_codebook();
        kernels::distance::fvec_expanded_l2_batch_cols(
            q, std::span<const float>(t.values).subspan(j * t.stride, w * ksub_), norms, w, ksub_, out);
    } else {
        kernels::distance::fvec_expanded_l2_batch(q, std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w),
                                                  norms, w, ksub_, out);
    }
    settle_lost_table_row(q, j, out);
}

// Writes raw squared distances from chunk j of a full row to its ksub codewords into the first
// ksub entries of out. encode_with_distances uses it when ksub is below 8.
void ProductQuantizer::compute_sub_l2_distances(std::span<const float> row, size_t j, std::span<float> out) const {
    check_index(j, m_);
    const size_t lo = chunk_offsets_[j];
    const size_t w = chunk_offsets_[j + 1] - lo;
    check_len(lo + w, row.size());
    check_len(ksub_, out.size());
    const std::span<const float> x = row.subspan(lo, w);
    check_len(lo * ksub_ + ksub_ * w, centroids_.size());
    const std::span<const float> block = std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w);
    const std::span<float> scores = out.first(ksub_);
    if (w < 4 || ksub_ < 8) {
        // Direct squared differences (the batch takes this form for narrow chunks).
        kernels::distance::fvec_l2sqr_batch(x, block, w, ksub_, scores);
        return;
    }
    check_len((j + 1) * ksub_, centroid_norms_.size());
    kernels::distance::fvec_expanded_l2_batch(
        x, block, std::span<const float>(centroid_norms_).subspan(j * ksub_, ksub_), w, ksub_, scores);
}

// Adds chunk j's table entry for its code value. For ksub = 256, m = 2 and codes 3 and 7, the
// distance is table[3] + table[256 + 7]. The AVX2 kernel covers 8-bit codes with more than seven
// chunks; everything else uses this loop, which sums in chunk order.
float ProductQuantizer::table_distance(std::span<const float> table, std::span<const uint8_t> code) const {
    if (nbits_ == 8 && ksub_ == 256 && m_ > 7 && kernels::cpu::avx2_enabled()) {
        return kernels::distance::pq_distance_avx2(table, code, m_);
    }
    check_len(code_size(), code.size());
    float sum = 0.0f;
    for (size_t j = 0; j < m_; ++j) {
        const size_t at = j * ksub_ + code_value(code, j);
        check_index(at, table.size());
        sum += table[at];
    }
    return sum;
}

// ---- rows far from the origin ----------------------------------------------------

const ProductQuantizer::LostCosts& ProductQuantizer::lost_costs() const {
    // Built once on first use from the codebook and its norms, and dropped by try_set_centroids.
    // largest_norm starts at 0 and uses fmax, which ignores a NaN norm.
    return lost_.get_or_init([this] {
        LostCosts lost;
        lost.chunks.reserve(m_);
        lost.largest_norm.assign(m_, 0.0f);
        for (size_t j = 0; j < m_; ++j) {
            const size_t lo = chunk_offsets_[j];
            const size_t w = chunk_offsets_[j + 1] - lo;
            lost.chunks.emplace_back(std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w), ksub_, w);
            for (size_t c = 0; c < ksub_; ++c) {
                lost.largest_norm[j] = std::fmax(lost.largest_norm[j], centroid_norms_[j * ksub_ + c]);
            }
        }
        return lost;
    });
}

// Keeps the expanded-score choice unless the chunk's LostCosts reports that it loses, judged from
// the row's norm plus the chosen codeword's norm. In that case the code comes from find_nearest
// over the chunk's codewords.
size_t ProductQuantizer::settle_lost_code(std::span<const float> x, float xn, size_t j, size_t chosen) const {
    check_index(j * ksub_ + chosen, centroid_norms_.size());
    if (!lost_costs().chunks[j].loses(chosen, xn + centroid_norms_[j * ksub_ + chosen])) return chosen;
    const size_t lo = chunk_offsets_[j];
    const size_t w = chunk_offsets_[j + 1] - lo;
    return cluster::kmeans::find_nearest(x, std::span<const float>(centroids_).subspan(lo * ksub_, ksub_ * w), ksub_,
                                         w);
}

// The may_lose test with the largest codeword norm needs no look at the row. Only if it passes is
// the row's argmin tested with its own norm, and when that loses too, the whole row is replaced by
// direct squared distances.
void ProductQuantizer::settle_lost_table_row(std::span<const float> q, size_t j, std::span<float> row) const {
    const LostCosts& lost = lost_costs();
    const float qn = kernels::distance::fvec_norm_l2sqr(q);
    // Most query chunks stop here, without a look at the row.
    if (!lost.chunks[j].may_lose(qn + lost.largest_norm[j])) return;
    const size_t nearest = kernels::pq::nearest_codeword(row.first(ksub_));
    if (!lost.chunks[j].loses(nearest, qn + centroid_norms_[j * ksub_ + nearest])) return;
    const size_t lo = chunk_offsets_[j];
    const size_t w = chunk_offsets_[j + 1] - lo;
    const float* block = centroids_.data() + lo * ksub_;
    for (size_t c = 0; c < ksub_; ++c) row[c] = kernels::distance::fvec_l2sqr(q, {block + c * w, w});
}

// ---- zero rows under cosine ------------------------------------------------------

std::vector<uint8_t> zero_row_codewords(const ProductQuantizer& pq) {
    // Flags, per chunk, every codeword of least norm, ties included. The result is empty when the
    // codewords are not finite, the layout is invalid, or the sum of least norms exceeds
    // kZeroRowRootNorm squared. The sum is kept in double, and the negated test also rejects a NaN
    // sum.
    if (!pq.centroids_finite() || !pq.has_valid_layout()) return {};
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const std::vector<float> norms = pq.compute_centroid_norms();
    check_len(checked_size_product(m, ksub, "m * ksub"), norms.size());
    std::vector<uint8_t> flags(m * ksub, 0);
    double least_sum = 0.0;
    for (size_t j = 0; j < m; ++j) {
        const std::span<const float> chunk = std::span<const float>(norms).subspan(j * ksub, ksub);
        const float least = *std::min_element(chunk.begin(), chunk.end());
        least_sum += least;
        for (size_t c = 0; c < ksub; ++c) flags[j * ksub + c] = chunk[c] == least ? 1 : 0;
    }
    if (!(least_sum <= kZeroRowRootNorm * kZeroRowRootNorm)) return {};
    return flags;
}

// Returns a bitset over the n rows with a bit set for each row whose every chunk code is a flagged
// codeword. Each row stops at its first unflagged chunk. The bit words are allocated only at the
// first marked row, so an empty result means either no row is marked or there are no flags.
std::vector<uint64_t> zero_row_marks(const ProductQuantizer& pq, std::span<const uint8_t> codes, size_t n) {
    const std::vector<uint8_t> flags = zero_row_codewords(pq);
    if (flags.empty()) return {};
    const size_t cs = pq.code_size();
    check_len(checked_size_product(n, cs, "PQ code bytes"), codes.size());
    const size_t m = pq.m();
    const size_t ksub = pq.ksub();
    const bool four = pq.nbits() == 4;
    std::vector<uint64_t> marks;
    for (size_t r = 0; r < n; ++r) {
        const uint8_t* code = codes.data() + r * cs;
        bool zero = true;
        // A unit row leaves the zero vector's code at its first chunk that
        // holds one of its values: about one chunk per row.
        for (size_t j = 0; j < m && zero; ++j) {
            // Uses the same nibble order as code_value: even chunks in the low nibble, odd chunks
            // in the high one.
            const size_t value = four ? (j % 2 == 0 ? code[j / 2] & 0x0F : code[j / 2] >> 4) : code[j];
            zero = flags[j * ksub + value] != 0;
        }
        if (!zero) continue;
        if (marks.empty()) marks.assign(bit_words(n), 0);
        set_bit(marks, r);
    }
    return marks;
}

}  // namespace tavren::quant::pq
