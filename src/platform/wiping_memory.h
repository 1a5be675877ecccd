// Memory that is zeroed before it is given back, for the libraries that may hold a secret
// (a connected library's API key) in memory of their own: libcurl, the TLS library, the JSON
// reader's scratch texts. Freed memory keeps its bytes until something else is written there;
// a key must not outlive its use that way.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include <string.h>

namespace platform {

// malloc, free and realloc whose blocks carry their own size in a head before the bytes the
// caller sees, for callers that free without saying how large a block was. A resized block
// is a new one, the old one wiped. Alignment as malloc's.
void* wiping_malloc(std::size_t size) noexcept;
void wiping_free(void* block) noexcept;
void* wiping_realloc(void* block, std::size_t size) noexcept;

// A standard allocator that zeroes every block it gives back (the size is the caller's).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (block && count) ::explicit_bzero(static_cast<void*>(block), count * sizeof(T));
        ::operator delete(static_cast<void*>(block));
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace platform
