/* A C99 host searches IVF-RQ files as an embedder would: inner-product
 * results that do not depend on the query's length (the same rows at 1e-3
 * and 1e-2 of it, its neighbours found), zero rows and a zero query under
 * cosine at distance 1, and a batch under the smallest memory budget its
 * single queries need, with their results. */
#include <math.h>

#include "host_sink.h"

static uint64_t rng_state = 2024;
static double uniform(void) {
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    return ((double)(rng_state >> 11) + 0.5) / 9007199254740992.0;
}
static float normal(void) {
    const double a = uniform(), b = uniform();
    return (float)(sqrt(-2.0 * log(a)) * cos(6.283185307179586 * b));
}

/* Trains on every row, adds them with IDs 0 .. n-1 and writes into `sink`. */
static int build(const char *metric, const char *nlist, const float *rows, size_t n, size_t d, Sink *sink) {
    const char *keys[] = {"index.type", "dimension", "metric", "nlist", "rq.bits"};
    char dim[16];
    const char *values[5];
    TavrenDadizaTrainerHandle *trainer;
    TavrenDadizaTrainingHandle *training;
    TavrenDadizaWriterHandle *writer;
    int64_t *ids = (int64_t *)malloc(sizeof(int64_t) * n);
    size_t i;
    int rc = -1;
    sprintf(dim, "%u", (unsigned)d);
    values[0] = "ivf_rq";
    values[1] = dim;
    values[2] = metric;
    values[3] = nlist;
    values[4] = "4";
    for (i = 0; i < n; ++i) ids[i] = (int64_t)i;
    sink_init(sink);
    trainer = tavren_dadiza_trainer_open(keys, values, 5);
    if (trainer == NULL) goto done;
    CHECK(tavren_dadiza_trainer_add_training_vectors(trainer, rows, n) == 0);
    training = tavren_dadiza_trainer_finish(trainer);
    CHECK(training != NULL);
    writer = tavren_dadiza_writer_open(training);
    CHECK(writer != NULL);
    CHECK(tavren_dadiza_writer_add_vectors(writer, ids, rows, n) == 0);
    rc = tavren_dadiza_writer_write_index(writer, sink_output(sink, 0));
    tavren_dadiza_writer_free(writer);
    tavren_dadiza_training_free(training);
done:
    tavren_dadiza_trainer_free(trainer);
    free(ids);
    return rc;
}

static TavrenDadizaReaderHandle *open_reader(Sink *sink, uint64_t budget) {
    FfiInputFile input;
    input.user_data = sink;
    input.read_ranges_fn = sink_read;
    input.read_latency_ns = 0;
    input.io_block_size = 0;
    input.max_ranges_per_call = 0;
    return budget == 0 ? tavren_dadiza_reader_open(input) : tavren_dadiza_reader_open_with_options(input, budget);
}

static FfiSearchParams nprobe(uint64_t top_k, uint64_t width) {
    FfiSearchParams p;
    p.top_k = top_k;
    p.width_type = TAVREN_DADIZA_WIDTH_NPROBE;
    p.width = width;
    return p;
}

enum { N = 2000, D = 32, NQ = 20, K = 10 };

/* Inner product: queries at 1e-3 and 1e-2 of their length give the same
 * rows, and find most of their exact neighbours. */
static void inner_product(const float *rows, Sink *file) {
    float *q = (float *)malloc(sizeof(float) * NQ * D);
    float *small = (float *)malloc(sizeof(float) * NQ * D);
    int64_t ids[2][NQ * K];
    float distances[2][NQ * K];
    size_t i, j, s, hits = 0;
    TavrenDadizaReaderHandle *reader = open_reader(file, 0);
    CHECK(reader != NULL);
    for (i = 0; i < (size_t)NQ * D; ++i) q[i] = normal();
    for (s = 0; s < 2 && reader != NULL; ++s) {
        for (i = 0; i < (size_t)NQ * D; ++i) small[i] = q[i] * (s == 0 ? 1e-3f : 1e-2f);
        CHECK(tavren_dadiza_reader_search_batch(reader, small, NQ, nprobe(K, 16), ids[s], distances[s], NQ * K) == 0);
    }
    for (i = 0; i < (size_t)NQ * K; ++i) CHECK(ids[0][i] == ids[1][i]);
    for (i = 0; i < NQ; ++i) {
        /* The exact K-th largest dot product; a result at or above it is a hit. */
        double dots[N], kth;
        size_t a, b;
        for (j = 0; j < N; ++j) {
            double dot = 0.0;
            for (a = 0; a < D; ++a) dot += (double)q[i * D + a] * rows[j * D + a];
            dots[j] = dot;
        }
        for (a = 0; a < K; ++a) {
            size_t best = a;
            for (b = a + 1; b < N; ++b) {
                if (dots[b] > dots[best]) best = b;
            }
            kth = dots[best];
            dots[best] = dots[a];
            dots[a] = kth;
        }
        kth = dots[K - 1];
        for (a = 0; a < K; ++a) {
            const int64_t id = ids[0][i * K + a];
            double dot = 0.0;
            if (id < 0) continue;
            for (b = 0; b < D; ++b) dot += (double)q[i * D + b] * rows[(size_t)id * D + b];
            hits += dot >= kth ? 1 : 0;
        }
    }
    CHECK(hits >= (size_t)(0.8 * NQ * K));
    if (reader != NULL) tavren_dadiza_reader_free(reader);
    free(q);
    free(small);
}

/* The bytes of the largest list payload: payloads lie back to back after the
 * offset table, in list order, the last one up to the end of the file. */
static uint64_t largest_list(const Sink *s, size_t nlist, size_t d) {
    uint64_t largest = 0;
    size_t j;
    for (j = 0; j < nlist; ++j) {
        const size_t entry = 64 + 4 * nlist * d + 16 * j;
        int64_t offset, next = (int64_t)s->len;
        memcpy(&offset, s->bytes + entry, 8);
        if (j + 1 < nlist) memcpy(&next, s->bytes + entry + 16, 8);
        if ((uint64_t)(next - offset) > largest) largest = (uint64_t)(next - offset);
    }
    return largest;
}

/* A batch under the smallest budget its single queries need (the metadata's
 * charge, or the largest list) succeeds and gives their results, at one
 * probe and at four (whose single searches split their lists as well). */
static void budget(Sink *file) {
    const uint64_t metadata = 4 * 16 * (D + 5) + 4 * (64 / 8 + 12 * 64);
    const uint64_t list = largest_list(file, 16, D);
    const uint64_t least = list > metadata ? list : metadata;
    float *q = (float *)malloc(sizeof(float) * NQ * D);
    int64_t ids[NQ * K], one_ids[K];
    float distances[NQ * K], one_distances[K];
    size_t i, j, w;
    TavrenDadizaReaderHandle *reader = open_reader(file, least);
    CHECK(reader != NULL);
    for (i = 0; i < (size_t)NQ * D; ++i) q[i] = normal();
    for (w = 1; w <= 4 && reader != NULL; w += 3) {
        CHECK(tavren_dadiza_reader_search_batch(reader, q, NQ, nprobe(K, w), ids, distances, NQ * K) == 0);
        for (i = 0; i < NQ; ++i) {
            CHECK(tavren_dadiza_reader_search(reader, q + i * D, nprobe(K, w), one_ids, one_distances, K) == 0);
            for (j = 0; j < K; ++j) {
                CHECK(one_ids[j] == ids[i * K + j]);
                CHECK(one_distances[j] == distances[i * K + j]);
            }
        }
    }
    if (reader != NULL) tavren_dadiza_reader_free(reader);
    free(q);
}

enum { SN = 1200, SD = 256, SQ = 10 };

/* Cosine over sparse counts, every 20th row zero: no zero row before the real
 * neighbours, and a zero query at distance 1 from every row. */
static void cosine_zero(void) {
    float *rows = (float *)calloc((size_t)SN * SD, sizeof(float));
    float *q = (float *)calloc((size_t)(SQ + 1) * SD, sizeof(float));
    int64_t ids[(SQ + 1) * K];
    float distances[(SQ + 1) * K];
    Sink file;
    size_t i, j;
    TavrenDadizaReaderHandle *reader;
    for (i = 0; i < SN + SQ; ++i) {
        float *v = i < SN ? rows + i * SD : q + (i - SN) * SD;
        if (i < SN && i % 20 == 0) continue;
        for (j = 0; j < SD; ++j) {
            if (uniform() < 0.04) v[j] = (float)(1 + (int)(uniform() * 5.0));
        }
        v[(size_t)(uniform() * SD) % SD] += 1.0f;
    }
    CHECK(build("cosine", "6", rows, SN, SD, &file) == 0);
    reader = open_reader(&file, 0);
    CHECK(reader != NULL);
    if (reader != NULL) {
        /* The last query is zero. */
        CHECK(tavren_dadiza_reader_search_batch(reader, q, SQ + 1, nprobe(K, 6), ids, distances, (SQ + 1) * K) == 0);
        for (i = 0; i < (size_t)SQ * K; ++i) CHECK(ids[i] % 20 != 0);
        for (i = SQ * K; i < (size_t)(SQ + 1) * K; ++i) CHECK(distances[i] == 1.0f);
        CHECK(tavren_dadiza_reader_search(reader, q + SQ * SD, nprobe(K, 2), ids, distances, K) == 0);
        for (i = 0; i < K; ++i) CHECK(distances[i] == 1.0f);
        tavren_dadiza_reader_free(reader);
    }
    free(file.bytes);
    free(rows);
    free(q);
}

int main(void) {
    float *rows = (float *)malloc(sizeof(float) * N * D);
    Sink file;
    size_t i;
    for (i = 0; i < (size_t)N * D; ++i) rows[i] = normal();
    CHECK(build("inner_product", "16", rows, N, D, &file) == 0);
    inner_product(rows, &file);
    budget(&file);
    cosine_zero();
    free(file.bytes);
    free(rows);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
