#include "metadata/heif_blocks.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <libheif/heif.h>

namespace metadata {

namespace fs = std::filesystem;

namespace {

// Larger blocks are not EXIF or XMP a camera wrote; reading them would only cost memory.
constexpr std::size_t kMaxBlockBytes = 4 * 1024 * 1024;

bool looks_like_heif(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return false;
    uint8_t head[32] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f.get());
    if (n < 12) return false;
    const heif_filetype_result kind = heif_check_filetype(head, static_cast<int>(n));
    return kind == heif_filetype_yes_supported || kind == heif_filetype_yes_unsupported;
}

std::string block_bytes(const heif_image_handle* handle, heif_item_id id) {
    const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size == 0 || size > kMaxBlockBytes) return {};
    std::string bytes(size, '\0');
    if (heif_image_handle_get_metadata(handle, id, bytes.data()).code != heif_error_Ok) return {};
    return bytes;
}

// A HEIF EXIF item starts with the big-endian offset of the TIFF header from the end of those
// four bytes (usually 6, past "Exif\0\0"). A writer that got the offset wrong still leaves the
// header itself, which is looked for a little further on.
std::string tiff_of_exif_item(const std::string& item) {
    if (item.size() < 4 + 8) return {};
    const uint32_t offset = (static_cast<uint32_t>(static_cast<uint8_t>(item[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(item[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(item[2])) << 8) |
                            static_cast<uint32_t>(static_cast<uint8_t>(item[3]));
    const auto is_tiff_at = [&](std::size_t at) {
        return at + 8 <= item.size() &&
               (item.compare(at, 4, std::string("II*\0", 4)) == 0 || item.compare(at, 4, std::string("MM\0*", 4)) == 0);
    };
    if (offset <= item.size() - 4 && is_tiff_at(4 + offset)) return item.substr(4 + offset);
    for (std::size_t at = 4; at < item.size() && at < 4 + 64; ++at)
        if (is_tiff_at(at)) return item.substr(at);
    return {};
}

}  // namespace

std::optional<HeifBlocks> read_heif_blocks(const fs::path& path) {
    struct stat st{};
    // Only ordinary files: a pipe or a device would block the read or never end.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!looks_like_heif(path)) return std::nullopt;

    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), &heif_context_free);
    if (!ctx) return std::nullopt;
    if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok || !raw) return std::nullopt;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(raw, &heif_image_handle_release);

    HeifBlocks out;
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), nullptr);
    if (count <= 0) return out;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed = heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr, ids.data(), count);
    for (int i = 0; i < listed && i < count; ++i) {
        const char* type = heif_image_handle_get_metadata_type(handle.get(), ids[static_cast<std::size_t>(i)]);
        const std::string kind = type ? type : "";
        if (kind == "Exif" && out.exif_tiff.empty()) {
            out.exif_tiff = tiff_of_exif_item(block_bytes(handle.get(), ids[static_cast<std::size_t>(i)]));
        } else if (kind == "mime" && out.xmp.empty()) {
            const char* content = heif_image_handle_get_metadata_content_type(handle.get(), ids[static_cast<std::size_t>(i)]);
            if (content && std::strcmp(content, "application/rdf+xml") == 0)
                out.xmp = block_bytes(handle.get(), ids[static_cast<std::size_t>(i)]);
        }
    }
    return out;
}

}  // namespace metadata
