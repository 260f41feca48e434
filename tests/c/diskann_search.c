/* A C99 host builds DiskANN indexes of clustered vectors through the shared
 * library for every raw-vector encoding (f32, f16), storage layout (compact,
 * interleaved) and PQ code width (4, 8 bits) of one metric (the first
 * argument: l2, inner_product or cosine), writes each into memory, opens it
 * through its read callback and searches it one query at a time at
 * l_search 100. Every result holds exactly top_k pairs, ascending by
 * distance with ties to the smaller row ID (the base holds duplicate rows),
 * each distance the exact one of its row; recall@10 against the host's own
 * brute force stays above a floor set from measurement. */
#include <math.h>

#include "host_sink.h"

enum { D = 16, N = 10000, CLUSTERS = 40, NQ = 60, K = 10, L_SEARCH = 100 };

static uint64_t rng_state = 20261212;
static double next_unit(void) { return host_lcg_unit(&rng_state); }
static float next_normal(void) { return host_lcg_normal(&rng_state); }

static float centers[CLUSTERS * D];
static float base[N * D];
static int64_t row_ids[N];
static float queries[NQ * D];

/* A point of a random cluster: its center plus noise of spread 0.15. */
static void clustered_point(float *out) {
    const size_t c = (size_t)(next_unit() * CLUSTERS) % CLUSTERS;
    size_t j;
    for (j = 0; j < D; ++j) out[j] = centers[c * D + j] + 0.15f * next_normal();
}

static void make_data(void) {
    size_t i, j;
    for (i = 0; i < CLUSTERS * D; ++i) centers[i] = (float)(2.0 * next_unit() - 1.0);
    for (i = 0; i < N; ++i) {
        /* Every 50th row repeats the row before it: equal distances, whose
           order the results must break by row ID. */
        if (i % 50 == 49) {
            memcpy(base + i * D, base + (i - 1) * D, sizeof(float) * D);
        } else {
            clustered_point(base + i * D);
        }
        /* Row IDs the host chooses, descending in pairs, so that a tie's
           smaller ID is not its smaller row number. */
        row_ids[i] = (int64_t)(7 * (N - i) + 3 * (int64_t)(i % 2));
    }
    for (i = 0; i < NQ; ++i) {
        /* Half the queries sit next to a duplicated pair. */
        if (i % 2 == 0) {
            const size_t row = 48 + 50 * (i * 7 % (N / 50));
            for (j = 0; j < D; ++j) queries[i * D + j] = base[row * D + j] + 0.01f * next_normal();
        } else {
            clustered_point(queries + i * D);
        }
    }
}

typedef struct {
    const Sink *file;
} Source;

static int source_read(void *user_data, const FfiReadRange *ranges, size_t count) {
    const Sink *f = ((const Source *)user_data)->file;
    size_t i;
    for (i = 0; i < count; ++i) {
        if (ranges[i].offset > f->len || ranges[i].len > f->len - ranges[i].offset) return -1;
        if (ranges[i].len != 0) memcpy(ranges[i].buf, f->bytes + ranges[i].offset, (size_t)ranges[i].len);
    }
    return 0;
}

/* The 10th smallest exact distance of the base to q (the recall bar). */
static double tenth_distance(const char *metric, const float *q) {
    double best[K];
    size_t n = 0, i;
    for (i = 0; i < N; ++i) keep_smallest(best, &n, K, exact_distance(metric, q, base + i * D, D));
    return best[K - 1];
}

static size_t row_of(int64_t id) {
    /* row_ids[i] = 7 (N - i) + 3 (i mod 2): try both parities. */
    size_t i;
    for (i = 0; i < 2; ++i) {
        const int64_t rest = id - 3 * (int64_t)i;
        if (rest % 7 == 0) {
            const int64_t row = N - rest / 7;
            if (row >= 0 && row < N && (size_t)row % 2 == i) return (size_t)row;
        }
    }
    return (size_t)-1;
}

/* Builds, writes, opens and searches one configuration; returns recall@10. */
static double run(const char *metric, const char *encoding, const char *layout, const char *bits) {
    const char *keys[] = {"index.type",
                          "dimension",
                          "metric",
                          "pq.bits",
                          "diskann.raw-vector-encoding",
                          "diskann.storage-layout",
                          "diskann.max-degree",
                          "diskann.build-search-list-size"};
    const char *values[] = {"diskann", "16", metric, bits, encoding, layout, "32", "64"};
    TavrenDadizaTrainerHandle *trainer = tavren_dadiza_trainer_open(keys, values, 8);
    TavrenDadizaTrainingHandle *trained;
    TavrenDadizaWriterHandle *writer;
    TavrenDadizaReaderHandle *reader;
    Sink file;
    Source source;
    FfiInputFile input;
    FfiSearchParams params;
    size_t q, i, hits = 0;
    /* f16 rows are compared as stored: their distances are those of the
       rounded values, near the f32 ones. */
    const double tolerance = strcmp(encoding, "f16") == 0 ? 2e-3 : 1e-5;

    sink_init(&file);
    CHECK(trainer != NULL);
    if (trainer == NULL) return 0;
    CHECK(tavren_dadiza_trainer_add_training_vectors(trainer, base, N) == 0);
    trained = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    CHECK(trained != NULL);
    if (trained == NULL) return 0;
    writer = tavren_dadiza_writer_open(trained);
    tavren_dadiza_training_free(trained);
    CHECK(writer != NULL);
    if (writer == NULL) return 0;
    CHECK(tavren_dadiza_writer_add_vectors(writer, row_ids, base, N) == 0);
    CHECK(tavren_dadiza_writer_write_index(writer, sink_output(&file, 0)) == 0);
    tavren_dadiza_writer_free(writer);

    source.file = &file;
    memset(&input, 0, sizeof input);
    input.user_data = &source;
    input.read_ranges_fn = source_read;
    input.read_latency_ns = 1000;
    reader = tavren_dadiza_reader_open(input);
    CHECK(reader != NULL);
    if (reader == NULL) {
        free(file.bytes);
        return 0;
    }
    params.top_k = K;
    params.width_type = TAVREN_DADIZA_WIDTH_L_SEARCH;
    params.width = L_SEARCH;
    for (q = 0; q < NQ; ++q) {
        const float *query = queries + q * D;
        int64_t ids[K];
        float dist[K];
        double bar;
        for (i = 0; i < K; ++i) {
            ids[i] = -2;
            dist[i] = -1.0f;
        }
        if (tavren_dadiza_reader_search(reader, query, params, ids, dist, K) != 0) {
            fprintf(stderr, "%s %s %s %s bits: search: %s\n", metric, encoding, layout, bits,
                    tavren_dadiza_last_error());
            ++failures;
            continue;
        }
        bar = tenth_distance(metric, query);
        for (i = 0; i < K; ++i) {
            const size_t row = row_of(ids[i]);
            double want;
            /* Ten rows and more exist: no padding, every ID one of the host's. */
            CHECK(row != (size_t)-1);
            if (row == (size_t)-1) continue;
            want = exact_distance(metric, query, base + row * D, D);
            if (fabs((double)dist[i] - want) > tolerance * (fabs(want) > 1.0 ? fabs(want) : 1.0)) {
                fprintf(stderr, "%s %s %s %s bits: query %u place %u: distance %.9g, exact %.9g\n", metric, encoding,
                        layout, bits, (unsigned)q, (unsigned)i, (double)dist[i], want);
                ++failures;
            }
            if (i > 0) CHECK(dist[i - 1] < dist[i] || (dist[i - 1] == dist[i] && ids[i - 1] < ids[i]));
            /* A hit is one of the ten nearest rows, or as near as the tenth. */
            if (want <= bar + 1e-9 * (fabs(bar) > 1.0 ? fabs(bar) : 1.0)) ++hits;
        }
    }
    tavren_dadiza_reader_free(reader);
    free(file.bytes);
    return (double)hits / (NQ * K);
}

int main(int argc, char **argv) {
    static const char *encodings[] = {"f32", "f16"};
    static const char *layouts[] = {"compact", "interleaved"};
    static const char *code_bits[] = {"8", "4"};
    const char *metric = argc > 1 ? argv[1] : "l2";
    size_t e, l, b;
    if (strcmp(metric, "l2") != 0 && strcmp(metric, "inner_product") != 0 && strcmp(metric, "cosine") != 0) {
        fprintf(stderr, "usage: %s l2|inner_product|cosine\n", argv[0]);
        return 2;
    }
    make_data();
    for (e = 0; e < 2; ++e) {
        for (l = 0; l < 2; ++l) {
            for (b = 0; b < 2; ++b) {
                const double recall = run(metric, encodings[e], layouts[l], code_bits[b]);
                printf("%s %s %s %s-bit: recall@10 %.4f\n", metric, encodings[e], layouts[l], code_bits[b], recall);
                /* Measured at l_search 100 (recall here is set by the PQ
                   codes: only the best 64 candidates by PQ distance, and
                   their windows, are reranked): 8-bit codes 0.927 to 0.955
                   over every metric, encoding and layout, 4-bit codes 0.810
                   to 0.877. The floors leave room for a build that orders
                   its work differently. */
                const double least = b == 0 ? 0.90 : 0.75;
                if (recall < least) {
                    fprintf(stderr, "recall@10 %.4f below %.2f\n", recall, least);
                    ++failures;
                }
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
