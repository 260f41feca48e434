// DiskANN build through the facade: PQ training, then the write split into PQ
// encoding, graph build, locality order and the file pass, with the bytes
// per vector. Usage: diskann_build_bench [rows] [preset] [threads].
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/pool.hpp"
#include "build_bench_common.hpp"
#include "diskann/writer.hpp"

using namespace tavren;

int main(int argc, char** argv) {
    // A missing argument gives 10000 rows; arguments are read as base-10 numbers with no check, so
    // text that is not a number yields 0.
    const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const std::string preset = argc > 2 ? argv[2] : "balanced";
    const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;
    bench::DataSet set = bench::read_fashion_mnist("/usr/share/datasets/fashion-mnist", rows);
    // When the Fashion-MNIST read yields no rows, a synthetic set of the same requested row count
    // with 128 dimensions is used.
    if (set.n == 0) set = bench::synthetic("synthetic", rows, 128, 7);
    const std::string dim = std::to_string(set.d);
    // The facade takes string option pairs, so the dimension is formatted as text first; only the
    // preset comes from the command line.
    const options::index_config::OptionPairs options = {{"index.type", "diskann"},
                                                        {"dimension", dim},
                                                        {"metric", "l2"},
                                                        {"diskann.build-preset", preset},
                                                        {"diskann.build-distance", "full_precision"}};
    // Training and the whole write run under the cap, so the threads argument bounds the pool for
    // every timed phase.
    base::pool::run_with_thread_cap(threads, [&] {
        using clock = std::chrono::steady_clock;
        auto start = clock::now();
        facade::index::VectorIndexTrainer trainer =
            facade::index::VectorIndexTrainer::create(options::index_config::VectorIndexConfig::from_options(options));
        trainer.add_training_vectors_mut(set.rows, set.n);
        facade::index::VectorIndexWriter writer = std::move(trainer).finish();
        // The train figure covers config parsing, PQ training and finish; the add_vectors call
        // below is timed by nothing.
        const double train = bench::seconds_since(start);
        std::vector<int64_t> ids(set.n);
        // Row IDs are the row positions 0..n-1, so each ID matches its vector's place in set.rows.
        for (size_t i = 0; i < set.n; ++i) ids[i] = static_cast<int64_t>(i);
        writer.add_vectors(ids, set.rows, set.n);
        bench::CountingSink sink;
        // std::get throws std::bad_variant_access if the writer's index holds another alternative
        // than the DiskANN one.
        const auto& index = std::get<diskann::index::DiskAnnIndex>(writer.index());
        const auto stats = diskann::writer::write_diskann_index_with_stats(index, sink);
        auto s = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
        const auto& g = stats.prepare.graph;
        // Graph time sums initialization, both passes and repair; file time sums sections, pages
        // and raw vectors; for example 2,000,000 counted bytes over 10000 vectors print 200.0
        // bytes/vector.
        std::printf(
            "%s %zu x %zu preset %s threads %zu: train PQ %.2f s, encode %.2f s, graph %.2f s, "
            "locality %.3f s, file %.3f s, total write %.2f s, %.1f bytes/vector\n",
            set.name.c_str(), set.n, set.d, preset.c_str(), threads, train, s(stats.prepare.pq_encoding),
            s(g.initialization + g.first_pass + g.second_pass + g.repair), s(stats.prepare.locality),
            s(stats.sections + stats.pages + stats.raw_vectors), s(stats.total), double(sink.bytes()) / double(set.n));
    });
    return 0;
}
