// The in-memory IVF-PQ index: list sizes, batching, preprocessing (cosine,
// rotation), residual codes only under l2, the setters' and shape
// assertions, and the precomputed table's identity and entry bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/metric.hpp"
#include "base/rng.hpp"
#include "expect.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/pq/scan_codes.hpp"
#include "quant/pq.hpp"

using tavren::ivf::pq::IVFPQIndex;
using tavren::ivf::pq::IvfPqEncoding;
using tavren::cluster::kmeans::KMeansConfig;

namespace {

// Fills n rows of d floats, row-major, from a generator seeded with `seed`. Each value is (next %
// 2000) / 1000 - 1, so it lies on a 0.001 grid in [-1, 0.999], and the same seed always gives the
// same rows.
std::vector<float> random_rows(size_t n, size_t d, uint64_t seed) {
    tavren::base::rng::StdRng rng = tavren::base::rng::StdRng::seed_from_u64(seed);
    std::vector<float> out(n * d);
    for (float& v : out) v = static_cast<float>(rng.next_u64() % 2000) / 1000.0f - 1.0f;
    return out;
}

// Caps k-means at five iterations to keep training short; every other field keeps its default.
KMeansConfig small_config() {
    KMeansConfig c;
    c.max_iter = 5;
    return c;
}

// Trains an index with 8-bit codes on n_train rows drawn with seed 11, so two calls with equal
// arguments train on equal rows. Exact coarse assignment is chosen before training, since that
// setter is refused once rows are added. The same short config goes to both k-means arguments.
IVFPQIndex trained(size_t d, size_t nlist, size_t m, uint32_t metric, bool opq, size_t n_train = 600) {
    IVFPQIndex index = IVFPQIndex::with_nbits(d, nlist, m, 8, metric, opq);
    index.set_approximate_coarse_assignment(false);
    const std::vector<float> data = random_rows(n_train, d, 11);
    index.train_with_config(data, n_train, small_config(), small_config());
    return index;
}

// Counts the rows stored across all lists by summing the lengths of their ID vectors, so a
// duplicate ID counts once per row that holds it.
size_t rows_held(const IVFPQIndex& index) {
    size_t n = 0;
    for (const auto& ids : index.list_ids()) n += ids.size();
    return n;
}

}  // namespace

// For every metric, with and without a rotation, 500 rows with IDs 100 to 599 must all land in
// some list. Each list must hold m = 4 code bytes per row, because 8-bit codes take one byte per
// sub-quantizer.
TEST(IvfPqIndex, ListSizesSumToRowsAndCodesMatch) {
    for (uint32_t metric : {tavren::kMetricL2, tavren::kMetricInnerProduct, tavren::kMetricCosine}) {
        for (bool opq : {false, true}) {
            IVFPQIndex index = trained(8, 4, 4, metric, opq);
            // Residual codes are expected under L2 only; inner product and cosine encode the rows
            // themselves.
            EXPECT_EQ(index.by_residual(), metric == tavren::kMetricL2);
            EXPECT_EQ(index.opq().has_value(), opq);
            const std::vector<float> rows = random_rows(500, 8, 3);
            std::vector<int64_t> ids(500);
            std::iota(ids.begin(), ids.end(), int64_t{100});
            index.add(rows, ids, 500);
            // An add of zero rows must leave the index unchanged, so the total stays 500.
            index.add(rows, ids, 0);
            EXPECT_EQ(rows_held(index), 500u);
            for (size_t l = 0; l < 4; ++l) {
                EXPECT_EQ(index.list_codes()[l].size(), index.list_ids()[l].size() * 4);
            }
        }
    }
}

// Adding kAddBatchRows + 1 rows in one call must give the same lists and codes as a full batch
// followed by a one-row call. This shows that splitting into batches changes neither where a row
// is stored nor its code.
TEST(IvfPqIndex, OneCallOfOneRowMoreThanABatchEqualsTwoCalls) {
    const size_t n = tavren::ivf::pq::kAddBatchRows + 1;
    const std::vector<float> rows = random_rows(n, 4, 5);
    std::vector<int64_t> ids(n);
    // Rows i and i + 1000 get equal values of (i * 7919) % 1000, so the index must store each row
    // even when its ID already occurs.
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>((i * 7919) % 1000);  // repeated IDs
    IVFPQIndex one = trained(4, 3, 2, tavren::kMetricL2, false);
    IVFPQIndex two = trained(4, 3, 2, tavren::kMetricL2, false);
    one.add(rows, ids, n);
    const size_t b = tavren::ivf::pq::kAddBatchRows;
    two.add(rows, ids, b);
    // The second call starts at row b, so its floats start at b * 4 (d = 4) and its IDs at b.
    two.add(std::span<const float>(rows).subspan(b * 4), std::span<const int64_t>(ids).subspan(b), 1);
    EXPECT_EQ(one.list_ids(), two.list_ids());
    EXPECT_EQ(one.list_codes(), two.list_codes());
    EXPECT_EQ(rows_held(one), n);
}

// Under cosine the all-zero first row must come back unchanged. The second row (3, 4, 0, ...) has
// norm 5 and is scaled to (0.6, 0.8, 0, ...). The zero row must also be accepted by add.
TEST(IvfPqIndex, CosineZeroRowStaysZero) {
    IVFPQIndex index = trained(8, 2, 4, tavren::kMetricCosine, false);
    std::vector<float> rows(16, 0.0f);
    rows[8] = 3.0f;
    rows[9] = 4.0f;
    std::vector<float> owned;
    const std::span<const float> out = index.preprocess_queries(rows, 2, owned);
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(out[k], 0.0f);
    EXPECT_FLOAT_EQ(out[8], 0.6f);
    EXPECT_FLOAT_EQ(out[9], 0.8f);
    index.add(rows, std::vector<int64_t>{1, 2}, 2);
    EXPECT_EQ(rows_held(index), 2u);
}

// Without cosine or a rotation, the returned span is the input itself and `owned` stays empty.
// With a rotation, the rows are rotated into new storage.
TEST(IvfPqIndex, PreprocessCopiesOnlyWhenRowsChange) {
    const IVFPQIndex plain = trained(8, 2, 4, tavren::kMetricL2, false);
    const std::vector<float> rows = random_rows(3, 8, 9);
    std::vector<float> owned;
    EXPECT_EQ(plain.preprocess_queries(rows, 2, owned).data(), rows.data());
    EXPECT_TRUE(owned.empty());
    const IVFPQIndex rotated = trained(8, 2, 4, tavren::kMetricInnerProduct, true);
    // Only the first 2 of the 3 rows are processed, so the output holds 2 * 8 = 16 floats, equal
    // to the rotation applied directly to those rows.
    const std::span<const float> out = rotated.preprocess_queries(rows, 2, owned);
    ASSERT_EQ(out.size(), 16u);
    std::vector<float> expected(16, 0.0f);
    rotated.opq()->apply_batch(std::span<const float>(rows).first(16), expected, 2);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()), expected);
}

// Re-encodes each stored row and compares the result with its stored code. IDs equal row numbers,
// so a list entry names its source row. The input is the preprocessed row, and only under L2 is
// the list's centroid subtracted first.
TEST(IvfPqIndex, CodesOfRowsUnderIpAndCosineOfResidualsUnderL2) {
    const std::vector<float> rows = random_rows(40, 8, 21);
    std::vector<int64_t> ids(40);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    for (uint32_t metric : {tavren::kMetricL2, tavren::kMetricInnerProduct, tavren::kMetricCosine}) {
        IVFPQIndex index = trained(8, 3, 4, metric, false);
        // The encoding is fixed to Canonical before any add, while the setter still accepts it, so
        // stored codes can be compared with a plain encode_batch.
        index.set_pq_encoding(IvfPqEncoding::Canonical);
        index.add(rows, ids, 40);
        std::vector<float> owned;
        const std::span<const float> pre = index.preprocess_queries(rows, 40, owned);
        for (size_t l = 0; l < 3; ++l) {
            const auto& list = index.list_ids()[l];
            for (size_t r = 0; r < list.size(); ++r) {
                const size_t row = static_cast<size_t>(list[r]);
                std::vector<float> input(pre.begin() + row * 8, pre.begin() + row * 8 + 8);
                if (metric == tavren::kMetricL2) {
                    // Residual under L2: the row minus centroid l, whose components sit at l * 8
                    // to l * 8 + 7.
                    for (size_t k = 0; k < 8; ++k) input[k] -= index.centroids()[l * 8 + k];
                }
                std::vector<uint8_t> code(4);
                index.pq().encode_batch(input, 1, code);
                EXPECT_EQ(std::vector<uint8_t>(index.list_codes()[l].begin() + r * 4,
                                               index.list_codes()[l].begin() + r * 4 + 4),
                          code)
                    << metric << " row " << row;
            }
        }
    }
}

// 4-bit codes take m * 4 / 8 bytes per row, so m = 3 is refused while m = 4 gives a 2-byte code.
TEST(IvfPqIndex, Assertions) {
    using tavren::testing::assertion_text;
    EXPECT_EQ(assertion_text([] { IVFPQIndex::with_nbits(6, 2, 3, 4, 0, false); }),
              "4-bit IVF-PQ requires even m, got 3");
    EXPECT_EQ(IVFPQIndex::with_nbits(8, 2, 4, 4, 0, false).pq().code_size(), 2u);
    IVFPQIndex index = trained(4, 2, 2, tavren::kMetricL2, false);
    index.add(random_rows(1, 4, 1), std::vector<int64_t>{5}, 1);
    // Once a single row is stored, both setters that shape the stored codes are refused.
    EXPECT_EQ(assertion_text([&] { index.set_approximate_coarse_assignment(true); }),
              "cannot change coarse assignment after vectors have been added");
    EXPECT_EQ(assertion_text([&] { index.set_pq_encoding(IvfPqEncoding::Auto); }),
              "cannot change PQ encoding after vectors have been added");
}

// Checks the identity |q - c - w|^2 = |q - c|^2 + sum over j of (table[l][j][code_j] - 2 <q_j,
// w_j>), with c list l's centroid and w the codeword chunks. Expanding the left side gives |q -
// c|^2 - 2 <q, w> + 2 <c, w> + |w|^2, and each table entry holds 2 <c_j, w_j> + |w_j|^2.
TEST(IvfPqIndex, PrecomputedTableIdentity) {
    IVFPQIndex index = trained(8, 3, 4, tavren::kMetricL2, false);
    const std::vector<float> rows = random_rows(30, 8, 8);
    std::vector<int64_t> ids(30);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    index.add(rows, ids, 30);
    const auto table = tavren::ivf::pq::compute_precomputed_table(index.centroids(), index.pq(), 3, 8);
    // One float per list, sub-quantizer and codeword: 3 * 4 * 256 = 3072.
    ASSERT_EQ(table.size(), 3u * 4 * 256);
    const std::vector<float> q = random_rows(1, 8, 99);
    const auto& cb = index.pq().centroids();
    for (size_t l = 0; l < 3; ++l) {
        for (size_t r = 0; r < index.list_ids()[l].size(); ++r) {
            const uint8_t* code = index.list_codes()[l].data() + r * 4;
            double direct = 0.0;
            double via_table = 0.0;
            for (size_t k = 0; k < 8; ++k) {
                const double c = index.centroids()[l * 8 + k];
                via_table += (q[k] - c) * (q[k] - c);
            }
            for (size_t j = 0; j < 4; ++j) {
                double ip = 0.0;
                for (size_t t = 0; t < 2; ++t) {
                    // The codebook is laid out [m][256][dsub] with dsub = 8 / 4 = 2; the table is
                    // laid out [nlist][m][256].
                    const double word = cb[(j * 256 + code[j]) * 2 + t];
                    const double recon = index.centroids()[l * 8 + j * 2 + t] + word;
                    direct += (q[j * 2 + t] - recon) * (q[j * 2 + t] - recon);
                    ip += q[j * 2 + t] * word;
                }
                via_table += table[(l * 4 + j) * 256 + code[j]] - 2.0 * ip;
            }
            // The tolerance grows with the distance, because the two sums round differently and
            // the table entries are floats.
            EXPECT_NEAR(via_table, direct, 1e-4 * (1.0 + direct));
        }
    }
}

// Every entry, bit for bit, is 2 <centroid part, codeword> + |codeword|^2 with
// the dot summed in f32 over the components in order (the norms are the
// quantizer's own), for several widths of sub-quantizer and list counts.
TEST(IvfPqIndex, PrecomputedTableEntriesInComponentOrder) {
    struct Case {
        size_t d, nlist, m;
    };
    // dsub = d / m runs over 2, 4, 8 and 1, so the summing order is checked with one component per
    // chunk and with several.
    for (const Case c : {Case{8, 3, 4}, Case{12, 5, 3}, Case{16, 2, 2}, Case{6, 4, 6}}) {
        SCOPED_TRACE(::testing::Message() << "d " << c.d << ", nlist " << c.nlist << ", m " << c.m);
        const IVFPQIndex index = trained(c.d, c.nlist, c.m, tavren::kMetricL2, false);
        const auto table = tavren::ivf::pq::compute_precomputed_table(index.centroids(), index.pq(), c.nlist, c.d);
        const size_t dsub = c.d / c.m;
        ASSERT_EQ(table.size(), c.nlist * c.m * 256);
        const auto& cb = index.pq().centroids();
        const std::vector<float> norms = index.pq().compute_centroid_norms();
        size_t mismatches = 0;
        for (size_t l = 0; l < c.nlist; ++l) {
            for (size_t j = 0; j < c.m; ++j) {
                for (size_t w = 0; w < 256; ++w) {
                    float dot = 0.0f;
                    for (size_t t = 0; t < dsub; ++t) {
                        dot += index.centroids()[l * c.d + j * dsub + t] * cb[(j * 256 + w) * dsub + t];
                    }
                    const float want = 2.0f * dot + norms[j * 256 + w];
                    const float got = table[(l * c.m + j) * 256 + w];
                    // Compared as bits rather than as floats, so a table summed in another order,
                    // even if it differs only in the last bit, counts as a mismatch.
                    if (std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(want)) ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Under cosine a zero row stays zero and is encoded chunk by chunk as the
// codeword nearest to zeros; dense training rows leave that codeword a
// little off zero, so the zero row decoded to a short vector the searches
// could not tell from a row. Training rows that hold a zero row give every
// sub-quantizer a codeword of zeros: zero rows added later decode to the
// zero vector (the searches read such rows as at cos 0), with and without
// a rotation.
TEST(IvfPqIndex, CosineTrainingWithZeroRowsKeepsACodewordOfZerosInEverySubQuantizer) {
    const size_t d = 16, m = 8, n = 600;
    // Both runs use the same training rows; one runs without a rotation and one with it.
    for (bool opq : {false, true}) {
        std::vector<float> data = random_rows(n, d, 31);
        // Rows 0, 50, ..., 550 are zeroed, 12 rows in all, before training.
        for (size_t i = 0; i < n; i += 50) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i * d), d, 0.0f);
        IVFPQIndex index = IVFPQIndex::with_nbits(d, 4, m, 8, tavren::kMetricCosine, opq);
        index.set_approximate_coarse_assignment(false);
        index.train_with_config(data, n, small_config(), small_config());
        // Training rows that hold zero rows must leave a codeword of zeros in the quantizer.
        EXPECT_FALSE(tavren::ivf::pq::zero_codewords(index.pq()).empty()) << opq;
        std::vector<float> rows = random_rows(6, d, 32);
        // Row 2 of the six added rows, ID 12, is zeroed; it must be the only row that decodes to
        // all zeros.
        std::fill_n(rows.begin() + 2 * d, d, 0.0f);
        index.add(rows, std::vector<int64_t>{10, 11, 12, 13, 14, 15}, 6);
        size_t zero_rows = 0;
        for (size_t l = 0; l < index.nlist(); ++l) {
            for (size_t r = 0; r < index.list_ids()[l].size(); ++r) {
                std::vector<float> decoded(d);
                // Each row's code is m = 8 bytes, one per sub-quantizer, starting at r * m in its
                // list.
                index.pq().decode(std::span(index.list_codes()[l]).subspan(r * m, m), decoded);
                const bool zero = std::all_of(decoded.begin(), decoded.end(), [](float v) { return v == 0.0f; });
                EXPECT_EQ(zero, index.list_ids()[l][r] == 12) << opq << " row " << index.list_ids()[l][r];
                zero_rows += zero ? 1 : 0;
            }
        }
        EXPECT_EQ(zero_rows, 1u) << opq;
    }
    // The same rows without the zero rows: no codeword of zeros, the
    // codebook as trained.
    std::vector<float> data = random_rows(n, d, 31);
    // Same seed with no rows zeroed; this confirms the generator itself produced no zero row.
    EXPECT_FALSE(tavren::ivf::pq::holds_zero_row(data, n, d));
    IVFPQIndex index = IVFPQIndex::with_nbits(d, 4, m, 8, tavren::kMetricCosine, false);
    index.set_approximate_coarse_assignment(false);
    index.train_with_config(data, n, small_config(), small_config());
    EXPECT_TRUE(tavren::ivf::pq::zero_codewords(index.pq()).empty());
}

// Only a sub-quantizer without a codeword of zeros changes, and in it only
// its first codeword of least norm (the one a chunk of zeros is encoded as).
TEST(IvfPqIndex, ReservingZeroCodewordsTouchesOnlySubQuantizersWithoutOne) {
    // d = 8 is split into m = 2 chunks of w = 4 values, with 256 codewords per chunk.
    const size_t d = 8, m = 2, ksub = 256, w = d / m;
    auto pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, 8);
    std::vector<float> book = random_rows(ksub * m, w, 41);                   // [m][ksub][w]
    // Chunk 0 thus already holds a codeword of zeros and must be left as it is.
    std::fill_n(book.begin() + static_cast<std::ptrdiff_t>(9 * w), w, 0.0f);  // chunk 0, codeword 9
    for (size_t t = 0; t < w; ++t) {
        // Both codewords have norm 4 * 1e-6. On this tie the lower index, 30, is the first of
        // least norm and is the one expected to be zeroed; chunk 1's codeword c starts at (ksub +
        // c) * w.
        book[(ksub + 30) * w + t] = 1e-3f;  // chunk 1: codewords 30 and 70 of least norm
        book[(ksub + 70) * w + t] = -1e-3f;
    }
    pq.set_centroids(book);
    auto reserved = pq;
    // Returns true because chunk 1 had no codeword of zeros and was changed.
    EXPECT_TRUE(tavren::ivf::pq::reserve_zero_codewords(reserved));
    std::vector<float> want = book;
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>((ksub + 30) * w), w, 0.0f);
    EXPECT_EQ(std::vector<float>(reserved.centroids().begin(), reserved.centroids().end()), want);
    // The cached norm of the zeroed codeword is updated along with the codebook.
    EXPECT_EQ(reserved.centroid_norms()[ksub + 30], 0.0f);
    // Every sub-quantizer with one now: nothing changes.
    auto again = reserved;
    EXPECT_FALSE(tavren::ivf::pq::reserve_zero_codewords(again));
    EXPECT_EQ(std::vector<float>(again.centroids().begin(), again.centroids().end()), want);
    // One flag per sub-quantizer and codeword, set to 1 just where the codeword is all zeros: (0,
    // 9) and (1, 30). Codeword 70 of chunk 1 stays at -1e-3.
    const std::vector<uint8_t> zero = tavren::ivf::pq::zero_codewords(again);
    ASSERT_EQ(zero.size(), m * ksub);
    for (size_t j = 0; j < m; ++j) {
        for (size_t c = 0; c < ksub; ++c) {
            EXPECT_EQ(zero[j * ksub + c], (j == 0 && c == 9) || (j == 1 && c == 30) ? 1 : 0) << j << " " << c;
        }
    }
}
