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
        if (folder && thumbs) return {*folder, *thumbs};
    }
    return picture_filing_root(library_root, s, original_name);
}

namespace {

// The library's copy of a thumbnail the target already holds goes only when it is nothing but
// that: the ordinary file standing at its name (a link or a folder there is not it), which no
// photo's row names as its thumbnail (that photo still shows it), removed only while its name
// still leads to the very file looked at. Anything else stays as it is.
void drop_library_thumb(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& library_root,
                        const fs::path& from) {
    const std::string stored = rel_path_under(library_root, from);
    auto file = file_guard::open_recorded(roots, stored, file_guard::Act::Delete);
    if (!file) return;
    auto st = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE tier='thumb' AND rel_path=?1");
    if (!st) return;
    st->bind(1, stored);
    auto row = st->step();
    if (!row || !*row || st->column_int(0) != 0) return;
    const auto relative = fs::path(stored).is_absolute() ? fs::path() : fs::path(stored);
    if (relative.empty()) return;
    (void)file_guard::remove_proven(roots, relative, file->identity());
}

// The photo whose row names the thumbnail at `stored`, if any.
std::optional<int64_t> thumb_owner(catalog::Connection& conn, const std::string& stored) {
    auto st = conn.prepare("SELECT photo_id FROM artifacts WHERE tier='thumb' AND rel_path=?1 ORDER BY photo_id LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, stored);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

// Begins `intent`, places the thumbnail with `place` (which records the identity of what it
// creates under the intent's token) and ends the intent, or reverses it when nothing was placed.
template <typename Place>
bool placed_under(catalog::Connection& conn, move_intent::Intent& intent, Place&& place) {
    if (!move_intent::begin(conn, intent)) return false;
    const int64_t id = intent.id;
    auto placed = place(intent.token, [&](const own_file::Identity& copy) { return move_intent::note_identity(conn, id, copy); });
    if (!placed) {
        (void)move_intent::reverse(conn, id);
        return false;
    }
    (void)move_intent::complete(conn, id);
    return true;
}

// Another photo of the same content still shows the library's thumbnail, so it stays where its
// row names it: the target gets a copy, proven against the bytes that row records, made under
// the recorded staging name and placed without replacing anything. A kill before the intent
// ends leaves a copy the next launch removes by its record (the thumbnail it came from still
// stands). A thumbnail that is not what its row records is not copied (false: a new one is
// made for the photo).
bool copy_recorded_thumb(catalog::Connection& conn, const file_guard::Roots& roots, int64_t owner, const fs::path& to,
                         move_intent::Intent& intent) {
    auto row = file_guard::read_artifact(conn, owner, "thumb");
    if (!row || row->rel_path != intent.from_path) return false;
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Read);
    if (!proven) return false;
    auto hash = proven->content_hash();
    if (!hash || (row->content_hash && !row->content_hash->empty() && *hash != *row->content_hash)) return false;
    intent.content_hash = *hash;
    intent.size = proven->size();
    intent.payload["copy"] = true;
    return placed_under(conn, intent, [&](const std::string& token, const auto& noted) {
        return own_file::copy_owned(proven->path(), to, token, intent.content_hash, noted);
    });
}

}  // namespace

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
    const auto roots = file_guard::Roots::of(library_root, s);
    const auto there = fs::symlink_status(to, ec);
    if (!ec && fs::exists(there) && !fs::is_directory(there)) {
        drop_library_thumb(conn, roots, library_root, from);
        return true;
    }
    // Recorded before anything is created at the target, with the token a copy to another drive
    // is made under and the identity of what is to stand there.
    move_intent::Intent intent;
    intent.kind = "thumb_adopt";
    intent.from_path = rel_path_under(library_root, from);
    intent.to_path = rel_path_under(library_root, to);
    if (!file_guard::place_of(roots, intent.from_path, file_guard::Act::Move) ||
        !file_guard::place_of(roots, intent.to_path, file_guard::Act::Move))
        return false;
    if (auto owner = thumb_owner(conn, intent.from_path))
        return copy_recorded_thumb(conn, roots, *owner, to, intent);
    const auto digest = hash_file(from);
    intent.identity = own_file::identity_of(from);
    const auto size = fs::file_size(from, ec);
    if (!digest || !intent.identity || ec) return false;
    intent.content_hash = hash_hex(*digest);
    intent.size = size;
    return placed_under(conn, intent, [&](const std::string& token, const auto& noted) {
        return place_file(from, to, token, noted);
    });
}

}  // namespace library
