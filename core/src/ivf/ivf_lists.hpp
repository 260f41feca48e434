// Loading the inverted lists of an IVF file, for every IVF family: the
// metadata (centroids and offset table) in bounded pieces, consecutive lists
// in batched reads of at most 64 MiB within the host's range cap, and lists
// too large for that streamed in bounded row chunks, their ID section read at
// once or piece by piece. A list's rows are codes of `code_size` bytes (4 d
// for IVF-FLAT); nothing here looks inside a code but to bound f32 rows.
//
// Planner and loader: ListStore decides which byte ranges to read and turns
// the bytes into list views (row IDs decoded, codes where they lie in the
// store's scratch). Scanning is the families' business (ivf_search).
//
// Thread rules: a ListStore is used by one thread at a time (its reader's);
// every read happens on that thread. Messages carry the family's name
// (ListFormat::family), e.g. "IVF-FLAT list payload overflow".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/pages.hpp"
#include "ivf/ivf_io.hpp"

namespace tavren::ivf::lists {

// An array of n elements of `elem` bytes must be representable; beyond that
// the request is a caller fault, not a shortage of memory ("capacity
// overflow" assertion).
inline void check_capacity(uint64_t n, uint64_t elem) {
    if (n > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / elem) panic("capacity overflow");
}

// Uninitialised elements of a trivial type, grown on demand; the contents do
// not survive growth. What a read or a scan overwrites is never zeroed first.
template <class T, size_t Align = alignof(T)>
class ScratchArray {
public:
    T* reserve(size_t n) {
        if (n > capacity_) grow(n);
        return data_.get();
    }
    T* data() const noexcept { return data_.get(); }
    size_t capacity() const noexcept { return capacity_; }
    size_t bytes() const noexcept { return capacity_ * sizeof(T); }
    void release() noexcept {
        data_.reset();
        capacity_ = 0;
    }

private:
    struct Free {
        void operator()(T* p) const noexcept { ::operator delete (p, std::align_val_t{Align}); }
    };

    void grow(size_t n) {
        check_capacity(n, sizeof(T));
        // Doubling up to one read budget spares regrowth when sizes vary from
        // call to call; beyond it only what is asked for.
        const size_t budget = static_cast<size_t>(io::kReadBudgetBytes / sizeof(T));
        const size_t doubled = capacity_ > budget / 2 ? budget : capacity_ * 2;
        size_t want = n > doubled ? n : doubled;
        // A batched read needs its budget plus a few bytes of pads per list:
        // a sixteenth more than the budget keeps such requests from
        // reallocating (and touching 64 MiB of fresh pages) each time a
        // batch's pads come out a little larger. A request above half the
        // budget gets that size at once: the batches of a walk over many
        // lists come close to the budget, and growing from half of it to the
        // whole on a later batch would touch the fresh pages of both.
        if (want > budget / 2 && want < budget + budget / 16) want = budget + budget / 16;
        release();
        data_.reset(static_cast<T*>(::operator new (want * sizeof(T), std::align_val_t{Align})));
        capacity_ = want;
        base::pages::advise_large_pages(data_.get(), want * sizeof(T));
        base::pages::prefault_pages(data_.get(), want * sizeof(T));
    }

    std::unique_ptr<T, Free> data_;
    size_t capacity_ = 0;
};

// How a batched read checks the ID block of a payload it read whole.
enum class BatchedIds : uint8_t {
    // IVF-FLAT's rules: its own decoder texts (decode_batched_delta_varint_ids below),
    // bytes after the last gap ignored (the codes start where the table says
    // either way), a stored ID length other than the table's "{family}
    // id_bytes_len mismatch". A non-empty list without ID bytes is the
    // metadata loader's refusal.
    Lenient,
    // The rules of streamed lists: the shared decoder (its texts, bytes
    // after the last gap refused), a stored ID length other than the table's
    // "offset table id_bytes_len {table} does not match list header {stored}",
    // and a non-empty list whose table entry has ID length 0 refused when it
    // is read, "missing id_bytes_len for non-empty {file_name} list {list}".
    Strict,
};

// What a family's list payloads hold.
struct ListFormat {
    std::string_view family;  // the name its messages start with ("IVF-FLAT")
    uint64_t code_size = 0;   // bytes of one row's code
    // The code section of a payload read alone is a whole number of these
    // (4: f32 rows), and batched codes start on such a boundary.
    uint64_t code_align = 4;
    // Codes stored column by column (code byte k of row r at k * count + r,
    // count the list's rows): a streamed chunk is read as one stripe per code
    // byte and handed over in the same layout over its own rows.
    bool transposed = false;
    BatchedIds batched_ids = BatchedIds::Lenient;
    // The format's name in the Strict texts ("IVFPQ").
    std::string_view file_name = {};
    // The payload holds the codes first and the ID block after them (IVF-SQ)
    // instead of the ID block first. Only the streamed read looks at it (a
    // family with such payloads reads its batches through a layout); with
    // the IDs read in windows, each chunk's codes are read before its IDs.
    bool ids_after_codes = false;
    // Every streamed chunk but the last is a whole number of this many rows
    // (IVF-SQ's 32-row code blocks, which a chunk must not split).
    uint64_t chunk_rows = 1;
    // Codes that are f32 values (IVF-FLAT's rows) are refused, the first
    // time each list or chunk is read and before anyone sees it, when a
    // value's magnitude exceeds this (base::value_limits): InvalidData
    // "{family} list {} holds out-of-range value at offset {}: " then
    // base::value_limits::stored_refusal with the place "row {}, component
    // {}", the offset counted in values from the list's first row. 0: codes
    // are not looked at.
    float value_limit = 0.0f;
};

// Byte budgets of a reader. The defaults are the file format's; tests lower
// them to reach the piecewise paths with small files.
struct ReadBudgets {
    // A list whose payload is above this is streamed instead of batched.
    uint64_t stream_threshold = io::kReadBudgetBytes;
    // A streamed list whose 12-byte ID block header, ID section and decoded
    // IDs fit in this reads its IDs at once; a larger one reads its ID section
    // piece by piece alongside its row chunks. At most kReadBudgetBytes.
    uint64_t id_block_budget = io::kReadBudgetBytes;
    // Decoded IDs (and the ID window, when piecewise) plus one row chunk.
    // At most kChunkBudgetBytes.
    uint64_t chunk_budget = io::kChunkBudgetBytes;
    // Most ID-section bytes held at once when the IDs are read piecewise.
    uint64_t id_window_bytes = uint64_t{8} << 20;
    // Most metadata bytes (centroids and offset table) per read call.
    uint64_t metadata_piece_bytes = io::kReadBudgetBytes;
};
// Asserts each budget within its range (tests lower them).
void check_read_budgets(const ReadBudgets& budgets);

// The batched-read decoder of a list's delta-varint row IDs: exactly `count`
// IDs; bytes after them are ignored (io::decode_delta_varint_ids
// refuses them). InvalidData: "truncated varint", "varint exceeds u64 range"
// (a tenth byte above 1 in its low seven bits), "varint exceeds 64 bits" (a
// tenth byte announcing an eleventh), "decoded ID sequence is not
// monotonically non-decreasing". Reserves at most one ID per section byte,
// whatever `count` claims.
std::vector<int64_t> decode_batched_delta_varint_ids(int64_t base, std::span<const uint8_t> section, uint64_t count);

// ---- Read buffers --------------------------------------------------------------------

// A read buffer whose code section starts on a 4-byte boundary, so f32 codes
// are used where they lie. The window of `total_len` bytes starts at storage
// byte pad = (4 - prefix_len % 4) % 4; the codes start at storage byte pad +
// prefix_len. Pad and tail bytes are zero; the window is the reader's to
// fill. Move-only.
class AlignedPayload {
public:
    AlignedPayload() noexcept = default;
    // InvalidData: "{family} vector suffix overflow" (prefix + codes
    // overflow), "{family} vector suffix has an invalid shape" (total is not
    // prefix + codes, or codes not a multiple of the format's code_align),
    // "{family} aligned payload overflow".
    AlignedPayload(uint64_t total_len, uint64_t prefix_len, uint64_t code_bytes, const ListFormat& format);

    std::span<uint8_t> read_buf_mut() noexcept { return {bytes() + pad_, total_len_}; }
    std::span<const uint8_t> read_bytes() const noexcept { return {bytes() + pad_, total_len_}; }
    std::span<const uint8_t> codes() const noexcept { return {bytes() + pad_ + prefix_len_, code_bytes_}; }

    size_t pad() const noexcept { return pad_; }
    size_t total_len() const noexcept { return total_len_; }
    size_t prefix_len() const noexcept { return prefix_len_; }
    size_t code_bytes() const noexcept { return code_bytes_; }
    // Where the storage begins (tests check the alignment of the codes).
    const uint8_t* storage_bytes() const noexcept { return bytes(); }

protected:
    const float* words() const noexcept { return storage_.get(); }

private:
    uint8_t* bytes() const noexcept { return reinterpret_cast<uint8_t*>(storage_.get()); }

    std::unique_ptr<float[]> storage_;  // 4-byte words: f32 rows are read as what they are
    size_t pad_ = 0;
    size_t total_len_ = 0;
    size_t prefix_len_ = 0;
    size_t code_bytes_ = 0;
};

// One planned read of a batch.
struct ListRead {
    size_t slot;  // position of the list in the request
    size_t list;
    int32_t count;
    int32_t id_bytes_len;
    uint64_t offset;  // payload offset in the file
};

// One list as the store hands it out: ascending row IDs, codes in the same
// order, the list index. An empty list has neither.
struct ListData {
    std::vector<int64_t> ids;
    AlignedPayload codes;
    size_t list = 0;
};

// One list of a batched read as the searches see it: views into the store's
// scratch, valid until the next list read on the same store. An empty list
// has neither IDs nor codes. Codes start on a code_align boundary (64 for
// lists of 4 KiB of codes or more).
struct ListView {
    std::span<const int64_t> ids;
    std::span<const uint8_t> codes;  // ids.size() codes of code_size bytes
    size_t list = 0;
    // Per-row data a family stores apart from its codes (a ListPayloadLayout's
    // second section); empty for the standard payload.
    std::span<const uint8_t> side;
};

// A family whose list payload is not "12-byte ID block, then rows of
// code_size bytes" describes it to the store with a layout; the store then
// plans, batches, reads and hands out its lists as views (ListView::codes and
// ListView::side where the layout puts them). The layout keeps the family's
// own checks and texts. Called on the store's thread only.
class ListPayloadLayout {
public:
    // Payload bytes of a list, 0 when empty; the family's faults for a list
    // out of range or sizes that overflow.
    virtual uint64_t payload_len(size_t list) const = 0;
    // Where a non-empty list's payload lies in the file.
    virtual uint64_t payload_offset(size_t list) const = 0;
    // Where its code section starts within the payload: the store puts that
    // byte on a 64-byte boundary of its arena.
    virtual uint64_t code_start(size_t list) const = 0;
    // Called with the summed payload bytes of a read group before anything
    // of that size is allocated (a reader's memory budget).
    virtual void admit_group(uint64_t payload_bytes) const = 0;
    // The most payload bytes a read group of two lists or more may hold
    // (beside the 64 MiB of one batched read): a group's next list starts a
    // new group when it would pass this, so a search whose lists pass
    // admit_group one at a time passes it for every group. A first list is
    // taken whatever its length (admit_group decides on it alone).
    virtual uint64_t group_byte_limit() const { return io::kReadBudgetBytes; }
    // A payload above this is read alone, in pieces of this size, into a
    // buffer that grows with what the host delivered; smaller ones go into
    // the group's batched read.
    virtual uint64_t read_piece() const = 0;
    // The rows a non-empty list claims (reserved for its decoded IDs; the
    // payload length already accounts for them).
    virtual uint64_t max_rows(size_t list) const = 0;
    // Checks one payload read whole, appends its row IDs to `ids` and sets
    // view.codes and view.side inside `payload`.
    virtual void parse(size_t list, std::span<const uint8_t> payload, std::vector<int64_t>& ids,
                       ListView& view) const = 0;
    // Refuses a parsed list whose stored values could overflow a distance
    // (view.ids set). The store asks once per list: the first read that
    // passes vouches for the later ones.
    virtual void check_values(const ListView& /*view*/) const {}

protected:
    ~ListPayloadLayout() = default;
};

// Decoded lists a family keeps between searches, within a budget of its own
// (IVF-SQ's first-in-first-out list cache). A walk given one asks it for
// each list of a read group before reading, reads only the lists it lacks,
// and once the group is scanned offers it those lists, so what it keeps and
// evicts follows the order of the reads. Called on the store's thread only.
class ListCache {
public:
    // Whether the list is held; if so `view` is set to it (IDs, codes and
    // side section, list index), valid until the next offer. May drop an
    // entry that no longer matches the offset table and answer false.
    virtual bool find(size_t list, ListView& view) = 0;
    // A list the walk read (the view valid only during the call), offered
    // in read order after its group was scanned; the cache may keep a copy.
    virtual void offer(const ListView& view) = 0;

protected:
    ~ListCache() = default;
};

// The offset table, one entry per list, as stored.
struct ListTable {
    std::vector<int64_t> offsets;
    std::vector<int32_t> counts;
    std::vector<int32_t> id_bytes_lens;
};

// The centroids and offset table of a file.
struct Metadata {
    std::vector<float> centroids;  // nlist x d
    ListTable table;
};

// Reads the metadata section at `start` (nlist x d f32 centroids, then nlist
// offset-table entries) in pieces of at most budgets.metadata_piece_bytes, so
// a header claiming more than the file holds fails on the read before
// anything near its claim is allocated. InvalidData, first the size checks
// ("section size overflow in {family} header", "{family} centroid bytes
// overflow", "{family} offset table overflow", "{family} metadata size
// overflow"), then read errors, then the first fault of the table in list
// order ("negative list count {} at list {}", "{family} vector count
// overflow", "negative id_bytes_len {} at list {}", "missing delta ID bytes
// for non-empty {family} list {}"), then "{family} header vector count {}
// does not match list total {}". OutOfMemory "{family} metadata of {} bytes
// does not fit in memory".
Metadata load_metadata(const base::io::SeekRead& input, uint64_t start, size_t nlist, size_t d, uint64_t header_total,
                       const ReadBudgets& budgets, std::string_view family);

// Receives one streamed chunk: its rows' IDs and their codes.
using ChunkConsumer = std::function<void(std::span<const int64_t> ids, std::span<const uint8_t> codes)>;

// The lists of one open file: its offset table, its format and budgets, and
// the scratch its batched reads and streamed chunks land in.
class ListStore {
public:
    ListStore();
    ListStore(ListFormat format, size_t nlist);
    ListStore(ListStore&&) noexcept;
    ListStore& operator=(ListStore&&) noexcept;
    ~ListStore();

    // Takes the loaded offset table (checked by load_metadata).
    void set_table(ListTable table);
    bool has_table() const noexcept { return table_.counts.size() == nlist_ && nlist_ != 0; }

    const ListFormat& format() const noexcept { return format_; }
    size_t nlist() const noexcept { return nlist_; }
    const ReadBudgets& budgets() const noexcept { return budgets_; }
    void set_budgets(const ReadBudgets& budgets);

    // Row count of a list (asserts a loaded table and an index below nlist).
    int32_t count(size_t list) const;
    // Payload offset of a list as the table stores it (the same asserts).
    int64_t offset(size_t list) const;
    // Payload bytes of a list (0 when empty). InvalidInput "list_id {} out
    // of range (nlist={})"; InvalidData "{family} list payload overflow".
    uint64_t payload_len(size_t list) const;
    // How many of `lists`, counted from the first (always at least one when
    // any are given), one batched read takes: payloads within 64 MiB and
    // non-empty lists within the host's range cap.
    size_t batch_read_end(const base::io::SeekRead& input, std::span<const size_t> lists) const;

    // One ListData per requested list, in request order, from as few host
    // calls as the budget and the range cap allow; empty lists cost no range.
    // Each call's buffers are allocated when it is made, and a payload above
    // the read budget is read alone in pieces of the budget into a buffer
    // that grows with what the host delivered: a table claiming more than
    // the file holds fails on a read with about one budget allocated. On
    // failure nothing is returned.
    std::vector<ListData> read_lists(const base::io::SeekRead& input, std::span<const size_t> lists) const;
    // The same reads and checks (same host calls, same failures in the same
    // order), into the store's scratch instead of fresh buffers: the views
    // stay valid until the next list read on this store. For lists whose
    // payloads together stay within one batched read (batch_read_end), which
    // bounds the scratch; larger requests are served all the same.
    std::span<const ListView> read_views(const base::io::SeekRead& input, std::span<const size_t> lists);
    // Reads one list in bounded row chunks, one host call per chunk, handing
    // each to `consumer` before reading the next. The IDs are read at once
    // when they fit the ID budget, else piece by piece with the chunks, so any
    // list the writer can produce is readable. On failure the consumer has
    // seen the chunks before it. The chunk spans are valid only during the
    // consumer call, and the consumer must not read lists from this store.
    void read_streamed(const base::io::SeekRead& input, size_t list, const ChunkConsumer& consumer);

    // The same planning and batched reads for a family's own payload layout:
    // lists taken by batch_read_end's rule over layout.payload_len, their
    // bytes also within layout.group_byte_limit(); the
    // group charged with admit_group; payloads above read_piece read alone in
    // pieces, in list order, before the one batched call of the others; then
    // every payload parsed in list order. Views stay valid until the next
    // list read on this store. OutOfMemory "{family} list payload of {}
    // bytes does not fit in memory".
    size_t batch_read_end(const base::io::SeekRead& input, std::span<const size_t> lists,
                          const ListPayloadLayout& layout) const;
    std::span<const ListView> read_views(const base::io::SeekRead& input, std::span<const size_t> lists,
                                         const ListPayloadLayout& layout);
    // The same through a family's cache: the lists the cache holds are its
    // views, the others read as above (the planning and host calls of a
    // read of those lists alone); a failure reads or changes nothing more.
    // offer_read then offers the cache the lists read, in request order.
    std::span<const ListView> read_views(const base::io::SeekRead& input, std::span<const size_t> lists,
                                         const ListPayloadLayout& layout, ListCache& cache);
    void offer_read(ListCache& cache) const;

    // Bytes of scratch held between calls: the read arena (one batched read:
    // 64 MiB of payloads plus pads of at most code_align - 1 bytes per list,
    // 63 for lists of 4 KiB of codes or more (63 per list for a layout); or
    // one streamed chunk), the decoded row IDs of that batch (8 bytes per
    // row), its views and plans, and a layout's payloads read in pieces.
    size_t scratch_bytes() const noexcept;

    // The ID-section length of a list as the table stores it (asserts a
    // loaded table and an index below nlist).
    int32_t id_bytes_len(size_t list) const;

private:
    struct Scratch;
    Scratch& scratch();
    // A streamed list of `count` rows whose ID block header is at `ids_at`
    // and whose first row is at `rows_at`.
    void read_ids_then_chunks(const base::io::SeekRead& input, uint64_t ids_at, uint64_t rows_at, uint64_t count,
                              uint64_t id_len, const ChunkConsumer& consumer);
    void read_ids_with_chunks(const base::io::SeekRead& input, uint64_t ids_at, uint64_t rows_at, uint64_t count,
                              uint64_t id_len, const ChunkConsumer& consumer);

    // Whether the format bounds the codes' values and `list` has not passed
    // a read yet.
    bool values_to_check(size_t list) const noexcept;
    // A whole list's codes checked (check_values from row 0) and the list
    // marked as passed, when values_to_check.
    void check_list_values(size_t list, std::span<const int64_t> ids, std::span<const uint8_t> codes) const;
    // Refuses the codes of a list (or of the chunk from row `first` on)
    // beyond the format's value limit.
    void check_values(size_t list, uint64_t first, std::span<const int64_t> ids, std::span<const uint8_t> codes) const;
    bool values_checked(size_t list) const noexcept;
    void mark_values_checked(size_t list) const;

    ListFormat format_;
    size_t nlist_ = 0;
    ListTable table_;
    ReadBudgets budgets_;
    std::unique_ptr<Scratch> scratch_;  // made on the first list read
    // Per list, whether its values passed their bounds on a read: each list
    // is looked at once, not on every search (a whole extra pass over the
    // rows of an IVF-FLAT search). Empty until the first list passes; set
    // on the store's thread only.
    mutable std::vector<uint8_t> values_checked_;
};

}  // namespace tavren::ivf::lists
