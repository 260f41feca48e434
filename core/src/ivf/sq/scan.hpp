// Distances of one query to runs of IVF-SQ rows straight from their 8-bit
// residual codes, in the 32-row dimension-major blocks of the file (inside a
// block of r rows, code j of row i is byte j * r + i), and the row scan that
// offers them to a result heap.
//
// The code c of dimension j of a row of a list with centroid cen and bounds
// [min, max] stands for (cen[j] + min[j]) + c * s[j], s[j] = (max[j] - min[j])
// * kInv255 (a product, not a division). The kernels fold centroid, minimum
// and step into d offsets A and d scales s once per call, then:
//   l2      sum over j ascending of (A[j] - s[j] * c)^2, A[j] = (q[j] - cen[j]) - min[j]
//   ip      -(sum over j of q[j] * (c * s[j] + A[j])), A[j] = cen[j] + min[j]
//   cosine  1 - dot / (sqrt(norm) * |q|), norm over the decoded row; 1 when
//           that denominator is not above 0, or when sqrt(norm) is not above
//           the list's zero_row_root (a zero row)
// every operation single precision, in that order, without fused
// multiply-add. Squared L2 abandons a block early: after its first m
// dimensions (m = d / 2 above 65 dimensions, else min(d, 32)) a block whose
// partial sums are all >= the threshold keeps them as its outputs. Every
// metric has an AVX2 kernel (eight rows per vector, each row's operations in
// the portable order) and a portable twin; the two give the same bits and
// the same abandon decisions.
//
// Everything here is a pure function of its arguments except the scratch the
// caller hands in; any number of threads may scan at once with scratch of
// their own. Preconditions are assertions; nothing returns an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/row_id_filter.hpp"
#include "kernels/topk.hpp"
#include "quant/sq.hpp"

namespace tavren::ivf::sq {

// Rows per code block in files and in every search.
inline constexpr size_t kScanBlockRows = 32;

// Under cosine every stored row is normalised, or a zero row (which
// normalisation leaves at zero). A row within its list's bounds decodes
// within E = sqrt(sum over j of (s[j] / 2)^2) of itself (half a step s[j] in
// each dimension): a zero row to a root norm of at most E, a row of unit
// length to one of at least 1 - E. While E < 1/4, a root norm of 1/2 tells
// them apart, and a row at or below it reads as a zero row does, 1 (cos 0),
// not the cosine of the few steps it decodes to. Returns 1/2 then, else 0
// (nothing but a decoded zero reads 1). Only a row that the trained bounds
// cut short by more than a quarter of its length can fall below 1/2 too;
// its decoding carries no direction worth its cosine.
float zero_row_root(std::span<const float> s) noexcept;

// The working memory of one scanning thread, reused from call to call: after a
// call, query_terms holds the d offsets then the d scales, distances one value
// per scanned row. Its contents on entry are never read.
struct SqScanScratch {
    std::vector<float> query_terms;
    std::vector<float> distances;
};

// Dimensions summed before the early-abandon test of a block.
inline size_t l2_abandon_split(size_t d) noexcept { return d > 65 ? d / 2 : (d < 32 ? d : 32); }

// Squared L2 of n rows with offsets a and scales s (d each), blocks of
// block_rows rows (asserted >= 1, "assertion failed: step != 0"), writing
// out[0..n). The portable twin of blocked_sq_l2_avx2.
void blocked_sq_l2_scalar(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                          float threshold, size_t n, size_t d, size_t block_rows, std::span<float> out);
// The same for 32-row blocks with AVX2, the partial last block included (its
// rows get the same operations in the same order, so the same bits).
// REQUIRES kernels::cpu::avx2_enabled().
void blocked_sq_l2_avx2(std::span<const float> a, std::span<const float> s, std::span<const uint8_t> codes,
                        float threshold, size_t n, size_t d, std::span<float> out);

// The distances of `query` (d values, normalised for cosine by the caller) to
// the n rows of `codes` (n * d bytes, blocked) of a list with centroid
// `offset` and quantizer `quantizer`, into scratch.distances (resized to n).
// `threshold` matters only for l2 (metric 0). Every metric takes its AVX2
// kernel when block_rows is 32 and AVX2 is enabled.
void distances_to_blocked_codes_with_offset(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> query,
                                            std::span<const uint8_t> codes, size_t n, float threshold,
                                            std::span<const float> offset, uint32_t metric, size_t block_rows,
                                            SqScanScratch& scratch);

// Offers every row of a run (row_ids.size() rows, their blocked codes) to
// `heap`: the distances first, with the heap's threshold at entry, then each
// row in order that the filter (may be null) contains, when its distance is
// strictly below the heap's current threshold.
void scan_sq_rows(std::span<const float> query, std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                  std::span<const float> centroid, const quant::sq::ScalarQuantizer& quantizer, uint32_t metric,
                  const base::row_id_filter::RowIdFilter* filter, SqScanScratch& scratch,
                  kernels::topk::TopKHeap& heap);

// ---- The searches' scan ---------------------------------------------------------------
//
// A search offers a row to a heap only when its distance is strictly below the
// heap's threshold, and that threshold never rises. A row whose distance is
// certainly at or above it is therefore never offered, and its distance need
// not be computed. The searches scan with SqListQuery: with a list's aids
// (SqListAids, made once for a list the cache holds), it bounds each row's
// distance from below by integer products of the row's codes with an 8-bit
// copy of the query's terms, widened by a margin that covers the copy's
// error and every rounding of the exact kernel, and computes the exact
// distance (the kernels' operations, bit for bit) only for the rows the
// bound does not rule out (while a heap is not yet full, its 8-row groups
// one after the other; then the open rows, packed eight to a vector, those
// of the queries sharing a code load side by side). Without aids it
// computes whole 32-row blocks exactly, block by block with the live
// threshold (l2 abandoning a block as the kernel does). Either way a heap
// receives exactly the offers of scan_sq_rows.

// What the bound needs of a list, made once from its codes with its
// quantizer and centroid.
struct SqListAids {
    uint32_t metric = 0;
    std::vector<float> scale;          // per dimension: the kernel's s (the list's decoding step)
    std::vector<float> offset;         // per dimension (inner product, cosine): the kernel's a = c + min
    double code_range = 0.0;           // l2: 65025 * sum of s^2, the most sum (s code)^2 can be
    std::vector<uint8_t> center;       // per dimension: the code its spreads count from
    std::vector<uint32_t> spread;      // per row: sum over j of |code_j - center_j|
    std::vector<float> residual_norm;  // per row (l2): sum over j of (s_j (code_j - center_j))^2, rounded down
    // Per row (cosine): sqrt of the decoded row's squared norm, as the kernel
    // has it, or 0 for a row at or below zero_root (read as a zero row).
    std::vector<float> root_norm;
    float zero_root = 0.0f;  // cosine: zero_row_root(scale)
    // A dimension whose code is the same in every row adds the same product
    // to every row's sum, and nothing to c - center: the bound's products
    // need only the others. When some dimension is such (live_only; d at
    // most 65,536):
    // live holds the others ascending (live_count of them), padded to a
    // multiple of 4 with the last; live_center is center with 0 at the
    // constant dimensions; per 16 dimensions, live_pick is the byte shuffle
    // that moves the live ones' weights first and live_window how many.
    bool live_only = false;
    size_t live_count = 0;
    std::vector<uint16_t> live;
    std::vector<uint8_t> live_center;
    std::vector<uint8_t> live_pick;
    std::vector<uint8_t> live_window;

    size_t bytes() const noexcept;
};
SqListAids make_list_aids(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid,
                          std::span<const uint8_t> codes, size_t n, uint32_t metric);

// The norm the cosine kernel divides by (sqrt of the query's squared norm,
// as distances_to_blocked_codes_with_offset computes it); 0 for the others.
float scan_query_norm(std::span<const float> query, uint32_t metric);

// Queries of one list whose bound scans SqListQuery::collect_many runs
// side by side, block by block.
inline constexpr size_t kCollectShared = 16;

// A row of a run kept for a later offer: its position and its exact distance.
struct SqCandidate {
    uint32_t row;
    float distance;
};

// One query against one list, ready to scan runs of its rows. Reused from
// list to list (its buffers grow to the largest d once); used by one thread
// at a time.
class SqListQuery {
public:
    // `query` as searched (d values, normalised for cosine) with its
    // scan_query_norm; `aids` may be null (or made for another metric): the
    // scan then computes every block. `skip_constant`: the products skip the
    // list's constant dimensions (with AVX-VNNI). That costs a pass over the
    // copy and the aids' live dimensions from memory, which pays off when
    // several queries scan the list in turn, not for one query alone.
    void prepare(std::span<const float> query, float query_norm, std::span<const float> centroid,
                 const quant::sq::ScalarQuantizer& quantizer, uint32_t metric, const SqListAids* aids,
                 bool skip_constant = false);
    // Offers the rows of a run (row_ids.size() rows, their blocked codes;
    // with aids, the list's rows from its first) to `heap` exactly as
    // scan_sq_rows does.
    void scan(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
              const base::row_id_filter::RowIdFilter* filter, kernels::topk::TopKHeap& heap);
    // scan for several queries prepared for the same list (at most
    // kCollectShared), each into its heap: every heap receives exactly the
    // offers scan would make, while the queries whose bound is in use share
    // each block's code loads and the exact kernel's vectors.
    static void scan_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                          std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                          std::span<kernels::topk::TopKHeap* const> heaps);
    // The rows of a run that the filter (may be null) contains and whose
    // distance is strictly below `threshold`, in row order, appended to `out`
    // (which must have room for n more). Offered later to a heap whose
    // threshold is then at most `threshold`, they make the offers of
    // scan_sq_rows. Returns the number appended.
    size_t collect(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
                   const base::row_id_filter::RowIdFilter* filter, float threshold, SqCandidate* out);
    // collect for several queries prepared for the same list, each with its
    // threshold, output and count: a block's codes are loaded once for (up
    // to kCollectShared of) the queries whose bound is in use.
    static void collect_many(std::span<SqListQuery* const> scans, std::span<const int64_t> row_ids,
                             std::span<const uint8_t> codes, const base::row_id_filter::RowIdFilter* filter,
                             std::span<const float> thresholds, std::span<SqCandidate* const> outs,
                             std::span<size_t> counts);
    // Whether the integer bound is in use for this list.
    bool bounded() const noexcept { return bounded_; }
    // Whether the bound's products skip the list's constant dimensions.
    bool live_only() const noexcept { return live_; }

private:
    // `room()`: how many more rows may be offered before the threshold can
    // first fall below the ceiling (a heap's free places).
    template <class Threshold, class Room, class Emit>
    void run(std::span<const int64_t> row_ids, std::span<const uint8_t> codes,
             const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit);
    // step up to the bound: the whole block without aids or a bound, else
    // the groups a heap takes while its threshold bounds nothing. Returns
    // the row the bounded rest starts at (r when none is left), its
    // threshold in t. step keeps its own copy of this part, so that a lone
    // query's scan, the most common, does not go through this function.
    template <class Threshold, class Room, class Emit>
    size_t step_head(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
                     const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit,
                     float& t);
    // While t (read afresh after each offer) bounds nothing, scores from
    // group 0 the groups a filling heap takes, those whose offers cannot
    // fill it before the last of them is offered side by side (one group's
    // sums alone wait on each add), and offers them. Returns the first row
    // not scored (r when none is left), the threshold then in t.
    template <class Threshold, class Room, class Offer>
    [[gnu::always_inline]] size_t fill_groups(const uint8_t* block, size_t r, size_t first, float* dist,
                                              Threshold&& threshold, Room&& room, Offer&& offer, float& t) const;
    // Rows [first, first + r) of a run (a block at `block`), their integer
    // products given when the caller made them for several queries at once.
    template <class Threshold, class Room, class Emit>
    void step(std::span<const int64_t> row_ids, size_t first, size_t r, const uint8_t* block,
              const base::row_id_filter::RowIdFilter* filter, Threshold&& threshold, Room&& room, Emit&& emit,
              const int32_t* given_dots);
    void prepare_bound(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid);
    // prepare_bound's inner-product and cosine set-up in single precision;
    // false (nothing set) where its margins do not apply.
    bool prepare_bound_dot_f32(const uint8_t* center, int32_t limit, bool avx2);
    // prepare_bound's l2 set-up in single precision (the kernel's offsets
    // written either way); false (no bound set) where its margins do not apply.
    bool prepare_bound_l2_f32(const quant::sq::ScalarQuantizer& quantizer, std::span<const float> centroid,
                              const uint8_t* center, int32_t limit, bool avx2);
    // The integer products of a block's r rows with the query's copy.
    void dots(const uint8_t* block, size_t r, int32_t* out) const;
    // The same for `count` queries of lead's list at once (weights[t] their
    // product weights, out[t] theirs), a few queries per kernel call; AVX2
    // (and AVX-VNNI when `vnni`) in use, no query's copy wide without it.
    static void dots_together(const SqListQuery& lead, const int8_t* const* weights, size_t count, const uint8_t* block,
                              size_t r, bool vnni, int32_t* const* out);
    // The center codes the copy's center product is taken over: the
    // live ones' when the products skip the constant dimensions.
    const uint8_t* product_center() const noexcept;
    // After the copy is made: its live weights, packed, when the products
    // skip the constant dimensions.
    void pack_live();
    // The weights the products take (packed or whole).
    const int8_t* product_weights() const noexcept { return live_ ? packed_.data() : coarse_.data(); }
    // Lower bounds of the distances of the r rows from `row`, from their products.
    void bounds(const int32_t* dots, size_t r, size_t row, double* lower) const;
    // Exact distances of the `count` 8-row groups `groups` (group g: rows
    // [8g, 8g + 8)) of a block of r rows starting at list row `row`, into
    // out[8g ..] (out holds a block's 32 values).
    void exact_groups(const uint8_t* block, size_t r, const uint8_t* groups, size_t count, size_t row,
                      float* out) const;
    // The rows of [from, r) of a block (at list row `row`) whose lower bound,
    // from their products, is not at or above `threshold`; returns how many.
    size_t open_rows(const int32_t* dots, size_t r, size_t row, size_t from, float threshold, uint8_t* rows) const;
    // Exact distances of chosen rows of one block (at list row `row`) for
    // several queries prepared for the same list: query t's counts[t] rows
    // rows[t] into out[t] (room for 32). Their sums run side by side.
    static void exact_rows(std::span<SqListQuery* const> scans, const uint8_t* block, size_t r, size_t row,
                           const uint8_t* const* rows, const size_t* counts, float* const* out);
    // The metric's last step on the dot sums of chosen rows (in place).
    void finish_rows(const uint8_t* rows, size_t count, size_t row, float* out) const;
    // Exact distances of a whole block of r rows, l2 abandoning it against `threshold`.
    void exact_block(const uint8_t* block, size_t r, float threshold, float* out) const;

    std::vector<float> terms_;  // a (d), s (d) when the aids do not hold them
    const float* a_ = nullptr;  // the kernel's terms, in terms_ or the aids
    const float* s_ = nullptr;
    std::vector<int8_t> coarse_;      // the 8-bit query copy of the bound
    std::vector<int8_t> packed_;      // its weights of the live dimensions (live_)
    std::vector<double> weights_;     // its real weights
    std::vector<float> weights_f32_;  // the single-precision set-up's weights
    const float* q_ = nullptr;
    size_t d_ = 0;
    uint32_t metric_ = 0;
    float query_norm_ = 0.0f;
    float zero_root_ = 0.0f;  // cosine: the list's zero_row_root
    const SqListAids* aids_ = nullptr;
    bool bounded_ = false;
    bool wide_ = false;  // the copy's weights may pass 64: only AVX-VNNI or the portable products take them
    bool live_ = false;  // the products (AVX-VNNI) skip the list's constant dimensions
    bool skip_constant_ = false;
    // lower = c0 - c_dot * dot - c_spread * spread + c_res * residual_norm
    // (l2, inner product); for cosine the upper bound of the dot sum is
    // c0 + c_dot * dot + c_spread * spread.
    double c0_ = 0.0, c_dot_ = 0.0, c_spread_ = 0.0, c_res_ = 0.0;
};

}  // namespace tavren::ivf::sq
