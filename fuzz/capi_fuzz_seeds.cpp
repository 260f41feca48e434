// Writes the seed corpus of capi_fuzz: one small file of each index type
// under each metric, built through the C interface, each behind six control
// blocks, one per batch form, so that every search form succeeds on every
// type and metric (the target answers each batch query again with the
// matching single form, which brings in the four single forms). The widths
// are chosen so that the target's stronger checks apply: every list
// (IVF-FLAT's brute force, the IVF completeness promise), automatic width
// (completeness again), a partial width, and filters that leave out rows (a
// DiskANN filtered search then scores every admitted row). Four more seeds:
// a DiskANN file whose rows come in equal pairs (equal distances, ordered by
// row ID), an IVF-FLAT file behind a filter segment cut one byte short, and
// two DiskANN files whose raw-vector encoding and layout are named rather
// than left to the defaults (f32 records in their own section under l2, f16
// records in the adjacency pages under cosine), so that the target reads
// returned rows' vectors in both encodings and both layouts.
// Inputs named found_* in that directory were found by fuzzing and are kept
// beside the seeds (this program does not write them).
//
// Usage: capi_fuzz_seeds <directory>   (fuzz/corpus/capi_fuzz/ is its output)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capi_fuzz_input.hpp"
#include "tavren_dadiza.h"

namespace {

using namespace tavren::fuzz_capi;

constexpr size_t kDim = 4;
constexpr size_t kRows = 24;
constexpr uint8_t kNlist = 3;

int sink_write(void* user_data, const uint8_t* bytes, size_t len) {
    auto* out = static_cast<std::vector<uint8_t>*>(user_data);
    out->insert(out->end(), bytes, bytes + len);
    return 0;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, tavren_dadiza_last_error());
    std::exit(1);
}

using Options = std::vector<std::pair<std::string, std::string>>;

// kRows rows of kDim values in [-1, 1) from a linear congruential
// generator; row i has ID 100 + i. With `pairs`, row i + kRows / 2 repeats
// row i.
std::vector<uint8_t> build(const Options& options, bool pairs) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    std::vector<float> rows(kRows * kDim);
    uint64_t s = 7;
    for (float& x : rows) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>((s >> 40) % 2000) / 1000.0f - 1.0f;
    }
    if (pairs) std::memcpy(rows.data() + kRows / 2 * kDim, rows.data(), kRows / 2 * kDim * sizeof(float));
    std::vector<int64_t> ids(kRows);
    for (size_t i = 0; i < kRows; ++i) ids[i] = static_cast<int64_t>(100 + i);

    TavrenDadizaTrainerHandle* trainer = tavren_dadiza_trainer_open(keys.data(), values.data(), keys.size());
    if (trainer == nullptr) die("trainer_open");
    if (tavren_dadiza_trainer_add_training_vectors(trainer, rows.data(), kRows) != 0) die("add training vectors");
    TavrenDadizaTrainingHandle* training = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    if (training == nullptr) die("trainer_finish");
    TavrenDadizaWriterHandle* writer = tavren_dadiza_writer_open(training);
    tavren_dadiza_training_free(training);
    if (writer == nullptr) die("writer_open");
    if (tavren_dadiza_writer_add_vectors(writer, ids.data(), rows.data(), kRows) != 0) die("add_vectors");
    std::vector<uint8_t> file;
    if (tavren_dadiza_writer_write_index(writer, FfiOutputCallbacks{&file, sink_write, nullptr, nullptr}) != 0) {
        die("write_index");
    }
    tavren_dadiza_writer_free(writer);
    return file;
}

// The rows 100, 102, 104, ... of the file, as a serialised 64-bit Roaring bitmap.
std::vector<uint8_t> even_rows() {
    roaring_bitmap_t* r = roaring_bitmap_create();
    for (size_t i = 0; i < kRows; i += 2) roaring_bitmap_add(r, static_cast<uint32_t>(100 + i));
    std::vector<uint8_t> bytes = low_filter_bytes(r);
    roaring_bitmap_free(r);
    return bytes;
}

struct Control {
    uint8_t host, budget, top_k, width, queries, reuse, calls, batch, factor, sample;
    uint16_t mask;
};

void write_seed(const std::string& path, const Control& c, const std::vector<uint8_t>& filter,
                const std::vector<uint8_t>& file) {
    std::vector<uint8_t> seed(kControlBytes, 0);
    seed[kHostAt] = c.host;
    seed[kBudgetAt] = c.budget;
    seed[kTopKAt] = c.top_k;
    seed[kWidthAt] = c.width;
    seed[kQueriesAt] = c.queries;
    seed[kReuseAt] = c.reuse;
    seed[kCallsAt] = c.calls;
    seed[kBatchAt] = c.batch;
    seed[kFactorAt] = c.factor;
    seed[kSampleAt] = c.sample;
    std::memcpy(seed.data() + kMaskAt, &c.mask, 2);
    const auto len = static_cast<uint16_t>(filter.size());
    std::memcpy(seed.data() + kFilterLenAt, &len, 2);
    seed.insert(seed.end(), filter.begin(), filter.end());
    seed.insert(seed.end(), file.begin(), file.end());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

enum Width { kEvery, kAuto, kPart };

// One control block per batch form. Widths: every list (IVF nprobe = nlist,
// or 31, which is lowered to nlist; DiskANN l_search = the row count), the
// automatic width, or part (nprobe 1, l_search 8).
struct Recipe {
    const char* name;
    uint8_t batch_form, single_form;
    Width width;
    bool wide;  // nprobe 31 rather than nlist
    uint8_t top_k, nq_bits, calls, ex_size, reuse, host, budget, sample;
};

// calls: bit 0 optimize, 1 warm-up, 2 calibrate, 3 the built filter, 6 the
// read plan after the searches. host: bits 3-4 the latency hint (memory,
// local, remote, object store), low bits the range cap, bits 5-6 the block
// size. reuse: low bits the IVF-PQ table reuse mode, the rest its cap in 64
// KiB (never 0, which every type refuses).
constexpr Recipe kRecipes[] = {
    {"batch", 0, 0, kEvery, false, 5, 2, 0x01, 4, 0x42, 0x08, 7, 0},
    {"batch_ex", 1, 1, kAuto, false, 4, 1, 0x02, 6, 0x45, 0x00, 6, 8},
    {"batch_v2", 2, 0, kPart, false, 6, 1, 0x44, 4, 0x09, 0x19, 5, 3},
    {"batch_filter", 3, 2, kEvery, false, 5, 1, 0x08, 4, 0x42, 0x0A, 7, 0},
    {"batch_filter_ex", 4, 3, kAuto, false, 3, 1, 0x03, 5, 0x42, 0x10, 6, 8},
    {"batch_filter_v2", 5, 2, kEvery, true, 16, 2, 0x40, 4, 0x0C, 0x28, 7, 0},
};

uint8_t width_byte(Width w, bool wide, bool diskann) {
    if (w == kAuto) return 0;
    if (diskann) return static_cast<uint8_t>((w == kEvery ? kRows : 8) << 3 | 2);
    return static_cast<uint8_t>((w == kPart ? 1 : wide ? 31 : kNlist) << 3 | 1);
}

void write_recipe(const std::string& path, const Recipe& r, bool diskann, const std::vector<uint8_t>& filter,
                  const std::vector<uint8_t>& file) {
    const auto index = static_cast<uint8_t>(&r - kRecipes);
    // A filtered Ex search at automatic width may cap the filter's
    // expansion (IVF); DiskANN refuses the factor.
    const uint8_t factor = diskann || r.batch_form != 4 ? 0 : 4;
    const Control c{r.host,
                    r.budget,
                    r.top_k,
                    width_byte(r.width, r.wide, diskann),
                    static_cast<uint8_t>((index + 1) << 4 | r.nq_bits),
                    r.reuse,
                    static_cast<uint8_t>(r.calls | r.single_form << 4),
                    static_cast<uint8_t>(r.ex_size << 3 | r.batch_form),
                    factor,
                    r.sample,
                    0x1234};
    write_seed(path, c, filter, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string d = std::to_string(kDim);
    const std::string nlist = std::to_string(kNlist);
    struct Type {
        const char* name;
        Options options;
    };
    const Type types[] = {
        {"ivf_flat", {{"index.type", "ivf_flat"}, {"nlist", nlist}}},
        {"ivf_sq", {{"index.type", "ivf_sq"}, {"nlist", nlist}}},
        {"ivf_pq", {{"index.type", "ivf_pq"}, {"nlist", nlist}, {"pq.m", "2"}, {"use-opq", "false"}}},
        {"ivf_rq", {{"index.type", "ivf_rq"}, {"nlist", nlist}, {"rq.bits", "2"}}},
        {"diskann",
         {{"index.type", "diskann"},
          {"pq.m", "2"},
          {"pq.bits", "4"},
          {"diskann.max-degree", "4"},
          {"diskann.build-search-list-size", "8"}}},
    };
    const std::pair<const char*, const char*> metrics[] = {{"l2", "l2"}, {"ip", "inner_product"}, {"cos", "cosine"}};
    const std::vector<uint8_t> filter = even_rows();
    for (const Type& t : types) {
        const bool diskann = std::string(t.name) == "diskann";
        for (const auto& [short_name, metric] : metrics) {
            Options options = t.options;
            options.emplace_back("dimension", d);
            options.emplace_back("metric", metric);
            // IVF-PQ under cosine with an OPQ rotation in the file.
            if (std::string(t.name) == "ivf_pq" && std::string(metric) == "cosine") options[3].second = "true";
            const std::vector<uint8_t> file = build(options, false);
            const std::string stem = dir + "/" + t.name + "_" + short_name + "_";
            for (const Recipe& r : kRecipes) write_recipe(stem + r.name, r, diskann, filter, file);
            if (diskann && std::string(metric) == "l2") {
                write_recipe(stem + "ties", kRecipes[0], true, filter, build(options, true));
                Options f32 = options;
                f32.emplace_back("diskann.raw-vector-encoding", "f32");
                f32.emplace_back("diskann.storage-layout", "compact");
                write_recipe(stem + "f32_batch", kRecipes[0], true, filter, build(f32, false));
            }
            if (diskann && std::string(metric) == "cosine") {
                Options f16 = options;
                f16.emplace_back("diskann.raw-vector-encoding", "f16");
                f16.emplace_back("diskann.storage-layout", "interleaved");
                write_recipe(stem + "interleaved_f16_batch_v2", kRecipes[2], true, filter, build(f16, false));
            }
            if (std::string(t.name) == "ivf_flat" && std::string(metric) == "l2") {
                const std::vector<uint8_t> cut(filter.begin(), filter.end() - 1);
                write_recipe(stem + "cut_filter", kRecipes[5], false, cut, file);
            }
        }
    }
    return 0;
}
