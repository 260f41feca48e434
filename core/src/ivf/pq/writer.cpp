/*
 * Writes an IVF-PQ index to a seekable output through the shared writer plan. PqFile checks the
 * whole index in its constructor and fixes the header, per-list code byte sizes, counts and
 * ID-sorted lists. writer::write_file then asks it for the header, the metadata size, each list's
 * lengths, the metadata and each list's payload. A payload is the list's delta ID block followed
 * by its codes reordered to ascending row-ID order and transposed, built in one buffer reused
 * across lists. Each list's sorted state is dropped once its payload is written.
 */
#include "ivf/pq/writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_writer.hpp"
#include "ivf/pq/format.hpp"

namespace tavren::ivf::pq {

// Byte k of the row at sorted position r lands at out[k * count + r]. For example, with 3 rows and
// code_size 2, byte 1 of sorted row 1 goes to out[4]. Walking 32 x 32 tiles keeps the source rows
// and output columns a tile touches close in cache.
void transpose_sorted_pq_codes(std::span<const uint8_t> codes, writer::RowOrder order, size_t code_size,
                               std::vector<uint8_t>& out) {
    constexpr size_t kTile = 32;
    const size_t count = order.size();
    // The product is checked before resizing, so a huge count times code_size refuses instead of
    // wrapping to a small buffer.
    const std::optional<uint64_t> len = checked_mul(count, code_size);
    if (!len) panic("IVF-PQ transposed code length overflows usize");
    check_len(*len, codes.size());
    out.resize(static_cast<size_t>(*len));
    for (size_t r0 = 0; r0 < count; r0 += kTile) {
        const size_t r1 = std::min(count, r0 + kTile);
        for (size_t k0 = 0; k0 < code_size; k0 += kTile) {
            const size_t k1 = std::min(code_size, k0 + kTile);
            for (size_t r = r0; r < r1; ++r) {
                const size_t p = order[r];
                // Each order entry is bounds-checked, so an order naming a row past the list
                // cannot read beyond `codes`.
                check_index(p, count);
                const uint8_t* row = codes.data() + p * code_size;
                for (size_t k = k0; k < k1; ++k) out[k * count + r] = row[k];
            }
        }
    }
}

namespace {

// A reader refuses non-finite metadata, so the writer does not produce it.
void require_finite(std::span<const float> values, std::string_view what) {
    // The first non-finite value refuses the whole section, naming it by `what`.
    for (float v : values) {
        if (!std::isfinite(v)) invalid_input("IVF-PQ {} holds a non-finite value", what);
    }
}

// The IVF-PQ file for the writer plan (ivf/ivf_writer.hpp): checks in the
// constructor; each payload's codes transposed into one reused buffer.
class PqFile {
public:
    PqFile(const IVFPQIndex& index, const WriteLimits& limits);

    size_t nlist() const { return nlist_; }
    const Header& header() const { return header_; }
    // Rotation (when present), centroids, codebook: each within 2^30 values.
    uint64_t metadata_bytes() const {
        const auto& rotation = index_.opq();
        return ((rotation ? rotation->rotation().size() : 0) + index_.centroids().size() +
                index_.pq().centroids().size()) *
               sizeof(float);
    }
    writer::ListLengths list_lengths(size_t list);
    void write_metadata(base::io::SeekWrite& out);
    void write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry);

private:
    const IVFPQIndex& index_;
    const WriteLimits& limits_;
    uint64_t nlist_ = 0;
    uint64_t code_size_ = 0;
    Header header_;
    std::vector<uint64_t> code_bytes_;
    std::vector<int32_t> counts_;
    std::vector<writer::SortedList> lists_;
    std::vector<uint8_t> transposed_;
};

PqFile::PqFile(const IVFPQIndex& index, const WriteLimits& limits)
    : index_(index), limits_(limits), nlist_(index.nlist()) {
    const quant::pq::ProductQuantizer& pq = index.pq();
    const uint64_t d = index.dimension();
    const uint64_t m = pq.m();
    const uint64_t ksub = pq.ksub();
    const uint64_t dsub = m == 0 ? 0 : d / m;
    code_size_ = pq.code_size();
    const auto& list_ids = index.list_ids();
    const auto& list_codes = index.list_codes();

    // With ksub 16 an odd m is refused before any header field is set.
    if (ksub == 16 && m % 2 != 0) invalid_input("4-bit IVF-PQ requires even m, got {}", m);
    header_.dimension = io::usize_to_i32(d, "dimension", limits.max_i32);
    header_.nlist = io::usize_to_i32(nlist_, "nlist", limits.max_i32);
    header_.m = io::usize_to_i32(m, "pq m", limits.max_i32);
    header_.ksub = io::usize_to_i32(ksub, "pq ksub", limits.max_i32);
    header_.dsub = io::usize_to_i32(dsub, "pq dsub", limits.max_i32);
    // dsub is d / m rounded down, so m * dsub != d catches an m that does not divide d. For
    // example, d = 10 and m = 4 give dsub 2, and 8 != 10. A zero m was already given dsub 0 above
    // and is refused here too.
    if (d == 0 || nlist_ == 0 || m == 0 || m * dsub != d) {
        invalid_input("IVF-PQ dimension, nlist and m must be positive with m dividing the dimension");
    }
    if (index.metric() > kMetricCosine) invalid_input("Unknown metric type: {}", index.metric());
    // The reader sizes each metadata section by these element counts and
    // refuses any above the section limit (the rotation's whether or not the
    // file has one): a file beyond them could never be opened.
    io::checked_section_size(d, d);
    const uint64_t centroid_values = io::checked_section_size(nlist_, d);
    const uint64_t codebook_values = io::checked_section_size(m * ksub, dsub);
    if (index.centroids().size() != centroid_values) {
        invalid_input("IVF-PQ centroid storage does not match nlist * dimension");
    }
    if (pq.centroids().size() != codebook_values) invalid_input("IVF-PQ codebook does not match m * ksub * dsub");
    const std::optional<quant::opq::OPQMatrix>& rotation = index.opq();
    if (rotation && rotation->rotation().size() != d * d) {
        invalid_input("IVF-PQ rotation does not match dimension * dimension");
    }
    if (rotation) require_finite(rotation->rotation(), "rotation");
    require_finite(index.centroids(), "centroids");
    require_finite(pq.centroids(), "codebook");
    // Both per-list vectors must have one entry per list before any list is indexed below.
    if (list_ids.size() != nlist_ || list_codes.size() != nlist_) {
        invalid_input("IVF-PQ inverted-list state does not match nlist");
    }
    header_.total = writer::total_rows(list_ids, "total vector count exceeds i64 length limit");
    header_.metric = index.metric();
    // Delta IDs and transposed codes are always set; OPQ and by-residual follow the index.
    header_.flags =
        kFlagDeltaIds | kFlagTransposedCodes | (rotation ? kFlagOpq : 0) | (index.by_residual() ? kFlagByResidual : 0);

    code_bytes_.resize(nlist_);
    for (uint64_t l = 0; l < nlist_; ++l) {
        // The ID count is clamped to the int64 range before the cast, so the conversion cannot
        // wrap; an overflowing product then refuses as invalid data.
        const std::optional<uint64_t> bytes = format::list_code_bytes(
            static_cast<int64_t>(std::min<uint64_t>(list_ids[l].size(), std::numeric_limits<int64_t>::max())),
            code_size_);
        if (!bytes) invalid_data("inverted list byte size overflow");
        code_bytes_[l] = *bytes;
        // A list's stored codes must be exactly the computed byte count for its row count.
        if (list_codes[l].size() != *bytes) invalid_input("IVFPQ code length mismatch at list {}", l);
    }
    counts_.resize(nlist_);
    for (uint64_t l = 0; l < nlist_; ++l) {
        counts_[l] = io::usize_to_i32(list_ids[l].size(), "list count", limits.max_i32);
    }
    // Every list is sorted up front, so refusals from sorting also come before the first byte is
    // written.
    lists_ = writer::sort_lists(list_ids);
}

writer::ListLengths PqFile::list_lengths(size_t list) {
    writer::ListLengths lengths;
    lengths.count = counts_[list];
    // An empty list keeps zero ID and payload lengths; no ID section is sized for it.
    if (lengths.count == 0) return lengths;
    // This reads the sorted list's ID bytes, so a list's lengths must be asked for before
    // write_payload clears it.
    lengths.id_bytes_len = io::usize_to_i32(lists_[list].ids.bytes.size(), "delta ID section", limits_.max_i32);
    const std::optional<uint64_t> len = format::list_payload_len(lengths.id_bytes_len, code_bytes_[list]);
    if (!len) invalid_input("IVFPQ list size overflow");
    lengths.payload_bytes = *len;
    return lengths;
}

void PqFile::write_metadata(base::io::SeekWrite& out) {
    if (index_.opq()) io::write_f32_slice(out, index_.opq()->rotation());
    io::write_f32_slice(out, index_.centroids());
    io::write_f32_slice(out, index_.pq().centroids());
}

void PqFile::write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry) {
    writer::write_id_block(out, lists_[list], entry.id_bytes_len);
    // The codes are reordered by the same row order as the IDs just written, so code column r
    // matches the r-th ID.
    transpose_sorted_pq_codes(index_.list_codes()[list], lists_[list].row_order(), code_size_, transposed_);
    out.write_all(transposed_);
    // Releasing the sorted list after its payload keeps only unwritten lists in memory.
    lists_[list] = writer::SortedList{};
}

}  // namespace

void write_ivfpq_index(const IVFPQIndex& index, base::io::SeekWrite& out) {
    write_ivfpq_index_with_limits(index, out, WriteLimits{});
}

void write_ivfpq_index_with_limits(const IVFPQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits) {
    PqFile file(index, limits);
    // Offsets are settled after the metadata, using the int64 limit for payload offsets.
    writer::write_file(out, file,
                       {writer::OffsetRule::Settled::AfterMetadata, limits.max_i64, io::RangeText::WithValue,
                        "IVFPQ data start offset overflow", "IVFPQ offset overflow"});
}

}  // namespace tavren::ivf::pq
