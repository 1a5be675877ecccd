/*
 * Lower-cases the path's extension first, so three plain comparisons cover every letter case.
 */
#include "fullcopy/jpeg_name.h"
#include "core/filekinds.h"

namespace fullcopy {

bool is_jpeg_name(std::string_view path) {
    const std::string lower = core::lower_extension_text(path);
    return lower == "jpg" || lower == "jpe" || lower == "jpeg";
}

}  // namespace fullcopy
