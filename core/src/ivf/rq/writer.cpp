/*
 * Writes an in-memory IVF-RQ index to a seekable output. write_ivfrq_index_with_limits builds an
 * RqFile, whose constructor runs every index check and fills the header before anything is
 * written, then hands it to the shared writer plan. That plan asks the RqFile for each list's
 * lengths, its centroid metadata and each payload in turn. Each payload is the list's delta-coded
 * IDs, followed by its codes and factors re-laid by block_list into kBlockRows-row blocks in the
 * sorted row order, and the sorted list is dropped once written. Stage timings are logged only
 * when build timing is enabled.
 */
#include "ivf/rq/writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <optional>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_writer.hpp"
#include "ivf/rq/format.hpp"

namespace tavren::ivf::rq {

using Clock = std::chrono::steady_clock;

namespace {

// Upper bound on nlist, checked in the constructor before the lists are sorted.
constexpr uint64_t kMaxTableEntries = (uint64_t{1} << 60) - 1;
// Keeps a list's factor count below 2^62, so that multiplying it by sizeof(float) (4) in
// list_lengths cannot overflow uint64_t.
constexpr uint64_t kMaxFactorValues = uint64_t{1} << 62;
// Header fields are checked against the int32 maximum itself, while per-list lengths use the
// caller's WriteLimits.
constexpr uint64_t kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

}  // namespace

// Within each block of up to kBlockRows rows taken in row_order, the codes go plane by plane and
// byte by byte, with the block's rows side by side for each byte; the factors then go field by
// field, again with the rows side by side. With bits 2 and D' 256 (plane 32, row_bytes 64), a full
// 32-row block holds 2*32*32 = 2048 code bytes, and byte k of plane p of its r-th row lands at
// block start + (p*32 + k)*32 + r. A last block of 8 rows uses 8 in place of 32.
BlockedList block_list(const IVFRQIndex& index, size_t list, writer::RowOrder row_order) {
    check_index(list, index.list_codes().size());
    check_index(list, index.list_factors().size());
    const std::vector<uint8_t>& codes = index.list_codes()[list];
    const std::vector<quant::rabitq::RQVectorFactors>& factors = index.list_factors()[list];
    const size_t bits = index.bits();
    const size_t plane = index.padded_dimension() / 8;
    const size_t row_bytes = bits * plane;
    const size_t fields = factor_fields(bits);
    const size_t n = row_order.size();
    // Every row_order entry must name a factor and a whole code row before any byte is copied, so
    // a bad order fails without a partial result.
    for (size_t i = 0; i < n; ++i) {
        check_index(row_order[i], factors.size());
        check_len((row_order[i] + 1) * row_bytes, codes.size());
    }

    BlockedList out;
    out.codes.reserve(n * row_bytes);
    out.factors.reserve(n * fields);
    for (size_t start = 0; start < n; start += kBlockRows) {
        const size_t end = std::min(start + kBlockRows, n);
        for (size_t p = 0; p < bits; ++p) {
            for (size_t k = 0; k < plane; ++k) {
                for (size_t i = start; i < end; ++i)
                    out.codes.push_back(codes[row_order[i] * row_bytes + p * plane + k]);
            }
        }
        // Only the first factor_fields(bits) of the five factors are written, in the order of the
        // values array.
        for (size_t f = 0; f < fields; ++f) {
            for (size_t i = start; i < end; ++i) {
                const quant::rabitq::RQVectorFactors& v = factors[row_order[i]];
                const float values[5] = {v.bin_add, v.bin_rescale, v.bin_error, v.ex_add, v.ex_rescale};
                out.factors.push_back(values[f]);
            }
        }
    }
    return out;
}

void write_ivfrq_index(const IVFRQIndex& index, base::io::SeekWrite& out) {
    write_ivfrq_index_with_limits(index, out, WriteLimits{});
}

namespace {

constexpr auto kRqText = io::RangeText::TypeOnly;

// Every check of the index itself, in the writer's order; writes nothing.
void validate_index(const IVFRQIndex& index) {
    const uint64_t d = index.dimension();
    const uint64_t nlist = index.nlist();
    const uint64_t bits = index.bits();
    const uint64_t padded = index.padded_dimension();
    if (d == 0 || nlist == 0) invalid_input("IVF-RQ dimension and nlist must be positive");
    if (bits < 1 || bits > 8) invalid_input("IVF-RQ bits must be in 1..=8");
    if (padded != quant::rabitq::padded_dimension(d)) invalid_input("IVF-RQ padded dimension mismatch");
    if (index.rotation_rounds() != kRotationRounds) {
        invalid_input("IVF-RQ rotation rounds must be {}", kRotationRounds);
    }
    // A reader refuses any other metric code; refuse it here rather than
    // write a file nobody can open.
    if (index.metric() > 2) invalid_input("unknown metric type: {}", index.metric());
    if (index.centroids().size() != checked_section_size(nlist, d)) {
        invalid_input("IVF-RQ centroid storage shape mismatch");
    }
    if (index.rotated_centroids().size() != checked_section_size(nlist, padded)) {
        invalid_input("IVF-RQ centroid storage shape mismatch");
    }
    if (index.list_ids().size() != nlist || index.list_codes().size() != nlist ||
        index.list_factors().size() != nlist) {
        invalid_input("IVF-RQ list storage does not match nlist");
    }
    const uint64_t row_bytes = bits * (padded / 8);
    for (uint64_t j = 0; j < nlist; ++j) {
        const uint64_t n = index.list_ids()[j].size();
        if (index.list_codes()[j].size() != checked_list_bytes(n, row_bytes)) {
            invalid_input("IVF-RQ list {} code length mismatch", j);
        }
        if (index.list_factors()[j].size() != n) invalid_input("IVF-RQ list {} factor count mismatch", j);
    }
    // This also ensures the total row count fits an i64, which the constructor relies on when it
    // casts vector_count into the header.
    writer::total_rows(index.list_ids(), "total vector count exceeds i64");
}

// The IVF-RQ file for the writer plan (ivf/ivf_writer.hpp): checks in the
// constructor; each list's codes and factors re-laid into 32-row blocks as
// its payload goes out. Logs its stages as the build does when timing is on.
class RqFile {
public:
    RqFile(const IVFRQIndex& index, const WriteLimits& limits);

    size_t nlist() const { return nlist_; }
    const Header& header() const { return header_; }
    uint64_t metadata_bytes() const { return index_.centroids().size() * sizeof(float); }  // <= 2^32
    writer::ListLengths list_lengths(size_t list);
    void write_metadata(base::io::SeekWrite& out) { io::write_f32_slice(out, index_.centroids()); }
    void begin_payloads();
    void write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry);
    void end_payloads();

private:
    const IVFRQIndex& index_;
    const WriteLimits& limits_;
    uint64_t nlist_ = 0;
    uint64_t row_code_bytes_ = 0;  // bits x plane
    uint64_t fields_ = 0;
    Header header_;
    std::vector<writer::SortedList> lists_;
    std::vector<int32_t> code_bytes_;  // the i32 code length of each payload head
    StageClock clock_;
    Clock::time_point lists_start_;
    Clock::duration blocking_{0};
    Clock::duration output_{0};
};

RqFile::RqFile(const IVFRQIndex& index, const WriteLimits& limits)
    : index_(index), limits_(limits), nlist_(index.nlist()), clock_(build_timing_enabled()) {
    // validate_index runs before any header field is derived, so the conversions below see only
    // checked shapes.
    validate_index(index);
    const uint64_t bits = index.bits();
    const uint64_t padded = index.padded_dimension();
    const uint64_t plane = padded / 8;
    row_code_bytes_ = bits * plane;
    fields_ = factor_fields(bits);

    header_.dimension = io::usize_to_i32(index.dimension(), "dimension", kI32Max, kRqText);
    header_.padded_dimension = io::usize_to_i32(padded, "padded dimension", kI32Max, kRqText);
    header_.nlist = io::usize_to_i32(nlist_, "nlist", kI32Max, kRqText);
    header_.metric = index.metric();
    header_.bits = io::usize_to_u32(bits, "RQ bits");
    header_.total = static_cast<int64_t>(index.vector_count());  // fits: checked above
    header_.seed = index.seed();
    header_.plane_size = io::usize_to_i32(plane, "plane size", kI32Max, kRqText);

    if (nlist_ > kMaxTableEntries) invalid_input("IVF-RQ offset table size overflow");
    lists_ = writer::sort_lists(index.list_ids());
    // Entries for empty lists stay 0, since list_lengths returns before setting them.
    code_bytes_.assign(nlist_, 0);
    clock_.end("write.plan_lists");
}

writer::ListLengths RqFile::list_lengths(size_t list) {
    const uint64_t n = index_.list_ids()[list].size();
    writer::ListLengths lengths;
    lengths.count = io::usize_to_i32(n, "list count", limits_.max_i32, kRqText);
    const std::vector<uint8_t>& id_bytes = lists_[list].ids.bytes;
    lengths.id_bytes_len = io::usize_to_i32(id_bytes.size(), "delta ID bytes", limits_.max_i32, kRqText);
    // An empty list carries only its count and ID length; it gets no code or factor sizes and its
    // code_bytes_ entry stays 0.
    if (n == 0) return lengths;
    const uint64_t code_bytes = checked_list_bytes(n, row_code_bytes_);
    code_bytes_[list] = io::usize_to_i32(code_bytes, "blocked code bytes", limits_.max_i32, kRqText);
    const std::optional<uint64_t> factor_values = checked_mul(n, fields_);
    if (!factor_values || *factor_values >= kMaxFactorValues) invalid_data("IVF-RQ list byte size overflow");
    // The payload is head + delta ID bytes + blocked codes + factor bytes. Each addition is
    // checked, so an overflow is refused rather than wrapped.
    std::optional<uint64_t> payload = checked_add(id_bytes.size(), kPayloadHeadBytes);
    if (payload) payload = checked_add(*payload, code_bytes);
    if (payload) payload = checked_add(*payload, *factor_values * sizeof(float));
    if (!payload) invalid_input("IVF-RQ list size overflow");
    lengths.payload_bytes = *payload;
    return lengths;
}

void RqFile::begin_payloads() {
    clock_.end("write.metadata");
    lists_start_ = Clock::now();
}

void RqFile::write_payload(base::io::SeekWrite& out, size_t list, const format::OffsetEntry& entry) {
    const writer::SortedList& sorted = lists_[list];
    const Clock::time_point block_start = Clock::now();
    // Blocking happens only as each list is written, so one blocked list is held at a time. Its
    // time and the output time are summed separately for end_payloads.
    const BlockedList blocked = block_list(index_, list, sorted.row_order());
    const Clock::time_point output_start = Clock::now();
    blocking_ += output_start - block_start;

    // The head's code length comes from list_lengths, which must therefore have run for this list
    // first.
    writer::write_fields(out, PayloadHead{sorted.ids.base, entry.id_bytes_len, code_bytes_[list]});
    out.write_all(sorted.ids.bytes);
    out.write_all(blocked.codes);
    io::write_f32_slice(out, blocked.factors);
    output_ += Clock::now() - output_start;
    // Drops the list's sorted IDs and row order once its payload is out, releasing the memory of
    // lists already written.
    lists_[list] = writer::SortedList{};
}

// Logs the summed blocking and output times, the whole list stage measured from lists_start_, and
// the total.
void RqFile::end_payloads() {
    log_build_elapsed(clock_.enabled(), "write.block_lists", blocking_);
    log_build_elapsed(clock_.enabled(), "write.output", output_);
    log_build_timing(clock_.enabled(), "write.lists", lists_start_);
    clock_.total("write.total");
}

}  // namespace

// The RqFile constructor validates the whole index before write_file emits a byte, so an invalid
// index throws with nothing written.
void write_ivfrq_index_with_limits(const IVFRQIndex& index, base::io::SeekWrite& out, const WriteLimits& limits) {
    RqFile file(index, limits);
    writer::write_file(out, file,
                       {writer::OffsetRule::Settled::BeforeFirstByte, limits.max_i64, kRqText,
                        "IVF-RQ data offset overflow", "IVF-RQ list offset overflow"});
}

}  // namespace tavren::ivf::rq
