/* What the C hosts share: a failure counter with CHECK, the last-error
 * expectation, and an in-memory output (Sink) that can fail a chosen write
 * call and report a position of its own. C99; header-only (static functions). */
#ifndef TAVREN_TESTS_HOST_SINK_H
#define TAVREN_TESTS_HOST_SINK_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavren_dadiza.h"

#if defined(__GNUC__)
#define HOST_MAYBE_UNUSED __attribute__((unused))
#else
#define HOST_MAYBE_UNUSED
#endif

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

HOST_MAYBE_UNUSED static void expect_error(const char *where, const char *want) {
    const char *got = tavren_dadiza_last_error();
    if (got == NULL || strcmp(got, want) != 0) {
        fprintf(stderr, "%s: last error \"%s\", want \"%s\"\n", where, got ? got : "(null)", want);
        ++failures;
    }
}

/* ---- an in-memory output with optional faults --------------------------- */

typedef struct Sink {
    uint8_t *bytes;
    size_t len;
    size_t cap;
    size_t write_calls;
    long fail_on_call; /* -1: never */
    int64_t position_base;
    int flush_calls;
    int flush_result;
} Sink;

HOST_MAYBE_UNUSED static void sink_init(Sink *s) {
    memset(s, 0, sizeof *s);
    s->fail_on_call = -1;
}

HOST_MAYBE_UNUSED static int sink_write(void *user_data, const uint8_t *bytes, size_t len) {
    Sink *s = (Sink *)user_data;
    if (s->fail_on_call >= 0 && (size_t)s->fail_on_call == s->write_calls) return -1;
    ++s->write_calls;
    if (s->len + len > s->cap) {
        size_t cap = s->cap ? s->cap : 4096;
        uint8_t *grown;
        while (cap < s->len + len) cap *= 2;
        grown = (uint8_t *)realloc(s->bytes, cap);
        if (grown == NULL) return -1;
        s->bytes = grown;
        s->cap = cap;
    }
    if (len > 0) memcpy(s->bytes + s->len, bytes, len);
    s->len += len;
    return 0;
}

HOST_MAYBE_UNUSED static int sink_flush(void *user_data) {
    Sink *s = (Sink *)user_data;
    ++s->flush_calls;
    return s->flush_result;
}

HOST_MAYBE_UNUSED static int64_t sink_position(void *user_data) {
    Sink *s = (Sink *)user_data;
    return s->position_base + (int64_t)s->len;
}

HOST_MAYBE_UNUSED static FfiOutputCallbacks sink_output(Sink *s, int with_position) {
    FfiOutputCallbacks out;
    out.user_data = s;
    out.write_fn = sink_write;
    out.flush_fn = sink_flush;
    out.position_fn = with_position ? sink_position : NULL;
    return out;
}

/* Reads the written bytes back: the read callback of an input over a Sink
 * (a range past the end fails the call). */
HOST_MAYBE_UNUSED static int sink_read(void *user_data, const FfiReadRange *ranges, size_t count) {
    const Sink *s = (const Sink *)user_data;
    size_t i;
    for (i = 0; i < count; ++i) {
        if (ranges[i].offset > s->len || ranges[i].len > s->len - ranges[i].offset) return -1;
        if (ranges[i].len > 0) memcpy(ranges[i].buf, s->bytes + ranges[i].offset, (size_t)ranges[i].len);
    }
    return 0;
}

/* The exact distance under the metric ("l2", "inner_product", "cosine"), in
 * double precision, as the library defines it: squared l2, negated dot
 * product, 1 - cosine (1 when a norm is 0). */
HOST_MAYBE_UNUSED static double exact_distance(const char *metric, const float *a, const float *b, size_t d) {
    double s = 0, aa = 0, bb = 0;
    size_t j;
    if (strcmp(metric, "l2") == 0) {
        for (j = 0; j < d; ++j) s += ((double)a[j] - b[j]) * ((double)a[j] - b[j]);
        return s;
    }
    for (j = 0; j < d; ++j) {
        s += (double)a[j] * b[j];
        aa += (double)a[j] * a[j];
        bb += (double)b[j] * b[j];
    }
    if (strcmp(metric, "inner_product") == 0) return -s;
    if (aa == 0 || bb == 0) return 1.0;
    return 1.0 - s / (sqrt(aa) * sqrt(bb));
}

/* Keeps the k smallest values offered, ascending, in best[0 .. *have). */
HOST_MAYBE_UNUSED static void keep_smallest(double *best, size_t *have, size_t k, double v) {
    size_t j;
    if (*have < k) {
        best[(*have)++] = v;
    } else if (v < best[k - 1]) {
        best[k - 1] = v;
    } else {
        return;
    }
    for (j = *have - 1; j > 0 && best[j] < best[j - 1]; --j) {
        const double t = best[j];
        best[j] = best[j - 1];
        best[j - 1] = t;
    }
}

/* A 64-bit LCG's next value in [0, 1), from *state. */
HOST_MAYBE_UNUSED static double host_lcg_unit(uint64_t *state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(*state >> 11) / 9007199254740992.0;
}

/* A standard normal value (Box-Muller) from two of host_lcg_unit's. */
HOST_MAYBE_UNUSED static float host_lcg_normal(uint64_t *state) {
    double u = host_lcg_unit(state), v = host_lcg_unit(state);
    if (u < 1e-12) u = 1e-12;
    return (float)(sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v));
}

/* The portable serialisation of a 64-bit Roaring bitmap holding `count`
 * ascending values below 65536 (one bitmap, one array container; count <=
 * 4096, at least 1) into out (28 + 2 x count bytes). Returns the length. */
HOST_MAYBE_UNUSED static size_t array_filter_bytes(const uint16_t *v, size_t count, uint8_t *out) {
    const uint64_t one = 1;
    const uint32_t head[4] = {0, 12346, 1, 0}; /* high key, cookie without runs, one container, its key */
    const uint16_t last = (uint16_t)(count - 1);
    const uint32_t offset = 16; /* the container's offset from the bitmap's start */
    size_t i;
    memcpy(out, &one, 8);
    memcpy(out + 8, &head[0], 4);
    memcpy(out + 12, &head[1], 4);
    memcpy(out + 16, &head[2], 4);
    memcpy(out + 20, &head[3], 2);
    memcpy(out + 22, &last, 2);
    memcpy(out + 24, &offset, 4);
    for (i = 0; i < count; ++i) memcpy(out + 28 + 2 * i, &v[i], 2);
    return 28 + 2 * count;
}

#endif
