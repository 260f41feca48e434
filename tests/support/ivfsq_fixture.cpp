/*
 * Generates clustered rows, trains and fills an IVF-SQ index over them, writes it to memory and
 * opens readers over the bytes.
 */
#include "ivfsq_fixture.hpp"

#include <random>
#include <span>

#include "cluster/kmeans.hpp"
#include "ivf/sq/writer.hpp"
#include "memory_sink.hpp"
#include "options/read_options.hpp"

namespace tavren::testing {

// The five centres, drawn uniformly in [-10, 10), come first. Each row i then takes centre i % 5
// plus unit normal noise per coordinate, so the seed fixes every value.
std::vector<float> sq_rows(size_t n, size_t d, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> uni(-10.0f, 10.0f);
    std::vector<float> centres(5 * d);
    for (float& c : centres) c = uni(gen);
    std::vector<float> rows(n * d);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < d; ++j) rows[i * d + j] = centres[(i % 5) * d + j] + noise(gen);
    }
    return rows;
}

SqFixture make_sq_fixture(size_t n, size_t d, size_t nlist, uint32_t metric, uint32_t seed) {
    SqFixture f{sq_rows(n, d, seed), std::vector<int64_t>(n), ivf::sq::IVFSQIndex(d, nlist, metric), {}};
    // IDs are (i * 7919) mod 3n minus 5: sparse, unordered and possibly negative. Training
    // precedes add, and the file is written last.
    for (size_t i = 0; i < n; ++i) f.ids[i] = static_cast<int64_t>((i * 7919) % (3 * n)) - 5;
    f.index.set_approximate_coarse_assignment(false);
    f.index.train_with_config(f.rows, n, cluster::kmeans::KMeansConfig{});
    f.index.add(f.rows, f.ids, n);
    f.file = sq_file_of(f.index);
    return f;
}

std::vector<uint8_t> sq_file_of(const ivf::sq::IVFSQIndex& index) {
    MemorySink sink;
    ivf::sq::write_ivfsq_index(index, sink);
    return sink.bytes();
}

ivf::sq::IVFSQIndexReader open_sq_reader(const std::vector<uint8_t>& file, MemorySource::Options options,
                                         MemorySource::Observer* observer, uint64_t memory_budget) {
    // Zero-padding the header copy to 64 bytes keeps a file shorter than that from being read past
    // its end here.
    std::vector<uint8_t> header(file.begin(),
                                file.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(64, file.size())));
    header.resize(64, 0);
    std::unique_ptr<base::io::SeekRead> source = MemorySource::make(file, options, observer);
    options::read_options::VectorIndexReaderOptions opts;
    opts.memory_budget_bytes = memory_budget;
    return ivf::sq::IVFSQIndexReader::open_with_header_and_options(
        std::move(source), std::span<const uint8_t, 64>(header.data(), 64), opts);
}

}  // namespace tavren::testing
