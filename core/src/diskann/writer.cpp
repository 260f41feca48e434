/*
 * Turns a trained index into one DiskANN file written strictly forward. prepare_build supplies the
 * config, graph, node permutation and PQ codes, and the page plan and row-ID encoding feed a
 * header that fixes every section offset and the file length before any byte goes out. The header,
 * sections 0 to 4, the adjacency pages and, for the compact layout only, the raw vectors then
 * follow with zero fills between. A running count `written` is re-anchored to the header's section
 * ends and checked against the output's position at each fill and at the end. Each phase is timed
 * into the returned stats.
 */
#include "diskann/writer.hpp"

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "diskann/format.hpp"

namespace tavren::diskann::writer {

namespace {

using Clock = std::chrono::steady_clock;

// The host's position must agree with what the writer has handed over: a
// disagreeing callback would otherwise size zero fills from a wrong base.
void check_position(base::io::SeekWrite& output, uint64_t written) {
    const uint64_t pos = output.pos();
    if (pos != written) {
        fail(ErrorKind::InvalidInput, "DiskANN writer ended at {}, expected {}", pos, written);
    }
}

}  // namespace

// Both checks run before any byte is written, since padding cannot undo a position past target and
// a position unequal to `written` means the count is wrong. Example with 4096-byte pages: written
// 100 and target 4096 give one piece of 3996; a target at or below written writes nothing.
void pad_to(base::io::SeekWrite& output, uint64_t& written, uint64_t target) {
    const uint64_t pos = output.pos();
    if (pos > target) fail(ErrorKind::InvalidInput, "DiskANN writer passed a section offset");
    if (pos != written) fail(ErrorKind::InvalidInput, "DiskANN writer ended at {}, expected {}", pos, written);
    // One page of zeros shared by every call, so no fill allocates a buffer.
    static constexpr std::array<uint8_t, options::diskann_limits::kPageBytes> kZeros{};
    while (written < target) {
        const uint64_t piece = std::min<uint64_t>(target - written, options::diskann_limits::kPageBytes);
        output.write_all(std::span<const uint8_t>(kZeros.data(), piece));
        written += piece;
    }
}

DiskAnnWriteStats write_diskann_index_with_stats(const index::DiskAnnIndex& index, base::io::SeekWrite& output) {
    const auto start = Clock::now();
    // The header's offsets are absolute and `written` starts at 0, so any other start would make
    // every later check fail.
    if (output.pos() != 0) fail(ErrorKind::InvalidInput, "DiskANN output must start at offset zero");

    const index::PreparedDiskAnn prepared = index.prepare_build();
    // The settings and code the build chose, which may be narrower than
    // training's choice (DiskAnnIndex::choose_code).
    const options::diskann_limits::DiskAnnBuildConfig& config = prepared.config;
    const uint64_t n = index.row_ids().size();
    const size_t d = index.dimension();

    // Per-node vector size given to the page planner and page writer; it stays 0 unless the layout
    // is interleaved.
    uint64_t vector_bytes = 0;
    if (config.storage_layout == options::diskann_limits::StorageLayout::Interleaved) {
        if (__builtin_mul_overflow(
                uint64_t{d}, options::diskann_limits::raw_bytes_per_value(config.raw_vector_encoding), &vector_bytes)) {
            fail(ErrorKind::InvalidInput, "DiskANN raw vector size overflows usize");
        }
    }
    const graph::vamana::CompactAdjacency& adjacency = prepared.graph.adjacency();
    format::GraphView view;
    view.node_count = n;
    view.neighbors = [&](uint64_t i) { return adjacency[i]; };
    view.vector = [&](uint64_t i) { return prepared.vector(index, i); };
    const format::PagePlan plan = format::plan_adjacency_pages(view, vector_bytes);

    // Nothing has been written yet, so an empty index fails with the output untouched.
    if (n == 0) fail(ErrorKind::InvalidInput, "DiskANN row IDs must not be empty");
    const auto& order = prepared.permutation.order;
    const auto& ids = index.row_ids();
    // Entry i is the ID of the row at order[i], so row IDs follow the build's node order, like the
    // PQ codes written per node below.
    const format::RowIdStorage row_ids = format::RowIdStorage::encode(n, [&](uint64_t i) { return ids[order[i]]; });

    const quant::pq::ProductQuantizer& pq = *prepared.pq;
    const format::DiskAnnHeader header = format::DiskAnnHeader::for_layout_with_adjacency_pages_and_pq_bits(
        d, n, prepared.graph.entry(), pq.m(), pq.nbits(), index.metric(), config, row_ids.section_length(),
        plan.page_count);

    DiskAnnWriteStats stats;
    stats.shard_count = prepared.shard_count;
    stats.prepare = prepared.timings;

    auto t = Clock::now();
    uint64_t written = 0;
    const auto header_bytes = header.encode();
    output.write_all(header_bytes);
    written += header_bytes.size();
    // The header sits at the start of the first page; zeros fill the rest of it so the sections
    // begin on the page boundary.
    pad_to(output, written, options::diskann_limits::kPageBytes);
    {
        format::ChunkedSectionWriter sink(output);
        const auto offsets = pq.chunk_offsets();
        const std::vector<uint64_t> chunk_offsets(offsets.begin(), offsets.end());
        format::write_pq_codebook({d, pq.m(), pq.nbits(), pq.ksub(), chunk_offsets, pq.centroids()}, sink);
        format::write_row_id_section(row_ids, sink);
        for (uint64_t i = 0; i < n; ++i) sink.write_bytes(prepared.pq_code(index, i));
        {
            const std::vector<uint32_t> by_row_id = format::row_id_order(row_ids);
            format::write_row_id_order(by_row_id, sink);
        }
        format::write_adjacency_index(plan.locators, sink);
        sink.finish();
    }
    // The sink's bytes are not counted here, so `written` comes from the header; the next pad_to
    // compares it with the real position and fails if the sink wrote a different amount.
    written = header.sections[4].offset + header.sections[4].length;
    stats.sections = Clock::now() - t;

    t = Clock::now();
    pad_to(output, written, header.sections[5].offset);
    {
        format::ChunkedSectionWriter sink(output);
        format::write_adjacency_pages(view, plan, vector_bytes, config.raw_vector_encoding, sink);
        sink.finish();
    }
    written = header.sections[5].offset + header.sections[5].length;
    stats.pages = Clock::now() - t;

    t = Clock::now();
    // The interleaved layout already holds the vectors in the adjacency pages, so section 6 is
    // written only for the compact layout.
    if (!header.interleaved()) {
        // write_vector_records writes to the output directly with no pad_to before it, so the
        // position is checked here.
        check_position(output, written);
        format::write_vector_records(
            n, [&](uint64_t i) { return prepared.vector(index, i); }, config.raw_vector_encoding, output);
        written = header.sections[6].offset + header.sections[6].length;
    }
    stats.raw_vectors = Clock::now() - t;

    const uint64_t end = output.pos();
    if (end != header.file_length) {
        fail(ErrorKind::InvalidInput, "DiskANN writer ended at {}, expected {}", end, header.file_length);
    }
    stats.total = Clock::now() - start;
    return stats;
}

}  // namespace tavren::diskann::writer
