/*
 * Each block comes from malloc with `kBlockHead` extra bytes in front that hold the requested
 * size, and the caller gets the address just past them. Freeing and resizing step back over that
 * head to find the size and the real start, so they may only be given pointers made here.
 */
#include "platform/wiping_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
// One full alignment unit, so the address after the head is aligned as malloc's own. With 16, a
// request for 100 bytes takes 116.
constexpr std::size_t kBlockHead = alignof(std::max_align_t);
static_assert(kBlockHead >= sizeof(std::size_t));

std::size_t block_size(void* block) noexcept {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(block) - kBlockHead, sizeof size);
    return size;
}
}  // namespace

void* wiping_malloc(std::size_t size) noexcept {
    // Without this the sum below would wrap to a tiny block.
    if (size > SIZE_MAX - kBlockHead) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kBlockHead));
    if (!base) return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + kBlockHead;
}

void wiping_free(void* block) noexcept {
    if (!block) return;
    const std::size_t size = block_size(block);
    unsigned char* base = static_cast<unsigned char*>(block) - kBlockHead;
    ::explicit_bzero(base, size + kBlockHead);
    std::free(base);
}

void* wiping_realloc(void* block, std::size_t size) noexcept {
    if (!block) return wiping_malloc(size);
    void* grown = wiping_malloc(size);
    if (!grown) return nullptr;  // the old block stays the caller's, untouched
    // The smaller size bounds the copy: shrinking 100 to 40 copies 40.
    std::memcpy(grown, block, std::min(size, block_size(block)));
    wiping_free(block);
    return grown;
}

}  // namespace platform
