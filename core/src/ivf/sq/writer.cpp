// The IVF-SQ writer's hooks for the engine's writer plan: checks, header,
// bounds and centroids, and each list's blocked codes and ID block.

#include "ivf/sq/writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/metric.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_writer.hpp"

namespace tavren::ivf::sq {

std::vector<uint8_t> blocked_codes(std::span<const uint8_t> codes, writer::RowOrder order, size_t d) {
    const size_t count = order.size();
    const std::optional<uint64_t> len = checked_mul(count, d);
    if (!len) panic("IVF-SQ blocked code length overflows usize");
    check_len(*len, codes.size());
    std::vector<uint8_t> out(static_cast<size_t>(*len));
    for (size_t start = 0; start < count; start += kBlockRows) {
        const size_t k = std::min(kBlockRows, count - start);
        uint8_t* block = out.data() + start * d;
        for (size_t i = 0; i < k; ++i) {
            const size_t position = order[start + i];
            check_index(position, count);
            const uint8_t* row = codes.data() + position * d;
            for (size_t j = 0; j < d; ++j) block[j * k + i] = row[j];
        }
    }
    return out;
}

size_t payload_group_end(std::span<const uint64_t> code_bytes, size_t first, uint64_t limit) {
    check_index(first, code_bytes.size());
    uint64_t sum = code_bytes[first];
    size_t end = first + 1;
    while (end < code_bytes.size()) {
        const std::optional<uint64_t> next = checked_add(sum, code_bytes[end]);
        if (!next || *next > limit) break;
        sum = *next;
        ++end;
    }
    return end;
}

namespace {

// The IVF-SQ file for the writer plan (ivf/ivf_writer.hpp): checks in the
// constructor; payloads blocked a group of lists at a time on the pool and
// written in list order.
class SqFile {
public:
    SqFile(const IVFSQIndex& index, const WriteLimits& limits);

    size_t nlist() const { return nlist_; }
    const Header& header() const { return header_; }
    // Global bounds, per-list bounds, centroids: (3 nlist + 2) d values, far
    // below u64 with (nlist + 1) * d within the section limit.
    uint64_t metadata_bytes() const { return (3 * nlist_ + 2) * d_ * sizeof(float); }
    writer::ListLengths list_lengths(size_t list);
    void write_metadata(base::io::SeekWrite& out);
    void write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry);

private:
    void block_group_of(size_t list);

    const IVFSQIndex& index_;
    const WriteLimits& limits_;
    uint64_t d_ = 0;
    uint64_t nlist_ = 0;
    uint64_t code_size_ = 0;
    Header header_;
    std::vector<int32_t> counts_;
    std::vector<uint64_t> code_bytes_;
    std::vector<writer::SortedList> lists_;
    // The payload group being written: lists [group_first_, group_end_), blocked.
    size_t group_first_ = 0;
    size_t group_end_ = 0;
    std::vector<std::vector<uint8_t>> blocked_;
};

SqFile::SqFile(const IVFSQIndex& index, const WriteLimits& limits)
    : index_(index), limits_(limits), d_(index.dimension()), nlist_(index.nlist()) {
    const quant::sq::ScalarQuantizer& global = index.global_sq();
    const auto& list_sqs = index.list_sqs();
    const auto& list_ids = index.list_ids();
    const auto& list_codes = index.list_codes();
    if (d_ == 0 || nlist_ == 0) invalid_input("IVF-SQ dimension and nlist must be greater than zero");
    // A reader refuses any other metric code.
    if (index.metric() > kMetricCosine) invalid_input("Unknown metric type: {}", index.metric());
    validate_sq_bounds(d_, global.mins(), global.maxs());
    if (list_sqs.size() != nlist_ || list_ids.size() != nlist_ || list_codes.size() != nlist_) {
        invalid_input("IVF-SQ inverted-list state does not match nlist");
    }
    // A reader sizes the bounds section by (nlist + 1) * d and the centroids
    // by nlist * d and refuses either above the section limit: a file beyond
    // them could never be opened.
    if (nlist_ == std::numeric_limits<uint64_t>::max()) invalid_data("section size overflow");
    io::checked_section_size(nlist_ + 1, d_);
    const uint64_t centroid_values = io::checked_section_size(nlist_, d_);
    if (index.centroids().size() != centroid_values) {
        invalid_input("IVF-SQ centroid storage does not match nlist * dimension");
    }
    code_size_ = global.dimension();
    code_bytes_.resize(nlist_);
    for (uint64_t l = 0; l < nlist_; ++l) {
        validate_sq_bounds(d_, list_sqs[l].mins(), list_sqs[l].maxs());
        code_bytes_[l] = io::checked_list_bytes(code_size_, list_ids[l].size());
        if (list_codes[l].size() != code_bytes_[l]) invalid_input("IVF-SQ code length mismatch at list {}", l);
    }
    header_.total = writer::total_rows(list_ids, "total vector count exceeds i64 length limit");
    header_.dimension = io::usize_to_i32(d_, "dimension", limits.max_i32);
    header_.nlist = io::usize_to_i32(nlist_, "nlist", limits.max_i32);
    header_.metric = index.metric();
    std::tie(header_.summary_min, header_.summary_max) = sq_global_bounds(global.mins(), global.maxs());
    counts_.resize(nlist_);
    for (uint64_t l = 0; l < nlist_; ++l) {
        counts_[l] = io::usize_to_i32(list_ids[l].size(), "list count", limits.max_i32);
    }
    lists_ = writer::sort_lists(list_ids);
}

writer::ListLengths SqFile::list_lengths(size_t list) {
    writer::ListLengths lengths;
    lengths.count = counts_[list];
    if (lengths.count == 0) return lengths;
    const std::vector<uint8_t>& id_bytes = lists_[list].ids.bytes;
    lengths.id_bytes_len = io::usize_to_i32(id_bytes.size(), "delta ID section", limits_.max_i32);
    lengths.payload_bytes = list_payload_len(index_.list_ids()[list].size(), code_size_, id_bytes.size());
    return lengths;
}

void SqFile::write_metadata(base::io::SeekWrite& out) {
    const quant::sq::ScalarQuantizer& global = index_.global_sq();
    io::write_f32_slice(out, global.mins());
    io::write_f32_slice(out, global.maxs());
    for (const quant::sq::ScalarQuantizer& q : index_.list_sqs()) {
        io::write_f32_slice(out, q.mins());
        io::write_f32_slice(out, q.maxs());
    }
    io::write_f32_slice(out, index_.centroids());
}

// Blocks the lists of the payload group that holds `list`, in parallel. The
// groups are those of payload_group_end from list 0 on; one that holds no
// row blocks nothing.
void SqFile::block_group_of(size_t list) {
    while (list >= group_end_) {
        group_first_ = group_end_;
        group_end_ = payload_group_end(code_bytes_, group_first_, limits_.group_code_bytes);
    }
    blocked_.assign(group_end_ - group_first_, {});
    base::pool::parallel_for_each_index(group_end_ - group_first_, [&](size_t i) {
        const size_t l = group_first_ + i;
        if (counts_[l] != 0) blocked_[i] = blocked_codes(index_.list_codes()[l], lists_[l].row_order(), d_);
    });
}

void SqFile::write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry) {
    if (list >= group_end_) block_group_of(list);
    out.write_all(blocked_[list - group_first_]);
    writer::write_id_block(out, lists_[list], entry.id_bytes_len);
    blocked_[list - group_first_] = {};
    lists_[list] = writer::SortedList{};
}

}  // namespace

void write_ivfsq_index(const IVFSQIndex& index, base::io::SeekWrite& out) {
    write_ivfsq_index_with_limits(index, out, WriteLimits{});
}

void write_ivfsq_index_with_limits(const IVFSQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits) {
    SqFile file(index, limits);
    writer::write_file(out, file,
                       {writer::OffsetRule::Settled::AfterMetadata, limits.max_i64, io::RangeText::WithValue,
                        "IVF-SQ data offset overflow", "IVF-SQ list offset overflow"});
}

}  // namespace tavren::ivf::sq
