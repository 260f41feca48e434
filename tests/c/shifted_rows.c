/* A C99 host checks that moving every row and query by one common vector
 * does not change what the library returns beyond noise. Under l2 such a
 * shift keeps every distance, so recall@10 against the exact neighbours of
 * each set must stay where it is; what it can change is rounding: costs
 * expanded as |x|^2 + |c|^2 - 2 x.c, and f16 rows, round relative to the
 * values, not to the distances between them.
 *
 * For each index type (IVF-FLAT, IVF-SQ, IVF-PQ, IVF-RQ, DiskANN with its
 * default and with f32 raw vectors) the host builds on a small clustered set
 * and compares recall@10 at a few widths:
 *   - the set at +0 with the same set at one common offset in every value;
 *   - two groups of the same clusters, the second at +50, with the same
 *     groups, the second at +10,000;
 *   - for the IVF types also on a wide set whose nlist x dimension reaches
 *     1,000,000, where rows are assigned to lists through a proximity graph
 *     over the centroids (ivf.coarse-assignment auto).
 * Two recalls of one width must differ by at most kTolerance. Last, 1-bit
 * IVF-RQ on structureless N(0,1) rows at +3,000, queried with copies of
 * rows, must rank the row itself first for at least 95 % of the queries.
 *
 * Usage: c_shifted_rows [seed] (the data's seed; default 1). */
#include <math.h>

#include "host_sink.h"

enum { K = 10, MAX_WIDTHS = 3, MAX_SHIFTS = 2 };

/* Two recalls@10 of one width on a set and on its shifted copy may differ
 * by this much (100 queries: steps of 0.001; 20 on the wide set: 0.005).
 * Over seeds 1 to 20 the library differs by at most 0.016 between such
 * pairs (DiskANN at l_search 10 and IVF-PQ, whose codes are trained anew on
 * differently rounded rows, the widest); a library that rounds expanded
 * costs or f16 rows far from the origin loses 0.04 to 0.9 here. */
static const double kTolerance = 0.03;

/* ---- data --------------------------------------------------------------------- */

static uint64_t rng_state;
static int have_spare;
static double spare;
static double uniform(void) {
    /* SplitMix64, 53 bits in (0, 1). */
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return ((double)(z >> 11) + 0.5) / 9007199254740992.0;
}
/* Standard normal values, two per pair of uniform ones (Box-Muller). */
static double normal(void) {
    double a, b;
    if (have_spare) {
        have_spare = 0;
        return spare;
    }
    a = sqrt(-2.0 * log(uniform()));
    b = 6.283185307179586 * uniform();
    spare = a * sin(b);
    have_spare = 1;
    return a * cos(b);
}
static void seed_rng(uint64_t seed) {
    rng_state = seed;
    have_spare = 0;
}

/* A set of rows and queries. Clustered: centres N(0, centre_spread^2) per
 * value, rows and queries a random centre plus N(0, 1) per value. Plain
 * (clusters 0): rows N(0, 1) per value, the queries copies of nq rows spread
 * over the set. */
typedef struct {
    const char *name;
    size_t n, nq, d, clusters;
    double centre_spread;
    size_t nlist;
} Shape;

enum { CLUSTERED, WIDE, PLAIN };
static const Shape shapes[] = {
    {"clustered", 1000, 100, 32, 40, 4.0, 16},
    /* 128 lists of 8,000 values: 1,024,000, past the 1,000,000 from which
       rows are assigned through a graph over the centroids. Few rows keep
       the build fast. */
    {"wide clustered", 256, 20, 8000, 16, 4.0, 128},
    {"plain", 10000, 100, 32, 0, 0.0, 8},
};

/* Where a set sits: every value moved by `common`, and those of the second
 * half of the rows and of the queries by `second` more. */
typedef struct {
    double common, second;
} Offset;

/* A drawn set with its exact neighbours: exact[q * n + r] is the squared l2
 * distance of query q to row r in double, bar[q] the query's tenth smallest. */
typedef struct {
    const Shape *shape;
    float *rows, *queries;
    double *exact, *bar;
} Set;

/* The K-th smallest of n values. */
static double kth_smallest(const double *values, size_t n) {
    double best[K];
    size_t m = 0, i, j;
    for (i = 0; i < n; ++i) {
        if (m == K && values[i] >= best[K - 1]) continue;
        if (m < K) ++m;
        for (j = m - 1; j > 0 && best[j - 1] > values[i]; --j) best[j] = best[j - 1];
        best[j] = values[i];
    }
    return best[K - 1];
}

/* The set of `shape` drawn from `seed` at `at`: the same draws at every
 * offset, so two offsets give the same set moved. */
static void make_set(const Shape *shape, uint64_t seed, Offset at, Set *set) {
    const size_t n = shape->n, nq = shape->nq, d = shape->d;
    double *centres = NULL;
    size_t i, j, q;
    set->shape = shape;
    set->rows = (float *)malloc(n * d * sizeof(float));
    set->queries = (float *)malloc(nq * d * sizeof(float));
    set->exact = (double *)malloc(nq * n * sizeof(double));
    set->bar = (double *)malloc(nq * sizeof(double));
    if (set->rows == NULL || set->queries == NULL || set->exact == NULL || set->bar == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    seed_rng(seed);
    if (shape->clusters > 0) {
        centres = (double *)malloc(shape->clusters * d * sizeof(double));
        if (centres == NULL) {
            fprintf(stderr, "out of memory\n");
            exit(2);
        }
        for (i = 0; i < shape->clusters * d; ++i) centres[i] = shape->centre_spread * normal();
    }
    for (i = 0; i < n + nq; ++i) {
        const int is_row = i < n;
        const size_t second_half = is_row ? n / 2 : n + nq / 2;
        const double shift = at.common + (i >= second_half ? at.second : 0.0);
        float *out = is_row ? set->rows + i * d : set->queries + (i - n) * d;
        if (shape->clusters == 0) {
            if (is_row) {
                for (j = 0; j < d; ++j) out[j] = (float)(normal() + shift);
            } else {
                memcpy(out, set->rows + (i - n) * (n / nq) * d, d * sizeof(float));
            }
        } else {
            const double *centre = centres + (size_t)(uniform() * (double)shape->clusters) * d;
            for (j = 0; j < d; ++j) out[j] = (float)(centre[j] + normal() + shift);
        }
    }
    free(centres);
    for (q = 0; q < nq; ++q) {
        const float *query = set->queries + q * d;
        for (i = 0; i < n; ++i) {
            const float *row = set->rows + i * d;
            double sum = 0.0;
            for (j = 0; j < d; ++j) {
                const double t = (double)query[j] - (double)row[j];
                sum += t * t;
            }
            set->exact[q * n + i] = sum;
        }
        set->bar[q] = kth_smallest(set->exact + q * n, n);
    }
}

static void free_set(Set *set) {
    free(set->rows);
    free(set->queries);
    free(set->exact);
    free(set->bar);
}

/* ---- index types ----------------------------------------------------------------- */

typedef struct {
    const char *name;
    const char *type;
    const char *key, *value; /* one more build option, or NULL */
    uint32_t width_type;
    uint64_t widths[MAX_WIDTHS];
} Family;

enum { IVF_FLAT, IVF_SQ, IVF_PQ, IVF_RQ, DISKANN, DISKANN_F32 };
static const Family families[] = {
    {"IVF-FLAT", "ivf_flat", NULL, NULL, TAVREN_DADIZA_WIDTH_NPROBE, {1, 4, 16}},
    {"IVF-SQ", "ivf_sq", NULL, NULL, TAVREN_DADIZA_WIDTH_NPROBE, {1, 4, 16}},
    {"IVF-PQ", "ivf_pq", "pq.m", "16", TAVREN_DADIZA_WIDTH_NPROBE, {1, 4, 16}},
    {"IVF-RQ", "ivf_rq", NULL, NULL, TAVREN_DADIZA_WIDTH_NPROBE, {1, 4, 16}},
    {"DiskANN", "diskann", NULL, NULL, TAVREN_DADIZA_WIDTH_L_SEARCH, {10, 20, 50}},
    {"DiskANN f32", "diskann", "diskann.raw-vector-encoding", "f32", TAVREN_DADIZA_WIDTH_L_SEARCH, {10, 20, 50}},
};

static const char *width_name(uint32_t width_type) {
    return width_type == TAVREN_DADIZA_WIDTH_NPROBE ? "nprobe" : "l_search";
}

/* Builds an index of `family` over the rows (IDs 0 .. n-1) with the shape's
 * nlist for IVF types, plus key = value when key is not NULL, and opens a
 * reader on the file in `file`. NULL, with the reason printed, on failure. */
static TavrenDadizaReaderHandle *build(const Family *family, const Shape *shape, const char *key, const char *value,
                                       const float *rows, Sink *file) {
    const char *keys[6] = {"index.type", "dimension", "metric"};
    const char *values[6];
    char dim[24], nlist[24];
    size_t count = 3, i;
    int64_t *ids = (int64_t *)malloc(shape->n * sizeof(int64_t));
    TavrenDadizaTrainerHandle *trainer;
    TavrenDadizaTrainingHandle *training = NULL;
    TavrenDadizaWriterHandle *writer = NULL;
    TavrenDadizaReaderHandle *reader = NULL;
    FfiInputFile input;
    const char *step = "trainer_open";
    snprintf(dim, sizeof dim, "%lu", (unsigned long)shape->d);
    snprintf(nlist, sizeof nlist, "%lu", (unsigned long)shape->nlist);
    values[0] = family->type;
    values[1] = dim;
    values[2] = "l2";
    if (family->width_type == TAVREN_DADIZA_WIDTH_NPROBE) {
        keys[count] = "nlist";
        values[count++] = nlist;
    }
    if (family->key != NULL) {
        keys[count] = family->key;
        values[count++] = family->value;
    }
    if (key != NULL) {
        keys[count] = key;
        values[count++] = value;
    }
    if (ids == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    for (i = 0; i < shape->n; ++i) ids[i] = (int64_t)i;
    sink_init(file);
    trainer = tavren_dadiza_trainer_open(keys, values, count);
    if (trainer != NULL) {
        step = "add_training_vectors";
        if (tavren_dadiza_trainer_add_training_vectors(trainer, rows, shape->n) == 0) {
            step = "trainer_finish";
            training = tavren_dadiza_trainer_finish(trainer);
        }
        tavren_dadiza_trainer_free(trainer);
    }
    if (training != NULL) {
        step = "writer_open";
        writer = tavren_dadiza_writer_open(training);
        tavren_dadiza_training_free(training);
    }
    if (writer != NULL) {
        step = "add_vectors";
        if (tavren_dadiza_writer_add_vectors(writer, ids, rows, shape->n) == 0) {
            step = "write_index";
            if (tavren_dadiza_writer_write_index(writer, sink_output(file, 0)) == 0) {
                step = "reader_open";
                memset(&input, 0, sizeof input);
                input.user_data = file;
                input.read_ranges_fn = sink_read;
                reader = tavren_dadiza_reader_open(input);
            }
        }
        tavren_dadiza_writer_free(writer);
    }
    if (reader == NULL) {
        const char *error = tavren_dadiza_last_error();
        fprintf(stderr, "%s on the %s set: %s: %s\n", family->name, shape->name, step, error ? error : "(null)");
        ++failures;
    }
    free(ids);
    return reader;
}

/* Recall@10 at each of the family's widths of an index of `family` over
 * the set: the share of result places holding a distinct row as near as the
 * query's tenth nearest (so ties count either way). */
static void recalls(const Family *family, const Set *set, const char *key, const char *value, double *out) {
    const Shape *shape = set->shape;
    Sink file;
    TavrenDadizaReaderHandle *reader = build(family, shape, key, value, set->rows, &file);
    size_t w, q, i, j;
    for (w = 0; w < MAX_WIDTHS; ++w) out[w] = 0.0;
    for (w = 0; reader != NULL && w < MAX_WIDTHS; ++w) {
        FfiSearchParams params;
        size_t hits = 0;
        params.top_k = K;
        params.width_type = family->width_type;
        params.width = family->widths[w];
        for (q = 0; q < shape->nq; ++q) {
            int64_t ids[K];
            float distances[K];
            if (tavren_dadiza_reader_search(reader, set->queries + q * shape->d, params, ids, distances, K) != 0) {
                const char *error = tavren_dadiza_last_error();
                fprintf(stderr, "%s, %s set: search at %s %lu: %s\n", family->name, shape->name,
                        width_name(family->width_type), (unsigned long)params.width, error ? error : "(null)");
                ++failures;
                break;
            }
            for (i = 0; i < K; ++i) {
                int repeated = 0;
                if (ids[i] < 0 || (uint64_t)ids[i] >= shape->n) continue;
                for (j = 0; j < i; ++j) repeated |= ids[j] == ids[i];
                if (!repeated && set->exact[q * shape->n + (size_t)ids[i]] <= set->bar[q]) ++hits;
            }
        }
        out[w] = (double)hits / (double)(K * shape->nq);
    }
    tavren_dadiza_reader_free(reader);
    free(file.bytes);
}

/* ---- cases ---------------------------------------------------------------------------- */

/* Some families on one shape: recall at `reference` and at each shifted
 * offset, each set drawn once and indexed by every family. */
typedef struct {
    int shape;
    const char *key, *value; /* a build option of the case, or NULL */
    Offset reference;
    Offset shifted[MAX_SHIFTS];
    size_t shifted_count;
    int families[6];
    size_t family_count;
} Case;

static const Case cases[] = {
    {CLUSTERED, NULL, NULL, {0, 0}, {{3000, 0}, {10000, 0}}, 2, {IVF_FLAT, IVF_SQ, IVF_PQ, IVF_RQ, DISKANN_F32}, 5},
    /* f16 keeps steps of 1/4 at +300 and of 2 at +3,000, against rows of
       spread 1. */
    {CLUSTERED, NULL, NULL, {0, 0}, {{300, 0}, {3000, 0}}, 2, {DISKANN}, 1},
    {CLUSTERED, NULL, NULL, {0, 50}, {{0, 10000}}, 1, {IVF_FLAT, IVF_SQ, IVF_PQ, IVF_RQ, DISKANN, DISKANN_F32}, 6},
    /* Every IVF type assigns its rows through the same coarse assignment;
       IVF-PQ, whose code tables over 8,000 values would take most of the
       run, is left to the cases above. */
    {WIDE, "ivf.coarse-assignment", "auto", {0, 0}, {{10000, 0}}, 1, {IVF_FLAT, IVF_SQ, IVF_RQ}, 3},
};

static void describe(char *out, size_t size, Offset at) {
    if (at.second != 0.0) {
        snprintf(out, size, "second group +%g", at.second);
    } else {
        snprintf(out, size, "+%g", at.common);
    }
}

static void run_case(const Case *c, uint64_t seed) {
    const Shape *shape = &shapes[c->shape];
    double reference[6][MAX_WIDTHS], shifted[6][MAX_WIDTHS];
    char ref_name[48], shift_name[48];
    size_t s, f, w;
    Set set;
    make_set(shape, seed, c->reference, &set);
    for (f = 0; f < c->family_count; ++f) recalls(&families[c->families[f]], &set, c->key, c->value, reference[f]);
    free_set(&set);
    describe(ref_name, sizeof ref_name, c->reference);
    for (s = 0; s < c->shifted_count; ++s) {
        make_set(shape, seed, c->shifted[s], &set);
        for (f = 0; f < c->family_count; ++f) recalls(&families[c->families[f]], &set, c->key, c->value, shifted[f]);
        free_set(&set);
        describe(shift_name, sizeof shift_name, c->shifted[s]);
        for (f = 0; f < c->family_count; ++f) {
            const Family *family = &families[c->families[f]];
            for (w = 0; w < MAX_WIDTHS; ++w) {
                const int bad = fabs(shifted[f][w] - reference[f][w]) > kTolerance;
                printf("%s, %s set: %s %lu: recall@10 %.3f at %s, %.3f at %s%s\n", family->name, shape->name,
                       width_name(family->width_type), (unsigned long)family->widths[w], shifted[f][w], shift_name,
                       reference[f][w], ref_name, bad ? "  FAILED" : "");
                if (bad) {
                    fprintf(stderr, "%s, %s set: %s %lu: recall@10 %.3f at %s against %.3f at %s (tolerance %.2f)\n",
                            family->name, shape->name, width_name(family->width_type), (unsigned long)family->widths[w],
                            shifted[f][w], shift_name, reference[f][w], ref_name, kTolerance);
                    ++failures;
                }
            }
        }
    }
}

/* 1-bit IVF-RQ on plain rows at +3,000: a query that is a copy of a row
 * must find that row first at every nprobe. */
static void own_copy_first(uint64_t seed) {
    static const uint64_t widths[] = {1, 2, 8};
    const Shape *shape = &shapes[PLAIN];
    const Offset at = {3000, 0};
    Set set;
    Sink file;
    TavrenDadizaReaderHandle *reader;
    size_t w, q;
    make_set(shape, seed, at, &set);
    reader = build(&families[IVF_RQ], shape, "rq.bits", "1", set.rows, &file);
    for (w = 0; reader != NULL && w < sizeof widths / sizeof widths[0]; ++w) {
        FfiSearchParams params;
        size_t first = 0;
        int bad;
        params.top_k = K;
        params.width_type = TAVREN_DADIZA_WIDTH_NPROBE;
        params.width = widths[w];
        for (q = 0; q < shape->nq; ++q) {
            int64_t ids[K];
            float distances[K];
            if (tavren_dadiza_reader_search(reader, set.queries + q * shape->d, params, ids, distances, K) != 0) {
                const char *error = tavren_dadiza_last_error();
                fprintf(stderr, "IVF-RQ 1-bit, plain set: search at nprobe %lu: %s\n", (unsigned long)widths[w],
                        error ? error : "(null)");
                ++failures;
                break;
            }
            first += ids[0] == (int64_t)(q * (shape->n / shape->nq));
        }
        bad = first * 100 < 95 * shape->nq;
        printf("IVF-RQ 1-bit, plain set at +3000: nprobe %lu: own row first for %lu of %lu copies%s\n",
               (unsigned long)widths[w], (unsigned long)first, (unsigned long)shape->nq, bad ? "  FAILED" : "");
        if (bad) {
            fprintf(stderr,
                    "IVF-RQ 1-bit, plain set at +3000: nprobe %lu: own row first for %lu of %lu copies (want 95 %%)\n",
                    (unsigned long)widths[w], (unsigned long)first, (unsigned long)shape->nq);
            ++failures;
        }
    }
    tavren_dadiza_reader_free(reader);
    free(file.bytes);
    free_set(&set);
}

int main(int argc, char **argv) {
    const uint64_t seed = argc > 1 ? (uint64_t)strtoull(argv[1], NULL, 10) : 1;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) run_case(&cases[i], seed);
    own_copy_first(seed);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
