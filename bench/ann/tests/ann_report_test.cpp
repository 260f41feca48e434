// The short table that `make demo` prints: it must say what top_k the
// searches asked for against the recall it scores, explain every column, and
// say why a batch trails single queries where it does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "report.hpp"

namespace ta = tavren::ann;

namespace {

ta::SearchRow row(const std::string& index, unsigned threads, uint64_t width, double single, double batch) {
    ta::SearchRow r;
    r.index = index;
    r.mode = index == "exact" ? "-" : "file";
    r.threads = threads;
    r.width_type = index == "exact" ? "-" : "nprobe";
    r.width = width;
    r.recall10 = index == "exact" ? 1.0 : 0.9;
    r.single_qps = single;
    r.batch_qps = batch;
    r.batch_calls_per_query = index == "exact" ? 0 : 0.001;  // a batch reads its lists from the host
    return r;
}

ta::RunResult run(unsigned threads, double batch_at_width_1) {
    ta::RunResult r;
    r.label = "ivf_flat nlist=auto(256)";
    r.dataset = "fashion-mnist";
    r.nb = 60000;
    r.nq = 10000;
    r.dim = 784;
    r.cfg.top_k = 100;
    r.cfg.batch_size = 10000;
    r.cfg.time_budget_s = 1;
    r.build.present = true;
    r.build.nlist = 256;
    r.rows = {row("exact", threads, 0, 900, 2300), row("ivf", threads, 1, 50000, batch_at_width_1),
              row("ivf", threads, 2, 30000, 10000), row("ivf", threads, 4, 15000, 16000)};
    return r;
}

std::string summary_of(const ta::RunResult& r) {
    char* text = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    ta::print_summary(r, out);
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    return s;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(AnnReport, SummarySaysTopKAgainstRecallAndExplainsEveryColumn) {
    const std::string s = summary_of(run(8, 20000));
    EXPECT_TRUE(has(s, "every search asks for top_k 100 results; recall@10 scores the first 10 of them")) << s;
    for (const char* column :
         {"  width             exact:", "nprobe=N: each query scans the N of the index's 256 lists", "  recall@10 ",
          "  QPS single        queries per second, one query per call, 8 host",
          "  QPS batch         queries per second, batch calls of 10000 queries", "  x exact (single)  "}) {
        EXPECT_TRUE(has(s, column)) << column << "\n" << s;
    }
}

TEST(AnnReport, BatchNoteNamesTheWidthsWhereBatchTrailsOnSeveralThreads) {
    struct Case {
        unsigned threads;
        double batch_at_width_1;
        const char* note;  // nullptr: no note
        double batch_calls = 0.001;
    } cases[] = {
        {8, 20000, "Batch below single at nprobe 1, 2:"},
        {8, 60000, "Batch below single at nprobe 2:"},
        {8, 46000, "Batch below single at nprobe 2:"},  // 8 % below single: within the noise of QPS
        {1, 20000, nullptr},                            // one thread: nothing runs in parallel to explain
        {8, 20000, nullptr, 0},                         // the batch read nothing from the host: not its reads
    };
    for (const Case& c : cases) {
        ta::RunResult r = run(c.threads, c.batch_at_width_1);
        for (auto& x : r.rows) {
            if (x.index != "exact") x.batch_calls_per_query = c.batch_calls;
        }
        const std::string s = summary_of(r);
        if (c.note) {
            EXPECT_TRUE(has(s, c.note)) << s;
            EXPECT_TRUE(has(s, "no processor cache holds")) << s;
        } else {
            EXPECT_FALSE(has(s, "Batch below single")) << s;
        }
    }
}

// The notes say what read-latency hint the host gave, and for DiskANN the
// read profile that followed.
TEST(AnnReport, NotesSayTheLatencyHint) {
    struct Case {
        const char* name;
        uint64_t hint_ns;
        const char* profile;
        const char* note;
    } cases[] = {
        {"file", 100'000, "-", "read latency hint 100 us)"},
        {"diskann file", 100'000, "local_storage", "read latency hint 100 us (DiskANN read profile local_storage)"},
        {"diskann memory", 1'000, "memory", "read latency hint 1 us (DiskANN read profile memory)"},
        {"diskann none", 0, "memory", "no read latency hint: each DiskANN reader times its first read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ta::RunResult r = run(8, 20000);
        for (auto& x : r.rows) {
            if (x.index == "exact") continue;
            x.latency_hint_ns = c.hint_ns;
            x.read_profile = c.profile;
        }
        const std::string s = summary_of(r);
        EXPECT_TRUE(has(s, c.note)) << s;
    }
}

// The hint is told apart from a delay, and the exact row says where it was
// measured when an earlier run's figures were taken.
TEST(AnnReport, NotesSayWhatTheHintIsAndWhereTheBaselineCameFrom) {
    ta::RunResult r = run(8, 20000);
    for (auto& x : r.rows) x.latency_hint_ns = 100'000;
    std::string s = summary_of(r);
    EXPECT_TRUE(has(s, "The hint is what the host tells each reader to expect per read call: no read waits")) << s;
    EXPECT_FALSE(has(s, "Exact figures measured once")) << s;
    r.baseline_from = "demo/fashion-mnist-ivf_flat.json";
    s = summary_of(r);
    EXPECT_TRUE(has(s, "Exact figures measured once, by the run that wrote demo/fashion-mnist-ivf_flat.json.")) << s;
    EXPECT_TRUE(has(s, "\nexact              1.0000")) << s;
}

// A DiskANN file has no lists, and its writer builds the graph: the build
// line says so instead of "nlist 1" and a write that seems to take seconds.
TEST(AnnReport, BuildLineOfEachKindOfIndex) {
    struct Case {
        uint32_t index_type;
        uint64_t nlist;
        const char* line;
        const char* absent;
    } cases[] = {
        {0, 256, "index file 0 B (0.0 bytes/vector), nlist 256; build 3.50 s (train 3.00, add 0.25, write 0.250)",
         "graph"},
        {5, 1, "index file 0 B (0.0 bytes/vector); build 3.50 s (train 3.00, add 0.25, graph and write 0.250)",
         ", nlist"},
    };
    for (const Case& c : cases) {
        ta::RunResult r = run(8, 20000);
        r.build.index_type = c.index_type;
        r.build.nlist = c.nlist;
        r.build.train_s = 3;
        r.build.add_s = 0.25;
        r.build.write_file_s = 0.25;
        const std::string s = summary_of(r);
        EXPECT_TRUE(has(s, c.line)) << s;
        EXPECT_FALSE(has(s, c.absent)) << s;
    }
}
