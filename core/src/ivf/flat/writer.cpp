/*
 * Checks an IVFFlatIndex and lays it out for the shared writer plan. FlatFile validates the
 * dimension, the list storage and the centroid length in its constructor, converts header fields
 * to i32 under the caller's limits, and sorts each list's IDs. list_lengths must run for every
 * list before write_metadata, because write_metadata sizes the single Stager from the largest
 * section recorded so far and then streams the centroids through it. write_payload then writes
 * each list's ID block straight to the output and its rows through the stager, and drops the
 * list's sorted plan once they are out.
 */
#include "ivf/flat/writer.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/flat/format.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_writer.hpp"

namespace tavren::ivf::flat {

namespace {

// An i32 file field; the limit is the type's range unless a test lowered it.
int32_t to_i32(uint64_t value, std::string_view what, const WriteLimits& limits) {
    // Bounds value by limits.max_i32 as well as the i32 range, so a test can lower max_i32 to
    // reach the refusal; over the bound it raises InvalidInput naming `what`.
    return io::usize_to_i32(value, what, limits.max_i32);
}

// The one byte buffer of a write. A section starts with an empty buffer; the
// buffer goes out in one call whenever it holds exactly `limit` bytes, and a
// remainder at the end of the section in one more call.
class Stager {
public:
    // The buffer never needs more than the largest section, because end_section empties it after
    // each one: with a 64 MiB limit and 1000 lists of 128 dimensions, a 512000-byte centroid
    // section as the largest gives a 512000-byte buffer.
    Stager(base::io::SeekWrite& out, uint64_t limit, uint64_t largest_section)
        : out_(out),
          limit_(static_cast<size_t>(limit)),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(limit, largest_section)))) {}

    // Copies in pieces that fit the room left before the limit and flushes a full buffer before
    // going on: with limit 10, fill 7 and 8 bytes to add, 3 bytes fill it and go out as one
    // 10-byte write, then 5 bytes remain with fill 5.
    void append(const void* data, size_t len) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (len > 0) {
            const size_t take = std::min(len, limit_ - fill_);
            std::memcpy(buffer_.get() + fill_, p, take);
            fill_ += take;
            p += take;
            len -= take;
            if (fill_ == limit_) {
                fill_ = 0;
                out_.write_all(std::span<const uint8_t>(buffer_.get(), limit_));
            }
        }
    }

    // Flushing here puts this section on the output before anything written directly afterwards,
    // such as the next list's ID block; an empty buffer issues no call.
    void end_section() {
        if (fill_ == 0) return;
        const size_t len = fill_;
        fill_ = 0;
        out_.write_all(std::span<const uint8_t>(buffer_.get(), len));
    }

private:
    base::io::SeekWrite& out_;
    size_t limit_;
    std::unique_ptr<uint8_t[]> buffer_;  // min(limit, largest section) bytes
    // Bytes held and not yet written; each section ends with end_section, so this stays within the
    // largest section and the copies stay inside the buffer.
    size_t fill_ = 0;
};

}  // namespace

void write_ivfflat_index(const IVFFlatIndex& index, base::io::SeekWrite& out) {
    write_ivfflat_index_with_limits(index, out, WriteLimits{});
}

// Only the staging size differs from the defaults; max_i32 and max_i64 keep the types' full
// ranges.
void write_ivfflat_index_with_buffer_limit(const IVFFlatIndex& index, base::io::SeekWrite& out,
                                           uint64_t staging_bytes) {
    WriteLimits limits;
    limits.staging_bytes = staging_bytes;
    write_ivfflat_index_with_limits(index, out, limits);
}

namespace {

// The IVF-FLAT file for the writer plan (ivf/ivf_writer.hpp): checks in the
// constructor, centroids and rows staged through one buffer.
class FlatFile {
public:
    FlatFile(const IVFFlatIndex& index, const WriteLimits& limits);

    size_t nlist() const { return nlist_; }
    const Header& header() const { return header_; }
    uint64_t metadata_bytes() const { return centroid_bytes_; }
    writer::ListLengths list_lengths(size_t list);
    void write_metadata(base::io::SeekWrite& out);
    void write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry);

private:
    const IVFFlatIndex& index_;
    const WriteLimits& limits_;
    uint64_t d_ = 0;
    uint64_t nlist_ = 0;
    Header header_;
    uint64_t bytes_per_vector_ = 0;
    uint64_t centroid_bytes_ = 0;
    uint64_t largest_section_ = 0;  // the staging buffer need not be larger
    std::vector<writer::SortedList> lists_;
    std::optional<Stager> stager_;
};

FlatFile::FlatFile(const IVFFlatIndex& index, const WriteLimits& limits)
    : index_(index), limits_(limits), d_(index.dimension()), nlist_(index.nlist()) {
    // A zero limit would let append take nothing from its input on each round and loop forever.
    TD_ASSERT(limits.staging_bytes > 0, "IVF-FLAT staging buffer limit must be greater than 0");
    const auto& list_ids = index.list_ids();
    const auto& list_rows = index.list_rows();
    if (d_ == 0) invalid_input("dimension must be greater than 0");
    if (nlist_ == 0) invalid_input("nlist must be greater than 0");
    // Each of the nlist lists needs its own ID vector and its own row vector.
    if (list_ids.size() != nlist_ || list_rows.size() != nlist_) {
        invalid_input("IVF-FLAT list storage does not match nlist");
    }
    // Also bounds nlist*d by the section element limit, which lets the centroid byte count below
    // be formed without another check.
    const uint64_t centroid_values = io::checked_section_size(nlist_, d_, "section size overflow in IVF-FLAT header");
    if (index.centroids().size() != centroid_values) {
        invalid_input("centroid length {} does not match nlist*d {}", index.centroids().size(), centroid_values);
    }
    // Every list must hold d floats per row ID, so 3 IDs at d 128 need 384 floats; the product is
    // checked first so that a huge ID count cannot wrap to a matching length.
    for (uint64_t j = 0; j < nlist_; ++j) {
        const std::optional<uint64_t> expected = checked_mul(d_, list_ids[j].size());
        if (!expected) invalid_input("IVF-FLAT vector length overflow");
        if (list_rows[j].size() != *expected) {
            invalid_input("list {} vector length {} does not match ids*d {}", j, list_rows[j].size(), *expected);
        }
    }
    // The file stores these as i32, so a dimension or nlist above limits.max_i32 is refused here,
    // before any byte is written.
    header_.dimension = to_i32(d_, "dimension", limits);
    header_.nlist = to_i32(nlist_, "nlist", limits);
    header_.metric = index.metric();
    header_.total = static_cast<uint64_t>(writer::total_rows(list_ids, "total vector count exceeds i64 length limit"));

    // The sorted per-list plans stay in lists_ until each payload is written: list_lengths reads
    // their encoded ID bytes, and write_payload reads their row order.
    lists_ = writer::sort_lists(list_ids);
    const std::optional<uint64_t> bytes_per_vector = checked_mul(d_, sizeof(float));
    if (!bytes_per_vector) invalid_input("IVF-FLAT bytes per vector overflow");
    bytes_per_vector_ = *bytes_per_vector;
    centroid_bytes_ = centroid_values * sizeof(float);  // <= 2^32: no overflow
    // The centroids are the first section; list_lengths raises this to the largest row section.
    largest_section_ = centroid_bytes_;
}

// Besides returning the lengths, each call records the list's row bytes in largest_section_, which
// later sizes the stager. An empty list gets only a zero count.
writer::ListLengths FlatFile::list_lengths(size_t list) {
    writer::ListLengths lengths;
    lengths.count = to_i32(index_.list_ids()[list].size(), "list count", limits_);
    if (lengths.count == 0) return lengths;
    lengths.id_bytes_len = to_i32(lists_[list].ids.bytes.size(), "delta ID section", limits_);
    const std::optional<uint64_t> row_bytes = format::list_code_bytes(lengths.count, bytes_per_vector_);
    if (!row_bytes) invalid_data("IVF-FLAT list byte size overflow");
    largest_section_ = std::max(largest_section_, *row_bytes);
    // The payload is the 12-byte ID block header, the ID section and the rows: 3 rows at d 128
    // with a 5-byte ID section give 12 + 5 + 1536 = 1553 bytes.
    const std::optional<uint64_t> payload = format::list_payload_len(lengths.id_bytes_len, *row_bytes);
    if (!payload) invalid_input("IVF-FLAT list size overflow");
    lengths.payload_bytes = *payload;
    return lengths;
}

void FlatFile::write_metadata(base::io::SeekWrite& out) {
    // Creating the stager here needs largest_section_ to be complete, so list_lengths must already
    // have run for every list.
    stager_.emplace(out, limits_.staging_bytes, largest_section_);
    stager_->append(index_.centroids().data(), centroid_bytes_);
    stager_->end_section();
}

void FlatFile::write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry) {
    writer::SortedList& sorted = lists_[list];
    // The ID block goes straight to out; it lands in file order only because the previous section
    // ended with end_section and left the stager empty.
    writer::write_id_block(out, sorted, entry.id_bytes_len);
    const float* rows = index_.list_rows()[list].data();
    const size_t row_len = static_cast<size_t>(bytes_per_vector_);
    // With no order the rows go out as stored, in one append; otherwise each stored row is
    // appended in the sequence that order lists.
    if (sorted.order.empty()) {
        stager_->append(rows, static_cast<size_t>(bytes_per_vector_ * sorted.rows));
    } else {
        for (uint32_t position : sorted.order) stager_->append(rows + position * d_, row_len);
    }
    stager_->end_section();
    sorted = writer::SortedList{};  // the list is out: release its plan
}

}  // namespace

void write_ivfflat_index_with_limits(const IVFFlatIndex& index, base::io::SeekWrite& out, const WriteLimits& limits) {
    // Every check in the constructor runs before writer::write_file is called, so an invalid index
    // throws before out is touched.
    FlatFile file(index, limits);
    writer::write_file(out, file,
                       {writer::OffsetRule::Settled::BeforeFirstByte, limits.max_i64, io::RangeText::WithValue,
                        "IVF-FLAT data start offset overflow", "IVF-FLAT offset overflow"});
}

}  // namespace tavren::ivf::flat
