// The build exports driven from C++: handle independence, the output adapter's
// positions, reproducible files across pool sizes, and the split of option
// checks between the C layer and the option parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "ivfflat_file_check.h"
#include "tavren_dadiza.h"

namespace {

// Collects everything the writer sends through the callbacks, so two builds can be compared byte
// for byte.
struct Output {
    std::vector<uint8_t> bytes;
    // A negative base makes position report that negative value unchanged; otherwise it is added
    // to the count of bytes collected.
    int64_t position_base = 0;
    // Counts flush calls; the pool-size test expects exactly one per write.
    int flushes = 0;
};

// Appends the chunk and reports success with 0, so any write failure would have to come from the
// writer itself.
int write_bytes(void* user, const uint8_t* bytes, size_t len) {
    auto* out = static_cast<Output*>(user);
    out->bytes.insert(out->bytes.end(), bytes, bytes + len);
    return 0;
}
int flush_ok(void* user) {
    ++static_cast<Output*>(user)->flushes;
    return 0;
}
// For example, with base 1000 and 10 bytes collected this returns 1010; with base -1 it returns -1
// however many bytes have arrived.
int64_t position(void* user) {
    const auto* out = static_cast<Output*>(user);
    return out->position_base < 0 ? out->position_base : out->position_base + static_cast<int64_t>(out->bytes.size());
}

// Passing with_position as false leaves the position callback null, so the writer has to work
// without it.
FfiOutputCallbacks callbacks(Output& out, bool with_position) {
    return FfiOutputCallbacks{&out, write_bytes, flush_ok, with_position ? position : nullptr};
}

// The export may return NULL, so "<null>" stands in for it in failure messages.
std::string last_error() {
    const char* text = tavren_dadiza_last_error();
    return text == nullptr ? "<null>" : text;
}

// Deterministic rows from a 32-bit linear congruential step. Each value is a fraction in [0, 1)
// from the top 24 bits of s, plus 0, 1 or 2, so every value lies in [0, 3) and the same seed
// always gives the same rows.
std::vector<float> rows_of(size_t n, size_t d, uint32_t seed) {
    std::vector<float> rows(n * d);
    uint32_t s = seed;
    for (float& v : rows) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 16777216.0f + static_cast<float>((s >> 4) % 3);
    }
    return rows;
}

// The key and value arrays hold pointers into the strings in options, so options must outlive the
// open call. Both arrays have the same length, which is passed as the count.
TavrenDadizaTrainerHandle* open(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    return tavren_dadiza_trainer_open(keys.data(), values.data(), keys.size());
}

// Trains, adds and writes one index through the exports.
std::vector<uint8_t> build_file(const std::string& metric, const std::vector<float>& train,
                                const std::vector<float>& data, const std::vector<int64_t>& ids, size_t d, Output& out,
                                bool with_position) {
    // EXPECT rather than ASSERT is used throughout, because gtest's ASSERT macros need a void
    // function and this helper returns the bytes.
    TavrenDadizaTrainerHandle* trainer =
        open({{"index.type", "ivf_flat"}, {"dimension", std::to_string(d)}, {"metric", metric}, {"nlist", "32"}});
    EXPECT_NE(trainer, nullptr) << last_error();
    EXPECT_EQ(tavren_dadiza_trainer_add_training_vectors(trainer, train.data(), train.size() / d), 0);
    // The trainer is finished before it is freed, and the training is handed to the writer before
    // it is freed; the later frees release only the emptied handles.
    TavrenDadizaTrainingHandle* training = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);  // emptied: frees only the handle
    TavrenDadizaWriterHandle* writer = tavren_dadiza_writer_open(training);
    tavren_dadiza_training_free(training);  // emptied too; the writer owns the index
    EXPECT_NE(writer, nullptr) << last_error();
    EXPECT_EQ(tavren_dadiza_writer_add_vectors(writer, ids.data(), data.data(), ids.size()), 0) << last_error();
    EXPECT_EQ(tavren_dadiza_writer_write_index(writer, callbacks(out, with_position)), 0) << last_error();
    tavren_dadiza_writer_free(writer);
    // Returns a copy of the collected bytes; callers in this file read out.bytes directly.
    return out.bytes;
}

}  // namespace

TEST(BuildExports, SameFileAtPoolSizesOneAndEightUnderEachMetric) {
    const size_t d = 24;
    const std::vector<float> train = rows_of(70000, d, 1);
    const std::vector<float> data = rows_of(6000, d, 2);
    std::vector<int64_t> ids(6000);
    // Ids span -2000 to 2000, are negative for about half the rows and repeat, because 6000 rows
    // map onto 4001 values. For example, i = 1 gives 104729 % 4001 = 703, so the id is -1297.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>((i * 104729) % 4001) - 2000;
    for (const char* metric : {"l2", "inner_product", "cosine"}) {
        SCOPED_TRACE(metric);
        // Each metric is built twice with the same inputs, once on one thread and once on eight,
        // so any difference in the bytes comes from the pool size.
        tavren::base::pool::set_num_threads_for_testing(1);
        Output one;
        build_file(metric, train, data, ids, d, one, false);
        tavren::base::pool::set_num_threads_for_testing(8);
        Output eight;
        build_file(metric, train, data, ids, d, eight, false);
        // Set back to 0, as the other pool tests here do when they finish, before any check runs.
        tavren::base::pool::set_num_threads_for_testing(0);
        EXPECT_TRUE(one.bytes == eight.bytes);
        EXPECT_EQ(one.flushes, 1);

        IvfFlatCheckFile f;
        ASSERT_EQ(ivfc_parse(one.bytes.data(), one.bytes.size(), &f), 0) << f.error;
        // The total counts every added row, including those with repeated ids.
        EXPECT_EQ(f.total, 6000u);
        ivfc_free(&f);
    }
}

TEST(BuildExports, HostPositionsDoNotChangeTheFile) {
    const size_t d = 4;
    const std::vector<float> train = rows_of(500, d, 3);
    const std::vector<float> data = rows_of(300, d, 4);
    std::vector<int64_t> ids(300);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(300 - i);
    // The same build is run four times: with no position callback, and with positions starting at
    // 0, at 1000, and at -1.
    Output plain, at0, at1000, negative;
    at1000.position_base = 1000;
    negative.position_base = -1;  // "no position": the adapter counts bytes itself
    build_file("l2", train, data, ids, d, plain, false);
    build_file("l2", train, data, ids, d, at0, true);
    build_file("l2", train, data, ids, d, at1000, true);
    build_file("l2", train, data, ids, d, negative, true);
    EXPECT_FALSE(plain.bytes.empty());
    EXPECT_TRUE(at0.bytes == plain.bytes);
    EXPECT_TRUE(at1000.bytes == plain.bytes);
    EXPECT_TRUE(negative.bytes == plain.bytes);
    int64_t first_offset;
    // With d = 4 the 8-byte value read at 64 + 512 = 576 must be 576 + 512 = 1088. Under a base of
    // 1000 it is still 1088, not 2088, so stored offsets count from the file's own start.
    std::memcpy(&first_offset, at1000.bytes.data() + 64 + 4 * 32 * d, 8);
    EXPECT_EQ(first_offset, static_cast<int64_t>(64 + 4 * 32 * d + 16 * 32));
}

TEST(BuildExports, OptionKeysAreJudgedByTheParserAfterTheCLayer) {
    // Keys that differ only in surrounding spaces pass the C layer's duplicate
    // check; the parser trims them and refuses the pair.
    EXPECT_EQ(open({{"index.type", "ivf_flat"}, {"metric", "l2"}, {" metric ", "l2"}}), nullptr);
    // The message names the trimmed key, not the spaced one that was sent.
    EXPECT_EQ(last_error(), "invalid vector index options: duplicate option key 'metric'");
    // Values are passed on byte for byte.
    EXPECT_EQ(open({{"index.type", "IVF_FLAT"}, {"dimension", "4"}, {"metric", "l2"}, {"nlist", "2"}}), nullptr);
    // rfind with position 0 tests for a prefix, so extra text after the index type is allowed.
    EXPECT_EQ(last_error().rfind("invalid vector index options: unknown index.type 'IVF_FLAT'", 0), 0u) << last_error();
    // Option values that fail validation are reported under the same prefix.
    EXPECT_EQ(open({{"index.type", "ivf_flat"}, {"dimension", "0"}, {"metric", "l2"}, {"nlist", "2"}}), nullptr);
    EXPECT_EQ(last_error().rfind("invalid vector index options: ", 0), 0u) << last_error();
}

// Freeing the training and the trainer while the writer is still open checks that the writer keeps
// everything it needs.
TEST(BuildExports, WriterOutlivesItsTrainingHandleAndWritesRepeatedly) {
    const size_t d = 3;
    const std::vector<float> train = rows_of(200, d, 5);
    TavrenDadizaTrainerHandle* trainer = open({{"index.type", "ivf_flat"},
                                               {"dimension", "3"},
                                               {"metric", "cosine"},
                                               {"nlist", "4"},
                                               {"ivf.coarse-assignment", "exact"}});
    ASSERT_NE(trainer, nullptr) << last_error();
    ASSERT_EQ(tavren_dadiza_trainer_add_training_vectors(trainer, train.data(), 200), 0);
    TavrenDadizaTrainingHandle* training = tavren_dadiza_trainer_finish(trainer);
    ASSERT_NE(training, nullptr);
    TavrenDadizaWriterHandle* writer = tavren_dadiza_writer_open(training);
    ASSERT_NE(writer, nullptr);
    tavren_dadiza_training_free(training);
    tavren_dadiza_trainer_free(trainer);

    size_t dim = 0;
    EXPECT_EQ(tavren_dadiza_writer_dimension(writer, &dim), 0);
    EXPECT_EQ(dim, 3u);
    // Three rows of dimension 3: (1,0,0), the zero row (0,0,0), and (0,2,0), which must come out
    // at unit length.
    const std::vector<float> rows = {1, 0, 0, 0, 0, 0, 0, 2, 0};
    // The id -5 is used twice and 7 marks the zero row; repeated and negative ids are accepted.
    const std::vector<int64_t> ids = {-5, 7, -5};
    ASSERT_EQ(tavren_dadiza_writer_add_vectors(writer, ids.data(), rows.data(), 3), 0);
    Output first, second;
    ASSERT_EQ(tavren_dadiza_writer_write_index(writer, callbacks(first, false)), 0);
    // The second write goes through the position callback and must match the first, so writing
    // does not use up the added vectors.
    ASSERT_EQ(tavren_dadiza_writer_write_index(writer, callbacks(second, true)), 0);
    EXPECT_TRUE(first.bytes == second.bytes);

    IvfFlatCheckFile f;
    ASSERT_EQ(ivfc_parse(first.bytes.data(), first.bytes.size(), &f), 0) << f.error;
    // The parsed metric code expected for cosine.
    EXPECT_EQ(f.metric, 2u);
    EXPECT_EQ(f.total, 3u);
    // The zero row stays zero; the others are unit length.
    for (uint32_t j = 0; j < f.nlist; ++j) {
        for (int32_t r = 0; r < f.lists[j].count; ++r) {
            float norm = 0;
            for (size_t k = 0; k < d; ++k)
                norm += ivfc_row_value(&f, &f.lists[j], r, k) * ivfc_row_value(&f, &f.lists[j], r, k);
            if (f.lists[j].ids[r] == 7) {
                // An exact comparison: normalizing must leave a zero row as zero rather than
                // dividing it into NaN.
                EXPECT_EQ(norm, 0.0f);
            } else {
                // A tolerance in ULPs allows rounding in the normalization of (1,0,0) and (0,2,0).
                EXPECT_FLOAT_EQ(norm, 1.0f);
            }
        }
    }
    ivfc_free(&f);
    tavren_dadiza_writer_free(writer);
}
