// IVF-PQ list scans and searches: the scan kernels against their scalar
// twins, the 4-bit exact prefix and quantisation range, filtered gather and
// full scans, full-width searches against exhaustive rankings under every
// metric (with and without a rotation, 8- and 4-bit codes), batch against
// single searches in every reuse mode and budget, the precomputed table,
// streamed lists, filters, recall on trained clustered data, and the
// batch diagnostics lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/pq/batch_log.hpp"
#include "ivf/pq/heap.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/pq/row_terms.hpp"
#include "ivf/pq/scan.hpp"
#include "ivf/pq/scan_codes.hpp"
#include "ivf/pq/scan_split.hpp"
#include "ivf/pq/scan_terms.hpp"
#include "ivf/pq/writer.hpp"
#include "ivfpq_fixture.hpp"
#include "kernels/distance.hpp"
#include "kernels/ivfpq_scan_kernels.hpp"
#include "memory_sink.hpp"
#include "memory_source.hpp"
#include "stderr_capture.hpp"

namespace {

using tavren::SearchResult;
using tavren::ivf::pq::TopKHeap;
using tavren::ivf::pq::BatchTableReuse;
using tavren::ivf::pq::IVFPQIndexReader;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::testing::MemorySource;
namespace kern = tavren::kernels::ivfpq_scan;

std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> b(0, 255);
    std::vector<uint8_t> v(n);
    for (uint8_t& x : v) x = static_cast<uint8_t>(b(rng));
    return v;
}

// Equal lengths and equal bits (so +0 and -0 differ, and NaN equals itself).
bool bits_equal(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    }
    return true;
}

SearchResult slice(const SearchResult& r, size_t i, size_t k) {
    SearchResult out;
    out.ids.assign(r.ids.begin() + static_cast<std::ptrdiff_t>(i * k),
                   r.ids.begin() + static_cast<std::ptrdiff_t>(i * k + k));
    out.distances.assign(r.distances.begin() + static_cast<std::ptrdiff_t>(i * k),
                         r.distances.begin() + static_cast<std::ptrdiff_t>(i * k + k));
    return out;
}

void expect_close(const SearchResult& got, const SearchResult& want, float tol, const std::string& what) {
    ASSERT_EQ(got.distances.size(), want.distances.size()) << what;
    for (size_t i = 0; i < got.distances.size(); ++i) {
        EXPECT_NEAR(got.distances[i], want.distances[i], tol * std::max(1.0f, std::fabs(want.distances[i])))
            << what << " rank " << i;
    }
}

RoaringTreemap treemap_of(const std::vector<uint64_t>& values) {
    return tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(values));
}

// A batch's probes of non-empty lists over ranks [0, nprobe), for l2 files
// without a rotation (the queries are searched as they are): the distinct
// lists G, the queries with one or more A, and the probes P. With the whole
// plan in one read group these are the split's G, A_g and P_g.
struct ProbeShape {
    uint64_t lists = 0;
    uint64_t queries = 0;
    uint64_t pairs = 0;
};
ProbeShape probe_shape(IVFPQIndexReader& reader, std::span<const float> q, size_t nq, size_t nprobe) {
    reader.ensure_loaded();
    const size_t d = reader.dimension();
    const tavren::cluster::kmeans::TopKBatch probes =
        tavren::cluster::kmeans::find_topk_batch(q, nq, reader.centroids(), reader.nlist(), d, nprobe);
    std::set<size_t> lists;
    ProbeShape shape;
    for (size_t i = 0; i < nq; ++i) {
        uint64_t own = 0;
        for (size_t l : probes.lists[i]) {
            if (reader.list_payload_len(l) == 0) continue;
            lists.insert(l);
            ++own;
        }
        shape.pairs += own;
        shape.queries += own > 0 ? 1 : 0;
    }
    shape.lists = lists.size();
    return shape;
}

// The split's bound for one read group: G stable tables, one ephemeral table
// per pool thread at most (and no more than the active queries) and the
// codeword norms, 8-byte entries of m x ksub.
uint64_t split_bound(const ProbeShape& shape, size_t m, size_t ksub) {
    const uint64_t threads = std::max<size_t>(tavren::base::pool::current_num_threads(), 1);
    return (shape.lists + std::min(threads, shape.queries) + 1) * m * ksub * 8;
}

// ---- Kernels -------------------------------------------------------------------------

TEST(IvfPqScanKernels, EightBitScanEqualsItsScalarTwinAndTheRowRule) {
    tavren::testing::RestoreDetection restore;
    for (size_t rows : {size_t{1}, size_t{7}, size_t{33}, size_t{300}, size_t{1029}}) {
        const size_t m = 13;
        const std::vector<float> table = random_floats(m * 256, 3);
        const std::vector<uint8_t> codes = random_bytes(rows * m, 4 + static_cast<uint32_t>(rows));
        std::vector<float> simd(rows), scalar(rows);
        kern::scan8_all(table.data(), codes.data(), rows, m, 0.25f, simd.data());
        tavren::kernels::cpu::force_scalar_for_testing(true);
        kern::scan8_all(table.data(), codes.data(), rows, m, 0.25f, scalar.data());
        tavren::kernels::cpu::force_scalar_for_testing(false);
        for (size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(simd[r], scalar[r]) << rows << " " << r;
            EXPECT_EQ(simd[r], kern::scan8_row(table.data(), codes.data(), rows, r, m, 0.25f)) << rows << " " << r;
        }
    }
}

// The next list's bytes asked for during the scan change no sum: every row
// count around the blocks of 32 rows and the 256-row tiles, ranges from none
// to more lines than the scan has blocks, starting on and off a cache line,
// on both paths.
TEST(IvfPqScanKernels, EightBitScanAskingForTheNextBytesKeepsItsBits) {
    tavren::testing::RestoreDetection restore;
    const std::vector<uint8_t> next = random_bytes(70000, 9);
    for (bool scalar : {false, true}) {
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        for (size_t rows : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{255}, size_t{256},
                            size_t{257}, size_t{977}}) {
            const size_t m = 11;
            const std::vector<float> table = random_floats(m * 256, 5);
            const std::vector<uint8_t> codes = random_bytes(rows * m + 1, 6 + static_cast<uint32_t>(rows));
            std::vector<float> want(rows + 1, -1.0f);
            kern::scan8_all(table.data(), codes.data(), rows, m, 0.5f, want.data());
            for (size_t skew : {size_t{0}, size_t{1}, size_t{63}}) {
                for (size_t bytes : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{4096}, size_t{65536}}) {
                    std::vector<float> got(rows + 1, -1.0f);
                    kern::scan8_all(table.data(), codes.data(), rows, m, 0.5f, got.data(),
                                    std::span<const uint8_t>(next.data() + skew, bytes));
                    EXPECT_TRUE(bits_equal(got, want))
                        << "scalar " << scalar << " rows " << rows << " skew " << skew << " bytes " << bytes;
                }
            }
            // The codes being scored may be the ones asked for.
            std::vector<float> got(rows + 1, -1.0f);
            kern::scan8_all(table.data(), codes.data(), rows, m, 0.5f, got.data(), codes);
            EXPECT_TRUE(bits_equal(got, want)) << "scalar " << scalar << " rows " << rows;
        }
    }
}

// The precomputed terms scored a sub-quantizer at a time: table rows built
// and read, terms gathered (from a terms row, or computed from the codebook
// with the precomputed table's own arithmetic) plus -2 x the query's inner
// products, and zero rows of the query that add the terms themselves, all
// give the bits of the pair's whole table (terms + (-2) x ip) scanned by
// scan8_all, on both paths. Row counts around the vector steps.
TEST(IvfPqScanKernels, TermsRowByRowEqualTheWholeTableScan) {
    tavren::testing::RestoreDetection restore;
    const size_t m = 6, dsub = 5, d = m * dsub;
    tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, 8);
    pq.set_centroids(random_floats(d * 256, 81, -2.0f, 2.0f));
    const std::vector<float> centroid = random_floats(d, 82, -3.0f, 3.0f);
    const auto terms = tavren::ivf::pq::compute_precomputed_table(centroid, pq, 1, d);
    std::vector<float> ip = random_floats(m * 256, 83, -4.0f, 4.0f);
    std::fill(ip.begin() + 2 * 256, ip.begin() + 3 * 256, 0.0f);  // row 2: a zero chunk of the query
    const std::vector<uint8_t> zero_rows = {0, 0, 1, 0, 0, 0};
    std::vector<float> whole(m * 256);
    kern::sub_twice(terms.data(), ip.data(), m * 256, whole.data());
    const tavren::quant::pq::TransposedCodebook& yt = pq.transposed_codebook();
    const std::span<const float> norms = pq.centroid_norms();
    for (size_t rows : {size_t{1}, size_t{7}, size_t{8}, size_t{17}, size_t{33}, size_t{255}}) {
        const std::vector<uint8_t> codes = random_bytes(rows * m, 84 + static_cast<uint32_t>(rows));
        std::vector<float> want(rows);
        kern::scan8_all(whole.data(), codes.data(), rows, m, 0.75f, want.data());
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            std::vector<float> by_table(rows), by_terms(rows), by_computed(rows);
            std::array<float, 256> row{};
            std::vector<float> g(rows), gc(rows);
            for (size_t j = 0; j < m; ++j) {
                const uint8_t* stripe = codes.data() + j * rows;
                const float* t = terms.data() + j * 256;
                if (zero_rows[j] == 0) {
                    kern::table_row(t, ip.data() + j * 256, row.data());
                    t = row.data();
                }
                kern::add_table_row(t, stripe, rows, j == 0, 0.75f, by_table.data());
                kern::gather_terms_row(terms.data() + j * 256, stripe, rows, g.data());
                kern::compute_terms_row(centroid.data() + j * dsub, yt.values.data() + j * yt.stride, dsub,
                                        norms.data() + j * 256, stripe, rows, gc.data());
                ASSERT_EQ(g, gc) << "rows " << rows << " chunk " << j << " scalar " << scalar;
                std::array<float, 256> full{};
                kern::compute_terms_full_row(centroid.data() + j * dsub, yt.values.data() + j * yt.stride, dsub,
                                             norms.data() + j * 256, full.data());
                ASSERT_TRUE(std::equal(full.begin(), full.end(), terms.begin() + static_cast<std::ptrdiff_t>(j * 256)))
                    << "chunk " << j << " scalar " << scalar;
                if (zero_rows[j] != 0) {
                    kern::add_gathered_row(g.data(), rows, j == 0, 0.75f, by_terms.data());
                    kern::add_gathered_row(gc.data(), rows, j == 0, 0.75f, by_computed.data());
                } else {
                    kern::add_terms_row(g.data(), ip.data() + j * 256, stripe, rows, j == 0, 0.75f, by_terms.data());
                    kern::add_terms_row(gc.data(), ip.data() + j * 256, stripe, rows, j == 0, 0.75f,
                                        by_computed.data());
                }
            }
            EXPECT_EQ(by_table, want) << rows << " scalar " << scalar;
            EXPECT_EQ(by_terms, want) << rows << " scalar " << scalar;
            EXPECT_EQ(by_computed, want) << rows << " scalar " << scalar;
        }
    }
}

// The tiles of sub-quantizers (terms plus inner products, zero rows, table
// rows; starting or continuing) give their scalar twin's bits at row counts
// around the 8, 16 and 32-row steps (the rows after the last whole step are
// scored again as the last eight), with the first stripe's coarse term.
TEST(IvfPqScanKernels, TermsAndTableTilesEqualTheirScalarTwins) {
    tavren::testing::RestoreDetection restore;
    const size_t count = 5;
    const std::vector<float> ip = random_floats(count * 256, 191, -4.0f, 4.0f);
    for (size_t rows : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17}, size_t{23},
                        size_t{31}, size_t{33}, size_t{39}, size_t{61}, size_t{63}, size_t{255}}) {
        const std::vector<uint8_t> codes = random_bytes(rows * count, 192 + static_cast<uint32_t>(rows));
        const std::vector<float> g = random_floats(rows * count, 193 + static_cast<uint32_t>(rows), -9.0f, 9.0f);
        const std::vector<float> start = random_floats(rows, 194 + static_cast<uint32_t>(rows));
        std::array<const float*, 5> g_of{}, ip_of{}, table_of{};
        for (size_t t = 0; t < count; ++t) {
            g_of[t] = g.data() + t * rows;
            ip_of[t] = t == 2 ? nullptr : ip.data() + t * 256;  // chunk 2: a zero chunk of the query
            table_of[t] = ip.data() + t * 256;
        }
        for (bool starts : {true, false}) {
            std::vector<float> terms[2], table[2];
            for (bool scalar : {false, true}) {
                tavren::kernels::cpu::force_scalar_for_testing(scalar);
                terms[scalar] = start;
                table[scalar] = start;
                kern::add_terms_tile(g_of.data(), ip_of.data(), count, starts, codes.data(), rows, 0.75f,
                                     terms[scalar].data());
                kern::add_table_tile(table_of.data(), count, starts, codes.data(), rows, 0.75f, table[scalar].data());
            }
            tavren::kernels::cpu::force_scalar_for_testing(false);
            EXPECT_TRUE(bits_equal(terms[0], terms[1])) << "rows " << rows << " starts " << starts;
            EXPECT_TRUE(bits_equal(table[0], table[1])) << "rows " << rows << " starts " << starts;
        }
    }
}

// A query's inner products with the 256 codewords of an 8-value chunk: the
// AVX2 kernel, its scalar twin and the matrix product's column kernel give
// the same bits, +0 for a zero chunk and for products of -0.
TEST(IvfPqScanKernels, CodewordDotsEqualTheMatrixProductColumns) {
    tavren::testing::RestoreDetection restore;
    std::vector<float> yt = random_floats(8 * 256, 195, -3.0f, 3.0f);
    for (size_t c = 0; c < 256; c += 17) yt[3 * 256 + c] = -0.0f;
    for (const std::vector<float>& q :
         {random_floats(8, 196, -2.0f, 2.0f), std::vector<float>(8, 0.0f), std::vector<float>(8, -0.0f),
          std::vector<float>{1e30f, -1e30f, 3.0f, -0.0f, 0.5f, 2e-38f, -7.0f, 1.0f}}) {
        std::vector<float> want(256), simd(256), scalar(256);
        tavren::kernels::distance::fvec_ip_batch_cols(q, yt, 8, 256, want);
        kern::codeword_dots8(q.data(), yt.data(), simd.data());
        tavren::kernels::cpu::force_scalar_for_testing(true);
        kern::codeword_dots8(q.data(), yt.data(), scalar.data());
        tavren::kernels::cpu::force_scalar_for_testing(false);
        EXPECT_TRUE(bits_equal(simd, want)) << q[0];
        EXPECT_TRUE(bits_equal(scalar, want)) << q[0];
    }
}

TEST(IvfPqScanKernels, DoubleDotRowsEqualTheirScalarTwinAndTheSequentialSum) {
    tavren::testing::RestoreDetection restore;
    for (const auto& [w, ksub] :
         std::vector<std::pair<size_t, size_t>>{{1, 256}, {3, 256}, {8, 256}, {5, 16}, {7, 13}}) {
        const std::vector<float> x = random_floats(w, 7 + static_cast<uint32_t>(w), -3.0f, 3.0f);
        const std::vector<float> y = random_floats(w * ksub, 8 + static_cast<uint32_t>(ksub), -3.0f, 3.0f);
        std::vector<double> simd(ksub), scalar(ksub);
        kern::dot_rows_f64(x.data(), y.data(), w, ksub, simd.data());
        tavren::kernels::cpu::force_scalar_for_testing(true);
        kern::dot_rows_f64(x.data(), y.data(), w, ksub, scalar.data());
        tavren::kernels::cpu::force_scalar_for_testing(false);
        for (size_t c = 0; c < ksub; ++c) {
            double want = 0.0;
            for (size_t t = 0; t < w; ++t)
                want = want + static_cast<double>(x[t]) * static_cast<double>(y[t * ksub + c]);
            EXPECT_EQ(simd[c], want) << w << " " << c;
            EXPECT_EQ(scalar[c], want) << w << " " << c;
        }
    }
}

// The fused kernels' products of f32 values are exact in f64, so extreme
// values (large, tiny, subnormal, signed zeros) keep the sequential sum's
// bits too; the four-vector kernel gives each vector the one-vector bits,
// and a stable row is that sum doubled plus the norm, whole or for the
// codewords a list's codes select.
TEST(IvfPqScanKernels, FourDoubleDotRowsEqualTheSequentialSumAtExtremeValues) {
    tavren::testing::RestoreDetection restore;
    for (const auto& [w, ksub] :
         std::vector<std::pair<size_t, size_t>>{{2, 256}, {4, 256}, {8, 256}, {72, 256}, {3, 13}}) {
        std::vector<float> y = random_floats(w * ksub, 40 + static_cast<uint32_t>(w), -3.0f, 3.0f);
        for (size_t i = 0; i < y.size(); i += 7) y[i] = (i % 3 == 0) ? 3e38f : (i % 3 == 1) ? 1e-45f : -0.0f;
        std::array<std::vector<float>, 4> x;
        for (size_t k = 0; k < 4; ++k) x[k] = random_floats(w, 50 + static_cast<uint32_t>(k), -2.0f, 2.0f);
        x[1][0] = 1.1e-38f;
        x[2][w - 1] = -0.0f;
        x[3][0] = -3.3e37f;
        if (w >= 5 && ksub > 5) {
            // Codeword 5 for vector 0: products 1.5 * 2^-54 at t = 0 and 4
            // and 1 at t = 1. In t order each small one rounds away; summed
            // together first they reach a last bit of the 1.
            for (size_t t = 0; t < w; ++t) y[t * ksub + 5] = 0.0f;
            x[0][0] = x[0][4] = std::ldexp(1.5f, -27);
            x[0][1] = 1.0f;
            y[5] = y[4 * ksub + 5] = std::ldexp(1.0f, -27);
            y[ksub + 5] = 1.0f;
        }
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            std::array<std::vector<double>, 4> four;
            const float* xs[4];
            double* outs[4];
            for (size_t k = 0; k < 4; ++k) {
                four[k].assign(ksub, 7.0);
                xs[k] = x[k].data();
                outs[k] = four[k].data();
            }
            kern::dot_rows_f64_x4(xs, y.data(), w, ksub, outs);
            for (size_t k = 0; k < 4; ++k) {
                std::vector<double> one(ksub), stable(ksub), norms(ksub);
                for (size_t c = 0; c < ksub; ++c) norms[c] = 0.25 * static_cast<double>(c) - 7.0;
                kern::dot_rows_f64(x[k].data(), y.data(), w, ksub, one.data());
                kern::stable_row_f64(x[k].data(), y.data(), w, ksub, norms.data(), stable.data());
                if (ksub == 256) {
                    // The codebook as stored: codeword c's w values together.
                    std::vector<float> book(w * ksub);
                    for (size_t c = 0; c < ksub; ++c) {
                        for (size_t t = 0; t < w; ++t) book[c * w + t] = y[t * ksub + c];
                    }
                    // The selected codewords alone: the whole row's entries,
                    // for lists of any length (whole steps of eight and a tail).
                    for (size_t rows : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{40}}) {
                        std::vector<uint8_t> codes = random_bytes(rows, 60 + static_cast<uint32_t>(rows + k));
                        codes[0] = 0;  // the codeword holding 3e38 in its first value
                        codes[rows / 2] = 5;
                        std::vector<double> g(rows, 5.0);
                        kern::stable_terms_f64(x[k].data(), y.data(), book.data(), w, norms.data(), codes.data(), rows,
                                               g.data());
                        for (size_t r = 0; r < rows; ++r) {
                            EXPECT_EQ(std::bit_cast<uint64_t>(g[r]), std::bit_cast<uint64_t>(stable[codes[r]]))
                                << "w " << w << " vector " << k << " rows " << rows << " row " << r << " scalar "
                                << scalar;
                        }
                    }
                }
                for (size_t c = 0; c < ksub; ++c) {
                    double want = 0.0;
                    for (size_t t = 0; t < w; ++t)
                        want = want + static_cast<double>(x[k][t]) * static_cast<double>(y[t * ksub + c]);
                    EXPECT_EQ(std::bit_cast<uint64_t>(stable[c]), std::bit_cast<uint64_t>((want + want) + norms[c]))
                        << "w " << w << " vector " << k << " codeword " << c << " scalar " << scalar;
                    EXPECT_EQ(std::bit_cast<uint64_t>(four[k][c]), std::bit_cast<uint64_t>(want))
                        << "w " << w << " vector " << k << " codeword " << c << " scalar " << scalar;
                    EXPECT_EQ(std::bit_cast<uint64_t>(one[c]), std::bit_cast<uint64_t>(want))
                        << "w " << w << " vector " << k << " codeword " << c << " scalar " << scalar;
                }
            }
            tavren::kernels::cpu::force_scalar_for_testing(false);
        }
    }
}

// The split's squared residuals of a tile of any width: the transposed
// AVX2 path (widths of a multiple of four) and the scalar twin give each
// sub-quantizer its sequential sum of squares, bit for bit, at extreme
// values (a difference that overflows f32 but not f64, subnormals, zeros)
// and where the order of the adds shows.
TEST(IvfPqScanKernels, SplitResidualsEqualTheSequentialSum) {
    tavren::testing::RestoreDetection restore;
    for (size_t w : {size_t{3}, size_t{4}, size_t{8}, size_t{12}}) {
        for (size_t count = 1; count <= 8; ++count) {
            std::vector<float> q = random_floats(w * count, 70 + static_cast<uint32_t>(w * 9 + count), -5.0f, 5.0f);
            std::vector<float> c = random_floats(w * count, 90 + static_cast<uint32_t>(w * 9 + count), -5.0f, 5.0f);
            q[0] = 3e38f;
            c[0] = -3e38f;
            q[w * count - 1] = 1e-45f;
            c[w * count / 2] = -0.0f;
            if (count >= 2) {
                // Squares 1 then three of 2^-54: in x order each rounds
                // away, in any other order they add up to a last bit.
                const size_t at = (count - 1) * w;
                for (size_t x = 0; x < std::min<size_t>(w, 4); ++x) {
                    q[at + x] = x == 0 ? 1.0f : std::ldexp(1.0f, -27);
                    c[at + x] = 0.0f;
                }
            }
            std::vector<double> want(count);
            for (size_t t = 0; t < count; ++t) {
                double s = 0.0;
                for (size_t x = 0; x < w; ++x) {
                    const double diff = static_cast<double>(q[t * w + x]) - static_cast<double>(c[t * w + x]);
                    s = s + diff * diff;
                }
                want[t] = s;
            }
            for (bool scalar : {false, true}) {
                tavren::kernels::cpu::force_scalar_for_testing(scalar);
                std::vector<double> got(count + 1, 7.0);
                kern::split_residuals(q.data(), c.data(), w, count, got.data());
                for (size_t t = 0; t < count; ++t) {
                    EXPECT_EQ(std::bit_cast<uint64_t>(got[t]), std::bit_cast<uint64_t>(want[t]))
                        << "w " << w << " count " << count << " t " << t << " scalar " << scalar;
                }
                EXPECT_EQ(got[count], 7.0) << "w " << w << " count " << count << ": wrote past the tile";
                tavren::kernels::cpu::force_scalar_for_testing(false);
            }
        }
    }
}

// The split's tile kernel over a list of any length: tiles of sub-quantizers
// in turn, the first starting the sums, rows past the last whole eight
// scored again from their values before the tile. Each row's sum is the
// sequential one, in AVX2 and in the scalar twin.
TEST(IvfPqScanKernels, SplitTilesEqualTheSequentialSumForEveryRowCount) {
    tavren::testing::RestoreDetection restore;
    const size_t m = 19, tile = 8;
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> eph(m * 256);
    for (double& e : eph) e = u(rng);
    std::vector<double> r_sq(m);
    for (double& r : r_sq) r = std::abs(u(rng)) * 4.0;
    for (size_t rows : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{61}, size_t{143}}) {
        const std::vector<uint8_t> codes = random_bytes(m * rows, 24 + static_cast<uint32_t>(rows));
        std::vector<double> g(m * rows);
        for (double& v : g) v = u(rng) + 3.0;
        // A NaN stable term, which enters the sum as +0, and one whose
        // entry is within a rounding of zero, on either side of the clamp.
        g[0] = std::numeric_limits<double>::quiet_NaN();
        if (rows > 1) g[rows + 1] = 2.0 * eph[256 + codes[rows + 1]] - r_sq[1];
        std::vector<float> want(rows);
        for (size_t r = 0; r < rows; ++r) {
            float acc = 0.0f;
            for (size_t j = 0; j < m; ++j) {
                const double e = eph[j * 256 + codes[j * rows + r]];
                const double v = (g[j * rows + r] + r_sq[j]) - (e + e);
                const float entry = v > 0.0 ? static_cast<float>(v) : 0.0f;
                acc = j == 0 ? entry + 0.0f : acc + entry;
            }
            want[r] = acc;
        }
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            std::vector<float> out(rows, 99.0f);
            for (size_t j0 = 0; j0 < m; j0 += tile) {
                const size_t count = std::min(tile, m - j0);
                const double* g_of[8];
                const double* eph_of[8];
                for (size_t t = 0; t < count; ++t) {
                    g_of[t] = g.data() + (j0 + t) * rows;
                    eph_of[t] = eph.data() + (j0 + t) * 256;
                }
                kern::add_split_tile(g_of, eph_of, r_sq.data() + j0, count, j0 == 0, codes.data() + j0 * rows, rows,
                                     out.data());
            }
            for (size_t r = 0; r < rows; ++r) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want[r]))
                    << "rows " << rows << " row " << r << " scalar " << scalar;
            }
            tavren::kernels::cpu::force_scalar_for_testing(false);
        }
    }
}

TEST(IvfPqScanKernels, CombinedRowsEqualTheirScalarTwinAndClampToZero) {
    tavren::testing::RestoreDetection restore;
    const size_t n = 259;
    std::vector<double> stable(n), eph(n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (size_t i = 0; i < n; ++i) {
        stable[i] = u(rng);
        eph[i] = u(rng);
    }
    stable[5] = std::numeric_limits<double>::quiet_NaN();
    stable[6] = 2.0 * eph[6] - 0.5;  // exactly -0.5 + r below zero for r < 0.5
    std::vector<float> simd(n), scalar(n);
    kern::combine_rows_f64(stable.data(), eph.data(), 0.25, n, simd.data());
    tavren::kernels::cpu::force_scalar_for_testing(true);
    kern::combine_rows_f64(stable.data(), eph.data(), 0.25, n, scalar.data());
    tavren::kernels::cpu::force_scalar_for_testing(false);
    for (size_t c = 0; c < n; ++c) {
        const double v = (stable[c] + 0.25) - (eph[c] + eph[c]);
        const float want = v > 0.0 ? static_cast<float>(v) : 0.0f;
        EXPECT_EQ(std::bit_cast<uint32_t>(simd[c]), std::bit_cast<uint32_t>(want)) << c;
        EXPECT_EQ(std::bit_cast<uint32_t>(scalar[c]), std::bit_cast<uint32_t>(want)) << c;
    }
    EXPECT_EQ(simd[5], 0.0f);
    EXPECT_EQ(simd[6], 0.0f);
}

TEST(IvfPqScanKernels, FourBitFastScanEqualsItsScalarTwin) {
    tavren::testing::RestoreDetection restore;
    for (size_t m : {size_t{2}, size_t{16}, size_t{64}, size_t{258}}) {
        const size_t rows = 333;
        const std::vector<float> table = random_floats(m * 16, 5);
        const std::vector<uint8_t> codes = random_bytes(rows * m / 2, 6);
        std::vector<uint8_t> lut(m * 16);
        const kern::QuantizedTable q = kern::quantize_table4(table, m, lut);
        std::vector<float> simd(rows), scalar(rows);
        kern::scan4_fast(lut.data(), codes.data(), rows, 3, rows, m / 2, q, simd.data());
        tavren::kernels::cpu::force_scalar_for_testing(true);
        kern::scan4_fast(lut.data(), codes.data(), rows, 3, rows, m / 2, q, scalar.data());
        tavren::kernels::cpu::force_scalar_for_testing(false);
        for (size_t r = 3; r < rows; ++r) EXPECT_EQ(simd[r], scalar[r]) << m << " " << r;
    }
}

// Scores `rows` 4-bit rows with every row offered (k = rows) and returns
// the distance of each row, by row ID = position.
std::vector<float> score4(const std::vector<float>& table, const std::vector<uint8_t>& codes, size_t rows, size_t m,
                          float coarse) {
    std::vector<int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    TopKHeap heap(rows);
    std::vector<float> dist;
    std::vector<uint8_t> lut;
    tavren::ivf::pq::scan_reader_codes(table, codes, ids, coarse, m, 4, nullptr, dist, lut, heap);
    std::vector<float> out(rows, std::nanf(""));
    for (const auto& p : std::move(heap).into_sorted()) out[static_cast<size_t>(p.row_id)] = p.distance;
    return out;
}

float exact4(const std::vector<float>& table, const std::vector<uint8_t>& codes, size_t rows, size_t r, size_t m) {
    float s = 0.0f;
    for (size_t k = 0; k < m / 2; ++k) {
        const uint8_t b = codes[k * rows + r];
        s = s + table[32 * k + (b & 0xF)];
        s = s + table[32 * k + 16 + (b >> 4)];
    }
    return s;
}

TEST(IvfPqScan, FourBitExactPrefixIsTwoHundredRows) {
    const size_t m = 8;
    const std::vector<float> table = random_floats(m * 16, 9);
    for (size_t rows : {size_t{200}, size_t{201}}) {
        const std::vector<uint8_t> codes = random_bytes(rows * m / 2, 10);
        const std::vector<float> got = score4(table, codes, rows, m, 0.5f);
        for (size_t r = 0; r < std::min<size_t>(rows, 200); ++r) {
            EXPECT_EQ(got[r], exact4(table, codes, rows, r, m) + 0.5f) << rows << " " << r;
        }
        if (rows == 201) {
            // The one quantised row: within half a step per sub-quantizer.
            EXPECT_NEAR(got[200], exact4(table, codes, rows, 200, m) + 0.5f, 0.1f);
        }
    }
}

TEST(IvfPqScan, FourBitRangeHoldsForNegativeInnerProductTables) {
    // Mostly negative entries (inner product): a range taken from the row
    // sums and the smallest entry would collapse and give every row from 200
    // on the best score.
    const size_t m = 16, rows = 600;
    std::vector<float> table = random_floats(m * 16, 11, -3.0f, -1.0f);
    const std::vector<uint8_t> codes = random_bytes(rows * m / 2, 12);
    const std::vector<float> got = score4(table, codes, rows, m, 0.0f);
    std::set<float> distinct;
    float step = 0.0f;
    for (size_t j = 0; j < m; ++j) {
        const auto [lo, hi] = std::minmax_element(table.begin() + j * 16, table.begin() + j * 16 + 16);
        step = std::max(step, (*hi - *lo) / 255.0f);
    }
    for (size_t r = 200; r < rows; ++r) {
        distinct.insert(got[r]);
        EXPECT_NEAR(got[r], exact4(table, codes, rows, r, m), step * m + 1e-4f) << r;
    }
    EXPECT_GT(distinct.size(), 100u);
}

TEST(IvfPqScan, FourBitAllZeroTableScoresTheCoarseTerm) {
    const size_t m = 4, rows = 260;
    const std::vector<float> table(m * 16, 0.0f);
    const std::vector<uint8_t> codes = random_bytes(rows * m / 2, 13);
    for (float d : score4(table, codes, rows, m, 1.5f)) EXPECT_EQ(d, 1.5f);
}

TEST(IvfPqScan, HeldRowTermsAreTheTableEntriesOfTheirCodesOnly) {
    using tavren::ivf::pq::ListTermsCache;
    const size_t m = 3, rows = 5, nlist = 2;
    const uint64_t list_bytes = m * rows * (sizeof(float) + 1);
    const std::vector<float> terms = random_floats(m * 256, 140);
    const std::vector<float> other_terms = random_floats(m * 256, 141);
    const std::vector<uint8_t> codes = random_bytes(m * rows, 142);
    const std::span<const uint8_t> all(codes);

    ListTermsCache cache(nlist, m, uint64_t{1} << 20);
    const float* got = cache.row_terms(1, all, rows, terms.data());
    ASSERT_NE(got, nullptr);
    for (size_t j = 0; j < m; ++j) {
        for (size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(std::bit_cast<uint32_t>(got[j * rows + r]),
                      std::bit_cast<uint32_t>(terms[j * 256 + codes[j * rows + r]]))
                << "stripe " << j << " row " << r;
        }
    }
    EXPECT_EQ(cache.held_bytes(), list_bytes);
    // The same codes again: the terms held, not taken again.
    EXPECT_EQ(cache.row_terms(1, all, rows, other_terms.data()), got);
    EXPECT_EQ(cache.held_bytes(), list_bytes);
    // Codes that read differently, or another row count: scored from the table.
    std::vector<uint8_t> changed = codes;
    changed[7] ^= 1;
    EXPECT_EQ(cache.row_terms(1, changed, rows, terms.data()), nullptr);
    EXPECT_EQ(cache.row_terms(1, all.first(m * (rows - 1)), rows - 1, terms.data()), nullptr);
    // No such list, no rows, codes shorter than rows x m, too many rows.
    const std::vector<uint8_t> many = random_bytes(m * (ListTermsCache::kMaxRows + 1), 143);
    EXPECT_EQ(cache.row_terms(0, many, ListTermsCache::kMaxRows + 1, terms.data()), nullptr);
    EXPECT_EQ(cache.row_terms(nlist, all, rows, terms.data()), nullptr);
    EXPECT_EQ(cache.row_terms(0, all, 0, terms.data()), nullptr);
    EXPECT_EQ(cache.row_terms(0, all.first(m * rows - 1), rows, terms.data()), nullptr);
    EXPECT_EQ(cache.held_bytes(), list_bytes);

    // The cap holds over all lists together, terms and codes counted.
    ListTermsCache small(nlist, m, list_bytes - 1);
    EXPECT_EQ(small.row_terms(0, all, rows, terms.data()), nullptr);
    EXPECT_EQ(small.held_bytes(), 0u);
    ListTermsCache one(nlist, m, list_bytes);
    EXPECT_NE(one.row_terms(0, all, rows, terms.data()), nullptr);
    EXPECT_EQ(one.row_terms(1, all, rows, terms.data()), nullptr);
    EXPECT_EQ(one.held_bytes(), list_bytes);
}

TEST(IvfPqScan, GatherAndFullScanGiveEqualDistances) {
    const size_t m = 6, rows = 64;
    const std::vector<float> table = random_floats(m * 256, 14);
    const std::vector<uint8_t> codes = random_bytes(rows * m, 15);
    std::vector<int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), int64_t{100});
    for (size_t matches : {size_t{8}, size_t{9}}) {
        std::vector<uint64_t> allowed;
        for (size_t i = 0; i < matches; ++i) allowed.push_back(100 + 7 * i);
        const RoaringTreemap tm = treemap_of(allowed);
        const RowIdFilter filter(tm);
        std::vector<uint64_t> words;
        const tavren::ivf::pq::MatchingRows matching = tavren::ivf::pq::matching_rows(ids, filter, words);
        EXPECT_EQ(matching.count, matches);
        EXPECT_EQ(matching.words.size(), 1u);
        TopKHeap heap(rows);
        std::vector<float> dist;
        std::vector<uint8_t> lut;
        tavren::ivf::pq::scan_reader_codes(table, codes, ids, 0.125f, m, 8, &matching, dist, lut, heap);
        const auto sorted = std::move(heap).into_sorted();
        ASSERT_EQ(sorted.size(), matches);
        for (const auto& p : sorted) {
            const size_t r = static_cast<size_t>(p.row_id - 100);
            EXPECT_EQ(r % 7, 0u);
            EXPECT_EQ(p.distance, kern::scan8_row(table.data(), codes.data(), rows, r, m, 0.125f));
        }
    }
}

// A full heap refuses a NaN, as it refuses an equal distance; a NaN taken
// while the heap fills stays for good, whatever comes after it, and the
// heap's sort fails an assertion: the search fails rather than rank it.
TEST(IvfPqScan, HeapRefusesNaNWhenFullAndFailsItsSortOnANaNTakenWhileFilling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Offers {
        const char* name;
        size_t k;
        std::vector<float> distances;  // offered as rows 1, 2, ...
        std::vector<int64_t> kept;     // the sorted rows, or empty when the sort fails
        bool fails;
    };
    const Offers cases[] = {
        {"full, then a NaN and an equal distance", 2, {3.0f, 2.0f, nan, 3.0f}, {2, 1}, false},
        {"NaN first, nearer ones after", 2, {nan, 3.0f, 2.0f, 1.0f}, {}, true},
        {"NaN last while filling", 3, {1.0f, 2.0f, nan}, {}, true},
        {"NaN in a heap that never fills", 5, {0.5f, nan}, {}, true},
        {"k 1 takes its NaN", 1, {nan, 0.0f}, {}, true},
        {"k 1 refuses a NaN", 1, {0.0f, nan}, {1}, false},
        {"k 0 ignores every offer", 0, {nan, 1.0f}, {}, false},
    };
    for (const Offers& c : cases) {
        TopKHeap heap(c.k);
        for (size_t i = 0; i < c.distances.size(); ++i) heap.push(static_cast<int64_t>(i + 1), c.distances[i]);
        EXPECT_EQ(heap.holds_nan(), c.fails) << c.name;
        if (c.fails) {
            try {
                (void)std::move(heap).into_sorted();
                ADD_FAILURE() << c.name << ": the sort took a NaN";
            } catch (const tavren::AssertionFailure& e) {
                EXPECT_EQ(e.message(), "IVF-PQ result heap holds a NaN distance") << c.name;
            }
            // Emptied for another query, the heap sorts again.
            heap.reset(c.k, c.k);
            heap.push(9, 1.0f);
            EXPECT_FALSE(heap.holds_nan()) << c.name;
            EXPECT_EQ(heap.sort_in_place().size(), c.k == 0 ? 0u : 1u) << c.name;
            continue;
        }
        const auto sorted = std::move(heap).into_sorted();
        ASSERT_EQ(sorted.size(), c.kept.size()) << c.name;
        for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].row_id, c.kept[i]) << c.name << " at " << i;
    }
}

// The heap's tie rule is that of an array max-heap: filled in offer order,
// arranged by build-max-heap at k pairs, then a strictly nearer offer
// replaces the root and sifts down (on equal distances the parent stays and
// the left child goes before an equal right one); sorting is stable over the
// array. k = 2, offers A(4), B(4), C(-8): the root is A, so C replaces A.
TEST(IvfPqScan, HeapTiesFollowBuildMaxHeapAndSiftDown) {
    TopKHeap heap(2);
    heap.push(1, 4.0f);
    heap.push(2, 4.0f);
    heap.push(3, -8.0f);
    const auto kept = std::move(heap).into_sorted();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].row_id, 3);
    EXPECT_EQ(kept[1].row_id, 2);

    // The rule written out, against random offers with many ties.
    struct Ref {
        size_t k;
        std::vector<std::pair<float, int64_t>> a;
        void sift_down(size_t i) {
            const size_t n = a.size();
            for (;;) {
                size_t largest = i;
                if (2 * i + 1 < n && a[2 * i + 1].first > a[largest].first) largest = 2 * i + 1;
                if (2 * i + 2 < n && a[2 * i + 2].first > a[largest].first) largest = 2 * i + 2;
                if (largest == i) return;
                std::swap(a[i], a[largest]);
                i = largest;
            }
        }
        void push(int64_t id, float d) {
            if (k == 0) return;
            if (a.size() < k) {
                a.emplace_back(d, id);
                if (a.size() == k && k >= 2) {
                    for (size_t i = k / 2; i-- > 0;) sift_down(i);
                }
                return;
            }
            if (d < a[0].first) {
                a[0] = {d, id};
                sift_down(0);
            }
        }
    };
    // Value 6 offers a NaN (one offer in about 40): wherever the rule's
    // array still holds one at the end, the sort fails.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(0, 5);
    std::uniform_int_distribution<int> nan_draw(0, 39);
    for (size_t k : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}}) {
        size_t failed = 0;
        for (int trial = 0; trial < 200; ++trial) {
            Ref ref{k, {}};
            TopKHeap got(k);
            for (int64_t id = 0; id < 20; ++id) {
                const float d =
                    nan_draw(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(value(rng));
                ref.push(id, d);
                got.push(id, d);
            }
            if (std::any_of(ref.a.begin(), ref.a.end(), [](const auto& x) { return std::isnan(x.first); })) {
                EXPECT_THROW((void)std::move(got).into_sorted(), tavren::AssertionFailure) << "k " << k;
                ++failed;
                continue;
            }
            std::stable_sort(ref.a.begin(), ref.a.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            const auto sorted = std::move(got).into_sorted();
            ASSERT_EQ(sorted.size(), ref.a.size());
            for (size_t i = 0; i < sorted.size(); ++i) {
                ASSERT_EQ(sorted[i].row_id, ref.a[i].second) << "k " << k << " trial " << trial << " at " << i;
                ASSERT_EQ(sorted[i].distance, ref.a[i].first);
            }
        }
        EXPECT_GT(failed, 0u) << "k " << k;
        EXPECT_LT(failed, 200u) << "k " << k;
    }
}

// ---- Searches ------------------------------------------------------------------------

struct Case {
    uint32_t metric;
    size_t nbits;
    bool rotation;
};

TEST(IvfPqSearch, FullWidthEqualsTheExhaustiveRankingUnderEveryMetric) {
    for (const Case c : {Case{0, 8, false}, Case{1, 8, false}, Case{2, 8, false}, Case{0, 8, true}, Case{2, 8, true},
                         Case{0, 4, false}, Case{1, 4, true}, Case{2, 4, false}}) {
        // Lists below 200 rows, so 4-bit rows are all scored exactly.
        const auto f = tavren::testing::make_pq_fixture(c.metric, 16, 8, c.nbits, 9, 700, 21 + c.metric);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
        const size_t k = 700;  // every row
        const std::vector<float> q = random_floats(4 * 16, 22);
        for (size_t i = 0; i < 4; ++i) {
            const std::span<const float> query(q.data() + i * 16, 16);
            const std::string what = "metric " + std::to_string(c.metric) + " bits " + std::to_string(c.nbits) +
                                     " rotation " + std::to_string(c.rotation) + " query " + std::to_string(i);
            const SearchResult got = reader.search_with_filter(query, k, 9, nullptr);
            const SearchResult want = tavren::testing::brute_force_pq(f.index, query, k, nullptr);
            EXPECT_EQ(got.distances, want.distances) << what;
            expect_close(got, tavren::testing::decoded_ranking(f.index, query, k), 1e-4f, what);
        }
    }
}

// The split's ranking (l2 residual codes, no precomputed table): per (query,
// list) the combined table of the stable and ephemeral f64 tables, rows
// scored (T[c_0] + 0) + T[256 + c_1] + ..., ascending, padded to k.
SearchResult brute_force_split(const tavren::ivf::pq::IVFPQIndex& index, std::span<const float> query, size_t k) {
    const auto& pq = index.pq();
    const size_t d = index.dimension(), m = pq.m();
    const std::vector<double> norms = tavren::ivf::pq::compute_stable_ephemeral_pq_norms(pq);
    std::vector<double> stable, eph;
    std::vector<float> table;
    tavren::ivf::pq::fill_stable_ephemeral_query_table(query, d, pq, eph);
    std::vector<std::pair<float, int64_t>> all;
    for (size_t l = 0; l < index.nlist(); ++l) {
        const std::span<const float> c = std::span<const float>(index.centroids()).subspan(l * d, d);
        tavren::ivf::pq::fill_stable_ephemeral_list_table(c, d, pq, norms, stable);
        tavren::ivf::pq::combine_stable_ephemeral_tables(stable, eph, query, c, pq, table);
        const auto& ids = index.list_ids()[l];
        const auto& codes = index.list_codes()[l];
        for (size_t r = 0; r < ids.size(); ++r) {
            float dist = table[codes[r * m]] + 0.0f;
            for (size_t j = 1; j < m; ++j) dist = dist + table[j * 256 + codes[r * m + j]];
            all.emplace_back(dist + 0.0f, ids[r]);
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SearchResult out;
    out.ids.assign(k, -1);
    out.distances.assign(k, tavren::kF32Max);
    for (size_t i = 0; i < k && i < all.size(); ++i) {
        out.distances[i] = all[i].first;
        out.ids[i] = all[i].second;
    }
    return out;
}

// Without the precomputed table a batch of 64 queries or more splits its
// tables (Auto): with tables above 32 KiB the split's entries are taken a
// tile at a time in the blocks, with the bits of the combined tables.
TEST(IvfPqSearch, SplitInBlocksKeepsTheBitsOfTheCombinedTables) {
    for (const auto& [d, m, nlist, n] :
         std::vector<std::tuple<size_t, size_t, size_t, size_t>>{{320, 40, 40, 2400}, {96, 48, 5, 2400}}) {
        const auto f = tavren::testing::make_pq_fixture(0, d, m, 8, nlist, n, 95 + static_cast<uint32_t>(nlist));
        const size_t nq = 70, k = n;
        std::vector<float> q = random_floats(nq * d, 96);
        for (size_t i = 0; i < nq; i += 3) std::fill_n(q.begin() + static_cast<std::ptrdiff_t>(i * d), d / 2, 0.0f);
        for (size_t threads : {size_t{1}, size_t{4}}) {
            tavren::testing::PoolGuard pool(threads);
            IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
            const SearchResult batch = reader.search_batch_range(q, nq, k, 0, nlist, {}, {}, nullptr);
            ASSERT_TRUE(reader.last_batch_used_split());
            for (size_t i = 0; i < nq; ++i) {
                const SearchResult want = brute_force_split(f.index, std::span<const float>(q.data() + i * d, d), k);
                ASSERT_EQ(slice(batch, i, k).distances, want.distances)
                    << "d " << d << " threads " << threads << " query " << i;
            }
        }
    }
}

// A batch's blocks are scored on the pool while the calling thread forms
// the next ones, so which thread scores which block, and when, varies with
// the pool: the results (IDs and distance bits) may not. With the
// precomputed table (its terms) and without it (the split).
TEST(IvfPqSearch, BlocksScoredWhileTheNextAreFormedKeepTheirResults) {
    const size_t d = 96, m = 48, nlist = 12, n = 2400;
    const auto f = tavren::testing::make_pq_fixture(0, d, m, 8, nlist, n, 131);
    const size_t nq = 1500;
    std::vector<float> q = random_floats(nq * d, 132);
    for (bool precomputed : {true, false}) {
        for (size_t nprobe : {size_t{3}, nlist}) {
            const size_t k = 10;
            SearchResult want;
            for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
                tavren::testing::PoolGuard pool(threads);
                IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
                if (precomputed) {
                    ASSERT_TRUE(reader.prepare_for_search());
                }
                const SearchResult got = reader.search_batch_range(q, nq, k, 0, nprobe, {}, {}, nullptr);
                ASSERT_EQ(reader.last_batch_used_split(), !precomputed);
                if (threads == 1) {
                    want = got;
                    continue;
                }
                const std::string what = "precomputed " + std::to_string(precomputed) + " nprobe " +
                                         std::to_string(nprobe) + " threads " + std::to_string(threads);
                ASSERT_EQ(got.ids, want.ids) << what;
                ASSERT_EQ(got.distances, want.distances) << what;
            }
        }
    }
}

// Batches score their 8-bit lists in blocks of queries, a tile of
// sub-quantizers at a time, and lone queries their lists side by side, when
// a pair's table is larger than the first-level cache; every distance keeps
// the bits of the pair's whole table. Under l2 with the
// precomputed table the table is P[list] + (-2) x the query's inner
// products: short lists take their terms once for the queries of a block
// (computed from the codebook), long ones a table row per pair. Under inner
// product and cosine it is the query's own table. Queries with zero chunks,
// no filter, a filter of every other row and a selective one (rows
// gathered), full and narrow widths, reuse Auto and Off, one thread and four
// (the batch's blocks depend on the pool, the results must not).
TEST(IvfPqSearch, BlockScansKeepTheBitsOfEveryTable) {
    // Tables above 32 KiB (m > 32) take the tiles; m 8 the whole table.
    for (const auto& [metric, d, m, nlist, n] :
         std::vector<std::tuple<uint32_t, size_t, size_t, size_t, size_t>>{{0, 320, 40, 40, 2400},
                                                                           {0, 96, 48, 5, 2400},
                                                                           {0, 160, 40, 12, 3000},
                                                                           {1, 160, 40, 12, 3000},
                                                                           {2, 96, 48, 5, 2400},
                                                                           {0, 64, 8, 40, 2400}}) {
        const auto f = tavren::testing::make_pq_fixture(metric, d, m, 8, nlist, n, 91 + static_cast<uint32_t>(nlist));
        const size_t nq = 70;
        std::vector<float> q = random_floats(nq * d, 92);
        for (size_t i = 0; i < nq; i += 3) std::fill_n(q.begin() + static_cast<std::ptrdiff_t>(i * d), d / 2, 0.0f);
        std::vector<uint64_t> halves, tenths;
        for (uint64_t id = 0; id < n; ++id) {
            if (id % 2 == 0) halves.push_back(id);
            if (id % 10 == 0) tenths.push_back(id);
        }
        const RoaringTreemap half_map = treemap_of(halves), tenth_map = treemap_of(tenths);
        const RowIdFilter half(half_map), tenth(tenth_map);
        for (const RowIdFilter* filter : {static_cast<const RowIdFilter*>(nullptr), &half, &tenth}) {
            for (size_t threads : {size_t{1}, size_t{4}}) {
                tavren::testing::PoolGuard pool(threads);
                IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
                ASSERT_EQ(reader.prepare_for_search(), metric == 0);
                for (size_t nprobe : {nlist, size_t{3}}) {
                    const size_t k = nprobe == nlist ? n : 11;
                    for (BatchTableReuse mode : {BatchTableReuse::Auto, BatchTableReuse::Off}) {
                        // Off under l2 builds a table per pair from the
                        // residual: other bits, checked elsewhere.
                        if (metric == 0 && mode == BatchTableReuse::Off) continue;
                        const SearchResult batch = reader.search_batch_range_with_reuse(
                            q, nq, k, 0, nprobe, {}, {}, filter, mode, tavren::ivf::pq::kDefaultReuseBudgetBytes);
                        for (size_t i = 0; i < nq; ++i) {
                            const std::span<const float> query(q.data() + i * d, d);
                            const std::string what = "metric " + std::to_string(metric) + " d " + std::to_string(d) +
                                                     " nlist " + std::to_string(nlist) + " threads " +
                                                     std::to_string(threads) + " nprobe " + std::to_string(nprobe) +
                                                     " mode " + std::to_string(static_cast<int>(mode)) + " filter " +
                                                     std::to_string(filter == nullptr ? 0
                                                                    : filter == &half ? 2
                                                                                      : 10) +
                                                     " query " + std::to_string(i);
                            const SearchResult one = reader.search_with_filter(query, k, nprobe, filter);
                            // At full width equal distances of different rows
                            // (same codes) may leave the batch's heap and the
                            // single search's per-list heaps in another order.
                            if (nprobe != nlist) {
                                ASSERT_EQ(slice(batch, i, k).ids, one.ids) << what;
                            }
                            ASSERT_EQ(slice(batch, i, k).distances, one.distances) << what;
                            if (nprobe == nlist && mode == BatchTableReuse::Auto) {
                                const SearchResult want =
                                    metric == 0 ? tavren::testing::brute_force_pq_terms(f.index, query, k, filter)
                                                : tavren::testing::brute_force_pq(f.index, query, k, filter);
                                ASSERT_EQ(one.distances, want.distances) << what;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(IvfPqSearch, HeldRowTermsKeepTheBitsOfTheTableScan) {
    // Tables above 32 KiB (m 40 x 8 bits) are scored a tile at a time, and a
    // reader whose budget leaves room beside the precomputed table keeps each
    // list's terms by row. Its results are those of a reader without them,
    // cold and warm, filtered, single and batched, with one thread and with
    // the per-list tasks of a large group (rows x m above the parallel
    // threshold).
    // Lists of about 75 rows (some above kMaxRows, never held), and one of
    // 27,000 rows in 300 lists read in one group of 1.08 M row terms.
    for (const auto& [d, nlist, n, threads] : std::vector<std::tuple<size_t, size_t, size_t, size_t>>{
             {160, 40, 3000, 1}, {160, 40, 3000, 4}, {80, 300, 27000, 4}}) {
        const size_t m = 40;
        const auto f = tavren::testing::make_pq_fixture(0, d, m, 8, nlist, n, 133 + static_cast<uint32_t>(n));
        const size_t nq = 12;
        std::vector<float> q = random_floats(nq * d, 134);
        for (size_t i = 0; i < nq; i += 3) std::fill_n(q.begin() + static_cast<std::ptrdiff_t>(i * d), d / 2, 0.0f);
        std::vector<uint64_t> halves;
        for (uint64_t id = 0; id < n; id += 2) halves.push_back(id);
        const RoaringTreemap half_map = treemap_of(halves);
        const RowIdFilter half(half_map);
        tavren::testing::PoolGuard pool(threads);
        IVFPQIndexReader bare = tavren::testing::open_pq_reader(f.file);
        ASSERT_TRUE(bare.build_precomputed_table(uint64_t{nlist} * m * 256 * sizeof(float)));
        ASSERT_EQ(bare.row_terms(), nullptr);
        IVFPQIndexReader held = tavren::testing::open_pq_reader(f.file);
        ASSERT_TRUE(held.prepare_for_search());
        ASSERT_NE(held.row_terms(), nullptr);
        for (int pass = 0; pass < 2; ++pass) {
            for (const RowIdFilter* filter : {static_cast<const RowIdFilter*>(nullptr), &half}) {
                for (size_t nprobe : {size_t{2}, nlist}) {
                    const size_t k = nprobe == nlist ? 50 : 11;
                    for (size_t i = 0; i < nq; ++i) {
                        const std::span<const float> query(q.data() + i * d, d);
                        const std::string what = "n " + std::to_string(n) + " threads " + std::to_string(threads) +
                                                 " pass " + std::to_string(pass) + " filter " +
                                                 std::to_string(filter != nullptr) + " nprobe " +
                                                 std::to_string(nprobe) + " query " + std::to_string(i);
                        const SearchResult want = bare.search_with_filter(query, k, nprobe, filter);
                        const SearchResult got = held.search_with_filter(query, k, nprobe, filter);
                        ASSERT_EQ(got.ids, want.ids) << what;
                        ASSERT_EQ(got.distances, want.distances) << what;
                    }
                    // The batch blocks take the held terms too (and fill them).
                    const SearchResult want = bare.search_batch_range(q, nq, k, 0, nprobe, {}, {}, filter);
                    const SearchResult got = held.search_batch_range(q, nq, k, 0, nprobe, {}, {}, filter);
                    ASSERT_EQ(got.ids, want.ids) << "batch, n " << n << " pass " << pass << " nprobe " << nprobe;
                    ASSERT_EQ(got.distances, want.distances) << "batch, n " << n << " pass " << pass;
                }
            }
        }
        // Every list was scored whole by some search: all of at most
        // kMaxRows rows are held, the others not.
        uint64_t want_bytes = 0;
        size_t large = 0;
        for (const std::vector<int64_t>& ids : f.index.list_ids()) {
            if (ids.size() <= tavren::ivf::pq::ListTermsCache::kMaxRows) {
                want_bytes += ids.size() * m * (sizeof(float) + 1);
            } else {
                ++large;
            }
        }
        EXPECT_GT(want_bytes, 0u) << "n " << n;
        EXPECT_EQ(held.row_terms()->held_bytes(), want_bytes) << "n " << n << ", lists above the rows cap " << large;
        EXPECT_LE(held.row_terms()->held_bytes(), held.row_terms()->cap_bytes());
    }
}

namespace {

// A host whose bytes the test may change between searches.
class SharedBytesSource final : public tavren::base::io::SeekRead {
public:
    explicit SharedBytesSource(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    void pread(std::span<tavren::base::io::ReadRequest> requests) const override {
        for (const tavren::base::io::ReadRequest& r : requests) {
            ASSERT_LE(r.offset + r.len, bytes_->size());
            std::memcpy(r.buf, bytes_->data() + r.offset, r.len);
        }
    }
    tavren::base::io::ReadCapabilities capabilities() const override { return {}; }

private:
    std::shared_ptr<std::vector<uint8_t>> bytes_;
};

IVFPQIndexReader open_shared(std::shared_ptr<std::vector<uint8_t>> bytes) {
    std::array<uint8_t, 64> header{};
    std::memcpy(header.data(), bytes->data(), 64);
    return IVFPQIndexReader::open_with_header(std::make_unique<SharedBytesSource>(std::move(bytes)), header);
}

}  // namespace

// Held terms are compared with the codes a search reads a tile of
// sub-quantizers at a time: a list whose codes read differently from the
// copy its terms were taken for (in the first tile or a later one, after
// part of its rows' sums) is scored from the table, single and batched, so
// the results are those of a reader that holds nothing.
TEST(IvfPqSearch, HeldTermsOfOtherCodesAreScoredFromTheTable) {
    const size_t d = 160, m = 40, nlist = 40, n = 3000, k = 50;
    const auto f = tavren::testing::make_pq_fixture(0, d, m, 8, nlist, n, 151);
    auto bytes = std::make_shared<std::vector<uint8_t>>(f.file);
    IVFPQIndexReader held = open_shared(bytes);
    ASSERT_TRUE(held.prepare_for_search());
    ASSERT_NE(held.row_terms(), nullptr);
    std::vector<float> q = random_floats(4 * d, 152);
    for (size_t i = 0; i < 4; ++i)
        held.search_with_filter(std::span<const float>(q.data() + i * d, d), k, nlist, nullptr);
    const uint64_t held_bytes = held.row_terms()->held_bytes();
    ASSERT_GT(held_bytes, 0u);
    // Two held lists change a code: one in the first tile's stripes, one in
    // the third tile's.
    size_t changed = 0;
    for (size_t list = 0; list < nlist && changed < 2; ++list) {
        const std::vector<uint8_t>& codes = f.index.list_codes()[list];
        const size_t rows = f.index.list_ids()[list].size();
        if (rows < 8 || rows > tavren::ivf::pq::ListTermsCache::kMaxRows) continue;
        // The file holds a list's rows by ascending ID, code byte j of
        // row r at j * rows + r.
        const std::vector<int64_t>& ids = f.index.list_ids()[list];
        std::vector<size_t> order(rows);
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
        std::vector<uint8_t> stripes(rows * m);
        for (size_t r = 0; r < rows; ++r) {
            for (size_t j = 0; j < m; ++j) stripes[j * rows + r] = codes[order[r] * m + j];
        }
        const auto at = std::search(bytes->begin(), bytes->end(), stripes.begin(), stripes.end());
        ASSERT_NE(at, bytes->end()) << "list " << list;
        // Every row's code of one stripe, so that the list's rows move.
        const size_t stripe = changed == 0 ? 3 : 2 * tavren::ivf::pq::kTermsTile + 1;
        for (size_t r = 0; r < rows; ++r) {
            uint8_t& code = *(at + static_cast<std::ptrdiff_t>(stripe * rows + r));
            code = static_cast<uint8_t>(code + 1);
        }
        // A query at the list's centroid, whose nearest rows are its own.
        const std::span<const float> centroid(f.index.centroids().data() + list * d, d);
        q.insert(q.end(), centroid.begin(), centroid.end());
        ++changed;
    }
    ASSERT_EQ(changed, 2u);
    const size_t nq = q.size() / d;
    IVFPQIndexReader bare = tavren::testing::open_pq_reader(*bytes);
    ASSERT_TRUE(bare.build_precomputed_table(uint64_t{nlist} * m * 256 * sizeof(float)));
    ASSERT_EQ(bare.row_terms(), nullptr);
    for (size_t nprobe : {size_t{4}, nlist}) {
        for (size_t i = 0; i < nq; ++i) {
            const std::span<const float> query(q.data() + i * d, d);
            const SearchResult want = bare.search_with_filter(query, k, nprobe, nullptr);
            const SearchResult got = held.search_with_filter(query, k, nprobe, nullptr);
            ASSERT_EQ(got.ids, want.ids) << "nprobe " << nprobe << " query " << i;
            ASSERT_EQ(got.distances, want.distances) << "nprobe " << nprobe << " query " << i;
        }
        const SearchResult want = bare.search_batch_range(q, nq, k, 0, nprobe, {}, {}, nullptr);
        const SearchResult got = held.search_batch_range(q, nq, k, 0, nprobe, {}, {}, nullptr);
        ASSERT_EQ(got.ids, want.ids) << "batch, nprobe " << nprobe;
        ASSERT_EQ(got.distances, want.distances) << "batch, nprobe " << nprobe;
    }
    // The held copy stays as it was taken.
    EXPECT_EQ(held.row_terms()->held_bytes(), held_bytes);
}

TEST(IvfPqSearch, BatchEqualsSingleInEveryReuseModeAndBudget) {
    // nq 70: Auto may keep query tables (and, for l2 residual codes without
    // the precomputed table, split them); nq 63: Auto never does.
    for (uint32_t metric : {0u, 1u}) {
        const auto f = tavren::testing::make_pq_fixture(metric, 16, 8, 8, 12, 3000, 31 + metric);
        for (size_t nq : {size_t{70}, size_t{63}}) {
            const size_t k = 9, nprobe = 4;
            const std::vector<float> q = random_floats(nq * 16, 32);
            for (bool optimized : {false, true}) {
                IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
                if (optimized) {
                    EXPECT_EQ(reader.prepare_for_search(), metric == 0);
                }
                std::vector<SearchResult> single;
                for (size_t i = 0; i < nq; ++i) {
                    single.push_back(
                        reader.search_with_filter(std::span<const float>(q.data() + i * 16, 16), k, nprobe, nullptr));
                }
                const uint64_t exact = nq * 8 * 256 * 4;
                // The file is one read group: the split's bound is its own.
                const ProbeShape shape = probe_shape(reader, q, nq, nprobe);
                const uint64_t split_exact = split_bound(shape, 8, 256);
                for (BatchTableReuse mode : {BatchTableReuse::Off, BatchTableReuse::On, BatchTableReuse::Auto}) {
                    for (uint64_t budget : {uint64_t{1}, exact - 1, exact, split_exact - 1, split_exact,
                                            tavren::ivf::pq::kDefaultReuseBudgetBytes}) {
                        const SearchResult batch =
                            reader.search_batch_range_with_reuse(q, nq, k, 0, nprobe, {}, {}, nullptr, mode, budget);
                        const std::string what = "metric " + std::to_string(metric) + " nq " + std::to_string(nq) +
                                                 " optimized " + std::to_string(optimized) + " mode " +
                                                 std::to_string(static_cast<int>(mode)) + " budget " +
                                                 std::to_string(budget);
                        // Split on exactly when: l2 residual, no precomputed-
                        // term tables, not Off, its bound fits, On or Auto from
                        // 64 queries when the group's pairs are at least twice
                        // its lists and queries.
                        const bool precomputed_terms = optimized && mode != BatchTableReuse::Off && budget >= exact;
                        const bool pays = shape.pairs >= 2 * (shape.lists + shape.queries);
                        const bool want_split = metric == 0 && !precomputed_terms && mode != BatchTableReuse::Off &&
                                                budget >= split_exact &&
                                                (mode == BatchTableReuse::On || (nq >= 64 && pays));
                        EXPECT_EQ(reader.last_batch_used_split(), want_split) << what;
                        // Precomputed-term and split tables differ from the
                        // single search's per-pair tables in rounding only.
                        const bool precomputed = optimized && metric == 0 && precomputed_terms;
                        const bool same_tables = want_split ? false : optimized ? precomputed || metric != 0 : true;
                        for (size_t i = 0; i < nq; ++i) {
                            const std::string at = what + " query " + std::to_string(i);
                            if (same_tables) {
                                EXPECT_EQ(slice(batch, i, k).ids, single[i].ids) << at;
                                EXPECT_EQ(slice(batch, i, k).distances, single[i].distances) << at;
                            } else {
                                expect_close(slice(batch, i, k), single[i], 1e-5f, at);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(IvfPqScan, SplitTablesAreTheResidualDistancesInDoubleAndNeverNegative) {
    const auto f = tavren::testing::make_pq_fixture(0, 12, 4, 8, 3, 300, 61);
    const auto& pq = f.index.pq();
    const std::vector<double> norms = tavren::ivf::pq::compute_stable_ephemeral_pq_norms(pq);
    const std::vector<float> q = random_floats(12, 62);
    const std::vector<float> c = random_floats(12, 63);
    std::vector<double> stable, eph;
    std::vector<float> combined;
    tavren::ivf::pq::fill_stable_ephemeral_list_table(c, 12, pq, norms, stable);
    tavren::ivf::pq::fill_stable_ephemeral_query_table(q, 12, pq, eph);
    tavren::ivf::pq::combine_stable_ephemeral_tables(stable, eph, q, c, pq, combined);
    ASSERT_EQ(combined.size(), 4u * 256);
    const std::span<const float> book = pq.centroids();
    for (size_t j = 0; j < 4; ++j) {
        for (size_t cw = 0; cw < 256; ++cw) {
            double want = 0.0;
            for (size_t t = 0; t < 3; ++t) {
                const double r = static_cast<double>(q[j * 3 + t]) - c[j * 3 + t] - book[j * 3 * 256 + cw * 3 + t];
                want += r * r;
            }
            EXPECT_NEAR(combined[j * 256 + cw], want, 1e-5 * std::max(1.0, want)) << j << " " << cw;
        }
    }
    // A query on the codeword itself: cancellation may go below zero, the
    // table never does.
    std::vector<float> on(12, 0.0f);
    for (size_t j = 0; j < 4; ++j) {
        for (size_t t = 0; t < 3; ++t) on[j * 3 + t] = book[j * 3 * 256 + 7 * 3 + t];
    }
    const std::vector<float> zero(12, 0.0f);
    tavren::ivf::pq::fill_stable_ephemeral_list_table(zero, 12, pq, norms, stable);
    tavren::ivf::pq::fill_stable_ephemeral_query_table(on, 12, pq, eph);
    tavren::ivf::pq::combine_stable_ephemeral_tables(stable, eph, on, zero, pq, combined);
    for (size_t j = 0; j < 4; ++j) {
        EXPECT_GE(combined[j * 256 + 7], 0.0f);
        EXPECT_LT(combined[j * 256 + 7], 1e-6f);
    }
}

// The split is judged read group by read group: Auto splits a group only
// when its pairs are at least twice its lists and queries (the same 512
// pairs in one group split; read one list per group, none does), its bound
// counts the group's stable tables, one ephemeral table per pool thread and
// the norms, and streamed lists never split.
TEST(IvfPqSearch, SplitIsJudgedPerReadGroupAndNeverForStreamedLists) {
    tavren::testing::PoolGuard pool(2);
    const auto f = tavren::testing::make_pq_fixture(0, 16, 8, 8, 40, 4000, 71);
    const size_t nq = 64, k = 7;
    const std::vector<float> q = random_floats(nq * 16, 72);
    std::array<uint8_t, 64> header{};
    std::memcpy(header.data(), f.file.data(), 64);
    auto open_capped = [&](uint64_t cap) {
        MemorySource::Options options;
        options.max_ranges_per_call = cap;
        return IVFPQIndexReader::open_with_header(MemorySource::make(f.file, options, nullptr), header);
    };
    IVFPQIndexReader whole = open_capped(0);
    IVFPQIndexReader one_per_group = open_capped(1);
    const uint64_t unlimited = tavren::ivf::pq::kDefaultReuseBudgetBytes;
    struct Row {
        size_t nprobe;
        BatchTableReuse mode;
        uint64_t cap;
        bool split;
    };
    // nprobe 1: 64 pairs < 2 x (lists + 64 queries); nprobe 8: 512 pairs
    // >= 2 x (at most 40 lists + 64 queries) in one group, but a group of one
    // list has as many pairs as queries.
    for (const Row& row : {Row{1, BatchTableReuse::Auto, 0, false}, Row{8, BatchTableReuse::Auto, 0, true},
                           Row{8, BatchTableReuse::Auto, 1, false}, Row{1, BatchTableReuse::On, 0, true},
                           Row{1, BatchTableReuse::On, 1, true}, Row{8, BatchTableReuse::Off, 0, false}}) {
        const std::string what = "nprobe " + std::to_string(row.nprobe) + " mode " +
                                 std::to_string(static_cast<int>(row.mode)) + " cap " + std::to_string(row.cap);
        IVFPQIndexReader& reader = row.cap == 0 ? whole : one_per_group;
        const SearchResult batch =
            reader.search_batch_range_with_reuse(q, nq, k, 0, row.nprobe, {}, {}, nullptr, row.mode, unlimited);
        EXPECT_EQ(reader.last_batch_used_split(), row.split) << what;
        const SearchResult per_pair =
            reader.search_batch_range_with_reuse(q, nq, k, 0, row.nprobe, {}, {}, nullptr, BatchTableReuse::Off, 1);
        for (size_t i = 0; i < nq; ++i) {
            const SearchResult one =
                reader.search_with_filter(std::span<const float>(q.data() + i * 16, 16), k, row.nprobe, nullptr);
            EXPECT_EQ(slice(per_pair, i, k).distances, one.distances) << what;
            if (row.split) {
                expect_close(slice(batch, i, k), one, 1e-5f, what);
            } else {
                EXPECT_EQ(slice(batch, i, k).distances, one.distances) << what;
            }
        }
        // Every list streamed in small chunks: no split, per-pair tables.
        IVFPQIndexReader streamed = tavren::testing::open_pq_reader(f.file);
        tavren::ivf::lists::ReadBudgets budgets;
        budgets.stream_threshold = 1;
        budgets.id_block_budget = 16;
        budgets.id_window_bytes = 16;
        budgets.chunk_budget = 8 * 50 + 20 * 8;
        streamed.set_read_budgets_for_testing(budgets);
        const SearchResult got =
            streamed.search_batch_range_with_reuse(q, nq, k, 0, row.nprobe, {}, {}, nullptr, row.mode, unlimited);
        EXPECT_FALSE(streamed.last_batch_used_split()) << what;
        EXPECT_EQ(got.ids, per_pair.ids) << what;
        EXPECT_EQ(got.distances, per_pair.distances) << what;
        // A budget that cannot keep a table per query of a streamed list:
        // each is rebuilt for every chunk, with the same results.
        const SearchResult tight =
            streamed.search_batch_range_with_reuse(q, nq, k, 0, row.nprobe, {}, {}, nullptr, row.mode, 1);
        EXPECT_EQ(tight.ids, per_pair.ids) << what;
        EXPECT_EQ(tight.distances, per_pair.distances) << what;
    }

    // The bound of the one group: exactly enough splits, a byte less does not.
    const ProbeShape shape = probe_shape(whole, q, nq, 8);
    ASSERT_GT(shape.lists, 1u);
    ASSERT_EQ(shape.queries, nq);
    const uint64_t bound = split_bound(shape, 8, 256);
    EXPECT_LT(bound, (nq + 2 + 1) * 8 * 256 * 8);  // below a bound that counted every query's table
    for (const auto& [budget, split] : {std::pair{bound, true}, std::pair{bound - 1, false}}) {
        (void)whole.search_batch_range_with_reuse(q, nq, k, 0, 8, {}, {}, nullptr, BatchTableReuse::On, budget);
        EXPECT_EQ(whole.last_batch_used_split(), split) << budget;
    }
}

TEST(IvfPqSearch, OptimizedSearchAgreesWithinTolerance) {
    const auto f = tavren::testing::make_pq_fixture(0, 32, 16, 8, 16, 4000, 41);
    IVFPQIndexReader plain = tavren::testing::open_pq_reader(f.file);
    IVFPQIndexReader optimized = tavren::testing::open_pq_reader(f.file);
    EXPECT_TRUE(optimized.prepare_for_search());
    EXPECT_FALSE(optimized.precomputed_table().empty());
    const std::vector<float> q = random_floats(10 * 32, 42);
    for (size_t i = 0; i < 10; ++i) {
        const std::span<const float> query(q.data() + i * 32, 32);
        const SearchResult a = plain.search_with_filter(query, 20, 5, nullptr);
        const SearchResult b = optimized.search_with_filter(query, 20, 5, nullptr);
        expect_close(b, a, 1e-4f, "query " + std::to_string(i));
    }
}

TEST(IvfPqSearch, StreamedListsAndRangeCapsGiveTheSameResults) {
    for (size_t nbits : {size_t{8}, size_t{4}}) {
        const auto f = tavren::testing::make_pq_fixture(0, 16, 8, nbits, 6, 900, 51);
        const size_t nq = 5, k = 15;
        const std::vector<float> q = random_floats(nq * 16, 52);
        IVFPQIndexReader batched = tavren::testing::open_pq_reader(f.file);
        const SearchResult want = batched.search_batch_range(q, nq, k, 0, 6, {}, {}, nullptr);
        {
            // Lists delivered one per host call.
            std::array<uint8_t, 64> header{};
            std::memcpy(header.data(), f.file.data(), 64);
            MemorySource::Options one;
            one.max_ranges_per_call = 1;
            MemorySource::Observer observer;
            IVFPQIndexReader capped =
                IVFPQIndexReader::open_with_header(MemorySource::make(f.file, one, &observer), header);
            const SearchResult got = capped.search_batch_range(q, nq, k, 0, 6, {}, {}, nullptr);
            EXPECT_EQ(got.ids, want.ids);
            EXPECT_EQ(got.distances, want.distances);
            EXPECT_EQ(observer.stats().cap_violations, 0u);
        }

        // Every list streamed, in chunks of a few rows, IDs read at once or
        // piece by piece.
        for (uint64_t id_budget : {tavren::ivf::io::kReadBudgetBytes, uint64_t{16}}) {
            std::array<uint8_t, 64> header{};
            std::memcpy(header.data(), f.file.data(), 64);
            MemorySource::Options cap;
            cap.max_ranges_per_call = 3;
            MemorySource::Observer observer;
            auto source = MemorySource::make(f.file, cap, &observer);
            IVFPQIndexReader streamed = IVFPQIndexReader::open_with_header(std::move(source), header);
            tavren::ivf::lists::ReadBudgets budgets;
            budgets.stream_threshold = 1;
            budgets.id_block_budget = id_budget;
            budgets.id_window_bytes = 16;
            // About 120 rows per chunk for lists of about 150 rows (8-bit only:
            // 4-bit rows are scored exactly only in the first 200 of a chunk).
            budgets.chunk_budget = nbits == 8 ? 8 * 250 + 20 * 8 : tavren::ivf::io::kChunkBudgetBytes;
            streamed.set_read_budgets_for_testing(budgets);
            const SearchResult got = streamed.search_batch_range(q, nq, k, 0, 6, {}, {}, nullptr);
            EXPECT_EQ(got.ids, want.ids) << nbits << " " << id_budget;
            EXPECT_EQ(got.distances, want.distances) << nbits << " " << id_budget;
            EXPECT_EQ(observer.stats().cap_violations, 0u);
            for (size_t i = 0; i < nq; ++i) {
                const SearchResult one =
                    streamed.search_with_filter(std::span<const float>(q.data() + i * 16, 16), k, 6, nullptr);
                EXPECT_EQ(one.distances, slice(want, i, k).distances) << nbits << " " << i;
            }
        }
    }
}

TEST(IvfPqSearch, FiltersNeverLeak) {
    const auto f = tavren::testing::make_pq_fixture(0, 8, 4, 8, 5, 400, 61);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const std::vector<float> q = random_floats(8, 62);
    const size_t k = 6;

    const RoaringTreemap empty = treemap_of({});
    const RowIdFilter none(empty);
    const SearchResult padded = reader.search_with_filter(q, k, 5, &none);
    EXPECT_EQ(padded.ids, std::vector<int64_t>(k, -1));
    EXPECT_EQ(padded.distances, std::vector<float>(k, tavren::kF32Max));

    std::vector<uint64_t> every(400);
    std::iota(every.begin(), every.end(), uint64_t{0});
    const RoaringTreemap all = treemap_of(every);
    const RowIdFilter all_rows(all);
    const SearchResult unfiltered = reader.search_with_filter(q, k, 3, nullptr);
    const SearchResult filtered = reader.search_with_filter(q, k, 3, &all_rows);
    EXPECT_EQ(filtered.ids, unfiltered.ids);
    EXPECT_EQ(filtered.distances, unfiltered.distances);
    const SearchResult batch = reader.search_batch_range(q, 1, k, 0, 3, {}, {}, &all_rows);
    EXPECT_EQ(batch.ids, unfiltered.ids);

    // Values at and above 2^63 name no row.
    const RoaringTreemap high = treemap_of({uint64_t{1} << 63, ~uint64_t{0}});
    const RowIdFilter high_only(high);
    EXPECT_EQ(reader.search_with_filter(q, k, 5, &high_only).ids, std::vector<int64_t>(k, -1));
}

TEST(IvfPqSearch, NegativeRowIdsNeverMatchAFilter) {
    // Rows -3 and 5 in one list; a filter of {3, 5} finds only 5.
    tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(4, 2, 8);
    pq.set_centroids(random_floats(4 * 256, 63));
    auto index = tavren::ivf::pq::IVFPQIndex::from_parts(4, 1, 1, std::vector<float>(4, 0.0f), std::move(pq),
                                                         std::nullopt, {{-3, 5}}, {{1, 2, 3, 4}});
    tavren::testing::MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(index, sink);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());
    const RoaringTreemap tm = treemap_of({3, 5});
    const RowIdFilter filter(tm);
    const std::vector<float> q(4, 0.5f);
    const SearchResult got = reader.search_with_filter(q, 3, 1, &filter);
    EXPECT_EQ(got.ids, (std::vector<int64_t>{5, -1, -1}));
    const SearchResult all = reader.search_with_filter(q, 3, 1, nullptr);
    EXPECT_EQ(std::count(all.ids.begin(), all.ids.end(), -3), 1);
}

TEST(IvfPqSearch, SeedsAndProbeRangesFollowTheBatchContract) {
    const auto f = tavren::testing::make_pq_fixture(0, 8, 4, 8, 6, 500, 71);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const size_t nq = 3, k = 5;
    const std::vector<float> q = random_floats(nq * 8, 72);
    const SearchResult first = reader.search_batch_range(q, nq, k, 0, 2, {}, {}, nullptr);
    const SearchResult rest = reader.search_batch_range(q, nq, k, 2, 6, first.ids, first.distances, nullptr);
    const SearchResult whole = reader.search_batch_range(q, nq, k, 0, 6, {}, {}, nullptr);
    EXPECT_EQ(rest.distances, whole.distances);
    // Beyond nlist: the seeds come back sorted and padded.
    const SearchResult beyond = reader.search_batch_range(q, nq, k, 6, 9, first.ids, first.distances, nullptr);
    EXPECT_EQ(beyond.ids, first.ids);
}

// Clustered rows: recall@10 of full searches against exact float search
// rises with nprobe.
TEST(IvfPqSearch, RecallRisesWithNprobeOnClusteredData) {
    const size_t d = 32, n = 6000, nlist = 32, centers = 40;
    std::mt19937 rng(81);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> means(centers * d);
    for (float& x : means) x = 4.0f * g(rng);
    std::vector<float> data(n * d);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = i % centers;
        for (size_t t = 0; t < d; ++t) data[i * d + t] = means[c * d + t] + g(rng);
    }
    auto index = tavren::ivf::pq::IVFPQIndex::with_nbits(d, nlist, 16, 8, 0, false);
    tavren::cluster::kmeans::KMeansConfig config;
    index.train_with_config(data, n, config, config);
    std::vector<int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    index.add(data, ids, n);
    tavren::testing::MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(index, sink);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());

    const size_t nq = 50, k = 10;
    std::vector<float> q(nq * d);
    for (size_t i = 0; i < nq; ++i) {
        for (size_t t = 0; t < d; ++t) q[i * d + t] = means[(i * 7) % centers * d + t] + g(rng);
    }
    std::vector<double> recall;
    for (size_t nprobe : {size_t{1}, size_t{4}, size_t{32}}) {
        const SearchResult got = reader.search_batch_range(q, nq, k, 0, nprobe, {}, {}, nullptr);
        size_t hits = 0;
        for (size_t i = 0; i < nq; ++i) {
            std::vector<std::pair<float, int64_t>> all(n);
            for (size_t r = 0; r < n; ++r) {
                all[r] = {tavren::kernels::distance::fvec_l2sqr(std::span<const float>(q.data() + i * d, d),
                                                                std::span<const float>(data.data() + r * d, d)),
                          static_cast<int64_t>(r)};
            }
            std::partial_sort(all.begin(), all.begin() + k, all.end());
            std::set<int64_t> truth;
            for (size_t j = 0; j < k; ++j) truth.insert(all[j].second);
            for (size_t j = 0; j < k; ++j) hits += truth.count(got.ids[i * k + j]);
        }
        recall.push_back(static_cast<double>(hits) / static_cast<double>(nq * k));
    }
    EXPECT_LE(recall[0], recall[1] + 1e-9);
    EXPECT_LE(recall[1], recall[2] + 1e-9);
    EXPECT_GE(recall[2], 0.80) << recall[0] << " " << recall[1] << " " << recall[2];
}

}  // namespace

// ---- Diagnostics ---------------------------------------------------------------------

namespace diag {

struct EnvSwitch {
    const char* name;
    EnvSwitch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~EnvSwitch() { unsetenv(name); }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

}  // namespace diag

TEST(IvfPqBatchDiagnostics, OneTimingLinePerCallWhenTheVariableExistsEvenEmpty) {
    const auto f = tavren::testing::make_pq_fixture(0, 8, 4, 8, 6, 500, 91);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const std::vector<float> q = random_floats(3 * 8, 92);
    SearchResult quiet;
    {
        tavren::testing::StderrCapture capture;
        quiet = reader.search_batch_range(q, 3, 4, 0, 2, {}, {}, nullptr);
        EXPECT_EQ(capture.finish(), "");
    }
    diag::EnvSwitch on(tavren::ivf::pq::kTimingVariable, "");
    diag::EnvSwitch reuse(tavren::ivf::pq::kReuseVariable, "1");  // never for l2 residual codes
    tavren::testing::StderrCapture capture;
    const SearchResult got = reader.search_batch_range(q, 3, 4, 0, 2, {}, {}, nullptr);
    const std::vector<std::string> lines = diag::lines_of(capture.finish());
    ASSERT_EQ(lines.size(), 1u);
    // Every field in order: fixed values where the call fixes them, digits
    // elsewhere, times with three decimals.
    const std::vector<std::pair<std::string, std::string>> fields = {{"nq", "3"},
                                                                     {"nprobe", "2"},
                                                                     {"pq_bits", "8"},
                                                                     {"topk", "4"},
                                                                     {"unique_lists", ""},
                                                                     {"unique_list_rows", ""},
                                                                     {"query_list_pairs", "6"},
                                                                     {"pq_codes_evaluated", ""},
                                                                     {"sparse_query_list_pairs", "0"},
                                                                     {"dense_query_list_pairs", ""},
                                                                     {"actual_pq_codes_evaluated", ""},
                                                                     {"matched_rows", ""},
                                                                     {"read_calls", ""},
                                                                     {"requested_bytes", ""},
                                                                     {"queries_below_k", "0"},
                                                                     {"min_hits_per_query", "4"},
                                                                     {"filtered", "false"},
                                                                     {"total_ms", "ms"},
                                                                     {"load_ms", "ms"},
                                                                     {"preprocess_ms", "ms"},
                                                                     {"coarse_ms", "ms"},
                                                                     {"prepare_ms", "ms"},
                                                                     {"io_read_ms", "ms"},
                                                                     {"decode_ms", "ms"},
                                                                     {"filter_ms", "ms"},
                                                                     {"scan_ms", "ms"},
                                                                     {"finalize_ms", "ms"}};
    const std::string prefix = "[tavren-dadiza] ivfpq_batch_timing ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    std::vector<std::string> tokens;
    for (size_t at = prefix.size(); at <= lines[0].size();) {
        const size_t sp = lines[0].find(' ', at);
        tokens.push_back(lines[0].substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    ASSERT_EQ(tokens.size(), fields.size()) << lines[0];
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& [key, value] = fields[i];
        ASSERT_EQ(tokens[i].rfind(key + "=", 0), 0u) << tokens[i];
        const std::string v = tokens[i].substr(key.size() + 1);
        if (value == "ms") {
            const size_t dot = v.find('.');
            EXPECT_TRUE(dot != std::string::npos && dot > 0 && v.size() - dot == 4) << tokens[i];
        } else if (value.empty()) {
            EXPECT_TRUE(!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) << tokens[i];
        } else {
            EXPECT_EQ(v, value) << key;
        }
    }
    // The same results as without the line.
    EXPECT_EQ(got.ids, quiet.ids);
    EXPECT_EQ(got.distances, quiet.distances);
}

TEST(IvfPqBatchDiagnostics, ReuseLineForCodesNotOfResidualsOnly) {
    const auto f = tavren::testing::make_pq_fixture(1, 8, 4, 8, 6, 500, 93);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const size_t nq = 64;
    const std::vector<float> q = random_floats(nq * 8, 94);
    diag::EnvSwitch reuse(tavren::ivf::pq::kReuseVariable, "");
    for (const auto& [mode, budget, want] : std::vector<std::tuple<BatchTableReuse, uint64_t, std::string>>{
             {BatchTableReuse::Auto, tavren::ivf::pq::kDefaultReuseBudgetBytes,
              "mode=Auto enabled=true used=true metric=inner_product pq_bits=8 nq=64 nprobe=3 unique_lists="},
             {BatchTableReuse::Off, 1, "mode=Off enabled=false used=false metric=inner_product"},
             {BatchTableReuse::On, nq * 4 * 256 * 4 - 1, "mode=On enabled=false used=false"}}) {
        tavren::testing::StderrCapture capture;
        (void)reader.search_batch_range_with_reuse(q, nq, 5, 0, 3, {}, {}, nullptr, mode, budget);
        const std::vector<std::string> lines = diag::lines_of(capture.finish());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[tavren-dadiza] ivfpq_batch_table_reuse strategy=non_residual_query_table ", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("required_bytes=Some(262144) budget_bytes=" + std::to_string(budget)),
                  std::string::npos)
            << lines[0];
    }
    EXPECT_EQ(tavren::ivf::pq::reuse_line(2, false, false, 2, 4, 1, 2, 0, true, std::nullopt, 5, 0),
              "[tavren-dadiza] ivfpq_batch_table_reuse strategy=non_residual_query_table mode=Auto enabled=false "
              "used=false metric=cosine pq_bits=4 nq=1 nprobe=2 unique_lists=0 filtered=true required_bytes=None "
              "budget_bytes=5 tables_built=0");
}

TEST(IvfPqBatchDiagnostics, ReuseLineCountsTheQueryTablesActuallyBuilt) {
    // A query table is built by the first scan that offers a row: with a
    // one-row filter only the queries probing that row's list build one.
    const auto f = tavren::testing::make_pq_fixture(1, 8, 4, 8, 6, 500, 97);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const size_t nq = 64, k = 5;
    const std::vector<float> q = random_floats(nq * 8, 98);
    diag::EnvSwitch reuse(tavren::ivf::pq::kReuseVariable, "");
    const RoaringTreemap one = treemap_of({17});
    const RoaringTreemap absent = treemap_of({100000});
    const RowIdFilter only17(one);
    const RowIdFilter none(absent);
    struct Row {
        const RowIdFilter* filter;
        BatchTableReuse mode;
    };
    for (const Row& row : {Row{nullptr, BatchTableReuse::On}, Row{&only17, BatchTableReuse::On},
                           Row{&only17, BatchTableReuse::Auto}, Row{&none, BatchTableReuse::On}}) {
        tavren::testing::StderrCapture capture;
        const SearchResult r = reader.search_batch_range_with_reuse(q, nq, k, 0, 2, {}, {}, row.filter, row.mode,
                                                                    tavren::ivf::pq::kDefaultReuseBudgetBytes);
        const std::vector<std::string> lines = diag::lines_of(capture.finish());
        ASSERT_EQ(lines.size(), 1u);
        // Each query that reached a matching row holds it first.
        uint64_t reached = 0;
        for (size_t i = 0; i < nq; ++i) reached += r.ids[i * k] != -1 ? 1 : 0;
        if (row.filter == &none) {
            EXPECT_EQ(reached, 0u);
        }
        if (row.filter == &only17) {
            EXPECT_GT(reached, 0u);
            EXPECT_LT(reached, nq);
        }
        const std::string used = reached > 0 ? "true" : "false";
        EXPECT_NE(lines[0].find("enabled=true used=" + used + " "), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" tables_built=" + std::to_string(reached))) << lines[0];
    }
}

TEST(IvfPqBatchDiagnostics, AutoBelowSixtyFourQueriesKeepsNoQueryTables) {
    const auto f = tavren::testing::make_pq_fixture(2, 8, 4, 8, 6, 500, 95);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    const std::vector<float> q = random_floats(63 * 8, 96);
    diag::EnvSwitch reuse(tavren::ivf::pq::kReuseVariable, "");
    tavren::testing::StderrCapture capture;
    (void)reader.search_batch_range(q, 63, 5, 0, 3, {}, {}, nullptr);
    const std::vector<std::string> lines = diag::lines_of(capture.finish());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("mode=Auto enabled=false used=false metric=cosine"), std::string::npos) << lines[0];
}

TEST(IvfPqSearch, AListAtTheStreamThresholdIsBatchedOneByteMoreIsStreamed) {
    const auto f = tavren::testing::make_pq_fixture(0, 16, 8, 8, 1, 300, 101);
    const std::vector<float> q = random_floats(16, 102);
    SearchResult reference;
    for (int over : {0, 1}) {
        std::array<uint8_t, 64> header{};
        std::memcpy(header.data(), f.file.data(), 64);
        MemorySource::Observer observer;
        IVFPQIndexReader reader =
            IVFPQIndexReader::open_with_header(MemorySource::make(f.file, MemorySource::Options{}, &observer), header);
        const uint64_t len = reader.list_payload_len(0);
        tavren::ivf::lists::ReadBudgets budgets;
        budgets.stream_threshold = len - static_cast<uint64_t>(over);
        reader.set_read_budgets_for_testing(budgets);
        observer.reset();
        const SearchResult got = reader.search_with_filter(q, 10, 1, nullptr);
        const tavren::testing::SourceStats stats = observer.stats();
        if (over == 0) {
            EXPECT_EQ(stats.calls, 1u);
            EXPECT_EQ(stats.ranges, 1u);
            EXPECT_EQ(stats.bytes, len);
            reference = got;
        } else {
            // The ID block, then one stripe per code byte in one call.
            EXPECT_EQ(stats.calls, 2u);
            EXPECT_EQ(stats.ranges, 1u + 8u);
            EXPECT_EQ(got.ids, reference.ids);
            EXPECT_EQ(got.distances, reference.distances);
        }
    }
}

// One list of three rows scored A = 4, B = 4, C = -8 (inner product, the
// negated product with the query 1): with k = 2 the search keeps C and B, as
// the heap's rule says, single and batch alike.
TEST(IvfPqSearch, TiedRowsLeaveAsTheHeapRuleSays) {
    tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(1, 1, 8);
    std::vector<float> codebook(256, 0.0f);
    codebook[1] = -4.0f;
    codebook[2] = 8.0f;
    pq.set_centroids(std::move(codebook));
    const tavren::ivf::pq::IVFPQIndex index = tavren::ivf::pq::IVFPQIndex::from_parts(
        1, 1, 1, std::vector<float>{0.0f}, std::move(pq), std::nullopt, std::vector<std::vector<int64_t>>{{10, 20, 30}},
        std::vector<std::vector<uint8_t>>{{1, 1, 2}});
    tavren::testing::MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(index, sink);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());
    const std::vector<float> q{1.0f};
    const SearchResult one = reader.search_with_filter(q, 2, 1, nullptr);
    EXPECT_EQ(one.ids, (std::vector<int64_t>{30, 20}));
    EXPECT_EQ(one.distances, (std::vector<float>{-8.0f, 4.0f}));
    const SearchResult batch = reader.search_batch_range(q, 1, 2, 0, 1, {}, {}, nullptr);
    EXPECT_EQ(batch.ids, one.ids);
}

// Probed lists are read in ascending payload offset, not in probe order: with
// one range per host call the offsets come in file order.
TEST(IvfPqSearch, ListsAreVisitedInFileOrder) {
    const auto f = tavren::testing::make_pq_fixture(0, 16, 8, 8, 12, 1200, 81);
    std::array<uint8_t, 64> header{};
    std::memcpy(header.data(), f.file.data(), 64);
    MemorySource::Options one;
    one.max_ranges_per_call = 1;
    const std::vector<float> q = random_floats(5 * 16, 82, 2.0f, 3.0f);
    for (bool batch : {false, true}) {
        MemorySource::Observer observer;
        IVFPQIndexReader reader =
            IVFPQIndexReader::open_with_header(MemorySource::make(f.file, one, &observer), header);
        reader.ensure_loaded();
        const size_t metadata = observer.stats().log.size();
        if (batch) {
            reader.search_batch_range(q, 5, 4, 0, 12, {}, {}, nullptr);
        } else {
            reader.search_with_filter(std::span<const float>(q).first(16), 4, 12, nullptr);
        }
        const auto log = observer.stats().log;
        std::vector<uint64_t> offsets;
        for (size_t c = metadata; c < log.size(); ++c) {
            ASSERT_EQ(log[c].size(), 1u);
            offsets.push_back(log[c][0].offset);
        }
        EXPECT_GE(offsets.size(), 8u) << batch;
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << batch;
        EXPECT_EQ(std::set<uint64_t>(offsets.begin(), offsets.end()).size(), offsets.size()) << batch;
    }
}

// The phase times are measured: the plan and the queries' preparation, the
// group reads and ID decoding, the filter pass and the scans each take time,
// and the phases add up to no more than the whole call. The work counters
// follow the reads: every payload's rows once, matches once per payload.
TEST(IvfPqBatchDiagnostics, PhaseTimesAreMeasured) {
    const auto f = tavren::testing::make_pq_fixture(0, 32, 8, 8, 16, 40000, 111);
    IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
    ASSERT_TRUE(reader.prepare_for_search());
    const size_t nq = 128;
    const std::vector<float> q = random_floats(nq * 32, 112);
    std::vector<uint64_t> allowed;
    for (uint64_t id = 0; id < 40000; id += 3) allowed.push_back(id);
    const RoaringTreemap tm = treemap_of(allowed);
    const RowIdFilter filter(tm);
    diag::EnvSwitch on(tavren::ivf::pq::kTimingVariable, "");
    tavren::testing::StderrCapture capture;
    (void)reader.search_batch_range(q, nq, 10, 0, 16, {}, {}, &filter);
    const std::vector<std::string> lines = diag::lines_of(capture.finish());
    ASSERT_EQ(lines.size(), 1u);
    auto value = [&](const std::string& key) {
        const size_t at = lines[0].find(" " + key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        return std::stod(lines[0].substr(at + key.size() + 2));
    };
    for (const char* key : {"prepare_ms", "decode_ms", "filter_ms", "scan_ms", "coarse_ms"}) {
        EXPECT_GT(value(key), 0.0) << key << ": " << lines[0];
    }
    double phases = 0;
    for (const char* key : {"load_ms", "preprocess_ms", "coarse_ms", "prepare_ms", "io_read_ms", "decode_ms",
                            "filter_ms", "scan_ms", "finalize_ms"}) {
        phases += value(key);
    }
    EXPECT_LE(phases, value("total_ms") + 0.01) << lines[0];
    // Every list is probed: each row counted once, a third of them matching.
    EXPECT_EQ(value("unique_list_rows"), 40000.0);
    EXPECT_EQ(value("matched_rows"), static_cast<double>(allowed.size()));
    EXPECT_EQ(value("query_list_pairs"), static_cast<double>(nq * 16));
}

// Cells under Auto: from 64 queries, when some query probes a non-empty list
// (A > 0) and those probes number at least 2 A over the whole probe lists.
// 64 queries each probing the one list of a file: P = A, no cells.
TEST(IvfPqBatchDiagnostics, AutoCellsNeedTwiceAsManyProbesAsQueries) {
    diag::EnvSwitch reuse(tavren::ivf::pq::kReuseVariable, "");
    for (const auto& [nlist, want] :
         {std::pair{size_t{1}, "enabled=false used=false"}, std::pair{size_t{6}, "enabled=true used=true"}}) {
        const auto f = tavren::testing::make_pq_fixture(1, 8, 4, 8, nlist, 500, 99);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
        const std::vector<float> q = random_floats(64 * 8, 100);
        tavren::testing::StderrCapture capture;
        (void)reader.search_batch_range(q, 64, 5, 0, 3, {}, {}, nullptr);
        const std::vector<std::string> lines = diag::lines_of(capture.finish());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("mode=Auto ") + want), std::string::npos) << lines[0];
    }
}

// A lone query's lists scored together offer, once its heap is full, only
// their rows below its worst, without a heap per list, when those rows'
// distances all differ; a filter passing every row keeps the heap per list.
// Both give the same results, with distances that tie everywhere (integer
// codewords, centroids and queries) and with distances that never tie.
TEST(IvfPqSearch, LoneQueryOffersEqualTheListHeaps) {
    const size_t d = 40, m = 40, nlist = 6, n = 600;
    for (bool integers : {true, false}) {
        tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, 8);
        std::vector<float> codebook = random_floats(m * 256, 171);
        std::vector<float> centroids = random_floats(nlist * d, 172);
        if (integers) {
            for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = static_cast<float>((i * 7) % 3);
            for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i % 5);
        }
        pq.set_centroids(std::move(codebook));
        std::vector<std::vector<int64_t>> ids(nlist);
        std::vector<std::vector<uint8_t>> codes(nlist);
        const std::vector<uint8_t> bytes = random_bytes(n * m, 173);
        for (size_t r = 0; r < n; ++r) {
            ids[r % nlist].push_back(static_cast<int64_t>(r));
            for (size_t j = 0; j < m; ++j) codes[r % nlist].push_back(bytes[r * m + j]);
        }
        const tavren::ivf::pq::IVFPQIndex index = tavren::ivf::pq::IVFPQIndex::from_parts(
            d, nlist, 0, std::move(centroids), std::move(pq), std::nullopt, std::move(ids), std::move(codes));
        tavren::testing::MemorySink sink;
        tavren::ivf::pq::write_ivfpq_index(index, sink);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());
        ASSERT_TRUE(reader.prepare_for_search());
        std::vector<uint64_t> every(n);
        std::iota(every.begin(), every.end(), uint64_t{0});
        const RoaringTreemap all = treemap_of(every);
        const RowIdFilter all_rows(all);
        size_t ties = 0;
        for (uint32_t i = 0; i < 12; ++i) {
            std::vector<float> q = random_floats(d, 174 + i, -2.0f, 2.0f);
            if (integers) {
                for (size_t x = 0; x < d; ++x) q[x] = static_cast<float>((x * (i + 3)) % 4);
            }
            for (size_t k : {size_t{1}, size_t{5}, size_t{20}}) {
                for (size_t nprobe : {size_t{2}, nlist}) {
                    const SearchResult want = reader.search_with_filter(q, k, nprobe, &all_rows);
                    const SearchResult got = reader.search_with_filter(q, k, nprobe, nullptr);
                    ASSERT_EQ(got.ids, want.ids) << integers << " query " << i << " k " << k << " nprobe " << nprobe;
                    ASSERT_TRUE(bits_equal(got.distances, want.distances)) << integers << " query " << i;
                    for (size_t x = 1; x < got.distances.size(); ++x) {
                        ties += got.distances[x - 1] == got.distances[x] ? 1 : 0;
                    }
                }
            }
        }
        if (integers) {
            EXPECT_GT(ties, 0u);
        } else {
            EXPECT_EQ(ties, 0u);
        }
    }
}

// With distances that tie everywhere (codewords of a few integer values),
// which tied rows come back depends only on the heaps' rules and the walk,
// never on the pool's size: single and batch searches at 1 and 8 threads.
TEST(IvfPqSearch, TiedResultsDoNotDependOnThePoolSize) {
    // m 8 over 140,000 rows: a lone query's group holds enough work (rows x m
    // above 2^20) to be scanned on the pool.
    const size_t d = 8, m = 8, nlist = 8, n = 140000;
    tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, 8);
    std::vector<float> codebook(m * 256 * (d / m));
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = static_cast<float>((i * 7) % 3);
    pq.set_centroids(std::move(codebook));
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    const std::vector<uint8_t> bytes = random_bytes(n * m, 121);
    for (size_t r = 0; r < n; ++r) {
        ids[r % nlist].push_back(static_cast<int64_t>(r));
        for (size_t j = 0; j < m; ++j) codes[r % nlist].push_back(bytes[r * m + j]);
    }
    std::vector<float> centroids(nlist * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = static_cast<float>(i % 5);
    const tavren::ivf::pq::IVFPQIndex index = tavren::ivf::pq::IVFPQIndex::from_parts(
        d, nlist, 0, std::move(centroids), std::move(pq), std::nullopt, std::move(ids), std::move(codes));
    tavren::testing::MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(index, sink);
    const size_t nq = 70, k = 25;
    std::vector<float> q(nq * d);
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>((i * 13) % 4);
    // `busy`: another caller is spreading a query of its own over the pool,
    // so the lone queries scan their lists on the calling thread.
    auto run = [&](size_t threads, bool busy = false) {
        tavren::testing::PoolGuard pool(threads);
        std::optional<tavren::base::pool::LoneSpread> other;
        if (busy) other.emplace();
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());
        std::vector<SearchResult> out;
        for (size_t i = 0; i < 5; ++i) {
            out.push_back(reader.search_with_filter(std::span<const float>(q).subspan(i * d, d), k, 8, nullptr));
        }
        for (BatchTableReuse mode : {BatchTableReuse::Off, BatchTableReuse::On, BatchTableReuse::Auto}) {
            out.push_back(reader.search_batch_range_with_reuse(q, nq, k, 0, 8, {}, {}, nullptr, mode,
                                                               tavren::ivf::pq::kDefaultReuseBudgetBytes));
        }
        return out;
    };
    const std::vector<SearchResult> one = run(1);
    const std::vector<SearchResult> eight = run(8);
    const std::vector<SearchResult> eight_busy = run(8, true);
    ASSERT_EQ(one.size(), eight.size());
    ASSERT_EQ(one.size(), eight_busy.size());
    size_t ties = 0;
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].ids, eight[i].ids) << i;
        EXPECT_EQ(one[i].distances, eight[i].distances) << i;
        EXPECT_EQ(one[i].ids, eight_busy[i].ids) << i;
        EXPECT_EQ(one[i].distances, eight_busy[i].distances) << i;
        for (size_t j = 1; j < one[i].distances.size(); ++j) ties += one[i].distances[j] == one[i].distances[j - 1];
    }
    EXPECT_GT(ties, 100u);  // the test is about ties
}

// ---- NaN distances ---------------------------------------------------------------------

namespace {

// Runs a search that must fail on a NaN distance taken by a result heap.
template <class Search>
void expect_nan_failure(Search&& search, const std::string& what) {
    try {
        (void)search();
        ADD_FAILURE() << what << ": the search returned";
    } catch (const tavren::AssertionFailure& e) {
        EXPECT_EQ(e.message(), "IVF-PQ result heap holds a NaN distance") << what;
    }
}

}  // namespace

// Finite rows and a finite query whose values are near the f32 limit: each
// sub-quantizer's inner products overflow to +inf or -inf, and a row's sum of
// both is NaN. With k above the rows every NaN row is taken while the heaps
// fill, so single and batch searches fail, in every reuse mode, batched or
// streamed, under inner product (one table per query, 4- and 8-bit, whole
// tables and tiles) and under l2 with the precomputed terms (a batch without
// table reuse scores squared distances of the residual instead: +inf, never
// NaN). The same reader then searches an ordinary query as a fresh reader
// does.
TEST(IvfPqSearch, NaNDistancesFromFiniteValuesFailEverySearchPath) {
    struct Shape {
        uint32_t metric;
        size_t nbits, m;
        bool optimized;
    };
    for (const Shape& sh : {Shape{1, 8, 8, false}, Shape{1, 4, 8, false}, Shape{1, 8, 40, false}, Shape{0, 8, 8, true},
                            Shape{0, 8, 40, true}}) {
        const size_t d = 2 * sh.m, nlist = 5, n = 300, nq = 3;
        const auto f = tavren::testing::make_pq_fixture(sh.metric, d, sh.m, sh.nbits, nlist, n, 61 + sh.m);
        const std::string what =
            "metric " + std::to_string(sh.metric) + " bits " + std::to_string(sh.nbits) + " m " + std::to_string(sh.m);
        std::vector<float> huge(nq * d, 3e38f);
        for (size_t i = 0; i < huge.size(); i += 3) huge[i] = -3e38f;
        const std::vector<float> plain = random_floats(nq * d, 62);
        for (bool streamed : {false, true}) {
            IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
            if (sh.optimized) {
                ASSERT_TRUE(reader.prepare_for_search()) << what;
            }
            if (streamed) {
                tavren::ivf::lists::ReadBudgets budgets;
                budgets.stream_threshold = 1;
                reader.set_read_budgets_for_testing(budgets);
            }
            const std::string how = what + (streamed ? " streamed" : " batched");
            expect_nan_failure([&] { return reader.search_with_filter(std::span(huge).first(d), n, nlist, nullptr); },
                               how + " single");
            for (BatchTableReuse mode : {BatchTableReuse::Off, BatchTableReuse::On, BatchTableReuse::Auto}) {
                const auto batch = [&] {
                    return reader.search_batch_range_with_reuse(huge, nq, n, 0, nlist, {}, {}, nullptr, mode,
                                                                tavren::ivf::pq::kDefaultReuseBudgetBytes);
                };
                const std::string which = how + " batch mode " + std::to_string(static_cast<uint32_t>(mode));
                if (sh.metric == 0 && mode == BatchTableReuse::Off) {
                    // A table per pair of the residual: squared distances,
                    // +inf at worst, never NaN.
                    const SearchResult got = batch();
                    for (float v : got.distances) EXPECT_FALSE(std::isnan(v)) << which;
                    continue;
                }
                expect_nan_failure(batch, which);
            }
            // Nothing of the failed calls stays behind.
            IVFPQIndexReader fresh = tavren::testing::open_pq_reader(f.file);
            if (sh.optimized) {
                ASSERT_TRUE(fresh.prepare_for_search()) << what;
            }
            for (size_t k : {size_t{5}, n}) {
                const SearchResult want = fresh.search_with_filter(std::span(plain).first(d), k, 3, nullptr);
                const SearchResult got = reader.search_with_filter(std::span(plain).first(d), k, 3, nullptr);
                EXPECT_EQ(got.ids, want.ids) << how << " k " << k;
                EXPECT_TRUE(bits_equal(got.distances, want.distances)) << how << " k " << k;
                const SearchResult want_batch = fresh.search_batch_range(plain, nq, k, 0, 3, {}, {}, nullptr);
                const SearchResult got_batch = reader.search_batch_range(plain, nq, k, 0, 3, {}, {}, nullptr);
                EXPECT_EQ(got_batch.ids, want_batch.ids) << how << " k " << k;
                EXPECT_TRUE(bits_equal(got_batch.distances, want_batch.distances)) << how << " k " << k;
            }
        }
    }
}

// A lone query whose heap is full after its first list, then a list whose
// first row scores NaN: that list's own heap takes the NaN while it fills,
// so the search fails, also where the list hands its rows straight to the
// query's heap (lists scored together under the precomputed terms, no
// filter); a NaN beyond a list's first k rows is refused as a full heap
// refuses it. A batch's query keeps one heap for the read group, filled by
// the first list before the NaN comes: it refuses it.
TEST(IvfPqSearch, ANaNAmongAListsFirstRowsFailsALoneQueryWhoseHeapIsFull) {
    // 33 two-value sub-quantizers: a table above the first-level cache, so
    // the query's lists are scored together. Codeword 0 is zero, 1 is
    // (1, 1), 2 is (-1, -1): against a query of 3e38 everywhere, inner
    // products 0, +inf and -inf.
    const size_t m = 33, d = 2 * m, nlist = 2, rows = 6;
    std::vector<float> codebook(d * 256, 0.0f);
    for (size_t j = 0; j < m; ++j) {
        for (size_t t = 0; t < 2; ++t) {
            codebook[(j * 256 + 1) * 2 + t] = 1.0f;
            codebook[(j * 256 + 2) * 2 + t] = -1.0f;
        }
    }
    for (size_t nan_row : {size_t{0}, size_t{3}}) {
        tavren::quant::pq::ProductQuantizer pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, 8);
        pq.set_centroids(codebook);
        std::vector<std::vector<int64_t>> ids(nlist);
        std::vector<std::vector<uint8_t>> codes(nlist);
        for (size_t l = 0; l < nlist; ++l) {
            for (size_t r = 0; r < rows; ++r) ids[l].push_back(static_cast<int64_t>(l * rows + r));
            codes[l].assign(rows * m, 0);
        }
        // List 1's row nan_row: +inf and -inf terms, NaN in every table.
        for (size_t j = 0; j < m; ++j) codes[1][nan_row * m + j] = static_cast<uint8_t>(1 + j % 2);
        const tavren::ivf::pq::IVFPQIndex index =
            tavren::ivf::pq::IVFPQIndex::from_parts(d, nlist, 0, std::vector<float>(nlist * d, 0.0f), std::move(pq),
                                                    std::nullopt, std::move(ids), std::move(codes));
        tavren::testing::MemorySink sink;
        tavren::ivf::pq::write_ivfpq_index(index, sink);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(sink.bytes());
        ASSERT_TRUE(reader.prepare_for_search());
        const std::vector<float> q(d, 3e38f);
        for (size_t k : {size_t{1}, size_t{3}}) {
            const std::string what = "NaN row " + std::to_string(nan_row) + " k " + std::to_string(k);
            // Every other row scores +inf: the first k rows of list 0 are kept.
            const auto expect_list0 = [&](const SearchResult& got, const std::string& how) {
                ASSERT_EQ(got.ids.size(), k) << how;
                for (size_t i = 0; i < k; ++i) {
                    EXPECT_EQ(got.ids[i], static_cast<int64_t>(i)) << how;
                    EXPECT_EQ(got.distances[i], std::numeric_limits<float>::infinity()) << how;
                }
            };
            if (nan_row < k) {
                expect_nan_failure([&] { return reader.search_with_filter(q, k, nlist, nullptr); }, what);
            } else {
                expect_list0(reader.search_with_filter(q, k, nlist, nullptr), what);
            }
            expect_list0(reader.search_batch_range(q, 1, k, 0, nlist, {}, {}, nullptr), what + " batch");
        }
    }
}

// ---- Cosine: rows that decode to the zero vector, queries of norm 0 ----------------------

namespace {

constexpr size_t kZeroCodeword = 5;

// A cosine file whose codebook holds a codeword of zeros (kZeroCodeword) in
// every sub-quantizer, taken in every sub-quantizer by the rows whose ID is a
// multiple of `every`, so that they decode to the zero vector as zero rows
// do. The other codewords are scaled so that the rows decode to about unit
// length: their distances lie around 2 (1 - cos), and a zero row read as
// |q|^2 = 1 comes ahead of every row below cos 0.5.
tavren::testing::PqFixture zero_row_fixture(size_t d, size_t m, size_t nbits, size_t nlist, size_t n, int64_t every,
                                            uint32_t seed) {
    std::mt19937 rng(seed);
    const float scale = std::sqrt(3.0f / static_cast<float>(d));
    std::uniform_real_distribution<float> u(-scale, scale);
    auto pq = tavren::quant::pq::ProductQuantizer::with_nbits(d, m, nbits);
    const size_t ksub = pq.ksub(), dsub = d / m;
    std::vector<float> codebook(d * ksub);
    for (float& x : codebook) x = u(rng);
    for (size_t j = 0; j < m; ++j)
        std::fill_n(codebook.begin() + static_cast<std::ptrdiff_t>((j * ksub + kZeroCodeword) * dsub), dsub, 0.0f);
    pq.set_centroids(std::move(codebook));
    std::vector<float> centroids(nlist * d);
    for (float& x : centroids) x = u(rng);
    std::vector<std::vector<int64_t>> ids(nlist);
    std::vector<std::vector<uint8_t>> codes(nlist);
    const size_t code_size = pq.code_size();
    const uint8_t zero_byte = nbits == 8 ? kZeroCodeword : kZeroCodeword | (kZeroCodeword << 4);
    for (size_t i = 0; i < n; ++i) {
        const int64_t id = static_cast<int64_t>((i * 7919) % n);
        const size_t l = rng() % nlist;
        ids[l].push_back(id);
        for (size_t b = 0; b < code_size; ++b) {
            uint8_t c = id % every == 0 ? zero_byte : static_cast<uint8_t>(rng());
            // Sub-quantizer 0 off the zero codeword: only the chosen rows decode to zero.
            if (b == 0 && id % every != 0 && (c & (nbits == 8 ? 0xFF : 0x0F)) == kZeroCodeword) c ^= 1;
            codes[l].push_back(c);
        }
    }
    tavren::testing::PqFixture f{
        tavren::ivf::pq::IVFPQIndex::from_parts(d, nlist, tavren::kMetricCosine, std::move(centroids), std::move(pq),
                                                std::nullopt, std::move(ids), std::move(codes)),
        {}};
    tavren::testing::MemorySink sink;
    tavren::ivf::pq::write_ivfpq_index(f.index, sink);
    f.file = sink.bytes();
    return f;
}

// The ranking of zero_row_fixture's rows for a query (as the caller gives
// it) as the scans score them (brute_force_pq), except that a row that decodes to zero reads 2, and so
// does every row for a query of norm 0; and each row's distance by ID.
struct ZeroRowRanking {
    SearchResult top;
    std::map<int64_t, float> of;
};
ZeroRowRanking zero_row_ranking(const tavren::ivf::pq::IVFPQIndex& index, int64_t every, std::span<const float> query,
                                size_t k, const RowIdFilter* filter) {
    size_t rows = 0;
    for (const auto& ids : index.list_ids()) rows += ids.size();
    const SearchResult all = tavren::testing::brute_force_pq(index, query, rows, filter);
    const bool zero_query = !(tavren::kernels::distance::fvec_norm_l2sqr(query) > 0.0f);
    ZeroRowRanking out;
    std::vector<std::pair<float, int64_t>> v;
    for (size_t i = 0; i < rows; ++i) {
        if (all.ids[i] < 0) continue;
        const float dist = zero_query || all.ids[i] % every == 0 ? 2.0f : all.distances[i];
        out.of[all.ids[i]] = dist;
        v.emplace_back(dist, all.ids[i]);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.top.ids.assign(k, -1);
    out.top.distances.assign(k, tavren::kF32Max);
    for (size_t i = 0; i < k && i < v.size(); ++i) {
        out.top.distances[i] = v[i].first;
        out.top.ids[i] = v[i].second;
    }
    return out;
}

// The distances of `got` are the ranking's, and each row found has its own.
void expect_ranking(const SearchResult& got, const ZeroRowRanking& want, const std::string& what) {
    ASSERT_TRUE(bits_equal(got.distances, want.top.distances)) << what;
    for (size_t i = 0; i < got.ids.size(); ++i) {
        if (got.ids[i] < 0) continue;
        const auto it = want.of.find(got.ids[i]);
        ASSERT_NE(it, want.of.end()) << what << " row " << got.ids[i];
        ASSERT_EQ(std::bit_cast<uint32_t>(got.distances[i]), std::bit_cast<uint32_t>(it->second))
            << what << " row " << got.ids[i];
    }
}

}  // namespace

// Under cosine a row that decodes to the zero vector, and every row for a
// query of norm 0, read 2, a unit row at cos 0 on IVF-PQ's scale 2 (1 - cos),
// not |q|^2 = 1 (ahead of every row below cos 0.5) nor |x|^2: through the
// lone query's paths (a table per list, lists scored together a tile of
// sub-quantizers at a time, handing rows to a full heap), the batch's (query
// tables, their tiles in blocks, a table per pair), filters (scanned, and
// gathered), streamed lists, and 4-bit codes, each against the ranking of
// every row.
TEST(IvfPqSearch, CosineZeroRowsAndZeroQueriesReadAsARowAtCosZeroOnEveryPath) {
    // Zero rows every 7th row, or a few (a list with one: a lone query's
    // lists scored together hand a single one straight to its full heap).
    for (const auto& [d, m, nbits, nlist, n, every] :
         std::vector<std::tuple<size_t, size_t, size_t, size_t, size_t, int64_t>>{
             {16, 8, 8, 6, 700, 7}, {96, 48, 8, 5, 2400, 7}, {96, 48, 8, 5, 2400, 599}, {16, 8, 4, 9, 700, 7}}) {
        const auto f = zero_row_fixture(d, m, nbits, nlist, n, every, 201 + static_cast<uint32_t>(m + nbits));
        const size_t nq = 70;
        std::vector<float> q = random_floats(nq * d, 202);
        for (size_t i : {size_t{0}, size_t{35}}) std::fill_n(q.begin() + static_cast<std::ptrdiff_t>(i * d), d, 0.0f);
        std::vector<uint64_t> halves, tenths;
        for (uint64_t id = 0; id < n; ++id) {
            if (id % 2 == 0) halves.push_back(id);
            if (id % 10 == 0) tenths.push_back(id);
        }
        const RoaringTreemap half_map = treemap_of(halves), tenth_map = treemap_of(tenths);
        const RowIdFilter half(half_map), tenth(tenth_map);
        for (bool streamed : {false, true}) {
            IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
            if (streamed) {
                tavren::ivf::lists::ReadBudgets budgets;
                budgets.stream_threshold = 1;
                reader.set_read_budgets_for_testing(budgets);
            }
            for (const RowIdFilter* filter : {static_cast<const RowIdFilter*>(nullptr), &half, &tenth}) {
                for (size_t k : {n, size_t{11}}) {
                    std::vector<ZeroRowRanking> want;
                    for (size_t i = 0; i < nq; ++i) {
                        want.push_back(zero_row_ranking(f.index, every, std::span(q).subspan(i * d, d), k, filter));
                    }
                    const std::string what = "d " + std::to_string(d) + " m " + std::to_string(m) + " every " +
                                             std::to_string(every) + " bits " + std::to_string(nbits) + " streamed " +
                                             std::to_string(streamed) + " filter " +
                                             std::to_string(filter == nullptr ? 0
                                                            : filter == &half ? 2
                                                                              : 10) +
                                             " k " + std::to_string(k);
                    for (size_t i = 0; i < nq; i += 5) {
                        const SearchResult one =
                            reader.search_with_filter(std::span(q).subspan(i * d, d), k, nlist, filter);
                        expect_ranking(one, want[i], what + " single " + std::to_string(i));
                    }
                    for (BatchTableReuse mode : {BatchTableReuse::Auto, BatchTableReuse::On, BatchTableReuse::Off}) {
                        const SearchResult batch = reader.search_batch_range_with_reuse(
                            q, nq, k, 0, nlist, {}, {}, filter, mode, tavren::ivf::pq::kDefaultReuseBudgetBytes);
                        for (size_t i = 0; i < nq; ++i) {
                            expect_ranking(slice(batch, i, k), want[i],
                                           what + " mode " + std::to_string(static_cast<int>(mode)) + " query " +
                                               std::to_string(i));
                        }
                    }
                }
            }
        }
    }
}

// Lists of more than 200 4-bit rows score the rest from the quantised table:
// a row that decodes to zero still reads exactly 2, and a query of norm 0
// reads 2 for every row. A lone query's group large enough for the pool
// (one task and heap per list): the same ranking as every row's.
TEST(IvfPqSearch, CosineZeroRowsReadTwoInTheFastScanAndOnThePool) {
    {
        const size_t d = 16, n = 900, nlist = 2;
        const auto f = zero_row_fixture(d, 8, 4, nlist, n, 7, 211);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
        std::vector<float> q = random_floats(3 * d, 212);
        std::fill_n(q.begin() + 2 * d, d, 0.0f);
        const SearchResult batch = reader.search_batch_range(q, 3, n, 0, nlist, {}, {}, nullptr);
        for (size_t i = 0; i < 3; ++i) {
            const SearchResult one = reader.search_with_filter(std::span(q).subspan(i * d, d), n, nlist, nullptr);
            for (const SearchResult& r : {one, slice(batch, i, n)}) {
                size_t zero_rows = 0;
                for (size_t x = 0; x < n; ++x) {
                    ASSERT_GE(r.ids[x], 0);
                    if (i == 2 || r.ids[x] % 7 == 0) {
                        ASSERT_EQ(r.distances[x], 2.0f) << "query " << i << " row " << r.ids[x];
                    }
                    zero_rows += r.ids[x] % 7 == 0 ? 1 : 0;
                }
                EXPECT_EQ(zero_rows, (n + 6) / 7);
            }
        }
    }
    {
        // 24000 rows x 48 sub-quantizers: above the lone query's pool work.
        const size_t d = 96, m = 48, nlist = 4, n = 24000, k = 40;
        const auto f = zero_row_fixture(d, m, 8, nlist, n, 7, 221);
        IVFPQIndexReader reader = tavren::testing::open_pq_reader(f.file);
        std::vector<float> q = random_floats(3 * d, 222);
        std::fill_n(q.begin() + 2 * d, d, 0.0f);
        for (size_t threads : {size_t{1}, size_t{4}}) {
            tavren::testing::PoolGuard pool(threads);
            for (size_t i = 0; i < 3; ++i) {
                const std::span<const float> query = std::span(q).subspan(i * d, d);
                const SearchResult one = reader.search_with_filter(query, k, nlist, nullptr);
                expect_ranking(one, zero_row_ranking(f.index, 7, query, k, nullptr),
                               "threads " + std::to_string(threads) + " query " + std::to_string(i));
            }
        }
    }
}
