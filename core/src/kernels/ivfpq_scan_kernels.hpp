// Scoring kernels of the IVF-PQ list scans: rows of PQ codes in the
// transposed layout (code byte k of row r at k * rows + r) scored against a
// distance table of m x ksub floats (entry j * ksub + c).
//
// Every kernel has an AVX2 body and a scalar twin that add in the same order
// per row, so both give the same bits; the AVX2 body is used when
// cpu::avx2_enabled() (the test switch forces the twin). No kernel
// allocates, and no FMA is used. Preconditions (buffer lengths) are the
// caller's: the scan module checks them once per list, not per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavren::kernels::ivfpq_scan {

// 8-bit codes, every row of a run: out[r] = (table[codes[r]] + coarse), then
// + table[j * 256 + codes[j * rows + r]] for j = 1 .. m-1 in order. The
// cache lines of `ahead` (what the caller scans next) are asked for a few
// at a time as the rows go, a hint with no effect on the sums.
void scan8_all(const float* table, const uint8_t* codes, size_t rows, size_t m, float coarse, float* out,
               std::span<const uint8_t> ahead = {}) noexcept;
// 8-bit codes, one row, the same additions as scan8_all.
float scan8_row(const float* table, const uint8_t* codes, size_t rows, size_t r, size_t m, float coarse) noexcept;

// Bit r of the result (r < count <= 64) is set when dist[r] + add is below
// `bound` (an ordered comparison: a NaN sum never is). A full heap takes a
// row only below its worst rank, which never rises: rows left out here
// would be refused by the heap anyway.
uint64_t rows_below(const float* dist, size_t count, float add, float bound) noexcept;

// A query's inner products with the 256 codewords of one 8-value chunk:
// out[c] = <q, codeword c>, the codewords dimension-major (yt[t * 256 + c]),
// with the bits of distance::fvec_ip_batch_cols for 8 values: the products
// p_t = q[t] * yt[t * 256 + c], then ((p0 + p4) + (p2 + p6)) + ((p1 + p5) +
// (p3 + p7)), then + 0. The query's values are read once for all 256
// codewords instead of once per eight.
void codeword_dots8(const float* q, const float* yt, float* out) noexcept;

// ---- Precomputed terms, one sub-quantizer at a time -------------------------------------
//
// Under l2 with residual codes and the precomputed terms P of a list, the
// table of a (query, list) pair is T[i] = P[i] + (-2) * ip[i] (a multiply,
// exact, then an add), ip the query's inner products with the codewords,
// and a row's distance is (T[c_0] + coarse) + T[256 + c_1] + ... in
// sub-quantizer order. These kernels score rows one sub-quantizer j at a
// time with the bits of that formula, so that no pair's table of m x 256
// entries is ever built whole: `first` is j == 0, `out` the rows' running
// distances, `codes` the list's stripe j (one byte per row).

// Asks for the cache lines of one row of 256 floats into the first-level
// cache (a hint; never faults): the rows a list's table is built from, and
// its held terms, are read from memory in order, a tile of sub-quantizers
// ahead of their use. Asked into the second level only, the loads of a
// lone query's held terms would still wait on every block of rows.
void prefetch_row(const float* row) noexcept;
// Asks for the cache lines of bytes [p, p + n) (a hint; never faults).
void prefetch_bytes(const void* p, size_t n) noexcept;
// The same into the first-level cache.
void prefetch_bytes_near(const void* p, size_t n) noexcept;

// T's row j into out[0 .. 256]: terms_row[c] + (-2) * ip_row[c].
void table_row(const float* terms_row, const float* ip_row, float* out) noexcept;
// out[r] = t[codes[r]] + coarse (first) or out[r] + t[codes[r]].
void add_table_row(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept;

// A short list's terms as its rows select them, once for all its queries:
// g[r] = terms_row[codes[r]], or the same values computed from the codebook
// (the table's own arithmetic): g[r] = 2 * dot + norms_row[codes[r]], dot
// the sum from +0, t = 0 .. dsub-1 in order, of centroid_j[t] *
// yt_j[t * 256 + codes[r]] (yt_j: the sub-quantizer's codewords
// dimension-major), read from the second-level cache instead of the table's
// rows in memory.
void gather_terms_row(const float* terms_row, const uint8_t* codes, size_t rows, float* g) noexcept;
void compute_terms_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                       const uint8_t* codes, size_t rows, float* g) noexcept;
// The whole terms row (256 entries) computed from the codebook with the
// same arithmetic, eight codewords per step from plain loads: cheaper than
// compute_terms_row once a list has about 100 rows or more.
void compute_terms_full_row(const float* centroid_j, const float* yt_j, size_t dsub, const float* norms_row,
                            float* out) noexcept;
// Per row the table entry g[r] + (-2) * ip_row[codes[r]], added as
// add_table_row adds it; for a query row of zeros (ip all +0, so T is the
// terms) add_gathered_row adds g[r] itself.
void add_terms_row(const float* g, const float* ip_row, const uint8_t* codes, size_t rows, bool first, float coarse,
                   float* out) noexcept;
void add_gathered_row(const float* g, size_t rows, bool first, float coarse, float* out) noexcept;

// The same additions over a tile of `count` consecutive sub-quantizers j0,
// j0 + 1, ... at once, each block of rows keeping its running distances in
// registers for the whole tile instead of reading and writing `out` once
// per sub-quantizer. `codes` is the stripe of j0 (stripe j0 + t at codes +
// t * rows); `starts` says j0 == 0 (out is then written, not read). Per
// row and sub-quantizer j0 + t: add_terms_tile adds g[t][r] + (-2) *
// ip[t][codes[r]], or g[t][r] itself where ip[t] is null (a zero row);
// add_table_tile adds table[t][codes[r]].
void add_terms_tile(const float* const* g, const float* const* ip, size_t count, bool starts, const uint8_t* codes,
                    size_t rows, float coarse, float* out) noexcept;
void add_table_tile(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                    float coarse, float* out) noexcept;

// 4-bit codes (ksub 16, code_bytes = m / 2), rows [first, end) scored
// exactly: s = 0, then for each code byte k, s = s + table[32k + low nibble],
// s = s + table[32k + 16 + high nibble]; out[r] = s.
void scan4_exact(const float* table, const uint8_t* codes, size_t rows, size_t first, size_t end, size_t code_bytes,
                 float* out) noexcept;

// The 8-bit quantised form of a 4-bit table: per sub-quantizer j its
// smallest entry min_j, one width w (the largest max_j - min_j over the
// sub-quantizers) and entry lut[i] = trunc((table[i] - min_j) * 255 / w)
// clamped to [0, 255]. A row's estimate is sum(lut entries) * (w / 255) +
// sum_j min_j. NaN entries are ignored for the range and quantise to 0; a
// width that is not a positive finite number quantises every entry to 0, so
// every row scores sum_j min_j.
struct QuantizedTable {
    float step = 0.0f;  // w / 255, or 0
    float base = 0.0f;  // sum of the minima, sub-quantizers in order
};
// `lut` receives m * 16 bytes.
QuantizedTable quantize_table4(std::span<const float> table, size_t m, std::span<uint8_t> lut) noexcept;

// 4-bit codes, rows [first, end) from the quantised table: out[r] =
// float(S) * step + base, S the sum of the row's lut entries. The sum is held
// in 16 bits while m * 255 fits (m <= 257), else in 32 bits.
void scan4_fast(const uint8_t* lut, const uint8_t* codes, size_t rows, size_t first, size_t end, size_t code_bytes,
                QuantizedTable q, float* out) noexcept;

// Element-wise out[i] = a[i] + (-2) * b[i] (the precomputed-term table of a
// pair), a multiply then an add.
void sub_twice(const float* a, const float* b, size_t n, float* out) noexcept;

// The split's combined entries over a tile of `count` sub-quantizers, as
// add_table_tile adds table entries (coarse term 0): per row and
// sub-quantizer j0 + t the entry f32((g[t][r] + r_sq[t]) - (e + e)) when
// that is above 0, else 0 (NaN too), with e = eph[t][codes[t * rows + r]]:
// combine_rows_f64's entry for the row's code, g[t] the row's stable terms
// (gather_f64_row) and r_sq[t] the pair's squared residual of the chunk.
void add_split_tile(const double* const* g, const double* const* eph, const double* r_sq, size_t count, bool starts,
                    const uint8_t* codes, size_t rows, float* out) noexcept;
// g[r] = row[codes[r]].
void gather_f64_row(const double* row, const uint8_t* codes, size_t rows, double* g) noexcept;

// out[c] = sum over t in [0, w) of x[t] * yt[t * ksub + c] for c in [0, ksub)
// (yt: one sub-quantizer's codewords transposed, dimension-major), in f64
// (each product exact), the sum running over t in ascending order (the split
// tables of the batch search).
void dot_rows_f64(const float* x, const float* yt, size_t w, size_t ksub, double* out) noexcept;
// out[c] = (s + s) + norms[c] for s = dot_rows_f64's out[c]: a split stable
// row, the sum doubled and the norm added while it is still in a register.
void stable_row_f64(const float* x, const float* yt, size_t w, size_t ksub, const double* norms, double* out) noexcept;
// g[r] = stable_row_f64's out[codes[r]] (ksub 256) for r in [0, rows),
// computed for the selected codewords only: for a list of about a hundred
// rows or fewer, cheaper than the whole row and gather_f64_row.
// `book` holds the same codewords as stored (codeword c's w values at
// book + c * w).
void stable_terms_f64(const float* x, const float* yt, const float* book, size_t w, const double* norms,
                      const uint8_t* codes, size_t rows, double* g) noexcept;
// The split's squared residuals of `count` consecutive sub-quantizers of w
// values each (q and c their query and centroid values, w apart): r_sq[t]
// = the sum from +0 over x in ascending order of (f64(q) - f64(c))^2, a
// multiply then an add (the square of a difference is not exact).
void split_residuals(const float* q, const float* c, size_t w, size_t count, double* r_sq) noexcept;
// dot_rows_f64 of four vectors x[0..3] against the same codewords into
// out[0..3], with the same bits: each codeword value is loaded and widened
// once for the four.
void dot_rows_f64_x4(const float* const x[4], const float* yt, size_t w, size_t ksub, double* const out[4]) noexcept;
// out[c] = f32((stable[c] + r) - (eph[c] + eph[c])) when that is above 0,
// else 0 (NaN too), for c in [0, n).
void combine_rows_f64(const double* stable, const double* eph, double r, size_t n, float* out) noexcept;

}  // namespace tavren::kernels::ivfpq_scan
