// Reading the harness's JSON back: the parser accepts what write_json writes
// and refuses malformed text, and an earlier run's exact baseline comes back
// field for field, only for a run over the same data with the same top_k.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "json_read.hpp"
#include "report.hpp"

namespace ta = tavren::ann;

namespace {

// Most fields get distinct, non-round values that depend on the thread count, so a field lost,
// swapped or rounded in a round trip changes to_tsv. Exact rows use "-" for mode and width type.
ta::SearchRow row(const std::string& index, unsigned threads, uint64_t width) {
    ta::SearchRow r;
    r.index = index;
    r.mode = index == "exact" ? "-" : "file";
    r.threads = threads;
    r.width_type = index == "exact" ? "-" : "nprobe";
    r.width = width;
    r.recall1 = 1.0;
    r.recall10 = 0.999;
    r.recall100 = std::numeric_limits<double>::quiet_NaN();  // top_k below 100: written as null
    r.single_qps = 251.5 * threads;
    r.single_queries = 300 + threads;
    r.batch_qps = 943.25 * threads;
    r.batch_queries = 10000;
    r.recall_queries = 10000;
    r.single_calls_per_query = 0.25;
    r.single_ranges_per_query = 3.5;
    r.single_bytes_per_query = 1536;
    r.single_batch_mismatches = threads;
    r.open_ms = 12.5;
    r.reader_rss_bytes = 1u << 20;
    r.single_p50_us = 92;
    r.single_p99_us = 8268;
    r.read_profile = "local_storage";
    r.latency_hint_ns = 100000;
    r.beam_width = 4;
    r.window_bytes = 16384;
    return r;
}

// Two exact rows come first and an index row comes last; the exact-baseline reader is expected to
// return only the first two.
ta::RunResult run() {
    ta::RunResult r;
    r.label = "ivf_flat nlist=auto(256)";
    r.dataset = "fashion-mnist";
    r.nb = 60000;
    r.nq = 10000;
    r.dim = 784;
    r.content_hash = 0x8ba8d9ce543c6b70ULL;
    r.cfg.top_k = 10;
    r.rows = {row("exact", 1, 0), row("exact", 8, 0), row("ivf_flat nlist=auto(256)", 8, 4)};
    return r;
}

// Deletes the file in its destructor, so the file is removed even when an ASSERT leaves the test
// early. The path depends only on the process id, so one test's file must be gone before the next
// test makes its own.
class TempJson {
public:
    TempJson()
        : path_((std::filesystem::temp_directory_path() / ("ann-json-test-" + std::to_string(::getpid()) + ".json"))
                    .string()) {}
    ~TempJson() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(AnnJson, ParsesValuesOfEveryKind) {
    const ta::JsonValue v = ta::parse_json(
        " {\"a\": [1, -2.5e3, 0.125, true, false, null, \"q\\\"\\\\\\/\\n\\u00e9\\ud83d\\ude00\"], \"b\": {}, "
        "\"a\": 7} ");
    const auto& a = v.at("a").array();  // a repeated name: the first member
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0].number(), 1.0);
    EXPECT_EQ(a[1].number(), -2500.0);
    EXPECT_EQ(a[2].number(), 0.125);
    EXPECT_TRUE(a[3].boolean());
    EXPECT_FALSE(a[4].boolean());
    EXPECT_TRUE(a[5].is_null());
    EXPECT_EQ(a[6].string(), "q\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v.at("b").kind(), ta::JsonValue::Kind::Object);
    // find reports a missing name with nullptr, while at throws. An accessor of the wrong kind
    // also throws.
    EXPECT_EQ(v.find("c"), nullptr);
    EXPECT_THROW(v.at("c"), std::runtime_error);
    EXPECT_THROW(a[0].string(), std::runtime_error);
}

TEST(AnnJson, RefusesMalformedText) {
    // 64 levels of nesting parse and 65 throw, which pins the depth limit exactly.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string shallow = std::string(64, '[') + std::string(64, ']');
    EXPECT_NO_THROW(ta::parse_json(shallow));
    // Covers empty and truncated text, trailing commas, a leading zero, trailing content, nan, a
    // plus sign, an incomplete fraction or exponent, bad escapes, a raw newline inside a string,
    // and a missing comma.
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "01", "1 2", "\"a", "nan", "+1", "1.",
                                   "1e", "tru", "\"\\x\"", "\"\\u12\"", "\"a\nb\"", "[1 2]", deep.c_str()}) {
        EXPECT_THROW(ta::parse_json(text), std::runtime_error) << text;
    }
}

// What write_json writes, exact_rows_from_json gives back: the exact rows,
// every field as it was (NaN recall included), and no index row.
TEST(AnnJson, ExactBaselineComesBackFieldForField) {
    const ta::RunResult r = run();
    TempJson file;
    ta::write_json(r, file.path());
    const auto rows = ta::exact_rows_from_json(file.path(), r);
    ASSERT_EQ(rows.size(), 2u);
    // Comparing to_tsv compares every field in one string.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].to_tsv(), r.rows[i].to_tsv());
    EXPECT_TRUE(std::isnan(rows[0].recall100));
}

// A baseline of other data, or of another top_k, is refused by name.
TEST(AnnJson, ExactBaselineOfAnotherSearchIsRefused) {
    struct Case {
        const char* name;
        void (*change)(ta::RunResult&);
    } cases[] = {
        {"data set", [](ta::RunResult& r) { r.dataset = "synthetic"; }},
        {"rows", [](ta::RunResult& r) { r.nb = 50000; }},
        {"queries", [](ta::RunResult& r) { r.nq = 1000; }},
        {"dimension", [](ta::RunResult& r) { r.dim = 128; }},
        {"metric", [](ta::RunResult& r) { r.metric = ta::Metric::Cosine; }},
        {"content", [](ta::RunResult& r) { r.content_hash ^= 1; }},
        {"top_k", [](ta::RunResult& r) { r.cfg.top_k = 100; }},
    };
    const ta::RunResult earlier = run();
    TempJson file;
    ta::write_json(earlier, file.path());
    // Each case changes one field of a fresh run, while the file always holds the unchanged run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ta::RunResult now = run();
        c.change(now);
        // A call that does not throw reaches ADD_FAILURE. A runtime_error must name what differed
        // through "measured on", and any other exception type escapes and fails the test.
        try {
            ta::exact_rows_from_json(file.path(), now);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("measured on"), std::string::npos) << e.what();
        }
    }
    // A missing file is refused with the same exception type.
    EXPECT_THROW(ta::exact_rows_from_json(file.path() + ".missing", earlier), std::runtime_error);
}
