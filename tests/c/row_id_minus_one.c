/* A C99 host gives one row the ID -1, the ID of a missing place, in an index
 * of every type, and searches for it: the row comes back as ID -1 with its
 * own distance, every missing place as ID -1 with 3.4028235e38, so only the
 * distance tells them apart. A row-ID filter never matches a negative ID: a
 * filtered search leaves that row out. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "search_host.h"

enum { D = 16, N = 300, NLIST = 4, MISSING = 3, K = N + MISSING, ROW = 7 };

static float rows[N * D];
static int64_t ids[N];

static TavrenDadizaWriterHandle *trained_writer(const char *type) {
    const char *keys[4] = {"index.type", "dimension", "metric", "nlist"};
    const char *values[4] = {NULL, "16", "l2", "4"}; /* D, NLIST */
    values[0] = type;
    return train_with_options(keys, values, strcmp(type, "diskann") == 0 ? 3 : 4, rows, N);
}

/* top_k pairs of a search for row ROW: how many places hold ID -1 with a
 * distance below the padding's, and whether the padding, (-1, 3.4028235e38),
 * fills exactly the last `missing` places. */
static void check_result(const char *what, const int64_t *got_ids, const float *got_dist, size_t top_k, size_t want_row,
                         size_t missing) {
    size_t i, row = 0;
    for (i = 0; i < top_k; ++i) {
        int padding = i >= top_k - missing;
        if (padding) {
            CHECK(got_ids[i] == -1 && got_dist[i] == 3.4028235e38f, "%s: place %lu is (%lld, %.9g), want padding", what,
                  (unsigned long)i, (long long)got_ids[i], got_dist[i]);
            continue;
        }
        CHECK(got_dist[i] < 3.4028235e38f, "%s: place %lu at the padding's distance", what, (unsigned long)i);
        if (got_ids[i] == -1) ++row;
    }
    CHECK(row == want_row, "%s: the row with ID -1 found %lu times, want %lu", what, (unsigned long)row,
          (unsigned long)want_row);
}

static void check_type(const char *type) {
    ByteBuf file = {NULL, 0, 0};
    MemSource source;
    TavrenDadizaReaderHandle *reader;
    TavrenDadizaWriterHandle *writer = trained_writer(type);
    int diskann = strcmp(type, "diskann") == 0;
    FfiSearchParams params;
    uint64_t allowed[N];
    uint8_t *filter = NULL;
    size_t filter_len, i;
    int64_t out_ids[2 * K];
    float out_dist[2 * K];
    float queries[2 * D];
    char what[64];
    CHECK(writer != NULL, "%s: no writer", type);
    if (writer == NULL) return;
    if (write_ivfflat(writer, rows, ids, N, &file) != 0) {
        CHECK(0, "%s: build failed", type);
        free(file.bytes);
        return;
    }
    memset(&source, 0, sizeof source);
    source.bytes = file.bytes;
    source.len = file.len;
    reader = tavren_dadiza_reader_open(source_input(&source));
    CHECK(reader != NULL, "%s: open: %s", type, host_last_error());
    if (reader == NULL) {
        free(file.bytes);
        return;
    }
    /* Every row and three missing places. */
    params.top_k = K;
    params.width_type = diskann ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE;
    params.width = diskann ? 2 * K : NLIST;
    memcpy(queries, rows + ROW * D, D * sizeof(float));
    memcpy(queries + D, rows + (ROW + 1) * D, D * sizeof(float));
    snprintf(what, sizeof what, "%s single", type);
    CHECK(tavren_dadiza_reader_search(reader, queries, params, out_ids, out_dist, K) == 0, "%s: %s", what,
          host_last_error());
    check_result(what, out_ids, out_dist, K, 1, MISSING);
    if (strcmp(type, "ivf_flat") == 0) {
        /* Exact distances: the row itself comes first, at 0. */
        CHECK(out_ids[0] == -1 && out_dist[0] == 0.0f, "%s: first (%lld, %.9g)", what, (long long)out_ids[0],
              out_dist[0]);
    }
    snprintf(what, sizeof what, "%s batch", type);
    CHECK(tavren_dadiza_reader_search_batch(reader, queries, 2, params, out_ids, out_dist, 2 * K) == 0, "%s: %s", what,
          host_last_error());
    check_result(what, out_ids, out_dist, K, 1, MISSING);
    check_result(what, out_ids + K, out_dist + K, K, 1, MISSING);

    /* Automatic width: widened passes take the results so far as seeds. */
    params.width_type = TAVREN_DADIZA_WIDTH_AUTO;
    params.width = 0;
    snprintf(what, sizeof what, "%s automatic", type);
    CHECK(tavren_dadiza_reader_search(reader, queries, params, out_ids, out_dist, K) == 0, "%s: %s", what,
          host_last_error());
    check_result(what, out_ids, out_dist, K, 1, MISSING);
    snprintf(what, sizeof what, "%s automatic batch", type);
    CHECK(tavren_dadiza_reader_search_batch(reader, queries, 2, params, out_ids, out_dist, 2 * K) == 0, "%s: %s", what,
          host_last_error());
    check_result(what, out_ids, out_dist, K, 1, MISSING);
    check_result(what, out_ids + K, out_dist + K, K, 1, MISSING);
    params.width_type = diskann ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE;
    params.width = diskann ? 2 * K : NLIST;

    /* Every ID the rows carry but -1, and 2^64 - 1, its 64 bits read
     * unsigned: a negative ID matches nothing. */
    for (i = 0; i < N - 1; ++i) allowed[i] = (uint64_t)i;
    allowed[N - 1] = UINT64_MAX;
    filter_len = roaring_bytes(allowed, N, &filter);
    snprintf(what, sizeof what, "%s filtered", type);
    CHECK(tavren_dadiza_reader_search_with_roaring_filter(reader, queries, params, filter, filter_len, out_ids,
                                                          out_dist, K) == 0,
          "%s: %s", what, host_last_error());
    check_result(what, out_ids, out_dist, K, 0, MISSING + 1);
    snprintf(what, sizeof what, "%s filtered batch", type);
    CHECK(tavren_dadiza_reader_search_batch_with_roaring_filter(reader, queries, 2, params, filter, filter_len, out_ids,
                                                                out_dist, 2 * K) == 0,
          "%s: %s", what, host_last_error());
    check_result(what, out_ids, out_dist, K, 0, MISSING + 1);
    check_result(what, out_ids + K, out_dist + K, K, 0, MISSING + 1);
    free(filter);
    tavren_dadiza_reader_free(reader);
    free(file.bytes);
}

int main(void) {
    size_t i;
    host_fill(rows, N * D, 5);
    /* IDs 0 .. N - 2, and -1 for row ROW. */
    for (i = 0; i < N; ++i) ids[i] = i < ROW ? (int64_t)i : i == ROW ? -1 : (int64_t)i - 1;
    check_type("ivf_flat");
    check_type("ivf_sq");
    check_type("ivf_pq");
    check_type("ivf_rq");
    check_type("diskann");
    if (host_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", host_failures);
        return 1;
    }
    printf("row ID -1: ok\n");
    return 0;
}
