// RaBitQ per-vector costs: rotating one vector and encoding one rotated
// residual, at the Fashion-MNIST dimension (784, padded to 832), on the AVX2
// and the scalar paths.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/distance.hpp"
#include "quant/rabitq.hpp"

namespace {

std::vector<float> random_vector(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = normal(g);
    return v;
}

void BM_Rotate(benchmark::State& state) {
    tavren::kernels::cpu::force_scalar_for_testing(state.range(1) != 0);
    const size_t d = static_cast<size_t>(state.range(0));
    const tavren::quant::rabitq::RQRotation rotation(d, tavren::quant::rabitq::kDefaultSeed, 4);
    const std::vector<float> x = random_vector(d, 1);
    std::vector<float> out(rotation.padded_dimension()), scratch(rotation.padded_dimension());
    for (auto _ : state) {
        rotation.rotate(x, out, scratch);
        benchmark::DoNotOptimize(out.data());
    }
    tavren::kernels::cpu::force_scalar_for_testing(false);
}
BENCHMARK(BM_Rotate)->Args({784, 0})->Args({784, 1})->Args({128, 0});

void BM_Encode(benchmark::State& state) {
    const size_t bits = static_cast<size_t>(state.range(0));
    const auto q = tavren::quant::rabitq::RaBitQuantizer::create(784, bits);
    const std::vector<float> r = random_vector(q.padded_dimension, 2), c = random_vector(q.padded_dimension, 3);
    tavren::quant::rabitq::RQEncodeScratch scratch(q.padded_dimension);
    std::vector<uint8_t> out(q.code_bytes());
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.encode_with_scratch(r, c, 0, out, scratch));
    }
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(4)->Arg(8);

// The tables of one rotated query at D' 832 (byte tables, FastScan codes,
// the scalars), into a reused context.
void BM_PrepareQuery(benchmark::State& state) {
    const auto q = tavren::quant::rabitq::RaBitQuantizer::create(784, 4);
    const std::vector<float> rotated = random_vector(q.padded_dimension, 8);
    tavren::quant::rabitq::RQQueryContext ctx;
    for (auto _ : state) {
        q.prepare_query_into(rotated, ctx);
        benchmark::DoNotOptimize(ctx.byte_lut.data());
    }
}
BENCHMARK(BM_PrepareQuery);

// Exact byte-table sums of one block of 32 rows (the IVF-RQ list scan's
// sign plane and refinement planes): plane sizes 16 (D' = 128) and 104
// (D' = 832); second argument 1 for the scalar loop.
void BM_ByteTableBlock(benchmark::State& state) {
    tavren::kernels::cpu::force_scalar_for_testing(state.range(1) != 0);
    const size_t plane = static_cast<size_t>(state.range(0));
    const std::vector<float> lut = random_vector(256 * plane, 4);
    std::mt19937 g(5);
    std::vector<uint8_t> block(32 * plane);
    for (uint8_t& b : block) b = static_cast<uint8_t>(g());
    float out[32];
    for (auto _ : state) {
        tavren::quant::rabitq::byte_table_block_sums(lut.data(), block.data(), plane, 32, out);
        tavren::quant::rabitq::byte_table_block_add(lut.data(), block.data(), plane, 32, 4.0f, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
    tavren::kernels::cpu::force_scalar_for_testing(false);
}
BENCHMARK(BM_ByteTableBlock)->Args({16, 0})->Args({16, 1})->Args({104, 0})->Args({104, 1});

// `count` listed rows of a random 4-bit block of 32 rows at D' 832 and
// its byte tables.
struct ListedRows {
    static constexpr size_t plane = 104, bits = 4;
    std::vector<float> lut = random_vector(256 * plane, 4);
    std::vector<uint8_t> block = std::vector<uint8_t>(32 * plane * bits);
    uint8_t rows[32] = {};
    size_t count;

    explicit ListedRows(size_t n) : count(n) {
        std::mt19937 g(7);
        for (uint8_t& b : block) b = static_cast<uint8_t>(g());
        for (size_t i = 0; i < count; ++i) rows[i] = static_cast<uint8_t>((5 * i + 3) % 32);
    }
};

// The refinement sums of the listed rows, with the exact sign-plane sums (a
// FastScan block's refined rows).
void BM_RowsRefine(benchmark::State& state) {
    const ListedRows r(static_cast<size_t>(state.range(0)));
    float acc[32] = {}, exact[32];
    for (auto _ : state) {
        tavren::quant::rabitq::byte_table_rows_refine(r.lut.data(), r.block.data(), r.plane, r.bits, 32, r.rows,
                                                      r.count, 8.0f, acc, exact);
        benchmark::DoNotOptimize(exact);
    }
}
BENCHMARK(BM_RowsRefine)->DenseRange(1, 12)->Arg(16)->Arg(32);

// The same rows' exact sums alone (a short block's rows, and a FastScan
// block's whose first test the exact sum decides).
void BM_RowsExact(benchmark::State& state) {
    const ListedRows r(static_cast<size_t>(state.range(0)));
    float exact[32], sign[32];
    for (auto _ : state) {
        tavren::quant::rabitq::byte_table_rows_exact(r.lut.data(), r.block.data(), r.plane, r.bits, 32, r.rows, r.count,
                                                     8.0f, exact, sign);
        benchmark::DoNotOptimize(exact);
    }
}
BENCHMARK(BM_RowsExact)->DenseRange(1, 12)->Arg(16)->Arg(32);

void BM_BlockRefine(benchmark::State& state) {
    const size_t plane = 104, bits = 4;
    const std::vector<float> lut = random_vector(256 * plane, 4);
    std::mt19937 g(7);
    std::vector<uint8_t> block(32 * plane * bits);
    for (uint8_t& b : block) b = static_cast<uint8_t>(g());
    float acc[32] = {}, exact[32];
    std::vector<float> terms(tavren::quant::rabitq::refine_terms(bits, plane, 32));
    for (auto _ : state) {
        tavren::quant::rabitq::byte_table_block_refine(lut.data(), block.data(), plane, bits, 32, 8.0f, acc, exact,
                                                       terms.data());
        benchmark::DoNotOptimize(exact);
    }
}
BENCHMARK(BM_BlockRefine);

// The three lower planes of one 4-bit block of n rows at D' 832 (the list
// scan's bounds): one FastScan call per plane, or one call for the three.
void BM_FastScanLowerPlanes(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool together = state.range(1) != 0;
    const auto q = tavren::quant::rabitq::RaBitQuantizer::create(784, 4);
    const size_t p = q.plane_size;
    const tavren::quant::rabitq::RQQueryContext ctx = q.prepare_query(random_vector(q.padded_dimension, 4));
    std::vector<uint8_t> codes(3 * p * n);
    std::mt19937 g(5);
    for (uint8_t& b : codes) b = static_cast<uint8_t>(g());
    float out[3 * 32];
    for (auto _ : state) {
        if (together) {
            tavren::quant::rabitq::fastscan_plane_rows(ctx, p, codes.data(), n, 3, codes.size(), out);
        } else {
            for (size_t b = 0; b < 3; ++b) {
                tavren::quant::rabitq::fastscan_rows(ctx, p, codes.data() + b * p * n, n, codes.size() - b * p * n,
                                                     out + 32 * b);
            }
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FastScanLowerPlanes)->Args({32, 0})->Args({32, 1})->Args({13, 0})->Args({13, 1});

}  // namespace

BENCHMARK_MAIN();
