#include "library/filing.h"

#include <system_error>

#include "library/placing.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace library {

namespace fs = std::filesystem;

FilingRoot filing_root(const fs::path& library_root, const settings::Settings& s, std::string_view original_name,
                       bool is_video) {
    if (is_video) {
        auto folder = settings::video_folder(s);
        auto thumbs = settings::video_thumbs_dir(s);
        if (folder && thumbs) return {*folder, *thumbs};
    }
    return picture_filing_root(library_root, s, original_name);
}

bool adopt_library_thumb(const fs::path& library_root, const settings::Settings& s, const fs::path& target_thumbs,
                         std::string_view hash) {
    const fs::path own = settings::thumbs_dir(s).value_or(library_root / ".orrerium" / "thumbs");
    if (own.lexically_normal() == target_thumbs.lexically_normal()) return false;
    const fs::path from = bucketed_path(own, hash);
    std::error_code ec;
    const auto st = fs::symlink_status(from, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
    const fs::path to = bucketed_path(target_thumbs, hash);
    fs::create_directories(to.parent_path(), ec);
    if (ec) return false;
    const auto there = fs::symlink_status(to, ec);
    if (!ec && fs::exists(there) && !fs::is_directory(there)) {
        fs::remove(from, ec);
        return true;
    }
    return place_file(from, to).has_value();
}

}  // namespace library
