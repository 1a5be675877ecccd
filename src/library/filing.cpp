#include "library/filing.h"

#include <system_error>

#include "library/file_guard.h"
#include "library/move_intent.h"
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
        if (folder && thumbs) return {*folder, *thumbs};
    }
    return picture_filing_root(library_root, s, original_name);
}

bool adopt_library_thumb(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                         const fs::path& target_thumbs, std::string_view hash) {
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
    // Recorded before anything is created at the target, with the token a copy to another drive
    // is made under and the identity of what is to stand there.
    const auto roots = file_guard::Roots::of(library_root, s);
    move_intent::Intent intent;
    intent.kind = "thumb_adopt";
    intent.from_path = rel_path_under(library_root, from);
    intent.to_path = rel_path_under(library_root, to);
    if (!file_guard::place_of(roots, intent.from_path, file_guard::Act::Move) ||
        !file_guard::place_of(roots, intent.to_path, file_guard::Act::Move))
        return false;
    const auto digest = hash_file(from);
    intent.identity = own_file::identity_of(from);
    const auto size = fs::file_size(from, ec);
    if (!digest || !intent.identity || ec) return false;
    intent.content_hash = hash_hex(*digest);
    intent.size = size;
    if (!move_intent::begin(conn, intent)) return false;
    const int64_t id = intent.id;
    auto placed = place_file(from, to, intent.token,
                             [&](const own_file::Identity& copy) { return move_intent::note_identity(conn, id, copy); });
    if (!placed) {
        (void)move_intent::reverse(conn, id);
        return false;
    }
    (void)move_intent::complete(conn, id);
    return true;
}

}  // namespace library
