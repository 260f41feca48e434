// The precomputed terms' kernel group: table rows of a pair from a list's
// terms and a query's inner products, the terms a list's codes select, and
// the row and tile additions of the terms path, each AVX2 form beside its
// scalar twin.
#include <algorithm>

#include "kernels/ivfpq_scan_kernels_forms.hpp"

namespace tavren::kernels::ivfpq_scan {

// One sub-quantizer's table row of a query: terms + (-2) * ip.
void terms_row_scalar(const float* terms, const float* ip, float* out) noexcept {
    // A rounded multiply then an add; e.g. terms 5 and ip 1.5 give 5 + -3 = 2.
    for (size_t c = 0; c < 256; ++c) out[c] = terms[c] + -2.0f * ip[c];
}

// out[r] = t[codes[r]] + coarse (first) or out[r] + t[codes[r]], for every row.
void add_row_scalar(const float* t, const uint8_t* codes, size_t rows, bool first, float coarse, float* out) noexcept {
    // first is fixed for the call, so the branch is taken once, not per row.
    if (first) {
        // The coarse term is added after the entry, the order every form keeps so that all give
        // the same bits.
        for (size_t r = 0; r < rows; ++r) out[r] = t[codes[r]] + coarse;
    } else {
        for (size_t r = 0; r < rows; ++r) out[r] = out[r] + t[codes[r]];
    }
}

// 256 is a multiple of 32, so there is no remainder: eight steps of four vectors.
TD_AVX2 void terms_row_avx2(const float* terms, const float* ip, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    for (size_t c = 0; c < 256; c += 32) {
        // The product is rounded before the add (no fused multiply-add), matching
        // terms_row_scalar's bits.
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
    // r is shared by both branches so the scalar call below starts where the vector loops stopped.
    size_t r = 0;
    if (first) {
        const __m256 vc = _mm256_set1_ps(coarse);
        // Four independent lookups per step, so their loads can overlap.
        for (; r + 32 <= rows; r += 32) {
            _mm256_storeu_ps(out + r, _mm256_add_ps(lookup8(t, codes + r), vc));
            _mm256_storeu_ps(out + r + 8, _mm256_add_ps(lookup8(t, codes + r + 8), vc));
            _mm256_storeu_ps(out + r + 16, _mm256_add_ps(lookup8(t, codes + r + 16), vc));
            _mm256_storeu_ps(out + r + 24, _mm256_add_ps(lookup8(t, codes + r + 24), vc));
        }
        // At most three blocks of eight are left after the 32-row loop.
        for (; r + 8 <= rows; r += 8) _mm256_storeu_ps(out + r, _mm256_add_ps(lookup8(t, codes + r), vc));
    } else {
        for (; r + 32 <= rows; r += 32) {
            // The lookups come before out is read; each row is still out + entry, the scalar
            // twin's single add.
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
    // Fewer than eight rows remain; e.g. rows = 45: 32 in the first loop, 8 in the second, 5 here.
    // The pointers are offset, so the scalar twin counts from 0.
    add_row_scalar(t, codes + r, rows - r, first, coarse, out + r);
}

// g[r] = terms[codes[r]]: a list's terms as its rows select them.
void gather_terms_scalar(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept {
    // No bounds check: terms must cover every code that occurs.
    for (size_t r = 0; r < rows; ++r) g[r] = terms[codes[r]];
}

// Per row the table entry g[r] + (-2) * ip[codes[r]] (a multiply then an
// add, the bits of the table row), added as add_row adds it.
void add_terms_scalar(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first, float coarse,
                      float* out) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        // g is indexed by row and ip by the row's code.
        const float t = g[r] + -2.0f * ip[codes[r]];
        // first: entry + coarse; otherwise out[r] + entry.
        out[r] = first ? t + coarse : out[r] + t;
    }
}

// out[r] = g[r] + coarse (first) or out[r] + g[r].
void add_gathered_scalar(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    // Like add_row with the lookup already done into g.
    for (size_t r = 0; r < rows; ++r) out[r] = first ? g[r] + coarse : out[r] + g[r];
}

void compute_terms_scalar(const float* centroid, const float* yt, size_t dsub, const float* norms, const uint8_t* codes,
                          size_t rows, float* g) noexcept {
    // Each row reads its codeword one dimension per row of yt, stride 256.
    for (size_t r = 0; r < rows; ++r) {
        float dot = 0.0f;
        // The float sum runs in t order, the order compute_terms_avx2's lanes keep.
        for (size_t t = 0; t < dsub; ++t) dot += centroid[t] * yt[t * 256 + codes[r]];
        // E.g. dot 1.5 and norm 4 give 2 * 1.5 + 4 = 7.
        g[r] = 2.0f * dot + norms[codes[r]];
    }
}

TD_AVX2 void compute_terms_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                const uint8_t* codes, size_t rows, float* g) noexcept {
    const __m256 two = _mm256_set1_ps(2.0f);
    size_t r = 0;
    // Eight rows a lane each; lookup8 on dimension t's row of yt yields their eight codes' values.
    for (; r + 8 <= rows; r += 8) {
        __m256 dot = _mm256_setzero_ps();
        for (size_t t = 0; t < dsub; ++t) {
            // Multiply then add, not fused, accumulated in t order like the scalar twin.
            dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(centroid[t]), lookup8(yt + t * 256, codes + r)));
        }
        // The norms are looked up by code as well.
        _mm256_storeu_ps(g + r, _mm256_add_ps(_mm256_mul_ps(two, dot), lookup8(norms, codes + r)));
    }
    // Fewer than eight rows remain; the pointers are offset to them.
    compute_terms_scalar(centroid, yt, dsub, norms, codes + r, rows - r, g + r);
}

TD_AVX2 void compute_full_row_avx2(const float* centroid, const float* yt, size_t dsub, const float* norms,
                                   float* out) noexcept {
    const __m256 two = _mm256_set1_ps(2.0f);
    // 32 steps of eight consecutive codewords; no codes, so plain loads replace lookup8.
    for (size_t c = 0; c < 256; c += 8) {
        __m256 dot = _mm256_setzero_ps();
        for (size_t t = 0; t < dsub; ++t) {
            // yt + t * 256 + c holds dimension t of codewords c .. c + 7.
            dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(centroid[t]), _mm256_loadu_ps(yt + t * 256 + c)));
        }
        _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_mul_ps(two, dot), _mm256_loadu_ps(norms + c)));
    }
}

TD_AVX2 void gather_terms_avx2(const float* terms, const uint8_t* codes, size_t rows, float* g) noexcept {
    size_t r = 0;
    // Eight rows per step; the scalar twin takes the last fewer than eight.
    for (; r + 8 <= rows; r += 8) _mm256_storeu_ps(g + r, lookup8(terms, codes + r));
    gather_terms_scalar(terms, codes + r, rows - r, g + r);
}

TD_AVX2 void add_terms_avx2(const float* g, const float* ip, const uint8_t* codes, size_t rows, bool first,
                            float coarse, float* out) noexcept {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const __m256 vc = _mm256_set1_ps(coarse);
    size_t r = 0;
    // 16 rows per step, two independent lookups, then one 8-row block at most, then the scalar
    // twin.
    for (; r + 16 <= rows; r += 16) {
        // The product is rounded before the add, the bits of add_terms_scalar's entry.
        const __m256 t0 = _mm256_add_ps(_mm256_loadu_ps(g + r), _mm256_mul_ps(minus_two, lookup8(ip, codes + r)));
        const __m256 t1 =
            _mm256_add_ps(_mm256_loadu_ps(g + r + 8), _mm256_mul_ps(minus_two, lookup8(ip, codes + r + 8)));
        // first is the same for the whole call; it picks entry + coarse or out + entry per block.
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t0, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t0));
        _mm256_storeu_ps(out + r + 8, first ? _mm256_add_ps(t1, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r + 8), t1));
    }
    for (; r + 8 <= rows; r += 8) {
        const __m256 t = _mm256_add_ps(_mm256_loadu_ps(g + r), _mm256_mul_ps(minus_two, lookup8(ip, codes + r)));
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t));
    }
    add_terms_scalar(g + r, ip, codes + r, rows - r, first, coarse, out + r);
}

// No lookup: g already holds each row's entry.
TD_AVX2 void add_gathered_avx2(const float* g, size_t rows, bool first, float coarse, float* out) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    size_t r = 0;
    // Eight rows per step; the scalar twin takes the rest.
    for (; r + 8 <= rows; r += 8) {
        const __m256 t = _mm256_loadu_ps(g + r);
        _mm256_storeu_ps(out + r, first ? _mm256_add_ps(t, vc) : _mm256_add_ps(_mm256_loadu_ps(out + r), t));
    }
    add_gathered_scalar(g + r, rows - r, first, coarse, out + r);
}

void add_terms_tile_scalar(const float* const* g, const float* const* ip, size_t count, bool starts,
                           const uint8_t* codes, size_t rows, size_t first, float coarse, float* out) noexcept {
    // r starts at first so the AVX2 tile forms can hand over their remainder.
    for (size_t r = first; r < rows; ++r) {
        // Without starts the tile continues the sums that earlier tiles left in out.
        float acc = starts ? 0.0f : out[r];
        for (size_t t = 0; t < count; ++t) {
            float v = g[t][r];
            // A null ip[t] means g[t] already holds the entries.
            if (ip[t] != nullptr) v = v + -2.0f * ip[t][codes[t * rows + r]];
            // With starts, the first sub-quantizer's entry replaces the zero and gets the coarse
            // term; e.g. count 2 gives (v0 + coarse) + v1.
            acc = starts && t == 0 ? v + coarse : acc + v;
        }
        // Each row is written once, after all count sub-quantizers.
        out[r] = acc;
    }
}

void add_table_tile_scalar(const float* const* table, size_t count, bool starts, const uint8_t* codes, size_t rows,
                           size_t first, float coarse, float* out) noexcept {
    for (size_t r = first; r < rows; ++r) {
        float acc = starts ? 0.0f : out[r];
        for (size_t t = 0; t < count; ++t) {
            // Codes are sub-quantizer-major: sub-quantizer t's code for row r is at t * rows + r.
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
    // A null ip skips the lookup; the loaded values are already the entries.
    if (ip == nullptr) return v;
    // Rounded multiply then add, as add_terms_tile_scalar computes v.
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
    // 16 rows per step in two independent chains.
    for (; r + 16 <= rows; r += 16) {
        __m256 a0, a1;
        // starts: sub-quantizer 0's entry plus coarse, so the loop below begins at t0 = 1;
        // otherwise out's running sums and t0 = 0.
        if (starts) {
            a0 = _mm256_add_ps(terms8(g[0] + r, ip[0], codes + r, minus_two), vc);
            a1 = _mm256_add_ps(terms8(g[0] + r + 8, ip[0], codes + r + 8, minus_two), vc);
        } else {
            a0 = _mm256_loadu_ps(out + r);
            a1 = _mm256_loadu_ps(out + r + 8);
        }
        for (size_t t = t0; t < count; ++t) {
            // The eight rows' codes for sub-quantizer t are consecutive in its block of rows
            // codes.
            const uint8_t* c = codes + t * rows + r;
            a0 = _mm256_add_ps(a0, terms8(g[t] + r, ip[t], c, minus_two));
            a1 = _mm256_add_ps(a1, terms8(g[t] + r + 8, ip[t], c + 8, minus_two));
        }
        _mm256_storeu_ps(out + r, a0);
        _mm256_storeu_ps(out + r + 8, a1);
    }
    // After the 16-row loop at most one whole block of eight is left.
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
        // rows scored twice get the same bits twice, and a short list leaves
        // none of its rows to the slower scalar twin.
        const size_t b = rows - 8;
        // last_in, not out + b: rows b .. r - 1 were already stored by this call and would get the
        // tile twice. E.g. rows = 21: rows 0-15 come from the 16-row loop, b = 13, and rows 13-15
        // are rebuilt from their values before the call.
        __m256 a0 = starts ? _mm256_add_ps(terms8(g[0] + b, ip[0], codes + b, minus_two), vc) : last_in;
        for (size_t t = t0; t < count; ++t)
            a0 = _mm256_add_ps(a0, terms8(g[t] + b, ip[t], codes + t * rows + b, minus_two));
        _mm256_storeu_ps(out + b, a0);
        return;
    }
    // Reached only with fewer than eight rows (r = 0) or none left (r = rows, nothing to do).
    add_terms_tile_scalar(g, ip, count, starts, codes, rows, r, coarse, out);
}

TD_AVX2 void add_table_tile_avx2(const float* const* table, size_t count, bool starts, const uint8_t* codes,
                                 size_t rows, float coarse, float* out) noexcept {
    const __m256 vc = _mm256_set1_ps(coarse);
    const size_t t0 = starts ? 1 : 0;
    // Loaded before any store, for the overlapping last block below.
    const __m256 last_in = !starts && rows >= 8 ? _mm256_loadu_ps(out + rows - 8) : _mm256_setzero_ps();
    size_t r = 0;
    // 32 rows per step in four chains, then eight-row blocks, then the overlapping last block.
    for (; r + 32 <= rows; r += 32) {
        __m256 a0, a1, a2, a3;
        if (starts) {
            // With starts, sub-quantizer 0's entry plus coarse opens each sum, as
            // add_table_tile_scalar orders it.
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
    // Unlike add_terms_tile_avx2, up to three eight-row blocks can remain here.
    for (; r + 8 <= rows; r += 8) {
        __m256 a0 = starts ? _mm256_add_ps(lookup8(table[0], codes + r), vc) : _mm256_loadu_ps(out + r);
        for (size_t t = t0; t < count; ++t) a0 = _mm256_add_ps(a0, lookup8(table[t], codes + t * rows + r));
        _mm256_storeu_ps(out + r, a0);
    }
    // E.g. rows = 45: rows 0-31 in the 32-row loop, 32-39 in the 8-row loop, then b = 37 covers
    // 37-44.
    if (r < rows && rows >= 8) {
        // The rest as the last eight rows, as add_terms_tile_avx2 does.
        const size_t b = rows - 8;
        __m256 a0 = starts ? _mm256_add_ps(lookup8(table[0], codes + b), vc) : last_in;
        for (size_t t = t0; t < count; ++t) a0 = _mm256_add_ps(a0, lookup8(table[t], codes + t * rows + b));
        _mm256_storeu_ps(out + b, a0);
        return;
    }
    // Only lists shorter than eight rows, or none left, reach the scalar twin.
    add_table_tile_scalar(table, count, starts, codes, rows, r, coarse, out);
}

}  // namespace tavren::kernels::ivfpq_scan
