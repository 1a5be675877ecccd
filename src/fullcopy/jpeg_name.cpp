#include "fullcopy/jpeg_name.h"

namespace fullcopy {

std::optional<std::string_view> file_extension(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_jpeg_name(std::string_view path) {
    const auto ext = file_extension(path);
    if (!ext) return false;
    std::string lower(*ext);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "jpg" || lower == "jpe" || lower == "jpeg";
}

}  // namespace fullcopy
