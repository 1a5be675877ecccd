// Which root a new photo is filed under (the library, the RAW vault or the video folder) with
// the thumbnail folder that belongs to it. (A thumbnail made ahead in the library's own folder
// takes its place in that folder by library::place_thumbnail.)
#pragma once

#include <filesystem>
#include <string_view>

#include "library/folders.h"
#include "settings/settings.h"

namespace library {

// A video: the video folder and its thumbnails when both can be worked out; everything
// else (and a video when they cannot): picture_filing_root.
FilingRoot filing_root(const std::filesystem::path& library_root, const settings::Settings& s,
                       std::string_view original_name, bool is_video);

}  // namespace library
