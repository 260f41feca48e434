// Writes the seed corpus of capi_fuzz: one small file of each index type,
// built through the C interface, each behind a few control blocks that pick
// different search forms and a filter segment of the rows it holds.
//
// Usage: capi_fuzz_seeds <directory>   (fuzz/corpus/capi_fuzz/ is its output)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi_fuzz_input.hpp"
#include "tavren_dadiza.h"

namespace {

using namespace tavren::fuzz_capi;

constexpr size_t kDim = 4;

int sink_write(void* user_data, const uint8_t* bytes, size_t len) {
    auto* out = static_cast<std::vector<uint8_t>*>(user_data);
    out->insert(out->end(), bytes, bytes + len);
    return 0;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, tavren_dadiza_last_error());
    std::exit(1);
}

// n rows of kDim values in [-1, 1) from a linear congruential generator; row
// i has ID 100 + i.
std::vector<uint8_t> build(std::vector<std::pair<std::string, std::string>> options, size_t n) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    std::vector<float> rows(n * kDim);
    uint64_t s = 7;
    for (float& x : rows) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>((s >> 40) % 2000) / 1000.0f - 1.0f;
    }
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(100 + i);

    TavrenDadizaTrainerHandle* trainer = tavren_dadiza_trainer_open(keys.data(), values.data(), keys.size());
    if (trainer == nullptr) die("trainer_open");
    if (tavren_dadiza_trainer_add_training_vectors(trainer, rows.data(), n) != 0) die("add training vectors");
    TavrenDadizaTrainingHandle* training = tavren_dadiza_trainer_finish(trainer);
    tavren_dadiza_trainer_free(trainer);
    if (training == nullptr) die("trainer_finish");
    TavrenDadizaWriterHandle* writer = tavren_dadiza_writer_open(training);
    tavren_dadiza_training_free(training);
    if (writer == nullptr) die("writer_open");
    if (tavren_dadiza_writer_add_vectors(writer, ids.data(), rows.data(), n) != 0) die("add_vectors");
    std::vector<uint8_t> file;
    if (tavren_dadiza_writer_write_index(writer, FfiOutputCallbacks{&file, sink_write, nullptr, nullptr}) != 0) {
        die("write_index");
    }
    tavren_dadiza_writer_free(writer);
    return file;
}

// The rows 100, 102, 104, ... of the file, as a serialised 64-bit Roaring bitmap.
std::vector<uint8_t> even_rows(size_t n) {
    roaring_bitmap_t* r = roaring_bitmap_create();
    for (size_t i = 0; i < n; i += 2) roaring_bitmap_add(r, static_cast<uint32_t>(100 + i));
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string d = std::to_string(kDim);
    struct Type {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        size_t rows;
        uint8_t width;  // nprobe 2 for IVF, l_search 8 for DiskANN
    };
    const Type types[] = {
        {"ivf_flat", {{"index.type", "ivf_flat"}, {"dimension", d}, {"metric", "l2"}, {"nlist", "2"}}, 24, 2 << 3 | 1},
        {"ivf_sq",
         {{"index.type", "ivf_sq"}, {"dimension", d}, {"metric", "inner_product"}, {"nlist", "2"}},
         24,
         2 << 3 | 1},
        {"ivf_pq",
         {{"index.type", "ivf_pq"},
          {"dimension", d},
          {"metric", "l2"},
          {"nlist", "2"},
          {"pq.m", "2"},
          {"use-opq", "false"}},
         24,
         2 << 3 | 1},
        {"ivf_rq",
         {{"index.type", "ivf_rq"}, {"dimension", d}, {"metric", "cosine"}, {"nlist", "2"}, {"rq.bits", "2"}},
         24,
         2 << 3 | 1},
        {"diskann",
         {{"index.type", "diskann"},
          {"dimension", d},
          {"metric", "l2"},
          {"pq.m", "2"},
          {"pq.bits", "4"},
          {"diskann.max-degree", "4"},
          {"diskann.build-search-list-size", "8"}},
         24,
         8 << 3 | 2},
    };
    for (const Type& t : types) {
        const std::vector<uint8_t> file = build(t.options, t.rows);
        const std::vector<uint8_t> filter = even_rows(t.rows);
        // Plain forms at an explicit width, metadata and plan first.
        write_seed(dir + "/" + t.name + "_plain", Control{0x08, 7, 5, t.width, 1, 0x42, 0x00, 0x00, 0, 0, 0}, filter,
                   file);
        // Filtered and Ex forms at the automatic width, after optimize and
        // warm-up, the host capped at two ranges a call; IVF types with a
        // filter expansion factor (which DiskANN refuses).
        const uint8_t factor = t.width == (8 << 3 | 2) ? 0 : 4;
        write_seed(dir + "/" + t.name + "_filtered",
                   Control{0x0A, 5, 3, 0, 2, 0x46, 0x3B, 5 << 3 | 4, factor, 8, 0x1234}, filter, file);
        // The v2 batch and the filtered Ex single search over the filter
        // segment, with calibration, a small budget and one range a call.
        write_seed(dir + "/" + t.name + "_v2", Control{0x19, 2, 8, t.width, 0x12, 0x0A, 0x74, 2 | 7 << 3, 0, 3, 0},
                   filter, file);
    }
    return 0;
}
