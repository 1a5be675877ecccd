// Finding the JPEG streams that cameras embed in RAW files (and that JPEG files carry as
// thumbnails) with one sequential byte scan, without parsing the container. A pure scanner
// fed chunk by chunk; the file reading and the choice of the best stream live in importer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "fullcopy/jpeg_frame.h"

namespace imaging {

struct EmbeddedPreview {
    std::vector<uint8_t> bytes;                     // FF D8 through FF D9
    std::optional<fullcopy_xmp::JpegFrame> frame;  // when its frame header could be read
};

inline constexpr std::size_t kMaxPreviews = 24;
inline constexpr std::size_t kMaxPreviewBytes = 83886080;  // 80 MiB

class PreviewScanner {
  public:
    // Scans the next bytes of the file; false once no more are wanted (24 streams found).
    bool feed(std::span<const uint8_t> chunk);
    // The streams found, in file order, each with its frame facts; a stream still open is dropped.
    std::vector<EmbeddedPreview> finish();

  private:
    std::vector<EmbeddedPreview> found_;
    std::vector<uint8_t> current_;
    bool inside_ = false;
    bool have_prev_ = false;
    uint8_t prev_ = 0;
};

// The scan over bytes already in memory.
std::vector<EmbeddedPreview> scan_embedded_previews(std::span<const uint8_t> bytes);

// The cache of a RAW file's embedded previews by content hash, at most 128 files, oldest out
// first; a hash already held keeps its list and an empty list is never stored.
inline constexpr std::size_t kPreviewCacheFiles = 128;
void remember_previews(std::string_view hash, std::vector<EmbeddedPreview> previews);
// The remembered previews of a hash (a copy), if any.
std::optional<std::vector<EmbeddedPreview>> remembered_previews(std::string_view hash);
// Takes the hash's list out of the cache (the full-quality copy's render, which reads the
// previews once and has no further use for them).
std::optional<std::vector<EmbeddedPreview>> take_remembered_previews(std::string_view hash);

}  // namespace imaging
