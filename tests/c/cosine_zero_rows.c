/* A C99 host builds cosine indexes of every type whose rows include zero rows
 * (empty documents of a bag-of-words set), and searches them through the
 * single, batch, filtered and automatic-width exports. A zero row, like every
 * row for a query of norm 0, has no direction: it reads as a row at cos 0,
 * 1 (1 - cos) for IVF-FLAT, IVF-SQ and DiskANN and 2 on IVF-PQ's scale
 * 2 (1 - cos), after every row of positive cosine. IVF-PQ once gave a zero
 * row 1 (the value of a unit row at cos 0.5), ahead of every row below
 * cos 0.5, and a zero query against it 0; IVF-SQ the cosine of the few steps
 * the row decodes to. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "search_host.h"

enum { D = 96, N = 600, NQ = 3, NLIST = 4 };

/* Row i is all zeros when i % 10 == 3; the others have random values in
 * dimensions 0..63 and 0.5 in the last, so that each has a positive cosine
 * (about 0.1) with the queries, which lie mostly along the last dimension. */
static int zero_row(size_t i) { return i % 10 == 3; }
static int64_t id_of(size_t i) { return (int64_t)(3 * i + 1); }

static float rows[N * D];
static int64_t ids[N];
static float queries[NQ * D];

static void make_rows(void) {
    uint64_t state = 99;
    size_t i, j;
    memset(rows, 0, sizeof rows);
    memset(queries, 0, sizeof queries);
    for (i = 0; i < N; ++i) {
        ids[i] = id_of(i);
        if (zero_row(i)) continue;
        for (j = 0; j < 64; ++j) rows[i * D + j] = host_rng_float(&state);
        rows[i * D + D - 1] = 0.5f;
    }
    for (i = 0; i < 2; ++i) {
        for (j = 0; j < D - 1; ++j) queries[i * D + j] = 0.02f * host_rng_float(&state);
        queries[i * D + D - 1] = 1.0f;
    }
    /* Query 2 stays all zeros. */
}

/* Rows with an odd position pass the filter: half the rows, zero rows among them. */
static int odd_position(void *unused, int64_t id) {
    (void)unused;
    return ((id - 1) / 3) % 2 == 1;
}

/* One query's top_k pairs, every row that the search may return: each found
 * once, zero rows at exactly `zero`, every other row below it (or, for the
 * zero query, every row at `zero`). */
static void check_query(const char *what, size_t q, const int64_t *got_ids, const float *got_dist, size_t top_k,
                        int filtered, float zero) {
    size_t i, zero_rows = 0, want_zero_rows = 0;
    char *seen = (char *)calloc(3 * N + 2, 1);
    for (i = 0; i < N; ++i) {
        if (zero_row(i) && (!filtered || odd_position(NULL, id_of(i)))) ++want_zero_rows;
    }
    for (i = 0; i < top_k; ++i) {
        int64_t id = got_ids[i];
        int is_zero;
        CHECK(id >= 1 && id <= 3 * N, "%s query %lu: place %lu holds ID %lld", what, (unsigned long)q, (unsigned long)i,
              (long long)id);
        if (id < 1 || id > 3 * N) continue;
        CHECK(!seen[id], "%s query %lu: ID %lld twice", what, (unsigned long)q, (long long)id);
        seen[id] = 1;
        is_zero = zero_row((size_t)((id - 1) / 3));
        zero_rows += is_zero ? 1 : 0;
        if (q == 2 || is_zero) {
            CHECK(got_dist[i] == zero, "%s query %lu: ID %lld (%s) at %.9g, want %.9g", what, (unsigned long)q,
                  (long long)id, is_zero ? "a zero row" : "zero query", got_dist[i], zero);
        } else {
            CHECK(got_dist[i] < zero, "%s query %lu: ID %lld at %.9g, not before the zero rows' %.9g", what,
                  (unsigned long)q, (long long)id, got_dist[i], zero);
        }
    }
    CHECK(zero_rows == want_zero_rows, "%s query %lu: %lu zero rows found, want %lu", what, (unsigned long)q,
          (unsigned long)zero_rows, (unsigned long)want_zero_rows);
    free(seen);
}

/* A writer of `type` under cosine trained on all rows (IVF types with NLIST
 * lists), with one more option pair when extra_key is not NULL. */
static TavrenDadizaWriterHandle *trained_writer(const char *type, const char *extra_key, const char *extra_value) {
    const char *keys[5] = {"index.type", "dimension", "metric", "nlist", NULL};
    const char *values[5] = {NULL, "96", "cosine", "4", NULL}; /* D, NLIST */
    size_t count = 4;
    values[0] = type;
    if (strcmp(type, "diskann") == 0) count = 3;
    if (extra_key != NULL) {
        keys[count] = extra_key;
        values[count] = extra_value;
        ++count;
    }
    return train_with_options(keys, values, count, rows, N);
}

static void check_type(const char *type, const char *extra_key, const char *extra_value, float zero) {
    ByteBuf file = {NULL, 0, 0};
    MemSource source;
    TavrenDadizaReaderHandle *reader;
    TavrenDadizaWriterHandle *writer;
    int diskann = strcmp(type, "diskann") == 0;
    FfiSearchParams exact, automatic;
    uint64_t *allowed = (uint64_t *)host_alloc(N * sizeof(uint64_t));
    uint8_t *filter = NULL;
    size_t filter_len, allowed_count = 0, i, q, mode;
    int64_t *out_ids = (int64_t *)host_alloc(NQ * N * sizeof(int64_t));
    float *out_dist = (float *)host_alloc(NQ * N * sizeof(float));
    char what[96];

    writer = trained_writer(type, extra_key, extra_value);
    CHECK(writer != NULL, "%s: no writer", type);
    if (writer == NULL) goto done;
    if (write_ivfflat(writer, rows, ids, N, &file) != 0) {
        CHECK(0, "%s: build failed", type);
        goto done;
    }
    memset(&source, 0, sizeof source);
    source.bytes = file.bytes;
    source.len = file.len;
    reader = tavren_dadiza_reader_open(source_input(&source));
    CHECK(reader != NULL, "%s: open: %s", type, host_last_error());
    if (reader == NULL) goto done;

    /* Every row: all lists, or a search list of twice the rows. */
    exact.top_k = N;
    exact.width_type = diskann ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE;
    exact.width = diskann ? 2 * N : NLIST;
    automatic.top_k = N;
    automatic.width_type = TAVREN_DADIZA_WIDTH_AUTO;
    automatic.width = 0;
    for (q = 0; q < NQ; ++q) {
        snprintf(what, sizeof what, "%s %s single", type, extra_value != NULL ? extra_value : "");
        CHECK(tavren_dadiza_reader_search(reader, queries + q * D, exact, out_ids, out_dist, N) == 0, "%s: %s", what,
              host_last_error());
        check_query(what, q, out_ids, out_dist, N, 0, zero);
        snprintf(what, sizeof what, "%s %s automatic", type, extra_value != NULL ? extra_value : "");
        CHECK(tavren_dadiza_reader_search(reader, queries + q * D, automatic, out_ids, out_dist, N) == 0, "%s: %s",
              what, host_last_error());
        check_query(what, q, out_ids, out_dist, N, 0, zero);
    }
    for (mode = 0; mode < 3; ++mode) {
        FfiSearchParamsV2 v2;
        v2.top_k = N;
        v2.width_type = exact.width_type;
        v2.width = exact.width;
        v2.ivfpq_table_reuse_mode = (uint32_t)mode;
        v2.ivfpq_table_reuse_max_bytes = 536870912u;
        snprintf(what, sizeof what, "%s %s batch reuse %lu", type, extra_value != NULL ? extra_value : "",
                 (unsigned long)mode);
        CHECK(tavren_dadiza_reader_search_batch_v2(reader, queries, NQ, v2, out_ids, out_dist, NQ * N) == 0, "%s: %s",
              what, host_last_error());
        for (q = 0; q < NQ; ++q) check_query(what, q, out_ids + q * N, out_dist + q * N, N, 0, zero);
    }

    for (i = 0; i < N; ++i) {
        if (odd_position(NULL, ids[i])) allowed[allowed_count++] = (uint64_t)ids[i];
    }
    filter_len = roaring_bytes(allowed, allowed_count, &filter);
    exact.top_k = allowed_count;
    snprintf(what, sizeof what, "%s %s filtered", type, extra_value != NULL ? extra_value : "");
    for (q = 0; q < NQ; ++q) {
        CHECK(tavren_dadiza_reader_search_with_roaring_filter(reader, queries + q * D, exact, filter, filter_len,
                                                              out_ids, out_dist, N) == 0,
              "%s: %s", what, host_last_error());
        check_query(what, q, out_ids, out_dist, allowed_count, 1, zero);
    }
    snprintf(what, sizeof what, "%s %s filtered batch", type, extra_value != NULL ? extra_value : "");
    CHECK(tavren_dadiza_reader_search_batch_with_roaring_filter(reader, queries, NQ, exact, filter, filter_len, out_ids,
                                                                out_dist, NQ * N) == 0,
          "%s: %s", what, host_last_error());
    for (q = 0; q < NQ; ++q) {
        check_query(what, q, out_ids + q * allowed_count, out_dist + q * allowed_count, allowed_count, 1, zero);
    }
    tavren_dadiza_reader_free(reader);
done:
    free(filter);
    free(allowed);
    free(out_ids);
    free(out_dist);
    free(file.bytes);
}

int main(void) {
    make_rows();
    check_type("ivf_flat", NULL, NULL, 1.0f);
    check_type("ivf_sq", NULL, NULL, 1.0f);
    check_type("ivf_pq", NULL, NULL, 2.0f);
    /* Tables above the first-level cache: scored a tile of sub-quantizers at a time. */
    check_type("ivf_pq", "pq.m", "48", 2.0f);
    check_type("diskann", NULL, NULL, 1.0f);
    if (host_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", host_failures);
        return 1;
    }
    printf("cosine zero rows: ok\n");
    return 0;
}
