/*
 * Sorts a file name by its extension first and by screenshot words only afterwards, so a RAW or
 * video named as a screenshot keeps its own kind.
 */
#include "stats/file_kind.h"

#include <array>
#include <string>

#include "backfill/backfill.h"
#include "core/filekinds.h"
#include "core/text.h"

namespace stats {

namespace {

constexpr std::array<std::string_view, 5> kScreenshotWords = {"screenshot", "screen_shot", "screen shot", "scrnshot",
                                                              "screencap"};

}  // namespace

FileKind file_kind(std::string_view file_name) {
    const std::string name = core::ascii_lower(file_name);
    const std::string ext = core::lower_after_last_dot(name);
    if (core::is_raw_extension(ext)) return FileKind::raw;
    if (core::is_video_extension(ext)) return FileKind::video;
    if (ext == "psd" || ext == "psb") return FileKind::other;
    // `Screenshot_1.PNG` was lowered above, so it matches the first word; `holiday.jpg` matches
    // none and ends as nonraw.
    for (auto word : kScreenshotWords)
        if (name.find(word) != std::string::npos) return FileKind::likely_screenshot;
    return FileKind::nonraw;
}

}  // namespace stats
