// The allocation rule of the DiskANN format codecs, shared by their
// translation units: sizes come from files or from a caller's data, so a
// failed allocation is an Error the caller sees, never a crash.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavren::diskann::format {

// Resizes `v` to `n` elements; a failed allocation becomes an Error of `kind`
// with `message`.
template <class T>
void try_resize(std::vector<T>& v, uint64_t n, ErrorKind kind, std::string_view message) {
    try {
        v.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        fail(kind, "{}", message);
    } catch (const std::length_error&) {
        fail(kind, "{}", message);
    }
}

}  // namespace tavren::diskann::format
