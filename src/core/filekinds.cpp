/*
 * Sorts files by the text of their names, and separately asks the file system whether a path is a
 * plain file. The name tests never touch the disk, so they also work for files that do not exist.
 * The list lookups compare exactly, so an extension has to be lower-cased before it reaches them.
 */
#include "core/filekinds.h"

#include <algorithm>
#include <array>

#include <sys/stat.h>

#include "core/text.h"
#include "core/utf8.h"

namespace core {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool is_raw_extension(std::string_view lower_extension) { return listed(kRawExtensions, lower_extension); }
bool is_video_extension(std::string_view lower_extension) { return listed(kVideoExtensions, lower_extension); }
bool is_picture_extension(std::string_view lower_extension) { return listed(kPictureExtensions, lower_extension); }

std::optional<std::string_view> file_extension(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // The result is a view into the caller's text and must not outlive it. "a.tar.gz" gives "gz",
    // while "a." gives an empty extension, not none.
    return name.substr(dot + 1);
}

std::string lower_extension(const std::filesystem::path& path) {
    const auto ext = file_extension(path.native());
    if (!ext || !utf8_valid(*ext)) return {};
    return ascii_lower(*ext);
}

std::string lower_extension_text(std::string_view path) {
    const auto ext = file_extension(path);
    return ext ? ascii_lower(*ext) : std::string();
}

std::string lower_after_last_dot(std::string_view text) {
    const auto dot = text.rfind('.');
    return dot == std::string_view::npos ? std::string() : ascii_lower(text.substr(dot + 1));
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    // A failed lstat, as for a missing path, answers false, so false does not prove that something
    // else is there.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_file_following_links(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {


constexpr std::array<std::string_view, 5> kScreenshotWords = {"screenshot", "screen_shot", "screen shot", "scrnshot",
                                                              "screencap"};

}  // namespace

// The order decides: extensions are tested before the screenshot words, so "screenshot.mp4" is a
// video and "screenshot.psd" is other. What matches nothing, even "notes.txt" or a name without a
// dot, ends as nonraw.
FileKind file_kind(std::string_view file_name) {
    const std::string name = core::ascii_lower(file_name);
    const std::string ext = core::lower_after_last_dot(name);
    if (core::is_raw_extension(ext)) return FileKind::raw;
    if (core::is_video_extension(ext)) return FileKind::video;
    if (ext == "psd" || ext == "psb") return FileKind::other;
    // A word counts anywhere in the lower-cased name, so "My Screen Shot 2.png" matches "screen
    // shot".
    for (auto word : kScreenshotWords)
        if (name.find(word) != std::string::npos) return FileKind::likely_screenshot;
    return FileKind::nonraw;
}

}  // namespace core
