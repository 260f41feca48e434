/* A C99 host whose output reports positions of its own: it appends each index
 * at position 1000 of a larger file (its position callback says 1000 when the
 * write begins) and serves the index back from the index's first byte. Every
 * IVF type must write the same bytes as with a position of 0 or with no
 * position callback, and the file so written must open and search; DiskANN
 * refuses an output that does not start at 0 and writes nothing. */
#include "host_sink.h"

enum { D = 8, NLIST = 4, N = 400, K = 3 };

static float rows[N * D];
static int64_t ids[N];

static void make_rows(void) {
    uint64_t state = 2024;
    size_t i;
    for (i = 0; i < (size_t)N * D; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        /* Four clusters, one per list, with spread inside each. */
        rows[i] = (float)((i / D) % 4) * 10.0f + (float)((state >> 40) % 1000) / 1000.0f;
    }
    for (i = 0; i < N; ++i) ids[i] = (int64_t)(N - i) * 3;
}

/* Trains on the rows, adds them and writes through `sink`; 0 on success. */
static int build(const char *type, Sink *sink, int with_position) {
    const char *keys[] = {"index.type", "dimension", "metric", "nlist"};
    const char *values[4];
    TavrenDadizaTrainerHandle *trainer;
    TavrenDadizaTrainingHandle *training;
    TavrenDadizaWriterHandle *writer;
    int rc = -1;
    values[0] = type;
    values[1] = "8";
    values[2] = "l2";
    values[3] = "4";
    trainer = tavren_dadiza_trainer_open(keys, values, strcmp(type, "diskann") == 0 ? 3 : 4);
    CHECK(trainer != NULL);
    if (trainer == NULL) return -1;
    CHECK(tavren_dadiza_trainer_add_training_vectors(trainer, rows, N) == 0);
    training = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    CHECK(training != NULL);
    if (training == NULL) return -1;
    writer = tavren_dadiza_writer_open(training);
    tavren_dadiza_training_free(training);
    CHECK(writer != NULL);
    if (writer == NULL) return -1;
    CHECK(tavren_dadiza_writer_add_vectors(writer, ids, rows, N) == 0);
    rc = tavren_dadiza_writer_write_index(writer, sink_output(sink, with_position));
    tavren_dadiza_writer_free(writer);
    return rc;
}

/* Opens the bytes from their first byte and searches row `row`: the row's
 * own ID must come back among the first K. */
static void search_row(Sink *s, size_t row) {
    FfiInputFile input;
    FfiSearchParams params;
    TavrenDadizaReaderHandle *reader;
    int64_t got_ids[K];
    float got_distances[K];
    size_t j;
    int found = 0;
    input.user_data = s;
    input.read_ranges_fn = sink_read;
    input.read_latency_ns = 0;
    input.io_block_size = 0;
    input.max_ranges_per_call = 0;
    reader = tavren_dadiza_reader_open(input);
    CHECK(reader != NULL);
    if (reader == NULL) return;
    params.top_k = K;
    params.width_type = TAVREN_DADIZA_WIDTH_NPROBE;
    params.width = NLIST;
    if (tavren_dadiza_reader_search(reader, rows + row * D, params, got_ids, got_distances, K) != 0) {
        fprintf(stderr, "search: %s\n", tavren_dadiza_last_error());
        ++failures;
    } else {
        for (j = 0; j < K; ++j) found |= got_ids[j] == ids[row];
        CHECK(found);
    }
    tavren_dadiza_reader_free(reader);
}

int main(void) {
    static const char *const types[] = {"ivf_flat", "ivf_sq", "ivf_pq", "ivf_rq"};
    size_t t;
    make_rows();
    for (t = 0; t < sizeof types / sizeof types[0]; ++t) {
        Sink none, at0, at1000;
        sink_init(&none);
        sink_init(&at0);
        sink_init(&at1000);
        at1000.position_base = 1000;
        CHECK(build(types[t], &none, 0) == 0);
        CHECK(build(types[t], &at0, 1) == 0);
        CHECK(build(types[t], &at1000, 1) == 0);
        if (none.len == 0 || at0.len != none.len || at1000.len != none.len ||
            memcmp(at0.bytes, none.bytes, none.len) != 0 || memcmp(at1000.bytes, none.bytes, none.len) != 0) {
            fprintf(stderr, "%s: the bytes depend on the host's position\n", types[t]);
            ++failures;
        }
        search_row(&at1000, 0);
        search_row(&at1000, N - 1);
        free(none.bytes);
        free(at0.bytes);
        free(at1000.bytes);
    }
    {
        Sink moved;
        sink_init(&moved);
        moved.position_base = 1000;
        CHECK(build("diskann", &moved, 1) == -1);
        expect_error("diskann at 1000", "write index: DiskANN output must start at offset zero");
        CHECK(moved.len == 0);
        free(moved.bytes);
    }
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
