// The trainer and writer facade: sample capacity and k-means settings, the
// reservoir sample and its exact draws, refusals that leave state unchanged,
// the closed set of index types, and reproducible files across pool sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"
#include "diskann/format.hpp"
#include "expect.hpp"
#include "facade/index.hpp"
#include "ivf/flat/index.hpp"
#include "ivf/flat/writer.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/pq/writer.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/sq/index.hpp"
#include "ivf/sq/reader.hpp"
#include "ivf/sq/writer.hpp"
#include "memory_sink.hpp"
#include "random_rows.hpp"
#include "stderr_capture.hpp"

using namespace tavren;
using namespace tavren::facade::index;
using namespace tavren::options::index_config;
using tavren::testing::MemorySink;

namespace {

// Copies a span into a vector so gtest can compare and print whole samples.
std::vector<float> as_vector(std::span<const float> s) { return {s.begin(), s.end()}; }

// Options given as the string pairs the config parser takes; metric defaults to l2.
OptionPairs flat_options(const std::string& dimension, const std::string& nlist, const std::string& metric = "l2") {
    return {{"index.type", "ivf_flat"}, {"dimension", dimension}, {"metric", metric}, {"nlist", nlist}};
}

VectorIndexTrainer flat_trainer(const std::string& dimension, const std::string& nlist,
                                const std::string& metric = "l2") {
    return VectorIndexTrainer::create(VectorIndexConfig::from_options(flat_options(dimension, nlist, metric)));
}

// Deterministic rows: each value is (i * 7 + k) % 5 plus uniform noise in [-1, 1). Rows therefore
// fall near five shifted patterns, and the seed changes only the noise.
std::vector<float> rows_of(size_t n, size_t d, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> rows(n * d);
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < d; ++k) rows[i * d + k] = static_cast<float>((i * 7 + k) % 5) + uni(gen);
    }
    return rows;
}

using tavren::testing::error_message;

// std::get throws std::bad_variant_access if the writer holds another index type, which fails the
// test.
const ivf::flat::IVFFlatIndex& flat(const VectorIndexWriter& writer) {
    return std::get<ivf::flat::IVFFlatIndex>(writer.index());
}

}  // namespace

TEST(VectorIndexTrainer, CapacityAndKMeansSettings) {
    struct Case {
        const char* nlist;
        uint64_t capacity;
    };
    // Capacity is the larger of 65536 and 64 rows per list: 1025 * 64 = 65600 and 4096 * 64 =
    // 262144, while 1024 * 64 is exactly 65536.
    for (const Case& c :
         {Case{"1", 65536}, Case{"16", 65536}, Case{"1024", 65536}, Case{"1025", 65600}, Case{"4096", 262144}}) {
        SCOPED_TRACE(c.nlist);
        const VectorIndexTrainer t = flat_trainer("3", c.nlist);
        EXPECT_EQ(t.capacity(), c.capacity);
        EXPECT_EQ(t.seen(), 0u);
        EXPECT_EQ(t.sample_rows(), 0u);
        EXPECT_EQ(t.dimension(), 3u);
    }
    OptionPairs options = flat_options("3", "8");
    options.emplace_back("ivf.train.max-points-per-centroid", "100");
    const VectorIndexTrainer t = VectorIndexTrainer::create(VectorIndexConfig::from_options(options));
    // Both k-means configs share max_iter 25, nredo 1, seed 1234 and no balance.
    // max-points-per-centroid reaches only the coarse one, while the PQ one keeps 256.
    for (const cluster::kmeans::KMeansConfig* k : {&t.coarse_kmeans(), &t.pq_kmeans()}) {
        EXPECT_EQ(k->max_iter, 25u);
        EXPECT_EQ(k->nredo, 1u);
        EXPECT_EQ(k->seed, 1234u);
        EXPECT_EQ(k->balance, 0.0f);
    }
    EXPECT_EQ(t.coarse_kmeans().max_points_per_centroid, 100u);
    EXPECT_EQ(t.pq_kmeans().max_points_per_centroid, 256u);
    EXPECT_EQ(flat_trainer("3", "8").coarse_kmeans().max_points_per_centroid, 256u);

    // Before finish, the trainer already holds an untrained writer of the configured type: 8 lists
    // and no centroids yet.
    const VectorIndexWriter& w = t.index();
    EXPECT_EQ(w.index_type(), IndexType::IvfFlat);
    EXPECT_EQ(w.dimension(), 3u);
    EXPECT_EQ(flat(w).nlist(), 8u);
    EXPECT_TRUE(flat(w).centroids().empty());
}

TEST(VectorIndexTrainer, CoarseAssignmentModeFromTheOptions) {
    // auto selects approximate coarse assignment, and exact turns it off.
    for (const auto& [value, approximate] : {std::pair{"auto", true}, std::pair{"exact", false}}) {
        OptionPairs options = flat_options("3", "8");
        options.emplace_back("ivf.coarse-assignment", value);
        const VectorIndexTrainer t = VectorIndexTrainer::create(VectorIndexConfig::from_options(options));
        EXPECT_EQ(flat(t.index()).coarse_assignment().approximate(), approximate) << value;
    }
}

TEST(VectorIndexTrainer, CreationRefusals) {
    // Sample planning runs before the configuration checks.
    IvfFlatConfig no_lists;
    no_lists.dimension = 4;
    no_lists.nlist = 0;
    EXPECT_EQ(error_message([&] { VectorIndexTrainer::create(VectorIndexConfig{no_lists}); }),
              "nlist must be greater than 0");
    IvfFlatConfig huge = no_lists;
    // 2^58 lists times 64 rows per list is 2^64, past uint64, so planning overflows before any
    // other check.
    huge.nlist = uint64_t{1} << 58;
    EXPECT_EQ(error_message([&] { VectorIndexTrainer::create(VectorIndexConfig{huge}); }),
              "automatic training vector count overflows usize");
    IvfFlatConfig no_dimension;
    no_dimension.nlist = 4;
    no_dimension.max_points_per_centroid = 256;
    // Without a dimension, creation only has to fail; the test does not pin the message.
    EXPECT_NE(error_message([&] { VectorIndexTrainer::create(VectorIndexConfig{no_dimension}); }), "<no error>");
}

// ivf_sq builds through the facade: the trainer holds an empty IVF-SQ index
// with the configured coarse mode, finish trains it, the writer adds and
// writes with the IVF-SQ format writer.
TEST(VectorIndexFacade, IvfSqTrainsAddsAndWrites) {
    // Runs once per coarse mode; cosine shows up as metric code 2 in the held index.
    for (const auto& [mode, approximate] : {std::pair{"auto", true}, std::pair{"exact", false}}) {
        const OptionPairs options = {{"index.type", "ivf_sq"},
                                     {"dimension", "5"},
                                     {"metric", "cosine"},
                                     {"nlist", "3"},
                                     {"ivf.coarse-assignment", mode}};
        VectorIndexTrainer t = VectorIndexTrainer::create(VectorIndexConfig::from_options(options));
        EXPECT_EQ(t.index().index_type(), IndexType::IvfSq);
        EXPECT_EQ(t.dimension(), 5u);
        const auto& held = std::get<ivf::sq::IVFSQIndex>(t.index().index());
        EXPECT_EQ(held.nlist(), 3u);
        EXPECT_EQ(held.metric(), 2u);
        EXPECT_EQ(held.coarse_assignment().approximate(), approximate);

        // The 300 rows train the index and are then added under IDs 0, 3, 6 and so on.
        const std::vector<float> rows = rows_of(300, 5, 9);
        t.add_training_vectors_mut(rows, 300);
        VectorIndexWriter w = std::move(t).finish();
        std::vector<int64_t> ids(300);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) * 3;
        w.add_vectors(ids, rows, 300);
        MemorySink sink;
        w.write(sink);
        MemorySink direct;
        ivf::sq::write_ivfsq_index(std::get<ivf::sq::IVFSQIndex>(w.index()), direct);
        // The facade's bytes must equal the IVF-SQ writer's on the same index, and the file must
        // begin with that format's magic.
        EXPECT_EQ(sink.bytes(), direct.bytes());
        uint32_t magic;
        std::memcpy(&magic, sink.bytes().data(), 4);
        EXPECT_EQ(magic, 0x49565351u);
    }
    const OptionPairs no_lists = {{"index.type", "ivf_sq"}, {"dimension", "5"}, {"metric", "l2"}, {"nlist", "0"}};
    EXPECT_EQ(error_message([&] { VectorIndexTrainer::create(VectorIndexConfig::from_options(no_lists)); }),
              "nlist must be greater than 0");
}

// ivf_pq builds through the facade, with and without a rotation: the trainer
// holds an IVF-PQ index of the configured shape with 8-bit codes, the writer
// adds and writes with the IVF-PQ format writer.
TEST(VectorIndexFacade, IvfPqTrainsAddsAndWrites) {
    // Runs without and then with the rotation. m comes from the parsed config, so the test follows
    // whatever default the parser picks.
    for (const char* use_opq : {"false", "true"}) {
        const OptionPairs options = {
            {"index.type", "ivf_pq"}, {"dimension", "8"}, {"metric", "l2"}, {"nlist", "3"}, {"use-opq", use_opq}};
        const VectorIndexConfig config = VectorIndexConfig::from_options(options);
        const IvfPqConfig& c = std::get<IvfPqConfig>(config.value);
        VectorIndexTrainer t = VectorIndexTrainer::create(config);
        EXPECT_EQ(t.index().index_type(), IndexType::IvfPq);
        const auto& held = std::get<ivf::pq::IVFPQIndex>(t.index().index());
        EXPECT_EQ(held.nlist(), 3u);
        EXPECT_EQ(held.pq().m(), c.m);
        EXPECT_EQ(held.pq().nbits(), 8u);
        EXPECT_EQ(held.opq().has_value(), std::string(use_opq) == "true");

        const std::vector<float> rows = rows_of(400, 8, 4);
        t.add_training_vectors_mut(rows, 400);
        VectorIndexWriter w = std::move(t).finish();
        std::vector<int64_t> ids(400);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) * 2;
        w.add_vectors(ids, rows, 400);
        MemorySink sink;
        w.write(sink);
        MemorySink direct;
        ivf::pq::write_ivfpq_index(std::get<ivf::pq::IVFPQIndex>(w.index()), direct);
        EXPECT_EQ(sink.bytes(), direct.bytes());
        // The first 64 bytes are parsed by the IVF-PQ header validator. Its flags differ only in
        // the lowest bit: 0xF with the rotation, 0xE without.
        const ivf::pq::Header h = ivf::pq::validate_header(std::span<const uint8_t, 64>(sink.bytes().data(), 64));
        EXPECT_EQ(h.total, 400);
        EXPECT_EQ(h.m, static_cast<int32_t>(c.m));
        EXPECT_EQ(h.flags, std::string(use_opq) == "true" ? 0xFu : 0xEu);
    }
}

// 16 lists give the 65536-row capacity, and that many rows fill the sample exactly, unchanged and
// in order.
TEST(VectorIndexTrainer, ReservoirKeepsTheFirstCapacityRowsThenDrawsSlots) {
    const size_t d = 2;
    VectorIndexTrainer t = flat_trainer("2", "16");
    ASSERT_EQ(t.capacity(), 65536u);
    const std::vector<float> first = rows_of(65536, d, 1);
    t.add_training_vectors_mut(first, 65536);
    EXPECT_EQ(as_vector(t.sample()), first);
    EXPECT_EQ(t.sample_rows(), 65536u);

    // Row p = 65536 replaces slot j only when the draw over [0, 65536] is below 65536.
    const std::vector<float> extra = {100.0f, 200.0f};
    t.add_training_vectors_mut(extra, 1);
    // The reference generator is seeded with 1234, the same value the k-means configs carry, and
    // replays the trainer's draws.
    base::rng::StdRng reference = base::rng::StdRng::seed_from_u64(1234);
    const uint64_t j = reference.gen_range_inclusive(0, 65536);
    std::vector<float> want = first;
    if (j < 65536) std::copy(extra.begin(), extra.end(), want.begin() + static_cast<ptrdiff_t>(j * d));
    EXPECT_EQ(as_vector(t.sample()), want);
    EXPECT_EQ(t.seen(), 65537u);
    EXPECT_EQ(t.sample_rows(), 65536u);

    // Further rows continue the same stream: one draw per row past the capacity.
    const std::vector<float> more = rows_of(5000, d, 2);
    t.add_training_vectors_mut(more, 5000);
    for (uint64_t i = 0; i < 5000; ++i) {
        // Row i of this batch sits at stream position 65537 + i, so its draw covers [0, 65537 +
        // i]; a draw at or above 65536 discards the row.
        const uint64_t slot = reference.gen_range_inclusive(0, 65537 + i);
        if (slot < 65536) {
            std::copy_n(more.begin() + static_cast<ptrdiff_t>(i * d), d,
                        want.begin() + static_cast<ptrdiff_t>(slot * d));
        }
    }
    EXPECT_EQ(as_vector(t.sample()), want);
    // 65536 + 1 + 5000 rows seen, while sample_rows stays at the capacity.
    EXPECT_EQ(t.seen(), 70537u);
}

TEST(VectorIndexTrainer, SampleDoesNotDependOnHowRowsAreSplit) {
    const size_t d = 3, n = 70000;
    const std::vector<float> rows = rows_of(n, d, 3);
    VectorIndexTrainer whole = flat_trainer("3", "16");
    whole.add_training_vectors_mut(rows, n);
    VectorIndexTrainer split = flat_trainer("3", "16");
    // Chunks of 1, 49 and 50 rows repeat, and the last chunk is clipped to what remains. Each draw
    // depends only on a row's position in the stream, so the sample matches the single call. 70000
    // rows exceed the 65536 capacity, so draws do happen.
    const size_t pattern[] = {1, 49, 50};
    size_t offered = 0;
    for (size_t step = 0; offered < n; ++step) {
        const size_t take = std::min(pattern[step % 3], n - offered);
        split.add_training_vectors_mut(std::span<const float>(rows).subspan(offered * d, take * d), take);
        offered += take;
    }
    EXPECT_EQ(as_vector(split.sample()), as_vector(whole.sample()));
    EXPECT_EQ(split.seen(), whole.seen());
    EXPECT_EQ(split.sample_rows(), whole.sample_rows());
    // A different order of the same rows gives a different sample.
    std::vector<float> reversed(rows.rbegin(), rows.rend());
    VectorIndexTrainer other = flat_trainer("3", "16");
    other.add_training_vectors_mut(reversed, n);
    // Reversing the rows changes which row sits at each stream position, so the sample differs.
    EXPECT_NE(as_vector(other.sample()), as_vector(whole.sample()));
}

TEST(VectorIndexTrainer, RefusedTrainingRowsChangeNothing) {
    VectorIndexTrainer t = flat_trainer("4", "2");
    const std::vector<float> good = rows_of(3, 4, 4);
    t.add_training_vectors_mut(good, 3);
    std::vector<float> nan_rows(8, 1.0f);
    nan_rows[3] = std::nanf("");
    std::vector<float> inf_rows(8, 1.0f);
    inf_rows[6] = std::numeric_limits<float>::infinity();
    const std::vector<float> seven(7, 1.0f);
    // Each refusal names its cause: a count of 0, 7 floats against 2 * 4, or the first non-finite
    // value's offset, 3 for the NaN and 6 for the infinity.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { t.add_training_vectors_mut({}, 0); }, "vector count must be greater than 0"},
        {[&] { t.add_training_vectors_mut(seven, 2); },
         "training data length 7 does not match vector count * dimension 8"},
        {[&] { t.add_training_vectors_mut(nan_rows, 2); }, "training data contains non-finite value at offset 3: NaN"},
        {[&] { t.add_training_vectors_mut(inf_rows, 2); }, "training data contains non-finite value at offset 6: inf"},
    };
    // After every refusal, the three good rows remain the only ones seen and sampled.
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(error_message(call), message);
        EXPECT_EQ(t.seen(), 3u);
        EXPECT_EQ(t.sample_rows(), 3u);
        EXPECT_EQ(as_vector(t.sample()), good);
    }
}

namespace tavren::facade::index {
// Writes the trainer's private seen_ counter directly, so a test can stand near the end of the
// uint64 range without feeding that many rows.
struct VectorIndexTrainerTestAccess {
    static void set_seen(VectorIndexTrainer& t, uint64_t seen) { t.seen_ = seen; }
};
}  // namespace tavren::facade::index

TEST(VectorIndexTrainer, StreamLengthOverflowIsRefused) {
    VectorIndexTrainer t = flat_trainer("2", "2");
    const std::vector<float> rows = rows_of(2, 2, 12);
    t.add_training_vectors_mut(rows, 2);
    const uint64_t near_end = std::numeric_limits<uint64_t>::max() - 1;
    VectorIndexTrainerTestAccess::set_seen(t, near_end);
    // max - 1 plus 2 new rows passes the uint64 maximum, so the call is refused and neither seen
    // nor the sample changes.
    EXPECT_EQ(error_message([&] { t.add_training_vectors_mut(rows, 2); }), "training vector count overflows usize");
    EXPECT_EQ(t.seen(), near_end);
    EXPECT_EQ(as_vector(t.sample()), rows);
}

TEST(VectorIndexTrainer, FinishNeedsRowsAndTrainsOnTheSample) {
    // A trainer that was never given rows has no sample to train on, so finish is refused.
    EXPECT_EQ(error_message([] { (void)flat_trainer("4", "2").finish(); }), "no training vectors added");

    for (const char* metric : {"l2", "inner_product", "cosine"}) {
        SCOPED_TRACE(metric);
        VectorIndexTrainer t = flat_trainer("4", "8", metric);
        const std::vector<float> rows = rows_of(3000, 4, 5);
        t.add_training_vectors_mut(rows, 3000);
        // 3000 rows fit within the capacity, so the sample is all of them. An IVF-Flat index
        // trained directly on that sample with the trainer's coarse config must give the same
        // centroids, 8 lists * 4 dimensions = 32 floats.
        ivf::flat::IVFFlatIndex reference(4, 8, flat(t.index()).metric());
        reference.train_with_config(t.sample(), 3000, t.coarse_kmeans());
        const VectorIndexWriter w = std::move(t).finish();
        EXPECT_EQ(flat(w).centroids(), reference.centroids());
        EXPECT_EQ(flat(w).centroids().size(), 32u);
    }
}

TEST(VectorIndexWriter, AddChecksLeaveTheIndexUnchanged) {
    VectorIndexTrainer t = flat_trainer("2", "2");
    t.add_training_vectors_mut(rows_of(50, 2, 6), 50);
    VectorIndexWriter w = std::move(t).finish();
    const std::vector<float> ten = rows_of(10, 2, 7);
    const std::vector<int64_t> nine(9, 1);
    // Nine IDs for ten rows is refused before anything is added.
    EXPECT_EQ(error_message([&] { w.add_vectors(nine, ten, 10); }), "ids length 9 does not match vector count 10");
    std::vector<float> bad = ten;
    bad[13] = -std::numeric_limits<float>::infinity();
    const std::vector<int64_t> ids(10, 1);
    EXPECT_EQ(error_message([&] { w.add_vectors(ids, bad, 10); }),
              "vector data contains non-finite value at offset 13: -inf");
    // The data length is checked before the ID count: this call has 10 IDs for a count of 9, yet
    // reports 20 floats against 9 * 2 = 18.
    EXPECT_EQ(error_message([&] { w.add_vectors(ids, ten, 9); }),
              "vector data length 20 does not match vector count * dimension 18");
    EXPECT_EQ(error_message([&] { w.add_vectors({}, {}, 0); }), "vector count must be greater than 0");
    // None of the refused adds changed the index.
    EXPECT_EQ(flat(w).vector_count(), 0u);
    w.add_vectors(ids, ten, 10);
    EXPECT_EQ(flat(w).vector_count(), 10u);
}

TEST(VectorIndexWriter, WriteUsesTheFormatWriterAndKeepsTheIndex) {
    VectorIndexTrainer t = flat_trainer("3", "4", "cosine");
    t.add_training_vectors_mut(rows_of(400, 3, 8), 400);
    VectorIndexWriter w = std::move(t).finish();
    std::vector<int64_t> ids(100);
    for (size_t i = 0; i < 100; ++i) ids[i] = static_cast<int64_t>(i * 3 % 17);
    w.add_vectors(ids, rows_of(100, 3, 9), 100);

    MemorySink direct;
    ivf::flat::write_ivfflat_index(flat(w), direct);
    MemorySink first, second;
    // Writing twice gives the format writer's bytes both times, so write leaves the index as it
    // was and can be repeated.
    w.write(first);
    w.write(second);
    EXPECT_EQ(first.bytes(), direct.bytes());
    EXPECT_EQ(second.bytes(), direct.bytes());

    // A row can still be added after writing; its 3 floats alone take 12 bytes, so the next file
    // must be longer by more than that.
    w.add_vectors(std::vector<int64_t>{1000}, std::vector<float>{1, 2, 3}, 1);
    MemorySink third;
    w.write(third);
    EXPECT_GT(third.bytes().size(), direct.bytes().size() + 12);  // one more row, ID bytes and rows

    // The format writer's error is passed on unchanged.
    MemorySink::Options opts;
    // The sink fails on write call number 2; the format writer's error reaches the caller with
    // kind Other and the sink's own message.
    opts.fail_on_call = 2;
    MemorySink failing(opts);
    tavren::testing::expect_error([&] { w.write(failing); }, ErrorKind::Other, "memory sink write failed");
}

TEST(VectorIndexFacade, SameFileAtPoolSizesOneAndEight) {
    // 70000 training rows exceed the 65536-row capacity, so the reservoir draws are part of the
    // build. The IDs (i * 7919) % 5003 repeat, and rows go in as two batches of 5000 and 15000.
    const size_t d = 32, ntrain = 70000, nadd = 20000;
    const std::vector<float> train = rows_of(ntrain, d, 10);
    const std::vector<float> data = rows_of(nadd, d, 11);
    std::vector<int64_t> ids(nadd);
    for (size_t i = 0; i < nadd; ++i) ids[i] = static_cast<int64_t>((i * 7919) % 5003);

    auto build = [&](size_t threads) {
        base::pool::set_num_threads_for_testing(threads);
        EXPECT_EQ(base::pool::current_num_threads(), threads);
        VectorIndexTrainer t = flat_trainer("32", "64", "cosine");
        t.add_training_vectors_mut(train, ntrain);
        VectorIndexWriter w = std::move(t).finish();
        w.add_vectors(std::span<const int64_t>(ids).first(5000), std::span<const float>(data).first(5000 * d), 5000);
        w.add_vectors(std::span<const int64_t>(ids).subspan(5000), std::span<const float>(data).subspan(5000 * d),
                      nadd - 5000);
        MemorySink sink;
        w.write(sink);
        return sink.bytes();
    };
    const std::vector<uint8_t> one = build(1);
    const std::vector<uint8_t> eight = build(8);
    base::pool::set_num_threads_for_testing(0);
    // The file must be larger than the raw floats alone: 20000 rows * 32 floats * 4 bytes.
    EXPECT_GT(one.size(), 20000u * 4 * 32);
    // The files must be byte-for-byte identical at 1 and 8 threads.
    EXPECT_TRUE(one == eight);
}

// A preset the caller names is built with its row's degree, build list and
// alpha, whatever the data, and leaves the code to the code options:
// training widens it as for a default build. Explicit values win over the
// preset; a default build, and one whose preset target-recall picks, keep
// the graph values training chooses from the data. Where a named value keeps
// a data-driven one, one line says which and what to leave open. The rows:
// 12 isotropic Gaussian clusters of 128 dimensions, where training widens
// the default code and finds every row's nearest neighbours nearly equally
// near (the data would take alpha 1.05 and a build list of 200).
TEST(VectorIndexFacade, DiskAnnNamedPresetKeepsItsRowAndWidensTheCode) {
    constexpr size_t kN = 4000, kD = 128;
    const std::vector<float> rows = tavren::testing::isotropic_clusters(kN, kD, 12, 1);
    std::vector<int64_t> ids(kN);
    for (size_t i = 0; i < kN; ++i) ids[i] = static_cast<int64_t>(i);
    // The line about named values: what they kept, what the data would take
    // and the keys to leave open.
    const auto kept = [](const std::string& values, const std::string& data, const std::string& keys) {
        // The line ends with them when the data text names two settings joined by and, and with it
        // otherwise.
        return "DiskANN graph keeps " + values + " where rows whose nearest neighbours are nearly equally near would " +
               "take " + data + "; leave " + keys + " open to get " +
               (data.find(" and ") != std::string::npos ? "them" : "it");
    };
    const std::string both = "alpha 1.05 and build list 200";
    struct Case {
        const char* name;
        OptionPairs extra;
        uint32_t degree;
        uint32_t list;
        float alpha;
        bool widened;      // pq.m above the default d / 4
        std::string line;  // after the widening's line; empty: none
    };
    // The default, target-recall and pq.m cases expect no second line. With pq.m 32, exactly 128 /
    // 4, the code is not widened and the graph takes build list 100 and alpha 1.2. Giving
    // max-degree changes the degree, but the line still names only the preset key.
    const Case cases[] = {
        {"default preset", {}, 64, 200, 1.05f, true, ""},
        {"fast_build named",
         {{"diskann.build-preset", "fast_build"}},
         48,
         64,
         1.15f,
         true,
         kept("alpha 1.15 and build list 64", both, "diskann.build-preset")},
        {"balanced named",
         {{"diskann.build-preset", "balanced"}},
         64,
         100,
         1.2f,
         true,
         kept("alpha 1.2 and build list 100", both, "diskann.build-preset")},
        {"high_recall named",
         {{"diskann.build-preset", "high_recall"}},
         96,
         200,
         1.2f,
         true,
         kept("alpha 1.2", "alpha 1.05", "diskann.build-preset")},
        {"fast_build from target-recall", {{"target-recall", "0.5"}}, 48, 200, 1.05f, true, ""},
        {"named, alpha given",
         {{"diskann.build-preset", "fast_build"}, {"diskann.alpha", "1.3"}},
         48,
         64,
         1.3f,
         true,
         kept("alpha 1.3 and build list 64", both, "diskann.alpha and diskann.build-preset")},
        {"named, list given",
         {{"diskann.build-preset", "fast_build"}, {"diskann.build-search-list-size", "80"}},
         48,
         80,
         1.15f,
         true,
         kept("alpha 1.15 and build list 80", both, "diskann.build-preset and diskann.build-search-list-size")},
        {"named, degree given",
         {{"diskann.build-preset", "balanced"}, {"diskann.max-degree", "32"}},
         32,
         100,
         1.2f,
         true,
         kept("alpha 1.2 and build list 100", both, "diskann.build-preset")},
        {"default, alpha given",
         {{"diskann.alpha", "1.3"}},
         64,
         200,
         1.3f,
         true,
         kept("alpha 1.3", "alpha 1.05", "diskann.alpha")},
        {"default, list given",
         {{"diskann.build-search-list-size", "150"}},
         64,
         150,
         1.05f,
         true,
         kept("build list 150", "build list 200", "diskann.build-search-list-size")},
        {"default, pq.m given", {{"pq.m", "32"}}, 64, 100, 1.2f, false, ""},
        {"named, pq.m given", {{"diskann.build-preset", "fast_build"}, {"pq.m", "32"}}, 48, 64, 1.15f, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionPairs options = {{"index.type", "diskann"}, {"dimension", "128"}, {"metric", "l2"}};
        options.insert(options.end(), c.extra.begin(), c.extra.end());
        VectorIndexTrainer t = VectorIndexTrainer::create(VectorIndexConfig::from_options(options));
        t.add_training_vectors_mut(rows, kN);
        VectorIndexWriter w = std::move(t).finish();
        w.add_vectors(ids, rows, kN);
        // Capture starts after training and adding, so only what write prints is compared.
        tavren::testing::StderrCapture capture;  // the widened builds say so
        MemorySink sink;
        std::string refused;
        // A refusal is kept as text so the ASSERT below prints it.
        try {
            w.write(sink);
        } catch (const Error& e) {
            refused = e.message();
        }
        const std::string err = capture.finish();
        ASSERT_EQ(refused, "");
        const auto header = diskann::format::DiskAnnHeader::decode(sink.bytes());
        EXPECT_EQ(header.max_degree, c.degree);
        EXPECT_EQ(header.build_search_list_size, c.list);
        EXPECT_EQ(header.alpha, c.alpha);
        EXPECT_EQ(header.pq_m > kD / 4, c.widened) << header.pq_m;
        // The widening's line first, then the line about named values.
        const size_t second = err.find('\n') + 1;
        // When the code is widened, the widening line must come first, at position 0; otherwise it
        // must not appear at all.
        EXPECT_EQ(err.find("DiskANN PQ code widened"), c.widened ? 0 : std::string::npos) << err;
        EXPECT_EQ(err.substr(std::min(second, err.size())), c.line.empty() ? "" : c.line + "\n") << err;
    }
}

TEST(VectorIndexFacade, TypeNames) {
    EXPECT_EQ(index_type_name(IndexType::IvfFlat), "ivf_flat");
    EXPECT_EQ(index_type_name(IndexType::IvfSq), "ivf_sq");
    EXPECT_EQ(index_type_name(IndexType::IvfPq), "ivf_pq");
    EXPECT_EQ(index_type_name(IndexType::IvfRq), "ivf_rq");
    EXPECT_EQ(index_type_name(IndexType::DiskAnn), "diskann");
}

TEST(VectorIndexTrainer, IvfRqJoinsTheClosedSet) {
    struct Case {
        OptionPairs options;
        size_t bits;
    };
    const Case cases[] = {
        {{{"index.type", "ivf_rq"}, {"dimension", "70"}, {"metric", "cosine"}, {"nlist", "3"}, {"rq.bits", "2"}}, 2},
        {{{"index.type", "ivf_rq"}, {"dimension", "70"}, {"metric", "l2"}, {"nlist", "3"}}, 4},
        // A byte budget chooses the widest code that fits beside the row-ID
        // bytes: 128 x 3 / 8 + 20 = 68 of 78 - 10.
        {{{"index.type", "ivf_rq"},
          {"dimension", "70"},
          {"metric", "l2"},
          {"nlist", "3"},
          {"max-bytes-per-vector", "78"}},
         3},
    };
    for (const Case& c : cases) {
        VectorIndexTrainer t = VectorIndexTrainer::create(VectorIndexConfig::from_options(c.options));
        const auto& rq = std::get<ivf::rq::IVFRQIndex>(t.index().index());
        EXPECT_EQ(rq.bits(), c.bits);
        // Every case uses the same seed and 4 rotation rounds, whatever bit width is chosen.
        EXPECT_EQ(rq.seed(), 0x9E3779B97F4A7C15ULL);
        EXPECT_EQ(rq.rotation_rounds(), 4u);
        EXPECT_EQ(t.index().index_type(), IndexType::IvfRq);
        const std::vector<float> rows = rows_of(200, 70, 9);
        t.add_training_vectors_mut(rows, 200);
        VectorIndexWriter w = std::move(t).finish();
        std::vector<int64_t> ids(200);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
        w.add_vectors(ids, rows, 200);
        MemorySink sink;
        w.write(sink);
        ASSERT_GE(sink.bytes().size(), 64u);
        uint32_t magic, bits;
        std::memcpy(&magic, sink.bytes().data(), 4);
        // Bytes 28 to 31 of the written header hold the bit width, read in host byte order.
        std::memcpy(&bits, sink.bytes().data() + 28, 4);
        EXPECT_EQ(magic, 0x49565251u);
        EXPECT_EQ(bits, c.bits);
    }
}
