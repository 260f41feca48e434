// What every IVF file reader must do, as typed tests over a family's traits:
// full-width searches equal an exhaustive search, a batch equals its queries
// searched one by one (with or without a filter, at any range cap), filtered
// searches never return a row outside the filter, a batch reads every probed
// list exactly once, corrupted headers fail with the family's texts, and
// results do not depend on the pool size.
//
// A family instantiates the suite with a traits type giving:
//   Reader                        its file reader (an tavren::ivf::search::IvfIndexReader
//                                 with centroids() and list_payload_len())
//   kName                         for test names
//   struct File                   a built file: bytes(), d(), nlist(), and
//                                 exact(query, k, filter), the exhaustive top k
//                                 with the family's own distances
//   make(metric, d, nlist, n, seed)   a random file
//   header_faults()               {mutate the 64 header bytes, error text}
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/numeric.hpp"
#include "base/row_id_filter.hpp"
#include "bytes.hpp"
#include "cluster/kmeans.hpp"
#include "expect.hpp"
#include "guards.hpp"
#include "ivf/flat/reader.hpp"
#include "ivf/ivf_io.hpp"
#include "ivf/ivf_search.hpp"
#include "ivf/pq/reader.hpp"
#include "ivf/rq/reader.hpp"
#include "ivf/sq/reader.hpp"
#include "ivf/sq/scan.hpp"
#include "ivfflat_file_builder.hpp"
#include "ivfpq_fixture.hpp"
#include "ivfrq_fixture.hpp"
#include "ivfsq_fixture.hpp"
#include "kernels/distance.hpp"
#include "memory_source.hpp"

namespace {

using tavren::ErrorKind;
using tavren::SearchResult;
using tavren::base::row_id_filter::RoaringTreemap;
using tavren::base::row_id_filter::RowIdFilter;
using tavren::testing::MemorySource;
using tavren::testing::PoolGuard;

// One forged header: what to change in the 64 bytes and the text expected.
struct HeaderFault {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    std::string message;
};

// Copies the raw bytes of value into bytes at offset at, in host byte order, with no bounds check,
// so at + sizeof(T) must stay within the vector. For example, put<uint32_t>(b, 4, 7) overwrites
// bytes 4 to 7.
template <class T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// ---- IVF-FLAT ----------------------------------------------------------------------

struct IvfFlatTraits {
    using Reader = tavren::ivf::flat::IVFFlatIndexReader;
    // FamilyNames drops the hyphen when it builds test names, so this becomes "IVFFLAT".
    static constexpr const char* kName = "IVF-FLAT";

    // Wraps the builder itself, so the file's rows stay available to the exhaustive search and the
    // bytes are rebuilt on demand.
    struct File {
        tavren::testing::IvfFlatFileBuilder builder;
        // Serializes on every call and returns the vector by value, so a test may mutate its copy
        // without touching the builder.
        std::vector<uint8_t> bytes() const { return builder.build(); }
        size_t d() const { return builder.d(); }
        size_t nlist() const { return builder.lists.size(); }
        SearchResult exact(std::span<const float> query, size_t k, const RowIdFilter* filter) const {
            return tavren::testing::brute_force_flat(builder, query, k, filter);
        }
    };

    // A fresh generator seeded here makes the same (metric, d, nlist, n, seed) give the same file
    // on every call.
    static File make(uint32_t metric, size_t d, size_t nlist, size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        return File{tavren::testing::random_flat_file(d, nlist, n, metric, rng, -7)};
    }

    // Each fault overwrites one header field of a valid file: magic at byte 0, version at 4, d at
    // 8, nlist at 12, metric at 16, and one reserved byte at 40.
    static std::vector<HeaderFault> header_faults() {
        return {
            {"magic", [](auto& b) { put<uint32_t>(b, 0, 0x4956505A); }, "Invalid IVFFLAT magic: 0x4956505A"},
            {"version", [](auto& b) { put<uint32_t>(b, 4, 7); }, "Unsupported IVFFLAT version: 7"},
            {"dimension", [](auto& b) { put<int32_t>(b, 8, 0); }, "invalid header field d: 0 (must be positive)"},
            {"nlist", [](auto& b) { put<int32_t>(b, 12, -2); }, "invalid header field nlist: -2 (must be positive)"},
            {"metric", [](auto& b) { put<uint32_t>(b, 16, 3); }, "Unknown metric type: 3"},
            {"reserved", [](auto& b) { b[40] = 1; }, "IVFFLAT reserved bytes must be zero"},
        };
    }
};

// ---- IVF-SQ ------------------------------------------------------------------------

struct IvfSqTraits {
    using Reader = tavren::ivf::sq::IVFSQIndexReader;
    static constexpr const char* kName = "IVF-SQ";

    // Holds the serialized file plus the sizes and metric that exact needs; the reader is reopened
    // from these bytes on each call.
    struct File {
        std::vector<uint8_t> file;
        size_t dimension = 0;
        size_t lists = 0;
        // Kept because exact must preprocess the query and run the scan with the file's metric.
        uint32_t metric = 0;
        std::vector<uint8_t> bytes() const { return file; }
        size_t d() const { return dimension; }
        size_t nlist() const { return lists; }
        // Every row of every list with the family's distances (the scan
        // kernel with no threshold), ascending in total order, then by row ID.
        SearchResult exact(std::span<const float> query, size_t k, const RowIdFilter* filter) const {
            // Decodes the lists through the family's own reader, so the rows are scored exactly as
            // a search would score them.
            Reader r = tavren::testing::open_sq_reader(file);
            // The query is treated as a batch of one and prepared for the metric once, before any
            // list is scanned.
            const std::vector<float> q = tavren::kernels::distance::preprocess_vectors(query, 1, dimension, metric);
            std::vector<std::pair<float, int64_t>> all;
            tavren::ivf::sq::SqScanScratch scratch;
            // Indices 0 to lists - 1, so every list and thus every row is scored.
            std::vector<size_t> every(lists);
            std::iota(every.begin(), every.end(), size_t{0});
            for (const auto& list : r.read_inverted_lists(every)) {
                // An infinite threshold prunes nothing, so scratch.distances gets one distance per
                // row of the list, in list order.
                tavren::ivf::sq::distances_to_blocked_codes_with_offset(
                    r.list_sqs()[list.list], q, list.codes(), list.ids.size(), std::numeric_limits<float>::infinity(),
                    r.centroid(list.list), metric, tavren::ivf::sq::kScanBlockRows, scratch);
                for (size_t i = 0; i < list.ids.size(); ++i) {
                    // Rows are scored first and filtered afterwards; a null filter keeps them all.
                    if (filter == nullptr || filter->contains(list.ids[i]))
                        all.emplace_back(scratch.distances[i], list.ids[i]);
                }
            }
            // Ties in distance fall back to ascending row ID, which gives one fixed order to
            // compare the reader's results against.
            std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first) return tavren::total_order_less(a.first, b.first);
                return a.second < b.second;
            });
            SearchResult out;
            // Unfilled slots keep ID -1 and distance kF32Max. For example, k = 10 with only 4
            // allowed rows leaves slots 4 to 9 as (-1, kF32Max).
            out.ids.assign(k, -1);
            out.distances.assign(k, tavren::kF32Max);
            for (size_t i = 0; i < k && i < all.size(); ++i) {
                out.distances[i] = all[i].first;
                out.ids[i] = all[i].second;
            }
            return out;
        }
    };

    // The fixture takes its arguments as (n, d, nlist, metric, seed), an order different from
    // make's.
    static File make(uint32_t metric, size_t d, size_t nlist, size_t n, uint32_t seed) {
        auto f = tavren::testing::make_sq_fixture(n, d, nlist, metric, seed);
        // Aggregate order: bytes, dimension, lists, metric.
        return File{std::move(f.file), d, nlist, metric};
    }

    // The same offsets and texts as IVF-FLAT apart from the family name, except that the reserved
    // byte is at 50.
    static std::vector<HeaderFault> header_faults() {
        return {
            {"magic", [](auto& b) { put<uint32_t>(b, 0, 0x4956505A); }, "Invalid IVF-SQ magic: 0x4956505A"},
            {"version", [](auto& b) { put<uint32_t>(b, 4, 7); }, "Unsupported IVF-SQ version: 7"},
            {"dimension", [](auto& b) { put<int32_t>(b, 8, 0); }, "invalid header field d: 0 (must be positive)"},
            {"nlist", [](auto& b) { put<int32_t>(b, 12, -2); }, "invalid header field nlist: -2 (must be positive)"},
            {"metric", [](auto& b) { put<uint32_t>(b, 16, 3); }, "Unknown metric type: 3"},
            {"reserved", [](auto& b) { b[50] = 1; }, "IVF-SQ reserved bytes must be zero"},
        };
    }
};

// ---- IVF-PQ ------------------------------------------------------------------------

struct IvfPqTraits {
    using Reader = tavren::ivf::pq::IVFPQIndexReader;
    static constexpr const char* kName = "IVF-PQ";

    // d and nlist are read back from the fixture's index rather than stored separately.
    struct File {
        tavren::testing::PqFixture fixture;
        std::vector<uint8_t> bytes() const { return fixture.file; }
        size_t d() const { return fixture.index.dimension(); }
        size_t nlist() const { return fixture.index.nlist(); }
        // Every row scored with a table per (query, list), as the scan does
        // without the precomputed table.
        SearchResult exact(std::span<const float> query, size_t k, const RowIdFilter* filter) const {
            return tavren::testing::brute_force_pq(fixture.index, query, k, filter);
        }
    };

    // 8-bit codes of two dimensions per sub-quantizer.
    static File make(uint32_t metric, size_t d, size_t nlist, size_t n, uint32_t seed) {
        // d / 2 sub-quantizers requires an even d. With d = 12 there are 6 sub-quantizers, and
        // every d used by the suite (12, 8, 6, 10, 4, 16) is even.
        return File{tavren::testing::make_pq_fixture(metric, d, d / 2, 8, nlist, n, seed)};
    }

    // Here the metric sits at byte 28 and the flags at 40. The flags fault writes 0x1C, but the
    // expected text names 0x00000010, so only that bit of the written value may be reported as
    // unsupported.
    static std::vector<HeaderFault> header_faults() {
        return {
            {"magic", [](auto& b) { put<uint32_t>(b, 0, 0x4956505A); }, "Invalid IVFPQ magic: 0x4956505A"},
            {"version", [](auto& b) { put<uint32_t>(b, 4, 7); }, "Unsupported IVFPQ version: 7"},
            {"dimension", [](auto& b) { put<int32_t>(b, 8, 0); }, "invalid header field d: 0 (must be positive)"},
            {"nlist", [](auto& b) { put<int32_t>(b, 12, -2); }, "invalid header field nlist: -2 (must be positive)"},
            {"metric", [](auto& b) { put<uint32_t>(b, 28, 3); }, "Unknown metric type: 3"},
            {"reserved", [](auto& b) { b[50] = 1; }, "IVFPQ reserved bytes must be zero"},
            {"flags", [](auto& b) { put<uint32_t>(b, 40, 0x1C); }, "Unsupported IVFPQ flags: 0x00000010"},
        };
    }
};

// ---- IVF-RQ ------------------------------------------------------------------------

// One-bit codes: every row's estimate is final (no refinement is pruned), so
// a full-width search equals scoring every row with the same formula.
struct IvfRqTraits {
    using Reader = tavren::ivf::rq::IVFRQIndexReader;
    static constexpr const char* kName = "IVF-RQ";

    // Only bytes and sizes are kept; rq_exhaustive reads everything else, metric included, from
    // the file.
    struct File {
        std::vector<uint8_t> file;
        size_t dimension = 0;
        size_t lists = 0;
        std::vector<uint8_t> bytes() const { return file; }
        size_t d() const { return dimension; }
        size_t nlist() const { return lists; }
        SearchResult exact(std::span<const float> query, size_t k, const RowIdFilter* filter) const {
            return tavren::testing::rq_exhaustive(file, query, k, filter);
        }
    };

    static File make(uint32_t metric, size_t d, size_t nlist, size_t n, uint32_t seed) {
        // The 1 requests the one-bit codes the comment above relies on.
        auto f = tavren::testing::make_rq_fixture(n, d, nlist, metric, 1, seed);
        return File{std::move(f.file), d, nlist};
    }

    // The header layout differs from the other families: nlist at 16, metric at 20, flags at 24.
    // The texts are lower-case, and there is no reserved-byte fault.
    static std::vector<HeaderFault> header_faults() {
        return {
            {"magic", [](auto& b) { put<uint32_t>(b, 0, 0x4956505A); }, "invalid IVF-RQ magic: 0x4956505A"},
            {"version", [](auto& b) { put<uint32_t>(b, 4, 7); }, "unsupported IVF-RQ version: 7"},
            {"dimension", [](auto& b) { put<int32_t>(b, 8, 0); }, "invalid IVF-RQ dimension: 0; expected positive"},
            {"nlist", [](auto& b) { put<int32_t>(b, 16, -2); }, "invalid IVF-RQ nlist: -2; expected positive"},
            {"metric", [](auto& b) { put<uint32_t>(b, 20, 3); }, "unknown metric type: 3"},
            {"flags", [](auto& b) { put<uint32_t>(b, 24, 6); }, "unsupported IVF-RQ flags 0x00000006"},
        };
    }
};

// ---- The suite ---------------------------------------------------------------------

template <class Traits>
class IvfReaderConformance : public ::testing::Test {
protected:
    using Reader = typename Traits::Reader;
    // Fails compilation for any family whose reader does not meet the search concept the suite
    // calls through.
    static_assert(tavren::ivf::search::IvfIndexReader<Reader>);

    static Reader open(std::vector<uint8_t> bytes, MemorySource::Observer* observer = nullptr,
                       MemorySource::Options options = {}) {
        // The header is copied before bytes is moved into the source, because the move leaves
        // bytes unusable. bytes must hold at least 64 bytes.
        std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 64);
        // The observer, when given, records every range read through the source. options carries
        // limits such as max_ranges_per_call.
        auto input = MemorySource::make(std::move(bytes), options, observer);
        return Reader::open_with_header(std::move(input), std::span<const uint8_t, 64>(header.data(), 64));
    }

    // Returns nq row-major rows of d floats, uniform in [-1, 1). The same seed always gives the
    // same queries.
    static std::vector<float> queries(size_t nq, size_t d, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> q(nq * d);
        for (float& x : q) x = u(rng);
        return q;
    }

    // The allow-list of row IDs 0, step, 2 x step, ... below end.
    static RoaringTreemap every_nth(uint64_t end, uint64_t step) {
        std::vector<uint64_t> allowed;
        for (uint64_t id = 0; id < end; id += step) allowed.push_back(id);
        return tavren::base::row_id_filter::decode_roaring_filter(tavren::testing::roaring_filter_bytes(allowed));
    }

    // Each query of one batch against its single search with the same
    // arguments: the same rows and distance bits.
    static void expect_batch_equals_singles(Reader& reader, std::span<const float> q, size_t nq, size_t k,
                                            size_t nprobe, const RowIdFilter* filter, const std::string& context) {
        // q must hold nq whole rows, or d is truncated.
        const size_t d = q.size() / nq;
        // One call for all queries, returning nq groups of k results laid out query by query.
        const SearchResult batch = reader.search_batch_range(q, nq, k, 0, nprobe, {}, {}, filter);
        for (size_t i = 0; i < nq; ++i) {
            const SearchResult single = reader.search_with_filter(q.subspan(i * d, d), k, nprobe, filter);
            const SearchResult part = slice(batch, i, k);
            // Compared with exact equality, not a tolerance, so any difference in accumulation
            // order between batch and single search fails.
            EXPECT_EQ(part.ids, single.ids) << context << "nprobe " << nprobe << " query " << i;
            EXPECT_EQ(part.distances, single.distances) << context << "nprobe " << nprobe << " query " << i;
        }
    }

    // Copies entries i·k to i·k + k - 1; for example, i = 2 and k = 7 gives entries 14 to 20. r
    // must hold at least (i + 1)·k entries.
    static SearchResult slice(const SearchResult& r, size_t i, size_t k) {
        SearchResult out;
        out.ids.assign(r.ids.begin() + static_cast<std::ptrdiff_t>(i * k),
                       r.ids.begin() + static_cast<std::ptrdiff_t>(i * k + k));
        out.distances.assign(r.distances.begin() + static_cast<std::ptrdiff_t>(i * k),
                             r.distances.begin() + static_cast<std::ptrdiff_t>(i * k + k));
        return out;
    }
};

using Families = ::testing::Types<IvfFlatTraits, IvfSqTraits, IvfPqTraits, IvfRqTraits>;
struct FamilyNames {
    template <class T>
    static std::string GetName(int) {
        // Gives the names IVFFLAT, IVFSQ, IVFPQ and IVFRQ.
        std::string name = T::kName;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    }
};
TYPED_TEST_SUITE(IvfReaderConformance, Families, FamilyNames);

TYPED_TEST(IvfReaderConformance, FullWidthEqualsExhaustiveSearch) {
    // Builds one file per metric, with the seed offset by the metric so each file differs.
    for (uint32_t metric : {0u, 1u, 2u}) {
        const auto file = TypeParam::make(metric, 12, 9, 900, 5 + metric);
        auto reader = this->open(file.bytes());
        const std::vector<float> q = this->queries(6, file.d(), 40 + metric);
        const size_t k = 10;
        for (size_t i = 0; i < 6; ++i) {
            const std::span<const float> query(q.data() + i * file.d(), file.d());
            const SearchResult want = file.exact(query, k, nullptr);
            // nprobe equal to nlist probes every list, so the result must equal the exhaustive top
            // k in both rows and distances.
            const SearchResult single = reader.search_with_filter(query, k, file.nlist(), nullptr);
            EXPECT_EQ(single.distances, want.distances) << "metric " << metric << " query " << i;
            EXPECT_EQ(single.ids, want.ids) << "metric " << metric << " query " << i;
        }
        // Only distances are checked for the batch; its rows are covered against single searches
        // by the batch tests.
        const SearchResult batch = reader.search_batch_range(q, 6, k, 0, file.nlist(), {}, {}, nullptr);
        for (size_t i = 0; i < 6; ++i) {
            const SearchResult want = file.exact(std::span<const float>(q.data() + i * file.d(), file.d()), k, nullptr);
            EXPECT_EQ(this->slice(batch, i, k).distances, want.distances) << "metric " << metric << " query " << i;
        }
    }
}

TYPED_TEST(IvfReaderConformance, BatchEqualsItsQueriesOneByOne) {
    const auto file = TypeParam::make(0, 8, 12, 1500, 9);
    auto reader = this->open(file.bytes());
    const size_t nq = 20, k = 7;
    const std::vector<float> q = this->queries(nq, file.d(), 77);
    // Covers one list, a few lists and every list per query.
    for (size_t nprobe : {size_t{1}, size_t{3}, file.nlist()}) {
        this->expect_batch_equals_singles(reader, q, nq, k, nprobe, nullptr, "");
    }
}

// A host's range cap ends a batch's read groups early: a cap of one to three
// ranges splits the probed lists into groups of as many, each scanned by its
// queries before the next is read. Filtered or not, every query must still
// get its single search's rows and distance bits, as without a cap, and no
// call may hold more ranges than the cap. (The IVF-RQ files here hold
// one-bit codes, whose estimates are all final: a multi-bit scan refines
// rows against its heap as it goes, so there a cap that reorders a query's
// lists may change which rows near the k-th place it keeps.)
TYPED_TEST(IvfReaderConformance, BatchEqualsItsQueriesOneByOneAtEveryRangeCap) {
    const auto file = TypeParam::make(2, 6, 7, 420, 17);
    // Allows the even IDs 0 to 1258, 630 of them.
    const RoaringTreemap treemap = this->every_nth(3 * 420, 2);
    const RowIdFilter filter(treemap);
    const size_t nq = 9, k = 6;
    const std::vector<float> q = this->queries(nq, file.d(), 23);
    for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
        MemorySource::Options options;
        options.max_ranges_per_call = cap;
        MemorySource::Observer observer;
        // A new reader and observer for each cap, so the cap-violation count covers only that
        // cap's calls.
        auto reader = this->open(file.bytes(), &observer, options);
        // Runs each nprobe both unfiltered and under the even-ID filter.
        for (const RowIdFilter* f : {static_cast<const RowIdFilter*>(nullptr), &filter}) {
            for (size_t nprobe : {size_t{3}, file.nlist()}) {
                this->expect_batch_equals_singles(
                    reader, q, nq, k, nprobe, f,
                    "cap " + std::to_string(cap) + " filter " + std::to_string(f != nullptr) + " ");
            }
        }
        // Summed over every batch and single call this reader made under the cap.
        EXPECT_EQ(observer.stats().cap_violations, 0u) << "cap " << cap;
    }
}

TYPED_TEST(IvfReaderConformance, FiltersNeverLeak) {
    // n = 1200 rows; with step 3, the filter below allows 400 of the IDs under 1200.
    const auto file = TypeParam::make(2, 10, 8, 1200, 13);
    auto reader = this->open(file.bytes());
    const RoaringTreemap treemap = this->every_nth(1200, 3);
    const RowIdFilter filter(treemap);
    const size_t nq = 8, k = 12;
    const std::vector<float> q = this->queries(nq, file.d(), 3);
    for (size_t nprobe : {size_t{2}, file.nlist()}) {
        const SearchResult batch = reader.search_batch_range(q, nq, k, 0, nprobe, {}, {}, &filter);
        // -1 marks a padding slot, not a row, so it is exempt from the filter check.
        for (int64_t id : batch.ids) {
            if (id != -1) {
                EXPECT_TRUE(filter.contains(id)) << "row " << id << " leaked at nprobe " << nprobe;
            }
        }
        for (size_t i = 0; i < nq; ++i) {
            const std::span<const float> query(q.data() + i * file.d(), file.d());
            const SearchResult single = reader.search_with_filter(query, k, nprobe, &filter);
            for (int64_t id : single.ids) {
                if (id != -1) {
                    EXPECT_TRUE(filter.contains(id)) << "row " << id << " leaked at nprobe " << nprobe;
                }
            }
            // Only a full-width search is exhaustive; with nprobe 2, allowed rows in unprobed
            // lists are rightly missing.
            if (nprobe == file.nlist()) {
                EXPECT_EQ(single.distances, file.exact(query, k, &filter).distances);
            }
        }
    }
}

TYPED_TEST(IvfReaderConformance, ABatchReadsEveryProbedListOnce) {
    const auto file = TypeParam::make(0, 6, 16, 2000, 21);
    MemorySource::Observer observer;
    auto reader = this->open(file.bytes(), &observer);
    // Loading happens before the reset below, so the counts cover only the list payloads the batch
    // reads.
    reader.ensure_loaded();
    const size_t nq = 30, nprobe = 4;
    const std::vector<float> q = this->queries(nq, file.d(), 8);
    observer.reset();
    (void)reader.search_batch_range(q, nq, 5, 0, nprobe, {}, {}, nullptr);
    // Recomputes each query's nprobe nearest centroids with the k-means top-k over the reader's
    // centroids, giving the lists the batch is expected to read.
    const tavren::cluster::kmeans::TopKBatch probes =
        tavren::cluster::kmeans::find_topk_batch(q, nq, reader.centroids(), file.nlist(), file.d(), nprobe);
    std::set<size_t> probed;
    // A list probed by several queries enters the set once, matching the rule that each probed
    // list is read once per batch.
    for (const auto& lists : probes.lists) probed.insert(lists.begin(), lists.end());
    uint64_t want_bytes = 0;
    size_t want_ranges = 0;
    for (size_t l : probed) {
        want_bytes += reader.list_payload_len(l);
        // An empty list has no payload and so must not cost a range.
        want_ranges += reader.list_payload_len(l) != 0 ? 1 : 0;
    }
    const tavren::testing::SourceStats stats = observer.stats();
    std::set<uint64_t> offsets;
    // An offset seen twice, even in separate calls, means a list's payload was read more than
    // once.
    for (const auto& call : stats.log) {
        for (const auto& r : call)
            EXPECT_TRUE(offsets.insert(r.offset).second) << "offset " << r.offset << " read twice";
    }
    EXPECT_EQ(stats.ranges, want_ranges);
    EXPECT_EQ(stats.bytes, want_bytes);
}

TYPED_TEST(IvfReaderConformance, CorruptedHeadersFailWithTheFamilysTexts) {
    // A small file, d = 4, nlist = 3 and 50 rows, suffices because only the header is checked.
    const auto file = TypeParam::make(0, 4, 3, 50, 2);
    for (const HeaderFault& fault : TypeParam::header_faults()) {
        // A fresh copy for each fault, so the faults never stack.
        std::vector<uint8_t> bytes = file.bytes();
        fault.mutate(bytes);
        // The open must fail with InvalidData and exactly the fault's text.
        tavren::testing::expect_error([&] { (void)this->open(bytes); }, ErrorKind::InvalidData, fault.message);
    }
}

TYPED_TEST(IvfReaderConformance, ResultsDoNotDependOnThePoolSize) {
    // Large enough for the batch to be scanned on the pool.
    const auto file = TypeParam::make(1, 16, 8, 6000, 31);
    const size_t nq = 48, k = 10;
    const std::vector<float> q = this->queries(nq, file.d(), 12);
    std::map<size_t, SearchResult> got;
    for (size_t threads : {size_t{1}, size_t{8}}) {
        // The reader is opened and searched inside the guard's scope, so both runs differ only in
        // the pool size.
        PoolGuard pool(threads);
        auto reader = this->open(file.bytes());
        got[threads] = reader.search_batch_range(q, nq, k, 0, file.nlist(), {}, {}, nullptr);
    }
    // Rows and distances of all 48 queries must match between one thread and eight.
    EXPECT_EQ(got[1].ids, got[8].ids);
    EXPECT_EQ(got[1].distances, got[8].distances);
    // Queries 0, 7, 14, ..., 42, seven in all, are also checked against the exhaustive distances,
    // so both runs are anchored to the exact result.
    for (size_t i = 0; i < nq; i += 7) {
        const SearchResult want = file.exact(std::span<const float>(q.data() + i * file.d(), file.d()), k, nullptr);
        EXPECT_EQ(this->slice(got[1], i, k).distances, want.distances) << i;
    }
}

}  // namespace
