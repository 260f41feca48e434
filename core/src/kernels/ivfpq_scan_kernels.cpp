// The 8-bit and 4-bit table scans, the row mask of a full heap, the
// codeword dots and the prefetch hints, and the dispatch of every IVF-PQ
// scan kernel between its AVX2 form and its scalar twin (the forms of the
// terms and split groups live in ivfpq_scan_kernels_terms.cpp and
// ivfpq_scan_kernels_split.cpp).
#include "kernels/ivfpq_scan_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.hpp"
#include "kernels/avx2_sum.hpp"
#include "kernels/cpu.hpp"
#include "kernels/distance.hpp"
#include "kernels/ivfpq_scan_kernels_forms.hpp"

namespace tavren::kernels::ivfpq_scan {

namespace {

// Rows scored together by the 8-bit scan: their partial sums stay in L1
// while the stripes of the sub-quantizers pass over them.
constexpr size_t kTile = 256;

// Rows are scored a tile of 256 at a time. Stripe 0 starts each row's sum with the coarse term,
// then stripes 1 .. m-1 are added in order, which is the same order scan8_row uses. For example,
// with rows = 300 the tiles are [0, 256) and [256, 300).
void scan8_all_scalar(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse,
                      float* out) noexcept {
    for (size_t t0 = 0; t0 < rows; t0 += kTile) {
        const size_t t1 = std::min(rows, t0 + kTile);
        for (size_t r = t0; r < t1; ++r) out[r] = table[codes[r]] + coarse;
        for (size_t j = 1; j < m; ++j) {
            // Sub-quantizer j's table row starts at j * 256, and its code stripe at j * rows.
            const float* tj = table + j * 256;
            const uint8_t* cj = codes + j * rows;
            for (size_t r = t0; r < t1; ++r) out[r] = out[r] + tj[cj[r]];
        }
    }
}

// Lines of a byte range handed out a few at a time: a scan asks for the
// next one's bytes while it works from the near caches, without a burst of
// requests that would wait on each other.
class AheadLines {
public:
    // The start is rounded down to a 64-byte line and the line count is rounded up. For example, p
    // at 100 with n = 200 gives begin 64, end 300 and (236 + 63) / 64 = 4 lines; with steps = 3,
    // per_step_ = (4 + 2) / 3 = 2. A null or empty range leaves every field 0, so step() and
    // rest() then do nothing.
    AheadLines(const void* p, size_t n, size_t steps) noexcept {
        if (p == nullptr || n == 0) return;
        const auto begin = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
        const auto end = reinterpret_cast<uintptr_t>(p) + n;
        next_ = reinterpret_cast<const char*>(begin);
        lines_ = (end - begin + 63) / 64;
        per_step_ = (lines_ + steps - 1) / std::max<size_t>(steps, 1);
    }
    // Issues at most per_step_ hints and moves past them; once lines_ reaches 0 each call issues
    // nothing.
    void step() noexcept {
        const size_t n = std::min(per_step_, lines_);
        for (size_t i = 0; i < n; ++i) _mm_prefetch(next_ + 64 * i, _MM_HINT_T1);
        next_ += 64 * n;
        lines_ -= n;
    }
    // Hints whatever lines the calls to step() left over, so every line of the range is asked for
    // even when fewer steps ran than were planned.
    void rest() noexcept {
        for (size_t i = 0; i < lines_; ++i) _mm_prefetch(next_ + 64 * i, _MM_HINT_T1);
        lines_ = 0;
    }

private:
    const char* next_ = nullptr;
    size_t lines_ = 0;
    size_t per_step_ = 0;
};

// Unlike the scalar twin, this form hands out the hints for `ahead` in shares as the 32-row blocks
// go, rather than all before the scan.
TD_AVX2 void scan8_all_avx2(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse, float* out,
                            const uint8_t* ahead, size_t ahead_bytes) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    // One step is planned per 32-row block plus one more, so the blocks leave at least one share
    // for rest().
    AheadLines lines(ahead, ahead_bytes, rows / 32 + 1);
    for (size_t t0 = 0; t0 < rows; t0 += kTile) {
        const size_t t1 = std::min(rows, t0 + kTile);
        // whole is the end of the tile's run of full 8-row groups. For example, t0 = 256 and t1 =
        // 300 give whole = 296: one 32-row block covers [256, 288), one 8-row group covers [288,
        // 296), and rows 296 .. 299 go one at a time.
        const size_t whole = t0 + (t1 - t0) / 8 * 8;
        // Four blocks of eight rows at a time: four independent lookups per
        // stripe keep the load ports busy.
        size_t r = t0;
        for (; r + 32 <= whole; r += 32) {
            lines.step();
            // Each lane's sum is (stripe 0 entry + coarse), then stripes 1 .. m-1 in order, so
            // every lane matches the scalar order.
            __m256 a0 = _mm256_add_ps(lookup8(table, codes + r), vc);
            __m256 a1 = _mm256_add_ps(lookup8(table, codes + r + 8), vc);
            __m256 a2 = _mm256_add_ps(lookup8(table, codes + r + 16), vc);
            __m256 a3 = _mm256_add_ps(lookup8(table, codes + r + 24), vc);
            for (size_t j = 1; j < m; ++j) {
                const float* tj = table + j * 256;
                const uint8_t* cj = codes + j * rows + r;
                a0 = _mm256_add_ps(a0, lookup8(tj, cj));
                a1 = _mm256_add_ps(a1, lookup8(tj, cj + 8));
                a2 = _mm256_add_ps(a2, lookup8(tj, cj + 16));
                a3 = _mm256_add_ps(a3, lookup8(tj, cj + 24));
            }
            _mm256_storeu_ps(out + r, a0);
            _mm256_storeu_ps(out + r + 8, a1);
            _mm256_storeu_ps(out + r + 16, a2);
            _mm256_storeu_ps(out + r + 24, a3);
        }
        // These are the full 8-row groups that a 32-row block did not take; they get no prefetch
        // step.
        for (; r < whole; r += 8) {
            __m256 a = _mm256_add_ps(lookup8(table, codes + r), vc);
            for (size_t j = 1; j < m; ++j) a = _mm256_add_ps(a, lookup8(table + j * 256, codes + j * rows + r));
            _mm256_storeu_ps(out + r, a);
        }
        // Rows past the last full group of eight use scan8_row, with the same additions.
        for (; r < t1; ++r) out[r] = scan8_row(table, codes, rows, r, m, coarse);
    }
    // Hints any lines of `ahead` that the steps did not reach.
    lines.rest();
}

// Each code byte k has 32 lut bytes: its low nibble indexes the first 16 and its high nibble the
// second 16. The sum is integer, so the order of the additions cannot change it, and a 32-bit sum
// cannot wrap for any code_bytes that fits a 16-bit lane in the vector form.
void scan4_fast_scalar(const uint8_t* lut, const uint8_t* codes, size_t rows, size_t first, size_t end,
                       size_t code_bytes, QuantizedTable q, float* out) noexcept {
    for (size_t r = first; r < end; ++r) {
        uint32_t s = 0;
        for (size_t k = 0; k < code_bytes; ++k) {
            const uint8_t b = codes[k * rows + r];
            s += static_cast<uint32_t>(lut[32 * k + 16 + (b >> 4)]) + lut[32 * k + (b & 0xF)];
        }
        out[r] = static_cast<float>(s) * q.step + q.base;
    }
}

// Handles 32 rows per pass, one byte per row from stripe k. The byte shuffle looks up only within
// each 128-bit half, so each 16-entry table is broadcast into both halves. The 16-bit sums rely on
// scan4_fast's guard code_bytes * 2 * 255 <= 65535.
TD_AVX2 void scan4_fast_avx2(const uint8_t* lut, const uint8_t* codes, size_t rows, size_t first, size_t end,
                             size_t code_bytes, QuantizedTable q, float* out) noexcept {
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const __m256 step = _mm256_set1_ps(q.step);
    const __m256 base = _mm256_set1_ps(q.base);
    size_t r = first;
    for (; r + 32 <= end; r += 32) {
        // Row i of the 32 sits in byte i; unpacking with zero widens bytes
        // 0-7 and 16-23 into `lo`, 8-15 and 24-31 into `hi`.
        __m256i acc_lo = zero;
        __m256i acc_hi = zero;
        for (size_t k = 0; k < code_bytes; ++k) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k * rows + r));
            const __m256i t_lo =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * k)));
            const __m256i t_hi =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * k + 16)));
            const __m256i v0 = _mm256_shuffle_epi8(t_lo, _mm256_and_si256(b, low));
            // The 16-bit shift pulls bits of the neighbouring byte into each byte's top half, and
            // the 0x0F mask drops them, leaving that byte's high nibble.
            const __m256i v1 = _mm256_shuffle_epi8(t_hi, _mm256_and_si256(_mm256_srli_epi16(b, 4), low));
            acc_lo = _mm256_add_epi16(acc_lo, _mm256_unpacklo_epi8(v0, zero));
            acc_hi = _mm256_add_epi16(acc_hi, _mm256_unpackhi_epi8(v0, zero));
            acc_lo = _mm256_add_epi16(acc_lo, _mm256_unpacklo_epi8(v1, zero));
            acc_hi = _mm256_add_epi16(acc_hi, _mm256_unpackhi_epi8(v1, zero));
        }
        // Rows 0-7 | 16-23 in acc_lo, 8-15 | 24-31 in acc_hi: put them back in order.
        const __m256i r0_15 = _mm256_permute2x128_si256(acc_lo, acc_hi, 0x20);
        // 0x20 joins the low halves of acc_lo and acc_hi (rows 0-7 and 8-15), and 0x31 joins their
        // high halves (rows 16-23 and 24-31).
        const __m256i r16_31 = _mm256_permute2x128_si256(acc_lo, acc_hi, 0x31);
        // Each sum is widened unsigned to 32 bits and converted to float, then multiplied and
        // added as two separate steps, the same arithmetic as float(s) * step + base in the scalar
        // twin.
        const __m256i s0 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(r0_15));
        const __m256i s1 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(r0_15, 1));
        const __m256i s2 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(r16_31));
        const __m256i s3 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(r16_31, 1));
        _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s0), step), base));
        _mm256_storeu_ps(out + r + 8, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s1), step), base));
        _mm256_storeu_ps(out + r + 16, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s2), step), base));
        _mm256_storeu_ps(out + r + 24, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s3), step), base));
    }
    // The fewer than 32 rows left go to the scalar twin, which gives the same values.
    scan4_fast_scalar(lut, codes, rows, r, end, code_bytes, q, out);
}

// -2 * b is exact, and the tail uses the same expression, so vector lanes and tail elements give
// the same bits.
TD_AVX2 void sub_twice_avx2(const float* a, const float* b, size_t n, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i,
                         _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(minus_two, _mm256_loadu_ps(b + i))));
    }
    for (; i < n; ++i) out[i] = a[i] + -2.0f * b[i];
}

// Pairs the products as (p0 + p4) + (p2 + p6) and (p1 + p5) + (p3 + p7). The final + 0.0f turns a
// -0 sum into +0 under round-to-nearest.
void codeword_dots8_scalar(const float* q, const float* yt, float* out) noexcept {
    for (size_t c = 0; c < 256; ++c) {
        float p[8];
        for (size_t t = 0; t < 8; ++t) p[t] = q[t] * yt[t * 256 + c];
        const float a = (p[0] + p[4]) + (p[2] + p[6]);
        const float b = (p[1] + p[5]) + (p[3] + p[7]);
        out[c] = (a + b) + 0.0f;
    }
}

TD_AVX2 inline __m256 product8(__m256 qt, const float* yt) noexcept { return _mm256_mul_ps(qt, _mm256_loadu_ps(yt)); }

// Eight codewords per step, with the eight query values broadcast once before the loop. The
// pairing matches the scalar twin lane for lane.
TD_AVX2 void codeword_dots8_avx2(const float* q, const float* yt, float* out) noexcept {
    __m256 qt[8];
    for (size_t t = 0; t < 8; ++t) qt[t] = _mm256_set1_ps(q[t]);
    const __m256 zero = _mm256_setzero_ps();
    for (size_t c = 0; c < 256; c += 8) {
        const float* y = yt + c;
        // y + t * 256 is dimension t of the same eight codewords.
        const __m256 a = _mm256_add_ps(_mm256_add_ps(product8(qt[0], y), product8(qt[4], y + 4 * 256)),
                                       _mm256_add_ps(product8(qt[2], y + 2 * 256), product8(qt[6], y + 6 * 256)));
        const __m256 b = _mm256_add_ps(_mm256_add_ps(product8(qt[1], y + 256), product8(qt[5], y + 5 * 256)),
                                       _mm256_add_ps(product8(qt[3], y + 3 * 256), product8(qt[7], y + 7 * 256)));
        _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_add_ps(a, b), zero));
    }
}

}  // namespace

// Chooses between the two forms on the runtime AVX2 switch; both give the same bits.
void codeword_dots8(const float* q, const float* yt, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        codeword_dots8_avx2(q, yt, out);
    } else {
        codeword_dots8_scalar(q, yt, out);
    }
}

// The scalar twin is given the whole range [0, n).
void combine_rows_f64(const double* stable, const double* eph, double r, size_t n, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        combine_rows_f64_avx2(stable, eph, r, n, out);
    } else {
        combine_rows_f64_scalar(stable, eph, r, 0, n, out);
    }
}

// Dispatch here is on fma_enabled, not avx2_enabled. The same AVX2 body serves stable_row_f64, and
// here it is given null norms.
void dot_rows_f64(const float* x, const float* yt, size_t w, size_t ksub, double* out) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_avx2(x, yt, w, ksub, nullptr, out);
    } else {
        dot_rows_f64_scalar(x, yt, w, 0, ksub, out);
    }
}

// The FMA path folds the norms in inside dot_rows_f64_avx2. The scalar path first computes the
// dots, then forms (s + s) + norm.
void stable_row_f64(const float* x, const float* yt, size_t w, size_t ksub, const double* norms, double* out) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_avx2(x, yt, w, ksub, norms, out);
        return;
    }
    dot_rows_f64_scalar(x, yt, w, 0, ksub, out);
    for (size_t c = 0; c < ksub; ++c) out[c] = (out[c] + out[c]) + norms[c];
}

// w == 8 takes the book8 form, a multiple of 4 up to 64 takes the book form, and any other width
// takes the yt form. For example, w = 12 goes to stable_terms_book_avx2, while w = 6 or w = 68
// goes to stable_terms_avx2.
void stable_terms_f64(const float* x, const float* yt, const float* book, size_t w, const double* norms,
                      const uint8_t* codes, size_t rows, double* g) noexcept {
    if (cpu::fma_enabled() && w == 8) {
        stable_terms_book8_avx2(x, book, norms, codes, rows, g);
    } else if (cpu::fma_enabled() && w % 4 == 0 && w <= 64) {
        stable_terms_book_avx2(x, book, w, norms, codes, rows, g);
    } else if (cpu::fma_enabled()) {
        stable_terms_avx2(x, yt, w, norms, codes, rows, g);
    } else {
        stable_terms_scalar(x, yt, w, norms, codes, rows, g);
    }
}

// The AVX2 form is used only when w is a multiple of 4; any other width falls to the scalar twin
// even with AVX2.
void split_residuals(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept {
    if (cpu::avx2_enabled() && w % 4 == 0) {
        split_residuals_avx2(q, c, w, count, r_sq);
    } else {
        split_residuals_scalar(q, c, w, count, r_sq);
    }
}

// Without FMA, the scalar twin runs once per vector over the same codewords.
void dot_rows_f64_x4(const float* const x[4], const float* yt, size_t w, size_t ksub, double* const out[4]) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_x4_avx2(x, yt, w, ksub, out);
    } else {
        for (size_t k = 0; k < 4; ++k) dot_rows_f64_scalar(x[k], yt, w, 0, ksub, out[k]);
    }
}

// Issues one hint every 64 bytes starting at p; n == 0 issues none.
void prefetch_bytes(const void* p, size_t n) noexcept {
    const char* b = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) _mm_prefetch(b + i, _MM_HINT_T1);
}

void prefetch_bytes_near(const void* p, size_t n) noexcept {
    const char* b = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) _mm_prefetch(b + i, _MM_HINT_T0);
}

// 256 floats are 1024 bytes, so 16 hints spaced 16 floats (64 bytes) apart.
void prefetch_row(const float* row) noexcept {
    for (size_t i = 0; i < 256; i += 16) _mm_prefetch(reinterpret_cast<const char*>(row + i), _MM_HINT_T0);
}

namespace {

// Only bits first .. count-1 are set. A NaN sum compares false, so its bit stays clear.
uint64_t rows_below_scalar(const float* dist, size_t first, size_t count, float add, float bound) noexcept {
    uint64_t bits = 0;
    for (size_t r = first; r < count; ++r) bits |= uint64_t{dist[r] + add < bound} << r;
    return bits;
}

// Each compare covers eight rows, and its 8-bit lane mask is shifted to bit r. _CMP_LT_OQ is false
// on NaN, as the scalar `<` is. The leftover rows go to the scalar form, starting at r.
TD_AVX2 uint64_t rows_below_avx2(const float* dist, size_t count, float add, float bound) noexcept {
    const __m256 va = _mm256_set1_ps(add);
    const __m256 vb = _mm256_set1_ps(bound);
    uint64_t bits = 0;
    size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(dist + r), va);
        bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, vb, _CMP_LT_OQ)))) << r;
    }
    return bits | rows_below_scalar(dist, r, count, add, bound);
}

}  // namespace

// Both forms compute the same mask.
uint64_t rows_below(const float* dist, size_t count, float add, float bound) noexcept {
    if (cpu::avx2_enabled()) return rows_below_avx2(dist, count, add, bound);
    return rows_below_scalar(dist, 0, count, add, bound);
}

// The twins compute the same entries.
void table_row(const float* terms_row, const float* ip_row, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        terms_row_avx2(terms_row, ip_row, out);
    } else {
        terms_row_scalar(terms_row, ip_row, out);
    }
}

// The twins give the same sums.
void add_table_row(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_row_avx2(t, codes, rows, first, coarse, out);
    } else {
        add_row_scalar(t, codes, rows, first, coarse, out);
    }
}

void gather_terms_row(const float* terms_row, const uint8_t* codes, size_t rows, float* g) noexcept {
    if (cpu::avx2_enabled()) {
        gather_terms_avx2(terms_row, codes, rows, g);
    } else {
        gather_terms_scalar(terms_row, codes, rows, g);
    }
}

void compute_terms_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                       const uint8_t* codes, size_t rows, float* g) noexcept {
    if (cpu::avx2_enabled()) {
        compute_terms_avx2(centroid_j, yt_j, dsub, norms_row, codes, rows, g);
    } else {
        compute_terms_scalar(centroid_j, yt_j, dsub, norms_row, codes, rows, g);
    }
}

// The fallback takes the dot from +0 over t in ascending order; 2 * dot is exact, then the norm is
// added. This is the arithmetic compute_terms_row uses per selected code.
void compute_terms_full_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                            float* out) noexcept {
    if (cpu::avx2_enabled()) {
        compute_full_row_avx2(centroid_j, yt_j, dsub, norms_row, out);
        return;
    }
    for (size_t c = 0; c < 256; ++c) {
        float dot = 0.0f;
        for (size_t t = 0; t < dsub; ++t) dot += centroid_j[t] * yt_j[t * 256 + c];
        out[c] = 2.0f * dot + norms_row[c];
    }
}

void add_terms_row(const float* g, const float* ip_row, const uint8_t* codes, size_t rows, bool first, float coarse,
                   float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_terms_avx2(g, ip_row, codes, rows, first, coarse, out);
    } else {
        add_terms_scalar(g, ip_row, codes, rows, first, coarse, out);
    }
}

void add_terms_tile(const float* const* g, const float* const* ip, size_t count, bool starts, const uint8_t* codes,
                    size_t rows, float coarse, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_terms_tile_avx2(g, ip, count, starts, codes, rows, coarse, out);
    } else {
        add_terms_tile_scalar(g, ip, count, starts, codes, rows, 0, coarse, out);
    }
}

void add_table_tile(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                    float coarse, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_table_tile_avx2(table, count, starts, codes, rows, coarse, out);
    } else {
        add_table_tile_scalar(table, count, starts, codes, rows, 0, coarse, out);
    }
}

void add_split_tile(const double* const* g, const double* const* eph, const double* r_sq, size_t count, bool starts,
                    const uint8_t* codes, size_t rows, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_split_tile_avx2(g, eph, r_sq, count, starts, codes, rows, out);
    } else {
        add_split_tile_scalar(g, eph, r_sq, count, starts, codes, rows, 0, out);
    }
}

// Copies each row's entry as its code selects it; this kernel has no vector form.
void gather_f64_row(const double* row, const uint8_t* codes, size_t rows, double* g) noexcept {
    for (size_t r = 0; r < rows; ++r) g[r] = row[codes[r]];
}

void add_gathered_row(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        add_gathered_avx2(g, rows, first, coarse, out);
    } else {
        add_gathered_scalar(g, rows, first, coarse, out);
    }
}

// Sums in the same order as scan8_all, so its tail rows agree with the vector blocks.
float scan8_row(const float* table, const uint8_t* codes, size_t rows, size_t r, size_t m, float coarse) noexcept {
    float s = table[codes[r]] + coarse;
    for (size_t j = 1; j < m; ++j) s = s + table[j * 256 + codes[j * rows + r]];
    return s;
}

// With no rows or no sub-quantizers nothing is scored and out is left as it was, but the hint for
// `ahead` is still issued.
void scan8_all(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse, float* out,
               std::span<const uint8_t> ahead) noexcept {
    if (rows == 0 || m == 0) {
        prefetch_bytes(ahead.data(), ahead.size());
        return;
    }
    if (cpu::avx2_enabled()) {
        scan8_all_avx2(table, codes, rows, m, coarse, out, ahead.data(), ahead.size());
    } else {
        // The twin asks for the bytes at once: the hint never changes a sum.
        prefetch_bytes(ahead.data(), ahead.size());
        scan8_all_scalar(table, codes, rows, m, coarse, out);
    }
}

// Per code byte, the low-nibble entry is added before the high-nibble one; float addition is not
// associative, so this order fixes the bits.
void scan4_exact(const float* table, const uint8_t* codes, size_t rows, size_t first, size_t end, size_t code_bytes,
                 float* out) noexcept {
    for (size_t r = first; r < end; ++r) {
        float s = 0.0f;
        for (size_t k = 0; k < code_bytes; ++k) {
            const uint8_t b = codes[k * rows + r];
            s = s + table[32 * k + (b & 0xF)];
            s = s + table[32 * k + 16 + (b >> 4)];
        }
        out[r] = s;
    }
}

// A first pass finds each sub-quantizer's minimum, the widest span and the sum of the minima. A
// second pass finds each minimum again and quantises its 16 entries against it.
QuantizedTable quantize_table4(std::span<const float> table, size_t m, std::span<uint8_t> lut) noexcept {
    // Per sub-quantizer minima and the widest span: the range comes from the
    // entries themselves, so it holds whatever the sign of the distances.
    float width = 0.0f;
    float base = 0.0f;
    for (size_t j = 0; j < m; ++j) {
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        for (size_t c = 0; c < 16; ++c) {
            lo = std::fminf(lo, table[j * 16 + c]);
            hi = std::fmaxf(hi, table[j * 16 + c]);
        }
        // fminf and fmaxf skip NaN, so an all-NaN row leaves lo = +inf and hi = -inf. The test
        // catches that case and counts the row as 0 .. 0.
        if (!(lo <= hi)) lo = hi = 0.0f;  // every entry NaN
        width = std::fmaxf(width, hi - lo);
        base = base + lo;
    }
    QuantizedTable q;
    q.base = base;
    // A zero width (every row constant) or a non-finite one makes scale and step 0. Every lut byte
    // is then 0 and every row scores base.
    const bool usable = width > 0.0f && std::isfinite(width);
    const float scale = usable ? 255.0f / width : 0.0f;
    q.step = usable ? width / 255.0f : 0.0f;
    for (size_t j = 0; j < m; ++j) {
        float lo = std::numeric_limits<float>::infinity();
        for (size_t c = 0; c < 16; ++c) lo = std::fminf(lo, table[j * 16 + c]);
        // A row with no finite minimum (all NaN, or a -inf entry) is measured from 0.
        if (!std::isfinite(lo)) lo = 0.0f;
        for (size_t c = 0; c < 16; ++c) {
            // For a NaN entry the product is NaN, and fmaxf(NaN, 0) gives 0. For example, with
            // width 10, lo 2 and an entry of 7, the scaled value is 5 * 25.5 = 127.5 before the
            // cast.
            const float t = std::fminf(std::fmaxf((table[j * 16 + c] - lo) * scale, 0.0f), 255.0f);
            lut[j * 16 + c] = saturating_cast<uint8_t>(t);
        }
    }
    return q;
}

void scan4_fast(const uint8_t* lut, const uint8_t* codes, size_t rows, size_t first, size_t end, size_t code_bytes,
                QuantizedTable q, float* out) noexcept {
    if (first >= end) return;
    // The 16-bit lanes of the vector form hold at most 65535, so it is used only while code_bytes
    // * 510 fits, which means code_bytes <= 128.
    if (cpu::avx2_enabled() && code_bytes * 2 * 255 <= 65535) {
        scan4_fast_avx2(lut, codes, rows, first, end, code_bytes, q, out);
    } else {
        scan4_fast_scalar(lut, codes, rows, first, end, code_bytes, q, out);
    }
}

// The fallback uses the same multiply-then-add as the vector tail.
void sub_twice(const float* a, const float* b, size_t n, float* out) noexcept {
    if (cpu::avx2_enabled()) {
        sub_twice_avx2(a, b, n, out);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = a[i] + -2.0f * b[i];
}

}  // namespace tavren::kernels::ivfpq_scan
