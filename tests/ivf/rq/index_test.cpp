// The IVF-RQ index build: training, the sequential and parallel adds, list
// order, cosine rows, the assignment-mode rule and the stage timing log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "guards.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/rq/reader.hpp"
#include "ivf/rq/writer.hpp"
#include "kernels/distance.hpp"
#include "memory_sink.hpp"
#include "stderr_capture.hpp"

using tavren::ivf::rq::IVFRQIndex;
using tavren::testing::MemorySink;
using tavren::testing::PoolGuard;
using tavren::testing::StderrCapture;

namespace {

// Coarse k-means settings shared by every test. Ten iterations, one run, no balancing and a fixed
// seed let two indexes trained on the same rows be compared list for list.
tavren::cluster::kmeans::KMeansConfig coarse_config() {
    tavren::cluster::kmeans::KMeansConfig c;
    c.max_iter = 10;
    c.nredo = 1;
    c.max_points_per_centroid = 256;
    c.seed = 1234;
    c.balance = 0.0f;
    return c;
}

// Draws n x d standard normal values in row-major order. The same seed always gives the same rows,
// so separate indexes in one test see identical input.
std::vector<float> rows(size_t n, size_t d, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(n * d);
    for (float& x : v) x = normal(g);
    return v;
}

// Scrambled IDs first + (i x 7919) mod n. Because 7919 is prime, this is a permutation of first ..
// first+n-1 for the sizes used here. For example, with n = 40, row 1 gets first + 39. The order is
// neither sorted nor sequential, so list contents reveal input order.
std::vector<int64_t> ids_from(int64_t first, size_t n) {
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = first + static_cast<int64_t>((i * 7919) % n);
    return ids;
}

// Builds and trains an index with the default rotation seed and 4 rounds. Exact coarse assignment
// is chosen before training, because the mode can change only while the index holds no rows (see
// AssignmentModeOnlyWhileEmpty). The index otherwise starts approximate.
IVFRQIndex trained(size_t d, size_t nlist, size_t bits, uint32_t metric, const std::vector<float>& data, size_t n) {
    IVFRQIndex index = IVFRQIndex::with_options(d, nlist, bits, metric, tavren::quant::rabitq::kDefaultSeed, 4);
    index.set_approximate_coarse_assignment(false);
    index.train_with_config(data, n, coarse_config());
    return index;
}

// Two indexes match when every list's IDs, codes and factors are equal, compared list by list in
// list order.
void expect_same_lists(const IVFRQIndex& a, const IVFRQIndex& b) {
    EXPECT_EQ(a.list_ids(), b.list_ids());
    EXPECT_EQ(a.list_codes(), b.list_codes());
    EXPECT_EQ(a.list_factors(), b.list_factors());
}

// Sets the timing variable for one scope.
struct TimingSwitch {
    // Overwrites any existing value. The destructor unsets the variable rather than restoring a
    // prior one, so later tests run with timing off.
    explicit TimingSwitch(const char* value) { setenv(tavren::ivf::rq::kBuildTimingVariable, value, 1); }
    ~TimingSwitch() { unsetenv(tavren::ivf::rq::kBuildTimingVariable); }
};

// The stage names of the captured lines; every line must read
// "ivf_rq_build stage=<name> elapsed_ms=<digits>.<three digits>".
std::vector<std::string> stages_of(const std::string& text) {
    // Each line must start with the prefix and contain the elapsed field. A bad line is reported
    // as a failure and skipped, not returned.
    static const std::string prefix = "ivf_rq_build stage=", field = " elapsed_ms=";
    std::vector<std::string> stages;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const size_t at = l.find(field);
        const bool framed = l.rfind(prefix, 0) == 0 && at != std::string::npos;
        EXPECT_TRUE(framed) << l;
        if (!framed) continue;
        const std::string ms = l.substr(at + field.size());
        const size_t dot = ms.find('.');
        // The value needs at least one digit before a single dot and exactly three after it. For
        // example, "12.345" passes, while ".345", "12.34" and "1.2.3" fail.
        const bool digits = dot != std::string::npos && dot > 0 && ms.size() == dot + 4 &&
                            ms.find_first_not_of("0123456789.") == std::string::npos &&
                            ms.find('.', dot + 1) == std::string::npos;
        EXPECT_TRUE(digits) << l;
        // The stage name is the text between the prefix and " elapsed_ms=".
        stages.push_back(l.substr(prefix.size(), at - prefix.size()));
    }
    return stages;
}

}  // namespace

TEST(IVFRQIndex, CreationAndTraining) {
    // Bits outside 1..8 are rejected at creation, before any training.
    EXPECT_THROW(IVFRQIndex::with_options(8, 2, 0, 0, 1, 4), tavren::AssertionFailure);
    EXPECT_THROW(IVFRQIndex::with_options(8, 2, 9, 0, 1, 4), tavren::AssertionFailure);
    const size_t d = 10, nlist = 4, n = 300;
    IVFRQIndex index = IVFRQIndex::with_options(d, nlist, 3, 1, 77, 4);
    // d = 10 pads to 64. The plane size is 64 / 8 = 8 bytes, one bit per padded coordinate.
    // list_ids already has nlist entries before training.
    EXPECT_EQ(index.padded_dimension(), 64u);
    EXPECT_EQ(index.quantizer().plane_size, 8u);
    EXPECT_EQ(index.list_ids().size(), nlist);
    EXPECT_TRUE(index.coarse_assignment().approximate());
    const std::vector<float> data = rows(n, d, 1);
    index.train_with_config(data, n, coarse_config());
    ASSERT_EQ(index.centroids().size(), nlist * d);
    ASSERT_EQ(index.rotated_centroids().size(), nlist * 64);
    // A rotation rebuilt from the same d, seed 77 and 4 rounds must reproduce the stored rotated
    // centroids bit for bit.
    const tavren::quant::rabitq::RQRotation rotation(d, 77, 4);
    std::vector<float> rotated(64), scratch(64);
    for (size_t i = 0; i < nlist; ++i) {
        const std::span<const float> c(index.centroids().data() + i * d, d);
        float norm = 0.0f;
        for (float v : c) norm += v * v;
        // Squared norm, with a tolerance that grows with the norm.
        EXPECT_NEAR(index.centroid_norms()[i], norm, 1e-4f * (1.0f + norm));
        rotation.rotate(c, rotated, scratch);
        EXPECT_EQ(std::vector<float>(index.rotated_centroids().begin() + i * 64,
                                     index.rotated_centroids().begin() + (i + 1) * 64),
                  rotated);
    }
}

TEST(IVFRQIndex, SequentialAndParallelAddsAgree) {
    const size_t d = 20, nlist = 8, n = 2500;
    const std::vector<float> data = rows(n, d, 2);
    const std::vector<int64_t> ids = ids_from(100, n);
    for (size_t bits : {1u, 5u}) {
        SCOPED_TRACE(bits);
        IVFRQIndex whole = trained(d, nlist, bits, 0, data, n);
        IVFRQIndex pieces = trained(d, nlist, bits, 0, data, n);
        // This call receives all 2500 rows at once, whereas the loop below adds chunks of 1000,
        // 1000 and 500.
        whole.add(data, ids, n);  // parallel: more than 1000 rows, 8 lists
        // Sequential: chunks of at most 1000 rows, appended in call order.
        for (size_t start = 0; start < n; start += 1000) {
            const size_t m = std::min<size_t>(1000, n - start);
            pieces.add(std::span<const float>(data).subspan(start * d, m * d),
                       std::span<const int64_t>(ids).subspan(start, m), m);
        }
        expect_same_lists(whole, pieces);
        EXPECT_EQ(whole.vector_count(), n);
        for (size_t j = 0; j < nlist; ++j) {
            // d = 20 pads to 64, so each row holds bits planes of 8 bytes: 8 bytes per row at 1
            // bit and 40 at 5 bits. Each row has exactly one factor entry.
            EXPECT_EQ(whole.list_codes()[j].size(), whole.list_ids()[j].size() * bits * 8);
            EXPECT_EQ(whole.list_factors()[j].size(), whole.list_ids()[j].size());
        }
    }
    // A single list stays on the caller's thread and holds every row in input order.
    IVFRQIndex one = trained(d, 1, 2, 0, data, n);
    // Since ids_from scrambles the IDs, equality with the input shows the list keeps arrival order
    // rather than sorting by ID.
    one.add(data, ids, n);
    EXPECT_EQ(one.list_ids()[0], ids);
}

TEST(IVFRQIndex, FilesAreIdenticalAtPoolSizesOneAndEight) {
    const size_t d = 33, nlist = 6, n = 2100;
    const std::vector<float> data = rows(n, d, 3);
    const std::vector<int64_t> ids = ids_from(0, n);
    std::vector<uint8_t> files[2];
    const size_t sizes[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
        // The pool size is fixed for this scope only. Identical written bytes at 1 and 8 threads
        // show the build and writer do not depend on thread count. This index keeps the default
        // approximate assignment.
        PoolGuard pool(sizes[i]);
        IVFRQIndex index = IVFRQIndex::with_options(d, nlist, 4, 2, tavren::quant::rabitq::kDefaultSeed, 4);
        index.train_with_config(data, n, coarse_config());
        index.add(data, ids, n);
        MemorySink sink;
        tavren::ivf::rq::write_ivfrq_index(index, sink);
        files[i] = sink.bytes();
    }
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);
}

TEST(IVFRQIndex, AddsAppendInCallOrderAndCosineNormalises) {
    const size_t d = 4;
    const std::vector<float> data = rows(50, d, 4);
    // Cosine (metric 2), 2 bits, a single list, so every added row lands in list 0.
    IVFRQIndex index = trained(d, 1, 2, 2, data, 50);
    index.add(std::span<const float>(data).first(2 * d), std::vector<int64_t>{9, 3}, 2);
    index.add(std::span<const float>(data).subspan(2 * d, d), std::vector<int64_t>{1}, 1);
    // An empty add is a no-op and leaves the three IDs as they are.
    index.add({}, {}, 0);
    EXPECT_EQ(index.list_ids()[0], (std::vector<int64_t>{9, 3, 1}));

    // Cosine: a row and its scaled copy encode alike (up to the rounding of
    // the normalisation); a zero row stays zero
    // (its residual is minus the centroid).
    IVFRQIndex scaled = trained(d, 1, 4, 2, data, 50);
    std::vector<float> two_rows(data.begin(), data.begin() + d);
    for (size_t k = 0; k < d; ++k) two_rows.push_back(data[k] * 10.0f);
    for (size_t k = 0; k < d; ++k) two_rows.push_back(0.0f);
    scaled.add(two_rows, std::vector<int64_t>{1, 2, 3}, 3);
    const auto& codes = scaled.list_codes()[0];
    // Bytes per row: 4 bit planes of 8 bytes, since d = 4 pads to 64.
    const size_t row = 4 * 8;
    // Row 0 and its tenfold copy must have identical codes.
    EXPECT_TRUE(std::equal(codes.begin(), codes.begin() + row, codes.begin() + row));
    EXPECT_NEAR(scaled.list_factors()[0][0].ex_add, scaled.list_factors()[0][1].ex_add, 1e-5f);
    IVFRQIndex zero = trained(d, 1, 4, 2, data, 50);
    zero.add(std::span<const float>(two_rows).subspan(2 * d), std::vector<int64_t>{3}, 1);
    // A fresh index encodes the zero row alone. Equality with the third row above shows a row's
    // codes do not depend on the other rows in the same add.
    EXPECT_EQ(zero.list_codes()[0], std::vector<uint8_t>(codes.begin() + 2 * row, codes.end()));
}

// Under cosine a row of norm 0 (all zero, or so small that its squares
// vanish) stores 0.5 more in its two add factors than its encoding gives, so
// that it reads about 1 from a unit query; every other row, and every row
// under l2 and inner product, stores its encoding's factors as they are.
TEST(IVFRQIndex, ZeroRowsUnderCosineStoreHalfMoreInTheirAddFactors) {
    // Every 7th row has norm 0. Rows 0, 14, 28, 42 and 56 are all zero; rows 7, 21, 35 and 49 hold
    // ±1e-30, whose squares underflow to 0 in float. That makes 9 rows in 0..59.
    const size_t d = 12, n = 60;
    std::vector<float> data = rows(n, d, 9);
    for (size_t j = 0; j < n; j += 7) {
        for (size_t k = 0; k < d; ++k) data[j * d + k] = j % 2 == 0 ? 0.0f : (k % 2 == 0 ? 1e-30f : -1e-30f);
    }
    const auto zero_norm = [&](size_t j) { return j % 7 == 0; };
    std::vector<int64_t> ids(n);
    for (size_t j = 0; j < n; ++j) ids[j] = static_cast<int64_t>(j);
    for (uint32_t metric : {0u, 1u, 2u}) {
        for (size_t bits : {size_t{1}, size_t{4}}) {
            IVFRQIndex index = trained(d, 3, bits, metric, data, n);
            index.add(data, ids, n);
            // Rows prepared as the index prepares them for this metric. Residuals are taken from
            // these, not from the raw data.
            const std::vector<float> prepared = tavren::kernels::distance::preprocess_vectors(data, n, d, metric);
            const auto& q = index.quantizer();
            const size_t padded = index.padded_dimension();
            tavren::quant::rabitq::RQEncodeScratch scratch(padded);
            std::vector<float> residual(d), rotated(padded), rotation_scratch(padded);
            std::vector<uint8_t> codes(q.code_bytes());
            size_t zero_rows = 0;
            for (size_t l = 0; l < 3; ++l) {
                const std::span<const float> rotated_centroid =
                    std::span<const float>(index.rotated_centroids()).subspan(l * padded, padded);
                for (size_t i = 0; i < index.list_ids()[l].size(); ++i) {
                    const size_t j = static_cast<size_t>(index.list_ids()[l][i]);
                    // Residual against the centroid of the list the row was stored in, taken from
                    // list_ids.
                    for (size_t k = 0; k < d; ++k) residual[k] = prepared[j * d + k] - index.centroids()[l * d + k];
                    index.rotation().rotate(residual, rotated, rotation_scratch);
                    tavren::quant::rabitq::RQVectorFactors want =
                        q.encode_with_scratch(rotated, rotated_centroid, metric, codes, scratch);
                    if (metric == 2 && zero_norm(j)) {
                        want.bin_add += 0.5f;
                        want.ex_add += 0.5f;
                        ++zero_rows;
                    }
                    EXPECT_EQ(index.list_factors()[l][i], want)
                        << "metric " << metric << " bits " << bits << " row " << j;
                }
            }
            // Only cosine adjusts, and it must find all 9 zero-norm rows.
            EXPECT_EQ(zero_rows, metric == 2 ? size_t{9} : size_t{0});
        }
    }
}

TEST(IVFRQIndex, AssignmentModeOnlyWhileEmpty) {
    const size_t d = 4;
    const std::vector<float> data = rows(40, d, 5);
    IVFRQIndex index = trained(d, 2, 1, 0, data, 40);
    // Switching modes after training is allowed as long as no rows have been added.
    index.set_approximate_coarse_assignment(true);  // trained, still empty
    index.add(data, ids_from(0, 40), 40);
    try {
        index.set_approximate_coarse_assignment(false);
        ADD_FAILURE() << "no assertion";
    } catch (const tavren::AssertionFailure& e) {
        // The thrown message is checked word for word.
        EXPECT_EQ(e.message(), "cannot change coarse assignment after vectors have been added");
    }
}

TEST(IVFRQIndex, StageTimingLog) {
    const size_t d = 6, n = 60;
    const std::vector<float> data = rows(n, d, 6);
    IVFRQIndex index = IVFRQIndex::with_options(d, 2, 2, 0, tavren::quant::rabitq::kDefaultSeed, 4);
    {
        StderrCapture quiet;
        index.train_with_config(data, n, coarse_config());
        // Without the variable, training writes nothing to stderr.
        EXPECT_EQ(quiet.finish(), "");
    }
    TimingSwitch on("");  // present with an empty value still switches it on
    StderrCapture capture;
    index.train_with_config(data, n, coarse_config());
    // The second add's six stages appear only once in the expected list, so this empty add logs
    // nothing.
    index.add({}, {}, 0);  // n = 0 logs nothing
    index.add(data, ids_from(0, n), n);
    MemorySink sink;
    tavren::ivf::rq::write_ivfrq_index(index, sink);
    // Each call logs its stages in this order and ends with a total line: six for training, six
    // for the add, six for the write.
    const std::vector<std::string> want = {
        "train.preprocess",   "train.kmeans",   "train.centroid_norms", "train.rotate_centroids",
        "train.assign_graph", "train.total",    "add.assign_graph",     "add.preprocess",
        "add.assign",         "add.group",      "add.encode",           "add.total",
        "write.plan_lists",   "write.metadata", "write.block_lists",    "write.output",
        "write.lists",        "write.total",
    };
    EXPECT_EQ(stages_of(capture.finish()), want);
}

TEST(IVFRQIndex, WriterStageLinesForAnEmptyIndexAndAFailedWrite) {
    const size_t d = 3;
    const std::vector<float> data = rows(20, d, 7);
    // Trained but never given rows.
    IVFRQIndex empty = trained(d, 2, 1, 0, data, 20);
    IVFRQIndex filled = trained(d, 2, 1, 0, data, 20);
    filled.add(data, ids_from(0, 20), 20);
    TimingSwitch on("1");

    // No rows: every stage is logged; nothing was blocked or written per list.
    StderrCapture capture;
    MemorySink sink;
    tavren::ivf::rq::write_ivfrq_index(empty, sink);
    const std::string text = capture.finish();
    EXPECT_EQ(stages_of(text), (std::vector<std::string>{"write.plan_lists", "write.metadata", "write.block_lists",
                                                         "write.output", "write.lists", "write.total"}));
    // With no rows, these two stages do no work and read exactly 0.000.
    EXPECT_NE(text.find("stage=write.block_lists elapsed_ms=0.000\n"), std::string::npos);
    EXPECT_NE(text.find("stage=write.output elapsed_ms=0.000\n"), std::string::npos);

    // A failed payload write ends the call: no further stage line.
    MemorySink::Options opts;
    // The sink fails on this numbered call and throws tavren::Error out of the writer.
    opts.fail_on_call = 14 + 1 + 2 * 3 + 2;  // the first payload's code length
    MemorySink failing(opts);
    StderrCapture failed;
    EXPECT_THROW(tavren::ivf::rq::write_ivfrq_index(filled, failing), tavren::Error);
    // Only stages completed before the failing call print a line. The throw stops the rest,
    // including write.total.
    EXPECT_EQ(stages_of(failed.finish()), (std::vector<std::string>{"write.plan_lists", "write.metadata"}));
}
