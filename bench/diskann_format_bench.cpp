// DiskANN format codecs on the read path: packed row-ID lookups, one page
// check, one list decode, and f16 narrowing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "diskann/format.hpp"
#include "kernels/distance.hpp"

namespace df = tavren::diskann::format;

namespace {

// A page of varint lists: nodes i = 0..k-1 with 16 neighbours each, ids near i.
struct PageFixture {
    df::DiskAnnHeader header;
    df::AdjacencyIndex index;
    std::vector<uint8_t> page = std::vector<uint8_t>(4096);
    uint64_t nodes = 0;

    // Node i gets neighbours (i + 7k) mod 1000 for k = 1..16, so node 0 lists 7, 14, ..., 112;
    // lists are packed one after another until the next one no longer fits in the 4096-byte page.
    PageFixture() {
        const uint64_t n = 1000;
        std::vector<std::vector<uint32_t>> lists;
        uint64_t used = 0;
        while (true) {
            std::vector<uint32_t> list;
            for (uint32_t k = 1; k <= 16; ++k) list.push_back(static_cast<uint32_t>((lists.size() + 7 * k) % n));
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            std::vector<uint8_t> bytes;
            df::encode_adjacency_list(list, df::plan_adjacency_list(list).raw, bytes);
            // The size check comes before the copy, so the page never overflows and the list that
            // does not fit is dropped, ending the loop.
            if (used + bytes.size() > 4096) break;
            std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(used));
            // Every 16th list opens a new block; its offset must be pushed before the relative
            // offset is taken, since the first list would otherwise read back() of an empty
            // vector.
            if (lists.size() % 16 == 0) index.block_offsets.push_back(used);
            // Offsets inside a block are stored as 16 bits relative to the block start, which
            // holds because the page is only 4096 bytes.
            index.relative_offsets.push_back(static_cast<uint16_t>(used - index.block_offsets.back()));
            index.metadata.push_back(static_cast<uint16_t>(list.size()));
            used += bytes.size();
            lists.push_back(std::move(list));
        }
        nodes = lists.size();
        header.max_degree = 16;
        header.flags = df::kFlagsCompact;
        header.raw_vector_encoding = 1;
        // The section lengths are set so validation sees an index sized for the packed nodes and
        // exactly one page.
        header.sections[df::kSectionAdjacencyIndex].length = df::adjacency_index_serialized_len(nodes);
        header.sections[df::kSectionAdjacencyPages].length = 4096;
        // Neighbour ids run to n - 1; the index covers the page's own nodes.
        header.vector_count = n;
    }
};

void BM_ValidateAdjacencyPage(benchmark::State& state) {
    PageFixture f;
    for (auto _ : state) df::validate_adjacency_page_payload(f.header, f.index, 0, f.page);
    state.counters["nodes"] = static_cast<double>(f.nodes);
    // Each iteration is counted as the full 4096-byte page, even though the packed lists may use
    // fewer bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ValidateAdjacencyPage);

void BM_DecodeAdjacencyList(benchmark::State& state) {
    PageFixture f;
    std::vector<uint32_t> out;
    uint64_t node = 0;
    for (auto _ : state) {
        const auto loc = *f.index.locator(node);
        benchmark::DoNotOptimize(df::decode_adjacency_list(std::span<const uint8_t>(f.page).subspan(loc.offset),
                                                           loc.degree(), loc.raw(), out));
        // The node index cycles through the packed nodes and wraps to 0, so each decode reads a
        // list that was written to the page.
        node = node + 1 == f.nodes ? 0 : node + 1;
    }
}
BENCHMARK(BM_DecodeAdjacencyList);

void BM_PackedRowIdGet(benchmark::State& state) {
    // n is a power of two, so the mask below is n modulo; the odd step 7919 is coprime to 2^20, so
    // node visits all n entries before repeating.
    const uint64_t n = 1 << 20;
    const df::RowIdStorage ids =
        df::RowIdStorage::encode(n, [](uint64_t i) { return static_cast<int64_t>((i * 2654435761u) % 1000003); });
    uint64_t node = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        // Summing the looked-up IDs and passing the sum to DoNotOptimize keeps the reads from
        // being removed.
        sum += *ids.get(node);
        node = (node + 7919) & (n - 1);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PackedRowIdGet);

// Argument 0: the scalar conversion; 1: F16C when the processor has it.
void BM_F32ToF16(benchmark::State& state) {
    const bool scalar = state.range(0) == 0;
    std::vector<float> in(1024);
    // Inputs run from -100 up to 1023 * 0.37 - 100 = 278.51, inside the f16 range.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.37f - 100.0f;
    std::vector<uint16_t> out(in.size());
    tavren::kernels::cpu::force_scalar_for_testing(scalar);
    for (auto _ : state) {
        tavren::kernels::distance::f32_to_f16(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Scalar mode is reset so benchmarks run after this one in the same binary are not affected.
    tavren::kernels::cpu::force_scalar_for_testing(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_F32ToF16)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
