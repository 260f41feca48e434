// The split's kernel group: its f64 dot rows, stable rows and terms,
// squared residuals, combined entries and tile additions, each AVX2 form
// beside its scalar twin.
#include <algorithm>
#include <cmath>

#include "kernels/ivfpq_scan_kernels_forms.hpp"

namespace tavren::kernels::ivfpq_scan {

void add_split_tile_scalar(const double* const* g, const double* const* eph, const double* r_sq, size_t count,
                           bool starts, const uint8_t* codes, size_t rows, size_t first, float* out) noexcept {
    for (size_t r = first; r < rows; ++r) {
        float acc = starts ? 0.0f : out[r];
        for (size_t t = 0; t < count; ++t) {
            const double e = eph[t][codes[t * rows + r]];
            const double v = (g[t][r] + r_sq[t]) - (e + e);
            // NaN fails the comparison and becomes 0 too.
            const float entry = v > 0.0 ? static_cast<float>(v) : 0.0f;
            acc = starts && t == 0 ? entry + 0.0f : acc + entry;
        }
        out[r] = acc;
    }
}

// Eight rows' combined entries of one sub-quantizer, as f32. The entries
// come from plain loads, for lookup8's reason. vmaxpd(v, 0) is v when
// v > 0 and its second operand otherwise, NaN and -0 included: the scalar
// twin's test in one operation.
TD_AVX2 inline __m256 split8(const double* g, const double* eph, __m256d r_sq, const uint8_t* c) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d e0 = _mm256_set_pd(eph[c[3]], eph[c[2]], eph[c[1]], eph[c[0]]);
    const __m256d e1 = _mm256_set_pd(eph[c[7]], eph[c[6]], eph[c[5]], eph[c[4]]);
    const __m256d v0 = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(g), r_sq), _mm256_add_pd(e0, e0));
    const __m256d v1 = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(g + 4), r_sq), _mm256_add_pd(e1, e1));
    const __m128 f0 = _mm256_cvtpd_ps(_mm256_max_pd(v0, zero));
    const __m128 f1 = _mm256_cvtpd_ps(_mm256_max_pd(v1, zero));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(f0), f1, 1);
}

// Rows [r, r + 8) of add_split_tile_avx2 over the tile, from `in` (their
// values before the tile) unless the tile starts their sums.
TD_AVX2 inline void split_rows8(const double* const* g, const double* const* eph, const double* r_sq, size_t count,
                                bool starts, const uint8_t* codes, size_t rows, size_t r, __m256 in,
                                float* out) noexcept {
    __m256 a =
        starts ? _mm256_add_ps(split8(g[0] + r, eph[0], _mm256_set1_pd(r_sq[0]), codes + r), _mm256_setzero_ps()) : in;
    for (size_t t = starts ? 1 : 0; t < count; ++t) {
        a = _mm256_add_ps(a, split8(g[t] + r, eph[t], _mm256_set1_pd(r_sq[t]), codes + t * rows + r));
    }
    _mm256_storeu_ps(out + r, a);
}

TD_AVX2 void add_split_tile_avx2(const double* const* g, const double* const* eph, const double* r_sq, size_t count,
                                 bool starts, const uint8_t* codes, size_t rows, float* out) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 last_in = !starts && rows >= 8 ? _mm256_loadu_ps(out + rows - 8) : zero;
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        split_rows8(g, eph, r_sq, count, starts, codes, rows, r, starts ? zero : _mm256_loadu_ps(out + r), out);
    }
    if (r < rows && rows >= 8) {
        // The rest as the last eight rows, from their values before this
        // tile, as add_table_tile_avx2 does.
        split_rows8(g, eph, r_sq, count, starts, codes, rows, rows - 8, last_in, out);
        return;
    }
    add_split_tile_scalar(g, eph, r_sq, count, starts, codes, rows, r, out);
}

void dot_rows_f64_scalar(const float* x, const float* yt, size_t w, size_t first, size_t ksub, double* out) noexcept {
    for (size_t c = first; c < ksub; ++c) {
        double s = 0.0;
        for (size_t t = 0; t < w; ++t) s = s + static_cast<double>(x[t]) * static_cast<double>(yt[t * ksub + c]);
        out[c] = s;
    }
}

// Eight codewords at once, one lane each, every lane summing in t order
// like the scalar twin. The products are fused into the sums: a product of
// two f32 values is exact in f64 (48 significant bits), so the fused
// multiply-add rounds the very sum the scalar twin's add rounds.
// With norms: out = (s + s) + norms (stable_row_f64).
TD_AVX2_FMA void dot_rows_f64_avx2(const float* x, const float* yt, size_t w, size_t ksub, const double* norms,
                                   double* out) noexcept {
    size_t c = 0;
    for (; c + 8 <= ksub; c += 8) {
        __m256d lo = _mm256_setzero_pd();
        __m256d hi = _mm256_setzero_pd();
        for (size_t t = 0; t < w; ++t) {
            const __m256 v = _mm256_loadu_ps(yt + t * ksub + c);
            const __m256d xt = _mm256_set1_pd(static_cast<double>(x[t]));
            lo = _mm256_fmadd_pd(xt, _mm256_cvtps_pd(_mm256_castps256_ps128(v)), lo);
            hi = _mm256_fmadd_pd(xt, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), hi);
        }
        if (norms != nullptr) {
            lo = _mm256_add_pd(_mm256_add_pd(lo, lo), _mm256_loadu_pd(norms + c));
            hi = _mm256_add_pd(_mm256_add_pd(hi, hi), _mm256_loadu_pd(norms + c + 4));
        }
        _mm256_storeu_pd(out + c, lo);
        _mm256_storeu_pd(out + c + 4, hi);
    }
    dot_rows_f64_scalar(x, yt, w, c, ksub, out);
    if (norms != nullptr) {
        for (; c < ksub; ++c) out[c] = (out[c] + out[c]) + norms[c];
    }
}

TD_AVX2_FMA void dot_rows_f64_x4_avx2(const float* const x[4], const float* yt, size_t w, size_t ksub,
                                      double* const out[4]) noexcept {
    // The vectors' first values widened once, not for every run of eight
    // codewords: a broadcast from memory is a load, where widening one is
    // two more operations beside the four vectors' eight fused adds. Wider
    // sub-vectors widen the rest as they go.
    constexpr size_t kHeld = 64;
    const size_t held = std::min(w, kHeld);
    double xd[4][kHeld];
    for (size_t k = 0; k < 4; ++k) {
        for (size_t t = 0; t < held; ++t) xd[k][t] = static_cast<double>(x[k][t]);
    }
    size_t c = 0;
    for (; c + 8 <= ksub; c += 8) {
        __m256d lo[4];
        __m256d hi[4];
        for (size_t k = 0; k < 4; ++k) lo[k] = hi[k] = _mm256_setzero_pd();
        for (size_t t = 0; t < held; ++t) {
            const __m256 v = _mm256_loadu_ps(yt + t * ksub + c);
            const __m256d vlo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
            const __m256d vhi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
            for (size_t k = 0; k < 4; ++k) {
                const __m256d xt = _mm256_broadcast_sd(&xd[k][t]);
                lo[k] = _mm256_fmadd_pd(xt, vlo, lo[k]);
                hi[k] = _mm256_fmadd_pd(xt, vhi, hi[k]);
            }
        }
        for (size_t t = held; t < w; ++t) {
            const __m256 v = _mm256_loadu_ps(yt + t * ksub + c);
            const __m256d vlo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
            const __m256d vhi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
            for (size_t k = 0; k < 4; ++k) {
                const __m256d xt = _mm256_set1_pd(static_cast<double>(x[k][t]));
                lo[k] = _mm256_fmadd_pd(xt, vlo, lo[k]);
                hi[k] = _mm256_fmadd_pd(xt, vhi, hi[k]);
            }
        }
        for (size_t k = 0; k < 4; ++k) {
            _mm256_storeu_pd(out[k] + c, lo[k]);
            _mm256_storeu_pd(out[k] + c + 4, hi[k]);
        }
    }
    for (size_t k = 0; k < 4; ++k) dot_rows_f64_scalar(x[k], yt, w, c, ksub, out[k]);
}

// stable_terms_f64: one row at a time, the sum in t order as in
// dot_rows_f64_scalar.
void stable_terms_scalar(const float* x, const float* yt, size_t w, const double* norms, const uint8_t* codes,
                         size_t rows, double* g) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        const size_t c = codes[r];
        double s = 0.0;
        for (size_t t = 0; t < w; ++t) s = s + static_cast<double>(x[t]) * static_cast<double>(yt[t * 256 + c]);
        g[r] = (s + s) + norms[c];
    }
}

// Four rows a lane each, eight rows per step in two chains: the codewords
// their codes select, loaded one by one (for lookup8's reason) and
// widened, fused into the sums as dot_rows_f64_avx2 does (exact products,
// the same bits).
TD_AVX2_FMA void stable_terms_avx2(const float* x, const float* yt, size_t w, const double* norms, const uint8_t* codes,
                                   size_t rows, double* g) noexcept {
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const uint8_t* c = codes + r;
        __m256d lo = _mm256_setzero_pd();
        __m256d hi = _mm256_setzero_pd();
        for (size_t t = 0; t < w; ++t) {
            const float* y = yt + t * 256;
            const __m256d xt = _mm256_set1_pd(static_cast<double>(x[t]));
            lo = _mm256_fmadd_pd(xt, _mm256_cvtps_pd(_mm_setr_ps(y[c[0]], y[c[1]], y[c[2]], y[c[3]])), lo);
            hi = _mm256_fmadd_pd(xt, _mm256_cvtps_pd(_mm_setr_ps(y[c[4]], y[c[5]], y[c[6]], y[c[7]])), hi);
        }
        const __m256d n0 = _mm256_setr_pd(norms[c[0]], norms[c[1]], norms[c[2]], norms[c[3]]);
        const __m256d n1 = _mm256_setr_pd(norms[c[4]], norms[c[5]], norms[c[6]], norms[c[7]]);
        _mm256_storeu_pd(g + r, _mm256_add_pd(_mm256_add_pd(lo, lo), n0));
        _mm256_storeu_pd(g + r + 4, _mm256_add_pd(_mm256_add_pd(hi, hi), n1));
    }
    stable_terms_scalar(x, yt, w, norms, codes + r, rows - r, g + r);
}

// The dot sums of four rows of stable_terms_book_avx2, one a lane: each run
// of four dimensions of their codewords loaded row by row and transposed,
// so that every lane sums its own row in t order.
TD_AVX2_FMA inline __m256d book_dots4(const double* xd, const float* book, size_t w, const uint8_t* c) noexcept {
    const float* p0 = book + size_t{c[0]} * w;
    const float* p1 = book + size_t{c[1]} * w;
    const float* p2 = book + size_t{c[2]} * w;
    const float* p3 = book + size_t{c[3]} * w;
    __m256d acc = _mm256_setzero_pd();
    for (size_t t = 0; t < w; t += 4) {
        __m128 a = _mm_loadu_ps(p0 + t);
        __m128 b = _mm_loadu_ps(p1 + t);
        __m128 d = _mm_loadu_ps(p2 + t);
        __m128 e = _mm_loadu_ps(p3 + t);
        _MM_TRANSPOSE4_PS(a, b, d, e);
        acc = _mm256_fmadd_pd(_mm256_set1_pd(xd[t]), _mm256_cvtps_pd(a), acc);
        acc = _mm256_fmadd_pd(_mm256_set1_pd(xd[t + 1]), _mm256_cvtps_pd(b), acc);
        acc = _mm256_fmadd_pd(_mm256_set1_pd(xd[t + 2]), _mm256_cvtps_pd(d), acc);
        acc = _mm256_fmadd_pd(_mm256_set1_pd(xd[t + 3]), _mm256_cvtps_pd(e), acc);
    }
    return acc;
}

// The same for eight-value codewords: the four codewords loaded whole and
// transposed in their two halves (dimensions t and t + 4 share a shuffle),
// the query's eight widened values in registers.
TD_AVX2_FMA inline __m256d book8_dots4(const __m256d* xb, const float* book, const uint8_t* c) noexcept {
    const __m256 r0 = _mm256_loadu_ps(book + size_t{c[0]} * 8);
    const __m256 r1 = _mm256_loadu_ps(book + size_t{c[1]} * 8);
    const __m256 r2 = _mm256_loadu_ps(book + size_t{c[2]} * 8);
    const __m256 r3 = _mm256_loadu_ps(book + size_t{c[3]} * 8);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                         _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
    __m256d acc = _mm256_setzero_pd();
    for (size_t t = 0; t < 4; ++t) acc = _mm256_fmadd_pd(xb[t], _mm256_cvtps_pd(_mm256_castps256_ps128(u[t])), acc);
    for (size_t t = 0; t < 4; ++t)
        acc = _mm256_fmadd_pd(xb[t + 4], _mm256_cvtps_pd(_mm256_extractf128_ps(u[t], 1)), acc);
    return acc;
}

// The four-row dot sums of the two layouts, as the driver below takes them
// (lambdas would not carry the kernels' target).
struct BookDots4 {
    const double* xd;
    const float* book;
    size_t w;
    TD_AVX2_FMA __m256d operator()(const uint8_t* c) const noexcept { return book_dots4(xd, book, w, c); }
};
struct Book8Dots4 {
    const __m256d* xb;
    const float* book;
    TD_AVX2_FMA __m256d operator()(const uint8_t* c) const noexcept { return book8_dots4(xb, book, c); }
};

// Four rows' stable terms (s + s) + norms[code] from their dot sums s.
template <class Dots4>
TD_AVX2_FMA inline __m256d stable4(const Dots4& dots4, const double* norms, const uint8_t* c) noexcept {
    const __m256d s = dots4(c);
    const __m256d n = _mm256_setr_pd(norms[c[0]], norms[c[1]], norms[c[2]], norms[c[3]]);
    return _mm256_add_pd(_mm256_add_pd(s, s), n);
}

// Every row's stable term, eight rows per step (two chains); a last partial
// step repeats its first code and keeps its own rows.
template <class Dots4>
TD_AVX2_FMA inline void stable_rows_by4(const Dots4& dots4, const double* norms, const uint8_t* codes, size_t rows,
                                        double* g) noexcept {
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const __m256d lo = stable4(dots4, norms, codes + r);
        const __m256d hi = stable4(dots4, norms, codes + r + 4);
        _mm256_storeu_pd(g + r, lo);
        _mm256_storeu_pd(g + r + 4, hi);
    }
    for (; r < rows; r += 4) {
        const size_t left = std::min<size_t>(4, rows - r);
        uint8_t c[4];
        for (size_t k = 0; k < 4; ++k) c[k] = codes[r + (k < left ? k : 0)];
        double out[4];
        _mm256_storeu_pd(out, stable4(dots4, norms, c));
        std::copy_n(out, left, g + r);
    }
}

// stable_terms_f64 from the codewords as stored (codeword c's w values at
// book + c * w), w a multiple of 4 up to 64: four loads and a transposition
// per four dimensions of four rows, where the dimension-major codebook
// takes a load and an insert per value.
TD_AVX2_FMA void stable_terms_book_avx2(const float* x, const float* book, size_t w, const double* norms,
                                        const uint8_t* codes, size_t rows, double* g) noexcept {
    double xd[64];
    for (size_t t = 0; t < w; ++t) xd[t] = static_cast<double>(x[t]);
    stable_rows_by4(BookDots4{xd, book, w}, norms, codes, rows, g);
}

// The same for codewords of eight values.
TD_AVX2_FMA void stable_terms_book8_avx2(const float* x, const float* book, const double* norms, const uint8_t* codes,
                                         size_t rows, double* g) noexcept {
    __m256d xb[8];
    for (size_t t = 0; t < 8; ++t) xb[t] = _mm256_set1_pd(static_cast<double>(x[t]));
    stable_rows_by4(Book8Dots4{xb, book}, norms, codes, rows, g);
}

void split_residuals_scalar(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept {
    for (size_t t = 0; t < count; ++t) {
        double s = 0.0;
        for (size_t x = 0; x < w; ++x) {
            const double diff = static_cast<double>(q[t * w + x]) - static_cast<double>(c[t * w + x]);
            s = s + diff * diff;
        }
        r_sq[t] = s;
    }
}

// Four sub-quantizers t .. t + 3 (`rows` of them real, the others
// repeating the first), one a lane: each run of four dimensions loaded
// sub-quantizer by sub-quantizer and transposed, so that every lane sums
// its own squares in x order, a multiply and an add.
TD_AVX2 inline __m256d split_residuals4(const float* q, const float* c, size_t w, size_t rows) noexcept {
    const size_t o1 = rows > 1 ? w : 0;
    const size_t o2 = rows > 2 ? 2 * w : 0;
    const size_t o3 = rows > 3 ? 3 * w : 0;
    __m256d acc = _mm256_setzero_pd();
    for (size_t x = 0; x < w; x += 4) {
        __m128 q0 = _mm_loadu_ps(q + x);
        __m128 q1 = _mm_loadu_ps(q + o1 + x);
        __m128 q2 = _mm_loadu_ps(q + o2 + x);
        __m128 q3 = _mm_loadu_ps(q + o3 + x);
        __m128 c0 = _mm_loadu_ps(c + x);
        __m128 c1 = _mm_loadu_ps(c + o1 + x);
        __m128 c2 = _mm_loadu_ps(c + o2 + x);
        __m128 c3 = _mm_loadu_ps(c + o3 + x);
        _MM_TRANSPOSE4_PS(q0, q1, q2, q3);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        const __m128 qs[4] = {q0, q1, q2, q3};
        const __m128 cs[4] = {c0, c1, c2, c3};
        for (size_t k = 0; k < 4; ++k) {
            const __m256d diff = _mm256_sub_pd(_mm256_cvtps_pd(qs[k]), _mm256_cvtps_pd(cs[k]));
            acc = _mm256_add_pd(acc, _mm256_mul_pd(diff, diff));
        }
    }
    return acc;
}

TD_AVX2 void split_residuals_avx2(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept {
    for (size_t t = 0; t < count; t += 4) {
        const size_t rows = std::min<size_t>(4, count - t);
        double out[4];
        _mm256_storeu_pd(out, split_residuals4(q + t * w, c + t * w, w, rows));
        std::copy_n(out, rows, r_sq + t);
    }
}

void combine_rows_f64_scalar(const double* stable, const double* eph, double r, size_t first, size_t n,
                             float* out) noexcept {
    for (size_t c = first; c < n; ++c) {
        const double v = (stable[c] + r) - (eph[c] + eph[c]);
        // NaN fails the comparison and becomes 0 too.
        out[c] = v > 0.0 ? static_cast<float>(v) : 0.0f;
    }
}

TD_AVX2 void combine_rows_f64_avx2(const double* stable, const double* eph, double r, size_t n, float* out) noexcept {
    const __m256d rv = _mm256_set1_pd(r);
    const __m256d zero = _mm256_setzero_pd();
    size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m256d e = _mm256_loadu_pd(eph + c);
        const __m256d v = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(stable + c), rv), _mm256_add_pd(e, e));
        const __m256d kept = _mm256_max_pd(v, zero);
        _mm_storeu_ps(out + c, _mm256_cvtpd_ps(kept));
    }
    combine_rows_f64_scalar(stable, eph, r, c, n, out);
}

}  // namespace tavren::kernels::ivfpq_scan
