// The plan every IVF writer follows, pinned per family on one small index
// each: the length of every host write call in order and a digest of the
// bytes. The indexes hold what the plan has to get right: IDs out of order
// with ties and negative values, an empty list between full ones, a list of
// more than one 32-row block, and (IVF-PQ) a rotation; the output starts at
// a non-zero position so offsets must count from the index's first byte. A
// change to any byte or to how the bytes are cut into calls fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ivf/flat/index.hpp"
#include "ivf/flat/writer.hpp"
#include "ivf/pq/index.hpp"
#include "ivf/pq/writer.hpp"
#include "ivf/rq/index.hpp"
#include "ivf/rq/writer.hpp"
#include "ivf/sq/index.hpp"
#include "ivf/sq/writer.hpp"
#include "memory_sink.hpp"

using tavren::testing::MemorySink;

namespace {

using Ids = std::vector<std::vector<int64_t>>;

// Four lists: IDs out of order with ties and a negative one, empty, 33 IDs
// in descending order, one ID.
Ids list_ids() {
    std::vector<int64_t> long_list;
    for (int64_t i = 0; i < 33; ++i) long_list.push_back(1000 - 7 * i);
    return {{9, -4, 9, 2, 300}, {}, long_list, {1LL << 40}};
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// A recognisable value for element i of a section.
float value(size_t section, size_t i) { return static_cast<float>(section) + static_cast<float>(i % 97) / 64.0f; }

struct Written {
    std::vector<size_t> calls;
    uint64_t size = 0;
    uint64_t digest = 0;
};

template <class Write>
Written written(Write&& write) {
    MemorySink sink(MemorySink::Options{12345, true, std::nullopt});
    write(sink);
    return {sink.calls(), sink.bytes().size(), fnv1a(sink.bytes())};
}

std::vector<size_t> repeat(std::vector<size_t> v, size_t times) {
    std::vector<size_t> out;
    for (size_t t = 0; t < times; ++t) out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
    std::vector<size_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<size_t> kTable4 = repeat({8, 4, 4}, 4);  // four offset-table entries, field by field

tavren::ivfflat::IVFFlatIndex flat_index() {
    const size_t d = 3;
    const Ids ids = list_ids();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    std::vector<std::vector<float>> rows(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        for (size_t i = 0; i < ids[l].size() * d; ++i) rows[l].push_back(value(l + 1, i));
    }
    return tavren::ivfflat::IVFFlatIndex::from_parts(d, ids.size(), 1, std::move(centroids), ids, std::move(rows));
}

tavren::ivfsq::IVFSQIndex sq_index() {
    using tavren::sq::ScalarQuantizer;
    const size_t d = 3;
    const Ids ids = list_ids();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    const ScalarQuantizer global = ScalarQuantizer::with_dimension_bounds(d, {-1.0f, -2.0f, 0.0f}, {1.0f, 2.0f, 3.0f});
    std::vector<ScalarQuantizer> list_sqs;
    std::vector<std::vector<uint8_t>> codes(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        const float w = static_cast<float>(l);
        list_sqs.push_back(ScalarQuantizer::with_dimension_bounds(d, {-w, 0.5f, -1.0f}, {w, 0.75f, 2.0f * w}));
        for (size_t i = 0; i < ids[l].size() * d; ++i) codes[l].push_back(static_cast<uint8_t>(l * 50 + i));
    }
    return tavren::ivfsq::IVFSQIndex::from_parts(d, ids.size(), 2, std::move(centroids), global, std::move(list_sqs),
                                                 ids, std::move(codes));
}

tavren::ivfpq::IVFPQIndex pq_index(size_t nbits) {
    const size_t d = 4, m = 2;
    const Ids ids = list_ids();
    tavren::pq::ProductQuantizer pq = tavren::pq::ProductQuantizer::with_nbits(d, m, nbits);
    std::vector<float> codebook(m * pq.ksub() * (d / m));
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = value(7, i);
    pq.set_centroids(std::move(codebook));
    const size_t code_size = pq.code_size();
    std::vector<float> centroids(ids.size() * d);
    for (size_t i = 0; i < centroids.size(); ++i) centroids[i] = value(0, i);
    std::vector<float> rotation(d * d);
    for (size_t i = 0; i < rotation.size(); ++i) rotation[i] = value(3, i);
    std::vector<std::vector<uint8_t>> codes(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        for (size_t i = 0; i < ids[l].size() * code_size; ++i) codes[l].push_back(static_cast<uint8_t>(l * 60 + i));
    }
    return tavren::ivfpq::IVFPQIndex::from_parts(d, ids.size(), 0, std::move(centroids), std::move(pq),
                                                 tavren::opq::OPQMatrix::from_rotation(d, m, std::move(rotation)),
                                                 ids, std::move(codes));
}

tavren::ivfrq::IVFRQIndex rq_index(size_t bits) {
    tavren::ivfrq::IVFRQIndex::Parts p;
    p.dimension = 5;
    p.padded_dimension = tavren::rabitq::padded_dimension(p.dimension);
    p.list_ids = list_ids();
    p.nlist = p.list_ids.size();
    p.bits = bits;
    p.metric = 1;
    p.seed = 77;
    for (size_t i = 0; i < p.nlist * p.dimension; ++i) p.centroids.push_back(value(0, i));
    p.rotated_centroids.assign(p.nlist * p.padded_dimension, 0.5f);
    const size_t row_bytes = bits * p.padded_dimension / 8;
    p.list_codes.resize(p.nlist);
    p.list_factors.resize(p.nlist);
    for (size_t l = 0; l < p.nlist; ++l) {
        const size_t n = p.list_ids[l].size();
        for (size_t i = 0; i < n * row_bytes; ++i) p.list_codes[l].push_back(static_cast<uint8_t>(l * 40 + i));
        for (size_t r = 0; r < n; ++r) {
            const float b = static_cast<float>(100 * l + r);
            p.list_factors[l].push_back({b, b + 0.25f, b + 0.5f, b + 0.75f, b + 1.0f, b + 1.25f});
        }
    }
    return tavren::ivfrq::IVFRQIndex::from_parts(std::move(p));
}

struct Case {
    std::string name;
    Written got;
    std::vector<size_t> calls;
    uint64_t size;
    uint64_t digest;
};

}  // namespace

TEST(IvfWriterPlan, EveryFamilyKeepsItsCallsAndBytes) {
    // Per list with rows: flat/SQ/PQ write the ID block header as 8 + 4, then
    // the ID bytes; IVF-RQ a 16-byte head as 8 + 4 + 4. ID bytes: list 0
    // (-4, 2, 9, 9, 300) 6, list 2 (776 ... 1000 by 7) 33, list 3 1.
    const std::vector<Case> cases = {
        {"IVF-FLAT",
         written([](MemorySink& s) { tavren::ivfflat::write_ivfflat_index(flat_index(), s); }),
         join({{4, 4, 4, 4, 4, 8, 4, 32}, {48}, kTable4, {8, 4, 6, 60}, {8, 4, 33, 396}, {8, 4, 1, 12}}), 720,
         0x9fb48c4831362a17},
        {"IVF-FLAT staged in 10 bytes",
         written([](MemorySink& s) { tavren::ivfflat::write_ivfflat_index_with_buffer_limit(flat_index(), s, 10); }),
         join({{4, 4, 4, 4, 4, 8, 4, 32}, {10, 10, 10, 10, 8}, kTable4, {8, 4, 6}, repeat({10}, 6),
               {8, 4, 33}, repeat({10}, 39), {6}, {8, 4, 1, 10, 2}}),
         720, 0x9fb48c4831362a17},
        {"IVF-SQ",
         written([](MemorySink& s) { tavren::ivfsq_io::write_ivfsq_index(sq_index(), s); }),
         join({{4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 20}, repeat({12}, 10), {48}, kTable4, {15, 8, 4, 6}, {99, 8, 4, 33},
               {3, 8, 4, 1}}),
         489, 0x502478875f6c432a},
        {"IVF-PQ 8-bit with a rotation",
         written([](MemorySink& s) { tavren::ivfpq_io::write_ivfpq_index(pq_index(8), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 20}, {64, 64, 4096}, kTable4, {8, 4, 6, 10}, {8, 4, 33, 66},
               {8, 4, 1, 2}}),
         4506, 0x78a5230adc01afa5},
        {"IVF-PQ 4-bit with a rotation",
         written([](MemorySink& s) { tavren::ivfpq_io::write_ivfpq_index(pq_index(4), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 20}, {64, 64, 256}, kTable4, {8, 4, 6, 5}, {8, 4, 33, 33},
               {8, 4, 1, 1}}),
         627, 0x84f68ffb357374b5},
        {"IVF-RQ 1 bit",
         written([](MemorySink& s) { tavren::ivfrq_io::write_ivfrq_index(rq_index(1), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4}, {80}, kTable4, {8, 4, 4, 6, 40, 40},
               {8, 4, 4, 33, 264, 264}, {8, 4, 4, 1, 8, 8}}),
         920, 0xdf0a5de254d6f384},
        {"IVF-RQ 4 bits",
         written([](MemorySink& s) { tavren::ivfrq_io::write_ivfrq_index(rq_index(4), s); }),
         join({{4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4}, {80}, kTable4, {8, 4, 4, 6, 160, 100},
               {8, 4, 4, 33, 1056, 660}, {8, 4, 4, 1, 32, 20}}),
         2324, 0xa5b6d2d5e93a808d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.calls, c.calls);
        EXPECT_EQ(c.got.size, c.size);
        EXPECT_EQ(c.got.digest, c.digest);
    }
}
