// The AVX2 and scalar forms of the IVF-PQ scan kernels kept in the files of
// their kernel groups (ivfpq_scan_kernels_terms.cpp: the precomputed terms'
// rows and tiles; ivfpq_scan_kernels_split.cpp: the split's f64 tables),
// for the dispatch in ivfpq_scan_kernels.cpp. Each form has the contract of
// the kernel it serves (ivfpq_scan_kernels.hpp); AVX2 forms may be called
// only where cpu::avx2_enabled() (those marked TD_AVX2_FMA where
// cpu::fma_enabled()).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/avx2_sum.hpp"

// The GCC/Clang target attribute lets functions marked with it use AVX2 and FMA intrinsics while
// the rest of the build targets a baseline processor.
#define TD_AVX2_FMA __attribute__((target("avx2,fma")))

namespace tavren::kernels::ivfpq_scan {

// The entries t[c[0]] .. t[c[7]] from eight plain loads put together: on
// processors whose hardware gather is microcoded, eight loads cost less than
// one gather. The same values, so the same bits, whichever way they are
// loaded.
TD_AVX2 inline __m256 lookup8(const float* t, const uint8_t* c) noexcept {
    // _mm_set_ps takes its arguments highest lane first, so lane 0 holds t[c[0]].
    const __m128 lo = _mm_set_ps(t[c[3]], t[c[2]], t[c[1]], t[c[0]]);
    const __m128 hi = _mm_set_ps(t[c[7]], t[c[6]], t[c[5]], t[c[4]]);
    // The second four go to the upper 128 bits, so lane k holds t[c[k]] for k = 0 .. 7; each code
    // is a byte, so t must have an entry for every code that occurs.
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// ---- Precomputed terms ----

void terms_row_scalar(const float* terms, const float* ip, float* out) noexcept;
// With first, out[r] = t[codes[r]] + coarse and out's old values are never read; otherwise the
// entry is added to out[r]. Zero rows writes nothing.
void add_row_scalar(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept;
// All 256 entries, 32 per step; each lane does a separate multiply and add, as terms_row_scalar
// does.
TD_AVX2 void terms_row_avx2(const float* terms, const float* ip, float* out) noexcept;
// 32 rows per step, then 8, then the scalar twin for the last fewer than eight.
TD_AVX2 void add_row_avx2(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse,
                          float* out) noexcept;
// g is indexed by row, not by code.
void gather_terms_scalar(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept;
// ip is indexed by each row's code and g by the row itself.
void add_terms_scalar(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first, float coarse,
                      float* out) noexcept;
void add_gathered_scalar(const float* g, size_t rows, bool first, float coarse, float* out) noexcept;
// g[r] = 2 * dot(centroid, codeword codes[r]) + norms[codes[r]], with yt dimension-major: yt[t *
// 256 + c] is codeword c's value t.
void compute_terms_scalar(const float* centroid, const float* yt, size_t dsub, const float* norms, const uint8_t* codes,
                          size_t rows, float* g) noexcept;
// Eight rows a lane each, every lane summing in t order; the rest go to the scalar twin.
TD_AVX2 void compute_terms_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                const uint8_t* codes, size_t rows, float* g) noexcept;
// The same terms for all 256 codewords in code order, without codes, so yt and norms are read
// contiguously.
TD_AVX2 void compute_full_row_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                   float* out) noexcept;
TD_AVX2 void gather_terms_avx2(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept;
TD_AVX2 void add_terms_avx2(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first,
                            float coarse, float* out) noexcept;
TD_AVX2 void add_gathered_avx2(const float* g, size_t rows, bool first, float coarse, float* out) noexcept;
// Rows from first to rows; codes are sub-quantizer-major (codes[t * rows + r]), and a null ip[t]
// means g[t] already holds that sub-quantizer's entries.
void add_terms_tile_scalar(const float* const* g, const float* const* ip, size_t count, bool starts,
                           const uint8_t* codes, size_t rows, size_t first, float coarse, float* out) noexcept;
void add_table_tile_scalar(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                           size_t first, float coarse, float* out) noexcept;
// No first row: covers every row itself, ending a list of eight or more rows with an overlapping
// last block of eight.
TD_AVX2 void add_terms_tile_avx2(const float* const* g, const float* const* ip, size_t count, bool starts,
                                 const uint8_t* codes, size_t rows, float coarse, float* out) noexcept;
TD_AVX2 void add_table_tile_avx2(const float* const* table, size_t count, bool starts, const uint8_t* codes,
                                 size_t rows, float coarse, float* out) noexcept;

// ---- The split ----

void add_split_tile_scalar(const double* const* g, const double* const* eph, const double* r_sq, size_t count,
                           bool starts, const uint8_t* codes, size_t rows, size_t first, float* out) noexcept;
// Per row and sub-quantizer the entry (g[t][r] + r_sq[t]) - 2 * eph[t][code], kept only when above
// 0, as f32.
TD_AVX2 void add_split_tile_avx2(const double* const* g, const double* const* eph, const double* r_sq, size_t count,
                                 bool starts, const uint8_t* codes, size_t rows, float* out) noexcept;
// out[c] for c from first to ksub: the f64 dot of x with column c of yt, whose rows hold ksub
// values.
void dot_rows_f64_scalar(const float* x, const float* yt, size_t w, size_t first, size_t ksub, double* out) noexcept;
// With norms non-null, each out[c] becomes (s + s) + norms[c].
TD_AVX2_FMA void dot_rows_f64_avx2(const float* x, const float* yt, size_t w, size_t ksub, const double* norms,
                                   double* out) noexcept;
// Four query vectors against one yt, each run of yt loaded and widened once for all four.
TD_AVX2_FMA void dot_rows_f64_x4_avx2(const float* const x[4], const float* yt, size_t w, size_t ksub,
                                      double* const out[4]) noexcept;
void stable_terms_scalar(const float* x, const float* yt, size_t w, const double* norms, const uint8_t* codes,
                         size_t rows, double* g) noexcept;
// yt's rows always hold 256 codewords here.
TD_AVX2_FMA void stable_terms_avx2(const float* x, const float* yt, size_t w, const double* norms, const uint8_t* codes,
                                   size_t rows, double* g) noexcept;
// book is codeword-major; w must be a multiple of 4 and at most 64 (the widened query's buffer).
TD_AVX2_FMA void stable_terms_book_avx2(const float* x, const float* book, size_t w, const double* norms,
                                        const uint8_t* codes, size_t rows, double* g) noexcept;
// Codewords of exactly eight values.
TD_AVX2_FMA void stable_terms_book8_avx2(const float* x, const float* book, const double* norms, const uint8_t* codes,
                                         size_t rows, double* g) noexcept;
// r_sq[t] = the f64 squared distance between q and c over sub-vector t, whose w values start at t
// * w.
void split_residuals_scalar(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept;
// Four sub-quantizers per step; each step of x loads four floats, so w must be a multiple of 4.
TD_AVX2 void split_residuals_avx2(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept;
// out[c] = max((stable[c] + r) - 2 * eph[c], 0) as f32, for c from first to n.
void combine_rows_f64_scalar(const double* stable, const double* eph, double r, size_t first, size_t n,
                             float* out) noexcept;
// Four entries per step, the rest from the scalar twin.
TD_AVX2 void combine_rows_f64_avx2(const double* stable, const double* eph, double r, size_t n, float* out) noexcept;

}  // namespace tavren::kernels::ivfpq_scan
