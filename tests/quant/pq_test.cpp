// Product quantizer: chunk plans, codebook installation, training, encoders,
// decoding and distance tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "kernels/blas.hpp"
#include "kernels/distance.hpp"
#include "kernels/pq_kernels.hpp"
#include "quant/pq.hpp"

namespace {

using tavren::AssertionFailure;
using tavren::quant::pq::EncoderPath;
using tavren::quant::pq::ProductQuantizer;
using tavren::testing::assertion_text;
using tavren::testing::PoolGuard;
using tavren::testing::RestoreDetection;
namespace distance = tavren::kernels::distance;
namespace pool = tavren::base::pool;

// Seeded normal samples with mean 0 and standard deviation scale; the same seed always yields the
// same vector, which keeps every codebook and dataset in these tests reproducible from run to run.
std::vector<float> gaussian(size_t count, uint32_t seed, float scale = 1.0f) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> out(count);
    for (float& v : out) v = nd(g);
    return out;
}

// Compares raw bytes rather than values, so +0 and -0 differ and NaNs with equal bit patterns
// match; tests use it where results must be bit-identical, not merely equal. Empty spans of equal
// size match without calling memcmp.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// A quantizer with a random codebook (no training needed).
ProductQuantizer random_codebook(ProductQuantizer pq, uint32_t seed) {
    // set_centroids requires exactly d * ksub values, so the random codebook is sized from the
    // plan; the quantizer is taken by value and returned with its codebook installed.
    pq.set_centroids(gaussian(pq.d() * pq.ksub(), seed));
    return pq;
}

std::vector<uint8_t> encode_with(const ProductQuantizer& pq, EncoderPath path, std::span<const float> data, size_t n) {
    // The 0xEE fill makes any code byte an encoder leaves unwritten show up as a mismatch against
    // another encoder's output.
    std::vector<uint8_t> codes(n * pq.code_size(), 0xEE);
    switch (path) {
        case EncoderPath::Canonical: pq.encode_batch(data, n, codes); break;
        case EncoderPath::Transposed: pq.encode_batch_8bit_transposed(data, n, codes); break;
        case EncoderPath::Sgemm: pq.encode_batch_8bit_sgemm(data, n, codes); break;
    }
    return codes;
}

constexpr EncoderPath kAllPaths[] = {EncoderPath::Canonical, EncoderPath::Transposed, EncoderPath::Sgemm};

// The encoders applicable to a quantizer (the blocked ones need 8-bit codes
// and chunks at least 4 wide).
std::vector<EncoderPath> paths_for(const ProductQuantizer& pq) {
    // The blocked encoders apply only when every chunk is at least 4 wide; balanced 11/3, for
    // example, has widths 4, 4, 3, so its third chunk limits it to the canonical encoder.
    bool wide = true;
    for (size_t j = 0; j < pq.m(); ++j) wide = wide && pq.chunk_offsets()[j + 1] - pq.chunk_offsets()[j] >= 4;
    if (pq.nbits() == 8 && wide) return {std::begin(kAllPaths), std::end(kAllPaths)};
    return {EncoderPath::Canonical};
}

// ---- plans --------------------------------------------------------------------

TEST(PqPlan, OffsetsWidthsAndCodeSizes) {
    struct Case {
        const char* name;
        ProductQuantizer pq;
        std::vector<size_t> offsets;
        size_t max_width, ksub, code_size;
    };
    // As these cases show, balanced splits spread the remainder over the first chunks (10 over 4
    // gives 3, 3, 2, 2). ksub is 2^nbits. code_size is m bytes at 8 bits or ceil(m / 2) at 4 bits,
    // so m = 5 and m = 6 both take 3 bytes.
    const Case cases[] = {
        {"balanced 10/4 8-bit", ProductQuantizer::with_nbits_balanced(10, 4, 8), {0, 3, 6, 8, 10}, 3, 256, 4},
        {"balanced 5/5 4-bit", ProductQuantizer::with_nbits_balanced(5, 5, 4), {0, 1, 2, 3, 4, 5}, 1, 16, 3},
        {"balanced 6/6 4-bit", ProductQuantizer::with_nbits_balanced(6, 6, 4), {0, 1, 2, 3, 4, 5, 6}, 1, 16, 3},
        {"balanced 7/1 8-bit", ProductQuantizer::with_nbits_balanced(7, 1, 8), {0, 7}, 7, 256, 1},
        {"uniform 12/4 8-bit", ProductQuantizer::with_nbits(12, 4, 8), {0, 3, 6, 9, 12}, 3, 256, 4},
        {"uniform 12/3 4-bit", ProductQuantizer::with_nbits(12, 3, 4), {0, 4, 8, 12}, 4, 16, 2},
        {"uniform 8/1 4-bit", ProductQuantizer::with_nbits(8, 1, 4), {0, 8}, 8, 16, 1},
        {"stored 0,3,8 8-bit",
         std::get<ProductQuantizer>(ProductQuantizer::try_with_chunk_offsets(8, 8, {0, 3, 8})),
         {0, 3, 8},
         5,
         256,
         2},
    };
    // Before any codebook is installed the centroid and norm arrays are empty, the empty codebook
    // counts as finite, and the layout is not yet valid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::vector<size_t>(c.pq.chunk_offsets().begin(), c.pq.chunk_offsets().end()), c.offsets);
        EXPECT_EQ(c.pq.m(), c.offsets.size() - 1);
        EXPECT_EQ(c.pq.d(), c.offsets.back());
        EXPECT_EQ(c.pq.max_chunk_width(), c.max_width);
        EXPECT_EQ(c.pq.ksub(), c.ksub);
        EXPECT_EQ(c.pq.code_size(), c.code_size);
        EXPECT_TRUE(c.pq.centroids().empty());
        EXPECT_TRUE(c.pq.centroid_norms().empty());
        EXPECT_TRUE(c.pq.centroids_finite());
        EXPECT_FALSE(c.pq.has_valid_layout());
    }
}

TEST(PqPlan, ConstructionAssertions) {
    struct Case {
        std::function<void()> make;
        std::string text;
    };
    // Each case is a factory call with an invalid argument and the exact assertion text it must
    // raise. m = 0 is reported through the divisibility check of with_nbits, but through the range
    // check of the balanced constructor.
    const Case cases[] = {
        {[] { ProductQuantizer::with_nbits(12, 5, 8); }, "dimension 12 must be divisible by m=5"},
        {[] { ProductQuantizer::with_nbits(12, 0, 8); }, "dimension 12 must be divisible by m=0"},
        {[] { ProductQuantizer::with_nbits(12, 4, 6); }, "nbits must be 4 or 8, got 6"},
        {[] { ProductQuantizer::with_nbits_balanced(0, 1, 8); }, "dimension must be greater than zero"},
        {[] { ProductQuantizer::with_nbits_balanced(4, 0, 8); }, "m must be in 1..=dimension"},
        {[] { ProductQuantizer::with_nbits_balanced(4, 5, 8); }, "m must be in 1..=dimension"},
        {[] { ProductQuantizer::with_validated_chunk_offsets(4, 8, {0}); }, "validated non-empty PQ chunk plan"},
        {[] {
             ProductQuantizer::with_validated_chunk_offsets(4, 5, {0, 4});
         },
         "nbits must be 4 or 8, got 5"},
    };
    // assertion_text runs the callable and returns the message of the assertion it raises, so the
    // texts are compared in full.
    for (const Case& c : cases) EXPECT_EQ(assertion_text(c.make), c.text);
}

TEST(PqPlan, StoredPlanTexts) {
    struct Case {
        size_t d, nbits;
        std::vector<size_t> offsets;
        const char* text;
    };
    // The fallible constructor reports plan errors as text. Repeated or decreasing offsets are not
    // strictly increasing. A plan that does not start at 0 or end at d has bad bounds. A bad
    // nbits, fewer than two offsets, or d = 0 is a bad shape.
    const Case cases[] = {
        {8, 8, {0, 4, 4, 8}, "PQ chunk offsets must be strictly increasing"},
        {8, 8, {0, 5, 4, 8}, "PQ chunk offsets must be strictly increasing"},
        {8, 8, {1, 8}, "invalid PQ chunk bounds"},
        {8, 8, {0, 7}, "invalid PQ chunk bounds"},
        {8, 6, {0, 8}, "invalid PQ shape"},
        {8, 8, {0}, "invalid PQ shape"},
        {8, 8, {}, "invalid PQ shape"},
        {0, 8, {0, 0}, "invalid PQ shape"},
    };
    for (const Case& c : cases) {
        auto r = ProductQuantizer::try_with_chunk_offsets(c.d, c.nbits, c.offsets);
        // ASSERT stops the case before std::get would throw on a result holding a quantizer.
        ASSERT_TRUE(std::holds_alternative<std::string_view>(r)) << c.text;
        EXPECT_EQ(std::get<std::string_view>(r), c.text);
    }
}

// ---- codebook -----------------------------------------------------------------

TEST(PqCodebook, InstallationNormsFiniteFlagAndLayout) {
    // Balanced 10/4 at 4 bits has chunk widths 3, 3, 2, 2 and 16 codewords, so the codebook needs
    // 10 * 16 = 160 values.
    ProductQuantizer pq = ProductQuantizer::with_nbits_balanced(10, 4, 4);
    EXPECT_FALSE(pq.has_valid_layout());
    // One value short fails the length check with both sizes in the message, and the codebook
    // stays empty afterwards.
    EXPECT_EQ(assertion_text([&] { pq.set_centroids(std::vector<float>(10 * 16 - 1)); }),
              "assertion `left == right` failed: PQ centroids must hold d * ksub values\n  left: 159\n right: 160");
    EXPECT_TRUE(pq.centroids().empty());

    std::vector<float> book = gaussian(10 * 16, 3);
    pq.set_centroids(book);
    EXPECT_TRUE(pq.has_valid_layout());
    EXPECT_TRUE(pq.centroids_finite());
    ASSERT_EQ(pq.centroid_norms().size(), 4u * 16u);
    // Chunk j's codewords sit contiguously from lo * ksub, with codeword c at c * w within that
    // block; chunk 1 (lo 3, w 3) codeword 2, for example, occupies values 54 to 56. Each stored
    // norm is compared exactly against a left-to-right float sum.
    for (size_t j = 0; j < 4; ++j) {
        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
        for (size_t c = 0; c < 16; ++c) {
            float s = 0.0f;
            for (size_t t = 0; t < w; ++t) s += book[lo * 16 + c * w + t] * book[lo * 16 + c * w + t];
            EXPECT_EQ(pq.centroid_norms()[j * 16 + c], s);
        }
    }
    // Recomputing the norms on demand gives the stored bits.
    EXPECT_TRUE(same_bits(pq.compute_centroid_norms(), pq.centroid_norms()));

    // Value 37 lies in chunk 0 (codeword 12, value 1). A NaN or an infinity there clears the
    // finite flag without invalidating the layout. Installing a finite codebook again sets the
    // flag back, so the flag follows each installation.
    book[37] = std::numeric_limits<float>::quiet_NaN();
    pq.set_centroids(book);
    EXPECT_FALSE(pq.centroids_finite());
    EXPECT_TRUE(pq.has_valid_layout());
    book[37] = std::numeric_limits<float>::infinity();
    pq.set_centroids(book);
    EXPECT_FALSE(pq.centroids_finite());
    book[37] = 1.0f;
    pq.set_centroids(book);
    EXPECT_TRUE(pq.centroids_finite());
}

TEST(PqCodebook, TransposedLayout) {
    const ProductQuantizer pq = random_codebook(ProductQuantizer::with_nbits_balanced(10, 4, 8), 4);
    const auto& t = pq.transposed_codebook();
    // The transposed form gives every chunk a block of max_chunk_width * ksub values, here 3 *
    // 256, whatever the chunk's own width.
    ASSERT_EQ(t.stride, 3u * 256u);
    ASSERT_EQ(t.values.size(), 4u * 3u * 256u);
    // Within a chunk's block, value s of codeword c sits at s * 256 + c (dimension-major). Slots
    // beyond a chunk's width, such as slot 2 of the 2-wide chunks, hold zeros.
    for (size_t j = 0; j < 4; ++j) {
        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
        for (size_t s = 0; s < 3; ++s) {
            for (size_t c = 0; c < 256; ++c) {
                const float want = s < w ? pq.centroids()[lo * 256 + c * w + s] : 0.0f;
                ASSERT_EQ(t.values[j * t.stride + s * 256 + c], want) << j << " " << s << " " << c;
            }
        }
    }
    // Copies start without the cached copy and build their own.
    const ProductQuantizer copy = pq;
    // A copy returns its transposed codebook at a different address, with identical bits.
    EXPECT_NE(&copy.transposed_codebook(), &t);
    EXPECT_TRUE(same_bits(copy.transposed_codebook().values, t.values));
}

// ---- encoding and decoding ----------------------------------------------------------

// m = 5 one-dimensional chunks, 4-bit: codeword c of chunk j is 100 j + c.
TEST(PqEncode, NibbleOrderAndDecodeOfOddM) {
    // Five 1-wide chunks with 4-bit codes take three code bytes, the last holding only chunk 4.
    ProductQuantizer pq = ProductQuantizer::with_nbits(5, 5, 4);
    std::vector<float> book(5 * 16);
    for (size_t j = 0; j < 5; ++j)
        for (size_t c = 0; c < 16; ++c) book[j * 16 + c] = static_cast<float>(100 * j + c);
    pq.set_centroids(book);
    // Each row value sits 0.2 above its chosen codeword and 0.8 below the next, so the nearest
    // codeword is unambiguous.
    const size_t want[5] = {3, 12, 0, 15, 9};
    std::vector<float> row(5);
    for (size_t j = 0; j < 5; ++j) row[j] = static_cast<float>(100 * j + want[j]) + 0.2f;
    for (bool scalar : {false, true}) {
        RestoreDetection restore;
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        std::vector<uint8_t> codes(4, 0xAB);  // one byte more than the code
        pq.encode_batch(row, 1, std::span<uint8_t>(codes).first(3));
        // Even chunks take the low nibble and odd chunks the high one. Codes 3 and 12 pack to
        // 0xC3, 0 and 15 to 0xF0, and 9 alone to 0x09 with a zero high nibble. The fourth byte,
        // outside the span passed in, keeps 0xAB.
        EXPECT_EQ(codes, (std::vector<uint8_t>{0xC3, 0xF0, 0x09, 0xAB}));
        std::vector<uint8_t> blocked(3, 0xAB);
        // The blocked encoder must produce the same three bytes on both kernel paths.
        pq.encode_batch_blocked(row, 1, blocked);
        EXPECT_EQ(blocked, std::vector<uint8_t>(codes.begin(), codes.begin() + 3));
    }
    std::vector<float> out(5, -1.0f);
    pq.decode(std::vector<uint8_t>{0xC3, 0xF0, 0x09}, out);
    // Decoding 0xC3 0xF0 0x09 gives 100 j + c per chunk: 3, 112, 200, 315, 409.
    EXPECT_EQ(out, (std::vector<float>{3, 112, 200, 315, 409}));
    // Chunk 4 comes from the low nibble of byte 2; the high nibble is ignored.
    pq.decode(std::vector<uint8_t>{0x00, 0x00, 0x7E}, out);
    // The low nibble 0xE is 14, so chunk 4 decodes to 400 + 14.
    EXPECT_EQ(out[4], 414.0f);
    // code_value extracts one chunk's code from the packed bytes and must recover every chosen
    // code, nibble packing included.
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(pq.code_value(std::vector<uint8_t>{0xC3, 0xF0, 0x09}, j), want[j]);
    // A 2-byte code for a 3-byte plan fails with the same text that check_len(3, 2) raises.
    EXPECT_EQ(assertion_text([&] {
                  pq.decode(std::vector<uint8_t>{0, 0}, out);
              }),
              assertion_text([] { tavren::check_len(3, 2); }));
}

TEST(PqEncode, DecodeOfAnEightBitCodeWritesEveryDimension) {
    // The widths 3, 2, 2 correspond to offsets 0, 3, 5, 7.
    const ProductQuantizer pq = random_codebook(ProductQuantizer::with_nbits_balanced(7, 3, 8), 5);  // widths 3, 2, 2
    std::vector<float> out(8, std::numeric_limits<float>::quiet_NaN());
    // Code 255 of chunk 1 starts at 3 * 256 + 255 * 2, and code 17 of chunk 2 at 5 * 256 + 17 * 2.
    // Hence the offsets 510 and 34 in the expected values.
    pq.decode(std::vector<uint8_t>{0, 255, 17}, out);
    const auto book = pq.centroids();
    const std::vector<float> want = {
        book[0], book[1], book[2], book[3 * 256 + 510], book[3 * 256 + 511], book[5 * 256 + 34], book[5 * 256 + 35]};
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 7), want);
    // The output holds 8 floats for d = 7; the eighth keeps its NaN, so decode writes only the
    // first d values.
    EXPECT_TRUE(std::isnan(out[7]));
}

// The quantizers of the encoder tests: 4-bit, 8-bit with a narrow chunk,
// 8-bit with the width-4 kernel and 8-bit with the generic kernel.
std::vector<ProductQuantizer> encoder_quantizers(uint32_t seed) {
    // Widths are four of 4 at 4 bits; 4, 4, 3 at 8 bits; four of 4 at 8 bits; and 11, 10 at 8
    // bits. Consecutive seeds give each its own codebook.
    std::vector<ProductQuantizer> out;
    out.push_back(random_codebook(ProductQuantizer::with_nbits(16, 4, 4), seed));
    out.push_back(random_codebook(ProductQuantizer::with_nbits_balanced(11, 3, 8), seed + 1));  // 4, 4, 3
    out.push_back(random_codebook(ProductQuantizer::with_nbits(16, 4, 8), seed + 2));           // width 4
    out.push_back(random_codebook(ProductQuantizer::with_nbits_balanced(21, 2, 8), seed + 3));  // 11, 10
    return out;
}

TEST(PqEncode, EqualCodewordsGiveTheSmallerCodeFromEveryEncoder) {
    for (ProductQuantizer pq : encoder_quantizers(10)) {
        SCOPED_TRACE(pq.d());
        const std::vector<float> row = gaussian(pq.d(), 77, 0.1f);
        std::vector<float> book(pq.centroids().begin(), pq.centroids().end());
        for (float& v : book) v += 10.0f;  // every other codeword far away
        // In every chunk, codewords 3 and 7 are set to the same point, 0.25 from the row in each
        // value. The two tie exactly, so every encoder must return the smaller index 3.
        for (size_t j = 0; j < pq.m(); ++j) {
            const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
            for (size_t c : {3u, 7u})
                for (size_t t = 0; t < w; ++t) book[lo * pq.ksub() + c * w + t] = row[lo + t] + 0.25f;
        }
        pq.set_centroids(book);
        for (bool scalar : {false, true}) {
            RestoreDetection restore;
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            for (EncoderPath path : paths_for(pq)) {
                const std::vector<uint8_t> code = encode_with(pq, path, row, 1);
                for (size_t j = 0; j < pq.m(); ++j) EXPECT_EQ(pq.code_value(code, j), 3u) << scalar;
            }
            std::vector<uint8_t> blocked(pq.code_size());
            pq.encode_batch_blocked(row, 1, blocked);
            for (size_t j = 0; j < pq.m(); ++j) EXPECT_EQ(pq.code_value(blocked, j), 3u);
        }
        // The kernels themselves, on the transposed block of chunk 0.
        if (pq.nbits() == 8) {
            // Chunk 0 starts at offset 0, so its width is offsets[1], and its transposed block is
            // the first w * ksub values: w slots of ksub codeword values each.
            const size_t w = pq.chunk_offsets()[1];
            const auto& t = pq.transposed_codebook();
            std::vector<float> scores(pq.ksub());
            const std::span<const float> block(t.values.data(), w * pq.ksub());
            for (auto kernel : {tavren::kernels::pq::ScoreKernel::Scalar, tavren::kernels::pq::ScoreKernel::Generic,
                                tavren::kernels::pq::ScoreKernel::D4, tavren::kernels::pq::ScoreKernel::Wide}) {
                // Only the scalar kernel runs without AVX2, and the D4 kernel suits only chunks
                // exactly 4 wide.
                if (kernel != tavren::kernels::pq::ScoreKernel::Scalar && !tavren::kernels::cpu::avx2_available())
                    continue;
                if (kernel == tavren::kernels::pq::ScoreKernel::D4 && w != 4) continue;
                EXPECT_EQ(tavren::kernels::pq::score_argmin(kernel, std::span<const float>(row).first(w), block,
                                                            pq.ksub(), scores),
                          3u);
            }
            // A scores buffer one shorter than ksub must fail the kernel's length assertion.
            EXPECT_EQ(assertion_text([&] {
                          tavren::kernels::pq::score_argmin(tavren::kernels::pq::ScoreKernel::Scalar,
                                                            std::span<const float>(row).first(w), block, pq.ksub(),
                                                            std::span<float>(scores).first(pq.ksub() - 1));
                      }),
                      "assertion failed: scores.len() >= ksub");
        }
    }
}

TEST(PqEncode, AllNanRowsEncodeAsZero) {
    for (const ProductQuantizer& pq : encoder_quantizers(20)) {
        // Two rows of NaN only; every encoder must emit all-zero codes on each kernel path.
        const std::vector<float> rows(2 * pq.d(), std::numeric_limits<float>::quiet_NaN());
        for (bool scalar : {false, true}) {
            RestoreDetection restore;
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            for (EncoderPath path : paths_for(pq)) {
                EXPECT_EQ(encode_with(pq, path, rows, 2), std::vector<uint8_t>(2 * pq.code_size(), 0))
                    << pq.d() << " " << static_cast<int>(path) << " " << scalar;
            }
        }
    }
    // Index 0 is expected although kF32Max is smaller than infinity. This is consistent with the
    // reference loop in PqKernels, which starts from kF32Max and replaces only on a strictly
    // smaller score.
    EXPECT_EQ(tavren::kernels::pq::nearest_codeword(std::vector<float>{
                  std::numeric_limits<float>::infinity(), tavren::kF32Max, std::numeric_limits<float>::quiet_NaN()}),
              0u);
}

// Away from near-ties (the direct and the expanded scores round differently)
// every encoder, on either kernel path, gives the same codes.
TEST(PqEncode, EncodersAgreeOnRandomData) {
    PoolGuard guard(4);
    for (const ProductQuantizer& pq : encoder_quantizers(30)) {
        SCOPED_TRACE(pq.d());
        const size_t n = 1500;  // several blocks of rows per task
        const std::vector<float> data = gaussian(n * pq.d(), 31);
        // Which (row, chunk) pairs have a clear winner, by double-precision distances.
        std::vector<std::vector<bool>> clear(n, std::vector<bool>(pq.m()));
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < pq.m(); ++j) {
                const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
                // Best and second-best squared distances are computed in double precision over all
                // codewords, for each row and chunk.
                double best = 1e300, second = 1e300;
                for (size_t c = 0; c < pq.ksub(); ++c) {
                    double s = 0;
                    for (size_t t = 0; t < w; ++t) {
                        const double e = double(data[i * pq.d() + lo + t]) - pq.centroids()[lo * pq.ksub() + c * w + t];
                        s += e * e;
                    }
                    if (s < best) {
                        second = best;
                        best = s;
                    } else if (s < second) {
                        second = s;
                    }
                }
                // A pair is clear when second - best exceeds 1e-4 * (1 + best); with best 2.0, for
                // example, the gap must exceed 3e-4. Only clear pairs are compared, since float
                // encoders may break near-ties differently.
                clear[i][j] = second - best > 1e-4 * (1.0 + best);
            }
        }
        // The reference is the canonical encoder on the scalar kernels; the forced setting is
        // lifted again before the comparisons.
        tavren::kernels::cpu::force_scalar_for_testing(true);
        const std::vector<uint8_t> reference = encode_with(pq, EncoderPath::Canonical, data, n);
        tavren::kernels::cpu::force_scalar_for_testing(false);
        RestoreDetection restore;
        size_t compared = 0;
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            std::vector<std::vector<uint8_t>> outputs;
            // Every applicable encoder, plus the blocked one, must agree with the reference on
            // clear pairs on each kernel path.
            for (EncoderPath path : paths_for(pq)) outputs.push_back(encode_with(pq, path, data, n));
            std::vector<uint8_t> blocked(n * pq.code_size());
            pq.encode_batch_blocked(data, n, blocked);
            outputs.push_back(blocked);
            for (const auto& codes : outputs) {
                for (size_t i = 0; i < n; ++i) {
                    for (size_t j = 0; j < pq.m(); ++j) {
                        if (!clear[i][j]) continue;
                        ++compared;
                        ASSERT_EQ(pq.code_value({codes.data() + i * pq.code_size(), pq.code_size()}, j),
                                  pq.code_value({reference.data() + i * pq.code_size(), pq.code_size()}, j))
                            << "row " << i << " chunk " << j << " scalar " << scalar;
                    }
                }
            }
        }
        // compared sums over all outputs and both kernel paths, so exceeding n * m (one output's
        // worth) shows that clear pairs are the common case.
        EXPECT_GT(compared, n * pq.m());
        // The canonical and the matrix-product encoders share their scores bit
        // for bit, near-ties included; so do the transposed kernels and their twin.
        if (pq.nbits() == 8 && pq.max_chunk_width() >= 4 && pq.chunk_offsets()[pq.m()] == pq.d() &&
            paths_for(pq).size() == 3) {
            // Sgemm must equal canonical exactly, near-ties included, and the transposed encoder
            // must give the same bytes on the scalar kernels as on the vector ones.
            EXPECT_EQ(encode_with(pq, EncoderPath::Sgemm, data, n), encode_with(pq, EncoderPath::Canonical, data, n));
            const auto fast = encode_with(pq, EncoderPath::Transposed, data, n);
            tavren::kernels::cpu::force_scalar_for_testing(true);
            EXPECT_EQ(encode_with(pq, EncoderPath::Transposed, data, n), fast);
            // With scalar still forced here, the Sgemm encoder must also reproduce the scalar
            // canonical reference bit for bit.
            EXPECT_EQ(encode_with(pq, EncoderPath::Sgemm, data, n), reference);
        }
    }
}

// The transposed kernels accumulate a codeword's score with fused
// multiply-adds, s = fma(e, e, s) (the first term e * e): one rounding per
// dimension. Codewords A = (a0, a1, 0, 0) and B = (a1, a0, 0, 0) tie under
// separate multiplies and adds (round(a0^2) + round(a1^2) either way), but
// not fused, where B can be strictly nearer: every kernel must pick it.
TEST(PqEncode, TransposedKernelsFuseTheirMultiplyAdds) {
    RestoreDetection restore;
    const size_t ksub = 256;
    // The first two query values are zero, so A and B contribute a0^2 and a1^2 in swapped order.
    // The last two values add the same 0.25 and 0.0625 to both.
    const float x[4] = {0.0f, 0.0f, 0.5f, 0.25f};
    // This is the reference fused accumulation: the first square rounds alone, and each later term
    // is added by fma with a single rounding.
    auto fused = [&](const float* c) {
        float s = (x[0] - c[0]) * (x[0] - c[0]);
        for (size_t t = 1; t < 4; ++t) s = std::fma(x[t] - c[t], x[t] - c[t], s);
        return s;
    };
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(0.5f, 2.0f);
    float a[2] = {0, 0};
    // Searches up to 100000 random pairs in [0.5, 2) for one where fusing makes B strictly nearer;
    // the ASSERT below fails if none is found.
    for (int tries = 0; tries < 100000; ++tries) {
        a[0] = u(g);
        a[1] = u(g);
        const float A[4] = {a[0], a[1], 0, 0}, B[4] = {a[1], a[0], 0, 0};
        if (fused(B) < fused(A)) break;
    }
    const float A[4] = {a[0], a[1], 0, 0}, B[4] = {a[1], a[0], 0, 0};
    ASSERT_LT(fused(B), fused(A));
    // Separately rounded, they tie (and the first would win).
    float sa = 0, sb = 0;
    // Unfused, each square rounds and then each sum rounds. Adding the two rounded squares is
    // commutative, so both totals match bit for bit.
    for (size_t t = 0; t < 4; ++t) {
        sa = sa + (x[t] - A[t]) * (x[t] - A[t]);
        sb = sb + (x[t] - B[t]) * (x[t] - B[t]);
    }
    ASSERT_EQ(sa, sb);

    // Dimension-major block: codeword 0 is A, 1 is B, every other far away.
    std::vector<float> block(4 * ksub, 100.0f);
    for (size_t t = 0; t < 4; ++t) {
        block[t * ksub + 0] = A[t];
        block[t * ksub + 1] = B[t];
    }
    std::vector<float> scores(ksub);
    using tavren::kernels::pq::ScoreKernel;
    for (ScoreKernel kernel : {ScoreKernel::Scalar, ScoreKernel::Generic, ScoreKernel::D4, ScoreKernel::Wide}) {
        // Vector kernels are skipped unless the processor has both AVX2 and FMA.
        if (kernel != ScoreKernel::Scalar &&
            !(tavren::kernels::cpu::avx2_available() && tavren::kernels::cpu::fma_available()))
            continue;
        // Every kernel must pick codeword 1 (B). Separately rounded scores would tie here and
        // leave codeword 0 first.
        EXPECT_EQ(tavren::kernels::pq::score_argmin(kernel, x, block, ksub, scores), 1u) << static_cast<int>(kernel);
        // The scalar and generic kernels also leave their scores in the buffer, and these must
        // equal the fused reference exactly.
        if (kernel == ScoreKernel::Scalar || kernel == ScoreKernel::Generic) {
            EXPECT_EQ(scores[0], fused(A));
            EXPECT_EQ(scores[1], fused(B));
        }
    }
}

// Chunks of zeros take the precomputed code of their chunk: the same code as
// the search, for +0 and -0, for equal least norms (the first codeword wins),
// for a zero codeword and for norms that overflow to infinity; a codebook
// with a non-finite value has no precomputed codes and searches every chunk.
TEST(PqEncode, ZeroChunksTakeTheCodeTheSearchGives) {
    RestoreDetection restore;
    for (const size_t nbits : {size_t{8}, size_t{4}}) {
        // Widths 6, 5, 5, 4 and 3 (the last searched by direct differences).
        const ProductQuantizer base = random_codebook(ProductQuantizer::with_nbits_balanced(23, 5, nbits), 61);
        const size_t k = base.ksub();
        // Returns a writable view of codeword c of chunk j inside a flat codebook laid out like
        // the installed one.
        auto codeword = [&](std::vector<float>& book, size_t j, size_t c) {
            const size_t lo = base.chunk_offsets()[j], w = base.chunk_offsets()[j + 1] - lo;
            return std::span<float>(book.data() + lo * k + c * w, w);
        };
        std::vector<std::vector<float>> books;
        books.emplace_back(base.centroids().begin(), base.centroids().end());
        std::vector<float> ties = books[0];  // codewords 3 and 5 (reversed) share the least norm
        for (size_t j = 0; j < base.m(); ++j) {
            std::span<float> a = codeword(ties, j, 5), b = codeword(ties, j, 3);
            // Codeword 5 holds 0.01, 0.02, ... and codeword 3 the same values reversed, so their
            // squared values are the same set. The zero code expected for them is 3, the lower
            // index.
            for (size_t t = 0; t < a.size(); ++t) a[t] = 0.01f * static_cast<float>(t + 1);
            for (size_t t = 0; t < b.size(); ++t) b[t] = 0.01f * static_cast<float>(b.size() - t);
        }
        books.push_back(ties);
        std::vector<float> zero = books[0];  // a zero codeword, and a -0 one after it
        for (size_t j = 0; j < base.m(); ++j) {
            // Codeword 6 becomes +0 and codeword 2 -0. Both have norm 0, and the expected zero
            // code is 2, the lower index, so -0 counts as zero like +0.
            for (float& v : codeword(zero, j, 6)) v = 0.0f;
            for (float& v : codeword(zero, j, 2)) v = -0.0f;
        }
        books.push_back(zero);
        std::vector<float> huge(books[0].size(), 3e38f);  // every norm overflows
        // Each squared value, about 9e76, is far beyond the float range, so all norms are
        // infinite, and the zero codes must still match what the search gives.
        books.push_back(huge);
        for (size_t b = 0; b < books.size(); ++b) {
            ProductQuantizer pq = base;
            pq.set_centroids(books[b]);
            // zero_codes holds one precomputed code per chunk.
            const std::vector<uint32_t> zeros = pq.zero_codes();
            ASSERT_EQ(zeros.size(), pq.m());
            // Rows of +0, of -0 and mixed, with one chunk nonzero in turn.
            std::vector<float> rows;
            // Row 0 is all +0, row 1 all -0, and row 2 alternates with -0 at odd indices. Row 3 +
            // j has 0.5 at the first value of chunk j, so each chunk in turn is searched while the
            // others take the precomputed code.
            for (size_t r = 0; r < 3 + pq.m(); ++r) {
                for (size_t i = 0; i < pq.d(); ++i) rows.push_back(r == 1 || (r == 2 && i % 2 == 1) ? -0.0f : 0.0f);
                if (r >= 3) rows[r * pq.d() + pq.chunk_offsets()[r - 3]] = 0.5f;
            }
            const size_t n = rows.size() / pq.d();
            std::vector<uint8_t> batch(n * pq.code_size()), one(n * pq.code_size());
            pq.encode_batch(rows, n, batch);
            std::vector<float> distances(pq.ksub());
            for (size_t r = 0; r < n; ++r) {
                // encode_with_distances encodes one row at a time through a caller-supplied
                // distance buffer; the batch encoder must give the same bytes for every row.
                pq.encode_with_distances({rows.data() + r * pq.d(), pq.d()},
                                         {one.data() + r * pq.code_size(), pq.code_size()}, distances);
            }
            EXPECT_EQ(batch, one) << "nbits " << nbits << " book " << b;
            if (b == 1) {
                for (size_t j = 0; j + 1 < pq.m(); ++j) EXPECT_EQ(zeros[j], 3u) << j;
            }
            if (b == 2) {
                for (size_t j = 0; j + 1 < pq.m(); ++j) EXPECT_EQ(zeros[j], 2u) << j;
            }
        }
        // A codebook holding a NaN yields no precomputed zero codes.
        ProductQuantizer bad = base;
        std::vector<float> nan_book = books[0];
        nan_book[7] = std::numeric_limits<float>::quiet_NaN();
        bad.set_centroids(nan_book);
        EXPECT_TRUE(bad.zero_codes().empty());
    }
}

// The register kernel against the scalar twin, width by width: the winner in
// every register slot and block of 64, exact duplicates of it later on (the
// first must win), a near-tie a few units of rounding away, NaN and infinite
// coordinates (never chosen), and all-NaN rows (code 0).
TEST(PqEncode, WideKernelMatchesTheScalarTwin) {
    // The wide kernel needs both AVX2 and FMA, so the test is skipped on processors without them.
    if (!(tavren::kernels::cpu::avx2_available() && tavren::kernels::cpu::fma_available()))
        GTEST_SKIP() << "no AVX2 and FMA";
    using tavren::kernels::pq::ScoreKernel;
    std::mt19937 g(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    size_t cases = 0;
    for (size_t ksub : {64u, 256u}) {
        for (size_t w : {1u, 2u, 3u, 5u, 8u, 11u, 16u, 17u}) {
            // For each listed width and both ksub values, the dispatcher must pick the wide
            // kernel.
            EXPECT_EQ(tavren::kernels::pq::choose_score_kernel(w, ksub), ScoreKernel::Wide) << w << " " << ksub;
            std::vector<float> scores(ksub);
            // Winners cover the first slot, both sides of an 8-slot boundary (7 and 8), the end of
            // the first block of 64, the start of the last block, and the last codeword. For ksub
            // = 64, ksub - 64 repeats 0.
            for (size_t winner : {size_t{0}, size_t{7}, size_t{8}, size_t{63}, ksub - 64, ksub - 1}) {
                for (int variant = 0; variant < 4; ++variant) {
                    std::vector<float> x(w);
                    for (float& v : x) v = normal(g);
                    std::vector<float> block(w * ksub);
                    for (float& v : block) v = 10.0f + normal(g);  // far from x
                    // The winner right next to x; variant 1 repeats it at a higher index,
                    // variant 2 puts a second codeword one rounding step away.
                    for (size_t t = 0; t < w; ++t) block[t * ksub + winner] = x[t] + 1e-3f;
                    // other lies 37 codewords after the winner, wrapping around. Winner 63 with
                    // ksub 64, for example, gives other 36, so in variant 1 the duplicate sits at
                    // the lower index and must win.
                    const size_t other = (winner + 37) % ksub;
                    if (variant == 1) {
                        for (size_t t = 0; t < w; ++t) block[t * ksub + other] = block[t * ksub + winner];
                    } else if (variant == 2) {
                        for (size_t t = 0; t < w; ++t) {
                            // Moving each coordinate one float step toward 10 puts the second
                            // codeword one rounding step farther from x than the winner.
                            block[t * ksub + other] = std::nextafter(block[t * ksub + winner], 10.0f);
                        }
                    } else if (variant == 3) {
                        // Non-finite coordinates in other codewords.
                        for (size_t c = 1; c < ksub; c += 9) {
                            block[(c % w) * ksub + c] = c % 2 ? std::numeric_limits<float>::quiet_NaN()
                                                              : std::numeric_limits<float>::infinity();
                        }
                    }
                    // The scalar kernel's choice is the reference that the wide kernel must match
                    // exactly.
                    const size_t want = tavren::kernels::pq::score_argmin(ScoreKernel::Scalar, x, block, ksub, scores);
                    EXPECT_EQ(tavren::kernels::pq::score_argmin(ScoreKernel::Wide, x, block, ksub, scores), want)
                        << "w " << w << " ksub " << ksub << " winner " << winner << " variant " << variant;
                    if (variant == 1) {
                        EXPECT_EQ(want, std::min(winner, other));
                    }
                    ++cases;
                }
            }
            // An all-NaN row has no finite score, and the wide kernel must return 0.
            const std::vector<float> nan_row(w, std::numeric_limits<float>::quiet_NaN());
            std::vector<float> block(w * ksub);
            for (float& v : block) v = normal(g);
            EXPECT_EQ(tavren::kernels::pq::score_argmin(ScoreKernel::Wide, nan_row, block, ksub, scores), 0u);
        }
    }
    // 2 ksub values * 8 widths * 6 winners * 4 variants = 384 cases.
    EXPECT_EQ(cases, 2u * 8u * 6u * 4u);
}

// The transposed encoder runs only where the processor has both AVX2 and FMA;
// without FMA the blocked encoder takes the matrix-product path.
TEST(PqEncode, TransposedEncoderNeedsAvx2AndFma) {
    RestoreDetection restore;
    const auto qs = encoder_quantizers(40);
    // qs[2] has 8-bit codes and all chunks 4 wide, so all three encoder paths apply to it.
    const ProductQuantizer& pq = qs[2];  // 8-bit, width 4
    const std::vector<float> data = gaussian(100 * pq.d(), 43);
    // With FMA disabled, the blocked encoder reports the matrix-product path and must produce
    // exactly the Sgemm encoder's codes.
    tavren::kernels::cpu::force_no_fma_for_testing(true);
    EXPECT_FALSE(tavren::kernels::cpu::fma_enabled());
    EXPECT_EQ(pq.blocked_encoder_path(), EncoderPath::Sgemm);
    std::vector<uint8_t> blocked(100 * pq.code_size());
    pq.encode_batch_blocked(data, 100, blocked);
    EXPECT_EQ(blocked, encode_with(pq, EncoderPath::Sgemm, data, 100));
    tavren::kernels::cpu::force_no_fma_for_testing(false);
    // With the override lifted, the transposed path is chosen where the hardware has both AVX2 and
    // FMA.
    if (tavren::kernels::cpu::avx2_available() && tavren::kernels::cpu::fma_available()) {
        EXPECT_TRUE(tavren::kernels::cpu::fma_enabled());
        EXPECT_EQ(pq.blocked_encoder_path(), EncoderPath::Transposed);
    }
}

TEST(PqEncode, BlockedEncoderChoiceAndFallbacks) {
    RestoreDetection restore;
    const auto qs = encoder_quantizers(40);
    // 300 rows of 21 values cover the widest quantizer (d = 21); smaller quantizers read a prefix.
    const std::vector<float> data = gaussian(300 * 21, 41);
    struct Case {
        size_t index;
        bool scalar;
        bool infinite;
        EncoderPath path;
    };
    // 4-bit and narrow-chunk quantizers take Canonical. Forced scalar takes Sgemm, unless the
    // codebook holds an infinity, in which case it falls back to Canonical.
    const Case cases[] = {
        {0, false, false, EncoderPath::Canonical},  // 4-bit
        {1, false, false, EncoderPath::Canonical},  // a chunk of width 3
        {2, true, false, EncoderPath::Sgemm},
        {2, true, true, EncoderPath::Canonical},  // no AVX2 and a codebook holding an infinity
        {3, true, false, EncoderPath::Sgemm},
    };
    for (const Case& c : cases) {
        ProductQuantizer pq = qs[c.index];
        if (c.infinite) {
            std::vector<float> book(pq.centroids().begin(), pq.centroids().end());
            // Value 100 lies in chunk 0 (lo 0, w 4), at codeword 25.
            book[100] = std::numeric_limits<float>::infinity();
            pq.set_centroids(book);
        }
        tavren::kernels::cpu::force_scalar_for_testing(c.scalar);
        EXPECT_EQ(pq.blocked_encoder_path(), c.path) << c.index;
        std::vector<uint8_t> blocked(300 * pq.code_size());
        pq.encode_batch_blocked(data, 300, blocked);
        // Whatever path is chosen, the blocked encoder must reproduce the canonical encoder's
        // codes on this data.
        EXPECT_EQ(blocked, encode_with(pq, EncoderPath::Canonical, data, 300)) << c.index;
    }
    tavren::kernels::cpu::force_scalar_for_testing(false);
    // Without forced scalar and with AVX2, the 8-bit, 4-wide quantizer reports the transposed
    // path.
    if (tavren::kernels::cpu::avx2_available()) {
        EXPECT_EQ(qs[2].blocked_encoder_path(), EncoderPath::Transposed);
    }
    // n = 0 writes nothing.
    std::vector<uint8_t> none;
    qs[2].encode_batch_blocked({}, 0, none);
    qs[2].encode_batch({}, 0, none);
    // Short buffers are assertions.
    std::vector<uint8_t> short_codes(2 * qs[2].code_size() - 1);
    EXPECT_THROW(qs[2].encode_batch_blocked(data, 2, short_codes), AssertionFailure);
    // 7 bytes suffice for one 4-byte code, so this assertion comes from the 15 row values being
    // fewer than d = 16.
    EXPECT_THROW(qs[2].encode_batch(std::span<const float>(data).first(15), 1, short_codes), AssertionFailure);
}

// The narrow nearest-codeword kernel against costs from the matrix product,
// on both kernel paths, ties and NaN included.
TEST(PqKernels, NearestExpandedMatchesTheProductCosts) {
    RestoreDetection restore;
    // Widths 1 to 8 have kernels of their own; k from 32 on runs the four
    // running minima, above 1024 the lane argmin again.
    for (size_t w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 16u, 17u}) {
        for (size_t k : {1u, 7u, 8u, 13u, 40u, 256u, 1024u, 1025u}) {
            std::vector<float> book = gaussian(k * w, static_cast<uint32_t>(w * 1000 + k));
            if (k > 9) std::copy_n(book.begin() + 2 * w, w, book.begin() + 9 * w);  // codewords 2 and 9 equal
            // Codewords 2 and 9 and 35 equal: ties between different running minima.
            if (k > 35) std::copy_n(book.begin() + 2 * w, w, book.begin() + 35 * w);
            // Each dimension's slot holds k codeword values followed by 3 padding values of -7.0.
            // The kernel must honour the given stride, and the expected index is always below k.
            std::vector<float> transposed(w * (k + 3), -7.0f);  // stride k + 3
            for (size_t c = 0; c < k; ++c)
                for (size_t t = 0; t < w; ++t) transposed[t * (k + 3) + c] = book[c * w + t];
            std::vector<float> norms(k);
            // Codeword norms come from fvec_norm_l2sqr and are handed to the kernel precomputed.
            for (size_t c = 0; c < k; ++c) norms[c] = distance::fvec_norm_l2sqr({book.data() + c * w, w});
            for (int trial = 0; trial < 12; ++trial) {
                std::vector<float> x = gaussian(w, static_cast<uint32_t>(trial + 100 * w + k));
                // Trial 0 puts x on codeword 2, which codewords 9 and 35 equal, so the expected
                // winner is the lowest of these indices, 2.
                if (trial == 0 && k > 9) std::copy_n(book.begin() + 2 * w, w, x.begin());
                // Trial 1 makes every cost NaN. Unclamped, nothing beats kF32Max, so the answer is
                // 0 with best kF32Max. Clamped, !(NaN > 0) turns codeword 0's cost into 0, which
                // then wins.
                if (trial == 1) x[0] = std::numeric_limits<float>::quiet_NaN();
                const float xn = distance::fvec_norm_l2sqr(x);
                std::vector<float> dots(k);
                // dots[c] is x · codeword c, from a 1 x k matrix product against the row-major
                // book.
                tavren::kernels::blas::sgemm_a_bt(1, k, w, 1.0f, x, book, 0.0f, dots);
                for (bool clamp : {false, true}) {
                    float want_best = tavren::kF32Max;
                    size_t want = 0;
                    for (size_t c = 0; c < k; ++c) {
                        // The expanded cost uses fixed grouping, (norm + xn) - (dot + dot), and
                        // the kernel's index and best must match these bits. Clamping maps
                        // negative, zero and NaN costs to +0.
                        float v = (norms[c] + xn) - (dots[c] + dots[c]);
                        if (clamp && !(v > 0.0f)) v = 0.0f;
                        if (v < want_best) {
                            want_best = v;
                            want = c;
                        }
                    }
                    for (bool scalar : {false, true}) {
                        tavren::kernels::cpu::force_scalar_for_testing(scalar);
                        // best starts at -1, so an unwritten output fails the bit comparison.
                        float best = -1.0f;
                        const size_t got =
                            tavren::kernels::pq::nearest_expanded_l2(x, transposed, k + 3, k, norms, xn, clamp, best);
                        ASSERT_EQ(got, want) << w << " " << k << " " << trial << " " << clamp << " " << scalar;
                        ASSERT_TRUE(same_bits(std::vector<float>{best}, std::vector<float>{want_best}));
                    }
                }
            }
        }
    }
}

// ---- distance tables -------------------------------------------------------------------

double reference_distance(std::span<const float> q, std::span<const float> x, uint32_t metric) {
    // Inner product is summed negated so that smaller means nearer. Every other metric takes the
    // squared-L2 branch, including cosine after preprocessing.
    double s = 0;
    for (size_t t = 0; t < q.size(); ++t) {
        if (metric == tavren::kMetricInnerProduct) {
            s -= double(q[t]) * x[t];
        } else {
            const double e = double(q[t]) - x[t];
            s += e * e;
        }
    }
    return s;
}

TEST(PqTable, SumsEqualTheDistanceToTheDecodedCode) {
    RestoreDetection restore;
    // The list mixes 8- and 4-bit codes and even and uneven widths; balanced 9/5 gives widths 2,
    // 2, 2, 2, 1 and an odd m.
    for (const ProductQuantizer& pq :
         {random_codebook(ProductQuantizer::with_nbits(16, 4, 8), 50),
          random_codebook(ProductQuantizer::with_nbits(32, 16, 8), 51),  // 16 chunks: the 8-lane table sum
          random_codebook(ProductQuantizer::with_nbits(16, 8, 4), 52),
          random_codebook(ProductQuantizer::with_nbits_balanced(10, 4, 8), 53),
          random_codebook(ProductQuantizer::with_nbits_balanced(9, 5, 4), 54)}) {
        SCOPED_TRACE(pq.d());
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            for (uint32_t metric : {tavren::kMetricL2, tavren::kMetricInnerProduct, tavren::kMetricCosine}) {
                std::vector<float> queries = gaussian(20 * pq.d(), 55);
                std::vector<float> rows = gaussian(20 * pq.d(), 56);
                // For cosine, both queries and rows are preprocessed first, and the reference then
                // measures squared L2 between them.
                if (metric == tavren::kMetricCosine) {
                    queries = distance::preprocess_vectors(queries, 20, pq.d(), metric);
                    rows = distance::preprocess_vectors(rows, 20, pq.d(), metric);
                }
                std::vector<uint8_t> codes(20 * pq.code_size());
                pq.encode_batch(rows, 20, codes);
                std::vector<float> table(pq.m() * pq.ksub());
                std::vector<float> decoded(pq.d());
                for (size_t qi = 0; qi < 20; ++qi) {
                    const std::span<const float> q(queries.data() + qi * pq.d(), pq.d());
                    // The table holds m * ksub entries, with chunk j's entry for codeword c at j *
                    // ksub + c. table_distance adds the entries a code selects, and the sum must
                    // match the double-precision distance to the decoded row within 1e-4 relative.
                    pq.compute_distance_table(q, metric, table);
                    for (size_t r = 0; r < 20; ++r) {
                        const std::span<const uint8_t> code(codes.data() + r * pq.code_size(), pq.code_size());
                        pq.decode(code, decoded);
                        const double want = reference_distance(q, decoded, metric);
                        const double got = pq.table_distance(table, code);
                        ASSERT_NEAR(got, want, 1e-4 * std::max(1.0, std::fabs(want))) << metric << " " << scalar;
                    }
                }
            }
        }
    }
}

TEST(PqTable, MetricEntriesAndBufferBounds) {
    const ProductQuantizer pq = random_codebook(ProductQuantizer::with_nbits_balanced(10, 4, 8), 60);
    const std::vector<float> q = gaussian(10, 61);
    const size_t cells = pq.m() * pq.ksub();
    std::vector<float> ip(cells), neg(cells), l2(cells), cosine(cells);
    pq.compute_inner_product_table(q, ip);
    pq.compute_distance_table(q, tavren::kMetricInnerProduct, neg);
    pq.compute_distance_table(q, tavren::kMetricL2, l2);
    pq.compute_distance_table(q, tavren::kMetricCosine, cosine);
    // The inner-product metric stores exactly the negated entries of the inner-product table.
    for (size_t i = 0; i < cells; ++i) EXPECT_EQ(neg[i], -ip[i]);
    // The cosine metric yields the same table bits as L2 for this query, and no L2 entry may be
    // negative.
    EXPECT_TRUE(same_bits(l2, cosine));
    for (float v : l2) EXPECT_GE(v, 0.0f);

    // A zero dot product is stored as negative zero.
    const std::vector<float> zero(10, 0.0f);
    pq.compute_distance_table(zero, tavren::kMetricInnerProduct, neg);
    // Entry 5 is chunk 0, codeword 5. A dot product of +0, negated, gives -0, which compares equal
    // to 0 but carries the sign bit.
    EXPECT_TRUE(std::signbit(neg[5]));
    EXPECT_EQ(neg[5], 0.0f);

    // A query equal to a codeword: that entry is 0 or a tiny positive residue.
    std::vector<float> on(10);
    const auto book = pq.centroids();
    for (size_t j = 0; j < 4; ++j) {
        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
        // Codeword 9 of each chunk is copied into the query, so each chunk's entry for codeword 9
        // must be near zero and not negative.
        for (size_t t = 0; t < w; ++t) on[lo + t] = book[lo * 256 + 9 * w + t];
    }
    pq.compute_distance_table(on, tavren::kMetricL2, l2);
    for (size_t j = 0; j < 4; ++j) {
        EXPECT_GE(l2[j * 256 + 9], 0.0f);
        EXPECT_LT(l2[j * 256 + 9], 1e-5f);
    }

    // Longer buffers keep their extra values; shorter ones are assertions.
    std::vector<float> longer(cells + 3, 42.0f);
    pq.compute_distance_table(q, tavren::kMetricL2, longer);
    // The trailing sentinels keep 42, so the table writes exactly m * ksub values.
    EXPECT_EQ(longer[cells], 42.0f);
    EXPECT_EQ(longer[cells + 2], 42.0f);
    std::vector<float> shorter(cells - 1);
    EXPECT_THROW(pq.compute_distance_table(q, tavren::kMetricL2, shorter), AssertionFailure);
    EXPECT_THROW(pq.compute_inner_product_table(q, shorter), AssertionFailure);
}

// Every entry has the bits of its definition: the chunk's inner products as
// fvec_ip_batch sums them, then the metric's formula, at every chunk width
// (four-value chunks take the fused kernel) on both kernel paths, zero and
// non-finite codewords included. Queries with zero chunks (+0, -0, mixed)
// check the rows that copy the codeword norms instead of reading the
// codewords, which applies only when every codeword is finite.
TEST(PqTable, EntriesHaveTheBitsOfTheBatchProductAndTheFormula) {
    RestoreDetection restore;
    // Codeword 0 of chunk 0 is zero, codeword 1 infinite (or, for a finite
    // book, -3e19 so that its norm overflows), codeword 2 large enough that
    // its norm overflows.
    auto book = [](ProductQuantizer pq, uint32_t seed, bool infinite) {
        std::vector<float> values = gaussian(pq.d() * pq.ksub(), seed);
        const size_t w = pq.chunk_offsets()[1];
        for (size_t t = 0; t < w; ++t) {
            values[t] = 0.0f;
            values[w + t] = infinite ? std::numeric_limits<float>::infinity() : -3e19f;
            values[2 * w + t] = 3e19f;
        }
        pq.set_centroids(values);
        // The finite flag must follow the values: false with the infinity, and true with -3e19
        // even though that codeword's norm overflows.
        EXPECT_EQ(pq.centroids_finite(), !infinite);
        return pq;
    };
    std::vector<ProductQuantizer> books;
    for (bool infinite : {true, false}) {
        books.push_back(book(ProductQuantizer::with_nbits(784, 196, 8), 90, infinite));        // four-value chunks
        books.push_back(book(ProductQuantizer::with_nbits_balanced(23, 4, 8), 91, infinite));  // 6, 6, 6, 5
        books.push_back(book(ProductQuantizer::with_nbits_balanced(10, 4, 4), 92, infinite));  // 3, 3, 2, 2
        books.push_back(book(ProductQuantizer::with_nbits(7, 1, 8), 93, infinite));            // one chunk of 7
        books.push_back(book(ProductQuantizer::with_nbits(32, 4, 8), 94, infinite));           // 8 wide: the batch
        books.push_back(book(ProductQuantizer::with_nbits(16, 4, 4), 96, infinite));  // four-value chunks, 4-bit
    }
    for (const ProductQuantizer& pq : books) {
        SCOPED_TRACE(pq.d());
        SCOPED_TRACE(pq.centroids_finite() ? "finite book" : "infinite codeword");
        // Chunk j of the second query: +0 throughout (j % 4 == 0), -0
        // throughout (1), -0 and +0 mixed (2), or one value left and the rest
        // zero (3).
        std::vector<float> zeroed = gaussian(pq.d(), 97);
        for (size_t j = 0; j < pq.m(); ++j) {
            const size_t lo = pq.chunk_offsets()[j], hi = pq.chunk_offsets()[j + 1];
            for (size_t t = lo; t < hi; ++t) {
                if (j % 4 == 0) zeroed[t] = 0.0f;
                if (j % 4 == 1) zeroed[t] = -0.0f;
                if (j % 4 == 2) zeroed[t] = t % 2 == 0 ? -0.0f : 0.0f;
                if (j % 4 == 3 && t > lo) zeroed[t] = 0.0f;
            }
        }
        // Each quantizer is checked with a random and a zeroed query, on both kernel paths, for L2
        // and inner product.
        for (const std::vector<float>& q : {gaussian(pq.d(), 95), zeroed})
            for (bool scalar : {false, true}) {
                tavren::kernels::cpu::force_scalar_for_testing(scalar);
                for (uint32_t metric : {tavren::kMetricL2, tavren::kMetricInnerProduct}) {
                    std::vector<float> table(pq.m() * pq.ksub(), 42.0f);
                    pq.compute_distance_table(q, metric, table);
                    // The dimension-major form reads its own copy of the codebook
                    // (four-value chunks, AVX2 only) and gives the same bits.
                    const bool all_four = pq.d() == 4 * pq.m();
                    EXPECT_EQ(pq.distance_table_by_dimension(),
                              all_four && !scalar && tavren::kernels::cpu::avx2_available());
                    // One extra sentinel slot beyond the table span must keep 42.
                    std::vector<float> by_dimension(pq.m() * pq.ksub() + 1, 42.0f);
                    pq.compute_distance_table_by_dimension(q, metric,
                                                           std::span<float>(by_dimension).first(table.size()));
                    ASSERT_TRUE(same_bits(table, std::span<const float>(by_dimension).first(table.size())))
                        << "metric " << metric << " scalar " << scalar;
                    EXPECT_EQ(by_dimension.back(), 42.0f);
                    // Row by row (from the dimension-major copy for chunks of
                    // four values or more): the same bits.
                    for (size_t j = 0; j < pq.m(); ++j) {
                        std::vector<float> row(pq.ksub(), 42.0f);
                        pq.compute_distance_row(q, metric, j, row);
                        ASSERT_TRUE(same_bits(row, std::span<const float>(table).subspan(j * pq.ksub(), pq.ksub())))
                            << "row " << j << " metric " << metric << " scalar " << scalar;
                    }
                    for (size_t j = 0; j < pq.m(); ++j) {
                        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
                        const std::span<const float> qj = std::span<const float>(q).subspan(lo, w);
                        std::vector<float> ip(pq.ksub());
                        // The reference per chunk is fvec_ip_batch over the chunk's row-major
                        // block of ksub codewords, plus the chunk's query norm qn. The entry is
                        // then -ip for inner product, or expanded_l2 of the stored norm, qn and ip
                        // for L2; NaN and infinite entries must match bit for bit too.
                        distance::fvec_ip_batch(qj, pq.centroids().subspan(lo * pq.ksub(), pq.ksub() * w), w, pq.ksub(),
                                                ip);
                        const float qn = distance::fvec_norm_l2sqr(qj);
                        for (size_t c = 0; c < pq.ksub(); ++c) {
                            const float want =
                                metric == tavren::kMetricInnerProduct
                                    ? -ip[c]
                                    : distance::expanded_l2(pq.centroid_norms()[j * pq.ksub() + c], qn, ip[c]);
                            ASSERT_TRUE(same_bits({&want, 1}, {&table[j * pq.ksub() + c], 1}))
                                << "chunk " << j << " codeword " << c << " metric " << metric << " scalar " << scalar;
                        }
                    }
                }
            }
    }
}

// The inner-product table, row by row or whole, has the bits of the
// row-major batch product of each chunk, whether it reads the
// dimension-major copy (AVX2, chunks of at least four values) or not; a
// zero chunk of the query gives a row of +0 (and says so) only when every
// codeword is finite.
TEST(PqTable, InnerProductRowsHaveTheBatchProductsBits) {
    RestoreDetection restore;
    std::vector<ProductQuantizer> books;
    books.push_back(random_codebook(ProductQuantizer::with_nbits(784, 98, 8), 110));         // eight wide
    books.push_back(random_codebook(ProductQuantizer::with_nbits(784, 196, 8), 111));        // four wide
    books.push_back(random_codebook(ProductQuantizer::with_nbits_balanced(23, 4, 8), 112));  // 6, 6, 6, 5
    books.push_back(random_codebook(ProductQuantizer::with_nbits_balanced(10, 4, 4), 113));  // 3, 3, 2, 2
    books.push_back(random_codebook(ProductQuantizer::with_nbits(34, 2, 4), 114));           // 17 wide
    {
        // Chunk 0 of this 16/2 book holds an infinity at value 3 of codeword 0. Chunk 0 of the
        // query is zeroed below, so that row must not take the zero shortcut.
        ProductQuantizer pq = ProductQuantizer::with_nbits(16, 2, 8);
        std::vector<float> values = gaussian(16 * 256, 115);
        values[3] = std::numeric_limits<float>::infinity();  // 0 x inf is NaN: no shortcut
        pq.set_centroids(values);
        books.push_back(pq);
    }
    for (const ProductQuantizer& pq : books) {
        SCOPED_TRACE(std::to_string(pq.d()) + " / " + std::to_string(pq.m()));
        std::vector<float> q = gaussian(pq.d(), 116);
        // Every even chunk of the query becomes zeros: +0 at even indices and -0 at odd ones.
        for (size_t j = 0; j < pq.m(); j += 2) {
            for (size_t t = pq.chunk_offsets()[j]; t < pq.chunk_offsets()[j + 1]; ++t) q[t] = t % 2 == 0 ? 0.0f : -0.0f;
        }
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            std::vector<float> table(pq.m() * pq.ksub() + 1, 42.0f);
            pq.compute_inner_product_table(q, std::span<float>(table).first(pq.m() * pq.ksub()));
            EXPECT_EQ(table.back(), 42.0f);
            for (size_t j = 0; j < pq.m(); ++j) {
                const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
                std::vector<float> want(pq.ksub());
                distance::fvec_ip_batch(std::span<const float>(q).subspan(lo, w),
                                        pq.centroids().subspan(lo * pq.ksub(), pq.ksub() * w), w, pq.ksub(), want);
                std::vector<float> row(pq.ksub(), 42.0f);
                // compute_inner_product_row returns true exactly when the chunk is zero and the
                // codebook finite; the expected value checks this per chunk.
                const bool zero = pq.compute_inner_product_row(q, j, row);
                EXPECT_EQ(zero, j % 2 == 0 && pq.centroids_finite()) << "chunk " << j;
                // Shortcut or not, the row must equal the batch product bit for bit, and so must
                // the matching row of the whole table.
                ASSERT_TRUE(same_bits(want, row)) << "chunk " << j << " scalar " << scalar;
                ASSERT_TRUE(same_bits(want, std::span<const float>(table).subspan(j * pq.ksub(), pq.ksub())))
                    << "chunk " << j << " scalar " << scalar;
                if (zero) {
                    // A row reported as zero holds +0 throughout, never -0.
                    for (float v : row) ASSERT_TRUE(same_bits({&v, 1}, std::vector<float>{0.0f}));
                }
            }
        }
    }
}

TEST(PqTable, SubDistancesAreTheEncodersScores) {
    const ProductQuantizer pq = random_codebook(ProductQuantizer::with_nbits_balanced(11, 3, 8), 62);  // 4, 4, 3
    const std::vector<float> row = gaussian(11, 63);
    std::vector<float> out(256);
    // Each chunk's sub-distances must match double-precision squared L2 within a relative 1e-4.
    // Chunks narrower than 4, here chunk 2, must equal fvec_l2sqr exactly.
    for (size_t j = 0; j < 3; ++j) {
        pq.compute_sub_l2_distances(row, j, out);
        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
        for (size_t c = 0; c < 256; ++c) {
            const double want = reference_distance(std::span<const float>(row).subspan(lo, w),
                                                   pq.centroids().subspan(lo * 256 + c * w, w), tavren::kMetricL2);
            ASSERT_NEAR(out[c], want, 1e-4 * (1.0 + want));
            if (w < 4) {
                ASSERT_EQ(out[c], distance::fvec_l2sqr(std::span<const float>(row).subspan(lo, w),
                                                       pq.centroids().subspan(lo * 256 + c * w, w)));
            }
        }
    }
}

// ---- training ---------------------------------------------------------------------------

tavren::cluster::kmeans::KMeansConfig small_config() {
    // Default k-means settings are kept except for 8 iterations, which keeps training short.
    tavren::cluster::kmeans::KMeansConfig config;
    config.max_iter = 8;
    return config;
}

TEST(PqTrain, HundredRowsCycleThroughTheCodebook) {
    const std::vector<float> data = gaussian(100 * 12, 70);
    ProductQuantizer pq = ProductQuantizer::with_nbits_balanced(12, 5, 8);  // 3, 3, 2, 2, 2
    // With 100 rows and 256 codewords, training takes rows in turn: codeword c of each chunk is
    // row c % 100's slice, so codeword 250, for example, is row 50.
    pq.train_hot_start_with_parallelism(data, 100, small_config(), false, 8);
    EXPECT_TRUE(pq.has_valid_layout());
    EXPECT_EQ(pq.centroid_norms().size(), 5u * 256u);
    for (size_t j = 0; j < 5; ++j) {
        const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
        for (size_t c = 0; c < 256; ++c)
            for (size_t t = 0; t < w; ++t)
                ASSERT_EQ(pq.centroids()[lo * 256 + c * w + t], data[(c % 100) * 12 + lo + t]) << j << " " << c;
    }
    // No rows: an all-zero codebook.
    ProductQuantizer empty = ProductQuantizer::with_nbits(4, 2, 4);
    empty.train_hot_start_with_parallelism({}, 0, small_config(), false, 1);
    // 4/2 at 4 bits needs 4 * 16 = 64 values, all of which must be zero.
    EXPECT_EQ(std::vector<float>(empty.centroids().begin(), empty.centroids().end()), std::vector<float>(64, 0.0f));
    // Nor from a hot start: the trained codebook and no rows.
    ProductQuantizer hot = pq;
    // A hot start with no rows keeps the already trained, valid layout.
    hot.train_hot_start_with_parallelism({}, 0, small_config(), true, 2);
    EXPECT_TRUE(hot.has_valid_layout());
    // Data one value short of 100 * 12 must assert before training.
    EXPECT_THROW(pq.train_hot_start_with_parallelism(std::span<const float>(data).first(100 * 12 - 1), 100,
                                                     small_config(), false, 8),
                 AssertionFailure);
}

std::vector<float> train_codebook(size_t pool_threads, size_t max_threads, bool hot_start,
                                  const ProductQuantizer* start = nullptr) {
    // PoolGuard sets the pool's thread count, while max_threads caps the training separately.
    // Every call trains on the same 3000 rows from seed 80, either cold or hot from a copy of
    // start.
    PoolGuard guard(pool_threads);
    const std::vector<float> data = gaussian(3000 * 16, 80);
    ProductQuantizer pq = start != nullptr ? *start : ProductQuantizer::with_nbits(16, 4, 8);
    pq.train_hot_start_with_parallelism(data, 3000, small_config(), hot_start, max_threads);
    return {pq.centroids().begin(), pq.centroids().end()};
}

TEST(PqTrain, CodebooksDoNotDependOnThreads) {
    // The single-thread cold codebook is the reference that every other thread setting must match
    // bit for bit.
    const std::vector<float> one = train_codebook(1, 1, false);
    {
        // The scalar kernels (matrix-product costs in k-means) give the same bits.
        RestoreDetection restore;
        tavren::kernels::cpu::force_scalar_for_testing(true);
        EXPECT_TRUE(same_bits(train_codebook(4, 4, false), one));
    }
    EXPECT_TRUE(same_bits(train_codebook(8, 8, false), one));
    EXPECT_TRUE(same_bits(train_codebook(8, 2, false), one));
    // A cap of 0 is accepted and gives the same codebook.
    EXPECT_TRUE(same_bits(train_codebook(8, 0, false), one));
    // A hot start on an untrained quantizer is a cold start.
    EXPECT_TRUE(same_bits(train_codebook(8, 8, true), one));
    // A hot start from a codebook starts from it.
    ProductQuantizer trained = ProductQuantizer::with_nbits(16, 4, 8);
    trained.set_centroids(one);
    const std::vector<float> hot1 = train_codebook(1, 1, true, &trained);
    // Training further from the trained codebook changes it, yet the result is the same with 1 or
    // 8 threads.
    EXPECT_FALSE(same_bits(hot1, one));
    EXPECT_TRUE(same_bits(train_codebook(8, 8, true, &trained), hot1));
}

// Counts the distinct threads that enter one arena.
class ThreadCounter : public tbb::task_scheduler_observer {
public:
    // The observer is bound to one arena. observe(true) starts the entry callbacks, and the
    // destructor stops them before the object goes away.
    explicit ThreadCounter(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~ThreadCounter() override { observe(false); }
    // Entries arrive from several worker threads at once, so the shared set is guarded by the
    // class-wide mutex.
    void on_scheduler_entry(bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen().insert(std::this_thread::get_id());
    }
    // A single function-local set serves all instances, so threads from every observed arena are
    // pooled; the test clears it before each phase.
    static std::set<std::thread::id>& seen() {
        static std::set<std::thread::id> ids;
        return ids;
    }
    static std::mutex mutex_;
};
std::mutex ThreadCounter::mutex_;

TEST(PqTrain, ThreadCapConfinesTheTraining) {
    PoolGuard guard(8);
    std::atomic<size_t> arenas{0};
    // The hook runs for each bounded arena created: it counts the arena and returns a
    // ThreadCounter attached to it.
    pool::set_bounded_arena_observer_for_testing([&](tbb::task_arena& arena) {
        ++arenas;
        return std::make_unique<ThreadCounter>(arena);
    });
    // Reset clears the hook when the test leaves scope, including by exception. Declared after
    // arenas, it runs before the counter that the hook captures is destroyed.
    struct Reset {
        ~Reset() { pool::set_bounded_arena_observer_for_testing({}); }
    } reset;

    const std::vector<float> data = gaussian(3000 * 16, 80);
    // Caps 2, 0 and 1 are tested; a cap of 0 behaves as a cap of 1.
    for (size_t cap : {2u, 0u, 1u}) {
        SCOPED_TRACE(cap);
        ThreadCounter::seen().clear();
        // Every thread that runs a task inside the capped call, as seen by the tasks.
        std::mutex m;
        std::set<std::thread::id> task_threads;
        size_t inner_threads = 0;
        // Nested parallel loops of 64 and 16 tasks each sleep 50 microseconds, giving idle workers
        // time to join. Every thread that runs one of these tasks is recorded.
        pool::run_with_thread_cap(cap, [&] {
            inner_threads = pool::current_num_threads();
            pool::parallel_for(0, 64, 1, [&](size_t, size_t) {
                pool::parallel_for(0, 16, 1, [&](size_t, size_t) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    std::lock_guard<std::mutex> lock(m);
                    task_threads.insert(std::this_thread::get_id());
                });
            });
        });
        // Inside the capped call, the reported thread count is max(cap, 1), and no more distinct
        // threads than that may run tasks.
        EXPECT_EQ(inner_threads, std::max<size_t>(cap, 1));
        EXPECT_LE(task_threads.size(), std::max<size_t>(cap, 1));

        ThreadCounter::seen().clear();
        ProductQuantizer pq = ProductQuantizer::with_nbits(16, 8, 8);
        // Training with the cap must enter the observed arena with at least one and at most
        // max(cap, 1) threads.
        pq.train_hot_start_with_parallelism(data, 3000, small_config(), false, cap);
        EXPECT_GE(ThreadCounter::seen().size(), 1u);
        EXPECT_LE(ThreadCounter::seen().size(), std::max<size_t>(cap, 1));
    }
    // At or above the pool size the training runs on the pool itself.
    const size_t before = arenas.load();
    ProductQuantizer pq = ProductQuantizer::with_nbits(16, 4, 8);
    pq.train_hot_start_with_parallelism(data, 3000, small_config(), false, 8);
    pq.train_hot_start_with_parallelism(data, 3000, small_config(), false, 64);
    // Caps 8 and 64 are at or above the pool size of 8, so the arena count must not move.
    EXPECT_EQ(arenas.load(), before);
    // A failure inside the capped call reaches the caller.
    EXPECT_THROW(pool::run_with_thread_cap(
                     2, [] { pool::parallel_for(0, 8, 1, [](size_t, size_t) { tavren::panic("inside"); }); }),
                 AssertionFailure);
}

}  // namespace

// Chunks of one to three values encode from the dimension-major codebook,
// eight codewords at a time (one-value chunks by value): the code must be the nearest-codeword rule over
// the scores compute_sub_l2_distances materialises, bit for bit, near ties
// and repeated codewords (the smaller code), NaN and infinite values included,
// on the AVX2 kernels and on their scalar twin, for 4- and 8-bit codes.
TEST(PqEncode, NarrowChunksMatchTheMaterialisedScores) {
    struct Case {
        size_t d, m, nbits;
        bool balanced;  // uneven chunk widths
    };
    // One-value chunks (d = m) are searched by value, except where a
    // codeword or the row value is out of that search's range.
    const Case cases[] = {{2, 2, 8, false}, {4, 2, 8, false}, {6, 2, 8, false}, {128, 64, 8, false},
                          {9, 3, 8, false}, {3, 3, 4, false}, {8, 4, 4, false}, {7, 3, 8, true},
                          {11, 4, 8, true}, {8, 8, 8, false}, {5, 5, 4, false}, {12, 9, 8, true}};
    RestoreDetection restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "d " << c.d << " m " << c.m << " nbits " << c.nbits);
        ProductQuantizer pq = c.balanced ? ProductQuantizer::with_nbits_balanced(c.d, c.m, c.nbits)
                                         : ProductQuantizer::with_nbits(c.d, c.m, c.nbits);
        // Coarse values make exact ties common; codeword 5 repeats codeword 2.
        std::vector<float> centroids = gaussian(pq.d() * pq.ksub(), 7, 2.0f);
        // Rounding to halves (1.3 to 1.5, for example) makes exact ties common, both among
        // codewords and between codewords and row values.
        for (float& v : centroids) v = std::round(v * 2.0f) / 2.0f;
        for (size_t j = 0; j < pq.m(); ++j) {
            const size_t lo = pq.chunk_offsets()[j], w = pq.chunk_offsets()[j + 1] - lo;
            // Within each chunk, codeword 5 copies codeword 2 value for value, so the smaller code
            // 2 must win wherever they are nearest.
            std::copy_n(centroids.data() + lo * pq.ksub() + 2 * w, w, centroids.data() + lo * pq.ksub() + 5 * w);
        }
        // ksub * offsets[1] - 1 is the last value of chunk 0's block, the last coordinate of its
        // last codeword; d 2, m 2 at 8 bits, for example, gives index 255.
        centroids[pq.ksub() * pq.chunk_offsets()[1] - 1] = std::numeric_limits<float>::infinity();
        pq.set_centroids(centroids);
        const size_t n = 400;
        std::vector<float> data = gaussian(n * pq.d(), 11, 2.0f);
        // Every third row value is rounded to halves too, so rows often land exactly on or midway
        // between codeword values.
        for (size_t i = 0; i < data.size(); i += 3) data[i] = std::round(data[i] * 2.0f) / 2.0f;
        data[5] = std::numeric_limits<float>::quiet_NaN();
        // data[pq.d()] is the first value of row 1, set to infinity; data[5] above holds a NaN.
        data[pq.d()] = std::numeric_limits<float>::infinity();
        std::copy_n(centroids.data(), 2, data.data() + 2 * pq.d());  // a row on codeword 0 of chunk 0

        std::vector<uint8_t> expected(n * pq.code_size(), 0);
        std::vector<float> scores(pq.ksub());
        // Expected codes come from the scores that compute_sub_l2_distances materialises and the
        // choice nearest_codeword makes on them. 4-bit codes are OR-ed into zeroed bytes: even
        // chunks into the low nibble, odd chunks into the high one.
        for (size_t i = 0; i < n; ++i) {
            std::span<uint8_t> code(expected.data() + i * pq.code_size(), pq.code_size());
            const std::span<const float> row(data.data() + i * pq.d(), pq.d());
            for (size_t j = 0; j < pq.m(); ++j) {
                pq.compute_sub_l2_distances(row, j, scores);
                const size_t v = tavren::kernels::pq::nearest_codeword(scores);
                if (pq.nbits() == 8) {
                    code[j] = static_cast<uint8_t>(v);
                } else {
                    code[j / 2] = static_cast<uint8_t>(code[j / 2] | (j % 2 == 0 ? v : v << 4));
                }
            }
        }
        for (bool scalar : {false, true}) {
            tavren::kernels::cpu::force_scalar_for_testing(scalar);
            // The 0xEE fill catches any byte the encoder leaves unwritten.
            std::vector<uint8_t> codes(n * pq.code_size(), 0xEE);
            pq.encode_batch(data, n, codes);
            EXPECT_EQ(codes, expected) << "scalar " << scalar;
        }
        // The kernel override is lifted after each case.
        tavren::kernels::cpu::force_scalar_for_testing(false);
    }
}

// Far from the origin against the codewords' spacing the expanded cost is
// rounding: codes are the nearest codewords by exact distance and l2 table
// rows hold direct squared differences, on every encoder and table path.
// (Near the origin the entries keep the formula's bits:
// PqTable.EntriesHaveTheBitsOfTheBatchProductAndTheFormula.)
TEST(PqFarFromTheOrigin, CodesAndTablesAreExact) {
    PoolGuard guard(4);
    RestoreDetection restore;
    constexpr size_t kD = 16, kM = 4, kN = 3000;
    // Clusters of spread 1 around centres of spread 4, all 10,000 out.
    std::vector<float> rows = gaussian(kN * kD, 9);
    const std::vector<float> centres = gaussian(20 * kD, 10, 4.0f);
    for (size_t i = 0; i < kN; ++i)
        for (size_t t = 0; t < kD; ++t) rows[i * kD + t] += centres[(i % 20) * kD + t] + 10000.0f;
    ProductQuantizer pq = ProductQuantizer::with_nbits(kD, kM, 8);
    // Training uses full default k-means settings and at most 4 threads.
    pq.train_hot_start_with_parallelism(rows, kN, tavren::cluster::kmeans::KMeansConfig{}, false, 4);
    const size_t w = kD / kM;
    // Chunks are 4 wide, so chunk j's codewords start at j * 4 * 256, which is its lo * ksub.
    const auto chunk = [&](size_t j) { return pq.centroids().subspan(j * w * 256, 256 * w); };
    for (const bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "scalar" : "AVX2");
        tavren::kernels::cpu::force_scalar_for_testing(scalar);
        // Only the canonical and matrix-product encoders are checked here.
        for (const EncoderPath path : {EncoderPath::Canonical, EncoderPath::Sgemm}) {
            const std::vector<uint8_t> codes = encode_with(pq, path, rows, kN);
            size_t wrong = 0;
            for (size_t i = 0; i < kN; ++i) {
                for (size_t j = 0; j < kM; ++j) {
                    const std::span<const float> x(rows.data() + i * kD + j * w, w);
                    // 8-bit codes give one byte per chunk. The reference is kmeans' find_nearest
                    // over the chunk's 256 codewords.
                    wrong += codes[i * kM + j] != tavren::cluster::kmeans::find_nearest(x, chunk(j), 256, w) ? 1 : 0;
                }
            }
            EXPECT_EQ(wrong, 0u) << static_cast<int>(path);
        }
        std::vector<float> table(kM * 256), by_dimension(kM * 256), row(256);
        const std::span<const float> query(rows.data() + 7 * kD, kD);
        // Row 7 serves as the query. The table, the dimension-major table and each single row must
        // all equal fvec_l2sqr of the chunk and codeword exactly.
        pq.compute_distance_table(query, 0, table);
        pq.compute_distance_table_by_dimension(query, 0, by_dimension);
        for (size_t j = 0; j < kM; ++j) {
            pq.compute_distance_row(query, 0, j, row);
            for (size_t c = 0; c < 256; ++c) {
                const float want = distance::fvec_l2sqr(query.subspan(j * w, w), chunk(j).subspan(c * w, w));
                ASSERT_EQ(table[j * 256 + c], want) << j << " " << c;
                ASSERT_EQ(by_dimension[j * 256 + c], want) << j << " " << c;
                ASSERT_EQ(row[c], want) << j << " " << c;
            }
        }
    }
}

// ---- zero rows under cosine -----------------------------------------------------------

// A code reads as a zero row's when every chunk names a codeword of least norm
// (what a chunk of zeros is encoded as) and those codewords decode to a root
// norm of at most 1/2; the marks are exactly the rows with such codes.
TEST(PqZeroRows, CodesOfTheZeroVectorNearerZeroThanUnitLength) {
    using tavren::quant::pq::zero_row_codewords;
    using tavren::quant::pq::zero_row_marks;
    for (const size_t nbits : {size_t{8}, size_t{4}}) {
        // Chunks 5, 5, 5, 4 and 4 wide; m odd, so a 4-bit code ends in a low nibble.
        ProductQuantizer base = ProductQuantizer::with_nbits_balanced(23, 5, nbits);
        const size_t k = base.ksub();
        // Values near 3 give the 5-wide codewords squared norms around 5 * 9 = 45.
        std::vector<float> far = gaussian(23 * k, 81);
        for (float& v : far) v += 3.0f;  // every codeword's squared norm well above 1
        auto codeword = [&](std::vector<float>& book, size_t j, size_t c) {
            const size_t lo = base.chunk_offsets()[j], w = base.chunk_offsets()[j + 1] - lo;
            return std::span<float>(book.data() + lo * k + c * w, w);
        };
        // Sets codeword c in all five chunks to first, followed by rest for its remaining values.
        auto every_chunk = [&](std::vector<float>& book, size_t c, float first, float rest) {
            for (size_t j = 0; j < 5; ++j) {
                std::span<float> y = codeword(book, j, c);
                for (size_t t = 0; t < y.size(); ++t) y[t] = t == 0 ? first : rest;
            }
        };
        struct Case {
            const char* name;
            std::function<void(std::vector<float>&)> edit;
            std::vector<size_t> flagged;  // in every chunk; none: no code reads as a zero row's
        };
        // Codewords 3 and 5 each have squared norm 0.01 per chunk, 0.05 over five chunks. Codeword
        // 9 with 0.5 in chunk 0 totals 0.25, exactly (1/2)^2, and is flagged, while 0.5001 gives
        // 0.25010001 and nothing is flagged. One NaN anywhere empties the result.
        const Case cases[] = {
            {"codewords far from zero", [](std::vector<float>&) {}, {}},
            {"a zero codeword", [&](std::vector<float>& b) { every_chunk(b, 6, 0.0f, 0.0f); }, {6}},
            {"+0 and -0 codewords",
             [&](std::vector<float>& b) {
                 every_chunk(b, 6, 0.0f, 0.0f);
                 every_chunk(b, 2, -0.0f, -0.0f);
             },
             {2, 6}},
            {"two least codewords of norm 0.01 (0.05 in all)",
             [&](std::vector<float>& b) {
                 every_chunk(b, 3, 0.1f, 0.0f);
                 every_chunk(b, 5, 0.0f, 0.0f);
                 for (size_t j = 0; j < 5; ++j) codeword(b, j, 5)[2] = 0.1f;
             },
             {3, 5}},
            {"least norms summing to exactly 1/4",
             [&](std::vector<float>& b) {
                 every_chunk(b, 9, 0.0f, 0.0f);
                 codeword(b, 0, 9)[0] = 0.5f;
             },
             {9}},
            {"least norms summing past 1/4",
             [&](std::vector<float>& b) {
                 every_chunk(b, 9, 0.0f, 0.0f);
                 codeword(b, 0, 9)[0] = 0.5001f;
             },
             {}},
            {"a codeword that is not finite",
             [&](std::vector<float>& b) {
                 every_chunk(b, 6, 0.0f, 0.0f);
                 codeword(b, 4, 1)[0] = std::numeric_limits<float>::quiet_NaN();
             },
             {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " nbits " + std::to_string(nbits));
            ProductQuantizer pq = base;
            std::vector<float> book = far;
            c.edit(book);
            pq.set_centroids(book);
            // zero_row_codewords returns 5 * k bytes, with entry j * k + f set to 1 for each
            // flagged codeword f of chunk j, or nothing when no code qualifies.
            std::vector<uint8_t> want(c.flagged.empty() ? 0 : 5 * k, 0);
            for (size_t j = 0; !c.flagged.empty() && j < 5; ++j) {
                for (size_t f : c.flagged) want[j * k + f] = 1;
            }
            EXPECT_EQ(zero_row_codewords(pq), want);

            // 130 codes (three mark words): the zero vector encoded at 0, the
            // last flagged codeword of every chunk at 64, flagged codewords
            // mixed at 129; the others each name codeword 1 in one chunk.
            const size_t n = 130, cs = pq.code_size();
            // Writes code v for chunk j, keeping the other nibble of a shared 4-bit byte.
            auto put = [&](std::vector<uint8_t>& code, size_t j, size_t v) {
                if (nbits == 8) {
                    code[j] = static_cast<uint8_t>(v);
                } else {
                    code[j / 2] =
                        static_cast<uint8_t>(j % 2 == 0 ? (code[j / 2] & 0xF0) | v : (code[j / 2] & 0x0F) | v << 4);
                }
            };
            // With no flagged codeword, the rows use codeword 6, which in that book is not of
            // least norm.
            const size_t first = c.flagged.empty() ? 6 : c.flagged.front();
            const size_t last = c.flagged.empty() ? 6 : c.flagged.back();
            std::vector<uint8_t> codes;
            for (size_t r = 0; r < n; ++r) {
                std::vector<uint8_t> code(cs, 0);
                // Every row starts with first in all chunks. Row 64 uses last throughout, and row
                // 129 uses last in its odd chunks.
                for (size_t j = 0; j < 5; ++j) put(code, j, r == 64 ? last : r == 129 && j % 2 == 1 ? last : first);
                if (r == 0) {
                    const std::vector<float> zero_row(23, 0.0f);
                    // Row 0 is replaced by the encoder's own code for the zero vector.
                    pq.encode_batch(zero_row, 1, code);
                } else if (r != 64 && r != 129) {
                    // Other rows put codeword 1, far from zero, into chunk r % 5, so they must
                    // stay unmarked.
                    put(code, r % 5, 1);
                }
                codes.insert(codes.end(), code.begin(), code.end());
            }
            const std::vector<uint64_t> marks = zero_row_marks(pq, codes, n);
            if (c.flagged.empty()) {
                EXPECT_TRUE(marks.empty());
            } else {
                // One bit per code in 64-bit words: row 0 is bit 0 of word 0, row 64 is bit 0 of
                // word 1, and row 129 is bit 1 of word 2, giving 1, 1, 2.
                EXPECT_EQ(marks, (std::vector<uint64_t>{1, 1, 2}));
                // Codes of which none reads as a zero row's leave no words.
                EXPECT_TRUE(zero_row_marks(pq, std::span<const uint8_t>(codes).subspan(cs, 63 * cs), 63).empty());
            }
        }
    }
}
