// SqListQuery's work on one 32-row block: the integer products, the lower
// bounds and the rows they leave open, and the exact distances of whole
// blocks, 8-row groups or chosen rows; called block by block by the runs.

#include "ivf/sq/scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "ivf/sq/scan_internal.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"
#include "kernels/sq_kernels_avx2.hpp"

namespace tavren::ivf::sq {

namespace {

// Queries whose integer products one kernel call takes for a block.
constexpr size_t kGroupQueries = 4;

// Portable twins of the group, norm and integer kernels of sq_kernels_avx2.
void l2_rows8_scalar(const float* a, const float* s, const uint8_t* block, size_t r, size_t first, size_t d,
                     float* out) noexcept {
    // Each of the up to 8 rows from offset first in the block gets its squared distance. With a
    // from list_terms, a[j] - s[j] * code equals q[j] minus the row's rebuilt value c[j] + min[j]
    // + s[j] * code. The block keeps dimension j's r codes together, so row t of the group is at
    // block[j * r + first + t].
    const size_t rows = std::min(kGroupRows, r - first);
    for (size_t t = 0; t < rows; ++t) {
        float sum = 0.0f;
        for (size_t j = 0; j < d; ++j) {
            const float diff = a[j] - s[j] * static_cast<float>(block[j * r + first + t]);
            sum += diff * diff;
        }
        out[t] = sum;
    }
}

// Gives the raw dot q · v, where v = code * s + a with a = c + min is the rebuilt row.
// exact_groups later turns it into a distance: it is negated for inner product, or made 1 - dot /
// den for cosine.
void dot_rows8_scalar(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t first,
                      size_t d, float* out) noexcept {
    const size_t rows = std::min(kGroupRows, r - first);
    for (size_t t = 0; t < rows; ++t) {
        float acc = 0.0f;
        for (size_t j = 0; j < d; ++j) {
            const float v = static_cast<float>(block[j * r + first + t]) * s[j] + a[j];
            acc = acc + q[j] * v;
        }
        out[t] = acc;
    }
}

// Portable twins of the packed kernels: one row of a block at a time.
float l2_row_scalar(const float* a, const float* s, const uint8_t* block, size_t r, size_t i, size_t d) noexcept {
    // The same sums as the group twins, but for the single row i, so exact_rows can score any
    // chosen rows one by one.
    float sum = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        const float diff = a[j] - s[j] * static_cast<float>(block[j * r + i]);
        sum += diff * diff;
    }
    return sum;
}

float dot_row_scalar(const float* q, const float* a, const float* s, const uint8_t* block, size_t r, size_t i,
                     size_t d) noexcept {
    float acc = 0.0f;
    for (size_t j = 0; j < d; ++j) {
        const float v = static_cast<float>(block[j * r + i]) * s[j] + a[j];
        acc = acc + q[j] * v;
    }
    return acc;
}

// Adds up, for each of the block's r rows, the quantized query weights qq[j] times the row's byte
// codes. The work goes one dimension at a time, reading each column of r codes in order, so out
// must be zeroed first.
void code_dots_scalar(const int8_t* qq, const uint8_t* block, size_t r, size_t d, int32_t* out) noexcept {
    for (size_t i = 0; i < r; ++i) out[i] = 0;
    for (size_t j = 0; j < d; ++j) {
        const int32_t w = qq[j];
        const uint8_t* codes = block + j * r;
        for (size_t i = 0; i < r; ++i) out[i] += w * static_cast<int32_t>(codes[i]);
    }
}

// std::nextafter(x, +infinity), without the library call: the rows' bounds
// round each upper dot sum up this way.
inline float next_up(float x) noexcept {
    // NaN and +infinity stay as they are. Both +0 and -0 go to the smallest denormal.
    if (x != x || x == std::numeric_limits<float>::infinity()) return x;
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    // For finite floats, the bit pattern orders magnitude. Adding 1 to a positive value's bits
    // steps it up, for example 1.0f goes to 1 + 2^-23. Taking 1 from a negative value's bits moves
    // it toward zero, so it also rises.
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    return std::bit_cast<float>(x > 0.0f ? bits + 1 : bits - 1);
}

}  // namespace

// Takes the queries in groups of up to four per kernel call. For example, ten queries run as 4, 4
// and 2. The lead query's live_ flag and the vnni argument choose the kernel for every group.
void SqListQuery::dots_together(const SqListQuery& lead, const int8_t* const* weights, size_t count,
                                const uint8_t* block, size_t r, bool vnni, int32_t* const* out) {
    const size_t d = lead.d_;
    for (size_t g = 0; g < count; g += kGroupQueries) {
        const size_t some = std::min(kGroupQueries, count - g);
        if (lead.live_) {
            kernels::sq::code_dots_live_vnni(weights + g, some, block, r, d, lead.aids_->live.data(),
                                             lead.aids_->live.size(), out + g);
        } else if (vnni) {
            kernels::sq::code_dots_multi_vnni(weights + g, some, block, r, d, out + g);
        } else {
            kernels::sq::code_dots_multi_avx2(weights + g, some, block, r, d, out + g);
        }
    }
}

// Chooses a kernel in order: the live-dimension VNNI kernel with packed_ weights first, then
// multi-query VNNI with one query, then AVX2 when wide_ is clear, then the portable loop. All but
// the first use coarse_ weights.
void SqListQuery::dots(const uint8_t* block, size_t r, int32_t* out) const {
    if (live_) {
        const int8_t* qq = packed_.data();
        kernels::sq::code_dots_live_vnni(&qq, 1, block, r, d_, aids_->live.data(), aids_->live.size(), &out);
    } else if (kernels::cpu::avx_vnni_enabled()) {
        const int8_t* qq = coarse_.data();
        kernels::sq::code_dots_multi_vnni(&qq, 1, block, r, d_, &out);
    } else if (kernels::cpu::avx2_enabled() && !wide_) {
        kernels::sq::code_dots_avx2(coarse_.data(), block, r, d_, out);
    } else {
        code_dots_scalar(coarse_.data(), block, r, d_, out);
    }
}

// Writes one lower bound per block row, built from the integer dot and the row's spread. Under L2
// the row's residual norm also counts, and row is the block's first row in the list.
void SqListQuery::bounds(const int32_t* dots, size_t r, size_t row, double* lower) const {
    const uint32_t* spread = aids_->spread.data() + row;
    if (metric_ == kMetricL2) {
        const float* res = aids_->residual_norm.data() + row;
        for (size_t i = 0; i < r; ++i) {
            lower[i] = c0_ - c_dot_ * dots[i] - c_spread_ * spread[i] + c_res_ * res[i];
        }
    } else if (metric_ == kMetricInnerProduct) {
        for (size_t i = 0; i < r; ++i) lower[i] = c0_ - c_dot_ * dots[i] - c_spread_ * spread[i];
    } else {
        // The distance 1 - dot / den falls as dot rises: the f32 operations
        // of the kernel on an upper bound of dot (rounded up to f32) give a
        // lower bound of its distance.
        const float* root = aids_->root_norm.data() + row;
        for (size_t i = 0; i < r; ++i) {
            // The double upper bound is rounded to f32 and then moved up one step if it fell
            // below. The float therefore never understates the dot.
            const double upper = c0_ + c_dot_ * dots[i] + c_spread_ * spread[i];
            float up = static_cast<float>(upper);
            if (static_cast<double>(up) < upper) up = next_up(up);
            const float den = root[i] * query_norm_;
            // A zero denominator, as for the rows whose root norm the aids set to 0, gives the
            // distance 1.0. This matches what the exact paths return for such rows.
            lower[i] = den > 0.0f ? static_cast<double>(1.0f - up / den) : 1.0;
        }
    }
}

// groups holds the indices of 8-row groups, so group 3 covers rows 24 to 31. When r = 28, it
// covers only 4 rows. Results land in out at their row within the block.
void SqListQuery::exact_groups(const uint8_t* block, size_t r, const uint8_t* groups, size_t count, size_t row,
                               float* out) const {
    const float* a = a_;
    const float* s = s_;
    const bool avx2 = kernels::cpu::avx2_enabled();
    // Up to four groups go to each AVX2 call. The portable path does those same groups one at a
    // time.
    for (size_t at = 0; at < count; at += 4) {
        const size_t some = std::min<size_t>(4, count - at);
        if (metric_ == kMetricL2) {
            if (avx2) {
                kernels::sq::l2_groups_avx2(a, s, block, r, groups + at, some, d_, out);
            } else {
                for (size_t k = at; k < at + some; ++k) {
                    l2_rows8_scalar(a, s, block, r, kGroupRows * groups[k], d_, out + kGroupRows * groups[k]);
                }
            }
        } else if (avx2) {
            kernels::sq::dot_groups_avx2(q_, a, s, block, r, groups + at, some, d_, out);
        } else {
            for (size_t k = at; k < at + some; ++k) {
                dot_rows8_scalar(q_, a, s, block, r, kGroupRows * groups[k], d_, out + kGroupRows * groups[k]);
            }
        }
    }
    // L2 sums are already distances. The dot sums still need the metric's conversion, and only for
    // the rows of the groups given.
    if (metric_ == kMetricL2) return;
    for (size_t k = 0; k < count; ++k) {
        const size_t first = kGroupRows * groups[k];
        const size_t rows = std::min(kGroupRows, r - first);
        float* o = out + first;
        if (metric_ == kMetricInnerProduct) {
            for (size_t t = 0; t < rows; ++t) o[t] = -o[t];
            continue;
        }
        const float* root = aids_->root_norm.data() + row + first;
        for (size_t t = 0; t < rows; ++t) {
            const float den = root[t] * query_norm_;
            o[t] = den > 0.0f ? 1.0f - o[t] / den : 1.0f;
        }
    }
}

// Lists the rows at or after from whose bound does not reach threshold, in ascending order, and
// returns how many there are. A NaN bound fails the test, so its row stays open.
size_t SqListQuery::open_rows(const int32_t* dots, size_t r, size_t row, size_t from, float threshold,
                              uint8_t* rows) const {
    if (kernels::cpu::avx2_enabled()) {
        const double c[4] = {c0_, c_dot_, c_spread_, c_res_};
        const float* extra = metric_ == kMetricL2       ? aids_->residual_norm.data() + row
                             : metric_ == kMetricCosine ? aids_->root_norm.data() + row
                                                        : nullptr;
        // The kernel's kind code is 0 for L2, 1 for inner product and 2 for cosine. Its extra
        // column is the residual norms, the root norms, or none.
        const uint32_t kind = metric_ == kMetricL2 ? 0 : (metric_ == kMetricInnerProduct ? 1 : 2);
        uint32_t mask = kernels::sq::bound_open_mask_avx2(kind, c, dots, aids_->spread.data() + row, extra, query_norm_,
                                                          r, threshold);
        // Clears the bits below from. For example, from = 5 keeps only the bits for rows 5 and up.
        mask &= ~((uint32_t{1} << from) - 1);  // from < r <= 32
        size_t count = 0;
        // Each pass takes the lowest set bit as a row index, then clears that bit.
        for (; mask != 0; mask &= mask - 1) rows[count++] = static_cast<uint8_t>(std::countr_zero(mask));
        return count;
    }
    // r must not exceed kScanBlockRows, because the whole block's bounds fill this array.
    double lower[kScanBlockRows];
    bounds(dots, r, row, lower);
    size_t count = 0;
    for (size_t i = from; i < r; ++i) {
        if (!(lower[i] >= static_cast<double>(threshold))) rows[count++] = static_cast<uint8_t>(i);
    }
    return count;
}

// out[i] holds the raw value for rows[i], not for block row i. So the cosine root is looked up
// through rows[i].
void SqListQuery::finish_rows(const uint8_t* rows, size_t count, size_t row, float* out) const {
    if (metric_ == kMetricL2) return;
    if (metric_ == kMetricInnerProduct) {
        for (size_t i = 0; i < count; ++i) out[i] = -out[i];
        return;
    }
    const float* root = aids_->root_norm.data() + row;
    for (size_t i = 0; i < count; ++i) {
        const float den = root[rows[i]] * query_norm_;
        out[i] = den > 0.0f ? 1.0f - out[i] / den : 1.0f;
    }
}

// Scores each query's chosen rows, given as rows[t] with counts[t] entries, into out[t] in the
// same order. Then finish_rows converts every value.
void SqListQuery::exact_rows(std::span<SqListQuery* const> scans, const uint8_t* block, size_t r, size_t row,
                             const uint8_t* const* rows, const size_t* counts, float* const* out) {
    const size_t nq = scans.size();
    const SqListQuery& lead = *scans[0];
    const size_t d = lead.d_;
    if (!kernels::cpu::avx2_enabled()) {
        for (size_t t = 0; t < nq; ++t) {
            const SqListQuery& q = *scans[t];
            for (size_t i = 0; i < counts[t]; ++i) {
                out[t][i] = q.metric_ == kMetricL2 ? l2_row_scalar(q.a_, q.s_, block, r, rows[t][i], d)
                                                   : dot_row_scalar(q.q_, q.a_, q.s_, block, r, rows[t][i], d);
            }
            q.finish_rows(rows[t], counts[t], row, out[t]);
        }
        return;
    }
    // Jobs of two halves of at most 4 rows each (of one query, or of two),
    // four jobs at a time.
    constexpr size_t kJobs = 4, kHalf = kGroupRows / 2;
    // A half is up to 4 row lanes of one query. Two halves make a job, and a flush scores up to 4
    // jobs, or 32 values.
    const float* vec[2 * kJobs];
    uint8_t lanes[kJobs * kGroupRows];
    float values[kJobs * kGroupRows];
    float* half_out[2 * kJobs];  // where each half's values go
    size_t half_count[2 * kJobs];
    size_t halves = 0;
    const auto flush = [&] {
        if (halves == 0) return;
        // An odd half out is paired with an empty half that reuses the previous vector. It has a
        // count of 0, so nothing is copied back. For example, counts {5, 2} give 3 halves and are
        // padded to 2 jobs.
        if (halves % 2 == 1) {
            vec[halves] = vec[halves - 1];
            std::memset(lanes + kHalf * halves, 0xFF, kHalf);
            half_out[halves] = nullptr;  // an empty half: nothing to copy out
            half_count[halves++] = 0;
        }
        const size_t jobs = halves / 2;
        if (lead.metric_ == kMetricL2) {
            // The kernel takes only the lead's s_, and for dots only the lead's a_. The per-half
            // vector carries each query's own a_ for L2, or its q_ otherwise.
            kernels::sq::l2_packed_avx2(vec, lead.s_, block, r, d, lanes, jobs, values);
        } else {
            kernels::sq::dot_packed_avx2(vec, lead.a_, lead.s_, block, r, d, lanes, jobs, values);
        }
        for (size_t h = 0; h < halves; ++h) {
            if (half_count[h] != 0) std::memcpy(half_out[h], values + kHalf * h, half_count[h] * sizeof(float));
        }
        halves = 0;
    };
    for (size_t t = 0; t < nq; ++t) {
        const SqListQuery& q = *scans[t];
        // Every query must match the lead in the terms the packed kernels share. For L2, each
        // query keeps its own a_, which holds its q.
        TD_ASSERT(
            q.d_ == d && q.metric_ == lead.metric_ && q.s_ == lead.s_ && (q.metric_ == kMetricL2 || q.a_ == lead.a_),
            "queries scored together share their list's terms");
        for (size_t at = 0; at < counts[t]; at += kHalf) {
            const size_t some = std::min(kHalf, counts[t] - at);
            vec[halves] = q.metric_ == kMetricL2 ? q.a_ : q.q_;
            uint8_t* lane = lanes + kHalf * halves;
            // Lanes not used are set to 0xFF. Their values are computed but never copied out.
            std::memset(lane, 0xFF, kHalf);
            std::memcpy(lane, rows[t] + at, some);
            half_out[halves] = out[t] + at;
            half_count[halves] = some;
            if (++halves == 2 * kJobs) flush();
        }
    }
    flush();
    // finish_rows runs only after the last flush, because the final partial batch is copied out
    // there.
    for (size_t t = 0; t < nq; ++t) scans[t]->finish_rows(rows[t], counts[t], row, out[t]);
}

// Scores every row of the block. For L2 the kernels also take threshold, and for cosine they take
// the query norm and zero_root_.
void SqListQuery::exact_block(const uint8_t* block, size_t r, float threshold, float* out) const {
    const float* a = a_;
    const float* s = s_;
    if (metric_ == kMetricL2) {
        if (kernels::cpu::avx2_enabled()) {
            kernels::sq::blocked_sq_l2_avx2_blocks(a, s, block, threshold, r, d_, l2_abandon_split(d_), out);
        } else {
            l2_block_scalar(a, s, block, threshold, r, d_, out);
        }
        return;
    }
    const bool cosine = metric_ == kMetricCosine;
    if (kernels::cpu::avx2_enabled()) {
        kernels::sq::blocked_sq_dot_avx2_blocks(q_, a, s, block, r, d_, cosine, query_norm_, zero_root_, out);
    } else {
        // The portable dot path needs scratch room for one norm per block row.
        float norm[kScanBlockRows];
        dot_block(q_, a, s, block, r, d_, query_norm_, cosine, zero_root_, norm, out);
    }
}

}  // namespace tavren::ivf::sq
