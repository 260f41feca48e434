// DiskANN query-side micro-benchmarks.
//   BM_ScorePqNeighbors/m/bits/path: one neighbour list of 64 nodes drawn at
//     random from 200,000 resident codes; the counter ns_per_node.
//   BM_ScorePqNeighbors7/m/path: seven 8-bit nodes (four grouped, three single).
//   BM_RawVectorDistance/d/encoding/path: one stored record (1 f32, 2 f16) under
//     l2, cycling over 64 records; bytes/s count the record bytes read.
//   BM_PoolTakeRecycle/len: take a window buffer and offer it back.
//   BM_OffsetLruTouch/n, BM_OffsetLruTouchPop/n: recency order over n offsets.
//   BM_WindowCacheRound: one beam round's cache work (insert 4 windows, trim).
// path 1 = AVX2 where the processor has it, 0 = the scalar kernels forced.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "base/metric.hpp"
#include "diskann/search.hpp"
#include "diskann/windows.hpp"
#include "kernels/distance.hpp"

namespace {

namespace ds = tavren::diskann::search;
namespace dw = tavren::diskann::windows;
namespace td = tavren::kernels::distance;

// Reads state.range(arg) as the kernel path: nonzero asks for AVX2 and marks the run skipped when
// the processor lacks it, zero forces the scalar kernels; the label names the path asked for.
struct Path {
    explicit Path(benchmark::State& state, int arg) {
        const bool avx2 = state.range(arg) != 0;
        if (avx2 && !tavren::kernels::cpu::avx2_available()) state.SkipWithError("no AVX2 on this processor");
        tavren::kernels::cpu::force_scalar_for_testing(!avx2);
        state.SetLabel(avx2 ? "avx2" : "scalar");
    }
    // Clears the forced-scalar setting when the benchmark function returns, so the next benchmark
    // in the process starts from the default kernel choice.
    ~Path() { tavren::kernels::cpu::force_scalar_for_testing(false); }
};

// Standard normal values from a fixed seed, so every run scores the same tables and vectors.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // Keeps the low 8 bits of each 32-bit draw.
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return v;
}

// With m = 196 and 8-bit codes this is 200,000 x 196 = 39.2 MB of codes.
constexpr size_t kResidentNodes = 200000;

void BM_ScorePqNeighbors(benchmark::State& state) {
    const size_t m = static_cast<size_t>(state.range(0));
    const uint32_t bits = static_cast<uint32_t>(state.range(1));
    Path path(state, 2);
    // 8-bit codes use 256 table entries and one byte per subspace; otherwise 16 entries and
    // ceil(m/2) bytes per node, room for two 4-bit codes per byte (m = 196 gives 98 bytes).
    const size_t ksub = bits == 8 ? 256 : 16;
    const size_t cb = bits == 8 ? m : m - m / 2;
    const auto table = random_floats(m * ksub, 1);
    const auto codes = random_bytes(kResidentNodes * cb, 2);
    std::mt19937 rng(3);
    // Many lists cycled through, so codes come from memory as in a search.
    constexpr size_t kLists = 256, kDegree = 64;
    std::vector<uint32_t> lists(kLists * kDegree);
    // Ids are uniform over the resident nodes and drawn before timing, so one list may repeat an
    // id.
    for (auto& v : lists) v = rng() % kResidentNodes;
    std::vector<ds::ScoredNeighbor> out;
    size_t at = 0;
    for (auto _ : state) {
        // Each call scores the next 64-id slice; at wraps after 256 lists, that is 16,384 ids in
        // all.
        ds::score_pq_neighbors(table, codes, m, bits, std::span<const uint32_t>(lists).subspan(at * kDegree, kDegree),
                               out);
        benchmark::DoNotOptimize(out.data());
        at = (at + 1) % kLists;
    }
    // The inverted rate divides elapsed time by the number of nodes scored, giving the time per
    // node.
    state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * kDegree),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 4 x 2 x 2 = 16 runs; the third argument is the path read by Path.
BENCHMARK(BM_ScorePqNeighbors)->ArgsProduct({{16, 32, 64, 196}, {4, 8}, {0, 1}});

// 8-bit codes of m = 128 over `nodes` resident nodes (1,000,000: 128 MB, as
// in a search of a million rows; 1,000: cached), lists of 16 unvisited
// neighbours (what an expanded node leaves at a million clustered rows).
void BM_ScorePqNeighborsWide(benchmark::State& state) {
    const size_t m = 128;
    const size_t nodes = static_cast<size_t>(state.range(0));
    Path path(state, 1);
    const auto table = random_floats(m * 256, 1);
    // 1,000,000 nodes x 128 bytes is 128 MB of codes; 1,000 nodes is 128 KB.
    const auto codes = random_bytes(nodes * m, 2);
    std::mt19937 rng(3);
    constexpr size_t kLists = 4096, kDegree = 16;
    std::vector<uint32_t> lists(kLists * kDegree);
    // 4,096 lists of 16 ids, drawn before timing.
    for (auto& v : lists) v = rng() % nodes;
    std::vector<ds::ScoredNeighbor> out;
    size_t at = 0;
    for (auto _ : state) {
        ds::score_pq_neighbors(table, codes, m, 8, std::span<const uint32_t>(lists).subspan(at * kDegree, kDegree),
                               out);
        benchmark::DoNotOptimize(out.data());
        at = (at + 1) % kLists;
    }
    state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * kDegree),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScorePqNeighborsWide)->ArgsProduct({{1000, 1000000}, {0, 1}});

void BM_ScorePqNeighbors7(benchmark::State& state) {
    const size_t m = static_cast<size_t>(state.range(0));
    Path path(state, 1);
    const auto table = random_floats(m * 256, 1);
    const auto codes = random_bytes(1024 * m, 2);
    // Seven fixed ids, all below 1,024, so each has a code row in codes.
    const std::vector<uint32_t> nodes = {3, 100, 517, 9, 1000, 44, 802};
    std::vector<ds::ScoredNeighbor> out;
    for (auto _ : state) {
        ds::score_pq_neighbors(table, codes, m, 8, nodes, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * nodes.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScorePqNeighbors7)->ArgsProduct({{16, 32, 64}, {0, 1}});

void BM_RawVectorDistance(benchmark::State& state) {
    const size_t d = static_cast<size_t>(state.range(0));
    const uint32_t encoding = static_cast<uint32_t>(state.range(1));
    Path path(state, 2);
    constexpr size_t kRecords = 64;
    const auto q = random_floats(d, 4);
    const auto values = random_floats(d * kRecords, 5);
    // Bytes per record: 4 per dimension for f32, otherwise 2 (f16); d = 768 gives 3,072 or 1,536.
    const size_t rb = encoding == ds::kRawVectorF32 ? 4 * d : 2 * d;
    std::vector<uint8_t> records(rb * kRecords);
    if (encoding == ds::kRawVectorF32) {
        // For f32, records.size() equals the byte size of values, so the floats are copied
        // unchanged.
        std::memcpy(records.data(), values.data(), records.size());
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            // Each float is converted to its f16 bit pattern and stored at 2 bytes per value.
            const uint16_t h = td::f32_to_f16_bits(values[i]);
            std::memcpy(records.data() + 2 * i, &h, 2);
        }
    }
    // Chosen after Path has set the path and before timing, so the loop measures only the distance
    // call.
    const auto kernel = ds::selected_raw_vector_distance_kernel(d);
    size_t at = 0;
    for (auto _ : state) {
        const float dist = ds::raw_vector_distance(q, std::span<const uint8_t>(records).subspan(at * rb, rb), encoding,
                                                   tavren::kMetricL2, kernel);
        benchmark::DoNotOptimize(dist);
        // Cycles over the 64 records so successive calls read different memory.
        at = (at + 1) % kRecords;
    }
    // Counts only the record bytes read per call, not the query.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rb));
}
BENCHMARK(BM_RawVectorDistance)->ArgsProduct({{128, 768, 1024}, {1, 2}, {0, 1}});

void BM_PoolTakeRecycle(benchmark::State& state) {
    const uint64_t len = static_cast<uint64_t>(state.range(0));
    dw::WindowBufferPool pool;
    // A pool holding a mix of sizes, as after reads of several profiles.
    for (uint64_t cap : {4096u, 16384u, 65536u, 32768u, 4096u, 16384u}) {
        std::vector<uint8_t> b;
        b.reserve(cap);
        pool.recycle(std::move(b));
    }
    for (auto _ : state) {
        // Each iteration takes a buffer of len bytes and recycles it, so the pool's contents stay
        // the same from one iteration to the next.
        auto b = pool.take(len);
        benchmark::DoNotOptimize(b.data());
        pool.recycle(std::move(b));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_PoolTakeRecycle)->Arg(4096)->Arg(16384)->Arg(65536);

void BM_OffsetLruTouch(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    dw::OffsetLru lru;
    // Fills the order with n offsets 4,096 apart before timing.
    for (size_t i = 0; i < n; ++i) lru.touch(i * 4096);
    std::mt19937_64 rng(6);
    std::vector<uint64_t> order(4096);
    // Offsets are drawn from those already touched, so the loop times only touches of existing
    // offsets.
    for (auto& o : order) o = (rng() % n) * 4096;
    size_t at = 0;
    for (auto _ : state) {
        lru.touch(order[at]);
        // 4,096 is a power of two, so the mask wraps at back to 0 after 4,095.
        at = (at + 1) & 4095;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OffsetLruTouch)->Arg(16)->Arg(256)->Arg(2048);

void BM_OffsetLruTouchPop(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    dw::OffsetLru lru;
    for (size_t i = 0; i < n; ++i) lru.touch(i * 4096);
    // Starts just past the last filled offset, so every timed touch is a new offset.
    uint64_t next = n * 4096;
    for (auto _ : state) {
        lru.touch(next);
        next += 4096;
        // Each new offset is paired with one pop_oldest call.
        benchmark::DoNotOptimize(lru.pop_oldest());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OffsetLruTouchPop)->Arg(16)->Arg(256)->Arg(2048);

void BM_WindowCacheRound(benchmark::State& state) {
    dw::WindowBufferPool pool;
    dw::AdjacencyWindowCache cache;
    uint64_t next = 0;
    std::vector<dw::ReadWindow> needed(4);
    for (auto _ : state) {
        // Four 16 KiB windows at offsets never used before, as next advances by 4 x 16,384 =
        // 65,536 each round.
        for (size_t i = 0; i < 4; ++i) needed[i] = {next + i * 16384, 16384};
        // Called with the round's four windows and their total of 65,536 bytes before any of them
        // is inserted.
        dw::prepare_adjacency_window_cache(needed, 4 * 16384, cache, pool);
        // Each window's payload is a pool buffer of its length, so trim can hand buffers back for
        // the next round's take.
        for (const auto& w : needed) cache.insert(w.offset, dw::WindowPayload::owned(pool.take(w.len)));
        // Trims the cache with a 1 MiB argument, 16 rounds' worth of windows.
        cache.trim(pool, 1 << 20);
        next += 4 * 16384;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_WindowCacheRound);

}  // namespace

BENCHMARK_MAIN();
