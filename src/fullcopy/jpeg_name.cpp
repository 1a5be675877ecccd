#include "fullcopy/jpeg_name.h"
#include "core/filekinds.h"

namespace fullcopy {

bool is_jpeg_name(std::string_view path) {
    const auto ext = core::file_extension(path);
    if (!ext) return false;
    std::string lower(*ext);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "jpg" || lower == "jpe" || lower == "jpeg";
}

}  // namespace fullcopy
