/*
 * Moves finished thumbnail drafts to their lasting names, and finds the thumbnail file that may be
 * shown for a photo, a content or a requested path. Placing is split with the caller:
 * place_thumbnail records an intent, renames or copies the draft and returns a PlacedThumb, which
 * the caller later gives to end_thumbnail_record with its row, or to withdraw_thumbnail when no
 * row was written. The lookups for display go from artifacts rows to a file_guard proof of the
 * file; held_thumbnail and served_thumbnail alone also accept a file that no row names. Connection
 * and roots come from the caller, so the functions share nothing but the catalog and the files.
 */
#include "library/thumbnails.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/row_write.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// How many names of its own a thumbnail tries when others keep taking them.
constexpr int kOwnNameTries = 4;

// lstat does not follow links, so a link whose target is missing still counts as something
// standing there. This is an early look only: a name taken after it is caught by the EEXIST or
// AlreadyExists answer of the placing itself.
bool anything_at(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// The thumbnail a row records at `rel`, proven to hold what that row records: the thumbnail
// that photos of one content share.
std::optional<PlacedThumb> recorded_at(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& path,
                                       const std::string& rel) {
    // Several photos of one content may record the same path; the lowest photo id stands for them
    // all, so repeated calls pick the same row.
    std::optional<int64_t> owner;
    if (auto st = conn.prepare("SELECT photo_id FROM artifacts WHERE tier='thumb' AND rel_path=?1 ORDER BY photo_id LIMIT 1")) {
        st->bind(1, rel);
        if (auto found = st->step(); found && *found) owner = st->column_int(0);
    }
    if (!owner) return std::nullopt;
    auto row = file_guard::read_artifact(conn, *owner, "thumb");
    // Without a recorded hash there is nothing to prove the file against, so such a row counts as
    // no thumbnail.
    if (!row || !row->content_hash) return std::nullopt;
    if (!file_guard::prove_artifact(roots, *row, file_guard::Act::Delete)) return std::nullopt;
    // Intent id 0 marks a file that was already there: end_thumbnail_record and withdraw_thumbnail
    // both return at once on it, so a shared thumbnail is not removed when one caller's row fails.
    return PlacedThumb{path, rel, row->bytes, *row->content_hash, 0};
}

}  // namespace

Result<PlacedThumb> place_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& library_root,
                                    const fs::path& thumbs_folder, std::string_view key, const fs::path& made,
                                    const std::optional<own_file::Identity>& made_as, OwnName own_name) {
    // The draft's name can be foreseen: it is read, moved or removed only as the very file its
    // maker wrote. Another file put at its name is not the thumbnail, and stays.
    if (!made_as || !made_as->whole)
        return fail(fmt::format("the thumbnail made at {} was not placed: Orrerium could not tell it from another "
                                "file at its name, so it was left there",
                                made.string()));
    auto proven = file_guard::prove_renamed(roots, rel_path_under(library_root, made), {*made_as},
                                            file_guard::Act::Move, made.string());
    // The draft is not dropped on this path: without a proof nothing shows that the file at that
    // name is the draft.
    if (!proven)
        return fail(fmt::format("the thumbnail made at {} was not placed: {}", made.string(), proven.error().what));
    // Removal goes through the proof, not the path, and its result is ignored because the answer
    // to the caller is already settled wherever this is called.
    const auto drop_made = [&] { (void)file_acts::remove_proven_file(*proven); };
    auto made_hash = proven->content_hash();
    if (!made_hash) {
        drop_made();
        return fail(fmt::format("the thumbnail made at {} could not be read", made.string()));
    }
    // Size and hash come from the proven draft and serve three times: to recognise an equal file
    // already in place, to fill the intent, and to fill the PlacedThumb for the row.
    const CopyFacts facts{static_cast<int64_t>(proven->size()), *made_hash};
    const fs::path target = bucketed_path(thumbs_folder, key);
    // The key's folder may not exist yet, hence make. It stays held until the rename, which takes
    // its destination as this folder plus a bare file name.
    auto into = hold_folder_in_library(library_root, target.parent_path(), /*make=*/true);
    if (!into) {
        drop_made();
        return fail(std::move(into.error()));
    }
    const std::string rel = rel_path_under(library_root, target);
    // The thumbnail already there: the one a row records, or a file holding exactly these bytes.
    if (auto recorded = recorded_at(conn, roots, target, rel)) {
        // The recorded file wins even if the draft's bytes differ from it, so the caller must take
        // size and hash from the returned value and not from its draft.
        drop_made();
        return std::move(*recorded);
    }
    if (file_guard::prove_file(roots, rel, static_cast<uint64_t>(facts.bytes), *facts.hash, file_guard::Act::Delete)) {
        drop_made();
        // No row names this file yet, but it was not placed by this call, so it too gets intent id
        // 0 and a later withdrawal leaves it alone.
        return PlacedThumb{target, rel, facts.bytes, *facts.hash, 0};
    }
    // Attempt 0 is the content's own name and attempts 1 to 4 are token names, so at most five
    // names are tried. With OwnName::Refused the loop ends at attempt 1, after the content's name
    // alone.
    for (int attempt = 0; attempt <= kOwnNameTries; ++attempt) {
        fs::path place = target;
        if (attempt > 0) {
            if (own_name == OwnName::Refused) break;
            auto token = own_file::new_token();
            if (!token) break;
            // A target ab12.jpg and a token starting 0123456789ab give ab12.0123456789ab.jpg. The
            // key must stay in front of the first dot, because served_thumbnail cuts there to get
            // back to the content.
            place.replace_filename(fmt::format("{}.{}.jpg", target.stem().string(), token->substr(0, 12)));
        }
        if (anything_at(place)) continue;  // held by another file, which stays
        move_intent::Intent intent;
        intent.kind = std::string(kNewThumbnailKind);
        intent.from_path = rel_path_under(library_root, made);
        intent.to_path = rel_path_under(library_root, place);
        intent.content_hash = *facts.hash;
        intent.size = static_cast<uint64_t>(facts.bytes);
        // A rename keeps the file's identity; a copy to another drive records its own.
        intent.identity = proven->moved_identity();
        // Asked before the record is begun, so a refused place leaves no intent to reverse.
        if (!file_guard::place_of(roots, intent.to_path, file_guard::Act::Move)) break;
        if (auto begun = move_intent::begin(conn, intent); !begun) {
            drop_made();
            return fail(fmt::format("the thumbnail's place could not be recorded: {}", begun.error()));
        }
        // Read only after begin has succeeded, as nothing here sets it earlier. The copy's
        // callback, the reversals and the returned PlacedThumb all refer to the record by this id.
        const int64_t id = intent.id;
        // A rename of the very file proven into the folder held; across drives a copy under the
        // recorded token, its identity recorded before it takes the name.
        const int renamed = file_acts::rename_proven(*proven, *into, place.filename().string());
        if (renamed == 0) {
            (void)into->sync();
            // The intent is still open on this return; until the caller ends it with its row, the
            // thumbnail counts as uncommitted.
            return PlacedThumb{place, intent.to_path, facts.bytes, *facts.hash, id};
        }
        // EXDEV means the draft lies on another filesystem, where a rename cannot work. The copy
        // is a new file, so the identity put in the intent above does not fit it and the callback
        // notes the real one.
        if (renamed == EXDEV) {
            auto placed = place_file(made, place, intent.token, [&](const own_file::Identity& who) {
                return move_intent::note_identity(conn, id, who);
            });
            if (placed) return PlacedThumb{place, intent.to_path, facts.bytes, *facts.hash, id};
            (void)move_intent::reverse(conn, id);
            // The name was taken between the look and the placing. The record for it is already
            // reversed, so the next attempt begins a fresh one, and the draft is kept because that
            // attempt needs it.
            if (placed.error().kind == IoError::Kind::AlreadyExists) continue;
            drop_made();
            return fail(placed.error().message);
        }
        (void)move_intent::reverse(conn, id);
        // EEXIST leads to the next name with the draft kept. ESTALE and EBUSY mean the draft's
        // name no longer leads to the unchanged file proven, so drop_made is not called; after
        // other errors the draft goes.
        if (renamed == EEXIST) continue;
        if (renamed == ESTALE || renamed == EBUSY)
            return fail(fmt::format("the thumbnail made at {} was not placed: another file took its name, and was "
                                    "left there",
                                    made.string()));
        drop_made();
        return fail(fmt::format("the thumbnail could not take its name {}: {}", place.string(), std::strerror(renamed)));
    }
    // Reached when every name was held, or when the loop broke off early. No intent is open here:
    // each pass either stopped before begin or reversed its own record.
    drop_made();
    return fail(fmt::format("the thumbnail could not take its name: {} is held by another file, which was kept",
                            target.string()));
}

ThumbPlace thumbnail_place(const file_guard::Roots& roots, const fs::path& library_root, const fs::path& thumbs_folder,
                           std::string_view key, std::string_view recorded_rel) {
    ThumbPlace at{bucketed_path(thumbs_folder, key), {}};
    at.rel_path = rel_path_under(library_root, at.path);
    // The recorded place counts only if it differs from the content's name and the guard accepts
    // it for overwriting. With key ab12 and a row naming ab12.0123456789ab.jpg, that second file
    // is the one to replace; if the guard refuses it, the content's name stands.
    if (!recorded_rel.empty() && recorded_rel != at.rel_path)
        if (auto own = file_guard::place_of(roots, recorded_rel, file_guard::Act::Overwrite)) {
            // Path and rel_path change together, so that they keep naming the same file.
            at.path = std::move(*own);
            at.rel_path = std::string(recorded_rel);
        }
    return at;
}

ThumbPlace photo_thumbnail_place(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& library_root,
                                 const fs::path& thumbs_folder, std::string_view key, int64_t photo_id) {
    // A missing row, a null path and a failed query all leave this empty, which thumbnail_place
    // answers with the content's name.
    std::string recorded;
    if (auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='thumb'")) {
        st->bind(1, photo_id);
        if (auto found = st->step(); found && *found) recorded = st->column_opt_text(0).value_or("");
    }
    return thumbnail_place(roots, library_root, thumbs_folder, key, recorded);
}

std::optional<PlacedThumb> recorded_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                              const fs::path& library_root, const fs::path& thumbs_folder,
                                              std::string_view key) {
    // Only the content's own name is asked about; a thumbnail recorded under a token name is not
    // found here.
    const fs::path target = bucketed_path(thumbs_folder, key);
    return recorded_at(conn, roots, target, rel_path_under(library_root, target));
}

std::optional<fs::path> shown_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    auto row = file_guard::read_artifact(conn, photo_id, "thumb");
    if (!row || !row->content_hash) return std::nullopt;
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Examine);
    if (!proven) return std::nullopt;
    // Just the path outlives this call, not the proof. A caller that must send exactly the proven
    // bytes uses served_thumbnail, which returns the proof itself.
    return proven->path();
}

std::optional<fs::path> shown_thumbnail_of_content(catalog::Connection& conn, const file_guard::Roots& roots,
                                                   std::string_view hash) {
    if (hash.empty()) return std::nullopt;
    // The ids are gathered first, so this statement is finished before shown_thumbnail runs its
    // own on the same connection.
    std::vector<int64_t> photos;
    if (auto st = conn.prepare("SELECT p.id FROM photos p JOIN artifacts a ON a.photo_id=p.id AND a.tier='thumb' "
                               "WHERE p.hash=?1 ORDER BY p.id")) {
        st->bind(1, std::string(hash));
        while (auto row = st->step()) {
            // A failed step and the end of the rows both stop the loop; the ids read so far are
            // still tried.
            if (!*row) break;
            photos.push_back(st->column_int(0));
        }
    }
    for (const int64_t id : photos)
        if (auto shown = shown_thumbnail(conn, roots, id)) return shown;
    return std::nullopt;
}

std::optional<fs::path> shown_thumbnail_for(catalog::Connection& conn, const file_guard::Roots& roots,
                                            std::optional<int64_t> photo_id, std::string_view hash) {
    if (photo_id)
        if (auto shown = shown_thumbnail(conn, roots, *photo_id)) return shown;
    return shown_thumbnail_of_content(conn, roots, hash);
}

std::optional<fs::path> held_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                       const fs::path& thumbs_folder, std::string_view hash) {
    if (auto shown = shown_thumbnail_of_content(conn, roots, hash)) return shown;
    // Only hex digits pass, so a value such as ../x cannot form a path. The unsigned char
    // parameter matters: isxdigit is undefined for negative values.
    if (hash.size() < 2 || !std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return std::nullopt;
    const fs::path named = bucketed_path(thumbs_folder, hash);
    struct stat st{};
    if (::lstat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return named;
}

std::optional<file_guard::Proven> served_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                   const fs::path& held_thumbs_folder, const fs::path& requested) {
    // A thumbnail is named after its photo's content, alone or with a token of its own after a
    // dot (bucketed_path): the content leads to the photos whose rows may record it.
    const std::string name = requested.filename().string();
    // Both ab12.jpg and ab12.0123456789ab.jpg give ab12; a name without a dot is taken whole, and
    // one starting with a dot gives an empty key and is refused.
    const std::string key = name.substr(0, name.find('.'));
    if (key.empty()) return std::nullopt;
    const std::string stored = rel_path_under(roots.library, requested);
    std::vector<int64_t> owners;
    if (auto st = conn.prepare("SELECT p.id FROM photos p JOIN artifacts a ON a.photo_id = p.id AND a.tier = 'thumb' "
                               "WHERE p.hash = ?1 AND a.rel_path = ?2 AND a.content_hash IS NOT NULL ORDER BY p.id")) {
        st->bind(1, key).bind(2, stored);
        while (auto row = st->step()) {
            if (!*row) break;
            owners.push_back(st->column_int(0));
        }
    }
    for (const int64_t id : owners) {
        auto row = file_guard::read_artifact(conn, id, "thumb");
        // The row is read anew after the query above, so its path is compared again before its
        // hash is used to prove the file.
        if (!row || row->rel_path != stored) continue;
        if (auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Examine)) return std::move(*proven);
    }
    // A file held for review has its thumbnail under its content's name and no row of it.
    if (owners.empty() && requested.native() == bucketed_path(held_thumbs_folder, key).native()) {
        // Entered only when no row claims the path, so a file whose row failed its proof above is
        // not served by this route instead.
        bool held = false;
        if (auto st = conn.prepare("SELECT 1 FROM review_queue WHERE hash = ?1 LIMIT 1")) {
            st->bind(1, key);
            auto row = st->step();
            held = row && *row;
        }
        if (held)
            if (auto opened = file_guard::open_recorded(roots, stored, file_guard::Act::Read)) return std::move(*opened);
    }
    return std::nullopt;
}

void register_thumbnail_recovery() { move_intent::register_launch_reversal(std::string(kNewThumbnailKind)); }

Status end_thumbnail_record(catalog::Connection& conn, const PlacedThumb& placed) {
    if (placed.intent_id == 0) return {};
    // The status is handed back so that the caller can let its transaction fail along with the
    // record.
    return move_intent::complete(conn, placed.intent_id);
}

void withdraw_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const PlacedThumb& placed) {
    if (placed.intent_id == 0) return;
    auto proven = file_guard::prove_file(roots, placed.rel_path, static_cast<uint64_t>(placed.bytes), placed.hash,
                                         file_guard::Act::Delete);
    // A file already missing counts as gone, since nothing is left for the record to clean up. Any
    // other refusal, such as different bytes at the name, leaves this false.
    const bool gone = proven ? static_cast<bool>(file_acts::remove_proven_file(*proven))
                             : proven.error().kind == file_guard::Refusal::Kind::Missing;
    // A copy that could not be taken away keeps its record: the next launch removes it.
    if (gone) (void)move_intent::reverse(conn, placed.intent_id);
}

}  // namespace library
