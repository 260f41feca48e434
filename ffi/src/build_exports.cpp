// Build exports: the trainer, training and writer handles and the road from
// option strings to a written index file. Each export checks its own
// arguments in a fixed order with unprefixed texts, then calls the index
// facade (facade/index.hpp) under the export's prefix.
#include <memory>
#include <optional>
#include <utility>

#include "facade/index.hpp"
#include "frame.hpp"
#include "host_io.hpp"
#include "options.hpp"
#include "tavren_dadiza.h"

// A trainer until tavren_dadiza_trainer_finish takes it out (also when
// training then fails); the emptied handle must still be freed.
struct TavrenDadizaTrainerHandle {
    // Engaged from trainer_open until trainer_finish moves it out. After that, every export taking
    // this handle fails with "trainer has already finished".
    std::optional<tavren::facade::index::VectorIndexTrainer> trainer;
};

// A trained index until tavren_dadiza_writer_open takes it out.
struct TavrenDadizaTrainingHandle {
    // Empty once tavren_dadiza_writer_open has moved the trained index into a writer handle.
    std::optional<tavren::facade::index::VectorIndexWriter> index;
};

// The index under construction; writing does not consume it.
struct TavrenDadizaWriterHandle {
    // Not optional, since no export consumes it.
    tavren::facade::index::VectorIndexWriter writer;
};

namespace {

// The handle checks, for const and mutable handles alike.
template <class Handle>  // [const] TavrenDadizaTrainerHandle
Handle& trainer_handle(Handle* handle) {
    // check_failed throws CheckFailure, so a null handle never reaches the dereference.
    if (handle == nullptr) tavren::ffi::check_failed("null trainer handle");
    return *handle;
}

// Returns a const or mutable trainer, matching the handle's constness. It is always called after
// trainer_handle, so the null check precedes the emptiness check.
template <class Handle>  // [const] TavrenDadizaTrainerHandle
auto& held_trainer(Handle& handle) {
    if (!handle.trainer) tavren::ffi::check_failed("trainer has already finished");
    return *handle.trainer;
}

template <class Handle>  // [const] TavrenDadizaWriterHandle
Handle& writer_handle(Handle* handle) {
    if (handle == nullptr) tavren::ffi::check_failed("null writer handle");
    return *handle;
}

}  // namespace

extern "C" {

// Each stage has its own message prefix: pair collection (unprefixed), config parsing, then
// trainer creation. The caller owns the returned handle and frees it with
// tavren_dadiza_trainer_free.
TAVREN_DADIZA_API TavrenDadizaTrainerHandle* tavren_dadiza_trainer_open(const char* const* keys,
                                                                        const char* const* values, size_t count) {
    return tavren::ffi::guarded(nullptr, [&]() -> TavrenDadizaTrainerHandle* {
        tavren::ffi::CollectedOptions options = tavren::ffi::collect_option_pairs(keys, values, count);
        if (!options.ok()) tavren::ffi::check_failed(std::move(*options.error));
        tavren::options::index_config::VectorIndexConfig config = tavren::ffi::prefixed(
            "invalid vector index options: {}",
            [&] { return tavren::options::index_config::VectorIndexConfig::from_options(options.pairs); });
        // Held in a unique_ptr until release, so a throwing create frees the handle.
        auto handle = std::make_unique<TavrenDadizaTrainerHandle>();
        handle->trainer.emplace(tavren::ffi::prefixed(
            "create trainer: {}", [&] { return tavren::facade::index::VectorIndexTrainer::create(config); }));
        return handle.release();
    });
}

TAVREN_DADIZA_API int tavren_dadiza_trainer_dimension(const TavrenDadizaTrainerHandle* trainer, size_t* out) {
    return tavren::ffi::guarded(-1, [&] {
        // The out pointer is checked before the handle.
        size_t& result = tavren::ffi::out_pointer(out);
        result = held_trainer(trainer_handle(trainer)).dimension();
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_trainer_add_training_vectors(TavrenDadizaTrainerHandle* trainer, const float* data,
                                                                 size_t count) {
    return tavren::ffi::guarded(-1, [&] {
        tavren::facade::index::VectorIndexTrainer& t = held_trainer(trainer_handle(trainer));
        // For count = 1000 and dimension 128, this gives 128000 floats (512000 bytes). The byte
        // count must also fit in ptrdiff_t.
        const uint64_t len = tavren::ffi::checked_length(count, t.dimension(), "training data", sizeof(float));
        const std::span<const float> values = tavren::ffi::input_array(data, len, "data");
        tavren::ffi::prefixed("add training vectors: {}", [&] { t.add_training_vectors_mut(values, count); });
        return 0;
    });
}

TAVREN_DADIZA_API TavrenDadizaTrainingHandle* tavren_dadiza_trainer_finish(TavrenDadizaTrainerHandle* trainer) {
    return tavren::ffi::guarded(nullptr, [&]() -> TavrenDadizaTrainingHandle* {
        TavrenDadizaTrainerHandle& handle = trainer_handle(trainer);
        // The handle is empty from here on, whatever training does.
        tavren::facade::index::VectorIndexTrainer spent = std::move(held_trainer(handle));
        handle.trainer.reset();
        auto training = std::make_unique<TavrenDadizaTrainingHandle>();
        // finish consumes the moved-out trainer. The resulting VectorIndexWriter becomes the
        // training handle's index.
        training->index.emplace(
            tavren::ffi::prefixed("finish training: {}", [&] { return std::move(spent).finish(); }));
        return training.release();
    });
}

// Deleting null is a no-op. An emptied handle still has its wrapper, which this frees.
TAVREN_DADIZA_API void tavren_dadiza_trainer_free(TavrenDadizaTrainerHandle* trainer) { delete trainer; }

TAVREN_DADIZA_API void tavren_dadiza_training_free(TavrenDadizaTrainingHandle* training) { delete training; }

// Null and consumed handles are reported separately, in that order.
TAVREN_DADIZA_API TavrenDadizaWriterHandle* tavren_dadiza_writer_open(TavrenDadizaTrainingHandle* training) {
    return tavren::ffi::guarded(nullptr, [&]() -> TavrenDadizaWriterHandle* {
        if (training == nullptr) tavren::ffi::check_failed("null training handle");
        if (!training->index) tavren::ffi::check_failed("training has already been consumed");
        // Allocated before the move, so a failed allocation leaves the
        // trained index where it was.
        auto writer = std::make_unique<TavrenDadizaWriterHandle>(TavrenDadizaWriterHandle{std::move(*training->index)});
        // Reset after the move, so a second writer_open fails with "consumed". The training handle
        // still needs tavren_dadiza_training_free.
        training->index.reset();
        return writer.release();
    });
}

TAVREN_DADIZA_API int tavren_dadiza_writer_dimension(const TavrenDadizaWriterHandle* writer, size_t* out) {
    return tavren::ffi::guarded(-1, [&] {
        size_t& result = tavren::ffi::out_pointer(out);
        result = writer_handle(writer).writer.dimension();
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_writer_add_vectors(TavrenDadizaWriterHandle* writer, const int64_t* ids,
                                                       const float* data, size_t count) {
    return tavren::ffi::guarded(-1, [&] {
        tavren::facade::index::VectorIndexWriter& w = writer_handle(writer).writer;
        const uint64_t len = tavren::ffi::checked_length(count, w.dimension(), "vector data", sizeof(float));
        // The product is discarded; the call only rejects an id count whose byte size overflows.
        // The ids are then checked before the data.
        tavren::ffi::checked_length(count, 1, "vector data", sizeof(int64_t));  // the row IDs
        const std::span<const int64_t> id_values = tavren::ffi::input_array(ids, count, "ids");
        const std::span<const float> values = tavren::ffi::input_array(data, len, "data");
        tavren::ffi::prefixed("add_vectors: {}", [&] { w.add_vectors(id_values, values, count); });
        return 0;
    });
}

TAVREN_DADIZA_API int tavren_dadiza_writer_write_index(TavrenDadizaWriterHandle* writer, FfiOutputCallbacks output) {
    return tavren::ffi::guarded(-1, [&] {
        const tavren::facade::index::VectorIndexWriter& w = writer_handle(writer).writer;
        // Write and flush carry separate prefixes, so a failure text names the stage that failed.
        tavren::ffi::HostOutputFile out(output);
        tavren::ffi::prefixed("write index: {}", [&] { w.write(out); });
        tavren::ffi::prefixed("flush index: {}", [&] { out.flush(); });
        return 0;
    });
}

// Frees the writer and the index it holds; null is a no-op.
TAVREN_DADIZA_API void tavren_dadiza_writer_free(TavrenDadizaWriterHandle* writer) { delete writer; }

}  // extern "C"
