/*
 * Picks the root and thumbnail folder for a new photo by its kind, asking the settings only for
 * videos.
 */
#include "library/filing.h"

#include <optional>
#include <string>
#include <system_error>

#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace library {

namespace fs = std::filesystem;

FilingRoot filing_root(const fs::path& library_root, const settings::Settings& s, std::string_view original_name,
                       bool is_video) {
    if (is_video) {
        auto folder = settings::video_folder(s);
        auto thumbs = settings::video_thumbs_dir(s);
        // Both or neither: with just one folder known, the video falls through, so its file and
        // thumbnail roots come from one rule.
        if (folder && thumbs) return {*folder, *thumbs};
    }
    return picture_filing_root(library_root, s, original_name);
}

}  // namespace library
