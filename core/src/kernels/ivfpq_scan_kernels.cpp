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

#define TD_AVX2_FMA __attribute__((target("avx2,fma")))

namespace tavren::ivfpq_scan_kernels {

namespace {

// Rows scored together by the 8-bit scan: their partial sums stay in L1
// while the stripes of the sub-quantizers pass over them.
constexpr size_t kTile = 256;

void scan8_all_scalar(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse,
                      float* out) noexcept {
    for (size_t t0 = 0; t0 < rows; t0 += kTile) {
        const size_t t1 = std::min(rows, t0 + kTile);
        for (size_t r = t0; r < t1; ++r) out[r] = table[codes[r]] + coarse;
        for (size_t j = 1; j < m; ++j) {
            const float* tj = table + j * 256;
            const uint8_t* cj = codes + j * rows;
            for (size_t r = t0; r < t1; ++r) out[r] = out[r] + tj[cj[r]];
        }
    }
}

// The entries t[c[0]] .. t[c[7]] from eight plain loads put together: the
// hardware gather is about twice as slow on the machines we measured (AMD
// EPYC: 0.64 against 0.30 ns per row and sub-quantizer in add_terms_tile
// with every table in the first-level cache). The same values, so the same
// bits, whichever way they are loaded.
TD_AVX2 inline __m256 lookup8(const float* t, const uint8_t* c) noexcept {
    const __m128 lo = _mm_set_ps(t[c[3]], t[c[2]], t[c[1]], t[c[0]]);
    const __m128 hi = _mm_set_ps(t[c[7]], t[c[6]], t[c[5]], t[c[4]]);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Lines of a byte range handed out a few at a time: a scan asks for the
// next one's bytes while it works from the near caches, without a burst of
// requests that would wait on each other.
class AheadLines {
public:
    AheadLines(const void* p, size_t n, size_t steps) noexcept {
        if (p == nullptr || n == 0) return;
        const auto begin = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
        const auto end = reinterpret_cast<uintptr_t>(p) + n;
        next_ = reinterpret_cast<const char*>(begin);
        lines_ = (end - begin + 63) / 64;
        per_step_ = (lines_ + steps - 1) / std::max<size_t>(steps, 1);
    }
    void step() noexcept {
        const size_t n = std::min(per_step_, lines_);
        for (size_t i = 0; i < n; ++i) _mm_prefetch(next_ + 64 * i, _MM_HINT_T1);
        next_ += 64 * n;
        lines_ -= n;
    }
    void rest() noexcept {
        for (size_t i = 0; i < lines_; ++i) _mm_prefetch(next_ + 64 * i, _MM_HINT_T1);
        lines_ = 0;
    }

private:
    const char* next_ = nullptr;
    size_t lines_ = 0;
    size_t per_step_ = 0;
};

TD_AVX2 void scan8_all_avx2(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse, float* out,
                            const uint8_t* ahead, size_t ahead_bytes) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    AheadLines lines(ahead, ahead_bytes, rows / 32 + 1);
    for (size_t t0 = 0; t0 < rows; t0 += kTile) {
        const size_t t1 = std::min(rows, t0 + kTile);
        const size_t whole = t0 + (t1 - t0) / 8 * 8;
        // Four blocks of eight rows at a time: four independent lookups per
        // stripe keep the load ports busy.
        size_t r = t0;
        for (; r + 32 <= whole; r += 32) {
            lines.step();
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
        for (; r < whole; r += 8) {
            __m256 a = _mm256_add_ps(lookup8(table, codes + r), vc);
            for (size_t j = 1; j < m; ++j) a = _mm256_add_ps(a, lookup8(table + j * 256, codes + j * rows + r));
            _mm256_storeu_ps(out + r, a);
        }
        for (; r < t1; ++r) out[r] = scan8_row(table, codes, rows, r, m, coarse);
    }
    lines.rest();
}

// One sub-quantizer's table row of a query: terms + (-2) * ip.
void terms_row_scalar(const float* terms, const float* ip, float* out) noexcept {
    for (size_t c = 0; c < 256; ++c) out[c] = terms[c] + -2.0f * ip[c];
}

// out[r] = t[codes[r]] + coarse (first) or out[r] + t[codes[r]], for every row.
void add_row_scalar(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept {
    if (first) {
        for (size_t r = 0; r < rows; ++r) out[r] = t[codes[r]] + coarse;
    } else {
        for (size_t r = 0; r < rows; ++r) out[r] = out[r] + t[codes[r]];
    }
}

TD_AVX2 void terms_row_avx2(const float* terms, const float* ip, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    for (size_t c = 0; c < 256; c += 32) {
        const __m256 a0 = _mm256_add_ps(_mm256_loadu_ps(terms + c), _mm256_mul_ps(minus_two, _mm256_loadu_ps(ip + c)));
        const __m256 a1 =
            _mm256_add_ps(_mm256_loadu_ps(terms + c + 8), _mm256_mul_ps(minus_two, _mm256_loadu_ps(ip + c + 8)));
        const __m256 a2 =
            _mm256_add_ps(_mm256_loadu_ps(terms + c + 16), _mm256_mul_ps(minus_two, _mm256_loadu_ps(ip + c + 16)));
        const __m256 a3 =
            _mm256_add_ps(_mm256_loadu_ps(terms + c + 24), _mm256_mul_ps(minus_two, _mm256_loadu_ps(ip + c + 24)));
        _mm256_storeu_ps(out + c, a0);
        _mm256_storeu_ps(out + c + 8, a1);
        _mm256_storeu_ps(out + c + 16, a2);
        _mm256_storeu_ps(out + c + 24, a3);
    }
}

TD_AVX2 void add_row_avx2(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse,
                          float* out) noexcept {
    size_t r = 0;
    if (first) {
        const __m256 vc = _mm256_set1_ps(coarse);
        for (; r + 32 <= rows; r += 32) {
            _mm256_storeu_ps(out + r, _mm256_add_ps(lookup8(t, codes + r), vc));
            _mm256_storeu_ps(out + r + 8, _mm256_add_ps(lookup8(t, codes + r + 8), vc));
            _mm256_storeu_ps(out + r + 16, _mm256_add_ps(lookup8(t, codes + r + 16), vc));
            _mm256_storeu_ps(out + r + 24, _mm256_add_ps(lookup8(t, codes + r + 24), vc));
        }
        for (; r + 8 <= rows; r += 8) _mm256_storeu_ps(out + r, _mm256_add_ps(lookup8(t, codes + r), vc));
    } else {
        for (; r + 32 <= rows; r += 32) {
            const __m256 g0 = lookup8(t, codes + r);
            const __m256 g1 = lookup8(t, codes + r + 8);
            const __m256 g2 = lookup8(t, codes + r + 16);
            const __m256 g3 = lookup8(t, codes + r + 24);
            _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_loadu_ps(out + r), g0));
            _mm256_storeu_ps(out + r + 8, _mm256_add_ps(_mm256_loadu_ps(out + r + 8), g1));
            _mm256_storeu_ps(out + r + 16, _mm256_add_ps(_mm256_loadu_ps(out + r + 16), g2));
            _mm256_storeu_ps(out + r + 24, _mm256_add_ps(_mm256_loadu_ps(out + r + 24), g3));
        }
        for (; r + 8 <= rows; r += 8)
            _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_loadu_ps(out + r), lookup8(t, codes + r)));
    }
    add_row_scalar(t, codes + r, rows - r, first, coarse, out + r);
}

// g[r] = terms[codes[r]]: a list's terms as its rows select them.
void gather_terms_scalar(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept {
    for (size_t r = 0; r < rows; ++r) g[r] = terms[codes[r]];
}

// Per row the table entry g[r] + (-2) * ip[codes[r]] (a multiply then an
// add, the bits of the table row), added as add_row adds it.
void add_terms_scalar(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first, float coarse,
                      float* out) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        const float t = g[r] + -2.0f * ip[codes[r]];
        out[r] = first ? t + coarse : out[r] + t;
    }
}

// out[r] = g[r] + coarse (first) or out[r] + g[r].
void add_gathered_scalar(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    for (size_t r = 0; r < rows; ++r) out[r] = first ? g[r] + coarse : out[r] + g[r];
}

void compute_terms_scalar(const float* centroid, const float* yt, size_t dsub, const float* norms, const uint8_t* codes,
                          size_t rows, float* g) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        float dot = 0.0f;
        for (size_t t = 0; t < dsub; ++t) dot += centroid[t] * yt[t * 256 + codes[r]];
        g[r] = 2.0f * dot + norms[codes[r]];
    }
}

TD_AVX2 void compute_terms_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                const uint8_t* codes, size_t rows, float* g) noexcept {
    const __m256 two = _mm256_set1_ps(2.0f);
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        __m256 dot = _mm256_setzero_ps();
        for (size_t t = 0; t < dsub; ++t) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(centroid[t]), lookup8(yt + t * 256, codes + r)));
        }
        _mm256_storeu_ps(g + r, _mm256_add_ps(_mm256_mul_ps(two, dot), lookup8(norms, codes + r)));
    }
    compute_terms_scalar(centroid, yt, dsub, norms, codes + r, rows - r, g + r);
}

TD_AVX2 void compute_full_row_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                   float* out) noexcept {
    const __m256 two = _mm256_set1_ps(2.0f);
    for (size_t c = 0; c < 256; c += 8) {
        __m256 dot = _mm256_setzero_ps();
        for (size_t t = 0; t < dsub; ++t) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(centroid[t]), _mm256_loadu_ps(yt + t * 256 + c)));
        }
        _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_mul_ps(two, dot), _mm256_loadu_ps(norms + c)));
    }
}

TD_AVX2 void gather_terms_avx2(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept {
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) _mm256_storeu_ps(g + r, lookup8(terms, codes + r));
    gather_terms_scalar(terms, codes + r, rows - r, g + r);
}

TD_AVX2 void add_terms_avx2(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first,
                            float coarse, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const __m256 vc = _mm256_set1_ps(coarse);
    size_t r = 0;
    for (; r + 16 <= rows; r += 16) {
        const __m256 t0 = _mm256_add_ps(_mm256_loadu_ps(g + r), _mm256_mul_ps(minus_two, lookup8(ip, codes + r)));
        const __m256 t1 =
            _mm256_add_ps(_mm256_loadu_ps(g + r + 8), _mm256_mul_ps(minus_two, lookup8(ip, codes + r + 8)));
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t0, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t0));
        _mm256_storeu_ps(out + r + 8, first ? _mm256_add_ps(t1, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r + 8), t1));
    }
    for (; r + 8 <= rows; r += 8) {
        const __m256 t = _mm256_add_ps(_mm256_loadu_ps(g + r), _mm256_mul_ps(minus_two, lookup8(ip, codes + r)));
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t));
    }
    add_terms_scalar(g + r, ip, codes + r, rows - r, first, coarse, out + r);
}

TD_AVX2 void add_gathered_avx2(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const __m256 t = _mm256_loadu_ps(g + r);
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t));
    }
    add_gathered_scalar(g + r, rows - r, first, coarse, out + r);
}

void add_terms_tile_scalar(const float* const* g, const float* const* ip, size_t count, bool starts,
                           const uint8_t* codes, size_t rows, size_t first, float coarse, float* out) noexcept {
    for (size_t r = first; r < rows; ++r) {
        float acc = starts ? 0.0f : out[r];
        for (size_t t = 0; t < count; ++t) {
            float v = g[t][r];
            if (ip[t] != nullptr) v = v + -2.0f * ip[t][codes[t * rows + r]];
            acc = starts && t == 0 ? v + coarse : acc + v;
        }
        out[r] = acc;
    }
}

void add_table_tile_scalar(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                           size_t first, float coarse, float* out) noexcept {
    for (size_t r = first; r < rows; ++r) {
        float acc = starts ? 0.0f : out[r];
        for (size_t t = 0; t < count; ++t) {
            const float v = table[t][codes[t * rows + r]];
            acc = starts && t == 0 ? v + coarse : acc + v;
        }
        out[r] = acc;
    }
}

// One sub-quantizer's entries for eight rows: g + (-2) * ip[code] (ip null:
// g itself).
TD_AVX2 inline __m256 terms8(const float* g, const float* ip, const uint8_t* c, __m256 minus_two) noexcept {
    const __m256 v = _mm256_loadu_ps(g);
    if (ip == nullptr) return v;
    return _mm256_add_ps(v, _mm256_mul_ps(minus_two, lookup8(ip, c)));
}

TD_AVX2 void add_terms_tile_avx2(const float* const* g, const float* const* ip, size_t count, bool starts,
                                 const uint8_t* codes, size_t rows, float coarse, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const __m256 vc = _mm256_set1_ps(coarse);
    // The first sub-quantizer's entry comes first, then the coarse term.
    const size_t t0 = starts ? 1 : 0;
    // The last eight rows' running distances as they came (see below).
    const __m256 last_in = !starts && rows >= 8 ? _mm256_loadu_ps(out + rows - 8) : _mm256_setzero_ps();
    size_t r = 0;
    for (; r + 16 <= rows; r += 16) {
        __m256 a0, a1;
        if (starts) {
            a0 = _mm256_add_ps(terms8(g[0] + r, ip[0], codes + r, minus_two), vc);
            a1 = _mm256_add_ps(terms8(g[0] + r + 8, ip[0], codes + r + 8, minus_two), vc);
        } else {
            a0 = _mm256_loadu_ps(out + r);
            a1 = _mm256_loadu_ps(out + r + 8);
        }
        for (size_t t = t0; t < count; ++t) {
            const uint8_t* c = codes + t * rows + r;
            a0 = _mm256_add_ps(a0, terms8(g[t] + r, ip[t], c, minus_two));
            a1 = _mm256_add_ps(a1, terms8(g[t] + r + 8, ip[t], c + 8, minus_two));
        }
        _mm256_storeu_ps(out + r, a0);
        _mm256_storeu_ps(out + r + 8, a1);
    }
    if (r + 8 <= rows) {
        __m256 a0 =
            starts ? _mm256_add_ps(terms8(g[0] + r, ip[0], codes + r, minus_two), vc) : _mm256_loadu_ps(out + r);
        for (size_t t = t0; t < count; ++t)
            a0 = _mm256_add_ps(a0, terms8(g[t] + r, ip[t], codes + t * rows + r, minus_two));
        _mm256_storeu_ps(out + r, a0);
        r += 8;
    }
    if (r < rows && rows >= 8) {
        // The rows after the last whole block as the last eight rows, from
        // their distances as they came: each lane is its own row, so the
        // rows scored twice get the same bits twice (lists of about 60 rows
        // left an eighth of their rows to the scalar twin).
        const size_t b = rows - 8;
        __m256 a0 = starts ? _mm256_add_ps(terms8(g[0] + b, ip[0], codes + b, minus_two), vc) : last_in;
        for (size_t t = t0; t < count; ++t)
            a0 = _mm256_add_ps(a0, terms8(g[t] + b, ip[t], codes + t * rows + b, minus_two));
        _mm256_storeu_ps(out + b, a0);
        return;
    }
    add_terms_tile_scalar(g, ip, count, starts, codes, rows, r, coarse, out);
}

TD_AVX2 void add_table_tile_avx2(const float* const* table, size_t count, bool starts, const uint8_t* codes,
                                 size_t rows, float coarse, float* out) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    const size_t t0 = starts ? 1 : 0;
    const __m256 last_in = !starts && rows >= 8 ? _mm256_loadu_ps(out + rows - 8) : _mm256_setzero_ps();
    size_t r = 0;
    for (; r + 32 <= rows; r += 32) {
        __m256 a0, a1, a2, a3;
        if (starts) {
            a0 = _mm256_add_ps(lookup8(table[0], codes + r), vc);
            a1 = _mm256_add_ps(lookup8(table[0], codes + r + 8), vc);
            a2 = _mm256_add_ps(lookup8(table[0], codes + r + 16), vc);
            a3 = _mm256_add_ps(lookup8(table[0], codes + r + 24), vc);
        } else {
            a0 = _mm256_loadu_ps(out + r);
            a1 = _mm256_loadu_ps(out + r + 8);
            a2 = _mm256_loadu_ps(out + r + 16);
            a3 = _mm256_loadu_ps(out + r + 24);
        }
        for (size_t t = t0; t < count; ++t) {
            const float* tt = table[t];
            const uint8_t* c = codes + t * rows + r;
            a0 = _mm256_add_ps(a0, lookup8(tt, c));
            a1 = _mm256_add_ps(a1, lookup8(tt, c + 8));
            a2 = _mm256_add_ps(a2, lookup8(tt, c + 16));
            a3 = _mm256_add_ps(a3, lookup8(tt, c + 24));
        }
        _mm256_storeu_ps(out + r, a0);
        _mm256_storeu_ps(out + r + 8, a1);
        _mm256_storeu_ps(out + r + 16, a2);
        _mm256_storeu_ps(out + r + 24, a3);
    }
    for (; r + 8 <= rows; r += 8) {
        __m256 a0 = starts ? _mm256_add_ps(lookup8(table[0], codes + r), vc) : _mm256_loadu_ps(out + r);
        for (size_t t = t0; t < count; ++t) a0 = _mm256_add_ps(a0, lookup8(table[t], codes + t * rows + r));
        _mm256_storeu_ps(out + r, a0);
    }
    if (r < rows && rows >= 8) {
        // The rest as the last eight rows, as add_terms_tile_avx2 does.
        const size_t b = rows - 8;
        __m256 a0 = starts ? _mm256_add_ps(lookup8(table[0], codes + b), vc) : last_in;
        for (size_t t = t0; t < count; ++t) a0 = _mm256_add_ps(a0, lookup8(table[t], codes + t * rows + b));
        _mm256_storeu_ps(out + b, a0);
        return;
    }
    add_table_tile_scalar(table, count, starts, codes, rows, r, coarse, out);
}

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
// come from plain loads, as in lookup8: the hardware gather was most of the
// kernel's time on AMD EPYC. vmaxpd(v, 0) is v when v > 0 and its second
// operand otherwise, NaN and -0 included: the scalar twin's test in one
// operation.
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
            const __m256i v1 = _mm256_shuffle_epi8(t_hi, _mm256_and_si256(_mm256_srli_epi16(b, 4), low));
            acc_lo = _mm256_add_epi16(acc_lo, _mm256_unpacklo_epi8(v0, zero));
            acc_hi = _mm256_add_epi16(acc_hi, _mm256_unpackhi_epi8(v0, zero));
            acc_lo = _mm256_add_epi16(acc_lo, _mm256_unpacklo_epi8(v1, zero));
            acc_hi = _mm256_add_epi16(acc_hi, _mm256_unpackhi_epi8(v1, zero));
        }
        // Rows 0-7 | 16-23 in acc_lo, 8-15 | 24-31 in acc_hi: put them back in order.
        const __m256i r0_15 = _mm256_permute2x128_si256(acc_lo, acc_hi, 0x20);
        const __m256i r16_31 = _mm256_permute2x128_si256(acc_lo, acc_hi, 0x31);
        const __m256i s0 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(r0_15));
        const __m256i s1 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(r0_15, 1));
        const __m256i s2 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(r16_31));
        const __m256i s3 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(r16_31, 1));
        _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s0), step), base));
        _mm256_storeu_ps(out + r + 8, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s1), step), base));
        _mm256_storeu_ps(out + r + 16, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s2), step), base));
        _mm256_storeu_ps(out + r + 24, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s3), step), base));
    }
    scan4_fast_scalar(lut, codes, rows, r, end, code_bytes, q, out);
}

TD_AVX2 void sub_twice_avx2(const float* a, const float* b, size_t n, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i,
                         _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(minus_two, _mm256_loadu_ps(b + i))));
    }
    for (; i < n; ++i) out[i] = a[i] + -2.0f * b[i];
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
// their codes select, loaded one by one (the hardware gather is slower on
// AMD processors) and widened, fused into the sums as dot_rows_f64_avx2
// does (exact products, the same bits).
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

TD_AVX2 void codeword_dots8_avx2(const float* q, const float* yt, float* out) noexcept {
    __m256 qt[8];
    for (size_t t = 0; t < 8; ++t) qt[t] = _mm256_set1_ps(q[t]);
    const __m256 zero = _mm256_setzero_ps();
    for (size_t c = 0; c < 256; c += 8) {
        const float* y = yt + c;
        const __m256 a = _mm256_add_ps(_mm256_add_ps(product8(qt[0], y), product8(qt[4], y + 4 * 256)),
                                       _mm256_add_ps(product8(qt[2], y + 2 * 256), product8(qt[6], y + 6 * 256)));
        const __m256 b = _mm256_add_ps(_mm256_add_ps(product8(qt[1], y + 256), product8(qt[5], y + 5 * 256)),
                                       _mm256_add_ps(product8(qt[3], y + 3 * 256), product8(qt[7], y + 7 * 256)));
        _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_add_ps(a, b), zero));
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

}  // namespace

void codeword_dots8(const float* q, const float* yt, float* out) noexcept {
    if (distance::avx2_enabled()) {
        codeword_dots8_avx2(q, yt, out);
    } else {
        codeword_dots8_scalar(q, yt, out);
    }
}

void combine_rows_f64(const double* stable, const double* eph, double r, size_t n, float* out) noexcept {
    if (distance::avx2_enabled()) {
        combine_rows_f64_avx2(stable, eph, r, n, out);
    } else {
        combine_rows_f64_scalar(stable, eph, r, 0, n, out);
    }
}

void dot_rows_f64(const float* x, const float* yt, size_t w, size_t ksub, double* out) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_avx2(x, yt, w, ksub, nullptr, out);
    } else {
        dot_rows_f64_scalar(x, yt, w, 0, ksub, out);
    }
}

void stable_row_f64(const float* x, const float* yt, size_t w, size_t ksub, const double* norms, double* out) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_avx2(x, yt, w, ksub, norms, out);
        return;
    }
    dot_rows_f64_scalar(x, yt, w, 0, ksub, out);
    for (size_t c = 0; c < ksub; ++c) out[c] = (out[c] + out[c]) + norms[c];
}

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

void split_residuals(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept {
    if (distance::avx2_enabled() && w % 4 == 0) {
        split_residuals_avx2(q, c, w, count, r_sq);
    } else {
        split_residuals_scalar(q, c, w, count, r_sq);
    }
}

void dot_rows_f64_x4(const float* const x[4], const float* yt, size_t w, size_t ksub, double* const out[4]) noexcept {
    if (cpu::fma_enabled()) {
        dot_rows_f64_x4_avx2(x, yt, w, ksub, out);
    } else {
        for (size_t k = 0; k < 4; ++k) dot_rows_f64_scalar(x[k], yt, w, 0, ksub, out[k]);
    }
}

void prefetch_bytes(const void* p, size_t n) noexcept {
    const char* b = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) _mm_prefetch(b + i, _MM_HINT_T1);
}

void prefetch_bytes_near(const void* p, size_t n) noexcept {
    const char* b = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) _mm_prefetch(b + i, _MM_HINT_T0);
}

void prefetch_row(const float* row) noexcept {
    for (size_t i = 0; i < 256; i += 16) _mm_prefetch(reinterpret_cast<const char*>(row + i), _MM_HINT_T0);
}

namespace {

uint64_t rows_below_scalar(const float* dist, size_t first, size_t count, float add, float bound) noexcept {
    uint64_t bits = 0;
    for (size_t r = first; r < count; ++r) bits |= uint64_t{dist[r] + add < bound} << r;
    return bits;
}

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

uint64_t rows_below(const float* dist, size_t count, float add, float bound) noexcept {
    if (distance::avx2_enabled()) return rows_below_avx2(dist, count, add, bound);
    return rows_below_scalar(dist, 0, count, add, bound);
}

void table_row(const float* terms_row, const float* ip_row, float* out) noexcept {
    if (distance::avx2_enabled()) {
        terms_row_avx2(terms_row, ip_row, out);
    } else {
        terms_row_scalar(terms_row, ip_row, out);
    }
}

void add_table_row(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept {
    if (distance::avx2_enabled()) {
        add_row_avx2(t, codes, rows, first, coarse, out);
    } else {
        add_row_scalar(t, codes, rows, first, coarse, out);
    }
}

void gather_terms_row(const float* terms_row, const uint8_t* codes, size_t rows, float* g) noexcept {
    if (distance::avx2_enabled()) {
        gather_terms_avx2(terms_row, codes, rows, g);
    } else {
        gather_terms_scalar(terms_row, codes, rows, g);
    }
}

void compute_terms_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                       const uint8_t* codes, size_t rows, float* g) noexcept {
    if (distance::avx2_enabled()) {
        compute_terms_avx2(centroid_j, yt_j, dsub, norms_row, codes, rows, g);
    } else {
        compute_terms_scalar(centroid_j, yt_j, dsub, norms_row, codes, rows, g);
    }
}

void compute_terms_full_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                            float* out) noexcept {
    if (distance::avx2_enabled()) {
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
    if (distance::avx2_enabled()) {
        add_terms_avx2(g, ip_row, codes, rows, first, coarse, out);
    } else {
        add_terms_scalar(g, ip_row, codes, rows, first, coarse, out);
    }
}

void add_terms_tile(const float* const* g, const float* const* ip, size_t count, bool starts, const uint8_t* codes,
                    size_t rows, float coarse, float* out) noexcept {
    if (distance::avx2_enabled()) {
        add_terms_tile_avx2(g, ip, count, starts, codes, rows, coarse, out);
    } else {
        add_terms_tile_scalar(g, ip, count, starts, codes, rows, 0, coarse, out);
    }
}

void add_table_tile(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                    float coarse, float* out) noexcept {
    if (distance::avx2_enabled()) {
        add_table_tile_avx2(table, count, starts, codes, rows, coarse, out);
    } else {
        add_table_tile_scalar(table, count, starts, codes, rows, 0, coarse, out);
    }
}

void add_split_tile(const double* const* g, const double* const* eph, const double* r_sq, size_t count, bool starts,
                    const uint8_t* codes, size_t rows, float* out) noexcept {
    if (distance::avx2_enabled()) {
        add_split_tile_avx2(g, eph, r_sq, count, starts, codes, rows, out);
    } else {
        add_split_tile_scalar(g, eph, r_sq, count, starts, codes, rows, 0, out);
    }
}

void gather_f64_row(const double* row, const uint8_t* codes, size_t rows, double* g) noexcept {
    for (size_t r = 0; r < rows; ++r) g[r] = row[codes[r]];
}

void add_gathered_row(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    if (distance::avx2_enabled()) {
        add_gathered_avx2(g, rows, first, coarse, out);
    } else {
        add_gathered_scalar(g, rows, first, coarse, out);
    }
}

float scan8_row(const float* table, const uint8_t* codes, size_t rows, size_t r, size_t m, float coarse) noexcept {
    float s = table[codes[r]] + coarse;
    for (size_t j = 1; j < m; ++j) s = s + table[j * 256 + codes[j * rows + r]];
    return s;
}

void scan8_all(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse, float* out,
               std::span<const uint8_t> ahead) noexcept {
    if (rows == 0 || m == 0) {
        prefetch_bytes(ahead.data(), ahead.size());
        return;
    }
    if (distance::avx2_enabled()) {
        scan8_all_avx2(table, codes, rows, m, coarse, out, ahead.data(), ahead.size());
    } else {
        // The twin asks for the bytes at once: the hint never changes a sum.
        prefetch_bytes(ahead.data(), ahead.size());
        scan8_all_scalar(table, codes, rows, m, coarse, out);
    }
}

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
        if (!(lo <= hi)) lo = hi = 0.0f;  // every entry NaN
        width = std::fmaxf(width, hi - lo);
        base = base + lo;
    }
    QuantizedTable q;
    q.base = base;
    const bool usable = width > 0.0f && std::isfinite(width);
    const float scale = usable ? 255.0f / width : 0.0f;
    q.step = usable ? width / 255.0f : 0.0f;
    for (size_t j = 0; j < m; ++j) {
        float lo = std::numeric_limits<float>::infinity();
        for (size_t c = 0; c < 16; ++c) lo = std::fminf(lo, table[j * 16 + c]);
        if (!std::isfinite(lo)) lo = 0.0f;
        for (size_t c = 0; c < 16; ++c) {
            const float t = std::fminf(std::fmaxf((table[j * 16 + c] - lo) * scale, 0.0f), 255.0f);
            lut[j * 16 + c] = saturating_cast<uint8_t>(t);
        }
    }
    return q;
}

void scan4_fast(const uint8_t* lut, const uint8_t* codes, size_t rows, size_t first, size_t end, size_t code_bytes,
                QuantizedTable q, float* out) noexcept {
    if (first >= end) return;
    if (distance::avx2_enabled() && code_bytes * 2 * 255 <= 65535) {
        scan4_fast_avx2(lut, codes, rows, first, end, code_bytes, q, out);
    } else {
        scan4_fast_scalar(lut, codes, rows, first, end, code_bytes, q, out);
    }
}

void sub_twice(const float* a, const float* b, size_t n, float* out) noexcept {
    if (distance::avx2_enabled()) {
        sub_twice_avx2(a, b, n, out);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = a[i] + -2.0f * b[i];
}

}  // namespace tavren::ivfpq_scan_kernels
