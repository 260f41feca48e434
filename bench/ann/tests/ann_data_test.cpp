// Data loaders of the harness: idx (gzip), *vecs, and the seeded mixture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dataset.hpp"

namespace ta = tavren::ann;
namespace fs = std::filesystem;

namespace {

// A scratch directory for one test, named by the process id and the running test's name so that
// concurrent test processes and successive tests never share files. Everything written through
// file() is removed with the directory when the object goes out of scope, including when an ASSERT
// ends the test early.
class TempDir {
public:
    // This must be constructed inside a running test, because the directory name comes from
    // current_test_info().
    TempDir() {
        path_ = fs::temp_directory_path() / ("ann_data_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Encodes most significant byte first, as idx headers store their sizes: 5 gives {0, 0, 0, 5}, and
// 1'000'000 (0x000F4240) gives {0x00, 0x0F, 0x42, 0x40}.
std::vector<unsigned char> be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// An idx3 file of n items of rows x cols bytes; pixel (i, p) = (i * 7 + p) % 256.
std::vector<unsigned char> idx3(uint32_t n, uint32_t rows, uint32_t cols, uint32_t claimed_n) {
    // The magic number has two zero bytes, then the element type (0x08, unsigned bytes), then the
    // count of dimensions that follow (3: items, rows, cols).
    std::vector<unsigned char> b = {0, 0, 0x08, 0x03};
    // claimed_n is written in place of n, so a header can promise more items than the body holds.
    for (uint32_t v : {claimed_n, rows, cols}) {
        auto w = be32(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    // Pixels follow item by item and wrap at 256. For example, item 1 pixel 0 is 7, and item 40
    // pixel 0 is 280 % 256 = 24.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t p = 0; p < rows * cols; ++p) b.push_back(static_cast<unsigned char>((i * 7 + p) % 256));
    }
    return b;
}

// The helper returns void because the ASSERT macros inside it can only return from a void
// function.
void write_gz(const std::string& path, const std::vector<unsigned char>& bytes) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // gzwrite returns the number of uncompressed bytes it took, so anything short of the whole
    // buffer fails the test.
    ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    // gzclose flushes the compressed stream, so Z_OK means the file is complete before the reader
    // opens it.
    ASSERT_EQ(gzclose(f), Z_OK);
}

// Writes the bytes as they are, with no compression, for plain idx and vecs files.
void write_raw(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns what() of a std::exception thrown by fn, or an empty string when fn returns. Any find()
// on the empty result gives npos, so a call that should throw but does not fails the EXPECT_NE
// checks.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The same bytes, once gzipped and once plain, must load identically. Five items of 3 x 4 pixels
// become 5 rows of 12 floats.
TEST(AnnIdx, ReadsGzipAndPlainItemsAsRowsOfPixels) {
    TempDir dir;
    const auto bytes = idx3(5, 3, 4, 5);
    write_gz(dir.file("a.gz"), bytes);
    write_raw(dir.file("a.idx"), bytes);
    for (const auto& name : {"a.gz", "a.idx"}) {
        ta::Matrix m = ta::read_idx_ubyte(dir.file(name));
        ASSERT_EQ(m.rows, 5u);
        ASSERT_EQ(m.cols, 12u);
        for (size_t i = 0; i < 5; ++i) {
            // Bytes become floats unchanged. For example, row 4 pixel 11 is (28 + 11) % 256 = 39.
            for (size_t p = 0; p < 12; ++p) EXPECT_EQ(m.row(i)[p], static_cast<float>((i * 7 + p) % 256));
        }
    }
    // The second argument keeps only the first 2 items: 2 x 12 = 24 floats, and row 1 starts at 7.
    ta::Matrix first2 = ta::read_idx_ubyte(dir.file("a.gz"), 2);
    EXPECT_EQ(first2.rows, 2u);
    EXPECT_EQ(first2.data.size(), 24u);
    EXPECT_EQ(first2.row(1)[0], 7.0f);
}

TEST(AnnIdx, RefusesBadFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* error;
    };
    // One extra byte after the last item, where the body otherwise matches the header exactly.
    auto trailing = idx3(2, 2, 2, 2);
    trailing.push_back(1);
    auto bad_magic = idx3(2, 2, 2, 2);
    // Index 2 is the element-type byte of the magic number.
    bad_magic[2] = 0x0D;  // floats, not unsigned bytes
    const std::vector<Case> cases = {
        {"short-header", {0, 0, 8}, "truncated idx header"},
        {"bad-magic", bad_magic, "not an idx file of unsigned bytes (magic 0x00000D03)"},
        // The header claims a million items: refused without allocating for them.
        {"truncated", idx3(3, 2, 2, 1'000'000), "truncated: header promises 1000000 items, file holds 3"},
        {"trailing", trailing, "trailing bytes after the last item"},
        {"zero-dim", idx3(0, 0, 2, 2), "idx dimension 1 is 0"},
    };
    // Every case is written gzipped under its own name. The error must hold both the expected text
    // and the file name, which equals the case name.
    for (const auto& c : cases) {
        write_gz(dir.file(c.name), c.bytes);
        std::string err = error_of([&] { ta::read_idx_ubyte(dir.file(c.name)); });
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.name), std::string::npos) << "the message names the file: " << err;
    }
    EXPECT_NE(error_of([&] { ta::read_idx_ubyte(dir.file("missing.gz")); }).find("cannot open"), std::string::npos);
}

// The test skips when the data set is absent. Items are 28 x 28 = 784 pixels, and the maximum
// between 200 and 255 shows the pixels are kept as raw bytes, not scaled.
TEST(AnnIdx, FashionMnistWhenInstalled) {
    if (!fs::exists(std::string(ta::kFashionMnistDir) + "/t10k-images-idx3-ubyte.gz")) {
        GTEST_SKIP() << "dataset-fashion-mnist is not installed";
    }
    ta::Dataset ds = ta::load_fashion_mnist(ta::kFashionMnistDir, 100, 10);
    EXPECT_EQ(ds.base.rows, 100u);
    EXPECT_EQ(ds.queries.rows, 10u);
    EXPECT_EQ(ds.dim(), 784u);
    EXPECT_EQ(ds.name, "fashion-mnist-100x10");
    float mx = 0;
    for (float v : ds.base.data) mx = std::max(mx, v);
    EXPECT_LE(mx, 255.0f);
    EXPECT_GT(mx, 200.0f);
}

TEST(AnnVecs, RoundTripsAndReadsBvecs) {
    TempDir dir;
    ta::Matrix m;
    m.rows = 3;
    m.cols = 4;
    m.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5f};
    // read_vecs chooses the element format from the extension, so the .fvecs file comes back as
    // floats.
    ta::write_fvecs(dir.file("m.fvecs"), m);
    ta::Matrix back = ta::read_vecs(dir.file("m.fvecs"));
    EXPECT_EQ(back.rows, 3u);
    EXPECT_EQ(back.cols, 4u);
    EXPECT_EQ(back.data, m.data);
    // A row limit of 2 at 4 columns leaves 8 floats.
    EXPECT_EQ(ta::read_fvecs(dir.file("m.fvecs"), 2).data.size(), 8u);

    ta::IntMatrix im;
    im.rows = 2;
    im.cols = 3;
    im.data = {0, -1, 7, 100, 200, 300};
    ta::write_ivecs(dir.file("m.ivecs"), im);
    EXPECT_EQ(ta::read_ivecs(dir.file("m.ivecs")).data, im.data);

    // A hand-built bvecs file has two records, each a little-endian int32 dimension of 3 followed
    // by 3 bytes. Record r holds 250 + r + i.
    std::vector<unsigned char> b;
    for (int r = 0; r < 2; ++r) {
        const unsigned char dimension[4] = {3, 0, 0, 0};
        b.insert(b.end(), dimension, dimension + 4);
        for (int i = 0; i < 3; ++i) b.push_back(static_cast<unsigned char>(250 + r + i));
    }
    write_raw(dir.file("m.bvecs"), b);
    ta::Matrix bv = ta::read_vecs(dir.file("m.bvecs"));
    EXPECT_EQ(bv.data, (std::vector<float>{250, 251, 252, 251, 252, 253}));
}

TEST(AnnVecs, RefusesInconsistentFiles) {
    TempDir dir;
    // memcpy copies the int in host byte order into four bytes.
    auto le32 = [](int32_t v) {
        std::vector<unsigned char> w(4);
        std::memcpy(w.data(), &v, 4);
        return w;
    };
    // Two records of dimension 2; the second one's header then says 3 while
    // the file size still fits the first record's size.
    std::vector<unsigned char> mixed;
    // Each record is a 4-byte header plus 2 floats (8 bytes), so the file is 24 bytes.
    for (int32_t d : {2, 2}) {
        auto w = le32(d);
        mixed.insert(mixed.end(), w.begin(), w.end());
        for (int i = 0; i < 8; ++i) mixed.push_back(0);
    }
    // Offset 12 is the second record's header. Changing it to 3 keeps the file size a multiple of
    // 12, so only the per-row dimension check can catch it.
    std::memcpy(mixed.data() + 12, le32(3).data(), 4);
    write_raw(dir.file("mixed.fvecs"), mixed);
    EXPECT_NE(error_of([&] { ta::read_fvecs(dir.file("mixed.fvecs")); }).find("row 1 has dimension 3, expected 2"),
              std::string::npos);

    // A dimension of 1e9 means records of 4 + 4e9 bytes, which a 16-byte file cannot be a multiple
    // of, so the size check refuses the file before any buffer is sized from the header.
    auto huge = le32(1'000'000'000);  // a claimed dimension far beyond the file: never allocated
    huge.resize(16);
    write_raw(dir.file("huge.fvecs"), huge);
    EXPECT_NE(error_of([&] { ta::read_fvecs(dir.file("huge.fvecs")); }).find("is not a multiple of the record size"),
              std::string::npos);

    write_raw(dir.file("neg.fvecs"), le32(-4));
    EXPECT_NE(error_of([&] { ta::read_fvecs(dir.file("neg.fvecs")); }).find("invalid dimension -4"), std::string::npos);
    // x.txt is never created, so the extension error must come without the file being read.
    write_raw(dir.file("empty.fvecs"), {});
    EXPECT_NE(error_of([&] { ta::read_fvecs(dir.file("empty.fvecs")); }).find("empty file"), std::string::npos);
    EXPECT_NE(error_of([&] { ta::read_vecs(dir.file("x.txt")); }).find("expected a .fvecs or .bvecs file"),
              std::string::npos);
}

// The generator is run at 1 and at 4 threads. The data and hash must match, and the name records
// seed, clusters, the default spread 0.5 and the sizes. The last check shows the data is not left
// all zeros.
TEST(AnnSynthetic, SeededAndIndependentOfThreadCount) {
    // nb 3000: three generation blocks, the last one partial.
    const ta::SyntheticSpec s{.nb = 3000, .nq = 50, .dim = 16, .clusters = 7, .seed = 9};
    ta::Dataset a = ta::make_gaussian_mixture(s, 1);
    ta::Dataset b = ta::make_gaussian_mixture(s, 4);
    EXPECT_EQ(a.base.data, b.base.data);
    EXPECT_EQ(a.queries.data, b.queries.data);
    EXPECT_EQ(a.content_hash(), b.content_hash());
    EXPECT_EQ(a.name, "gm-s9-c7-sp0.5-3000x16-q50");
    EXPECT_NE(a.base.data, std::vector<float>(a.base.data.size(), 0.0f));

    ta::SyntheticSpec s2 = s;
    s2.seed = 10;
    ta::Dataset c = ta::make_gaussian_mixture(s2, 2);
    EXPECT_NE(a.base.data, c.base.data);
    EXPECT_NE(a.content_hash(), c.content_hash());
    // Queries come from their own stream, not a copy of the base rows.
    EXPECT_NE(std::vector<float>(a.base.data.begin(), a.base.data.begin() + 16),
              std::vector<float>(a.queries.data.begin(), a.queries.data.begin() + 16));
}

// A small spread in 32 dimensions keeps each cluster tight compared with the distances between
// centres.
TEST(AnnSynthetic, PointsClusterAroundFewCentres) {
    const ta::SyntheticSpec s{.nb = 2000, .nq = 10, .dim = 32, .clusters = 4, .spread = 0.05f};
    ta::Dataset ds = ta::make_gaussian_mixture(s);
    // With a small spread every point is within a few spreads of one of the
    // four centres, so there are at most four groups of mutually close rows.
    std::vector<size_t> reps;
    // Greedy grouping: a row starts a new group unless its squared distance to some existing
    // representative is below 1.
    for (size_t r = 0; r < ds.base.rows; ++r) {
        bool found = false;
        for (size_t rep : reps) {
            double d2 = 0;
            for (size_t i = 0; i < s.dim; ++i) {
                double diff = ds.base.row(r)[i] - ds.base.row(rep)[i];
                d2 += diff * diff;
            }
            if (d2 < 1.0) found = true;
        }
        if (!found) reps.push_back(r);
    }
    // Exactly four groups. Fewer means centres fell together, and more means a cluster spread past
    // the threshold.
    EXPECT_EQ(reps.size(), 4u);
}

TEST(AnnClustered, SeededAndIndependentOfThreadCount) {
    const ta::ClusteredSpec s{.nb = 3000, .nq = 50, .dim = 16, .clusters = 7, .seed = 9};
    ta::Dataset a = ta::make_clustered_mixture(s, 1);
    ta::Dataset b = ta::make_clustered_mixture(s, 4);
    EXPECT_EQ(a.base.data, b.base.data);
    EXPECT_EQ(a.queries.data, b.queries.data);
    EXPECT_EQ(a.name, "cl-s9-c7-3000x16-q50");
    ta::ClusteredSpec s2 = s;
    s2.seed = 10;
    EXPECT_NE(a.content_hash(), ta::make_clustered_mixture(s2, 2).content_hash());
}

// The expected total is 9 x (1 + 1/2 + ... + 1/8) ≈ 24.46, within 3% (about 0.73). A largest
// coordinate variance under 8 shows the noise is not left on coordinate 0.
TEST(AnnClustered, RotatedNoiseAroundOneCentre) {
    // One cluster: its spread is the recipe's noise, total variance
    // 9 x sum 1 / (1 + i), whatever the rotation did to its axes; unrotated,
    // coordinate 0 alone would hold 9 of it.
    const ta::ClusteredSpec s{.nb = 20000, .nq = 10, .dim = 8, .clusters = 1, .seed = 3};
    ta::Dataset ds = ta::make_clustered_mixture(s);
    double expected = 0, variance = 0, largest = 0;
    for (size_t i = 0; i < s.dim; ++i) {
        expected += 9.0 / (1.0 + static_cast<double>(i));
        double sum = 0, sq = 0;
        for (size_t r = 0; r < ds.base.rows; ++r) {
            sum += ds.base.row(r)[i];
            sq += double{ds.base.row(r)[i]} * ds.base.row(r)[i];
        }
        const double mean = sum / static_cast<double>(ds.base.rows);
        // Population variance, E[x^2] - mean^2, accumulated in double.
        const double v = sq / static_cast<double>(ds.base.rows) - mean * mean;
        variance += v;
        largest = std::max(largest, v);
    }
    EXPECT_NEAR(variance, expected, 0.03 * expected);
    EXPECT_LT(largest, 8.0);
}

TEST(AnnClustered, ClustersHaveUnevenWeights) {
    // Two clusters far apart (centres sd 4 in 64 dimensions, noise far
    // smaller): rows split by the nearer of row 0 and the row farthest from
    // it, and the Pareto weights make the two groups of different sizes.
    const ta::ClusteredSpec s{.nb = 4000, .nq = 10, .dim = 64, .clusters = 2, .seed = 5};
    ta::Dataset ds = ta::make_clustered_mixture(s);
    auto dist2 = [&](size_t x, size_t y) {
        double d2 = 0;
        for (size_t i = 0; i < s.dim; ++i) {
            const double diff = double{ds.base.row(x)[i]} - ds.base.row(y)[i];
            d2 += diff * diff;
        }
        return d2;
    };
    // far is the row farthest from row 0, taken as a member of the other cluster.
    size_t far = 0;
    for (size_t r = 0; r < ds.base.rows; ++r) {
        if (dist2(r, 0) > dist2(far, 0)) far = r;
    }
    size_t near_first = 0;
    for (size_t r = 0; r < ds.base.rows; ++r) near_first += dist2(r, 0) < dist2(r, far) ? 1 : 0;
    const size_t other = ds.base.rows - near_first;
    ASSERT_GT(std::min(near_first, other), 0u);
    // The larger group must exceed 1.1 times the smaller, in integer arithmetic. A 2000/2000 split
    // fails, while 2200/1800 passes, since 1800 * 11 / 10 = 1980.
    EXPECT_GT(std::max(near_first, other), std::min(near_first, other) * 11 / 10);
}

TEST(AnnOverlapping, SeededAndIndependentOfThreadCount) {
    const ta::OverlappingSpec s{.nb = 3000, .nq = 50, .dim = 16, .clusters = 7, .seed = 9};
    ta::Dataset a = ta::make_overlapping_mixture(s, 1);
    ta::Dataset b = ta::make_overlapping_mixture(s, 4);
    EXPECT_EQ(a.base.data, b.base.data);
    EXPECT_EQ(a.queries.data, b.queries.data);
    EXPECT_EQ(a.name, "ov-s9-c7-3000x16-q50");
    ta::OverlappingSpec s2 = s;
    s2.seed = 10;
    EXPECT_NE(a.content_hash(), ta::make_overlapping_mixture(s2, 2).content_hash());
    // Not the clustered recipe under another name.
    const ta::ClusteredSpec c{.nb = 3000, .nq = 50, .dim = 16, .clusters = 7, .seed = 9};
    // With an identical spec, the overlapping and clustered generators must still produce
    // different data.
    EXPECT_NE(a.content_hash(), ta::make_clustered_mixture(c, 1).content_hash());
}

// The total variance of a set (the trace of its covariance), which a
// rotation keeps, and its largest per-coordinate share.
struct Spread {
    // The sum of the per-coordinate variances.
    double total = 0;
    // The largest single coordinate's variance.
    double largest = 0;
};
// Accumulates in double and divides by the row count, giving population variances.
Spread spread_of(const ta::Matrix& m) {
    Spread out;
    for (size_t i = 0; i < m.cols; ++i) {
        double sum = 0, sq = 0;
        for (size_t r = 0; r < m.rows; ++r) {
            sum += m.row(r)[i];
            sq += double{m.row(r)[i]} * m.row(r)[i];
        }
        const double mean = sum / static_cast<double>(m.rows);
        const double v = sq / static_cast<double>(m.rows) - mean * mean;
        out.total += v;
        out.largest = std::max(out.largest, v);
    }
    return out;
}

TEST(AnnOverlapping, OneClusterSpreadsAsItsScalesSay) {
    // One cluster: the noise alone, sigma^2 x sum s_i^2 = sigma^2 x dim with
    // sigma in [0.8, 1.2]; unrotated, coordinate 0 would hold
    // sigma^2 / mean(1 / (1 + i)) = 2.94 sigma^2 of it at dim 8.
    const ta::OverlappingSpec s{.nb = 20000, .nq = 10, .dim = 8, .clusters = 1, .seed = 3};
    const Spread sp = spread_of(ta::make_overlapping_mixture(s).base);
    // sigma^2 lies in [0.64, 1.44], so at dim 8 with a 3% margin the total lies between about 4.97
    // and 11.86.
    EXPECT_GT(sp.total, 0.64 * 8 * 0.97);
    EXPECT_LT(sp.total, 1.44 * 8 * 1.03);
    // The largest coordinate must stay under 0.8 of the share that coordinate 0 would hold
    // unrotated.
    EXPECT_LT(sp.largest, 0.8 * sp.total / 8 * 2.94);
}

TEST(AnnOverlapping, CentresSpreadAsMuchAsTheirClusters) {
    // Centres N(0, diag(s^2)) and noise sigma_j N(0, diag(s^2)): the whole set
    // spreads about dim x (1 + E[sigma^2]) = 2.01 x dim, twice a cluster's own
    // spread, so neighbouring clusters overlap.
    const ta::OverlappingSpec s{.nb = 40000, .nq = 10, .dim = 16, .clusters = 400, .seed = 4};
    const Spread sp = spread_of(ta::make_overlapping_mixture(s).base);
    // Expected 2.01 x 16 = 32.16, within 15% (about 4.8).
    EXPECT_NEAR(sp.total, 2.01 * 16, 0.15 * 2.01 * 16);
}

TEST(AnnDataset, ContentHashSeesEveryByteAndTheShape) {
    ta::Dataset a;
    a.base.rows = 2;
    a.base.cols = 2;
    a.base.data = {1, 2, 3, 4};
    a.queries.rows = 1;
    a.queries.cols = 2;
    a.queries.data = {5, 6};
    ta::Dataset b = a;
    EXPECT_EQ(a.content_hash(), b.content_hash());
    // A change in the last digits of a single query float must change the hash.
    b.queries.data[1] = 6.0000005f;
    EXPECT_NE(a.content_hash(), b.content_hash());
    ta::Dataset c = a;
    // The same four base floats reshaped to 1 x 4 must change the hash, so the shape is hashed as
    // well as the bytes.
    c.base.rows = 1;
    c.base.cols = 4;
    EXPECT_NE(a.content_hash(), c.content_hash());
}
