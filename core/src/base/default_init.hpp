// Vectors whose resize leaves new elements default-initialised: for floats,
// untouched. Large buffers that are filled right after they grow skip the
// zero-fill pass, which would also take every page fault on one thread.
//
// LineAlignedVector's storage also starts on a cache line. Rows of a whole
// number of lines that are read at random then take exactly their own lines:
// with malloc's 16-byte alignment a 256-byte row spans five lines, one more
// to wait for on every read.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavren {

template <class T, std::size_t Align = alignof(T)>
struct DefaultInitAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, Align>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U, Align>& /*other*/) noexcept {}

    T* allocate(std::size_t n) {
        if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            if (n > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>{})) {
                throw std::bad_array_new_length();
            }
            return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{Align}));
        } else {
            return std::allocator<T>{}.allocate(n);
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete (p, std::align_val_t{Align});
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U, Align>&) noexcept {
        return true;
    }
};

template <class T>
using DefaultInitVector = std::vector<T, DefaultInitAllocator<T>>;

template <class T>
using LineAlignedVector = std::vector<T, DefaultInitAllocator<T, 64>>;

}  // namespace tavren
