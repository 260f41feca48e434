// query_loop: searches an existing index file through the C interface, pass
// after pass, and prints per search width the queries per second of single
// calls and of batch calls (best and median over the passes, by wall time
// and by the process's CPU time, which a loaded machine disturbs less at one
// thread), and a digest of every result (row IDs and distance bits), so two
// builds of the library can be compared for speed and for identical results
// on the same file. It links the shared library only: point
// LD_LIBRARY_PATH at another build to measure that one.
//
//   query_loop --index FILE [--dataset fashion-mnist|synthetic|clustered|overlapping]
//              [--queries Q.fvecs] [--save-queries Q.fvecs] [--nq N]
//              [--k N] [--widths 8,16] [--batch-size N] [--passes N]
//              [--modes single,batch] [--no-optimize] [--pq-table-reuse M]
//              [--memory] [--l-search] [--spread S] [--clusters C] [--dim D]
//              [--nb N]
//
// --queries takes the queries from an .fvecs file instead of a data set (a
// million-row set takes many seconds to generate); --save-queries writes the
// data set's queries to one, so later runs can load them.
//
// The pool size comes from RAYON_NUM_THREADS as for any host. --memory reads
// the file into memory first (the memory host of the harness); otherwise
// pread(2). Widths are nprobe values, or search-list sizes with --l-search
// (DiskANN). Each width runs one untimed pass of each mode first.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset.hpp"
#include "host_io.hpp"
#include "library.hpp"

namespace tavren::ann {
namespace {

double clock_s(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Args {
    std::string index;
    std::string dataset = "fashion-mnist";
    std::string queries;       // .fvecs queries instead of the data set's
    std::string save_queries;  // write the data set's queries here
    bool nb_given = false;     // --nb named: else each generated set keeps its own size
    size_t nq = 1000;
    size_t k = 10;
    std::vector<uint64_t> widths = {8, 16};
    size_t batch_size = 1000;
    int passes = 5;
    bool single = true;
    bool batch = true;
    bool optimize = true;
    bool memory = false;
    bool l_search = false;
    uint32_t reuse = 2;
    SyntheticSpec synthetic;
};

std::vector<uint64_t> parse_list(const std::string& s) {
    std::vector<uint64_t> out;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = std::min(s.find(',', at), s.size());
        if (comma > at) out.push_back(std::stoull(s.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

Args parse(int argc, char** argv) {
    Args a;
    a.synthetic.nq = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string f = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(f + " needs a value");
            return argv[++i];
        };
        if (f == "--index") a.index = next();
        else if (f == "--dataset") a.dataset = next();
        else if (f == "--queries") a.queries = next();
        else if (f == "--save-queries") a.save_queries = next();
        else if (f == "--nq") a.nq = std::stoull(next());
        else if (f == "--k") a.k = std::stoull(next());
        else if (f == "--widths") a.widths = parse_list(next());
        else if (f == "--batch-size") a.batch_size = std::stoull(next());
        else if (f == "--passes") a.passes = std::stoi(next());
        else if (f == "--no-optimize") a.optimize = false;
        else if (f == "--memory") a.memory = true;
        else if (f == "--l-search") a.l_search = true;
        else if (f == "--nb") {
            a.synthetic.nb = std::stoull(next());
            a.nb_given = true;
        } else if (f == "--dim") a.synthetic.dim = std::stoull(next());
        else if (f == "--clusters") a.synthetic.clusters = std::stoull(next());
        else if (f == "--spread") a.synthetic.spread = std::stof(next());
        else if (f == "--pq-table-reuse") {
            const std::string m = next();
            a.reuse = m == "off" ? 0 : m == "on" ? 1 : 2;
        } else if (f == "--modes") {
            const std::string m = next();
            a.single = m.find("single") != std::string::npos;
            a.batch = m.find("batch") != std::string::npos;
        } else {
            throw std::invalid_argument("unknown option " + f);
        }
    }
    if (a.index.empty()) throw std::invalid_argument("--index is required");
    if (a.passes < 1 || a.batch_size == 0 || a.nq == 0) throw std::invalid_argument("bad sizes");
    return a;
}

// FNV-1a over the row IDs and the distances' bits.
uint64_t digest(const std::vector<int64_t>& ids, const std::vector<float>& dist) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    };
    mix(ids.data(), ids.size() * sizeof(int64_t));
    mix(dist.data(), dist.size() * sizeof(float));
    return h;
}

struct Figures {
    std::vector<double> wall_qps, cpu_qps;
    void add(size_t queries, double wall, double cpu) {
        wall_qps.push_back(static_cast<double>(queries) / wall);
        cpu_qps.push_back(static_cast<double>(queries) / cpu);
    }
    static double best(std::vector<double> v) { return *std::max_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

int run(int argc, char** argv) {
    const Args a = parse(argc, argv);
    Dataset ds;
    if (!a.queries.empty()) {
        ds.queries = read_fvecs(a.queries, a.nq);
    } else if (a.dataset == "fashion-mnist") {
        ds = load_fashion_mnist(kFashionMnistDir, 1, a.nq);
    } else if (a.dataset == "synthetic") {
        SyntheticSpec s = a.synthetic;
        s.nq = a.nq;
        ds = make_gaussian_mixture(s);
    } else if (a.dataset == "clustered") {
        ClusteredSpec s;
        s.nb = a.synthetic.nb;
        s.nq = a.nq;
        s.dim = a.synthetic.dim;
        s.clusters = a.synthetic.clusters;
        ds = make_clustered_mixture(s);
    } else if (a.dataset == "overlapping") {
        OverlappingSpec s;
        if (a.nb_given) s.nb = a.synthetic.nb;
        s.nq = a.nq;
        s.dim = a.synthetic.dim;
        s.clusters = a.synthetic.clusters;
        ds = make_overlapping_mixture(s);
    } else {
        throw std::invalid_argument("unknown dataset " + a.dataset);
    }
    if (!a.save_queries.empty()) write_fvecs(a.save_queries, ds.queries);
    const size_t nq = ds.queries.rows, d = ds.queries.cols, k = a.k;

    std::vector<uint8_t> bytes;
    std::unique_ptr<InputSource> source;
    if (a.memory) {
        std::ifstream in(a.index, std::ios::binary | std::ios::ate);
        if (!in) throw std::runtime_error("cannot open " + a.index);
        // One read of the whole file: byte by byte, a large index took
        // longer to load than its searches.
        bytes.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            throw std::runtime_error("cannot read " + a.index);
        }
        source = std::make_unique<MemorySource>(bytes);
    } else {
        source = std::make_unique<FileSource>(a.index);
    }
    Reader reader(source->record());
    const double t_open = clock_s(CLOCK_MONOTONIC);
    if (a.optimize) reader.optimize_for_search();
    std::printf("index %s: optimize %.1f ms; %zu queries of %zu, k %zu, batch %zu, reuse %u\n", a.index.c_str(),
                (clock_s(CLOCK_MONOTONIC) - t_open) * 1e3, nq, d, k, a.batch_size, a.reuse);
    std::printf(
        "| width | single QPS best | median | cpu best | batch QPS best | median | cpu best | digest single "
        "| digest batch |\n|---:|---:|---:|---:|---:|---:|---:|---|---|\n");

    std::vector<int64_t> ids(nq * k), bids(nq * k);
    std::vector<float> dist(nq * k), bdist(nq * k);
    for (uint64_t width : a.widths) {
        const FfiSearchParams params =
            search_params(k, a.l_search ? TAVREN_DADIZA_WIDTH_L_SEARCH : TAVREN_DADIZA_WIDTH_NPROBE, width);
        Figures single, batch;
        auto single_pass = [&] {
            for (size_t q = 0; q < nq; ++q) reader.search(ds.queries.row(q), params, &ids[q * k], &dist[q * k]);
        };
        auto batch_pass = [&] {
            for (size_t f = 0; f < nq; f += a.batch_size) {
                const size_t n = std::min(a.batch_size, nq - f);
                reader.search_batch(ds.queries.row(f), n, params, a.reuse, &bids[f * k], &bdist[f * k]);
            }
        };
        auto timed = [&](Figures& fig, auto&& pass) {
            pass();  // untimed: buffers and caches warm as a long-running host's
            for (int p = 0; p < a.passes; ++p) {
                const double w0 = clock_s(CLOCK_MONOTONIC), c0 = clock_s(CLOCK_PROCESS_CPUTIME_ID);
                pass();
                fig.add(nq, clock_s(CLOCK_MONOTONIC) - w0, clock_s(CLOCK_PROCESS_CPUTIME_ID) - c0);
            }
        };
        if (a.single) timed(single, single_pass);
        if (a.batch) timed(batch, batch_pass);
        auto cell = [](const Figures& f, auto pick, bool cpu) {
            const std::vector<double>& v = cpu ? f.cpu_qps : f.wall_qps;
            return v.empty() ? 0.0 : pick(v);
        };
        std::printf("| %llu | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %016llx | %016llx |\n",
                    static_cast<unsigned long long>(width), cell(single, Figures::best, false),
                    cell(single, Figures::median, false), cell(single, Figures::best, true),
                    cell(batch, Figures::best, false), cell(batch, Figures::median, false),
                    cell(batch, Figures::best, true), static_cast<unsigned long long>(a.single ? digest(ids, dist) : 0),
                    static_cast<unsigned long long>(a.batch ? digest(bids, bdist) : 0));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace tavren::ann

int main(int argc, char** argv) {
    try {
        return tavren::ann::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "query_loop: %s\n", e.what());
        return 1;
    }
}
