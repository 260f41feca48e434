/* A C99 host builds DiskANN indexes (default options) of rows that trap a
 * proximity graph, through the shared library, and compares each with an
 * easy twin of the same rows:
 *  - inner product over Gaussian rows half of which are copies of one row
 *    (600 x 8 exact, 3000 x 32 with noise of 1e-2): recall@10 at automatic
 *    width and at l_search 100 within 0.02 of the same rows with the block
 *    thinned to one row (before near copies were pruned: 0.53 and 0.25);
 *  - cosine over sparse counts (95 % zeros) of which 5 % are all zero:
 *    recall@10 at l_search 10 (= top_k), 20, 100 and 500 and at automatic
 *    width, batch and single, and filtered to three row IDs in four (a PQ
 *    scan whose 64 candidates zero rows could fill), batch and single,
 *    within 0.02 of the same rows without the zero rows (before zero rows
 *    were kept apart: 0.17 to 0.86 unfiltered; before a zero row's PQ code
 *    read as a row at cos 0: 0.92 at l_search 10 against 0.96, and 0.08
 *    filtered);
 *  - calibration at top_k 250 over isotropic rows: the width it returns
 *    keeps 98 % of its rows at 400, the next larger width it tries, or is
 *    400 (before: 250 unmeasured, which keeps about 92 % here).
 * Recall counts a result as found when its exact distance is at most the
 * tenth smallest (ties count). */
#include <math.h>

#include "host_sink.h"

enum { K = 10, NQ = 40 };

static uint64_t rng_state = 20240611;
static double next_unit(void) { return host_lcg_unit(&rng_state); }
static float next_normal(void) { return host_lcg_normal(&rng_state); }

/* An index built with the default DiskANN options over n rows (row ID =
   row number), open on `file`; NULL (counted) on failure. */
typedef struct {
    Sink file;
    TavrenDadizaReaderHandle *reader;
} Built;

static int build(Built *b, const float *rows, size_t n, size_t d, const char *metric) {
    char dimension[32];
    const char *keys[] = {"index.type", "dimension", "metric"};
    const char *values[3];
    TavrenDadizaTrainerHandle *trainer;
    TavrenDadizaTrainingHandle *trained;
    TavrenDadizaWriterHandle *writer;
    int64_t *ids = (int64_t *)malloc(n * sizeof(int64_t));
    FfiInputFile input;
    size_t i;
    sprintf(dimension, "%u", (unsigned)d);
    values[0] = "diskann";
    values[1] = dimension;
    values[2] = metric;
    sink_init(&b->file);
    b->reader = NULL;
    CHECK(ids != NULL);
    if (ids == NULL) return 0;
    for (i = 0; i < n; ++i) ids[i] = (int64_t)i;
    trainer = tavren_dadiza_trainer_open(keys, values, 3);
    CHECK(trainer != NULL);
    if (trainer == NULL) {
        free(ids);
        return 0;
    }
    CHECK(tavren_dadiza_trainer_add_training_vectors(trainer, rows, n) == 0);
    trained = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    CHECK(trained != NULL);
    writer = trained ? tavren_dadiza_writer_open(trained) : NULL;
    tavren_dadiza_training_free(trained);
    CHECK(writer != NULL);
    if (writer != NULL) {
        CHECK(tavren_dadiza_writer_add_vectors(writer, ids, rows, n) == 0);
        CHECK(tavren_dadiza_writer_write_index(writer, sink_output(&b->file, 0)) == 0);
        tavren_dadiza_writer_free(writer);
    }
    free(ids);
    memset(&input, 0, sizeof input);
    input.user_data = &b->file;
    input.read_ranges_fn = sink_read;
    input.read_latency_ns = 1000;
    b->reader = tavren_dadiza_reader_open(input);
    CHECK(b->reader != NULL);
    return b->reader != NULL;
}

static void release(Built *b) {
    tavren_dadiza_reader_free(b->reader);
    free(b->file.bytes);
}

/* A search of nq queries at `width` (0 = automatic), k per query: one batch
   call, or one call per query (single); with filter bytes the filtered
   exports. */
typedef struct {
    int single;
    const uint8_t *filter;
    size_t filter_len;
} Form;

static const Form kBatch = {0, NULL, 0};

static int search_form(const Built *b, const float *queries, size_t nq, size_t d, size_t k, size_t width, Form form,
                       int64_t *ids, float *distances) {
    FfiSearchParams p;
    size_t q;
    int rc = 0;
    p.top_k = k;
    p.width_type = width == 0 ? TAVREN_DADIZA_WIDTH_AUTO : TAVREN_DADIZA_WIDTH_L_SEARCH;
    p.width = width;
    if (!form.single && form.filter == NULL) {
        rc = tavren_dadiza_reader_search_batch(b->reader, queries, nq, p, ids, distances, nq * k);
    } else if (!form.single) {
        rc = tavren_dadiza_reader_search_batch_with_roaring_filter(b->reader, queries, nq, p, form.filter,
                                                                   form.filter_len, ids, distances, nq * k);
    }
    for (q = 0; form.single && rc == 0 && q < nq; ++q) {
        rc = form.filter == NULL
                 ? tavren_dadiza_reader_search(b->reader, queries + q * d, p, ids + q * k, distances + q * k, k)
                 : tavren_dadiza_reader_search_with_roaring_filter(b->reader, queries + q * d, p, form.filter,
                                                                   form.filter_len, ids + q * k, distances + q * k, k);
    }
    if (rc != 0) {
        fprintf(stderr, "search: %s\n", tavren_dadiza_last_error());
        ++failures;
        return 0;
    }
    return 1;
}

static int search(const Built *b, const float *queries, size_t nq, size_t k, size_t width, int64_t *ids,
                  float *distances) {
    return search_form(b, queries, nq, 0, k, width, kBatch, ids, distances);
}

/* recall@10 of a search at `width` against the host's brute force over the
   rows `admit` marks (every row when NULL). */
static double recall_of(const Built *b, const float *rows, size_t n, size_t d, const char *metric, const float *queries,
                        size_t width, Form form, const unsigned char *admit) {
    int64_t ids[NQ * K];
    float distances[NQ * K];
    double *all = (double *)malloc(n * sizeof(double));
    size_t q, i, j, hits = 0;
    if (all == NULL || !search_form(b, queries, NQ, d, K, width, form, ids, distances)) {
        free(all);
        return 0;
    }
    for (q = 0; q < NQ; ++q) {
        const float *query = queries + q * d;
        double best[K], bar;
        size_t have = 0;
        for (j = 0; j < K; ++j) best[j] = HUGE_VAL;
        for (i = 0; i < n; ++i) {
            const double v = exact_distance(metric, query, rows + i * d, d);
            all[i] = v;
            if (admit == NULL || admit[i]) keep_smallest(best, &have, K, v);
        }
        bar = best[K - 1] + 1e-9 * (fabs(best[K - 1]) > 1.0 ? fabs(best[K - 1]) : 1.0);
        for (j = 0; j < K; ++j) {
            const int64_t id = ids[q * K + j];
            if (id >= 0 && (size_t)id < n && (admit == NULL || admit[id]) && all[id] <= bar) ++hits;
        }
    }
    free(all);
    return (double)hits / (NQ * K);
}

static double recall(const Built *b, const float *rows, size_t n, size_t d, const char *metric, const float *queries,
                     size_t width) {
    return recall_of(b, rows, n, d, metric, queries, width, kBatch, NULL);
}

/* The portable serialisation of a 64-bit Roaring bitmap of the row IDs i
   below n (< 65536) with admit[i] set, at most 4096 of them: one bitmap, one
   array container. Returns the length (at most 28 + 2 x 4096). */
static size_t filter_bytes(const unsigned char *admit, size_t n, uint8_t *out) {
    uint16_t values[4096];
    size_t i, count = 0;
    for (i = 0; i < n; ++i) {
        if (admit[i]) values[count++] = (uint16_t)i;
    }
    return array_filter_bytes(values, count, out);
}

/* ---- a block of copies under inner product ------------------------------ */

enum { IP_MAX = 3000 * 32 };

static void copies_case(size_t n, size_t d, double noise) {
    static float rows[IP_MAX], thinned[IP_MAX], queries[NQ * 32];
    static const size_t widths[] = {0, 100};
    size_t i, j, kept = 0, w;
    Built block, thin;
    for (i = 0; i < n * d; ++i) rows[i] = next_normal();
    /* Every odd row repeats row 0 (with noise when asked); the thinned twin
       keeps the even rows only. */
    for (i = 1; i < n; i += 2) {
        for (j = 0; j < d; ++j) rows[i * d + j] = rows[j] + (float)(noise * next_normal());
    }
    for (i = 0; i < n; i += 2) memcpy(thinned + (kept++) * d, rows + i * d, sizeof(float) * d);
    for (i = 0; i < NQ * d; ++i) queries[i] = next_normal();
    if (!build(&block, rows, n, d, "inner_product") || !build(&thin, thinned, kept, d, "inner_product")) return;
    for (w = 0; w < sizeof widths / sizeof widths[0]; ++w) {
        const double got = recall(&block, rows, n, d, "inner_product", queries, widths[w]);
        const double want = recall(&thin, thinned, kept, d, "inner_product", queries, widths[w]);
        printf("inner product, %u x %u, copies with noise %g, width %u: recall@10 %.4f, thinned %.4f\n", (unsigned)n,
               (unsigned)d, noise, (unsigned)widths[w], got, want);
        if (got < want - 0.02) {
            fprintf(stderr, "a block of copies costs recall: %.4f against %.4f\n", got, want);
            ++failures;
        }
    }
    release(&block);
    release(&thin);
}

/* ---- all-zero rows under cosine ------------------------------------------ */

enum { SP_N = 2000, SP_D = 256 };

/* A sparse count row: each value non-zero with probability 0.05, then 1 plus
   a geometric count. */
static void count_row(float *out) {
    size_t j;
    for (j = 0; j < SP_D; ++j) {
        float v = 0.0f;
        if (next_unit() < 0.05) {
            v = 1.0f;
            while (next_unit() < 0.5) v += 1.0f;
        }
        out[j] = v;
    }
}

static void zero_rows_case(void) {
    static float rows[SP_N * SP_D], nonzero[SP_N * SP_D], queries[NQ * SP_D];
    static unsigned char admit[SP_N], admit_kept[SP_N];
    static uint8_t admit_bytes[28 + 2 * SP_N], admit_kept_bytes[28 + 2 * SP_N];
    static const size_t widths[] = {0, 10, 20, 100, 500};
    static const char *const names[] = {"batch", "single", "filtered batch", "filtered single"};
    size_t i, kept = 0, zeros = 0, w, f;
    Built with, without;
    for (i = 0; i < SP_N; ++i) {
        count_row(rows + i * SP_D);
        admit[i] = i % 4 != 3;
        if (next_unit() < 0.05) {
            memset(rows + i * SP_D, 0, sizeof(float) * SP_D);
            ++zeros;
        } else {
            /* The twin admits the same non-zero rows under its own row IDs. */
            admit_kept[kept] = admit[i];
            memcpy(nonzero + (kept++) * SP_D, rows + i * SP_D, sizeof(float) * SP_D);
        }
    }
    for (i = 0; i < NQ; ++i) count_row(queries + i * SP_D);
    CHECK(zeros > 50);
    if (!build(&with, rows, SP_N, SP_D, "cosine") || !build(&without, nonzero, kept, SP_D, "cosine")) return;
    for (f = 0; f < 4; ++f) {
        const int filtered = f >= 2;
        Form form_with = {(int)(f % 2), NULL, 0}, form_without = {(int)(f % 2), NULL, 0};
        if (filtered) {
            form_with.filter = admit_bytes;
            form_with.filter_len = filter_bytes(admit, SP_N, admit_bytes);
            form_without.filter = admit_kept_bytes;
            form_without.filter_len = filter_bytes(admit_kept, kept, admit_kept_bytes);
        }
        for (w = 0; w < sizeof widths / sizeof widths[0]; ++w) {
            double got, want;
            /* Single searches at l_search = top_k and automatic width only. */
            if (f == 1 && widths[w] != 0 && widths[w] != K) continue;
            /* A filtered PQ scan does not depend on the width. */
            if (filtered && widths[w] != 0) continue;
            got = recall_of(&with, rows, SP_N, SP_D, "cosine", queries, widths[w], form_with, filtered ? admit : NULL);
            want = recall_of(&without, nonzero, kept, SP_D, "cosine", queries, widths[w], form_without,
                             filtered ? admit_kept : NULL);
            printf("cosine, %u zero rows, %s, width %u: recall@10 %.4f, without them %.4f\n", (unsigned)zeros, names[f],
                   (unsigned)widths[w], got, want);
            if (got < want - 0.02) {
                fprintf(stderr, "zero rows cost the other rows recall (%s, width %u): %.4f against %.4f\n", names[f],
                        (unsigned)widths[w], got, want);
                ++failures;
            }
        }
    }
    release(&with);
    release(&without);
}

/* ---- calibration measures every width it returns -------------------------- */

enum { CAL_N = 4000, CAL_D = 32, CAL_Q = 20, CAL_K = 250, CAL_NEXT = 400 };

/* The share of A's rows (per query, as multisets) that B also holds. */
static double kept_share(const int64_t *a, const int64_t *b, size_t nq, size_t k) {
    size_t q, i, j, kept = 0;
    static unsigned char used[CAL_K];
    for (q = 0; q < nq; ++q) {
        memset(used, 0, sizeof used);
        for (i = 0; i < k; ++i) {
            for (j = 0; j < k; ++j) {
                if (!used[j] && b[q * k + j] == a[q * k + i]) {
                    used[j] = 1;
                    ++kept;
                    break;
                }
            }
        }
    }
    return (double)kept / (double)(nq * k);
}

static void calibration_case(void) {
    static float rows[CAL_N * CAL_D], queries[CAL_Q * CAL_D];
    static int64_t at_l[CAL_Q * CAL_K], at_next[CAL_Q * CAL_K];
    static float distances[CAL_Q * CAL_K];
    uint64_t l = 0;
    size_t i;
    Built b;
    for (i = 0; i < CAL_N * CAL_D; ++i) rows[i] = next_normal();
    for (i = 0; i < CAL_Q * CAL_D; ++i) queries[i] = next_normal();
    if (!build(&b, rows, CAL_N, CAL_D, "l2")) return;
    CHECK(tavren_dadiza_reader_calibrate_search_width(b.reader, queries, CAL_Q, CAL_K, &l) == 0);
    printf("calibration at top_k %u: l_search %u\n", (unsigned)CAL_K, (unsigned)l);
    CHECK(l >= CAL_K && l <= CAL_NEXT);
    if (l < CAL_NEXT && search(&b, queries, CAL_Q, CAL_K, (size_t)l, at_l, distances) &&
        search(&b, queries, CAL_Q, CAL_K, CAL_NEXT, at_next, distances)) {
        const double share = kept_share(at_l, at_next, CAL_Q, CAL_K);
        printf("l_search %u keeps %.4f of its rows at %u\n", (unsigned)l, share, (unsigned)CAL_NEXT);
        if (share < 0.98) {
            fprintf(stderr, "calibrated l_search %u keeps only %.4f of its rows at %u\n", (unsigned)l, share,
                    (unsigned)CAL_NEXT);
            ++failures;
        }
    }
    release(&b);
}

int main(void) {
    copies_case(600, 8, 0.0);
    copies_case(3000, 32, 1e-2);
    zero_rows_case();
    calibration_case();
    return failures == 0 ? 0 : 1;
}
