// ann_bench: builds an index through the library's C interface, writes it
// once to a file, reopens it from the file or from a copy of its bytes in
// memory, and measures recall and throughput over a sweep of search widths,
// next to exact brute force.
//
// Thread counts. The library sizes its work pool once per process from
// RAYON_NUM_THREADS (else the processor count). This process loads the data,
// computes the exact baseline (on its own threads), builds the index at the
// pool size of its environment and writes it to a file; then, for every
// requested thread count T, a child process (this program, re-executed with
// RAYON_NUM_THREADS=T) reopens the file from disk or from memory, runs the
// sweeps and hands its rows back through a file. Every thread count thus
// searches in a fresh process under the same conditions. Single-query throughput at T threads uses T host threads,
// each with its own reader handle (calls on one handle never overlap); batch
// throughput uses one handle and the library's pool.
//
// Run with --help for the options.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataset.hpp"
#include "ground_truth.hpp"
#include "host_io.hpp"
#include "library.hpp"
#include "measure.hpp"
#include "parallel.hpp"
#include "report.hpp"

extern char** environ;

namespace tavren::ann {
namespace {

#ifndef TD_ANN_DEFAULT_CACHE
#define TD_ANN_DEFAULT_CACHE ".cache/ann"
#endif

// Printed by --help, which exits with status 0 before any later flag is checked. The flags
// run_child appends for a child (--child-out, --index-from, --gt-file, --clock-origin,
// --complete-recall) are not listed here.
const char* const kUsage = R"(usage: ann_bench [options]

data
  --dataset NAME        fashion-mnist (default), synthetic, clustered, overlapping, or vecs
  --data-dir DIR        Fashion-MNIST directory (default /usr/share/datasets/fashion-mnist)
  --base PATH           vecs: base vectors (.fvecs or .bvecs)
  --queries PATH        vecs: query vectors (.fvecs or .bvecs)
  --nb N --nq N         synthetic: sizes (default 1000000, 10000); clustered: (default
                        1000000, 1000); overlapping: (default 200000, 1000); others: keep
                        the first rows
  --dim D               synthetic, clustered, overlapping: dimension (default 128)
  --clusters C          synthetic, clustered, overlapping: mixture components (default 1000)
  --spread S            synthetic: per-coordinate standard deviation around a centre (default 0.5)
  --seed S              synthetic, clustered, overlapping: seed (default 42)
                        clustered: centres N(0, 4^2) per coordinate, Pareto(1.5) weights,
                        noise sd 3/sqrt(1+i) in coordinate i, then a random rotation
                        overlapping: scales s_i = (1+i)^-0.5 with mean s^2 = 1, centres and
                        noise N(0, diag(s^2)), noise times U(0.8, 1.2) per cluster,
                        log-normal(0.7) weights, then a random rotation
  --metric M            l2, inner_product or cosine (default: the metric option, else l2)
  --groundtruth PATH    neighbour IDs per query (.ivecs) instead of computing them

index (library options, as the trainer takes them)
  --opt KEY=VALUE       repeatable, e.g. --opt index.type=ivf_flat --opt nlist=1024;
                        dimension and metric are added from the data when missing.
                        Without index.type only the exact baseline runs.
  --label TEXT          name of this configuration in tables, JSON and plots

search
  --widths LIST         comma list of nprobe / l_search values (default 1,2,4,...,128;
                        l_search: 10,20,40,80,160)
  --width-type T        nprobe, l_search or auto (default: l_search for diskann, else nprobe)
  --k N                 top_k of every search (default 100)
  --threads LIST        thread counts, numbers or "all" (default 1,all)
  --time-budget S       seconds per measurement (default 3); checked between queries
  --repeat              time pass after pass over the queries until the budget is spent
                        (default: at most one pass; a fast configuration's one pass can
                        last a tenth of a second)
  --warmup S            seconds of untimed single queries, then of untimed batches,
                        before each width's timed ones (default 0): the readers' caches
                        and buffers warm as a long-running host's would
  --batch-size N        queries per batch call (default 10000)
  --pq-table-reuse M    IVF-PQ batch table reuse: off, on or auto (default auto)
  --no-baseline         skip the exact baseline
  --baseline-from PATH  take the exact baseline from an earlier run's --json file instead of
                        measuring it (same data, metric and --k; it must hold every thread
                        count of --threads), so several runs over one data set measure it once

hosts
  --mode LIST           file, memory or both as file,memory (default file)
  --latency-us LIST     injected latency per read call, e.g. 0,200 (default 0)
  --latency-mode M      sleep (default) or spin
  --max-ranges-per-call N   the input record's limit (default 0 = none)
  --no-latency-hint     give readers no read-latency hint (default: the injected latency, else
                        100 us for a file, 1 us for memory), so each DiskANN reader times its
                        first read to choose its read profile
  --memory-budget BYTES reader memory budget (default: the library's)
  --index-file PATH     where file mode writes the index (default: a temporary file in the
                        cache directory, removed when the run ends)
  --keep-index          keep the index file afterwards
  --reuse-index         with --index-file: search that file when it exists instead of
                        building (the caller vouches that it was built from the same
                        data and options); build and keep it otherwise
  --fsync               flush callback runs fsync(2)
  --no-position-fn      write without the position callback

output
  --json PATH           write every figure as JSON (scripts/plot_ann.py reads it)
  --summary             print the short table instead of the full one
  --cache-dir DIR       ground-truth cache (default <source>/.cache/ann)
  --no-cache            compute ground truth without the cache
)";

// The parsed command line. Its defaults match the help text, and parse_args only overwrites the
// fields whose flags appear. A child parses its parent's argv again with extra flags after it, so
// it sees the same settings plus its own.
struct Args {
    std::string dataset = "fashion-mnist";
    std::string data_dir = kFashionMnistDir;
    std::string base_path, query_path;
    // Unset means "not given", so each generator keeps its own default through value_or. The
    // Fashion-MNIST and vecs loaders receive 0 instead.
    std::optional<size_t> nb, nq;
    size_t dim = 128, clusters = 1000;
    float spread = 0.5f;
    uint64_t seed = 42;
    // Empty means: take the metric option from --opt, else l2 (see load_data).
    std::string metric;
    // Ordered key/value pairs. A repeated key is overwritten in place, so each key appears once,
    // at the position of its first --opt.
    Options opts;
    std::string label;
    // Empty means: the default list for the chosen width type (see plan_searches).
    std::string widths;
    std::string width_type;
    size_t k = 100;
    std::string threads = "1,all";
    double time_budget = 3.0;
    size_t batch_size = 10000;
    // 0 = off, 1 = on, 2 = auto, matching the --pq-table-reuse words. It is copied into res.cfg
    // unchanged.
    uint32_t pq_table_reuse = 2;
    bool baseline = true;
    std::string baseline_from;
    std::string modes = "file";
    std::string latencies = "0";
    LatencyMode latency_mode = LatencyMode::Sleep;
    uint64_t max_ranges = 0;
    bool latency_hint = true;
    uint64_t memory_budget = 0;
    std::string index_file;
    bool keep_index = false;
    bool reuse_index = false;
    double warmup = 0.0;
    bool fsync = false;
    bool position_fn = true;
    std::string gt_ivecs;
    std::string json;
    bool summary = false;
    std::string cache_dir = TD_ANN_DEFAULT_CACHE;
    bool no_cache = false;
    // Set only in child processes.
    std::string child_out, index_from, gt_file;
    // The parent's start time on the monotonic clock. Zero means this process starts its own time
    // line in run.
    double clock_origin = 0;
    // Set by run_child only for the largest thread count, whose sweeps are the ones that provide
    // recall.
    bool complete_recall = false;
    // Set by the user's --repeat. Children get it through the copied argv.
    bool repeat = false;
};

// Empty fields are dropped. So "1,,2" gives {1, 2}, and an empty string gives an empty vector,
// which callers reject where a list is required.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream is(s);
    while (std::getline(is, cur, sep)) {
        if (!cur.empty()) out.push_back(cur);
    }
    return out;
}

// std::stoull accepts a leading minus and wraps it: "-1" would become 2^64-1. So any '-' is
// rejected, and so is unconsumed text, e.g. "12x" stops at pos 2 of 3. Every failure is rethrown
// with the flag's name.
uint64_t parse_u64(const std::string& flag, const std::string& v) {
    try {
        size_t pos = 0;
        unsigned long long x = std::stoull(v, &pos);
        if (pos != v.size() || v.find('-') != std::string::npos) throw std::invalid_argument("");
        return x;
    } catch (const std::exception&) {
        throw std::invalid_argument(flag + ": expected a non-negative integer, got '" + v + "'");
    }
}

// The whole string must be consumed, so "3s" is rejected. stod's own errors (no digits, out of
// range) become the same flag-named message.
double parse_f64(const std::string& flag, const std::string& v) {
    try {
        size_t pos = 0;
        double x = std::stod(v, &pos);
        if (pos != v.size()) throw std::invalid_argument("");
        return x;
    } catch (const std::exception&) {
        throw std::invalid_argument(flag + ": expected a number, got '" + v + "'");
    }
}

// Flags are read left to right, and a later scalar flag replaces an earlier one. This is what lets
// run_child override the user's --threads by appending its own. Validation of combined values
// happens only after the whole loop.
Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string f = argv[i];
        // Consumes the following argument by advancing the loop index. A flag given as the last
        // argument throws instead of reading past argv.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(f + " needs a value");
            return argv[++i];
        };
        if (f == "--help" || f == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (f == "--dataset") a.dataset = next();
        else if (f == "--data-dir") a.data_dir = next();
        else if (f == "--base") a.base_path = next();
        else if (f == "--queries") a.query_path = next();
        else if (f == "--nb") a.nb = parse_u64(f, next());
        else if (f == "--nq") a.nq = parse_u64(f, next());
        else if (f == "--dim") a.dim = parse_u64(f, next());
        else if (f == "--clusters") a.clusters = parse_u64(f, next());
        else if (f == "--spread") a.spread = static_cast<float>(parse_f64(f, next()));
        else if (f == "--seed") a.seed = parse_u64(f, next());
        else if (f == "--metric") a.metric = next();
        else if (f == "--opt") {
            std::string kv = next();
            // Splits at the first '=', so "--opt a=b=c" gives key "a" and value "b=c".
            auto eq = kv.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("--opt expects KEY=VALUE, got '" + kv + "'");
            std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
            auto it = std::find_if(a.opts.begin(), a.opts.end(), [&](const auto& p) { return p.first == key; });
            if (it != a.opts.end()) it->second = value;  // a later --opt replaces an earlier one
            else a.opts.emplace_back(key, value);
        } else if (f == "--label") a.label = next();
        else if (f == "--widths") a.widths = next();
        else if (f == "--width-type") a.width_type = next();
        else if (f == "--k") a.k = parse_u64(f, next());
        else if (f == "--threads") a.threads = next();
        else if (f == "--time-budget") a.time_budget = parse_f64(f, next());
        else if (f == "--batch-size") a.batch_size = parse_u64(f, next());
        else if (f == "--pq-table-reuse") {
            std::string m = next();
            if (m == "off") a.pq_table_reuse = 0;
            else if (m == "on") a.pq_table_reuse = 1;
            else if (m == "auto") a.pq_table_reuse = 2;
            else throw std::invalid_argument("--pq-table-reuse: expected off, on or auto");
        } else if (f == "--no-baseline") a.baseline = false;
        else if (f == "--baseline-from") a.baseline_from = next();
        else if (f == "--mode") a.modes = next();
        else if (f == "--latency-us") a.latencies = next();
        else if (f == "--latency-mode") {
            std::string m = next();
            if (m == "sleep") a.latency_mode = LatencyMode::Sleep;
            else if (m == "spin") a.latency_mode = LatencyMode::Spin;
            else throw std::invalid_argument("--latency-mode: expected sleep or spin");
        } else if (f == "--max-ranges-per-call") a.max_ranges = parse_u64(f, next());
        else if (f == "--no-latency-hint") a.latency_hint = false;
        else if (f == "--memory-budget") a.memory_budget = parse_u64(f, next());
        else if (f == "--index-file") a.index_file = next();
        else if (f == "--keep-index") a.keep_index = true;
        else if (f == "--reuse-index") a.reuse_index = true;
        else if (f == "--warmup") a.warmup = parse_f64(f, next());
        else if (f == "--fsync") a.fsync = true;
        else if (f == "--no-position-fn") a.position_fn = false;
        else if (f == "--groundtruth") a.gt_ivecs = next();
        else if (f == "--json") a.json = next();
        else if (f == "--summary") a.summary = true;
        else if (f == "--cache-dir") a.cache_dir = next();
        else if (f == "--no-cache") a.no_cache = true;
        else if (f == "--child-out") a.child_out = next();
        else if (f == "--index-from") a.index_from = next();
        else if (f == "--gt-file") a.gt_file = next();
        else if (f == "--clock-origin") a.clock_origin = parse_f64(f, next());
        else if (f == "--complete-recall") a.complete_recall = true;
        else if (f == "--repeat") a.repeat = true;
        else throw std::invalid_argument("unknown option '" + f + "' (see --help)");
    }
    // k = 0 would ask for no neighbours, leaving nothing to measure recall on.
    if (a.k == 0) throw std::invalid_argument("--k must be at least 1");
    if (a.time_budget <= 0) throw std::invalid_argument("--time-budget must be positive");
    // Written as !(x >= 0) so that NaN, which compares false with everything, is rejected along
    // with negative values.
    if (!(a.warmup >= 0)) throw std::invalid_argument("--warmup must not be negative");
    // --baseline-from supplies a baseline, while --no-baseline asks for none. Accepting both would
    // leave the intent ambiguous.
    if (!a.baseline && !a.baseline_from.empty())
        throw std::invalid_argument("--no-baseline and --baseline-from contradict each other");
    return a;
}

// The pool size the library will choose in this process: the environment,
// else the processors the affinity mask allows.
unsigned library_pool_threads() {
    // Checked in this order. A value counts only if it is entirely a positive decimal number. "0",
    // "" or "4x" fall through to the next variable and finally to the processor count.
    for (const char* var : {"RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS"}) {
        if (const char* v = std::getenv(var)) {
            char* end = nullptr;
            unsigned long n = std::strtoul(v, &end, 10);
            if (end != v && *end == '\0' && n > 0) return static_cast<unsigned>(n);
        }
    }
    return hardware_threads();
}

// Removes a temporary file when the run ends, also on failure.
class TempFile {
public:
    // Uses the error_code overload so the destructor never throws, including when the file was
    // never created or is already gone.
    ~TempFile() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    // Replaces any earlier path. Only the last path set is removed.
    void set(const std::string& path) { path_ = path; }
    // True when nothing will be removed. write_index_file uses this to say whether the index file
    // is temporary.
    bool empty() const { return path_.empty(); }

private:
    std::string path_;
};

// Returns a pointer into the vector for the first matching key, or null. The pointer is
// invalidated when opts grows, so callers must look the key up again after adding to it.
const std::string* find_opt(const Options& opts, const std::string& key) {
    for (const auto& [k, v] : opts) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Phase lines with the time since start, so a long run shows where it is.
class Clock {
public:
    // now_seconds() is CLOCK_MONOTONIC, shared by every process of the
    // machine, so a child continues its parent's time line.
    explicit Clock(double start) : start_(start) {}
    // quiet suppresses the line, which callers use to silence a child's setup phases. The format
    // attribute counts the implicit this as argument 1, hence 3 and 4. The flush keeps lines in
    // order when parent and child write to the same stdout.
    void say(bool quiet, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (quiet) return;
        std::printf("[%7.1fs] ", now_seconds() - start_);
        va_list ap;
        va_start(ap, fmt);
        std::vprintf(fmt, ap);
        va_end(ap);
        std::printf("\n");
        std::fflush(stdout);
    }

    // Handed to each child as --clock-origin, so its timestamps count from the parent's start.
    double origin() const { return start_; }

private:
    double start_;
};

Dataset load_dataset(const Args& a) {
    // Unset sizes become 0 for this loader and for vecs, whereas the generators below fall back to
    // their spec's own sizes.
    if (a.dataset == "fashion-mnist") return load_fashion_mnist(a.data_dir, a.nb.value_or(0), a.nq.value_or(0));
    if (a.dataset == "synthetic") {
        SyntheticSpec s;
        // dim, clusters, spread and seed always come from Args, whose defaults apply when the
        // flags are absent. Only nb and nq fall back to the spec's defaults.
        s.nb = a.nb.value_or(s.nb);
        s.nq = a.nq.value_or(s.nq);
        s.dim = a.dim;
        s.clusters = a.clusters;
        s.spread = a.spread;
        s.seed = a.seed;
        return make_gaussian_mixture(s);
    }
    if (a.dataset == "clustered") {
        ClusteredSpec s;
        s.nb = a.nb.value_or(s.nb);
        s.nq = a.nq.value_or(s.nq);
        s.dim = a.dim;
        s.clusters = a.clusters;
        s.seed = a.seed;
        return make_clustered_mixture(s);
    }
    if (a.dataset == "overlapping") {
        OverlappingSpec s;
        s.nb = a.nb.value_or(s.nb);
        s.nq = a.nq.value_or(s.nq);
        s.dim = a.dim;
        s.clusters = a.clusters;
        s.seed = a.seed;
        return make_overlapping_mixture(s);
    }
    if (a.dataset == "vecs") {
        // Both files are required. There is no default path for either.
        if (a.base_path.empty() || a.query_path.empty())
            throw std::invalid_argument("--dataset vecs needs --base and --queries");
        return load_vecs_dataset(a.base_path, a.query_path, a.nb.value_or(0), a.nq.value_or(0));
    }
    throw std::invalid_argument("unknown dataset '" + a.dataset + "'");
}

// "all" becomes `all`. Duplicates are dropped, keeping first-seen order. On an 8-processor
// machine, "1,all" gives {1, 8}; on a single processor it gives {1}, so the same count is never
// swept twice.
std::vector<unsigned> resolve_threads(const std::string& list, unsigned all) {
    std::vector<unsigned> out;
    for (const auto& t : split(list, ',')) {
        unsigned v = t == "all" ? all : static_cast<unsigned>(parse_u64("--threads", t));
        if (v == 0) throw std::invalid_argument("--threads: 0 is not a thread count");
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    if (out.empty()) throw std::invalid_argument("--threads is empty");
    return out;
}

// The index type (or "exact") followed by every other option in command-line order. Keys that are
// derived from the data are skipped. For example, --opt index.type=ivf_flat --opt nlist=1024 gives
// "ivf_flat nlist=1024".
std::string default_label(const Options& opts) {
    const std::string* type = find_opt(opts, "index.type");
    std::string label = type ? *type : "exact";
    for (const auto& [k, v] : opts) {
        // dimension and metric are added by plan_searches whenever they are missing, so leaving
        // them out keeps the label the same whether the user gave them or not.
        if (k == "index.type" || k == "dimension" || k == "metric" || k == "expected-vector-count") continue;
        label += " " + k + "=" + v;
    }
    return label;
}

struct ChildResult {
    std::vector<SearchRow> rows;
    std::vector<std::string> warnings;
};

// Runs this program again with RAYON_NUM_THREADS=threads and extra flags;
// returns the rows and warnings the child wrote.
ChildResult run_child(int argc, char** argv, unsigned threads, const std::string& index_path,
                      const std::string& gt_path, const std::string& out_path, double clock_origin,
                      bool complete_recall) {
    // The appended flags come after the user's, so in parse_args they win: the child searches only
    // at `threads`, and reads the given index and ground-truth files instead of building or
    // computing them.
    std::vector<std::string> args(argv, argv + argc);
    if (complete_recall) args.push_back("--complete-recall");
    char origin[64];
    // Nine decimals keep the monotonic start time precise to the nanosecond, so the child's
    // timestamps line up with the parent's.
    std::snprintf(origin, sizeof origin, "%.9f", clock_origin);
    args.push_back("--clock-origin");
    args.push_back(origin);
    args.push_back("--threads");
    args.push_back(std::to_string(threads));
    args.push_back("--index-from");
    args.push_back(index_path);
    args.push_back("--gt-file");
    args.push_back(gt_path);
    args.push_back("--child-out");
    args.push_back(out_path);
    std::vector<char*> cargv;
    // std::string::data() returns a mutable char* since C++17. The strings in `args` and `env`
    // outlive the spawn call.
    for (auto& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    // Every inherited RAYON_NUM_THREADS entry is dropped, so the child sees exactly one
    // definition. Since library_pool_threads reads that variable first, the child's pool size is
    // `threads`.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "RAYON_NUM_THREADS=", 18) != 0) env.emplace_back(*e);
    }
    env.push_back("RAYON_NUM_THREADS=" + std::to_string(threads));
    std::vector<char*> cenv;
    for (auto& s : env) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    // Flushing first keeps the parent's buffered lines ahead of anything the child prints to the
    // same stdout.
    std::fflush(stdout);
    pid_t pid = 0;
    // /proc/self/exe re-runs this same binary whatever argv[0] says. posix_spawn returns its error
    // number instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargv.data(), cenv.data());
    if (rc != 0) throw std::runtime_error(std::string("cannot start the child process: ") + std::strerror(rc));
    int status = 0;
    // A signal can interrupt the wait. Only other errors are fatal.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // A child that exits nonzero or is killed aborts the whole run. The child's own message has
    // already reached stderr through main.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the " + std::to_string(threads) + "-thread child process failed");
    }
    std::ifstream in(out_path);
    ChildResult result;
    std::string line;
    while (std::getline(in, line)) {
        // A line starting with "warning\t" (8 characters, hence substr(8)) is a warning. Every
        // other non-empty line is a row in SearchRow's tab-separated form.
        if (line.rfind("warning\t", 0) == 0) result.warnings.push_back(line.substr(8));
        else if (!line.empty()) result.rows.push_back(SearchRow::from_tsv(line));
    }
    // Removed only after a successful read. Each thread count uses its own file name.
    std::filesystem::remove(out_path);
    return result;
}

// The run's record before any work: the command line, the machine and the
// measurement settings.
RunResult new_run_result(const Args& a, int argc, char** argv, unsigned pool) {
    RunResult res;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) res.command += ' ';
        // argv[0] is replaced by a fixed name so the recorded command does not depend on how the
        // program was invoked.
        res.command += i == 0 ? "ann_bench" : argv[i];
    }
    res.cpu = cpu_model();
    res.cores = hardware_threads();
    res.pool_threads = pool;
    res.cfg.top_k = a.k;
    res.cfg.time_budget_s = a.time_budget;
    res.cfg.batch_size = a.batch_size;
    res.cfg.pq_table_reuse = a.pq_table_reuse;
    res.cfg.complete_recall = a.complete_recall;
    res.cfg.repeat = a.repeat;
    res.cfg.warmup_s = a.warmup;
    return res;
}

// The data set and its metric (--metric, else the metric option, else l2),
// recorded in `res`.
Dataset load_data(const Args& a, Clock& clock, bool quiet, RunResult& res) {
    const double t_data = now_seconds();
    clock.say(quiet, "loading %s", a.dataset.c_str());
    Dataset ds = load_dataset(a);
    res.data_seconds = now_seconds() - t_data;
    // Both sets must be non-empty; otherwise there would be nothing to index or to query.
    if (ds.base.rows == 0 || ds.queries.rows == 0)
        throw std::runtime_error("the data set has no base or no query vectors");
    const std::string* metric_opt = find_opt(a.opts, "metric");
    const std::string metric_text = !a.metric.empty() ? a.metric : (metric_opt ? *metric_opt : "l2");
    const Metric metric = parse_metric(metric_text);
    // When --metric and --opt metric are both given, their texts must be equal. For example,
    // --metric l2 with --opt metric=cosine throws instead of silently preferring one.
    if (metric_opt && *metric_opt != metric_text) {
        throw std::invalid_argument("--metric " + metric_text + " contradicts --opt metric=" + *metric_opt);
    }
    res.dataset = ds.name;
    res.nb = ds.base.rows;
    res.nq = ds.queries.rows;
    res.dim = ds.dim();
    res.metric = metric;
    // Recorded with the run. It identifies the vectors independently of the data set's name.
    res.content_hash = ds.content_hash();
    clock.say(quiet, "loaded %s: %zu base, %zu queries, dimension %zu (%.1f s)", ds.name.c_str(), res.nb, res.nq,
              res.dim, res.data_seconds);
    return ds;
}

// The queries' true neighbours. Child processes read them from the file
// their parent names; the parent takes them from --groundtruth or the cache,
// or computes them, and leaves a file for its children: one of this run's
// own (removed by `temporary_gt`) when there is no cache file.
Neighbors run_ground_truth(const Args& a, bool child, const Dataset& ds, const ExactIndex& exact, Clock& clock,
                           RunResult& res, TempFile& temporary_gt) {
    const bool quiet = child;
    // At least 100 neighbours, so the same ground truth serves any --k up to 100. For example, --k
    // 10 computes 100, and --k 200 computes 200.
    const size_t gt_k = std::max<size_t>(a.k, 100);
    Neighbors gt;
    // Writes the neighbours to a file in the temp directory, named by this process ID so
    // concurrent runs do not collide. Registering it in `temporary_gt` removes it when run returns
    // or throws.
    auto save_for_children = [&] {
        res.gt_path =
            (std::filesystem::temp_directory_path() / ("ann-gt-" + std::to_string(::getpid()) + ".bin")).string();
        save_ground_truth(res.gt_path, gt);
        temporary_gt.set(res.gt_path);
    };
    if (child) {
        // The row count must match this process's queries. A missing or mismatched file throws
        // rather than measuring recall against wrong answers.
        auto loaded = load_ground_truth(a.gt_file, ds.queries.rows, 0);
        if (!loaded) throw std::runtime_error(a.gt_file + ": ground truth missing or of the wrong size");
        gt = std::move(*loaded);
    } else if (!a.gt_ivecs.empty()) {
        const double t0 = now_seconds();
        // The IDs read from the .ivecs file are turned into Neighbors using the exact index and
        // the queries. The result is then saved so that children can read it.
        gt = neighbors_from_ids(exact, ds.queries.data.data(), ds.queries.rows, read_ivecs(a.gt_ivecs));
        res.gt_seconds = now_seconds() - t0;
        save_for_children();
        clock.say(quiet, "ground truth: top-%zu from %s", gt.k, a.gt_ivecs.c_str());
    } else {
        // An empty cache directory tells ground_truth to compute without reading or storing a
        // cache file.
        const std::string cache = a.no_cache ? "" : a.cache_dir;
        clock.say(quiet, "ground truth (top-%zu, %s): %s", gt_k, metric_name(res.metric),
                  cache.empty() ? "computing" : "cache or compute");
        GroundTruthResult g = ground_truth(ds, exact, gt_k, cache, 0);
        gt = std::move(g.neighbors);
        res.gt_path = g.path;
        res.gt_from_cache = g.from_cache;
        res.gt_seconds = g.seconds;
        // An empty path means no cache file backs these neighbours, so the children need a file of
        // this run's own.
        if (res.gt_path.empty()) save_for_children();
        clock.say(quiet, "ground truth %s in %.1f s (%s)", g.from_cache ? "loaded" : "computed", g.seconds,
                  res.gt_path.c_str());
    }
    return gt;
}

// What the index searches run with: the library options and the sweep.
struct SearchPlan {
    Options opts;                     // --opt, with dimension and metric added for an index
    std::optional<std::string> type;  // index.type; none: only the exact baseline runs
    // Replaced in plan_searches by the --width-type choice.
    uint32_t width_type = TAVREN_DADIZA_WIDTH_NPROBE;
    std::vector<uint64_t> widths;
    std::vector<std::string> modes;
    std::vector<uint64_t> latencies;
};

// Fills the library options, the label and the sweep lists, and records options and label in
// `res`. It throws on any malformed width, mode or latency list, before any index is built.
SearchPlan plan_searches(const Args& a, const Dataset& ds, RunResult& res) {
    SearchPlan plan;
    plan.opts = a.opts;
    Options& opts = plan.opts;
    const std::string* type = find_opt(opts, "index.type");
    if (type) {
        // dimension and metric are added only when an index is built. A run with only the exact
        // baseline records the options exactly as given.
        if (!find_opt(opts, "dimension")) opts.emplace_back("dimension", std::to_string(ds.dim()));
        if (!find_opt(opts, "metric")) opts.emplace_back("metric", metric_name(res.metric));
        // The emplace_back calls above may reallocate the vector and invalidate the earlier
        // pointer, so the type is looked up again.
        type = find_opt(opts, "index.type");
        plan.type = *type;
    }
    res.options = opts;
    // Built from the user's options, not `opts`, though default_label skips the added keys either
    // way.
    res.label = a.label.empty() ? default_label(a.opts) : a.label;

    std::string wt = a.width_type;
    if (wt.empty()) wt = (type && *type == "diskann") ? "l_search" : "nprobe";
    uint32_t& width_type = plan.width_type;
    if (wt == "l_search") width_type = TAVREN_DADIZA_WIDTH_L_SEARCH;
    else if (wt == "auto") width_type = TAVREN_DADIZA_WIDTH_AUTO;
    else if (wt != "nprobe") throw std::invalid_argument("--width-type: expected nprobe, l_search or auto");
    // For auto the sweep has a single point, recorded with width 0.
    if (width_type == TAVREN_DADIZA_WIDTH_AUTO) {
        plan.widths = {0};
    } else {
        std::string list = !a.widths.empty()                            ? a.widths
                           : width_type == TAVREN_DADIZA_WIDTH_L_SEARCH ? "10,20,40,80,160"
                                                                        : "1,2,4,8,16,32,64,128";
        for (const auto& w : split(list, ',')) plan.widths.push_back(parse_u64("--widths", w));
        if (plan.widths.empty()) throw std::invalid_argument("--widths is empty");
    }
    plan.modes = split(a.modes, ',');
    for (const auto& m : plan.modes) {
        if (m != "file" && m != "memory")
            throw std::invalid_argument("--mode: expected file and/or memory, got '" + m + "'");
    }
    for (const auto& l : split(a.latencies, ',')) plan.latencies.push_back(parse_u64("--latency-us", l));
    // No latency given means a single pass with no injected latency.
    if (plan.latencies.empty()) plan.latencies.push_back(0);
    return plan;
}

// The exact baseline, on the harness's own threads (no child needed).
void measure_exact_baseline(const ExactIndex& exact, const Dataset& ds, const Neighbors& gt,
                            const std::vector<unsigned>& thread_list, Clock& clock, bool quiet, RunResult& res) {
    // Measured in this process on `t` host threads. There is no child here because this search
    // does not run on the library's pool.
    for (unsigned t : thread_list) {
        clock.say(quiet, "exact search, %u thread%s", t, t == 1 ? "" : "s");
        SearchRow row = measure_exact(exact, ds, gt, t, res.cfg);
        clock.say(quiet, "exact search, %u thread%s: %.1f single QPS, %.1f batch QPS, recall@10 %.4f", t,
                  t == 1 ? "" : "s", row.single_qps, row.batch_qps, row.recall10);
        // The exact search should give the same answers either way, so a difference is reported.
        // report() skips exact rows so it does not warn twice.
        if (row.single_batch_mismatches) {
            res.warnings.push_back("exact single-query and batch results differ on " +
                                   std::to_string(row.single_batch_mismatches) + " queries");
        }
        res.rows.push_back(row);
    }
}

// The exact baseline of an earlier run (--baseline-from): its row at every
// thread count of this run, or an error naming the one it lacks.
void take_exact_baseline(const std::string& path, const std::vector<unsigned>& thread_list, Clock& clock, bool quiet,
                         RunResult& res) {
    const std::vector<SearchRow> rows = exact_rows_from_json(path, res);
    for (unsigned t : thread_list) {
        // The first row of the earlier run at this thread count. A missing count throws before any
        // row is added.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const SearchRow& r) { return r.threads == t; });
        if (it == rows.end()) {
            throw std::runtime_error(path + ": no exact baseline at " + std::to_string(t) + " thread" +
                                     (t == 1 ? "" : "s") + " (--baseline-from needs every thread count of --threads)");
        }
        clock.say(quiet,
                  "exact search, %u thread%s: %.1f single QPS, %.1f batch QPS, recall@10 %.4f (measured by the run "
                  "that wrote %s)",
                  t, t == 1 ? "" : "s", it->single_qps, it->batch_qps, it->recall10, path.c_str());
        res.rows.push_back(*it);
    }
    res.baseline_from = path;
}

// Writes the index once, to a file: the searching processes of both hosts
// read it, the memory host from a copy of its bytes (a second write would
// build a DiskANN graph a second time). Returns the file's path.
std::string write_index_file(const Args& a, Writer& writer, Clock& clock, bool quiet, BuildInfo& b,
                             TempFile& temporary_index) {
    // --index-file if given; otherwise index-<pid>.bin in the cache directory, or in the temp
    // directory under --no-cache. The process ID keeps concurrent runs from overwriting each
    // other's file.
    const std::string index_path =
        !a.index_file.empty()
            ? a.index_file
            : (std::filesystem::path(a.no_cache ? std::filesystem::temp_directory_path().string() : a.cache_dir) /
               ("index-" + std::to_string(::getpid()) + ".bin"))
                  .string();
    // Only the default location is created here. A path from --index-file must already have its
    // directory.
    if (a.index_file.empty()) std::filesystem::create_directories(std::filesystem::path(index_path).parent_path());
    // With --reuse-index, a newly built file is kept so that later runs can search it.
    if (!a.keep_index && !a.reuse_index) temporary_index.set(index_path);
    const double t0 = now_seconds();
    FileSink sink(index_path, a.fsync);
    writer.write_index(sink.callbacks(true, a.position_fn));
    // Closed before the clock stops, so the write time includes closing and, with --fsync, the
    // final flushes.
    sink.close();
    b.write_file_s = now_seconds() - t0;
    b.file_bytes = sink.bytes_written();
    b.write_calls = sink.write_calls();
    // A DiskANN writer builds its graph while writing, which is most of the time.
    const std::string* type = find_opt(a.opts, "index.type");
    // Only decides how the phase line reads. The timing is the same either way.
    const bool graph = type && *type == "diskann";
    clock.say(quiet, "%s %s (%s) in %.3f s%s", graph ? "built the graph and wrote" : "wrote", index_path.c_str(),
              human_bytes(static_cast<double>(b.file_bytes)).c_str(), b.write_file_s,
              temporary_index.empty() ? "" : "; a temporary file, removed when this run ends (--keep-index keeps it)");
    return index_path;
}

// The header's view of what was built.
void read_built_header(const Args& a, const Dataset& ds, const std::string& index_path, RunResult& res) {
    BuildInfo& b = res.build;
    FileSource src(index_path);
    // Opened only to read the header. The reader and its source are released when this function
    // returns.
    Reader probe(src.record(), a.memory_budget);
    FfiIndexMetadata m = probe.metadata();
    b.index_type = m.index_type;
    b.nlist = m.nlist;
    b.vector_count = m.vector_count;
    // A different count means the searches run over other data than the ground truth describes, so
    // the run continues but says so.
    if (m.vector_count != static_cast<int64_t>(ds.base.rows)) {
        res.warnings.push_back("the index holds " + std::to_string(m.vector_count) + " vectors, expected " +
                               std::to_string(ds.base.rows));
    }
}

// Trains the index, adds every base vector with row IDs 0..nb-1, writes the
// file and reads its header back. Returns the file's path.
std::string build_and_write_index(const Args& a, const Dataset& ds, const Options& opts, Clock& clock, bool quiet,
                                  RunResult& res, TempFile& temporary_index) {
    std::vector<int64_t> ids(ds.base.rows);
    // Row i of the base set gets ID i, which is what ground truth and recall compare against.
    std::iota(ids.begin(), ids.end(), int64_t{0});
    BuildInfo& b = res.build;
    b.present = true;

    clock.say(quiet, "train: %s", res.label.c_str());
    double t0 = now_seconds();
    Trainer trainer(opts);
    // Every base vector is used for training, not a sample.
    trainer.add_training_vectors(ds.base.data.data(), ds.base.rows);
    Training training = trainer.finish();
    b.train_s = now_seconds() - t0;
    clock.say(quiet, "trained in %.2f s", b.train_s);

    t0 = now_seconds();
    Writer writer = training.open_writer();
    writer.add_vectors(ids.data(), ds.base.data.data(), ds.base.rows);
    b.add_s = now_seconds() - t0;
    clock.say(quiet, "added %zu vectors in %.2f s", ds.base.rows, b.add_s);

    const std::string index_path = write_index_file(a, writer, clock, quiet, b, temporary_index);
    // Taken right after the write, so it covers training, adding and writing in this process.
    res.peak_rss_after_build = peak_rss_bytes();
    read_built_header(a, ds, index_path, res);
    // When the library picked nlist itself, the label shows the value from the header. For
    // example, "ivf_flat" becomes "ivf_flat nlist=auto(1024)". A user label or an explicit nlist
    // is left as it is.
    if (a.label.empty() && !find_opt(a.opts, "nlist") && b.nlist > 1) {
        res.label += " nlist=auto(" + std::to_string(b.nlist) + ")";
    }
    return index_path;
}

// The index file to search: a child's from its parent, an existing one under
// --reuse-index, else a new one built and written here.
std::string index_to_search(const Args& a, bool child, const Dataset& ds, const Options& opts, Clock& clock,
                            RunResult& res, TempFile& temporary_index) {
    const bool quiet = child;
    // Checked before the child returns, so the parent and its children, which parse the same argv,
    // reject the same command lines.
    if (a.reuse_index && a.index_file.empty()) throw std::invalid_argument("--reuse-index needs --index-file");
    // A missing file is not an error: the index is built and written there instead, and kept.
    const bool reuse = !child && a.reuse_index && std::filesystem::exists(a.index_file);
    if (child) return a.index_from;
    if (reuse) {
        // No build figures exist for a reused file, so none are reported.
        res.build.present = false;
        clock.say(quiet, "searching the existing index %s (--reuse-index)", a.index_file.c_str());
        // Its type and list count for the tables, and a warning when it does
        // not hold the dataset's rows.
        read_built_header(a, ds, a.index_file, res);
        return a.index_file;
    }
    return build_and_write_index(a, ds, opts, clock, quiet, res, temporary_index);
}

// Every sweep runs in a fresh process of its own pool size, so that all
// thread counts search under the same conditions: the parent starts a child
// at `t` threads and collects its rows and warnings.
void sweep_in_child(int argc, char** argv, unsigned t, const std::vector<unsigned>& thread_list,
                    const std::string& index_path, Clock& clock, RunResult& res) {
    clock.say(false, "sweeps at %u thread%s (child process, RAYON_NUM_THREADS=%u)", t, t == 1 ? "" : "s", t);
    // Named after the index file plus the thread count, so each child writes to a separate file.
    std::string out = index_path + ".rows-" + std::to_string(t);
    // Recall comes from the largest thread count, which searches every
    // query (the others may stop at the time budget).
    const bool complete = t == *std::max_element(thread_list.begin(), thread_list.end());
    auto child_result = run_child(argc, argv, t, index_path, res.gt_path, out, clock.origin(), complete);
    // The child has no build step of its own, so its label lacks the nlist=auto suffix the parent
    // may have added. Setting the parent's label keeps all of an index's rows under one name.
    for (auto& r : child_result.rows) r.index = res.label;
    res.rows.insert(res.rows.end(), child_result.rows.begin(), child_result.rows.end());
    res.warnings.insert(res.warnings.end(), child_result.warnings.begin(), child_result.warnings.end());
}

// A child's sweeps at its pool size `t`: for each host mode and injected
// latency, the index opened from a fresh source and every width measured.
void sweep_here(const Args& a, const Dataset& ds, const ExactIndex& exact, const Neighbors& gt, const SearchPlan& plan,
                const std::string& index_path, unsigned t, Clock& clock, RunResult& res) {
    for (const auto& mode : plan.modes) {
        std::vector<uint8_t> bytes;
        // Read once per mode and shared by that mode's sources, so each latency setting starts
        // from the same bytes without rereading the file.
        if (mode == "memory") bytes = read_file(index_path);
        for (uint64_t lat : plan.latencies) {
            // A new source for each latency, so refused-call counts and any cached state belong to
            // one setting only.
            std::unique_ptr<InputSource> src;
            if (mode == "file") src = std::make_unique<FileSource>(index_path);
            else src = std::make_unique<MemorySource>(bytes);
            // The flag is in microseconds and the source takes nanoseconds: 200 becomes 200000.
            src->set_latency_ns(lat * 1000, a.latency_mode);
            src->set_max_ranges_per_call(a.max_ranges);
            src->set_latency_hint(a.latency_hint);
            SweepSpec spec;
            spec.index_label = res.label;
            spec.mode = mode;
            spec.threads = t;
            spec.width_type = plan.width_type;
            spec.widths = plan.widths;
            spec.memory_budget = a.memory_budget;
            clock.say(false, "  %s mode, injected latency %llu us, %u thread%s", mode.c_str(),
                      static_cast<unsigned long long>(lat), t, t == 1 ? "" : "s");
            // The callback prints each width's row as soon as it is measured, so progress shows
            // during long sweeps.
            auto rows = sweep_reader(*src, ds, exact, gt, spec, res.cfg, [&](const SearchRow& r) {
                clock.say(false, "    %s %llu: recall@10 %.4f, single %.1f QPS, batch %.1f QPS, %.2f reads/query",
                          r.width_type.c_str(), static_cast<unsigned long long>(r.width), r.recall10, r.single_qps,
                          r.batch_qps, r.single_calls_per_query);
            });
            // Refusals are counted by the source and reported as a warning, without stopping the
            // run.
            if (src->failures() != 0) {
                res.warnings.push_back(std::to_string(src->failures()) + " read calls were refused by the host (" +
                                       mode + " mode)");
            }
            res.rows.insert(res.rows.end(), rows.begin(), rows.end());
        }
    }
}

// A child hands its rows and warnings to its parent through a file.
void write_child_rows(const Args& a, const RunResult& res) {
    // Truncated, so a leftover file from a crashed run cannot add stale rows.
    std::ofstream out(a.child_out, std::ios::trunc);
    for (const auto& r : res.rows) out << r.to_tsv() << '\n';
    for (const auto& w : res.warnings) out << "warning\t" << w << '\n';
    // Stream errors persist, so one check after all writes catches a failure in any of them.
    if (!out) throw std::runtime_error(a.child_out + ": write failed");
}

// The parent's output: a warning for every index row whose single-query and
// batch results differ, the peak memory, the table and the JSON.
void report(const Args& a, Clock& clock, RunResult& res) {
    for (const auto& r : res.rows) {
        // Exact rows are excluded because their mismatches were already reported when they were
        // measured.
        if (r.single_batch_mismatches && r.index != "exact") {
            res.warnings.push_back(r.mode + " mode, " + r.width_type + " " + std::to_string(r.width) + ", " +
                                   std::to_string(r.threads) + " threads: single-query and batch results differ on " +
                                   std::to_string(r.single_batch_mismatches) + " queries");
        }
    }
    res.peak_rss = peak_rss_bytes();
    // The children search in their own processes, so their peak memory is read separately from the
    // parent's.
    res.children_peak_rss = children_peak_rss_bytes();
    if (a.summary) print_summary(res, stdout);
    else print_full(res, stdout);
    if (!a.json.empty()) {
        write_json(res, a.json);
        clock.say(false, "wrote %s", a.json.c_str());
    }
}

// The phases: data and ground truth, the exact baseline, the index built
// and written (or taken as given), the sweeps at every thread count, the
// output.
int run(int argc, char** argv) {
    Args a = parse_args(argc, argv);
    // Only run_child passes --child-out, so its presence marks a child.
    const bool child = !a.child_out.empty();
    const bool quiet = child;
    // A child continues the parent's time line. A parent starts its own at the current moment.
    Clock clock(a.clock_origin > 0 ? a.clock_origin : now_seconds());
    const unsigned pool = library_pool_threads();
    // "all": the processors this process may run on; in a child, its own pool.
    const std::vector<unsigned> thread_list = resolve_threads(a.threads, child ? pool : hardware_threads());
    RunResult res = new_run_result(a, argc, argv, pool);

    const Dataset ds = load_data(a, clock, quiet, res);
    ExactIndex exact(ds.base, res.metric);
    TempFile temporary_gt;
    const Neighbors gt = run_ground_truth(a, child, ds, exact, clock, res, temporary_gt);
    res.rss_after_data = current_rss_bytes();
    const SearchPlan plan = plan_searches(a, ds, res);

    // Only the parent produces the baseline. A child's rows are index rows only.
    if (!child && !a.baseline_from.empty()) take_exact_baseline(a.baseline_from, thread_list, clock, quiet, res);
    else if (!child && a.baseline) measure_exact_baseline(exact, ds, gt, thread_list, clock, quiet, res);

    if (plan.type) {
        TempFile temporary_index;
        const std::string index_path = index_to_search(a, child, ds, plan.opts, clock, res, temporary_index);
        // In a child, thread_list holds just the appended count, and the parent set
        // RAYON_NUM_THREADS to that same count, so `t == pool` selects it. Each parent iteration
        // starts one child and waits for it, so thread counts never overlap.
        for (unsigned t : thread_list) {
            if (!child) {
                sweep_in_child(argc, argv, t, thread_list, index_path, clock, res);
            } else if (t == pool) {
                sweep_here(a, ds, exact, gt, plan, index_path, t, clock, res);
            }
        }
    }

    if (child) {
        // The child returns before report, so tables and JSON are written once, by the parent.
        write_child_rows(a, res);
        return 0;
    }
    report(a, clock, res);
    return 0;
}

}  // namespace
}  // namespace tavren::ann

int main(int argc, char** argv) {
    try {
        // Any std::exception becomes a one-line message on stderr and exit status 1. For a child,
        // that status makes run_child throw in the parent.
        return tavren::ann::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ann_bench: %s\n", e.what());
        return 1;
    }
}
