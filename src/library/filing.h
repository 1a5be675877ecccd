// Which root a new photo is filed under (the library, the RAW vault or the video folder) with
// the thumbnail folder that belongs to it, and bringing a thumbnail made in the library's own
// thumbnail folder over to the root the photo ended up in.
#pragma once

#include <filesystem>
#include <string_view>

#include "catalog/sqlite.h"
#include "library/folders.h"
#include "settings/settings.h"

namespace library {

// A video: the video folder and its thumbnails when both can be worked out; everything
// else (and a video when they cannot): picture_filing_root.
FilingRoot filing_root(const std::filesystem::path& library_root, const settings::Settings& s,
                       std::string_view original_name, bool is_video);

// True when `target_thumbs` now holds the thumbnail of `hash`: moved over from the library's
// thumbnail folder (copied, proven against its row, when another photo's row names it), or
// already there; the library's copy then goes only when it is an ordinary
// file no photo's row names as its thumbnail, removed while its name still leads to the very
// file looked at (another photo's thumbnail, a link or anything else stays). False for the
// library's own folder (compared exactly: two spellings are two folders), a missing source, or a failure.
// The move is recorded first (a move intent on `conn`, which must have no transaction open):
// a copy to another drive that a kill cuts short is the next launch's to tell as this move's
// own and remove, and nothing else beside the thumbnail is ever taken for it. A folder outside
// the library's roots is not adopted into (false).
bool adopt_library_thumb(catalog::Connection& conn, const std::filesystem::path& library_root,
                         const settings::Settings& s, const std::filesystem::path& target_thumbs,
                         std::string_view hash);

}  // namespace library
