/*
 * Cuts JPEG streams out of a byte sequence with a small state machine, and keeps finished lists in
 * one process-wide cache. Chunks go through feed in file order, then finish reads the frame
 * headers and hands the list over, which leaves the scanner spent. The cache functions share one
 * mutex, so any thread may call them.
 */
#include "imaging/embedded_previews.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace imaging {

bool PreviewScanner::feed(std::span<const uint8_t> chunk) {
    for (const uint8_t byte : chunk) {
        if (found_.size() >= kMaxPreviews) return false;
        if (!inside_) {
            // The previous byte outlives the call, so a marker split as FF at the end of one chunk
            // and D8 at the start of the next is still found.
            if (have_prev_ && prev_ == 0xFF && byte == 0xD8) {
                current_.assign({0xFF, 0xD8});
                inside_ = true;
            }
        } else if (current_.size() + 1 > kMaxPreviewBytes) {
            // Too large to be a preview worth holding: drop it and look for the next start.
            current_.clear();
            // clear alone keeps the capacity, which could be up to the size limit here.
            current_.shrink_to_fit();
            inside_ = false;
        } else {
            current_.push_back(byte);
            if (prev_ == 0xFF && byte == 0xD9) {
                found_.push_back(EmbeddedPreview{std::move(current_), std::nullopt});
                current_.clear();
                inside_ = false;
            }
        }
        prev_ = byte;
        have_prev_ = true;
    }
    return found_.size() < kMaxPreviews;
}

std::vector<EmbeddedPreview> PreviewScanner::finish() {
    inside_ = false;
    current_.clear();
    // Frame facts wait until here because a stream's bytes are complete only once its end marker
    // was seen.
    for (auto& p : found_) p.frame = fullcopy_xmp::jpeg_frame_info(p.bytes);
    return std::move(found_);
}

std::vector<EmbeddedPreview> scan_embedded_previews(std::span<const uint8_t> bytes) {
    PreviewScanner scanner;
    scanner.feed(bytes);
    return scanner.finish();
}

namespace {

struct PreviewCache {
    std::mutex mutex;
    std::deque<std::string> order;
    std::map<std::string, std::vector<EmbeddedPreview>, std::less<>> lists;
};
PreviewCache& preview_cache() {
    static PreviewCache cache;
    return cache;
}

}  // namespace

void remember_previews(std::string_view hash, std::vector<EmbeddedPreview> previews) {
    if (previews.empty()) return;
    auto& cache = preview_cache();
    std::lock_guard lock(cache.mutex);
    // A second entry in order for one hash would let its eviction drop the list early.
    if (cache.lists.find(hash) != cache.lists.end()) return;
    cache.order.emplace_back(hash);
    cache.lists.emplace(std::string(hash), std::move(previews));
    // Lookups do not reorder entries, so age counts from insertion: storing a 129th hash drops the
    // first.
    while (cache.order.size() > kPreviewCacheFiles) {
        cache.lists.erase(cache.order.front());
        cache.order.pop_front();
    }
}

std::optional<std::vector<EmbeddedPreview>> remembered_previews(std::string_view hash) {
    auto& cache = preview_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.lists.find(hash);
    if (it == cache.lists.end()) return std::nullopt;
    // Copied while the lock is still held, so a later eviction cannot touch the caller's list.
    return it->second;
}

std::optional<std::vector<EmbeddedPreview>> take_remembered_previews(std::string_view hash) {
    auto& cache = preview_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.lists.find(hash);
    if (it == cache.lists.end()) return std::nullopt;
    auto list = std::move(it->second);
    cache.lists.erase(it);
    // Both containers must name the same hashes; a leftover here would take up a place and later
    // evict a list stored again under that hash.
    cache.order.erase(std::find(cache.order.begin(), cache.order.end(), hash));
    return list;
}

}  // namespace imaging
