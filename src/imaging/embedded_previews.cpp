#include "imaging/embedded_previews.h"

namespace imaging {

bool PreviewScanner::feed(std::span<const uint8_t> chunk) {
    for (const uint8_t byte : chunk) {
        if (found_.size() >= kMaxPreviews) return false;
        if (!inside_) {
            if (have_prev_ && prev_ == 0xFF && byte == 0xD8) {
                current_.assign({0xFF, 0xD8});
                inside_ = true;
            }
        } else if (current_.size() + 1 > kMaxPreviewBytes) {
            // Too large to be a preview worth holding: drop it and look for the next start.
            current_.clear();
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
    for (auto& p : found_) p.frame = fullcopy_xmp::jpeg_frame_info(p.bytes);
    return std::move(found_);
}

std::vector<EmbeddedPreview> scan_embedded_previews(std::span<const uint8_t> bytes) {
    PreviewScanner scanner;
    scanner.feed(bytes);
    return scanner.finish();
}

}  // namespace imaging
