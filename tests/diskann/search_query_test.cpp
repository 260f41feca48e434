// The beam search and both reranks over real DiskANN files (compact and
// interleaved, f32 and f16), served through a test view of the reader's
// resident data: the search finds what brute force finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "allocation_watch.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/metric.hpp"
#include "diskann/format.hpp"
#include "diskann/load.hpp"
#include "diskann/search.hpp"
#include "diskann_file_builder.hpp"
#include "expect.hpp"
#include "kernels/distance.hpp"

namespace {

using namespace tavren::diskann::load;
using namespace tavren::diskann::search;
using tavren::diskann::format::AdjacencyLocator;
using tavren::diskann::windows::ReadWindowPlanner;
using tavren::diskann::windows::VectorWindowPlanner;
using namespace tavren::diskann::windows;
namespace fmt_ = tavren::diskann::format;
using tavren::ErrorKind;
using tavren::options::diskann_limits::RawVectorEncoding;
using tavren::options::diskann_limits::StorageLayout;
using tavren::testing::expect_error;

constexpr uint64_t kDim = 8;

// A host file over bytes that counts its calls.
class BytesFile final : public tavren::base::io::SeekRead {
public:
    // Keeps a reference rather than a copy, so the vector must outlive this object, and resizing
    // it later (as ErrorsLeaveTheReaderUsable does) changes what reads can reach.
    explicit BytesFile(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    // Serves every request from the byte vector; one call with several requests counts once, so
    // `calls` measures batches handed to the host, not bytes or requests.
    void pread(std::span<tavren::base::io::ReadRequest> requests) const override {
        ++calls;
        for (auto& r : requests) {
            // A request that runs past the end of the bytes fails with UnexpectedEof instead of
            // copying, which lets a test cut a section short and see the read fail.
            if (r.offset + r.len > bytes_.size()) tavren::fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
            std::memcpy(r.buf, bytes_.data() + r.offset, r.len);
        }
    }
    tavren::base::io::ReadCapabilities capabilities() const override { return {}; }
    // Mutable because pread is const; tests snapshot it before a query and compare after, to show
    // that a warm query reaches the host zero times.
    mutable uint64_t calls = 0;

private:
    const std::vector<uint8_t>& bytes_;
};

// A clustered data set with a kNN graph (plus ring links so every node is
// reachable from the entry), and one-dimensional 8-bit PQ codes per value.
struct DataSet {
    // The vectors, row IDs, neighbour lists and build config that build_diskann_file turns into
    // the file under test.
    tavren::testing::DiskAnnFileContents contents;
    // Row-major, one byte per vector value: node i's codes are bytes i*8 to i*8+7, matching pq_m =
    // kDim with 8 bits each.
    std::vector<uint8_t> codes;  // n x 8
    // Shared scalar quantiser: code c stands for lo + c * step in every dimension, the same rule
    // compute_distance_table decodes.
    float lo = 0.0f, step = 0.0f;
};

DataSet make_data(uint64_t n, uint64_t k, StorageLayout layout, RawVectorEncoding encoding, uint32_t seed) {
    DataSet ds;
    auto& c = ds.contents;
    c.dimension = kDim;
    // One PQ subspace per dimension, so each value gets its own code and the distance table needs
    // kDim * 256 entries.
    c.pq_m = kDim;
    c.pq_bits = 8;
    c.metric = 0;
    // Two slots beyond the k nearest leave room for the two ring links added per node, so no list
    // exceeds the degree.
    c.config.max_degree = static_cast<uint32_t>(k + 2);
    c.config.build_search_list_size = c.config.max_degree + 4;
    c.config.seed = 42;
    c.config.alpha = 1.2f;
    c.config.storage_layout = layout;
    c.config.raw_vector_encoding = encoding;
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (uint64_t i = 0; i < n; ++i) {
        // Five clusters centred at 0, 3, 6, 9 and 12 in every dimension, picked by i % 5, with
        // unit Gaussian noise around each centre.
        const float centre = static_cast<float>(i % 5) * 3.0f;
        for (uint64_t j = 0; j < kDim; ++j) {
            float v = centre + g(rng);
            // For F16 files each value is rounded through half precision here, so the stored f16
            // value is exactly the f32 value that brute force and the exact-distance checks use.
            if (encoding == RawVectorEncoding::F16)
                v = tavren::kernels::distance::f16_bits_to_f32(tavren::kernels::distance::f32_to_f16_bits(v));
            c.vectors.push_back(v);
        }
        // Row IDs start at 1000, so node i reports 1000 + i, which is how the tests read nodes
        // back from results.
        c.row_ids.push_back(static_cast<int64_t>(1000 + i));
    }
    for (uint64_t i = 0; i < n; ++i) {
        // All other nodes with their squared l2 distance from node i; the sort orders them by
        // distance, then by node index on ties.
        std::vector<std::pair<float, uint32_t>> d;
        for (uint64_t j = 0; j < n; ++j) {
            if (j == i) continue;
            d.push_back(
                {tavren::kernels::distance::fvec_l2sqr(std::span<const float>(c.vectors).subspan(i * kDim, kDim),
                                                       std::span<const float>(c.vectors).subspan(j * kDim, kDim)),
                 static_cast<uint32_t>(j)});
        }
        std::sort(d.begin(), d.end());
        std::set<uint32_t> list;
        for (uint64_t t = 0; t < k && t < d.size(); ++t) list.insert(d[t].second);
        // The ring links i+1 and i-1 (mod n) make every node reachable from node 0 whatever the
        // kNN lists look like; with n = 2 both point to the same node and the set keeps one.
        if (n > 1) {
            list.insert(static_cast<uint32_t>((i + 1) % n));
            list.insert(static_cast<uint32_t>((i + n - 1) % n));
        }
        // Keeps self-loops out of each neighbour list.
        list.erase(static_cast<uint32_t>(i));
        c.neighbors.emplace_back(list.begin(), list.end());
    }
    ds.lo = *std::min_element(c.vectors.begin(), c.vectors.end());
    const float hi = *std::max_element(c.vectors.begin(), c.vectors.end());
    // Spreads the full value range over 256 codes; e.g. lo = -3 and hi = 12.3 give step 0.06. The
    // 1e-6 floor keeps the division finite when every value is equal, as in the one-node graph.
    ds.step = std::max((hi - ds.lo) / 255.0f, 1e-6f);
    for (float v : c.vectors) {
        // Nearest code with clamping: v = lo maps to 0, v = hi maps to 255, and rounding can never
        // leave 0..255.
        ds.codes.push_back(static_cast<uint8_t>(std::clamp(std::lround((v - ds.lo) / ds.step), 0L, 255L)));
    }
    return ds;
}

// The reader's resident data as the search sees it.
class FileSource final : public DiskAnnSearchSource {
public:
    // Holds references to the data set and header, so both must outlive the source; the adjacency
    // index is moved in and owned.
    FileSource(const DataSet& ds, const fmt_::DiskAnnHeader& header, fmt_::AdjacencyIndex index)
        : ds_(ds), header_(header), index_(std::move(index)) {}
    AdjacencyLocator adjacency_locator(size_t node) const override {
        // When broken_node is set, returns that node's page and metadata with the middle field
        // zeroed; ErrorsLeaveTheReaderUsable relies on this to simulate a list that begins at the
        // page start.
        if (node == broken_node) return {index_.locator(node)->page, 0, index_.locator(node)->metadata};
        const auto loc = index_.locator(node);
        // A node without a locator fails with InvalidData instead of dereferencing an empty
        // result.
        if (!loc) tavren::invalid_data("DiskANN adjacency index is truncated");
        return *loc;
    }
    void validate_page_once(uint64_t page, std::span<const uint8_t> bytes) override {
        // The lock lets concurrent searches share this source; `valid_` makes each page go through
        // payload validation at most once.
        std::lock_guard<std::mutex> lock(m_);
        // A page seen before returns at once; only the first insert of a page number reaches the
        // validator.
        if (!valid_.insert(page).second) return;
        fmt_::validate_adjacency_page_payload(header_, index_, page, bytes);
    }
    SharedWindowCacheView& shared_adjacency_cache() override {
        // Always fails, so any search path that asks for the shared adjacency cache ends with
        // InvalidData in these tests.
        tavren::invalid_data("DiskANN resident sections are not loaded");
    }
    void compute_distance_table(std::span<const float> query, std::span<float> table) const override {
        for (size_t j = 0; j < kDim; ++j) {
            // Entry j*256+c is the squared gap between query value j and the value code c decodes
            // to, so a node's PQ distance is the sum of one looked-up entry per dimension.
            for (size_t c = 0; c < 256; ++c) {
                const float e = query[j] - (ds_.lo + static_cast<float>(c) * ds_.step);
                table[j * 256 + c] = e * e;
            }
        }
    }
    // `at` throws on a node index past the data set instead of reading out of range.
    int64_t row_id(size_t node) const override { return ds_.contents.row_ids.at(node); }
    // All bits set means no node is broken; setting it to a node index turns on the zeroed locator
    // above.
    size_t broken_node = ~size_t{0};

private:
    const DataSet& ds_;
    const fmt_::DiskAnnHeader& header_;
    fmt_::AdjacencyIndex index_;
    std::mutex m_;
    std::set<uint64_t> valid_;
};

struct Fixture {
    DataSet ds;
    tavren::testing::DiskAnnFile file;
    std::unique_ptr<BytesFile> host;
    std::unique_ptr<FileSource> source;

    // Each fixture builds its data with 8 nearest neighbours per node plus the ring links, then
    // builds a full file image from that data.
    Fixture(uint64_t n, StorageLayout layout, RawVectorEncoding encoding, uint32_t seed = 1)
        : ds(make_data(n, 8, layout, encoding, seed)), file(tavren::testing::build_diskann_file(ds.contents)) {
        host = std::make_unique<BytesFile>(file.bytes);
        const auto& s4 = file.header.sections[fmt_::kSectionAdjacencyIndex];
        // The adjacency index is decoded from the file's own bytes, so the locators served by the
        // source match the pages the searches read.
        auto index = fmt_::decode_adjacency_index(std::span<const uint8_t>(file.bytes).subspan(s4.offset, s4.length),
                                                  file.header);
        source = std::make_unique<FileSource>(ds, file.header, std::move(index));
    }
    AdjacencyLoadInput load(uint64_t window) const {
        const auto& s5 = file.header.sections[fmt_::kSectionAdjacencyPages];
        // The planner covers only the adjacency-pages section and splits it into windows of the
        // given byte size; reads go through the counting host.
        return AdjacencyLoadInput{ReadWindowPlanner(s5.offset, s5.length, window), {}, host.get(), false};
    }
    GraphSearchInput graph(uint64_t window) const {
        return GraphSearchInput{
            load(window), ds.contents.row_ids.size(), 0, file.header.max_degree, ds.codes, kDim, 8, std::nullopt, {}};
    }
    // `window` sizes the raw-vector read windows and `budget` bounds what the query's vector cache
    // may keep between calls; a budget of 0 leaves the cache empty after a rerank.
    RawVectorRerankInput raw(uint64_t window, uint64_t budget) const {
        const auto& s6 = file.header.sections[fmt_::kSectionRawVectors];
        tavren::options::read_options::ReadPlan plan;
        plan.window_bytes = window;
        return RawVectorRerankInput{VectorWindowPlanner::create(plan, s6.offset, s6.length, file.header.record_bytes),
                                    file.header.raw_vector_encoding,
                                    0,
                                    budget,
                                    nullptr,
                                    host.get()};
    }
    InterleavedRerankInput interleaved(uint64_t window) const {
        // Interleaved reranks read vectors from the adjacency pages themselves, so they reuse the
        // adjacency load input and add the record size and encoding.
        return InterleavedRerankInput{load(window), file.header.record_bytes, file.header.raw_vector_encoding, 0};
    }
    std::span<const float> vec(size_t i) const {
        // Node i's exact vector from the build data, which for F16 files already holds the rounded
        // values.
        return std::span<const float>(ds.contents.vectors).subspan(i * kDim, kDim);
    }
};

// Brute force: the k nearest row IDs by exact l2, ties to the smaller row ID.
std::vector<int64_t> brute_force(const Fixture& f, std::span<const float> q, size_t k) {
    std::vector<ExactSearchResult> all;
    for (size_t i = 0; i < f.ds.contents.row_ids.size(); ++i) {
        // Distances are squared l2 with no square root, the same scale that the reranks return.
        all.push_back({f.ds.contents.row_ids[i], tavren::kernels::distance::fvec_l2sqr(q, f.vec(i))});
    }
    std::sort(all.begin(), all.end(), exact_result_less);
    std::vector<int64_t> out;
    for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].row_id);
    return out;
}

std::vector<float> query_near(const Fixture& f, size_t node, uint32_t seed) {
    std::mt19937 rng(seed);
    // Noise with sigma 0.3 is well under the spacing of 3 between cluster centres, so each query
    // stays near its chosen node's cluster.
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> q(kDim);
    for (size_t j = 0; j < kDim; ++j) q[j] = f.vec(node)[j] + g(rng);
    return q;
}

TEST(GraphSearch, ListAsLongAsTheGraphReachesEveryNodeInPqOrder) {
    Fixture f(300, StorageLayout::Compact, RawVectorEncoding::F32);
    auto s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats stats;
    const auto q = query_near(f, 77, 1);
    // A list of 1000 over 300 nodes can keep every node, and the ring links make all of them
    // reachable, so the search must return the whole graph.
    generate_graph_candidates(f.graph(16384), *f.source, q, 1000, 4, *s, stats);
    ASSERT_EQ(s->candidates.size(), 300u);
    // Exactly the PQ order of all nodes.
    std::vector<float> table(kDim * 256);
    f.source->compute_distance_table(q, table);
    std::vector<SearchCandidate> want;
    // The expected list scores every node with the same table and codes and sorts with the
    // search's own candidate order.
    for (size_t i = 0; i < 300; ++i) want.push_back({i, score_pq_node(table, f.ds.codes, kDim, 8, i)});
    sort_candidates(want);
    ASSERT_EQ(s->candidates.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // Single nodes may take the gathered sum, whose order differs.
        EXPECT_EQ(s->candidates[i].node, want[i].node) << i;
        // A relative tolerance of 1e-4 (absolute for distances below 1) covers summing in a
        // different order.
        EXPECT_NEAR(s->candidates[i].distance, want[i].distance, 1e-4f * std::max(1.0f, want[i].distance));
    }
    EXPECT_GT(stats.adjacency_windows_read, 0u);
}

TEST(GraphSearch, RecallAgainstBruteForceAndRerankRules) {
    for (auto layout : {StorageLayout::Compact, StorageLayout::Interleaved}) {
        for (auto encoding : {RawVectorEncoding::F32, RawVectorEncoding::F16}) {
            Fixture f(600, layout, encoding, 7);
            auto s = DiskAnnQueryScratch::create();
            AdjacencyLoadStats stats;
            RerankStats rstats;
            size_t hits = 0, total = 0;
            for (uint32_t t = 0; t < 20; ++t) {
                const auto q = query_near(f, (t * 37) % 600, t);
                // List 60 with beam 4; the scratch is reused across queries, and
                // recycle_adjacency_windows at the end of each iteration resets its windows for
                // the next one.
                generate_graph_candidates(f.graph(8192), *f.source, q, 60, 4, *s, stats);
                EXPECT_EQ(s->candidates.size(), 60u);
                std::vector<int64_t> ids;
                std::vector<float> d;
                if (layout == StorageLayout::Compact) {
                    // Compact files rerank from the raw-vector section with a 1 MiB cache budget;
                    // interleaved files rerank from the adjacency windows.
                    rerank(f.raw(4096, 1 << 20), *f.source, q, s->candidates, 10, *s, rstats, ids, d);
                } else {
                    rerank_interleaved(f.interleaved(8192), *f.source, q, s->candidates, 10, *s, stats, rstats, ids, d);
                }
                ASSERT_EQ(ids.size(), 10u);
                // Each result must not sort before the one ahead of it under exact_result_less,
                // i.e. ascending distance with ties going to the smaller row ID.
                for (size_t i = 1; i < 10; ++i) EXPECT_FALSE(exact_result_less({ids[i], d[i]}, {ids[i - 1], d[i - 1]}));
                const auto truth = brute_force(f, q, 10);
                for (int64_t id : ids) hits += std::count(truth.begin(), truth.end(), id);
                total += 10;
                s->recycle_adjacency_windows();
            }
            // Recall is pooled over 20 queries of 10 results each and must reach 95% for every
            // layout and encoding pair.
            EXPECT_GE(static_cast<double>(hits) / static_cast<double>(total), 0.95)
                << static_cast<int>(layout) << " " << static_cast<int>(encoding);
            // Every one of the 60 candidates of each of the 20 queries is reranked, and each query
            // reads its windows in exactly one batch.
            EXPECT_EQ(rstats.rerank_candidates, 20u * 60u);
            EXPECT_GT(rstats.rerank_windows, 0u);
            EXPECT_EQ(rstats.rerank_window_batches, 20u);
        }
    }
}

TEST(Rerank, AllCandidatesGiveTheBruteForceAnswerAndPadding) {
    for (auto layout : {StorageLayout::Compact, StorageLayout::Interleaved}) {
        Fixture f(200, layout, RawVectorEncoding::F32, 3);
        auto s = DiskAnnQueryScratch::create();
        std::vector<SearchCandidate> all;
        // Every node as a candidate with a zero placeholder distance: a rerank scores them
        // exactly, so its top 10 must equal brute force.
        for (size_t i = 0; i < 200; ++i) all.push_back({i, 0.0f});
        const auto q = query_near(f, 10, 2);
        AdjacencyLoadStats astats;
        RerankStats rstats;
        std::vector<int64_t> ids;
        std::vector<float> d;
        if (layout == StorageLayout::Compact) {
            rerank(f.raw(16384, 0), *f.source, q, all, 10, *s, rstats, ids, d);
            EXPECT_TRUE(s->vector_cache.empty());  // budget 0: the cache is emptied
        } else {
            rerank_interleaved(f.interleaved(16384), *f.source, q, all, 10, *s, astats, rstats, ids, d);
        }
        EXPECT_EQ(ids, brute_force(f, q, 10));
        // Three candidates, top_k 5: three hits and two padded pairs.
        const std::vector<SearchCandidate> three = {{5, 0.0f}, {6, 0.0f}, {7, 0.0f}};
        if (layout == StorageLayout::Compact) {
            rerank(f.raw(16384, 1 << 20), *f.source, q, three, 5, *s, rstats, ids, d);
            EXPECT_EQ(s->vector_cache.len(), 1u);  // kept within the budget for the next query
        } else {
            rerank_interleaved(f.interleaved(16384), *f.source, q, three, 5, *s, astats, rstats, ids, d);
        }
        // Positions past the number of candidates hold row ID -1 with distance 3.4028235e38, the
        // largest finite float.
        EXPECT_EQ(ids[3], -1);
        EXPECT_EQ(ids[4], -1);
        EXPECT_EQ(d[4], 3.4028235e38f);
        EXPECT_NE(ids[2], -1);
        // An empty candidate set: all padding, nothing counted.
        const RerankStats before = rstats;
        if (layout == StorageLayout::Compact) {
            rerank(f.raw(16384, 1 << 20), *f.source, q, {}, 2, *s, rstats, ids, d);
        } else {
            rerank_interleaved(f.interleaved(16384), *f.source, q, {}, 2, *s, astats, rstats, ids, d);
        }
        EXPECT_EQ(ids, (std::vector<int64_t>{-1, -1}));
        EXPECT_EQ(rstats.rerank_candidates, before.rerank_candidates);
        EXPECT_EQ(rstats.rerank_window_batches, before.rerank_window_batches);
    }
}

TEST(Rerank, ErrorsLeaveTheReaderUsable) {
    Fixture f(50, StorageLayout::Interleaved, RawVectorEncoding::F32, 4);
    auto s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats astats;
    RerankStats rstats;
    std::vector<int64_t> ids;
    std::vector<float> d;
    const auto q = query_near(f, 3, 3);
    // A corrupt locator: the list starts at the page start, before any record fits.
    f.source->broken_node = 0;
    const std::vector<SearchCandidate> c0 = {{0, 0.0f}};
    expect_error([&] { rerank_interleaved(f.interleaved(4096), *f.source, q, c0, 1, *s, astats, rstats, ids, d); },
                 ErrorKind::InvalidData, "DiskANN interleaved vector offset underflows");
    // Clearing the fault and recycling the windows must be enough for the same scratch to rerank
    // node 0 again and return its row ID 1000.
    f.source->broken_node = ~size_t{0};
    s->recycle_adjacency_windows();
    rerank_interleaved(f.interleaved(4096), *f.source, q, c0, 1, *s, astats, rstats, ids, d);
    EXPECT_EQ(ids[0], 1000);
    // A raw-vector section that the host cannot serve in full.
    Fixture g(300, StorageLayout::Compact, RawVectorEncoding::F32, 4);
    const auto& s6 = g.file.header.sections[fmt_::kSectionRawVectors];
    // Keeps two 4096-byte windows of raw vectors; at 32 bytes per f32 record of 8 values that is
    // nodes 0 to 255, so node 299 (window 2) is cut off but node 0 can still be read.
    g.file.bytes.resize(s6.offset + 2 * 4096);  // 128 records per window: the third window is cut
    const std::vector<SearchCandidate> last = {{299, 0.0f}};
    // Through the fixture's host, which references the resized bytes, the cut window fails with
    // InvalidData.
    expect_error([&] { rerank(g.raw(4096, 1 << 20), *g.source, q, last, 1, *s, rstats, ids, d); },
                 ErrorKind::InvalidData, "DiskANN paged section is truncated");
    const std::vector<SearchCandidate> first = {{0, 0.0f}};
    // The same scratch serves a node from the intact first window after the failure.
    rerank(g.raw(4096, 1 << 20), *g.source, q, first, 1, *s, rstats, ids, d);
    EXPECT_EQ(ids[0], 1000);
}

TEST(GraphSearch, SteadyStateQueryAllocatesOnlyTheRerankHeap) {
    // Memory profile: the whole adjacency section preloaded, raw-vector
    // windows kept in the query cache from query to query.
    Fixture f(400, StorageLayout::Compact, RawVectorEncoding::F32, 5);
    const auto& s5 = f.file.header.sections[fmt_::kSectionAdjacencyPages];
    GraphSearchInput graph = f.graph(16384);
    // Preloading the whole adjacency section means graph search never asks the host for adjacency
    // windows.
    graph.load.preload = std::span<const uint8_t>(f.file.bytes).subspan(s5.offset, s5.length);
    // A 4 MiB budget holds every raw-vector window of 400 records, so once warm, every rerank is
    // served from the query cache.
    const auto raw = f.raw(16384, 1 << 22);
    auto s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats stats;
    RerankStats rstats;
    std::vector<int64_t> ids;
    std::vector<float> d;
    const auto q = query_near(f, 123, 9);
    auto one_query = [&] {
        generate_graph_candidates(graph, *f.source, q, 100, 4, *s, stats);
        // Widens the candidate list to a rerank set of the seeds within budget 64 plus the other
        // candidates in the same raw-vector windows, so extra candidates cost no extra reads.
        expand_rerank_candidates_within_seed_windows(
            s->candidates, 64, [&](size_t node) { return *raw.planner.window_for_node(node); }, s->seed_windows,
            s->rerank_set);
        rerank(raw, *f.source, q, s->rerank_set, 10, *s, rstats, ids, d);
        s->recycle_adjacency_windows();
    };
    // Three untimed queries fill the caches and size the scratch buffers before allocations and
    // host calls are measured.
    for (int i = 0; i < 3; ++i) one_query();
    const uint64_t calls = f.host->calls;
    tavren::testing::AllocationWatch watch;
    for (int i = 0; i < 10; ++i) one_query();
    // The ten measured queries must allocate exactly ten times, one per query.
    EXPECT_EQ(watch.count(), 10u);    // one result heap per query
    EXPECT_EQ(f.host->calls, calls);  // warm: nothing read
    EXPECT_EQ(ids, brute_force(f, q, 10));
}

// A search ends only when every retained node has been expanded, however
// wide the beam: the result is closed under the graph (no neighbour of a
// retained node is nearer than the worst retained one without being retained
// itself), and recall holds at small lists. A search that stopped after L
// expansions took a wide beam only L / beam rounds away from the entry.
TEST(GraphSearch, SmallListsWithAWideBeamSearchUntilNoRetainedNodeIsLeft) {
    // A 3000-node graph with 4096-byte adjacency windows, preloaded so the test measures search
    // behaviour rather than I/O.
    Fixture f(3000, StorageLayout::Compact, RawVectorEncoding::F32, 13);
    const auto& s5 = f.file.header.sections[fmt_::kSectionAdjacencyPages];
    GraphSearchInput graph = f.graph(4096);
    graph.load.preload = std::span<const uint8_t>(f.file.bytes).subspan(s5.offset, s5.length);
    auto s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats stats;
    std::vector<float> table(kDim * 256);
    struct Case {
        size_t list;
        size_t beam;
        double min_recall;  // recall@10 of the PQ candidates' exact top 10
    };
    // Lists of 20 and 12 with a beam of 16 are the cases where stopping after L expansions would
    // leave the search about one or two rounds from the entry.
    for (const Case c : {Case{20, 16, 0.9}, Case{20, 4, 0.9}, Case{12, 16, 0.8}, Case{50, 16, 0.95}}) {
        size_t hits = 0, total = 0;
        for (uint32_t t = 0; t < 30; ++t) {
            // Queries in every cluster, the entry (node 0) in cluster 0.
            const auto q = query_near(f, (t * 101 + 1) % 3000, 500 + t);
            generate_graph_candidates(graph, *f.source, q, c.list, c.beam, *s, stats);
            ASSERT_EQ(s->candidates.size(), c.list);
            f.source->compute_distance_table(q, table);
            // Candidates are sorted ascending, so the last one is the worst retained distance and
            // marks the boundary of the closure check.
            const SearchCandidate worst = s->candidates.back();
            std::set<size_t> kept;
            for (const auto& r : s->candidates) kept.insert(r.node);
            for (const auto& r : s->candidates) {
                for (uint32_t v : f.ds.contents.neighbors[r.node]) {
                    const SearchCandidate nv{v, score_pq_node(table, f.ds.codes, kDim, 8, v)};
                    // Neighbour distances may come from the gathered sum, whose
                    // last bits differ: allow for that at the boundary.
                    if (kept.count(v) == 0) {
                        // A neighbour outside the result must score no better than the worst
                        // retained node; a nearer one would mean its parent was never expanded.
                        EXPECT_GE(nv.distance, worst.distance * (1.0f - 1e-5f))
                            << "list " << c.list << " beam " << c.beam << " query " << t << ": node " << r.node
                            << " was not expanded";
                    }
                }
            }
            // Exact top 10 among the candidates against brute force.
            std::vector<ExactSearchResult> exact;
            // Rescores the retained candidates exactly, so recall here measures the PQ list alone,
            // without a rerank.
            for (const auto& r : s->candidates) {
                exact.push_back(
                    {f.ds.contents.row_ids[r.node], tavren::kernels::distance::fvec_l2sqr(q, f.vec(r.node))});
            }
            std::sort(exact.begin(), exact.end(), exact_result_less);
            const auto truth = brute_force(f, q, 10);
            for (size_t i = 0; i < 10 && i < exact.size(); ++i) {
                hits += std::count(truth.begin(), truth.end(), exact[i].row_id);
            }
            total += 10;
        }
        EXPECT_GE(static_cast<double>(hits) / static_cast<double>(total), c.min_recall)
            << "list " << c.list << " beam " << c.beam;
    }
}

TEST(GraphSearch, OneNodeGraph) {
    Fixture f(1, StorageLayout::Compact, RawVectorEncoding::F32);
    auto s = DiskAnnQueryScratch::create();
    AdjacencyLoadStats stats;
    // With one node there are no neighbours, so whatever the list size the result is the entry
    // alone.
    generate_graph_candidates(f.graph(4096), *f.source, f.vec(0), 100, 4, *s, stats);
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0].node, 0u);
}

// ---- single search --------------------------------------------------------------------------

TEST(SingleSearch, ListSizeAndBudget) {
    // The pairs pin the list-size rule: with L = 0 the list is 100 or 2k, whichever is larger (60
    // gives 120, and k = max stays max instead of wrapping); with L set, the list is L but never
    // below k (5 rises to 10).
    const size_t max = std::numeric_limits<size_t>::max();
    struct L {
        size_t k, l, want;
    };
    for (const L& c :
         std::vector<L>{{10, 0, 100}, {60, 0, 120}, {10, 5, 10}, {10, 200, 200}, {max, 0, max}, {1, 0, 100}}) {
        EXPECT_EQ(resolve_diskann_l_search(c.k, c.l), c.want) << c.k << " " << c.l;
    }
    // min(max(64, 4 k, L / 2), L): half the list once that passes the fixed part.
    for (const L& c : std::vector<L>{{10, 100, 64},
                                     {30, 100, 100},
                                     {10, 50, 50},
                                     {20, 1000, 500},
                                     {max, 7, 7},
                                     {10, 128, 64},
                                     {10, 160, 80},
                                     {10, 640, 320},
                                     {10, 641, 320}}) {
        // Worked case: k = 20, L = 1000 gives max(64, 80, 500) = 500, below 1000; k = 10, L = 641
        // gives 641 / 2 = 320 by integer division.
        EXPECT_EQ(diskann_rerank_budget(c.k, c.l), c.want) << c.k << " " << c.l;
    }
}

TEST(SingleSearch, StatisticsMerges) {
    DiskAnnSearchStats target = DiskAnnSearchStats::for_queries(5);
    target.query_batches = 2;
    target.adjacency_cache_peak_bytes = 100;
    // One below the maximum, so adding 10 shows that counters saturate instead of wrapping.
    target.rerank_candidates = std::numeric_limits<uint64_t>::max() - 1;
    DiskAnnSearchStats other;  // queries 0
    other.queries = 0;
    other.adjacency_cache_peak_bytes = 50;
    other.rerank_candidates = 10;
    other.adjacency_windows_read = 3;
    other.parallel_rerank_references = 4;
    // Merging adds counters with saturation, keeps the larger cache peak, and counts a merge with
    // 0 queries as one merged query.
    target.merge_complete_query(other);
    EXPECT_EQ(target.queries, 5u);
    EXPECT_EQ(target.query_batches, 2u);
    EXPECT_EQ(target.merged_queries, 1u);  // max(0, 1)
    EXPECT_EQ(target.adjacency_cache_peak_bytes, 100u);
    EXPECT_EQ(target.rerank_candidates, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(target.adjacency_windows_read, 3u);
    EXPECT_EQ(target.parallel_rerank_references, 4u);
    other.queries = 3;
    other.adjacency_cache_peak_bytes = 500;
    // A merge with 3 queries adds 3 (1 + 3 = 4), and the peak rises to the larger 500.
    target.merge_complete_query(other);
    EXPECT_EQ(target.merged_queries, 4u);
    EXPECT_EQ(target.adjacency_cache_peak_bytes, 500u);
    DiskAnnSearchStats gen;
    // Candidate-generation merges copy adjacency counters and the cache peak only; rerank counters
    // and merged queries stay at zero.
    gen.merge_candidate_generation(other);
    EXPECT_EQ(gen.adjacency_windows_read, 3u);
    EXPECT_EQ(gen.adjacency_cache_peak_bytes, 500u);
    EXPECT_EQ(gen.rerank_candidates, 0u);  // not a candidate-generation counter
    EXPECT_EQ(gen.merged_queries, 0u);
}

TEST(SingleSearch, QueryChecksAndCosineNormalisation) {
    auto s = DiskAnnQueryScratch::create();
    const std::vector<float> q7(7, 1.0f);
    // Metric 0 with a 7-value query against dimension 8 fails before any value is checked.
    expect_error([&] { prepare_diskann_query(q7, 8, 0, *s); }, ErrorKind::InvalidInput,
                 "query dimension mismatch: expected 8, got 7");
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> q(8, 1.0f);
        q[5] = bad;
        expect_error([&] { prepare_diskann_query(q, 8, 2, *s); }, ErrorKind::InvalidInput,
                     "query values must be finite");
    }
    const std::vector<float> q = {3.0f, 4.0f};
    // For metric 0 (l2) the query is returned in place, the same data pointer, with no copy into
    // scratch.
    EXPECT_EQ(prepare_diskann_query(q, 2, 0, *s).data(), q.data());  // l2: as given
    // Metric 2 must give bit-for-bit the result of preprocess_vectors for one vector of dimension
    // 2.
    const auto n = prepare_diskann_query(q, 2, 2, *s);
    const auto want = tavren::kernels::distance::preprocess_vectors(q, 1, 2, 2);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], want[0]);
    EXPECT_EQ(n[1], want[1]);
    const std::vector<float> zero(2, 0.0f);
    // An all-zero query under metric 2 is accepted and stays zero instead of failing.
    const auto z = prepare_diskann_query(zero, 2, 2, *s);
    EXPECT_EQ(z[0], 0.0f);
}

SingleSearchInput single_input(const Fixture& f, uint64_t window, uint64_t beam) {
    // The file header decides the layout, and only the matching rerank input is filled in; the
    // other stays empty.
    SingleSearchInput in{f.graph(window), beam, f.file.header.interleaved(), std::nullopt, std::nullopt};
    if (in.interleaved) {
        in.interleaved_rerank = f.interleaved(window);
    } else {
        in.raw = f.raw(window, 1 << 20);
    }
    return in;
}

TEST(SingleSearch, ThreeVectorsTopKFive) {
    for (auto layout : {StorageLayout::Compact, StorageLayout::Interleaved}) {
        Fixture f(3, layout, RawVectorEncoding::F32, 2);
        auto s = DiskAnnQueryScratch::create();
        DiskAnnSearchStats stats = DiskAnnSearchStats::for_queries(1);
        std::vector<int64_t> ids;
        std::vector<float> d;
        // The query is node 1's own vector, so row 1001 must come first at distance exactly 0;
        // with only 3 nodes, slots 3 and 4 are padding.
        search_preprocessed(single_input(f, 16384, 4), *f.source, f.vec(1), 5, 0, *s, stats, ids, d);
        ASSERT_EQ(ids.size(), 5u);
        EXPECT_EQ(ids[0], 1001);
        EXPECT_EQ(d[0], 0.0f);
        EXPECT_NE(ids[2], -1);
        EXPECT_EQ(ids[3], -1);
        EXPECT_EQ(ids[4], -1);
        EXPECT_EQ(d[3], 3.4028235e38f);
        EXPECT_EQ(stats.rerank_candidates, 3u);
        // The per-query adjacency cache is empty once the search returns.
        EXPECT_TRUE(s->adjacency_cache.empty());
        // top_k 0: nothing at all.
        const uint64_t calls = f.host->calls;
        // top_k 0 returns empty outputs without a single host read, as the unchanged call count
        // shows.
        search_preprocessed(single_input(f, 16384, 4), *f.source, f.vec(1), 0, 0, *s, stats, ids, d);
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(f.host->calls, calls);
    }
}

TEST(SingleSearch, BudgetSeedWideningAndRecall) {
    Fixture f(2000, StorageLayout::Compact, RawVectorEncoding::F32, 11);
    auto s = DiskAnnQueryScratch::create();
    size_t hits = 0;
    for (uint32_t t = 0; t < 20; ++t) {
        const auto q = query_near(f, (t * 97) % 2000, 100 + t);
        DiskAnnSearchStats stats = DiskAnnSearchStats::for_queries(1);
        std::vector<int64_t> ids;
        std::vector<float> d;
        // top_k 10 with L = 0 resolves to a list of 100 and a rerank budget of max(64, 40, 50) =
        // 64.
        search_preprocessed(single_input(f, 4096, 4), *f.source, q, 10, 0, *s, stats, ids, d);
        // L = 100 candidates, budget 64: the seeds and the others of their windows.
        EXPECT_GE(stats.rerank_candidates, 64u);
        EXPECT_LE(stats.rerank_candidates, 100u);
        // Widening adds only candidates from windows already chosen for the 64 seeds, so windows
        // read stay at or below 64.
        EXPECT_LE(stats.rerank_windows, 64u);
        EXPECT_EQ(s->rerank_set.size(), stats.rerank_candidates);
        const auto truth = brute_force(f, q, 10);
        for (int64_t id : ids) hits += std::count(truth.begin(), truth.end(), id);
    }
    // 190 hits out of 200 results is recall@10 of 0.95.
    EXPECT_GE(hits, 190u);  // recall@10 >= 0.95 at L = 100
}

}  // namespace

namespace {

// An interleaved search hands each expanded node's record to the search:
// every expanded node is scored exactly once, every kept candidate is among
// them (a search ends only when no kept node is left unexpanded), and the
// answer is the exact top-k of the expanded nodes, read without a rerank.
TEST(SingleSearch, InterleavedFilesRankEveryExpandedNodeExactly) {
    for (auto encoding : {RawVectorEncoding::F32, RawVectorEncoding::F16}) {
        Fixture f(800, StorageLayout::Interleaved, encoding, 13);
        auto s = DiskAnnQueryScratch::create();
        SingleSearchInput in = single_input(f, 8192, 4);
        // Makes the graph search score each expanded node's interleaved record exactly as it reads
        // it, so no separate rerank pass reads vectors.
        in.graph.expanded_records =
            ExpandedRecordScoring{f.file.header.record_bytes, f.file.header.raw_vector_encoding, 0};
        for (uint32_t t = 0; t < 10; ++t) {
            SCOPED_TRACE(t);
            const auto q = query_near(f, (t * 71) % 800, 40 + t);
            // A list of 10 equals top_k and one of 40 is wider; both must give the exact top 10 of
            // what was expanded.
            for (const size_t l : {size_t{10}, size_t{40}}) {
                DiskAnnSearchStats stats = DiskAnnSearchStats::for_queries(1);
                std::vector<int64_t> ids;
                std::vector<float> d;
                search_preprocessed(in, *f.source, q, 10, l, *s, stats, ids, d);
                const std::vector<ScoredNeighbor>& expanded = s->expanded_exact;
                ASSERT_GE(expanded.size(), l);
                std::set<size_t> seen;
                std::vector<ExactSearchResult> want;
                for (const ScoredNeighbor& e : expanded) {
                    // Each node appears once in the expanded list, with a distance that equals
                    // exact l2 to the bit.
                    EXPECT_TRUE(seen.insert(e.node).second) << e.node;
                    EXPECT_EQ(e.distance, tavren::kernels::distance::fvec_l2sqr(q, f.vec(e.node)));
                    want.push_back({f.ds.contents.row_ids[e.node], e.distance});
                }
                for (const SearchCandidate& c : s->candidates) EXPECT_TRUE(seen.count(c.node)) << c.node;
                std::sort(want.begin(), want.end(), exact_result_less);
                // The expanded list holds at least l >= 10 entries, so shrinking to 10 keeps only
                // real results.
                want.resize(10);
                for (size_t i = 0; i < 10; ++i) {
                    EXPECT_EQ(ids[i], want[i].row_id);
                    EXPECT_EQ(d[i], want[i].distance);
                }
                EXPECT_EQ(stats.rerank_candidates, expanded.size());
                // Every scored node counts as a rerank candidate, but no raw-vector window is ever
                // read.
                EXPECT_EQ(stats.rerank_windows, 0u);
            }
        }
    }
}

}  // namespace
