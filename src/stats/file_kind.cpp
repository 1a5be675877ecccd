#include "stats/file_kind.h"

#include <algorithm>
#include <array>
#include <string>

#include "backfill/backfill.h"
#include "core/filekinds.h"

namespace stats {

namespace {

constexpr std::array<std::string_view, 10> kVideoExtensions = {"mp4", "mov", "m4v", "avi",  "wmv",
                                                               "mkv", "mts", "3gp", "webm", "m2ts"};
constexpr std::array<std::string_view, 5> kScreenshotWords = {"screenshot", "screen_shot", "screen shot", "scrnshot",
                                                              "screencap"};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

FileKind file_kind(std::string_view file_name) {
    const std::string name = ascii_lower(file_name);
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (contains(core::kRawExtensions, ext)) return FileKind::raw;
    if (contains(kVideoExtensions, ext)) return FileKind::video;
    if (ext == "psd" || ext == "psb") return FileKind::other;
    for (auto word : kScreenshotWords)
        if (name.find(word) != std::string::npos) return FileKind::likely_screenshot;
    return FileKind::nonraw;
}

}  // namespace stats
